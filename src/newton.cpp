/*
 * Locates a periodic centre near the view and derives a new location, zoom and transform from it.
 * newton_thread guards newton_job, which runs as many stages as the action asks for: hybrid_period
 * finds the period, hybrid_center refines the point with Newton steps, and hybrid_size estimates
 * the size and skew there. Each stage depends on the one before it, so the first failure ends the
 * chain. The stages poll running so that they can be stopped, and report progress in slot 0 for
 * the period, 1 and 2 for the centre and 3 for the size.
 */
#include "newton.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "dual.h"
#include "engine.h"
#include "hybrid.h"
#include "parallel.h"

using mpfr::mpreal;

namespace
{

// These overloads let the templates below convert a stored orbit value without knowing its number
// type.
inline floatexp to_floatexp(float x) { return floatexp(x); }
inline floatexp to_floatexp(double x) { return floatexp(x); }
inline floatexp to_floatexp(long double x) { return floatexp(x); }
inline floatexp to_floatexp(const floatexp &x) { return x; }
inline floatexp to_floatexp(const softfloat &x) { return static_cast<floatexp>(x); }

template <typename t> inline complex<floatexp> to_floatexp(const complex<t> &z)
{
  return complex<floatexp>(to_floatexp(z.x), to_floatexp(z.y));
}

inline void set_progress(std::atomic<progress_t> *progress, double v)
{
  // Relaxed order is enough, as the value is only a display figure and publishes no other data.
  if (progress) progress->store(progress_t(v), std::memory_order_relaxed);
}

// the exact value mantissa * 2^exponent of a floatexp
mpreal exact_mpreal(const floatexp &f)
{
  // 24 bits hold a float's significand exactly, so setting the value does not round.
  mpreal m(0, 24);
  mpfr_set_flt(m.mpfr_ptr(), f.val, MPFR_RNDN);
  // Zero, infinity and NaN have no exponent to shift, so they are left as they are.
  if (mpfr_regular_p(m.mpfr_srcptr())) mpfr_mul_2si(m.mpfr_ptr(), m.mpfr_srcptr(), long(f.exp), MPFR_RNDN);
  return m;
}

inline void round_to(mpreal &x, mpfr_prec_t prec)
{
  // This keeps the value, rounded; setting the precision with mpfr_set_prec would discard it.
  mpfr_prec_round(x.mpfr_ptr(), prec, MPFR_RNDN);
}

// the view centre and the reference point of par, rounded to prec bits
inline void round_location(param &par, mpfr_prec_t prec)
{
  round_to(par.reference.x, prec);
  round_to(par.reference.y, prec);
  round_to(par.center.x, prec);
  round_to(par.center.y, prec);
}

inline mpfr_prec_t precision_of(const complex<mpreal> &z)
{
  return std::max(z.x.get_prec(), z.y.get_prec());
}

// the e of m * 2^e with m in [0.5, 1)
inline int64_t binary_exponent(const floatexp &f)
{
  int k = 0;
  std::frexp(f.val, &k);
  // For 1024 the result is 11, since 1024 is 0.5 * 2^11.
  return int64_t(f.exp) + k;
}

// The two derivatives are taken with respect to the real and the imaginary part of c.
typedef dual<2, floatexp> dfe;
typedef dual<2, mpreal> dmp;

template <typename T> inline mat2<floatexp> jacobian(const complex<dual<2, T>> &z)
{
  return mat2<floatexp>(floatexp(z.x.dx[0]), floatexp(z.x.dx[1]), floatexp(z.y.dx[0]), floatexp(z.y.dx[1]));
}

} // namespace

