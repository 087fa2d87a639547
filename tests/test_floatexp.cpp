// floatexp checked against MPFR, and its (val, exp) fields against values
// worked out by hand for zeros, NaN, infinities and the ends of the range.

// mpreal.h (through floatexp.h) must come before any direct use of mpfr.h
#include "floatexp.h"
#include "dual.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{

// These are the two reserved exponents, -8388608 and 8388608. Zeros and NaN carry the lower one
// and infinities the upper one, so a finite non-zero value must have its exponent strictly between
// them.
const exponent EMIN = floatexp::EXP_MIN;
const exponent EMAX = floatexp::EXP_MAX;
const float INF = std::numeric_limits<float>::infinity();
const float NaN = std::numeric_limits<float>::quiet_NaN();

// a small owner of an mpfr_t
struct mp
{
  // An mpfr_t points at heap-allocated digits. Copying the struct would leave two owners clearing
  // the same digits, so copying is deleted and the helpers take the raw mpfr_t instead.
  mpfr_t x;
  // The precision chosen here sets where MPFR rounds anything written to x. Tests use 24 bits to
  // get the rounding of a float, 64 bits to hold a floatexp exactly, and 200 bits as a near-exact
  // reference.
  explicit mp(mpfr_prec_t prec = 64) { mpfr_init2(x, prec); }
  ~mp() { mpfr_clear(x); }
  mp(const mp &) = delete;
  mp &operator=(const mp &) = delete;
};

// exact value of a floatexp
void to_mpfr(mpfr_t r, const floatexp &a)
{
  // Exact as long as r has at least 24 bits. Zeros, infinities and NaN are complete after this
  // call, with their sign kept.
  mpfr_set_flt(r, a.val, MPFR_RNDN);
  // The exponent field of a zero, infinity or NaN is only a marker and must not be applied as a
  // scale.
  if (std::isfinite(a.val) && a.val != 0.0f)
  {
    // Multiplying by a power of two changes only the MPFR exponent, so no rounding happens: (0.75,
    // 2) becomes exactly 3.
    mpfr_mul_2si(r, r, a.exp, MPFR_RNDN);
  }
}

// Comparing the words instead of the floats tells -0 from +0, which == treats as equal.
uint32_t bits(float f)
{
  uint32_t u;
  std::memcpy(&u, &f, sizeof(u));
  return u;
}

// fields compared bit for bit (NaN payloads aside)
::testing::AssertionResult same_fields(const floatexp &a, float val, exponent exp)
{
  // A NaN never equals itself and may carry different payload bits, so any NaN is accepted where a
  // NaN is wanted. Its exponent field must still match.
  const bool val_ok = std::isnan(val) ? std::isnan(a.val) : bits(a.val) == bits(val);
  if (val_ok && a.exp == exp)
  {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "got (" << a.val << " [0x" << std::hex << bits(a.val) << std::dec << "], " << a.exp << "), want (" << val << ", " << exp << ")";
}

// does floatexp r hold the MPFR value want (already rounded to 24 bits),
// saturating like floatexp at the ends of the exponent range
::testing::AssertionResult matches(const floatexp &r, mpfr_t want)
{
  // The order of the tests matters: NaN, infinity and zero have no usable MPFR exponent and have
  // to be sorted out before mpfr_get_exp decides anything.
  if (mpfr_nan_p(want))
  {
    return std::isnan(r.val) && r.exp == EMIN ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "expected NaN";
  }
  const bool neg = mpfr_signbit(want);
  // MPFR also keeps its significand in [0.5, 1), so its exponent compares directly with the exp
  // field. 2^8388607 is 0.5 * 2^8388608, which reaches EMAX and must have become an infinity.
  if (mpfr_inf_p(want) || (mpfr_regular_p(want) && mpfr_get_exp(want) >= EMAX))
  {
    return same_fields(r, neg ? -INF : INF, EMAX);
  }
  // The lower end works the same way: 2^-8388608 has exponent -8388607 and is kept, while
  // 2^-8388609 has exponent -8388608, equal to EMIN, and must have become a zero of the same sign.
  if (mpfr_zero_p(want) || mpfr_get_exp(want) <= EMIN)
  {
    return same_fields(r, neg ? -0.0f : 0.0f, EMIN);
  }
  mp got(64);
  to_mpfr(got.x, r);
  // Values are compared here, not fields, so (1, 0) and (0.5, 1) both pass for the number 1. A
  // caller that cares about the form has to ask normalised as well.
  if (!mpfr_equal_p(got.x, want))
  {
    char buf[256];
    mpfr_snprintf(buf, sizeof(buf), "want %.10Rg (exp %ld), got %.10Rg: (%a, %d)", want, long(mpfr_get_exp(want)), got.x, double(r.val), int(r.exp));
    return ::testing::AssertionFailure() << buf;
  }
  return ::testing::AssertionSuccess();
}

// Checks the form that arithmetic results must have. A significand of exactly 1, which
// construction from a double can leave behind, fails this test even though its value is fine.
bool normalised(const floatexp &a)
{
  if (a.val == 0.0f || std::isnan(a.val)) return a.exp == EMIN;
  if (std::isinf(a.val)) return a.exp == EMAX;
  const float m = std::fabs(a.val);
  return 0.5f <= m && m < 1.0f && EMIN < a.exp && a.exp < EMAX;
}

// random finite operands with 24-bit significands
struct gen
{
  // The seed is fixed and each gen starts afresh, so a failure can be repeated and one test's
  // draws do not shift another's.
  std::mt19937_64 rng{20261221};
  float significand()
  {
    // Setting bit 23 puts m between 2^23 and 2^24 - 1. Such an integer fits a float exactly, and
    // scaling by 2^-24 gives a magnitude from 0.5 to 1 - 2^-24, already normalised.
    const uint32_t m = uint32_t(rng() & 0xFFFFFFu) | 0x800000u;
    const float f = std::ldexp(float(m), -24);
    return (rng() & 1) ? -f : f;
  }
  exponent uniform(exponent lo, exponent hi)
  {
    // Both ends are included and lo must not exceed hi. The width is computed in 64 bits; for lo =
    // -3 and hi = 3 the remainder is taken modulo 7, giving -3 to 3.
    return exponent(lo + int64_t(rng() % uint64_t(int64_t(hi) - lo + 1)));
  }
  // The default limits stop one short of each reserved exponent, so every value drawn is finite
  // and non-zero.
  floatexp any(exponent lo = EMIN + 1, exponent hi = EMAX - 1)
  {
    return floatexp(significand(), uniform(lo, hi));
  }
  // an exponent near e, with occasional large gaps
  exponent near(exponent e)
  {
    int64_t d;
    // The four widths target different behaviour of addition: gaps up to 3 give cancellation, up
    // to 30 straddle the 24 bits of a significand, up to 200 straddle the point where the smaller
    // operand vanishes, and up to 1000 lie mostly beyond it.
    switch (rng() % 4)
    {
      case 0: d = int64_t(rng() % 7) - 3; break;
      case 1: d = int64_t(rng() % 61) - 30; break;
      case 2: d = int64_t(rng() % 401) - 200; break;
      default: d = int64_t(rng() % 2001) - 1000; break;
    }
    int64_t r = e + d;
    // Clamping keeps the result usable in a finite operand when e is already close to an end of
    // the range.
    if (r <= EMIN) r = EMIN + 1;
    if (r >= EMAX) r = EMAX - 1;
    return exponent(r);
  }
};

// decimal comma and grouping of every digit
struct comma : std::numpunct<char>
{
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  // A group size of one, repeated for all further digits, puts a separator between every two
  // integer digits. Output that consulted this facet would therefore be visibly broken.
  std::string do_grouping() const override { return "\1"; }
};

// "-d.ddddddde-n": one non-zero digit, seven decimals, a plain exponent
bool plain_shape(const std::string &t)
{
  size_t i = 0;
  auto digit = [&](size_t k) { return k < t.size() && t[k] >= '0' && t[k] <= '9'; };
  if (i < t.size() && t[i] == '-') ++i;
  // The leading digit must not be zero, so the text of a zero is rejected along with nan and the
  // infinities. Use this only for finite non-zero values.
  if (!digit(i) || t[i] == '0') return false;
  ++i;
  if (i >= t.size() || t[i] != '.') return false;
  ++i;
  for (int k = 0; k < 7; ++k, ++i)
  {
    if (!digit(i)) return false;
  }
  if (i >= t.size() || t[i] != 'e') return false;
  ++i;
  if (i < t.size() && t[i] == '-') ++i;
  if (!digit(i)) return false;
  // A zero exponent is accepted only as e0. Both e-0 and e05 fail, the first because the character
  // before the 0 is a minus sign and the second because text follows the 0.
  if (t[i] == '0') return i + 1 == t.size() && t[i - 1] == 'e';
  while (digit(i)) ++i;
  // Reaching the end of the string rules out trailing characters, including any separator inside
  // the exponent.
  return i == t.size();
}

} // namespace

