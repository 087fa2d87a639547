/*
 * Checks the calculation of reference orbits: the single formula step on its own, then whole
 * orbits against hand-computed integers and against mpfr runs at much higher precision. The orbit
 * tests build a param, pass it to calculate_reference with a number type, progress entries and a
 * run flag, then read the result from the global store of that type. These stores, and the hook
 * that makes thread starts fail, are shared by the whole process, so a test reads a store right
 * after its own call. The last test steps one orbit in two ways side by side and compares them bit
 * for bit.
 */
#include "engine.h"
#include "hybrid.h"
#include "parallel.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

using mpfr::mpreal;

namespace
{
  // The run flag for orbits that are to finish. It is shared by the tests, so a test of stopping
  // uses a flag of its own instead of clearing this one.
  std::atomic<bool> yes{true};

  phybrid formula(std::vector<int> powers)
  {
    phybrid H;
    // Start from no phases, so that the formula holds exactly the listed powers whatever a default
    // phybrid contains.
    H.per.clear();
    for (int p : powers)
    {
      phybrid1 h;
      h.power = p;
      H.per.push_back(h);
    }
    return H;
  }

  template <typename T> mpreal to_mp(const T &v) { return exact(v, 2000); }

  // Maps a number type to the global store that calculate_reference fills for it. It returns a
  // reference, so the contents are those of the latest calculation in that type.
  template <typename T>
  std::vector<std::vector<complex<T>>> &store();
  template <> std::vector<std::vector<complex<float>>> &store<float>() { return Zf; }
  template <> std::vector<std::vector<complex<double>>> &store<double>() { return Zd; }
  template <> std::vector<std::vector<complex<long double>>> &store<long double>() { return Zld; }
  template <> std::vector<std::vector<complex<floatexp>>> &store<floatexp>() { return Zfe; }
  template <> std::vector<std::vector<complex<softfloat>>> &store<softfloat>() { return Zsf; }

  // Must stay paired with store: nt_of<T> chooses which store is filled and store<T> the one that
  // is read back.
  template <typename T> number_type nt_of();
  template <> number_type nt_of<float>() { return nt_float; }
  template <> number_type nt_of<double>() { return nt_double; }
  template <> number_type nt_of<long double>() { return nt_longdouble; }
  template <> number_type nt_of<floatexp>() { return nt_floatexp; }
  template <> number_type nt_of<softfloat>() { return nt_softfloat; }

  // The reference point must keep the precision of re and im, since PrecisionMatters passes values
  // whose last bits lie beyond a double.
  param make_param(const std::vector<int> &powers, const mpreal &re, const mpreal &im, count_t capacity)
  {
    param par;
    par.p.formula = formula(powers);
    par.reference.x = re;
    par.reference.y = im;
    par.p.bailout.maximum_reference_iterations = capacity;
    return par;
  }
}

TEST(PlainStep, FoldsAndNegations)
{
  struct row { bool ax, ay, nx, ny; double x, y; };
  // Z is -1 + 2i, whose square is -3 - 4i. Folding comes before negation: with abs_x and neg_x the
  // real part goes -1, 1, -1, so the imaginary part is -4 again. Negating first would leave 1
  // after the fold and give +4.
  const row rows[] = {
    { false, false, false, false, -3, -4 },
    { true, false, false, false, -3, 4 },
    { true, false, true, false, -3, -4 },
    { false, false, false, true, -3, 4 },
    { false, true, false, false, -3, -4 },
    { true, true, true, true, -3, 4 },
  };
  for (const auto &r : rows)
  {
    phybrid1 h;
    h.abs_x = r.ax; h.abs_y = r.ay; h.neg_x = r.nx; h.neg_y = r.ny; h.power = 2;
    // C is zero, so the result is the folded and negated Z squared with nothing added, and small
    // integers compare exactly.
    const complex<double> w = hybrid_plain(h, complex<double>(0, 0), complex<double>(-1, 2));
    EXPECT_EQ(w.x, r.x);
    EXPECT_EQ(w.y, r.y);
    const complex<mpreal> m = hybrid_plain(h, complex<mpreal>(mpreal(0), mpreal(0)), complex<mpreal>(mpreal(-1), mpreal(2)));
    EXPECT_EQ(double(m.x.toDouble()), r.x);
    EXPECT_EQ(double(m.y.toDouble()), r.y);
  }
}

