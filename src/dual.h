// dual<D, T>: a value with D partial derivatives (forward-mode
// differentiation), mixed complex operations with complex duals, and
// diffabs, the cancellation-free difference of absolute values.
#pragma once

#include <cmath>
#include <type_traits>

#include <mpreal.h>

#include "complex.h"
#include "floatexp.h"
#include "softfloat.h"

template <int D, typename T> struct dual;

namespace dual_detail
{
template <typename S> struct is_dual : std::false_type
{
};
template <int D, typename T> struct is_dual<dual<D, T>> : std::true_type
{
};

// S is a plain value that the element type T can be made from
template <typename T, typename S>
using if_scalar = typename std::enable_if<!is_dual<S>::value && std::is_constructible<T, const S &>::value>::type;

template <typename T, typename S, typename R>
using if_scalar_r = typename std::enable_if<!is_dual<S>::value && std::is_constructible<T, const S &>::value, R>::type;

// s - x in the element type.  The arbitrary-precision wrapper gives the
// result x's precision only for the machine operands it has overloads for;
// for the others it would round to the default precision, so those are
// converted first.
template <typename S> struct mpreal_native_sub
    : std::integral_constant<bool, std::is_same<S, int>::value || std::is_same<S, unsigned int>::value ||
                                       std::is_same<S, long>::value || std::is_same<S, unsigned long>::value ||
                                       std::is_same<S, double>::value>
{
};

template <typename S, typename T> inline T sub(const S &s, const T &x)
{
  if constexpr (std::is_same<T, mpfr::mpreal>::value && std::is_arithmetic<S>::value && !mpreal_native_sub<S>::value)
  {
    return T(s) - x;
  }
  else
  {
    return s - x;
  }
}
} // namespace dual_detail

namespace dual_detail
{
// Four float or double derivative parts are held as vectors of the
// compiler's, so that part-by-part operations run as vector operations: the
// same correctly rounded operation on every part, so the same results.
template <int D, typename T> struct simd : std::false_type
{
};
template <> struct simd<4, float> : std::true_type
{
  typedef float type __attribute__((vector_size(16)));
};

// four doubles as two halves of two each, the widest vectors every x86-64
// processor has
struct double4
{
  typedef double half __attribute__((vector_size(16)));
  half lo, hi;

  double &operator[](int k) { return k < 2 ? lo[k] : hi[k - 2]; }
  const double &operator[](int k) const { return k < 2 ? lo[k] : hi[k - 2]; }
};
inline double4 operator+(const double4 &a, const double4 &b) { return { a.lo + b.lo, a.hi + b.hi }; }
inline double4 operator-(const double4 &a, const double4 &b) { return { a.lo - b.lo, a.hi - b.hi }; }
inline double4 operator-(const double4 &a) { return { -a.lo, -a.hi }; }
inline double4 operator*(const double4 &a, const double4 &b) { return { a.lo * b.lo, a.hi * b.hi }; }
inline double4 operator*(const double4 &a, double s) { return { a.lo * s, a.hi * s }; }
inline double4 operator*(double s, const double4 &a) { return { s * a.lo, s * a.hi }; }
inline double4 operator/(const double4 &a, double s) { return { a.lo / s, a.hi / s }; }

template <> struct simd<4, double> : std::true_type
{
  typedef double4 type;
};

template <int D, typename T, bool V = simd<D, T>::value> struct dual_fields
{
  T x;
  T dx[D];
};

template <int D, typename T> struct dual_fields<D, T, true>
{
  T x;
  typename simd<D, T>::type dx;

  // copied field by field: a block copy would read the value together with
  // the padding after it, just after the value alone was stored
  dual_fields() = default;
  dual_fields(const dual_fields &o) : x(o.x), dx(o.dx) { }
  dual_fields &operator=(const dual_fields &o)
  {
    x = o.x;
    dx = o.dx;
    return *this;
  }
};
} // namespace dual_detail