// Pins the memory layout that bytewise access depends on: a float followed directly by a 32-bit
// exponent, with no padding.
TEST(FloatexpLayout, EightBytesValFirst)
{
  EXPECT_EQ(sizeof(floatexp), 8u);
  const floatexp z(0.0f);
  unsigned char b[8];
  std::memcpy(b, &z, 8);
  // The last four bytes are -0x800000, in two's complement 0xFF800000, stored lowest byte first.
  // The expectation therefore holds on little-endian machines.
  const unsigned char want[8] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0xFF};
  for (int i = 0; i < 8; ++i)
  {
    EXPECT_EQ(b[i], want[i]) << "byte " << i;
  }
  const floatexp one(1.0f);
  std::memcpy(b, &one, 8);
  float v;
  int32_t e;
  std::memcpy(&v, b, 4);
  std::memcpy(&e, b + 4, 4);
  // One is stored as 0.5 * 2^1, since significands lie in [0.5, 1).
  EXPECT_EQ(v, 0.5f);
  EXPECT_EQ(e, 1);
  EXPECT_EQ(floatexp::LARGE_EXPONENT, 126);
  EXPECT_EQ(EMIN, -0x800000);
  EXPECT_EQ(EMAX, 0x800000);
}

TEST(FloatexpConstruct, Encodings)
{
  struct row
  {
    const char *what;
    floatexp got;
    float val;
    exponent exp;
  };
  // This value needs 30 significant bits. A double holds it exactly, but narrowing its significand
  // to float rounds up to 1, after the exponent has already been taken. The table expects (1, 0),
  // not (0.5, 1).
  const double just_below_one = 1.0 - std::ldexp(1.0, -30);
  // The range rows turn on the normalised exponent. 1 * 2^8388607 is 0.5 * 2^8388608 and becomes
  // infinite, while 0.5 * 2^-8388608 sits on EMIN and becomes a zero with its sign kept. The last
  // two rows need the exponent sum in more than 32 bits: a wrapped sum would turn an overflow into
  // a small number and the reverse.
  const std::vector<row> rows = {
    {"float +0", floatexp(0.0f), 0.0f, EMIN},
    {"float -0", floatexp(-0.0f), -0.0f, EMIN},
    {"double -0", floatexp(-0.0), -0.0f, EMIN},
    {"float 1", floatexp(1.0f), 0.5f, 1},
    {"int 3", floatexp(3), 0.75f, 2},
    {"long -3", floatexp(-3L), -0.75f, 2},
    {"long long 2^40", floatexp(1LL << 40), 0.5f, 41},
    {"int 16777217 rounds", floatexp(16777217), 0.5f, 25},
    {"0.5 * 2^8388607", floatexp(0.5f, 8388607), 0.5f, 8388607},
    {"1 * 2^8388607 overflows", floatexp(1.0f, 8388607), INF, EMAX},
    {"-1 * 2^8388607 overflows", floatexp(-1.0f, 8388607), -INF, EMAX},
    {"1 * 2^-8388608 smallest", floatexp(1.0f, -8388608), 0.5f, -8388607},
    {"0.5 * 2^-8388608 flushes", floatexp(0.5f, -8388608), 0.0f, EMIN},
    {"-0.5 * 2^-8388608 flushes", floatexp(-0.5f, -8388608), -0.0f, EMIN},
    {"double 1-2^-30 keeps 1", floatexp(just_below_one), 1.0f, 0},
    {"negation renormalises", -floatexp(just_below_one), -0.5f, 1},
    {"long double 1-2^-60 keeps 1", floatexp(1.0L - std::ldexp(1.0L, -60), 5), 1.0f, 5},
    {"double ties to even", floatexp(1.0 + std::ldexp(1.0, -24)), 0.5f, 1},
    {"double rounds up", floatexp(1.0 + std::ldexp(1.0, -24) + std::ldexp(1.0, -40)), 0.5f + std::ldexp(1.0f, -24), 1},
    {"subnormal float", floatexp(std::ldexp(1.0f, -149)), 0.5f, -148},
    {"subnormal double", floatexp(std::ldexp(0.75, -1060)), 0.75f, -1060},
    {"float inf", floatexp(INF), INF, EMAX},
    {"double -inf", floatexp(-double(INF)), -INF, EMAX},
    {"inf with exponent", floatexp(INF, -100), INF, EMAX},
    {"zero with exponent", floatexp(0.0f, 100), 0.0f, EMIN},
    {"float NaN", floatexp(NaN), NaN, EMIN},
    {"long double NaN", floatexp(std::numeric_limits<long double>::quiet_NaN()), NaN, EMIN},
    {"exponent sum beyond int32", floatexp(std::ldexp(1.0, 1000), INT32_MAX), INF, EMAX},
    {"exponent sum below int32", floatexp(std::ldexp(1.0f, -140), INT32_MIN), 0.0f, EMIN},
  };
  for (const auto &r : rows)
  {
    EXPECT_TRUE(same_fields(r.got, r.val, r.exp)) << r.what;
  }
  // 16777217 is 2^24 + 1, halfway between two floats, and the tie goes to the even one, 2^24.
  EXPECT_TRUE(floatexp(16777217) == floatexp(16777216));
}

TEST(FloatexpConstruct, FromMpreal)
{
  using mpfr::mpreal;
  struct row
  {
    const char *what;
    // The table keeps the full-precision input and converts it only in the loop, so the only
    // rounding seen is that of the conversion under test.
    mpreal x;
    float val;
    exponent exp;
  };
  // 200 bits hold sums such as 1 + 2^-24 + 2^-60 exactly. With a shorter precision the low term
  // could be lost before the conversion is reached.
  const mpfr_prec_t p = 200;
  const std::vector<row> rows = {
    {"2^200", mpfr::ldexp(mpreal(1, p), 200), 0.5f, 201},
    {"-3 * 2^-5000000", mpfr::ldexp(mpreal(-3, p), -5000000), -0.75f, -4999998},
    {"2^8388606 is the largest power", mpfr::ldexp(mpreal(1, p), 8388606), 0.5f, 8388607},
    {"2^8388607 saturates", mpfr::ldexp(mpreal(1, p), 8388607), INF, EMAX},
    {"-2^40000000 saturates", -mpfr::ldexp(mpreal(1, p), 40000000), -INF, EMAX},
    {"2^-8388608 is the smallest", mpfr::ldexp(mpreal(1, p), -8388608), 0.5f, -8388607},
    {"2^-8388609 flushes", mpfr::ldexp(mpreal(1, p), -8388609), 0.0f, EMIN},
    {"-2^-900000000 flushes to -0", -mpfr::ldexp(mpreal(1, p), -900000000), -0.0f, EMIN},
    {"zero", mpreal(0, p), 0.0f, EMIN},
    {"negative zero", -mpreal(0, p), -0.0f, EMIN},
    {"infinity", mpfr::const_infinity(-1, p), -INF, EMAX},
    {"NaN", mpreal(NaN), NaN, EMIN},
    // 1 - 2^-30 survives 53 bits, then rounds to a significand of 1
    {"1-2^-30 keeps 1", mpreal(1, p) - mpfr::ldexp(mpreal(1, p), -30), 1.0f, 0},
    // 1 - 2^-60 rounds to 1 at 53 bits already
    {"1-2^-60", mpreal(1, p) - mpfr::ldexp(mpreal(1, p), -60), 0.5f, 1},
    // rounded twice: 1 + 2^-24 + 2^-60 becomes 1 + 2^-24 (53 bits), a tie that goes to even
    {"double rounding", mpreal(1, p) + mpfr::ldexp(mpreal(1, p), -24) + mpfr::ldexp(mpreal(1, p), -60), 0.5f, 1},
  };
  for (const auto &r : rows)
  {
    EXPECT_TRUE(same_fields(floatexp(r.x), r.val, r.exp)) << r.what;
  }
}

// Each target type has a cut-off on the exp field, and the rows sit on both sides of it. Past the
// cut-off the result is a signed infinity or zero, even where the type could still represent the
// number.
TEST(FloatexpConvert, ToMachineTypes)
{
  struct row
  {
    const char *what;
    floatexp x;
    float f;
    double d;
    long double ld;
  };
  // For float the last finite exponent is 126 and the last non-zero one -126, so (0.5, 127), which
  // is 2^126, comes out infinite. The field decides and not the value: (1, 126) is also 2^126 and
  // stays finite. The cut-offs for double and long double are 1022 and 16382, and the long double
  // rows need a type with a 15-bit exponent.
  const std::vector<row> rows = {
    {"one", floatexp(1.0f), 1.0f, 1.0, 1.0L},
    {"-0.75 * 2^10", floatexp(-0.75f, 10), -768.0f, -768.0, -768.0L},
    {"2^125", floatexp(0.5f, 126), std::ldexp(1.0f, 125), std::ldexp(1.0, 125), std::ldexp(1.0L, 125)},
    {"2^126 is infinite as float", floatexp(0.5f, 127), INF, std::ldexp(1.0, 126), std::ldexp(1.0L, 126)},
    {"2^-127 subnormal float", floatexp(0.5f, -126), std::ldexp(1.0f, -127), std::ldexp(1.0, -127), std::ldexp(1.0L, -127)},
    {"2^-128 flushes as float", floatexp(-0.5f, -127), -0.0f, -std::ldexp(1.0, -128), -std::ldexp(1.0L, -128)},
    {"2^1022 infinite as double", floatexp(0.5f, 1023), INF, double(INF), std::ldexp(1.0L, 1022)},
    {"2^-1023 subnormal double", floatexp(0.5f, -1022), 0.0f, std::ldexp(1.0, -1023), std::ldexp(1.0L, -1023)},
    {"2^-1024 flushes as double", floatexp(0.5f, -1023), 0.0f, 0.0, std::ldexp(1.0L, -1024)},
    {"2^16381", floatexp(0.5f, 16382), INF, double(INF), std::ldexp(1.0L, 16381)},
    {"2^16382 infinite as long double", floatexp(-0.5f, 16383), -INF, -double(INF), -std::numeric_limits<long double>::infinity()},
    {"2^-16383", floatexp(0.5f, -16382), 0.0f, 0.0, std::ldexp(1.0L, -16383)},
    {"2^-16384 flushes", floatexp(-0.5f, -16383), -0.0f, -0.0, -0.0L},
    {"significand 1", floatexp(1.0 - std::ldexp(1.0, -30), 126), std::ldexp(1.0f, 126), std::ldexp(1.0, 126), std::ldexp(1.0L, 126)},
    {"zero", floatexp(-0.0f), -0.0f, -0.0, -0.0L},
    {"infinity", floatexp(-INF), -INF, -double(INF), -std::numeric_limits<long double>::infinity()},
  };
  for (const auto &r : rows)
  {
    EXPECT_EQ(bits(float(r.x)), bits(r.f)) << r.what << ": " << float(r.x);
    const double d = double(r.x);
    EXPECT_EQ(d, r.d) << r.what;
    // The equality above accepts -0 for +0, so the sign is checked separately.
    EXPECT_EQ(std::signbit(d), std::signbit(r.d)) << r.what;
    const long double ld = (long double)(r.x);
    EXPECT_EQ(ld, r.ld) << r.what;
    EXPECT_EQ(std::signbit(ld), std::signbit(r.ld)) << r.what;
  }
  // NaN has its own checks because an equality test against NaN would always fail.
  EXPECT_TRUE(std::isnan(float(floatexp(NaN))));
  EXPECT_TRUE(std::isnan(double(floatexp(NaN))));
  EXPECT_TRUE(std::isnan((long double)(floatexp(NaN))));
}

