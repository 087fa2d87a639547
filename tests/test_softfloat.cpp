// softfloat checked word for word and against MPFR models of its
// truncating integer arithmetic.

// mpreal.h (through softfloat.h) must come before any direct use of mpfr.h
#include "softfloat.h"
#include "dual.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace
{

// Runs softfloat operations on tables of edge cases and on seeded random operands, then compares
// the results with expected words. A normal value is m * 2^(b - BIAS - 32), where se holds the
// sign in bit 31 and the biased exponent b below it, so 1 is (0x40000000, 0x80000000). Operands
// come from gen or random_word. Expected values come either from MPFR, through to_mpfr and holds,
// or from the integer code in namespace model, through words. The four-lane products are compared
// with the scalar operator, which the model test covers separately.
const uint32_t BIAS = softfloat::EXPONENT_BIAS;
const double INF = std::numeric_limits<double>::infinity();
const double NaN = std::numeric_limits<double>::quiet_NaN();

// the full MPFR exponent range, wide enough for products of softfloats
const bool wide_range = [] {
  // The exponent range is a setting of the MPFR library and not of one variable, so it is widened
  // during static initialization, before any test body computes with MPFR.
  mpfr_set_emin(mpfr_get_emin_min());
  mpfr_set_emax(mpfr_get_emax_max());
  return true;
}();

// Owns one mpfr_t from construction to scope exit, so a failing ASSERT that returns early still
// frees it. Copying is deleted because two owners would clear the same limbs twice. The precision
// chosen here decides where MPFR rounds, which is how the tests below model truncation and
// rounding.
struct mp
{
  mpfr_t x;
  explicit mp(mpfr_prec_t prec = 128) { mpfr_init2(x, prec); }
  ~mp() { mpfr_clear(x); }
  mp(const mp &) = delete;
  mp &operator=(const mp &) = delete;
};

// exact value of a normal softfloat (or zero)
void to_mpfr(mpfr_t r, const softfloat &a)
{
  // A zero exponent field reads as a signed zero whatever m holds, which matches the conversion
  // table's row for the unproduced encoding (0x80000000, 5).
  const uint32_t b = biased_exponent(a);
  if (b == 0)
  {
    mpfr_set_zero(r, sign_bit(a) ? -1 : 1);
    return;
  }
  // The result is exact only if r has at least 32 bits of precision. For (0x3FFFFFFC, 0xCCCCCCCC)
  // the scale is -3 - 32 = -35, giving 0xCCCCCCCC * 2^-35, just below 0.1.
  mpfr_set_ui(r, a.m, MPFR_RNDN);
  mpfr_mul_2si(r, r, long(b) - long(BIAS) - 32, MPFR_RNDN);
  if (sign_bit(a))
  {
    mpfr_neg(r, r, MPFR_RNDN);
  }
}

void to_mpfr(mpfr_t r, const floatexp &a)
{
  // Zeros, infinities and NaNs keep the plain float value and ignore exp. Other values are val *
  // 2^exp, exact when r has at least 24 bits.
  mpfr_set_flt(r, a.val, MPFR_RNDN);
  if (std::isfinite(a.val) && a.val != 0.0f)
  {
    mpfr_mul_2si(r, r, a.exp, MPFR_RNDN);
  }
}

::testing::AssertionResult words(const softfloat &a, uint32_t se, uint32_t m)
{
  // Comparing raw words tells -0 from +0 and checks the sign and payload of a NaN, which
  // operator== could not do because a NaN is unequal to itself.
  if (a.se == se && a.m == m)
  {
    return ::testing::AssertionSuccess();
  }
  char buf[128];
  std::snprintf(buf, sizeof(buf), "got (0x%08X, 0x%08X), want (0x%08X, 0x%08X)", a.se, a.m, se, m);
  return ::testing::AssertionFailure() << buf;
}

// Exponent fields 0 and 0x7FFFFFFF are reserved for zeros and for infinities and NaNs, and a
// normal significand has its top bit set, so m / 2^32 lies in [1/2, 1).
bool normal(const softfloat &a)
{
  const uint32_t b = biased_exponent(a);
  return 0 < b && b < 0x7FFFFFFFU && (a.m >> 31) == 1U;
}

// is softfloat r exactly the value want?
::testing::AssertionResult holds(const softfloat &r, mpfr_t want)
{
  // The class check is needed besides the numeric one: to_mpfr turns an infinity into 0, because
  // its m is 0, and that would pass for a wanted zero. mpfr_equal_p ignores the sign of zero, so
  // callers that care about it use words instead.
  mp got(128);
  to_mpfr(got.x, r);
  if ((normal(r) || is_zero(r)) && mpfr_equal_p(got.x, want))
  {
    return ::testing::AssertionSuccess();
  }
  char buf[256];
  mpfr_snprintf(buf, sizeof(buf), "got (0x%08X, 0x%08X) = %.12Rg, want %.12Rg", r.se, r.m, got.x, want);
  return ::testing::AssertionFailure() << buf;
}

// Each test builds its own gen from the same fixed seed, so a failure repeats from run to run.
// Adding or removing a draw shifts all later operands of that test.
struct gen
{
  std::mt19937_64 rng{0x5F5F2026};
  softfloat any(uint32_t lo, uint32_t hi)
  {
    // The width is computed in 64 bits so that hi - lo + 1 cannot wrap to zero. With lo == hi the
    // modulus is 1 and b is exactly lo, which near relies on.
    const uint32_t b = lo + uint32_t(rng() % (uint64_t(hi) - lo + 1));
    uint32_t m = uint32_t(rng()) | 0x80000000U;
    // Three draws in eight replace the random significand: the smallest one, the largest one,
    // which provokes carries, and one with the low 8 bits clear, which already fits a 24-bit
    // float.
    switch (rng() % 8)
    {
      case 0: m = 0x80000000U; break;
      case 1: m = 0xFFFFFFFFU; break;
      case 2: m &= 0xFFFFFF00U; break;
      default: break;
    }
    return softfloat(b | ((rng() & 1) ? 0x80000000U : 0U), m);
  }
  // a partner whose biased exponent is close to a's
  softfloat near(const softfloat &a)
  {
    int64_t d;
    // The distances mix equal exponents, gaps up to 2, gaps up to 35 and gaps up to 100. The third
    // group straddles the gap of 32, beyond which a sum returns its larger operand unchanged.
    switch (rng() % 4)
    {
      case 0: d = 0; break;
      case 1: d = int64_t(rng() % 5) - 2; break;
      case 2: d = int64_t(rng() % 71) - 35; break;
      default: d = int64_t(rng() % 201) - 100; break;
    }
    int64_t b = int64_t(biased_exponent(a)) + d;
    // The signed 64-bit sum may fall below 1 or pass the largest finite field, and clamping keeps
    // the partner normal.
    b = b < 1 ? 1 : b > 0x7FFFFFFE ? 0x7FFFFFFE : b;
    softfloat r = any(uint32_t(b), uint32_t(b));
    // One partner in eight shares all but the low 8 bits of a's significand. With opposite signs
    // and near-equal exponents the leading bits then cancel, which exercises long normalizing
    // shifts.
    if (rng() % 8 == 0)
    {
      r.m = a.m ^ (uint32_t(rng()) & 0xFFU);
      r.m |= 0x80000000U;
    }
    return r;
  }
};

} // namespace

TEST(SoftfloatLayout, TwoWords)
{
  EXPECT_TRUE(wide_range);
  EXPECT_EQ(sizeof(softfloat), 8u);
  const softfloat one = softfloat::one();
  unsigned char b[8];
  std::memcpy(b, &one, 8);
  // This fixes both the member order, se before m, and little-endian bytes: 0x40000000 is stored
  // as 00 00 00 40 and 0x80000000 as 00 00 00 80. A big-endian machine would fail here.
  const unsigned char want[8] = {0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x80};
  for (int i = 0; i < 8; ++i)
  {
    EXPECT_EQ(b[i], want[i]) << "byte " << i;
  }
  EXPECT_TRUE(words(softfloat::zero(), 0, 0));
  EXPECT_EQ(softfloat::EXPONENT_BIAS, 0x3FFFFFFFU);
  EXPECT_EQ(softfloat::MANTISSA_BITS, 32);
}