template <int D, typename T> struct dual : dual_detail::dual_fields<D, T>
{
  static_assert(D > 0, "a dual number needs at least one derivative");

  // parts left default-constructed (uninitialised for the machine types),
  // for results whose every part is assigned next
  struct no_init
  {
  };
  explicit dual(no_init)
  {
  }

  dual()
  {
    this->x = T(0);
    zero_parts();
  }

  template <typename S, typename = dual_detail::if_scalar<T, S>> dual(const S &a)
  {
    this->x = T(a);
    zero_parts();
  }

  template <typename S, typename = typename std::enable_if<!std::is_same<S, T>::value>::type>
  explicit dual(const dual<D, S> &a)
  {
    this->x = T(a.x);
    for (int k = 0; k < D; ++k)
    {
      this->dx[k] = T(a.dx[k]);
    }
  }

  void zero_parts()
  {
    if constexpr (dual_detail::simd<D, T>::value)
      this->dx = typename dual_detail::simd<D, T>::type{};
    else
      for (int k = 0; k < D; ++k) this->dx[k] = T(0);
  }

  template <typename S> dual &operator+=(const S &s)
  {
    return *this = *this + s;
  }

  template <typename S> dual &operator-=(const S &s)
  {
    return *this = *this - s;
  }

  template <typename S> dual &operator*=(const S &s)
  {
    return *this = *this * s;
  }
};

namespace dual_detail
{
// r's derivative parts set to f of the parts of a (and b): the vectors at
// once when the parts are one, else part by part
template <int D, typename T, typename F> inline void parts(dual<D, T> &r, const dual<D, T> &a, F f)
{
  if constexpr (simd<D, T>::value)
    r.dx = f(a.dx);
  else
    for (int k = 0; k < D; ++k) r.dx[k] = f(a.dx[k]);
}

template <int D, typename T, typename F>
inline void parts(dual<D, T> &r, const dual<D, T> &a, const dual<D, T> &b, F f)
{
  if constexpr (simd<D, T>::value)
    r.dx = f(a.dx, b.dx);
  else
    for (int k = 0; k < D; ++k) r.dx[k] = f(a.dx[k], b.dx[k]);
}

// a plain value that vector parts can be combined with as it is: the element
// type itself or an integer (converted to it exactly as a scalar would be)
template <typename T, typename S>
using vector_operand = std::integral_constant<bool, std::is_same<S, T>::value || std::is_integral<S>::value>;
} // namespace dual_detail

template <int D, typename T> inline dual<D, T> operator+(const dual<D, T> &a, const dual<D, T> &b)
{
  dual<D, T> r{typename dual<D, T>::no_init()};
  r.x = a.x + b.x;
  dual_detail::parts(r, a, b, [](const auto &p, const auto &q) { return p + q; });
  return r;
}

template <int D, typename T, typename S>
inline dual_detail::if_scalar_r<T, S, dual<D, T>> operator+(const dual<D, T> &a, const S &s)
{
  dual<D, T> r{typename dual<D, T>::no_init()};
  r.x = a.x + s;
  dual_detail::parts(r, a, [](const auto &p) { return p; });
  return r;
}

template <int D, typename T, typename S>
inline dual_detail::if_scalar_r<T, S, dual<D, T>> operator+(const S &s, const dual<D, T> &a)
{
  dual<D, T> r{typename dual<D, T>::no_init()};
  r.x = s + a.x;
  dual_detail::parts(r, a, [](const auto &p) { return p; });
  return r;
}

template <int D, typename T> inline dual<D, T> operator-(const dual<D, T> &a, const dual<D, T> &b)
{
  dual<D, T> r{typename dual<D, T>::no_init()};
  r.x = a.x - b.x;
  dual_detail::parts(r, a, b, [](const auto &p, const auto &q) { return p - q; });
  return r;
}

template <int D, typename T, typename S>
inline dual_detail::if_scalar_r<T, S, dual<D, T>> operator-(const dual<D, T> &a, const S &s)
{
  dual<D, T> r{typename dual<D, T>::no_init()};
  r.x = a.x - s;
  dual_detail::parts(r, a, [](const auto &p) { return p; });
  return r;
}

template <int D, typename T, typename S>
inline dual_detail::if_scalar_r<T, S, dual<D, T>> operator-(const S &s, const dual<D, T> &a)
{
  dual<D, T> r{typename dual<D, T>::no_init()};
  r.x = dual_detail::sub(s, a.x);
  dual_detail::parts(r, a, [](const auto &p) { return -p; });
  return r;
}

