// floatexp: single-precision significand with a separate 32-bit binary
// exponent, for magnitudes far outside the range of the machine types.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <limits>
#include <locale>
#include <ostream>
#include <sstream>
#include <string>
#include <type_traits>

#include <mpreal.h>

// for the hot operations, which the inliner would otherwise leave as calls
// in the large per-pixel functions
#define FLOATEXP_INLINE inline __attribute__((always_inline))

typedef float mantissa;
typedef int32_t exponent;

// generic sign and three-way comparison, also used for the machine types
template <typename T> inline int sgn(const T &x)
{
  return (x > 0) - (0 > x);
}

template <typename T> inline int cmp(const T &a, const T &b)
{
  return (a > b) - (b > a);
}

struct floatexp
{
  mantissa val;
  exponent exp;

  static constexpr exponent EXP_MIN = -0x800000;
  static constexpr exponent EXP_MAX = 0x800000;
  static constexpr exponent LARGE_EXPONENT = 126;

  // left uninitialised
  floatexp() = default;

  floatexp(float v, exponent e = 0)
  {
    set(v, int64_t(e));
  }

  floatexp(double v, exponent e = 0)
  {
    set_wide(v, int64_t(e));
  }

  floatexp(long double v, exponent e = 0)
  {
    set_wide(v, int64_t(e));
  }

  floatexp(int v, exponent e = 0)
  {
    set(float(v), int64_t(e));
  }

  floatexp(long v, exponent e = 0)
  {
    set(float(v), int64_t(e));
  }

  floatexp(long long v, exponent e = 0)
  {
    set(float(v), int64_t(e));
  }

  floatexp(const mpfr::mpreal &x)
  {
    const mpfr_srcptr p = x.mpfr_srcptr();
    if (mpfr_zero_p(p) || mpfr_nan_p(p) || mpfr_inf_p(p))
    {
      set_wide(mpfr_get_d(p, MPFR_RNDN), 0);
    }
    else
    {
      long e = 0;
      const double d = mpfr_get_d_2exp(&e, p, MPFR_RNDN);
      set_wide(d, int64_t(e));
    }
  }

  explicit operator float() const
  {
    if (exp < -126)
    {
      return val * 0.0f;
    }
    if (exp > 126)
    {
      return std::isnan(val) ? val : std::copysign(std::numeric_limits<float>::infinity(), val);
    }
    return std::ldexp(val, exp);
  }

  explicit operator double() const
  {
    const double v = val;
    if (exp < -1022)
    {
      return v * 0.0;
    }
    if (exp > 1022)
    {
      return std::isnan(v) ? v : std::copysign(std::numeric_limits<double>::infinity(), v);
    }
    return std::ldexp(v, exp);
  }

  explicit operator long double() const
  {
    const long double v = val;
    if (exp < -16382)
    {
      return v * 0.0L;
    }
    if (exp > 16382)
    {
      return std::isnan(v) ? v : std::copysign(std::numeric_limits<long double>::infinity(), v);
    }
    return std::ldexp(v, exp);
  }

  static float from_bits(uint32_t u)
  {
    float f;
    std::memcpy(&f, &u, sizeof(f));
    return f;
  }

  static uint32_t to_bits(float f)
  {
    uint32_t u;
    std::memcpy(&u, &f, sizeof(u));
    return u;
  }

  static floatexp raw(float v, exponent e)
  {
    floatexp r;
    r.val = v;
    r.exp = e;
    return r;
  }

  // the normalising constructor, with a wide exponent so that sums of
  // exponents cannot overflow before saturation: normal floats and
  // in-range exponents inline, everything else out of line
  FLOATEXP_INLINE static floatexp make(float v, int64_t e)
  {
    const uint32_t u = to_bits(v);
    const uint32_t be = (u >> 23) & 0xFFu;
    const int64_t E = e + int64_t(be) - 126;
    if (__builtin_expect(be - 1u < 0xFEu && E > int64_t(EXP_MIN) && E < int64_t(EXP_MAX), 1))
    {
      return raw(from_bits((u & 0x807FFFFFu) | (126u << 23)), exponent(E));
    }
    if ((u & 0x7FFFFFFFu) == 0)
    {
      return raw(v, EXP_MIN);
    }
    return make_general(v, e);
  }