TEST(PlainStep, KeepsLargerPrecision)
{
  phybrid1 h;
  h.power = 3;
  // A third has no finite binary expansion, so a result that passed through fewer than 300 bits
  // would differ from the expected sum. Z has only the default precision, so the 300 bits can come
  // from C alone.
  const complex<mpreal> C(mpreal(1, 300) / 3, mpreal(0, 300));
  const complex<mpreal> Z(mpreal(1), mpreal(2));
  const complex<mpreal> W = hybrid_plain(h, C, Z);
  EXPECT_EQ(W.x.get_prec(), 300);
  EXPECT_EQ(W.y.get_prec(), 300);
  // (1 + 2i)^3 = -11 - 2i
  EXPECT_EQ(W.x, mpreal(-11, 300) + mpreal(1, 300) / 3);
}

// Typed tests register as ReferenceOrbit/0 to ReferenceOrbit/4, so the plain tests named
// ReferenceOrbit form a suite of their own and need not share this fixture.
template <typename T> class ReferenceOrbit : public ::testing::Test { };
typedef ::testing::Types<float, double, long double, floatexp, softfloat> number_types;
TYPED_TEST_SUITE(ReferenceOrbit, number_types);

TYPED_TEST(ReferenceOrbit, KnownOrbits)
{
  typedef TypeParam T;
  // One orbit is expected for each phase, and orbit p begins the formula at phase p. With powers
  // 2, 3 and c = 1, orbit 0 goes 0, 1, 2, 5, 126 by square, cube, square, cube, while orbit 1 goes
  // 0, 1, 2, 9, 82 by cube, square, cube, square.
  struct row
  {
    std::vector<int> powers;
    double c;
    count_t capacity;
    std::vector<std::vector<double>> orbits;
  };
  // A value is stored only while its square is below 1e10. After 677 comes 677 * 677 + 1 = 458330,
  // whose square is about 2.1e11, so it is left out and the orbit has six entries.
  const std::vector<row> rows = {
    { { 2 }, 1, 1024, { { 0, 1, 2, 5, 26, 677 } } },
    { { 2, 3 }, 1, 1024, { { 0, 1, 2, 5, 126, 15877 }, { 0, 1, 2, 9, 82 } } },
    // 100000 squared is exactly 1e10, which is not below the bound
    { { 1 }, 25000, 1024, { { 0, 25000, 50000, 75000 } } },
    { { 2 }, 1, 4, { { 0, 1, 2, 5 } } },
    { { 2 }, 1, 2, { { 0, 1 } } },
  };
  for (const auto &r : rows)
  {
    param par = make_param(r.powers, mpreal(r.c), mpreal(0), r.capacity);
    std::vector<std::atomic<progress_t>> progress(r.powers.size());
    std::string error;
    EXPECT_TRUE(calculate_reference(nt_of<T>(), par, progress.data(), &yes, &error)) << error;
    // Filling a store does not tag it as current: calculate_reference is expected to leave nt_ref
    // at nt_none.
    EXPECT_EQ(nt_ref.load(), nt_none);
    auto &Z = store<T>();
    ASSERT_EQ(Z.size(), r.orbits.size());
    for (std::size_t p = 0; p < Z.size(); ++p)
    {
      ASSERT_EQ(Z[p].size(), r.orbits[p].size()) << "phase " << p;
      for (std::size_t i = 0; i < Z[p].size(); ++i)
      {
        // The expected values are integers below 2^24, so even float holds them exactly and no
        // tolerance is needed.
        EXPECT_EQ(to_mp(Z[p][i].x), mpreal(r.orbits[p][i])) << "phase " << p << " i " << i;
        EXPECT_EQ(to_mp(Z[p][i].y), 0);
      }
      // an orbit that escaped before the capacity is done all the same
      EXPECT_EQ(progress[p].load(), 1.0f) << "phase " << p;
    }
  }
  // a stopped orbit is not
  param par = make_param({ 2 }, mpreal(0), mpreal(0), 1024);
  std::atomic<progress_t> progress{0};
  const std::atomic<bool> no(false);
  EXPECT_FALSE(calculate_reference(nt_of<T>(), par, &progress, &no));
  EXPECT_LT(progress.load(), 1.0f);
}

