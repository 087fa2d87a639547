/*
 * Keeps the process-wide reference orbits and BLA tables, one pair of stores per number type, and
 * empties, fills and measures them. A calculation first empties its kind of store for all number
 * types, then with_stores hands the pair for nt to a generic lambda, so one body serves all five
 * types. calculate_bla reads the orbits that calculate_reference left in the store of the same nt,
 * so that call has to come first.
 */
#include "engine.h"

#include <cstdio>
#include <new>

#include "view.h"

std::vector<std::vector<complex<float>>> Zf;
std::vector<std::vector<complex<double>>> Zd;
std::vector<std::vector<complex<long double>>> Zld;
std::vector<std::vector<complex<floatexp>>> Zfe;
std::vector<std::vector<complex<softfloat>>> Zsf;

std::vector<blasR2<float>> Bf;
std::vector<blasR2<double>> Bd;
std::vector<blasR2<long double>> Bld;
std::vector<blasR2<floatexp>> Bfe;
std::vector<blasR2<softfloat>> Bsf;

std::atomic<number_type> nt_ref{nt_none};
std::atomic<number_type> nt_bla{nt_none};
std::atomic<bool> just_did_newton{false};

namespace
{
  // Swapping with an empty temporary gives the memory back; clear() would keep the capacity.
  template <typename S> void release(S &store) { S().swap(store); }

  template <typename T> T from_floatexp(const floatexp &v) { return T(v); }

  void report(std::string *error, const std::string &message)
  {
    report_store_error(error, "calculate_bla", message);
  }

  template <typename T>
  bool blas_of(std::vector<blasR2<T>> &B, const std::vector<std::vector<complex<T>>> &Z, const param &par,
               const floatexp &h, const floatexp &k, const floatexp &precision,
               std::atomic<progress_t> *progress, const std::atomic<bool> *running, std::string *error)
  {
    bool oom = false;
    const count_t P = count_t(par.p.formula.per.size());
    const bool ok = hybrid_blas(B, Z, par.p.formula, from_floatexp<T>(h), from_floatexp<T>(k),
                                from_floatexp<T>(precision), progress, running, &oom);
    // The messages do not change the result. Lack of memory is reported ahead of too few orbits
    // (fewer than the formula has phases), and any other failure returns false without a message
    // from here.
    if (oom)
      report(error, "not enough memory for the BLA tables");
    else if (count_t(Z.size()) < P)
      report(error, "the reference orbits do not cover every formula phase");
    return ok;
  }
}

void delete_ref()
{
  release(Zf);
  release(Zd);
  release(Zld);
  release(Zfe);
  release(Zsf);
  nt_ref = nt_none;
}

void delete_bla()
{
  release(Bf);
  release(Bd);
  release(Bld);
  release(Bfe);
  release(Bsf);
  nt_bla = nt_none;
}

bool calculate_reference(number_type nt, const param &par, std::atomic<progress_t> *progress,
                         const std::atomic<bool> *running, std::string *error)
{
  delete_ref();
  // The inner call passes a store first, so it picks another overload and does not recurse.
  return with_stores(nt, false, [&](auto &Z, auto &)
                     { return calculate_reference(Z, par, progress, running, error); });
}

bool calculate_bla(number_type nt, const param &par, std::atomic<progress_t> *progress,
                   const std::atomic<bool> *running, std::string *error)
{
  delete_bla();
  // Tested after delete_bla, so a refusal leaves no old tables behind.
  if (! rendered_size(par).ok)
  {
    report(error, "image subsampling below 1");
    return false;
  }
  const floatexp k = pixel_spacing_bla(par);
  const floatexp h = pixel_precision_bla(par);
  const floatexp precision(16777216.0);
  return with_stores(nt, false, [&](auto &Z, auto &B)
                     { return blas_of(B, Z, par, h, k, precision, progress, running, error); });
}

void set_reference_to_image_center(param &par)
{
  const mpfr_prec_t px = par.center.x.get_prec(), py = par.center.y.get_prec();
  par.reference.x.set_prec(px, MPFR_RNDN);
  par.reference.y.set_prec(py, MPFR_RNDN);
  // Below zoom 1000 the reference is the origin, not the centre: 999 gives 0, 1000 gives the
  // centre.
  if (par.zoom < floatexp(1000))
  {
    par.reference.x = mpfr::mpreal(0, px);
    par.reference.y = mpfr::mpreal(0, py);
  }
  else
  {
    par.reference.x = par.center.x;
    par.reference.y = par.center.y;
  }
  // The stored orbits belong to the previous reference point, so calculate_reference must run
  // again.
  delete_ref();
}

count_t reference_orbit_count(number_type nt)
{
  return with_stores(nt, count_t(0), [](const auto &Z, const auto &) { return count_t(Z.size()); });
}

count_t reference_orbit_length(number_type nt, count_t phase)
{
  return with_stores(nt, count_t(0), [&](const auto &Z, const auto &)
  {
    // The sign is tested before the cast, as -1 would turn into a huge index.
    if (phase < 0 || phase >= count_t(Z.size())) return count_t(0);
    return count_t(Z[std::size_t(phase)].size());
  });
}