TEST(SoftfloatConstruct, Words)
{
  struct row
  {
    const char *what;
    softfloat got;
    uint32_t se, m;
  };
  // Widths explain most rows. The double 0.1 has more than 32 significant bits, cut to 0xCCCCCCCC,
  // while the float has only 24 and becomes 0xCCCCCD00. The int 16777217 = 2^24 + 1 keeps its last
  // bit, as 0x80000080, which a detour through float would lose. A significand of 1 - 2^-30 rounds
  // to 1 in a float, so with exponent 3 the value is 8. The 2^16000 row needs a long double with a
  // wider exponent range than double.
  const std::vector<row> rows = {
    {"double 0.1 truncates", softfloat(0.1), 0x3FFFFFFC, 0xCCCCCCCC},
    {"float 0.1", softfloat(0.1f), 0x3FFFFFFC, 0xCCCCCD00},
    {"long double 0.1 truncates", softfloat(0.1L), 0x3FFFFFFC, 0xCCCCCCCC},
    {"1", softfloat(1.0), 0x40000000, 0x80000000},
    {"2", softfloat(2.0f), 0x40000001, 0x80000000},
    {"3", softfloat(3.0), 0x40000001, 0xC0000000},
    {"-1.5", softfloat(-1.5), 0xC0000000, 0xC0000000},
    {"double 1/3", softfloat(1.0 / 3.0), 0x3FFFFFFE, 0xAAAAAAAA},
    {"double 1e-300", softfloat(1e-300), 0x3FFFFC1B, 0xAB70FE17},
    {"smallest subnormal double", softfloat(std::ldexp(1.0, -1074)), BIAS - 1073, 0x80000000},
    {"large long double", softfloat(std::ldexp(-0.75L, 16000)), 0x80000000U | (BIAS + 16000), 0xC0000000},
    {"int 3", softfloat(3), 0x40000001, 0xC0000000},
    {"int 16777217", softfloat(16777217), BIAS + 25, 0x80000080},
    {"long -7", softfloat(-7L), 0x80000000U | (BIAS + 3), 0xE0000000},
    {"long long 2^53+1 goes through double", softfloat((1LL << 53) + 1), BIAS + 54, 0x80000000},
    {"+0", softfloat(0.0), 0, 0},
    {"-0", softfloat(-0.0f), 0x80000000, 0},
    {"int 0", softfloat(0), 0, 0},
    {"+inf", softfloat(INF), 0x7FFFFFFF, 0},
    {"-inf", softfloat(-INF), 0xFFFFFFFF, 0},
    {"NaN", softfloat(NaN), 0x7FFFFFFF, 0xFFFFFFFF},
    {"-NaN", softfloat(-NaN), 0xFFFFFFFF, 0xFFFFFFFF},
    {"floatexp 1", softfloat(floatexp(1)), 0x40000000, 0x80000000},
    {"floatexp with significand 1", softfloat(floatexp(1.0 - std::ldexp(1.0, -30), 3)), 0x40000003, 0x80000000},
    {"floatexp deep", softfloat(floatexp(-0.75f, -8000000)), 0x80000000U | (BIAS - 8000000), 0xC0000000},
    {"floatexp -0", softfloat(floatexp(-0.0f)), 0x80000000, 0},
    {"floatexp -inf", softfloat(floatexp(-std::numeric_limits<float>::infinity())), 0xFFFFFFFF, 0},
    {"floatexp NaN", softfloat(floatexp(std::numeric_limits<float>::quiet_NaN())), 0x7FFFFFFF, 0xFFFFFFFF},
    {"raw words", softfloat(0x12345678U, 0x9ABCDEF0U), 0x12345678, 0x9ABCDEF0},
  };
  for (const auto &r : rows)
  {
    EXPECT_TRUE(words(r.got, r.se, r.m)) << r.what;
  }
}

// from double: the significand truncated to 32 bits
TEST(SoftfloatConstruct, DoubleTruncatesLikeMpfr)
{
  std::mt19937_64 rng(7);
  mp want(32);
  for (int i = 0; i < 20000; ++i)
  {
    // Random bit patterns, instead of random numbers, spread the test over the whole exponent
    // range of double, including subnormals. Infinities and NaNs are skipped because holds accepts
    // only finite results.
    uint64_t u = rng();
    double x;
    std::memcpy(&x, &u, sizeof(x));
    if (!std::isfinite(x) || x == 0.0)
    {
      continue;
    }
    // Rounding toward zero into a 32-bit variable is the truncation itself, so no separate model
    // is needed.
    mpfr_set_d(want.x, x, MPFR_RNDZ);
    ASSERT_TRUE(holds(softfloat(x), want.x)) << x;
  }
}

TEST(SoftfloatConvert, ToMachineTypesAndFloatexp)
{
  const softfloat tenth(0x3FFFFFFCU, 0xCCCCCCCCU);
  mp exact(64), r24(24), got(64);
  to_mpfr(exact.x, tenth);
  EXPECT_EQ(double(tenth), mpfr_get_d(exact.x, MPFR_RNDN));
  EXPECT_EQ(double(tenth), std::ldexp(double(0xCCCCCCCCU), -35));
  EXPECT_EQ((long double)(tenth), std::ldexp((long double)(0xCCCCCCCCU), -35));
  // Rounding to nearest into 24 bits predicts both float and floatexp. The low byte 0xCC of
  // 0xCCCCCCCC is above the halfway 0x80, so the significand goes up to 0xCCCCCD, which is 0.1f.
  mpfr_set(r24.x, exact.x, MPFR_RNDN);
  EXPECT_EQ(float(tenth), mpfr_get_flt(r24.x, MPFR_RNDN));
  EXPECT_EQ(float(tenth), 0.1f);
  to_mpfr(got.x, floatexp(tenth));
  EXPECT_TRUE(mpfr_equal_p(got.x, r24.x));

  struct row
  {
    const char *what;
    softfloat x;
    float f;
    double d;
    long double ld;
  };
  const long double LINF = std::numeric_limits<long double>::infinity();
  // The narrowing rows pin down ties to even. 1.5 * 2^-1074 lies halfway between one and two steps
  // of the smallest subnormal double and goes to two, 2^-1073. 0xFFFFFF80 is halfway above the odd
  // 24-bit 0xFFFFFF, so it carries up to 2.0f, while the low byte 0x7F of 0xFFFFFE7F is under
  // halfway and is dropped.
  const std::vector<row> rows = {
    {"one", softfloat::one(), 1.0f, 1.0, 1.0L},
    {"-0", softfloat(0x80000000U, 0U), -0.0f, -0.0, -0.0L},
    {"unproduced encoding reads as zero", softfloat(0x80000000U, 5U), -0.0f, -0.0, -0.0L},
    {"-inf", softfloat(0xFFFFFFFFU, 0U), -std::numeric_limits<float>::infinity(), -INF, -LINF},
    {"2^1023", softfloat(BIAS + 1024, 0x80000000U), std::numeric_limits<float>::infinity(), std::ldexp(1.0, 1023), std::ldexp(1.0L, 1023)},
    {"2^1024 overflows double", softfloat(BIAS + 1025, 0x80000000U), std::numeric_limits<float>::infinity(), INF, std::ldexp(1.0L, 1024)},
    {"2^-1074", softfloat(BIAS - 1073, 0x80000000U), 0.0f, std::ldexp(1.0, -1074), std::ldexp(1.0L, -1074)},
    {"1.5 * 2^-1074 rounds to even", softfloat(0x80000000U | (BIAS - 1073), 0xC0000000U), -0.0f, -std::ldexp(1.0, -1073), -std::ldexp(1.5L, -1074)},
    {"smallest normal", softfloat(1U, 0x80000000U), 0.0f, 0.0, 0.0L},
    {"largest", softfloat(0xFFFFFFFEU, 0xFFFFFFFFU), -std::numeric_limits<float>::infinity(), -INF, -LINF},
    {"float rounds to nearest, ties to even", softfloat(0x40000000U, 0xFFFFFF80U), 2.0f, std::ldexp(double(0xFFFFFF80U), -31), std::ldexp((long double)(0xFFFFFF80U), -31)},
    {"float rounds down", softfloat(0x40000000U, 0xFFFFFE7FU), std::ldexp(float(0xFFFFFE00U), -31), std::ldexp(double(0xFFFFFE7FU), -31), std::ldexp((long double)(0xFFFFFE7FU), -31)},
  };
  for (const auto &r : rows)
  {
    const float f = float(r.x);
    EXPECT_EQ(f, r.f) << r.what;
    // The sign needs its own check since -0.0 == 0.0 holds for machine types.
    EXPECT_EQ(std::signbit(f), std::signbit(r.f)) << r.what;
    const double d = double(r.x);
    EXPECT_EQ(d, r.d) << r.what;
    EXPECT_EQ(std::signbit(d), std::signbit(r.d)) << r.what;
    const long double ld = (long double)(r.x);
    EXPECT_EQ(ld, r.ld) << r.what;
    EXPECT_EQ(std::signbit(ld), std::signbit(r.ld)) << r.what;
  }
  // NaN is kept out of the table because EXPECT_EQ fails on NaN even when both sides are NaN.
  EXPECT_TRUE(std::isnan(double(softfloat(NaN))));
  EXPECT_TRUE(std::isnan(float(softfloat(NaN))));
  EXPECT_TRUE(std::isnan(floatexp(softfloat(NaN)).val));

  // beyond floatexp's range: saturation
  const floatexp big = floatexp(softfloat(0x40800000U, 0x80000000U));
  EXPECT_TRUE(std::isinf(big.val) && big.val > 0 && big.exp == floatexp::EXP_MAX);
  // A value under the range becomes a zero that keeps its sign and takes EXP_MIN. One exponent
  // step higher, in the next check, the value is still stored in full as 0.5 * 2^(-0x800000 + 1).
  const floatexp tiny = floatexp(softfloat(0x80000000U | (BIAS - 0x800000), 0x80000000U));
  EXPECT_TRUE(tiny.val == 0.0f && std::signbit(tiny.val) && tiny.exp == floatexp::EXP_MIN);
  const floatexp edge = floatexp(softfloat(BIAS - 0x800000 + 1, 0x80000000U));
  EXPECT_EQ(edge.val, 0.5f);
  EXPECT_EQ(edge.exp, -0x800000 + 1);
  // The true root of 2^0x800000 is 2^0x400000, well within softfloat's range, but the operand has
  // already become infinity in floatexp. This pins that consequence of the detour.
  EXPECT_TRUE(words(sqrt(softfloat(0x40800000U, 0x80000000U)), 0x7FFFFFFF, 0));
}