TYPED_TEST(ReferenceOrbit, ZeroReferenceRunsToCapacity)
{
  typedef TypeParam T;
  param par = make_param({ 2 }, mpreal(0), mpreal(0), 1024);
  std::atomic<progress_t> progress{0};
  EXPECT_TRUE(calculate_reference(nt_of<T>(), par, &progress, &yes));
  auto &Z = store<T>();
  ASSERT_EQ(Z.size(), 1u);
  // With c = 0 the orbit stays at 0 and cannot escape, so the capacity alone ends it. The 1024
  // entries include the starting value.
  ASSERT_EQ(Z[0].size(), 1024u);
  for (const auto &z : Z[0]) { EXPECT_EQ(to_mp(z.x), 0); EXPECT_EQ(to_mp(z.y), 0); }
  EXPECT_EQ(progress.load(), 1.0f);
}

TEST(ReferenceOrbit, LockedToPeriod)
{
  struct row { bool lock; count_t period, maxiters, expected; };
  // A locked period gives period + 1 entries, the start included: 10 gives 11, even when the
  // iteration limit is only 5. A period of 0 means there is nothing to lock to, so the limit of
  // 1000 holds.
  const row rows[] = {
    { true, 10, 1000, 11 },
    { true, 0, 1000, 1000 },
    { false, 10, 1000, 1000 },
    { true, 10, 5, 11 },
  };
  for (const auto &r : rows)
  {
    param par = make_param({ 2 }, mpreal(0), mpreal(0), r.maxiters);
    par.p.algorithm.lock_maximum_reference_iterations_to_period = r.lock;
    par.p.reference.period = r.period;
    EXPECT_EQ(reference_capacity(par), r.expected);
    std::atomic<progress_t> progress{0};
    ASSERT_TRUE(calculate_reference(nt_double, par, &progress, &yes));
    ASSERT_EQ(Zd.size(), 1u);
    EXPECT_EQ(count_t(Zd[0].size()), r.expected);
  }
}

// c = -2 -+ 2^-100 rounds to -2 in 53 bits, whose orbit sits at 2 for ever;
// the true orbits leave 2 after about 50 iterations.
TEST(ReferenceOrbit, PrecisionMatters)
{
  struct row { mpfr_prec_t prec; int sign; count_t capacity; double tolerance; };
  // Near 2 one squaring step multiplies a small offset by about 4, so 2^-100 reaches the order of
  // 1 after some 50 steps. Rounding errors grow in the same way, hence the looser tolerances at
  // 128 bits. Below -2 the orbit escapes before 200 entries; above it stays bounded, and only 64
  // entries are compared.
  const row rows[] = {
    { 128, -1, 200, 1e-6 },
    { 256, -1, 200, 1e-15 },
    { 128, +1, 64, 1e-3 },
    { 256, +1, 64, 1e-9 },
  };
  for (const auto &r : rows)
  {
    const mpreal c = mpreal(-2, r.prec) + r.sign * mpfr::ldexp(mpreal(1, r.prec), -100);
    // Had the offset been rounded away, both orbits would be that of -2 and the test would prove
    // nothing.
    ASSERT_NE(c, -2);
    param par = make_param({ 2 }, c, mpreal(0, r.prec), r.capacity);
    std::atomic<progress_t> progress{0};
    ASSERT_TRUE(calculate_reference(nt_double, par, &progress, &yes));
    // independent truth at high precision, same escape test on doubles
    std::vector<double> truth;
    mpreal z(0, 4000);
    const mpreal c4 = mpreal(-2, 4000) + r.sign * mpfr::ldexp(mpreal(1, 4000), -100);
    double far = 0;
    for (count_t i = 0; i < r.capacity; ++i)
    {
      const double d = z.toDouble();
      truth.push_back(d);
      // The value is stored first and taken back if it fails the bound, so the list ends just
      // before the escaped value, as the calculated orbit does.
      if (! (d * d < 1e10)) { truth.pop_back(); break; }
      // The orbit of -2 begins 0, -2, 2 and then stays at 2. The factor (i >= 3) is 0 for the
      // first three entries, so their distance from 2 does not count.
      far = std::max(far, std::abs(d - 2) * (i >= 3));
      z = z * z + c4;
    }
    EXPECT_GT(far, 1.0) << "the truth must differ from the 53-bit orbit";
    ASSERT_EQ(Zd.size(), 1u);
    ASSERT_EQ(Zd[0].size(), truth.size()) << "prec " << r.prec << " sign " << r.sign;
    if (r.sign < 0) { EXPECT_LT(count_t(truth.size()), r.capacity); }
    for (std::size_t i = 0; i < truth.size(); ++i)
    {
      // The tolerance is absolute for values up to 1 and relative above, because the escaping
      // orbit grows to nearly 1e5.
      EXPECT_NEAR(Zd[0][i].x, truth[i], r.tolerance * std::max(1.0, std::abs(truth[i]))) << i;
      EXPECT_EQ(Zd[0][i].y, 0.0);
    }
    // the same reference held in 53 bits gives the orbit of -2 instead
    param low = make_param({ 2 }, mpreal(c.toDouble()), mpreal(0), r.capacity);
    ASSERT_TRUE(calculate_reference(nt_double, low, &progress, &yes));
    ASSERT_EQ(count_t(Zd[0].size()), r.capacity);
    // In 53 bits c is -2 itself, and 2 * 2 - 2 = 2 repeats until the capacity is full.
    EXPECT_EQ(Zd[0][r.capacity - 1].x, 2.0);
  }
}

