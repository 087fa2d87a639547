// Newton zooming: the period of the nucleus inside a disc, its exact
// position by Newton's method, its size and skew, and the job that chains
// them into a new view.
#pragma once

#include <atomic>
#include <vector>

#include <mpreal.h>

#include "types.h"
#include "floatexp.h"
#include "complex.h"
#include "matrix.h"
#include "param.h"

// The lowest iteration count at which the linear estimate of the zero of
// the iterate lies inside the disc of radius s about c0 (an offset from the
// reference point), measured through the inverse of the view transform K.
// Iterates c0 by perturbation in floatexp against the orbits Zp. Returns 0
// when nothing was found within Iterations, when the disc centre escaped,
// when the orbits ran out, when the Jacobian was singular, or when stopped.
template <typename t>
count_t hybrid_period(const phybrid &H, const std::vector<std::vector<complex<t>>> &Zp,
                      const complex<floatexp> &c0, count_t Iterations, const floatexp &s,
                      const mat2<double> &K, std::atomic<progress_t> *progress,
                      const std::atomic<bool> *running);

// Newton's method for the nucleus of the given period, moving C0 in place
// (at C0's own precision). progress[0]: steps done over the estimated step
// count; progress[1]: iterations of the current step. True when converged.
bool hybrid_center(const phybrid &h, complex<mpfr::mpreal> &C0, count_t period,
                   std::atomic<progress_t> *progress, const std::atomic<bool> *running);

// Size s and skew K of the nucleus C0 of the given period. False when
// stopped, leaving s and K untouched.
bool hybrid_size(floatexp &s, mat2<double> &K, const phybrid &h, const complex<mpfr::mpreal> &C0,
                 count_t period, std::atomic<progress_t> *progress, const std::atomic<bool> *running);

// The Newton-zoom job over the reference orbits named by nt_ref: c is the
// region centre as an offset from the reference point, r its radius.
// progress has four entries (period, steps, step iterations, size). out is
// always a full copy of par, changed only when ok. ended is set last.
void newton_thread(param &out, bool &ok, const param &par, const complex<floatexp> &c, const floatexp &r,
                   std::atomic<progress_t> *progress, const std::atomic<bool> *running,
                   std::atomic<bool> *ended);
