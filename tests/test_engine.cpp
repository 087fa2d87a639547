/*
 * Checks that the engine holds reference orbits and BLA tables for one number type at a time, in
 * global stores that the tests look into directly. The usual path is to build parameters with
 * view(), run calculate_reference() and then calculate_bla(), and count what sits in the Z and B
 * stores. Those stores and the tags nt_ref and nt_bla outlive a test, so whatever one test leaves
 * behind is the starting state of the next.
 */
#include "engine.h"
#include "parallel.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <type_traits>

using mpfr::mpreal;

// Turning one of these shared variables into a plain one stops the build here.
static_assert(std::is_same<decltype(nt_ref), std::atomic<number_type>>::value, "nt_ref is shared");
static_assert(std::is_same<decltype(nt_bla), std::atomic<number_type>>::value, "nt_bla is shared");
static_assert(std::is_same<decltype(just_did_newton), std::atomic<bool>>::value, "just_did_newton is shared");

namespace
{
  std::atomic<bool> yes{true};

  // Reference and centre are the same point, held at 100 bits. The size of per decides how many
  // orbits are computed: phases = 2 gives two orbits and, later, two tables.
  param view(const char *x, const char *y, count_t capacity, int phases = 1)
  {
    param par;
    par.p.formula.per.resize(std::size_t(phases));
    par.reference.x = mpreal(x, 100);
    par.reference.y = mpreal(y, 100);
    par.center = par.reference;
    par.p.bailout.maximum_reference_iterations = capacity;
    return par;
  }

  // Sums the stores of all five types, so an orbit left in another type's store shows up as a
  // surplus.
  count_t total_orbits()
  {
    return count_t(Zf.size() + Zd.size() + Zld.size() + Zfe.size() + Zsf.size());
  }
  count_t total_tables()
  {
    return count_t(Bf.size() + Bd.size() + Bld.size() + Bfe.size() + Bsf.size());
  }
}

// Holds only while no other test has run in the process, since later ones leave orbits and tables
// in the global stores. It therefore has to stay first.
TEST(Engine, InitialState)
{
  EXPECT_EQ(nt_ref.load(), nt_none);
  EXPECT_EQ(nt_bla.load(), nt_none);
  EXPECT_FALSE(just_did_newton.load());
  EXPECT_EQ(total_orbits(), 0);
  EXPECT_EQ(total_tables(), 0);
}

TEST(Engine, EveryTypeFillsOnlyItsOwnStores)
{
  const number_type types[] = { nt_float, nt_double, nt_longdouble, nt_floatexp, nt_softfloat };
  for (number_type nt : types)
  {
    param par = view("-0.75", "0.0625", 300, 2);
    std::atomic<progress_t> progress[6];
    nt_ref = nt_floatexp; // stale tag from an earlier render
    std::string error;
    ASSERT_TRUE(calculate_reference(nt, par, progress, &yes, &error)) << nt_string[nt] << error;
    EXPECT_EQ(nt_ref.load(), nt_none); // set by the render driver, not here
    EXPECT_EQ(total_orbits(), 2);
    EXPECT_EQ(reference_orbit_count(nt), 2);
    EXPECT_GT(reference_orbit_length(nt, 0), 10);
    EXPECT_GT(reference_orbit_length(nt, 1), 10);
    // Two phases give the indices 0 and 1; an index on either side of that range yields length 0.
    EXPECT_EQ(reference_orbit_length(nt, 2), 0);
    EXPECT_EQ(reference_orbit_length(nt, -1), 0);
    ASSERT_TRUE(calculate_bla(nt, par, progress + 2, &yes, &error)) << nt_string[nt] << error;
    EXPECT_EQ(total_tables(), 2);
    // The BLA call was handed progress + 2, so its two tables report in slots 2 and 3, each ending
    // at 1.
    EXPECT_EQ(progress[2].load(), 1.0f);
    EXPECT_EQ(progress[3].load(), 1.0f);
    for (number_type other : types)
      if (other != nt) { EXPECT_EQ(reference_orbit_count(other), 0); }
  }
  EXPECT_EQ(reference_orbit_count(nt_none), 0);
  EXPECT_EQ(reference_orbit_length(nt_none, 0), 0);
}

TEST(Engine, DoubleAfterFloatexp)
{
  param par = view("-0.75", "0.0625", 100);
  std::atomic<progress_t> progress[2];
  ASSERT_TRUE(calculate_reference(nt_floatexp, par, progress, &yes));
  ASSERT_TRUE(calculate_bla(nt_floatexp, par, progress + 1, &yes));
  EXPECT_EQ(Zfe.size(), 1u);
  EXPECT_EQ(Bfe.size(), 1u);
  // Changing the type drops the floatexp orbits during the reference step, before any double table
  // is built.
  ASSERT_TRUE(calculate_reference(nt_double, par, progress, &yes));
  EXPECT_TRUE(Zfe.empty());
  EXPECT_EQ(Zd.size(), 1u);
  ASSERT_TRUE(calculate_bla(nt_double, par, progress + 1, &yes));
  EXPECT_TRUE(Bfe.empty());
  EXPECT_EQ(Bd.size(), 1u);
}