// + - * / sqr sqrt of random in-range operands equal MPFR at 24 bits,
// round to nearest; results beyond the range saturate
TEST(FloatexpArith, MatchesMpfrRoundedTo24Bits)
{
  gen g;
  // At 24 bits the operands are held exactly and the wanted result is rounded once, to nearest
  // with ties to even, just as a float operation rounds a significand.
  mp a(24), b(24), want(24);
  const int N = 40000;
  int failures = 0;
  // Stopping once 20 failures have been counted keeps a broken operator from flooding the log with
  // thousands of messages.
  for (int i = 0; i < N && failures < 20; ++i)
  {
    const floatexp x = g.any();
    floatexp y;
    // A third of the pairs draw both exponents from the whole range, which drives products and
    // quotients past its ends. In the rest the exponents are close enough for the sum and
    // difference to depend on both operands.
    if (i % 3 == 0)
    {
      y = g.any();
    }
    else
    {
      y = floatexp(g.significand(), g.near(x.exp));
    }
    to_mpfr(a.x, x);
    to_mpfr(b.x, y);
    struct op
    {
      const char *name;
      floatexp r;
      // The four MPFR functions share this signature, so each operator can be paired with its
      // reference in one table.
      int (*f)(mpfr_ptr, mpfr_srcptr, mpfr_srcptr, mpfr_rnd_t);
    };
    const op ops[] = {{"+", x + y, mpfr_add}, {"-", x - y, mpfr_sub}, {"*", x * y, mpfr_mul}, {"/", x / y, mpfr_div}};
    for (const op &o : ops)
    {
      o.f(want.x, a.x, b.x, MPFR_RNDN);
      const auto m = matches(o.r, want.x);
      // matches compares a finite result by value only, so the form is checked alongside it.
      if (!m || !normalised(o.r))
      {
        ++failures;
        ADD_FAILURE() << "(" << x.val << ", " << x.exp << ") " << o.name << " (" << y.val << ", " << y.exp << "): " << m.message() << (normalised(o.r) ? "" : " (not normalised)");
      }
    }
    // Still uses the exact x in a.x. It has to run before the square root check, which overwrites
    // a.x with the absolute value.
    mpfr_sqr(want.x, a.x, MPFR_RNDN);
    const floatexp s = sqr(x);
    if (!matches(s, want.x) || !normalised(s))
    {
      ++failures;
      ADD_FAILURE() << "sqr (" << x.val << ", " << x.exp << "): " << matches(s, want.x).message();
    }
    // The square root of a negative operand would be NaN, so the sign is dropped first to make
    // every draw a useful case.
    const floatexp ax = abs(x);
    to_mpfr(a.x, ax);
    mpfr_sqrt(want.x, a.x, MPFR_RNDN);
    if (!matches(sqrt(ax), want.x))
    {
      ++failures;
      ADD_FAILURE() << "sqrt (" << ax.val << ", " << ax.exp << "): " << matches(sqrt(ax), want.x).message();
    }
  }
  EXPECT_EQ(failures, 0);
}

// operands with the unnormalised significand 1 (fresh from a double) and
// operands at the ends of the range
TEST(FloatexpArith, EdgeOperandsMatchMpfr)
{
  gen g;
  // The list mixes significands of 1 and -1, values next to both reserved exponents, and small
  // exponents whose distance from 0 is 24, 126, 127, 149 or 150, around the places where an addend
  // stops contributing.
  std::vector<floatexp> v = {
    floatexp(1.0 - std::ldexp(1.0, -30), 0), floatexp(-(1.0 - std::ldexp(1.0, -30)), 7),
    floatexp(0.5f, EMAX - 1), floatexp(-0.99999994f, EMAX - 1), floatexp(0.5f, EMIN + 1), floatexp(-0.75f, EMIN + 1),
    floatexp(0.5f, 0), floatexp(0.99999994f, 0), floatexp(-0.5f, 1), floatexp(0.75f, -1), floatexp(0.5f, -24), floatexp(0.5f, 24),
    floatexp(0.5f, -126), floatexp(-0.5f, -127), floatexp(0.5f, -149), floatexp(0.75f, -150),
  };
  // Sixteen ordinary values give the special ones partners of similar size. Otherwise most sums
  // would simply return the larger operand.
  for (int i = 0; i < 16; ++i)
  {
    v.push_back(g.any(-40, 40));
  }
  mp a(24), b(24), want(24);
  for (const floatexp &x : v)
  {
    // Every ordered pair is tried, each value with itself included. x - x must give +0, since that
    // is what MPFR returns when rounding to nearest and matches compares the sign.
    for (const floatexp &y : v)
    {
      to_mpfr(a.x, x);
      to_mpfr(b.x, y);
      mpfr_add(want.x, a.x, b.x, MPFR_RNDN);
      EXPECT_TRUE(matches(x + y, want.x)) << x.val << "," << x.exp << " + " << y.val << "," << y.exp;
      mpfr_sub(want.x, a.x, b.x, MPFR_RNDN);
      EXPECT_TRUE(matches(x - y, want.x)) << x.val << "," << x.exp << " - " << y.val << "," << y.exp;
      mpfr_mul(want.x, a.x, b.x, MPFR_RNDN);
      EXPECT_TRUE(matches(x * y, want.x)) << x.val << "," << x.exp << " * " << y.val << "," << y.exp;
      mpfr_div(want.x, a.x, b.x, MPFR_RNDN);
      EXPECT_TRUE(matches(x / y, want.x)) << x.val << "," << x.exp << " / " << y.val << "," << y.exp;
    }
  }
}

TEST(FloatexpArith, SpecialValues)
{
  const floatexp pinf(INF), ninf(-INF), nan(NaN), pz(0.0f), nz(-0.0f), one(1.0f), two(2.0f);
  struct row
  {
    const char *what;
    floatexp got;
    float val;
    exponent exp;
  };
  // In the two sqr rows, 0.5 * 0.5 is 0.25 and costs one exponent step. 2 * 4194305 - 1 = 8388609
  // lies past EMAX, and 2 * -4194304 - 1 = -8388609 lies below EMIN. The rows adding a zero rely
  // on its exponent being the lowest of all, so the other operand comes back unchanged even at
  // -3000000.
  const std::vector<row> rows = {
    {"inf + -inf", pinf + ninf, NaN, EMIN},
    {"inf - inf", pinf - pinf, NaN, EMIN},
    {"inf + 1", pinf + one, INF, EMAX},
    {"1 - inf", one - pinf, -INF, EMAX},
    {"NaN + 1", nan + one, NaN, EMIN},
    {"1 + NaN", one + nan, NaN, EMIN},
    {"x + (-x) is +0", two + (-two), 0.0f, EMIN},
    {"-x + x is +0", -two + two, 0.0f, EMIN},
    {"0.5 + 0.5*2^-200", floatexp(0.5f, 0) + floatexp(0.5f, -200), 0.5f, 0},
    {"0 + x", pz + floatexp(-0.75f, -3000000), -0.75f, -3000000},
    {"x + -0", floatexp(0.75f, 3000000) + nz, 0.75f, 3000000},
    {"-0 + -0", nz + nz, -0.0f, EMIN},
    {"0 * inf", pz * pinf, NaN, EMIN},
    {"-1 * inf", -one * pinf, -INF, EMAX},
    {"-0 * 2", nz * two, -0.0f, EMIN},
    {"0 / 0", pz / pz, NaN, EMIN},
    {"1 / 0", one / pz, INF, EMAX},
    {"1 / -0", one / nz, -INF, EMAX},
    {"1 / inf", one / pinf, 0.0f, EMIN},
    {"inf / inf", pinf / ninf, NaN, EMIN},
    {"sqr(-inf)", sqr(ninf), INF, EMAX},
    {"sqr(-0)", sqr(nz), 0.0f, EMIN},
    {"sqr of a large value", sqr(floatexp(0.5f, 4194305)), INF, EMAX},
    {"sqr of a small value", sqr(floatexp(0.5f, -4194304)), 0.0f, EMIN},
    {"-(+0)", -pz, -0.0f, EMIN},
    {"abs(-inf)", abs(ninf), INF, EMAX},
    {"abs of significand -1", abs(floatexp(-(1.0 - std::ldexp(1.0, -30)))), 0.5f, 1},
  };
  for (const auto &r : rows)
  {
    EXPECT_TRUE(same_fields(r.got, r.val, r.exp)) << r.what;
  }
}

