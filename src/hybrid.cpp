/*
 * Computes the reference orbits of a hybrid formula, one per starting phase, in arbitrary
 * precision and stores them rounded to a chosen number type. calculate_reference checks the
 * capacity, allocates the store and hands it to hybrid_references, which runs one orbit per phase
 * in parallel. Each orbit owns a reference_state, whose step reuses the same MPFR variables
 * throughout, so workers share no scratch numbers. Clearing the running flag ends the work early.
 */
#include "hybrid.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>

#include "parallel.h"

reference_state::reference_state(const complex<mpfr::mpreal> &c)
  : in_place(c.x.get_prec() == c.y.get_prec())
{
  const mpfr_prec_t prec = std::max(mpfr::mpreal::get_default_prec(), c.x.get_prec());
  for (mpfr::mpreal *v : { &C.x, &C.y, &Z.x, &Z.y, &W.x, &W.y, &S.x, &S.y, &R.x, &R.y, &t0, &t1, &t2, &t3 })
    v->set_prec(prec);
  if (in_place)
  {
    mpfr_set(C.x.mpfr_ptr(), c.x.mpfr_srcptr(), MPFR_RNDN); // exact: no narrower than c
    mpfr_set(C.y.mpfr_ptr(), c.y.mpfr_srcptr(), MPFR_RNDN);
  }
  else
  {
    C = c;
    Z = complex<mpfr::mpreal>();
  }
}

// Both squares and 2x go into temporaries before out.y is written, and out.x comes last, which
// lets out be a. For 3 + 2i they are 9, 4 and 6, giving 5 + 12i.
void reference_state::square(complex<mpfr::mpreal> &out, const complex<mpfr::mpreal> &a)
{
  const mpfr_rnd_t r = mpfr::mpreal::get_default_rnd();
  mpfr_sqr(t0.mpfr_ptr(), a.x.mpfr_srcptr(), r);
  mpfr_sqr(t1.mpfr_ptr(), a.y.mpfr_srcptr(), r);
  mpfr_mul_2ui(t2.mpfr_ptr(), a.x.mpfr_srcptr(), 1, r);
  mpfr_mul(out.y.mpfr_ptr(), t2.mpfr_srcptr(), a.y.mpfr_srcptr(), r);
  mpfr_sub(out.x.mpfr_ptr(), t0.mpfr_srcptr(), t1.mpfr_srcptr(), r);
}

// All four products are formed before either part of out is written, so an operand may be
// overwritten.
void reference_state::multiply(complex<mpfr::mpreal> &out, const complex<mpfr::mpreal> &a,
                               const complex<mpfr::mpreal> &b)
{
  const mpfr_rnd_t r = mpfr::mpreal::get_default_rnd();
  mpfr_mul(t0.mpfr_ptr(), a.x.mpfr_srcptr(), b.x.mpfr_srcptr(), r);
  mpfr_mul(t1.mpfr_ptr(), a.y.mpfr_srcptr(), b.y.mpfr_srcptr(), r);
  mpfr_mul(t2.mpfr_ptr(), a.x.mpfr_srcptr(), b.y.mpfr_srcptr(), r);
  mpfr_mul(t3.mpfr_ptr(), a.y.mpfr_srcptr(), b.x.mpfr_srcptr(), r);
  mpfr_sub(out.x.mpfr_ptr(), t0.mpfr_srcptr(), t1.mpfr_srcptr(), r);
  mpfr_add(out.y.mpfr_ptr(), t2.mpfr_srcptr(), t3.mpfr_srcptr(), r);
}

