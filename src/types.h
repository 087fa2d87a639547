// Number-type enumeration, shared aliases, and rounding of arbitrary
// precision values into each per-pixel number type.
#pragma once

#include <cstdint>

#include <glm/glm.hpp>
#include <mpreal.h>

#include "floatexp.h"
#include "softfloat.h"
#include "complex.h"
#include "dual.h"
#include "matrix.h"

typedef mpfr::mpreal mpreal;

typedef int64_t coord_t;
typedef int64_t count_t;
typedef float progress_t;
typedef float mantissa;
typedef int32_t exponent;
typedef int channel_bit_t;
typedef int channel_mask_t;

typedef glm::vec2 vec2;
typedef glm::vec3 vec3;
typedef glm::mat3 mat3;

enum number_type
{
  nt_none = 0,
  nt_float = 1,
  nt_double = 2,
  nt_longdouble = 3,
  nt_floatexp = 4,
  nt_softfloat = 5
};

// M(T) for each per-pixel number type, e.g. for explicit instantiations
#define QX_FOR_EACH_NUMBER_TYPE(M) M(float) M(double) M(long double) M(floatexp) M(softfloat)

// names by number_type, as written to files and shown to people
extern const char *const nt_string[6];

// layouts shared with device memory
static_assert(sizeof(complex<float>) == 8, "complex<float> is 8 bytes");
static_assert(sizeof(complex<double>) == 16, "complex<double> is 16 bytes");
static_assert(sizeof(complex<floatexp>) == 16, "complex<floatexp> is 16 bytes");
static_assert(sizeof(complex<softfloat>) == 16, "complex<softfloat> is 16 bytes");
static_assert(std::is_trivially_copyable<complex<floatexp>>::value, "complex<floatexp> is a plain value");
static_assert(std::is_trivially_copyable<complex<softfloat>>::value, "complex<softfloat> is a plain value");
static_assert(sizeof(mat2<float>) == 16, "mat2<float> is four floats");
static_assert(sizeof(mat2<double>) == 32, "mat2<double> is four doubles");
static_assert(sizeof(mat2<floatexp>) == 32, "mat2<floatexp> is four floatexps");
static_assert(sizeof(mat2<softfloat>) == 32, "mat2<softfloat> is four softfloats");

// round an arbitrary-precision value into a number type, to nearest
template <typename T> T convert(const mpreal &m);

template <> inline float convert<float>(const mpreal &m)
{
  return mpfr_get_flt(m.mpfr_srcptr(), MPFR_RNDN);
}

template <> inline double convert<double>(const mpreal &m)
{
  return mpfr_get_d(m.mpfr_srcptr(), MPFR_RNDN);
}

template <> inline long double convert<long double>(const mpreal &m)
{
  return mpfr_get_ld(m.mpfr_srcptr(), MPFR_RNDN);
}

template <> inline floatexp convert<floatexp>(const mpreal &m)
{
  return floatexp(m);
}

// through floatexp, so 24 significant bits
template <> inline softfloat convert<softfloat>(const mpreal &m)
{
  return softfloat(floatexp(m));
}

template <> inline mpreal convert<mpreal>(const mpreal &m)
{
  return m;
}

// both parts
template <typename T> inline complex<T> convert(const complex<mpreal> &z)
{
  return complex<T>(convert<T>(z.x), convert<T>(z.y));
}

// called after saving a file; nothing to do
void syncfs();
