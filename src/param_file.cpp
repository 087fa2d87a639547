// The parameter file: one table of keys for the writer, the reader and
// the range check, and the check of a whole record.
#include "param.h"

#include <cmath>
#include <istream>
#include <locale>
#include <ostream>
#include <sstream>

#include <toml.hpp>

#include "atomic_file.h"
#include "c_locale.h"
#include "toml_input.h"
#include "version.h"

using mpfr::mpreal;

namespace
{

// ---------------------------------------------------------------- keys

// the TOML kind of a key's value, by the type of its field
enum key_kind
{
  kind_text,   // string
  kind_bool,   // boolean
  kind_count,  // integer, all 64 bits
  kind_int,    // integer, its low 32 bits
  kind_double, // float
  kind_float,  // float, rounded to single precision
};

template <typename T> constexpr key_kind kind_of();
template <> constexpr key_kind kind_of<std::string>() { return kind_text; }
template <> constexpr key_kind kind_of<bool>() { return kind_bool; }
template <> constexpr key_kind kind_of<count_t>() { return kind_count; }
template <> constexpr key_kind kind_of<int>() { return kind_int; }
template <> constexpr key_kind kind_of<double>() { return kind_double; }
template <> constexpr key_kind kind_of<float>() { return kind_float; }

// one key of the file: group.name, the kind of its value, and its field
struct param_key
{
  const char *group;
  const char *name;
  key_kind kind;
  const void *(*member)(const pparam &);
};

#define PARAM_KEY(group, name) \
  param_key{#group, #name, kind_of<decltype(std::declval<pparam>().group.name)>(), \
            [](const pparam &p) -> const void * { return &p.group.name; }}

// Every key of the file but the formula, in the order written and read.
// Beside the table: the reference texts are written only where they differ
// from the location's, and read after the reader has made the reference
// follow the location (so the location keys come first); a file's formula
// replaces the whole formula. render.prng_seed is never written or read.
constexpr param_key param_keys[] = {
  PARAM_KEY(location, real),
  PARAM_KEY(location, imag),
  PARAM_KEY(location, zoom),
  PARAM_KEY(reference, real),
  PARAM_KEY(reference, imag),
  PARAM_KEY(reference, period),
  PARAM_KEY(bailout, iterations),
  PARAM_KEY(bailout, maximum_reference_iterations),
  PARAM_KEY(bailout, maximum_perturb_iterations),
  PARAM_KEY(bailout, escape_radius),
  PARAM_KEY(bailout, inscape_radius),
  PARAM_KEY(algorithm, lock_maximum_reference_iterations_to_period),
  PARAM_KEY(algorithm, reuse_reference),
  PARAM_KEY(algorithm, reuse_bilinear_approximation),
  PARAM_KEY(image, width),
  PARAM_KEY(image, height),
  PARAM_KEY(image, subsampling),
  PARAM_KEY(image, subframes),
  PARAM_KEY(transform, reflect),
  PARAM_KEY(transform, exponential_map),
  PARAM_KEY(transform, rotate),
  PARAM_KEY(transform, stretch_angle),
  PARAM_KEY(transform, stretch_amount),
  PARAM_KEY(render, filename),
  PARAM_KEY(render, zoom_out_sequence),
  PARAM_KEY(render, zoom_out_factor),
  PARAM_KEY(render, start_frame),
  PARAM_KEY(render, frame_count),
  PARAM_KEY(newton, action),
  PARAM_KEY(newton, domain),
  PARAM_KEY(newton, absolute),
  PARAM_KEY(newton, power),
  PARAM_KEY(newton, factor),
  PARAM_KEY(opencl, platform),
  PARAM_KEY(opencl, device),
  PARAM_KEY(opencl, tile_width),
  PARAM_KEY(opencl, tile_height),
};

#undef PARAM_KEY

template <typename T> const T &field(const param_key &k, const pparam &p)
{
  return *static_cast<const T *>(k.member(p));
}

// p is not const, so neither is its field
template <typename T> T &field(const param_key &k, pparam &p)
{
  return *static_cast<T *>(const_cast<void *>(k.member(p)));
}

bool is_field(const param_key &k, const pparam &p, const void *f)
{
  return k.member(p) == f;
}

// the flags of one formula phase, each a boolean; the power, the one
// integer, is read and written beside them
const struct
{
  const char *name;
  bool phybrid1::*member;
} phase_flags[] = {
  {"abs_x", &phybrid1::abs_x},
  {"abs_y", &phybrid1::abs_y},
  {"neg_x", &phybrid1::neg_x},
  {"neg_y", &phybrid1::neg_y},
};

const char *const phase_power = "power";

// ---------------------------------------------------------------- writer

double read_float(const toml::value &v);

// a number's text as a TOML float: with ".0" when it has neither a decimal
// point nor an exponent (625 becomes 625.0)
std::string with_point(std::string s)
{
  if (s.find_first_of(".eE") == std::string::npos)
  {
    s += ".0";
  }
  return s;
}

// the value the reader takes from a float's text in a file (NaN when it
// reads no float, or a number beyond the range of double, which it would
// take as the largest double)
double read_file_float(const std::string &text)
{
  if (! std::isfinite(read_strtod(text)))
  {
    return std::numeric_limits<double>::quiet_NaN();
  }
  try
  {
    std::istringstream i("x = " + with_point(text) + "\n");
    const toml::value doc = toml::parse(i, "float");
    const toml::value &v = doc.at("x");
    if (v.is_floating())
    {
      return read_float(v);
    }
  }
  catch (const std::exception &)
  {
  }
  return std::numeric_limits<double>::quiet_NaN();
}

// the same for a float field, which the reader rounds to single precision
double read_file_single(const std::string &text)
{
  return double(float(read_file_float(text)));
}

// a TOML float with the fewest digits that the reader takes back as the same
// value (six wherever they do), with a decimal point or an exponent
std::string toml_float(double f, bool single)
{
  if (std::isnan(f))
  {
    return std::signbit(f) ? "-nan" : "nan";
  }
  if (std::isinf(f))
  {
    return std::signbit(f) ? "-inf" : "inf";
  }
  return with_point(float_to_string(f, single ? read_file_single : read_file_float));
}

// the escaped units of a text: one escape sequence or one UTF-8 character
// each, so that a line break never falls inside one
std::vector<std::string> escaped_units(const std::string &s)
{
  std::vector<std::string> units;
  for (size_t i = 0; i < s.size();)
  {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::string u;
    switch (c)
    {
      case '"': u = "\\\""; break;
      case '\\': u = "\\\\"; break;
      case '\b': u = "\\b"; break;
      case '\t': u = "\\t"; break;
      case '\n': u = "\\n"; break;
      case '\f': u = "\\f"; break;
      case '\r': u = "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f)
        {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04X", unsigned(c));
          u = buf;
        }
        else
        {
          size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
          u = s.substr(i, 1);
          for (size_t k = 1; k < n && i + k < s.size() && (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80; ++k)
          {
            u += s[i + k];
          }
          i += u.size();
          units.push_back(u);
          continue;
        }
    }
    ++i;
    units.push_back(u);
  }
  return units;
}

// A TOML basic string. Texts that would not stay under the line width of 70
// become multi-line basic strings in pieces of at most 69 characters, each
// ended by a line-ending backslash. A piece never starts with white space
// (TOML would drop it) and never splits an escape or a character.
std::string toml_string(const std::string &s)
{
  const size_t width = 70;
  const std::vector<std::string> units = escaped_units(s);
  std::string oneline;
  for (const std::string &u : units)
  {
    oneline += u;
  }
  if (oneline.size() + 2 < width)
  {
    return "\"" + oneline + "\"";
  }
  std::string out = "\"\"\"\n";
  std::string piece;
  for (const std::string &unit : units)
  {
    std::string u = unit;
    if (piece.size() + u.size() > width - 1)
    {
      out += piece + "\\\n";
      piece.clear();
      if (u == " ")
      {
        u = "\\u0020";
      }
    }
    piece += u;
  }
  return out + piece + "\"\"\"";
}

void put(std::ostream &o, const char *key, const std::string &value)
{
  o << key << " = " << value << "\n";
}

// writes the key when p's field differs from the default q's; a NaN always
// differs
void put_key(std::ostream &o, const param_key &k, const pparam &p, const pparam &q)
{
  std::string value;
  switch (k.kind)
  {
    case kind_text:
      if (field<std::string>(k, p) == field<std::string>(k, q)) return;
      value = toml_string(field<std::string>(k, p));
      break;
    case kind_bool:
      if (field<bool>(k, p) == field<bool>(k, q)) return;
      value = field<bool>(k, p) ? "true" : "false";
      break;
    case kind_count:
      if (field<count_t>(k, p) == field<count_t>(k, q)) return;
      value = std::to_string(static_cast<long long>(field<count_t>(k, p)));
      break;
    case kind_int:
      if (field<int>(k, p) == field<int>(k, q)) return;
      value = std::to_string(static_cast<long long>(field<int>(k, p)));
      break;
    case kind_double:
      if (field<double>(k, p) == field<double>(k, q)) return;
      value = toml_float(field<double>(k, p), false);
      break;
    case kind_float:
      if (double(field<float>(k, p)) == double(field<float>(k, q))) return;
      value = toml_float(double(field<float>(k, p)), true);
      break;
  }
  o << k.group << "." << k.name << " = " << value << "\n";
}

// a reference text equal to the location's is left out: the reader gives the
// reference the location's texts when the file names none
bool reference_follows_location(const param_key &k, const pparam &p)
{
  return (is_field(k, p, &p.reference.real) && p.reference.real == p.location.real) ||
         (is_field(k, p, &p.reference.imag) && p.reference.imag == p.location.imag);
}

// ---------------------------------------------------------------- reader

// the parser reads floats through a stream in the global C++ locale; read
// the token again in the classic locale
double read_float(const toml::value &v)
{
  double d = v.as_floating();
  if (!std::isfinite(d))
  {
    return d;
  }
  const toml::source_location loc = v.location();
  const std::string &line = loc.line_str();
  if (loc.column() < 1 || loc.column() - 1 + loc.region() > line.size())
  {
    return d;
  }
  std::string token = line.substr(loc.column() - 1, loc.region());
  token.erase(std::remove(token.begin(), token.end(), '_'), token.end());
  std::istringstream i(token);
  i.imbue(std::locale::classic());
  double r = 0;
  if (i >> r)
  {
    d = r;
  }
  return d;
}

void get(const toml::value *v, std::string &f)
{
  if (v && v->is_string())
  {
    f = v->as_string().str;
  }
}

void get(const toml::value *v, bool &f)
{
  if (v && v->is_boolean())
  {
    f = v->as_boolean();
  }
}

void get(const toml::value *v, count_t &f)
{
  if (v && v->is_integer())
  {
    f = count_t(v->as_integer());
  }
}

void get(const toml::value *v, int &f)
{
  if (v && v->is_integer())
  {
    // low 32 bits, two's complement
    f = int(int32_t(uint32_t(uint64_t(v->as_integer()))));
  }
}

void get(const toml::value *v, double &f)
{
  if (v && v->is_floating())
  {
    f = read_float(*v);
  }
}

void get(const toml::value *v, float &f)
{
  if (v && v->is_floating())
  {
    f = float(read_float(*v));
  }
}

std::string read_all(std::istream &i)
{
  std::string s;
  char buf[65536];
  while (i.read(buf, sizeof(buf)) || i.gcount() > 0)
  {
    s.append(buf, size_t(i.gcount()));
    if (!i)
    {
      break;
    }
  }
  return s;
}

void read_text(pparam &p, const std::string &text)
{
  std::istringstream i(text);
  i >> p;
}



// the TOML document of a text, refused before parsing when it nests too deep
toml::value parse_document(const std::string &s, const std::string &name)
{
  toml_check_depth(s);
  std::istringstream text(s);
  return toml::parse(text, name);
}

// takes the key's value when the document has it with the field's kind
void get_key(const toml::value &doc, const param_key &k, pparam &p)
{
  const toml::value *v = toml_find(doc, k.group, k.name);
  switch (k.kind)
  {
    case kind_text: get(v, field<std::string>(k, p)); break;
    case kind_bool: get(v, field<bool>(k, p)); break;
    case kind_count: get(v, field<count_t>(k, p)); break;
    case kind_int: get(v, field<int>(k, p)); break;
    case kind_double: get(v, field<double>(k, p)); break;
    case kind_float: get(v, field<float>(k, p)); break;
  }
}

// merges the document into p: the formula, then every key in table order
void merge_document(const toml::value &doc, pparam &p)
{
  // a formula replaces the whole formula, when every phase is a table and
  // there is at least one
  if (const toml::value *f = toml_find(doc, "formula"))
  {
    if (f->is_array())
    {
      std::vector<phybrid1> per;
      bool ok = true;
      for (const toml::value &t : f->as_array())
      {
        if (!t.is_table())
        {
          ok = false;
          break;
        }
        phybrid1 h;
        for (const auto &flag : phase_flags)
        {
          get(toml_find(t, flag.name), h.*flag.member);
        }
        get(toml_find(t, phase_power), h.power);
        per.push_back(h);
      }
      if (ok && !per.empty())
      {
        p.formula.per = per;
      }
    }
  }

  for (const param_key &k : param_keys)
  {
    if (is_field(k, p, &p.reference.real))
    {
      // the reference follows the location unless the file names one
      p.reference.real = p.location.real;
      p.reference.imag = p.location.imag;
      p.reference.period = 0;
    }
    get_key(doc, k, p);
  }
}

// the first integer of the document that its 32-bit field cannot hold
std::string int_range_problem(const toml::value &doc)
{
  const auto out_of_range = [](const toml::value *v)
  {
    return v && v->is_integer() &&
      (v->as_integer() < std::numeric_limits<int>::min() || v->as_integer() > std::numeric_limits<int>::max());
  };
  const std::string range = " must be an integer from " + std::to_string(std::numeric_limits<int>::min()) + " to " +
                            std::to_string(std::numeric_limits<int>::max());
  for (const param_key &k : param_keys)
  {
    if (k.kind == kind_int && out_of_range(toml_find(doc, k.group, k.name)))
    {
      return std::string(k.group) + "." + k.name + range;
    }
  }
  if (const toml::value *f = toml_find(doc, "formula"))
  {
    if (f->is_array())
    {
      for (const toml::value &t : f->as_array())
      {
        if (t.is_table() && out_of_range(toml_find(t, phase_power)))
        {
          return "formula power" + range;
        }
      }
    }
  }
  return "";
}

// a decimal number that the whole text spells, finite
bool decimal_text(const std::string &s)
{
  mpreal t(0, 53);
  return parse_decimal(t, s, decimal_whole) && mpfr_number_p(t.mpfr_srcptr());
}

const char *const zoom_problem = "location.zoom must be a positive decimal number within the range of the zoom";

// the whole zoom text is one decimal number, white space around it aside
bool zoom_text(const std::string &s)
{
  mpreal t(0, 53);
  return parse_decimal(t, s, decimal_whole_blanks_after);
}

} // namespace

const char *const location_zoom_problem = zoom_problem;

// ---------------------------------------------------------------- file format

std::ostream &operator<<(std::ostream &o, const pparam &p)
{
  c_numeric_locale c;
  const pparam q;
  // build the whole text first so the caller's stream state does not matter
  std::ostringstream s;
  s.imbue(std::locale::classic());
  put(s, "program", toml_string("quellorax-3"));
  put(s, "version", toml_string(quellorax_3_version_string));
  for (const param_key &k : param_keys)
  {
    if (! reference_follows_location(k, p))
    {
      put_key(s, k, p, q);
    }
  }
  if (p.formula != q.formula)
  {
    toml::array phases;
    for (const phybrid1 &h : p.formula.per)
    {
      std::vector<std::pair<std::string, toml::value>> keys;
      for (const auto &f : phase_flags)
      {
        keys.emplace_back(f.name, h.*f.member);
      }
      keys.emplace_back(phase_power, toml::integer(h.power));
      phases.push_back(toml::table(keys.begin(), keys.end()));
    }
    s << toml::value(toml::table{{"formula", phases}}) << "\n";
  }
  const std::string text = s.str();
  o.write(text.data(), std::streamsize(text.size()));
  return o;
}

std::istream &operator>>(std::istream &i, pparam &p)
{
  c_numeric_locale c;
  merge_document(parse_document(read_all(i), "unknown file"), p);
  return i;
}

bool zoom_in_range(const floatexp &zoom, int height)
{
  // the zoom and the pixel spacing both within the range of floatexp
  const floatexp spacing = floatexp(4) / (zoom * floatexp(std::max(1, height)));
  return zoom > floatexp(0) && ! isinf(zoom) && spacing > floatexp(0) && ! isinf(spacing);
}

// README.md lists what this refuses (with batch_check): keep the list in step
std::string param_check(const param &par)
{
  c_numeric_locale c;
  const pparam &p = par.p;
  if (! zoom_in_range(par.zoom, p.image.height))
  {
    return zoom_problem;
  }
  const std::pair<const char *, const std::string *> texts[] = {
    {"location.real", &p.location.real}, {"location.imag", &p.location.imag},
    {"reference.real", &p.reference.real}, {"reference.imag", &p.reference.imag},
  };
  for (const auto &t : texts)
  {
    if (! decimal_text(*t.second))
    {
      return std::string(t.first) + " must be a decimal number";
    }
  }
  // a NUL would cut the image file name short and write to another file
  if (p.render.filename.find('\0') != std::string::npos)
  {
    return "render.filename must not contain a NUL character";
  }
  const pbailout &b = p.bailout;
  if (b.iterations < 1) return "bailout.iterations must be at least 1";
  if (b.maximum_reference_iterations < 1) return "bailout.maximum_reference_iterations must be at least 1";
  if (b.maximum_perturb_iterations < 1) return "bailout.maximum_perturb_iterations must be at least 1";
  if (! (b.escape_radius > 0) || ! std::isfinite(b.escape_radius * b.escape_radius))
  {
    return "bailout.escape_radius must be a number above 0 whose square is finite";
  }
  if (! (b.inscape_radius >= 0)) return "bailout.inscape_radius must be a number not below 0";
  if (! std::isfinite(p.transform.rotate)) return "transform.rotate must be a finite number";
  if (! std::isfinite(p.transform.stretch_angle)) return "transform.stretch_angle must be a finite number";
  if (! std::isfinite(p.transform.stretch_amount)) return "transform.stretch_amount must be a finite number";
  {
    const mat2<double> m = matrix_from_group(p.transform);
    const double d = determinant(m);
    if (! std::isfinite(d) || d == 0 || ! std::isfinite(m.x[0][0]) || ! std::isfinite(m.x[0][1]) ||
        ! std::isfinite(m.x[1][0]) || ! std::isfinite(m.x[1][1]))
    {
      return "transform.stretch_amount is too large for the view transform";
    }
  }
  if (! (std::isfinite(p.render.zoom_out_factor) && p.render.zoom_out_factor > 0))
  {
    return "render.zoom_out_factor must be a finite number above 0";
  }
  for (const phybrid1 &h : p.formula.per)
  {
    if (h.power < 1) return "formula power must be at least 1";
  }
  return "";
}

std::string param::to_string() const
{
  std::ostringstream o;
  o << p;
  return o.str();
}

void param::from_string(const std::string &s)
{
  read_text(p, s);
  unstring_locs(*this);
  restring_vals(*this);
}

void param::load_toml(const std::string &filename)
{
  std::string text;
  toml_read_file(filename, text);
  // everything on a copy: a refused file leaves the record as it was
  param next(*this);
  {
    c_numeric_locale c;
    const toml::value doc = parse_document(text, "unknown file");
    const std::string range = int_range_problem(doc);
    if (! range.empty())
    {
      throw param_error(range);
    }
    merge_document(doc, next.p);
    if (! zoom_text(next.p.location.zoom))
    {
      throw param_error(zoom_problem);
    }
  }
  unstring_locs(next);
  restring_vals(next);
  const std::string problem = param_check(next);
  if (! problem.empty())
  {
    throw param_error(problem);
  }
  *this = next;
}

void param::save_toml(const std::string &filename) const
{
  atomic_write_file(filename, to_string());
}
