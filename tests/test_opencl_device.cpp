// The assembled device program built on a real OpenCL device for every
// number type, with and without double precision, and the errors of the
// option handling.
#include <gtest/gtest.h>

#include "opencl_harness.h"
#include "opencl_program.h"

namespace
{

struct build_case
{
  number_type nt;
  bool have_double;
};

class DeviceProgramBuild : public testing::TestWithParam<build_case>
{
};

TEST_P(DeviceProgramBuild, BuildsWithoutErrors)
{
  QX_REQUIRE_OPENCL();
  const build_case bc = GetParam();
  if (bc.have_double && ! cl_harness::get().have_double) GTEST_SKIP() << "device without double precision";
  phybrid f;
  f.per.resize(2);
  f.per[1].abs_x = f.per[1].abs_y = f.per[1].neg_x = f.per[1].neg_y = true;
  f.per[1].power = 3;
  cl_built b;
  cl_build(b, opencl_program_source(f.per), opencl_build_options(bc.nt, bc.have_double));
  ASSERT_TRUE(b.ok()) << "status " << b.status << "\n" << b.log;
  cl_int e = CL_SUCCESS;
  cl_kernel k = clCreateKernel(b.program, "quellorax3", &e);
  ASSERT_EQ(e, CL_SUCCESS);
  cl_uint args = 0;
  clGetKernelInfo(k, CL_KERNEL_NUM_ARGS, sizeof(args), &args, nullptr);
  EXPECT_EQ(args, 13u);
  clReleaseKernel(k);
}

INSTANTIATE_TEST_SUITE_P(Types, DeviceProgramBuild,
                         testing::Values(build_case{nt_float, false}, build_case{nt_float, true}, build_case{nt_double, true},
                                         build_case{nt_floatexp, false}, build_case{nt_floatexp, true},
                                         build_case{nt_softfloat, false}, build_case{nt_softfloat, true}));

// a program with the preprocessor's view of the number type: the error
// text of the log when the build fails
std::string build_log(const std::string &source, const std::string &options, bool *built = nullptr)
{
  cl_built b;
  cl_build(b, source, options);
  if (built) *built = b.ok();
  return b.log;
}

TEST(DeviceProgramOptions, UnsupportedNumberTypeStopsTheBuild)
{
  QX_REQUIRE_OPENCL();
  const phybrid f;
  bool built = true;
  const std::string log = build_log(opencl_program_source(f.per), opencl_build_options(nt_longdouble, true), &built);
  EXPECT_FALSE(built);
  EXPECT_NE(log.find("unsupported NUMBER_TYPE; can handle: 1 (float), 2 (double), 4 (floatexp), 5 (softfloat)"), std::string::npos) << log;
}

TEST(DeviceProgramOptions, MissingNumberTypeStopsTheBuild)
{
  QX_REQUIRE_OPENCL();
  const phybrid f;
  bool built = true;
  const std::string log = build_log(opencl_program_source(f.per), "-DHAVE_DOUBLE=1", &built);
  EXPECT_FALSE(built);
  EXPECT_NE(log.find("NUMBER_TYPE not defined"), std::string::npos) << log;
}

// with double precision off no double-precision type occurs: a program
// whose every use of the type name is an error still builds
TEST(DeviceProgramOptions, WithoutDoubleThereIsNoDoubleType)
{
  QX_REQUIRE_OPENCL();
  const phybrid f;
  const std::string poisoned = "#define double double_is_not_available\n" + opencl_program_source(f.per);
  for (number_type nt : {nt_float, nt_floatexp, nt_softfloat})
  {
    bool built = false;
    const std::string log = build_log(poisoned, opencl_build_options(nt, false), &built);
    EXPECT_TRUE(built) << nt << "\n" << log;
  }
  if (cl_harness::get().have_double)
  {
    bool built = true;
    build_log(poisoned, opencl_build_options(nt_floatexp, true), &built);
    EXPECT_FALSE(built) << "the double-precision output uses the type";
  }
}

// powers of 0 and below give the CPU's step (the perturbation is c), not
// an array of non-positive size
TEST(DeviceProgramOptions, PowersOfZeroAndBelowBuild)
{
  QX_REQUIRE_OPENCL();
  phybrid f;
  f.per.resize(3);
  f.per[0].power = 0;
  f.per[1].power = -4;
  f.per[2].power = 1;
  bool built = false;
  const std::string log = build_log(opencl_program_source(f.per), opencl_build_options(nt_float, false), &built);
  EXPECT_TRUE(built) << log;
}

} // namespace
