// Hybrid formula steps: the plain step, reference orbits in arbitrary
// precision, and the perturbed step.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <mpreal.h>

#include "types.h"
#include "floatexp.h"
#include "softfloat.h"
#include "complex.h"
#include "dual.h"
#include "param.h"
#include "parallel.h"

// exponent used for a formula power; powers of 0 or below act as power 0
inline std::uint64_t hybrid_power(int power)
{
  return power > 0 ? std::uint64_t(power) : 0;
}

// One plain step of phase H: fold, negate, raise to the power, add C.
template <typename T>
complex<T> hybrid_plain(const phybrid1 &H, const complex<T> &C, const complex<T> &Z)
{
  using std::abs;
  complex<T> W(Z);
  if (H.abs_x) W.x = abs(W.x);
  if (H.abs_y) W.y = abs(W.y);
  if (H.neg_x) W.x = -W.x;
  if (H.neg_y) W.y = -W.y;
  return pow(W, hybrid_power(H.power)) + C;
}

// Z := hybrid_plain(H, C, Z) on arbitrary-precision variables allocated once
// and operated on in place: the same operations, in the same precision and
// rounding, as the value-returning step (which it falls back to when the
// parts of C differ in precision).
class reference_state
{
public:
  // Z starts at 0; variables at the larger of C's and the default precision
  explicit reference_state(const complex<mpfr::mpreal> &C);
  void step(const phybrid1 &H);
  const complex<mpfr::mpreal> &value() const { return Z; }

private:
  complex<mpfr::mpreal> C, Z, W, S, R;
  mpfr::mpreal t0, t1, t2, t3;
  bool in_place;

  // out := a^2 and out := a b; out may be a or b
  void square(complex<mpfr::mpreal> &out, const complex<mpfr::mpreal> &a);
  void multiply(complex<mpfr::mpreal> &out, const complex<mpfr::mpreal> &a, const complex<mpfr::mpreal> &b);
  // R := a^n by the chains of pow; a is W or, for 2 <= n <= 8, any value
  // (W is used up)
  void power(const complex<mpfr::mpreal> &a, std::uint64_t n);
};

// One reference orbit of the formula started at the given phase. Fills
// Zp[0 .. M] and returns the orbit length M (at most MaxRefIters); the slot at
// index M, when written, holds the value that failed the escape test.
template <typename t>
count_t hybrid_reference(complex<t> *Zp, const phybrid &H, count_t phase, count_t MaxRefIters,
                         const complex<mpfr::mpreal> &C, std::atomic<progress_t> *progress,
                         const std::atomic<bool> *running)
{
  const count_t P = count_t(H.per.size());
  if (P <= 0) return 0;
  const t limit(1e10);
  reference_state state(C);
  const float total = float(MaxRefIters);
  for (count_t i = 0; i < MaxRefIters; ++i)
  {
    const complex<mpfr::mpreal> &Z = state.value();
    const complex<t> z(convert<t>(Z.x), convert<t>(Z.y));
    Zp[i] = z;
    const t z2 = z.x * z.x + z.y * z.y;
    if (! (z2 < limit))
    {
      // an orbit that escaped is complete
      if (progress) progress->store(1.0f, std::memory_order_relaxed);
      return i;
    }
    if (! keep_running(running)) return i;
    state.step(H.per[std::size_t((phase + i) % P)]);
    if (progress) progress->store(float(i + 1) / total, std::memory_order_relaxed);
  }
  return MaxRefIters;
}

// Entry 1 of the orbit of the given phase, rounded to t as hybrid_reference
// rounds it. An orbit that ends after entry 0 (the reference escaped at
// once) does not store it; the renderers then take it from here.
template <typename t>
complex<t> hybrid_reference_entry1(const phybrid &H, count_t phase, const complex<mpfr::mpreal> &C)
{
  const count_t P = count_t(H.per.size());
  reference_state state(C);
  if (P > 0) state.step(H.per[std::size_t(phase % P)]);
  return complex<t>(convert<t>(state.value().x), convert<t>(state.value().y));
}

