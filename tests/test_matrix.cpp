/*
 * Checks the 2 by 2 matrix type mat2, its polar form polar2 and the eigenvalue helpers. The typed
 * tests run the same small cases for five number types and turn results into double before
 * comparing, so one table of expected values serves them all. Singular values are also compared
 * with a 300 bit MPFR calculation, under error bounds that widen where the formula cancels. The
 * polar tests go from matrix to parameters and back, with a tolerance that follows the
 * conditioning of each matrix.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include <glm/glm.hpp>
#include <mpreal.h>

#include "types.h"

using mpfr::mpreal;

namespace
{

template <typename T> double dbl(const T &v)
{
  return double(v);
}

// Entries are given row by row: a and b form the first row. The inputs should be exact in float
// when the results are compared with ==.
template <typename T> mat2<T> m4(double a, double b, double c, double d)
{
  return mat2<T>(T(a), T(b), T(c), T(d));
}

// Compares exactly, with no tolerance, so it suits only results that every tested type can
// represent.
template <typename T> void expect_mat(const mat2<T> &m, double a, double b, double c, double d, const char *what)
{
  EXPECT_EQ(dbl(m.x[0][0]), a) << what;
  EXPECT_EQ(dbl(m.x[0][1]), b) << what;
  EXPECT_EQ(dbl(m.x[1][0]), c) << what;
  EXPECT_EQ(dbl(m.x[1][1]), d) << what;
}

// Empty fixture; it exists to carry the number type into the tests below.
template <typename T> class MatrixTyped : public ::testing::Test
{
};

typedef ::testing::Types<float, double, long double, floatexp, softfloat> PixelReals;
TYPED_TEST_SUITE(MatrixTyped, PixelReals);

TYPED_TEST(MatrixTyped, ExactOperations)
{
  typedef TypeParam T;
  const mat2<T> a = m4<T>(1, 2, 3, 4), b = m4<T>(5, 6, 7, 8);
  // Compound assignments change their left side, so they work on copies and leave a and b intact
  // for the table.
  mat2<T> acc = a;
  acc += b;
  mat2<T> half = b;
  half /= 2;
  struct Case
  {
    const char *what;
    mat2<T> got;
    double a, b, c, d;
  };
  // A complex number x + iy becomes the matrix with rows (x, -y) and (y, x), so (2, -3) gives 2,
  // 3, -3, 2. The inverse of a divides by its determinant -2: 4 / -2 = -2, -2 / -2 = 1, -3 / -2 =
  // 1.5, 1 / -2 = -0.5.
  const Case cases[] = {
      {"a*b", a * b, 19, 22, 43, 50},
      {"a+b", a + b, 6, 8, 10, 12},
      {"+=", acc, 6, 8, 10, 12},
      {"/=", half, 2.5, 3, 3.5, 4},
      {"a*double", a * 0.5, 0.5, 1, 1.5, 2},
      {"a/s", a / T(2), 0.5, 1, 1.5, 2},
      {"a/int", a / 4, 0.25, 0.5, 0.75, 1},
      {"transpose", transpose(a), 1, 3, 2, 4},
      {"inverse", inverse(a), -2, 1, 1.5, -0.5},
      {"scalar", mat2<T>(T(3)), 3, 0, 0, 3},
      {"from complex", mat2<T>(complex<T>(T(0), T(1))), 0, -1, 1, 0},
      {"from (2,-3)", mat2<T>(complex<T>(T(2), T(-3))), 2, 3, -3, 2},
  };
  for (const Case &c : cases)
  {
    expect_mat(c.got, c.a, c.b, c.c, c.d, c.what);
  }
  EXPECT_EQ(dbl(determinant(a)), -2);
  // Determinants multiply: (-2) * (-2) = 4, and directly 19 * 50 - 22 * 43 = 4.
  EXPECT_EQ(dbl(determinant(a * b)), 4);
  EXPECT_EQ(dbl(trace(a)), 5);

  // acting on a complex number as a column vector, and as a row vector
  const complex<T> e1(T(1), T(0));
  // The matrix of i turns 1 into i, which fixes the sign convention of the conversion.
  const complex<T> q = mat2<T>(complex<T>(T(0), T(1))) * e1;
  EXPECT_EQ(dbl(q.x), 0);
  EXPECT_EQ(dbl(q.y), 1);
  // As a column, (5, 6) gives 1*5 + 2*6 = 17 and 3*5 + 4*6 = 39; as a row it gives 5*1 + 6*3 = 23
  // and 5*2 + 6*4 = 34.
  const complex<T> col = a * complex<T>(T(5), T(6));
  EXPECT_EQ(dbl(col.x), 17);
  EXPECT_EQ(dbl(col.y), 39);
  const complex<T> row = complex<T>(T(5), T(6)) * a;
  EXPECT_EQ(dbl(row.x), 23);
  EXPECT_EQ(dbl(row.y), 34);
}

TYPED_TEST(MatrixTyped, SingularValues)
{
  typedef TypeParam T;
  struct Case
  {
    const char *what;
    mat2<T> m;
    double sup, inf;
  };
  // Both results are lengths, so the -2 of the first case yields 2. For the shear case the squares
  // sum to 25 and the determinant is -12: sqrt(625 - 576) = 7, then sqrt((25 + 7) / 2) = 4 and
  // sqrt((25 - 7) / 2) = 3.
  const Case cases[] = {
      {"diag(3,-2)", m4<T>(3, 0, 0, -2), 3, 2},
      {"zero", m4<T>(0, 0, 0, 0), 0, 0},
      {"identity", m4<T>(1, 0, 0, 1), 1, 1},
      {"rank one", m4<T>(3, 0, 4, 0), 5, 0},
      {"shear", m4<T>(0, 4, 3, 0), 4, 3},
  };
  for (const Case &c : cases)
  {
    EXPECT_EQ(dbl(sup(c.m)), c.sup) << c.what;
    EXPECT_EQ(dbl(inf(c.m)), c.inf) << c.what;
  }
  // a rotation keeps lengths
  const double r = 0.7;
  const mat2<T> rot = m4<T>(std::cos(r), -std::sin(r), std::sin(r), std::cos(r));
  // The tolerance is wide because equal singular values make the term under the root cancel to
  // zero; a float rounding error near 1e-7 there grows to about 3e-4 once the root is taken.
  EXPECT_NEAR(dbl(sup(rot)), 1, 1e-3);
  EXPECT_NEAR(dbl(inf(rot)), 1, 1e-3);
}

TEST(Matrix, SingularValuesOfNaNAreZero)
{
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A NaN entry must not spread: both functions return 0 for such a matrix.
  const mat2<double> m(nan, 1.0, 2.0, 3.0);
  EXPECT_EQ(sup(m), 0.0);
  EXPECT_EQ(inf(m), 0.0);
  const mat2<floatexp> f(floatexp(float(nan)), floatexp(1), floatexp(2), floatexp(3));
  EXPECT_EQ(double(sup(f)), 0.0);
  EXPECT_EQ(double(inf(f)), 0.0);
  // The determinant is 1*4 - 2*2 = 0, so inverting divides by zero and the result must not look
  // finite.
  EXPECT_FALSE(std::isfinite(determinant(inverse(mat2<double>(1.0, 2.0, 2.0, 4.0)))));
}

// singular values in MPFR at 300 bits, with the trace T and the root
// r = sqrt(T^2 - 4 D) of the formula
struct singular
{
  // The largest and smallest singular values, followed by the two intermediate values that
  // expect_singular needs for its bounds.
  double smax, smin, T, r;
};

singular mpfr_singular(double a, double b, double c, double d)
{
  const int p = 300;
  const mpreal A(a, p), B(b, p), C(c, p), D(d, p);
  // The sum of squares equals smax^2 + smin^2 and the determinant is smax * smin up to sign, so
  // the two squares are the roots of a quadratic.
  const mpreal t = A * A + B * B + C * C + D * D;
  const mpreal det = A * D - B * C;
  const mpreal root = sqrt(t * t - 4 * det * det);
  const mpreal smax = sqrt((t + root) / 2);
  // Dividing the determinant by smax avoids the subtraction t - root, which loses digits when smin
  // is tiny. An all-zero matrix would divide 0 by 0 here.
  return singular{double(smax), double(abs(det) / smax), double(t), double(root)};
}

// error bounds for the formula at unit roundoff eps: the root loses
// accuracy when the two singular values are close (T^2 - 4D cancels), the
// smallest value when it is far below the largest (T - r cancels)
void expect_singular(const singular &s, double got_sup, double got_inf, double eps, bool check_inf)
{
  // Bounds the error of the term under the root.
  const double delta = 16 * eps * s.T * s.T;
  // The root's error is about delta / (2 r), but no worse than sqrt(delta), which also covers r =
  // 0. With T = 2, r = 0 and eps = 2^-53, delta is 2^-47 and dr about 8.4e-8.
  const double dr = std::min(std::sqrt(delta), s.r > 0 ? delta / (2 * s.r) : std::sqrt(delta));
  EXPECT_NEAR(got_sup, s.smax, 16 * eps * s.smax + dr / s.smax);
  if (check_inf)
  {
    // Taking the square root divides the error by smin; when smin is near zero the divisor is held
    // at the square root of the error, so the bound stays finite.
    const double dinf = (8 * eps * s.T + dr) / std::max(s.smin, std::sqrt(8 * eps * s.T + dr));
    EXPECT_NEAR(got_inf, s.smin, 16 * eps * s.smax + dinf);
  }
}

TEST(Matrix, SingularValuesAgainstMpfr)
{
  std::mt19937_64 rng(99);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int i = 0; i < 3000; ++i)
  {
    // Scales each matrix by a power of two from 2^-20 to 2^19.
    const double e = std::ldexp(1.0, int(rng() % 40) - 20);
    double a = u(rng) * e, b = u(rng) * e, c = u(rng) * e, d = u(rng) * e;
    if (i % 3 == 0)
    {
      // close to a multiple of a rotation: nearly equal singular values
      c = -b + b * std::ldexp(u(rng), -int(rng() % 30));
      // With d = a and c near -b the matrix is almost a rotation times a scale; c differs from -b
      // by at most a fraction of b that shrinks to 2^-29.
      d = a;
    }
    const singular s = mpfr_singular(a, b, c, d);
    const mat2<double> m(a, b, c, d);
    expect_singular(s, sup(m), inf(m), 0x1p-53, true);
    // rounded to 24 or 32 bits on input, so only the largest is compared
    const mat2<floatexp> f{floatexp(a), floatexp(b), floatexp(c), floatexp(d)};
    expect_singular(s, double(sup(f)), double(inf(f)), 0x1p-24, false);
    const mat2<softfloat> sf{softfloat(a), softfloat(b), softfloat(c), softfloat(d)};
    expect_singular(s, double(sup(sf)), double(inf(sf)), 0x1p-24, false);
  }
}

TEST(Matrix, FromVectorMathMatrix)
{
  // glm indexes column first: m[c][r]
  glm::mat3 m(1.0f);
  m[0][0] = 1;
  m[1][0] = 2; // row 0, column 1
  m[0][1] = 3; // row 1, column 0
  m[1][1] = 4;
  // The third row and column must be ignored by the conversion, and a 9 would stand out in the
  // result.
  m[2][0] = 9;
  m[0][2] = 9;
  const mat2<double> a(m);
  expect_mat(a, 1, 2, 3, 4, "glm");
}

TEST(Matrix, ConversionAndDualProduct)
{
  const mat2<floatexp> f(mat2<double>(0.75, -3.0, 1.0, 0.0));
  // -3 is stored as -0.75 * 2^2.
  EXPECT_EQ(f.x[0][1].val, -0.75f);
  EXPECT_EQ(f.x[0][1].exp, 2);
  const mat2<double> back(f);
  expect_mat(back, 0.75, -3, 1, 0, "back");

  // the matrix applied to a value with derivatives acts on every part
  const mat2<double> K(1.0, 2.0, -1.0, 0.5);
  complex<dual<2, double>> z(dual<2, double>(3.0), dual<2, double>(-1.0));
  // Each component gets derivative 1 in its own slot, so the derivatives of K * z are the entries
  // of K. The values are 3 - 2 = 1 and -3 - 0.5 = -3.5.
  z.x.dx[0] = 1;
  z.y.dx[1] = 1;
  const complex<dual<2, double>> w = K * z;
  EXPECT_EQ(w.x.x, 1.0);
  EXPECT_EQ(w.y.x, -3.5);
  EXPECT_EQ(w.x.dx[0], 1.0);
  EXPECT_EQ(w.x.dx[1], 2.0);
  EXPECT_EQ(w.y.dx[0], -1.0);
  EXPECT_EQ(w.y.dx[1], 0.5);
  // From the left, K acts through its columns: 3*1 + (-1)*(-1) = 4 and 3*2 + (-1)*0.5 = 5.5.
  const complex<dual<2, double>> v = z * K;
  EXPECT_EQ(v.x.x, 4.0);
  EXPECT_EQ(v.y.x, 5.5);
  EXPECT_EQ(v.x.dx[1], -1.0);
  EXPECT_EQ(v.y.dx[1], 0.5);
}

TEST(Matrix, Rotation)
{
  const mat2<double> r = rotation(0.5);
  expect_mat(r, std::cos(0.5), -std::sin(0.5), std::sin(0.5), std::cos(0.5), "rotation");
}

void expect_polar(const polar2<double> &p, double g, double s, double r, double sf, double sa, const char *what)
{
  EXPECT_EQ(p.sign, g) << what;
  EXPECT_NEAR(p.scale, s, 1e-15) << what;
  EXPECT_NEAR(p.rotate, r, 1e-15) << what;
  EXPECT_NEAR(p.stretch_factor, sf, 1e-15) << what;
  EXPECT_NEAR(p.stretch_angle, sa, 1e-15) << what;
}

TEST(Polar, Decomposition)
{
  const double t = 1.25;
  struct Case
  {
    const char *what;
    mat2<double> m;
    double g, s, r, sf, sa;
  };
  // Zero and rank one matrices have determinant 0 and yield the parameters of the identity. The
  // stretch factor is kept at 1 or more, so diag(0.5, 2) is reported as factor 2 at angle pi/2.
  const Case cases[] = {
      {"identity", mat2<double>(1.0, 0.0, 0.0, 1.0), 1, 1, 0, 1, 0},
      {"rotation", mat2<double>(std::cos(t), -std::sin(t), std::sin(t), std::cos(t)), 1, 1, t, 1, 0},
      {"rotation back", mat2<double>(std::cos(-3.0), -std::sin(-3.0), std::sin(-3.0), std::cos(-3.0)), 1, 1, -3, 1, 0},
      {"reflect", mat2<double>(1.0, 0.0, 0.0, -1.0), -1, 1, 0, 1, 0},
      {"zero", mat2<double>(0.0, 0.0, 0.0, 0.0), 1, 1, 0, 1, 0},
      {"rank one", mat2<double>(1.0, 2.0, 2.0, 4.0), 1, 1, 0, 1, 0},
      {"stretch x", mat2<double>(2.0, 0.0, 0.0, 0.5), 1, 1, 0, 2, 0},
      {"stretch y", mat2<double>(0.5, 0.0, 0.0, 2.0), 1, 1, 0, 2, 1.5707963267948966},
      {"scale 3", mat2<double>(3.0, 0.0, 0.0, 3.0), 1, 3, 0, 1, 0},
  };
  for (const Case &c : cases)
  {
    expect_polar(polar2<double>(c.m), c.g, c.s, c.r, c.sf, c.sa, c.what);
  }
  // the reflection's rotation is a negative zero
  EXPECT_TRUE(std::signbit(polar2<double>(mat2<double>(1.0, 0.0, 0.0, -1.0)).rotate));
}

TEST(Polar, ToMatrix)
{
  struct Case
  {
    const char *what;
    polar2<double> p;
    double a, b, c, d;
  };
  // A stretch of 2 multiplies one axis by 2 and the other by 1/2, so area depends on the scale
  // alone; sign -1 negates the second axis.
  const Case cases[] = {
      {"reflect", polar2<double>(-1, 1, 0, 1, 0), 1, 0, 0, -1},
      {"scale 2", polar2<double>(1, 2, 0, 1, 0), 2, 0, 0, 2},
      {"stretch x", polar2<double>(1, 1, 0, 2, 0), 2, 0, 0, 0.5},
      {"quarter turn", polar2<double>(1, 1, 1.5707963267948966, 1, 0), 0, -1, 1, 0},
  };
  for (const Case &c : cases)
  {
    const mat2<double> m(c.p);
    EXPECT_NEAR(m.x[0][0], c.a, 1e-15) << c.what;
    EXPECT_NEAR(m.x[0][1], c.b, 1e-15) << c.what;
    EXPECT_NEAR(m.x[1][0], c.c, 1e-15) << c.what;
    EXPECT_NEAR(m.x[1][1], c.d, 1e-15) << c.what;
  }
}

double max_diff(const mat2<double> &a, const mat2<double> &b)
{
  double m = 0;
  for (int i = 0; i < 2; ++i)
  {
    for (int j = 0; j < 2; ++j)
    {
      m = std::max(m, std::fabs(a.x[i][j] - b.x[i][j]));
    }
  }
  return m;
}

TEST(Polar, RoundTrips)
{
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1, 1);
  for (int i = 0; i < 5000; ++i)
  {
    mat2<double> m(u(rng), u(rng), u(rng), u(rng));
    if (i % 5 == 0)
    {
      // diagonal matrices, either order of the diagonal
      m.x[0][1] = m.x[1][0] = 0;
    }
    const double det = determinant(m);
    // Nearly singular matrices are skipped, as a zero determinant maps to the identity's
    // parameters and cannot round trip.
    if (std::fabs(det) < 1e-3)
    {
      continue;
    }
    const polar2<double> p(m);
    EXPECT_EQ(p.sign, det > 0 ? 1 : -1);
    EXPECT_GE(p.stretch_factor, 1.0);
    const mat2<double> back(p);
    // The largest entry, which makes the bound below relative to the matrix's size.
    const double size = std::max(std::fabs(m.x[0][0]), std::max(std::fabs(m.x[0][1]), std::max(std::fabs(m.x[1][0]), std::fabs(m.x[1][1]))));
    // the error grows with the stretch; near no stretch the discriminant
    // cancels, and a nearly diagonal stretch has an ill-conditioned
    // direction, both costing digits but not more
    const double near_one = std::max(p.stretch_factor - 1 / p.stretch_factor, 0x1p-26);
    EXPECT_LE(max_diff(m, back), size * (1e-10 * p.stretch_factor * p.stretch_factor + 0x1p-49 / near_one))
        << m.x[0][0] << " " << m.x[0][1] << " " << m.x[1][0] << " " << m.x[1][1];
  }
  // from polar parameters to a matrix and back gives the same matrix
  for (int i = 0; i < 1000; ++i)
  {
    // Signs alternate, scales run from e^-2 to e^2, stretch factors from 1 to e and both angles
    // from -3 to 3.
    const polar2<double> p(i % 2 ? 1 : -1, std::exp(2 * u(rng)), 3 * u(rng), std::exp(std::fabs(u(rng))), 3 * u(rng));
    const mat2<double> m(p);
    // Matrices are compared, not parameters, since stretch angles that differ by pi describe the
    // same matrix.
    const mat2<double> again{polar2<double>(m)};
    EXPECT_LE(max_diff(m, again), 1e-12 * p.scale);
  }
}

TEST(Eigen, Helpers)
{
  struct Case
  {
    const char *what;
    glm::dmat2 m;
    double e0, e1, ratio;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The larger eigenvalue comes first by signed value, so 1 precedes -3, while the ratio uses
  // magnitudes, 3 / 1. A single zero eigenvalue makes the ratio infinite.
  const Case cases[] = {
      {"symmetric", glm::dmat2(2, 1, 1, 2), 3, 1, 3},
      {"negative", glm::dmat2(-3, 0, 0, 1), 1, -3, 3},
      {"one zero", glm::dmat2(1, 0, 0, 0), 1, 0, inf},
      {"equal", glm::dmat2(5, 0, 0, 5), 5, 5, 1},
  };
  for (const Case &c : cases)
  {
    const glm::dvec2 e = eigenvalues(c.m);
    EXPECT_EQ(e[0], c.e0) << c.what;
    EXPECT_EQ(e[1], c.e1) << c.what;
    EXPECT_EQ(eigenvalue_ratio(c.m), c.ratio) << c.what;
  }
  // Two zero eigenvalues give 0 / 0.
  EXPECT_TRUE(std::isnan(eigenvalue_ratio(glm::dmat2(0, 0, 0, 0))));
}

TEST(Matrix, Layout)
{
  const mat2<float> m(1.0f, 2.0f, 3.0f, 4.0f);
  // The four entries must lie next to each other, row by row, so that a pointer to the first one
  // reaches them all.
  const float *p = &m.x[0][0];
  EXPECT_EQ(p[0], 1.0f);
  EXPECT_EQ(p[1], 2.0f);
  EXPECT_EQ(p[2], 3.0f);
  EXPECT_EQ(p[3], 4.0f);
  // Trivially copyable types may be copied byte by byte, for example with memcpy.
  EXPECT_TRUE(std::is_trivially_copyable<mat2<double>>::value);
  EXPECT_TRUE(std::is_trivially_copyable<mat2<floatexp>>::value);
}

} // namespace