// Addition treats its operands differently, keeping the one with the larger exponent and scaling
// the other. Swapping them must still give the same fields.
TEST(FloatexpArith, AdditionCommutes)
{
  gen g;
  for (int i = 0; i < 5000; ++i)
  {
    const floatexp x = g.any();
    const floatexp y(g.significand(), g.near(x.exp));
    const floatexp s = x + y, t = y + x;
    // Bits are compared so that a zero whose sign depended on the operand order would be noticed.
    EXPECT_EQ(bits(s.val), bits(t.val));
    EXPECT_EQ(s.exp, t.exp);
  }
}

TEST(FloatexpArith, ScalingAndShifts)
{
  const floatexp x(-0.75f, 100);
  struct row
  {
    const char *what;
    floatexp got;
    float val;
    exponent exp;
  };
  // Results start from exponent 100: shifting by 8388600 gives 8388700, past EMAX, while 8388000
  // gives 8388100, still in range. Shifting right by INT32_MIN cannot be done by negating the
  // count in 32 bits, because its negative does not fit, and the expected result is -inf.
  const std::vector<row> rows = {
    {"ldexp up", ldexp(x, 50), -0.75f, 150},
    {"<< down", x << -50, -0.75f, 50},
    {">> down", x >> 50, -0.75f, 50},
    {">> negative", x >> -8388600, -INF, EMAX},
    {">> negative, in range", x >> -8388000, -0.75f, 8388100},
    {"ldexp to the top", ldexp(floatexp(0.5f, 0), 8388607), 0.5f, 8388607},
    {"ldexp past the top", ldexp(floatexp(0.5f, 1), 8388607), INF, EMAX},
    {"ldexp by INT32_MAX", ldexp(x, INT32_MAX), -INF, EMAX},
    {"ldexp by INT32_MIN", ldexp(x, INT32_MIN), -0.0f, EMIN},
    {">> INT32_MIN", x >> INT32_MIN, -INF, EMAX},
    {"zero stays", ldexp(floatexp(0.0f), 5000), 0.0f, EMIN},
    {"inf stays", ldexp(floatexp(-INF), -5000), -INF, EMAX},
    {"NaN stays", floatexp(NaN) << 7, NaN, EMIN},
    {"significand 1 renormalises", ldexp(floatexp(1.0 - std::ldexp(1.0, -30)), 3), 0.5f, 4},
  };
  for (const auto &r : rows)
  {
    EXPECT_TRUE(same_fields(r.got, r.val, r.exp)) << r.what;
  }
  floatexp y(0.5f, 10);
  y >>= 3;
  EXPECT_TRUE(same_fields(y, 0.5f, 7));
  y <<= 5;
  EXPECT_TRUE(same_fields(y, 0.5f, 12));
}

TEST(FloatexpArith, MixedOperandsConvert)
{
  // 3 and the small operands below all give results that are exact in single precision, so plain
  // equality is the right test.
  const floatexp x(3);
  // a double operand must not be truncated through an integer overload
  EXPECT_EQ(double(x + 0.5), 3.5);
  EXPECT_EQ(double(0.5 - x), -2.5);
  EXPECT_EQ(double(x * 0.5f), 1.5);
  EXPECT_EQ(double(2.5 * x), 7.5);
  EXPECT_EQ(double(x * 2), 6.0);
  EXPECT_EQ(double(x * 2L), 6.0);
  EXPECT_EQ(double(x * 2LL), 6.0);
  EXPECT_EQ(double(2 * x), 6.0);
  EXPECT_EQ(double(x / 2), 1.5);
  EXPECT_EQ(double(x / 2L), 1.5);
  EXPECT_EQ(double(x / 2LL), 1.5);
  EXPECT_EQ(double(x / 0.5f), 6.0);
  EXPECT_EQ(double(x / 0.25), 12.0);
  EXPECT_EQ(double(3.0f / x), 1.0);
  EXPECT_EQ(double(6.0 / x), 2.0);
  EXPECT_EQ(double(6 / x), 2.0);
  EXPECT_EQ(double(6L / x), 2.0);
  EXPECT_EQ(double(6LL / x), 2.0);
  EXPECT_EQ(double(x + 1), 4.0);
  EXPECT_EQ(double(1 - x), -2.0);
  EXPECT_EQ(double(1.0f - x), -2.0);
  EXPECT_TRUE(x > 2);
  EXPECT_FALSE(x > 3);
  EXPECT_TRUE(x >= 3);
  EXPECT_FALSE(x >= 4);
  EXPECT_TRUE(x > 2.5);
  // integers beyond 2^24 go through single precision first
  EXPECT_TRUE(floatexp(1) * 16777217 == floatexp(16777216));
  // The running values are 1.5, 3, 6, 3, 12, 12.25 and 13.25, each exact, so a wrong conversion in
  // any one of the steps shows in the final number.
  floatexp y(1.5f);
  y *= 2;
  y *= 2.0f;
  y *= 0.5;
  y *= floatexp(4);
  y += 0.25;
  y += floatexp(1);
  EXPECT_EQ(double(y), 13.25);
}

TEST(FloatexpCompare, TableOfCases)
{
  const floatexp one_unnorm(1.0 - std::ldexp(1.0, -30), 4); // (1, 4)
  EXPECT_TRUE(same_fields(one_unnorm, 1.0f, 4));
  struct row
  {
    const char *what;
    floatexp a, b;
    int c;
  };
  // (1, 4) and (0.5, 5) are both 16, yet the first is expected to order below the second: the
  // exponents are compared before the significands. Ordering by value therefore holds only for
  // normalised operands. With negative signs a larger exponent means a smaller number, so those
  // rows reverse.
  const std::vector<row> rows = {
    {"(1,4) vs (0.5,5)", one_unnorm, floatexp(0.5f, 5), -1},
    {"(0.5,5) vs (1,4)", floatexp(0.5f, 5), one_unnorm, 1},
    {"+0 vs -0", floatexp(0.0f), floatexp(-0.0f), 0},
    {"0 vs negative tiny", floatexp(0.0f), floatexp(-0.5f, EMIN + 1), 1},
    {"negative vs 0", floatexp(-0.5f, 100), floatexp(0.0f), -1},
    {"0 vs positive tiny", floatexp(-0.0f), floatexp(0.5f, EMIN + 1), -1},
    {"larger exponent positive", floatexp(0.5f, 10), floatexp(0.99f, 9), 1},
    {"larger exponent negative", floatexp(-0.5f, 10), floatexp(-0.99f, 9), -1},
    {"same exponent positive", floatexp(0.6f, 3), floatexp(0.7f, 3), -1},
    {"same exponent negative", floatexp(-0.6f, 3), floatexp(-0.7f, 3), 1},
    {"equal", floatexp(-0.6f, 3), floatexp(-0.6f, 3), 0},
    {"inf vs huge", floatexp(INF), floatexp(0.99f, EMAX - 1), 1},
    {"-inf vs -huge", floatexp(-INF), floatexp(-0.99f, EMAX - 1), -1},
    {"-inf vs 0", floatexp(-INF), floatexp(0.0f), -1},
  };
  for (const auto &r : rows)
  {
    EXPECT_EQ(cmp(r.a, r.b), r.c) << r.what;
    // The relational operators must agree with cmp on every row, including the two for the value
    // 16 in different forms.
    EXPECT_EQ(r.a < r.b, r.c < 0) << r.what;
    EXPECT_EQ(r.a <= r.b, r.c <= 0) << r.what;
    EXPECT_EQ(r.a > r.b, r.c > 0) << r.what;
    EXPECT_EQ(r.a >= r.b, r.c >= 0) << r.what;
  }
  EXPECT_TRUE(floatexp(0.0f) == floatexp(-0.0f));
  EXPECT_FALSE(floatexp(0.0f) != floatexp(-0.0f));
  const floatexp nan(NaN);
  // NaN is unordered, so every relation is false on either side and against itself. The last two
  // checks repeat this with an integer zero, which has to be converted first.
  for (const floatexp &o : {nan, floatexp(0.0f), floatexp(1.0f), floatexp(-INF)})
  {
    EXPECT_FALSE(nan < o);
    EXPECT_FALSE(nan <= o);
    EXPECT_FALSE(nan > o);
    EXPECT_FALSE(nan >= o);
    EXPECT_FALSE(o < nan);
    EXPECT_FALSE(o <= nan);
    EXPECT_FALSE(o > nan);
    EXPECT_FALSE(o >= nan);
    EXPECT_FALSE(nan == o);
    EXPECT_FALSE(nan > 0);
    EXPECT_FALSE(nan >= 0);
  }
  EXPECT_TRUE(isinf(floatexp(-INF)));
  EXPECT_FALSE(isinf(floatexp(NaN)));
  EXPECT_FALSE(isinf(floatexp(0.5f, EMAX - 1)));
}

