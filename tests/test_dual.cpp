/*
 * Checks dual numbers, which carry a value x together with an array dx of partial derivatives. The
 * typed tests compare small exact results by equality for six element types. The finite-difference
 * tests seed the two inputs with dx = (1, 0) and (0, 1), so the derivatives that come out form the
 * Jacobian, and compare it with the same templated formula run in MPFR. Further tests cover the
 * branches of diffabs, conversions, the precision of mpreal parts, and four-part float and double
 * duals against scalar operations. The random tests use fixed seeds, and no test depends on
 * another having run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>

#include <mpreal.h>

#include "types.h"

using mpfr::mpreal;

namespace
{

// Brings every element type to double so that one table of expected doubles serves them all. The
// conversion may round, so it suits results that a double holds exactly.
template <typename T> double dbl(const T &v)
{
  return double(v);
}

// The parts pass through T(double). The tables keep to small integers and binary fractions such as
// 0.5, which float also holds exactly; an input like 0.1 would break the equality checks for some
// of the types.
template <typename T> dual<2, T> d2(double x, double d0, double d1)
{
  dual<2, T> r{T(x)};
  r.dx[0] = T(d0);
  r.dx[1] = T(d1);
  return r;
}

// Compares by equality, without a tolerance. Since -0.0 == 0.0, the sign of a zero derivative is
// not checked.
template <typename T> void expect_dual(const dual<2, T> &a, double x, double d0, double d1, const char *what)
{
  EXPECT_EQ(dbl(a.x), x) << what;
  EXPECT_EQ(dbl(a.dx[0]), d0) << what;
  EXPECT_EQ(dbl(a.dx[1]), d1) << what;
}

template <typename T> class DualTyped : public ::testing::Test
{
};

typedef ::testing::Types<float, double, long double, floatexp, softfloat, mpreal> AllReals;
TYPED_TEST_SUITE(DualTyped, AllReals);

TYPED_TEST(DualTyped, Arithmetic)
{
  typedef TypeParam T;
  // The derivatives (1, 0) and (0, 1) make a and b independent variables, so each result shows
  // which operand contributed what. n is for the sign flip in abs, z for its behaviour at zero.
  const dual<2, T> a = d2<T>(3, 1, 0), b = d2<T>(2, 0, 1), n = d2<T>(-2, 1, -1), z = d2<T>(0, 1, -1);
  dual<2, T> acc = a;
  acc += T(2);
  dual<2, T> dec = a;
  dec -= 1;
  dual<2, T> sum = a;
  sum += b;
  struct Case
  {
    const char *what;
    dual<2, T> got;
    double x, d0, d1;
  };
  // Product rule for a*b: the value is 3 * 2 = 6, dx[0] = 1 * 2 + 3 * 0 = 2 and dx[1] = 0 * 2 + 3
  // * 1 = 3. Powers follow n x^(n-1) dx: pow 9 at 2 gives 9 * 256 = 2304, and pow 4 with dx = (1,
  // 2) gives 32 and 64. abs at zero must keep the derivatives unchanged, as for a positive value.
  const Case cases[] = {
      {"sqr", sqr(a), 9, 6, 0},
      {"a*b", a * b, 6, 2, 3},
      {"a+b", a + b, 5, 1, 1},
      {"a-b", a - b, 1, 1, -1},
      {"-n", -n, 2, -1, 1},
      {"abs n", abs(n), 2, -1, 1},
      {"abs 0", abs(z), 0, 1, -1},
      {"abs a", abs(a), 3, 1, 0},
      {"a+s", a + T(0.5), 3.5, 1, 0},
      {"s+a", T(0.5) + a, 3.5, 1, 0},
      {"a+i", a + 1, 4, 1, 0},
      {"a-s", a - T(0.5), 2.5, 1, 0},
      {"s-a", T(0.5) - a, -2.5, -1, -0.0},
      {"i-a", 1 - a, -2, -1, -0.0},
      {"a*s", a * T(0.5), 1.5, 0.5, 0},
      {"s*a", T(0.5) * a, 1.5, 0.5, 0},
      {"i*b", 4 * b, 8, 0, 4},
      {"a/s", a / T(0.5), 6, 2, 0},
      {"a/i", b / 2, 1, 0, 0.5},
      {"+=", acc, 5, 1, 0},
      {"-=", dec, 2, 1, 0},
      {"+= dual", sum, 5, 1, 1},
      {"pow 0", pow(d2<T>(2, 1, 0), 0), 1, 0, 0},
      {"pow 3", pow(d2<T>(2, 1, 0), 3), 8, 12, 0},
      {"pow 9", pow(d2<T>(2, 1, 0), 9), 512, 2304, 0},
      {"pow 4 mixed", pow(d2<T>(2, 1, 2), 4), 16, 32, 64},
  };
  for (const Case &c : cases)
  {
    expect_dual(c.got, c.x, c.d0, c.d1, c.what);
  }
  // a value made from a plain number has zero derivatives
  expect_dual(dual<2, T>(T(7)), 7, 0, 0, "from value");
  expect_dual(dual<2, T>(7), 7, 0, 0, "from int");
  expect_dual(dual<2, T>(), 0, 0, 0, "default");
}

TYPED_TEST(DualTyped, RelationsIgnoreDerivatives)
{
  typedef TypeParam T;
  // a and b have the same value but different derivatives, so they must compare as equal in order.
  // c is larger although its first derivative is smaller.
  const dual<2, T> a = d2<T>(1, 5, 5), b = d2<T>(1, 0, 0), c = d2<T>(2, -9, 0);
  EXPECT_FALSE(a < b);
  EXPECT_FALSE(a > b);
  EXPECT_TRUE(a <= b);
  EXPECT_TRUE(a >= b);
  EXPECT_TRUE(a < c);
  EXPECT_TRUE(c > a);
  EXPECT_TRUE(a < T(1.5));
  EXPECT_TRUE(T(1.5) > a);
  EXPECT_TRUE(a >= T(1));
  EXPECT_TRUE(T(1) <= a);
  EXPECT_FALSE(T(1) < a);
}

// which of the four results diffabs picks
enum pick
{
  D,      // d
  NEG_D,  // -d
  C2D,    // 2c + d
  NEG_C2D // -(2c + d)
};

// Checks diffabs(c, d), that is |c + d| - |c|, against the expected branch. c is a constant, so
// the derivatives of the result are those of d times the sign s of the branch. For c = 2 and dx =
// -3 the branch is -(2c + d): value -(4 - 3) = -1, s = -1, derivatives -1 and 2. The parameter dx
// is the value of d, not a derivative.
template <typename T> void check_diffabs(const T &c, double dx, pick p, const char *what)
{
  const dual<2, T> d = d2<T>(dx, 1, -2);
  const dual<2, T> r = diffabs(c, d);
  const double cc = dbl(c);
  double x = 0, s = 0;
  switch (p)
  {
  case D:
    x = dx;
    s = 1;
    break;
  case NEG_D:
    x = -dx;
    s = -1;
    break;
  case C2D:
    x = 2 * cc + dx;
    s = 1;
    break;
  case NEG_C2D:
    x = -(2 * cc + dx);
    s = -1;
    break;
  }
  // When c + d = 0 two branches give the same value: for c = 2, d = -2 both d and -(2c + d) are
  // -2. Only the sign of the derivatives then tells which one was taken.
  EXPECT_EQ(dbl(r.x), x) << what;
  EXPECT_EQ(dbl(r.dx[0]), s) << what;
  EXPECT_EQ(dbl(r.dx[1]), -2 * s) << what;
  // the plain form picks the same branch
  EXPECT_EQ(dbl(diffabs(c, T(dx))), x) << what;
}

TYPED_TEST(DualTyped, DiffabsBranches)
{
  typedef TypeParam T;
  struct Case
  {
    double c, d;
    pick p;
  };
  const Case cases[] = {
      {2, -3, NEG_C2D}, // |2 - 3| - |2| = -1
      {-2, 3, C2D},     // |1| - |-2| = -1
      {0, -1, NEG_C2D}, // |-1| - 0 = 1
      {0, 0, D},        // tie: c = 0, c + d = 0
      {-2, 2, NEG_D},   // tie: c < 0, c + d = 0
      {2, -2, D},       // c > 0, c + d = 0
      {2, 1, D},
      {-2, -1, NEG_D},
      {0, 1, D},
      {-1, 0.5, NEG_D},
  };
  for (const Case &c : cases)
  {
    check_diffabs(T(c.c), c.d, c.p, "table");
  }
}

TEST(Dual, DiffabsSignedZeroAndNaN)
{
  // floatexp: -0 counts as >= 0; a NaN reference takes the c < 0 rows
  check_diffabs(-floatexp(0.0f), 0.0, D, "floatexp -0");
  check_diffabs(-floatexp(0.0f), -1.0, NEG_C2D, "floatexp -0, d < 0");
  // The expected value for NEG_D is computed from d alone, so it stays an ordinary number, -1,
  // although c is NaN.
  check_diffabs(floatexp(std::numeric_limits<float>::quiet_NaN()), 1.0, NEG_D, "floatexp NaN");
  check_diffabs(std::numeric_limits<double>::quiet_NaN(), 1.0, NEG_D, "double NaN");
  // softfloat: -0 is below +0, so c = -0 takes the c < 0 rows
  check_diffabs(-softfloat(0.0), 0.0, NEG_D, "softfloat -0");
  check_diffabs(-softfloat(0.0), 1.0, C2D, "softfloat -0, d > 0");
  check_diffabs(softfloat(0.0), 0.0, D, "softfloat +0");
}

TEST(Dual, DiffabsMatchesExactDifference)
{
  // |c + d| - |c| computed exactly in MPFR, against the cancellation-free
  // form in double: at most one rounding
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> u(-1, 1);
  int checked = 0;
  for (int i = 0; i < 20000; ++i)
  {
    const double c = std::ldexp(u(rng), int(rng() % 20) - 10);
    // d ranges from about the size of c down to tiny fractions of it, where subtracting two
    // absolute values directly would lose most digits. In every seventh trial -c is added, which
    // puts c + d near zero, close to the change of branch.
    const double d = c * std::ldexp(u(rng), -int(rng() % 60)) + (i % 7 == 0 ? -c : 0.0);
    // At 300 bits the sum of these two doubles is held without rounding, so the reference really
    // is the exact difference.
    const mpreal C(c, 300), Dv(d, 300);
    const mpreal exact = abs(C + Dv) - abs(C);
    const double r = diffabs(c, dual<1, double>(d)).x;
    // A zero reference would make the relative error below a division by zero; here the double
    // result must be exactly zero instead.
    if (exact == 0)
    {
      EXPECT_EQ(r, 0.0) << c << " " << d;
      continue;
    }
    const mpreal rel = abs((mpreal(r, 300) - exact) / exact);
    EXPECT_LE(rel, mpreal(0x1p-52)) << c << " " << d;
    ++checked;
  }
  // Makes sure that the test does not pass merely because most trials took the zero shortcut.
  EXPECT_GT(checked, 15000);
}

// central finite differences in MPFR at 600 bits, step 2^-150: error of
// order 2^-300, far below double precision
const int FDP = 600;

// Returns a copy at another precision. Raising the precision leaves the value unchanged, so a
// 200-bit input can enter a 2000-bit reference computation as exactly the same number.
mpreal at_prec(const mpreal &m, int prec)
{
  mpreal r(m);
  r.setPrecision(prec);
  return r;
}

// Returns the partial derivative of both components of f at (x, y): by x for var 0, otherwise by
// y. The step must not cross a kink of f, so points for folded formulas have to stay off the axes.
template <typename F> complex<mpreal> fd(F f, double x, double y, int var)
{
  const mpreal h = mpreal(1, FDP) >> 150;
  mpreal X(x, FDP), Y(y, FDP);
  complex<mpreal> p, m;
  if (var == 0)
  {
    p = f(complex<mpreal>(X + h, Y));
    m = f(complex<mpreal>(X - h, Y));
  }
  else
  {
    p = f(complex<mpreal>(X, Y + h));
    m = f(complex<mpreal>(X, Y - h));
  }
  // The subtraction cancels about 150 leading bits, and dividing by 2h magnifies rounding errors
  // of about 2^-600 to about 2^-450. That is still below the 2^-300 error of the method itself.
  return (p - m) / (2 * h);
}

// The tolerance is absolute for truths up to 1 in size and relative above: with tol = 1e-13 a
// truth of 0.5 allows 1e-13, a truth of 40 allows 4e-12.
void expect_close(const mpreal &truth, double got, double tol, const char *what)
{
  const double t = double(truth);
  EXPECT_NEAR(got, t, tol * std::max(1.0, std::fabs(t))) << what;
}

// One step z^n plus a constant, with optional absolute values of the components beforehand. Being
// a template, it runs on duals of double and on 600-bit mpreal, so both sides of the comparison
// evaluate the same formula.
struct power_step
{
  int n;
  bool fold_x, fold_y;
  template <typename T> complex<T> operator()(complex<T> z) const
  {
    using std::abs;
    if (fold_x)
    {
      z.x = abs(z.x);
    }
    if (fold_y)
    {
      z.y = abs(z.y);
    }
    // Both constants are exact in binary, so the double and the MPFR evaluation add the same
    // number.
    return pow(z, n) + complex<T>(T(0.25), T(-0.5));
  }
};

TEST(Dual, JacobianOfFormulaStepAgainstFiniteDifferences)
{
  const double points[][2] = {{0.3, 0.4}, {-0.7, 0.2}, {0.1, -0.9}, {-0.45, -0.55}, {1.1, 0.05}};
  for (int n = 2; n <= 12; ++n)
  {
    for (int fold = 0; fold < 4; ++fold)
    {
      // The two bits of fold select the components: 0 folds none, 1 only x, 2 only y, 3 both.
      const power_step f{n, (fold & 1) != 0, (fold & 2) != 0};
      for (const auto &p : points)
      {
        complex<dual<2, double>> z(p[0], p[1]);
        // With these seeds dx[0] means d/dx and dx[1] means d/dy in everything computed from z.
        // The other two derivatives stay zero from construction.
        z.x.dx[0] = 1;
        z.y.dx[1] = 1;
        const complex<dual<2, double>> w = f(z);
        const complex<mpreal> dfx = fd(f, p[0], p[1], 0), dfy = fd(f, p[0], p[1], 1);
        const complex<mpreal> v = f(complex<mpreal>(mpreal(p[0], FDP), mpreal(p[1], FDP)));
        expect_close(v.x, w.x.x, 1e-14, "value re");
        expect_close(v.y, w.y.x, 1e-14, "value im");
        expect_close(dfx.x, w.x.dx[0], 1e-13, "d re / dx");
        expect_close(dfy.x, w.x.dx[1], 1e-13, "d re / dy");
        expect_close(dfx.y, w.y.dx[0], 1e-13, "d im / dx");
        expect_close(dfy.y, w.y.dx[1], 1e-13, "d im / dy");
      }
    }
  }
}

struct fns
{
  template <typename T> complex<T> operator()(const complex<T> &z) const
  {
    using std::cos;
    using std::exp;
    using std::sin;
    // The real part needs the product rule across both variables, the imaginary part the chain
    // rule on x * y: its derivative by x is -y sin(x y).
    return complex<T>(exp(z.x) * sin(z.y), cos(z.x * z.y));
  }
};

TEST(Dual, ElementaryFunctionDerivatives)
{
  const double points[][2] = {{0.3, 0.4}, {-1.7, 2.2}, {2.1, -0.9}};
  for (const auto &p : points)
  {
    complex<dual<2, double>> z(p[0], p[1]);
    z.x.dx[0] = 1;
    z.y.dx[1] = 1;
    const complex<dual<2, double>> w = fns()(z);
    const complex<mpreal> dfx = fd(fns(), p[0], p[1], 0), dfy = fd(fns(), p[0], p[1], 1);
    expect_close(dfx.x, w.x.dx[0], 1e-14, "exp sin / dx");
    expect_close(dfy.x, w.x.dx[1], 1e-14, "exp sin / dy");
    expect_close(dfx.y, w.y.dx[0], 1e-14, "cos / dx");
    expect_close(dfy.y, w.y.dx[1], 1e-14, "cos / dy");
  }
}

TEST(Dual, MixedComplexOperationsCarryDerivatives)
{
  complex<dual<2, double>> b(dual<2, double>(1.0), dual<2, double>(2.0));
  b.x.dx[0] = 1;
  b.y.dx[1] = 1;
  const complex<double> a(3.0, -1.0);
  struct Case
  {
    const char *what;
    complex<dual<2, double>> got;
    double x, xd0, xd1, y, yd0, yd1;
  };
  // Columns are grouped by component: real value with its d/dx and d/dy, then imaginary value with
  // its two. In a - b the derivatives change sign because only b carries any.
  const Case cases[] = {
      {"a+b", a + b, 4, 1, 0, 1, 0, 1},
      {"b+a", b + a, 4, 1, 0, 1, 0, 1},
      {"a-b", a - b, 2, -1, 0, -3, 0, -1},
      {"b-a", b - a, -2, 1, 0, 3, 0, 1},
      // (1 + 2i)(3 - i) = 5 + 5i; d/dx = a, d/dy = i a
      {"b*a", b * a, 5, 3, 1, 5, -1, 3},
      {"a*b", a * b, 5, 3, 1, 5, -1, 3},
      {"b*2", b * 2, 2, 2, 0, 4, 0, 2},
      {"0.5*b", 0.5 * b, 0.5, 0.5, 0, 1, 0, 0.5},
      {"b/4", b / 4.0, 0.25, 0.25, 0, 0.5, 0, 0.25},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(c.got.x.x, c.x) << c.what;
    EXPECT_EQ(c.got.x.dx[0], c.xd0) << c.what;
    EXPECT_EQ(c.got.x.dx[1], c.xd1) << c.what;
    EXPECT_EQ(c.got.y.x, c.y) << c.what;
    EXPECT_EQ(c.got.y.dx[0], c.yd0) << c.what;
    EXPECT_EQ(c.got.y.dx[1], c.yd1) << c.what;
  }
}

TEST(Dual, ConversionBetweenElementTypes)
{
  const dual<2, double> a = d2<double>(0.75, -3, 0.5);
  const dual<2, floatexp> f(a);
  // The expected parts have a mantissa of size 0.5 up to 1: 0.75 is 0.75 * 2^0 and -3 is -0.75 *
  // 2^2.
  EXPECT_EQ(f.x.val, 0.75f);
  EXPECT_EQ(f.x.exp, 0);
  EXPECT_EQ(f.dx[0].val, -0.75f);
  EXPECT_EQ(f.dx[0].exp, 2);
  const dual<2, double> back(f);
  expect_dual(back, 0.75, -3, 0.5, "back");
  const complex<dual<4, float>> zc(complex<float>(1.5f, -2.0f));
  EXPECT_EQ(zc.x.x, 1.5f);
  EXPECT_EQ(zc.y.x, -2.0f);
  for (int k = 0; k < 4; ++k)
  {
    EXPECT_EQ(zc.x.dx[k], 0.0f);
    EXPECT_EQ(zc.y.dx[k], 0.0f);
  }
}

// arbitrary precision: every part of a result carries the larger precision
const int P = 200;

// One third has no finite binary expansion, so its digits fill all P bits and a detour through 53
// bits would change the value.
mpreal third()
{
  return mpreal(1, P) / 3;
}

TEST(DualMpreal, PrecisionOfParts)
{
  const mpreal x = third();
  const dual<2, mpreal> a(x);
  // Only the value takes the precision of the argument. The zero derivatives are made at the
  // default precision, which this test expects to be 53 bits, and so are values made from an int.
  EXPECT_EQ(a.x.get_prec(), P);
  EXPECT_EQ(a.dx[0].get_prec(), 53);
  EXPECT_EQ(a.dx[1].get_prec(), 53);
  const dual<2, mpreal> i(3);
  EXPECT_EQ(i.x.get_prec(), 53);
  const dual<2, mpreal> d;
  EXPECT_EQ(d.x.get_prec(), 53);
  EXPECT_EQ(d.dx[1].get_prec(), 53);
  const dual<2, mpreal> c(a);
  EXPECT_EQ(c.x.get_prec(), P);

  struct Case
  {
    const char *what;
    dual<2, mpreal> got;
  };
  // Starts at the default 53 bits, so the addition has to raise the precision of the accumulator
  // to that of a.
  dual<2, mpreal> acc;
  acc += a;
  const Case cases[] = {
      {"1-a", 1 - a},       {"0.5-a", 0.5 - a}, {"a-1", a - 1}, {"1+a", 1 + a}, {"a*2", a * 2},
      {"2*a", 2 * a},       {"a/3", a / 3},     {"-a", -a},     {"sqr", sqr(a)}, {"a*i", a * dual<2, mpreal>(3)},
      {"acc", acc},         {"1ll-a", 1LL - a}, {"1.5f-a", 1.5f - a},
  };
  for (const Case &k : cases)
  {
    EXPECT_EQ(k.got.x.get_prec(), P) << k.what;
  }
}

TEST(DualMpreal, ProductMatchesMpfr)
{
  dual<2, mpreal> a(third()), b(sqrt(mpreal(2, P)));
  a.dx[0] = sqrt(mpreal(3, P));
  a.dx[1] = mpreal(1, P) / 7;
  b.dx[0] = mpreal(2, P) / 9;
  b.dx[1] = -sqrt(mpreal(5, P));
  const dual<2, mpreal> r = a * b;
  mpfr_t t, u, v;
  // The argument list is variadic and ends at a null pointer of type mpfr_ptr, hence the cast.
  // mpfr_clears below needs the same terminator and must name the same variables.
  mpfr_inits2(P, t, u, v, (mpfr_ptr)0);
  mpfr_mul(t, a.x.mpfr_srcptr(), b.x.mpfr_srcptr(), MPFR_RNDN);
  EXPECT_EQ(r.x.get_prec(), P);
  EXPECT_EQ(mpfr_cmp(r.x.mpfr_srcptr(), t), 0);
  for (int k = 0; k < 2; ++k)
  {
    // Both products are rounded to P bits before the rounded sum. The dual product has to round at
    // the same places, since the comparison allows no difference in the last bit.
    mpfr_mul(u, a.dx[k].mpfr_srcptr(), b.x.mpfr_srcptr(), MPFR_RNDN);
    mpfr_mul(v, a.x.mpfr_srcptr(), b.dx[k].mpfr_srcptr(), MPFR_RNDN);
    mpfr_add(t, u, v, MPFR_RNDN);
    EXPECT_EQ(r.dx[k].get_prec(), P);
    EXPECT_EQ(mpfr_cmp(r.dx[k].mpfr_srcptr(), t), 0) << k;
  }
  mpfr_clears(t, u, v, (mpfr_ptr)0);
}

TEST(DualMpreal, ComplexPowerCarriesPrecisionAndDerivative)
{
  // z^n with derivatives by Re z and Im z: d/dRe = n z^(n-1), d/dIm = i n z^(n-1)
  const mpreal zx = third(), zy = -sqrt(mpreal(2, P)) / 3;
  for (unsigned n : {2u, 3u, 6u, 9u, 17u, 30u})
  {
    complex<dual<2, mpreal>> z(zx, zy);
    z.x.dx[0] = 1;
    z.y.dx[1] = 1;
    const complex<dual<2, mpreal>> w = pow(z, n);
    // All six parts must reach P bits, although the seeds of 1 and the zero derivatives went in at
    // lower precision.
    const mpreal *parts[6] = {&w.x.x, &w.y.x, &w.x.dx[0], &w.y.dx[0], &w.x.dx[1], &w.y.dx[1]};
    for (const mpreal *q : parts)
    {
      EXPECT_EQ(q->get_prec(), P) << n;
    }
    const complex<mpreal> Z(at_prec(zx, 2000), at_prec(zy, 2000));
    complex<mpreal> e(mpreal(1, 2000), mpreal(0, 2000)), e1 = e;
    // e1 trails e by one factor, so the loop ends with e = Z^n and e1 = Z^(n-1). For n = 2: first
    // e1 = 1, e = Z, then e1 = Z, e = Z^2.
    for (unsigned i = 0; i < n; ++i)
    {
      e1 = e;
      e = e * Z;
    }
    const complex<mpreal> de = complex<mpreal>(mpreal(int(n), 2000)) * e1;
    const mpreal scale = abs(de);
    // i * de has real part -de.y and imaginary part de.x, which is why the d/dIm check on the real
    // part adds de.y. Errors are measured against the modulus, so a component that happens to be
    // small is not judged by its own size.
    const mpreal errs[] = {abs(w.x.x - e.x) / abs(e), abs(w.y.x - e.y) / abs(e), abs(w.x.dx[0] - de.x) / scale,
                           abs(w.y.dx[0] - de.y) / scale, abs(w.x.dx[1] + de.y) / scale,
                           abs(w.y.dx[1] - de.x) / scale};
    for (const mpreal &err : errs)
    {
      // Leaves ten of the 200 bits for rounding errors that build up over the multiplications.
      EXPECT_LT(err, mpreal(0x1p-190)) << n;
    }
  }
}

} // namespace

namespace
{
// bits of a float or double, so that NaNs and signed zeros compare too
template <typename T> std::uint64_t bits_of(T v)
{
  // A float fills only four of the eight bytes; the rest must be zero for two results to compare
  // by their own bits.
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof v);
  return b;
}

template <typename T> T special_or_random(std::mt19937_64 &rng)
{
  static const T specials[] = { T(0), -T(0), T(1), T(-2.5), std::numeric_limits<T>::infinity(),
                                -std::numeric_limits<T>::infinity(), std::numeric_limits<T>::quiet_NaN(),
                                std::numeric_limits<T>::denorm_min(), std::numeric_limits<T>::max(),
                                -std::numeric_limits<T>::min() };
  const std::uint64_t r = rng();
  // About one draw in five is a special value. The index uses higher bits because r is a multiple
  // of 5 here: r % 10 could only be 0 or 5, and eight of the ten entries would never be picked.
  if (r % 5 == 0) return specials[(r >> 8) % (sizeof specials / sizeof specials[0])];
  std::uniform_real_distribution<double> m(-1, 1);
  std::uniform_int_distribution<int> e(-40, 40);
  return T(std::ldexp(m(rng), e(rng)));
}

template <typename T> dual<4, T> random_dual4(std::mt19937_64 &rng)
{
  dual<4, T> d(special_or_random<T>(rng));
  for (int k = 0; k < 4; ++k) d.dx[k] = special_or_random<T>(rng);
  return d;
}
} // namespace

// Four derivative parts of float and double are computed as vectors: every
// part must be bit for bit the scalar operation on that part.
template <typename T> void check_parts_against_scalars()
{
  std::mt19937_64 rng(12345);
  for (int trial = 0; trial < 20000; ++trial)
  {
    const dual<4, T> a = random_dual4<T>(rng), b = random_dual4<T>(rng);
    const T s = special_or_random<T>(rng);
    const int n = int(rng() % 7) - 3;
    // The factor 1.25 often gives w more digits than a float holds, so for float the product w * a
    // must be formed in double and then narrowed.
    const double w = double(special_or_random<T>(rng)) * 1.25;
    struct
    {
      const char *what;
      dual<4, T> got;
      // One signature for all rows, so that lambdas without captures convert to a plain function
      // pointer; each row leaves the arguments it does not use unnamed. The order of operations
      // inside matters: for sqr with dx = max and x = 0.25, (2 * dx) * x is infinite while 2 * (dx
      // * x) is max / 2.
      T (*want)(const dual<4, T> &, const dual<4, T> &, T, int, double, int);
    } cases[] = {
      { "a + b", a + b, [](const dual<4, T> &a, const dual<4, T> &b, T, int, double, int k) { return T(a.dx[k] + b.dx[k]); } },
      { "a - b", a - b, [](const dual<4, T> &a, const dual<4, T> &b, T, int, double, int k) { return T(a.dx[k] - b.dx[k]); } },
      { "-a", -a, [](const dual<4, T> &a, const dual<4, T> &, T, int, double, int k) { return T(-a.dx[k]); } },
      { "s - a", s - a, [](const dual<4, T> &a, const dual<4, T> &, T, int, double, int k) { return T(-a.dx[k]); } },
      { "a b", a * b, [](const dual<4, T> &a, const dual<4, T> &b, T, int, double, int k) { return T(a.dx[k] * b.x + a.x * b.dx[k]); } },
      { "s a", s * a, [](const dual<4, T> &a, const dual<4, T> &, T s, int, double, int k) { return T(s * a.dx[k]); } },
      { "a s", a * s, [](const dual<4, T> &a, const dual<4, T> &, T s, int, double, int k) { return T(a.dx[k] * s); } },
      { "n a", n * a, [](const dual<4, T> &a, const dual<4, T> &, T, int n, double, int k) { return T(n * a.dx[k]); } },
      { "w a", w * a, [](const dual<4, T> &a, const dual<4, T> &, T, int, double w, int k) { return T(w * a.dx[k]); } },
      { "a / s", a / s, [](const dual<4, T> &a, const dual<4, T> &, T s, int, double, int k) { return T(a.dx[k] / s); } },
      { "sqr a", sqr(a), [](const dual<4, T> &a, const dual<4, T> &, T, int, double, int k) { return T((2 * a.dx[k]) * a.x); } },
      { "exp a", exp(a), [](const dual<4, T> &a, const dual<4, T> &, T, int, double, int k) { return T(a.dx[k] * T(std::exp(a.x))); } },
    };
    for (const auto &c : cases)
      for (int k = 0; k < 4; ++k)
      {
        const T want = c.want(a, b, s, n, w, k);
        // NaNs agree as NaNs (their payload bits are the processor's)
        if (std::isnan(want) && std::isnan(c.got.dx[k])) continue;
        // A mismatch leaves only this function, so after a failure for float the double run still
        // takes place. Comparing bits also tells -0 from +0, which == would not.
        ASSERT_EQ(bits_of(c.got.dx[k]), bits_of(want)) << c.what << " part " << k << " trial " << trial;
      }
  }
}

TEST(Dual, VectorPartsMatchScalarOperationsBitForBit)
{
  check_parts_against_scalars<float>();
  check_parts_against_scalars<double>();
}
