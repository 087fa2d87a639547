#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gmp.h>
#include <mpreal.h>

#include "types.h"

using mpfr::mpreal;

namespace
{

// Brings the different real types to one type that EXPECT_EQ can compare and print.
template <typename T> double dbl(const T &v)
{
  return double(v);
}

// Both parts pass through a double, so the tests use small integers that every listed type holds
// exactly.
template <typename T> complex<T> cx(double a, double b)
{
  return complex<T>(T(a), T(b));
}

template <typename T> class ComplexTyped : public ::testing::Test
{
};

typedef ::testing::Types<float, double, long double, floatexp, softfloat, mpreal> AllReals;
TYPED_TEST_SUITE(ComplexTyped, AllReals);

TYPED_TEST(ComplexTyped, SmallExactResults)
{
  typedef TypeParam T;
  struct Case
  {
    const char *what;
    complex<T> got;
    double x, y;
  };
  const complex<T> a = cx<T>(3, 4), b = cx<T>(1, 2);
  // The expected values are integers or halves, so they are compared for equality without a
  // tolerance. For instance (-5,10)/(3,4) has real part (-15 + 40)/25 = 1 and imaginary part (30 +
  // 20)/25 = 2. The int and T operands are listed separately to try both kinds of scalar.
  const Case cases[] = {
      {"sqr (3,4)", sqr(a), -7, 24},
      {"(1,2)*(3,4)", b * a, -5, 10},
      {"(3,4)+(1,2)", a + b, 4, 6},
      {"(3,4)-(1,2)", a - b, 2, 2},
      {"-(3,4)", -a, -3, -4},
      {"conj", conj(a), 3, -4},
      {"2*(3,4)", 2 * a, 6, 8},
      {"(3,4)*2", a * 2, 6, 8},
      {"(3,4)*0.5", a * T(0.5), 1.5, 2},
      {"0.5*(3,4)", T(0.5) * a, 1.5, 2},
      {"(3,4)+1", a + 1, 4, 4},
      {"1.5+(3,4)", T(1.5) + a, 4.5, 4},
      {"(3,4)+1.5", a + T(1.5), 4.5, 4},
      {"1.5-(3,4)", T(1.5) - a, -1.5, -4},
      {"(3,4)-1.5", a - T(1.5), 1.5, 4},
      {"(3,4)/2", a / 2, 1.5, 2},
      {"(3,4)/0.5", a / T(0.5), 6, 8},
      {"(-5,10)/(3,4)", cx<T>(-5, 10) / a, 1, 2},
      {"25/(3,4)", T(25) / a, 3, -4},
      {"25/(3,4) int", 25 / a, 3, -4},
      {"pow 0", pow(a, 0), 1, 0},
      {"pow 1", pow(a, 1), 3, 4},
      {"pow 3", pow(a, 3), -117, 44},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(dbl(c.got.x), c.x) << c.what;
    EXPECT_EQ(dbl(c.got.y), c.y) << c.what;
  }
  EXPECT_EQ(dbl(norm(a)), 25);
  EXPECT_EQ(dbl(abs(a)), 5);

  complex<T> z = a;
  // Assigning a scalar must also clear the imaginary part, which still holds 4 from a.
  z = 0;
  EXPECT_EQ(dbl(z.x), 0);
  EXPECT_EQ(dbl(z.y), 0);
  z = a;
  z += b;
  EXPECT_EQ(dbl(z.x), 4);
  EXPECT_EQ(dbl(z.y), 6);
  z = a;
  // The imaginary part needs the old real part: 3*2 + 4*1 = 10. If x were overwritten with -5
  // first, it would come out as -5*2 + 4*1 = -6.
  z *= b;
  EXPECT_EQ(dbl(z.x), -5);
  EXPECT_EQ(dbl(z.y), 10);
  const complex<T> one(T(1));
  EXPECT_EQ(dbl(one.x), 1);
  EXPECT_EQ(dbl(one.y), 0);
}

TEST(Complex, DivisionByImaginary)
{
  // 1 / (0, 2) = (1 * (0, -2)) / 4
  const complex<double> q = 1 / complex<double>(0.0, 2.0);
  EXPECT_EQ(q.x, 0.0);
  // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign of the zero needs its own check.
  EXPECT_FALSE(std::signbit(q.x));
  EXPECT_EQ(q.y, -0.5);
  // The same quotient with a double numerator, where the one above has an int.
  const complex<double> r = 1.0 / complex<double>(0.0, 2.0);
  EXPECT_EQ(r.x, 0.0);
  EXPECT_EQ(r.y, -0.5);
}

TEST(Complex, ArgAndLayout)
{
  EXPECT_DOUBLE_EQ(arg(complex<double>(0.0, 1.0)), std::atan2(1.0, 0.0));
  EXPECT_DOUBLE_EQ(arg(complex<double>(-1.0, 0.0)), std::atan2(0.0, -1.0));
  const complex<float> z(1.0f, 2.0f);
  const float *p = &z.x;
  EXPECT_EQ(p[0], 1.0f);
  EXPECT_EQ(p[1], 2.0f);
  // The size leaves no room for anything besides the two parts.
  EXPECT_EQ(sizeof(complex<long double>), 2 * sizeof(long double));
}

TEST(Complex, ConversionBetweenElementTypes)
{
  // A floatexp holds val * 2^exp with val scaled to at least 0.5 and below 1 in magnitude: 0.75 is
  // 0.75 * 2^0, and -3 is -0.75 * 2^2.
  const complex<floatexp> f(complex<double>(0.75, -3.0));
  EXPECT_EQ(f.x.val, 0.75f);
  EXPECT_EQ(f.x.exp, 0);
  EXPECT_EQ(f.y.val, -0.75f);
  EXPECT_EQ(f.y.exp, 2);
  const complex<double> d(f);
  EXPECT_EQ(d.x, 0.75);
  EXPECT_EQ(d.y, -3.0);
}

// exact Gaussian-integer powers: every intermediate of pow stays an
// integer below the type's exact-integer bound, so the result must equal
// the exact product
typedef __int128 i128;

struct gauss
{
  i128 x, y;
};

// Has no overflow check; GaussianIntegerPowers stops long before a product could leave 128 bits.
gauss gmul(gauss a, gauss b)
{
  return gauss{a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x};
}

// Declared without a general definition, so a type added to AllReals needs its own specialization
// or the program will not link. Integers up to the returned value are exact in T.
template <typename T> double exact_bound();
template <> double exact_bound<float>()
{
  return 0x1p24;
}
template <> double exact_bound<double>()
{
  return 0x1p53;
}
template <> double exact_bound<long double>()
{
  return 0x1p64;
}
// The significand is a float, so the wider exponent does not raise the bound.
template <> double exact_bound<floatexp>()
{
  return 0x1p24;
}
// multiplying by 2 clears the lowest significand bit
template <> double exact_bound<softfloat>()
{
  return 0x1p31;
}
// An mpreal made from a double here has the default precision of 53 bits.
template <> double exact_bound<mpreal>()
{
  return 0x1p53;
}

std::string i128_str(i128 v)
{
  if (v == 0)
  {
    return "0";
  }
  const bool neg = v < 0;
  // Adding 1 before negating avoids overflow for the smallest value, whose magnitude does not fit
  // in i128. For -5 this gives 4 + 1 = 5.
  unsigned __int128 u = neg ? (unsigned __int128)(-(v + 1)) + 1 : (unsigned __int128)v;
  std::string s;
  while (u)
  {
    // Digits come out lowest first, so each goes in front: 117 yields 7, then 1, then 1.
    s.insert(s.begin(), char('0' + int(u % 10)));
    u /= 10;
  }
  return neg ? "-" + s : s;
}

TYPED_TEST(ComplexTyped, GaussianIntegerPowers)
{
  typedef TypeParam T;
  const int bases[][2] = {{1, 1}, {1, -1}, {2, 1}, {-3, 2}, {0, 3}, {-1, -4}, {5, -2}, {1, 0}, {-1, 0}, {0, -1}, {7, 7}};
  int checked = 0;
  for (const auto &b : bases)
  {
    const gauss g{b[0], b[1]};
    const double r = std::sqrt(double(b[0] * b[0] + b[1] * b[1]));
    gauss e{1, 0};
    for (int n = 0; n <= 70; ++n)
    {
      // magnitudes of every part of every intermediate are at most |g|^n
      if (std::pow(r, n) * 2 >= exact_bound<T>())
      {
        break;
      }
      const complex<T> p = pow(cx<T>(b[0], b[1]), n);
      // Both sides are rounded to double, so for long double values above 2^53 the comparison
      // covers only the leading 53 bits.
      EXPECT_EQ(dbl(p.x), double(e.x)) << "(" << b[0] << "," << b[1] << ")^" << n << " real " << i128_str(e.x);
      EXPECT_EQ(dbl(p.y), double(e.y)) << "(" << b[0] << "," << b[1] << ")^" << n << " imag " << i128_str(e.y);
      // Updated after the checks, so that e is g^n whenever it is compared.
      e = gmul(e, g);
      ++checked;
    }
  }
  // Guards against a loop that breaks too early and tests nothing. The three bases of magnitude 1
  // alone contribute 3 * 71 = 213 checks.
  EXPECT_GT(checked, 100);
}

TEST(Complex, PowEdgeCases)
{
  struct Case
  {
    unsigned n;
    double x, y;
  };
  // (1+i)^2 is 2i, so the eighth power is 16 and the ninth 16 + 16i. The exponents 8 and 9 lie on
  // either side of the switch from fixed chains to the general loop.
  const Case cases[] = {{0, 1, 0}, {2, 0, 2}, {8, 16, 0}, {9, 16, 16}, {16, 256, 0}, {17, 256, 256}};
  for (const Case &c : cases)
  {
    const complex<double> p = pow(complex<double>(1.0, 1.0), c.n);
    EXPECT_EQ(p.x, c.x) << c.n;
    EXPECT_EQ(p.y, c.y) << c.n;
  }
  // the exponent type may be any integer
  EXPECT_EQ(pow(complex<double>(0.0, 1.0), std::uint64_t(4)).x, 1.0);
  EXPECT_EQ(pow(complex<double>(0.0, 1.0), count_t(6)).x, -1.0);
}

TEST(Complex, FloatexpPowers)
{
  // 1024 is 0.5 * 2^11, hence the exponent 11 and not 10.
  const floatexp p10 = pow(floatexp(2), 10);
  EXPECT_EQ(p10.val, 0.5f);
  EXPECT_EQ(p10.exp, 11);
  EXPECT_EQ(double(p10), 1024.0);
  // This power is beyond the exponents floatexp treats as finite, so it must turn into positive
  // infinity and not wrap.
  const floatexp big = pow(floatexp(2), std::uint64_t(1) << 23);
  EXPECT_TRUE(isinf(big));
  EXPECT_GT(big.val, 0.0f);
  // 2^(2^22) is still finite: (0.5, 2^22 + 1)
  const floatexp large = pow(floatexp(2), std::uint64_t(1) << 22);
  EXPECT_EQ(large.val, 0.5f);
  EXPECT_EQ(large.exp, (1 << 22) + 1);
}

// records the evaluation as text, to pin down the chains and operand orders
struct expr
{
  std::string s;
  // Lets pow turn its literal 1 into an expr, so that starting value shows up in the recorded
  // text.
  expr(int i) : s(std::to_string(i))
  {
  }
  expr(const std::string &t) : s(t)
  {
  }
};
expr sqr(const expr &a)
{
  return expr("sqr(" + a.s + ")");
}
// The brackets keep the grouping and the operand order visible, so "(x*1)" and "(1*x)" differ.
expr operator*(const expr &a, const expr &b)
{
  return expr("(" + a.s + "*" + b.s + ")");
}

TEST(Pow, EvaluationChains)
{
  // Up to 8 the chains are written out individually. From 9 on the highest square is multiplied by
  // a product that starts at 1 and gathers the lower set bits: 11 = 8 + 2 + 1 gives (1*x)*sqr(x)
  // on the right. For 16 no lower bit is set, so the factor stays 1.
  const std::vector<std::pair<unsigned, std::string>> cases = {
      {0, "1"},
      {1, "x"},
      {2, "sqr(x)"},
      {3, "(x*sqr(x))"},
      {4, "sqr(sqr(x))"},
      {5, "(x*sqr(sqr(x)))"},
      {6, "sqr((x*sqr(x)))"},
      {7, "(x*sqr((x*sqr(x))))"},
      {8, "sqr(sqr(sqr(x)))"},
      {9, "(sqr(sqr(sqr(x)))*(1*x))"},
      {10, "(sqr(sqr(sqr(x)))*(1*sqr(x)))"},
      {11, "(sqr(sqr(sqr(x)))*((1*x)*sqr(x)))"},
      {16, "(sqr(sqr(sqr(sqr(x))))*1)"},
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(pow(expr(std::string("x")), c.first).s, c.second) << c.first;
  }
}

// counts squarings and multiplications
struct counted
{
  // Shared by all objects of the type, because the copies pow makes must add to the same totals.
  static int squarings, products;
  counted(int)
  {
  }
};
int counted::squarings = 0;
int counted::products = 0;
counted sqr(const counted &a)
{
  ++counted::squarings;
  return a;
}
counted operator*(const counted &a, const counted &)
{
  ++counted::products;
  return a;
}

TEST(Pow, OperationCounts)
{
  // Indexed by n, as squarings then products: x^6 = sqr(x*sqr(x)) takes 2 and 1.
  const int small[9][2] = {{0, 0}, {0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 1}, {2, 2}, {3, 0}};
  for (std::uint64_t n = 0; n < 1100; ++n)
  {
    counted::squarings = counted::products = 0;
    (void)pow(counted(0), n);
    int sq, mu;
    if (n <= 8)
    {
      sq = small[n][0];
      mu = small[n][1];
    }
    else
    {
      // Finds the highest set bit; n is at least 9 here, so the search ends.
      int top = 63;
      while (!((n >> top) & 1))
      {
        --top;
      }
      sq = top;
      // One product for each set bit below the top, plus the final one. For n = 11, binary 1011,
      // top is 3 and two lower bits are set, which makes 3 squarings and 3 products.
      mu = __builtin_popcountll(n & ((std::uint64_t(1) << top) - 1)) + 1;
    }
    EXPECT_EQ(counted::squarings, sq) << n;
    EXPECT_EQ(counted::products, mu) << n;
  }
}

// arbitrary precision: results carry the larger precision of their operands
const int P = 200;

// Works on a copy, and raising the precision leaves the value unchanged.
mpreal at_prec(const mpreal &m, int prec)
{
  mpreal r(m);
  r.setPrecision(prec);
  return r;
}

// One third has no finite binary expansion, so precision lost in a calculation would show in its
// digits.
mpreal third(int prec)
{
  mpreal one(1, prec);
  return one / 3;
}

TEST(ComplexMpreal, PrecisionOfParts)
{
  const mpreal x = third(P);
  const complex<mpreal> a(x);
  EXPECT_EQ(a.x.get_prec(), P);
  // Only the real part is given; the imaginary zero is created at the default precision of 53
  // bits.
  EXPECT_EQ(a.y.get_prec(), 53);
  EXPECT_EQ(a.x, x);
  const complex<mpreal> d;
  EXPECT_EQ(d.x.get_prec(), 53);
  EXPECT_EQ(d.y.get_prec(), 53);
  EXPECT_EQ(d.x, 0);

  // a fresh accumulator takes over the precision of what is added
  complex<mpreal> acc;
  acc += complex<mpreal>(x, x);
  EXPECT_EQ(acc.x.get_prec(), P);
  EXPECT_EQ(acc.y.get_prec(), P);
  complex<mpreal> m(mpreal(1), mpreal(0));
  m *= complex<mpreal>(x, x);
  EXPECT_EQ(m.x.get_prec(), P);
  EXPECT_EQ(m.y.get_prec(), P);
  EXPECT_EQ(m.x, x);
}

// reference for (a + ib)(c + id) straight from MPFR at precision p
void mpfr_cmul(mpfr_t rx, mpfr_t ry, const mpreal &a, const mpreal &b, const mpreal &c, const mpreal &d, int p)
{
  mpfr_t t, u;
  // The argument list is variadic and ends at a null pointer, which has to be cast to the right
  // pointer type.
  mpfr_inits2(p, t, u, (mpfr_ptr)0);
  mpfr_mul(t, a.mpfr_srcptr(), c.mpfr_srcptr(), MPFR_RNDN);
  mpfr_mul(u, b.mpfr_srcptr(), d.mpfr_srcptr(), MPFR_RNDN);
  // Both products are already rounded to p bits here. The test wants equality with this result, so
  // the tested operator has to round at the same steps.
  mpfr_sub(rx, t, u, MPFR_RNDN);
  mpfr_mul(t, a.mpfr_srcptr(), d.mpfr_srcptr(), MPFR_RNDN);
  mpfr_mul(u, b.mpfr_srcptr(), c.mpfr_srcptr(), MPFR_RNDN);
  mpfr_add(ry, t, u, MPFR_RNDN);
  mpfr_clears(t, u, (mpfr_ptr)0);
}

TEST(ComplexMpreal, ProductMatchesMpfr)
{
  // None of these four values is exact at 200 bits, so both products and their sum really round.
  const mpreal a = third(P), b = sqrt(mpreal(2, P)), c = sqrt(mpreal(3, P)), d = -mpreal(1, P) / 7;
  const complex<mpreal> z = complex<mpreal>(a, b) * complex<mpreal>(c, d);
  EXPECT_EQ(z.x.get_prec(), P);
  EXPECT_EQ(z.y.get_prec(), P);
  mpfr_t rx, ry;
  mpfr_inits2(P, rx, ry, (mpfr_ptr)0);
  mpfr_cmul(rx, ry, a, b, c, d, P);
  EXPECT_EQ(mpfr_cmp(z.x.mpfr_srcptr(), rx), 0);
  EXPECT_EQ(mpfr_cmp(z.y.mpfr_srcptr(), ry), 0);
  mpfr_clears(rx, ry, (mpfr_ptr)0);

  // a 200-bit value times a 53-bit one still has 200 bits
  const complex<mpreal> w = complex<mpreal>(a, b) * complex<mpreal>(mpreal(3), mpreal(1));
  EXPECT_EQ(w.x.get_prec(), P);
  EXPECT_EQ(w.y.get_prec(), P);
  const complex<mpreal> q = complex<mpreal>(a, b) / complex<mpreal>(mpreal(3), mpreal(1));
  EXPECT_EQ(q.x.get_prec(), P);
  EXPECT_EQ(q.y.get_prec(), P);
  const complex<mpreal> s = sqr(complex<mpreal>(a, b));
  EXPECT_EQ(s.x.get_prec(), P);
  EXPECT_EQ((2 * complex<mpreal>(a, b)).y.get_prec(), P);
  EXPECT_EQ((complex<mpreal>(a, b) + 1).x.get_prec(), P);
}

// exact z^n for Gaussian integers in GMP
void gauss_pow_mpz(mpz_t rx, mpz_t ry, long a, long b, unsigned n)
{
  mpz_t t, u, v;
  mpz_inits(t, u, v, (mpz_ptr)0);
  // Starting from 1 + 0i makes n = 0 yield 1.
  mpz_set_ui(rx, 1);
  mpz_set_ui(ry, 0);
  for (unsigned i = 0; i < n; ++i)
  {
    mpz_mul_si(t, rx, a);
    mpz_mul_si(u, ry, b);
    mpz_sub(v, t, u);
    mpz_mul_si(t, rx, b);
    mpz_mul_si(u, ry, a);
    mpz_add(ry, t, u);
    // The real part is replaced last because the new imaginary part still needs the old one; v
    // holds the new value meanwhile.
    mpz_set(rx, v);
  }
  mpz_clears(t, u, v, (mpz_ptr)0);
}

TEST(ComplexMpreal, ExactPowersAtHighPrecision)
{
  // at 1024 bits every intermediate below stays an exact integer
  const int prec = 1024;
  // The largest case is (11,4)^127 with a squared magnitude of 137 per factor, about 451 bits and
  // well within 1024.
  const long bases[][2] = {{3, -2}, {-5, 7}, {11, 4}, {1, 1}};
  // All exponents are above 8 and so use the general loop; 64 has a single set bit, 127 has seven.
  const unsigned ns[] = {9, 13, 31, 64, 100, 127};
  mpz_t ex, ey;
  mpz_inits(ex, ey, (mpz_ptr)0);
  for (const auto &b : bases)
  {
    for (unsigned n : ns)
    {
      const complex<mpreal> z(mpreal(b[0], prec), mpreal(b[1], prec));
      const complex<mpreal> p = pow(z, n);
      EXPECT_EQ(p.x.get_prec(), prec);
      EXPECT_EQ(p.y.get_prec(), prec);
      gauss_pow_mpz(ex, ey, b[0], b[1], n);
      // Compares with the GMP integer directly, so no bits are lost to a conversion.
      EXPECT_EQ(mpfr_cmp_z(p.x.mpfr_srcptr(), ex), 0) << b[0] << "," << b[1] << "^" << n;
      EXPECT_EQ(mpfr_cmp_z(p.y.mpfr_srcptr(), ey), 0) << b[0] << "," << b[1] << "^" << n;
    }
  }
  mpz_clears(ex, ey, (mpz_ptr)0);
}

TEST(ComplexMpreal, PowCarriesPrecisionAndDigits)
{
  // z^n at 200 bits against a 2000-bit repeated product
  const mpreal a = third(P), b = -sqrt(mpreal(2, P)) / 2;
  for (unsigned n : {0u, 2u, 5u, 7u, 9u, 13u, 40u})
  {
    const complex<mpreal> p = pow(complex<mpreal>(a, b), n);
    // For n = 0 the result is just 1 and takes nothing from z, so it has the default precision.
    const int expect_prec = n == 0 ? 53 : P;
    EXPECT_EQ(p.x.get_prec(), expect_prec) << n;
    EXPECT_EQ(p.y.get_prec(), expect_prec) << n;
    complex<mpreal> e(mpreal(1, 2000), mpreal(0, 2000));
    // The rounded 200-bit values are extended, not recomputed, so both sides raise exactly the
    // same number to the power.
    const complex<mpreal> z2(at_prec(a, 2000), at_prec(b, 2000));
    for (unsigned i = 0; i < n; ++i)
    {
      e = e * z2;
    }
    const mpreal err = abs(p - e) / abs(e);
    // A relative error below 2^-190 allows the roundings of pow to use up about 10 of the 200
    // bits.
    EXPECT_LT(err, mpreal(0x1p-190)) << n;
  }
}

} // namespace
