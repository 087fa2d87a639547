/*
 * Checks the parameter record in its two forms, texts and numbers, and the paths between them.
 * unstring_locs and unstring_vals turn the texts and the matrix into numbers and angles,
 * restring_locs and restring_vals go the other way, and the results are compared with MPFR parses
 * made here. The zoom and the image height set the precision of the coordinates, so both must be
 * in place before unstring_locs runs. Further tests cover zooming and gestures, the TOML text that
 * is written and merged back, and loading and saving. A few tests change state of the whole
 * process, such as the locale or the file size limit, and put it back before they end.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <random>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <functional>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml.hpp>

#include "param.h"
#include "testutil.h"

// glibc keeps a small buffer for ever when a locale is loaded from a
// LOCPATH directory; tell the leak checker of sanitizer builds about it
extern "C" const char *__lsan_default_suppressions()
{
  // LeakSanitizer finds this function by its name, so it needs C linkage and has to stay outside
  // the unnamed namespace. A rule of the form leak:name drops the leaks whose allocation stack
  // contains that function; the newline ends the rule.
  return "leak:__argz_add_sep\n";
}

using mpfr::mpreal;

namespace
{

// The whole text of an untouched param. A plain pparam writes just the first two lines; the zoom
// and the inscape radius appear here because a constructed param holds them in rewritten form,
// which differs from the defaults of pparam. A change to the program name, the version or either
// of these two values has to be made here as well.
const char *fresh_text = "program = \"quellorax-3\"\n"
                         "version = \"1.2\"\n"
                         "location.zoom = \"1.0000000e0\"\n"
                         "bailout.inscape_radius = 0.000976562\n";

// an independent parse at a given precision
mpreal parse(const std::string &s, mpfr_prec_t prec)
{
  // The destination gets its precision before the parse because mpfr_set_str rounds once, to the
  // precision that the destination already has.
  mpreal x(0, prec);
  // mpfr_set_str returns 0 only if the whole string is a number, so a mistyped expectation in a
  // test fails here rather than being compared as some other value.
  EXPECT_EQ(mpfr_set_str(x.mpfr_ptr(), s.c_str(), 10, MPFR_RNDN), 0) << s;
  return x;
}

// Raises the precision so that later arithmetic does not round at that of the operand. The copy is
// exact as long as prec is not below the precision of the argument.
mpreal widen(const mpreal &a, mpfr_prec_t prec)
{
  mpreal r(0, prec);
  mpfr_set(r.mpfr_ptr(), a.mpfr_srcptr(), MPFR_RNDN);
  return r;
}

// Equal value is not enough: 0.25 at 24 bits and 0.25 at 34 bits differ here, which lets one check
// cover both the number and the precision chosen for it. A NaN is not the same as itself, since
// mpfr_equal_p is false for it.
bool same(const mpreal &a, const mpreal &b)
{
  return a.get_prec() == b.get_prec() && mpfr_equal_p(a.mpfr_srcptr(), b.mpfr_srcptr());
}

// The value is val times 2^exp. ldexp gives infinity or zero beyond the range of double, so this
// is for shallow zooms and offsets; deeper ones are compared through exact or field by field.
double to_d(const floatexp &f)
{
  return std::ldexp(double(f.val), f.exp);
}

// no continued line of a written text passes the width of 70
void expect_continued_lines_fit(const std::string &text)
{
  // Only lines that end in a backslash are held to the limit, as these are the pieces of a text
  // broken over several lines. 70 is a piece of 69 characters plus its backslash. Key lines and
  // the closing piece are not checked.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
  {
    if (!line.empty() && line.back() == '\\')
    {
      EXPECT_LE(line.size(), 70u) << line;
    }
  }
}

// a decimal text of the given number of significant digits
std::string long_decimal(int digits, unsigned seed)
{
  // The result has digits + 3 characters, the sign and the leading "0." included; the long
  // coordinate tests count on that length.
  std::string s = "-0.";
  for (int i = 0; i < digits; ++i)
  {
    // A linear congruential step on unsigned arithmetic, which wraps by definition, so a seed
    // gives the same text on each run. The remainder by 9 added to '1' yields the digits 1 to 9;
    // without zeros there is no trailing digit that a rewrite could drop.
    seed = seed * 1103515245u + 12345u;
    s += char('1' + (seed >> 16) % 9);
  }
  return s;
}

} // namespace

// ------------------------------------------------------------------ record

TEST(ParamRecord, FreshRecordState)
{
  // A new record holds its coordinates at 24 bits although zoom 1 at height 576 calls for 34. The
  // precision rule is applied by unstring_locs and by the view operations, not by the constructor.
  const param par;
  EXPECT_EQ(par.center.x.get_prec(), 24);
  EXPECT_EQ(par.center.y.get_prec(), 24);
  EXPECT_EQ(par.reference.x.get_prec(), 24);
  EXPECT_EQ(par.reference.y.get_prec(), 24);
  EXPECT_TRUE(par.center.x == 0 && par.center.y == 0);
  EXPECT_TRUE(par.reference.x == 0 && par.reference.y == 0);
  EXPECT_EQ(to_d(par.zoom), 1.0);
  EXPECT_EQ(par.p.location.real, "0");
  EXPECT_EQ(par.p.location.imag, "0");
  EXPECT_EQ(par.p.reference.real, "0");
  EXPECT_EQ(par.p.reference.imag, "0");
  EXPECT_EQ(par.p.location.zoom, "1.0000000e0");
  EXPECT_EQ(par.s_period, "0");
  EXPECT_EQ(par.s_iterations, "1024");
  EXPECT_EQ(par.s_maximum_reference_iterations, "1024");
  EXPECT_EQ(par.s_maximum_perturb_iterations, "1024");
  EXPECT_EQ(par.s_escape_radius, "625");
  EXPECT_EQ(par.s_inscape_radius, "0.000976562");
  // the six-digit text, not 1/1024
  EXPECT_EQ(par.p.bailout.inscape_radius, 0.000976562);
  // 1/1024 is 0.0009765625, so the six-digit text lies 5e-10 below it. The number has to be the
  // one the text gives, or a record would change when it is first written and read.
  EXPECT_NE(par.p.bailout.inscape_radius, 1.0 / 1024);
  EXPECT_EQ(par.p.bailout.escape_radius, 625.0);
  for (int i = 0; i < 2; ++i)
  {
    for (int j = 0; j < 2; ++j)
    {
      EXPECT_EQ(par.transform.x[i][j], i == j ? 1.0 : 0.0);
    }
  }
  EXPECT_FALSE(par.p.transform.reflect);
  EXPECT_EQ(par.p.transform.rotate, 0.0);
  EXPECT_EQ(par.p.transform.stretch_angle, 0.0);
  EXPECT_EQ(par.p.transform.stretch_amount, 0.0);
  // groups untouched by construction keep their defaults
  EXPECT_EQ(par.p.image.width, 1024);
  EXPECT_EQ(par.p.image.height, 576);
  EXPECT_EQ(par.p.render.filename, "quellorax-3");
  EXPECT_EQ(par.p.newton.action, newton_action_transform);
  EXPECT_EQ(par.p.newton.power, 0.5f);
  EXPECT_EQ(par.p.newton.factor, 4.0f);
  EXPECT_EQ(par.p.opencl.platform, -1);
  EXPECT_EQ(par.p.opencl.tile_width, 128);
  ASSERT_EQ(par.p.formula.per.size(), 1u);
  EXPECT_EQ(par.p.formula.per[0].power, 2);
}

TEST(ParamRecord, FormulaEquality)
{
  // A default formula already holds one phase, so the push_back makes two and the comparison with
  // one must fail on the length alone, the phases being equal.
  phybrid one;
  phybrid two;
  two.per.push_back(phybrid1());
  phybrid listed;
  listed.per = {phybrid1()};
  EXPECT_TRUE(one == listed);
  EXPECT_FALSE(one == two);
  phybrid1 a, b;
  EXPECT_TRUE(a == b);
  // Each change touches a single field of a default phase, so a comparison that leaves out that
  // field fails on its entry. A field added to phybrid1 needs an entry here to be covered.
  const std::vector<std::function<void(phybrid1 &)>> changes = {
    [](phybrid1 &h) { h.abs_x = true; }, [](phybrid1 &h) { h.abs_y = true; },
    [](phybrid1 &h) { h.neg_x = true; }, [](phybrid1 &h) { h.neg_y = true; },
    [](phybrid1 &h) { h.power = 3; }};
  for (const auto &change : changes)
  {
    phybrid1 c;
    change(c);
    EXPECT_FALSE(c == a);
    EXPECT_TRUE(c != a);
  }
}

TEST(ParamRecord, CopiesKeepPrecisionAndValue)
{
  param par;
  // Zoom 1e100 at height 576 asks for 366 bits, far from the 24 bits of a new record. The target
  // of the assignment starts at 24 bits, so a copy that kept the precision of its target would
  // lose digits and fail the comparison.
  par.p.location.zoom = "1e100";
  par.p.location.real = long_decimal(100, 1);
  par.p.location.imag = long_decimal(100, 2);
  par.p.reference.real = long_decimal(100, 3);
  par.p.reference.imag = long_decimal(100, 4);
  unstring_locs(par);
  ASSERT_EQ(par.center.x.get_prec(), 366);
  const param copy(par);
  param assigned;
  assigned = par;
  // The cast gives both pointers the type const param *. Without it the braced list would mix two
  // pointer types and its element type could not be deduced.
  for (const param *q : {&copy, static_cast<const param *>(&assigned)})
  {
    EXPECT_TRUE(same(q->center.x, par.center.x));
    EXPECT_TRUE(same(q->center.y, par.center.y));
    EXPECT_TRUE(same(q->reference.x, par.reference.x));
    EXPECT_TRUE(same(q->reference.y, par.reference.y));
    EXPECT_EQ(q->to_string(), par.to_string());
  }
  // deep: changing the copy leaves the source alone
  param other(par);
  other.center.x = other.center.x + 1;
  other.p.formula.per.push_back(phybrid1());
  EXPECT_FALSE(same(other.center.x, par.center.x));
  EXPECT_EQ(par.p.formula.per.size(), 1u);
}

// ------------------------------------------------------------------ precision

// each rule against MPFR's own parse of the text part that it takes
TEST(ParamText, DecimalRules)
{
  // Columns whole, blanks_after and leading stand in the same order as the rules array below, as
  // the loop pairs them by index.
  struct row
  {
    std::string text;
    int whole, blanks_after, leading; // 1 accepted, 0 refused
    const char *value;                // what an accepted text gives
  };
  // Blanks in front are accepted by each of the three rules. Behind the number,
  // decimal_whole_blanks_after takes spaces and tabs but not a newline. The literal with the
  // embedded zero byte is split in two so that the 5 does not become part of the octal escape, and
  // its length is given because the constructor would otherwise stop at that byte; the leading
  // rule then reads 2.
  const row rows[] = {
    {"-0.75", 1, 1, 1, "-0.75"},
    {"  1e10", 1, 1, 1, "1e10"},
    {"1e10  \t", 0, 1, 1, "1e10"},
    {"1e10 \n", 0, 0, 1, "1e10"},
    {"4096 words", 0, 0, 1, "4096"},
    {"0.1x", 0, 0, 1, "0.1"},
    {"", 0, 0, 0, ""},
    {"   ", 0, 0, 0, ""},
    {"words", 0, 0, 0, ""},
    {std::string("2\0" "5", 3), 0, 0, 1, "2"},
    {"nan", 1, 1, 1, "nan"},
    {"-inf", 1, 1, 1, "-inf"},
    {"1.5e2000000", 1, 1, 1, "1.5e2000000"},
  };
  const decimal_rule rules[] = {decimal_whole, decimal_whole_blanks_after, decimal_leading};
  for (const row &r : rows)
  {
    const int accepted[] = {r.whole, r.blanks_after, r.leading};
    for (int k = 0; k < 3; ++k)
    {
      // The target starts as 7 at 100 bits and so does the expected value. A refused text
      // therefore has to leave both the number and the precision as they were, while an accepted
      // one replaces the number and keeps the precision.
      mpreal x(7, 100);
      const bool ok = parse_decimal(x, r.text, rules[k]);
      EXPECT_EQ(ok, accepted[k] == 1) << "'" << r.text << "' rule " << k;
      EXPECT_EQ(x.get_prec(), 100);
      mpreal want(7, 100);
      if (ok)
      {
        mpfr_set_str(want.mpfr_ptr(), r.value, 10, MPFR_RNDN);
      }
      // mpfr_equal_p is false when either side is NaN, so the row for "nan" needs the second
      // condition.
      EXPECT_TRUE(mpfr_equal_p(x.mpfr_srcptr(), want.mpfr_srcptr()) ||
                  (mpfr_nan_p(x.mpfr_srcptr()) && mpfr_nan_p(want.mpfr_srcptr())))
        << "'" << r.text << "' rule " << k;
    }
  }
}

TEST(ParamPrecision, FollowsZoomTimesHeight)
{
  struct row
  {
    const char *zoom;
    int height;
    long bits;
  };
  // bits = max(24, 24 + e) with zoom * height = m 2^e, m in [0.5, 1)
  const row rows[] = {
    {"1", 576, 34},        // 576 = 0.5625 2^10
    {"2", 576, 35},        //
    {"1e100", 576, 366},   // log2(5.76e102) = 341.4
    {"4194302.1", 576, 56}, // 2.4e9 < 2^32
    {"1", 512, 34},        // 512 = 0.5 2^10
    {"1", 511, 33},        //
    {"1e-10", 576, 24},    // below one pixel: floor at 24
    {"0", 576, 24},        // zero product
    {"nothing", 576, 24},  // no number: zoom 0
    {"nan", 576, 24},      // NaN product
    {"-1", 576, 34},       // the sign does not matter
  };
  for (const row &r : rows)
  {
    // Zoom, height and coordinate text are set before the single call of unstring_locs, which
    // takes the precision from the first two and then rounds the coordinates to it. The location
    // and the reference share one precision.
    param par;
    par.p.location.zoom = r.zoom;
    par.p.image.height = r.height;
    par.p.location.real = "0.1";
    unstring_locs(par);
    EXPECT_EQ(par.center.x.get_prec(), r.bits) << r.zoom << " " << r.height;
    EXPECT_EQ(par.center.y.get_prec(), r.bits) << r.zoom;
    EXPECT_EQ(par.reference.x.get_prec(), r.bits) << r.zoom;
    EXPECT_EQ(par.reference.y.get_prec(), r.bits) << r.zoom;
    EXPECT_EQ(precision_for_zoom(par.zoom, r.height), r.bits) << r.zoom;
    EXPECT_TRUE(same(par.center.x, parse("0.1", r.bits))) << r.zoom;
  }
}

// ------------------------------------------------------------------ text forms

TEST(ParamText, ZoomTextParsedAndRewritten)
{
  // The zoom keeps 24 bits. At 4194302.1 neighbouring values are 0.25 apart, so the .1 is lost and
  // the text becomes 4.1943020e6. Unlike the coordinates, a zoom text counts up to the end of its
  // leading number, and a text without one gives zero instead of leaving the old zoom.
  struct row
  {
    const char *text;
    double zoom;
    const char *rewritten;
  };
  const row rows[] = {
    {"4194302.1", 4194302.0, "4.1943020e6"}, // single-precision mantissa
    {"1", 1.0, "1.0000000e0"},
    {"4", 4.0, "4.0000000e0"},
    {"1024", 1024.0, "1.0240000e3"},
    {"4194304", 4194304.0, "4.1943040e6"},
    {"12345.678", 12345.678f, "1.2345678e4"},
    {"1e100", double(floatexp(mpreal("1e100"))), "1.0000000e100"},
    {"2e-3", double(2e-3f), "2.0000000e-3"},
    {"0.333333333", double(0.333333333f), "3.3333334e-1"},
    {"-2.5", -2.5, "-2.5000000e0"},
    {"no digits", 0.0, "0.0000000e0"},
    {"", 0.0, "0.0000000e0"},
    {"8 and words", 8.0, "8.0000000e0"}, // the leading number counts
  };
  for (const row &r : rows)
  {
    param par;
    par.p.location.zoom = r.text;
    unstring_locs(par);
    EXPECT_EQ(to_d(par.zoom), r.zoom) << r.text;
    restring_vals(par);
    EXPECT_EQ(par.p.location.zoom, r.rewritten) << r.text;
  }
}

namespace
{

// Compares the representation, not the number: mantissa 1 with exponent 3 and mantissa 0.5 with
// exponent 4 are both 8 but differ here, and so do 0 and -0. The round-trip tests need this
// strictness.
bool same_bits(const floatexp &a, const floatexp &b)
{
  return std::memcmp(&a.val, &b.val, sizeof(a.val)) == 0 && a.exp == b.exp;
}

// the exact value of a floatexp
mpreal exact(const floatexp &f)
{
  // 24 bits hold a float mantissa, and multiplying by a power of two changes just the exponent, so
  // neither step rounds for a finite value.
  mpreal x(0, 24);
  mpfr_set_flt(x.mpfr_ptr(), f.val, MPFR_RNDN);
  mpfr_mul_2si(x.mpfr_ptr(), x.mpfr_srcptr(), long(f.exp), MPFR_RNDN);
  return x;
}

// significant digits of a zoom text d.ddde<n>, 0 when it has another shape
int zoom_digits(const std::string &t)
{
  // i is the place of the first digit, after an optional minus sign. The shape asks for a digit
  // from 1 to 9 followed by a point, so zero, "nan" and "+inf" give 0 digits.
  size_t i = t[0] == '-' ? 1 : 0;
  if (i + 2 >= t.size() || t[i] < '1' || t[i] > '9' || t[i + 1] != '.')
  {
    return 0;
  }
  size_t j = i + 2;
  // The cast matters because isdigit is undefined for a negative char, which a byte above 127 can
  // be.
  while (j < t.size() && std::isdigit(static_cast<unsigned char>(t[j])))
  {
    ++j;
  }
  if (j >= t.size() || t[j] != 'e')
  {
    return 0;
  }
  size_t k = j + 1 < t.size() && t[j + 1] == '-' ? j + 2 : j + 1;
  // Refuses an empty exponent and one with a leading zero, such as e05, but lets a lone 0 through,
  // so "1.0000000e0" has the right shape.
  if (k >= t.size() || (t[k] == '0' && k + 1 < t.size()))
  {
    return 0;
  }
  for (size_t m = k; m < t.size(); ++m)
  {
    if (! std::isdigit(static_cast<unsigned char>(t[m]))) return 0;
  }
  // From i to j lie the digits and the point, hence the minus one. For "4.1943020e6" i is 0 and j
  // is 9, which gives 8 digits.
  return int(j - i - 1);
}

} // namespace

// Zooms over the whole exponent range, the ends included, through their text
// and back: the same floatexp bit for bit, the text a decimal that rounds to
// the zoom at 24 bits (MPFR at the text's full length), of at least 8 digits,
// and with 8 digits whenever the nearest 8-digit decimal reads back.
// A zoom typed with fewer digits is written with no more digits than typed
// (zeros aside).
TEST(ParamZoomText, RoundTripsBitForBit)
{
  // The seed is fixed, so a zoom that fails comes up again on the next run.
  std::mt19937_64 rng(20261230);
  std::vector<floatexp> zooms;
  // Exponents right inside both ends of floatexp, then values around the limits of float and
  // double, where a conversion that passes through either type would overflow or underflow.
  const exponent ends[] = {floatexp::EXP_MIN + 1, floatexp::EXP_MIN + 2, floatexp::EXP_MAX - 1, floatexp::EXP_MAX - 2,
                           -1022, -126, -1, 0, 1, 127, 1023, 1024, 16384, 132877, 1328771, 6643856};
  // The mantissas include both ends of [0.5, 1) and their neighbours: 0.5, the next float above
  // it, and the last float below 1.
  const float mantissas[] = {0.5f, std::nextafter(1.0f, 0.0f), 0.75f, 0.6f, std::nextafter(0.5f, 1.0f)};
  for (const exponent e : ends)
  {
    for (const float m : mantissas)
    {
      zooms.push_back(floatexp(m, e));
      zooms.push_back(floatexp(-m, e));
    }
  }
  for (int i = 0; i < 4000; ++i)
  {
    // The shift leaves 24 bits, and setting bit 23 puts the integer into [2^23, 2^24). A float
    // holds such an integer exactly, so scaling by 2^-24 gives a full 24-bit mantissa in [0.5, 1)
    // with no rounding.
    const float m = std::ldexp(float((rng() >> 40) | (1u << 23)), -24); // 24 random bits in [0.5, 1)
    // The remainder runs from 0 to 2 EXP_MAX - 2, so the exponent runs from -(EXP_MAX - 1) to
    // EXP_MAX - 1. The conversion to int64_t comes before the subtraction, which would wrap on
    // unsigned values.
    const exponent e = exponent(int64_t(rng() % uint64_t(2 * floatexp::EXP_MAX - 1)) - (floatexp::EXP_MAX - 1));
    zooms.push_back(floatexp(m, e));
    // The same mantissa once more with an exponent from -4095 to 4095, so that moderate zooms are
    // well represented next to the extreme ones.
    zooms.push_back(floatexp(m, exponent(e % 4096)));
  }
  // a mantissa of exactly 1, as a conversion from double or mpreal leaves it
  for (const exponent e : {exponent(-5000), exponent(-1), exponent(0), exponent(3), exponent(10),
                           exponent(2000000), exponent(floatexp::EXP_MAX - 2)})
  {
    // The two fields are set directly so that the mantissa stays 1 and is not turned into 0.5 with
    // a higher exponent. The largest exponent is EXP_MAX - 2 because 1 2^e is the same number as
    // 0.5 2^(e+1).
    floatexp one;
    one.val = 1.0f;
    one.exp = e;
    zooms.push_back(one);
    one.val = -1.0f;
    zooms.push_back(one);
  }
  int eight = 0;
  for (const floatexp &z : zooms)
  {
    ASSERT_TRUE(std::isfinite(z.val) && z.val != 0);
    const std::string t = zoom_to_string(z);
    const floatexp back = zoom_from_string(t);
    ASSERT_TRUE(same_bits(back, z)) << t << " from (" << z.val << ", " << z.exp << ") gives (" << back.val << ", "
                                    << back.exp << ")";
    const int n = zoom_digits(t);
    ASSERT_GE(n, 8) << t;
    eight += n == 8;
    // Mantissas of exactly 1 are left out here. Such a zoom equals one with mantissa 0.5 and the
    // next exponent, and its text has to lead back to the first of these two forms, so the limit
    // of 9 digits is not asked of it. For the others 9 digits are enough, since 10^8 exceeds 2^24.
    if (std::fabs(z.val) < 1)
    {
      mpreal r(0, 24);
      ASSERT_EQ(mpfr_set_str(r.mpfr_ptr(), t.c_str(), 10, MPFR_RNDN), 0) << t;
      EXPECT_TRUE(mpfr_equal_p(r.mpfr_srcptr(), exact(z).mpfr_srcptr())) << t;
      EXPECT_LE(n, 9) << t;
    }
    if (n > 8)
    {
      // the nearest 8 digits do not read back
      mpfr_exp_t e10 = 0;
      // With a null buffer MPFR allocates the string, which has to go back through mpfr_free_str;
      // it is copied into s first. The digits come without a point and stand for 0.ddd times
      // 10^e10.
      char *d = mpfr_get_str(nullptr, &e10, 10, 8, exact(z).mpfr_srcptr(), MPFR_RNDN);
      std::string s(d);
      mpfr_free_str(d);
      const size_t lead = s[0] == '-' ? 1 : 0;
      // Moves the point behind the first digit, which lowers the exponent by one: digits 41943020
      // with e10 = 7 become 4.1943020e6. If this shorter text read back to the same zoom, the
      // ninth digit would have been needless.
      s = s.substr(0, lead + 1) + "." + s.substr(lead + 1) + "e" + std::to_string(long(e10) - 1);
      EXPECT_FALSE(same_bits(zoom_from_string(s), z)) << t << " though " << s << " reads back";
    }
  }
  // most zooms need no more than 8 digits
  EXPECT_GT(eight, int(zooms.size()) / 2);
  for (int i = 0; i < 3000; ++i)
  {
    // Builds an integer of one to seven digits whose first digit is not zero, with an exponent
    // from -2500000 to 2499999. There is no point in the typed text, which the comparison of
    // digits below relies on.
    const int k = 1 + int(rng() % 7);
    std::string typed = std::to_string(1 + rng() % 9);
    for (int j = 1; j < k; ++j)
    {
      typed += char('0' + rng() % 10);
    }
    typed += "e" + std::to_string(long(rng() % 5000000) - 2500000);
    const floatexp z = zoom_from_string(typed);
    const std::string t = zoom_to_string(z);
    ASSERT_TRUE(same_bits(zoom_from_string(t), z)) << typed << " " << t;
    std::string digits = t.substr(0, t.find('e'));
    // The zoom is positive, so the point is at index 1. With it and the trailing zeros gone both
    // texts are bare significant digits: 4100e7 is typed as 41, and its written form 4.1000000e10
    // also comes down to 41. Each loop keeps at least one digit.
    digits.erase(1, 1);
    while (digits.size() > 1 && digits.back() == '0')
    {
      digits.pop_back();
    }
    std::string typed_digits = typed.substr(0, typed.find('e'));
    while (typed_digits.size() > 1 && typed_digits.back() == '0')
    {
      typed_digits.pop_back();
    }
    EXPECT_LE(digits.size(), typed_digits.size()) << typed << " written " << t;
  }
  // Zero loses its sign in the text, and the values that are not finite are written as words. The
  // texts are compared as they are and not read back.
  const std::pair<floatexp, const char *> special[] = {
    {floatexp(0.0f), "0.0000000e0"}, {floatexp(-0.0f), "0.0000000e0"},
    {floatexp(INFINITY), "+inf"}, {floatexp(-INFINITY), "-inf"}, {floatexp(NAN), "nan"}};
  for (const auto &c : special)
  {
    EXPECT_EQ(zoom_to_string(c.first), c.second);
  }
}

// The parse of a zoom text against MPFR: the leading decimal number rounded
// to 53 bits and that rounded to 24, exactly; within half a unit of the 24th
// bit of the value at full precision (a 53-bit tie aside).
TEST(ParamZoomText, ParsedAsMpfrRoundsIt)
{
  std::mt19937_64 rng(7);
  for (int i = 0; i < 3000; ++i)
  {
    std::string t = std::to_string(1 + rng() % 9) + ".";
    const int digits = 1 + int(rng() % 30);
    for (int k = 0; k < digits; ++k)
    {
      t += char('0' + rng() % 10);
    }
    const long e10 = long(rng() % 5000000) - 2500000;
    // Every third exponent is reduced to the range -399 to 399, around the limits of double, while
    // the others reach millions.
    t += "e" + std::to_string(i % 3 == 0 ? e10 % 400 : e10);
    // Every fifth text gets words behind the number. MPFR parses t without them, since
    // mpfr_set_str refuses trailing characters, so both sides still describe the same number.
    const floatexp z = zoom_from_string(i % 5 == 0 ? t + " and words" : t);
    // r53 and r24 repeat the two roundings in order. A direct rounding to 24 bits could differ: a
    // value slightly above the middle between two 24-bit numbers may first round onto the middle
    // at 53 bits and then go to the even neighbour. wide keeps 256 bits as the measure of the
    // error.
    mpreal r53(0, 53), r24(0, 24), wide(0, 256);
    ASSERT_EQ(mpfr_set_str(r53.mpfr_ptr(), t.c_str(), 10, MPFR_RNDN), 0);
    mpfr_set(r24.mpfr_ptr(), r53.mpfr_srcptr(), MPFR_RNDN);
    mpfr_set_str(wide.mpfr_ptr(), t.c_str(), 10, MPFR_RNDN);
    // MPFR puts its mantissa in [0.5, 1) as floatexp does, so the exponents compare directly.
    // mpfr_regular_p is false for zero, infinity and NaN, for which the exponent must not be
    // asked.
    if (! mpfr_regular_p(r24.mpfr_srcptr()) || mpfr_get_exp(r24.mpfr_srcptr()) <= floatexp::EXP_MIN ||
        mpfr_get_exp(r24.mpfr_srcptr()) >= floatexp::EXP_MAX)
    {
      continue; // beyond the range of the zoom
    }
    ASSERT_TRUE(mpfr_equal_p(exact(z).mpfr_srcptr(), r24.mpfr_srcptr())) << t;
    mpreal err(0, 300);
    mpfr_sub(err.mpfr_ptr(), exact(z).mpfr_srcptr(), wide.mpfr_srcptr(), MPFR_RNDN);
    mpfr_abs(err.mpfr_ptr(), err.mpfr_srcptr(), MPFR_RNDN);
    // half an ulp of 24 bits, plus the 53-bit rounding before it
    mpreal bound(1, 300);
    // A value with MPFR exponent e has 24-bit steps of 2^(e-24), so half a step is 2^(e-25). The
    // earlier rounding to 53 bits adds at most 2^(e-54), which is 2^-29 of that; the factor 1 +
    // 2^-28 on the next line covers it.
    mpfr_mul_2si(bound.mpfr_ptr(), bound.mpfr_srcptr(), long(mpfr_get_exp(wide.mpfr_srcptr())) - 25, MPFR_RNDN);
    mpfr_mul_d(bound.mpfr_ptr(), bound.mpfr_srcptr(), 1.0 + std::ldexp(1.0, -28), MPFR_RNDN);
    EXPECT_LE(mpfr_cmp(err.mpfr_srcptr(), bound.mpfr_srcptr()), 0) << t;
  }
  // no number: zero
  EXPECT_TRUE(same_bits(zoom_from_string("words"), floatexp(0.0f)));
  // the old seven-decimal texts still read as before
  EXPECT_TRUE(same_bits(zoom_from_string("3.3077390e40000"), floatexp(mpreal("3.3077390e40000", 53))));
  EXPECT_TRUE(same_bits(zoom_from_string("1.0239999e3"), floatexp(1023.9999f)));
}

// A deep view saved to a parameter file (as the persistence file is) and in
// the text embedded in images keeps its zoom when read back; the seven-digit
// texts computed in single precision moved these views by up to 11%.
TEST(ParamZoomText, DeepViewsKeepTheirZoomThroughFiles)
{
  temp_dir dir("test_param_");
  const std::string path = dir / "persistence.qx.toml";
  struct row
  {
    const char *typed, *written;
  };
  const row rows[] = {
    {"3.3e40000", "3.3000000e40000"},
    {"1.5e400000", "1.5000000e400000"},
    {"1.5e2000000", "1.5000000e2000000"},
    {"1e2000000", "1.0000000e2000000"},
    {"1e-2000000", "1.0000000e-2000000"},
  };
  for (const row &r : rows)
  {
    param par;
    par.p.location.zoom = r.typed;
    par.p.location.real = "-1.25";
    unstring_locs(par);
    // unstring_locs has to come first: it turns the typed text into par.zoom, and restring_vals
    // then replaces the text with the written form of that number. In the other order the typed
    // zoom would be overwritten with the text of zoom 1.
    restring_vals(par);
    EXPECT_EQ(par.p.location.zoom, r.written);
    const floatexp z = par.zoom;
    // the zoom is the typed number rounded to 24 bits
    mpreal t(0, 24);
    mpfr_set_str(t.mpfr_ptr(), r.typed, 10, MPFR_RNDN);
    EXPECT_TRUE(mpfr_equal_p(exact(z).mpfr_srcptr(), t.mpfr_srcptr())) << r.typed;
    par.save_toml(path);
    // Each generation loads what the one before it saved, so a drift too small to notice in one
    // pass would still break the bit comparison as it adds up.
    for (int generation = 0; generation < 3; ++generation)
    {
      param back;
      back.load_toml(path);
      EXPECT_TRUE(same_bits(back.zoom, z)) << r.typed << " generation " << generation;
      EXPECT_EQ(back.center.x.get_prec(), par.center.x.get_prec());
      back.save_toml(path);
    }
    param metadata;
    metadata.from_string(par.to_string());
    EXPECT_TRUE(same_bits(metadata.zoom, z)) << r.typed;
    EXPECT_EQ(metadata.to_string(), par.to_string());
  }
}

TEST(ParamText, LocationNeedsTheWholeText)
{
  param par;
  par.p.location.real = "-0.75";
  par.p.location.imag = "0.25";
  par.p.reference.imag = "0.25";
  unstring_locs(par);
  EXPECT_TRUE(same(par.center.x, parse("-0.75", 34)));
  EXPECT_TRUE(same(par.center.y, parse("0.25", 34)));
  const char *bad[] = {"-0.75abc", "", "abc", "1.5 2", "0x"};
  for (const char *b : bad)
  {
    param q = par;
    q.p.location.real = b;
    q.p.reference.imag = b;
    unstring_locs(q);
    EXPECT_TRUE(same(q.center.x, parse("-0.75", 34))) << b;
    EXPECT_TRUE(same(q.reference.y, parse("0.25", 34))) << b;
  }
}

// A p-bit number gets ceil(1 + p log10 2) significant digits, enough to read back to the same
// bits: 24 bits give 9 digits, 34 give 12 and 53 give 17. 1/3 shows the full length, 1/8 the
// removal of trailing zeros.
TEST(ParamText, LocationTextDigitsFollowPrecision)
{
  struct row
  {
    mpfr_prec_t bits;
    const char *third;  // 1/3 at that precision
    const char *eighth; // exact values print without trailing zeros
  };
  const row rows[] = {
    {24, "0.333333343", "0.125"},
    {34, "0.333333333343", "0.125"},
    {53, "0.33333333333333331", "0.125"},
  };
  for (const row &r : rows)
  {
    param par;
    // The quotient is rounded at the precision of the operand, so 1/3 has the row's bits.
    // restring_locs works from these numbers alone, with neither the zoom nor the height involved.
    par.center.x = mpreal(1, r.bits) / 3;
    par.center.y = mpreal(0, r.bits);
    par.reference.x = mpreal(1, r.bits) / 8;
    par.reference.y = -mpreal(1, r.bits) / 3;
    restring_locs(par);
    EXPECT_EQ(par.p.location.real, r.third) << r.bits;
    EXPECT_EQ(par.p.location.imag, "0") << r.bits;
    EXPECT_EQ(par.p.reference.real, r.eighth) << r.bits;
    EXPECT_EQ(par.p.reference.imag, std::string("-") + r.third) << r.bits;
  }
  // large and small magnitudes take exponent notation
  param par;
  par.center.x = mpreal(1, 24) / mpreal(1e20, 24);
  restring_locs(par);
  // The position size - 4 means that the text ends in "e-" and two digits, as 1e-20 rounded to 24
  // bits should.
  EXPECT_EQ(par.p.location.real.find("e-"), par.p.location.real.size() - 4) << par.p.location.real;
}

// These texts follow the leading rule: "4096 words" reads as 4096, and a text without a number
// gives 0 instead of keeping the old value. A negative count passes here too, as limits are
// checked by param_check and not by unstring_vals. The period of 10000000000 shows that counts are
// wider than 32 bits.
TEST(ParamText, ValueTexts)
{
  param par;
  par.s_iterations = "4096 words";
  par.s_maximum_reference_iterations = "  -12";
  par.s_maximum_perturb_iterations = "x";
  par.s_period = "10000000000";
  par.s_escape_radius = "";
  par.s_inscape_radius = "1e-10zz";
  unstring_vals(par);
  EXPECT_EQ(par.p.bailout.iterations, 4096);
  EXPECT_EQ(par.p.bailout.maximum_reference_iterations, -12);
  EXPECT_EQ(par.p.bailout.maximum_perturb_iterations, 0);
  EXPECT_EQ(par.p.reference.period, 10000000000LL);
  EXPECT_EQ(par.p.bailout.escape_radius, 0.0);
  EXPECT_EQ(par.p.bailout.inscape_radius, 1e-10);

  par.p.bailout.escape_radius = 1.0 / 3;
  par.p.bailout.inscape_radius = 1e-10;
  par.p.bailout.iterations = 1LL << 40;
  restring_vals(par);
  // the fewest digits that read back to the same double
  EXPECT_EQ(par.s_escape_radius, "0.3333333333333333");
  EXPECT_EQ(par.s_inscape_radius, "1e-10");
  EXPECT_EQ(par.s_iterations, "1099511627776");
  EXPECT_EQ(par.s_period, "10000000000");
}

// unstring_vals takes reflection, angles and stretch from the matrix, and restring_vals builds the
// matrix from them. A caller that changes one side has to call the matching function, or the next
// conversion in the other direction overwrites the change.
TEST(ParamText, TransformGroupAndMatrix)
{
  {
    param par;
    par.transform = mat2<double>(0.0, -1.0, 1.0, 0.0);
    unstring_vals(par);
    EXPECT_NEAR(par.p.transform.rotate, 90, 1e-12);
    EXPECT_FALSE(par.p.transform.reflect);
    EXPECT_NEAR(par.p.transform.stretch_amount, 0, 1e-12);
  }
  {
    param par;
    par.p.transform.reflect = true;
    restring_vals(par);
    EXPECT_NEAR(par.transform.x[0][0], 1, 1e-15);
    EXPECT_NEAR(par.transform.x[0][1], 0, 1e-15);
    EXPECT_NEAR(par.transform.x[1][0], 0, 1e-15);
    EXPECT_NEAR(par.transform.x[1][1], -1, 1e-15);
    unstring_vals(par);
    EXPECT_TRUE(par.p.transform.reflect);
    EXPECT_EQ(par.p.transform.rotate, 0.0);
  }
  {
    // a singular matrix reads as the plain group
    param par;
    par.p.transform.rotate = 10;
    // All entries are zero, so no angle can be derived. The rotation of 10 set before must give
    // way to the defaults, not remain as a stale value beside the new matrix.
    par.transform = mat2<double>(0.0);
    unstring_vals(par);
    EXPECT_FALSE(par.p.transform.reflect);
    EXPECT_EQ(par.p.transform.rotate, 0.0);
    EXPECT_EQ(par.p.transform.stretch_amount, 0.0);
    EXPECT_EQ(par.p.transform.stretch_angle, 0.0);
  }
  // group -> matrix -> group, checked against an independent matrix
  struct row
  {
    bool reflect;
    double rotate, stretch_angle, stretch_amount;
  };
  // Rotation alone, rotation with stretch, and both together with a reflection, with a negative
  // stretch in the last row.
  const row rows[] = {{false, 30, 0, 0}, {false, -45, 20, 50}, {true, 60, -30, 120}, {true, 0, 10, -80}};
  for (const row &r : rows)
  {
    param par;
    par.p.transform.reflect = r.reflect;
    par.p.transform.rotate = r.rotate;
    par.p.transform.stretch_angle = r.stretch_angle;
    par.p.transform.stretch_amount = r.stretch_amount;
    par.p.transform.exponential_map = true;
    restring_vals(par);
    // M = R(sign rotate) Q S Q^T G
    const double d2r = 3.141592653589793 / 180;
    const double sg = r.reflect ? -1 : 1;
    // A stretch amount of 100 doubles lengths along the axis, since f = 2^(amount/100), and halves
    // them across it; S is diag(f, 1/f) and keeps areas. With a reflection the rotation angle
    // changes sign.
    const double a = sg * r.rotate * d2r, s = r.stretch_angle * d2r, f = std::exp2(r.stretch_amount / 100);
    const double ca = std::cos(a), sa = std::sin(a), cs = std::cos(s), ss = std::sin(s);
    // Q S Q^T
    const double p00 = cs * cs * f + ss * ss / f, p01 = cs * ss * (f - 1 / f), p11 = ss * ss * f + cs * cs / f;
    // P = Q S Q^T is symmetric, so p01 serves for both off-diagonal entries. G is diag(1, sg),
    // which is why sg multiplies just the second column.
    const double m00 = ca * p00 - sa * p01, m01 = (ca * p01 - sa * p11) * sg;
    const double m10 = sa * p00 + ca * p01, m11 = (sa * p01 + ca * p11) * sg;
    EXPECT_NEAR(par.transform.x[0][0], m00, 1e-12);
    EXPECT_NEAR(par.transform.x[0][1], m01, 1e-12);
    EXPECT_NEAR(par.transform.x[1][0], m10, 1e-12);
    EXPECT_NEAR(par.transform.x[1][1], m11, 1e-12);
    const mat2<double> m = par.transform;
    // The group is cleared so that the values compared below can come from the matrix alone. This
    // also clears the exponential map flag, which the matrix does not carry, so it is set again.
    par.p.transform = ptransform();
    par.p.transform.exponential_map = true;
    unstring_vals(par);
    EXPECT_EQ(par.p.transform.reflect, r.reflect);
    EXPECT_NEAR(par.p.transform.rotate, r.rotate, 1e-9);
    // a stretch by f along an axis is a stretch by 1/f across it
    EXPECT_NEAR(std::abs(par.p.transform.stretch_amount), std::abs(r.stretch_amount), 1e-9);
    // The stretch may come back with the opposite sign and its axis turned by 90 degrees, which is
    // why the comparison above takes absolute values. Building the matrix again settles whether
    // sign and axis belong together.
    restring_vals(par);
    for (int i = 0; i < 2; ++i)
    {
      for (int j = 0; j < 2; ++j)
      {
        EXPECT_NEAR(par.transform.x[i][j], m.x[i][j], 1e-12);
      }
    }
    EXPECT_TRUE(par.p.transform.exponential_map); // not part of the pair
  }
}

TEST(ParamText, LocationRoundTripAtSamePrecision)
{
  // n digits identify a p-bit number
  for (int zoom_exp : {0, 10, 50, 300})
  {
    // 400 digits are more than the deepest case can hold: zoom 1e300 gives 1030 bits, about 310
    // digits. The first unstring_locs therefore rounds, and the test is whether the shorter text
    // then made from the number leads back to the same bits.
    param par;
    par.p.location.zoom = "1e" + std::to_string(zoom_exp);
    par.p.location.real = long_decimal(400, unsigned(zoom_exp) + 7);
    par.p.location.imag = "0.1";
    par.p.reference.real = "-1.75";
    par.p.reference.imag = long_decimal(400, unsigned(zoom_exp) + 8);
    unstring_locs(par);
    const param before = par;
    restring_locs(par);
    unstring_locs(par);
    EXPECT_TRUE(same(par.center.x, before.center.x)) << zoom_exp;
    EXPECT_TRUE(same(par.center.y, before.center.y)) << zoom_exp;
    EXPECT_TRUE(same(par.reference.x, before.reference.x)) << zoom_exp;
    EXPECT_TRUE(same(par.reference.y, before.reference.y)) << zoom_exp;
  }
}

// ------------------------------------------------------------------ view operations

TEST(ParamView, ZoomAboutWindowPoints)
{
  // x and y run from -1 to 1 across the window with y pointing down, and g is the zoom factor.
  // Without fixed the point becomes the centre. With fixed the centre moves by (1 - 1/g) of the
  // way to it: 0.75 for g = 4, and -1 for g = 0.5, which is a move away from the point.
  struct row
  {
    double x, y, g;
    bool fixed;
    double re, im, zoom;
    long bits;
  };
  const double r = 2.0 * 1024 / 576; // right edge of a new record
  const row rows[] = {
    {0, 0, 2, true, 0, 0, 2, 35},
    {1, 0, 2, true, r / 2, 0, 2, 35},
    {1, 0, 2, false, r, 0, 2, 35},
    {0, -1, 1, false, 0, 2, 1, 34},  // top edge to the centre
    {0, 1, 1, false, 0, -2, 1, 34},  // bottom edge
    {-1, 1, 4, true, -r * 0.75, -1.5, 4, 36},
    {0.5, 0, 0.5, true, -r / 2, 0, 0.5, 33}, // zoom out
  };
  for (const row &c : rows)
  {
    param par;
    // The factors are powers of two, so the new zoom is compared exactly. Precision follows the
    // zoom by log2 g bits from the 34 of zoom 1: 36 for g = 4 and 33 for g = 0.5.
    zoom(par, c.x, c.y, c.g, c.fixed);
    EXPECT_NEAR(double(par.center.x), c.re, 1e-6 * (1 + std::abs(c.re))) << c.x << " " << c.y << " " << c.g;
    EXPECT_NEAR(double(par.center.y), c.im, 1e-6 * (1 + std::abs(c.im))) << c.x << " " << c.y << " " << c.g;
    EXPECT_EQ(to_d(par.zoom), c.zoom);
    EXPECT_EQ(par.center.x.get_prec(), c.bits);
    EXPECT_EQ(par.center.y.get_prec(), c.bits);
    // the reference is neither moved nor re-precisioned
    EXPECT_EQ(par.reference.x.get_prec(), 24);
    EXPECT_TRUE(par.reference.x == 0);
    // texts renewed: they read back to the same numbers
    EXPECT_TRUE(same(parse(par.p.location.real, c.bits), par.center.x)) << par.p.location.real;
    EXPECT_TRUE(same(parse(par.p.location.imag, c.bits), par.center.y)) << par.p.location.imag;
    const floatexp z = zoom_from_string(par.p.location.zoom);
    EXPECT_TRUE(z.val == par.zoom.val && z.exp == par.zoom.exp) << par.p.location.zoom;
  }
}

TEST(ParamView, FixedClickKeepsThePointUnderTheCursor)
{
  // with a rotated transform and a deep centre the plane point under the
  // cursor is the same before and after
  param par;
  par.p.transform.rotate = 33;
  // The order matters: restring_vals builds the matrix from the angle but also rewrites the zoom
  // text from par.zoom, which is still 1. The text "1e30" is therefore set afterwards, and
  // unstring_locs then reads it together with the coordinates.
  restring_vals(par);
  par.p.location.zoom = "1e30";
  par.p.location.real = long_decimal(60, 11);
  par.p.location.imag = long_decimal(60, 12);
  unstring_locs(par);
  ASSERT_EQ(par.center.x.get_prec(), 24 + 109);
  const double x = 0.3, y = -0.7, g = 8;
  // The plane point under the cursor is the centre plus 2 M (x aspect, -y) / zoom, with the sign
  // of y turned because the window counts downwards. It is computed at 400 bits, since the centre
  // has 133 and the two points are to agree to a tiny part of a view 1e-30 wide.
  auto plane = [&](const param &q) {
    const complex<double> w = q.transform * complex<double>(x * 1024 / 576, -y);
    const mpfr_prec_t prec = 400;
    const mpreal z = exact(q.zoom, prec);
    const mpreal zx = widen(q.center.x, prec) + 2 * widen(mpreal(w.x), prec) / z;
    const mpreal zy = widen(q.center.y, prec) + 2 * widen(mpreal(w.y), prec) / z;
    return std::make_pair(zx, zy);
  };
  const auto before = plane(par);
  zoom(par, x, y, g, true);
  const auto after = plane(par);
  EXPECT_EQ(par.center.x.get_prec(), precision_for_zoom(par.zoom, 576));
  // The height of the view after the click: 4 at zoom 1, divided by 1e30 times the factor 8. The
  // tolerance is a millionth of it, well below a pixel at height 576.
  const double view = 4 / (8e30);
  EXPECT_LT(double(abs(before.first - after.first)), 1e-6 * view);
  EXPECT_LT(double(abs(before.second - after.second)), 1e-6 * view);
}

TEST(ParamView, ZoomRoundsTheSumAtTheCentrePrecision)
{
  // a deep centre keeps its low bits while moving by a tiny offset
  param par;
  par.p.location.zoom = "1e100";
  par.p.location.real = long_decimal(120, 5);
  par.p.location.imag = long_decimal(120, 6);
  unstring_locs(par);
  ASSERT_EQ(par.center.x.get_prec(), 366);
  // Kept before the call because zoom writes the new centre into the same record.
  const mpreal x0 = par.center.x, y0 = par.center.y;
  zoom(par, 1, 0, 2, true);
  ASSERT_EQ(par.center.x.get_prec(), 367);
  ASSERT_EQ(par.center.y.get_prec(), 367);
  // offset (1 - 1/2) * 2 / 1e100 * 1024/576 along the real axis
  const mpfr_prec_t hi = 1000;
  // Both centres are widened to 1000 bits before the subtraction, so the difference is exact. The
  // move is about 1.8e-100 on a coordinate of order 0.1 to 1, and a calculation in double would
  // show no move at all.
  const mpreal moved = widen(par.center.x, hi) - widen(x0, hi);
  const mpreal want = parse("1e-100", hi) * 1024 / 576;
  EXPECT_LT(double(abs(moved / want - 1)), 1e-6);
  // The click has y = 0, so the imaginary part gets a zero offset. Going from 366 to 367 bits is
  // exact, and the value must therefore be equal and not just close.
  EXPECT_TRUE(widen(par.center.y, hi) == widen(y0, hi));
  // and a shallow centre is not widened to the offset's 53 bits
  param fresh;
  zoom(fresh, 0.123, 0.456, 2, true);
  EXPECT_EQ(fresh.center.x.get_prec(), 35);
  EXPECT_EQ(fresh.center.y.get_prec(), 35);
}

// The first index of mat3 is the column, as the translation in T[2] of the pan test shows, so T0
// turns the picture by +30 degrees. The view turns the other way and the group reads -30. The
// tolerances are loose because the gesture matrices are in single precision.
TEST(ParamView, GestureRotation)
{
  param par;
  const float a = float(30 * 3.141592653589793 / 180);
  mat3 T(1.0f);
  mat3 T0(1.0f);
  T0[0][0] = std::cos(a);
  T0[0][1] = std::sin(a);
  T0[1][0] = -std::sin(a);
  T0[1][1] = std::cos(a);
  zoom(par, T, T0);
  EXPECT_EQ(double(par.center.x), 0.0);
  EXPECT_EQ(double(par.center.y), 0.0);
  EXPECT_NEAR(to_d(par.zoom), 1.0, 1e-6);
  EXPECT_NEAR(par.p.transform.rotate, -30, 1e-4);
  EXPECT_FALSE(par.p.transform.reflect);
  EXPECT_NEAR(par.transform.x[0][0], std::cos(a), 1e-6);
  EXPECT_NEAR(par.transform.x[0][1], std::sin(a), 1e-6);
  EXPECT_NEAR(par.transform.x[1][0], -std::sin(a), 1e-6);
}

// The pan counts in window units of the old view: 0.5 moves the centre by 2 0.5 1024/576 = 1.78,
// not by a quarter of that, although T0 scales by 4. y is not negated here, unlike in the click
// form of zoom. Factor 4 adds two bits to the 34.
TEST(ParamView, GesturePanAndScale)
{
  // T translates by (0.5, 0.25) in window units with y upwards, T0 scales by 4
  param par;
  mat3 T(1.0f);
  T[2][0] = 0.5f;
  T[2][1] = 0.25f;
  mat3 T0(1.0f);
  T0[0][0] = 4;
  T0[1][1] = 4;
  zoom(par, T, T0);
  EXPECT_NEAR(double(par.center.x), 2 * 0.5 * 1024 / 576, 1e-6);
  EXPECT_NEAR(double(par.center.y), 2 * 0.25, 1e-6);
  EXPECT_EQ(to_d(par.zoom), 4.0);
  EXPECT_EQ(par.center.x.get_prec(), 36);
  EXPECT_NEAR(par.p.transform.rotate, 0, 1e-9);
  EXPECT_NEAR(par.p.transform.stretch_amount, 0, 1e-9);
  EXPECT_NEAR(par.transform.x[0][0], 1, 1e-12);
  EXPECT_NEAR(par.transform.x[1][1], 1, 1e-12);
}

// get_delta_c gives the offset without the factor 2 that zoom applies, hence the doubled values in
// the comparison after the move. With factor 1 and fixed false the centre, which starts at 0,
// lands on the point itself.
TEST(ParamView, DeltaC)
{
  struct row
  {
    double x, y, re, im;
  };
  const double r = 1024.0 / 576;
  const row rows[] = {{0, -1, 0, 1}, {1, 0, r, 0}, {-0.5, 0.5, -0.5 * r, -0.5}};
  for (const row &c : rows)
  {
    param par;
    const complex<floatexp> d = get_delta_c(par, c.x, c.y);
    EXPECT_NEAR(to_d(d.x), c.re, 1e-6) << c.x << " " << c.y;
    EXPECT_NEAR(to_d(d.y), c.im, 1e-6) << c.x << " " << c.y;
    // half the offset by which the non-fixed zoom moves the centre
    zoom(par, c.x, c.y, 1, false);
    EXPECT_NEAR(double(par.center.x), 2 * c.re, 1e-6);
    EXPECT_NEAR(double(par.center.y), 2 * c.im, 1e-6);
  }
  param deep;
  // A zoom of 2^10000 is beyond double, so the offset has to be worked out in floatexp. The top
  // edge gives 1/zoom = 2^-10000, which is stored as 0.5 2^-9999.
  deep.zoom = floatexp(1.0f, 10000);
  const complex<floatexp> d = get_delta_c(deep, 0, -1);
  EXPECT_EQ(d.y.exp, -9999);
  EXPECT_EQ(d.y.val, 0.5f);
}

// home resets the location, the iteration limits, the period, the rotation and the reuse flags. It
// keeps the formula, the image size, the file name, the exponential map and the escape radius, so
// fields of both kinds are changed here beforehand. The reference also stays but drops to 24 bits,
// and its text is renewed from the rounded number: 0.123456791.
TEST(ParamView, Home)
{
  param par;
  par.p.formula.per.resize(3);
  par.p.formula.per[1].abs_x = true;
  par.p.image.subframes = 16;
  par.p.image.width = 640;
  par.p.transform.rotate = 45;
  par.p.transform.exponential_map = true;
  par.p.bailout.iterations = 99;
  par.p.bailout.maximum_perturb_iterations = 7;
  par.p.bailout.escape_radius = 1.0 / 3;
  par.p.reference.period = 12;
  par.p.algorithm.reuse_reference = true;
  par.p.algorithm.lock_maximum_reference_iterations_to_period = true;
  par.p.algorithm.reuse_bilinear_approximation = true;
  par.p.render.filename = "x";
  par.p.location.zoom = "1e20";
  par.p.location.real = "-1.5";
  par.p.reference.real = "0.123456789012345";
  restring_vals(par);
  unstring_locs(par);
  home(par);
  EXPECT_EQ(par.p.formula.per.size(), 3u);
  EXPECT_TRUE(par.p.formula.per[1].abs_x);
  EXPECT_EQ(par.p.image.subframes, 16);
  EXPECT_EQ(par.p.image.width, 640);
  EXPECT_EQ(par.p.render.filename, "x");
  EXPECT_TRUE(par.p.transform.exponential_map);
  EXPECT_EQ(par.p.transform.rotate, 0.0);
  EXPECT_EQ(par.p.bailout.iterations, 1024);
  EXPECT_EQ(par.p.bailout.maximum_reference_iterations, 1024);
  EXPECT_EQ(par.p.bailout.maximum_perturb_iterations, 1024);
  // the radius goes through its text and keeps its value
  EXPECT_EQ(par.p.bailout.escape_radius, 1.0 / 3);
  EXPECT_EQ(par.p.reference.period, 0);
  EXPECT_FALSE(par.p.algorithm.reuse_reference);
  EXPECT_FALSE(par.p.algorithm.lock_maximum_reference_iterations_to_period);
  EXPECT_FALSE(par.p.algorithm.reuse_bilinear_approximation);
  EXPECT_EQ(par.p.location.real, "0");
  EXPECT_EQ(par.p.location.zoom, "1.0000000e0");
  EXPECT_EQ(par.center.x.get_prec(), 24);
  EXPECT_TRUE(par.center.x == 0);
  // the reference keeps its value, rounded to 24 bits
  EXPECT_EQ(par.reference.x.get_prec(), 24);
  EXPECT_TRUE(same(par.reference.x, parse("0.123456789012345", 24)));
  EXPECT_EQ(par.p.reference.real, "0.123456791");
  EXPECT_EQ(to_d(par.zoom), 1.0);
}

// ------------------------------------------------------------------ file format

TEST(ParamFile, FreshRecordWritesFourLines)
{
  param par;
  EXPECT_EQ(par.to_string(), fresh_text);
  std::ostringstream o;
  o << par.p;
  EXPECT_EQ(o.str(), fresh_text);
  param back;
  back.from_string(fresh_text);
  EXPECT_EQ(back.to_string(), fresh_text);
}

TEST(ParamFile, ValueForms)
{
  struct row
  {
    std::function<void(pparam &)> change;
    const char *line;
  };
  const row rows[] = {
    {[](pparam &p) { p.transform.rotate = 12.3456789; }, "transform.rotate = 12.3456789\n"},
    {[](pparam &p) { p.bailout.escape_radius = 1000; }, "bailout.escape_radius = 1000.0\n"},
    {[](pparam &p) { p.bailout.escape_radius = 1e10; }, "bailout.escape_radius = 1e+10\n"},
    {[](pparam &p) { p.bailout.escape_radius = NAN; }, "bailout.escape_radius = nan\n"},
    {[](pparam &p) { p.bailout.escape_radius = -INFINITY; }, "bailout.escape_radius = -inf\n"},
    {[](pparam &p) { p.render.zoom_out_factor = 2.5; }, "render.zoom_out_factor = 2.5\n"},
    {[](pparam &p) { p.newton.power = 0.1f; }, "newton.power = 0.1\n"},
    {[](pparam &p) { p.bailout.iterations = 1LL << 40; }, "bailout.iterations = 1099511627776\n"},
    {[](pparam &p) { p.image.width = -3; }, "image.width = -3\n"},
    {[](pparam &p) { p.opencl.platform = 0; }, "opencl.platform = 0\n"},
    {[](pparam &p) { p.transform.reflect = true; }, "transform.reflect = true\n"},
    {[](pparam &p) { p.render.filename = "a \"b\"\\c"; }, "render.filename = \"a \\\"b\\\"\\\\c\"\n"},
    {[](pparam &p) { p.render.filename = "x\ny\tz\x01"; }, "render.filename = \"x\\ny\\tz\\u0001\"\n"},
    {[](pparam &p) { p.reference.period = 77; }, "reference.period = 77\n"},
  };
  for (const row &r : rows)
  {
    // A plain pparam is used because it has no differences from the defaults, so the changed field
    // is the single line after the head.
    pparam p;
    r.change(p);
    std::ostringstream o;
    o << p;
    const std::string head = "program = \"quellorax-3\"\nversion = \"1.2\"\n";
    EXPECT_EQ(o.str(), head + r.line);
  }
  // the seed is never written
  pparam p;
  p.render.prng_seed = 5;
  std::ostringstream o;
  o << p;
  EXPECT_EQ(o.str(), "program = \"quellorax-3\"\nversion = \"1.2\"\n");
}

// The lines come in a fixed order, whatever the order of the assignments. The reference "0" is not
// written although the location is -0.75, and reading takes the location for a reference that is
// not given, so back has -0.75. The text is the same both times, as a reference equal to the
// location is left out too.
TEST(ParamFile, KeyOrderAndReferenceRule)
{
  param par;
  par.p.location.real = "-0.75";
  par.p.reference.real = "0";
  par.p.reference.imag = "0";
  par.p.opencl.tile_height = 64;
  par.p.image.height = 100;
  par.p.bailout.iterations = 5;
  const std::string text = par.to_string();
  EXPECT_EQ(text, "program = \"quellorax-3\"\n"
                  "version = \"1.2\"\n"
                  "location.real = \"-0.75\"\n"
                  "location.zoom = \"1.0000000e0\"\n"
                  "bailout.iterations = 5\n"
                  "bailout.inscape_radius = 0.000976562\n"
                  "image.height = 100\n"
                  "opencl.tile_height = 64\n");
  param back;
  back.from_string(text);
  EXPECT_EQ(back.p.reference.real, "-0.75");
  EXPECT_EQ(back.p.reference.imag, "0");
  EXPECT_EQ(back.to_string(), text);

  // written only when different from both the location and "0"
  struct row
  {
    const char *loc, *ref;
    bool written;
  };
  const row rows[] = {{"0", "0", false}, {"-0.75", "0", false}, {"-0.75", "-0.75", false},
                      {"-0.75", "0.5", true}, {"0", "0.5", true}};
  for (const row &r : rows)
  {
    param q;
    q.p.location.imag = r.loc;
    q.p.reference.imag = r.ref;
    EXPECT_EQ(q.to_string().find("reference.imag = \"" + std::string(r.ref) + "\"\n") != std::string::npos,
              r.written)
      << r.loc << " " << r.ref;
    EXPECT_EQ(q.to_string().find("reference.real") == std::string::npos, true);
  }
}

// A formula of one default phase is not written at all. Any other is written in full, one table
// for each phase with its default keys included, since reading replaces the whole list. The tables
// stand at the end because in TOML a key after a table header belongs to that table.
TEST(ParamFile, FormulaTables)
{
  param par;
  par.p.formula.per.resize(2);
  par.p.formula.per[0].abs_x = true;
  par.p.formula.per[1].neg_y = true;
  par.p.formula.per[1].power = 3;
  const std::string text = par.to_string();
  // header per phase after an empty line, five keys each
  const std::string tail = text.substr(std::string(fresh_text).size());
  EXPECT_EQ(tail.substr(0, 13), "\n[[formula]]\n");
  size_t headers = 0;
  for (size_t at = tail.find("[[formula]]"); at != std::string::npos; at = tail.find("[[formula]]", at + 1))
  {
    ++headers;
  }
  EXPECT_EQ(headers, 2u);
  // The toml library reads the text on its own here, so a writer and a reader that share the same
  // misunderstanding of the format cannot hide it from each other.
  const toml::value doc = [&] {
    std::istringstream i(text);
    return toml::parse(i);
  }();
  ASSERT_EQ(toml::find(doc, "formula").as_array().size(), 2u);
  EXPECT_EQ(toml::find<int>(toml::find(doc, "formula").as_array()[1], "power"), 3);
  param back;
  back.from_string(text);
  EXPECT_TRUE(back.p.formula == par.p.formula);
  EXPECT_EQ(back.to_string(), text);
  // a single non-default phase is written too
  param one;
  one.p.formula.per[0].power = 5;
  EXPECT_NE(one.to_string().find("[[formula]]"), std::string::npos);
}

// from_string merges: a key that is not given keeps its field, and a value of another TOML type
// counts as not given. Two things are replaced, not merged: the reference, which falls back to the
// location with period 0, and the formula, which a list of tables replaces as a whole, new phases
// starting from defaults.
TEST(ParamFile, MergeCases)
{
  struct row
  {
    const char *name;
    std::function<void(param &)> before;
    const char *text;
    std::function<void(const param &)> check;
  };
  // Power 7 marks the third phase, so has_three can tell an untouched list from one that was
  // rebuilt with the same length.
  auto three = [](param &par) {
    par.p.formula.per.resize(3);
    par.p.formula.per[2].power = 7;
  };
  auto has_three = [](const param &par) {
    ASSERT_EQ(par.p.formula.per.size(), 3u);
    EXPECT_EQ(par.p.formula.per[2].power, 7);
  };
  auto nothing = [](param &) {};
  // Integers too wide for an int wrap in this path: 2^32 + 1024 gives 1024 and 2^31 gives -2^31,
  // while load_toml refuses such values. The numbers and the s_ texts are renewed after the merge,
  // so a text edited but not yet converted, such as s_iterations "17", is overwritten. A
  // coordinate text that is no number stays as text and leaves its number alone.
  const row rows[] = {
    {"int radius ignored", nothing, "bailout.escape_radius = 625\n",
     [](const param &par) { EXPECT_EQ(par.p.bailout.escape_radius, 625.0); }},
    {"float radius read", nothing, "bailout.escape_radius = 100.5\n",
     [](const param &par) {
       EXPECT_EQ(par.p.bailout.escape_radius, 100.5);
       EXPECT_EQ(par.s_escape_radius, "100.5");
     }},
    {"exponent float read", nothing, "bailout.inscape_radius = 1e-6\n",
     [](const param &par) { EXPECT_EQ(par.p.bailout.inscape_radius, 1e-6); }},
    {"float zoom ignored", nothing, "location.zoom = 1e10\n",
     [](const param &par) {
       EXPECT_EQ(par.p.location.zoom, "1.0000000e0");
       EXPECT_EQ(to_d(par.zoom), 1.0);
     }},
    {"string zoom read", nothing, "location.zoom = \"1e10\"\n",
     [](const param &par) {
       EXPECT_EQ(to_d(par.zoom), double(floatexp(mpreal("1e10"))) );
       EXPECT_EQ(par.p.location.zoom, "1.0000000e10");
       EXPECT_EQ(par.center.x.get_prec(), 24 + 43);
     }},
    {"float width ignored", nothing, "image.width = 1920.0\n",
     [](const param &par) { EXPECT_EQ(par.p.image.width, 1024); }},
    {"wide width wraps", nothing, "image.width = 4294968320\n",
     [](const param &par) { EXPECT_EQ(par.p.image.width, 1024); }},
    {"width 2^31", nothing, "image.width = 2147483648\n",
     [](const param &par) { EXPECT_EQ(par.p.image.width, -2147483647 - 1); }},
    {"count_t 64 bits", nothing, "bailout.iterations = 10000000000\n",
     [](const param &par) {
       EXPECT_EQ(par.p.bailout.iterations, 10000000000LL);
       EXPECT_EQ(par.s_iterations, "10000000000");
     }},
    {"float period ignored", nothing, "reference.period = 3.0\n",
     [](const param &par) { EXPECT_EQ(par.p.reference.period, 0); }},
    {"bool from int ignored", nothing, "transform.reflect = 1\n",
     [](const param &par) { EXPECT_FALSE(par.p.transform.reflect); }},
    {"text from int ignored", nothing, "render.filename = 5\n",
     [](const param &par) { EXPECT_EQ(par.p.render.filename, "quellorax-3"); }},
    {"group not a table", nothing, "bailout = 5\n",
     [](const param &par) { EXPECT_EQ(par.p.bailout.iterations, 1024); }},
    {"section headers", nothing, "[bailout]\niterations = 5\n[image]\nheight = 100\n",
     [](const param &par) {
       EXPECT_EQ(par.p.bailout.iterations, 5);
       EXPECT_EQ(par.p.image.height, 100);
       EXPECT_EQ(par.center.x.get_prec(), 31); // 100 = 0.78 2^7
     }},
    {"float field rounded", nothing, "newton.power = 0.1\nnewton.factor = 3.0\n",
     [](const param &par) {
       EXPECT_EQ(par.p.newton.power, 0.1f);
       EXPECT_EQ(par.p.newton.factor, 3.0f);
     }},
    {"unknown and fixed keys ignored", nothing,
     "program = 5\nversion = 7\nrender.prng_seed = 9\nfoo.bar = 1\nbaz = \"x\"\nimage.colour = 3\n",
     [](const param &par) {
       EXPECT_EQ(par.p.render.prng_seed, 0);
       EXPECT_EQ(par.to_string(), fresh_text);
     }},
    {"seed kept", [](param &par) { par.p.render.prng_seed = 4; }, "render.prng_seed = 9\n",
     [](const param &par) { EXPECT_EQ(par.p.render.prng_seed, 4); }},
    {"no formula keeps three", three, "image.subframes = 4\n", has_three},
    {"empty formula keeps three", three, "formula = []\n", has_three},
    {"formula not array keeps three", three, "formula = 5\n", has_three},
    {"formula of numbers keeps three", three, "formula = [1, 2]\n", has_three},
    {"formula table not array keeps three", three, "[formula]\npower = 3\n", has_three},
    {"one power table replaces", three, "[[formula]]\npower = 3\n",
     [](const param &par) {
       ASSERT_EQ(par.p.formula.per.size(), 1u);
       phybrid1 want;
       want.power = 3;
       EXPECT_TRUE(par.p.formula.per[0] == want);
     }},
    {"badly typed phase keys ignored", three, "[[formula]]\npower = 3.0\nabs_x = 1\nneg_y = true\n[[formula]]\n",
     [](const param &par) {
       ASSERT_EQ(par.p.formula.per.size(), 2u);
       EXPECT_EQ(par.p.formula.per[0].power, 2);
       EXPECT_FALSE(par.p.formula.per[0].abs_x);
       EXPECT_TRUE(par.p.formula.per[0].neg_y);
       EXPECT_TRUE(par.p.formula.per[1] == phybrid1());
     }},
    {"inline formula tables", nothing, "formula = [{abs_y = true, power = 4}]\n",
     [](const param &par) {
       ASSERT_EQ(par.p.formula.per.size(), 1u);
       EXPECT_TRUE(par.p.formula.per[0].abs_y);
       EXPECT_EQ(par.p.formula.per[0].power, 4);
     }},
    {"reference follows location",
     [](param &par) {
       par.p.reference.real = "0.5";
       par.p.reference.imag = "0.25";
       par.p.reference.period = 9;
     },
     "location.real = \"-0.75\"\n",
     [](const param &par) {
       EXPECT_EQ(par.p.reference.real, "-0.75");
       EXPECT_EQ(par.p.reference.imag, "0");
       EXPECT_EQ(par.p.reference.period, 0);
       EXPECT_EQ(par.s_period, "0");
       EXPECT_TRUE(same(par.reference.x, parse("-0.75", 34)));
       EXPECT_TRUE(same(par.center.x, parse("-0.75", 34)));
     }},
    {"empty document resets reference",
     [](param &par) {
       par.p.location.real = "0.3";
       par.p.reference.real = "0.5";
       par.p.reference.period = 9;
     },
     "",
     [](const param &par) {
       EXPECT_EQ(par.p.reference.real, "0.3");
       EXPECT_EQ(par.p.reference.period, 0);
     }},
    {"reference given", nothing,
     "location.real = \"-0.75\"\nreference.real = \"-0.7\"\nreference.period = 3\n",
     [](const param &par) {
       EXPECT_EQ(par.p.reference.real, "-0.7");
       EXPECT_EQ(par.p.reference.imag, "0");
       EXPECT_EQ(par.p.reference.period, 3);
       EXPECT_EQ(par.s_period, "3");
       EXPECT_TRUE(same(par.reference.x, parse("-0.7", 34)));
     }},
    {"value texts renewed, not re-read",
     [](param &par) { par.s_iterations = "17"; }, "bailout.maximum_perturb_iterations = 33\n",
     [](const param &par) {
       EXPECT_EQ(par.s_iterations, "1024");
       EXPECT_EQ(par.s_maximum_perturb_iterations, "33");
     }},
    {"transform matrix rebuilt", nothing, "transform.rotate = 90.0\n",
     [](const param &par) {
       EXPECT_NEAR(par.transform.x[0][1], -1, 1e-15);
       EXPECT_NEAR(par.transform.x[1][0], 1, 1e-15);
     }},
    {"location texts kept as given", nothing,
     "location.real = \"-0.750000000000000000000000001\"\nlocation.imag = \"bad\"\n",
     [](const param &par) {
       EXPECT_EQ(par.p.location.real, "-0.750000000000000000000000001");
       EXPECT_EQ(par.p.location.imag, "bad");
       EXPECT_TRUE(par.center.y == 0);
     }},
  };
  for (const row &r : rows)
  {
    // The checks sit in lambdas shared by several rows, so a failure would point to the lambda
    // alone; the trace adds the name of the row.
    SCOPED_TRACE(r.name);
    param par;
    r.before(par);
    par.from_string(r.text);
    r.check(par);
  }
}

// The whole document must parse before the record is touched, the reset of the reference included.
// The last text shows it: a valid formula table stands in front of the broken line, and the two
// phases must still be there afterwards.
TEST(ParamFile, SyntaxErrorChangesNothing)
{
  param par;
  par.p.formula.per.resize(2);
  par.p.reference.real = "0.5";
  par.p.reference.period = 4;
  const std::string before = par.to_string();
  const char *bad[] = {"bailout.iterations = = 5\n", "location.real = \"open\n", "[[formula]]\npower = 3\nx\n"};
  for (const char *b : bad)
  {
    // A try block instead of EXPECT_THROW, because the message is checked as well. The text comes
    // from a stream without a name, so the parser reports an unknown file.
    try
    {
      par.from_string(b);
      ADD_FAILURE() << "no error for " << b;
    }
    catch (const toml::syntax_error &e)
    {
      EXPECT_NE(std::string(e.what()).find("unknown file"), std::string::npos) << e.what();
    }
    EXPECT_EQ(par.to_string(), before);
    EXPECT_EQ(par.p.reference.period, 4);
  }
  std::istringstream i("a = [\n");
  pparam p;
  EXPECT_THROW(i >> p, toml::syntax_error);
}

// Nearly every field differs from its default, so a key that is dropped or mixed up with another
// shows in the second text. The power of -3 passes since from_string does not apply the limits of
// load_toml.
TEST(ParamFile, RichRecordRoundTrip)
{
  param par;
  par.p.formula.per.resize(3);
  par.p.formula.per[0].abs_x = true;
  par.p.formula.per[1].neg_x = true;
  par.p.formula.per[1].abs_y = true;
  par.p.formula.per[2].power = -3;
  par.p.location.real = "-1.7497219943522626";
  par.p.location.imag = "-0.0000290166477536";
  par.p.location.zoom = "4194302.1";
  par.p.reference.real = "-1.74972199435226";
  par.p.reference.period = 12345;
  par.p.bailout.iterations = 100000;
  par.p.bailout.maximum_reference_iterations = 200000;
  par.p.bailout.maximum_perturb_iterations = 300;
  par.p.bailout.escape_radius = 1e4;
  par.p.bailout.inscape_radius = 1e-3;
  par.p.algorithm.lock_maximum_reference_iterations_to_period = true;
  par.p.algorithm.reuse_reference = true;
  par.p.algorithm.reuse_bilinear_approximation = true;
  par.p.image.width = 1920;
  par.p.image.height = 1080;
  par.p.image.subsampling = 2;
  par.p.image.subframes = 0;
  par.p.transform.reflect = true;
  par.p.transform.exponential_map = true;
  par.p.transform.rotate = -12.5;
  par.p.transform.stretch_angle = 45;
  par.p.transform.stretch_amount = 25;
  par.p.render.filename = "out/frame";
  par.p.render.zoom_out_sequence = true;
  par.p.render.zoom_out_factor = 1.5;
  par.p.render.start_frame = 3;
  par.p.render.frame_count = 10;
  par.p.newton.action = newton_action_zoom;
  par.p.newton.domain = true;
  par.p.newton.absolute = true;
  par.p.newton.power = 0.75f;
  par.p.newton.factor = 2.0f;
  par.p.opencl.platform = 1;
  par.p.opencl.device = 2;
  par.p.opencl.tile_width = 64;
  par.p.opencl.tile_height = 32;
  // The zoom text has to become a number before restring_vals writes it back; the other order
  // would replace it with that of zoom 1. The coordinate texts stay as typed, since restring_locs
  // is not called.
  unstring_locs(par);
  restring_vals(par);
  ASSERT_EQ(par.p.location.zoom, "4.1943020e6");
  const std::string text = par.to_string();
  param back;
  back.from_string(text);
  EXPECT_EQ(back.to_string(), text);
  EXPECT_TRUE(back.p.formula == par.p.formula);
  EXPECT_EQ(back.p.location.zoom, "4.1943020e6");
  EXPECT_EQ(back.p.reference.real, "-1.74972199435226");
  // The imaginary part of the reference was left at "0", which is not written, so it returns as
  // that of the location.
  EXPECT_EQ(back.p.reference.imag, "-0.0000290166477536");
  EXPECT_EQ(back.p.newton.power, 0.75f);
  EXPECT_EQ(back.p.image.subframes, 0);
  EXPECT_EQ(back.p.transform.stretch_angle, 45.0);
  EXPECT_EQ(back.p.render.filename, "out/frame");
  // every key once, no section headers besides the formula
  EXPECT_EQ(text.find("\n["), text.find("\n\n[[formula]]") + 1);
  // a second generation is stable too
  param third;
  third.from_string(back.to_string());
  EXPECT_EQ(third.to_string(), text);
}

// Every key of the file on its own: the exact line written for a changed
// field, the same field after reading that line, a value of another TOML
// type ignored, and for the 32-bit integers the refusal of a file whose
// value does not fit.
TEST(ParamFile, EveryKeyWrittenReadAndTypeChecked)
{
  // change sets one field, line is what the writer has to make of it, and wrong gives the same key
  // with a value of another type. int32 marks the fields whose range load_toml checks.
  struct row
  {
    std::function<void(pparam &)> change;
    const char *line;
    const char *wrong; // the key with a value of another TOML type
    bool int32;
  };
  // The rows stand in the order in which the keys are written, because the end of the test joins
  // their lines and compares them with the text of a record that has all the changes. A new key
  // needs a row at its place in that order.
  const row rows[] = {
    {[](pparam &p) { p.location.real = "-0.75"; }, "location.real = \"-0.75\"", "location.real = -0.75", false},
    {[](pparam &p) { p.location.imag = "0.1"; }, "location.imag = \"0.1\"", "location.imag = 0.1", false},
    {[](pparam &p) { p.location.zoom = "2.5e3"; }, "location.zoom = \"2.5e3\"", "location.zoom = 2.5e3", false},
    {[](pparam &p) { p.reference.real = "0.25"; }, "reference.real = \"0.25\"", "reference.real = 0.25", false},
    {[](pparam &p) { p.reference.imag = "-1"; }, "reference.imag = \"-1\"", "reference.imag = true", false},
    {[](pparam &p) { p.reference.period = 1LL << 33; }, "reference.period = 8589934592", "reference.period = 3.0",
     false},
    {[](pparam &p) { p.bailout.iterations = 5000000000LL; }, "bailout.iterations = 5000000000",
     "bailout.iterations = \"5\"", false},
    {[](pparam &p) { p.bailout.maximum_reference_iterations = 7; }, "bailout.maximum_reference_iterations = 7",
     "bailout.maximum_reference_iterations = 7.0", false},
    {[](pparam &p) { p.bailout.maximum_perturb_iterations = 9; }, "bailout.maximum_perturb_iterations = 9",
     "bailout.maximum_perturb_iterations = false", false},
    {[](pparam &p) { p.bailout.escape_radius = 4; }, "bailout.escape_radius = 4.0", "bailout.escape_radius = 4",
     false},
    {[](pparam &p) { p.bailout.inscape_radius = 0.5; }, "bailout.inscape_radius = 0.5",
     "bailout.inscape_radius = \"0.5\"", false},
    {[](pparam &p) { p.algorithm.lock_maximum_reference_iterations_to_period = true; },
     "algorithm.lock_maximum_reference_iterations_to_period = true",
     "algorithm.lock_maximum_reference_iterations_to_period = 1", false},
    {[](pparam &p) { p.algorithm.reuse_reference = true; }, "algorithm.reuse_reference = true",
     "algorithm.reuse_reference = \"true\"", false},
    {[](pparam &p) { p.algorithm.reuse_bilinear_approximation = true; },
     "algorithm.reuse_bilinear_approximation = true", "algorithm.reuse_bilinear_approximation = 1.0", false},
    {[](pparam &p) { p.image.width = 640; }, "image.width = 640", "image.width = 640.0", true},
    {[](pparam &p) { p.image.height = 480; }, "image.height = 480", "image.height = \"480\"", true},
    {[](pparam &p) { p.image.subsampling = 3; }, "image.subsampling = 3", "image.subsampling = true", true},
    {[](pparam &p) { p.image.subframes = 16; }, "image.subframes = 16", "image.subframes = 16.0", true},
    {[](pparam &p) { p.transform.reflect = true; }, "transform.reflect = true", "transform.reflect = 1", false},
    {[](pparam &p) { p.transform.exponential_map = true; }, "transform.exponential_map = true",
     "transform.exponential_map = \"yes\"", false},
    {[](pparam &p) { p.transform.rotate = -30; }, "transform.rotate = -30.0", "transform.rotate = -30", false},
    {[](pparam &p) { p.transform.stretch_angle = 12.5; }, "transform.stretch_angle = 12.5",
     "transform.stretch_angle = \"12.5\"", false},
    {[](pparam &p) { p.transform.stretch_amount = 0.125; }, "transform.stretch_amount = 0.125",
     "transform.stretch_amount = false", false},
    {[](pparam &p) { p.render.filename = "out"; }, "render.filename = \"out\"", "render.filename = 1", false},
    {[](pparam &p) { p.render.zoom_out_sequence = true; }, "render.zoom_out_sequence = true",
     "render.zoom_out_sequence = 0", false},
    {[](pparam &p) { p.render.zoom_out_factor = 1.5; }, "render.zoom_out_factor = 1.5",
     "render.zoom_out_factor = 3", false},
    {[](pparam &p) { p.render.start_frame = -4; }, "render.start_frame = -4", "render.start_frame = -4.0", true},
    {[](pparam &p) { p.render.frame_count = 12; }, "render.frame_count = 12", "render.frame_count = \"12\"", true},
    {[](pparam &p) { p.newton.action = newton_action_center; }, "newton.action = 1", "newton.action = 1.0", true},
    {[](pparam &p) { p.newton.domain = true; }, "newton.domain = true", "newton.domain = 2", false},
    {[](pparam &p) { p.newton.absolute = true; }, "newton.absolute = true", "newton.absolute = \"on\"", false},
    {[](pparam &p) { p.newton.power = 0.25f; }, "newton.power = 0.25", "newton.power = 1", false},
    {[](pparam &p) { p.newton.factor = 8.0f; }, "newton.factor = 8.0", "newton.factor = \"8\"", false},
    {[](pparam &p) { p.opencl.platform = 2; }, "opencl.platform = 2", "opencl.platform = 2.0", true},
    {[](pparam &p) { p.opencl.device = 3; }, "opencl.device = 3", "opencl.device = true", true},
    {[](pparam &p) { p.opencl.tile_width = 64; }, "opencl.tile_width = 64", "opencl.tile_width = \"64\"", true},
    {[](pparam &p) { p.opencl.tile_height = 32; }, "opencl.tile_height = 32", "opencl.tile_height = 32.5",
     true},
  };
  const std::string head = "program = \"quellorax-3\"\nversion = \"1.2\"\n";
  const auto text_of = [](const pparam &p) {
    std::ostringstream o;
    o << p;
    return o.str();
  };
  const auto read = [](const std::string &text) {
    pparam p;
    std::istringstream i(text);
    i >> p;
    return p;
  };
  temp_dir dir("test_param_");
  const std::string path = dir / "key.toml";
  std::vector<std::string> keys;
  for (const row &r : rows)
  {
    const std::string line = std::string(r.line) + "\n";
    const std::string key = line.substr(0, line.find(" = "));
    keys.push_back(key);
    pparam p;
    r.change(p);
    // a reference text is written only where it differs from the location
    const bool reference = key.compare(0, 10, "reference.") == 0 && key != "reference.period";
    EXPECT_EQ(text_of(p), head + line) << key;
    // read into a default record, the field changes as it was changed here
    EXPECT_EQ(text_of(read(line)), head + line) << key;
    if (reference)
    {
      pparam q;
      // The location gets the same texts that the reference rows set, 0.25 and -1. The reference
      // then equals the location and its key has to disappear.
      q.location.real = "0.25";
      q.location.imag = "-1";
      r.change(q);
      EXPECT_EQ(text_of(q).find(key), std::string::npos) << key;
    }
    // a value of another type leaves the default
    EXPECT_EQ(text_of(read(std::string(r.wrong) + "\n")), head) << r.wrong;
    // every integer that its 32-bit field cannot hold is refused with its key
    for (const char *big : {"2147483648", "-2147483649"})
    {
      // The two values lie one beyond either end of a 32-bit int. Wrapped, they would look like
      // ordinary numbers, which is why the file is refused before the field is set.
      write_file(path, key + " = " + big + "\n");
      param par;
      std::string what;
      try
      {
        par.load_toml(path);
      }
      catch (const param_error &e)
      {
        what = e.what();
      }
      catch (const std::exception &e)
      {
        // An error of another kind becomes text as well, so it shows up in the comparison together
        // with the key instead of ending the test.
        what = std::string("other error: ") + e.what();
      }
      if (r.int32)
      {
        EXPECT_EQ(what, key + " must be an integer from -2147483648 to 2147483647") << key;
      }
      else
      {
        // The other keys may accept the number, ignore it as the wrong type or refuse it for a
        // reason of their own, such as a count below 1. Only the message about the 32-bit range
        // must not appear.
        EXPECT_EQ(what.find("must be an integer from"), std::string::npos) << key << ": " << what;
      }
    }
  }
  // the rows hold every key once, in the order they are written
  pparam all;
  for (const row &r : rows)
  {
    // With all changes in one record the reference differs from the location in both parts, -0.75
    // against 0.25 and 0.1 against -1, so its two lines are written here as well.
    r.change(all);
  }
  std::string lines = head;
  for (const row &r : rows)
  {
    lines += std::string(r.line) + "\n";
  }
  EXPECT_EQ(text_of(all), lines);
  EXPECT_EQ(text_of(read(lines)), lines);
  // the seed is neither written nor read
  pparam seeded = read("render.prng_seed = 7\n");
  EXPECT_EQ(seeded.render.prng_seed, 0);
}

TEST(ParamFile, LongCoordinates)
{
  struct row
  {
    int digits;
    const char *zoom;
  };
  // With sign and "0." the texts have 123, 1003 and 69 characters. The imaginary parts lose their
  // minus sign, which makes the shortest 68, the first length that goes into the form with triple
  // quotes.
  const row rows[] = {{120, "1e100"}, {1000, "1e1000"}, {66, "1"}};
  for (const row &r : rows)
  {
    SCOPED_TRACE(r.digits);
    param par;
    par.p.location.real = long_decimal(r.digits, unsigned(r.digits));
    par.p.location.imag = long_decimal(r.digits, unsigned(r.digits) + 1).substr(1);
    par.p.location.zoom = r.zoom;
    // One digit less than the location, so that the reference differs from it and is written. For
    // the shortest row this again gives 68 characters.
    par.p.reference.real = par.p.location.real.substr(0, par.p.location.real.size() - 1);
    unstring_locs(par);
    restring_vals(par);
    const std::string text = par.to_string();
    if (par.p.location.real.size() >= 68)
    {
      EXPECT_NE(text.find("location.real = \"\"\"\n"), std::string::npos);
      // full pieces of 69 characters, the last one closed by the quotes
      if (par.p.location.real.size() > 69)
      {
        EXPECT_NE(text.find("\n" + par.p.location.real.substr(0, 69) + "\\\n"), std::string::npos);
      }
      const size_t n = par.p.location.real.size();
      // The last piece is the remainder of the division by 69, or a full piece if there is none:
      // 123 characters leave 54, 1003 leave 37, and 69 are one whole piece with no continued line
      // before it.
      const std::string last = par.p.location.real.substr(n - (n % 69 ? n % 69 : 69));
      EXPECT_NE(text.find("\n" + last + "\"\"\"\n"), std::string::npos);
      expect_continued_lines_fit(text);
    }
    param back;
    back.from_string(text);
    EXPECT_EQ(back.p.location.real, par.p.location.real);
    EXPECT_EQ(back.p.location.imag, par.p.location.imag);
    EXPECT_EQ(back.p.reference.real, par.p.reference.real);
    EXPECT_EQ(back.to_string(), text);
    // the numbers equal an independent parse at the precision of the zoom
    const mpfr_prec_t prec = par.center.x.get_prec();
    EXPECT_TRUE(same(back.center.x, parse(par.p.location.real, prec)));
    EXPECT_TRUE(same(back.center.y, parse(par.p.location.imag, prec)));
    EXPECT_TRUE(same(back.reference.x, parse(par.p.reference.real, prec)));
  }
  // 67 escaped characters still fit on one line
  param par;
  par.p.location.real = std::string("-0.") + std::string(64, '5');
  EXPECT_NE(par.to_string().find("location.real = \"-0.555"), std::string::npos);
}

// In TOML a backslash at the end of a line removes the newline and all white space after it, so a
// break in front of a blank would swallow that blank. A break inside an escape or a multi-byte
// character would damage the text in another way. The writer has to shift its breaks around these
// places and still keep within the line width.
TEST(ParamFile, LongTextsReadBackUnchanged)
{
  // texts whose line breaks would fall before white space or inside an
  // escape or a character
  std::vector<std::string> texts;
  // The run of letters grows from 60 to 74, which slides the critical characters over the break
  // near 69 one position at a time.
  for (int at = 60; at < 75; ++at)
  {
    texts.push_back(std::string(size_t(at), 'a') + "   b c");
    texts.push_back(std::string(size_t(at), 'a') + "\"\\\"\\");
    texts.push_back(std::string(size_t(at), 'a') + "\x01\x02\t\n");
    texts.push_back(std::string(size_t(at), 'a') + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
  }
  // Blanks alone leave no place where a plain break would keep the text intact.
  texts.push_back(std::string(300, ' '));
  texts.push_back("/home/someone/My Renders/deep zoom number seven/frame with a long name");
  for (const std::string &t : texts)
  {
    param par;
    par.p.render.filename = t;
    const std::string text = par.to_string();
    expect_continued_lines_fit(text);
    param back;
    back.from_string(text);
    EXPECT_EQ(back.p.render.filename, t) << text;
    EXPECT_EQ(back.to_string(), text);
  }
}

// ------------------------------------------------------------------ files

TEST(ParamFile, SaveAndLoad)
{
  temp_dir dir("test_param_");
  param par;
  par.p.location.real = "-0.75";
  par.p.location.zoom = "1e5";
  par.p.formula.per.resize(2);
  unstring_locs(par);
  restring_vals(par);
  const std::string path = dir / "view.toml";
  par.save_toml(path);
  EXPECT_EQ(read_file(path), par.to_string());
  // The directory holds nothing but the saved file, so a temporary file used while writing must be
  // gone when save_toml returns.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"view.toml"});
  param back;
  back.load_toml(path);
  EXPECT_EQ(back.to_string(), par.to_string());
  EXPECT_TRUE(same(back.center.x, par.center.x));
  // overwrite keeps the permissions and leaves no temporary file behind
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  par.p.image.subframes = 9;
  par.save_toml(path);
  EXPECT_EQ(read_file(path), par.to_string());
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"view.toml"});
  // through a symbolic link the link stays and its target changes
  const std::string link = dir / "link.toml";
  ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
  par.p.image.subframes = 10;
  par.save_toml(link);
  struct stat lst;
  // lstat looks at the link itself, where stat would follow it. Replacing the link with a regular
  // file would leave the target with its old content, which the comparison after this also
  // detects.
  ASSERT_EQ(lstat(link.c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
  EXPECT_EQ(read_file(path), par.to_string());
}

TEST(ParamFile, LoadMissingAndUnreadable)
{
  temp_dir dir("test_param_");
  param par;
  par.p.location.real = "0.25";
  par.p.reference.real = "0.5";
  par.p.reference.period = 3;
  par.p.image.width = 100;
  // A path with no file behind it is treated as an empty document and not as an error. The merge
  // still takes place: the reference follows the location with period 0, the width stays, and the
  // coordinates are converted from their texts.
  par.load_toml(dir / "missing.toml");
  EXPECT_EQ(par.p.reference.real, "0.25");
  EXPECT_EQ(par.p.reference.period, 0);
  EXPECT_EQ(par.p.image.width, 100);
  EXPECT_TRUE(same(par.center.x, parse("0.25", 34)));
  // a directory opens but cannot be read
  EXPECT_THROW(par.load_toml(dir.path), std::ios_base::failure);
  // a syntax error in a file
  write_file(dir / "bad.toml", "image.width = \n");
  try
  {
    par.load_toml(dir / "bad.toml");
    ADD_FAILURE() << "no error";
  }
  catch (const toml::syntax_error &e)
  {
    EXPECT_NE(std::string(e.what()).find("unknown file"), std::string::npos);
  }
  // Neither the failed read nor the syntax error may touch the record, so the width is the one set
  // at the start.
  EXPECT_EQ(par.p.image.width, 100);
}

TEST(ParamFile, FailedSaveKeepsThePreviousFile)
{
  temp_dir dir("test_param_");
  const std::string path = dir / "keep.toml";
  param old;
  old.p.render.filename = "previous";
  old.save_toml(path);
  const std::string previous = read_file(path);
  ASSERT_FALSE(previous.empty());

  // a long text that cannot be written in full
  param big;
  // The text has to be longer than the limit of 1024 bytes set below, or the write would succeed
  // and the test would show nothing.
  big.p.location.real = long_decimal(5000, 3);
  const std::string text = big.to_string();
  ASSERT_GT(text.size(), 4096u);

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // A write beyond RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. Ignored, it
  // makes the write fail with an error that save_toml can report, so this has to come before the
  // limit is lowered.
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Lowering just the soft limit allows the process to raise it again afterwards.
  small.rlim_cur = 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The outcome is kept in a flag and checked after limit and handler are restored. A failing
  // assertion in between would return from the test and leave later tests in this process with
  // files of at most 1024 bytes.
  bool threw = false;
  try
  {
    big.save_toml(path);
  }
  catch (const std::ios_base::failure &e)
  {
    threw = true;
  }
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(threw);
  EXPECT_EQ(read_file(path), previous);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"keep.toml"});

  // missing directory and a device that is always full
  EXPECT_THROW(big.save_toml(dir / "no/such/dir.toml"), std::ios_base::failure);
  // Writing to /dev/full fails for lack of space, which tests an error other than the size limit.
  // Not every system has the device, hence the check.
  if (access("/dev/full", W_OK) == 0)
  {
    EXPECT_THROW(big.save_toml("/dev/full"), std::ios_base::failure);
  }
  // afterwards saving works again
  big.save_toml(path);
  EXPECT_EQ(read_file(path), text);
}

// ------------------------------------------------------------------ locale

namespace
{
// Number formatting as in several European languages: 1234.5 prints as 1.234,5. The grouping
// string holds sizes as character values, so "\3" means groups of three and is not the digit 3.
struct comma : std::numpunct<char>
{
  char do_decimal_point() const override
  {
    return ',';
  }
  char do_thousands_sep() const override
  {
    return '.';
  }
  std::string do_grouping() const override
  {
    return "\3";
  }
};

struct global_locale
{
  std::locale old;
  // std::locale::global installs the new locale and returns the one before it, so this one
  // expression does both the change and the saving. The destructor restores it on each way out of
  // the scope, a failed ASSERT included.
  explicit global_locale(const std::locale &l) : old(std::locale::global(l))
  {
  }
  ~global_locale()
  {
    std::locale::global(old);
  }
};

// Runs under whichever locale the caller has installed and goes through reading, writing, the s_
// texts and a zoom step. Numbers of four and more digits are included because a grouping separator
// would show there, and not just the decimal comma.
void locale_independent_checks()
{
  param par;
  EXPECT_EQ(par.to_string(), fresh_text);
  EXPECT_EQ(par.s_inscape_radius, "0.000976562");
  par.from_string("bailout.escape_radius = 1234.5\nbailout.iterations = 123456\n"
                  "location.real = \"-0.5\"\nlocation.zoom = \"4194302.1\"\n"
                  "transform.rotate = 12.5\nnewton.power = 0.25\n");
  EXPECT_EQ(par.p.bailout.escape_radius, 1234.5);
  EXPECT_EQ(par.s_escape_radius, "1234.5");
  EXPECT_EQ(par.p.bailout.iterations, 123456);
  EXPECT_EQ(par.s_iterations, "123456");
  EXPECT_EQ(par.p.transform.rotate, 12.5);
  EXPECT_EQ(par.p.newton.power, 0.25f);
  // Compared with a double and not with a parsed text, so the check itself does not depend on the
  // locale.
  EXPECT_EQ(mpfr_cmp_d(par.center.x.mpfr_srcptr(), -0.5), 0);
  EXPECT_EQ(par.p.location.zoom, "4.1943020e6");
  const std::string text = par.to_string();
  EXPECT_NE(text.find("bailout.escape_radius = 1234.5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("transform.rotate = 12.5\n"), std::string::npos) << text;
  EXPECT_NE(text.find("bailout.iterations = 123456\n"), std::string::npos) << text;
  par.s_escape_radius = "2.5";
  unstring_vals(par);
  EXPECT_EQ(par.p.bailout.escape_radius, 2.5);
  restring_locs(par);
  EXPECT_EQ(par.p.location.real, "-0.5");
  zoom(par, 0.5, 0.5, 2);
  EXPECT_EQ(par.p.location.real.find(','), std::string::npos);
}
} // namespace

// This locale has no name because a facet was added to it, and std::locale::global passes just
// named locales on to setlocale. The test therefore reaches C++ streams alone; the C library gets
// a test of its own. The locale owns the facet and deletes it.
TEST(ParamLocale, CommaDecimalGlobalStreamLocale)
{
  const global_locale g(std::locale(std::locale::classic(), new comma));
  // the test's own streams do see the comma
  std::ostringstream probe;
  // Streams take the global locale when they are constructed, so the probe must be created after
  // the change. If it did not show the comma, the checks that follow would prove nothing.
  probe << 1234.5;
  ASSERT_EQ(probe.str(), "1.234,5");
  locale_independent_checks();
}

TEST(ParamLocale, CommaDecimalCLocale)
{
  // a C library locale whose decimal point is a comma: an installed one, or
  // one compiled for this test when the locale sources are there
  const char *names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "nl_NL.UTF-8"};
  std::string found;
  for (const char *n : names)
  {
    // newlocale tries a name without changing the locale of the process; the object is freed at
    // once since only the name is needed.
    if (locale_t l = newlocale(LC_ALL_MASK, n, locale_t(0)))
    {
      freelocale(l);
      found = n;
      break;
    }
  }
  temp_dir dir("test_param_");
  if (found.empty() && access("/usr/share/i18n/locales/de_DE", R_OK) == 0)
  {
    const std::string cmd = "localedef -i de_DE -f UTF-8 '" + (dir / "de_DE.UTF-8") + "' >/dev/null 2>&1";
    // localedef may report a failure for mere warnings although it has written the locale, so a
    // readable result counts as well.
    if (std::system(cmd.c_str()) == 0 || access((dir / "de_DE.UTF-8").c_str(), R_OK) == 0)
    {
      // glibc looks for locales in the directory named by LOCPATH. The variable is cleared at the
      // end of the test, and the directory has to last as long as the locale is in use.
      setenv("LOCPATH", dir.path.c_str(), 1);
      if (locale_t l = newlocale(LC_ALL_MASK, "de_DE.UTF-8", locale_t(0)))
      {
        freelocale(l);
        found = "de_DE.UTF-8";
      }
    }
  }
  if (found.empty())
  {
    GTEST_SKIP() << "no comma-decimal locale available";
  }
  // Copied into a string because a later call of setlocale may overwrite the buffer that it
  // returns.
  const std::string old = setlocale(LC_ALL, nullptr);
  ASSERT_NE(setlocale(LC_ALL, found.c_str()), nullptr);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%g", 0.5);
  EXPECT_EQ(std::string(buf), "0,5");
  locale_independent_checks();
  setlocale(LC_ALL, old.c_str());
  unsetenv("LOCPATH");
}

// load_toml is stricter than from_string: it refuses values that the merge would take, and the
// message names the key and the rule. Integers are checked before they are narrowed, as 2^32 + 64
// would otherwise become a width of 64 and 2^32 + 2 a power of 2. The radius 1e200 is finite, but
// its square is not.
TEST(ParamFile, LoadRefusesWhatCannotBeRendered)
{
  temp_dir dir("test_param_");
  const std::string path = dir / "in.toml";
  const std::string zoom = "location.zoom must be a positive decimal number within the range of the zoom";
  const std::string range = " must be an integer from -2147483648 to 2147483647";
  const std::string digits = std::string(100000, '7');
  struct { std::string text, why; } cases[] = {
    {"location.zoom = \"0\"\n", zoom},
    {"location.zoom = \"-1\"\n", zoom},
    {"location.zoom = \"nan\"\n", zoom},
    {"location.zoom = \"inf\"\n", zoom},
    {"location.zoom = \"\"\n", zoom},
    {"location.zoom = \"abc\"\n", zoom},
    {"location.zoom = \"1e999999999\"\n", zoom},
    {"location.zoom = \"1e-999999999\"\n", zoom},
    {"location.zoom = \"1.5x\"\n", zoom},
    {"location.zoom = \"1,5\"\n", zoom},
    {"location.real = \"abc\"\n", "location.real must be a decimal number"},
    {"location.imag = \"\"\n", "location.imag must be a decimal number"},
    {"location.real = \"1.5x\"\n", "location.real must be a decimal number"},
    {"location.imag = \"1,5\"\n", "location.imag must be a decimal number"},
    {"location.real = \"nan\"\n", "location.real must be a decimal number"},
    {"location.real = \"0." + digits + "x\"\n", "location.real must be a decimal number"},
    {"reference.real = \"abc\"\n", "reference.real must be a decimal number"},
    {"reference.imag = \"1.5x\"\n", "reference.imag must be a decimal number"},
    {"bailout.escape_radius = 0.0\n", "bailout.escape_radius must be a number above 0 whose square is finite"},
    {"bailout.escape_radius = -2.0\n", "bailout.escape_radius must be a number above 0 whose square is finite"},
    {"bailout.escape_radius = nan\n", "bailout.escape_radius must be a number above 0 whose square is finite"},
    {"bailout.escape_radius = inf\n", "bailout.escape_radius must be a number above 0 whose square is finite"},
    {"bailout.escape_radius = 1e200\n", "bailout.escape_radius must be a number above 0 whose square is finite"},
    {"bailout.inscape_radius = -1e-3\n", "bailout.inscape_radius must be a number not below 0"},
    {"bailout.inscape_radius = nan\n", "bailout.inscape_radius must be a number not below 0"},
    {"transform.rotate = nan\n", "transform.rotate must be a finite number"},
    {"transform.rotate = -inf\n", "transform.rotate must be a finite number"},
    {"transform.stretch_angle = inf\n", "transform.stretch_angle must be a finite number"},
    {"transform.stretch_amount = nan\n", "transform.stretch_amount must be a finite number"},
    {"transform.stretch_amount = 1e6\n", "transform.stretch_amount is too large for the view transform"},
    {"render.zoom_out_factor = nan\n", "render.zoom_out_factor must be a finite number above 0"},
    {"render.zoom_out_factor = inf\n", "render.zoom_out_factor must be a finite number above 0"},
    {"render.zoom_out_factor = 0.0\n", "render.zoom_out_factor must be a finite number above 0"},
    {"bailout.iterations = 0\n", "bailout.iterations must be at least 1"},
    {"bailout.maximum_reference_iterations = -5\n", "bailout.maximum_reference_iterations must be at least 1"},
    {"bailout.maximum_perturb_iterations = 0\n", "bailout.maximum_perturb_iterations must be at least 1"},
    {"[[formula]]\npower = 0\n", "formula power must be at least 1"},
    {"[[formula]]\npower = 2\n[[formula]]\npower = -3\n", "formula power must be at least 1"},
    {"image.width = 4294967360\n", "image.width" + range},
    {"image.height = -2147483649\n", "image.height" + range},
    {"render.start_frame = 4294967296\n", "render.start_frame" + range},
    {"opencl.tile_width = 9223372036854775807\n", "opencl.tile_width" + range},
    {"[[formula]]\npower = 4294967298\n", "formula power" + range},
  };
  // The record differs from the defaults in formula, location, reference, period and radius, so a
  // refusal that had already merged or reset some part of it would show in one of the comparisons
  // below.
  param par;
  par.p.formula.per.resize(2);
  par.p.formula.per[1].power = 3;
  par.p.location.real = "-0.75";
  par.p.reference.real = "-0.7";
  par.p.reference.period = 5;
  par.p.bailout.escape_radius = 100;
  unstring_locs(par);
  restring_vals(par);
  const std::string before = par.to_string();
  const mpreal cx = par.center.x;
  for (const auto &c : cases)
  {
    write_file(path, c.text);
    try
    {
      par.load_toml(path);
      ADD_FAILURE() << "accepted " << c.text.substr(0, 60);
    }
    catch (const param_error &e)
    {
      EXPECT_EQ(std::string(e.what()), c.why) << c.text.substr(0, 60);
    }
    // nothing changed, not even the reference reset
    EXPECT_EQ(par.to_string(), before) << c.text.substr(0, 60);
    // Checked besides the text because the merge would otherwise put the location, -0.75, and
    // period 0 in place of these two as its first effect.
    EXPECT_EQ(par.p.reference.real, "-0.7");
    EXPECT_EQ(par.p.reference.period, 5);
    EXPECT_TRUE(same(par.center.x, cx));
    EXPECT_EQ(par.p.bailout.escape_radius, 100);
  }
  // the same checks on a record built in memory
  EXPECT_EQ(param_check(param()), "");
  // param_check returns the message itself, empty for a valid record, so a caller can check a
  // record that does not come from a file.
  param bad;
  bad.p.bailout.escape_radius = 0;
  EXPECT_EQ(param_check(bad), "bailout.escape_radius must be a number above 0 whose square is finite");
}

// Values close to the limits that must pass: radius 1e150, whose square 1e300 is still finite, an
// inscape radius of 0 or infinity, counts and powers of 1, and the largest and smallest 32-bit
// integers. Blanks around a zoom and a plus sign on a coordinate are accepted too.
TEST(ParamFile, LoadKeepsAcceptingValidValues)
{
  temp_dir dir("test_param_");
  const std::string path = dir / "in.toml";
  struct { std::string text; std::function<void(const param &)> check; } cases[] = {
    {"location.zoom = \" 1e10 \"\n", [](const param &p) { EXPECT_EQ(to_d(p.zoom), double(floatexp(mpreal("1e10")))); }},
    {"location.zoom = \"1e-300\"\n", [](const param &p) { EXPECT_GT(to_d(p.zoom), 0); }},
    {"location.real = \"-1.5e-3\"\nlocation.imag = \"+2\"\n",
     [](const param &p) { EXPECT_TRUE(same(p.center.x, parse("-1.5e-3", p.center.x.get_prec()))); }},
    {"bailout.escape_radius = 1e150\nbailout.inscape_radius = 0.0\n",
     [](const param &p) { EXPECT_EQ(p.p.bailout.inscape_radius, 0.0); }},
    {"bailout.inscape_radius = inf\n", [](const param &p) { EXPECT_TRUE(std::isinf(p.p.bailout.inscape_radius)); }},
    {"bailout.iterations = 1\nbailout.maximum_perturb_iterations = 1\nbailout.maximum_reference_iterations = 1\n",
     [](const param &p) { EXPECT_EQ(p.p.bailout.iterations, 1); }},
    {"[[formula]]\npower = 1\n", [](const param &p) { EXPECT_EQ(p.p.formula.per[0].power, 1); }},
    // any power from 1 up
    {"[[formula]]\npower = 257\n", [](const param &p) { EXPECT_EQ(p.p.formula.per[0].power, 257); }},
    {"[[formula]]\npower = 2\n[[formula]]\npower = 2147483647\n",
     [](const param &p) { ASSERT_EQ(p.p.formula.per.size(), 2u); EXPECT_EQ(p.p.formula.per[1].power, 2147483647); }},
    {"image.width = 2147483647\nrender.start_frame = -2147483648\n",
     [](const param &p) { EXPECT_EQ(p.p.image.width, 2147483647); EXPECT_EQ(p.p.render.start_frame, -2147483647 - 1); }},
    {"render.zoom_out_factor = 0.5\ntransform.stretch_amount = 300.0\n",
     [](const param &p) { EXPECT_EQ(p.p.render.zoom_out_factor, 0.5); }},
    // values of another TOML type are still ignored, not refused
    {"location.zoom = 0\nbailout.escape_radius = 0\nimage.width = 4294967360.0\n",
     [](const param &p) { EXPECT_EQ(p.p.bailout.escape_radius, 625.0); EXPECT_EQ(p.p.image.width, 1024); }},
  };
  for (const auto &c : cases)
  {
    write_file(path, c.text);
    // A new record for each row, so that a value taken from one file cannot satisfy the check of
    // the next.
    param par;
    EXPECT_NO_THROW(par.load_toml(path)) << c.text;
    c.check(par);
  }
}