template <int D, typename T> inline dual<D, T> operator-(const dual<D, T> &a)
{
  dual<D, T> r{typename dual<D, T>::no_init()};
  r.x = -a.x;
  dual_detail::parts(r, a, [](const auto &p) { return -p; });
  return r;
}

template <int D, typename T> inline dual<D, T> operator+(const dual<D, T> &a)
{
  return a;
}

template <int D, typename T> inline dual<D, T> operator*(const dual<D, T> &a, const dual<D, T> &b)
{
  dual<D, T> r{typename dual<D, T>::no_init()};
  r.x = a.x * b.x;
  dual_detail::parts(r, a, b, [&](const auto &p, const auto &q) { return p * b.x + a.x * q; });
  return r;
}

template <int D, typename T, typename S>
inline dual_detail::if_scalar_r<T, S, dual<D, T>> operator*(const S &s, const dual<D, T> &a)
{
  dual<D, T> r{typename dual<D, T>::no_init()};
  r.x = s * a.x;
  if constexpr (dual_detail::simd<D, T>::value && dual_detail::vector_operand<T, S>::value)
  {
    const T t(s);
    r.dx = t * a.dx;
  }
  else
    for (int k = 0; k < D; ++k) r.dx[k] = s * a.dx[k];
  return r;
}

template <int D, typename T, typename S>
inline dual_detail::if_scalar_r<T, S, dual<D, T>> operator*(const dual<D, T> &a, const S &s)
{
  dual<D, T> r{typename dual<D, T>::no_init()};
  r.x = a.x * s;
  if constexpr (dual_detail::simd<D, T>::value && dual_detail::vector_operand<T, S>::value)
  {
    const T t(s);
    r.dx = a.dx * t;
  }
  else
    for (int k = 0; k < D; ++k) r.dx[k] = a.dx[k] * s;
  return r;
}

template <int D, typename T, typename S>
inline dual_detail::if_scalar_r<T, S, dual<D, T>> operator/(const dual<D, T> &a, const S &s)
{
  dual<D, T> r{typename dual<D, T>::no_init()};
  r.x = a.x / s;
  if constexpr (dual_detail::simd<D, T>::value && dual_detail::vector_operand<T, S>::value)
  {
    const T t(s);
    r.dx = a.dx / t;
  }
  else
    for (int k = 0; k < D; ++k) r.dx[k] = a.dx[k] / s;
  return r;
}

template <int D, typename T> inline dual<D, T> sqr(const dual<D, T> &a)
{
  dual<D, T> r{typename dual<D, T>::no_init()};
  r.x = sqr(a.x);
  if constexpr (dual_detail::simd<D, T>::value)
    r.dx = (T(2) * a.dx) * a.x;
  else
    for (int k = 0; k < D; ++k) r.dx[k] = (2 * a.dx[k]) * a.x;
  return r;
}

// relations compare the values only
template <int D, typename T> inline bool operator<(const dual<D, T> &a, const dual<D, T> &b)
{
  return a.x < b.x;
}
template <int D, typename T> inline bool operator>(const dual<D, T> &a, const dual<D, T> &b)
{
  return a.x > b.x;
}
template <int D, typename T> inline bool operator<=(const dual<D, T> &a, const dual<D, T> &b)
{
  return a.x <= b.x;
}
template <int D, typename T> inline bool operator>=(const dual<D, T> &a, const dual<D, T> &b)
{
  return a.x >= b.x;
}

#define QX_DUAL_RELATION(OP) \
  template <int D, typename T, typename S> \
  inline dual_detail::if_scalar_r<T, S, bool> operator OP(const dual<D, T> &a, const S &s) { return a.x OP s; } \
  template <int D, typename T, typename S> \
  inline dual_detail::if_scalar_r<T, S, bool> operator OP(const S &s, const dual<D, T> &a) { return s OP a.x; }
QX_DUAL_RELATION(<)
QX_DUAL_RELATION(>)
QX_DUAL_RELATION(<=)
QX_DUAL_RELATION(>=)
#undef QX_DUAL_RELATION

// negated when the value is below zero (a NaN value stays as it is)
template <int D, typename T> inline dual<D, T> abs(const dual<D, T> &a)
{
  return a.x < T(0) ? -a : a;
}