TYPED_TEST(ReferenceOrbit, HybridAgainstMpfr)
{
  typedef TypeParam T;
  // a two-phase burning-ship hybrid near the boundary
  phybrid H;
  H.per.resize(2);
  H.per[0].abs_x = true; H.per[0].abs_y = true; H.per[0].power = 2;
  H.per[1].neg_y = true; H.per[1].power = 3;
  // The term 2^-150 lies far below the last bit of a double, so the reference point has to be used
  // in its full 200 bits.
  const mpreal cx = mpreal("-0.53125", 200) + mpfr::ldexp(mpreal(1, 200), -150);
  const mpreal cy = mpreal("0.4921875", 200);
  param par;
  par.p.formula = H;
  par.reference.x = cx;
  par.reference.y = cy;
  par.p.bailout.maximum_reference_iterations = 300;
  std::vector<std::atomic<progress_t>> progress(2);
  ASSERT_TRUE(calculate_reference(nt_of<T>(), par, progress.data(), &yes));
  auto &Z = store<T>();
  ASSERT_EQ(Z.size(), 2u);
  for (count_t p = 0; p < 2; ++p)
  {
    const auto &orbit = Z[std::size_t(p)];
    mpreal x(0, 2000), y(0, 2000);
    count_t n = 0;
    for (; n < 300; ++n)
    {
      // The escape test runs on values already rounded to T, so both sides decide on the same
      // numbers even close to the bound.
      const T tx = convert<T>(x), ty = convert<T>(y);
      if (! (tx * tx + ty * ty < T(1e10))) break;
      ASSERT_LT(std::size_t(n), orbit.size());
      // Equality is exact: the working precision of the calculation must be high enough to round
      // to the same T as the 2000-bit orbit.
      EXPECT_EQ(to_mp(orbit[std::size_t(n)].x), to_mp(tx)) << p << " " << n;
      EXPECT_EQ(to_mp(orbit[std::size_t(n)].y), to_mp(ty)) << p << " " << n;
      const phybrid1 &h = H.per[std::size_t((p + n) % 2)];
      const complex<mpreal> w = phase_truth(h, complex<mpreal>(x, y), mpreal(1, 2000));
      x = w.x + cx;
      y = w.y + cy;
    }
    EXPECT_EQ(count_t(orbit.size()), n);
    // Guards against a point that escapes at once, which would leave almost nothing compared.
    EXPECT_GT(n, 5);
  }
}

