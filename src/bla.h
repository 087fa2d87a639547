// Bilinear approximation steps and tables: skip l perturbation iterations
// with z := A z + B c while |z|^2 < r2.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "types.h"
#include "floatexp.h"
#include "softfloat.h"
#include "complex.h"
#include "dual.h"
#include "matrix.h"
#include "param.h"

// One step. The layout is copied byte for byte to devices: kept in step
// with struct blaR2 in cl-pre.cl.
template <typename T>
struct blaR2
{
  mat2<T> A;
  mat2<T> B;
  T r2;
  count_t l;
};

template <>
struct blaR2<float>
{
  mat2<float> A;
  mat2<float> B;
  float r2;
  std::int32_t pad; // always zero
  count_t l;
};

static_assert(sizeof(blaR2<float>) == 48, "blaR2<float> layout");
static_assert(offsetof(blaR2<float>, B) == 16, "blaR2<float> layout");
static_assert(offsetof(blaR2<float>, r2) == 32, "blaR2<float> layout");
static_assert(offsetof(blaR2<float>, pad) == 36, "blaR2<float> layout");
static_assert(offsetof(blaR2<float>, l) == 40, "blaR2<float> layout");
static_assert(sizeof(blaR2<double>) == 80, "blaR2<double> layout");
static_assert(offsetof(blaR2<double>, B) == 32, "blaR2<double> layout");
static_assert(offsetof(blaR2<double>, r2) == 64, "blaR2<double> layout");
static_assert(offsetof(blaR2<double>, l) == 72, "blaR2<double> layout");
static_assert(sizeof(blaR2<floatexp>) == 80, "blaR2<floatexp> layout");
static_assert(offsetof(blaR2<floatexp>, B) == 32, "blaR2<floatexp> layout");
static_assert(offsetof(blaR2<floatexp>, r2) == 64, "blaR2<floatexp> layout");
static_assert(offsetof(blaR2<floatexp>, l) == 72, "blaR2<floatexp> layout");
static_assert(sizeof(blaR2<softfloat>) == 80, "blaR2<softfloat> layout");
static_assert(offsetof(blaR2<softfloat>, B) == 32, "blaR2<softfloat> layout");
static_assert(offsetof(blaR2<softfloat>, r2) == 64, "blaR2<softfloat> layout");
static_assert(offsetof(blaR2<softfloat>, l) == 72, "blaR2<softfloat> layout");

// A step with every byte (padding included) set before the fields are filled.
template <typename T>
blaR2<T> make_blaR2(const mat2<T> &A, const mat2<T> &B, const T &r2, count_t l)
{
  blaR2<T> s{};
  s.A = A;
  s.B = B;
  s.r2 = r2;
  s.l = l;
  return s;
}

// The BLA table of one formula phase.
template <typename T>
struct blasR2
{
  count_t M = 0; // index of the orbit's last stored value
  count_t L = 0; // number of levels
  std::vector<std::vector<blaR2<T>>> b;

  blasR2() = default;
  // Builds the table of orbit Z of the given phase; *ok (when given) becomes
  // false when a pool could not run.
  blasR2(const std::vector<complex<T>> &Z, const phybrid &H, count_t phase, const T &h, const T &k,
         const T &epsL, std::atomic<progress_t> *progress, const std::atomic<bool> *running,
         bool *ok = nullptr);

  // The longest valid step starting at reference iteration m for a
  // difference of squared magnitude z2, or null. Kept in step with
  // lookup_bla in cl-pre.cl.
  const blaR2<T> *lookup(count_t m, const T &z2) const
  {
    if (m <= 0 || m >= M) return nullptr;
    const blaR2<T> *result = nullptr;
    count_t ix = m - 1;
    for (count_t level = 0; level < L; ++level)
    {
      const std::vector<blaR2<T>> &row = b[std::size_t(level)];
      if (std::size_t(ix) >= row.size()) break;
      const blaR2<T> &e = row[std::size_t(ix)];
      if (m == (ix << level) + 1 && z2 < e.r2)
        result = &e;
      else
        break;
      ix >>= 1;
    }
    return result;
  }
};

// Number of levels of a table whose orbit's last index is M.
count_t bla_levels(count_t M);

// The single step at reference value Z for phase H; h is the pixel precision,
// k the pixel spacing, L the precision factor 2^24.
template <typename T>
blaR2<T> hybrid_bla(const phybrid1 &H, const T &h, const T &k, const T &L, const complex<T> &Z);

// Fills level 0 of the table; false when the pool could not run.
template <typename T>
bool blas_init1(blasR2<T> &t, const phybrid &H, count_t phase, const std::vector<complex<T>> &Z,
                const T &h, const T &k, const T &L, std::atomic<progress_t> *progress,
                const std::atomic<bool> *running);

// Appends one table per phase of H built from Z[phase]. A phase without an
// orbit in Z, or whose table could not be allocated (*out_of_memory is then
// set), gets an empty table and the result is false. Returns the running flag
// afterwards, false also when a pool failed.
template <typename T>
bool hybrid_blas(std::vector<blasR2<T>> &B, const std::vector<std::vector<complex<T>>> &Z, const phybrid &H,
                 const T &h, const T &k, const T &L, std::atomic<progress_t> *progress,
                 const std::atomic<bool> *running, bool *out_of_memory = nullptr);