  void set(float v, int64_t e)
  {
    *this = make(v, e);
  }

  // every case: zero, subnormal, infinity, NaN and saturation
  __attribute__((noinline, cold)) static floatexp make_general(float v, int64_t e)
  {
    const uint32_t u = to_bits(v);
    const uint32_t be = (u >> 23) & 0xFFu;
    if (be == 0xFFu)
    {
      // infinity or NaN
      return raw(v, (u & 0x7FFFFFu) ? EXP_MIN : EXP_MAX);
    }
    if (be == 0)
    {
      if ((u & 0x7FFFFFFFu) == 0)
      {
        return raw(v, EXP_MIN);
      }
      // subnormal: split exactly
      int k = 0;
      const float f = std::frexp(v, &k);
      return finish(f, int64_t(k) + e);
    }
    return finish(from_bits((u & 0x807FFFFFu) | (126u << 23)), int64_t(be) - 126 + e);
  }

  // a normal double splits by its bits, everything else through frexp
  void set_wide(double v, int64_t e)
  {
    uint64_t u;
    std::memcpy(&u, &v, sizeof(u));
    const uint32_t be = uint32_t(u >> 52) & 0x7FFu;
    if (__builtin_expect(be - 1u < 0x7FEu, 1))
    {
      double f;
      u = (u & 0x800FFFFFFFFFFFFFULL) | (uint64_t(1022) << 52);
      std::memcpy(&f, &u, sizeof(f));
      *this = finish(float(f), int64_t(be) - 1022 + e);
      return;
    }
    set_wide<double>(v, e);
  }

  template <typename W> void set_wide(W v, int64_t e)
  {
    if (v == W(0) || std::isnan(v))
    {
      val = float(v);
      exp = EXP_MIN;
      return;
    }
    if (std::isinf(v))
    {
      val = float(v);
      exp = EXP_MAX;
      return;
    }
    int k = 0;
    const W fw = std::frexp(v, &k);
    *this = finish(float(fw), int64_t(k) + e);
  }

  static floatexp finish(float f, int64_t E)
  {
    if (E >= int64_t(EXP_MAX))
    {
      return raw(std::copysign(std::numeric_limits<float>::infinity(), f), EXP_MAX);
    }
    if (E <= int64_t(EXP_MIN))
    {
      return raw(f * 0.0f, EXP_MIN);
    }
    return raw(f, exponent(E));
  }

  floatexp &operator*=(const floatexp &b);
  floatexp &operator/=(const floatexp &b);
  floatexp &operator+=(const floatexp &b);
  floatexp &operator-=(const floatexp &b);
  template <typename A, typename std::enable_if<std::is_arithmetic<A>::value, int>::type = 0> floatexp &operator*=(A b);
  template <typename A, typename std::enable_if<std::is_arithmetic<A>::value, int>::type = 0> floatexp &operator/=(A b);
  template <typename A, typename std::enable_if<std::is_arithmetic<A>::value, int>::type = 0> floatexp &operator+=(A b);
  template <typename A, typename std::enable_if<std::is_arithmetic<A>::value, int>::type = 0> floatexp &operator-=(A b);
  floatexp &operator<<=(exponent n);
  floatexp &operator>>=(exponent n);
};

static_assert(sizeof(floatexp) == 8, "floatexp must be 8 bytes");
static_assert(offsetof(floatexp, val) == 0, "floatexp val at byte 0");
static_assert(offsetof(floatexp, exp) == 4, "floatexp exp at byte 4");
static_assert(std::is_trivially_copyable<floatexp>::value, "floatexp must be trivially copyable");
static_assert(std::is_standard_layout<floatexp>::value, "floatexp must be standard layout");
static_assert(sizeof(mantissa) == 4 && std::numeric_limits<mantissa>::is_iec559, "binary32 mantissa");

