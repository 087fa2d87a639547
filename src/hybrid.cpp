#include "hybrid.h"

#include <cstdio>
#include <limits>
#include <new>
#include <sstream>
#include <stdexcept>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

#include "parallel.h"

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
    orbit.resize(std::size_t(M)); // shrinking keeps the storage
  });
}

count_t reference_capacity(const param &par)
{
  if (par.p.algorithm.lock_maximum_reference_iterations_to_period && par.p.reference.period > 0)
  {
    if (par.p.reference.period == std::numeric_limits<count_t>::max()) return par.p.reference.period;
    return par.p.reference.period + 1;
  }
  return par.p.bailout.maximum_reference_iterations;
}

unsigned long long memory_limit_bytes()
{
  unsigned long long bytes = std::numeric_limits<std::ptrdiff_t>::max();
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0)
  {
    const unsigned long long physical = (unsigned long long) pages * (unsigned long long) page;
    if (physical < bytes) bytes = physical;
  }
#endif
  return bytes;
}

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

namespace
{
  void report(std::string *error, const std::string &message)
  {
    if (error)
      *error = message;
    else
    {
      const std::string line = "calculate_reference: " + message + "\n";
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    }
  }
}

template <typename T>
bool calculate_reference(std::vector<std::vector<complex<T>>> &Z, const param &par,
                         std::atomic<progress_t> *progress, const std::atomic<bool> *running,
                         std::string *error)
{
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
    std::vector<std::vector<complex<T>>>().swap(Z);
    std::ostringstream s;
    s.imbue(std::locale::classic());
    s << "reference orbit capacity " << capacity << " could not be allocated (" << e.what() << ")";
    report(error, s.str());
    return false;
  }
  const bool ok = hybrid_references(Z, par.p.formula, capacity, par.reference, progress, running);
  const bool still = ! running || running->load();
  if (! ok && still) report(error, "reference orbit computation failed");
  return ok && still;
}

#define QX_INSTANCE(T) \
  template bool hybrid_references<T>(std::vector<std::vector<complex<T>>> &, const phybrid &, count_t, \
    const complex<mpfr::mpreal> &, std::atomic<progress_t> *, const std::atomic<bool> *); \
  template bool calculate_reference<T>(std::vector<std::vector<complex<T>>> &, const param &, \
    std::atomic<progress_t> *, const std::atomic<bool> *, std::string *);
QX_FOR_EACH_NUMBER_TYPE(QX_INSTANCE)
#undef QX_INSTANCE
