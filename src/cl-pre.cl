// quellorax-3 device program, prologue: options, number types, the real
// layer, the configuration record and the per-pixel kernel up to the
// perturbation step (the formula's phases follow, then the epilogue)

// no a * b + c into fused multiply-adds: device and CPU round alike
#pragma OPENCL FP_CONTRACT OFF

#ifndef NUMBER_TYPE
#error "NUMBER_TYPE not defined"
#endif

#define MAKE_CONSTANT_GLOBAL
#ifdef MAKE_CONSTANT_GLOBAL
#define CONSTANT __global
#else
#define CONSTANT __constant
#endif

#if NUMBER_TYPE == 2
#undef HAVE_DOUBLE
#define HAVE_DOUBLE 1
#endif

#ifndef HAVE_DOUBLE
#define HAVE_DOUBLE 0
#endif

#if HAVE_DOUBLE
#ifdef cl_khr_fp64
#pragma OPENCL EXTENSION cl_khr_fp64 : enable
#else
#error "fp64 required"
#endif
#endif

#define assert(x)

// the widest arithmetic of the device, for the outputs' fallbacks
#if HAVE_DOUBLE
typedef double wide;
#define WIDE_C(x) x
#define WIDE_MAX DBL_MAX
#else
typedef float wide;
#define WIDE_C(x) x##f
#define WIDE_MAX FLT_MAX
#endif

#define MAX_PHASES 64
#define MAX_LEVELS 64

// ---------------------------------------------------------------------------
// floatexp: float mantissa val with 0.5 <= |val| < 1 and a separate
// exponent, value val * 2^exp

#if NUMBER_TYPE == 4 || NUMBER_TYPE == 5

typedef float mantissa;
typedef int exponent;

typedef struct
{
  mantissa val;
  exponent exp;
} floatexp;

#define EXP_MIN (-0x800000)
#define EXP_MAX 0x800000
#define LARGE_EXPONENT 126

floatexp floatexp_raw(const mantissa v, const exponent e)
{
  floatexp r;
  r.val = v;
  r.exp = e;
  return r;
}

// the normalising constructor, with a wide exponent so that sums of
// exponents saturate instead of wrapping
floatexp floatexp_from_mantissa_long(const mantissa v, const long e)
{
  if (v == 0.0f || isnan(v))
  {
    return floatexp_raw(v, EXP_MIN);
  }
  if (isinf(v))
  {
    return floatexp_raw(v, EXP_MAX);
  }
  int k = 0;
  const mantissa f = frexp(v, &k);
  const long E = (long) k + e;
  if (E >= EXP_MAX)
  {
    return floatexp_raw(copysign(INFINITY, f), EXP_MAX);
  }
  if (E <= EXP_MIN)
  {
    return floatexp_raw(f * 0.0f, EXP_MIN);
  }
  return floatexp_raw(f, (exponent) E);
}

floatexp floatexp_from_mantissa_exponent(const mantissa v, const exponent e)
{
  return floatexp_from_mantissa_long(v, e);
}

floatexp floatexp_from_float(const float v)
{
  return floatexp_from_mantissa_long(v, 0);
}

floatexp floatexp_from_int(const int v)
{
  return floatexp_from_mantissa_long((float) v, 0);
}

floatexp floatexp_from_long(const long v)
{
  return floatexp_from_mantissa_long((float) v, 0);
}

// val * 2^e as a float, saturating outside the normal exponent range
float float_from_mantissa_long(const mantissa v, const long e)
{
  if (e < -126)
  {
    return v * 0.0f;
  }
  if (e > 126)
  {
    return isnan(v) ? v : copysign(INFINITY, v);
  }
  return ldexp(v, (int) e);
}

mantissa mantissa_from_floatexp(const floatexp a)
{
  return float_from_mantissa_long(a.val, a.exp);
}

float float_from_floatexp(const floatexp a)
{
  return float_from_mantissa_long(a.val, a.exp);
}

#if HAVE_DOUBLE
double double_from_floatexp(const floatexp a)
{
  const double v = a.val;
  if (a.exp < -1022)
  {
    return v * 0.0;
  }
  if (a.exp > 1022)
  {
    return isnan(v) ? v : copysign((double) INFINITY, v);
  }
  return ldexp(v, a.exp);
}
#else
float double_from_floatexp(const floatexp a)
{
  return float_from_floatexp(a);
}
#endif

floatexp floatexp_abs_floatexp(const floatexp a)
{
  return floatexp_raw(fabs(a.val), a.exp);
}

floatexp floatexp_neg_floatexp(const floatexp a)
{
  return floatexp_raw(-a.val, a.exp);
}

floatexp floatexp_mul2exp_floatexp_exponent(const floatexp a, const exponent k)
{
  return floatexp_raw(a.val, a.exp + k);
}

floatexp floatexp_ldexp_floatexp_int(const floatexp a, const int k)
{
  return floatexp_raw(a.val, a.exp + k);
}

floatexp floatexp_div2exp_floatexp_exponent(const floatexp a, const exponent k)
{
  return floatexp_raw(a.val, a.exp - k);
}

floatexp floatexp_sqr_floatexp(const floatexp a)
{
  return floatexp_from_mantissa_long(a.val * a.val, 2 * (long) a.exp);
}

floatexp floatexp_mul_floatexp_floatexp(const floatexp a, const floatexp b)
{
  return floatexp_from_mantissa_long(a.val * b.val, (long) a.exp + (long) b.exp);
}

floatexp floatexp_div_floatexp_floatexp(const floatexp a, const floatexp b)
{
  return floatexp_from_mantissa_long(a.val / b.val, (long) a.exp - (long) b.exp);
}

// the operand with the larger exponent (b on a tie) keeps its exponent;
// the other is read as a float at that scale
floatexp floatexp_add_floatexp_floatexp(const floatexp a, const floatexp b)
{
  const bool keep_a = a.exp > b.exp;
  const floatexp kept = keep_a ? a : b;
  const floatexp other = keep_a ? b : a;
  const floatexp aligned = floatexp_from_mantissa_long(other.val, (long) other.exp - (long) kept.exp);
  return floatexp_from_mantissa_long(kept.val + float_from_mantissa_long(aligned.val, aligned.exp), kept.exp);
}

floatexp floatexp_sub_floatexp_floatexp(const floatexp a, const floatexp b)
{
  return floatexp_add_floatexp_floatexp(a, floatexp_neg_floatexp(b));
}

int int_cmp_mantissa_mantissa(const mantissa a, const mantissa b)
{
  return (a > b) - (b > a);
}

int int_cmp_floatexp_floatexp(const floatexp a, const floatexp b)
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
  return int_cmp_mantissa_mantissa(a.val, b.val);
}

bool bool_lt_floatexp_floatexp(const floatexp a, const floatexp b)
{
  return int_cmp_floatexp_floatexp(a, b) < 0;
}

floatexp floatexp_min_floatexp_floatexp(const floatexp a, const floatexp b)
{
  return int_cmp_floatexp_floatexp(a, b) <= 0 ? a : b;
}

bool bool_gtzero_floatexp(const floatexp a)
{
  return a.val > 0.0f;
}

bool bool_gezero_floatexp(const floatexp a)
{
  return a.val >= 0.0f;
}

bool bool_ltzero_floatexp(const floatexp a)
{
  return a.val < 0.0f;
}

