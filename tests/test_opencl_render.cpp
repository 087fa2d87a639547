// The same views rendered by the CPU renderer and on a PoCL device, in each
// number type the device serves, for the quadratic formula, the Burning Ship
// and a two-phase hybrid; and the device failure paths of a render.
#include <gtest/gtest.h>

#include <cstdio>

#include "engine.h"
#include "opencl.h"
#include "opencl_env.h"
#include "opencl_render.h"
#include "pixel_views.h"

namespace
{

phybrid1 phase(int power, bool abs_x = false, bool abs_y = false)
{
  phybrid1 h;
  h.power = power;
  h.abs_x = abs_x;
  h.abs_y = abs_y;
  return h;
}

struct agree_case
{
  const char *name;
  const char *re, *im, *zoom;
  std::vector<phybrid1> formula;
  count_t iterations;
};

// shallow views for float; deep boundary points (c = i for the quadratic and
// the hybrid, the tip c = -2 of the Burning Ship) otherwise
std::vector<agree_case> cases(number_type nt)
{
  const std::vector<phybrid1> quadratic = { phase(2) }, ship = { phase(2, true, true) },
                              hybrid = { phase(2), phase(2, false, true) };
  if (nt == nt_float)
  {
    return { { "quadratic", "-0.75", "0.1", "1", quadratic, 512 },
             { "burning ship", "-0.5", "-0.5", "1", ship, 512 },
             { "hybrid", "-0.3", "0.2", "1", hybrid, 512 } };
  }
  const char *zoom = nt == nt_double ? "1e25" : "1e400";
  return { { "quadratic", "0", "1", zoom, quadratic, 4096 },
           { "burning ship", "-2", "0", zoom, ship, 4096 },
           { "hybrid", "0", "1", zoom, hybrid, 4096 } };
}

param case_param(const agree_case &c)
{
  return device_view(c.re, c.im, c.zoom, 64, 48, c.iterations, 32, 16, c.formula);
}

class DeviceAgreement : public ::testing::Test
{
protected:
  int platform = -1;
  void SetUp() override
  {
    platform = pocl_platform();
    if (platform < 0) GTEST_SKIP() << "no PoCL platform";
  }

  void check(number_type nt)
  {
    for (const agree_case &c : cases(nt))
    {
      const param par = case_param(c);
      captured cpu(par), dev(par);
      ASSERT_TRUE(render_on(cpu, nt, { { -1, 0 } }, par)) << c.name;
      ASSERT_TRUE(render_on(dev, nt, { { platform, 0 } }, par)) << c.name;
      EXPECT_EQ(dev.tiles_by_device.size(), 1u);
      EXPECT_EQ(dev.deliveries.size(), 2u * 3u);
      const agreement a = compare(cpu, dev);
      std::printf("agreement %s %s: verdict %.4f count %.4f de %.4f (escaped %zu of %zu, %zu distinct counts)\n",
                  nt_string[nt], c.name, a.verdict, a.count, a.de, a.escaped, cpu.N.size(), a.distinct);
      EXPECT_GE(a.verdict, 0.999) << c.name;
      EXPECT_GE(a.count, 0.99) << c.name;
      EXPECT_GE(a.de, 0.99) << c.name;
      // views with structure: escaped pixels of many different counts
      EXPECT_GT(a.escaped, 0u) << c.name;
      EXPECT_GE(a.distinct, 10u) << c.name;
    }
  }
};

TEST_F(DeviceAgreement, Float) { check(nt_float); }
TEST_F(DeviceAgreement, Double) { check(nt_double); }
TEST_F(DeviceAgreement, Floatexp) { check(nt_floatexp); }
TEST_F(DeviceAgreement, Softfloat) { check(nt_softfloat); }

} // namespace