// conversions to float and floatexp round the significand to 24 bits
TEST(SoftfloatConvert, RoundsTo24BitsLikeMpfr)
{
  gen g;
  mp exact(64), r24(24), got(64);
  for (int i = 0; i < 20000; ++i)
  {
    // The bounds keep x inside floatexp's exponent range with a few steps to spare, so that only
    // the rounding is tested and a carry out of the significand cannot saturate.
    const softfloat x = g.any(BIAS - 0x7FFFF0, BIAS + 0x7FFFF0);
    to_mpfr(exact.x, x);
    mpfr_set(r24.x, exact.x, MPFR_RNDN);
    to_mpfr(got.x, floatexp(x));
    ASSERT_TRUE(mpfr_equal_p(got.x, r24.x)) << std::hex << x.se << " " << x.m;
    // Within 120 of the bias, floats stay finite and normal, so they have a full 24 bits and the
    // 24-bit MPFR variable rounds at the same place. Near the subnormals float would keep fewer.
    const softfloat y = g.any(BIAS - 120, BIAS + 120);
    to_mpfr(exact.x, y);
    mpfr_set(r24.x, exact.x, MPFR_RNDN);
    ASSERT_EQ(float(y), mpfr_get_flt(r24.x, MPFR_RNDN)) << std::hex << y.se << " " << y.m;
    // A double has 53 significant bits, so this conversion is exact in the range tested.
    ASSERT_EQ(double(y), mpfr_get_d(exact.x, MPFR_RNDN));
  }
}

TEST(SoftfloatArith, ExactWords)
{
  const softfloat pinf(INF), ninf(-INF), pz(0.0), nz(-0.0), one = softfloat::one();
  const softfloat third(1.0 / 3.0), x(-1.5);
  const softfloat two32(-std::ldexp(1.0, -32));
  struct row
  {
    const char *what;
    softfloat got;
    uint32_t se, m;
  };
  // Several results differ from IEEE habits. In 3 * (1/3) the high product word is 0x7FFFFFFF;
  // shifting it left for the leading one brings in a zero, giving 0xFFFFFFFE. For the same reason
  // one * x clears an odd last bit, as 0xAB70FE17 becomes 0xAB70FE16. Adding two zeros returns the
  // second, so +0 + -0 is -0. Opposite infinities multiply to NaN. Division rounds to 24 bits,
  // hence 0xAAAAAB00 for 1/3.
  const std::vector<row> rows = {
    {"3 * (1/3)", 3 * third, 0x3FFFFFFF, 0xFFFFFFFE},
    {"one * 1e-300", one * softfloat(1e-300), 0x3FFFFC1B, 0xAB70FE16},
    {"1 / 3", softfloat(1) / softfloat(3), 0x3FFFFFFE, 0xAAAAAB00},
    {"+inf * -inf", pinf * ninf, 0xFFFFFFFF, 0xFFFFFFFF},
    {"+inf * +inf", pinf * pinf, 0x7FFFFFFF, 0},
    {"-inf * -inf", ninf * ninf, 0x7FFFFFFF, 0},
    {"inf * 0", pinf * pz, 0x7FFFFFFF, 0xFFFFFFFF},
    {"-0 * inf", nz * pinf, 0xFFFFFFFF, 0xFFFFFFFF},
    {"-inf * 2", ninf * 2, 0xFFFFFFFF, 0},
    {"-0 * 5", nz * 5, 0x80000000, 0},
    {"-1.5 * 2", x * 2.0, 0xC0000001, 0xC0000000},
    {"product overflows", softfloat(0x60000000U, 0x80000000U) * softfloat(0x5FFFFFFFU, 0xC0000000U), 0x7FFFFFFF, 0},
    {"product underflows", softfloat(0x20000000U, 0x80000000U) * softfloat(0xA0000000U, 0xFFFFFFFFU), 0x80000000, 0},
    {"product just above underflow", softfloat(0x20000000U, 0x80000000U) * softfloat(0xA0000001U, 0x80000000U), 0x80000001, 0x80000000},
    {"-inf / +inf", ninf / pinf, 0xFFFFFFFF, 0xFFFFFFFF},
    {"-5 / 0", softfloat(-5) / pz, 0xFFFFFFFF, 0},
    {"5 / -0", softfloat(5) / nz, 0xFFFFFFFF, 0},
    {"0 / 0", pz / pz, 0x7FFFFFFF, 0xFFFFFFFF},
    {"0 / -3", pz / softfloat(-3), 0x80000000, 0},
    {"1 / inf", one / pinf, 0, 0},
    {"inf / -2", pinf / softfloat(-2), 0xFFFFFFFF, 0},
    {"+0 + -0", pz + nz, 0x80000000, 0},
    {"-0 + +0", nz + pz, 0, 0},
    {"x + (-x)", x + (-x), 0, 0},
    {"-x + x", -x + x, 0, 0},
    {"x - x", x - x, 0, 0},
    {"1 + 1", one + one, 0x40000001, 0x80000000},
    {"1 + (-2^-32)", one + two32, 0x3FFFFFFF, 0xFFFFFFFF},
    {"1.5 + (-1.5 * 2^-32)", softfloat(1.5) + softfloat(-1.5 * std::ldexp(1.0, -32)), 0x40000000, 0xBFFFFFFF},
    {"largest + largest", softfloat(0x7FFFFFFEU, 0x80000000U) + softfloat(0x7FFFFFFEU, 0x80000000U), 0x7FFFFFFF, 0},
    {"-largest - largest", softfloat(0xFFFFFFFEU, 0xF0000000U) - softfloat(0x7FFFFFFEU, 0x80000000U), 0xFFFFFFFF, 0},
    {"cancellation to below the smallest", softfloat(2U, 0x80000000U) + softfloat(0x80000001U, 0xFFFFFFFFU), 0, 0},
    {"cancellation at the smallest", softfloat(1U, 0x80000001U) + softfloat(0x80000001U, 0x80000000U), 0, 0},
    {"NaN + 1", softfloat(-NaN) + one, 0x7FFFFFFF, 0xFFFFFFFF},
    {"1 - NaN", one - softfloat(NaN), 0x7FFFFFFF, 0xFFFFFFFF},
    {"inf + -inf", pinf + ninf, 0x7FFFFFFF, 0xFFFFFFFF},
    {"-inf + 1", ninf + one, 0xFFFFFFFF, 0},
    {"1 - inf", one - pinf, 0xFFFFFFFF, 0},
    {"inf + inf", pinf + pinf, 0x7FFFFFFF, 0},
    {"-0 + 3", nz + 3, 0x40000001, 0xC0000000},
    {"sqr(-3)", sqr(softfloat(-3)), 0x40000003, 0x90000000},
    {"sqr(-inf)", sqr(ninf), 0x7FFFFFFF, 0},
    {"sqr(-NaN)", sqr(softfloat(-NaN)), 0x7FFFFFFF, 0xFFFFFFFF},
    {"sqr at 0x5FFFFFFE", sqr(softfloat(0xDFFFFFFEU, 0x80000000U)), 0x7FFFFFFF, 0},
    {"sqr at 0x5FFFFFFD", sqr(softfloat(0xDFFFFFFDU, 0x80000000U)), 0x7FFFFFFA, 0x80000000},
    {"sqr at 0x20000000", sqr(softfloat(0x20000000U, 0xFFFFFFFFU)), 0, 0},
    {"sqr at 0x20000001", sqr(softfloat(0xA0000001U, 0x80000000U)), 2, 0x80000000},
    {"sqr(-0)", sqr(nz), 0, 0},
    {"-NaN", -softfloat(NaN), 0xFFFFFFFF, 0xFFFFFFFF},
    {"-(+0)", -pz, 0x80000000, 0},
    {"+x", +x, 0xC0000000, 0xC0000000},
    {"abs(-inf)", abs(ninf), 0x7FFFFFFF, 0},
    {"abs(-0)", abs(nz), 0, 0},
  };
  for (const auto &r : rows)
  {
    EXPECT_TRUE(words(r.got, r.se, r.m)) << r.what;
  }
  // both operands saturate to infinity in floatexp first
  EXPECT_TRUE(isnan(softfloat(0x50000000U, 0x80000000U) / softfloat(0x50000000U, 0x80000000U)));
  // sgn follows the sign bit alone in these cases: zeros and NaNs give 1 or -1, not 0.
  EXPECT_EQ(sgn(pz), 1);
  EXPECT_EQ(sgn(nz), -1);
  EXPECT_EQ(sgn(softfloat(NaN)), 1);
  EXPECT_EQ(sgn(softfloat(-NaN)), -1);
  EXPECT_EQ(sgn(x), -1);
}

