// The parameter record: its numbers and texts, and the view operations.
#include "param.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <sstream>

#include "c_locale.h"

using mpfr::mpreal;

namespace
{

const double pi = 3.141592653589793;
const double log10_2 = 0.3010299956639812;

// a text stream that ignores the process-wide C++ locale
struct classic_ostringstream : std::ostringstream
{
  // With a grouping global locale 1024 could come out as "1,024", which strtoll in unstring_vals
  // would read back as 1.
  classic_ostringstream() { imbue(std::locale::classic()); }
};

// v as the stream writes it in the classic locale
template <typename T> std::string classic_text(const T &v)
{
  classic_ostringstream o;
  o << v;
  return o.str();
}

// Keeps the value, rounded to nearest when p is smaller; widening adds zero bits and no new
// accuracy.
void set_precision(mpreal &x, mpfr_prec_t p)
{
  if (x.get_prec() != p)
  {
    x.setPrecision(int(p), MPFR_RNDN);
  }
}

std::string mpreal_text(const mpreal &x)
{
  // Enough decimal digits to read back the same number at the same precision: 53 bits give
  // floor(15.95) + 2 = 17, 24 bits give 7 + 2 = 9.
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
  // The exponent is applied in MPFR because a floatexp can lie far outside the range of double.
  mpfr_mul_2si(m.mpfr_ptr(), m.mpfr_srcptr(), long(f.exp), MPFR_RNDN);
  return m;
}

} // namespace

mat2<double> matrix_from_group(const ptransform &t)
{
  // Angles go from degrees to radians, and the stretch amount counts hundredths of a power of two:
  // 100 gives a factor of 2, -100 a factor of 0.5. unstring_vals does the reverse, so the two must
  // change together.
  const polar2<double> pol(t.reflect ? -1.0 : 1.0, 1.0, t.rotate * 2 * pi / 360,
                           std::exp2(t.stretch_amount / 100), t.stretch_angle * 2 * pi / 360);
  return static_cast<mat2<double>>(pol);
}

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
  // a new record starts from the six-digit text of the default inscape
  // radius, not from 1/1024, as files and images have always shown it
  p.bailout.inscape_radius = 0.000976562;
  // Comes after the radius is set, because home writes the radius out as text and reads it back
  // from there.
  home(*this);
}

// Reads s at the precision x already has, so callers set that first. On failure x is left
// untouched. The rule decides what may follow the number: anything, nothing, or only spaces and
// tabs.
bool parse_decimal(mpreal &x, const std::string &s, decimal_rule rule)
{
  // The C string ends at an embedded NUL, so without this test text hidden behind one would pass
  // as a whole number.
  if (rule != decimal_leading && (s.empty() || s.find('\0') != std::string::npos))
  {
    return false;
  }
  c_numeric_locale c;
  mpreal t(0, x.get_prec());
  const char *const start = s.c_str();
  char *end = nullptr;
  mpfr_strtofr(t.mpfr_ptr(), start, &end, 10, MPFR_RNDN);
  if (end == start)
  {
    return false;
  }
  if (rule == decimal_whole_blanks_after)
  {
    while (*end == ' ' || *end == '\t')
    {
      ++end;
    }
  }
  if (rule != decimal_leading && *end != '\0')
  {
    return false;
  }
  x = t;
  return true;
}

// Text that does not start with a number leaves z at 0, so the result is a zoom of 0 and not an
// error.
floatexp zoom_from_string(const std::string &s)
{
  mpreal z(0, 53);
  parse_decimal(z, s, decimal_leading);
  return floatexp(z);
}