inline bool isinf(const floatexp &a)
{
  return std::isinf(a.val);
}

inline bool isnan(const floatexp &a)
{
  return std::isnan(a.val);
}

inline bool isfinite(const floatexp &a)
{
  return std::isfinite(a.val);
}

FLOATEXP_INLINE floatexp operator-(const floatexp &a)
{
  return floatexp::make(-a.val, a.exp);
}

inline floatexp operator+(const floatexp &a)
{
  return a;
}

inline floatexp abs(const floatexp &a)
{
  return floatexp::make(std::fabs(a.val), a.exp);
}

inline int sgn(const floatexp &a)
{
  return (a.val > 0.0f) - (a.val < 0.0f);
}

FLOATEXP_INLINE floatexp operator*(const floatexp &a, const floatexp &b)
{
  return floatexp::make(a.val * b.val, int64_t(a.exp) + int64_t(b.exp));
}

FLOATEXP_INLINE floatexp sqr(const floatexp &a)
{
  return floatexp::make(a.val * a.val, 2 * int64_t(a.exp));
}

inline floatexp operator/(const floatexp &a, const floatexp &b)
{
  return floatexp::make(a.val / b.val, int64_t(a.exp) - int64_t(b.exp));
}

FLOATEXP_INLINE floatexp operator+(const floatexp &a, const floatexp &b)
{
  // kept operand: a when a.exp > b.exp, else b
  const bool keep_a = a.exp > b.exp;
  const uint32_t uk = floatexp::to_bits(keep_a ? a.val : b.val), u = floatexp::to_bits(keep_a ? b.val : a.val);
  const exponent ek = keep_a ? a.exp : b.exp, eu = keep_a ? b.exp : a.exp;
  const int64_t g = int64_t(eu) - int64_t(ek);
  // The aligned operand's contribution is its renormalised (val, g)
  // converted to float. With a normal val of exponent field be that is
  // val * 2^g: while be + g stays a normal exponent field it is exact, by
  // adding g to the field; below that it is a zero with val's sign (a zero
  // val gives the same); the one field in between (a subnormal result,
  // rounded), very large fields and the other specials take the long way.
  const uint32_t be = (u >> 23) & 0xFFu;
  const int64_t t = int64_t(be) + g;
  float contribution;
  if (__builtin_expect(((be - 1u < 0xFEu) & (t != 0) & (t <= 252)) | ((u & 0x7FFFFFFFu) == 0), 1))
  {
    const uint32_t scaled = u + (uint32_t(g) << 23), zero = u & 0x80000000u;
    contribution = floatexp::from_bits(t >= 1 ? scaled : zero);
  }
  else
  {
    contribution = float(floatexp::make(floatexp::from_bits(u), g));
  }
  return floatexp::make(floatexp::from_bits(uk) + contribution, ek);
}

FLOATEXP_INLINE floatexp operator-(const floatexp &a, const floatexp &b)
{
  return a + (-b);
}

inline floatexp ldexp(const floatexp &a, exponent n)
{
  return floatexp::make(a.val, int64_t(a.exp) + int64_t(n));
}

inline floatexp operator<<(const floatexp &a, exponent n)
{
  return floatexp::make(a.val, int64_t(a.exp) + int64_t(n));
}

inline floatexp operator>>(const floatexp &a, exponent n)
{
  return floatexp::make(a.val, int64_t(a.exp) - int64_t(n));
}

inline floatexp &floatexp::operator*=(const floatexp &b)
{
  return *this = *this * b;
}

inline floatexp &floatexp::operator/=(const floatexp &b)
{
  return *this = *this / b;
}

inline floatexp &floatexp::operator+=(const floatexp &b)
{
  return *this = *this + b;
}

inline floatexp &floatexp::operator-=(const floatexp &b)
{
  return *this = *this - b;
}