TEST(SoftfloatArith, LargeGapsLeaveTheLargerOperand)
{
  const softfloat big(0x40000010U, 0xDEADBEEFU);
  for (uint32_t sa : {0U, 0x80000000U})
  {
    for (uint32_t sb : {0U, 0x80000000U})
    {
      const softfloat a(big.se | sa, big.m);
      // A gap of 33 is the first one past the cut-off, and all-ones makes the small operand as
      // large as that exponent allows. Even with opposite signs the larger operand must come back
      // bit for bit, although the exact difference is slightly smaller.
      const softfloat small(sb | (0x40000010U - 33), 0xFFFFFFFFU);
      EXPECT_TRUE(words(a + small, a.se, a.m)) << sa << " " << sb;
      EXPECT_TRUE(words(small + a, a.se, a.m)) << sa << " " << sb;
      const softfloat tiny(sb | 1U, 0x80000000U);
      EXPECT_TRUE(words(a - tiny, a.se, a.m)) << sa << " " << sb;
    }
  }
}

TEST(SoftfloatArith, ScalingByPowersOfTwo)
{
  const softfloat one = softfloat::one(), x(-1.5);
  struct row
  {
    const char *what;
    softfloat got;
    uint32_t se, m;
  };
  // Scaling moves only the exponent field. One has field 0x40000000, so adding 0x3FFFFFFE reaches
  // 0x7FFFFFFE, the largest finite field, and one more step gives infinity. Subtracting 0x3FFFFFFF
  // reaches field 1, and one more step gives zero. The >> INT32_MIN row matters because the
  // negated count does not fit in 32 bits, yet the result must act as a huge left shift.
  const std::vector<row> rows = {
    {"one by 0x3FFFFFFF", ldexp(one, 0x3FFFFFFF), 0x7FFFFFFF, 0},
    {"one by 0x3FFFFFFE", ldexp(one, 0x3FFFFFFE), 0x7FFFFFFE, 0x80000000},
    {"one by -0x40000000", ldexp(one, -0x40000000), 0, 0},
    {"one by -0x3FFFFFFF", one << -0x3FFFFFFF, 1, 0x80000000},
    {"-1.5 by INT32_MAX", ldexp(x, INT32_MAX), 0xFFFFFFFF, 0},
    {"-1.5 by INT32_MIN", ldexp(x, INT32_MIN), 0x80000000, 0},
    {"-1.5 >> INT32_MIN", x >> INT32_MIN, 0xFFFFFFFF, 0},
    {"-1.5 >> 3", x >> 3, 0xBFFFFFFD, 0xC0000000},
    {"-1.5 << 3", x << 3, 0xC0000003, 0xC0000000},
    {"zero stays", ldexp(softfloat(-0.0), 100), 0x80000000, 0},
    {"inf stays", ldexp(softfloat(-INF), -100), 0xFFFFFFFF, 0},
    {"NaN stays", ldexp(softfloat(NaN), 100), 0x7FFFFFFF, 0xFFFFFFFF},
  };
  for (const auto &r : rows)
  {
    EXPECT_TRUE(words(r.got, r.se, r.m)) << r.what;
  }
  softfloat y = one;
  y <<= 10;
  EXPECT_TRUE(words(y, 0x4000000A, 0x80000000));
  y >>= 20;
  EXPECT_TRUE(words(y, 0x3FFFFFF6, 0x80000000));
}

// Products keep the high word of the 64-bit significand product: the exact
// product truncated to 32 bits, or to 31 bits when the product of the
// significands is below one half (the shift brings in a zero).
TEST(SoftfloatArith, ProductsTruncateLikeMpfr)
{
  gen g;
  mp exact(128), fa(64), fb(64), want(64), half(8);
  mpfr_set_d(half.x, 0.5, MPFR_RNDN);
  for (int i = 0; i < 30000; ++i)
  {
    // These ranges keep the result's exponent field roughly between 0x20000000 and 0x60000000, so
    // no product overflows or is flushed to zero. Those thresholds are covered by the word tables
    // and the model.
    const softfloat a = g.any(0x30000000U, 0x4FFFFFFFU);
    const softfloat b = (i & 1) ? g.near(a) : g.any(BIAS - 0x0FFFFFF0U, BIAS + 0x0FFFFFF0U);
    const bool sq = i % 5 == 0;
    const softfloat r = sq ? sqr(a) : a * b;
    to_mpfr(fa.x, a);
    to_mpfr(fb.x, sq ? a : b);
    mpfr_mul(exact.x, fa.x, fb.x, MPFR_RNDN);
    // significand product in [1/4, 1)
    const mpfr_prec_t bits = ((uint64_t(a.m) * uint64_t(sq ? a.m : b.m)) >> 63) ? 32 : 31;
    // mpfr_set_prec discards the stored value, so it must come before the assignment. Two
    // significands of 0xC0000000 multiply to 0.5625 and get 32 bits, while two of 0x80000000 give
    // 0.25 and get 31.
    mpfr_set_prec(want.x, bits);
    mpfr_set(want.x, exact.x, MPFR_RNDZ);
    ASSERT_TRUE(holds(r, want.x)) << (sq ? "sqr " : "mul ") << std::hex << a.se << " " << a.m << " " << b.se << " " << b.m;
  }
}

// Sums of equal signs are the exact sum truncated to 32 bits. Differences
// truncate the smaller operand to one bit below the larger's last bit,
// subtract exactly and truncate the result to 32 bits.
TEST(SoftfloatArith, SumsTruncateLikeMpfr)
{
  gen g;
  // near keeps the exponents within 100 of each other, so 256 bits hold any sum or difference of
  // the 32-bit significands exactly. The only rounding is then the final one into want.
  mp fa(64), fb(64), t(64), exact(256), want(32);
  for (int i = 0; i < 40000; ++i)
  {
    // The margin of 0x100 at both ends exceeds the largest partner distance, 100, plus the shift
    // cancellation can cause, so results neither underflow nor overflow.
    const softfloat a = g.any(0x100U, 0x7FFFFF00U);
    const softfloat b = g.near(a);
    const softfloat r = a + b;
    to_mpfr(fa.x, a);
    to_mpfr(fb.x, b);
    if (sign_bit(a) == sign_bit(b))
    {
      mpfr_add(exact.x, fa.x, fb.x, MPFR_RNDN);
    }
    else
    {
      // On equal exponents the choice of operand does not matter. No bit of y is truncated then,
      // and if |y| is the larger the difference is negative, which gives the right sign after the
      // negation below.
      const bool a_big = biased_exponent(a) >= biased_exponent(b);
      const softfloat &x = a_big ? a : b;
      const softfloat &y = a_big ? b : a;
      to_mpfr(fa.x, x);
      to_mpfr(fb.x, y);
      // truncate |y| to a multiple of 2^(bx - BIAS - 33)
      const long k = long(biased_exponent(x)) - long(BIAS) - 33;
      // Working on magnitudes makes the truncation go toward zero for both signs. Scaling by 2^-k
      // turns the last kept bit into the units place, where mpfr_trunc can cut. For x = 1, k is
      // -32, so a y of 2^-32 survives and one of 2^-33 becomes 0.
      mpfr_abs(t.x, fb.x, MPFR_RNDN);
      mpfr_mul_2si(t.x, t.x, -k, MPFR_RNDN);
      mpfr_trunc(t.x, t.x);
      mpfr_mul_2si(t.x, t.x, k, MPFR_RNDN);
      mpfr_abs(exact.x, fa.x, MPFR_RNDN);
      mpfr_sub(exact.x, exact.x, t.x, MPFR_RNDN);
      if (sign_bit(x))
      {
        mpfr_neg(exact.x, exact.x, MPFR_RNDN);
      }
    }
    mpfr_set(want.x, exact.x, MPFR_RNDZ);
    // Zero is checked by words because holds would accept -0, while full cancellation must give
    // +0.
    if (mpfr_zero_p(want.x))
    {
      ASSERT_TRUE(words(r, 0, 0)) << "cancellation gives +0";
      continue;
    }
    ASSERT_TRUE(holds(r, want.x)) << std::hex << a.se << " " << a.m << " + " << b.se << " " << b.m;
    // addition is commutative
    const softfloat s = b + a;
    ASSERT_TRUE(words(s, r.se, r.m));
  }
}