floatexp floatexp_floor_floatexp(const floatexp a)
{
  if (a.exp >= LARGE_EXPONENT)
  {
    return a;
  }
  if (a.exp <= -LARGE_EXPONENT)
  {
    return floatexp_from_int(a.val < 0.0f ? -1 : 0);
  }
  return floatexp_from_mantissa_long(floor(mantissa_from_floatexp(a)), 0);
}

floatexp floatexp_sqrt_floatexp(const floatexp a)
{
  if (a.exp & 1)
  {
    return floatexp_from_mantissa_long(sqrt(2.0f * a.val), ((long) a.exp - 1) / 2);
  }
  return floatexp_from_mantissa_long(sqrt(a.val), a.exp / 2);
}

floatexp floatexp_log_floatexp(const floatexp a)
{
  return floatexp_from_mantissa_long(log(a.val) + 0.6931471805599453f * (float) a.exp, 0);
}

floatexp floatexp_pow_floatexp_ulong(floatexp x, ulong n)
{
  switch (n)
  {
  case 0: return floatexp_from_int(1);
  case 1: return x;
  case 2: return floatexp_sqr_floatexp(x);
  case 3: return floatexp_mul_floatexp_floatexp(x, floatexp_sqr_floatexp(x));
  case 4: return floatexp_sqr_floatexp(floatexp_sqr_floatexp(x));
  case 5: return floatexp_mul_floatexp_floatexp(x, floatexp_sqr_floatexp(floatexp_sqr_floatexp(x)));
  case 6: return floatexp_sqr_floatexp(floatexp_mul_floatexp_floatexp(x, floatexp_sqr_floatexp(x)));
  case 7: return floatexp_mul_floatexp_floatexp(x, floatexp_sqr_floatexp(floatexp_mul_floatexp_floatexp(x, floatexp_sqr_floatexp(x))));
  case 8: return floatexp_sqr_floatexp(floatexp_sqr_floatexp(floatexp_sqr_floatexp(x)));
  default: break;
  }
  floatexp y = floatexp_from_int(1);
  while (n > 1)
  {
    if (n & 1)
    {
      y = floatexp_mul_floatexp_floatexp(y, x);
    }
    x = floatexp_sqr_floatexp(x);
    n >>= 1;
  }
  return floatexp_mul_floatexp_floatexp(x, y);
}

floatexp floatexp_exp_floatexp(const floatexp a)
{
  const exponent e = a.exp;
  if (e < -53)
  {
    return floatexp_from_int(1);
  }
  if (e <= 8)
  {
    return floatexp_from_mantissa_long(exp(mantissa_from_floatexp(a)), 0);
  }
  if (e >= 61)
  {
    return floatexp_from_float(a.val > 0.0f ? INFINITY : 0.0f);
  }
  return floatexp_pow_floatexp_ulong(floatexp_from_float(exp(a.val)), ((ulong) 1) << e);
}

floatexp floatexp_sin_floatexp(const floatexp a)
{
  const float y = mantissa_from_floatexp(a);
  if (isinf(y))
  {
    return floatexp_from_float(NAN);
  }
  if (isnan(y))
  {
    return floatexp_from_float(y);
  }
  if (y == 0.0f)
  {
    return a;
  }
  return floatexp_from_float(sin(y));
}

floatexp floatexp_cos_floatexp(const floatexp a)
{
  const float y = mantissa_from_floatexp(a);
  if (isinf(y))
  {
    return floatexp_from_float(NAN);
  }
  if (isnan(y))
  {
    return a;
  }
  return floatexp_from_float(cos(y));
}

floatexp floatexp_hypot_floatexp_floatexp(const floatexp x, const floatexp y)
{
  return floatexp_sqrt_floatexp(floatexp_add_floatexp_floatexp(floatexp_sqr_floatexp(x), floatexp_sqr_floatexp(y)));
}

floatexp floatexp_nextafter_floatexp_floatexp(const floatexp x, const floatexp y)
{
  const float toward = float_from_mantissa_long(y.val, (long) y.exp - (long) x.exp);
  return floatexp_from_mantissa_long(nextafter(x.val, toward), x.exp);
}

#endif

// ---------------------------------------------------------------------------
// softfloat: sign and 31-bit biased exponent in se, 32-bit mantissa with
// its leading one in m; no denormals

#if NUMBER_TYPE == 5

typedef struct
{
  uint se;
  uint m;
} softfloat;

#define EXPONENT_BIAS 0x3FFFFFFFU
#define MANTISSA_BITS 32
#define SOFTFLOAT_SIGN 0x80000000U
#define SOFTFLOAT_EXPONENT 0x7FFFFFFFU

softfloat softfloat_raw(const uint se, const uint m)
{
  softfloat r;
  r.se = se;
  r.m = m;
  return r;
}

bool bool_signbit_softfloat(const softfloat a)
{
  return (a.se >> 31) != 0;
}

uint uint_biasedexponent_softfloat(const softfloat a)
{
  return a.se & SOFTFLOAT_EXPONENT;
}

bool bool_iszero_softfloat(const softfloat a)
{
  return uint_biasedexponent_softfloat(a) == 0 && a.m == 0;
}

bool bool_isdenormal_softfloat(const softfloat a)
{
  return uint_biasedexponent_softfloat(a) == 0 && a.m != 0;
}

bool bool_isinf_softfloat(const softfloat a)
{
  return uint_biasedexponent_softfloat(a) == SOFTFLOAT_EXPONENT && a.m == 0;
}

bool bool_isnan_softfloat(const softfloat a)
{
  return uint_biasedexponent_softfloat(a) == SOFTFLOAT_EXPONENT && a.m != 0;
}

softfloat softfloat_signed_zero(const bool negative)
{
  return softfloat_raw(negative ? SOFTFLOAT_SIGN : 0U, 0U);
}

softfloat softfloat_signed_inf(const bool negative)
{
  return softfloat_raw((negative ? SOFTFLOAT_SIGN : 0U) | SOFTFLOAT_EXPONENT, 0U);
}

softfloat softfloat_signed_nan(const bool negative)
{
  return softfloat_raw((negative ? SOFTFLOAT_SIGN : 0U) | SOFTFLOAT_EXPONENT, 0xFFFFFFFFU);
}

// NaN, infinities and zeros keep their sign; otherwise |x| = y 2^e with
// 0.5 <= y < 1 and the mantissa y 2^32 truncated, in the argument's type
#define SOFTFLOAT_FROM(W, ZERO) \
softfloat softfloat_from_##W(const W x) \
{ \
  const uint s = signbit(x) ? SOFTFLOAT_SIGN : 0U; \
  if (isnan(x)) \
  { \
    return softfloat_raw(s | SOFTFLOAT_EXPONENT, 0xFFFFFFFFU); \
  } \
  if (isinf(x)) \
  { \
    return softfloat_raw(s | SOFTFLOAT_EXPONENT, 0U); \
  } \
  if (x == ZERO) \
  { \
    return softfloat_raw(s, 0U); \
  } \
  int e = 0; \
  const W y = frexp(fabs(x), &e); \
  const uint m = convert_uint_rtz(ldexp(y, MANTISSA_BITS)); \
  return softfloat_raw(s | convert_uint_sat((long) e + (long) EXPONENT_BIAS), m); \
}

SOFTFLOAT_FROM(float, 0.0f)

#if HAVE_DOUBLE
SOFTFLOAT_FROM(double, 0.0)

softfloat softfloat_from_int(const int x)
{
  return softfloat_from_double((double) x);
}