template <typename A, typename std::enable_if<std::is_arithmetic<A>::value, int>::type>
inline floatexp &floatexp::operator*=(A b)
{
  return *this = *this * floatexp(b);
}

template <typename A, typename std::enable_if<std::is_arithmetic<A>::value, int>::type>
inline floatexp &floatexp::operator/=(A b)
{
  return *this = *this / floatexp(b);
}

template <typename A, typename std::enable_if<std::is_arithmetic<A>::value, int>::type>
inline floatexp &floatexp::operator+=(A b)
{
  return *this = *this + floatexp(b);
}

template <typename A, typename std::enable_if<std::is_arithmetic<A>::value, int>::type>
inline floatexp &floatexp::operator-=(A b)
{
  return *this = *this - floatexp(b);
}

inline floatexp &floatexp::operator<<=(exponent n)
{
  return *this = *this << n;
}

inline floatexp &floatexp::operator>>=(exponent n)
{
  return *this = *this >> n;
}

FLOATEXP_INLINE int cmp(const floatexp &a, const floatexp &b)
{
  if (a.val > 0.0f)
  {
    if (b.val <= 0.0f) return 1;
    if (a.exp > b.exp) return 1;
    if (a.exp < b.exp) return -1;
  }
  else
  {
    if (b.val > 0.0f) return -1;
    if (a.exp > b.exp) return -1;
    if (a.exp < b.exp) return 1;
  }
  return (a.val > b.val) - (b.val > a.val);
}

FLOATEXP_INLINE bool operator<(const floatexp &a, const floatexp &b)
{
  if (std::isnan(a.val) || std::isnan(b.val)) return false;
  return cmp(a, b) < 0;
}

FLOATEXP_INLINE bool operator<=(const floatexp &a, const floatexp &b)
{
  if (std::isnan(a.val) || std::isnan(b.val)) return false;
  return cmp(a, b) <= 0;
}

FLOATEXP_INLINE bool operator>(const floatexp &a, const floatexp &b)
{
  if (std::isnan(a.val) || std::isnan(b.val)) return false;
  return cmp(a, b) > 0;
}

FLOATEXP_INLINE bool operator>=(const floatexp &a, const floatexp &b)
{
  if (std::isnan(a.val) || std::isnan(b.val)) return false;
  return cmp(a, b) >= 0;
}

inline bool operator==(const floatexp &a, const floatexp &b)
{
  return a.val == b.val && a.exp == b.exp;
}

inline bool operator!=(const floatexp &a, const floatexp &b)
{
  return !(a == b);
}

// Mixed operands: the machine operand is converted with the constructors.
// Templates over the exact operand type, so that e.g. floatexp + 0.5 is
// never truncated through an integer overload.
namespace floatexp_detail
{
template <typename F, typename A, typename R>
using if_mixed = typename std::enable_if<std::is_same<F, floatexp>::value && std::is_arithmetic<A>::value && !std::is_same<A, bool>::value, R>::type;
} // namespace floatexp_detail

#define QX_FLOATEXP_MIXED(OP, R) \
  template <typename F, typename A> inline floatexp_detail::if_mixed<F, A, R> operator OP(const F &a, A b) { return a OP floatexp(b); } \
  template <typename F, typename A> inline floatexp_detail::if_mixed<F, A, R> operator OP(A a, const F &b) { return floatexp(a) OP b; }
QX_FLOATEXP_MIXED(*, floatexp)
QX_FLOATEXP_MIXED(/, floatexp)
QX_FLOATEXP_MIXED(+, floatexp)
QX_FLOATEXP_MIXED(-, floatexp)
QX_FLOATEXP_MIXED(<, bool)
QX_FLOATEXP_MIXED(<=, bool)
QX_FLOATEXP_MIXED(>, bool)
QX_FLOATEXP_MIXED(>=, bool)
QX_FLOATEXP_MIXED(==, bool)
QX_FLOATEXP_MIXED(!=, bool)
#undef QX_FLOATEXP_MIXED

