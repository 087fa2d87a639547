// Process-wide stores of reference orbits and BLA tables, one per number type,
// and the dispatch over number_type.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "types.h"
#include "complex.h"
#include "param.h"
#include "bla.h"
#include "hybrid.h"

// reference orbits, [phase][i]
extern std::vector<std::vector<complex<float>>> Zf;
extern std::vector<std::vector<complex<double>>> Zd;
extern std::vector<std::vector<complex<long double>>> Zld;
extern std::vector<std::vector<complex<floatexp>>> Zfe;
extern std::vector<std::vector<complex<softfloat>>> Zsf;

// BLA tables, one per phase
extern std::vector<blasR2<float>> Bf;
extern std::vector<blasR2<double>> Bd;
extern std::vector<blasR2<long double>> Bld;
extern std::vector<blasR2<floatexp>> Bfe;
extern std::vector<blasR2<softfloat>> Bsf;

// Calls f(Z, B) with the reference and BLA stores of nt and returns what it
// returns; fallback for a type without a store.
template <typename R, typename F> R with_stores(number_type nt, R fallback, F &&f)
{
  switch (nt)
  {
    case nt_float: return f(Zf, Bf);
    case nt_double: return f(Zd, Bd);
    case nt_longdouble: return f(Zld, Bld);
    case nt_floatexp: return f(Zfe, Bfe);
    case nt_softfloat: return f(Zsf, Bsf);
    default: return fallback;
  }
}

// type of the current reference store (nt_none: none is current)
extern std::atomic<number_type> nt_ref;
// type of the BLA tables last built
extern std::atomic<number_type> nt_bla;
// set when a Newton result was adopted, until the next reference decision
extern std::atomic<bool> just_did_newton;

// empties the reference stores and sets nt_ref to nt_none
void delete_ref();
// empties the BLA stores and sets nt_bla to nt_none
void delete_bla();

// Computes the reference orbits of par into the store of nt (after emptying
// every store). True when computed to the end; false when stopped, for a type
// without a store, or when rejected (message to *error, or stderr if null).
bool calculate_reference(number_type nt, const param &par, std::atomic<progress_t> *progress,
                         const std::atomic<bool> *running, std::string *error = nullptr);

// Builds the BLA tables of nt from its reference store (after emptying every
// BLA store); progress points at one slot per phase. The store then holds one
// table per phase. False when stopped, for a type without a store, when the
// reference store lacks a phase's orbit, or on allocation failure.
bool calculate_bla(number_type nt, const param &par, std::atomic<progress_t> *progress,
                   const std::atomic<bool> *running, std::string *error = nullptr);

// Moves the reference point to the view centre (0 while zoom < 1000) and
// empties the reference stores.
void set_reference_to_image_center(param &par);

// number of orbits in the reference store of nt (0 for nt_none)
count_t reference_orbit_count(number_type nt);
// stored length of orbit phase of nt (0 when there is no such orbit)
count_t reference_orbit_length(number_type nt, count_t phase);