softfloat softfloat_from_long(const long x)
{
  return softfloat_from_double((double) x);
}
#else
softfloat softfloat_from_double(const float x)
{
  return softfloat_from_float(x);
}

softfloat softfloat_from_int(const int x)
{
  return softfloat_from_float((float) x);
}

softfloat softfloat_from_long(const long x)
{
  return softfloat_from_float((float) x);
}
#endif

// zero or denormal: a signed zero; infinity and NaN keep their sign;
// otherwise the mantissa scaled in the result's type
#define SOFTFLOAT_TO(W, ZERO, INF, NOTANUMBER) \
W W##_from_softfloat(const softfloat f) \
{ \
  const uint b = uint_biasedexponent_softfloat(f); \
  const bool negative = bool_signbit_softfloat(f); \
  if (b == 0) \
  { \
    return negative ? -ZERO : ZERO; \
  } \
  if (b == SOFTFLOAT_EXPONENT) \
  { \
    if (f.m == 0) \
    { \
      return negative ? -INF : INF; \
    } \
    return negative ? -NOTANUMBER : NOTANUMBER; \
  } \
  const W v = ldexp((W) f.m, convert_int_sat((long) b - ((long) EXPONENT_BIAS + MANTISSA_BITS))); \
  return negative ? -v : v; \
}

SOFTFLOAT_TO(float, 0.0f, INFINITY, NAN)

#if HAVE_DOUBLE
SOFTFLOAT_TO(double, 0.0, (double) INFINITY, (double) NAN)
#else
float double_from_softfloat(const softfloat f)
{
  return float_from_softfloat(f);
}
#endif

bool bool_lt_softfloat_softfloat(const softfloat a, const softfloat b)
{
  if (bool_isnan_softfloat(a) || bool_isnan_softfloat(b)) return false;
  const bool na = bool_signbit_softfloat(a);
  const bool nb = bool_signbit_softfloat(b);
  if (na && ! nb) return true;
  if (! na && nb) return false;
  const uint ba = uint_biasedexponent_softfloat(a);
  const uint bb = uint_biasedexponent_softfloat(b);
  if (ba > bb) return na;
  if (ba < bb) return ! na;
  if (a.m > b.m) return na;
  if (a.m < b.m) return ! na;
  return false;
}

bool bool_gtzero_softfloat(const softfloat a)
{
  return ! bool_isnan_softfloat(a) && ! bool_signbit_softfloat(a) && ! bool_iszero_softfloat(a);
}

bool bool_gezero_softfloat(const softfloat a)
{
  return ! bool_isnan_softfloat(a) && ! bool_signbit_softfloat(a);
}

bool bool_ltzero_softfloat(const softfloat a)
{
  return ! bool_isnan_softfloat(a) && bool_signbit_softfloat(a);
}

softfloat softfloat_ldexp_softfloat_int(const softfloat a, const int k)
{
  const uint b = uint_biasedexponent_softfloat(a);
  if (b == 0 || b == SOFTFLOAT_EXPONENT)
  {
    return a;
  }
  if (k >= (int) (SOFTFLOAT_EXPONENT - b))
  {
    return softfloat_signed_inf(bool_signbit_softfloat(a));
  }
  const long e = (long) b + (long) k;
  if (e <= 0)
  {
    return softfloat_signed_zero(bool_signbit_softfloat(a));
  }
  return softfloat_raw((a.se & SOFTFLOAT_SIGN) | (uint) e, a.m);
}

softfloat softfloat_from_floatexp(const floatexp f)
{
  return softfloat_ldexp_softfloat_int(softfloat_from_float(f.val), f.exp);
}

// rounds the mantissa to a float's 24 bits; no range test
floatexp floatexp_from_softfloat(const softfloat s)
{
  const int d = convert_int_sat((long) uint_biasedexponent_softfloat(s) - (long) EXPONENT_BIAS);
  const float f = float_from_softfloat(softfloat_ldexp_softfloat_int(s, -d));
  return floatexp_ldexp_floatexp_int(floatexp_from_float(f), d);
}

softfloat softfloat_abs_softfloat(const softfloat a)
{
  return softfloat_raw(a.se & SOFTFLOAT_EXPONENT, a.m);
}

softfloat softfloat_neg_softfloat(const softfloat a)
{
  return softfloat_raw(a.se ^ SOFTFLOAT_SIGN, a.m);
}

softfloat softfloat_sqr_softfloat(const softfloat a)
{
  const uint b = uint_biasedexponent_softfloat(a);
  if (b >= EXPONENT_BIAS + 0x1FFFFFFFU)
  {
    return bool_isnan_softfloat(a) ? softfloat_signed_nan(false) : softfloat_signed_inf(false);
  }
  if (b <= 0x20000000U)
  {
    return softfloat_signed_zero(false);
  }
  uint mantissa = (uint) (((ulong) a.m * (ulong) a.m) >> 32);
  long biased_e = 2 * (long) b - (long) EXPONENT_BIAS;
  if ((mantissa >> 31) == 0U)
  {
    mantissa <<= 1;
    biased_e -= 1;
  }
  return softfloat_raw((uint) biased_e, mantissa);
}

softfloat softfloat_mul_softfloat_softfloat(const softfloat a, const softfloat b)
{
  const bool negative = bool_signbit_softfloat(a) != bool_signbit_softfloat(b);
  if (bool_isnan_softfloat(a) || bool_isnan_softfloat(b) ||
      (bool_isinf_softfloat(a) && bool_iszero_softfloat(b)) ||
      (bool_iszero_softfloat(a) && bool_isinf_softfloat(b)) ||
      (bool_isinf_softfloat(a) && bool_isinf_softfloat(b) && negative))
  {
    return softfloat_signed_nan(negative);
  }
  if (bool_iszero_softfloat(a) || bool_iszero_softfloat(b))
  {
    return softfloat_signed_zero(negative);
  }
  const long ebsum = (long) uint_biasedexponent_softfloat(a) + (long) uint_biasedexponent_softfloat(b);
  if (bool_isinf_softfloat(a) || bool_isinf_softfloat(b) || ebsum >= (long) SOFTFLOAT_EXPONENT + (long) EXPONENT_BIAS)
  {
    return softfloat_signed_inf(negative);
  }
  if (ebsum <= (long) EXPONENT_BIAS + 1)
  {
    return softfloat_signed_zero(negative);
  }
  uint mantissa = (uint) (((ulong) a.m * (ulong) b.m) >> 32);
  long biased_e = ebsum - (long) EXPONENT_BIAS;
  if ((mantissa >> 31) == 0U)
  {
    mantissa <<= 1;
    biased_e -= 1;
  }
  return softfloat_raw((negative ? SOFTFLOAT_SIGN : 0U) | (uint) biased_e, mantissa);
}

// the quotient through floatexp, so 24 significant bits
softfloat softfloat_div_softfloat_softfloat(const softfloat a, const softfloat b)
{
  const bool negative = bool_signbit_softfloat(a) != bool_signbit_softfloat(b);
  if (bool_isnan_softfloat(a) || bool_isnan_softfloat(b) ||
      (bool_iszero_softfloat(a) && bool_iszero_softfloat(b)) ||
      (bool_isinf_softfloat(a) && bool_isinf_softfloat(b)))
  {
    return softfloat_signed_nan(negative);
  }
  if (bool_iszero_softfloat(b))
  {
    return softfloat_signed_inf(negative);
  }
  return softfloat_from_floatexp(floatexp_div_floatexp_floatexp(floatexp_from_softfloat(a), floatexp_from_softfloat(b)));
}

