/*
 * Checks the tables of bilinear steps that let a perturbed orbit skip many iterations at once,
 * replacing l exact steps by A z + B c as long as |z|^2 stays below an entry's r2. Some tests
 * build tables from made-up constant orbits, where shapes and radii can be worked out by hand, and
 * others compute a real reference orbit first, because the tables are derived from it. Accuracy is
 * judged against the same iteration in MPFR. The later tests go through the global stores, such as
 * Zfe and Bfe, which keep their contents between calls, so each of them computes its own reference
 * before asking for tables.
 */
#include "bla.h"
#include "engine.h"
#include "hybrid.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using mpfr::mpreal;

namespace
{
  // The flag that long computations poll: true lets them go on, and the test for stopped tables
  // passes one that is false.
  std::atomic<bool> yes{true};
  // The exact step subtracts f(Z) from f(Z + z), which cancels the leading digits when z is tiny.
  // The 600 bits leave enough of them to measure errors near 2^-24.
  const mpfr_prec_t prec = 600;

  template <typename T> mpreal to_mp(const T &v) { return exact(v, prec); }

  // a reference orbit of at most 100 iterations near -0.5 + 0.5i
  param short_orbit_view()
  {
    param par;
    par.reference.x = mpreal("-0.5", 100);
    par.reference.y = mpreal("0.5", 100);
    par.p.bailout.maximum_reference_iterations = 100;
    return par;
  }

  struct mpc { mpreal x, y; };

  // f(W) for one phase, in arbitrary precision
  mpc phase_map(const phybrid1 &h, const mpc &W)
  {
    const complex<mpreal> r = phase_truth(h, complex<mpreal>(W.x, W.y), mpreal(1, prec));
    return mpc{ r.x, r.y };
  }

  // exact perturbed step f(Z + z) - f(Z) + c
  mpc perturbed(const phybrid1 &h, const mpc &Z, const mpc &z, const mpc &c)
  {
    // Both values use the same phase at the same Z, so the constant of the formula plays no part
    // and only the pixel's offset c is added.
    const mpc a = phase_map(h, mpc{ Z.x + z.x, Z.y + z.y });
    const mpc b = phase_map(h, Z);
    return mpc{ a.x - b.x + c.x, a.y - b.y + c.y };
  }

  template <typename T>
  mpc apply(const mat2<T> &A, const mpc &z)
  {
    // The first index of a matrix is the row and the second the column.
    return mpc{ to_mp(A.x[0][0]) * z.x + to_mp(A.x[0][1]) * z.y, to_mp(A.x[1][0]) * z.x + to_mp(A.x[1][1]) * z.y };
  }

  mpreal mag(const mpc &z) { return mpfr::sqrt(z.x * z.x + z.y * z.y); }

  template <typename T>
  std::vector<complex<T>> constant_orbit(std::size_t n, double x, double y)
  {
    // This is not a true orbit; the tables only read the values. Element 0 is set to zero as in a
    // real orbit, and no table step starts there, since the first entry of each level belongs to
    // iteration 1.
    std::vector<complex<T>> Z(n, complex<T>(T(x), T(y)));
    if (n) Z[0] = complex<T>(T(0), T(0));
    return Z;
  }

  phybrid one_phase(bool ax = false, bool ay = false, bool nx = false, bool ny = false, int power = 2)
  {
    phybrid H;
    H.per[0].abs_x = ax; H.per[0].abs_y = ay; H.per[0].neg_x = nx; H.per[0].neg_y = ny; H.per[0].power = power;
    return H;
  }
}

TEST(BlaLayout, FixedSizesAndZeroPadding)
{
  // For float, two matrices of 16 bytes and r2 take 36 bytes, and the 64-bit l must start at a
  // multiple of 8, which leaves bytes 36 to 39 as padding. The other types fill 64 + 8 + 8 = 80
  // bytes without a gap.
  EXPECT_EQ(sizeof(blaR2<float>), 48u);
  EXPECT_EQ(sizeof(blaR2<double>), 80u);
  EXPECT_EQ(sizeof(blaR2<floatexp>), 80u);
  EXPECT_EQ(sizeof(blaR2<softfloat>), 80u);
  // every entry of a float table, merged and copied ones included
  const auto Z = constant_orbit<float>(40, 0.25, 0.5);
  std::atomic<progress_t> progress{0};
  blasR2<float> t(Z, one_phase(), 0, 100.0f, 1e-12f, 16777216.0f, &progress, &yes);
  std::size_t n = 0;
  for (const auto &level : t.b)
    for (const auto &e : level)
    {
      unsigned char bytes[48];
      std::memcpy(bytes, &e, sizeof(bytes));
      for (int k = 36; k < 40; ++k) EXPECT_EQ(bytes[k], 0);
      ++n;
    }
  // A table from 40 values has levels of 38, 19, 10, 5, 3, 2 and 1 entries, 78 in all, so the
  // bound shows that merged levels were visited too.
  EXPECT_GT(n, 60u);
}