// Division and square root go through floatexp: operands rounded to 24
// bits, the result correctly rounded to 24 bits.
TEST(SoftfloatArith, DivisionAndRootsRoundLikeMpfr)
{
  gen g;
  // The 24-bit variables do the rounding: fa and fb model the conversion of the operands, and want
  // rounds the quotient or root once more. The operands go through the 64-bit exact first so that
  // they are rounded only in that one step.
  mp fa(24), fb(24), want(24), exact(64);
  for (int i = 0; i < 20000; ++i)
  {
    // Two exponents within 0x3FFFF0 of the bias differ by at most 0x7FFFE0, so the quotient still
    // fits floatexp and does not saturate.
    const softfloat a = g.any(BIAS - 0x3FFFF0, BIAS + 0x3FFFF0);
    const softfloat b = (i & 1) ? g.near(a) : g.any(BIAS - 0x3FFFF0, BIAS + 0x3FFFF0);
    to_mpfr(exact.x, a);
    mpfr_set(fa.x, exact.x, MPFR_RNDN);
    to_mpfr(exact.x, b);
    mpfr_set(fb.x, exact.x, MPFR_RNDN);
    mpfr_div(want.x, fa.x, fb.x, MPFR_RNDN);
    const softfloat q = a / b;
    ASSERT_TRUE(holds(q, want.x)) << std::hex << a.se << " " << a.m << " / " << b.se << " " << b.m;
    // A 24-bit result placed in a 32-bit significand leaves the low 8 bits clear.
    ASSERT_EQ(q.m & 0xFFU, 0U);
    // fa is overwritten here, which is possible only because the quotient has been computed. The
    // magnitude is taken since a negative operand would give a NaN root.
    mpfr_abs(fa.x, fa.x, MPFR_RNDN);
    mpfr_sqrt(want.x, fa.x, MPFR_RNDN);
    ASSERT_TRUE(holds(sqrt(abs(a)), want.x)) << std::hex << a.se << " " << a.m;
  }
}

TEST(SoftfloatArith, MixedOperands)
{
  const softfloat x(6);
  // The operands are small numbers with exact results even in the 24-bit divisions, so comparing
  // doubles for equality tests which overload is chosen and the operand order, not rounding.
  EXPECT_EQ(double(x * 2), 12.0);
  EXPECT_EQ(double(2 * x), 12.0);
  EXPECT_EQ(double(x * 0.5), 3.0);
  EXPECT_EQ(double(0.5 * x), 3.0);
  EXPECT_EQ(double(x / 4), 1.5);
  EXPECT_EQ(double(3 / x), 0.5);
  EXPECT_EQ(double(x / 4L), 1.5);
  EXPECT_EQ(double(3L / x), 0.5);
  EXPECT_EQ(double(x / 4LL), 1.5);
  EXPECT_EQ(double(3LL / x), 0.5);
  EXPECT_EQ(double(x + 1), 7.0);
  EXPECT_EQ(double(1 + x), 7.0);
  EXPECT_EQ(double(x + 0.5), 6.5);
  EXPECT_TRUE(x > 5);
  EXPECT_FALSE(x > 6);
  EXPECT_TRUE(x >= 6);
  EXPECT_FALSE(x >= 7);
  softfloat y = x;
  y += softfloat(1);
  y *= 2;
  y -= 0.5;
  y /= 3;
  // The chain is 6 + 1 = 7, times 2 = 14, minus 0.5 = 13.5, divided by 3 = 4.5.
  EXPECT_EQ(double(y), 4.5);
}

TEST(SoftfloatCompare, TableOfCases)
{
  const softfloat pz(0.0), nz(-0.0), one = softfloat::one(), below_one(0x3FFFFFFFU, 0xFFFFFFFFU);
  const softfloat m1(-1.0), m2(-2.0), pinf(INF), ninf(-INF), top(0xFFFFFFFEU, 0xFFFFFFFFU);
  struct row
  {
    const char *what;
    softfloat a, b;
    bool lt, le;
  };
  // The order is that of sign and words, so -0 sorts strictly below +0. Among negatives a larger
  // magnitude is smaller. Each row is also checked with its operands swapped, which ties > and >=
  // to < and <=.
  const std::vector<row> rows = {
    {"-0 < +0", nz, pz, true, true},
    {"+0 vs -0", pz, nz, false, false},
    {"+0 vs +0", pz, pz, false, true},
    {"below one < one", below_one, one, true, true},
    {"one vs below one", one, below_one, false, false},
    {"-2 < -1", m2, m1, true, true},
    {"-1 vs -2", m1, m2, false, false},
    {"-1 < +0", m1, pz, true, true},
    {"-0 vs -1", nz, m1, false, false},
    {"-inf < -largest", ninf, top, true, true},
    {"largest magnitude < +inf", abs(top), pinf, true, true},
    {"equal words", m2, softfloat(-2.0), false, true},
    {"same exponent, significands", softfloat(1.5), softfloat(1.75), true, true},
  };
  for (const auto &r : rows)
  {
    EXPECT_EQ(r.a < r.b, r.lt) << r.what;
    EXPECT_EQ(r.a <= r.b, r.le) << r.what;
    EXPECT_EQ(r.b > r.a, r.lt) << r.what;
    EXPECT_EQ(r.b >= r.a, r.le) << r.what;
    EXPECT_EQ(cmp(r.a, r.b), (r.b < r.a) - (r.a < r.b)) << r.what;
  }
  EXPECT_EQ(cmp(m2, m1), -1);
  EXPECT_EQ(cmp(m1, m2), 1);
  EXPECT_EQ(cmp(one, softfloat(1)), 0);
  // Zeros of different sign are unequal here, unlike in IEEE comparison, which agrees with -0 < +0
  // above.
  EXPECT_FALSE(pz == nz);
  EXPECT_TRUE(pz != nz);
  EXPECT_TRUE(one == softfloat(1.0f));
  const softfloat nan(NaN);
  // A NaN compares false with everything, itself included, on either side. cmp still returns 0 for
  // it, so a cmp result of 0 does not prove equality.
  for (const softfloat &o : {nan, pz, one, ninf})
  {
    EXPECT_FALSE(nan < o);
    EXPECT_FALSE(nan <= o);
    EXPECT_FALSE(nan > o);
    EXPECT_FALSE(nan >= o);
    EXPECT_FALSE(nan == o);
    EXPECT_FALSE(o < nan);
    EXPECT_FALSE(o <= nan);
    EXPECT_FALSE(o > nan);
    EXPECT_FALSE(o >= nan);
    EXPECT_FALSE(o == nan);
    EXPECT_EQ(cmp(nan, o), 0);
  }
  EXPECT_FALSE(nan > 0);
  EXPECT_FALSE(nan >= 0);
}

TEST(SoftfloatCompare, RandomOrderMatchesMpfr)
{
  gen g;
  mp a(64), b(64);
  for (int i = 0; i < 20000; ++i)
  {
    // Only normal values are drawn, because MPFR treats -0 and +0 as equal while softfloat orders
    // them.
    const softfloat x = g.any(1U, 0x7FFFFFFEU);
    const softfloat y = (i & 1) ? g.near(x) : g.any(1U, 0x7FFFFFFEU);
    to_mpfr(a.x, x);
    to_mpfr(b.x, y);
    const int c = mpfr_cmp(a.x, b.x);
    ASSERT_EQ(x < y, c < 0);
    ASSERT_EQ(x <= y, c <= 0);
    ASSERT_EQ(x == y, c == 0);
    // mpfr_cmp promises only the sign of its result, so that sign is reduced to -1, 0 or 1 before
    // comparing.
    ASSERT_EQ(cmp(x, y), (c > 0) - (c < 0));
  }
}

TEST(SoftfloatPredicates, Encodings)
{
  struct row
  {
    softfloat x;
    bool sign, zero, denormal, inf, nan;
    uint32_t b;
  };
  // The classes are exclusive. A zero exponent field counts as zero only if m is 0, and otherwise
  // as denormal, although conversions read both as zero. The top field is infinity with m equal to
  // 0 and NaN in the all-ones row.
  const std::vector<row> rows = {
    {softfloat(0U, 0U), false, true, false, false, false, 0},
    {softfloat(0x80000000U, 0U), true, true, false, false, false, 0},
    {softfloat(0x80000000U, 1U), true, false, true, false, false, 0},
    {softfloat(0x7FFFFFFFU, 0U), false, false, false, true, false, 0x7FFFFFFF},
    {softfloat(0xFFFFFFFFU, 0U), true, false, false, true, false, 0x7FFFFFFF},
    {softfloat(0x7FFFFFFFU, 0xFFFFFFFFU), false, false, false, false, true, 0x7FFFFFFF},
    {softfloat(0xC0000000U, 0xC0000000U), true, false, false, false, false, 0x40000000},
  };
  for (const auto &r : rows)
  {
    EXPECT_EQ(sign_bit(r.x), r.sign);
    EXPECT_EQ(is_zero(r.x), r.zero);
    EXPECT_EQ(is_denormal(r.x), r.denormal);
    EXPECT_EQ(isinf(r.x), r.inf);
    EXPECT_EQ(isnan(r.x), r.nan);
    EXPECT_EQ(biased_exponent(r.x), r.b);
  }
}

