#include "param.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <ios>
#include <istream>
#include <limits>
#include <locale>
#include <ostream>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml.hpp>

#include "atomic_file.h"
#include "toml_input.h"
#include "version.h"

using mpfr::mpreal;

namespace
{

const double pi = 3.141592653589793;
const double log10_2 = 0.3010299956639812;

// Switches the calling thread to the "C" locale for the C library (printf,
// strtod, MPFR's decimal point) for the lifetime of the object.
class c_numeric_locale
{
public:
  c_numeric_locale()
  {
    static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (c != locale_t(0))
    {
      old = uselocale(c);
      active = true;
    }
  }
  ~c_numeric_locale()
  {
    if (active)
    {
      uselocale(old);
    }
  }
  c_numeric_locale(const c_numeric_locale &) = delete;
  c_numeric_locale &operator=(const c_numeric_locale &) = delete;

private:
  locale_t old = locale_t(0);
  bool active = false;
};

// a text stream that ignores the process-wide C++ locale
struct classic_ostringstream : std::ostringstream
{
  classic_ostringstream() { imbue(std::locale::classic()); }
};

// v as the stream writes it in the classic locale
template <typename T> std::string classic_text(const T &v)
{
  classic_ostringstream o;
  o << v;
  return o.str();
}

void set_precision(mpreal &x, mpfr_prec_t p)
{
  if (x.get_prec() != p)
  {
    x.setPrecision(int(p), MPFR_RNDN);
  }
}

// parse the whole text as a decimal number at x's precision; on failure x
// keeps its value
void parse_whole(mpreal &x, const std::string &s)
{
  if (s.empty() || s.find('\0') != std::string::npos)
  {
    return;
  }
  mpreal t(0, x.get_prec());
  if (mpfr_set_str(t.mpfr_ptr(), s.c_str(), 10, MPFR_RNDN) == 0)
  {
    x = t;
  }
}

std::string mpreal_text(const mpreal &x)
{
  const long digits = long(std::floor(double(x.get_prec()) * log10_2)) + 2;
  const std::string format = "%." + std::to_string(digits) + "RNg";
  char *buf = nullptr;
  const int n = mpfr_asprintf(&buf, format.c_str(), x.mpfr_srcptr());
  std::string s;
  if (n >= 0 && buf)
  {
    s.assign(buf, size_t(n));
  }
  if (buf)
  {
    mpfr_free_str(buf);
  }
  return s;
}

// exact conversion of a floatexp to a 53-bit arbitrary-precision number
mpreal to_mpreal(const floatexp &f)
{
  mpreal m(double(f.val), 53, MPFR_RNDN);
  mpfr_mul_2si(m.mpfr_ptr(), m.mpfr_srcptr(), long(f.exp), MPFR_RNDN);
  return m;
}

mat2<double> matrix_from_group(const ptransform &t)
{
  const polar2<double> pol(t.reflect ? -1.0 : 1.0, 1.0, t.rotate * 2 * pi / 360,
                           std::exp2(t.stretch_amount / 100), t.stretch_angle * 2 * pi / 360);
  return static_cast<mat2<double>>(pol);
}

// ---------------------------------------------------------------- writer

std::string toml_float(double f)
{
  if (std::isnan(f))
  {
    return std::signbit(f) ? "-nan" : "nan";
  }
  if (std::isinf(f))
  {
    return std::signbit(f) ? "-inf" : "inf";
  }
  classic_ostringstream o;
  o << std::setprecision(6) << f;
  std::string s = o.str();
  if (s.find_first_of(".eE") == std::string::npos)
  {
    s += ".0";
  }
  return s;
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

void put_text(std::ostream &o, const char *key, const std::string &v, const std::string &d)
{
  if (v != d)
  {
    put(o, key, toml_string(v));
  }
}

void put_bool(std::ostream &o, const char *key, bool v, bool d)
{
  if (v != d)
  {
    put(o, key, v ? "true" : "false");
  }
}

void put_int(std::ostream &o, const char *key, long long v, long long d)
{
  if (v != d)
  {
    put(o, key, std::to_string(v));
  }
}

void put_float(std::ostream &o, const char *key, double v, double d)
{
  if (!(v == d))
  {
    put(o, key, toml_float(v));
  }
}

// ---------------------------------------------------------------- reader

const toml::value *find(const toml::value &table, const char *key)
{
  if (!table.is_table())
  {
    return nullptr;
  }
  const auto &t = table.as_table();
  const auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

const toml::value *find(const toml::value &doc, const char *group, const char *key)
{
  const toml::value *g = find(doc, group);
  if (!g || !g->is_table())
  {
    return nullptr;
  }
  return find(*g, key);
}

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

} // namespace

// ---------------------------------------------------------------- formula

bool operator==(const phybrid1 &a, const phybrid1 &b)
{
  return a.abs_x == b.abs_x && a.abs_y == b.abs_y && a.neg_x == b.neg_x && a.neg_y == b.neg_y && a.power == b.power;
}

bool operator!=(const phybrid1 &a, const phybrid1 &b)
{
  return !(a == b);
}

bool operator==(const phybrid &a, const phybrid &b)
{
  return a.per == b.per;
}

bool operator!=(const phybrid &a, const phybrid &b)
{
  return !(a == b);
}

// ---------------------------------------------------------------- record

param::param()
  : p()
  , center(mpreal(0, 53), mpreal(0, 53))
  , zoom(1.0f)
  , reference(mpreal(0, 53), mpreal(0, 53))
  , transform(1.0)
{
  home(*this);
}

mpfr_prec_t precision_for_zoom(const floatexp &zoom, int height)
{
  const floatexp product = zoom * floatexp(height);
  if (product.val == 0 || std::isnan(product.val))
  {
    return 24;
  }
  const long long e = product.exp;
  return mpfr_prec_t(std::max(24LL, 24 + e));
}

// ---------------------------------------------------------------- text forms

void restring_locs(param &par)
{
  c_numeric_locale c;
  par.p.location.real = mpreal_text(par.center.x);
  par.p.location.imag = mpreal_text(par.center.y);
  par.p.reference.real = mpreal_text(par.reference.x);
  par.p.reference.imag = mpreal_text(par.reference.y);
}

void restring_vals(param &par)
{
  c_numeric_locale c;
  par.s_period = classic_text(par.p.reference.period);
  par.p.location.zoom = classic_text(par.zoom);
  par.s_iterations = classic_text(par.p.bailout.iterations);
  par.s_maximum_reference_iterations = classic_text(par.p.bailout.maximum_reference_iterations);
  par.s_maximum_perturb_iterations = classic_text(par.p.bailout.maximum_perturb_iterations);
  par.s_escape_radius = classic_text(par.p.bailout.escape_radius);
  par.s_inscape_radius = classic_text(par.p.bailout.inscape_radius);
  par.transform = matrix_from_group(par.p.transform);
}

void unstring_locs(param &par)
{
  c_numeric_locale c;
  mpreal z(0, 53);
  mpfr_strtofr(z.mpfr_ptr(), par.p.location.zoom.c_str(), nullptr, 10, MPFR_RNDN);
  par.zoom = floatexp(z);
  const mpfr_prec_t prec = precision_for_zoom(par.zoom, par.p.image.height);
  set_precision(par.center.x, prec);
  set_precision(par.center.y, prec);
  parse_whole(par.center.x, par.p.location.real);
  parse_whole(par.center.y, par.p.location.imag);
  set_precision(par.reference.x, prec);
  set_precision(par.reference.y, prec);
  parse_whole(par.reference.x, par.p.reference.real);
  parse_whole(par.reference.y, par.p.reference.imag);
}

void unstring_vals(param &par)
{
  c_numeric_locale c;
  par.p.reference.period = std::strtoll(par.s_period.c_str(), nullptr, 10);
  par.p.bailout.iterations = std::strtoll(par.s_iterations.c_str(), nullptr, 10);
  par.p.bailout.maximum_reference_iterations = std::strtoll(par.s_maximum_reference_iterations.c_str(), nullptr, 10);
  par.p.bailout.maximum_perturb_iterations = std::strtoll(par.s_maximum_perturb_iterations.c_str(), nullptr, 10);
  par.p.bailout.escape_radius = std::strtod(par.s_escape_radius.c_str(), nullptr);
  par.p.bailout.inscape_radius = std::strtod(par.s_inscape_radius.c_str(), nullptr);
  const polar2<double> pol(par.transform);
  par.p.transform.reflect = pol.sign < 0;
  par.p.transform.rotate = pol.rotate * 360 / (2 * pi);
  par.p.transform.stretch_amount = 100 * std::log2(pol.stretch_factor);
  par.p.transform.stretch_angle = pol.stretch_angle * 360 / (2 * pi);
}

// ---------------------------------------------------------------- view operations

void home(param &par)
{
  set_precision(par.reference.x, 24);
  set_precision(par.reference.y, 24);
  set_precision(par.center.x, 24);
  set_precision(par.center.y, 24);
  mpfr_set_si(par.center.x.mpfr_ptr(), 0, MPFR_RNDN);
  mpfr_set_si(par.center.y.mpfr_ptr(), 0, MPFR_RNDN);
  par.zoom = floatexp(1.0f);
  par.p.bailout.iterations = 1024;
  par.p.bailout.maximum_reference_iterations = par.p.bailout.iterations;
  par.p.bailout.maximum_perturb_iterations = 1024;
  par.p.reference.period = 0;
  par.p.algorithm.lock_maximum_reference_iterations_to_period = false;
  par.p.algorithm.reuse_reference = false;
  par.p.algorithm.reuse_bilinear_approximation = false;
  restring_locs(par);
  restring_vals(par);
  par.transform = mat2<double>(1.0);
  unstring_vals(par);
}

void zoom(param &par, double x, double y, double g, bool fixed_click)
{
  const complex<double> w =
    par.transform * complex<double>(x * par.p.image.width / par.p.image.height, -y);
  const double u = fixed_click ? 2 * (1 - 1 / g) : 2;
  const floatexp d = floatexp(u) / par.zoom;
  const floatexp dx = d * w.x;
  const floatexp dy = d * w.y;
  par.zoom = par.zoom * g;
  const mpfr_prec_t prec = precision_for_zoom(par.zoom, par.p.image.height);
  const mpreal mx = to_mpreal(dx);
  const mpreal my = to_mpreal(dy);
  set_precision(par.center.x, prec);
  set_precision(par.center.y, prec);
  // the sum is rounded at the centre's precision, not the offset's
  mpfr_add(par.center.x.mpfr_ptr(), par.center.x.mpfr_srcptr(), mx.mpfr_srcptr(), MPFR_RNDN);
  mpfr_add(par.center.y.mpfr_ptr(), par.center.y.mpfr_srcptr(), my.mpfr_srcptr(), MPFR_RNDN);
  restring_locs(par);
  restring_vals(par);
}

void zoom(param &par, const mat3 &T, const mat3 &T0)
{
  const vec3 t = T * vec3(0.0f, 0.0f, 1.0f);
  const float a = t.x / t.z;
  const float b = t.y / t.z;
  zoom(par, double(a), double(-b), 1.0, false);
  // upper-left block, rows and columns in mathematical orientation
  mat2<double> T2(T0);
  const double g = std::sqrt(std::abs(determinant(T2)));
  par.zoom = par.zoom * g;
  const mpfr_prec_t prec = precision_for_zoom(par.zoom, par.p.image.height);
  set_precision(par.center.x, prec);
  set_precision(par.center.y, prec);
  T2 = inverse(T2 / g);
  restring_locs(par);
  restring_vals(par);
  par.transform = par.transform * T2;
  unstring_vals(par);
}

complex<floatexp> get_delta_c(const param &par, double x, double y)
{
  const complex<double> w =
    par.transform * complex<double>(x * par.p.image.width / par.p.image.height, -y);
  return complex<floatexp>(w.x / par.zoom, w.y / par.zoom);
}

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
  put_text(s, "location.real", p.location.real, q.location.real);
  put_text(s, "location.imag", p.location.imag, q.location.imag);
  put_text(s, "location.zoom", p.location.zoom, q.location.zoom);
  if (p.reference.real != p.location.real && p.reference.real != q.reference.real)
  {
    put(s, "reference.real", toml_string(p.reference.real));
  }
  if (p.reference.imag != p.location.imag && p.reference.imag != q.reference.imag)
  {
    put(s, "reference.imag", toml_string(p.reference.imag));
  }
  put_int(s, "reference.period", p.reference.period, q.reference.period);
  put_int(s, "bailout.iterations", p.bailout.iterations, q.bailout.iterations);
  put_int(s, "bailout.maximum_reference_iterations", p.bailout.maximum_reference_iterations,
          q.bailout.maximum_reference_iterations);
  put_int(s, "bailout.maximum_perturb_iterations", p.bailout.maximum_perturb_iterations,
          q.bailout.maximum_perturb_iterations);
  put_float(s, "bailout.escape_radius", p.bailout.escape_radius, q.bailout.escape_radius);
  put_float(s, "bailout.inscape_radius", p.bailout.inscape_radius, q.bailout.inscape_radius);
  put_bool(s, "algorithm.lock_maximum_reference_iterations_to_period",
           p.algorithm.lock_maximum_reference_iterations_to_period,
           q.algorithm.lock_maximum_reference_iterations_to_period);
  put_bool(s, "algorithm.reuse_reference", p.algorithm.reuse_reference, q.algorithm.reuse_reference);
  put_bool(s, "algorithm.reuse_bilinear_approximation", p.algorithm.reuse_bilinear_approximation,
           q.algorithm.reuse_bilinear_approximation);
  put_int(s, "image.width", p.image.width, q.image.width);
  put_int(s, "image.height", p.image.height, q.image.height);
  put_int(s, "image.subsampling", p.image.subsampling, q.image.subsampling);
  put_int(s, "image.subframes", p.image.subframes, q.image.subframes);
  put_bool(s, "transform.reflect", p.transform.reflect, q.transform.reflect);
  put_bool(s, "transform.exponential_map", p.transform.exponential_map, q.transform.exponential_map);
  put_float(s, "transform.rotate", p.transform.rotate, q.transform.rotate);
  put_float(s, "transform.stretch_angle", p.transform.stretch_angle, q.transform.stretch_angle);
  put_float(s, "transform.stretch_amount", p.transform.stretch_amount, q.transform.stretch_amount);
  put_text(s, "render.filename", p.render.filename, q.render.filename);
  put_bool(s, "render.zoom_out_sequence", p.render.zoom_out_sequence, q.render.zoom_out_sequence);
  put_float(s, "render.zoom_out_factor", p.render.zoom_out_factor, q.render.zoom_out_factor);
  put_int(s, "render.start_frame", p.render.start_frame, q.render.start_frame);
  put_int(s, "render.frame_count", p.render.frame_count, q.render.frame_count);
  put_int(s, "newton.action", p.newton.action, q.newton.action);
  put_bool(s, "newton.domain", p.newton.domain, q.newton.domain);
  put_bool(s, "newton.absolute", p.newton.absolute, q.newton.absolute);
  put_float(s, "newton.power", double(p.newton.power), double(q.newton.power));
  put_float(s, "newton.factor", double(p.newton.factor), double(q.newton.factor));
  put_int(s, "opencl.platform", p.opencl.platform, q.opencl.platform);
  put_int(s, "opencl.device", p.opencl.device, q.opencl.device);
  put_int(s, "opencl.tile_width", p.opencl.tile_width, q.opencl.tile_width);
  put_int(s, "opencl.tile_height", p.opencl.tile_height, q.opencl.tile_height);
  if (p.formula != q.formula)
  {
    toml::array phases;
    for (const phybrid1 &h : p.formula.per)
    {
      phases.push_back(toml::table{{"abs_x", h.abs_x},
                                   {"abs_y", h.abs_y},
                                   {"neg_x", h.neg_x},
                                   {"neg_y", h.neg_y},
                                   {"power", toml::integer(h.power)}});
    }
    s << toml::value(toml::table{{"formula", phases}}) << "\n";
  }
  const std::string text = s.str();
  o.write(text.data(), std::streamsize(text.size()));
  return o;
}

namespace
{

// the TOML document of a text, refused before parsing when it nests too deep
toml::value parse_document(const std::string &s, const std::string &name)
{
  toml_check_depth(s);
  std::istringstream text(s);
  return toml::parse(text, name);
}

// merges the document into p (reader steps 2 to 6)
void merge_document(const toml::value &doc, pparam &p)
{
  if (const toml::value *f = find(doc, "formula"))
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
        get(find(t, "abs_x"), h.abs_x);
        get(find(t, "abs_y"), h.abs_y);
        get(find(t, "neg_x"), h.neg_x);
        get(find(t, "neg_y"), h.neg_y);
        get(find(t, "power"), h.power);
        per.push_back(h);
      }
      if (ok && !per.empty())
      {
        p.formula.per = per;
      }
    }
  }

  get(find(doc, "location", "real"), p.location.real);
  get(find(doc, "location", "imag"), p.location.imag);
  get(find(doc, "location", "zoom"), p.location.zoom);

  // the reference follows the location unless the file names one
  p.reference.real = p.location.real;
  p.reference.imag = p.location.imag;
  p.reference.period = 0;
  get(find(doc, "reference", "real"), p.reference.real);
  get(find(doc, "reference", "imag"), p.reference.imag);
  get(find(doc, "reference", "period"), p.reference.period);

  get(find(doc, "bailout", "iterations"), p.bailout.iterations);
  get(find(doc, "bailout", "maximum_reference_iterations"), p.bailout.maximum_reference_iterations);
  get(find(doc, "bailout", "maximum_perturb_iterations"), p.bailout.maximum_perturb_iterations);
  get(find(doc, "bailout", "escape_radius"), p.bailout.escape_radius);
  get(find(doc, "bailout", "inscape_radius"), p.bailout.inscape_radius);

  get(find(doc, "algorithm", "lock_maximum_reference_iterations_to_period"),
      p.algorithm.lock_maximum_reference_iterations_to_period);
  get(find(doc, "algorithm", "reuse_reference"), p.algorithm.reuse_reference);
  get(find(doc, "algorithm", "reuse_bilinear_approximation"), p.algorithm.reuse_bilinear_approximation);

  get(find(doc, "image", "width"), p.image.width);
  get(find(doc, "image", "height"), p.image.height);
  get(find(doc, "image", "subsampling"), p.image.subsampling);
  get(find(doc, "image", "subframes"), p.image.subframes);

  get(find(doc, "transform", "reflect"), p.transform.reflect);
  get(find(doc, "transform", "exponential_map"), p.transform.exponential_map);
  get(find(doc, "transform", "rotate"), p.transform.rotate);
  get(find(doc, "transform", "stretch_angle"), p.transform.stretch_angle);
  get(find(doc, "transform", "stretch_amount"), p.transform.stretch_amount);

  get(find(doc, "render", "filename"), p.render.filename);
  get(find(doc, "render", "zoom_out_sequence"), p.render.zoom_out_sequence);
  get(find(doc, "render", "zoom_out_factor"), p.render.zoom_out_factor);
  get(find(doc, "render", "start_frame"), p.render.start_frame);
  get(find(doc, "render", "frame_count"), p.render.frame_count);

  get(find(doc, "newton", "action"), p.newton.action);
  get(find(doc, "newton", "domain"), p.newton.domain);
  get(find(doc, "newton", "absolute"), p.newton.absolute);
  get(find(doc, "newton", "power"), p.newton.power);
  get(find(doc, "newton", "factor"), p.newton.factor);

  get(find(doc, "opencl", "platform"), p.opencl.platform);
  get(find(doc, "opencl", "device"), p.opencl.device);
  get(find(doc, "opencl", "tile_width"), p.opencl.tile_width);
  get(find(doc, "opencl", "tile_height"), p.opencl.tile_height);
}