TEST(FloatexpCompare, RandomOrderMatchesMpfr)
{
  gen g;
  mp a(24), b(24);
  for (int i = 0; i < 20000; ++i)
  {
    const floatexp x = g.any();
    // Even rounds reuse the significand of x, with the same sign when i & 2 is set and the
    // opposite sign otherwise. When near returns an unchanged exponent this produces exact
    // equality or a pure sign difference, which independent draws would almost never hit.
    const floatexp y = (i & 1) ? floatexp(g.significand(), g.near(x.exp)) : floatexp(i & 2 ? x.val : -x.val, g.near(x.exp));
    to_mpfr(a.x, x);
    to_mpfr(b.x, y);
    const int want = mpfr_cmp(a.x, b.x);
    // mpfr_cmp promises only the sign of its result, so it is reduced to -1, 0 or 1 before the
    // comparison.
    ASSERT_EQ(cmp(x, y), (want > 0) - (want < 0)) << x.val << "," << x.exp << " vs " << y.val << "," << y.exp;
  }
}

TEST(FloatexpCompare, GenericHelpers)
{
  EXPECT_EQ(sgn(-2.5), -1);
  EXPECT_EQ(sgn(0.0f), 0);
  EXPECT_EQ(sgn(7L), 1);
  EXPECT_EQ(sgn(-0.0L), 0);
  EXPECT_EQ(cmp(1, 2), -1);
  EXPECT_EQ(cmp(2.0, 2.0), 0);
  EXPECT_EQ(cmp(3.0f, 2.0f), 1);
  EXPECT_EQ(sgn(floatexp(-0.5f, 1000000)), -1);
  EXPECT_EQ(sgn(floatexp(0.5f, -1000000)), 1);
  EXPECT_EQ(sgn(floatexp(-0.0f)), 0);
  // NaN is neither above nor below zero, and the expected answer is 0, the same as for a zero. A
  // caller cannot tell the two apart by sgn alone.
  EXPECT_EQ(sgn(floatexp(NaN)), 0);
}

TEST(FloatexpFunctions, SqrtCases)
{
  struct row
  {
    const char *what;
    floatexp got;
    float val;
    exponent exp;
  };
  // An odd exponent cannot simply be halved. (0.5, -3) is 2^-4, whose root 2^-2 is (0.5, -1), and
  // (0.5, -8388607) is 2^-8388608, whose root 2^-4194304 is (0.5, -4194303). In the last row 0.75
  // and 1 give 1.25, stored as 0.625 with the exponent one higher.
  const std::vector<row> rows = {
    {"sqrt 4", sqrt(floatexp(4)), 0.5f, 2},
    {"sqrt (0.5,-3)", sqrt(floatexp(0.5f, -3)), 0.5f, -1},
    {"sqrt (0.5,-8388607)", sqrt(floatexp(0.5f, -8388607)), 0.5f, -4194303},
    {"sqrt +0", sqrt(floatexp(0.0f)), 0.0f, EMIN},
    {"sqrt -0", sqrt(floatexp(-0.0f)), -0.0f, EMIN},
    {"sqrt inf", sqrt(floatexp(INF)), INF, EMAX},
    {"sqrt -inf", sqrt(floatexp(-INF)), NaN, EMIN},
    {"sqrt -1", sqrt(floatexp(-1)), NaN, EMIN},
    {"sqrt NaN", sqrt(floatexp(NaN)), NaN, EMIN},
    {"hypot 3 4", hypot(floatexp(3), floatexp(-4)), 0.625f, 3},
    {"hypot huge", hypot(floatexp(0.75f, 3000000), floatexp(-1.0f, 3000000)), 0.625f, 3000001},
  };
  for (const auto &r : rows)
  {
    EXPECT_TRUE(same_fields(r.got, r.val, r.exp)) << r.what;
  }
}

TEST(FloatexpFunctions, ExpCases)
{
  struct row
  {
    const char *what;
    floatexp got;
    float val;
    exponent exp;
  };
  // The largest finite result is reached near 8388607 * ln 2, about 5.8 million, so 2^30 is far
  // above it and -2^59 far below its negative. The tiny argument is about -5e-17, too small to
  // move 1 in 24 bits.
  const std::vector<row> rows = {
    {"exp 0", exp(floatexp(0.0f)), 0.5f, 1},
    {"exp -0", exp(floatexp(-0.0f)), 0.5f, 1},
    {"exp NaN", exp(floatexp(NaN)), 0.5f, 1},
    {"exp tiny", exp(floatexp(-0.9f, -54)), 0.5f, 1},
    {"exp (0.5,61)", exp(floatexp(0.5f, 61)), INF, EMAX},
    {"exp (-0.5,61)", exp(floatexp(-0.5f, 61)), 0.0f, EMIN},
    {"exp inf", exp(floatexp(INF)), INF, EMAX},
    {"exp -inf", exp(floatexp(-INF)), 0.0f, EMIN},
    {"exp -2^59 underflows", exp(floatexp(-0.5f, 60)), 0.0f, EMIN},
    {"exp 2^30 overflows", exp(floatexp(0.5f, 31)), INF, EMAX},
  };
  for (const auto &r : rows)
  {
    EXPECT_TRUE(same_fields(r.got, r.val, r.exp)) << r.what;
  }

  // exp of 1000 = (e^0.9765625)^(2^10): the single-precision exponential
  // squared ten times, each square rounded to 24 bits
  mp t(24), hi(200), got(64);
  // 1000 / 1024 is exactly 0.9765625, so ten squarings bring the exponential back to the argument
  // 1000.
  mpfr_set_d(hi.x, 0.9765625, MPFR_RNDN);
  mpfr_exp(t.x, hi.x, MPFR_RNDN);
  // A precondition for the bit-exact check below: a different starting float would be squared ten
  // times and end at a different result without any error in exp itself.
  ASSERT_EQ(mpfr_get_flt(t.x, MPFR_RNDN), std::exp(0.9765625f)) << "the C library's expf is not correctly rounded here";
  for (int i = 0; i < 10; ++i)
  {
    // t has 24 bits, so each squaring rounds exactly where a float multiplication does.
    mpfr_sqr(t.x, t.x, MPFR_RNDN);
  }
  const floatexp e1000 = exp(floatexp(1000));
  EXPECT_TRUE(matches(e1000, t.x));
  // and it is e^1000 to within the error that ten squarings allow
  mpfr_set_ui(hi.x, 1000, MPFR_RNDN);
  mpfr_exp(hi.x, hi.x, MPFR_RNDN);
  to_mpfr(got.x, e1000);
  mp rel(200);
  mpfr_div(rel.x, got.x, hi.x, MPFR_RNDN);
  // Each squaring doubles the relative error and adds up to 2^-24. Starting from 2^-24, ten steps
  // give at most about 2047 * 2^-24, just under the 1024 * 2^-23 allowed, which is roughly 1.2e-4.
  EXPECT_NEAR(mpfr_get_d(rel.x, MPFR_RNDN), 1.0, 1024 * std::ldexp(1.0, -23));
}

TEST(FloatexpFunctions, ElementaryNearMpfr)
{
  gen g;
  mp x(200), want(200), got(200), diff(200);
  // Reads want through the capture, so the reference value has to be computed before each call. It
  // also overwrites got and diff.
  auto rel_err = [&](const floatexp &r) {
    to_mpfr(got.x, r);
    mpfr_sub(diff.x, got.x, want.x, MPFR_RNDN);
    mpfr_div(diff.x, diff.x, want.x, MPFR_RNDN);
    return std::fabs(mpfr_get_d(diff.x, MPFR_RNDN));
  };
  for (int i = 0; i < 2000; ++i)
  {
    // exp over the directly computed range
    const floatexp a = g.any(-53, 6);
    to_mpfr(x.x, a);
    mpfr_exp(want.x, x.x, MPFR_RNDN);
    // A correctly rounded result is off by at most 2^-24 relative to the exact one. The factor
    // 1.001 leaves a little room for a math library that just misses.
    EXPECT_LE(rel_err(exp(a)), std::ldexp(1.0, -24) * 1.001) << "exp " << a.val << "," << a.exp;
    // sin and cos of moderate arguments
    const floatexp s = g.any(-60, 3);
    to_mpfr(x.x, s);
    mpfr_sin(want.x, x.x, MPFR_RNDN);
    EXPECT_LE(rel_err(sin(s)), std::ldexp(1.0, -24) * 1.001) << "sin " << s.val << "," << s.exp;
    mpfr_cos(want.x, x.x, MPFR_RNDN);
    // x.x still holds s from the sine check, so sine and cosine are judged at the same argument.
    EXPECT_LE(rel_err(cos(s)), std::ldexp(1.0, -24) * 1.001) << "cos " << s.val << "," << s.exp;
    // log of any positive value: absolute error from the single-precision
    // logarithm of the significand, relative error from the final rounding
    const floatexp l = abs(g.any());
    to_mpfr(x.x, l);
    mpfr_log(want.x, x.x, MPFR_RNDN);
    to_mpfr(got.x, log(l));
    mpfr_sub(diff.x, got.x, want.x, MPFR_RNDN);
    // A purely relative bound would fail near 1, where the logarithm approaches 0. At the far ends
    // the logarithm is about 5.8 million and the relative term grows to about 0.35.
    EXPECT_LE(std::fabs(mpfr_get_d(diff.x, MPFR_RNDN)), 1.2e-7 + std::fabs(mpfr_get_d(want.x, MPFR_RNDN)) * std::ldexp(1.0, -24)) << "log " << l.val << "," << l.exp;
  }
}