std::string zoom_to_string(const floatexp &zoom)
{
  if (std::isnan(zoom.val))
  {
    return "nan";
  }
  if (std::isinf(zoom.val))
  {
    return zoom.val > 0 ? "+inf" : "-inf";
  }
  if (zoom.val == 0)
  {
    return "0.0000000e0";
  }
  c_numeric_locale c;
  // the exact value
  mpreal x(0, 24);
  mpfr_set_flt(x.mpfr_ptr(), zoom.val, MPFR_RNDN);
  mpfr_mul_2si(x.mpfr_ptr(), x.mpfr_srcptr(), long(zoom.exp), MPFR_RNDN);
  // Compares mantissa bits and exponent, not numeric value, so a text is accepted only if it
  // restores the very same representation.
  const auto same = [&](const floatexp &f) {
    return std::memcmp(&f.val, &zoom.val, sizeof(f.val)) == 0 && f.exp == zoom.exp;
  };
  // just below and just above the value, for the n digits on either side
  mpreal below(0, 256), above(0, 256);
  mpfr_set(below.mpfr_ptr(), x.mpfr_srcptr(), MPFR_RNDN);
  mpfr_set(above.mpfr_ptr(), x.mpfr_srcptr(), MPFR_RNDN);
  // One step at 256 bits is far smaller than any digit tried here. It matters when the value
  // itself has n digits: rounding 1 down would give 1 again, while rounding the number just below
  // it to one digit gives 0.9.
  mpfr_nextbelow(below.mpfr_ptr());
  mpfr_nextabove(above.mpfr_ptr());
  const std::pair<const mpreal *, mpfr_rnd_t> roundings[] = {
    {&x, MPFR_RNDN}, {&below, MPFR_RNDD}, {&above, MPFR_RNDU}};
  std::string text;
  // the fewest digits that read back, the nearest n digits first, then the n
  // digits on either side (which a mantissa of exactly 1, not renormalised,
  // may need); zeros fill up to 8 digits
  for (size_t n = 1; n <= 40; ++n)
  {
    for (const auto &r : roundings)
    {
      mpfr_exp_t e10 = 0;
      char *digits = mpfr_get_str(nullptr, &e10, 10, n, r.first->mpfr_srcptr(), r.second);
      if (! digits)
      {
        continue;
      }
      std::string d(digits);
      mpfr_free_str(digits);
      const size_t lead = d[0] == '-' ? 1 : 0;
      if (d.size() < lead + 8)
      {
        d.append(lead + 8 - d.size(), '0');
      }
      // mpfr_get_str puts the decimal point before the first digit, hence the exponent less one.
      // For a zoom of 2 it gives "2" with e10 = 1, which is padded to "20000000" and becomes
      // "2.0000000e0".
      text = d.substr(0, lead + 1) + "." + d.substr(lead + 1) + "e" + std::to_string(static_cast<long long>(e10) - 1);
      if (same(zoom_from_string(text)))
      {
        return text;
      }
    }
  }
  // Reached when no candidate up to 40 digits reads back identically; the last text built is
  // returned.
  return text;
}

namespace
{

// v in printf's "%.<n>g" form
std::string printed_g(double v, int n)
{
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.*g", n, v);
  return buf;
}

// the "%g" form at precision n of the digits d (n of them, with an optional
// sign in front) times 10^(x - n + 1): trailing zeros dropped, exponent
// notation below 1e-4 or from 10^n on
std::string g_text(const std::string &d, int n, long x)
{
  const size_t lead = d[0] == '-' ? 1 : 0;
  const std::string sign = d.substr(0, lead);
  std::string m = d.substr(lead);
  const auto trimmed = [](std::string s) {
    if (s.find('.') != std::string::npos)
    {
      // The search stops at the point, so zeros of the integer part survive: "100000." loses only
      // its point.
      s.erase(s.find_last_not_of('0') + 1);
      if (s.back() == '.') s.pop_back();
    }
    return s;
  };
  // With n = 6 and the digits 123456, x = -5 gives 1.23456e-05, x = -2 gives 0.0123456, x = 2
  // gives 123.456 and x = 6 gives 1.23456e+06.
  if (x < -4 || x >= n)
  {
    char e[32];
    std::snprintf(e, sizeof(e), "e%c%02ld", x < 0 ? '-' : '+', x < 0 ? -x : x);
    return sign + trimmed(m.substr(0, 1) + "." + m.substr(1)) + e;
  }
  if (x < 0)
  {
    return sign + trimmed("0." + std::string(size_t(-x - 1), '0') + m);
  }
  return sign + trimmed(m.substr(0, size_t(x) + 1) + "." + m.substr(size_t(x) + 1));
}

} // namespace

// Finds a short text that read turns back into exactly v, trying six digits first. 1/1024 prints
// as 0.000976562 at six digits, which reads back as another number; neither six-digit neighbour
// fits, so seven digits give 0.0009765625.
std::string float_to_string(double v, double (*read)(const std::string &))
{
  c_numeric_locale c;
  const std::string six = printed_g(v, 6);
  if (! std::isfinite(v))
  {
    return six;
  }
  const auto same = [&](const std::string &s) {
    const double r = read(s);
    // A bitwise comparison also tells -0 from 0, which == would not.
    return std::memcmp(&r, &v, sizeof(v)) == 0;
  };
  if (same(six))
  {
    return six;
  }
  mpreal x(0, 53);
  mpfr_set_d(x.mpfr_ptr(), v, MPFR_RNDN);
  // the nearest n digits first, then the n digits on either side, which the
  // narrower interval below a power of two may need
  for (int n = 6; n <= 17; ++n)
  {
    const std::string nearest = printed_g(v, n);
    if (n > 6 && same(nearest))
    {
      return nearest;
    }
    for (const mpfr_rnd_t r : { MPFR_RNDD, MPFR_RNDU })
    {
      mpfr_exp_t e10 = 0;
      char *digits = mpfr_get_str(nullptr, &e10, 10, size_t(n), x.mpfr_srcptr(), r);
      if (! digits)
      {
        continue;
      }
      const std::string text = g_text(digits, n, long(e10) - 1);
      mpfr_free_str(digits);
      if (same(text))
      {
        return text;
      }
    }
  }
  // 17 digits identify a double to any correctly rounding reader, so this is for a read that does
  // not return v even then.
  return printed_g(v, 17);
}

double read_strtod(const std::string &s)
{
  c_numeric_locale c;
  return std::strtod(s.c_str(), nullptr);
}