TEST(BlaTable, Shapes)
{
  // M is the number of values less one, level 0 has M - 1 entries, and each further level has half
  // as many, rounded up, until one is left. Two values give a single level that is empty.
  struct row { std::size_t values; count_t M, L; std::vector<std::size_t> sizes; };
  const row rows[] = {
    { 0, -1, 0, {} },
    { 1, 0, 0, {} },
    { 2, 1, 1, { 0 } },
    { 3, 2, 1, { 1 } },
    { 7, 6, 4, { 5, 3, 2, 1 } },
    { 8, 7, 4, { 6, 3, 2, 1 } },
    { 10, 9, 4, { 8, 4, 2, 1 } },
    { 11, 10, 5, { 9, 5, 3, 2, 1 } },
  };
  for (const auto &r : rows)
  {
    const auto Z = constant_orbit<double>(r.values, 0.25, 0.5);
    std::atomic<progress_t> progress{0.5f};
    blasR2<double> t(Z, one_phase(), 0, 100.0, 1e-12, 16777216.0, &progress, &yes);
    EXPECT_EQ(t.M, r.M);
    EXPECT_EQ(t.L, r.L);
    EXPECT_EQ(bla_levels(r.M), r.L);
    ASSERT_EQ(t.b.size(), r.sizes.size());
    for (std::size_t lv = 0; lv < t.b.size(); ++lv)
    {
      ASSERT_EQ(t.b[lv].size(), r.sizes[lv]) << r.values << " level " << lv;
      for (std::size_t ix = 0; ix < t.b[lv].size(); ++ix)
      {
        const count_t start = count_t(ix << lv);
        // The last entry of a level may cover fewer than 2^lv iterations. With M = 6, entry 1 of
        // level 2 starts at 4 and has only min(4, 5 - 4) = 1 left.
        const count_t l = std::min(count_t(1) << lv, (t.M - 1) - start);
        EXPECT_EQ(t.b[lv][ix].l, l) << r.values << " level " << lv << " ix " << ix;
        EXPECT_GT(t.b[lv][ix].r2, 0.0);
      }
    }
    EXPECT_EQ(progress.load(), 1.0f);
    for (count_t m = -1; m <= r.M + 1; ++m)
    {
      // With z2 = 0 each positive radius admits the step, so the answer depends on m alone.
      // Iterations 0 and M, and those outside them, have no entry.
      const blaR2<double> *s = t.lookup(m, 0.0);
      const bool can = m >= 1 && m < r.M;
      EXPECT_EQ(s != nullptr, can) << r.values << " m " << m;
    }
  }
  // The largest M must not overflow while the levels are counted.
  EXPECT_EQ(bla_levels(0x7FFFFFFFFFFFFFFFll), 64);
}