// The order of the products fixes the rounding, so a chain that differs from pow would change the
// orbit. Power 1 swaps W into R and the general loop squares W, hence the demand that a be W for
// those.
void reference_state::power(const complex<mpfr::mpreal> &a, std::uint64_t n)
{
  switch (n)
  {
    case 0:
      mpfr_set_ui(R.x.mpfr_ptr(), 1, MPFR_RNDN);
      mpfr_set_ui(R.y.mpfr_ptr(), 0, MPFR_RNDN);
      return;
    case 1: mpfr_swap(R.x.mpfr_ptr(), W.x.mpfr_ptr()); mpfr_swap(R.y.mpfr_ptr(), W.y.mpfr_ptr()); return;
    case 2: square(R, a); return;
    case 3: square(S, a); multiply(R, a, S); return;
    case 4: square(S, a); square(R, S); return;
    case 5: square(S, a); square(S, S); multiply(R, a, S); return;
    case 6: square(S, a); multiply(S, a, S); square(R, S); return;
    case 7: square(S, a); multiply(S, a, S); square(S, S); multiply(R, a, S); return;
    case 8: square(S, a); square(S, S); square(R, S); return;
    default: break;
  }
  // square and multiply, the accumulator S starting at 1
  mpfr_set_ui(S.x.mpfr_ptr(), 1, MPFR_RNDN);
  mpfr_set_ui(S.y.mpfr_ptr(), 0, MPFR_RNDN);
  // The loop stops at n = 1, leaving the top bit to the last product. For n = 13, S becomes a and
  // then a^5 while W reaches a^8, and R = a^13.
  while (n > 1)
  {
    if (n & 1) multiply(S, S, W);
    square(W, W);
    n >>= 1;
  }
  multiply(R, W, S);
}

void reference_state::step(const phybrid1 &H)
{
  if (! in_place)
  {
    Z = hybrid_plain(H, C, Z);
    return;
  }
  const mpfr_rnd_t r = mpfr::mpreal::get_default_rnd();
  const std::uint64_t n = hybrid_power(H.power);
  if (! (H.abs_x || H.abs_y || H.neg_x || H.neg_y) && n >= 2 && n <= 8)
    power(Z, n); // the chains only read their operand
  else
  {
    // folds and negations are exact
    mpfr_set(W.x.mpfr_ptr(), Z.x.mpfr_srcptr(), r);
    mpfr_set(W.y.mpfr_ptr(), Z.y.mpfr_srcptr(), r);
    // The fold must precede the negation: with both set, -3 becomes 3 and then -3, whereas the
    // reverse order would give 3.
    if (H.abs_x) mpfr_abs(W.x.mpfr_ptr(), W.x.mpfr_srcptr(), r);
    if (H.abs_y) mpfr_abs(W.y.mpfr_ptr(), W.y.mpfr_srcptr(), r);
    if (H.neg_x) mpfr_neg(W.x.mpfr_ptr(), W.x.mpfr_srcptr(), r);
    if (H.neg_y) mpfr_neg(W.y.mpfr_ptr(), W.y.mpfr_srcptr(), r);
    power(W, n);
  }
  mpfr_add(Z.x.mpfr_ptr(), R.x.mpfr_srcptr(), C.x.mpfr_srcptr(), r);
  mpfr_add(Z.y.mpfr_ptr(), R.y.mpfr_srcptr(), C.y.mpfr_srcptr(), r);
}

// Returns false before starting when the store has too few orbits or slots. Each worker writes
// only its own orbit and progress entry, so progress must have one entry per phase.
template <typename t>
bool hybrid_references(std::vector<std::vector<complex<t>>> &Zp, const phybrid &H, count_t MaxRefIters,
                       const complex<mpfr::mpreal> &C, std::atomic<progress_t> *progress,
                       const std::atomic<bool> *running)
{
  const count_t P = count_t(H.per.size());
  if (count_t(Zp.size()) < P) return false;
  for (count_t p = 0; p < P; ++p)
    if (count_t(Zp[std::size_t(p)].size()) < MaxRefIters) return false;
  return parallel1d(hardware_threads(), 0, P, 1, running, [&](count_t p)
  {
    std::vector<complex<t>> &orbit = Zp[std::size_t(p)];
    const count_t M = hybrid_reference(orbit.data(), H, p, MaxRefIters, C,
                                       progress ? progress + p : nullptr, running);
    // An escaped value at index M is cut off here: an orbit escaping at index 5 keeps entries 0 to
    // 4.
    orbit.resize(std::size_t(M)); // shrinking keeps the storage
  });
}