// Bits a centre needs so that neighbouring pixels stay distinct: the exponent of zoom times
// height, plus 24 to spare. An exponent of 110 gives 134 bits; small or negative exponents still
// give at least 24. Zero and NaN are caught first because their exponent says nothing about size.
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
  par.p.location.zoom = zoom_to_string(par.zoom);
  par.s_iterations = classic_text(par.p.bailout.iterations);
  par.s_maximum_reference_iterations = classic_text(par.p.bailout.maximum_reference_iterations);
  par.s_maximum_perturb_iterations = classic_text(par.p.bailout.maximum_perturb_iterations);
  par.s_escape_radius = float_to_string(par.p.bailout.escape_radius, read_strtod);
  par.s_inscape_radius = float_to_string(par.p.bailout.inscape_radius, read_strtod);
  // Here the transform group is the source and the matrix is overwritten; unstring_vals goes the
  // other way. A change made to par.transform before this call is lost unless unstring_vals has
  // stored it in the group.
  par.transform = matrix_from_group(par.p.transform);
}

void unstring_locs(param &par)
{
  c_numeric_locale c;
  // The zoom must come first, since it sets the precision at which the coordinates are parsed. A
  // coordinate whose text is rejected keeps its old value, rounded to the new precision.
  par.zoom = zoom_from_string(par.p.location.zoom);
  const mpfr_prec_t prec = precision_for_zoom(par.zoom, par.p.image.height);
  set_precision(par.center.x, prec);
  set_precision(par.center.y, prec);
  parse_decimal(par.center.x, par.p.location.real, decimal_whole);
  parse_decimal(par.center.y, par.p.location.imag, decimal_whole);
  set_precision(par.reference.x, prec);
  set_precision(par.reference.y, prec);
  parse_decimal(par.reference.x, par.p.reference.real, decimal_whole);
  parse_decimal(par.reference.y, par.p.reference.imag, decimal_whole);
}

// The number texts must be current, as they overwrite the record's fields; restring_vals brings
// them up to date. Text without a leading number yields 0.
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
  // Set after restring_vals, which would replace it with the old group's matrix; unstring_vals
  // then carries the identity into the group.
  par.transform = mat2<double>(1.0);
  unstring_vals(par);
}

// Moves the centre and multiplies the zoom by g. The point (x, y) lies at 2w / zoom from the
// centre, with x scaled by the aspect ratio and y pointing down.
void zoom(param &par, double x, double y, double g, bool fixed_click)
{
  const complex<double> w =
    par.transform * complex<double>(x * par.p.image.width / par.p.image.height, -y);
  // Keeping the point in place needs 2w / zoom = shift + 2w / (zoom * g), so the shift is 2(1 -
  // 1/g)w / zoom; g = 2 moves the centre halfway. Otherwise the factor 2 makes the point the new
  // centre.
  const double u = fixed_click ? 2 * (1 - 1 / g) : 2;
  // Uses the zoom from before the change, so it has to be computed ahead of the multiplication by
  // g.
  const floatexp d = floatexp(u) / par.zoom;
  const floatexp dx = d * w.x;
  const floatexp dy = d * w.y;
  par.zoom = par.zoom * g;
  const mpfr_prec_t prec = precision_for_zoom(par.zoom, par.p.image.height);
  const mpreal mx = to_mpreal(dx);
  const mpreal my = to_mpreal(dy);
  // The centre gets the new zoom's precision before the addition; when zooming in, the small
  // offset could otherwise be rounded away.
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
  // Follows where T sends the origin; dividing by z undoes the homogeneous scale. b is negated
  // below because the called zoom negates y again.
  const vec3 t = T * vec3(0.0f, 0.0f, 1.0f);
  const float a = t.x / t.z;
  const float b = t.y / t.z;
  zoom(par, double(a), double(-b), 1.0, false);
  // upper-left block, rows and columns in mathematical orientation
  mat2<double> T2(T0);
  // The determinant is an area factor, so its root is the linear one: a block that doubles both
  // axes has determinant 4 and g = 2. The zoom takes this factor, and T2 / g keeps only rotation,
  // reflection and stretch.
  const double g = std::sqrt(std::abs(determinant(T2)));
  par.zoom = par.zoom * g;
  const mpfr_prec_t prec = precision_for_zoom(par.zoom, par.p.image.height);
  set_precision(par.center.x, prec);
  set_precision(par.center.y, prec);
  T2 = inverse(T2 / g);
  restring_locs(par);
  restring_vals(par);
  // Must stand between the two calls: restring_vals resets the matrix from the group, and
  // unstring_vals stores the product back in it.
  par.transform = par.transform * T2;
  unstring_vals(par);
}

// Offset of a point from the centre, without the centre's high precision. There is no factor 2
// here, so coordinates are twice those zoom takes for the same point. Dividing by the floatexp
// zoom keeps offsets that would underflow a double.
complex<floatexp> get_delta_c(const param &par, double x, double y)
{
  const complex<double> w =
    par.transform * complex<double>(x * par.p.image.width / par.p.image.height, -y);
  return complex<floatexp>(w.x / par.zoom, w.y / par.zoom);
}