TEST(BlaLookup, ClimbsAlignedLevels)
{
  const auto Z = constant_orbit<double>(7, 0.25, 0.5);
  std::atomic<progress_t> progress{0};
  blasR2<double> t(Z, one_phase(), 0, 100.0, 1e-12, 16777216.0, &progress, &yes);
  ASSERT_EQ(t.M, 6);
  struct row { count_t m; count_t l; };
  // A level can serve m only if m - 1 is a multiple of 2^level. For m = 1 this holds on every
  // level, giving the top entry with 5 iterations; for m = 3 it ends at level 1 with 2; for m = 2
  // it ends at level 0.
  const row rows[] = { { 0, 0 }, { 1, 5 }, { 2, 1 }, { 3, 2 }, { 4, 1 }, { 5, 1 }, { 6, 0 }, { 7, 0 }, { -3, 0 } };
  for (const auto &r : rows)
  {
    const blaR2<double> *s = t.lookup(r.m, 1e-30);
    EXPECT_EQ(s ? s->l : 0, r.l) << r.m;
  }
  // m = 5 returns the copy on level 2 (still one iteration)
  EXPECT_EQ(t.lookup(5, 1e-30), &t.b[2][1]);
  // a rejection ends the climb even when a coarser level would admit z2
  blasR2<double> u = t;
  // The radii are changed in a copy, since the checks after this still need the original table.
  u.b[1][0].r2 = 0;
  u.b[2][0].r2 = 1;
  EXPECT_EQ(u.lookup(1, 1e-30), &u.b[0][0]);
  u.b[0][0].r2 = 1e-30; // equal is rejected
  EXPECT_EQ(u.lookup(1, 1e-30), nullptr);
  // Each comparison with NaN is false, so a broken z2 is refused and not given a step.
  EXPECT_EQ(t.lookup(1, std::nan("")), nullptr);
  // the largest z2 still admitted picks the level whose radius admits it
  const double r2_1 = t.b[1][0].r2;
  const blaR2<double> *s = t.lookup(1, r2_1 * 0.999);
  ASSERT_NE(s, nullptr);
  EXPECT_GE(s->l, 2);
}

TEST(BlaStep, Radii)
{
  const double eps = 1.0 / 16777216.0;
  struct row { phybrid1 h; double x, y, hk; double expected; };
  phybrid1 plain, absx, absy;
  absx.abs_x = true;
  absy.abs_y = true;
  // The expected radius is the smaller of the linear bound, with hk taken off, and half the
  // distance to the nearest fold. At x = 1e-9 with abs_x the fold gives 0.5e-9. For |Z| = 5e16 the
  // linear bound is 5.96e9, yet the result is capped at 5e9 although nothing folds.
  const row rows[] = {
    // power 2: r = 2|Z| eps - hk / (2|Z|)
    { plain, 0.3, 0.4, 1e-12, 2 * 0.5 * eps - 1e-12 / (2 * 0.5) },
    { plain, -1.5, 2.0, 1e-9, 2 * 2.5 * eps - 1e-9 / (2 * 2.5) },
    { plain, 0.3, 0.4, 1.0, 0 },              // negative clamps to 0
    { plain, 0.0, 0.0, 1e-12, 0 },            // singular
    { plain, 0.0, 0.0, 0.0, 0 },              // NaN becomes 0
    { plain, 3e16, 4e16, 1e-12, 5e9 },        // fold cap without folds
    { absx, 0.0, 0.5, 1e-12, 0 },             // on the fold line
    { absx, 1e-9, 0.5, 1e-15, 0.5e-9 },       // the fold radius wins
    { absy, 0.5, -2e-9, 1e-15, 1e-9 },
  };
  for (const auto &r : rows)
  {
    const blaR2<double> s = hybrid_bla(r.h, r.hk, 1.0, 16777216.0, complex<double>(r.x, r.y));
    EXPECT_NEAR(std::sqrt(s.r2), r.expected, 1e-9 * r.expected + 1e-300) << r.x << " " << r.y;
    EXPECT_EQ(s.l, 1);
    // One step adds c unchanged, so B has to be the identity matrix.
    EXPECT_EQ(s.B.x[0][0], 1.0); EXPECT_EQ(s.B.x[0][1], 0.0);
    EXPECT_EQ(s.B.x[1][0], 0.0); EXPECT_EQ(s.B.x[1][1], 1.0);
  }
  // the Jacobian of power 2 is 2Z as a matrix
  const blaR2<double> s = hybrid_bla(plain, 1e-3, 1e-9, 16777216.0, complex<double>(0.3, -0.7));
  // For Z = 0.3 - 0.7i the rows are (2x, -2y) and (2y, 2x).
  EXPECT_EQ(s.A.x[0][0], 0.6); EXPECT_EQ(s.A.x[0][1], 1.4);
  EXPECT_EQ(s.A.x[1][0], -1.4); EXPECT_EQ(s.A.x[1][1], 0.6);
  // folds: abs_x at negative x flips the first column
  const blaR2<double> f = hybrid_bla(absx, 1e-3, 1e-9, 16777216.0, complex<double>(-0.3, -0.7));
  // After the fold the point is 0.3 - 0.7i as above, so the matrix is the same except that the
  // derivative of |x| is -1 here, which turns the sign of the first column.
  EXPECT_EQ(f.A.x[0][0], -0.6); EXPECT_EQ(f.A.x[0][1], 1.4);
  EXPECT_EQ(f.A.x[1][0], 1.4); EXPECT_EQ(f.A.x[1][1], 0.6);
}