// A period of 100 needs 101 slots, for entries 0 to 100. The largest count is returned unchanged
// because adding one would overflow.
count_t reference_capacity(const param &par)
{
  if (par.p.algorithm.lock_maximum_reference_iterations_to_period && par.p.reference.period > 0)
  {
    if (par.p.reference.period == std::numeric_limits<count_t>::max()) return par.p.reference.period;
    return par.p.reference.period + 1;
  }
  return par.p.bailout.maximum_reference_iterations;
}

// Arguments below 1 are raised to 1 to avoid dividing by zero. With a limit of 1600000 bytes,
// 16-byte elements and 2 phases, the result is 50000 per orbit.
count_t reference_capacity_limit(count_t phases, std::size_t element_bytes)
{
  if (phases < 1) phases = 1;
  if (element_bytes < 1) element_bytes = 1;
  return count_t(memory_limit_bytes() / (unsigned long long) element_bytes / (unsigned long long) phases);
}

std::string reference_capacity_error(const param &par, std::size_t element_bytes)
{
  const count_t capacity = reference_capacity(par);
  const count_t phases = count_t(par.p.formula.per.size());
  std::ostringstream s;
  s.imbue(std::locale::classic());
  if (phases < 1)
    s << "the formula has no phases";
  else if (capacity < 2)
    s << "reference orbit capacity " << capacity << " is below 2";
  else if (capacity > reference_capacity_limit(phases, element_bytes))
    s << "reference orbit capacity " << capacity << " is too large to allocate ("
      << phases << " phase" << (phases == 1 ? "" : "s") << " of " << element_bytes << "-byte values)";
  return s.str();
}

void report_store_error(std::string *error, const char *who, const std::string &message)
{
  if (error)
    *error = message;
  else
  {
    // one write, so that concurrent reports do not interleave
    const std::string line = std::string(who) + ": " + message + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

namespace
{
  void report(std::string *error, const std::string &message)
  {
    report_store_error(error, "calculate_reference", message);
  }
}

template <typename T>
bool calculate_reference(std::vector<std::vector<complex<T>>> &Z, const param &par,
                         std::atomic<progress_t> *progress, const std::atomic<bool> *running,
                         std::string *error)
{
  // Swapping with an empty vector releases the old orbits, where clear could keep their storage,
  // before the new ones are allocated.
  std::vector<std::vector<complex<T>>>().swap(Z);
  const std::string reason = reference_capacity_error(par, sizeof(complex<T>));
  if (! reason.empty())
  {
    report(error, reason);
    return false;
  }
  const count_t capacity = reference_capacity(par);
  const count_t phases = count_t(par.p.formula.per.size());
  try
  {
    Z.resize(std::size_t(phases));
    for (auto &orbit : Z) orbit.resize(std::size_t(capacity));
  }
  catch (const std::exception &e)
  {
    // Gives back the orbits that were allocated before the failure, so the caller gets an empty
    // store.
    std::vector<std::vector<complex<T>>>().swap(Z);
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << "reference orbit capacity " << capacity << " could not be allocated (" << e.what() << ")";
    report(error, s.str());
    return false;
  }
  const bool ok = hybrid_references(Z, par.p.formula, capacity, par.reference, progress, running);
  // A stop is not an error: it returns false without a message, even if the orbits were finished.
  const bool still = keep_running(running);
  if (! ok && still) report(error, "reference orbit computation failed");
  return ok && still;
}

// The template bodies are in this source file, so other sources can link only to the types
// instantiated here.
#define QX_INSTANCE(T) \
  template bool hybrid_references<T>(std::vector<std::vector<complex<T>>> &, const phybrid &, count_t, \
    const complex<mpfr::mpreal> &, std::atomic<progress_t> *, const std::atomic<bool> *); \
  template bool calculate_reference<T>(std::vector<std::vector<complex<T>>> &, const param &, \
    std::atomic<progress_t> *, const std::atomic<bool> *, std::string *);
QX_FOR_EACH_NUMBER_TYPE(QX_INSTANCE)
#undef QX_INSTANCE
