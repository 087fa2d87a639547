// mat2<real>: 2x2 real matrices over any number type, their polar form
// polar2, and eigenvalue helpers for symmetric double matrices.
#pragma once

#include <algorithm>
#include <cmath>
#include <type_traits>

#include <glm/glm.hpp>

#include "complex.h"

template <typename real> struct polar2;

template <typename real> struct mat2
{
  // row by row: x[0][0], x[0][1], x[1][0], x[1][1]
  real x[2][2];

  // left uninitialised for the machine types, floatexp and softfloat
  mat2() = default;

  mat2(const real &s)
  {
    x[0][0] = s;
    x[0][1] = real(0);
    x[1][0] = real(0);
    x[1][1] = s;
  }

  // multiplication by z
  mat2(const complex<real> &z)
  {
    x[0][0] = z.x;
    x[0][1] = -z.y;
    x[1][0] = z.y;
    x[1][1] = z.x;
  }

  mat2(const real &a, const real &b, const real &c, const real &d)
  {
    x[0][0] = a;
    x[0][1] = b;
    x[1][0] = c;
    x[1][1] = d;
  }

  // upper-left block; the vector-math library indexes column first
  explicit mat2(const glm::mat3 &m)
  {
    x[0][0] = real(m[0][0]);
    x[0][1] = real(m[1][0]);
    x[1][0] = real(m[0][1]);
    x[1][1] = real(m[1][1]);
  }

  // element-wise conversion from a matrix over another type
  template <typename S, typename = typename std::enable_if<!std::is_same<S, real>::value>::type>
  explicit mat2(const mat2<S> &m)
  {
    x[0][0] = real(m.x[0][0]);
    x[0][1] = real(m.x[0][1]);
    x[1][0] = real(m.x[1][0]);
    x[1][1] = real(m.x[1][1]);
  }

  mat2 &operator+=(const mat2 &b)
  {
    x[0][0] = x[0][0] + b.x[0][0];
    x[0][1] = x[0][1] + b.x[0][1];
    x[1][0] = x[1][0] + b.x[1][0];
    x[1][1] = x[1][1] + b.x[1][1];
    return *this;
  }

  template <typename S> mat2 &operator/=(const S &s)
  {
    x[0][0] = x[0][0] / s;
    x[0][1] = x[0][1] / s;
    x[1][0] = x[1][0] / s;
    x[1][1] = x[1][1] / s;
    return *this;
  }
};

template <typename T> inline mat2<T> operator+(const mat2<T> &a, const mat2<T> &b)
{
  return mat2<T>(a.x[0][0] + b.x[0][0], a.x[0][1] + b.x[0][1], a.x[1][0] + b.x[1][0], a.x[1][1] + b.x[1][1]);
}

template <typename T> inline mat2<T> operator-(const mat2<T> &a, const mat2<T> &b)
{
  return mat2<T>(a.x[0][0] - b.x[0][0], a.x[0][1] - b.x[0][1], a.x[1][0] - b.x[1][0], a.x[1][1] - b.x[1][1]);
}

template <typename T> inline mat2<T> operator-(const mat2<T> &a)
{
  return mat2<T>(-a.x[0][0], -a.x[0][1], -a.x[1][0], -a.x[1][1]);
}

template <typename T> inline mat2<T> operator*(const mat2<T> &a, const mat2<T> &b)
{
  return mat2<T>(a.x[0][0] * b.x[0][0] + a.x[0][1] * b.x[1][0], a.x[0][0] * b.x[0][1] + a.x[0][1] * b.x[1][1],
                 a.x[1][0] * b.x[0][0] + a.x[1][1] * b.x[1][0], a.x[1][0] * b.x[0][1] + a.x[1][1] * b.x[1][1]);
}

template <typename T> inline mat2<T> operator*(const mat2<T> &a, double s)
{
  return mat2<T>(a.x[0][0] * s, a.x[0][1] * s, a.x[1][0] * s, a.x[1][1] * s);
}

template <typename T, typename S,
          typename = typename std::enable_if<std::is_constructible<T, const S &>::value>::type>
inline mat2<T> operator/(const mat2<T> &a, const S &s)
{
  return mat2<T>(a.x[0][0] / s, a.x[0][1] / s, a.x[1][0] / s, a.x[1][1] / s);
}

// matrix times column vector, in the complex's type
template <typename A, typename B> inline complex<B> operator*(const mat2<A> &a, const complex<B> &z)
{
  return complex<B>(a.x[0][0] * z.x + a.x[0][1] * z.y, a.x[1][0] * z.x + a.x[1][1] * z.y);
}

// row vector times matrix
template <typename A, typename B> inline complex<B> operator*(const complex<B> &z, const mat2<A> &a)
{
  return complex<B>(a.x[0][0] * z.x + a.x[1][0] * z.y, a.x[0][1] * z.x + a.x[1][1] * z.y);
}

template <typename T> inline bool operator==(const mat2<T> &a, const mat2<T> &b)
{
  return a.x[0][0] == b.x[0][0] && a.x[0][1] == b.x[0][1] && a.x[1][0] == b.x[1][0] && a.x[1][1] == b.x[1][1];
}

template <typename T> inline bool operator!=(const mat2<T> &a, const mat2<T> &b)
{
  return !(a == b);
}

template <typename T> inline mat2<T> transpose(const mat2<T> &a)
{
  return mat2<T>(a.x[0][0], a.x[1][0], a.x[0][1], a.x[1][1]);
}