template <typename T> class BlaExact : public ::testing::Test { };
typedef ::testing::Types<float, double, long double, floatexp, softfloat> number_types;
TYPED_TEST_SUITE(BlaExact, number_types);

// A z + B c against l exact perturbed steps for sampled entries, with z just
// inside the validity radius and |c| up to the view's bound h k.
TYPED_TEST(BlaExact, AgreesWithExactIteration)
{
  typedef TypeParam T;
  struct row { phybrid H; const char *cx, *cy; };
  phybrid ship = one_phase(true, true, false, true, 2);
  phybrid cubic = one_phase(false, false, false, false, 3);
  phybrid hybrid;
  hybrid.per.resize(2);
  hybrid.per[1].power = 3;
  hybrid.per[1].abs_x = true;
  hybrid.per[1].neg_x = true;
  const std::vector<row> rows = {
    { one_phase(), "-0.5", "0.5" },
    { one_phase(), "-0.7438", "0.1305" },
    { ship, "-1.62", "0.01" },
    { cubic, "-0.4", "0.55" },
    { hybrid, "-0.15", "0.3" },
  };
  const double hd = 800, kd = 1e-12;
  // A fixed seed repeats the same samples on each run, so a failure can be reproduced.
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> unit(0, 1);
  double worst = 0;
  for (const auto &r : rows)
  {
    param par;
    par.p.formula = r.H;
    par.reference.x = mpreal(r.cx, 200);
    par.reference.y = mpreal(r.cy, 200);
    par.p.bailout.maximum_reference_iterations = 200;
    std::vector<std::vector<complex<T>>> Z;
    std::vector<std::atomic<progress_t>> progress(r.H.per.size());
    ASSERT_TRUE(calculate_reference(Z, par, progress.data(), &yes));
    std::vector<blasR2<T>> B;
    ASSERT_TRUE(hybrid_blas(B, Z, r.H, T(hd), T(kd), T(16777216.0), progress.data(), &yes));
    ASSERT_EQ(B.size(), r.H.per.size());
    const count_t P = count_t(r.H.per.size());
    std::size_t tested = 0;
    for (count_t phase = 0; phase < P; ++phase)
    {
      const auto &orbit = Z[std::size_t(phase)];
      const auto &t = B[std::size_t(phase)];
      EXPECT_GE(t.M, 20) << r.cx;
      for (count_t lv = 0; lv < t.L; ++lv)
      {
        const auto &level = t.b[std::size_t(lv)];
        // Takes about six entries from each level to keep the MPFR work small, and every entry
        // where a level has fewer than twelve.
        const std::size_t stride = std::max<std::size_t>(1, level.size() / 6);
        for (std::size_t ix = 0; ix < level.size(); ix += stride)
        {
          const blaR2<T> &e = level[ix];
          const mpreal r2 = to_mp(e.r2);
          // An entry with radius 0 admits no z at all, so there is nothing to compare.
          if (! (r2 > 0)) continue;
          const count_t m = count_t(ix << lv) + 1;
          for (int sample = 0; sample < 2; ++sample)
          {
            const double a = 6.283185307179586 * unit(rng), b = 6.283185307179586 * unit(rng);
            const double rz = 0.99 * std::sqrt(r2.toDouble());
            // The second sample puts |c| at the full bound h k = 8e-10, where the B c term weighs
            // most; the first takes a random part of it.
            const double rc = hd * kd * (sample ? 1.0 : unit(rng));
            // values as held in T, then exactly in MPFR
            const mpc z{ to_mp(T(rz * std::cos(a))), to_mp(T(rz * std::sin(a))) };
            const mpc c{ to_mp(T(rc * std::cos(b))), to_mp(T(rc * std::sin(b))) };
            mpc w = z;
            for (count_t n = m; n < m + e.l; ++n)
            {
              ASSERT_LT(std::size_t(n), orbit.size());
              const mpc Zn{ to_mp(orbit[std::size_t(n)].x), to_mp(orbit[std::size_t(n)].y) };
              // The table of a phase starts its orbit at that phase, so iteration n applies
              // formula (phase + n) % P. Using n % P would be wrong for every phase but the first.
              w = perturbed(r.H.per[std::size_t((phase + n) % P)], Zn, w, c);
            }
            const mpc Az = apply(e.A, z), Bc = apply(e.B, c);
            const mpc approx{ Az.x + Bc.x, Az.y + Bc.y };
            const mpreal err = mag(mpc{ approx.x - w.x, approx.y - w.y });
            // The error is measured against the sum of both magnitudes, because A z and B c can
            // nearly cancel and would make the error look large against their sum.
            const mpreal scale = mag(Az) + mag(Bc);
            // The unit is l * 2^-24, so the error may grow with the length of the step: the limit
            // of 8 lets an entry of 8 iterations be off by 64 * 2^-24, about 3.8e-6.
            const double rel = (err / scale).toDouble() / (double(e.l) * std::ldexp(1.0, -24));
            worst = std::max(worst, rel);
            EXPECT_LT(rel, 8.0) << r.cx << " phase " << phase << " level " << lv << " m " << m << " l " << e.l;
            ++tested;
          }
        }
      }
    }
    // Guards against passing with nothing tested, should most radii turn out to be zero.
    EXPECT_GT(tested, 20u) << r.cx;
  }
  std::cout << "worst error / (l 2^-24): " << worst << std::endl;
}

