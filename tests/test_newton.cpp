#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mpreal.h>

#include "engine.h"
#include "naive.h"
#include "newton.h"
#include "param.h"
#include "pixel.h"
#include "pixel_views.h"
#include "testutil.h"

using mpfr::mpreal;

namespace
{

// ---------------------------------------------------------------------------
// independent truth: Newton's method for z^2 + c in plain MPFR arithmetic

struct nucleus
{
  mpreal x, y;
  bool ok = false;
};

// v rounded to prec bits
mpreal at(const mpreal &v, mpfr_prec_t prec)
{
  mpreal r(0, prec);
  mpfr_set(r.mpfr_ptr(), v.mpfr_srcptr(), MPFR_RNDN);
  return r;
}

// nucleus of period p of z := z^2 + c near (re, im), at prec bits
nucleus mandelbrot_nucleus(const mpreal &re, const mpreal &im, int p, mpfr_prec_t prec)
{
  nucleus n;
  n.x = at(re, prec);
  n.y = at(im, prec);
  const mpreal tiny = mpfr::ldexp(mpreal(1, prec), -int(prec) + 16);
  for (int step = 0; step < 200; ++step)
  {
    mpreal zx(0, prec), zy(0, prec), dx(0, prec), dy(0, prec);
    for (int i = 0; i < p; ++i)
    {
      const mpreal ndx = 2 * (zx * dx - zy * dy) + 1;
      const mpreal ndy = 2 * (zx * dy + zy * dx);
      dx = ndx;
      dy = ndy;
      const mpreal nzx = zx * zx - zy * zy + n.x;
      zy = 2 * zx * zy + n.y;
      zx = nzx;
    }
    const mpreal d2 = dx * dx + dy * dy;
    const mpreal ux = -(zx * dx + zy * dy) / d2;
    const mpreal uy = -(zy * dx - zx * dy) / d2;
    n.x = n.x + ux;
    n.y = n.y + uy;
    if (mpfr::abs(ux) + mpfr::abs(uy) < tiny)
    {
      n.ok = true;
      break;
    }
  }
  return n;
}

// the orbit of 0 under z^2 + c returns to 0 first at iteration p
bool has_period(const nucleus &n, int p)
{
  const mpfr_prec_t prec = n.x.get_prec();
  mpreal zx(0, prec), zy(0, prec);
  for (int i = 1; i <= p; ++i)
  {
    const mpreal nzx = zx * zx - zy * zy + n.x;
    zy = 2 * zx * zy + n.y;
    zx = nzx;
    const double m = double(mpfr::abs(zx) + mpfr::abs(zy));
    if (i < p && m < 1e-6) return false;
    if (i == p && ! (std::log2(m) < -double(prec) / 2)) return false;
  }
  return true;
}

// |a - b| in units of 2^e
double distance_in(const mpreal &a, const mpreal &b, long e)
{
  const mpfr_prec_t prec = std::max(a.get_prec(), b.get_prec()) + 8;
  mpreal d(0, prec);
  mpfr_sub(d.mpfr_ptr(), a.mpfr_srcptr(), b.mpfr_srcptr(), MPFR_RNDN);
  return double(mpfr::ldexp(mpfr::abs(d), -int(e)));
}

// ---------------------------------------------------------------------------
// views and stores

param make_view(const std::string &re, const std::string &im, const std::string &zoom, count_t iterations = 1024,
                int width = 1024, int height = 576)
{
  param par;
  par.p.location.real = re;
  par.p.location.imag = im;
  par.p.location.zoom = zoom;
  par.p.reference.real = re;
  par.p.reference.imag = im;
  par.p.image.width = width;
  par.p.image.height = height;
  par.p.bailout.iterations = iterations;
  par.p.bailout.maximum_reference_iterations = iterations;
  par.p.bailout.maximum_perturb_iterations = iterations;
  unstring_locs(par);
  restring_vals(par);
  set_reference_to_image_center(par); // the reference a render would use
  restring_locs(par);
  return par;
}

// reference orbits of par in the store of nt, made current
bool prepare(number_type nt, const param &par)
{
  std::vector<std::atomic<progress_t>> progress(2 * par.p.formula.per.size() + 2);
  std::atomic<bool> running{true};
  const bool ok = calculate_reference(nt, par, progress.data(), &running);
  nt_ref = ok ? nt : nt_none;
  return ok;
}

count_t period_in(number_type nt, const param &par, const complex<floatexp> &c, const floatexp &r,
                  const mat2<double> &K, count_t iterations, const std::atomic<bool> *running = nullptr)
{
  std::atomic<progress_t> progress{0};
  const phybrid &H = par.p.formula;
  return with_stores(nt, count_t(-1), [&](const auto &Z, const auto &)
                     { return hybrid_period(H, Z, c, iterations, r, K, &progress, running); });
}

// offset of (re, im) from the reference of par
complex<floatexp> offset(const param &par, const mpreal &re, const mpreal &im)
{
  const mpfr_prec_t prec = std::max(re.get_prec(), par.reference.x.get_prec()) + 8;
  mpreal dx(0, prec), dy(0, prec);
  mpfr_sub(dx.mpfr_ptr(), re.mpfr_srcptr(), par.reference.x.mpfr_srcptr(), MPFR_RNDN);
  mpfr_sub(dy.mpfr_ptr(), im.mpfr_srcptr(), par.reference.y.mpfr_srcptr(), MPFR_RNDN);
  return complex<floatexp>(floatexp(dx), floatexp(dy));
}

struct job_result
{
  param out;
  bool ok = false;
  bool ended = false;
  std::vector<float> progress;
};

job_result run_job(const param &par, const complex<floatexp> &c, const floatexp &r, bool run = true)
{
  job_result j;
  std::atomic<progress_t> progress[4];
  for (auto &p : progress) p.store(0);
  std::atomic<bool> running{run}, ended{false};
  newton_thread(j.out, j.ok, par, c, r, progress, &running, &ended);
  j.ended = ended.load();
  for (auto &p : progress) j.progress.push_back(p.load());
  return j;
}

const mat2<double> identity(1.0);

// ---------------------------------------------------------------------------
// period search

struct period_case
{
  const char *name;
  double re, im, radius;
  count_t iterations;
  mat2<double> K;
  count_t want;
};

TEST(NewtonPeriod, DiscsAboutTheOrigin)
{
  // reference 0: the orbit is all zeros, so the search iterates the disc
  // centre itself
  param par = make_view("0", "0", "1");
  ASSERT_TRUE(prepare(nt_double, par));
  const mat2<double> stretch(2.0, 0.0, 0.0, 0.5);
  const period_case cases[] = {
    { "period 1 at 0", 0, 0, 0.1, 1024, identity, 1 },
    { "period 2 at -1", -1, 0, 0.01, 1024, identity, 2 },
    { "escaping 10, linear estimate still inside", 10, 0, 0.01, 1024, identity, 12 },
    { "escaping 10, passes the bailout first", 10, 0, 1e-100, 1024, identity, 0 },
    { "offset 0.015 outside radius 0.01", 0.015, 0, 0.01, 1024, identity, 0 },
    { "offset 0.015 inside once the real axis is stretched", 0.015, 0, 0.01, 1024, stretch, 1 },
    { "limit below the period", -1, 0, 0.01, 1, identity, 0 },
    { "no limit", -1, 0, 0.01, 0, identity, 0 },
    { "period 3 island", -1.7548, 0.0002, 0.01, 1024, identity, 3 },
    { "period 4 island", -1.9408, 0.00001, 0.001, 1024, identity, 4 },
    // the derivative of c^2 + c vanishes at -1/2: no estimate, no period
    { "singular Jacobian", -0.5, 0, 0.01, 1024, identity, 0 },
  };
  for (const auto &k : cases)
  {
    const complex<floatexp> c(floatexp(k.re), floatexp(k.im));
    EXPECT_EQ(period_in(nt_double, par, c, floatexp(k.radius), k.K, k.iterations), k.want) << k.name;
  }
}

TEST(NewtonPeriod, StoppedOrWithoutOrbits)
{
  param par = make_view("0", "0", "1");
  ASSERT_TRUE(prepare(nt_double, par));
  const complex<floatexp> c(floatexp(-1.0), floatexp(0.0));
  std::atomic<bool> stopped{false};
  EXPECT_EQ(period_in(nt_double, par, c, floatexp(0.01), identity, 1024, &stopped), 0);
  // an orbit of one entry gives nothing, an empty store too
  const std::vector<std::vector<complex<double>>> one(1, std::vector<complex<double>>(1, complex<double>(0.0, 0.0)));
  const std::vector<std::vector<complex<double>>> none;
  std::atomic<progress_t> progress{0};
  EXPECT_EQ(hybrid_period<double>(par.p.formula, one, c, 1024, floatexp(0.01), identity, &progress, nullptr), 0);
  EXPECT_EQ(hybrid_period<double>(par.p.formula, none, c, 1024, floatexp(0.01), identity, &progress, nullptr), 0);
  // two entries suffice: the search rebases at the end of the orbit
  const std::vector<std::vector<complex<double>>> two(1, std::vector<complex<double>>(2, complex<double>(0.0, 0.0)));
  EXPECT_EQ(hybrid_period<double>(par.p.formula, two, c, 1024, floatexp(0.01), identity, &progress, nullptr), 2);
}

// The period search at power 2147483647 (a step of that many terms) ends
// soon after a stop request made once its first step has begun. It runs in
// a child, killed when it does not return.
TEST(NewtonPeriod, StopEndsAStepOfAHugePower)
{
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0)
  {
    phybrid H;
    H.per[0].power = 2147483647;
    const std::vector<std::vector<complex<double>>> zeros(1, std::vector<complex<double>>(64, complex<double>(0.0, 0.0)));
    const complex<floatexp> c(floatexp(0.5), floatexp(0.25));
    std::atomic<progress_t> progress{ -1.0f };
    std::atomic<bool> running{ true };
    // the progress entry is first written just before the first step
    std::thread stopper([&]()
    {
      while (progress.load() < 0.0f) std::this_thread::sleep_for(std::chrono::microseconds(100));
      running.store(false);
    });
    const count_t period = hybrid_period<double>(H, zeros, c, 1024, floatexp(0.01), identity, &progress, &running);
    stopper.join();
    _exit(period == 0 ? 0 : 3);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  if (! wait_child(pid, status, 120)) FAIL() << "the period search did not stop within two minutes";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(NewtonPeriod, ShortOrbitsAreRebasedAtTheirEnd)
{
  // reference -1.9 with orbits of 2 to 5 entries, region about the period-4
  // nucleus -1.9408: the search restarts the orbit at its end
  for (const count_t capacity : { 2, 3, 4, 5, 1024 })
  {
    param par = make_view("-1.9", "0", "1000");
    par.p.bailout.maximum_reference_iterations = capacity;
    ASSERT_TRUE(prepare(nt_double, par));
    ASSERT_EQ(reference_orbit_length(nt_double, 0), capacity);
    const complex<floatexp> c = offset(par, mpreal("-1.9408"), mpreal(0));
    EXPECT_EQ(period_in(nt_double, par, c, floatexp(0.01), identity, 1024), 4) << capacity;
  }
}

// ---------------------------------------------------------------------------
// known nuclei of the quadratic formula

struct known_nucleus
{
  const char *re, *im;
  int period;
};

const known_nucleus known[] = {
  { "-1.754877666246693", "0", 3 },
  { "-0.122561166876654", "0.744861766619744", 3 },
  { "-1.310702641336833", "0", 4 },
  { "-0.156520166833755", "1.032247108922832", 4 },
  { "-1.940799806529485", "0", 4 },
};

TEST(NewtonKnown, TruthMatchesTheLiterals)
{
  for (const auto &k : known)
  {
    const nucleus n = mandelbrot_nucleus(mpreal(k.re, 300), mpreal(k.im, 300), k.period, 300);
    ASSERT_TRUE(n.ok) << k.re;
    EXPECT_TRUE(has_period(n, k.period)) << k.re;
    EXPECT_LT(double(mpfr::abs(n.x - mpreal(k.re, 300))), 1e-15) << k.re;
    EXPECT_LT(double(mpfr::abs(n.y - mpreal(k.im, 300))), 1e-15) << k.re;
  }
}

TEST(NewtonKnown, PeriodAndCentreFromNearbyRegions)
{
  // zoom 1, reference 0; regions offset from each nucleus in several
  // directions, every store type
  param par = make_view("0", "0", "1");
  const number_type types[] = { nt_float, nt_double, nt_longdouble, nt_floatexp, nt_softfloat };
  const double offsets[][2] = { { 3e-4, 0 }, { 0, -4e-4 }, { -2e-4, 2e-4 } };
  for (number_type nt : types)
  {
    ASSERT_TRUE(prepare(nt, par));
    for (const auto &k : known)
    {
      const nucleus truth = mandelbrot_nucleus(mpreal(k.re, 300), mpreal(k.im, 300), k.period, 300);
      for (const auto &o : offsets)
      {
        const mpreal re = mpreal(k.re, 64) + o[0], im = mpreal(k.im, 64) + o[1];
        const complex<floatexp> c = offset(par, re, im);
        const count_t p = period_in(nt, par, c, floatexp(2e-3), identity, 1024);
        EXPECT_EQ(p, k.period) << nt_string[nt] << " " << k.re << " " << k.im << " offset " << o[0] << " " << o[1];
        if (p != k.period) continue;
        complex<mpreal> C(mpreal(0, 126), mpreal(0, 126));
        C.x = at(re, 126);
        C.y = at(im, 126);
        std::atomic<progress_t> progress[2];
        EXPECT_TRUE(hybrid_center(par.p.formula, C, p, progress, nullptr));
        EXPECT_EQ(C.x.get_prec(), 126);
        EXPECT_LT(distance_in(C.x, truth.x, -110), 1.0) << k.re;
        EXPECT_LT(distance_in(C.y, truth.y, -110), 1.0) << k.im;
        // at least 14 correct digits against the published values
        EXPECT_LT(double(mpfr::abs(C.x - mpreal(k.re, 126))), 1e-14);
        EXPECT_LT(double(mpfr::abs(C.y - mpreal(k.im, 126))), 1e-14);
      }
    }
  }
}

TEST(NewtonKnown, JobFindsNucleiAtTheViewPrecision)
{
  // zoom 1e6: the reference is the view centre, near but not at the nucleus;
  // the job (centre only) returns the nucleus at the 54 bits the zoom asks for
  for (const auto &k : known)
  {
    const nucleus truth = mandelbrot_nucleus(mpreal(k.re, 300), mpreal(k.im, 300), k.period, 300);
    const std::string re = (mpreal(k.re, 64) + 2.5e-7).toString("%.9Rf");
    const std::string im = (mpreal(k.im, 64) - 1.5e-7).toString("%.9Rf");
    param par = make_view(re, im, "1e6");
    par.p.newton.action = newton_action_center;
    ASSERT_TRUE(prepare(nt_double, par));
    const mpfr_prec_t prec = precision_for_zoom(par.zoom, par.p.image.height);
    ASSERT_EQ(prec, 54);
    param cur = par;
    // repeating the job must neither move nor lengthen the centre
    for (int repeat = 0; repeat < 3; ++repeat)
    {
      const job_result j = run_job(cur, complex<floatexp>(floatexp(0), floatexp(0)), floatexp(1e-6));
      ASSERT_TRUE(j.ok) << k.re << " repeat " << repeat;
      EXPECT_TRUE(j.ended);
      EXPECT_EQ(j.out.p.reference.period, k.period);
      EXPECT_EQ(j.out.center.x.get_prec(), prec);
      EXPECT_EQ(j.out.center.y.get_prec(), prec);
      EXPECT_EQ(j.out.reference.x.get_prec(), prec);
      EXPECT_EQ(j.out.reference.y.get_prec(), prec);
      EXPECT_TRUE(j.out.zoom == par.zoom);
      // rounded to nearest at 54 bits: within half a unit in the last place
      EXPECT_LE(distance_in(j.out.center.x, truth.x, -53), 0.5) << k.re;
      EXPECT_LE(distance_in(j.out.center.y, truth.y, -53), 0.5) << k.im;
      EXPECT_LT(double(mpfr::abs(j.out.center.x - mpreal(k.re, 64))), 1e-14);
      EXPECT_LT(double(mpfr::abs(j.out.center.y - mpreal(k.im, 64))), 1e-14);
      EXPECT_EQ(j.out.p.location.real, j.out.p.reference.real);
      cur = j.out;
      ASSERT_TRUE(prepare(nt_double, cur));
    }
  }
}

TEST(NewtonKnown, HybridFormulaNuclei)
{
  // plain and abs_x + abs_y phases alternating; the reference escapes early,
  // so the search rebases between the two phases' orbits. Each result is
  // checked by iterating the formula itself in MPFR: the orbit of 0 returns
  // to 0 after the period and not before.
  param par = make_view("-1.6", "0.05", "1000");
  par.p.formula.per.resize(2);
  par.p.formula.per[1].abs_x = true;
  par.p.formula.per[1].abs_y = true;
  ASSERT_TRUE(prepare(nt_double, par));
  ASSERT_LT(reference_orbit_length(nt_double, 0), 20);
  struct hybrid_case
  {
    const char *re, *im;
    count_t period;
  };
  const hybrid_case cases[] = {
    { "-1.90728", "0.00001", 6 },
    { "-1.74798", "-0.06518", 7 },
    { "-1.98542", "0", 5 },
  };
  for (const auto &k : cases)
  {
    const count_t p = period_in(nt_double, par, offset(par, mpreal(k.re), mpreal(k.im)), floatexp(1e-4), identity, 1024);
    EXPECT_EQ(p, k.period) << k.re << " " << k.im;
    complex<mpreal> C(at(mpreal(k.re), 200), at(mpreal(k.im), 200));
    std::atomic<progress_t> progress[2];
    ASSERT_TRUE(hybrid_center(par.p.formula, C, k.period, progress, nullptr)) << k.re;
    mpreal x(0, 400), y(0, 400);
    const mpreal cx = at(C.x, 400), cy = at(C.y, 400);
    for (count_t i = 0; i < k.period; ++i)
    {
      const phybrid1 &h = par.p.formula.per[std::size_t(i % 2)];
      if (h.abs_x) x = mpfr::abs(x);
      if (h.abs_y) y = mpfr::abs(y);
      const mpreal nx = x * x - y * y + cx;
      y = 2 * x * y + cy;
      x = nx;
      const double m = double(mpfr::abs(x) + mpfr::abs(y));
      if (i + 1 < k.period)
      {
        EXPECT_GT(m, 1e-6) << k.re << " step " << i;
      }
      else
      {
        EXPECT_LT(m, 1e-55) << k.re;
      }
    }
    EXPECT_LT(double(mpfr::abs(C.x - mpreal(k.re))) + double(mpfr::abs(C.y - mpreal(k.im))), 1e-4);
  }
}

// ---------------------------------------------------------------------------
// nucleus and size

TEST(NewtonCentre, ConvergesFromNearbyStarts)
{
  const phybrid h;
  std::atomic<progress_t> progress[2];
  {
    // c^2 + c from -0.9: Newton steps -1.0125, -1.00015, ... -> -1
    complex<mpreal> C(mpreal(-0.9), mpreal(0));
    EXPECT_TRUE(hybrid_center(h, C, 2, progress, nullptr));
    EXPECT_EQ(double(C.x), -1.0);
    EXPECT_EQ(double(C.y), 0.0);
    EXPECT_TRUE(std::isfinite(progress[0].load()));
  }
  {
    // period 1 lands on 0 exactly
    complex<mpreal> C(mpreal(0.3), mpreal(-0.2));
    EXPECT_TRUE(hybrid_center(h, C, 1, progress, nullptr));
    EXPECT_TRUE(mpfr::iszero(C.x));
    EXPECT_TRUE(mpfr::iszero(C.y));
  }
  {
    // a singular Jacobian never converges
    complex<mpreal> C(mpreal(-0.5), mpreal(0));
    EXPECT_FALSE(hybrid_center(h, C, 2, progress, nullptr));
  }
  {
    // stopped: the centre stays where it was
    complex<mpreal> C(mpreal(-0.9), mpreal(0.125));
    std::atomic<bool> running{false};
    EXPECT_FALSE(hybrid_center(h, C, 2, progress, &running));
    EXPECT_EQ(double(C.x), -0.9);
    EXPECT_EQ(double(C.y), 0.125);
  }
  {
    // a low precision centre is refined at its own precision
    complex<mpreal> C(mpreal(-1.75, 30), mpreal(0, 30));
    EXPECT_TRUE(hybrid_center(h, C, 3, progress, nullptr));
    EXPECT_EQ(C.x.get_prec(), 30);
    EXPECT_NEAR(double(C.x), -1.754877666246693, 4e-9);
  }
}

TEST(NewtonSize, PeriodTwoAndOne)
{
  const phybrid h;
  std::atomic<progress_t> progress{0};
  floatexp s(0);
  mat2<double> K(0.0);
  ASSERT_TRUE(hybrid_size(s, K, h, complex<mpreal>(mpreal(-1), mpreal(0)), 2, &progress, nullptr));
  EXPECT_NEAR(double(s), 0.5, 1e-6);
  EXPECT_NEAR(K.x[0][0], 4, 1e-5);
  EXPECT_NEAR(K.x[0][1], 0, 1e-12);
  EXPECT_NEAR(K.x[1][0], 0, 1e-12);
  EXPECT_NEAR(K.x[1][1], 4, 1e-5);
  ASSERT_TRUE(hybrid_size(s, K, h, complex<mpreal>(mpreal(0), mpreal(0)), 1, &progress, nullptr));
  EXPECT_NEAR(double(s), 1, 1e-6);
  EXPECT_NEAR(K.x[0][0], 1, 1e-6);
  EXPECT_NEAR(K.x[1][1], 1, 1e-6);
  EXPECT_EQ(K.x[0][1], 0);
  EXPECT_EQ(K.x[1][0], 0);
  // stopped: nothing written
  std::atomic<bool> running{false};
  s = floatexp(7);
  K = mat2<double>(3.0);
  EXPECT_FALSE(hybrid_size(s, K, h, complex<mpreal>(mpreal(-1), mpreal(0)), 2, &progress, &running));
  EXPECT_EQ(double(s), 7);
  EXPECT_EQ(K.x[0][0], 3);
}

TEST(NewtonSize, TwoPhaseFormulasAtMinusOne)
{
  // -1 has period 2 for both orders of a plain and a folded phase; the size
  // pass's one step uses phase 1: a fold there gives the Jacobian diag(-2, 2)
  // (size 1 / (4 sqrt(3/4)), skew diag(2, 2/3) / sqrt(3/4)), a plain phase -2 I
  struct two_phase_case
  {
    bool fold0, fold1;
    double size, k00, k11;
  };
  const double b = std::sqrt(0.75);
  const two_phase_case cases[] = {
    { false, true, 1 / (4 * b), 2 / b, (2.0 / 3) / b },
    { true, false, 0.5, 4, 4 },
    { true, true, 1 / (4 * b), 2 / b, (2.0 / 3) / b },
  };
  for (const auto &k : cases)
  {
    phybrid h;
    h.per.resize(2);
    h.per[0].abs_x = h.per[0].abs_y = k.fold0;
    h.per[1].abs_x = h.per[1].abs_y = k.fold1;
    complex<mpreal> C(mpreal(-0.97), mpreal(0.01));
    std::atomic<progress_t> progress[2];
    ASSERT_TRUE(hybrid_center(h, C, 2, progress, nullptr));
    EXPECT_EQ(double(C.x), -1.0);
    EXPECT_EQ(double(C.y), 0.0);
    floatexp s(0);
    mat2<double> K(0.0);
    ASSERT_TRUE(hybrid_size(s, K, h, C, 2, nullptr, nullptr));
    EXPECT_NEAR(double(s), k.size, 1e-6) << k.fold0 << k.fold1;
    EXPECT_NEAR(K.x[0][0], k.k00, 1e-5) << k.fold0 << k.fold1;
    EXPECT_NEAR(K.x[1][1], k.k11, 1e-5) << k.fold0 << k.fold1;
    EXPECT_NEAR(K.x[0][1], 0, 1e-9);
    EXPECT_NEAR(K.x[1][0], 0, 1e-9);
  }
}

TEST(NewtonSize, IslandSizeFromItsCusp)
{
  // the period-3 island on the real axis is a small copy of the whole set,
  // with its cusp at -7/4 where the whole set has its cusp at 1/4 to the
  // right of the nucleus 0
  const phybrid h;
  const nucleus n = mandelbrot_nucleus(mpreal(-1.7549, 200), mpreal(0, 200), 3, 200);
  floatexp s(0);
  mat2<double> K(0.0);
  ASSERT_TRUE(hybrid_size(s, K, h, complex<mpreal>(n.x, n.y), 3, nullptr, nullptr));
  const double want = (double(n.x) + 1.75) / -0.25;
  EXPECT_NEAR(double(s), want, 0.05 * want);
  // the quadratic formula is conformal: no skew, only a scale
  EXPECT_NEAR(K.x[0][1], 0, 1e-9 * std::abs(K.x[0][0]));
  EXPECT_NEAR(K.x[0][0], K.x[1][1], 1e-9 * std::abs(K.x[0][0]));
}

// ---------------------------------------------------------------------------
// the job

TEST(NewtonJob, WithoutOrbitsOrStopped)
{
  param par = make_view("-1", "0", "1");
  delete_ref();
  const complex<floatexp> c(floatexp(-1.0), floatexp(0.0));
  job_result j = run_job(par, c, floatexp(0.01));
  EXPECT_FALSE(j.ok);
  EXPECT_TRUE(j.ended);
  EXPECT_EQ(j.out.to_string(), par.to_string());
  ASSERT_TRUE(prepare(nt_double, par));
  j = run_job(par, c, floatexp(0.01), false);
  EXPECT_FALSE(j.ok);
  EXPECT_TRUE(j.ended);
  EXPECT_EQ(j.out.to_string(), par.to_string());
}

TEST(NewtonJob, RunsAsABackgroundThread)
{
  // as the front end runs it: start, wait for ended, join, adopt
  param par = make_view("-1.7", "0", "1");
  ASSERT_TRUE(prepare(nt_double, par));
  const complex<floatexp> c = offset(par, mpreal("-1.7545"), mpreal("0.0003"));
  const floatexp r(0.01);
  param out;
  bool ok = false;
  std::atomic<progress_t> progress[4];
  for (auto &p : progress) p.store(0);
  std::atomic<bool> running{true}, ended{false};
  std::thread t(newton_thread, std::ref(out), std::ref(ok), std::cref(par), std::cref(c), std::cref(r), progress,
                &running, &ended);
  while (! ended.load()) std::this_thread::yield();
  t.join();
  ASSERT_TRUE(ok);
  EXPECT_EQ(out.p.reference.period, 3);
  EXPECT_NEAR(double(out.center.x), -1.754877666246693, 1e-6);
  for (auto &p : progress) EXPECT_TRUE(std::isfinite(p.load()));
}

TEST(NewtonJob, PeriodOnly)
{
  param par = make_view("-0.98", "0.01", "1");
  par.p.newton.action = newton_action_period;
  ASSERT_TRUE(prepare(nt_double, par));
  const job_result j = run_job(par, complex<floatexp>(floatexp(-1.0), floatexp(0.0)), floatexp(0.01));
  ASSERT_TRUE(j.ok);
  EXPECT_TRUE(j.ended);
  EXPECT_EQ(j.out.p.reference.period, 2);
  EXPECT_EQ(j.out.s_period, "2");
  param want = par;
  want.p.reference.period = 2;
  EXPECT_EQ(j.out.to_string(), want.to_string());
  EXPECT_TRUE(j.out.center.x == par.center.x);
  EXPECT_EQ(j.out.center.x.get_prec(), par.center.x.get_prec());
}

TEST(NewtonJob, ZoomToPeriodTwoAndTheAcceptanceWindow)
{
  const complex<floatexp> c(floatexp(-1.0), floatexp(0.0));
  {
    // size 0.5 at zoom 1: relative, power 0.5, factor 4 gives sqrt(2) / 4
    param par = make_view("-0.5", "0", "1");
    par.p.newton.action = newton_action_zoom;
    ASSERT_TRUE(prepare(nt_double, par));
    const job_result j = run_job(par, c, floatexp(0.01));
    ASSERT_TRUE(j.ok);
    EXPECT_NEAR(double(j.out.zoom), std::sqrt(2.0) / 4, 1e-6);
    EXPECT_EQ(double(j.out.center.x), -1.0);
    EXPECT_EQ(double(j.out.center.y), 0.0);
    EXPECT_EQ(double(j.out.reference.x), -1.0);
    EXPECT_EQ(j.out.center.x.get_prec(), 24);
    EXPECT_EQ(j.out.p.location.real, "-1");
    EXPECT_EQ(j.out.p.reference.period, 2);
    EXPECT_NEAR(std::strtod(j.out.p.location.zoom.c_str(), nullptr), std::sqrt(2.0) / 4, 1e-6);
    // absolute mode: 1 / sqrt(0.5) / 4
    par.p.newton.absolute = true;
    const job_result a = run_job(par, c, floatexp(0.01));
    ASSERT_TRUE(a.ok);
    EXPECT_NEAR(double(a.out.zoom), std::sqrt(2.0) / 4, 1e-6);
    par.p.newton.power = 1;
    par.p.newton.factor = 2;
    const job_result b = run_job(par, c, floatexp(0.01));
    ASSERT_TRUE(b.ok);
    EXPECT_NEAR(double(b.out.zoom), 1.0, 1e-6);
    // a factor of 0 would make the zoom infinite: refused
    par.p.newton.factor = 0;
    EXPECT_FALSE(run_job(par, c, floatexp(0.01)).ok);
  }
  struct window_case
  {
    const char *zoom;
    double radius;
    bool ok;
  };
  const window_case cases[] = {
    { "1", 0.01, true },
    { "19.9", 0.01, true },  // 10 / zoom just above 0.5
    { "20.1", 0.01, false }, // the nucleus is too large for the view
    { "1", 0.79, true },     // 0.79^3 < 0.5
    { "1", 0.8, false },     // 0.8^3 > 0.5
  };
  for (const auto &k : cases)
  {
    param par = make_view("0", "0", k.zoom);
    par.p.newton.action = newton_action_zoom;
    ASSERT_TRUE(prepare(nt_double, par));
    const job_result j = run_job(par, offset(par, mpreal(-1), mpreal(0)), floatexp(k.radius));
    EXPECT_EQ(j.ok, k.ok) << k.zoom << " " << k.radius;
    EXPECT_TRUE(j.ended);
    if (! j.ok)
    {
      EXPECT_EQ(j.out.to_string(), par.to_string());
    }
  }
}

TEST(NewtonJob, TransformUndoesTheSkew)
{
  // abs_x + abs_y, period 2 at -1: the Jacobian of the second step by z_1 is
  // diag(-2, 2), so b = diag(1/2, 3/2), size 1 / (2^2 sqrt(3/4)) and the skew
  // diag(2, 2/3) / sqrt(3/4): a stretch by sqrt(3) along the real axis
  struct skew_case
  {
    const char *name;
    bool fold;
    const char *re, *im;
    double stretch_factor;
    count_t period;
  };
  const skew_case cases[] = {
    { "folded", true, "-0.99", "0.005", std::sqrt(3.0), 2 },
    { "quadratic period 4 island", false, "-0.1566", "1.0322", 1.0, 4 },
  };
  for (const auto &k : cases)
  {
    param par = make_view("0", "0", "1");
    par.p.formula.per[0].abs_x = k.fold;
    par.p.formula.per[0].abs_y = k.fold;
    par.p.transform.rotate = 30;
    par.p.transform.stretch_amount = 20;
    restring_vals(par);
    par.p.newton.action = newton_action_transform;
    ASSERT_TRUE(prepare(nt_double, par));
    const job_result j = run_job(par, offset(par, mpreal(k.re), mpreal(k.im)), floatexp(0.01));
    ASSERT_TRUE(j.ok) << k.name;
    EXPECT_EQ(j.out.p.reference.period, k.period) << k.name;
    EXPECT_EQ(j.out.p.transform.rotate, 0) << k.name;
    EXPECT_FALSE(j.out.p.transform.reflect) << k.name;
    EXPECT_NEAR(j.out.p.transform.stretch_amount, 100 * std::log2(k.stretch_factor), 1e-3) << k.name;
    EXPECT_NEAR(j.out.transform.x[0][0], k.stretch_factor, 1e-5) << k.name;
    EXPECT_NEAR(j.out.transform.x[1][1], 1 / k.stretch_factor, 1e-5) << k.name;
    EXPECT_NEAR(j.out.transform.x[0][1], 0, 1e-5) << k.name;
    EXPECT_NEAR(j.out.transform.x[1][0], 0, 1e-5) << k.name;
    if (k.fold)
    {
      EXPECT_EQ(double(j.out.center.x), -1.0);
      EXPECT_EQ(double(j.out.center.y), 0.0);
      const double size = 1 / (4 * std::sqrt(0.75));
      EXPECT_NEAR(double(j.out.zoom), std::sqrt(1 / size) / 4, 1e-6);
    }
    // the matrix is the one the group gives
    param again = j.out;
    restring_vals(again);
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b) EXPECT_EQ(j.out.transform.x[a][b], again.transform.x[a][b]);
  }
}

// ---------------------------------------------------------------------------
// at depth: a nucleus of period 105 near the Misiurewicz point i

struct deep_nucleus
{
  nucleus truth;
  int period = 105;
};

const deep_nucleus &deep()
{
  static const deep_nucleus d = [] {
    deep_nucleus r;
    // a point 1e-39 from the nucleus, inside its basin
    const mpreal x("3.1415926e-45", 1200), y("1.0000000000000000000000000000000000000000000027182818", 1200);
    r.truth = mandelbrot_nucleus(x, y, r.period, 1200);
    return r;
  }();
  return d;
}

param deep_view(const char *zoom = "1e38")
{
  const nucleus &n = deep().truth;
  // the view centre a little off the nucleus, so the reference is not it
  const std::string re = (n.x + mpreal("3e-42", 1200)).toString("%.70Re");
  const std::string im = (n.y - mpreal("4e-42", 1200)).toString("%.70Re");
  param par = make_view(re, im, zoom, 4096);
  return par;
}

TEST(NewtonDeep, TruthHasPeriod105)
{
  const nucleus &n = deep().truth;
  ASSERT_TRUE(n.ok);
  EXPECT_TRUE(has_period(n, 105));
  // close to i, but not a lower period's nucleus
  EXPECT_LT(double(mpfr::abs(n.x)) + double(mpfr::abs(n.y - 1)), 1e-38);
}

TEST(NewtonDeep, PeriodInEveryStoreType)
{
  const nucleus &n = deep().truth;
  const param par = deep_view();
  const complex<floatexp> c = offset(par, n.x + mpreal("2e-41", 1200), n.y + mpreal("1e-41", 1200));
  const number_type types[] = { nt_float, nt_double, nt_longdouble, nt_floatexp, nt_softfloat };
  for (number_type nt : types)
  {
    ASSERT_TRUE(prepare(nt, par)) << nt_string[nt];
    EXPECT_EQ(period_in(nt, par, c, floatexp(1e-40), par.transform, 4096), 105) << nt_string[nt];
  }
}

TEST(NewtonDeep, JobReturnsTheNucleusToFullPrecision)
{
  const nucleus &n = deep().truth;
  param par = deep_view();
  ASSERT_EQ(par.reference.x.get_prec(), 160);
  ASSERT_TRUE(prepare(nt_floatexp, par));
  const complex<floatexp> c = offset(par, n.x + mpreal("2e-41", 1200), n.y + mpreal("1e-41", 1200));
  const floatexp r(1e-40);

  // the job's own working precision: 24 + 3 * 160 bits
  {
    complex<mpreal> C(mpreal(0, 504), mpreal(0, 504));
    mpfr_add(C.x.mpfr_ptr(), par.reference.x.mpfr_srcptr(), exact(c.x, 24).mpfr_srcptr(), MPFR_RNDN);
    mpfr_add(C.y.mpfr_ptr(), par.reference.y.mpfr_srcptr(), exact(c.y, 24).mpfr_srcptr(), MPFR_RNDN);
    std::atomic<progress_t> progress[2];
    ASSERT_TRUE(hybrid_center(par.p.formula, C, 105, progress, nullptr));
    EXPECT_LT(distance_in(C.x, n.x, -494), 1.0);
    EXPECT_LT(distance_in(C.y, n.y, -494), 1.0);
  }

  floatexp size(0);
  mat2<double> K(1.0);
  ASSERT_TRUE(hybrid_size(size, K, par.p.formula, complex<mpreal>(n.x, n.y), 105, nullptr, nullptr));
  ASSERT_LT(size, floatexp(10) / par.zoom);
  ASSERT_GT(size, r * r * r);

  for (const bool absolute : { false, true })
  {
    par.p.newton.absolute = absolute;
    const job_result j = run_job(par, c, r);
    ASSERT_TRUE(j.ok) << absolute;
    EXPECT_TRUE(j.ended);
    EXPECT_EQ(j.out.p.reference.period, 105);
    // the new zoom from the size (in logarithms, as the size itself is far
    // beyond double range)
    const double lz = double(log(par.zoom)), ls = -double(log(size));
    const double want = absolute ? ls * 0.5 - std::log(4.0) : lz + (ls - lz) * 0.5 - std::log(4.0);
    EXPECT_NEAR(double(log(j.out.zoom)), want, 1e-4) << absolute;
    // 24 + e bits for a zoom in [2^(e-1), 2^e)
    const long e = long(std::floor(double(log(j.out.zoom)) / std::log(2.0))) + 1;
    const mpfr_prec_t prec = std::max<long>(24, 24 + e);
    EXPECT_GT(prec, absolute ? 140 : 200);
    EXPECT_EQ(j.out.center.x.get_prec(), prec);
    EXPECT_EQ(j.out.reference.y.get_prec(), prec);
    // the nucleus rounded to the new precision: |x| < 1e-38 and |y| ~ 1
    const long ex = mpfr_get_exp(n.x.mpfr_srcptr());
    EXPECT_LE(distance_in(j.out.center.x, n.x, ex - long(prec)), 0.5) << absolute;
    EXPECT_LE(distance_in(j.out.center.y, n.y, 1 - long(prec)), 0.5) << absolute;
    EXPECT_TRUE(j.out.center.x == j.out.reference.x);
    EXPECT_TRUE(j.out.center.y == j.out.reference.y);
    // the texts read back to the same numbers
    mpreal back(0, prec);
    mpfr_set_str(back.mpfr_ptr(), j.out.p.location.imag.c_str(), 10, MPFR_RNDN);
    EXPECT_TRUE(back == j.out.center.y) << j.out.p.location.imag;
  }
}

// ---------------------------------------------------------------------------
// end to end: job, adopt, render the new view

// the stored iteration value of the centre pixel of par rendered in nt
uint64_t centre_pixel(number_type nt, const param &par)
{
  EXPECT_TRUE(prepare_stores(nt, par));
  tile_buffers b(1, 1);
  std::atomic<bool> running{true};
  const coord_t x = par.p.image.width / 2, y = par.p.image.height / 2;
  EXPECT_TRUE(with_stores(nt, false, [&](const auto &Z, const auto &B)
                          { return hybrid_render(0, x, y, x + 1, y + 1, 0, &b.data, par, Z, B, &running); }));
  return b.count(0);
}

TEST(NewtonEndToEnd, AdoptedViewCentreDoesNotEscape)
{
  struct e2e_case
  {
    const char *name;
    bool deep;
    bool absolute;
    float power;
  };
  const e2e_case cases[] = {
    { "period 3 island, relative zoom", false, false, 0.5f },
    { "period 105 at depth, zoomed onto its size", true, true, 1.0f },
  };
  for (const auto &k : cases)
  {
    param par;
    complex<floatexp> c;
    floatexp r;
    number_type nt;
    if (k.deep)
    {
      par = deep_view();
      const nucleus &n = deep().truth;
      c = offset(par, n.x + mpreal("2e-41", 1200), n.y + mpreal("1e-41", 1200));
      r = floatexp(1e-40);
      nt = nt_floatexp;
    }
    else
    {
      par = make_view("-1.7", "0", "1");
      c = offset(par, mpreal("-1.7545"), mpreal("0.0003"));
      r = floatexp(0.01);
      nt = nt_double;
    }
    par.p.newton.absolute = k.absolute;
    par.p.newton.power = k.power;
    ASSERT_TRUE(prepare(nt, par)) << k.name;
    const job_result j = run_job(par, c, r);
    ASSERT_TRUE(j.ok) << k.name;
    // adopt, as the front end does: a fine image so that one pixel is far
    // smaller than the nucleus's own neighbourhood; only its centre is drawn
    param view = j.out;
    view.p.image.width = 8193;
    view.p.image.height = 8193;
    view.p.bailout.iterations = 4096;
    view.p.bailout.maximum_reference_iterations = 4096;
    view.p.bailout.maximum_perturb_iterations = 4096;
    restring_vals(view);
    EXPECT_EQ(centre_pixel(nt, view), ~uint64_t(0)) << k.name;
    // the naive renderer agrees
    naive::options o;
    o.threads = 1;
    const std::vector<naive::pixel> want = naive::render(view, 4096, 4096, 4097, 4097, 0, o);
    ASSERT_EQ(want.size(), 1u);
    EXPECT_FALSE(want[0].escaped) << k.name;
  }
}

} // namespace