TEST(FloatexpFunctions, SinCosLogCases)
{
  struct row
  {
    const char *what;
    floatexp got;
    float val;
    exponent exp;
  };
  // 2^-2001 is below the smallest double, so the tiny sine rows fail if the argument goes through
  // a machine type and becomes zero. At the other end, (-0.5, 1023) already converts to an
  // infinite double, in line with the conversion test, and the expected cosine is NaN.
  const std::vector<row> rows = {
    {"sin tiny is unchanged", sin(floatexp(0.5f, -2000)), 0.5f, -2000},
    {"sin -tiny is unchanged", sin(floatexp(-0.75f, -1000000)), -0.75f, -1000000},
    {"sin -0", sin(floatexp(-0.0f)), -0.0f, EMIN},
    {"cos tiny is 1", cos(floatexp(0.5f, -2000)), 0.5f, 1},
    {"cos 0", cos(floatexp(0.0f)), 0.5f, 1},
    {"sin huge", sin(floatexp(0.5f, 2000)), NaN, EMIN},
    {"cos huge", cos(floatexp(-0.5f, 1023)), NaN, EMIN},
    {"sin inf", sin(floatexp(INF)), NaN, EMIN},
    {"cos NaN", cos(floatexp(NaN)), NaN, EMIN},
    {"log 0", log(floatexp(0.0f)), -INF, EMAX},
    {"log inf", log(floatexp(INF)), INF, EMAX},
    {"log -1", log(floatexp(-1)), NaN, EMIN},
    {"log NaN", log(floatexp(NaN)), NaN, EMIN},
  };
  for (const auto &r : rows)
  {
    EXPECT_TRUE(same_fields(r.got, r.val, r.exp)) << r.what;
  }
}

TEST(FloatexpFunctions, E10)
{
  // e10(1, 10000) approximates 10^10000, the period-detection bound
  const floatexp b = e10(1.0f, 10000);
  mp want(200), got(200);
  mpfr_ui_pow_ui(want.x, 10, 10000, MPFR_RNDN);
  to_mpfr(got.x, b);
  // 10^10000 is far outside double, so the ratio is formed in MPFR and only this number close to 1
  // is converted.
  mpfr_div(got.x, got.x, want.x, MPFR_RNDN);
  EXPECT_NEAR(mpfr_get_d(got.x, MPFR_RNDN), 1.0, 0.01);
  const floatexp c = e10(2.5f, -3);
  EXPECT_NEAR(double(c), 0.0025, 0.0025 * 1e-6);
  EXPECT_TRUE(same_fields(e10(1.0f, 0), 0.5f, 1));
}

TEST(FloatexpText, TableOfCases)
{
  struct row
  {
    floatexp x;
    const char *text;
  };
  // The text is close to the value but not the nearest decimal: 1024 is expected as 1.0239999e3.
  // These strings pin the current digits, so a more accurate conversion to text would need new
  // expectations. Both zeros print without a sign.
  const std::vector<row> rows = {
    {floatexp(1), "1.0000000e0"},
    {floatexp(1024), "1.0239999e3"},
    {floatexp(1 << 22), "4.1943021e6"},
    {floatexp(-2.5), "-2.5000000e0"},
    {floatexp(0.0f), "0.0000000e0"},
    {floatexp(-0.0f), "0.0000000e0"},
    {floatexp(NaN), "nan"},
    {floatexp(INF), "+inf"},
    {floatexp(-INF), "-inf"},
  };
  for (const auto &r : rows)
  {
    std::ostringstream s;
    s << r.x;
    EXPECT_EQ(s.str(), r.text);
  }
}

TEST(FloatexpText, StreamStateAndLocale)
{
  std::ostringstream s;
  s << floatexp(1) << " " << 0.25;
  // The 0.25 shows that printing a floatexp leaves fixed notation with seven decimals set on the
  // stream. Later numbers on the same stream are affected.
  EXPECT_EQ(s.str(), "1.0000000e0 0.2500000");
  // a locale with a decimal comma and digit grouping changes nothing
  std::ostringstream t;
  // The locale takes ownership of the facet and deletes it, so the bare new needs no matching
  // delete.
  t.imbue(std::locale(std::locale::classic(), new comma));
  t << floatexp(-2.5) << " " << floatexp(1 << 22) << " " << floatexp(INF);
  EXPECT_EQ(t.str(), "-2.5000000e0 4.1943021e6 +inf");
}

// reading the text back through an arbitrary-precision parse gives a value
// close to the original, within the single-precision error of lf
TEST(FloatexpText, ReadsBackClosely)
{
  gen g;
  mp x(200), y(200);
  for (int i = 0; i < 2000; ++i)
  {
    const floatexp a = g.any(-300000, 300000);
    std::ostringstream s;
    s.imbue(std::locale(std::locale::classic(), new comma));
    s << a;
    // The shape is checked before parsing, so a comma or a group separator is reported as a
    // formatting error and not as a wrong value.
    ASSERT_TRUE(plain_shape(s.str())) << s.str();
    ASSERT_EQ(mpfr_set_str(y.x, s.str().c_str(), 10, MPFR_RNDN), 0) << s.str();
    to_mpfr(x.x, a);
    mpfr_div(y.x, y.x, x.x, MPFR_RNDN);
    // The decimal logarithm of the operand rounded to single precision. Its spacing determines how
    // much accuracy the text can have.
    const float lf = float(double(std::log10(std::fabs(a.val))) + a.exp * 0.3010299956639812);
    // The spacing grows with the exponent: near 300000 the logarithm is about 90309, where
    // neighbouring floats are 2^-7 apart.
    const double ulp = std::nextafter(std::fabs(lf), INF) - std::fabs(lf);
    // An error d in a base-10 logarithm becomes a relative error of about ln 10 * d in the value.
    // With a spacing of 2^-7 the bound is about 0.018, and for small exponents the constant terms
    // matter more.
    const double bound = std::log(10.0) * (ulp + 1e-7) + 2e-7;
    EXPECT_NEAR(mpfr_get_d(y.x, MPFR_RNDN), 1.0, bound) << s.str();
  }
}

