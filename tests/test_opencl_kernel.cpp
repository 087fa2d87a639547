// The device kernel against the CPU renderer: the same views rendered tile
// by tile on an OpenCL device from the engine's orbits and tables, and the
// kernel's guards.
#include <gtest/gtest.h>

#include <cstdio>

#include "opencl_kernel_harness.h"

namespace
{

struct view_case
{
  view_spec view;
  coord_t subframe = 0;
};

// the views for one number type: shallow for float, 1e20 to 1e30 for
// double, beyond double's range for the software types
std::vector<view_case> views(number_type nt)
{
  std::vector<view_case> v;
  auto add = [&](const char *name, const char *re, const char *im, const char *zoom) -> view_spec &
  {
    v.push_back(view_case());
    view_spec &s = v.back().view;
    s.name = name;
    s.re = re;
    s.im = im;
    s.zoom = zoom;
    s.width = 40;
    s.height = 28;
    s.iterations = 512;
    return s;
  };
  const bool wide = nt == nt_floatexp || nt == nt_softfloat;
  if (nt == nt_float)
  {
    add("quadratic", "-0.75", "0.1", "2");
    add("two-phase hybrid", "-0.3", "0.2", "1").formula = {formula_phase(2), formula_phase(3, true, false, false, true)};
    add("rotated", "-0.75", "0.1", "2").rotate = 30;
  }
  if (nt == nt_double)
  {
    add("quadratic 1e25", "0", "1", "1e25").iterations = 2048;
    add("two-phase hybrid", "-0.3", "0.2", "1").formula = {formula_phase(2), formula_phase(3, true, false, false, true)};
    view_spec &e = add("exponential map 1e30", "0", "1", "1e30");
    e.expmap = true;
    e.iterations = 2048;
    v.push_back(view_case());
    v.back().view = v.front().view;
    v.back().view.name = "later subframe";
    v.back().subframe = 5;
  }
  if (wide)
  {
    add("quadratic 1e400", "0", "1", "1e400").iterations = 4096;
    add("two-phase hybrid", "-0.3", "0.2", "1").formula = {formula_phase(2), formula_phase(3, true, false, false, true)};
  }
  // (the ship's whole view at zoom 1 is chaotic enough that the CPU's own
  // types disagree on 0.2% of its pixels)
  add("burning ship", "-1.861", "-0.002", "1e4").formula = {formula_phase(2, true, true)};
  return v;
}

template <typename T> void agrees_with_cpu()
{
  const number_type nt = kernel_number_type<T>::nt;
  for (const view_case &vc : views(nt))
  {
    param par = make_param(vc.view);
    par.p.bailout.inscape_radius = 0; // the kernel has no interior test
    ASSERT_TRUE(prepare_stores(nt, par)) << vc.view.name;
    const auto &Z = stores<T>::Z();
    const auto &B = stores<T>::B();
    const cl_built &b = kernel_program(nt, par.p.formula.per);
    ASSERT_TRUE(b.ok()) << b.log;
    image_outputs cpu(par.p.image.width, par.p.image.height), dev(par.p.image.width, par.p.image.height);
    ASSERT_TRUE(cpu_render<T>(par, vc.subframe, Z, B, cpu)) << vc.view.name;
    ASSERT_EQ(device_render<T>(b, par, 16, 16, vc.subframe, Z, B, dev), CL_SUCCESS) << vc.view.name;
    const agreement g = compare_outputs(cpu, dev);
    std::printf("%s %s: %s\n", nt_string[nt], vc.view.name, g.text().c_str());
    EXPECT_GE(g.escaped, 0.999) << vc.view.name << ": " << g.text();
    EXPECT_GE(g.iterations, 0.99) << vc.view.name << ": " << g.text();
    // on the ship the CPU's softfloat and double renders themselves agree
    // on the distance estimates of only 97% of the pixels to 1%
    EXPECT_GE(g.de_close, nt == nt_softfloat ? 0.97 : 0.99) << vc.view.name << ": " << g.text();
    EXPECT_GE(g.grey_close, 0.99) << vc.view.name << ": " << g.text();
    EXPECT_GT(g.both_escaped, g.pixels / 10) << vc.view.name << ": the view shows escaping pixels";
    for (std::size_t k = 0; k < dev.T.size(); ++k)
    {
      ASSERT_GE(dev.T[k], 0.0f) << vc.view.name << " " << k;
      ASSERT_LE(dev.T[k], 1.0f) << vc.view.name << " " << k;
    }
  }
}

TEST(DeviceKernel, FloatAgreesWithCPU) { QX_REQUIRE_OPENCL(); agrees_with_cpu<float>(); }
TEST(DeviceKernel, DoubleAgreesWithCPU)
{
  QX_REQUIRE_OPENCL();
  if (! cl_harness::get().have_double) GTEST_SKIP() << "device without double precision";
  agrees_with_cpu<double>();
}
TEST(DeviceKernel, FloatexpAgreesWithCPU) { QX_REQUIRE_OPENCL(); agrees_with_cpu<floatexp>(); }
TEST(DeviceKernel, SoftfloatAgreesWithCPU) { QX_REQUIRE_OPENCL(); agrees_with_cpu<softfloat>(); }

// ---------------------------------------------------------------------------
// guards and limits, on a small float view

struct guard_fixture : testing::Test
{
  param par;
  const cl_built *program = nullptr;

