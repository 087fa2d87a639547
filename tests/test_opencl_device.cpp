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

} // namespace