// Orbits of all phases, one pool worker per phase. Every orbit must hold
// MaxRefIters slots; each is cut to its length afterwards. Returns false when
// a worker failed.
template <typename t>
bool hybrid_references(std::vector<std::vector<complex<t>>> &Zp, const phybrid &H, count_t MaxRefIters,
                       const complex<mpfr::mpreal> &C, std::atomic<progress_t> *progress,
                       const std::atomic<bool> *running);

// Largest permitted orbit capacity for a store of P phases of element size
// bytes (bounded by addressable and physical memory).
count_t reference_capacity_limit(count_t phases, std::size_t element_bytes);

// Capacity of the orbits for par: maximum_reference_iterations, or the period
// plus one when locked to a known period.
count_t reference_capacity(const param &par);

// Empty when the orbits of par can be stored with elements of element_bytes,
// else a message saying why not.
std::string reference_capacity_error(const param &par, std::size_t element_bytes);

// Why a reference or BLA computation failed: the message goes to *error,
// or without one to stderr as "who: message" and a newline.
void report_store_error(std::string *error, const char *who, const std::string &message);

// Sizes the store (one orbit per phase), computes the orbits, returns true
// unless stopped or failed. A capacity below 2 or too large to allocate is
// rejected: the result is false, the store is left empty and the message goes
// to *error (or to stderr when error is null).
template <typename T>
bool calculate_reference(std::vector<std::vector<complex<T>>> &Z, const param &par,
                         std::atomic<progress_t> *progress, const std::atomic<bool> *running,
                         std::string *error = nullptr);

// A phase whose power is fixed when compiling, with the folds and negations
// of a given phase or (Folds false) with none.
template <int Power, bool Folds> struct fixed_phase;

template <int Power> struct fixed_phase<Power, false>
{
  static constexpr int power = Power;
  static constexpr bool abs_x = false, abs_y = false, neg_x = false, neg_y = false;
  explicit fixed_phase(const phybrid1 &) { }
  static bool fits(const phybrid1 &H) { return H.power == Power && ! (H.abs_x || H.abs_y || H.neg_x || H.neg_y); }
};

template <int Power> struct fixed_phase<Power, true>
{
  static constexpr int power = Power;
  bool abs_x, abs_y, neg_x, neg_y;
  explicit fixed_phase(const phybrid1 &H) : abs_x(H.abs_x), abs_y(H.abs_y), neg_x(H.neg_x), neg_y(H.neg_y) { }
  static bool fits(const phybrid1 &H) { return H.power == Power; }
};