template <typename T> inline T trace(const mat2<T> &a)
{
  return a.x[0][0] + a.x[1][1];
}

template <typename T> inline T determinant(const mat2<T> &a)
{
  return a.x[0][0] * a.x[1][1] - a.x[0][1] * a.x[1][0];
}

// no test for a zero determinant: the element type's division applies
template <typename T> inline mat2<T> inverse(const mat2<T> &a)
{
  return mat2<T>(a.x[1][1], -a.x[0][1], -a.x[1][0], a.x[0][0]) / determinant(a);
}

namespace matrix_detail
{
// v when 0 < v, else 0 (so negative residues, NaN and -0 all give 0)
template <typename T> inline T max0(const T &v)
{
  return T(0) < v ? v : T(0);
}

// the largest or the smallest singular value of a
template <typename T> inline T singular_value(const mat2<T> &a, bool largest)
{
  using std::sqrt;
  const mat2<T> M = transpose(a) * a;
  const T t = trace(M);
  const T d = determinant(M);
  const T r = sqrt(max0(sqr(t) - 4 * d));
  return sqrt(max0((largest ? t + r : t - r) / 2));
}
} // namespace matrix_detail

// largest singular value
template <typename T> inline T sup(const mat2<T> &a)
{
  return matrix_detail::singular_value(a, true);
}

// smallest singular value
template <typename T> inline T inf(const mat2<T> &a)
{
  return matrix_detail::singular_value(a, false);
}

template <typename T> inline mat2<T> rotation(const T &r)
{
  using std::cos;
  using std::sin;
  return mat2<T>(complex<T>(cos(r), sin(r)));
}

template <typename real> struct polar2
{
  double sign;
  double scale;
  double rotate;
  double stretch_factor;
  double stretch_angle;

  polar2() : sign(1), scale(1), rotate(0), stretch_factor(1), stretch_angle(0)
  {
  }

  polar2(double g, double s, double r, double sf, double sa)
      : sign(g), scale(s), rotate(r), stretch_factor(sf), stretch_angle(sa)
  {
  }

  // decomposition: reflection, scale, rotation and stretch of M
  explicit polar2(const mat2<real> &M)
  {
    using std::abs;
    using std::atan2;
    using std::sqrt;
    const real det = determinant(M);
    sign = det > real(0) ? 1 : -1;
    const real sc = sqrt(abs(det));
    scale = double(sc);
    if (sc == real(0))
    {
      sign = 1;
      scale = 1;
      rotate = 0;
      stretch_factor = 1;
      stretch_angle = 0;
      return;
    }
    const mat2<real> A = M / sc;
    const mat2<real> B = A + inverse(transpose(A));
    const real b = sqrt(abs(determinant(B)));
    const mat2<real> V = B / b;
    rotate = sign * double(atan2(V.x[1][0], V.x[0][0]));
    const mat2<real> P = (transpose(A) * A + mat2<real>(real(1))) / b;
    const real pa = P.x[0][0];
    const real pb = P.x[0][1];
    const real pc = P.x[1][0];
    const real pd = P.x[1][1];
    const real h = (pa + pd) / 2;
    const real q = pa * pd - pb * pc;
    const real disc = sqr(h) - q;
    if (disc > real(0))
    {
      const real d1 = h + sqrt(disc);
      real u, v;
      if (pb != real(0))
      {
        u = pb;
        v = d1 - pa;
      }
      else if (pa >= pd)
      {
        // diagonal: the eigenvector of the larger diagonal entry
        u = real(1);
        v = real(0);
      }
      else
      {
        u = real(0);
        v = real(1);
      }
      stretch_factor = double(d1);
      stretch_angle = sign * double(atan2(v, u));
      if (stretch_factor < 1)
      {
        stretch_factor = 1 / stretch_factor;
        stretch_angle = stretch_angle + 1.5707963267948966;
      }
    }
    else
    {
      stretch_factor = 1;
      stretch_angle = 0;
    }
  }

  // reflect the imaginary part, scale, stretch along the stretch direction,
  // then rotate
  explicit operator mat2<real>() const
  {
    using std::cos;
    using std::sin;
    const double r = sign * rotate;
    const double s = stretch_angle;
    const mat2<real> R(real(cos(r)), real(-sin(r)), real(sin(r)), real(cos(r)));
    const mat2<real> S(real(stretch_factor), real(0), real(0), real(1 / stretch_factor));
    const mat2<real> Q(real(cos(s)), real(-sin(s)), real(sin(s)), real(cos(s)));
    const mat2<real> G(real(1), real(0), real(0), real(sign));
    return ((((R * Q) * S) * transpose(Q)) * scale) * G;
  }
};

// eigenvalues (t + d, t - d) of a 2x2 matrix, exact for symmetric ones
inline glm::dvec2 eigenvalues(const glm::dmat2 &m)
{
  const double t = (m[0][0] + m[1][1]) / 2;
  const double d = std::sqrt(std::max(0.0, t * t - glm::determinant(m)));
  return glm::dvec2(t + d, t - d);
}

// larger eigenvalue magnitude over the smaller: +inf for one zero
// eigenvalue, NaN for two
inline double eigenvalue_ratio(const glm::dmat2 &m)
{
  const glm::dvec2 e = eigenvalues(m);
  const double a = std::abs(e[0]);
  const double b = std::abs(e[1]);
  return std::max(a, b) / std::min(a, b);
}