inline floatexp sqrt(const floatexp &a)
{
  if (a.exp & 1)
  {
    return floatexp(std::sqrt(2.0 * double(a.val)), exponent((int64_t(a.exp) - 1) / 2));
  }
  return floatexp(std::sqrt(double(a.val)), exponent(a.exp / 2));
}

inline floatexp log(const floatexp &a)
{
  return floatexp(double(std::log(a.val)) + 0.6931471805599453 * double(a.exp), 0);
}

inline floatexp exp(const floatexp &a)
{
  const exponent e = a.exp;
  if (e < -53)
  {
    return floatexp(1.0f);
  }
  if (e <= 8)
  {
    return floatexp(std::exp(double(float(a))));
  }
  if (e >= 61)
  {
    return a.val > 0.0f ? floatexp(std::numeric_limits<float>::infinity()) : floatexp(0.0f);
  }
  // e^(val 2^e) = (e^val)^(2^e): square e times, then multiply by 1
  floatexp t(std::exp(a.val));
  for (exponent i = 0; i < e; ++i)
  {
    t = sqr(t);
  }
  return t * floatexp(1);
}

inline floatexp sin(const floatexp &a)
{
  const double y = double(a);
  if (std::isinf(y) || std::isnan(y))
  {
    return floatexp(std::numeric_limits<float>::quiet_NaN());
  }
  if (y == 0.0)
  {
    return a;
  }
  return floatexp(std::sin(y));
}

inline floatexp cos(const floatexp &a)
{
  const double y = double(a);
  if (std::isinf(y) || std::isnan(y))
  {
    return floatexp(std::numeric_limits<float>::quiet_NaN());
  }
  return floatexp(std::cos(y));
}

inline floatexp hypot(const floatexp &x, const floatexp &y)
{
  return sqrt(sqr(x) + sqr(y));
}

// approximately a * 10^e
inline floatexp e10(mantissa a, exponent e)
{
  return exp(floatexp(double(std::log(a)) + 2.302585092994046 * double(e)));
}

// text form: d.ddddddde<n>, "nan", "+inf", "-inf"; always "C" numerics
inline std::ostream &operator<<(std::ostream &o, const floatexp &a)
{
  std::ostringstream s;
  s.imbue(std::locale::classic());
  if (std::isnan(a.val))
  {
    s << "nan";
  }
  else if (std::isinf(a.val))
  {
    s << (a.val > 0.0f ? "+inf" : "-inf");
  }
  else
  {
    float d10 = 0.0f;
    long long ie10 = 0;
    if (a.val != 0.0f)
    {
      const float lf = float(double(std::log10(std::fabs(a.val))) + double(a.exp) * 0.3010299956639812);
      const float fl = std::floor(lf);
      ie10 = (long long)fl;
      const double sign = a.val > 0.0f ? 1.0 : -1.0;
      d10 = float(std::pow(10.0, double(float(lf - fl))) * sign);
      if (std::fabs(d10) == 10.0f)
      {
        d10 = d10 / 10.0f;
        ie10 = ie10 + 1;
      }
    }
    s << std::fixed << std::setprecision(7) << d10 << 'e' << ie10;
  }
  o << std::fixed << std::setprecision(7);
  return o << s.str();
}

// Four floatexp values at once, for the derivative parts of the per-pixel
// dual numbers: the significands in one vector, the exponents in another.
// Each operation computes every lane as the scalar operation does when all
// four lanes stay on its common path (normal significands, exponents in
// range, or zeros); otherwise all four lanes are recomputed by the scalar
// operation.
#include <emmintrin.h>

// four records of two 32-bit words each (floatexp's val and exp, softfloat's
// se and m), split into a vector of their first words and one of their
// second words, and joined back
namespace word_pairs
{
FLOATEXP_INLINE void split(const void *p, __m128 &first, __m128 &second)
{
  const __m128 lo = _mm_loadu_ps(static_cast<const float *>(p));
  const __m128 hi = _mm_loadu_ps(static_cast<const float *>(p) + 4);
  first = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
  second = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
}

FLOATEXP_INLINE void join(void *p, __m128 first, __m128 second)
{
  _mm_storeu_ps(static_cast<float *>(p), _mm_unpacklo_ps(first, second));
  _mm_storeu_ps(static_cast<float *>(p) + 4, _mm_unpackhi_ps(first, second));
}
} // namespace word_pairs