namespace hybrid_detail
{
// x times one, for the types where that is x itself for every value
// (infinities, NaNs and signed zeros included)
template <typename T> inline T times_one(const T &x, const T &one)
{
  if constexpr (std::is_same<T, softfloat>::value)
    return x * one;
  else
    return (void) one, x;
}

// one times x, likewise
template <typename T> inline T one_times(const T &one, const T &x)
{
  if constexpr (std::is_same<T, softfloat>::value)
    return one * x;
  else
    return (void) one, x;
}

// x times zero, and zero plus x: for floatexp their results without the
// renormalisation, which leaves a zero, NaN or (after the sum) any value as
// it is
template <typename T> inline T times_zero(const T &x, const T &zero)
{
  if constexpr (std::is_same<T, floatexp>::value)
    return (void) zero, floatexp::raw(x.val * 0.0f, floatexp::EXP_MIN);
  else
    return x * zero;
}

// for softfloat a sum with a zero operand is the other operand, unless that
// is a NaN; a product of a finite value and zero is a zero
template <typename T> inline T zero_plus_value(const T &zero, const T &x)
{
  if constexpr (std::is_same<T, floatexp>::value)
    return (void) zero, floatexp::raw(x.val + 0.0f, x.exp);
  else if constexpr (std::is_same<T, softfloat>::value)
    return isnan(x) ? zero + x : x;
  else
    return zero + x;
}

// x - y 0 and y 0 + x: for floatexp, when y 0 is a zero, the sum of the
// mantissas at x's exponent, which is what the general sum comes to then
template <typename T> inline T minus_times_zero(const T &x, const T &y, const T &zero)
{
  if constexpr (std::is_same<T, floatexp>::value)
  {
    const float p = y.val * 0.0f;
    if (p == 0.0f) return floatexp::raw(x.val - p, x.exp);
  }
  if constexpr (std::is_same<T, softfloat>::value)
  {
    if (isfinite(y) && ! isnan(x))
    {
      const softfloat q = -times_zero(y, zero);
      return (biased_exponent(x) | x.m) == 0 ? q : x;
    }
  }
  return x - times_zero(y, zero);
}

template <typename T> inline T times_zero_plus(const T &y, const T &zero, const T &x)
{
  if constexpr (std::is_same<T, floatexp>::value)
  {
    const float p = y.val * 0.0f;
    if (p == 0.0f) return floatexp::raw(p + x.val, x.exp);
  }
  if constexpr (std::is_same<T, softfloat>::value)
  {
    if (isfinite(y) && ! isnan(x)) return (void) zero, x;
  }
  return times_zero(y, zero) + x;
}

// (1 + 0i) b for a plain b, as a complex dual with zero derivatives: the
// products of the generic multiplication, each formed once
template <int D, typename T> inline complex<dual<D, T>> unit_times(const complex<T> &b)
{
  const T one(1), zero(0);
  const T zx = times_zero(b.x, zero), zy = times_zero(b.y, zero);
  const T rx = one_times(one, b.x) - zy, ry = one_times(one, b.y) + zx;
  const T dx = zx - zy, dy = zy + zx;
  complex<dual<D, T>> r{ dual<D, T>(typename dual<D, T>::no_init()), dual<D, T>(typename dual<D, T>::no_init()) };
  r.x.x = rx;
  r.y.x = ry;
  for (int k = 0; k < D; ++k)
  {
    r.x.dx[k] = dx;
    r.y.dx[k] = dy;
  }
  return r;
}

// a (1 + 0i) for a complex dual a
template <int D, typename T> inline complex<dual<D, T>> times_unit(const complex<dual<D, T>> &a)
{
  const T one(1), zero(0);
  complex<dual<D, T>> r{ dual<D, T>(typename dual<D, T>::no_init()), dual<D, T>(typename dual<D, T>::no_init()) };
  r.x.x = minus_times_zero(times_one(a.x.x, one), a.y.x, zero);
  r.y.x = times_zero_plus(a.x.x, zero, times_one(a.y.x, one));
  for (int k = 0; k < D; ++k)
  {
    r.x.dx[k] = minus_times_zero(times_one(a.x.dx[k], one), a.y.dx[k], zero);
    r.y.dx[k] = times_zero_plus(a.x.dx[k], zero, times_one(a.y.dx[k], one));
  }
  return r;
}

// 0 + a, part by part
template <int D, typename T> inline complex<dual<D, T>> zero_plus(const complex<dual<D, T>> &a)
{
  const T zero(0);
  complex<dual<D, T>> r(a);
  r.x.x = zero_plus_value(zero, a.x.x);
  r.y.x = zero_plus_value(zero, a.y.x);
  for (int k = 0; k < D; ++k)
  {
    r.x.dx[k] = zero_plus_value(zero, a.x.dx[k]);
    r.y.dx[k] = zero_plus_value(zero, a.y.dx[k]);
  }
  return r;
}
} // namespace hybrid_detail

// Terms of the power difference sum between two reads of the stop flag: a
// term costs two powers, so a step of a high power is stopped within it.
constexpr int perturb_poll_terms = 64;