// equal signs, a's biased exponent at least b's and at most 32 above it
softfloat add_a_gt_b_gt_0(const softfloat a, const softfloat b)
{
  const long ea = uint_biasedexponent_softfloat(a);
  const long eb = uint_biasedexponent_softfloat(b);
  ulong mantissa = (ulong) a.m + ((ulong) b.m >> (ea - eb));
  long biased_e = ea;
  if ((mantissa >> 32) & 1UL)
  {
    mantissa >>= 1;
    biased_e += 1;
  }
  if (biased_e >= (long) SOFTFLOAT_EXPONENT)
  {
    return softfloat_signed_inf(bool_signbit_softfloat(a));
  }
  return softfloat_raw((a.se & SOFTFLOAT_SIGN) | (uint) biased_e, (uint) mantissa);
}

// a > 0 > b with a's biased exponent above b's by at most 32
softfloat add_a_gt_0_gt_b(const softfloat a, const softfloat b)
{
  const long ea = uint_biasedexponent_softfloat(a);
  const long eb = uint_biasedexponent_softfloat(b);
  long smantissa = (long) ((ulong) a.m << 1) - (long) (((ulong) b.m << 1) >> (ea - eb));
  long biased_e = ea - 1;
  const int s = (int) clz((ulong) smantissa) - 32;
  if (s > 0)
  {
    smantissa = (long) ((ulong) smantissa << s);
    biased_e -= s;
  }
  else if (s < 0)
  {
    smantissa >>= -s;
    biased_e += -s;
  }
  if (biased_e >= (long) SOFTFLOAT_EXPONENT)
  {
    return softfloat_signed_inf(false);
  }
  if (biased_e <= 0)
  {
    return softfloat_signed_zero(false);
  }
  return softfloat_raw((uint) biased_e, (uint) smantissa);
}

softfloat softfloat_with_sign(const softfloat r, const bool negative)
{
  return softfloat_raw((r.se & SOFTFLOAT_EXPONENT) | (negative ? SOFTFLOAT_SIGN : 0U), r.m);
}

// no step rounds: every bit shifted out is dropped
softfloat softfloat_add_softfloat_softfloat(const softfloat a, const softfloat b)
{
  if (bool_isnan_softfloat(a) || bool_isnan_softfloat(b) ||
      (bool_isinf_softfloat(a) && bool_isinf_softfloat(b) && bool_signbit_softfloat(a) != bool_signbit_softfloat(b)))
  {
    return softfloat_signed_nan(false);
  }
  if (bool_iszero_softfloat(a)) return b;
  if (bool_iszero_softfloat(b)) return a;
  if (bool_isinf_softfloat(a)) return a;
  if (bool_isinf_softfloat(b)) return b;
  const long ba = uint_biasedexponent_softfloat(a);
  const long bb = uint_biasedexponent_softfloat(b);
  if (ba > bb + 32) return a;
  if (bb > ba + 32) return b;
  if (bool_signbit_softfloat(a) == bool_signbit_softfloat(b))
  {
    return ba >= bb ? add_a_gt_b_gt_0(a, b) : add_a_gt_b_gt_0(b, a);
  }
  if (ba == bb)
  {
    if (a.m == b.m)
    {
      return softfloat_signed_zero(false);
    }
    const softfloat big = a.m > b.m ? a : b;
    const softfloat small = a.m > b.m ? b : a;
    const uint d = big.m - small.m;
    const int s = (int) clz(d);
    if (! (ba > (long) s))
    {
      return softfloat_signed_zero(false);
    }
    return softfloat_raw((big.se & SOFTFLOAT_SIGN) | (uint) (ba - s), d << s);
  }
  if (ba > bb)
  {
    return softfloat_with_sign(add_a_gt_0_gt_b(softfloat_abs_softfloat(a), softfloat_neg_softfloat(softfloat_abs_softfloat(b))), bool_signbit_softfloat(a));
  }
  return softfloat_with_sign(add_a_gt_0_gt_b(softfloat_abs_softfloat(b), softfloat_neg_softfloat(softfloat_abs_softfloat(a))), bool_signbit_softfloat(b));
}

softfloat softfloat_sub_softfloat_softfloat(const softfloat a, const softfloat b)
{
  return softfloat_add_softfloat_softfloat(a, softfloat_neg_softfloat(b));
}

int int_cmp_softfloat_softfloat(const softfloat a, const softfloat b)
{
  return (int) bool_lt_softfloat_softfloat(b, a) - (int) bool_lt_softfloat_softfloat(a, b);
}

softfloat softfloat_min_softfloat_softfloat(const softfloat a, const softfloat b)
{
  return int_cmp_softfloat_softfloat(a, b) <= 0 ? a : b;
}

softfloat softfloat_sqrt_softfloat(const softfloat a)
{
  return softfloat_from_floatexp(floatexp_sqrt_floatexp(floatexp_from_softfloat(a)));
}

softfloat softfloat_hypot_softfloat_softfloat(const softfloat x, const softfloat y)
{
  return softfloat_sqrt_softfloat(softfloat_add_softfloat_softfloat(softfloat_sqr_softfloat(x), softfloat_sqr_softfloat(y)));
}

// four units of the last place of the 32-bit mantissa
softfloat softfloat_nextafter_softfloat_softfloat(const softfloat x, const softfloat y)
{
  const int e = convert_int_sat((long) uint_biasedexponent_softfloat(x) - (long) EXPONENT_BIAS - 30);
  const softfloat step = softfloat_ldexp_softfloat_int(softfloat_from_int(1), e);
  if (bool_lt_softfloat_softfloat(y, x))
  {
    return softfloat_sub_softfloat_softfloat(x, step);
  }
  return softfloat_add_softfloat_softfloat(x, step);
}

softfloat softfloat_floor_softfloat(const softfloat x)
{
  const uint b = uint_biasedexponent_softfloat(x);
  if (b >= EXPONENT_BIAS + 126U)
  {
    return x;
  }
  if (b <= EXPONENT_BIAS - 126U)
  {
    return softfloat_from_int(bool_signbit_softfloat(x) ? -1 : 0);
  }
  return softfloat_from_double(floor(double_from_softfloat(x)));
}

softfloat softfloat_log_softfloat(const softfloat a)
{
  return softfloat_from_floatexp(floatexp_log_floatexp(floatexp_from_softfloat(a)));
}

softfloat softfloat_exp_softfloat(const softfloat a)
{
  return softfloat_from_floatexp(floatexp_exp_floatexp(floatexp_from_softfloat(a)));
}

softfloat softfloat_sin_softfloat(const softfloat a)
{
  return softfloat_from_floatexp(floatexp_sin_floatexp(floatexp_from_softfloat(a)));
}

softfloat softfloat_cos_softfloat(const softfloat a)
{
  return softfloat_from_floatexp(floatexp_cos_floatexp(floatexp_from_softfloat(a)));
}

#endif

// ---------------------------------------------------------------------------
// the real layer: one vocabulary over the number type

#if NUMBER_TYPE == 1 || NUMBER_TYPE == 2

#if NUMBER_TYPE == 1
typedef float real;
#define REAL_C(x) x##f
#else
typedef double real;
#define REAL_C(x) x
#endif