TEST(SoftfloatFunctions, ThroughFloatexp)
{
  struct row
  {
    const char *what;
    softfloat got;
    uint32_t se, m;
  };
  // The rows cover the effects of the detour through floatexp. An argument too small for it
  // becomes a zero, so exp gives exactly 1. For the tiny value with field BIAS - 2000, below the
  // range of double, sin must return its argument and cos exactly 1.
  const std::vector<row> rows = {
    {"sqrt 4", sqrt(softfloat(4)), 0x40000001, 0x80000000},
    {"sqrt -0", sqrt(softfloat(-0.0)), 0x80000000, 0},
    {"hypot 3 4", hypot(softfloat(3), softfloat(-4)), 0x40000002, 0xA0000000},
    {"exp 0", exp(softfloat(0.0)), 0x40000000, 0x80000000},
    {"exp of a value too small for floatexp", exp(softfloat(0x80000000U | (BIAS - 0x1000000), 0x80000000U)), 0x40000000, 0x80000000},
    {"exp -inf", exp(softfloat(-INF)), 0, 0},
    {"log 0", log(softfloat(0.0)), 0xFFFFFFFF, 0},
    {"sin 0", sin(softfloat(-0.0)), 0x80000000, 0},
    {"sin tiny", sin(softfloat(BIAS - 2000, 0x80000000U)), BIAS - 2000, 0x80000000},
    {"cos tiny", cos(softfloat(BIAS - 2000, 0x80000000U)), 0x40000000, 0x80000000},
  };
  for (const auto &r : rows)
  {
    EXPECT_TRUE(words(r.got, r.se, r.m)) << r.what;
  }
  // NaN results, whatever sign the machine gives them
  EXPECT_TRUE(isnan(sqrt(softfloat(-1))));
  EXPECT_TRUE(isnan(log(softfloat(-2))));
  EXPECT_TRUE(isnan(sin(softfloat(INF))));
  EXPECT_TRUE(isnan(cos(softfloat(-INF))));
  // The tolerances follow float spacing: about 2.4e-7 for results between 2 and 4, such as e and
  // log 10, and about 6e-8 for the sine and cosine of 1, which lie between 0.5 and 1.
  EXPECT_NEAR(double(exp(softfloat(1))), std::exp(1.0), 3e-7);
  EXPECT_NEAR(double(log(softfloat(10))), std::log(10.0), 3e-7);
  EXPECT_NEAR(double(sin(softfloat(1))), std::sin(1.0), 1e-7);
  EXPECT_NEAR(double(cos(softfloat(1))), std::cos(1.0), 1e-7);
}

TEST(SoftfloatHelpers, IntegerBuiltins)
{
  // Zero is tested explicitly because the compiler's own clz builtins leave it undefined. Here it
  // must give the full width.
  EXPECT_EQ(clz(uint32_t(0)), 32);
  EXPECT_EQ(clz(uint32_t(1)), 31);
  EXPECT_EQ(clz(uint32_t(0x80000000U)), 0);
  EXPECT_EQ(clz(uint64_t(0)), 64);
  EXPECT_EQ(clz(uint64_t(1)), 63);
  EXPECT_EQ(clz(uint64_t(1) << 40), 23);
  EXPECT_EQ(clz(~uint64_t(0)), 0);
  EXPECT_EQ(convert_uint_sat(-1), 0U);
  EXPECT_EQ(convert_uint_sat(INT64_MIN), 0U);
  EXPECT_EQ(convert_uint_sat(5), 5U);
  EXPECT_EQ(convert_uint_sat(int64_t(1) << 32), 0xFFFFFFFFU);
  EXPECT_EQ(convert_uint_sat(0xFFFFFFFFLL), 0xFFFFFFFFU);
  EXPECT_EQ(convert_int_sat(int64_t(1) << 31), INT32_MAX);
  // The operand is built in 64 bits, so one below INT32_MIN exists as a value and must clamp. The
  // next check shows that INT32_MIN itself passes unchanged.
  EXPECT_EQ(convert_int_sat(-(int64_t(1) << 31) - 1), INT32_MIN);
  EXPECT_EQ(convert_int_sat(-(int64_t(1) << 31)), INT32_MIN);
  EXPECT_EQ(convert_int_sat(-42), -42);
  EXPECT_EQ(convert_uint_rtz(3.99), 3U);
  EXPECT_EQ(convert_uint_rtz(0.5f), 0U);
  EXPECT_EQ(convert_uint_rtz(4294967295.5L), 4294967295U);
  // The value lies above INT32_MAX, so a conversion that went through a signed 32-bit integer
  // could not give this result.
  EXPECT_EQ(convert_uint_rtz(2147483648.75), 2147483648U);
}

// a value assembled from raw words that breaks the encoding stops the
// program with the failed condition, also in release builds
TEST(SoftfloatDeathTest, InvariantChecksStayActive)
{
  // The threadsafe style runs the test program again for the child instead of continuing from a
  // bare fork. The code before each EXPECT_DEATH is therefore repeated in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Storing to a volatile keeps the computation alive, so the optimizer cannot drop a call whose
  // result is otherwise unused.
  volatile uint32_t sink = 0;
  // The leading bit of m is clear, which breaks the rule for normal values. Squaring gives the
  // high word 0x10000000, and the single normalizing shift makes it 0x20000000, still without a
  // leading one. The patterns quote the failed condition, so rewording that assertion means
  // updating them too.
  const softfloat broken(0x40000000U, 0x40000000U);
  EXPECT_DEATH(sink = sqr(broken).m, "src/softfloat.*Assertion .*\\(mantissa >> \\(softfloat::MANTISSA_BITS - 1\\)\\) == 1U");
  EXPECT_DEATH(sink = (broken * softfloat::one()).m, "\\(mantissa >> \\(softfloat::MANTISSA_BITS - 1\\)\\) == 1U");
  EXPECT_DEATH(sink = (softfloat(0x40000000U, 0x10000000U) + softfloat(0x40000000U, 0x10000000U)).m, "\\(mantissa >> \\(softfloat::MANTISSA_BITS - 1\\)\\) == 1U");
  // With opposite signs the larger exponent is assumed to mean the larger magnitude. Here the
  // doubled significand 0x20000000 meets an aligned 0xFFFFFFFF, so the difference is negative.
  EXPECT_DEATH(sink = (softfloat(0x40000001U, 0x10000000U) + softfloat(0xC0000000U, 0xFFFFFFFFU)).m, "smantissa > 0");
  (void)sink;
}

