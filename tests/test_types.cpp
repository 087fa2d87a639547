/*
 * Pins down the number types, their names, their memory layout and the conversions from mpreal.
 * Small helpers build inputs with enough precision that the right result is known, and the tests
 * then compare fields, bit patterns or rounding errors. The conversion cases concentrate on the
 * edges: ties, overflow, underflow, signed zero and NaN. The layout tests copy objects into plain
 * arrays, so a reordered field shows up as a wrong word.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <type_traits>

#include <glm/glm.hpp>
#include <mpreal.h>

#include "types.h"

namespace
{

// These checks stop the build, so a changed alias is noticed before any test runs with the wrong
// width.
static_assert(std::is_same<coord_t, std::int64_t>::value, "coord_t");
static_assert(std::is_same<count_t, std::int64_t>::value, "count_t");
static_assert(std::is_same<progress_t, float>::value, "progress_t");
static_assert(std::is_same<mantissa, float>::value, "mantissa");
static_assert(std::is_same<exponent, std::int32_t>::value, "exponent");
static_assert(std::is_same<channel_bit_t, int>::value, "channel_bit_t");
static_assert(std::is_same<channel_mask_t, int>::value, "channel_mask_t");
static_assert(std::is_same<mpreal, mpfr::mpreal>::value, "mpreal");
static_assert(std::is_same<vec2, glm::vec2>::value && std::is_same<vec3, glm::vec3>::value, "vectors");
static_assert(std::is_same<mat3, glm::mat3>::value, "mat3");

TEST(Types, NumberTypeNames)
{
  const struct
  {
    number_type t;
    int value;
    const char *name;
  } cases[] = {
      {nt_none, 0, "none"},         {nt_float, 1, "float"},       {nt_double, 2, "double"},
      {nt_longdouble, 3, "long double"}, {nt_floatexp, 4, "floatexp"}, {nt_softfloat, 5, "softfloat"},
  };
  // The enumerator serves as the index into nt_string, so both must keep the same order; the size
  // check catches a name added without a matching row above.
  EXPECT_EQ(sizeof(nt_string) / sizeof(nt_string[0]), 6u);
  for (const auto &c : cases)
  {
    EXPECT_EQ(int(c.t), c.value);
    EXPECT_EQ(std::string(nt_string[c.t]), c.name);
  }
}

mpreal pow2(long e, int prec = 53)
{
  // Scaling 1 by a power of two changes only the exponent, so the result is exact at any
  // precision, even for exponents far outside the range of double.
  mpreal r(1, prec);
  mpfr_mul_2si(r.mpfr_ptr(), r.mpfr_srcptr(), e, MPFR_RNDN);
  return r;
}

mpreal third(int prec)
{
  // The dividend is already an mpreal, so the quotient is rounded to prec bits and not to those of
  // a double.
  return mpreal(1, prec) / 3;
}

std::uint32_t bits(float f)
{
  // Comparing bit patterns tells 0 from -0, which == on floats does not.
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

TEST(Convert, Softfloat)
{
  // In these rows the top bit of se is the sign and the rest is the exponent plus 0x40000000,
  // while m has its leading one in the top bit. 1/3 is 1.333... * 2^-2, so se is 0x40000000 - 2 =
  // 0x3FFFFFFE, and the negative value adds 0x80000000.
  const struct
  {
    const char *what;
    mpreal m;
    std::uint32_t se, mant;
  } cases[] = {
      // rounded to 24 bits through floatexp, not truncated to 32
      {"1/3", third(200), 0x3FFFFFFE, 0xAAAAAB00},
      {"-1/3", -third(200), 0xBFFFFFFE, 0xAAAAAB00},
      {"0.1", mpreal("0.1", 200), 0x3FFFFFFC, 0xCCCCCD00},
      {"1", mpreal(1, 200), 0x40000000, 0x80000000},
      {"zero", mpreal(0, 200), 0, 0},
      {"-zero", -mpreal(0, 200), 0x80000000, 0},
      {"2^-8388609", pow2(-8388609), 0, 0},
      {"2^8388607", pow2(8388607), 0x7FFFFFFF, 0},
  };
  for (const auto &c : cases)
  {
    const softfloat s = convert<softfloat>(c.m);
    EXPECT_EQ(s.se, c.se) << c.what;
    EXPECT_EQ(s.m, c.mant) << c.what;
  }
  // Dividing in softfloat must give the same bits as converting the quotient computed at 200 bits.
  const softfloat q = softfloat(1) / softfloat(3);
  const softfloat t = convert<softfloat>(third(200));
  EXPECT_EQ(q.se, t.se);
  EXPECT_EQ(q.m, t.m);
  mpreal nan(0, 200);
  mpfr_set_nan(nan.mpfr_ptr());
  EXPECT_TRUE(isnan(convert<softfloat>(nan)));
}

TEST(Convert, Floatexp)
{
  // Finite nonzero values are val * 2^exp with val normally from 0.5 up to 1, so -3 is -0.75 *
  // 2^2. 2^-8388608 is 0.5 * 2^-8388607 and survives; half of that becomes zero.
  const struct
  {
    const char *what;
    mpreal m;
    float val;
    exponent exp;
  } cases[] = {
      {"2^200", pow2(200), 0.5f, 201},
      {"-3", mpreal(-3, 200), -0.75f, 2},
      {"1/3", third(200), 0.666666686534881591796875f, -1},
      // the fraction just below 1 rounds to 1 without renormalising
      {"1 - 2^-30", mpreal(1, 200) - pow2(-30, 200), 1.0f, 0},
      {"2^-8388608", pow2(-8388608), 0.5f, -8388607},
      {"zero", mpreal(0, 200), 0.0f, floatexp::EXP_MIN},
      {"2^8388607", pow2(8388607), std::numeric_limits<float>::infinity(), floatexp::EXP_MAX},
      {"-2^8388607", -pow2(8388607), -std::numeric_limits<float>::infinity(), floatexp::EXP_MAX},
      {"2^-8388609", pow2(-8388609), 0.0f, floatexp::EXP_MIN},
  };
  for (const auto &c : cases)
  {
    const floatexp f = convert<floatexp>(c.m);
    EXPECT_EQ(bits(f.val), bits(c.val)) << c.what << " " << f.val;
    EXPECT_EQ(f.exp, c.exp) << c.what;
  }
}

TEST(Convert, MachineTypes)
{
  const float finf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(convert<float>(pow2(200)), finf);
  EXPECT_EQ(convert<float>(-pow2(200)), -finf);
  EXPECT_EQ(convert<double>(pow2(200)), std::ldexp(1.0, 200));
  EXPECT_EQ(convert<long double>(pow2(2000)), std::ldexp(1.0L, 2000));
  EXPECT_EQ(convert<double>(pow2(2000)), std::numeric_limits<double>::infinity());
  // below the normal range: subnormal, then a signed zero
  EXPECT_EQ(convert<float>(pow2(-140)), std::ldexp(1.0f, -140));
  EXPECT_EQ(convert<float>(pow2(-160)), 0.0f);
  // -0.0 compares equal to 0.0, so the sign needs a check of its own.
  EXPECT_TRUE(std::signbit(convert<float>(-pow2(-160))));
  EXPECT_EQ(convert<double>(pow2(-1070)), std::ldexp(1.0, -1070));

  // rounding to nearest, ties to even
  const struct
  {
    const char *what;
    mpreal m;
    double d;
  } cases[] = {
      {"tie down", mpreal(1, 200) + pow2(-53, 200), 1.0},
      {"tie up", mpreal(1, 200) + pow2(-52, 200) + pow2(-53, 200), 1.0 + std::ldexp(1.0, -51)},
      {"above tie", mpreal(1, 200) + pow2(-53, 200) + pow2(-150, 200), 1.0 + std::ldexp(1.0, -52)},
      {"below tie", mpreal(1, 200) + pow2(-53, 200) - pow2(-150, 200), 1.0},
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(convert<double>(c.m), c.d) << c.what;
  }
  // Rounding to double first would lose the 2^-150 and leave a tie that goes down to 1, so this
  // catches rounding twice.
  EXPECT_EQ(convert<float>(mpreal(1, 200) + pow2(-24, 200) + pow2(-150, 200)), 1.0f + std::ldexp(1.0f, -23));
  // The expected value assumes a long double with a 64-bit significand, where 2^-64 is half a step
  // above 1.
  EXPECT_EQ(convert<long double>(mpreal(1, 200) + pow2(-64, 200) + pow2(-150, 200)), 1.0L + std::ldexp(1.0L, -63));
}

TEST(Convert, RandomValuesRoundToNearest)
{
  // against the exact error: the converted value is within half an ulp,
  // and no neighbour is closer
  std::mt19937_64 rng(5);
  for (int i = 0; i < 2000; ++i)
  {
    mpreal m(0, 200);
    // The | 1 keeps the value from being zero, and the exponent runs from -209 to -10. A 64-bit
    // integer times at most 1000 needs no more than 74 bits, so m stays exact at 200 bits.
    mpfr_set_ui_2exp(m.mpfr_ptr(), rng() | 1, -int(rng() % 200) - 10, MPFR_RNDN);
    m = m * mpreal(int(rng() % 1000) + 1, 200);
    if (i % 2)
    {
      m = -m;
    }
    const double d = convert<double>(m);
    const mpreal err = abs(mpreal(d, 200) - m);
    EXPECT_LE(err, abs(mpreal(std::nextafter(d, 0.0), 200) - m));
    // 2 * d lies further from zero for either sign, so this is the outer neighbour and the line
    // before tests the inner one.
    EXPECT_LE(err, abs(mpreal(std::nextafter(d, 2 * d), 200) - m));
    const float f = convert<float>(m);
    const mpreal errf = abs(mpreal(double(f), 200) - m);
    EXPECT_LE(errf, abs(mpreal(double(std::nextafter(f, 0.0f)), 200) - m));
    EXPECT_LE(errf, abs(mpreal(double(std::nextafter(f, 2 * f)), 200) - m));
  }
}

TEST(Convert, ComplexAndIdentity)
{
  // The imaginary part, -2^300, is too large for float but fits floatexp as -0.5 * 2^301.
  const complex<mpreal> z(third(200), -pow2(300, 200));
  const complex<float> f = convert<float>(z);
  EXPECT_EQ(f.x, 1.0f / 3.0f);
  EXPECT_EQ(f.y, -std::numeric_limits<float>::infinity());
  const complex<floatexp> e = convert<floatexp>(z);
  EXPECT_EQ(e.y.val, -0.5f);
  EXPECT_EQ(e.y.exp, 301);
  const mpreal same = convert<mpreal>(third(200));
  // Converting to the same type must keep the precision of the source, not fall back to a default
  // one.
  EXPECT_EQ(same.get_prec(), 200);
  EXPECT_EQ(same, third(200));
}

TEST(Types, DeviceLayouts)
{
  // complex<floatexp>: val, exp of the real part, then of the imaginary part
  const complex<floatexp> z(floatexp(1), floatexp(-3));
  std::uint32_t w[4];
  // Equal sizes rule out padding, so the four words cover the whole object.
  static_assert(sizeof(z) == sizeof(w), "16 bytes");
  std::memcpy(w, &z, sizeof(w));
  EXPECT_EQ(w[0], bits(0.5f));
  EXPECT_EQ(w[1], 1u);
  EXPECT_EQ(w[2], bits(-0.75f));
  EXPECT_EQ(w[3], 2u);
  // complex<softfloat>: se, m of each part
  const complex<softfloat> s(softfloat(1.0), softfloat(-1.5));
  std::memcpy(w, &s, sizeof(w));
  EXPECT_EQ(w[0], 0x40000000u);
  EXPECT_EQ(w[1], 0x80000000u);
  // -1.5 has the sign bit plus 0x40000000 in se, and 1.5 * 2^31 = 0xC0000000 in m, so both words
  // happen to be equal.
  EXPECT_EQ(w[2], 0xC0000000u);
  EXPECT_EQ(w[3], 0xC0000000u);
  // mat2 row by row
  const mat2<double> m(1.0, 2.0, 3.0, 4.0);
  double d[4];
  std::memcpy(d, &m, sizeof(d));
  // Elements 1 and 2 are the ones that would change places if the matrix were stored by columns.
  EXPECT_EQ(d[1], 2.0);
  EXPECT_EQ(d[2], 3.0);
}

TEST(Types, Syncfs)
{
  // No result is examined; the test passes once the call returns.
  syncfs();
  SUCCEED();
}

} // namespace