float float_from_real(const real x) { return (float) x; }
#if HAVE_DOUBLE
double double_from_real(const real x) { return (double) x; }
#endif
real real_from_float(const float x) { return (real) x; }
real real_from_int(const int x) { return (real) x; }
real real_from_long(const long x) { return (real) x; }
real real_neg_real(const real x) { return -x; }
real real_sqr_real(const real x) { return x * x; }
real real_mul2_real(const real x) { return x * REAL_C(2.0); }
real real_div2_real(const real x) { return x * REAL_C(0.5); }
real real_1div_real(const real x) { return REAL_C(1.0) / x; }
real real_add_real_real(const real x, const real y) { return x + y; }
real real_sub_real_real(const real x, const real y) { return x - y; }
real real_mul_real_real(const real x, const real y) { return x * y; }
real real_div_real_real(const real x, const real y) { return x / y; }
real real_sqrt_real(const real x) { return sqrt(x); }
real real_abs_real(const real x) { return fabs(x); }
real real_exp_real(const real x) { return exp(x); }
real real_log_real(const real x) { return log(x); }
real real_sin_real(const real x) { return sin(x); }
real real_cos_real(const real x) { return cos(x); }
real real_floor_real(const real x) { return floor(x); }
real real_hypot_real_real(const real x, const real y) { return hypot(x, y); }
real real_nextafter_real_real(const real x, const real y) { return nextafter(x, y); }
real real_min_real_real(const real x, const real y) { return min(x, y); }
bool bool_gtzero_real(const real x) { return x > REAL_C(0.0); }
bool bool_gezero_real(const real x) { return x >= REAL_C(0.0); }
bool bool_ltzero_real(const real x) { return x < REAL_C(0.0); }
bool bool_lt_real_real(const real x, const real y) { return x < y; }
real real_twopi(void) { return REAL_C(6.283185307179586); }
bool bool_isfinite_real(const real x) { return isfinite(x); }
bool bool_iszero_real(const real x) { return x == REAL_C(0.0); }
// the binary exponent of a finite nonzero x; false otherwise
bool bool_exponent_real(const real x, long *e)
{
  if (! (x != REAL_C(0.0)) || ! isfinite(x)) return false;
  *e = ilogb(x);
  return true;
}
// x times 2^-e
wide wide_scaled_real(const real x, const long e) { return (wide) ldexp(x, (int) -e); }

#elif NUMBER_TYPE == 4 || NUMBER_TYPE == 5

#if NUMBER_TYPE == 4
typedef floatexp real;
#define SOFT floatexp
#else
typedef softfloat real;
#define SOFT softfloat
#endif

// the names of the type's functions: SOFT_F2(add) is
// floatexp_add_floatexp_floatexp or softfloat_add_softfloat_softfloat (op
// is only ever pasted, so built-ins defined as macros stay names)
#define CAT3(a, b, c) a##b##c
#define XCAT3(a, b, c) CAT3(a, b, c)
#define SOFT_F1(op) XCAT3(SOFT, _##op##_, SOFT)
#define SOFT_F2(op) XCAT3(SOFT, _##op##_, XCAT3(SOFT, _, SOFT))
#define SOFT_B1(op) XCAT3(bool_, op##_, SOFT)
#define SOFT_B2(op) XCAT3(bool_, op##_, XCAT3(SOFT, _, SOFT))
#define SOFT_TO(t) XCAT3(t, _from_, SOFT)
#define SOFT_FROM(t) XCAT3(SOFT, _from_, t)

float float_from_real(const real x) { return SOFT_TO(float)(x); }
#if HAVE_DOUBLE
double double_from_real(const real x) { return SOFT_TO(double)(x); }
#endif
real real_from_float(const float x) { return SOFT_FROM(float)(x); }
real real_from_int(const int x) { return SOFT_FROM(int)(x); }
real real_from_long(const long x) { return SOFT_FROM(long)(x); }
real real_neg_real(const real x) { return SOFT_F1(neg)(x); }
real real_sqr_real(const real x) { return SOFT_F1(sqr)(x); }
real real_1div_real(const real x) { return SOFT_F2(div)(SOFT_FROM(int)(1), x); }
real real_add_real_real(const real x, const real y) { return SOFT_F2(add)(x, y); }
real real_sub_real_real(const real x, const real y) { return SOFT_F2(sub)(x, y); }
real real_mul_real_real(const real x, const real y) { return SOFT_F2(mul)(x, y); }
real real_div_real_real(const real x, const real y) { return SOFT_F2(div)(x, y); }
real real_sqrt_real(const real x) { return SOFT_F1(sqrt)(x); }
real real_abs_real(const real x) { return SOFT_F1(abs)(x); }
real real_exp_real(const real x) { return SOFT_F1(exp)(x); }
real real_log_real(const real x) { return SOFT_F1(log)(x); }
real real_sin_real(const real x) { return SOFT_F1(sin)(x); }
real real_cos_real(const real x) { return SOFT_F1(cos)(x); }
real real_floor_real(const real x) { return SOFT_F1(floor)(x); }
real real_hypot_real_real(const real x, const real y) { return SOFT_F2(hypot)(x, y); }
real real_nextafter_real_real(const real x, const real y) { return SOFT_F2(nextafter)(x, y); }
real real_min_real_real(const real x, const real y) { return SOFT_F2(min)(x, y); }
bool bool_gtzero_real(const real x) { return SOFT_B1(gtzero)(x); }
bool bool_gezero_real(const real x) { return SOFT_B1(gezero)(x); }
bool bool_ltzero_real(const real x) { return SOFT_B1(ltzero)(x); }
bool bool_lt_real_real(const real x, const real y) { return SOFT_B2(lt)(x, y); }

#if NUMBER_TYPE == 4
real real_mul2_real(const real x) { return floatexp_mul2exp_floatexp_exponent(x, 1); }
real real_div2_real(const real x) { return floatexp_div2exp_floatexp_exponent(x, 1); }
real real_twopi(void) { return floatexp_from_mantissa_exponent(6.283185307179586f, 0); }
bool bool_isfinite_real(const real x) { return isfinite(x.val); }
bool bool_iszero_real(const real x) { return x.val == 0.0f; }
bool bool_exponent_real(const real x, long *e)
{
  if (! (x.val != 0.0f) || ! isfinite(x.val)) return false;
  *e = x.exp;
  return true;
}
wide wide_scaled_real(const real x, const long e) { return double_from_floatexp(floatexp_raw(x.val, (exponent) (x.exp - e))); }
#else
bool bool_isfinite_real(const real x) { return uint_biasedexponent_softfloat(x) != SOFTFLOAT_EXPONENT; }
bool bool_iszero_real(const real x) { return bool_iszero_softfloat(x); }
bool bool_exponent_real(const real x, long *e)
{
  if (bool_iszero_softfloat(x) || ! bool_isfinite_real(x)) return false;
  *e = (long) uint_biasedexponent_softfloat(x) - (long) EXPONENT_BIAS;
  return true;
}
wide wide_scaled_real(const real x, const long e) { return double_from_softfloat(softfloat_ldexp_softfloat_int(x, (int) -e)); }
real real_mul2_real(const real x) { return softfloat_ldexp_softfloat_int(x, 1); }
real real_div2_real(const real x) { return softfloat_ldexp_softfloat_int(x, -1); }
#if HAVE_DOUBLE
real real_twopi(void) { return softfloat_from_double(6.283185307179586); }
#else
real real_twopi(void) { return softfloat_from_float(6.283185307179586f); }
#endif
#endif