template <int D, typename T> inline dual<D, T> exp(const dual<D, T> &a)
{
  using std::exp;
  dual<D, T> r{typename dual<D, T>::no_init()};
  r.x = exp(a.x);
  dual_detail::parts(r, a, [&](const auto &p) { return p * r.x; });
  return r;
}

template <int D, typename T> inline dual<D, T> sin(const dual<D, T> &a)
{
  using std::cos;
  using std::sin;
  dual<D, T> r{typename dual<D, T>::no_init()};
  r.x = sin(a.x);
  const T c = cos(a.x);
  dual_detail::parts(r, a, [&](const auto &p) { return p * c; });
  return r;
}

template <int D, typename T> inline dual<D, T> cos(const dual<D, T> &a)
{
  using std::cos;
  using std::sin;
  dual<D, T> r{typename dual<D, T>::no_init()};
  r.x = cos(a.x);
  const T s = -sin(a.x);
  dual_detail::parts(r, a, [&](const auto &p) { return p * s; });
  return r;
}

namespace dual_detail
{
template <typename T> inline const T &value(const T &d) { return d; }
template <int D, typename T> inline const T &value(const dual<D, T> &d) { return d.x; }

// |c + d| - |c| for a plain or a dual perturbation d
template <typename T, typename P> inline P diffabs(const T &c, const P &d)
{
  const T cd = c + value(d);
  if (c >= T(0))
  {
    if (cd >= T(0))
    {
      return d;
    }
    return -((2 * c) + d);
  }
  if (cd > T(0))
  {
    return (2 * c) + d;
  }
  return -d;
}
} // namespace dual_detail

// |c + d| - |c| for a reference value c and a perturbation d, without the
// cancellation of subtracting two nearly equal magnitudes
template <int D, typename T> inline dual<D, T> diffabs(const T &c, const dual<D, T> &d)
{
  return dual_detail::diffabs(c, d);
}

// the same for a plain perturbation
template <typename T> inline T diffabs(const T &c, const T &d)
{
  return dual_detail::diffabs(c, d);
}

// mixed operations between a plain complex and a complex of duals
template <int D, typename R>
inline complex<dual<D, R>> operator+(const complex<R> &a, const complex<dual<D, R>> &b)
{
  return complex<dual<D, R>>(a.x + b.x, a.y + b.y);
}

template <int D, typename R>
inline complex<dual<D, R>> operator+(const complex<dual<D, R>> &a, const complex<R> &b)
{
  return complex<dual<D, R>>(a.x + b.x, a.y + b.y);
}

template <int D, typename R>
inline complex<dual<D, R>> operator-(const complex<R> &a, const complex<dual<D, R>> &b)
{
  return complex<dual<D, R>>(a.x - b.x, a.y - b.y);
}

template <int D, typename R>
inline complex<dual<D, R>> operator-(const complex<dual<D, R>> &a, const complex<R> &b)
{
  return complex<dual<D, R>>(a.x - b.x, a.y - b.y);
}