// The inline fast paths (constructors by the bits of a float or double,
// sums, products and squares of normal operands) checked word for word
// against a plain, branch-by-branch model of the same rules: frexp for the
// split, and every special case and threshold tested one after the other.
namespace
{
namespace model
{
const uint32_t SIGN = 0x80000000U, TOP = 0x7FFFFFFFU;
// Sums and squares return this positive NaN whatever the operands' signs, whereas products use nan
// with the sign of the product.
softfloat pnan() { return softfloat(TOP, 0xFFFFFFFFU); }
softfloat nan(bool neg) { return softfloat((neg ? SIGN : 0U) | TOP, 0xFFFFFFFFU); }
softfloat inf(bool neg) { return softfloat((neg ? SIGN : 0U) | TOP, 0U); }
softfloat zero(bool neg) { return softfloat(neg ? SIGN : 0U, 0U); }
bool neg(const softfloat &a) { return (a.se & SIGN) != 0; }
uint32_t bexp(const softfloat &a) { return a.se & TOP; }
bool is_nan(const softfloat &a) { return bexp(a) == TOP && a.m != 0; }
bool is_inf(const softfloat &a) { return bexp(a) == TOP && a.m == 0; }
bool zero_word(const softfloat &a) { return bexp(a) == 0 && a.m == 0; }

template <typename W> softfloat make(W x)
{
  // signbit is used instead of x < 0 because it also sees the sign of -0 and of a NaN.
  const bool n = std::signbit(x);
  if (std::isnan(x)) return nan(n);
  if (std::isinf(x)) return inf(n);
  if (x == W(0)) return zero(n);
  int e = 0;
  // frexp leaves y in [1/2, 1), so y * 2^32 lies in [2^31, 2^32): the leading bit is set and the
  // cast drops the fraction, which is the truncation. For 3, y is 0.75 and e is 2, giving m =
  // 0xC0000000 and field BIAS + 2 = 0x40000001.
  const W y = std::frexp(std::fabs(x), &e);
  const W scaled = std::ldexp(y, 32);
  return softfloat((n ? SIGN : 0U) | uint32_t(int64_t(e) + int64_t(BIAS)), uint32_t(scaled));
}

softfloat sqr(const softfloat &a)
{
  const uint32_t b = bexp(a);
  // Both cut-offs test the operand's field alone, before normalization. At 0x20000001 the doubled
  // field less the bias is 3, so even after the shift below the result stays normal.
  if (b >= 0x5FFFFFFEU) return is_nan(a) ? pnan() : inf(false);
  if (b <= 0x20000000U) return zero(false);
  uint64_t p = (uint64_t(a.m) * a.m) >> 32;
  int64_t e = 2 * int64_t(b) - int64_t(BIAS);
  // Two normal significands multiply to at least one quarter, so a single shift restores the
  // leading one. The bit shifted in is zero and not the next bit of the product, which is why such
  // results have only 31 significant bits.
  if (!(p >> 31)) { p <<= 1; e -= 1; }
  return softfloat(uint32_t(e), uint32_t(p));
}

softfloat mul(const softfloat &a, const softfloat &b)
{
  const bool n = neg(a) != neg(b);
  // Invalid products come first, since the tests for zero and infinity below would otherwise catch
  // them. An infinity times a zero is invalid, and so are two infinities of opposite sign.
  if (is_nan(a) || is_nan(b) || (is_inf(a) && zero_word(b)) || (zero_word(a) && is_inf(b)) || (is_inf(a) && is_inf(b) && n))
    return nan(n);
  if (zero_word(a) || zero_word(b)) return zero(n);
  const int64_t s = int64_t(bexp(a)) + bexp(b);
  // The limit is where s - BIAS reaches the reserved field 0x7FFFFFFF. It is tested before
  // normalization, so a product that the shift would have lowered by one is infinite as well.
  if (is_inf(a) || is_inf(b) || s >= 0xBFFFFFFELL) return inf(n);
  // Here s - BIAS is at most 1, and a normalizing shift could take it to 0. The whole case is
  // flushed to a signed zero, so any exponent that goes on is at least 2 before the shift.
  if (s <= 0x40000000LL) return zero(n);
  uint64_t p = (uint64_t(a.m) * b.m) >> 32;
  int64_t e = s - int64_t(BIAS);
  if (!(p >> 31)) { p <<= 1; e -= 1; }
  return softfloat((n ? SIGN : 0U) | uint32_t(e), uint32_t(p));
}

// |x| - |y| for bx > by, with x's sign
softfloat difference(const softfloat &x, const softfloat &y)
{
  const int64_t bx = bexp(x), by = bexp(y);
  // Doubling keeps one extra bit below the last place, and y's bits under it are cut off before
  // the subtraction. The caller has limited the gap to 32, so the shift count is valid. For normal
  // operands x's doubled significand is at least 2^32 and y's aligned one is less, so d is
  // positive.
  int64_t d = int64_t(uint64_t(x.m) * 2) - int64_t((uint64_t(y.m) * 2) >> (bx - by));
  // The exponent starts one lower to make up for the doubling. For 2 - 1.5, d is 0x100000000 -
  // 0xC0000000 = 0x40000000 and s is 1, so d becomes 0x80000000 and e goes from 0x40000000 to
  // 0x3FFFFFFF, which is 0.5.
  int64_t e = bx - 1;
  const int s = (d == 0 ? 64 : __builtin_clzll(uint64_t(d))) - 32;
  if (s > 0) { d = int64_t(uint64_t(d) << s); e -= s; }
  // A negative s means the difference still reaches bit 32, so the extra bit is dropped, again as
  // truncation.
  if (s < 0) { d >>= -s; e += -s; }
  if (e >= TOP) return inf(neg(x));
  // An underflow here keeps the sign of the larger operand, unlike the equal-exponent case in add,
  // which gives +0.
  if (e <= 0) return zero(neg(x));
  return softfloat((neg(x) ? SIGN : 0U) | uint32_t(e), uint32_t(d));
}

softfloat add(const softfloat &a, const softfloat &b)
{
  if (is_nan(a) || is_nan(b) || (is_inf(a) && is_inf(b) && neg(a) != neg(b))) return pnan();
  // Returning the other operand unchanged makes the sum of two zeros take the second one's sign.
  if (zero_word(a)) return b;
  if (zero_word(b)) return a;
  if (is_inf(a)) return a;
  if (is_inf(b)) return b;
  const int64_t ba = bexp(a), bb = bexp(b);
  // These returns also bound the alignment shifts that follow to 32 places, which is well defined
  // for 64-bit operands.
  if (ba > bb + 32) return a;
  if (bb > ba + 32) return b;
  if (neg(a) == neg(b))
  {
    const softfloat &x = ba >= bb ? a : b, &y = ba >= bb ? b : a;
    uint64_t sum = uint64_t(x.m) + (uint64_t(y.m) >> (bexp(x) - bexp(y)));
    int64_t e = bexp(x);
    // Two 32-bit significands add up to less than 2^33, so there is at most one carry. The bit it
    // pushes out is dropped.
    if ((sum >> 32) & 1U) { sum >>= 1; e += 1; }
    if (e >= TOP) return inf(neg(a));
    return softfloat((a.se & SIGN) | uint32_t(e), uint32_t(sum));
  }
  if (ba == bb)
  {
    if (a.m == b.m) return zero(false);
    const softfloat &big = a.m > b.m ? a : b, &small = a.m > b.m ? b : a;
    // With equal exponents nothing is shifted out, so this difference is exact. It is nonzero
    // because equal significands returned above, as __builtin_clz requires.
    const uint32_t d = big.m - small.m;
    const int s = __builtin_clz(d);
    // The shift may not take the exponent below 1. For field 1 with 0x80000001 - 0x80000000, d is
    // 1 and s is 31, so the result is +0.
    if (!(ba > s)) return zero(false);
    return softfloat((big.se & SIGN) | uint32_t(ba - s), d << s);
  }
  return ba > bb ? difference(a, b) : difference(b, a);
}
} // namespace model

// exponent fields at and around every threshold of the model above
std::vector<uint32_t> edge_fields()
{
  // The small fields lie near the underflow limit, where a cancelling difference can run out of
  // exponent, and 31 to 34 surround the alignment cut-off of 32 when paired with fields near 0.
  std::vector<uint32_t> v = {0U, 1U, 2U, 3U, 31U, 32U, 33U, 34U, 64U};
  const uint32_t around[] = {0x1FFFFFFFU, 0x20000000U, 0x20000001U, 0x3FFFFFDFU, 0x3FFFFFFFU, 0x40000000U,
                             0x5FFFFFFEU, 0x7FFFFFDFU, 0x7FFFFFFEU};
  for (uint32_t c : around)
  {
    for (int d = -2; d <= 2; ++d) v.push_back(uint32_t(int64_t(c) + d));
  }
  v.push_back(0x7FFFFFFFU);
  return v;
}

// a valid encoding: zero, normal with the leading one, infinity or NaN
softfloat random_word(std::mt19937_64 &rng, const std::vector<uint32_t> &fields, uint32_t near_field, bool near)
{
  uint32_t b;
  const int kind = int(rng() % 8);
  // The spread of 40 to either side crosses the alignment cut-off of 32, so both the shifting and
  // the early-return cases occur. Signed 64-bit arithmetic lets the clamp see results below 1.
  if (near) b = uint32_t(std::min<int64_t>(0x7FFFFFFE, std::max<int64_t>(1, int64_t(near_field) + int64_t(rng() % 81) - 40)));
  else if (kind < 3) b = fields[rng() % fields.size()];
  else b = uint32_t(rng() % 0x7FFFFFFFU);
  uint32_t m;
  switch (rng() % 6)
  {
    case 0: m = 0x80000000U; break;
    case 1: m = 0xFFFFFFFFU; break;
    case 2: m = 0x80000000U | uint32_t(rng() % 16); break;
    default: m = 0x80000000U | uint32_t(rng()); break;
  }
  if (b == 0) m = 0;
  // Clearing m for half of the top-field draws makes them infinities, and the rest keep a nonzero
  // m and are NaNs.
  if (b == 0x7FFFFFFFU && rng() % 2) m = 0;
  return softfloat((rng() % 2 ? 0x80000000U : 0U) | b, m);
}
} // namespace