#else
#error "unsupported NUMBER_TYPE; can handle: 1 (float), 2 (double), 4 (floatexp), 5 (softfloat)"
#endif

// ---------------------------------------------------------------------------
// composite types

// row by row: a b / c d
struct mat2
{
  real a, b, c, d;
};

struct complex
{
  real x, y;
};

// a value with its partial derivatives by the pixel's column and row
struct dual
{
  real x;
  real dx[2];
};

struct complexdual
{
  struct dual x, y;
};

// one BLA step, laid out as on the host (blaR2 in bla.h, blaR2_cl in
// opencl.h): kept in step with them
struct blaR2
{
  struct mat2 A, B;
  real r2;
  long l;
};

struct complex complex_mul_complex_complex(const struct complex a, const struct complex b)
{
  struct complex r;
  r.x = real_sub_real_real(real_mul_real_real(a.x, b.x), real_mul_real_real(a.y, b.y));
  r.y = real_add_real_real(real_mul_real_real(a.x, b.y), real_mul_real_real(a.y, b.x));
  return r;
}

struct complex complex_div_real_complex(const real a, const struct complex b)
{
  const real d = real_add_real_real(real_sqr_real(b.x), real_sqr_real(b.y));
  struct complex r;
  r.x = real_mul_real_real(a, real_div_real_real(b.x, d));
  r.y = real_neg_real(real_mul_real_real(a, real_div_real_real(b.y, d)));
  return r;
}

struct complex complex_mul_complex_mat2(const struct complex a, const struct mat2 M)
{
  struct complex r;
  r.x = real_add_real_real(real_mul_real_real(a.x, M.a), real_mul_real_real(a.y, M.c));
  r.y = real_add_real_real(real_mul_real_real(a.x, M.b), real_mul_real_real(a.y, M.d));
  return r;
}

struct dual dual_neg_dual(const struct dual a)
{
  struct dual r;
  r.x = real_neg_real(a.x);
  r.dx[0] = real_neg_real(a.dx[0]);
  r.dx[1] = real_neg_real(a.dx[1]);
  return r;
}

struct dual dual_abs_dual(const struct dual a)
{
  return bool_ltzero_real(a.x) ? dual_neg_dual(a) : a;
}

struct dual dual_mul_real_dual(const real r, const struct dual a)
{
  struct dual o;
  o.x = real_mul_real_real(r, a.x);
  o.dx[0] = real_mul_real_real(r, a.dx[0]);
  o.dx[1] = real_mul_real_real(r, a.dx[1]);
  return o;
}

struct dual dual_mul_dual_real(const struct dual a, const real r)
{
  struct dual o;
  o.x = real_mul_real_real(a.x, r);
  o.dx[0] = real_mul_real_real(a.dx[0], r);
  o.dx[1] = real_mul_real_real(a.dx[1], r);
  return o;
}

struct dual dual_add_dual_real(const struct dual a, const real r)
{
  struct dual o = a;
  o.x = real_add_real_real(a.x, r);
  return o;
}

struct dual dual_add_real_dual(const real r, const struct dual a)
{
  struct dual o = a;
  o.x = real_add_real_real(r, a.x);
  return o;
}

struct dual dual_sub_dual_real(const struct dual a, const real r)
{
  struct dual o = a;
  o.x = real_sub_real_real(a.x, r);
  return o;
}

struct dual dual_add_dual_dual(const struct dual a, const struct dual b)
{
  struct dual o;
  o.x = real_add_real_real(a.x, b.x);
  o.dx[0] = real_add_real_real(a.dx[0], b.dx[0]);
  o.dx[1] = real_add_real_real(a.dx[1], b.dx[1]);
  return o;
}

struct dual dual_sub_dual_dual(const struct dual a, const struct dual b)
{
  struct dual o;
  o.x = real_sub_real_real(a.x, b.x);
  o.dx[0] = real_sub_real_real(a.dx[0], b.dx[0]);
  o.dx[1] = real_sub_real_real(a.dx[1], b.dx[1]);
  return o;
}

struct dual dual_mul_dual_dual(const struct dual a, const struct dual b)
{
  struct dual o;
  o.x = real_mul_real_real(a.x, b.x);
  o.dx[0] = real_add_real_real(real_mul_real_real(a.x, b.dx[0]), real_mul_real_real(a.dx[0], b.x));
  o.dx[1] = real_add_real_real(real_mul_real_real(a.x, b.dx[1]), real_mul_real_real(a.dx[1], b.x));
  return o;
}

struct dual dual_exp_dual(const struct dual a)
{
  const real e = real_exp_real(a.x);
  struct dual o;
  o.x = e;
  o.dx[0] = real_mul_real_real(e, a.dx[0]);
  o.dx[1] = real_mul_real_real(e, a.dx[1]);
  return o;
}

struct dual dual_cos_dual(const struct dual a)
{
  const real s = real_neg_real(real_sin_real(a.x));
  struct dual o;
  o.x = real_cos_real(a.x);
  o.dx[0] = real_mul_real_real(s, a.dx[0]);
  o.dx[1] = real_mul_real_real(s, a.dx[1]);
  return o;
}

struct dual dual_sin_dual(const struct dual a)
{
  const real c = real_cos_real(a.x);
  struct dual o;
  o.x = real_sin_real(a.x);
  o.dx[0] = real_mul_real_real(c, a.dx[0]);
  o.dx[1] = real_mul_real_real(c, a.dx[1]);
  return o;
}

// |c + d| - |c| without cancellation
struct dual dual_diffabs_real_dual(const real c, const struct dual d)
{
  const real s = real_add_real_real(c, d.x);
  const struct dual t = dual_add_real_dual(real_mul2_real(c), d);
  if (bool_gezero_real(c))
  {
    return bool_gezero_real(s) ? d : dual_neg_dual(t);
  }
  return bool_gtzero_real(s) ? t : dual_neg_dual(d);
}

struct complexdual complexdual_add_complex_complexdual(const struct complex a, const struct complexdual b)
{
  struct complexdual o;
  o.x = dual_add_real_dual(a.x, b.x);
  o.y = dual_add_real_dual(a.y, b.y);
  return o;
}

struct complexdual complexdual_add_complexdual_complex(const struct complexdual b, const struct complex a)
{
  struct complexdual o;
  o.x = dual_add_dual_real(b.x, a.x);
  o.y = dual_add_dual_real(b.y, a.y);
  return o;
}

struct complexdual complexdual_add_complexdual_complexdual(const struct complexdual a, const struct complexdual b)
{
  struct complexdual o;
  o.x = dual_add_dual_dual(a.x, b.x);
  o.y = dual_add_dual_dual(a.y, b.y);
  return o;
}

struct complexdual complexdual_mul_complexdual_complex(const struct complexdual a, const struct complex b)
{
  struct complexdual o;
  o.x = dual_sub_dual_dual(dual_mul_dual_real(a.x, b.x), dual_mul_dual_real(a.y, b.y));
  o.y = dual_add_dual_dual(dual_mul_dual_real(a.y, b.x), dual_mul_dual_real(a.x, b.y));
  return o;
}

struct complexdual complexdual_mul_complexdual_complexdual(const struct complexdual a, const struct complexdual b)
{
  struct complexdual o;
  o.x = dual_sub_dual_dual(dual_mul_dual_dual(a.x, b.x), dual_mul_dual_dual(a.y, b.y));
  o.y = dual_add_dual_dual(dual_mul_dual_dual(a.y, b.x), dual_mul_dual_dual(a.x, b.y));
  return o;
}