// The inline fast paths (the normaliser by the float's bits, the addition's
// power-of-two scaling) checked bit for bit against a plain model built on
// frexp and ldexp, over every kind of field pattern: normalised values,
// raw unnormalised significands, subnormals, zeros, infinities, NaNs and
// exponents at and beyond the ends of the range.
namespace
{
namespace model
{
// Stores the pair as given, without normalising, so the tests can build field patterns that the
// constructor would never leave behind.
floatexp fields(float v, int64_t e)
{
  floatexp r;
  r.val = v;
  r.exp = exponent(e);
  return r;
}

// The reference normaliser. It is slow but simple, and the constructor's bit-level path is
// required to agree with it on every input tried.
floatexp make(float v, int64_t e)
{
  if (v == 0.0f || std::isnan(v)) return fields(v, EMIN);
  if (std::isinf(v)) return fields(v, EMAX);
  int k = 0;
  // frexp handles subnormals as well: 2^-149 gives 0.5 with k = -148, so no separate case is
  // needed.
  const float f = std::frexp(v, &k);
  // Added in 64 bits because e may lie at an end of the 32-bit range, where a further step would
  // overflow.
  const int64_t E = int64_t(k) + e;
  const float zero = 0.0f;
  // Dividing by zero gives an infinity and, on the next line, multiplying by zero gives a zero,
  // each with the sign of f.
  if (E >= EMAX) return fields(f / zero, EMAX);
  if (E <= EMIN) return fields(f * zero, EMIN);
  return fields(f, E);
}

floatexp make_wide(double v, exponent e)
{
  if (v == 0.0 || std::isnan(v)) return fields(float(v), EMIN);
  if (std::isinf(v)) return fields(float(v), EMAX);
  int k = 0;
  // The significand is split off in double and only then narrowed, without normalising again. A
  // value such as 1 - 2^-30 therefore stays as (1, 0), just as the constructor is expected to
  // leave it.
  const float f = float(std::frexp(v, &k));
  const int64_t E = int64_t(k) + e;
  const float zero = 0.0f;
  if (E >= EMAX) return fields(f / zero, EMAX);
  if (E <= EMIN) return fields(f * zero, EMIN);
  return fields(f, E);
}

float to_float(const floatexp &a)
{
  const float zero = 0.0f;
  // The cut-off at 126 on either side is part of the behaviour being modelled. An exponent of -127
  // gives a zero although a float could still hold such a number as a subnormal, and plain ldexp
  // would differ here.
  if (a.exp < -126) return a.val * zero;
  if (a.exp > 126) return a.val / zero;
  return std::ldexp(a.val, a.exp);
}

floatexp add(const floatexp &a, const floatexp &b)
{
  // On equal exponents b is kept and a is scaled by 2^0, so the choice does not affect the sum.
  const floatexp &kept = a.exp > b.exp ? a : b;
  const floatexp &aligned = a.exp > b.exp ? b : a;
  // The smaller operand is first normalised relative to the kept exponent and then turned into a
  // float, so the cut-off applies to its normalised exponent. For (0.75, 10) + (0.5, 8) the
  // contribution is 0.125 and the sum 0.875 * 2^10, that is 768 + 128 = 896.
  const float contribution = to_float(make(aligned.val, int64_t(aligned.exp) - int64_t(kept.exp)));
  return make(kept.val + contribution, kept.exp);
}
} // namespace model

// bit for bit; NaNs need only agree on being NaN
::testing::AssertionResult identical(const floatexp &got, const floatexp &want)
{
  // Comparing all bytes at once covers the sign of zero and both fields. It relies on the struct
  // having no padding, which the layout test checks.
  const bool same = (std::isnan(got.val) && std::isnan(want.val)) ? got.exp == want.exp
                                                                   : std::memcmp(&got, &want, sizeof(got)) == 0;
  if (same) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got (" << std::hexfloat << got.val << " [0x" << std::hex << bits(got.val)
                                       << std::dec << "], " << got.exp << "), model (" << want.val << " [0x" << std::hex
                                       << bits(want.val) << std::dec << "], " << want.exp << ")" << std::defaultfloat;
}

float from_bits(uint32_t u)
{
  float f;
  std::memcpy(&f, &u, sizeof(f));
  return f;
}

// significands worth trying: every subnormal boundary, the ends of the
// normal range, the normalised range and its neighbours, specials
std::vector<float> edge_significands()
{
  std::vector<float> v;
  const uint32_t words[] = {
    0x00000000u, 0x00000001u, 0x00000002u, 0x00000003u, 0x003FFFFFu, 0x00400000u, 0x00400001u, 0x007FFFFFu,
    0x00800000u, 0x00800001u, 0x00FFFFFFu, 0x01000000u, 0x3EFFFFFFu, 0x3F000000u, 0x3F000001u, 0x3F400000u,
    0x3F7FFFFFu, 0x3F800000u, 0x3F800001u, 0x3FC00000u, 0x40000000u, 0x4B000000u, 0x7E7FFFFFu, 0x7E800000u,
    0x7EFFFFFFu, 0x7F000000u, 0x7F7FFFFFu, 0x7F800000u, 0x7F800001u, 0x7FC00000u, 0x7FFFFFFFu, 0x2F800000u,
  };
  for (uint32_t w : words)
  {
    v.push_back(from_bits(w));
    // Each word is added again with the sign bit set, so both signs are covered.
    v.push_back(from_bits(w | 0x80000000u));
  }
  // 2^k and 2^k - 2^-149 for every subnormal power
  for (int k = 0; k <= 23; ++k)
  {
    // k = 0 gives the smallest subnormal and k = 23 the smallest normal number. One less than each
    // gives zero at k = 0 and the largest subnormal at k = 23.
    v.push_back(from_bits(1u << k));
    v.push_back(from_bits((1u << k) - 1u));
    v.push_back(-from_bits(1u << k));
  }
  return v;
}

std::vector<int64_t> edge_exponents()
{
  // The list deliberately goes past both reserved exponents and out to the ends of int32, where
  // exponent sums and differences need more than 32 bits. Every entry still fits int32, so the
  // later cast loses nothing.
  std::vector<int64_t> e = {INT32_MIN, INT32_MIN + 1, EMIN - 200, EMIN - 2, EMIN - 1, EMIN, EMIN + 1, EMIN + 2,
                            EMIN + 150, -1000, -300, -254, -253, -152, -151, -150, -149, -148, -128, -127, -126,
                            -125, -24, -2, -1, 0, 1, 2, 24, 125, 126, 127, 128, 129, 254, 1000, EMAX - 200,
                            EMAX - 2, EMAX - 1, EMAX, EMAX + 1, EMAX + 2, INT32_MAX - 1, INT32_MAX};
  return e;
}

// a random field pattern: raw words, normalised values, or edges
floatexp random_fields(std::mt19937_64 &rng, const std::vector<float> &sig, const std::vector<int64_t> &ex)
{
  float v;
  switch (rng() % 4)
  {
    case 0: v = from_bits(uint32_t(rng())); break;
    case 1: v = sig[rng() % sig.size()]; break;
    // Keeps the random sign and fraction and sets the exponent field to 126 or 127, giving
    // magnitudes in [0.5, 1) or [1, 2). Half of all draws come here, so about half of those are
    // normalised and half are one step too large.
    default: v = from_bits((uint32_t(rng()) & 0x807FFFFFu) | ((126u + uint32_t(rng() % 2)) << 23)); break;
  }
  int64_t e;
  switch (rng() % 3)
  {
    case 0: e = ex[rng() % ex.size()]; break;
    case 1: e = int64_t(int32_t(uint32_t(rng()))); break;
    default: e = int64_t(rng() % 601) - 300; break;
  }
  // Significand and exponent are drawn independently, so a zero, infinity or NaN usually arrives
  // without its reserved exponent. The operators are compared with the model on such pairs too.
  return model::fields(v, e);
}
} // namespace

TEST(FloatexpFastPaths, ConstructorMatchesFrexpModel)
{
  const std::vector<float> sig = edge_significands();
  const std::vector<int64_t> ex = edge_exponents();
  int failures = 0;
  for (float v : sig)
  {
    for (int64_t e : ex)
    {
      const auto r = identical(floatexp(v, exponent(e)), model::make(v, exponent(e)));
      // Every mismatch is counted but only the first 19 are reported. The check of the count at
      // the end makes the test fail in any case.
      if (!r && ++failures < 20) ADD_FAILURE() << std::hexfloat << v << " " << e << ": " << r.message();
    }
  }
  // every exponent field and sign with random fractions, and fully random words
  std::mt19937_64 rng(7);
  // w runs through all 512 combinations of sign bit and 8-bit exponent field, so subnormals,
  // infinities and NaNs are reached for certain and not by chance.
  for (uint32_t w = 0; w < 512; ++w)
  {
    for (int k = 0; k < 64; ++k)
    {
      // The first two fractions are all zeros and all ones. With the top exponent field the first
      // gives infinity and the second a NaN.
      const uint32_t frac = k == 0 ? 0u : k == 1 ? 0x7FFFFFu : uint32_t(rng()) & 0x7FFFFFu;
      const float v = from_bits((w << 23) | frac);
      const int64_t e = k < 32 ? ex[rng() % ex.size()] : int64_t(int32_t(uint32_t(rng())));
      const auto r = identical(floatexp(v, exponent(e)), model::make(v, exponent(e)));
      if (!r && ++failures < 20) ADD_FAILURE() << std::hexfloat << v << " " << e << ": " << r.message();
    }
  }
  for (int i = 0; i < 200000; ++i)
  {
    const float v = from_bits(uint32_t(rng()));
    const exponent e = exponent(int64_t(rng() % 1001) - 500);
    const auto r = identical(floatexp(v, e), model::make(v, e));
    if (!r && ++failures < 20) ADD_FAILURE() << std::hexfloat << v << " " << e << ": " << r.message();
  }
  // doubles: every sign and exponent field, fractions that round to 1 or
  // to even, random words
  for (uint64_t w = 0; w < 4096; ++w)
  {
    for (int k = 0; k < 24; ++k)
    {
      // For normal doubles, the fraction of k = 2 leaves a significand of 1 - 2^-25, a tie that
      // rounds to 1, while k = 3 is one bit shorter and fits a float exactly. k = 4 is 1 + 2^-24,
      // a tie that rounds down to 1, and k = 5 is 1 + 3 * 2^-24, a tie that rounds up to 1 +
      // 2^-22.
      const uint64_t frac = k == 0 ? 0U : k == 1 ? 0xFFFFFFFFFFFFFULL : k == 2 ? 0xFFFFFF0000000ULL : k == 3 ? 0xFFFFFE0000000ULL
                          : k == 4 ? 0x0000010000000ULL : k == 5 ? 0x0000030000000ULL : k == 6 ? 1U : rng() & 0xFFFFFFFFFFFFFULL;
      const uint64_t u = (w << 52) | frac;
      double d;
      std::memcpy(&d, &u, sizeof(d));
      const exponent e = k < 12 ? exponent(ex[rng() % ex.size()]) : exponent(int64_t(rng() % 2001) - 1000);
      const auto r = identical(floatexp(d, e), model::make_wide(d, e));
      if (!r && ++failures < 20) ADD_FAILURE() << std::hexfloat << d << " " << e << ": " << r.message();
    }
  }
  EXPECT_EQ(failures, 0);
}

TEST(FloatexpFastPaths, OperationsMatchModel)
{
  const std::vector<float> sig = edge_significands();
  const std::vector<int64_t> ex = edge_exponents();
  std::mt19937_64 rng(11);
  int failures = 0;
  auto check = [&](const char *what, const floatexp &x, const floatexp &y, const floatexp &got, const floatexp &want)
  {
    const auto r = identical(got, want);
    if (!r && ++failures < 30)
    {
      ADD_FAILURE() << "(" << std::hexfloat << x.val << ", " << x.exp << ") " << what << " (" << y.val << ", " << y.exp
                    << "): " << r.message();
    }
  };
  auto all = [&](const floatexp &x, const floatexp &y)
  {
    check("+", x, y, x + y, model::add(x, y));
    // Subtraction is modelled as adding the negated and normalised operand, so x - y has to match
    // this route even for raw fields.
    check("-", x, y, x - y, model::add(x, model::make(-y.val, y.exp)));
    // The significands are multiplied as floats, which is the only rounding when the product stays
    // in the normal range. The exponents are added in 64 bits before make sees them.
    check("*", x, y, x * y, model::make(x.val * y.val, int64_t(x.exp) + int64_t(y.exp)));
    check("/", x, y, x / y, model::make(x.val / y.val, int64_t(x.exp) - int64_t(y.exp)));
  };
  auto unary = [&](const floatexp &x, exponent n)
  {
    check("neg", x, x, -x, model::make(-x.val, x.exp));
    check("abs", x, x, abs(x), model::make(std::fabs(x.val), x.exp));
    check("sqr", x, x, sqr(x), model::make(x.val * x.val, 2 * int64_t(x.exp)));
    check("ldexp", x, x, ldexp(x, n), model::make(x.val, int64_t(x.exp) + n));
    check("<<", x, x, x << n, model::make(x.val, int64_t(x.exp) + n));
    check(">>", x, x, x >> n, model::make(x.val, int64_t(x.exp) - n));
  };
  // raw pairs with random gaps, gaps around the alignment cut-off, and
  // normalised pairs as the arithmetic produces them
  for (int i = 0; i < 300000; ++i)
  {
    const floatexp x = random_fields(rng, sig, ex);
    floatexp y = random_fields(rng, sig, ex);
    switch (i % 4)
    {
      case 0: break;
      // The offset is 117 to 137 above x or 137 to 157 below it, around the exponent distance at
      // which the smaller operand stops counting. The clamp keeps the sum inside int32 when x.exp
      // is itself at an end.
      case 1: y.exp = exponent(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, int64_t(x.exp) + int64_t(rng() % 21) + 117 - 2 * (rng() % 2) * 137))); break;
      case 2: y.exp = exponent(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, int64_t(x.exp) + int64_t(rng() % 61) - 30))); break;
      // Here y goes through the constructor and is therefore normalised, like an operand that
      // earlier arithmetic produced.
      default: y = floatexp(y.val, exponent(int64_t(x.exp) + int64_t(rng() % 301) - 150)); break;
    }
    // Both orders are run, so each gap is tried with either operand as the larger one, and
    // subtraction and division are tested in both directions.
    all(x, y);
    all(y, x);
    unary(x, exponent(i % 2 ? int64_t(rng() % 401) - 200 : ex[rng() % ex.size()]));
  }
  // every pair of edge significands at every gap near the cut-off
  for (float a : sig)
  {
    for (float b : sig)
    {
      for (int gap = -130; gap <= 2; ++gap)
      {
        // Between -120 and -4 only multiples of 7 are kept. The cost grows with the square of the
        // number of significands, and the interesting changes lie near the cut-off and near equal
        // exponents.
        if (gap > -120 && gap < -4 && gap % 7) continue;
        // The base exponent of 1000 is far from both ends of the range, so a mismatch comes from
        // alignment and not from saturation.
        all(model::fields(a, 1000), model::fields(b, 1000 + gap));
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

// The four-lane operations of the derivative parts: every lane bit for bit
// as the scalar operation, over the same field patterns, with lanes mixed
// so that one lane off the common path sends all four the scalar way.
TEST(FloatexpFastPaths, FourLaneOperationsMatchScalar)
{
  const std::vector<float> sig = edge_significands();
  const std::vector<int64_t> ex = edge_exponents();
  std::mt19937_64 rng(13);
  int failures = 0;
  auto check = [&](const char *what, int lane, const floatexp &x, const floatexp &y, const floatexp &got,
                   const floatexp &want)
  {
    const auto r = identical(got, want);
    if (!r && ++failures < 30)
    {
      ADD_FAILURE() << what << " lane " << lane << " (" << std::hexfloat << x.val << ", " << x.exp << ") ("
                    << y.val << ", " << y.exp << "): " << r.message();
    }
  };
  // normalised values a few exponents apart, as the renderer makes them
  auto normal = [&](int64_t base) -> floatexp
  {
    // An exponent field of 126 puts the magnitude in [0.5, 1), so the constructor has nothing left
    // to shift.
    const uint32_t w = (uint32_t(rng()) & 0x807FFFFFu) | (126u << 23);
    switch (rng() % 8)
    {
      // One lane in eight is a signed zero in its proper form, with the reserved exponent, because
      // zeros are common among ordinary operands.
      case 0: return model::fields(from_bits(w & 0x80000000u), EMIN);
      case 1: return floatexp(from_bits(w), exponent(base + int64_t(rng() % 400) - 200));
      default: return floatexp(from_bits(w), exponent(base + int64_t(rng() % 61) - 30));
    }
  };
  for (int i = 0; i < 400000; ++i)
  {
    alignas(16) floatexp a[4], b[4], r[4];
    // In a third of the rounds the base comes from the edge list, so lanes also saturate or flush
    // to zero. Otherwise it stays within 1000 of zero.
    const int64_t base = i % 3 == 0 ? ex[rng() % ex.size()] : int64_t(rng() % 2001) - 1000;
    const int odd = int(rng() % 6); // lanes of raw field patterns: none, one, or all
    for (int k = 0; k < 4; ++k)
    {
      const bool raw = odd == 5 || (odd == 4 && k == int(rng() % 4));
      a[k] = raw ? random_fields(rng, sig, ex) : normal(base);
      // b can be raw only where a is, and then only half the time, so an unusual lane often meets
      // an ordinary partner.
      b[k] = raw && rng() % 2 ? random_fields(rng, sig, ex) : normal(base);
    }
    const floatexp_x4::x4 va = floatexp_x4::load(a), vb = floatexp_x4::load(b);
    floatexp_x4::store(r, floatexp_x4::mul(va, vb));
    // The expected lanes come from the scalar operators, which the previous test ties to the
    // model. A fault in a scalar operator should be looked for there first. The array r is reused,
    // so its lanes are checked before the next store.
    for (int k = 0; k < 4; ++k) check("*", k, a[k], b[k], r[k], a[k] * b[k]);
    floatexp_x4::store(r, floatexp_x4::add(va, vb));
    for (int k = 0; k < 4; ++k) check("+", k, a[k], b[k], r[k], a[k] + b[k]);
    floatexp_x4::store(r, floatexp_x4::sub(va, vb));
    for (int k = 0; k < 4; ++k) check("-", k, a[k], b[k], r[k], a[k] - b[k]);
    floatexp_x4::store(r, floatexp_x4::neg(va));
    for (int k = 0; k < 4; ++k) check("neg", k, a[k], a[k], r[k], -a[k]);
    // One factor is copied into all four lanes, the pattern of scaling every derivative by the
    // same value.
    floatexp_x4::store(r, floatexp_x4::mul(floatexp_x4::broadcast(b[0]), va));
    for (int k = 0; k < 4; ++k) check("broadcast *", k, b[0], a[k], r[k], b[0] * a[k]);
  }
  // every pair of edge significands at gaps around the alignment cut-off
  for (float x : sig)
  {
    for (float y : sig)
    {
      alignas(16) floatexp a[4], b[4], r[4];
      for (int gap = -130; gap <= 2; gap += 4)
      {
        for (int k = 0; k < 4; ++k)
        {
          a[k] = model::fields(x, 1000);
          // The lanes take four consecutive gaps, so a step of 4 still covers every gap from -130
          // to 5. Lanes on both sides of the cut-off can then share one call.
          b[k] = model::fields(y, 1000 + gap + k);
        }
        floatexp_x4::store(r, floatexp_x4::add(floatexp_x4::load(a), floatexp_x4::load(b)));
        for (int k = 0; k < 4; ++k) check("+", k, a[k], b[k], r[k], a[k] + b[k]);
        floatexp_x4::store(r, floatexp_x4::mul(floatexp_x4::load(a), floatexp_x4::load(b)));
        for (int k = 0; k < 4; ++k) check("*", k, a[k], b[k], r[k], a[k] * b[k]);
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

// The operators of dual<4, floatexp>, which take the derivative parts four
// at a time, part by part as the element operations of their definitions.
TEST(FloatexpFastPaths, DualPartsMatchElementOperations)
{
  const std::vector<float> sig = edge_significands();
  const std::vector<int64_t> ex = edge_exponents();
  std::mt19937_64 rng(17);
  int failures = 0;
  auto part = [&](int i) -> floatexp
  {
    // Raw patterns appear at every fifth index. The parts below use overlapping indices, so their
    // position moves from round to round: for i = 4 they land in b.x and b.dx[3] while the
    // derivatives of a are all ordinary.
    if (i % 5 == 0) return random_fields(rng, sig, ex);
    if (rng() % 6 == 0) return floatexp(0.0f);
    return floatexp(from_bits((uint32_t(rng()) & 0x807FFFFFu) | (126u << 23)), exponent(int64_t(rng() % 81) - 40));
  };
  // Checks the value and the four derivatives together and counts one failure per operation,
  // however many parts differ.
  auto same = [&](const char *what, const dual<4, floatexp> &got, const floatexp &x, const floatexp *dx)
  {
    bool ok = identical(got.x, x);
    for (int k = 0; k < 4; ++k) ok = ok && identical(got.dx[k], dx[k]);
    if (!ok && ++failures < 20) ADD_FAILURE() << what;
  };
  for (int i = 0; i < 100000; ++i)
  {
    dual<4, floatexp> a, b;
    a.x = part(i);
    b.x = part(i + 1);
    for (int k = 0; k < 4; ++k)
    {
      a.dx[k] = part(i + 2 + k);
      b.dx[k] = part(i + 3 + k);
    }
    const floatexp s = part(i + 4);
    floatexp w[4];
    // The expected derivatives are built with the scalar operators one element at a time,
    // independently of the four-lane path that the dual operator takes.
    for (int k = 0; k < 4; ++k) w[k] = a.dx[k] + b.dx[k];
    same("a + b", a + b, a.x + b.x, w);
    for (int k = 0; k < 4; ++k) w[k] = a.dx[k] - b.dx[k];
    same("a - b", a - b, a.x - b.x, w);
    for (int k = 0; k < 4; ++k) w[k] = -a.dx[k];
    same("-a", -a, -a.x, w);
    // The products get the same comparison callback, which captures the failure count by
    // reference, so a mismatch reported through it also fails the final check.
    check_dual_products(a, b, s, same);
  }
  EXPECT_EQ(failures, 0);
}
