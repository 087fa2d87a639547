// complex<real>: a pair of real and imaginary parts over any number type,
// and the generic integer power pow(x, n).
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#include <mpreal.h>

// squaring of the machine types (the other number types bring their own sqr)
template <typename T>
inline typename std::enable_if<std::is_floating_point<T>::value, T>::type sqr(T a)
{
  return a * a;
}

namespace complex_detail
{
// keeps a template parameter out of deduction, so that the other operand
// fixes the element type and this one is converted to it
template <typename T> struct identity
{
  typedef T type;
};
template <typename T> using nodeduce = typename identity<T>::type;
// an operand that must be exactly an int (never a double truncated to one)
template <typename I, typename R> using if_int = typename std::enable_if<std::is_same<I, int>::value, R>::type;
} // namespace complex_detail

template <typename real> struct complex
{
  real x;
  real y;

  // left uninitialised for the machine types, floatexp and softfloat
  complex() = default;

  complex(const real &ax, const real &ay) : x(ax), y(ay)
  {
  }

  complex(const real &ax) : x(ax), y(0)
  {
  }

  // element-wise conversion from a complex over another type
  template <typename S, typename = typename std::enable_if<!std::is_same<S, real>::value>::type>
  explicit complex(const complex<S> &z) : x(real(z.x)), y(real(z.y))
  {
  }

  template <typename I> complex_detail::if_int<I, complex &> operator=(I i)
  {
    x = real(i);
    y = real(0);
    return *this;
  }

  complex &operator+=(const complex &b)
  {
    x = x + b.x;
    y = y + b.y;
    return *this;
  }

  complex &operator-=(const complex &b)
  {
    x = x - b.x;
    y = y - b.y;
    return *this;
  }

  complex &operator*=(const complex &b);
};

static_assert(sizeof(complex<float>) == 2 * sizeof(float), "complex<float> is two floats");
static_assert(sizeof(complex<double>) == 2 * sizeof(double), "complex<double> is two doubles");
static_assert(std::is_trivially_copyable<complex<float>>::value, "complex<float> is a plain value");
static_assert(std::is_trivially_copyable<complex<double>>::value, "complex<double> is a plain value");

template <typename T> inline T norm(const complex<T> &a)
{
  return sqr(a.x) + sqr(a.y);
}

template <typename T> inline T abs(const complex<T> &a)
{
  using std::sqrt;
  return sqrt(norm(a));
}

template <typename T> inline T arg(const complex<T> &a)
{
  using std::atan2;
  return atan2(a.y, a.x);
}

template <typename T> inline complex<T> conj(const complex<T> &a)
{
  return complex<T>(a.x, -a.y);
}

template <typename T> inline complex<T> operator-(const complex<T> &a)
{
  return complex<T>(-a.x, -a.y);
}

template <typename T> inline complex<T> operator+(const complex<T> &a)
{
  return a;
}

template <typename T> inline complex<T> sqr(const complex<T> &a)
{
  return complex<T>(sqr(a.x) - sqr(a.y), (2 * a.x) * a.y);
}

template <typename T> inline complex<T> operator*(const complex<T> &a, const complex<T> &b)
{
  return complex<T>(a.x * b.x - a.y * b.y, a.x * b.y + a.y * b.x);
}

template <typename T> inline complex<T> &complex<T>::operator*=(const complex<T> &b)
{
  return *this = *this * b;
}

template <typename T> inline complex<T> operator*(const complex_detail::nodeduce<T> &r, const complex<T> &a)
{
  return complex<T>(r * a.x, r * a.y);
}

template <typename T, typename I> inline complex_detail::if_int<I, complex<T>> operator*(I i, const complex<T> &a)
{
  return complex<T>(i * a.x, i * a.y);
}

template <typename T> inline complex<T> operator*(const complex<T> &a, const complex_detail::nodeduce<T> &r)
{
  return complex<T>(a.x * r, a.y * r);
}

template <typename T, typename I> inline complex_detail::if_int<I, complex<T>> operator*(const complex<T> &a, I i)
{
  return complex<T>(a.x * i, a.y * i);
}

template <typename T> inline complex<T> operator/(const complex<T> &a, const complex_detail::nodeduce<T> &r)
{
  return complex<T>(a.x / r, a.y / r);
}

template <typename T, typename I> inline complex_detail::if_int<I, complex<T>> operator/(const complex<T> &a, I i)
{
  return complex<T>(a.x / i, a.y / i);
}

template <typename T> inline complex<T> operator/(const complex<T> &a, const complex<T> &b)
{
  return (a * conj(b)) / norm(b);
}

template <typename T> inline complex<T> operator/(const complex_detail::nodeduce<T> &r, const complex<T> &b)
{
  return (r * conj(b)) / norm(b);
}

template <typename T, typename I> inline complex_detail::if_int<I, complex<T>> operator/(I i, const complex<T> &b)
{
  return T(i) / b;
}

template <typename T> inline complex<T> operator+(const complex<T> &a, const complex<T> &b)
{
  return complex<T>(a.x + b.x, a.y + b.y);
}

template <typename T> inline complex<T> operator-(const complex<T> &a, const complex<T> &b)
{
  return complex<T>(a.x - b.x, a.y - b.y);
}

template <typename T> inline complex<T> operator+(const complex_detail::nodeduce<T> &r, const complex<T> &a)
{
  return complex<T>(r + a.x, a.y);
}

template <typename T> inline complex<T> operator+(const complex<T> &a, const complex_detail::nodeduce<T> &r)
{
  return complex<T>(a.x + r, a.y);
}

template <typename T, typename I> inline complex_detail::if_int<I, complex<T>> operator+(const complex<T> &a, I i)
{
  return complex<T>(a.x + i, a.y);
}

template <typename T> inline complex<T> operator-(const complex_detail::nodeduce<T> &r, const complex<T> &a)
{
  return complex<T>(r - a.x, -a.y);
}

template <typename T> inline complex<T> operator-(const complex<T> &a, const complex_detail::nodeduce<T> &r)
{
  return complex<T>(a.x - r, a.y);
}

template <typename T> inline bool operator==(const complex<T> &a, const complex<T> &b)
{
  return a.x == b.x && a.y == b.y;
}

template <typename T> inline bool operator!=(const complex<T> &a, const complex<T> &b)
{
  return !(a == b);
}

// x to the power n, using only the type's sqr and multiplication: fixed
// chains up to n = 8, square-and-multiply above.  The operand orders are
// part of the result for types whose products are not exactly commutative
// in their rounding, so keep them.
template <typename T, typename N,
          typename = typename std::enable_if<!std::is_arithmetic<T>::value && std::is_integral<N>::value>::type>
inline T pow(T x, N exponent_n)
{
  std::uint64_t n = std::uint64_t(exponent_n);
  switch (n)
  {
  case 0:
    return T(1);
  case 1:
    return x;
  case 2:
    return sqr(x);
  case 3:
    return x * sqr(x);
  case 4:
    return sqr(sqr(x));
  case 5:
    return x * sqr(sqr(x));
  case 6:
    return sqr(x * sqr(x));
  case 7:
    return x * sqr(x * sqr(x));
  case 8:
    return sqr(sqr(sqr(x)));
  default:
    break;
  }
  T y(1);
  while (n > 1)
  {
    if (n & 1)
    {
      y = y * x;
    }
    x = sqr(x);
    n >>= 1;
  }
  return x * y;
}