struct complexdual complexdual_mul_mat2_complexdual(const struct mat2 M, const struct complexdual b)
{
  struct complexdual o;
  o.x = dual_add_dual_dual(dual_mul_real_dual(M.a, b.x), dual_mul_real_dual(M.b, b.y));
  o.y = dual_add_dual_dual(dual_mul_real_dual(M.c, b.x), dual_mul_real_dual(M.d, b.y));
  return o;
}

real real_norm_complex(const struct complex a)
{
  return real_add_real_real(real_sqr_real(a.x), real_sqr_real(a.y));
}

real real_norm_complexdual(const struct complexdual a)
{
  return real_add_real_real(real_sqr_real(a.x.x), real_sqr_real(a.y.x));
}

// ---------------------------------------------------------------------------
// the configuration record (kernel argument 0), laid out as on the host:
// kept in step with config_cl in opencl.h

struct config
{
  long config_size;
  long number_type;
  long height;
  long width;
  long tile_height;
  long tile_width;
  long subframes;
  long frame;
  long Iterations;
  real ER2;
  long PerturbIterations;
  long transform_exponential_map;
  struct mat2 transform_K;
  real pixel_spacing;
  real offset_x;
  real offset_y;
  long number_of_phases;
  long degree[MAX_PHASES];
  long ref_size[MAX_PHASES];
  long ref_start[MAX_PHASES];
  long bla_size[MAX_PHASES];
  long bla_levels[MAX_PHASES];
  long bla_start[MAX_PHASES][MAX_LEVELS];
};

// the record's size is fixed by the host: 35464 bytes for float, 35488 else
#if NUMBER_TYPE == 1
typedef char config_size_check[sizeof(struct config) == 35464 ? 1 : -1];
#else
typedef char config_size_check[sizeof(struct config) == 35488 ? 1 : -1];
#endif
typedef char blaR2_size_check[sizeof(struct blaR2) == (NUMBER_TYPE == 1 ? 48 : 80) ? 1 : -1];

// ---------------------------------------------------------------------------
// subframe jitter, kept in step with the host copy in pixel.cpp

uint integer_hash(uint a)
{
  a = (a + 0x7ed55d16U) + (a << 12);
  a = (a ^ 0xc761c23cU) ^ (a >> 19);
  a = (a + 0x165667b1U) + (a << 5);
  a = (a + 0xd3a2646cU) ^ (a << 9);
  a = (a + 0xfd7046c5U) + (a << 3);
  a = (a ^ 0xb55a4f09U) ^ (a >> 16);
  return a;
}

// the digits of a mirrored behind the point, below 1
real radical_inverse(long a, const long base)
{
  const real cap = real_nextafter_real_real(real_from_int(1), real_from_int(0));
  const real f = real_1div_real(real_from_long(base));
  ulong reversed = 0;
  real scale = real_from_int(1);
  while (a != 0)
  {
    const long next = a / base;
    const long digit = a - base * next;
    reversed = reversed * (ulong) base + (ulong) digit;
    scale = real_mul_real_real(scale, f);
    a = next;
  }
  return real_min_real_real(real_mul_real_real(real_from_long((long) reversed), scale), cap);
}

real wrap(const real v)
{
  return real_sub_real_real(v, real_floor_real(v));
}

// [0, 1) onto (-1, 1], tent shaped
real triangle(const real a)
{
  const real b = real_sub_real_real(real_mul2_real(a), real_from_int(1));
  const real r = real_sqrt_real(real_abs_real(b));
  return bool_gtzero_real(b) ? real_sub_real_real(r, real_from_int(1)) : real_sub_real_real(real_from_int(1), r);
}

void jitter(const long width, const long height, const long frame, const long i, const long j, const long k, real *x, real *y)
{
  const ulong index = ((ulong) frame * (ulong) height + (ulong) j) * (ulong) width + (ulong) i;
  const real h = real_div_real_real(real_from_long(integer_hash((uint) index)), real_from_long(4294967296L));
  *x = triangle(wrap(real_add_real_real(radical_inverse(k, 2), h)));
  *y = triangle(wrap(real_add_real_real(radical_inverse(k, 3), h)));
}

// ---------------------------------------------------------------------------
// BLA lookup: the coarsest valid step that starts at m, or none; kept in
// step with blasR2::lookup in bla.h

__global const struct blaR2 *lookup_bla(CONSTANT const struct config *config, __global const struct blaR2 *bla, const long phase, const long m, const real z2)
{
  if (m <= 0 || m >= config->bla_size[phase])
  {
    return 0;
  }
  __global const struct blaR2 *result = 0;
  long ix = m - 1;
  for (long level = 0; level < config->bla_levels[phase] && level < MAX_LEVELS; ++level)
  {
    if (m == (ix << level) + 1)
    {
      __global const struct blaR2 *b = &bla[config->bla_start[phase][level] + ix];
      if (bool_lt_real_real(z2, b->r2))
      {
        result = b;
        ix >>= 1;
        continue;
      }
    }
    break;
  }
  return result;
}

// ---------------------------------------------------------------------------
// the per-pixel kernel

// The directional distance estimate of an escaped value whose plain form
// left the range: Z and J are scaled by powers of two before any square is
// formed. False when Z or J is not finite, or J is zero. Kept in step with
// scaled_distance in pixel.cpp.
bool scaled_distance(const struct complexdual Zz, wide *dex, wide *dey, wide *lnzz, wide *Zx, wide *Zy)
{
  real J[4];
  J[0] = Zz.x.dx[0];
  J[1] = Zz.x.dx[1];
  J[2] = Zz.y.dx[0];
  J[3] = Zz.y.dx[1];
  long ez = 0, ej = 0, e = 0;
  bool have_z = false, have_j = false;
  for (int k = 0; k < 2; ++k)
  {
    const real v = k == 0 ? Zz.x.x : Zz.y.x;
    if (! bool_exponent_real(v, &e))
    {
      if (! bool_iszero_real(v)) return false;
      continue;
    }
    ez = have_z ? max(ez, e) : e;
    have_z = true;
  }
  for (int k = 0; k < 4; ++k)
  {
    if (! bool_exponent_real(J[k], &e))
    {
      if (! bool_iszero_real(J[k])) return false;
      continue;
    }
    ej = have_j ? max(ej, e) : e;
    have_j = true;
  }
  if (! have_z || ! have_j) return false;
  const wide ux = wide_scaled_real(Zz.x.x, ez), uy = wide_scaled_real(Zz.y.x, ez);
  const wide j00 = wide_scaled_real(J[0], ej), j01 = wide_scaled_real(J[1], ej);
  const wide j10 = wide_scaled_real(J[2], ej), j11 = wide_scaled_real(J[3], ej);
  wide gx = ux * j00 + uy * j10, gy = ux * j01 + uy * j11;
  const wide gs = max(fabs(gx), fabs(gy));
  if (! (gs > WIDE_C(0.0))) return false;
  gx /= gs;
  gy /= gs;
  const wide uu = ux * ux + uy * uy;
  *lnzz = log(uu) + WIDE_C(2.0) * (wide) ez * WIDE_C(0.6931471805599453);
  // |Z|^2 ln|Z| / g with |Z|^2 = uu 2^(2 ez) and g = (gx, gy) gs 2^(ez + ej)
  const wide an = uu * WIDE_C(0.5) * *lnzz / gs;
  const wide g2 = gx * gx + gy * gy;
  const int shift = (int) clamp(ez - ej, -4096L, 4096L);
  *dex = ldexp(an * gx / g2, shift);
  *dey = ldexp(-an * gy / g2, shift);
  *Zx = ux;
  *Zy = uy;
  return true;
}