TEST(ReferenceOrbit, RejectsBadCapacity)
{
  struct row { count_t capacity; const char *text; };
  // 2^60 entries of 16 bytes make 2^64 bytes, which wraps to 0 in 64 bits, so a size check on the
  // wrapped product would let it through.
  const row rows[] = {
    { 1, "below 2" },
    { 0, "below 2" },
    { -5, "below 2" },
    { count_t(1) << 60, "too large" },
    { 0x7FFFFFFFFFFFFFFFll, "too large" },
  };
  for (const auto &r : rows)
  {
    param par = make_param({ 2, 2 }, mpreal(0), mpreal(0), r.capacity);
    std::atomic<progress_t> progress[2];
    std::string error;
    EXPECT_FALSE(calculate_reference(nt_double, par, progress, &yes, &error));
    EXPECT_NE(error.find(r.text), std::string::npos) << error;
    // A refused request must also leave no orbits of an earlier calculation behind.
    EXPECT_TRUE(Zd.empty());
    // without an error sink the message goes to stderr
    testing::internal::CaptureStderr();
    EXPECT_FALSE(calculate_reference(nt_softfloat, par, progress, &yes));
    EXPECT_NE(testing::internal::GetCapturedStderr().find(r.text), std::string::npos);
  }
  param par = make_param({ 2 }, mpreal(0), mpreal(0), 100);
  par.p.algorithm.lock_maximum_reference_iterations_to_period = true;
  // The capacity for a locked period is period + 1, which overflows here. The expected answer is
  // "too large", not "below 2" from a wrapped negative number.
  par.p.reference.period = 0x7FFFFFFFFFFFFFFFll;
  std::atomic<progress_t> progress{0};
  std::string error;
  EXPECT_FALSE(calculate_reference(nt_float, par, &progress, &yes, &error));
  EXPECT_NE(error.find("too large"), std::string::npos) << error;
}

// a capacity that the machine has physically but cannot give now is refused
// before anything is allocated, rather than left to the out-of-memory killer
TEST(ReferenceOrbit, RejectsCapacityBeyondAvailableMemory)
{
  unsigned long long total = 0, available = 0;
  {
    std::ifstream in("/proc/meminfo");
    std::string key, unit;
    unsigned long long kib;
    while (in >> key >> kib >> unit)
    {
      if (key == "MemTotal:") total = kib * 1024ull;
      if (key == "MemAvailable:") available = kib * 1024ull;
    }
  }
  // Both values stay 0 where /proc/meminfo cannot be read. A gap under a fiftieth of the total is
  // too narrow to aim at, as available memory changes while the test runs.
  if (total == 0 || available == 0 || available > total - total / 50)
    GTEST_SKIP() << "no gap between physical and available memory to test";
  const unsigned long long bytes = available + (total - available) / 2;
  // Half the bytes go to each of the two phases. With 16 GiB in total and 8 available, the target
  // is 12 GiB, which is 402653184 entries of 16 bytes per orbit.
  const count_t capacity = count_t(bytes / sizeof(complex<double>) / 2);
  param par = make_param({ 2, 2 }, mpreal(0), mpreal(0), capacity);
  std::atomic<progress_t> progress[2];
  std::string error;
  EXPECT_FALSE(calculate_reference(nt_double, par, progress, &yes, &error));
  EXPECT_NE(error.find("too large"), std::string::npos) << error;
  EXPECT_TRUE(Zd.empty());
}

TEST(ReferenceOrbit, StoppedBeforeStart)
{
  std::atomic<bool> no{false};
  param par = make_param({ 2, 3, 2 }, mpreal(0), mpreal(0), 50);
  std::atomic<progress_t> progress[3];
  // The entries need a known start, because no phase runs and nothing is expected to write to
  // them.
  for (auto &p : progress) p = 0;
  EXPECT_FALSE(calculate_reference(nt_double, par, progress, &no));
  // no phase started: every orbit keeps its capacity of unfilled slots
  ASSERT_EQ(Zd.size(), 3u);
  for (const auto &o : Zd) EXPECT_EQ(o.size(), 50u);
  for (auto &p : progress) EXPECT_EQ(p.load(), 0.0f);
}

TEST(ReferenceOrbit, PoolFailureIsNotSuccess)
{
  param par = make_param({ 2, 2 }, mpreal(0), mpreal(0), 64);
  std::atomic<progress_t> progress[2];
  // At 0 not even the first pool thread starts. The hook is global, so it goes back to -1 before
  // the results are checked and later tests get working pools.
  parallel_detail::fail_thread_start_at = 0;
  testing::internal::CaptureStderr();
  std::string error;
  const bool ok = calculate_reference(nt_double, par, progress, &yes, &error);
  testing::internal::GetCapturedStderr();
  parallel_detail::fail_thread_start_at = -1;
  EXPECT_FALSE(ok);
  EXPECT_FALSE(error.empty());
}