// S += W^i B^(p-1-i) for i0 <= i < i1, each power formed on its own; with
// Poll the stop flag is read every perturb_poll_terms terms (a relaxed load:
// only the owner clears it, and a stopped step's result is thrown away) and
// false is returned when it was found cleared
template <bool Poll, typename T, int D>
inline __attribute__((always_inline)) bool add_power_terms(complex<dual<D, T>> &S, int i0, int i1, int p, const complex<dual<D, T>> &W,
                                                           const complex<T> &B, const std::atomic<bool> *running)
{
  for (int i = i0; i < i1; ++i)
  {
    if (Poll && i % perturb_poll_terms == perturb_poll_terms - 1 && ! running->load(std::memory_order_relaxed)) return false;
    S = S + pow(W, std::uint64_t(i)) * pow(B, std::uint64_t(p - 1 - i));
  }
  return true;
}

// The sum over i < p of W^i B^(p-1-i), starting from zero, with the generic
// pow and products. For p >= 2 in floatexp and softfloat the first and last
// terms, (1 + 0i) B^(p-1) and W^(p-1) (1 + 0i), are formed by the same
// operations less those that are exact identities (products with one) or
// repeats; for the machine types the compiler drops those itself. Above
// perturb_poll_terms terms a stop request ends the sum early with a partial
// result.
template <typename T, int D>
inline __attribute__((always_inline)) complex<dual<D, T>> power_difference_sum(int p, const complex<dual<D, T>> &W, const complex<T> &B,
                                                                               const std::atomic<bool> *running)
{
  using namespace hybrid_detail;
  typedef complex<dual<D, T>> C;
  const bool poll = running && p > perturb_poll_terms;
  if (p < 2 || std::is_floating_point<T>::value)
  {
    C S(dual<D, T>(0), dual<D, T>(0));
    if (poll)
      add_power_terms<true>(S, 0, p, p, W, B, running);
    else
      add_power_terms<false>(S, 0, p, p, W, B, running);
    return S;
  }
  C S = zero_plus(unit_times<D>(pow(B, std::uint64_t(p - 1))));
  if (poll)
  {
    if (! add_power_terms<true>(S, 1, p - 1, p, W, B, running)) return S;
  }
  else
    add_power_terms<false>(S, 1, p - 1, p, W, B, running);
  return S + times_unit(pow(W, std::uint64_t(p - 1)));
}

// One perturbed step: f(Z + z) - f(Z) + c, for phase H with reference value Z,
// parameter difference c and current difference z. The folds act on the
// difference through diffabs and the power difference is factored as
// (W - B) sum W^i B^(p-1-i), so no two large values are subtracted.
// H is a phybrid1 or a fixed_phase (anything with its fields), so that a
// phase known when compiling gets this very arithmetic without the branches.
// With a running flag a high power's step reads it as it goes; the result
// of a step during which it was cleared is meaningless.
template <typename Phase, typename T, typename t>
complex<t> hybrid_perturb(const Phase &H, const complex<T> &Z, const complex<t> &c, const complex<t> &z,
                          const std::atomic<bool> *running = nullptr)
{
  using std::abs;
  complex<t> W(z);
  W.x.x = Z.x + z.x.x;
  W.y.x = Z.y + z.y.x;
  complex<T> B(Z);
  t x(z.x), y(z.y);
  if (H.abs_x)
  {
    x = diffabs(Z.x, x);
    W.x = abs(W.x);
    B.x = abs(B.x);
  }
  if (H.abs_y)
  {
    y = diffabs(Z.y, y);
    W.y = abs(W.y);
    B.y = abs(B.y);
  }
  if (H.neg_x)
  {
    x = -x;
    W.x = -W.x;
    B.x = -B.x;
  }
  if (H.neg_y)
  {
    y = -y;
    W.y = -W.y;
    B.y = -B.y;
  }
  const complex<t> Pd(x, y);
  return Pd * power_difference_sum(H.power, W, B, running) + c;
}
