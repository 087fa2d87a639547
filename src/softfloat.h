// softfloat: a software float in integer arithmetic, one word of sign and
// 31-bit biased exponent and one word of 32-bit significand with an
// explicit leading one.  No subnormals.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "floatexp.h"

// invariant checks, active in every build type
[[noreturn]] inline void softfloat_check_failed(const char *condition, const char *file, unsigned line, const char *function)
{
  std::fflush(stdout);
  std::fprintf(stderr, "%s:%u: %s: Assertion `%s' failed.\n", file, line, function, condition);
  std::fflush(stderr);
  std::abort();
}

// for the hot operations, which the inliner would otherwise leave as calls
// in the large per-pixel functions
#define SOFTFLOAT_INLINE inline __attribute__((always_inline))

#define SOFTFLOAT_CHECK(condition) \
  ((condition) ? void(0) : softfloat_check_failed(#condition, "src/softfloat", __LINE__, __func__))

// integer helpers with the behaviour of the OpenCL built-ins of the same name
inline int clz(uint32_t x)
{
  // The builtin is undefined for 0, so the word width is returned there by hand.
  return x == 0 ? 32 : __builtin_clz(x);
}

inline int clz(uint64_t x)
{
  return x == 0 ? 64 : __builtin_clzll(x);
}

inline uint32_t convert_uint_sat(int64_t x)
{
  return x < 0 ? 0u : x > int64_t(0xFFFFFFFFu) ? 0xFFFFFFFFu : uint32_t(x);
}

inline int32_t convert_int_sat(int64_t x)
{
  return x < int64_t(INT32_MIN) ? INT32_MIN : x > int64_t(INT32_MAX) ? INT32_MAX : int32_t(x);
}

// Truncates towards zero, so 3.9 gives 3. The first test is written as a negation so that NaN,
// which fails the comparison, also gives 0.
template <typename W> inline uint32_t softfloat_rtz(W x)
{
  // out-of-range inputs saturate rather than invoke undefined behaviour
  if (!(x > W(0))) return 0u;
  if (!(x < W(4294967296.0))) return 0xFFFFFFFFu;
  return uint32_t(x);
}

inline uint32_t convert_uint_rtz(float x) { return softfloat_rtz(x); }
inline uint32_t convert_uint_rtz(double x) { return softfloat_rtz(x); }
inline uint32_t convert_uint_rtz(long double x) { return softfloat_rtz(x); }

// A normal value is (m / 2^32) * 2^(e - EXPONENT_BIAS), where e is the low 31 bits of se, so the
// fraction lies in [0.5, 1). Exponent field 0 with m = 0 is a zero; field 0x7FFFFFFF is infinity
// when m = 0 and NaN otherwise.
struct softfloat
{
  uint32_t se;
  // Bit 31 is set in each normal value; the fast paths test for it and the general ones check it
  // in their results.
  uint32_t m;

  // With this bias 1 is stored as field 0x40000000 and m = 0x80000000, that is 0.5 * 2^1.
  static constexpr uint32_t EXPONENT_BIAS = 0x3FFFFFFFU;
  static constexpr int MANTISSA_BITS = 32;

  // left uninitialised
  softfloat() = default;

  // raw words, unchecked
  constexpr softfloat(uint32_t se_, uint32_t m_) : se(se_), m(m_) {}

  softfloat(float x) { *this = from_float(x); }
  softfloat(double x) { *this = from_double(x); }
  softfloat(long double x) { *this = from_general(x); }
  softfloat(int x) { *this = from_double(double(x)); }
  softfloat(long x) { *this = from_double(double(x)); }
  softfloat(long long x) { *this = from_double(double(x)); }
  softfloat(const floatexp &x);

  // the two words through one 64-bit integer, which keeps the compiler
  // from assembling results in vector registers
  static softfloat packed(uint32_t se_, uint32_t m_)
  {
    // se goes into the low half because on the little-endian target that is the word at byte 0;
    // the assertions after the struct hold the layout to it.
    const uint64_t w = uint64_t(se_) | (uint64_t(m_) << 32);
    softfloat r;
    std::memcpy(&r, &w, sizeof(r));
    return r;
  }

  static constexpr softfloat zero() { return softfloat(0U, 0U); }
  static constexpr softfloat one() { return softfloat(0x40000000U, 0x80000000U); }

  // A normal float or double splits by its bits: the significand with its
  // leading one, truncated to 32 bits, and the exponent field rebiased.
  // Zeros, subnormals, infinities and NaNs take the general way.
  SOFTFLOAT_INLINE static softfloat from_float(float x)
  {
    uint32_t u;
    std::memcpy(&u, &x, sizeof(u));
    // Subtracting 1 wraps a field of 0 to the top of the range, so the one comparison below admits
    // 1 to 254. For 1.0f the field is 127, giving 127 - 126 + EXPONENT_BIAS = 0x40000000 and a
    // significand of 0x800000 << 8 = 0x80000000.
    const uint32_t be = (u >> 23) & 0xFFU;
    if (__builtin_expect(be - 1U < 0xFEU, 1))
    {
      return packed((u & 0x80000000U) | (be - 126U + EXPONENT_BIAS), ((u & 0x7FFFFFU) | 0x800000U) << 8);
    }
    if ((u << 1) == 0)
    {
      return packed(u, 0U);
    }
    return from_general(x);
  }

  SOFTFLOAT_INLINE static softfloat from_double(double x)
  {
    uint64_t u;
    std::memcpy(&u, &x, sizeof(u));
    const uint32_t be = uint32_t(u >> 52) & 0x7FFU;
    if (__builtin_expect(be - 1U < 0x7FEU, 1))
    {
      // The 53-bit significand loses its low 21 bits here, which truncates towards zero.
      const uint64_t significand = (u & 0xFFFFFFFFFFFFFULL) | 0x10000000000000ULL;
      return packed((uint32_t(u >> 32) & 0x80000000U) | (be - 1022U + EXPONENT_BIAS), uint32_t(significand >> 21));
    }
    if ((u << 1) == 0)
    {
      return packed(uint32_t(u >> 32), 0U);
    }
    return from_general(x);
  }

  // every case, through frexp
  template <typename W> __attribute__((noinline, cold)) static softfloat from_general(W x)
  {
    const uint32_t s = std::signbit(x) ? 0x80000000U : 0U;
    if (std::isnan(x))
    {
      return softfloat(s | 0x7FFFFFFFU, 0xFFFFFFFFU);
    }
    if (std::isinf(x))
    {
      return softfloat(s | 0x7FFFFFFFU, 0U);
    }
    if (x == W(0))
    {
      return softfloat(s, 0U);
    }
    int e = 0;
    // frexp also normalises subnormals, returning y in [0.5, 1), so y * 2^32 lies in [2^31, 2^32)
    // and has bit 31 set.
    const W y = std::frexp(std::fabs(x), &e);
    const uint32_t m = convert_uint_rtz(std::ldexp(y, MANTISSA_BITS));
    const int64_t biased_e = int64_t(e) + int64_t(EXPONENT_BIAS);
    SOFTFLOAT_CHECK(0 < biased_e);
    SOFTFLOAT_CHECK(biased_e < 0x7FFFFFFFU);
    SOFTFLOAT_CHECK((m >> (MANTISSA_BITS - 1)) == 1U);
    return softfloat(s | uint32_t(biased_e), m);
  }

  // Scales m as an integer: 1 has field 0x40000000, so its m of 2^31 is multiplied by 2^(1 - 32).
  // Values beyond the range of W overflow or underflow in ldexp, and a W with fewer than 32
  // significand bits rounds m.
  template <typename W> W to() const
  {
    const uint32_t b = se & 0x7FFFFFFFU;
    const bool neg = (se >> 31) != 0;
    if (b == 0)
    {
      return neg ? -W(0) : W(0);
    }
    if (b == 0x7FFFFFFFU)
    {
      if (m == 0)
      {
        return neg ? -std::numeric_limits<W>::infinity() : std::numeric_limits<W>::infinity();
      }
      return std::numeric_limits<W>::quiet_NaN();
    }
    const W v = std::ldexp(W(m), int(int64_t(b) - int64_t(EXPONENT_BIAS) - MANTISSA_BITS));
    return neg ? -v : v;
  }

  floatexp to_floatexp() const;

  explicit operator float() const { return to<float>(); }
  explicit operator double() const { return to<double>(); }
  explicit operator long double() const { return to<long double>(); }
  explicit operator floatexp() const { return to_floatexp(); }

  softfloat &operator+=(const softfloat &b);
  softfloat &operator-=(const softfloat &b);
  softfloat &operator*=(const softfloat &b);
  softfloat &operator/=(const softfloat &b);
  softfloat &operator<<=(int32_t n);
  softfloat &operator>>=(int32_t n);
};

static_assert(sizeof(softfloat) == 8, "softfloat must be 8 bytes");
static_assert(offsetof(softfloat, se) == 0, "softfloat se at byte 0");
static_assert(offsetof(softfloat, m) == 4, "softfloat m at byte 4");
static_assert(std::is_trivially_copyable<softfloat>::value, "softfloat must be trivially copyable");
static_assert(std::is_standard_layout<softfloat>::value, "softfloat must be standard layout");

inline bool sign_bit(const softfloat &a) { return (a.se >> 31) != 0; }
inline uint32_t biased_exponent(const softfloat &a) { return a.se & 0x7FFFFFFFU; }
inline bool is_zero(const softfloat &a) { return biased_exponent(a) == 0 && a.m == 0; }
inline bool is_denormal(const softfloat &a) { return biased_exponent(a) == 0 && a.m != 0; }
inline bool isinf(const softfloat &a) { return biased_exponent(a) == 0x7FFFFFFFU && a.m == 0; }
inline bool isnan(const softfloat &a) { return biased_exponent(a) == 0x7FFFFFFFU && a.m != 0; }
inline bool isfinite(const softfloat &a) { return biased_exponent(a) != 0x7FFFFFFFU; }

namespace softfloat_detail
{
inline softfloat signed_zero(bool neg) { return softfloat(neg ? 0x80000000U : 0U, 0U); }
inline softfloat signed_inf(bool neg) { return softfloat((neg ? 0x80000000U : 0U) | 0x7FFFFFFFU, 0U); }
inline softfloat signed_nan(bool neg) { return softfloat((neg ? 0x80000000U : 0U) | 0x7FFFFFFFU, 0xFFFFFFFFU); }
inline softfloat positive_nan() { return softfloat(0x7FFFFFFFU, 0xFFFFFFFFU); }
} // namespace softfloat_detail

inline softfloat operator-(const softfloat &a) { return softfloat(a.se ^ 0x80000000U, a.m); }
inline softfloat operator+(const softfloat &a) { return a; }
inline softfloat abs(const softfloat &a) { return softfloat(a.se & 0x7FFFFFFFU, a.m); }
// Follows the sign bit alone, so a zero gives 1 or -1, never 0.
inline int sgn(const softfloat &a) { return sign_bit(a) ? -1 : 1; }

// Scales by 2^n through the exponent field alone, leaving the significand exact. Zeros, infinities
// and NaNs have no exponent to move and come back unchanged.
inline softfloat ldexp(const softfloat &a, int32_t n)
{
  const uint32_t b = biased_exponent(a);
  if (b == 0 || b == 0x7FFFFFFFU)
  {
    return a;
  }
  // Tested before adding, because the field must stay below 0x7FFFFFFF, which is reserved for
  // infinity and NaN. As b is at least 1 here, the difference fits an int32_t.
  if (n >= int32_t(0x7FFFFFFFU - b))
  {
    return softfloat_detail::signed_inf(sign_bit(a));
  }
  const int64_t e = int64_t(b) + int64_t(n);
  if (e <= 0)
  {
    return softfloat_detail::signed_zero(sign_bit(a));
  }
  return softfloat((a.se & 0x80000000U) | uint32_t(e), a.m);
}

inline softfloat operator<<(const softfloat &a, int32_t n) { return ldexp(a, n); }

inline softfloat operator>>(const softfloat &a, int32_t n)
{
  // the negation is clamped so that n = INT32_MIN cannot overflow
  return ldexp(a, n == INT32_MIN ? INT32_MAX : -n);
}

namespace softfloat_detail
{
// Called from sqr for what its fast path refuses. An operand with its exponent in the fast range
// can arrive only without its leading one; its product then stays below bit 31 even after the
// shift, and the last check aborts.
__attribute__((noinline, cold)) inline softfloat sqr_general(softfloat a)
{
  const uint32_t b = biased_exponent(a);
  if (b >= 0x5FFFFFFEU)
  {
    return isnan(a) ? softfloat_detail::positive_nan() : softfloat_detail::signed_inf(false);
  }
  // 2 * 0x20000000 - EXPONENT_BIAS is 1, and the renormalisation could take that to the reserved
  // 0, so fields up to here give zero.
  if (b <= 0x20000000U)
  {
    return softfloat_detail::signed_zero(false);
  }
  uint32_t mantissa = uint32_t((uint64_t(a.m) * uint64_t(a.m)) >> 32);
  int64_t biased_e = 2 * int64_t(b) - int64_t(softfloat::EXPONENT_BIAS);
  if ((mantissa >> 31) == 0U)
  {
    mantissa <<= 1;
    biased_e -= 1;
  }
  SOFTFLOAT_CHECK(0 < biased_e);
  SOFTFLOAT_CHECK(biased_e < 0x7FFFFFFFU);
  SOFTFLOAT_CHECK((mantissa >> (softfloat::MANTISSA_BITS - 1)) == 1U);
  return softfloat(uint32_t(biased_e), mantissa);
}
} // namespace softfloat_detail

// exponent fields strictly between the thresholds, leading one set:
// 64-bit product, one-bit renormalisation, nothing to check
SOFTFLOAT_INLINE softfloat sqr(const softfloat &a)
{
  // Two significands of at least 2^31 have a product of at least 2^62, so the high word needs one
  // shift at most. For 3, field 0x40000001 and m = 0xC0000000, high is 0x90000000, shift is 0 and
  // the field becomes 0x40000003: 0.5625 * 2^4 = 9.
  const uint32_t b = biased_exponent(a);
  if (__builtin_expect((b - 0x20000001U < 0x3FFFFFFDU) & (a.m >> 31), 1))
  {
    const uint32_t high = uint32_t((uint64_t(a.m) * uint64_t(a.m)) >> 32);
    const uint32_t shift = (high >> 31) ^ 1U;
    return softfloat::packed(2 * b - softfloat::EXPONENT_BIAS - shift, high << shift);
  }
  return softfloat_detail::sqr_general(a);
}

namespace softfloat_detail
{
__attribute__((noinline, cold)) inline softfloat mul_general(softfloat a, softfloat b)
{
  const bool neg = sign_bit(a) != sign_bit(b);
  if (isnan(a) || isnan(b) || (isinf(a) && is_zero(b)) || (is_zero(a) && isinf(b)) || (isinf(a) && isinf(b) && neg))
  {
    return softfloat_detail::signed_nan(neg);
  }
  if (is_zero(a) || is_zero(b))
  {
    return softfloat_detail::signed_zero(neg);
  }
  // The range is decided before multiplying: a sum of 0x7FFFFFFF + EXPONENT_BIAS would leave the
  // reserved field 0x7FFFFFFF, and one of EXPONENT_BIAS + 1 a field of 1 that the renormalisation
  // could turn into 0.
  const int64_t ebsum = int64_t(biased_exponent(a)) + int64_t(biased_exponent(b));
  if (isinf(a) || isinf(b) || ebsum >= int64_t(0x7FFFFFFFU) + int64_t(softfloat::EXPONENT_BIAS))
  {
    return softfloat_detail::signed_inf(neg);
  }
  if (ebsum <= int64_t(softfloat::EXPONENT_BIAS) + 1)
  {
    return softfloat_detail::signed_zero(neg);
  }
  uint32_t mantissa = uint32_t((uint64_t(a.m) * uint64_t(b.m)) >> 32);
  int64_t biased_e = ebsum - int64_t(softfloat::EXPONENT_BIAS);
  if ((mantissa >> 31) == 0U)
  {
    mantissa <<= 1;
    biased_e -= 1;
  }
  SOFTFLOAT_CHECK(0 < biased_e);
  SOFTFLOAT_CHECK(biased_e < 0x7FFFFFFFU);
  SOFTFLOAT_CHECK((mantissa >> (softfloat::MANTISSA_BITS - 1)) == 1U);
  return softfloat((neg ? 0x80000000U : 0U) | uint32_t(biased_e), mantissa);
}
} // namespace softfloat_detail

// both normal with the leading one set and the exponent sum strictly
// between the thresholds
SOFTFLOAT_INLINE softfloat operator*(const softfloat &a, const softfloat &b)
{
  // The tests are joined with & rather than && so that the common case takes one branch. Two
  // normal fields add up to at most 0xFFFFFFFC, so the 32-bit sum cannot wrap; subtracting
  // 0x40000001 then rejects too small a sum by wrapping and too large a one by size.
  const uint32_t ba = biased_exponent(a), bb = biased_exponent(b);
  const uint32_t sum = ba + bb;
  if (__builtin_expect((ba - 1U < 0x7FFFFFFEU) & (bb - 1U < 0x7FFFFFFEU) & (sum - 0x40000001U < 0x7FFFFFFDU) &
                           (a.m >> 31) & (b.m >> 31), 1))
  {
    const uint32_t high = uint32_t((uint64_t(a.m) * uint64_t(b.m)) >> 32);
    const uint32_t shift = (high >> 31) ^ 1U;
    return softfloat::packed(((a.se ^ b.se) & 0x80000000U) | (sum - softfloat::EXPONENT_BIAS - shift), high << shift);
  }
  // a zero operand and no infinity or NaN: a signed zero
  if ((((ba | a.m) == 0) | ((bb | b.m) == 0)) & (ba != 0x7FFFFFFFU) & (bb != 0x7FFFFFFFU))
  {
    return softfloat::packed((a.se ^ b.se) & 0x80000000U, 0U);
  }
  return softfloat_detail::mul_general(a, b);
}

// Converts val and then applies exp, so the limits of ldexp hold: too large gives infinity, too
// small gives a signed zero.
inline softfloat::softfloat(const floatexp &x)
{
  *this = ldexp(softfloat(x.val), x.exp);
}

// float(m) rounds the 32-bit significand to 24 bits, so division, square root, logarithm,
// exponential, sine and cosine, which go through floatexp, work on rounded operands and are less
// precise than sums and products.
inline floatexp softfloat::to_floatexp() const
{
  const uint32_t b = se & 0x7FFFFFFFU;
  const bool neg = (se >> 31) != 0;
  if (b == 0)
  {
    return floatexp(neg ? -0.0f : 0.0f);
  }
  if (b == 0x7FFFFFFFU)
  {
    if (m == 0)
    {
      return floatexp(neg ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity());
    }
    return floatexp(std::numeric_limits<float>::quiet_NaN());
  }
  const floatexp v = ldexp(floatexp(float(m)), exponent(int64_t(b) - int64_t(EXPONENT_BIAS) - MANTISSA_BITS));
  return neg ? -v : v;
}

// Works through floatexp once the special cases are settled. The NaN test must come first, or 0 /
// 0 would be taken for a division by zero and give infinity.
inline softfloat operator/(const softfloat &a, const softfloat &b)
{
  const bool neg = sign_bit(a) != sign_bit(b);
  if (isnan(a) || isnan(b) || (is_zero(a) && is_zero(b)) || (isinf(a) && isinf(b)))
  {
    return softfloat_detail::signed_nan(neg);
  }
  if (is_zero(b))
  {
    return softfloat_detail::signed_inf(neg);
  }
  return softfloat(a.to_floatexp() / b.to_floatexp());
}

namespace softfloat_detail
{

// same-sign sum, a the operand with the larger biased exponent
inline softfloat add_same(const softfloat &a, const softfloat &b)
{
  // Callers keep the exponent gap at 32 or less, so the 64-bit shift is defined; bits of b shifted
  // out are dropped. For 1 + 1 the significands add up to 2^32, and the carry shifts that back to
  // 2^31 and raises the exponent by one, giving 2.
  const int64_t ea = biased_exponent(a);
  const int64_t eb = biased_exponent(b);
  SOFTFLOAT_CHECK(ea >= eb);
  SOFTFLOAT_CHECK(sign_bit(a) == sign_bit(b));
  uint64_t mantissa = uint64_t(a.m) + (uint64_t(b.m) >> (ea - eb));
  int64_t biased_e = ea;
  if ((mantissa >> 32) & 1U)
  {
    mantissa >>= 1;
    biased_e += 1;
  }
  if (biased_e >= 0x7FFFFFFF)
  {
    return signed_inf(sign_bit(a));
  }
  SOFTFLOAT_CHECK(0 < biased_e);
  SOFTFLOAT_CHECK(biased_e < 0x7FFFFFFFU);
  SOFTFLOAT_CHECK((mantissa >> (softfloat::MANTISSA_BITS - 1)) == 1U);
  SOFTFLOAT_CHECK((mantissa >> softfloat::MANTISSA_BITS) == 0U);
  return softfloat((a.se & 0x80000000U) | uint32_t(biased_e), uint32_t(mantissa));
}

// difference of a > 0 and b < 0 with a's biased exponent the larger
inline softfloat sub_opposite(const softfloat &a, const softfloat &b)
{
  // Both significands are doubled to keep one guard bit through the alignment, and biased_e starts
  // at ea - 1 to match. As a's exponent is strictly larger, b's part stays below 2^32 while a's is
  // at least 2^32, so the difference is positive. 2 - 1 gives 2^32 - 2^31 = 2^31, s = 0 and field
  // 0x40000000, which is 1.
  const int64_t ea = biased_exponent(a);
  const int64_t eb = biased_exponent(b);
  SOFTFLOAT_CHECK(ea > eb);
  SOFTFLOAT_CHECK(! sign_bit(a));
  SOFTFLOAT_CHECK(sign_bit(b));
  int64_t smantissa = int64_t(uint64_t(a.m) << 1) - int64_t((uint64_t(b.m) << 1) >> (ea - eb));
  SOFTFLOAT_CHECK(smantissa > 0);
  int64_t biased_e = ea - 1;
  // Distance of the top bit from bit 31: positive after cancellation, -1 when nothing was lost and
  // the doubling has to be undone.
  const int s = clz(uint64_t(smantissa)) - 32;
  if (s > 0)
  {
    smantissa = int64_t(uint64_t(smantissa) << s);
    biased_e -= s;
  }
  else if (s < 0)
  {
    smantissa >>= -s;
    biased_e += -s;
  }
  if (biased_e >= 0x7FFFFFFF)
  {
    return signed_inf(false);
  }
  if (biased_e <= 0)
  {
    return signed_zero(false);
  }
  const uint64_t mantissa = uint64_t(smantissa);
  SOFTFLOAT_CHECK(0 < biased_e);
  SOFTFLOAT_CHECK(biased_e < 0x7FFFFFFFU);
  SOFTFLOAT_CHECK((mantissa >> (softfloat::MANTISSA_BITS - 1)) == 1U);
  SOFTFLOAT_CHECK((mantissa >> softfloat::MANTISSA_BITS) == 0U);
  return softfloat(uint32_t(biased_e), uint32_t(mantissa));
}

// opposite signs, equal biased exponents
inline softfloat sub_equal(const softfloat &a, const softfloat &b)
{
  // With equal exponents no alignment is needed, so the difference is exact. 1.5 - 1 gives d =
  // 0xC0000000 - 0x80000000 = 0x40000000 and s = 1, so the field drops to 0x3FFFFFFF with m =
  // 0x80000000, which is 0.5.
  const uint32_t e = biased_exponent(a);
  const softfloat &big = a.m > b.m ? a : b;
  const softfloat &small = a.m > b.m ? b : a;
  if (a.m == b.m)
  {
    return signed_zero(false);
  }
  const uint32_t d = big.m - small.m;
  const int s = clz(d);
  const uint32_t mantissa = d << s;
  if (!(int64_t(e) > int64_t(s)))
  {
    return signed_zero(false);
  }
  const int64_t biased_e = int64_t(e) - int64_t(s);
  SOFTFLOAT_CHECK(0 < biased_e);
  SOFTFLOAT_CHECK(biased_e < 0x7FFFFFFFU);
  SOFTFLOAT_CHECK((mantissa >> (softfloat::MANTISSA_BITS - 1)) == 1U);
  return softfloat((big.se & 0x80000000U) | uint32_t(biased_e), mantissa);
}

inline softfloat with_sign(const softfloat &r, bool neg)
{
  return softfloat((r.se & 0x7FFFFFFFU) | (neg ? 0x80000000U : 0U), r.m);
}

} // namespace softfloat_detail

namespace softfloat_detail
{
// The order of the tests matters: NaNs and opposed infinities go first, then zeros and single
// infinities, so that the arithmetic below sees finite nonzero operands.
inline softfloat sum_general(const softfloat &a, const softfloat &b)
{
  if (isnan(a) || isnan(b) || (isinf(a) && isinf(b) && sign_bit(a) != sign_bit(b)))
  {
    return positive_nan();
  }
  if (is_zero(a)) return b;
  if (is_zero(b)) return a;
  if (isinf(a)) return a;
  if (isinf(b)) return b;
  const int64_t ba = biased_exponent(a);
  const int64_t bb = biased_exponent(b);
  // From a gap of 33 the smaller operand, even doubled for the guard bit, is shifted out whole. At
  // 32 its doubled significand still leaves 1, which a difference has to subtract.
  if (ba > bb + 32) return a;
  if (bb > ba + 32) return b;
  if (sign_bit(a) == sign_bit(b))
  {
    return ba >= bb ? add_same(a, b) : add_same(b, a);
  }
  if (ba == bb)
  {
    return sub_equal(a, b);
  }
  if (ba > bb)
  {
    // sub_opposite wants a positive first and a negative second operand, so magnitudes are passed
    // and the sign of the larger is put back: -2 + 1 becomes 2 - 1 = 1 and then -1.
    return with_sign(sub_opposite(abs(a), -abs(b)), sign_bit(a));
  }
  return with_sign(sub_opposite(abs(b), -abs(a)), sign_bit(b));
}

__attribute__((noinline, cold)) inline softfloat add_general(softfloat a, softfloat b)
{
  return sum_general(a, b);
}
} // namespace softfloat_detail

// Both operands normal, exponents at most 32 apart: X is the operand of
// larger magnitude (by exponent, then significand; the order of a
// same-sign pair of equal exponents does not matter), Y the other. The
// difference of equal
// exponents is the guarded difference with no shift: 2 (mX - mY) gives the
// same normalised significand and exponent. Results that overflow, cancel,
// underflow or come out without the leading one (operands assembled from
// raw words) take the general way, which checks them.
SOFTFLOAT_INLINE softfloat operator+(const softfloat &a, const softfloat &b)
{
  const uint32_t ba = biased_exponent(a), bb = biased_exponent(b);
  if (__builtin_expect(!((ba - 1U < 0x7FFFFFFEU) & (bb - 1U < 0x7FFFFFFEU)), 0))
  {
    // a zero operand gives the other one, unless that is a NaN
    if ((ba | a.m) == 0 && !isnan(b)) return b;
    if ((bb | b.m) == 0 && !isnan(a)) return a;
    return softfloat_detail::add_general(a, b);
  }
  // Exponent above significand in one integer, so a single comparison orders the magnitudes.
  // x_is_b is all ones or all zeros and picks X and Y without a branch.
  const uint64_t ka = (uint64_t(ba) << 32) | a.m, kb = (uint64_t(bb) << 32) | b.m;
  const uint64_t x_is_b = -uint64_t(kb > ka);
  const uint64_t kx = (kb & x_is_b) | (ka & ~x_is_b), ky = (ka & x_is_b) | (kb & ~x_is_b);
  const uint32_t bx = uint32_t(kx >> 32), mx = uint32_t(kx), my = uint32_t(ky);
  const uint32_t sx = ((uint32_t(x_is_b) & b.se) | (~uint32_t(x_is_b) & a.se)) & 0x80000000U;
  const uint32_t gap = bx - uint32_t(ky >> 32);
  if (__builtin_expect(gap > 32, 0))
  {
    return x_is_b ? b : a;
  }
  if (((a.se ^ b.se) >> 31) == 0)
  {
    // same signs
    const uint64_t sum = uint64_t(mx) + (uint64_t(my) >> gap);
    // The sum is below 2^33, so carry is 0 or 1 and serves both as shift count and as exponent
    // increment.
    const uint32_t carry = uint32_t(sum >> 32);
    const uint32_t m = uint32_t(sum >> carry), e = bx + carry;
    if (__builtin_expect((e >= 0x7FFFFFFFU) | ((m >> 31) == 0), 0))
    {
      return softfloat_detail::add_general(a, b);
    }
    return softfloat::packed(sx | e, m);
  }
  // opposite signs, one guard bit
  const int64_t d = int64_t(uint64_t(mx) << 1) - int64_t((uint64_t(my) << 1) >> gap);
  // The | 1 keeps the builtin defined when d is 0, a case the test below sends to the general way.
  const int lz = __builtin_clzll(uint64_t(d) | 1U);
  // Moves the top bit of d to bit 32 and then drops the guard bit. For 2 - 1, d = 2^31 and lz =
  // 32, so the shift is 1, m is 2^31 and e is 0x40000001 + 31 - 32 = 0x40000000. The mask keeps
  // the shift count in range for a negative d, whose result is discarded.
  const uint32_t m = uint32_t((uint64_t(d) << ((lz - 31) & 63)) >> 1);
  const int64_t e = int64_t(bx) + 31 - lz;
  if (__builtin_expect((d <= 0) | (e <= 0) | ((m >> 31) == 0), 0))
  {
    return softfloat_detail::add_general(a, b);
  }
  return softfloat::packed(sx | uint32_t(e), m);
}

inline softfloat operator-(const softfloat &a, const softfloat &b)
{
  return a + (-b);
}

inline softfloat &softfloat::operator+=(const softfloat &b) { return *this = *this + b; }
inline softfloat &softfloat::operator-=(const softfloat &b) { return *this = *this - b; }
inline softfloat &softfloat::operator*=(const softfloat &b) { return *this = *this * b; }
inline softfloat &softfloat::operator/=(const softfloat &b) { return *this = *this / b; }
inline softfloat &softfloat::operator<<=(int32_t n) { return *this = *this << n; }
inline softfloat &softfloat::operator>>=(int32_t n) { return *this = *this >> n; }

// Within one sign the exponent and then the significand order the magnitudes, and two negatives
// reverse that order: 3 and 2 share field 0x40000001, 0xC0000000 is above 0x80000000, so -3 < -2.
inline bool operator<(const softfloat &a, const softfloat &b)
{
  if (isnan(a) || isnan(b)) return false;
  const bool na = sign_bit(a);
  const bool nb = sign_bit(b);
  if (na && !nb) return true;
  if (!na && nb) return false;
  const uint32_t ba = biased_exponent(a);
  const uint32_t bb = biased_exponent(b);
  const bool mag_lt = ba < bb || (ba == bb && a.m < b.m);
  const bool mag_gt = ba > bb || (ba == bb && a.m > b.m);
  return na ? mag_gt : mag_lt;
}

inline bool operator<=(const softfloat &a, const softfloat &b)
{
  if (isnan(a) || isnan(b)) return false;
  const bool na = sign_bit(a);
  const bool nb = sign_bit(b);
  if (na && !nb) return true;
  if (!na && nb) return false;
  const uint32_t ba = biased_exponent(a);
  const uint32_t bb = biased_exponent(b);
  const bool mag_le = ba < bb || (ba == bb && a.m <= b.m);
  const bool mag_ge = ba > bb || (ba == bb && a.m >= b.m);
  return na ? mag_ge : mag_le;
}

inline bool operator>(const softfloat &a, const softfloat &b) { return b < a; }
// Written as b <= a and not as !(a < b), which would be true for a NaN.
inline bool operator>=(const softfloat &a, const softfloat &b) { return b <= a; }

inline bool operator==(const softfloat &a, const softfloat &b)
{
  if (isnan(a) || isnan(b)) return false;
  // The leading one gives each normal value a single representation, so comparing the words is
  // enough for them.
  return a.se == b.se && a.m == b.m;
}

inline bool operator!=(const softfloat &a, const softfloat &b) { return !(a == b); }

// A NaN operand fails both comparisons and gives 0, the same as equal operands.
inline int cmp(const softfloat &a, const softfloat &b)
{
  return (a > b) - (a < b);
}

// Mixed operands convert the machine operand with the constructors.
namespace softfloat_detail
{
// Names R only when S is exactly softfloat and A is a built-in arithmetic type other than bool;
// otherwise substitution fails and the overload drops out of the choice.
template <typename S, typename A, typename R>
using if_mixed = typename std::enable_if<std::is_same<S, softfloat>::value && std::is_arithmetic<A>::value && !std::is_same<A, bool>::value, R>::type;
} // namespace softfloat_detail

#define QX_SOFTFLOAT_MIXED(OP, R) \
  template <typename S, typename A> inline softfloat_detail::if_mixed<S, A, R> operator OP(const S &a, A b) { return a OP softfloat(b); } \
  template <typename S, typename A> inline softfloat_detail::if_mixed<S, A, R> operator OP(A a, const S &b) { return softfloat(a) OP b; }
QX_SOFTFLOAT_MIXED(*, softfloat)
QX_SOFTFLOAT_MIXED(/, softfloat)
QX_SOFTFLOAT_MIXED(+, softfloat)
QX_SOFTFLOAT_MIXED(-, softfloat)
QX_SOFTFLOAT_MIXED(<, bool)
QX_SOFTFLOAT_MIXED(<=, bool)
QX_SOFTFLOAT_MIXED(>, bool)
QX_SOFTFLOAT_MIXED(>=, bool)
QX_SOFTFLOAT_MIXED(==, bool)
QX_SOFTFLOAT_MIXED(!=, bool)
#undef QX_SOFTFLOAT_MIXED

inline softfloat sqrt(const softfloat &a) { return softfloat(sqrt(a.to_floatexp())); }
inline softfloat log(const softfloat &a) { return softfloat(log(a.to_floatexp())); }
inline softfloat exp(const softfloat &a) { return softfloat(exp(a.to_floatexp())); }
inline softfloat sin(const softfloat &a) { return softfloat(sin(a.to_floatexp())); }
inline softfloat cos(const softfloat &a) { return softfloat(cos(a.to_floatexp())); }

inline softfloat hypot(const softfloat &x, const softfloat &y)
{
  // The squares double the exponents and nothing is scaled first, so an operand beyond about
  // 2^(2^29) gives infinity and one below about 2^(-2^29) counts as zero.
  return sqrt(sqr(x) + sqr(y));
}

// Four softfloat products at once, for the derivative parts of the
// per-pixel dual numbers: the sign-and-exponent words in one vector, the
// significands in another. Every lane is the scalar product when all four
// lanes are normal with the exponent sum strictly between the thresholds,
// or zeros times finite values; otherwise all four take the scalar way.
#include <emmintrin.h>

namespace softfloat_x4
{
// Lane k of both vectors together holds softfloat number k, so one instruction can work on four
// exponents or four significands.
struct x4
{
  __m128i se;
  __m128i m;
};

SOFTFLOAT_INLINE x4 load(const softfloat *p)
{
  __m128 se, m;
  word_pairs::split(p, se, m);
  x4 r;
  r.se = _mm_castps_si128(se);
  r.m = _mm_castps_si128(m);
  return r;
}

SOFTFLOAT_INLINE void store(softfloat *p, const x4 &a)
{
  word_pairs::join(p, _mm_castsi128_ps(a.se), _mm_castsi128_ps(a.m));
}

SOFTFLOAT_INLINE x4 broadcast(const softfloat &a)
{
  x4 r;
  r.se = _mm_set1_epi32(int(a.se));
  r.m = _mm_set1_epi32(int(a.m));
  return r;
}

// x < c as unsigned 32-bit words
SOFTFLOAT_INLINE __m128i below(__m128i x, uint32_t c)
{
  // SSE2 compares 32-bit words as signed only. Flipping the top bit of both sides maps unsigned
  // order to signed: 0 becomes the smallest value and 0xFFFFFFFF the largest.
  const __m128i flip = _mm_set1_epi32(int(0x80000000u));
  return _mm_cmplt_epi32(_mm_xor_si128(x, flip), _mm_set1_epi32(int(c ^ 0x80000000u)));
}

__attribute__((noinline, cold)) inline x4 scalar_mul(x4 a, x4 b)
{
  alignas(16) softfloat fa[4], fb[4], fr[4];
  store(fa, a);
  store(fb, b);
  for (int k = 0; k < 4; ++k) fr[k] = fa[k] * fb[k];
  return load(fr);
}

SOFTFLOAT_INLINE x4 mul(const x4 &a, const x4 &b)
{
  const __m128i low31 = _mm_set1_epi32(0x7FFFFFFF), top = _mm_set1_epi32(int(0x80000000u));
  const __m128i ba = _mm_and_si128(a.se, low31), bb = _mm_and_si128(b.se, low31);
  const __m128i sum = _mm_add_epi32(ba, bb);
  const __m128i one = _mm_set1_epi32(1);
  // both leading ones set: the sign bits of the significands
  const __m128i lead = _mm_srai_epi32(_mm_and_si128(a.m, b.m), 31);
  // The same bounds as in the scalar operator*, lane by lane; an exponent field of 0 wraps when 1
  // is subtracted and fails the test.
  const __m128i normal = _mm_and_si128(_mm_and_si128(below(_mm_sub_epi32(ba, one), 0x7FFFFFFEu), below(_mm_sub_epi32(bb, one), 0x7FFFFFFEu)),
                                       _mm_and_si128(below(_mm_sub_epi32(sum, _mm_set1_epi32(0x40000001)), 0x7FFFFFFDu), lead));
  const __m128i zero_a = _mm_cmpeq_epi32(_mm_or_si128(ba, a.m), _mm_setzero_si128());
  const __m128i zero_b = _mm_cmpeq_epi32(_mm_or_si128(bb, b.m), _mm_setzero_si128());
  const __m128i finite = _mm_andnot_si128(_mm_or_si128(_mm_cmpeq_epi32(ba, low31), _mm_cmpeq_epi32(bb, low31)), _mm_set1_epi32(-1));
  const __m128i zero = _mm_and_si128(_mm_or_si128(zero_a, zero_b), finite);
  // One bit per lane, so 0xF means that each lane is either normal or a zero product.
  if (__builtin_expect(_mm_movemask_ps(_mm_castsi128_ps(_mm_or_si128(normal, zero))) != 0xF, 0))
  {
    return scalar_mul(a, b);
  }
  // high words of the four 64-bit products
  const __m128i p02 = _mm_mul_epu32(a.m, b.m);
  // _mm_mul_epu32 multiplies lanes 0 and 2 only, so lanes 1 and 3 are shifted down for a second
  // product. Its high words already lie in lanes 1 and 3, which the mask below keeps, while those
  // of p02 are shifted down into 0 and 2.
  const __m128i p13 = _mm_mul_epu32(_mm_srli_epi64(a.m, 32), _mm_srli_epi64(b.m, 32));
  const __m128i high = _mm_or_si128(_mm_srli_epi64(p02, 32), _mm_and_si128(p13, _mm_set_epi32(-1, 0, -1, 0)));
  // one-bit renormalisation where the leading one is clear
  const __m128i shift = _mm_andnot_si128(_mm_srai_epi32(high, 31), _mm_set1_epi32(-1));
  // shift is -1 where the leading one is clear, so high is doubled there, and adding shift to the
  // exponent takes 1 off. For 1 * 1, high is 0x40000000, m becomes 0x80000000 and the field is
  // 0x80000000 - 0x3FFFFFFF - 1 = 0x40000000.
  const __m128i m = _mm_add_epi32(high, _mm_and_si128(high, shift));
  const __m128i sign = _mm_and_si128(_mm_xor_si128(a.se, b.se), top);
  const __m128i e = _mm_add_epi32(_mm_sub_epi32(sum, _mm_set1_epi32(int(softfloat::EXPONENT_BIAS))), shift);
  x4 r;
  // In zero lanes e and m mean nothing; clearing them leaves just the sign, the same signed zero
  // as in the scalar operator.
  r.se = _mm_or_si128(sign, _mm_andnot_si128(zero, e));
  r.m = _mm_andnot_si128(zero, m);
  return r;
}
} // namespace softfloat_x4