namespace floatexp_x4
{
struct x4
{
  __m128 v;
  __m128i e;
};

// val, exp pairs at p[0..3]
FLOATEXP_INLINE x4 load(const floatexp *p)
{
  x4 r;
  __m128 e;
  word_pairs::split(p, r.v, e);
  r.e = _mm_castps_si128(e);
  return r;
}

FLOATEXP_INLINE void store(floatexp *p, const x4 &a)
{
  word_pairs::join(p, a.v, _mm_castsi128_ps(a.e));
}

FLOATEXP_INLINE x4 broadcast(const floatexp &a)
{
  x4 r;
  r.v = _mm_set1_ps(a.val);
  r.e = _mm_set1_epi32(a.exp);
  return r;
}

FLOATEXP_INLINE __m128i select(__m128i mask, __m128i a, __m128i b)
{
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// floatexp::make(v, e) in every lane whose v is normal with the result's
// exponent in range, or a zero; ok gets the lanes where that holds
FLOATEXP_INLINE x4 make(__m128 v, __m128i e, __m128i &ok)
{
  const __m128i u = _mm_castps_si128(v);
  const __m128i be = _mm_and_si128(_mm_srli_epi32(u, 23), _mm_set1_epi32(0xFF));
  const __m128i E = _mm_add_epi32(e, _mm_sub_epi32(be, _mm_set1_epi32(126)));
  const __m128i normal = _mm_and_si128(_mm_cmpgt_epi32(be, _mm_setzero_si128()), _mm_cmplt_epi32(be, _mm_set1_epi32(0xFF)));
  const __m128i inrange = _mm_and_si128(_mm_cmpgt_epi32(E, _mm_set1_epi32(floatexp::EXP_MIN)),
                                        _mm_cmplt_epi32(E, _mm_set1_epi32(floatexp::EXP_MAX)));
  const __m128i fine = _mm_and_si128(normal, inrange);
  const __m128i zero = _mm_cmpeq_epi32(_mm_and_si128(u, _mm_set1_epi32(0x7FFFFFFF)), _mm_setzero_si128());
  ok = _mm_or_si128(fine, zero);
  const __m128i f = _mm_or_si128(_mm_and_si128(u, _mm_set1_epi32(int(0x807FFFFFu))), _mm_set1_epi32(126 << 23));
  x4 r;
  r.v = _mm_castsi128_ps(select(fine, f, u));
  r.e = select(fine, E, _mm_set1_epi32(floatexp::EXP_MIN));
  return r;
}

FLOATEXP_INLINE bool all(__m128i ok)
{
  return _mm_movemask_ps(_mm_castsi128_ps(ok)) == 0xF;
}

// lanes whose exponents both lie in [-2^23, 3 2^23), where no sum or
// difference of the operations below can overflow 32 bits (every value the
// type's own operations make has its exponent in [EXP_MIN, EXP_MAX])
FLOATEXP_INLINE __m128i exponents_fit(__m128i a, __m128i b)
{
  const __m128i bias = _mm_set1_epi32(0x800000);
  const __m128i w = _mm_or_si128(_mm_add_epi32(a, bias), _mm_add_epi32(b, bias));
  return _mm_cmpeq_epi32(_mm_srli_epi32(w, 25), _mm_setzero_si128());
}

__attribute__((noinline, cold)) inline x4 scalar_mul(x4 a, x4 b)
{
  alignas(16) floatexp fa[4], fb[4], fr[4];
  store(fa, a);
  store(fb, b);
  for (int k = 0; k < 4; ++k) fr[k] = fa[k] * fb[k];
  return load(fr);
}

__attribute__((noinline, cold)) inline x4 scalar_add(x4 a, x4 b)
{
  alignas(16) floatexp fa[4], fb[4], fr[4];
  store(fa, a);
  store(fb, b);
  for (int k = 0; k < 4; ++k) fr[k] = fa[k] + fb[k];
  return load(fr);
}

__attribute__((noinline, cold)) inline x4 scalar_neg(x4 a)
{
  alignas(16) floatexp fa[4], fr[4];
  store(fa, a);
  for (int k = 0; k < 4; ++k) fr[k] = -fa[k];
  return load(fr);
}

// a * b
FLOATEXP_INLINE x4 mul(const x4 &a, const x4 &b)
{
  __m128i ok;
  const x4 r = make(_mm_mul_ps(a.v, b.v), _mm_add_epi32(a.e, b.e), ok);
  if (__builtin_expect(all(_mm_and_si128(ok, exponents_fit(a.e, b.e))), 1)) return r;
  return scalar_mul(a, b);
}

// -a
FLOATEXP_INLINE x4 neg(const x4 &a)
{
  __m128i ok;
  const x4 r = make(_mm_xor_ps(a.v, _mm_set1_ps(-0.0f)), a.e, ok);
  if (__builtin_expect(all(_mm_and_si128(ok, exponents_fit(a.e, a.e))), 1)) return r;
  return scalar_neg(a);
}

// a + b: the aligned operand's contribution as in the scalar sum, where it
// is exact (a normal result) or a signed zero
FLOATEXP_INLINE x4 add(const x4 &a, const x4 &b)
{
  const __m128i keep_a = _mm_cmpgt_epi32(a.e, b.e);
  const __m128i ua = _mm_castps_si128(a.v), ub = _mm_castps_si128(b.v);
  // the pairs exchanged where a is kept
  const __m128i swap_u = _mm_and_si128(keep_a, _mm_xor_si128(ua, ub));
  const __m128i swap_e = _mm_and_si128(keep_a, _mm_xor_si128(a.e, b.e));
  const __m128i uk = _mm_xor_si128(ub, swap_u), u = _mm_xor_si128(ua, swap_u);
  const __m128i ek = _mm_xor_si128(b.e, swap_e), eu = _mm_xor_si128(a.e, swap_e);
  const __m128i g = _mm_sub_epi32(eu, ek);
  const __m128i be = _mm_and_si128(_mm_srli_epi32(u, 23), _mm_set1_epi32(0xFF));
  const __m128i t = _mm_add_epi32(be, g);
  const __m128i normal = _mm_and_si128(_mm_cmpgt_epi32(be, _mm_setzero_si128()), _mm_cmplt_epi32(be, _mm_set1_epi32(0xFF)));
  const __m128i tfine = _mm_andnot_si128(_mm_cmpeq_epi32(t, _mm_setzero_si128()), _mm_cmplt_epi32(t, _mm_set1_epi32(253)));
  const __m128i zero = _mm_cmpeq_epi32(_mm_and_si128(u, _mm_set1_epi32(0x7FFFFFFF)), _mm_setzero_si128());
  const __m128i cok = _mm_or_si128(_mm_and_si128(normal, tfine), zero);
  const __m128i scaled = _mm_add_epi32(u, _mm_slli_epi32(g, 23));
  const __m128i signed_zero = _mm_and_si128(u, _mm_set1_epi32(int(0x80000000u)));
  const __m128i contribution = select(_mm_cmpgt_epi32(t, _mm_setzero_si128()), scaled, signed_zero);
  __m128i ok;
  const x4 r = make(_mm_add_ps(_mm_castsi128_ps(uk), _mm_castsi128_ps(contribution)), ek, ok);
  if (__builtin_expect(all(_mm_and_si128(_mm_and_si128(ok, cok), exponents_fit(a.e, b.e))), 1)) return r;
  return scalar_add(a, b);
}

FLOATEXP_INLINE x4 sub(const x4 &a, const x4 &b)
{
  return add(a, neg(b));
}
} // namespace floatexp_x4