template <int D, typename R>
inline complex<dual<D, R>> operator*(const complex<dual<D, R>> &a, const complex<R> &b)
{
  return complex<dual<D, R>>(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

template <int D, typename R>
inline complex<dual<D, R>> operator*(const complex<R> &a, const complex<dual<D, R>> &b)
{
  return complex<dual<D, R>>(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

// a complex of duals scaled by a plain value: the derivatives are scaled
// too, without forming products with zero derivatives
template <int D, typename R, typename S, typename = dual_detail::if_scalar<R, S>>
inline complex<dual<D, R>> operator*(const complex<dual<D, R>> &a, const S &s)
{
  return complex<dual<D, R>>(a.x * s, a.y * s);
}

template <int D, typename R, typename S, typename = dual_detail::if_scalar<R, S>>
inline complex<dual<D, R>> operator*(const S &s, const complex<dual<D, R>> &a)
{
  return complex<dual<D, R>>(s * a.x, s * a.y);
}

template <int D, typename R, typename S, typename = dual_detail::if_scalar<R, S>>
inline complex<dual<D, R>> operator/(const complex<dual<D, R>> &a, const S &s)
{
  return complex<dual<D, R>>(a.x / s, a.y / s);
}

// dual<4, floatexp>: the derivative parts four at a time, each part as the
// element operations give it
FLOATEXP_INLINE dual<4, floatexp> operator+(const dual<4, floatexp> &a, const dual<4, floatexp> &b)
{
  using namespace floatexp_x4;
  dual<4, floatexp> r{dual<4, floatexp>::no_init()};
  r.x = a.x + b.x;
  store(r.dx, add(load(a.dx), load(b.dx)));
  return r;
}

FLOATEXP_INLINE dual<4, floatexp> operator-(const dual<4, floatexp> &a, const dual<4, floatexp> &b)
{
  using namespace floatexp_x4;
  dual<4, floatexp> r{dual<4, floatexp>::no_init()};
  r.x = a.x - b.x;
  store(r.dx, sub(load(a.dx), load(b.dx)));
  return r;
}

FLOATEXP_INLINE dual<4, floatexp> operator-(const dual<4, floatexp> &a)
{
  using namespace floatexp_x4;
  dual<4, floatexp> r{dual<4, floatexp>::no_init()};
  r.x = -a.x;
  store(r.dx, neg(load(a.dx)));
  return r;
}

FLOATEXP_INLINE dual<4, floatexp> operator*(const dual<4, floatexp> &a, const dual<4, floatexp> &b)
{
  using namespace floatexp_x4;
  dual<4, floatexp> r{dual<4, floatexp>::no_init()};
  r.x = a.x * b.x;
  store(r.dx, add(mul(load(a.dx), broadcast(b.x)), mul(broadcast(a.x), load(b.dx))));
  return r;
}

FLOATEXP_INLINE dual<4, floatexp> operator*(const floatexp &s, const dual<4, floatexp> &a)
{
  using namespace floatexp_x4;
  dual<4, floatexp> r{dual<4, floatexp>::no_init()};
  r.x = s * a.x;
  store(r.dx, mul(broadcast(s), load(a.dx)));
  return r;
}

FLOATEXP_INLINE dual<4, floatexp> operator*(const dual<4, floatexp> &a, const floatexp &s)
{
  using namespace floatexp_x4;
  dual<4, floatexp> r{dual<4, floatexp>::no_init()};
  r.x = a.x * s;
  store(r.dx, mul(load(a.dx), broadcast(s)));
  return r;
}

FLOATEXP_INLINE dual<4, floatexp> sqr(const dual<4, floatexp> &a)
{
  using namespace floatexp_x4;
  dual<4, floatexp> r{dual<4, floatexp>::no_init()};
  r.x = sqr(a.x);
  store(r.dx, mul(mul(broadcast(floatexp(2)), load(a.dx)), broadcast(a.x)));
  return r;
}

// dual<4, softfloat>: the products of the derivative parts four at a time,
// each part as the element operations give it
inline dual<4, softfloat> operator*(const dual<4, softfloat> &a, const dual<4, softfloat> &b)
{
  using namespace softfloat_x4;
  dual<4, softfloat> r{dual<4, softfloat>::no_init()};
  alignas(16) softfloat p[4], q[4];
  r.x = a.x * b.x;
  store(p, mul(load(a.dx), broadcast(b.x)));
  store(q, mul(broadcast(a.x), load(b.dx)));
  for (int k = 0; k < 4; ++k) r.dx[k] = p[k] + q[k];
  return r;
}

inline dual<4, softfloat> operator*(const softfloat &s, const dual<4, softfloat> &a)
{
  using namespace softfloat_x4;
  dual<4, softfloat> r{dual<4, softfloat>::no_init()};
  r.x = s * a.x;
  store(r.dx, mul(broadcast(s), load(a.dx)));
  return r;
}

inline dual<4, softfloat> operator*(const dual<4, softfloat> &a, const softfloat &s)
{
  using namespace softfloat_x4;
  dual<4, softfloat> r{dual<4, softfloat>::no_init()};
  r.x = a.x * s;
  store(r.dx, mul(load(a.dx), broadcast(s)));
  return r;
}

inline dual<4, softfloat> sqr(const dual<4, softfloat> &a)
{
  using namespace softfloat_x4;
  dual<4, softfloat> r{dual<4, softfloat>::no_init()};
  r.x = sqr(a.x);
  store(r.dx, mul(mul(broadcast(softfloat(2)), load(a.dx)), broadcast(a.x)));
  return r;
}