  void SetUp() override
  {
    if (! cl_harness::get().ok()) GTEST_SKIP() << "OpenCL device tests skipped: " << cl_harness::get().why;
    view_spec v;
    v.name = "guards";
    v.re = "-0.75";
    v.im = "0.1";
    v.zoom = "2";
    v.width = 20;
    v.height = 12;
    v.iterations = 256;
    par = make_param(v);
    par.p.bailout.inscape_radius = 0;
    ASSERT_TRUE(prepare_stores(nt_float, par));
    program = &kernel_program(nt_float, par.p.formula.per);
    ASSERT_TRUE(program->ok()) << program->log;
  }

  template <typename Edit> image_outputs run(Edit edit, bool raw = true)
  {
    image_outputs out(par.p.image.width, par.p.image.height);
    EXPECT_EQ(device_render<float>(*program, par, 16, 16, 0, Zf, Bf, out, raw, edit), CL_SUCCESS);
    return out;
  }
};

bool untouched(const image_outputs &o)
{
  for (std::size_t k = 0; k < o.N0.size(); ++k)
    if (o.N0[k] != 7u || o.N1[k] != 7u || o.NF[k] != -1.0f || o.RGB[3 * k] != -1.0f) return false;
  return true;
}

TEST_F(guard_fixture, MismatchedRecordWritesNothing)
{
  EXPECT_TRUE(untouched(run([](device_config<float> &c) { c.size = 35488; })));
  EXPECT_TRUE(untouched(run([](device_config<float> &c) { c.number_type = nt_double; })));
  EXPECT_TRUE(untouched(run([](device_config<float> &c) { c.number_of_phases = 0; })));
  EXPECT_TRUE(untouched(run([](device_config<float> &c) { c.number_of_phases = 65; })));
}

// work items beyond the image write nothing: with a record width of 13
// the first tile's columns 13 to 15 keep the buffers' fill (later tiles'
// skipped elements hold the previous tile's values)
TEST_F(guard_fixture, PixelsOutsideTheImageAreNotWritten)
{
  const image_outputs o = run([](device_config<float> &c) { c.width = 13; });
  for (coord_t j = 0; j < o.height; ++j)
    for (coord_t i = 0; i < 16; ++i)
    {
      const std::size_t k = std::size_t(j * o.width + i);
      if (i < 13)
      {
        EXPECT_NE(o.N0[k], 7u) << i << "," << j;
      }
      else
      {
        EXPECT_EQ(o.N0[k], 7u) << i << "," << j;
      }
    }
}

TEST_F(guard_fixture, ColourOnlyWithoutRawChannels)
{
  image_outputs cpu(par.p.image.width, par.p.image.height);
  ASSERT_TRUE(cpu_render<float>(par, 0, Zf, Bf, cpu));
  const image_outputs o = run([](device_config<float> &) { }, false);
  std::size_t close = 0;
  for (std::size_t k = 0; k < o.N0.size(); ++k)
  {
    EXPECT_EQ(o.N0[k], 7u);
    close += std::fabs(o.RGB[3 * k] - cpu.RGB[3 * k]) <= 1.0f / 64;
  }
  EXPECT_GE(close, o.N0.size() * 99 / 100);
}

// an orbit of phase 0 said to be empty: every pixel ends at once, not
// escaped (whether entry 0 is read does not show in the outputs, as a
// value without derivatives has no distance estimate)
TEST_F(guard_fixture, EmptyOrbitIsNotRead)
{
  std::vector<std::vector<complex<float>>> Z = Zf;
  Z[0][0] = complex<float>(1e30f, 1e30f);
  image_outputs o(par.p.image.width, par.p.image.height);
  ASSERT_EQ(device_render<float>(*program, par, 16, 16, 0, Z, Bf, o, true,
                                 [](device_config<float> &c) { c.ref_size[0] = 0; c.bla_size[0] = 0; c.bla_levels[0] = 0; }),
            CL_SUCCESS);
  for (std::size_t k = 0; k < o.N0.size(); ++k)
  {
    EXPECT_FALSE(o.escaped(k)) << k;
    EXPECT_EQ(o.RGB[3 * k], 0.0f) << k;
    EXPECT_EQ(o.DEX[k], 0.0f) << k;
  }
}

// an iteration limit of 1 ends every pixel after its step from zero,
// before its value is updated: all not escaped
TEST_F(guard_fixture, IterationLimitOfOne)
{
  const image_outputs o = run([](device_config<float> &c) { c.Iterations = 1; });
  for (std::size_t k = 0; k < o.N0.size(); ++k)
  {
    EXPECT_EQ(o.N0[k], 0xFFFFFFFFu) << k;
    EXPECT_EQ(o.N1[k], 0xFFFFFFFFu) << k;
    EXPECT_EQ(o.NF[k], 0.0f) << k;
    EXPECT_EQ(o.T[k], 0.0f) << k;
  }
}

} // namespace
