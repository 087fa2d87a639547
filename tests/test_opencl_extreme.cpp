// The device kernel on extreme views, against the naive MPFR renderer and
// the CPU renderer: far from the set at depth (distance estimates beyond
// the double and float ranges), high powers whose escaping step overflows
// the number type, and a reference that escapes at its first step.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "engine.h"
#include "naive.h"
#include "opencl_kernel_harness.h"

namespace
{

// One view at one formula power, with the number types it runs in. check_type uses min_same_count
// twice: for the device against naive and for the device against the CPU renderer.
struct extreme_case
{
  const char *name;
  const char *re, *im, *zoom;
  int power;
  std::vector<number_type> types;
  double min_same_count; // fraction of stored iteration values equal to naive's
};

// the stored distance estimate the naive one should give
double saturated(double de)
{
  // Clamps to the float range, about 3.4e38 either way: a naive estimate of 1e170 becomes 3.4e38,
  // which a finite stored channel can match.
  const double m = std::numeric_limits<float>::max();
  return std::max(-m, std::min(m, de));
}

// Renders the view on the CPU and on the device from the same Z and B, so a difference between the
// two comes from the renderers and not from their input. The device counts and distances are then
// held against naive, and the device output against the CPU's.
template <typename T> void check_type(const extreme_case &c, const param &par, const std::vector<naive::pixel> &want)
{
  const number_type nt = kernel_number_type<T>::nt;
  ASSERT_TRUE(prepare_stores(nt, par)) << c.name << " " << nt_string[nt];
  const auto &Z = stores<T>::Z();
  const auto &B = stores<T>::B();
  const cl_built &b = kernel_program(nt, par.p.formula.per);
  ASSERT_TRUE(b.ok()) << b.log;
  image_outputs cpu(par.p.image.width, par.p.image.height), dev(par.p.image.width, par.p.image.height);
  ASSERT_TRUE(cpu_render<T>(par, 0, Z, B, cpu)) << c.name;
  ASSERT_EQ(device_render<T>(b, par, 16, 16, 0, Z, B, dev), CL_SUCCESS) << c.name;
  std::vector<uint64_t> counts(want.size());
  for (std::size_t k = 0; k < counts.size(); ++k) counts[k] = dev.count(k);
  const naive::agreement a = naive::compare(want, counts, par.p.bailout.iterations);
  int64_t close = 0, escaped = 0;
  for (std::size_t k = 0; k < want.size(); ++k)
  {
    EXPECT_TRUE(std::isfinite(dev.DEX[k]) && std::isfinite(dev.DEY[k])) << c.name << " " << nt_string[nt] << " " << k;
    // Distances are compared only where naive escaped and the device stored the same count, since
    // another count means another final step. biased_count first puts naive's count into the
    // stored form.
    if (! want[k].escaped || counts[k] != naive::biased_count(want[k], par.p.bailout.iterations)) continue;
    ++escaped;
    const double wx = saturated(want[k].dex), wy = saturated(want[k].dey);
    // The error may be 0.1% of the wanted vector's length: (3, 4) has length 5 and allows 0.005.
    // The lengths are taken in double, as two components at the float maximum give about 4.8e38,
    // beyond float.
    close += std::hypot(dev.DEX[k] - wx, dev.DEY[k] - wy) <= 1e-3 * std::hypot(wx, wy);
  }
  const agreement g = compare_outputs(cpu, dev);
  std::printf("  %-28s %-10s naive: same count %.4f, same verdict %.4f, de within 0.1%% %lld of %lld; CPU: %s\n", c.name,
              nt_string[nt], a.count_fraction(), a.verdict_fraction(), (long long) close, (long long) escaped, g.text().c_str());
  EXPECT_EQ(a.verdict_fraction(), 1.0) << c.name << " " << nt_string[nt];
  EXPECT_GE(a.count_fraction(), c.min_same_count) << c.name << " " << nt_string[nt];
  // The division rounds down: 250 compared pixels need 237 close ones. With none compared the
  // bound is 0 and holds.
  EXPECT_GE(close, escaped * 95 / 100) << c.name << " " << nt_string[nt];
  EXPECT_EQ(g.escaped, 1.0) << c.name << " " << nt_string[nt] << ": " << g.text();
  EXPECT_GE(g.iterations, c.min_same_count) << c.name << " " << nt_string[nt] << ": " << g.text();
}

TEST(DeviceKernel, ExtremeViewsMatchNaive)
{
  QX_REQUIRE_OPENCL();
  const bool fp64 = cl_harness::get().have_double;
  const std::vector<number_type> deep = fp64 ? std::vector<number_type>{ nt_double, nt_floatexp, nt_softfloat }
                                             : std::vector<number_type>{ nt_floatexp, nt_softfloat };
  const std::vector<number_type> shallow = fp64 ? std::vector<number_type>{ nt_float, nt_double } : std::vector<number_type>{ nt_float };
  const std::vector<number_type> all = fp64 ? std::vector<number_type>{ nt_float, nt_double, nt_floatexp, nt_softfloat }
                                            : std::vector<number_type>{ nt_float, nt_floatexp, nt_softfloat };
  // For power 2 the set meets the real axis from -2 to 0.25, so 0.3 and -2.1 lie outside it and at
  // these depths the whole image escapes.
  const extreme_case cases[] = {
    { "outside at 1e169", "0.3", "0", "1e169", 2, deep, 1 },
    { "outside at 1e170", "0.3", "0", "1e170", 2, deep, 1 },
    { "outside at 1e200", "0.3", "0", "1e200", 2, deep, 1 },
    { "left of the set at 1e180", "-2.1", "0", "1e180", 2, deep, 1 },
    { "power 8", "-0.2", "0.1", "1", 8, shallow, 0.95 },
    { "power 16", "-0.2", "0.1", "1", 16, shallow, 0.95 },
    { "power 24", "-0.2", "0.1", "1", 24, shallow, 0.95 },
    { "power 64", "-0.2", "0.1", "1", 64, shallow, 0.95 },
    { "reference escaping at once", "-1.75", "0", "1", 24, all, 0.95 },
  };
  for (const extreme_case &c : cases)
  {
    view_spec v;
    v.name = c.name;
    v.re = c.re; v.im = c.im; v.zoom = c.zoom;
    v.width = 16; v.height = 16; v.iterations = 256;
    v.formula = { formula_phase(c.power) };
    param par = make_param(v);
    par.p.bailout.inscape_radius = 0; // the kernel has no interior test
    const std::vector<naive::pixel> want = naive::render(par, 0);
    for (number_type nt : c.types)
    {
      // Turns the runtime number type into a template argument. A failed ASSERT inside check_type
      // returns from that function only, so the remaining types and cases still run.
      switch (nt)
      {
        case nt_float: check_type<float>(c, par, want); break;
        case nt_double: check_type<double>(c, par, want); break;
        case nt_floatexp: check_type<floatexp>(c, par, want); break;
        case nt_softfloat: check_type<softfloat>(c, par, want); break;
        default: FAIL() << "no device type";
      }
    }
  }
}

} // namespace