TEST(Engine, NoTypeComputesNothing)
{
  param par = view("-0.75", "0.0625", 100);
  std::atomic<progress_t> progress[2];
  // Fills the stores and sets both tags first, so the zeros below prove that a call without a
  // valid type clears old results.
  ASSERT_TRUE(calculate_reference(nt_softfloat, par, progress, &yes));
  ASSERT_TRUE(calculate_bla(nt_softfloat, par, progress + 1, &yes));
  nt_ref = nt_softfloat;
  nt_bla = nt_softfloat;
  for (number_type nt : { nt_none, number_type(6), number_type(7) })
  {
    EXPECT_FALSE(calculate_reference(nt, par, progress, &yes));
    EXPECT_EQ(nt_ref.load(), nt_none);
    EXPECT_EQ(total_orbits(), 0);
    EXPECT_FALSE(calculate_bla(nt, par, progress + 1, &yes));
    EXPECT_EQ(nt_bla.load(), nt_none);
    EXPECT_EQ(total_tables(), 0);
  }
}

TEST(Engine, DeleteReleasesAndResetsTags)
{
  param par = view("0.25", "0.5", 100);
  std::atomic<progress_t> progress[2];
  ASSERT_TRUE(calculate_reference(nt_float, par, progress, &yes));
  ASSERT_TRUE(calculate_bla(nt_float, par, progress + 1, &yes));
  // Set by hand, because calculate_reference() leaves nt_ref at nt_none.
  nt_ref = nt_float;
  nt_bla = nt_float;
  // Tables can go while the orbits and their tag stay; delete_ref() then removes the rest.
  delete_bla();
  EXPECT_EQ(nt_bla.load(), nt_none);
  EXPECT_EQ(nt_ref.load(), nt_float);
  EXPECT_EQ(total_tables(), 0);
  EXPECT_EQ(Zf.size(), 1u);
  delete_ref();
  EXPECT_EQ(nt_ref.load(), nt_none);
  EXPECT_EQ(total_orbits(), 0);
  // An emptied vector may keep its buffer, so zero capacity shows that the memory was given back.
  EXPECT_EQ(Zf.capacity(), 0u);
}

TEST(Engine, ReferenceToImageCenter)
{
  struct row { double zoom; bool at_center; };
  // The switch lies at zoom 1000 inclusive: 999.9 puts the reference at the origin, 1000 at the
  // centre. NaN goes with the deep zooms.
  const row rows[] = {
    { 1000, true }, { 999.9, false }, { 1, false }, { 1e300, true },
    { std::numeric_limits<double>::quiet_NaN(), true },
  };
  for (const auto &r : rows)
  {
    param par;
    par.zoom = floatexp(r.zoom);
    par.center.x = mpreal("-1.25000000000000000000000000000000001", 150);
    par.center.y = mpreal("0.1", 90);
    par.reference.x = mpreal("0.3", 40);
    par.reference.y = mpreal("0.7", 300);
    nt_ref = nt_double;
    set_reference_to_image_center(par);
    EXPECT_EQ(nt_ref.load(), nt_none);
    // Each coordinate takes over the precision of its centre counterpart, 40 rising to 150 bits
    // and 300 falling to 90, even when the value becomes 0.
    EXPECT_EQ(par.reference.x.get_prec(), 150);
    EXPECT_EQ(par.reference.y.get_prec(), 90);
    if (r.at_center)
    {
      EXPECT_EQ(par.reference.x, par.center.x) << r.zoom;
      EXPECT_EQ(par.reference.y, par.center.y) << r.zoom;
    }
    else
    {
      EXPECT_EQ(par.reference.x, 0) << r.zoom;
      EXPECT_EQ(par.reference.y, 0) << r.zoom;
    }
  }
}

TEST(Engine, FailedPoolIsNotSuccess)
{
  param par = view("-0.5", "0.5", 1000);
  std::atomic<progress_t> progress[2];
  // Must succeed before the failure is switched on, so that calculate_bla() has an orbit to work
  // from.
  ASSERT_TRUE(calculate_reference(nt_double, par, progress, &yes));
  parallel_detail::fail_thread_start_at = 0;
  testing::internal::CaptureStderr();
  const bool bla = calculate_bla(nt_double, par, progress + 1, &yes);
  const bool ref = calculate_reference(nt_double, par, progress, &yes);
  testing::internal::GetCapturedStderr();
  // Reset ahead of the checks, as the setting is global and would otherwise reach later thread
  // starts.
  parallel_detail::fail_thread_start_at = -1;
  EXPECT_FALSE(bla);
  EXPECT_FALSE(ref);
}