// Follows the perturbed orbit together with its derivative by c. At each step it estimates the
// Newton step from c0 to a point where the orbit returns to zero, and the first step count at
// which that is shorter than s, measured through the inverse of K, is the period. Returns 0 when
// none is found, on bad input or when stopped.
template <typename t>
count_t hybrid_period(const phybrid &H, const std::vector<std::vector<complex<t>>> &Zp,
                      const complex<floatexp> &c0, count_t Iterations, const floatexp &s,
                      const mat2<double> &K, std::atomic<progress_t> *progress,
                      const std::atomic<bool> *running)
{
  const count_t P = count_t(H.per.size());
  const count_t orbits = count_t(Zp.size());
  if (P <= 0 || orbits <= 0) return 0;
  // The limit is far beyond the range of a double, so the exponential is taken in floatexp.
  const floatexp r2 = exp(floatexp(23025.850929940458));
  const mat2<floatexp> K1 = inverse(mat2<floatexp>(K));
  const floatexp s2 = s * s;
  const floatexp one(1);

  complex<dfe> dc(dfe(c0.x), dfe(c0.y));
  // dc is the variable itself, so its derivative is the identity matrix.
  dc.x.dx[0] = one;
  dc.y.dx[1] = one;
  complex<dfe> z(dfe(floatexp(0)), dfe(floatexp(0)));

  // phase selects the reference orbit and m the position in it, n selects the formula step and i
  // counts completed tests. A rebase resets m but not n, so the formula cycle is not disturbed.
  count_t phase = 0, m = 0, i = 0, n = 0;
  floatexp Zz2(0);
  bool p = true;
  const auto length = [&](count_t k) { return count_t(Zp[std::size_t(k)].size()); };
  while (i < Iterations && Zz2 < r2 && p && keep_running(running))
  {
    set_progress(progress, double(i) / double(Iterations));
    // Leaving here keeps p true, so running out of reference points is reported as no period.
    if (! (m < length(phase))) break;
    const complex<floatexp> Z = to_floatexp(Zp[std::size_t(phase)][std::size_t(m)]);
    z = hybrid_perturb(H.per[std::size_t(n % P)], Z, dc, z, running);
    ++m;
    ++n;
    if (! (m < length(phase))) break;
    const complex<floatexp> Z1 = to_floatexp(Zp[std::size_t(phase)][std::size_t(m)]);
    const complex<dfe> Zz = Z1 + z;
    Zz2 = sqr(Zz.x.x) + sqr(Zz.y.x);
    const floatexp z2 = sqr(z.x.x) + sqr(z.y.x);
    const floatexp d(H.per[std::size_t(n % P)].power);
    // Once the full value is small against the perturbation, z takes over the full value and
    // restarts at the head of a reference orbit, which avoids loss of precision. With 3 orbits,
    // phase 1 and m 4, the next phase is (1 + 4) % 3 = 2.
    if (Zz2 < d * z2)
    {
      z = Zz;
      phase = (phase + m) % orbits;
      m = 0;
    }
    // The last reference point has no successor to compare with, so the orbit is rebased before
    // reaching it. Zz still holds the full value, even if the rebase above has just happened.
    if (m + 1 == length(phase))
    {
      z = Zz;
      phase = (phase + m) % orbits;
      m = 0;
    }
    // The reference is constant with respect to c, so the derivative of z is that of the full
    // orbit too, before and after a rebase.
    const mat2<floatexp> J = jacobian(z);
    const complex<floatexp> w = K1 * (inverse(J) * complex<floatexp>(Zz.x.x, Zz.y.x));
    const floatexp q = (sqr(w.x) + sqr(w.y)) / s2;
    // a singular Jacobian gives no estimate: that is a failure, not a find
    if (isnan(q)) return 0;
    // The search goes on while the step is at least s long. A squared step of 1 with s2 = 4 gives
    // q = 0.25 and ends it.
    p = one <= q;
    ++i;
    const complex<floatexp> Z2 = to_floatexp(Zp[std::size_t(phase)][std::size_t(m)]);
    Zz2 = sqr(Z2.x + z.x.x) + sqr(Z2.y + z.y.x);
  }
  // Reaching the limit counts as a failure even if the last test succeeded, so the largest period
  // returned is Iterations - 1.
  if (i >= Iterations || ! (Zz2 < r2) || p || ! keep_running(running)) return 0;
  return i;
}

#define QX_INSTANCE(T) \
  template count_t hybrid_period<T>(const phybrid &, const std::vector<std::vector<complex<T>>> &, \
    const complex<floatexp> &, count_t, const floatexp &, const mat2<double> &, std::atomic<progress_t> *, \
    const std::atomic<bool> *);
// The template's body is in this source file, so the instances other sources link to are created
// here.
QX_FOR_EACH_NUMBER_TYPE(QX_INSTANCE)
#undef QX_INSTANCE