template <typename T> class BlaWideRange : public ::testing::Test { };
typedef ::testing::Types<long double, floatexp, softfloat> wide_types;
TYPED_TEST_SUITE(BlaWideRange, wide_types);

// merged radii far below the double range survive in the wide types
TYPED_TEST(BlaWideRange, TinyMergedRadii)
{
  typedef TypeParam T;
  // |2Z| = 100 at every iteration: a step of l iterations has radius
  // (100 / 2^24) / 100^(l - 1), while the pixel term h k is negligible
  const auto Z = constant_orbit<T>(600, 30.0, 40.0);
  std::atomic<progress_t> progress{0};
  const T k = T(floatexp(1.0f, -8000));
  blasR2<T> t(Z, one_phase(), 0, T(1000.0), k, T(16777216.0), &progress, &yes);
  ASSERT_GE(t.L, 2);
  const blaR2<T> &top = t.b[std::size_t(t.L - 1)][0];
  EXPECT_EQ(top.l, 598);
  const mpreal r2 = to_mp(top.r2);
  EXPECT_GT(r2, 0);
  // The expected r2 is near 1e-2398, which would become 0 in a double and make the entry useless.
  EXPECT_LT(r2, mpreal("1e-600", 100));
  const mpreal expect = mpfr::pow(mpreal(100, 200) / 16777216, 2) / mpfr::pow(mpreal(100, 200), 2 * (598 - 1));
  // Comparing logarithms allows a relative error of about one percent, whatever the size of the
  // numbers.
  EXPECT_LT(mpfr::abs(mpfr::log(r2 / expect)), 0.01);
  EXPECT_EQ(t.lookup(1, T(0)), &top);
}

TEST(BlaTable, StoppedTablesAreNeverReturned)
{
  std::atomic<bool> no{false};
  // Two orbits of 300 values for two phases, so each table has its full shape with M = 299 even
  // though it is never filled.
  std::vector<std::vector<complex<double>>> Z(2, constant_orbit<double>(300, 0.25, 0.5));
  phybrid H;
  H.per.resize(2);
  std::vector<blasR2<double>> B;
  std::atomic<progress_t> progress[2];
  for (auto &p : progress) p = 0;
  EXPECT_FALSE(hybrid_blas(B, Z, H, 100.0, 1e-12, 16777216.0, progress, &no));
  ASSERT_EQ(B.size(), 2u);
  for (const auto &t : B)
  {
    EXPECT_EQ(t.M, 299);
    for (const auto &level : t.b)
      for (const auto &e : level) EXPECT_EQ(e.r2, 0.0);
    // A radius of 0 is what keeps a half-built table out of use: lookup needs z2 < r2, and even z2
    // = 0 fails that.
    for (count_t m = 0; m <= t.M; ++m) EXPECT_EQ(t.lookup(m, 0.0), nullptr);
  }
  for (auto &p : progress) EXPECT_EQ(p.load(), 1.0f);
}