// a scaled estimate beyond the range keeps its direction at the largest value
void saturate_direction(wide *dex, wide *dey)
{
  if (isinf(*dex) || isinf(*dey))
  {
    *dex = isinf(*dex) ? copysign(WIDE_MAX, *dex) : WIDE_C(0.0);
    *dey = isinf(*dey) ? copysign(WIDE_MAX, *dey) : WIDE_C(0.0);
  }
}

struct complex reference_entry(CONSTANT const struct config *config, __global const real *ref, const long phase, const long m)
{
  struct complex Z;
  Z.x = ref[config->ref_start[phase] + 2 * m];
  Z.y = ref[config->ref_start[phase] + 2 * m + 1];
  return Z;
}

// the full value at entry m, unless the step overflowed, then a rebase to the start of the orbit of
// the phase reached when it is small or the orbit ends
void rebase_check(CONSTANT const struct config *config, __global const real *ref, long *phase, long *m, const long n, struct complexdual *z, real *z2, struct complexdual *Zz, real *Zz2, long *next_degree)
{
  const struct complex Z = reference_entry(config, ref, *phase, *m);
  const struct complexdual W = complexdual_add_complex_complexdual(Z, *z);
  const real W2 = real_norm_complexdual(W);
  if (! bool_lt_real_real(W2, config->ER2) &&
      ! (bool_isfinite_real(W.x.x) && bool_isfinite_real(W.y.x) && bool_isfinite_real(W.x.dx[0]) &&
         bool_isfinite_real(W.x.dx[1]) && bool_isfinite_real(W.y.dx[0]) && bool_isfinite_real(W.y.dx[1])))
  {
    // the escaping step overflowed (value or derivatives by the pixel):
    // escaped here, with the outputs of the last finite value
    *Zz2 = W2;
    return;
  }
  *Zz = W;
  *Zz2 = W2;
  *next_degree = config->degree[n % config->number_of_phases];
  if (bool_lt_real_real(*Zz2, real_mul_real_real(real_from_long(*next_degree), *z2)) || *m + 1 == config->ref_size[*phase])
  {
    *z = *Zz;
    *z2 = *Zz2;
    *phase = (*phase + *m) % config->number_of_phases;
    *m = 0;
  }
}

#define LIMITS (n < config->Iterations && bool_lt_real_real(Zz2, config->ER2) && iters_ptb < config->PerturbIterations)

__kernel void quellorax3
  ( CONSTANT const struct config *config
  , __global const real *ref
  , __global const struct blaR2 *bla
  , __global float *RGB
  , __global uint *N0
  , __global uint *N1
  , __global float *NF
  , __global float *T
  , __global float *DEX
  , __global float *DEY
  , const long y0
  , const long x0
  , const long subframe
  )
{
  const long j = y0 + (long) get_global_id(0);
  const long i = x0 + (long) get_global_id(1);
  if (config->config_size != (long) sizeof(struct config) || config->number_type != NUMBER_TYPE)
  {
    return;
  }
  if (config->number_of_phases < 1 || config->number_of_phases > MAX_PHASES)
  {
    return;
  }
  if (! (0 <= i && i < config->width && 0 <= j && j < config->height))
  {
    return;
  }
  if (! (0 <= i - x0 && i - x0 < config->tile_width && 0 <= j - y0 && j - y0 < config->tile_height))
  {
    return;
  }
  const long k = (j - y0) * config->tile_width + (i - x0);
  long last_degree = 2;
  long next_degree = 2;

  // sample point and its plane offset from the reference
  real di, dj;
  jitter(config->width, config->height, config->frame, i, j, subframe, &di, &dj);
  struct dual px, py;
  px.x = real_add_real_real(real_add_real_real(real_from_long(i), real_from_float(0.5f)), di);
  px.dx[0] = real_from_int(1);
  px.dx[1] = real_from_int(0);
  py.x = real_add_real_real(real_add_real_real(real_from_long(j), real_from_float(0.5f)), dj);
  py.dx[0] = real_from_int(0);
  py.dx[1] = real_from_int(1);
  if (config->transform_exponential_map)
  {
    const real kr = real_div_real_real(real_neg_real(real_log_real(real_from_int(2))), real_from_long(config->height));
    const real kt = real_div_real_real(real_twopi(), real_from_long(config->width));
    const struct dual re = dual_mul_real_dual(kr, py);
    const struct dual im = dual_mul_real_dual(kt, px);
    const real R = real_div2_real(real_hypot_real_real(real_from_long(config->width), real_from_long(config->height)));
    const struct dual er = dual_exp_dual(re);
    px = dual_mul_real_dual(R, dual_mul_dual_dual(er, dual_cos_dual(im)));
    py = dual_mul_real_dual(R, dual_mul_dual_dual(er, dual_sin_dual(im)));
  }
  else
  {
    px = dual_sub_dual_real(px, real_div2_real(real_from_long(config->width)));
    py = dual_sub_dual_real(py, real_div2_real(real_from_long(config->height)));
  }
  struct complexdual cc;
  cc.x = dual_mul_dual_real(px, config->pixel_spacing);
  cc.y = dual_mul_dual_real(py, config->pixel_spacing);
  struct complex offset;
  offset.x = config->offset_x;
  offset.y = config->offset_y;
  const struct complexdual c = complexdual_add_complexdual_complex(complexdual_mul_mat2_complexdual(config->transform_K, cc), offset);

  // start one step before the CPU renderer, from zero at entry 0
  long phase = 0;
  long m = 0;
  long n = 0;
  long iters_ptb = 0;
  struct complex Z0;
  Z0.x = real_from_int(0);
  Z0.y = real_from_int(0);
  if (config->ref_size[0] > 0)
  {
    Z0 = reference_entry(config, ref, 0, 0);
  }
  struct complexdual z;
  z.x.x = real_from_int(0);
  z.x.dx[0] = real_from_int(0);
  z.x.dx[1] = real_from_int(0);
  z.y = z.x;
  real z2 = real_norm_complexdual(z);
  struct complexdual Zz = complexdual_add_complex_complexdual(Z0, z);
  real Zz2 = real_norm_complexdual(Zz);

  while (LIMITS)
  {
    // BLA steps
    __global const struct blaR2 *b;
    while (n < config->Iterations && bool_lt_real_real(Zz2, config->ER2) && (b = lookup_bla(config, bla, phase, m, z2)))
    {
      z = complexdual_add_complexdual_complexdual(complexdual_mul_mat2_complexdual(b->A, z), complexdual_mul_mat2_complexdual(b->B, c));
      z2 = real_norm_complexdual(z);
      n += b->l;
      m += b->l;
      if (! LIMITS || m >= config->ref_size[phase])
      {
        break;
      }
      rebase_check(config, ref, &phase, &m, n, &z, &z2, &Zz, &Zz2, &next_degree);
    }

    // one perturbation step of formula phase n mod the number of phases
    if (! LIMITS || m >= config->ref_size[phase])
    {
      break;
    }
    next_degree = config->degree[n % config->number_of_phases];
    // perturbation step
    {