bool hybrid_center(const phybrid &h, complex<mpreal> &C0, count_t period, std::atomic<progress_t> *progress,
                   const std::atomic<bool> *running)
{
  const count_t P = count_t(h.per.size());
  if (P <= 0) return false;
  const mpfr_prec_t prec = precision_of(C0);
  // This is the squared length of the largest step that counts as converged. At 100 bits it is
  // 2^-184, a step of 2^-92. At high precision it would underflow a double, hence floatexp.
  const floatexp epsilon2 = floatexp::make(1.0f, int64_t(16) - 2 * int64_t(prec));
  const double lepsilon2 = double(log(epsilon2));
  double ldelta0 = 0, ldelta1 = 0;
  progress_t eta = 0;
  bool converged = false;
  const count_t maxsteps = 64;
  for (count_t j = 0; j < maxsteps && keep_running(running) && ! converged; ++j)
  {
    // On the first pass this is 0 / 0; the test for a finite value turns that into zero progress.
    const double f = double(j) / double(eta);
    set_progress(progress ? progress + 0 : nullptr, std::isfinite(f) ? f : 0.0);
    set_progress(progress ? progress + 1 : nullptr, 0.0);
    // The dual is rebuilt in each round because C0 has moved, and the derivatives must start from
    // the identity again.
    complex<dmp> c(dmp(C0.x), dmp(C0.y));
    c.x.dx[0] = 1;
    c.y.dx[1] = 1;
    complex<dmp> z(dmp(0), dmp(0));
    for (count_t i = 0; i < period && keep_running(running); ++i)
    {
      set_progress(progress ? progress + 1 : nullptr, double(i) / double(period));
      z = hybrid_plain(h.per[std::size_t(i % P)], c, z);
    }
    if (! keep_running(running)) break;
    const mpreal &x = z.x.x, &y = z.y.x;
    const mpreal &dxa = z.x.dx[0], &dxb = z.x.dx[1], &dya = z.y.dx[0], &dyb = z.y.dx[1];
    // Cramer's rule solves J * (u, v) = -(x, y). With J = 2 times the identity, x = 1 and y = 0,
    // det is 4, u is -0.5 and v is 0.
    const mpreal det = dxa * dyb - dxb * dya;
    const mpreal u = -(dyb * x - dxb * y) / det;
    const mpreal v = -(-dya * x + dxa * y) / det;
    // mpfr_add rounds to the precision of its target, so C0 keeps the precision the caller chose.
    mpfr_add(C0.x.mpfr_ptr(), C0.x.mpfr_srcptr(), u.mpfr_srcptr(), MPFR_RNDN);
    mpfr_add(C0.y.mpfr_ptr(), C0.y.mpfr_srcptr(), v.mpfr_srcptr(), MPFR_RNDN);
    const floatexp delta = sqr(floatexp(u)) + sqr(floatexp(v));
    // A NaN step must not count as convergence.
    if (! isnan(delta)) converged = delta < epsilon2;
    ldelta0 = ldelta1;
    ldelta1 = double(log(delta));
    // Newton steps roughly double the number of correct digits, so the log of the step size
    // doubles as well; the ratio of logs estimates how many rounds are needed. It affects progress
    // only.
    eta = progress_t(std::log2((lepsilon2 - ldelta0) / (ldelta1 - ldelta0)));
  }
  return converged;
}

bool hybrid_size(floatexp &s, mat2<double> &K, const phybrid &h, const complex<mpreal> &C0, count_t period,
                 std::atomic<progress_t> *progress, const std::atomic<bool> *running)
{
  const count_t P = count_t(h.per.size());
  if (P <= 0) return false;
  double log_degree = std::log(double(h.per[0].power));
  const complex<dmp> C(dmp(C0.x), dmp(C0.y));
  // Z starts at C, taken as the value after the first step from zero, so the loop begins at 1 and
  // log_degree already includes the first power.
  complex<dmp> Z(C);
  Z.x.dx[0] = 1;
  Z.y.dx[1] = 1;
  mat2<floatexp> b(floatexp(1));
  for (count_t j = 1; j < period && keep_running(running); ++j)
  {
    set_progress(progress, double(j) / double(period));
    const phybrid1 &H = h.per[std::size_t(j % P)];
    Z = hybrid_plain(H, C, Z);
    log_degree += std::log(double(H.power));
    b = b + inverse(jacobian(Z));
  }
  // This is the geometric mean of the powers over one period: powers 2 and 3 with period 2 give
  // the square root of 6, about 2.45.
  const double degree = std::exp(log_degree / double(period));
  if (! keep_running(running)) return false;
  const mat2<floatexp> l = jacobian(Z);
  const double d = degree / (degree - 1);
  const floatexp lambda = sqrt(abs(determinant(l)));
  const floatexp beta = sqrt(abs(determinant(b)));
  // The power of lambda is taken through logs. With lambda 4, d 2 and beta 0.5, the size is 1 /
  // (16 * 0.5) = 0.125.
  s = floatexp(1) / (exp(log(lambda) * floatexp(d)) * beta);
  K = mat2<double>(inverse(transpose(b)) / beta);
  return true;
}