TEST(BlaTable, ViewQuantitiesFromParameters)
{
  // radius at Z = 1 with power 2: 2 eps - h k / 2, h and k from the view
  struct row { double zoom; double offset_pixels; double h; };
  const double hyp = std::hypot(1024.0, 576.0);
  // h is the larger of the image's diagonal term, about 1175 pixels, and the distance from the
  // reference to the centre in pixels. An offset of 5000 therefore takes over, while -300 does
  // not.
  const row rows[] = { { 1e12, 0, hyp }, { 1e12, 5000, 5000 }, { 1e14, -300, hyp } };
  for (const auto &r : rows)
  {
    param par;
    par.zoom = floatexp(r.zoom);
    // The view is 4 / zoom high and has 576 rows, which gives the spacing of the pixels.
    const double k = 4 / r.zoom / 576;
    par.reference.x = mpreal(1, 200);
    par.reference.y = mpreal(0, 200);
    par.center.x = mpreal(1, 200) + mpreal(r.offset_pixels * k, 200);
    par.center.y = mpreal(0, 200);
    par.p.bailout.maximum_reference_iterations = 100;
    std::atomic<progress_t> progress[2];
    ASSERT_TRUE(calculate_reference(nt_double, par, progress, &yes));
    std::string error;
    ASSERT_TRUE(calculate_bla(nt_double, par, progress + 1, &yes, &error)) << error;
    ASSERT_EQ(Bd.size(), 1u);
    // The orbit of 1 runs 0, 1, 2, 5, 26, 677. That is six values, so M is 5, and entry 0 of level
    // 0 belongs to Z = 1.
    ASSERT_EQ(Bd[0].M, 5);
    const double expected = 2.0 / 16777216.0 - r.h * k / 2;
    EXPECT_NEAR(std::sqrt(Bd[0].b[0][0].r2), expected, 1e-6 * expected) << r.zoom << " " << r.offset_pixels;
    EXPECT_EQ(progress[1].load(), 1.0f);
  }
}

TEST(BlaTable, StoreWithTooFewOrbits)
{
  param par = short_orbit_view();
  std::atomic<progress_t> progress[4];
  // Fills the global store with the single orbit of a one-phase formula.
  ASSERT_TRUE(calculate_reference(nt_floatexp, par, progress, &yes));
  ASSERT_EQ(Zfe.size(), 1u);
  // the formula grew to three phases while the store holds one orbit
  par.p.formula.per.resize(3);
  std::string error;
  EXPECT_FALSE(calculate_bla(nt_floatexp, par, progress, &yes, &error));
  EXPECT_FALSE(error.empty());
  ASSERT_EQ(Bfe.size(), 3u);
  // The phase that has an orbit still gets its table. The others are left empty with their
  // progress at 1, so neither a lookup nor a progress display has to treat them specially.
  EXPECT_GT(Bfe[0].L, 0);
  for (int p = 1; p < 3; ++p)
  {
    EXPECT_EQ(Bfe[std::size_t(p)].L, 0);
    EXPECT_EQ(Bfe[std::size_t(p)].lookup(1, floatexp(0)), nullptr);
    EXPECT_EQ(progress[p].load(), 1.0f);
  }
}

TEST(BlaTable, DispatchFreesEveryStore)
{
  param par = short_orbit_view();
  std::atomic<progress_t> progress[2];
  ASSERT_TRUE(calculate_reference(nt_softfloat, par, progress, &yes));
  ASSERT_TRUE(calculate_bla(nt_softfloat, par, progress + 1, &yes));
  EXPECT_EQ(Bsf.size(), 1u);
  // Set by hand so that the check below can see the call reset it to nt_none.
  nt_bla = nt_softfloat;
  EXPECT_FALSE(calculate_bla(nt_none, par, progress + 1, &yes));
  EXPECT_TRUE(Bsf.empty() && Bf.empty() && Bd.empty() && Bld.empty() && Bfe.empty());
  EXPECT_EQ(nt_bla.load(), nt_none);
  // With subsampling 0 the view has no usable pixel size, so the call has to fail with a message.
  par.p.image.subsampling = 0;
  std::string error;
  EXPECT_FALSE(calculate_bla(nt_softfloat, par, progress + 1, &yes, &error));
  EXPECT_FALSE(error.empty());
}