TEST(SoftfloatFastPaths, ConstructorsMatchFrexpModel)
{
  std::mt19937_64 rng(5);
  int failures = 0;
  auto check = [&](const softfloat &got, const softfloat &want, double x)
  {
    const auto r = words(got, want.se, want.m);
    // Each mismatch is counted, but only the first 19 are printed, so a broken path fails without
    // flooding the log. The final check on failures still sees the full number.
    if (!r && ++failures < 20) ADD_FAILURE() << std::hexfloat << x << ": " << r.message();
  };
  // every sign and exponent field, with edge and random fractions
  for (uint32_t w = 0; w < 512; ++w)
  {
    for (int k = 0; k < 40; ++k)
    {
      const uint32_t frac = k == 0 ? 0U : k == 1 ? 0x7FFFFFU : k == 2 ? 1U : uint32_t(rng()) & 0x7FFFFFU;
      const uint32_t u = (w << 23) | frac;
      float f;
      std::memcpy(&f, &u, sizeof(f));
      check(softfloat(f), model::make(f), f);
    }
  }
  for (uint64_t w = 0; w < 4096; ++w)
  {
    for (int k = 0; k < 20; ++k)
    {
      // Of a normal double's 53 significant bits the lowest 21 are dropped. 0x1FFFFF sets all of
      // them and must not change the result, while 0x200000 sets the lowest bit that is kept.
      const uint64_t frac = k == 0 ? 0U : k == 1 ? 0xFFFFFFFFFFFFFULL : k == 2 ? 1U : k == 3 ? 0x1FFFFFULL : k == 4 ? 0x200000ULL : rng() & 0xFFFFFFFFFFFFFULL;
      const uint64_t u = (w << 52) | frac;
      double d;
      std::memcpy(&d, &u, sizeof(d));
      check(softfloat(d), model::make(d), d);
    }
  }
  const long long ints[] = {0, 1, -1, 2, 3, -3, 255, 1 << 24, (1 << 24) + 1, INT_MAX, INT_MIN, INT_MIN + 1,
                            (1LL << 53) + 1, -(1LL << 53) - 1, LLONG_MAX, LLONG_MIN, 0xFFFFFFFFFLL};
  for (long long i : ints)
  {
    // Integers are expected to behave as if converted to double first, so LLONG_MAX counts as
    // 2^63. An int converts to double exactly, so the int overload can share this model.
    check(softfloat(i), model::make(double(i)), double(i));
    if (i >= INT_MIN && i <= INT_MAX) check(softfloat(int(i)), model::make(double(i)), double(i));
  }
  for (int i = 0; i < 20000; ++i)
  {
    const int v = int(uint32_t(rng()));
    check(softfloat(v), model::make(double(v)), double(v));
  }
  EXPECT_EQ(failures, 0);
}

TEST(SoftfloatFastPaths, ArithmeticMatchesModel)
{
  const std::vector<uint32_t> fields = edge_fields();
  std::mt19937_64 rng(9);
  int failures = 0;
  auto check = [&](const char *what, const softfloat &x, const softfloat &y, const softfloat &got, const softfloat &want)
  {
    const auto r = words(got, want.se, want.m);
    if (!r && ++failures < 30)
    {
      char buf[96];
      std::snprintf(buf, sizeof(buf), "(0x%08X, 0x%08X) %s (0x%08X, 0x%08X): ", x.se, x.m, what, y.se, y.m);
      ADD_FAILURE() << buf << r.message();
    }
  };
  auto all = [&](const softfloat &x, const softfloat &y)
  {
    check("+", x, y, x + y, model::add(x, y));
    // Subtraction is modelled as adding y with its sign bit flipped, also for zeros, infinities
    // and NaNs.
    check("-", x, y, x - y, model::add(x, softfloat(y.se ^ 0x80000000U, y.m)));
    check("*", x, y, x * y, model::mul(x, y));
    check("sqr", x, x, sqr(x), model::sqr(x));
  };
  for (int i = 0; i < 400000; ++i)
  {
    const softfloat x = random_word(rng, fields, 0, false);
    softfloat y = random_word(rng, fields, biased_exponent(x), i % 2 == 0);
    // Zeros and the top field are left alone, because giving them x's exponent with a new
    // significand would not test cancellation of normal numbers.
    if (i % 5 == 0 && biased_exponent(x) != 0 && biased_exponent(x) != 0x7FFFFFFFU)
    {
      // equal exponents and nearby significands: cancellation
      y = softfloat((y.se & 0x80000000U) | biased_exponent(x), x.m + uint32_t(rng() % 5) - 2U);
      // Stepping by up to 2 can wrap past 0xFFFFFFFF to a small number or fall below 0x80000000.
      // Either clears the leading bit, so the significand is reset to the smallest normal one.
      if (!(y.m >> 31)) y.m = 0x80000000U;
    }
    all(x, y);
    // Both orders run because the result can depend on them, as with zeros of different sign, and
    // because the code must pick the larger operand from either side.
    all(y, x);
  }
  // the exponent-sum thresholds of the product, and the gap cut-off
  for (uint32_t bx : fields)
  {
    for (uint32_t by : fields)
    {
      // y starts negative with the largest significand, and the last call repeats the pair with y
      // positive, so each pair of fields meets equal and opposite signs.
      const softfloat x(bx, bx == 0 ? 0U : 0x80000000U | uint32_t(rng())), y(0x80000000U | by, by == 0 ? 0U : 0xFFFFFFFFU);
      all(x, y);
      all(y, x);
      all(x, softfloat(y.se & 0x7FFFFFFFU, y.m));
    }
  }
  EXPECT_EQ(failures, 0);
}

// The four-lane products of the derivative parts: every lane word for word
// as the scalar product, with lanes mixed so that one lane off the common
// path sends all four the scalar way.
TEST(SoftfloatFastPaths, FourLaneProductsMatchScalar)
{
  const std::vector<uint32_t> fields = edge_fields();
  std::mt19937_64 rng(15);
  int failures = 0;
  auto word = [&](uint32_t near_field) -> softfloat
  {
    // Five words in eight lie near the common exponent and three may be special. All eight
    // operands of a round take the ordinary case with probability (5/8)^8, about 2 percent, or
    // some 9000 rounds, and the others mostly mix lanes.
    switch (rng() % 8)
    {
      case 0: return random_word(rng, fields, 0, false);
      case 1: return softfloat(rng() % 2 ? 0x80000000U : 0U, 0U);
      case 2: return softfloat((rng() % 2 ? 0x80000000U : 0U), uint32_t(rng()) | 0x80000000U); // never produced
      default: return random_word(rng, fields, near_field, true);
    }
  };
  for (int i = 0; i < 400000; ++i)
  {
    alignas(16) softfloat a[4], b[4], r[4];
    // Three rounds in four centre on the bias, where products stay well inside the range. The
    // fourth centres on a threshold field, to probe where lanes must leave the common path.
    const uint32_t near_field = i % 4 == 0 ? fields[rng() % fields.size()] : 0x3FFFFFFFU + uint32_t(rng() % 200) - 100U;
    for (int k = 0; k < 4; ++k)
    {
      a[k] = word(near_field);
      b[k] = word(near_field);
    }
    softfloat_x4::store(r, softfloat_x4::mul(softfloat_x4::load(a), softfloat_x4::load(b)));
    for (int k = 0; k < 4; ++k)
    {
      // The reference is the scalar operator itself, so this test shows agreement between the two
      // paths. An error common to both is left for ArithmeticMatchesModel to find.
      const softfloat want = a[k] * b[k];
      const auto w = words(r[k], want.se, want.m);
      if (!w && ++failures < 30)
      {
        char buf[96];
        std::snprintf(buf, sizeof(buf), "lane %d (0x%08X, 0x%08X) * (0x%08X, 0x%08X): ", k, a[k].se, a[k].m, b[k].se, b[k].m);
        ADD_FAILURE() << buf << w.message();
      }
    }
  }
  EXPECT_EQ(failures, 0);
}

// The operators of dual<4, softfloat>, part by part as the element
// operations of their definitions.
TEST(SoftfloatFastPaths, DualPartsMatchElementOperations)
{
  const std::vector<uint32_t> fields = edge_fields();
  std::mt19937_64 rng(19);
  int failures = 0;
  auto part = [&]() -> softfloat
  {
    // Exact zeros are made frequent because derivative parts that vanish take a special case in
    // both products and sums.
    if (rng() % 6 == 0) return softfloat::zero();
    return random_word(rng, fields, 0x3FFFFFFFU, rng() % 8 != 0);
  };
  // Passed to check_dual_products as its comparison callback. It takes the value and an array of
  // at least four derivative parts and compares raw words, so a zero with the wrong sign counts as
  // a mismatch.
  auto same = [&](const char *what, const dual<4, softfloat> &got, const softfloat &x, const softfloat *dx)
  {
    bool ok = got.x.se == x.se && got.x.m == x.m;
    for (int k = 0; k < 4; ++k) ok = ok && got.dx[k].se == dx[k].se && got.dx[k].m == dx[k].m;
    if (!ok && ++failures < 20) ADD_FAILURE() << what;
  };
  for (int i = 0; i < 100000; ++i)
  {
    dual<4, softfloat> a, b;
    a.x = part();
    b.x = part();
    for (int k = 0; k < 4; ++k)
    {
      a.dx[k] = part();
      b.dx[k] = part();
    }
    const softfloat s = part();
    check_dual_products(a, b, s, same);
  }
  EXPECT_EQ(failures, 0);
}