// the first integer of the document that its 32-bit field cannot hold
std::string int_range_problem(const toml::value &doc)
{
  static const char *const keys[][2] = {
    {"image", "width"}, {"image", "height"}, {"image", "subsampling"}, {"image", "subframes"},
    {"render", "start_frame"}, {"render", "frame_count"}, {"newton", "action"},
    {"opencl", "platform"}, {"opencl", "device"}, {"opencl", "tile_width"}, {"opencl", "tile_height"},
  };
  const auto out_of_range = [](const toml::value *v)
  {
    return v && v->is_integer() &&
      (v->as_integer() < std::numeric_limits<int>::min() || v->as_integer() > std::numeric_limits<int>::max());
  };
  const std::string range = " must be an integer from " + std::to_string(std::numeric_limits<int>::min()) + " to " +
                            std::to_string(std::numeric_limits<int>::max());
  for (const auto &k : keys)
  {
    if (out_of_range(find(doc, k[0], k[1])))
    {
      return std::string(k[0]) + "." + k[1] + range;
    }
  }
  if (const toml::value *f = find(doc, "formula"))
  {
    if (f->is_array())
    {
      for (const toml::value &t : f->as_array())
      {
        if (t.is_table() && out_of_range(find(t, "power")))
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
  if (s.empty() || s.find('\0') != std::string::npos)
  {
    return false;
  }
  mpreal t(0, 53);
  return mpfr_set_str(t.mpfr_ptr(), s.c_str(), 10, MPFR_RNDN) == 0 && mpfr_number_p(t.mpfr_srcptr());
}

const char *const zoom_problem = "location.zoom must be a positive decimal number within the range of the zoom";

// the whole zoom text is one decimal number, white space around it aside
bool zoom_text(const std::string &s)
{
  const char *z = s.c_str();
  char *end = nullptr;
  mpreal t(0, 53);
  mpfr_strtofr(t.mpfr_ptr(), z, &end, 10, MPFR_RNDN);
  while (end && (*end == ' ' || *end == '\t')) ++end;
  return ! s.empty() && s.find('\0') == std::string::npos && end && end != z && ! *end;
}

} // namespace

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