// The in-place orbit step gives every value, zero signs included, exactly as
// iterating the value-returning step does: every power chain (the fixed ones
// and square-and-multiply), folds, negations, hybrids, and precisions of C
// below, equal to and above the default, also differing between its parts.
TEST(ReferenceOrbit, InPlaceStepMatchesPlainStep)
{
  struct phase_case { int power; bool ax, ay, nx, ny; };
  const std::vector<std::vector<phase_case>> formulas = {
    { { 2, false, false, false, false } },
    { { 2, true, true, false, true } }, // burning ship
    { { 3, false, false, false, false } },
    { { 4, true, false, true, false } },
    { { 0, false, false, false, false }, { 1, false, true, false, false } },
    { { 5, false, false, true, true }, { 6, true, true, false, false } },
    { { 7, false, false, false, false }, { 8, false, true, true, false } },
    { { 9, false, false, false, false }, { 13, true, false, false, true } },
    { { 2, false, false, false, false }, { 3, true, true, true, true } },
  };
  struct point { const char *re, *im; mpfr_prec_t px, py; };
  // The two defaults of 53 and 150 bits put a point on different sides: 100 bits is above the
  // first and below the second. The last point has 80 and 120 bits, so its parts differ from each
  // other as well.
  const point points[] = {
    { "-0.743643887037158704752191506114774", "0.131825904205311970493132056385139", 200, 200 },
    { "-0.743643887037158704752191506114774", "0.131825904205311970493132056385139", 24, 24 },
    { "0.25", "-0.5", 53, 53 },
    { "0", "0", 100, 100 },
    { "-0", "0.1", 100, 100 },
    { "-1.75", "0.0001", 80, 120 },
  };
  const mpfr_prec_t saved = mpreal::get_default_prec();
  for (mpfr_prec_t def : { mpfr_prec_t(53), mpfr_prec_t(150) })
  {
    mpreal::set_default_prec(def);
    for (const auto &f : formulas)
      for (const point &p : points)
      {
        phybrid H;
        H.per.clear();
        for (const phase_case &q : f)
        {
          phybrid1 h;
          h.power = q.power;
          h.abs_x = q.ax; h.abs_y = q.ay; h.neg_x = q.nx; h.neg_y = q.ny;
          H.per.push_back(h);
        }
        const complex<mpreal> C(mpreal(p.re, p.px), mpreal(p.im, p.py));
        // Z starts at zero with the default precision in force now, so the default has to be set
        // before this line.
        complex<mpreal> Z;
        reference_state s(C);
        for (int i = 0; i < 40; ++i)
        {
          const phybrid1 &h = H.per[std::size_t(i) % H.per.size()];
          // Both orbits advance by the same phase, and neither is ever corrected from the other,
          // so a difference in one step carries into the next.
          Z = hybrid_plain(h, C, Z);
          s.step(h);
          const complex<mpreal> &W = s.value();
          SCOPED_TRACE(testing::Message() << "default " << def << " point " << p.re << " power " << h.power
                                          << " step " << i);
          for (int part = 0; part < 2; ++part)
          {
            const mpreal &a = part ? Z.y : Z.x, &b = part ? W.y : W.x;
            // NaN compares unequal to everything, so it is matched by kind. mpfr_cmp treats -0 and
            // +0 as equal, which is why the sign bits are compared separately.
            if (mpfr_nan_p(a.mpfr_srcptr()))
              EXPECT_TRUE(mpfr_nan_p(b.mpfr_srcptr()));
            else
            {
              EXPECT_EQ(mpfr_cmp(a.mpfr_srcptr(), b.mpfr_srcptr()), 0);
              EXPECT_EQ(mpfr_signbit(a.mpfr_srcptr()), mpfr_signbit(b.mpfr_srcptr()));
            }
          }
          // The check comes after the comparison, so the first huge value is still compared. Going
          // on would raise it to powers up to 13 again and again.
          if (mpfr::abs(Z.x) > 1e30 || mpfr::abs(Z.y) > 1e30) break;
        }
      }
  }
  mpreal::set_default_prec(saved);
}