namespace
{

count_t find_period(const param &par, const complex<floatexp> &c, const floatexp &r,
                    std::atomic<progress_t> *progress, const std::atomic<bool> *running)
{
  const phybrid &H = par.p.formula;
  const count_t N = par.p.bailout.iterations;
  const mat2<double> &K = par.transform;
  // The generic lambda calls the hybrid_period instance that matches the number type of the stored
  // reference orbit.
  return with_stores(nt_ref.load(), count_t(0), [&](const auto &Z, const auto &)
                     { return hybrid_period(H, Z, c, N, r, K, progress, running); });
}

void newton_job(param &out, bool &ok, const param &par, const complex<floatexp> &c, const floatexp &r,
                std::atomic<progress_t> *progress, const std::atomic<bool> *running)
{
  const int action = par.p.newton.action;
  const auto slot = [progress](int k) { return progress ? progress + k : nullptr; };

  // period
  count_t period = par.p.reference.period;
  // For a lesser action no search is made and the period already in par is used.
  if (keep_running(running) && action >= newton_action_period)
  {
    period = find_period(par, c, r, slot(0), running);
  }
  ok = keep_running(running) && period > 0;

  // nucleus
  complex<mpreal> center(par.reference);
  if (keep_running(running) && ok && action >= newton_action_center)
  {
    const mpfr_prec_t prec = 24 + 3 * precision_of(par.reference);
    // The precision is raised before c is added: c is an offset from the reference and may be too
    // small to register at the reference's own precision.
    round_to(center.x, prec);
    round_to(center.y, prec);
    const mpreal cx = exact_mpreal(c.x), cy = exact_mpreal(c.y);
    mpfr_add(center.x.mpfr_ptr(), center.x.mpfr_srcptr(), cx.mpfr_srcptr(), MPFR_RNDN);
    mpfr_add(center.y.mpfr_ptr(), center.y.mpfr_srcptr(), cy.mpfr_srcptr(), MPFR_RNDN);
    ok = hybrid_center(par.p.formula, center, period, slot(1), running);
  }

  // size and skew
  const floatexp size0 = floatexp(1) / par.zoom;
  floatexp size = size0;
  mat2<double> skew = par.transform;
  if (keep_running(running) && ok && action >= newton_action_zoom)
  {
    ok = hybrid_size(size, skew, par.p.formula, center, period, slot(3), running);
    // A plausible size is below ten view sizes and above r cubed. At zoom 1000 and r = 0.001 that
    // means between 1e-9 and 0.01.
    ok = ok && floatexp(10) * size0 > size && size > r * r * r;
  }

  // the new zoom; a factor or power that makes it zero, infinite or not a
  // number is refused rather than turned into an absurd precision
  floatexp zoom = par.zoom;
  if (ok && action >= newton_action_zoom)
  {
    const floatexp power(double(par.p.newton.power));
    const floatexp factor(double(par.p.newton.factor));
    const floatexp lsize = log(floatexp(1) / size);
    // Absolute mode raises 1 / size to the power; relative mode moves that fraction of the way
    // from the current zoom, on a log scale. For zoom 1e2, size 1e-10, power 0.5 and factor 1, the
    // results are 1e5 and 1e6.
    if (par.p.newton.absolute)
      zoom = exp(lsize * power) / factor;
    else
      zoom = exp(log(par.zoom) + (lsize - log(par.zoom)) * power) / factor;
    ok = isfinite(zoom) && zoom > floatexp(0);
  }

  // The copy comes before the test of ok, so a failed or stopped job hands back the unchanged
  // parameters.
  out = par;
  ok = ok && keep_running(running);
  if (! ok) return;

  if (action >= newton_action_period) out.p.reference.period = period;
  if (action >= newton_action_center)
  {
    out.reference = center;
    out.center = center;
    if (action < newton_action_zoom)
    {
      // the view keeps its zoom, so the location keeps the precision it asks for
      const mpfr_prec_t prec = precision_for_zoom(par.zoom, par.p.image.height);
      round_location(out, prec);
    }
  }
  if (action >= newton_action_zoom)
  {
    out.zoom = zoom;
    // The location needs more bits as the zoom grows: zoom 1024 gives 24 + 11 = 35 bits, and zooms
    // below 1 stay at 24.
    const mpfr_prec_t prec = mpfr_prec_t(std::max(int64_t(24), 24 + binary_exponent(zoom)));
    round_location(out, prec);
  }
  if (action >= newton_action_transform)
  {
    out.transform = skew;
    unstring_vals(out);
    out.p.transform.rotate = 0;
    restring_vals(out);
    out.p.reference.period = period;
  }
  // These calls come last, once the location, zoom and transform have their final values.
  restring_locs(out);
  restring_vals(out);
}

} // namespace

void newton_thread(param &out, bool &ok, const param &par, const complex<floatexp> &c, const floatexp &r,
                   std::atomic<progress_t> *progress, const std::atomic<bool> *running,
                   std::atomic<bool> *ended)
{
  // An exception that left a thread's function would terminate the program, so failures are turned
  // into ok = false.
  try
  {
    newton_job(out, ok, par, c, r, progress, running);
  }
  catch (...)
  {
    // a failed allocation or the like: report failure with an unchanged copy
    ok = false;
    // Copying par can itself run out of memory, and that must not escape either.
    try
    {
      out = par;
    }
    catch (...)
    {
    }
  }
  // The release store comes after the last write to out and ok, so a thread that reads true with
  // acquire order sees both complete. It is made on failure too, so a waiting thread is not left
  // hanging.
  if (ended) ended->store(true, std::memory_order_release);
}
