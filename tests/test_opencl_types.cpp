// The device's number types, real layer and composite types, run on a
// real OpenCL device and checked against the host types on a table of
// inputs: bit for bit where both compute the same roundings, within a few
// units of the last place where the device uses float built-ins.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dual.h"
#include "hybrid.h"
#include "matrix.h"
#include "opencl_harness.h"
#include "opencl_program.h"
#include "pixel.h"

namespace
{

// ---------------------------------------------------------------------------
// the program: the prologue's number types and real layer, a formula step
// and small kernels that apply the operations to arrays

const int n_ops = 16;

// phases of the step kernel: powers up to 3 and every fold and negation
std::vector<phybrid1> step_formula()
{
  // Six entries, one for each value of `n % 6` in qx_step, so adding a phase here means changing
  // that constant as well. Entry 0 keeps the defaults of phybrid1.
  std::vector<phybrid1> per(6);
  per[1].power = 3;
  per[2].abs_x = true;
  per[3].abs_y = per[3].neg_x = true;
  // Both folds and both negations in one phase, together with power 3, so that the order in which
  // the generated code applies them shows in the result.
  per[4].abs_x = per[4].abs_y = per[4].neg_x = per[4].neg_y = true;
  per[4].power = 3;
  per[5].power = 1;
  return per;
}

// Returns the kernels as two raw strings with the generated formula step spliced into the body of
// qx_step. That step reads the locals declared just before it (config, phase, m, z, c), so their
// names must match what hybrid_perturb_opencl emits. Each work item sets ref_start to twice its id
// and m to 0, and so finds its own pair of reference values.
std::string test_kernels()
{
  return R"CL(
__kernel void qx_real_ops(__global const real *a, __global const real *b, __global real *r, __global int *cmp, __global float *f, __global double *d)
{
  const size_t i = get_global_id(0);
  const real x = a[i];
  const real y = b[i];
  __global real *o = r + 16 * i;
  o[0] = real_add_real_real(x, y);
  o[1] = real_sub_real_real(x, y);
  o[2] = real_mul_real_real(x, y);
  o[3] = real_div_real_real(x, y);
  o[4] = real_sqr_real(x);
  o[5] = real_neg_real(x);
  o[6] = real_abs_real(x);
  o[7] = real_mul2_real(x);
  o[8] = real_div2_real(x);
  o[9] = real_1div_real(x);
  o[10] = real_sqrt_real(x);
  o[11] = real_min_real_real(x, y);
  o[12] = real_log_real(x);
  o[13] = real_exp_real(x);
  o[14] = real_sin_real(x);
  o[15] = real_cos_real(x);
  cmp[4 * i + 0] = bool_lt_real_real(x, y);
  cmp[4 * i + 1] = bool_gtzero_real(x);
  cmp[4 * i + 2] = bool_gezero_real(x);
  cmp[4 * i + 3] = bool_ltzero_real(x);
  f[i] = float_from_real(x);
  d[i] = double_from_real(x);
}

__kernel void qx_real_more(__global const real *a, __global const real *b, __global real *r)
{
  const size_t i = get_global_id(0);
  r[3 * i] = real_floor_real(a[i]);
  r[3 * i + 1] = real_nextafter_real_real(a[i], b[i]);
  r[3 * i + 2] = real_hypot_real_real(a[i], b[i]);
}

// a product and a sum in one expression, as the kernel's outputs have them
__kernel void qx_contract(__global const float *a, __global float *f, __global const double *b, __global double *d)
{
  const size_t i = get_global_id(0);
  f[i] = a[3 * i] * a[3 * i + 1] + a[3 * i + 2];
  d[i] = b[3 * i] * b[3 * i + 1] + b[3 * i + 2];
}

__kernel void qx_real_from(__global const float *f, __global const long *l, __global real *r)
{
  const size_t i = get_global_id(0);
  r[2 * i] = real_from_float(f[i]);
  r[2 * i + 1] = real_from_long(l[i]);
}

__kernel void qx_composite(__global const struct complexdual *a, __global const struct complexdual *b, __global struct complexdual *o, __global real *norms)
{
  const size_t i = get_global_id(0);
  const struct complexdual A = a[i];
  const struct complexdual Bd = b[i];
  struct complex Bv;
  Bv.x = Bd.x.x;
  Bv.y = Bd.y.x;
  struct mat2 M;
  M.a = Bd.x.x;
  M.b = Bd.x.dx[0];
  M.c = Bd.y.x;
  M.d = Bd.y.dx[0];
  o[5 * i + 0] = complexdual_mul_complexdual_complexdual(A, Bd);
  o[5 * i + 1] = complexdual_mul_complexdual_complex(A, Bv);
  o[5 * i + 2] = complexdual_add_complex_complexdual(Bv, A);
  o[5 * i + 3] = complexdual_mul_mat2_complexdual(M, A);
  struct complexdual q;
  q.x = dual_diffabs_real_dual(Bd.x.x, A.x);
  q.y = dual_abs_dual(A.y);
  o[5 * i + 4] = q;
  norms[i] = real_norm_complexdual(A);
}

__kernel void qx_jitter(__global const long *ijk, __global real *xy, const long width, const long height)
{
  const size_t i = get_global_id(0);
  real x, y;
  jitter(width, height, 0, ijk[3 * i], ijk[3 * i + 1], ijk[3 * i + 2], &x, &y);
  xy[2 * i] = x;
  xy[2 * i + 1] = y;
}

// what the generated step reads of the configuration record
struct step_config
{
  long ref_start[MAX_PHASES];
};

// one generated step per work item, about its own reference value
__kernel void qx_step(__global const real *ref, __global const struct complexdual *zin, __global const struct complexdual *cin, __global struct complexdual *zout, const long n)
{
  const size_t id = get_global_id(0);
  struct step_config cfg;
  for (int p = 0; p < MAX_PHASES; ++p) cfg.ref_start[p] = 2 * (long) id;
  const struct step_config *config = &cfg;
  const long phase = n % 6;
  const long m = 0;
  struct complexdual z = zin[id];
  const struct complexdual c = cin[id];
)CL" + hybrid_perturb_opencl(step_formula()) + R"CL(
  zout[id] = z;
}
)CL";
}

// the prologue up to the BLA lookup: options, number types, real layer,
// composite types, the configuration record and the jitter
std::string number_type_section()
{
  const std::string &pre = opencl_source_pre();
  // The cut falls at the start of the comment line before the marker, not at the marker. Searching
  // back from `at - 2` steps over the line break directly in front of it, and `cut + 1` keeps the
  // break that ends the last wanted line. Without the marker the whole prologue is used.
  const std::size_t at = pre.find("// BLA lookup");
  const std::size_t cut = at == std::string::npos ? at : pre.rfind("\n//", at - 2);
  return cut == std::string::npos ? pre : pre.substr(0, cut + 1);
}

// Maps a host type to the number type its program is built for. The primary template is only
// declared, so a type without a specialisation fails to compile.
template <typename T> struct device_type;
template <> struct device_type<float> { static constexpr number_type nt = nt_float; };
template <> struct device_type<double> { static constexpr number_type nt = nt_double; };
template <> struct device_type<floatexp> { static constexpr number_type nt = nt_floatexp; };
template <> struct device_type<softfloat> { static constexpr number_type nt = nt_softfloat; };

// one build per number type and test program
const cl_built &types_program(number_type nt)
{
  // Lives as long as the process, so the tests of one number type share a single build. The
  // unique_ptr keeps each cl_built at a fixed address, and the references handed out stay valid
  // when further entries are added.
  static std::map<int, std::unique_ptr<cl_built>> built;
  std::unique_ptr<cl_built> &b = built[int(nt)];
  if (! b)
  {
    b.reset(new cl_built);
    // The outcome is not looked at here: a failed build stays in the cache too, and callers must
    // check ok() before they run a kernel.
    cl_build(*b, number_type_section() + test_kernels(), opencl_build_options(nt, true));
  }
  return *b;
}

// ---------------------------------------------------------------------------
// comparisons

template <typename T> bool same(const T &a, const T &b)
{
  // NaNs match whatever their payload. Everything else is compared by its bytes, so 0.0 and -0.0
  // count as different although == would call them equal.
  if (std::isnan(double(a)) && std::isnan(double(b))) return true;
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

// floatexp: equal fields; zeros and infinities of one sign (whatever their
// exponents, which the device's scalings leave unnormalised) and NaNs alike
template <> bool same(const floatexp &a, const floatexp &b)
{
  if (std::isnan(a.val) && std::isnan(b.val)) return true;
  // Has to come before the comparison of the fields, because two zeros with different exponents
  // would fail there.
  if ((a.val == 0.0f && b.val == 0.0f) || (std::isinf(a.val) && std::isinf(b.val))) return std::signbit(a.val) == std::signbit(b.val);
  return std::memcmp(&a.val, &b.val, 4) == 0 && a.exp == b.exp;
}

// Compares the two stored words, so a difference in the last mantissa bit or in the sign of a zero
// counts.
template <> bool same(const softfloat &a, const softfloat &b)
{
  if (isnan(a) && isnan(b)) return true;
  return a.se == b.se && a.m == b.m;
}

// the same value (a representation with mantissa 1 equals one with 0.5)
template <typename T> bool same_value(const T &a, const T &b)
{
  // The bitwise test goes first and settles NaNs, which would never compare equal as MPFR numbers.
  // The second test accepts {1, 0} against {0.5, 1}, both of which stand for 1.
  return same(a, b) || exact(a, 200) == exact(b, 200);
}

// Nine significant digits are enough to tell any two different floats apart.
template <typename T> std::string show(const T &v)
{
  char buf[128];
  std::snprintf(buf, sizeof buf, "%.9g", double(v));
  return buf;
}
// Prints the two fields instead of the value, since an exponent such as 1000000 lies far outside
// the range of double.
template <> std::string show(const floatexp &v)
{
  char buf[128];
  std::snprintf(buf, sizeof buf, "{%.9g, %d}", double(v.val), int(v.exp));
  return buf;
}
// The raw words in hexadecimal make a difference of one mantissa bit visible.
template <> std::string show(const softfloat &v)
{
  char buf[128];
  std::snprintf(buf, sizeof buf, "{0x%08x, 0x%08x}", unsigned(v.se), unsigned(v.m));
  return buf;
}

// relative difference in MPFR, 0 for equal values (infinities included)
template <typename T> double rel_diff(const T &a, const T &b)
{
  // NaNs and infinities are settled in double before any MPFR arithmetic: two NaNs or two
  // infinities of one sign give 0, any other pairing with one of them gives 1.
  const double da = double(a), db = double(b);
  if (std::isnan(da) || std::isnan(db)) return std::isnan(da) && std::isnan(db) ? 0 : 1;
  if (std::isinf(da) || std::isinf(db)) return da == db ? 0 : 1;
  const mpfr::mpreal x = exact(a, 200), y = exact(b, 200);
  // Returning here for equal values also keeps 0 / 0 out of the division below: once x and y
  // differ, the larger magnitude is not zero. For 1 and 3 the result is 2 / 3, in either order.
  if (x == y) return 0;
  const mpfr::mpreal d = abs(x - y) / max(abs(x), abs(y));
  return d.toDouble();
}

// ---------------------------------------------------------------------------
// inputs

template <typename T> T make(double v) { return T(v); }
// from single precision, so that every input is normalised
template <> floatexp make(double v) { return floatexp(float(v)); }

// The table the real layer and composite tests draw from. It has zeros of both signs, values that
// are inexact in binary, the perfect square 625 * 625, and neighbours of 1 whose products need
// rounding: (1 + 2^-13)^2 is 1 + 2^-12 + 2^-26, more bits than a float holds. There are 18 values
// for float, 21 for double, 24 for floatexp and 26 for softfloat.
template <typename T> std::vector<T> inputs()
{
  std::vector<T> v;
  for (double d : {0.0, -0.0, 1.0, -1.0, 0.5, 3.0, -2.5, 0.1, 1.0 / 3.0, -7.0 / 9.0, 1.0 + 1.0 / 8192, 1.0 - 1.0 / 8192,
                   -1.0 - 1.0 / 4096, 12345.678, -0.000123, 1e-20, 4e20, 625.0 * 625.0})
    v.push_back(make<T>(d));
  // Float is left out because 1e-200 would become zero, -3e250 an infinity, and 1 + 2^-30 would
  // round to 1.
  if constexpr (! std::is_same<T, float>::value)
  {
    for (double d : {1e-200, -3e250, 1.0 + 1.0 / 1073741824.0}) v.push_back(T(d));
  }
  // Exponents far beyond those of double, to show that the device keeps the exponent apart from
  // the mantissa.
  if constexpr (std::is_same<T, floatexp>::value)
  {
    v.push_back(floatexp(0.75f, 1000000));
    v.push_back(floatexp(-0.625f, -2000000));
    v.push_back(floatexp(0.5f, 5000));
  }
  if constexpr (std::is_same<T, softfloat>::value)
  {
    v.push_back(softfloat(floatexp(0.75f, 4000000)));
    v.push_back(softfloat(floatexp(-0.625f, -3000000)));
    // beyond floatexp's range: the integer operations only
    v.push_back(ldexp(softfloat(0.75), 200000000));
    v.push_back(ldexp(softfloat(-0.875), -300000000));
    v.push_back(ldexp(softfloat(1.5), 900000000));
  }
  return v;
}

// within floatexp's exponent range, where the softfloat operations done
// through floatexp agree (beyond it the host saturates the operands and
// the device only the result)
template <typename T> bool floatexp_range(const T &) { return true; }
// Decides by converting: a nonzero value that becomes zero or non-finite as a floatexp is out of
// range. Zero has to be let through by name, since its converted mantissa is zero as well. A NaN
// counts as out of range.
template <> bool floatexp_range(const softfloat &x)
{
  const floatexp f(x);
  return is_zero(x) || (f.val != 0.0f && std::isfinite(f.val));
}

// Returns x when neither operand is less, so for zeros of opposite sign the result depends on
// their order.
template <typename T> T host_min(const T &x, const T &y) { return y < x ? y : x; }

// exact scalings by 2 and by 1/2
template <typename T> T ldexp_or_twice(const T &x) { return x * T(2); }
template <typename T> T half(const T &x) { return x * T(0.5); }
// The software types scale through the exponent alone. A softfloat product with 2 would clear the
// lowest mantissa bit, and the bitwise comparison with the device's scaling would fail.
template <> floatexp ldexp_or_twice(const floatexp &x) { return ldexp(x, 1); }
template <> floatexp half(const floatexp &x) { return ldexp(x, -1); }
template <> softfloat ldexp_or_twice(const softfloat &x) { return ldexp(x, 1); }
template <> softfloat half(const softfloat &x) { return ldexp(x, -1); }

// ---------------------------------------------------------------------------

template <typename T> class DeviceTypes : public testing::Test
{
protected:
  // Hands out the shared build for T. It returns a reference, and gtest's ASSERT macros need a
  // void function, so a failed build is only recorded here with its log. Each test therefore
  // repeats ASSERT_TRUE(b.ok()) before running a kernel.
  const cl_built &program()
  {
    const cl_built &b = types_program(device_type<T>::nt);
    EXPECT_TRUE(b.ok()) << b.log;
    return b;
  }
};

typedef testing::Types<float, double, floatexp, softfloat> device_types;
TYPED_TEST_SUITE(DeviceTypes, device_types);

// Runs qx_real_ops on every ordered pair from the input table and holds each of its outputs
// against the host. The using declarations let an unqualified call such as sqrt(x) find the
// standard function for float and double, and the type's own overload by argument lookup for the
// software types.
TYPED_TEST(DeviceTypes, RealLayerAgainstHostTypes)
{
  using T = TypeParam;
  using std::abs;
  using std::cos;
  using std::exp;
  using std::log;
  using std::sin;
  using std::sqrt;
  QX_REQUIRE_OPENCL();
  const cl_built &b = this->program();
  ASSERT_TRUE(b.ok());

  const std::vector<T> v = inputs<T>();
  std::vector<T> a, c;
  for (const T &x : v)
    for (const T &y : v)
    {
      a.push_back(x);
      c.push_back(y);
    }
  const std::size_t N = a.size();
  // Sixteen results and four comparisons for each pair. n_ops must stay equal to the 16 written
  // into the kernel, or the device writes past dr or the results are read at the wrong offsets.
  cl_buffer da(a), dc(c), dr(nullptr, N * n_ops * sizeof(T)), dcmp(nullptr, N * 4 * sizeof(int)),
    df(nullptr, N * sizeof(float)), dd(nullptr, N * sizeof(double));
  ASSERT_EQ(cl_run(b, "qx_real_ops", {da, dc, dr, dcmp, df, dd}, N), CL_SUCCESS);
  const std::vector<T> r = dr.read<T>(N * n_ops);
  const std::vector<int> cmp = dcmp.read<int>(N * 4);
  const std::vector<float> f = df.read<float>(N);
  const std::vector<double> d = dd.read<double>(N);

  const bool software = std::is_same<T, floatexp>::value || std::is_same<T, softfloat>::value;
  // Limits the output when an operation is wrong throughout. The count is checked between pairs,
  // so one pair can take it past 20, and failures of the EXPECT macros below do not add to it.
  int failures = 0;
  for (std::size_t i = 0; i < N && failures < 20; ++i)
  {
    const T x = a[i], y = c[i];
    const T *o = &r[n_ops * i];
    const std::string at = show(x) + ", " + show(y);
    // The order must be that of o[0] to o[9] in the kernel, since the index is all that links the
    // two: 7 is the doubling, 8 the halving, 9 the reciprocal.
    const T exact_ops[] = {x + y, x - y, x * y, x / y, sqr(x), -x, abs(x), ldexp_or_twice(x), half(x), T(1) / x};
    const bool through_floatexp = floatexp_range(x) && floatexp_range(y);
    for (int op = 0; op < 10; ++op)
    {
      // Division and the reciprocal (3 and 9) go through floatexp for softfloat, so they are
      // skipped when either operand lies outside its range. The other eight are compared for the
      // huge exponents too.
      if ((op == 3 || op == 9) && ! through_floatexp) continue;
      if (! same(o[op], exact_ops[op]))
      {
        ++failures;
        ADD_FAILURE() << "operation " << op << " of " << at << ": device " << show(o[op]) << ", host " << show(exact_ops[op]);
      }
    }
    // the root is rounded once on both, to the same value
    if (through_floatexp && ! same_value(o[10], T(sqrt(x))))
    {
      ++failures;
      ADD_FAILURE() << "sqrt of " << show(x) << ": device " << show(o[10]) << ", host " << show(T(sqrt(x)));
    }
    const bool nan_operand = std::isnan(double(x)) || std::isnan(double(y));
    if (! nan_operand)
    {
      // the machine types' built-in min may pick either zero
      EXPECT_TRUE(same_value(o[11], host_min(x, y))) << "min of " << at;
      EXPECT_EQ(cmp[4 * i + 0] != 0, x < y) << at;
      EXPECT_EQ(cmp[4 * i + 1] != 0, x > T(0)) << at;
      EXPECT_EQ(cmp[4 * i + 2] != 0, x >= T(0)) << at;
      EXPECT_EQ(cmp[4 * i + 3] != 0, x < T(0)) << at;
    }
    // the device's transcendental functions work in float
    const double tol = software || std::is_same<T, float>::value ? 4e-6 : 1e-14;
    // Taking the logarithm as a double needs an argument that is positive and finite as a double,
    // which drops entries such as {0.75, 1000000}. The tolerance is absolute up to a logarithm of
    // 1 and relative above it: for 4e20 the logarithm is about 47.4, which allows 1.9e-4 at a tol
    // of 4e-6.
    if (double(x) > 0 && std::isfinite(double(x)) && through_floatexp)
    {
      const double h = double(log(x));
      EXPECT_NEAR(double(o[12]), h, tol * std::max(1.0, std::fabs(h))) << "log of " << show(x);
    }
    // A relative error in the argument grows by a factor of |x| in the result of exp, hence the
    // bound of 30 and the same factor on the tolerance: 1.2e-4 for the float-based types and 3e-13
    // for double.
    if (std::fabs(double(x)) < 30)
    {
      EXPECT_LE(rel_diff(o[13], T(exp(x))), tol * 30) << "exp of " << show(x);
    }
    // The tolerance is absolute because both functions pass through zero, where a relative one
    // would be too strict. At a tol of 4e-6 it comes to 4e-4.
    if (std::fabs(double(x)) < 100 && std::fabs(double(x)) > 1e-3)
    {
      EXPECT_NEAR(double(o[14]), double(sin(x)), tol * 100) << "sin of " << show(x);
      EXPECT_NEAR(double(o[15]), double(cos(x)), tol * 100) << "cos of " << show(x);
    }
    // Compared by bits, so the sign of a zero has to survive the conversion, and a value too large
    // for float must give the same infinity on both sides.
    EXPECT_TRUE(same(f[i], float(x))) << "float of " << show(x) << ": " << f[i] << " against " << float(x);
    EXPECT_TRUE(same(d[i], double(x))) << "double of " << show(x) << ": " << d[i] << " against " << double(x);
  }
}

// Feeds one float and one integer to each work item, so the two lists must have the same length.
// Results alternate: the even places hold the converted floats, the odd ones the converted
// integers.
TYPED_TEST(DeviceTypes, ConversionsIntoTheType)
{
  using T = TypeParam;
  QX_REQUIRE_OPENCL();
  const cl_built &b = this->program();
  ASSERT_TRUE(b.ok());
  const std::vector<float> f = {0.0f, -0.0f, 1.0f, -3.0f, 0.1f, 1e-40f, -1e38f, std::numeric_limits<float>::infinity(),
                                std::numeric_limits<float>::quiet_NaN(), 6.283185307179586f};
  // 16777217 is 2^24 + 1, the first positive integer a float cannot hold, so it shows how the
  // conversion rounds. The list needs a 64-bit long on the host, as OpenCL's long is, both for
  // 2^62 and for the buffer layout.
  const std::vector<long> l = {0, -1, 7, 16777217, -123456789012L, 4294967296L, 1L << 62, 3, 5, 1024};
  cl_buffer df(f), dl(l), dr(nullptr, 2 * f.size() * sizeof(T));
  ASSERT_EQ(cl_run(b, "qx_real_from", {df, dl, dr}, f.size()), CL_SUCCESS);
  const std::vector<T> r = dr.read<T>(2 * f.size());
  for (std::size_t i = 0; i < f.size(); ++i)
  {
    EXPECT_TRUE(same(r[2 * i], T(f[i]))) << f[i] << ": device " << show(r[2 * i]) << ", host " << show(T(f[i]));
    EXPECT_TRUE(same(r[2 * i + 1], T(l[i]))) << l[i] << ": device " << show(r[2 * i + 1]) << ", host " << show(T(l[i]));
  }
}

// floor, the step to the next value and hypot, which have no host
// counterpart for the software types: the values their rules give
TYPED_TEST(DeviceTypes, FloorNextafterHypot)
{
  using T = TypeParam;
  QX_REQUIRE_OPENCL();
  const cl_built &b = this->program();
  ASSERT_TRUE(b.ok());
  const bool sf = std::is_same<T, softfloat>::value;
  // The negative entries tell a floor from a truncation: -0.75 and -1e-30 must give -1, not 0. The
  // last three pairs also serve the nextafter checks: 3 towards 4, 1 towards 0 and 1 towards 2.
  // Their positions 6, 7 and 8 are used as indices below.
  std::vector<T> a = {make<T>(2.5), make<T>(-2.5), make<T>(0.75), make<T>(-0.75), make<T>(1e-30), make<T>(-1e-30), make<T>(3), make<T>(1), make<T>(1)};
  std::vector<T> c = {make<T>(4), make<T>(4), make<T>(4), make<T>(4), make<T>(4), make<T>(4), make<T>(4), make<T>(0), make<T>(2)};
  const std::size_t N = a.size();
  cl_buffer da(a), dc(c), dr(nullptr, 3 * N * sizeof(T));
  ASSERT_EQ(cl_run(b, "qx_real_more", {da, dc, dr}, N), CL_SUCCESS);
  const std::vector<T> r = dr.read<T>(3 * N);
  const double floors[] = {2, -3, 0, -1, 0, -1, 3, 1, 1};
  for (std::size_t i = 0; i < N; ++i)
  {
    EXPECT_EQ(double(r[3 * i]), floors[i]) << "floor of " << double(a[i]);
    EXPECT_NEAR(double(r[3 * i + 2]), std::hypot(double(a[i]), double(c[i])), 1e-6 * std::hypot(double(a[i]), double(c[i])))
      << "hypot of " << double(a[i]) << ", " << double(c[i]);
  }
  // the predecessor of 1 (the jitter's cap) and the successor
  const double below = std::is_same<T, double>::value ? 1 - std::ldexp(1.0, -53) : sf ? 1 - std::ldexp(1.0, -29) : 1 - std::ldexp(1.0, -24);
  // For float and double the gap above 1 is twice the gap below it, 2^-23 against 2^-24 for float,
  // because the exponent changes at 1. The softfloat step is 2^-29 in both directions.
  const double above = std::is_same<T, double>::value ? 1 + std::ldexp(1.0, -52) : sf ? 1 + std::ldexp(1.0, -29) : 1 + std::ldexp(1.0, -23);
  EXPECT_EQ(double(r[3 * 7 + 1]), below);
  EXPECT_EQ(double(r[3 * 8 + 1]), above);
  const bool dbl = std::is_same<T, double>::value;
  // 3 lies between 2 and 4, where neighbouring values are twice as far apart as between 1 and 2:
  // 2^-22 for float instead of 2^-23, and 2^-28 for softfloat instead of 2^-29.
  const double after3 = dbl ? std::nextafter(3.0, 4.0) : sf ? 3 + std::ldexp(1.0, -28) : 3 + std::ldexp(1.0, -22);
  EXPECT_EQ(double(r[3 * 6 + 1]), after3);
}

// the device rounds a * b + c twice, as the CPU does: no fused multiply-add
TEST(DeviceArithmetic, NoContractionIntoFusedMultiplyAdd)
{
  QX_REQUIRE_OPENCL();
  // One build is enough, since qx_contract works on plain float and double whatever the number
  // type real stands for.
  const cl_built &b = types_program(nt_float);
  ASSERT_TRUE(b.ok()) << b.log;
  const float fe = 1.0f + 1.0f / 8192;
  const double de = 1.0 + 1.0 / 134217728.0;
  // Triples a, b, c whose rounded product cancels against c. With a = b = 1 + 2^-13 the exact
  // square is 1 + 2^-12 + 2^-26; rounding to float drops the last term, and adding -(1 + 2^-12)
  // leaves 0. In the second triple 3 * (1 / 3) rounds to 1 and leaves 0 as well.
  const std::vector<float> fa = {fe, fe, -(1.0f + 1.0f / 4096), 3.0f, 1.0f / 3, -1.0f};
  const std::vector<double> da = {de, de, -(1.0 + 1.0 / 67108864.0), 3.0, 1.0 / 3, -1.0};
  cl_buffer dfa(fa), dda(da), df(nullptr, 2 * sizeof(float)), dd(nullptr, 2 * sizeof(double));
  ASSERT_EQ(cl_run(b, "qx_contract", {dfa, df, dda, dd}, 2), CL_SUCCESS);
  const std::vector<float> f = df.read<float>(2);
  const std::vector<double> d = dd.read<double>(2);
  for (std::size_t i = 0; i < 2; ++i)
  {
    // Volatile makes the host store the rounded product before the addition, so its compiler
    // cannot fuse the two operations either.
    const volatile float fp = fa[3 * i] * fa[3 * i + 1];
    const volatile double dp = da[3 * i] * da[3 * i + 1];
    EXPECT_EQ(f[i], fp + fa[3 * i + 2]) << i;
    EXPECT_EQ(d[i], dp + da[3 * i + 2]) << i;
  }
  EXPECT_EQ(f[0], 0.0f) << "a fused multiply-add would give 2^-26";
  EXPECT_EQ(d[0], 0.0) << "a fused multiply-add would give 2^-54";
}

// complex dual arithmetic, matrix steps, diffabs and norms as the host's
// complex<dual<2, T>> computes them; the softfloat sums of zeros of
// either sign may differ in the sign of a zero only
TYPED_TEST(DeviceTypes, CompositesAgainstHostTypes)
{
  using T = TypeParam;
  using D = dual<2, T>;
  using C = complex<D>;
  QX_REQUIRE_OPENCL();
  const cl_built &b = this->program();
  ASSERT_TRUE(b.ok());

  const std::vector<T> v = inputs<T>();
  std::vector<C> A, B;
  // Every value of the table appears as the real part of A, every third one as that of B, which
  // gives 18 * 6 = 108 items for float.
  const std::size_t n = v.size();
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; j += 3)
    {
      // Fills the remaining parts from scattered places in the table, the same on every run. For
      // float, i = 1, j = 3 and k = 1 give (7 + 15 + 1) % 18 = 5, the entry 3.0.
      auto pick = [&](std::size_t k) { return v[(i * 7 + j * 5 + k) % n]; };
      C a, bb;
      a.x.x = v[i];
      a.x.dx[0] = pick(1);
      a.x.dx[1] = pick(2);
      a.y.x = pick(3);
      a.y.dx[0] = pick(4);
      a.y.dx[1] = pick(5);
      bb.x.x = v[j];
      bb.x.dx[0] = pick(6);
      bb.x.dx[1] = pick(7);
      bb.y.x = pick(8);
      bb.y.dx[0] = pick(9);
      bb.y.dx[1] = pick(10);
      A.push_back(a);
      B.push_back(bb);
    }
  // Padding would break both the copy into the device's struct and the lambdas below, which walk
  // the six parts through one pointer.
  static_assert(sizeof(C) == 6 * sizeof(T), "complex dual layout");
  const std::size_t N = A.size();
  cl_buffer dA(A), dB(B), dO(nullptr, 5 * N * sizeof(C)), dn(nullptr, N * sizeof(T));
  ASSERT_EQ(cl_run(b, "qx_composite", {dA, dB, dO, dn}, N), CL_SUCCESS);
  const std::vector<C> o = dO.read<C>(5 * N);
  const std::vector<T> norms = dn.read<T>(N);

  // op 4 is diffabs, whose 2 c the host forms as a softfloat product
  // (clearing the lowest mantissa bit) and the device by scaling
  auto same_c = [](const C &p, const C &q, int op)
  {
    const T *x = &p.x.x, *y = &q.x.x;
    for (int k = 0; k < 6; ++k)
    {
      if (std::is_same<T, softfloat>::value && double(x[k]) == 0 && double(y[k]) == 0) continue;
      if (std::is_same<T, softfloat>::value && op == 4 && rel_diff(x[k], y[k]) < 1e-9) continue;
      if (! same(x[k], y[k])) return false;
    }
    return true;
  };
  auto show_c = [](const C &p)
  {
    const T *x = &p.x.x;
    std::string s;
    for (int k = 0; k < 6; ++k) s += show(x[k]) + " ";
    return s;
  };
  int failures = 0;
  for (std::size_t i = 0; i < N && failures < 20; ++i)
  {
    const C &a = A[i];
    const C &bb = B[i];
    // bv and M take the same parts of bb as Bv and M in qx_composite: the two values alone, and
    // the values with their first derivatives.
    const complex<T> bv(bb.x.x, bb.y.x);
    const mat2<T> M(bb.x.x, bb.x.dx[0], bb.y.x, bb.y.dx[0]);
    C q;
    q.x = diffabs(bb.x.x, a.x);
    q.y = abs(a.y);
    // In the order of o[5 * i + 0] to o[5 * i + 4] in the kernel, with diffabs last because same_c
    // treats index 4 specially.
    const C host[5] = {a * bb, a * bv, bv + a, M * a, q};
    for (int op = 0; op < 5; ++op)
    {
      if (! same_c(o[5 * i + op], host[op], op))
      {
        ++failures;
        ADD_FAILURE() << "operation " << op << " of item " << i << "\n device " << show_c(o[5 * i + op]) << "\n host   "
                      << show_c(host[op]);
      }
    }
    // The norm is built from the two values alone; the derivatives take no part in it.
    EXPECT_TRUE(same(norms[i], T(sqr(a.x.x) + sqr(a.y.x)))) << i;
  }
}

// the generated formula step against the host's perturbed step, for
// powers up to 3 (where repeated products and the host's squarings round
// alike) and every fold and negation
TYPED_TEST(DeviceTypes, GeneratedStepAgainstHostStep)
{
  using T = TypeParam;
  using D = dual<2, T>;
  using C = complex<D>;
  QX_REQUIRE_OPENCL();
  const cl_built &b = this->program();
  ASSERT_TRUE(b.ok());
  const std::vector<phybrid1> per = step_formula();

  // reference values, perturbations and offsets of mixed signs and sizes
  const double Zs[][2] = {{0, 0}, {-1.75, 0.25}, {0.3, -0.6}, {-0.1, -1.1}, {1.5, 0.5}, {-0.5, 0.0}, {0.25, 0.75}};
  // Combined with the seven references this gives 35 items. Some sums change sign, as -0.1 + 0.3 =
  // 0.2 does, so the folds are also tested where the perturbed point lies on the other side of an
  // axis from its reference.
  const double zs[][2] = {{1e-3, -2e-3}, {-0.4, 0.2}, {2e-8, 1e-8}, {0.3, -0.25}, {-1e-5, 3e-5}};
  std::vector<T> ref;
  std::vector<C> z, c;
  for (const auto &Zv : Zs)
    for (const auto &zv : zs)
    {
      // Two entries per item, x then y, which is the layout that ref_start = 2 * id in the kernel
      // relies on.
      ref.push_back(make<T>(Zv[0]));
      ref.push_back(make<T>(Zv[1]));
      C zz, cc;
      zz.x.x = make<T>(zv[0]);
      zz.y.x = make<T>(zv[1]);
      zz.x.dx[0] = make<T>(0.5);
      zz.x.dx[1] = make<T>(-0.25);
      zz.y.dx[0] = make<T>(0.125);
      zz.y.dx[1] = make<T>(0.75);
      // The offset is derived from the perturbation with its parts swapped and scaled: z = (-0.4,
      // 0.2) gives c = (0.1, 0.1). Its derivative is 1e-3 times the identity matrix.
      cc.x.x = make<T>(zv[1] * 0.5);
      cc.y.x = make<T>(-zv[0] * 0.25);
      cc.x.dx[0] = make<T>(1e-3);
      cc.x.dx[1] = make<T>(0);
      cc.y.dx[0] = make<T>(0);
      cc.y.dx[1] = make<T>(1e-3);
      z.push_back(zz);
      c.push_back(cc);
    }
  const std::size_t N = z.size();
  cl_buffer dref(ref), dz(z), dc(c), dout(nullptr, N * sizeof(C));
  // One run for each phase. The kernel takes n as a scalar argument and selects the phase from it,
  // while the inputs stay in the same buffers throughout.
  for (long n = 0; n < long(per.size()); ++n)
  {
    ASSERT_EQ(cl_run(b, "qx_step", {dref, dz, dc, dout, &n}, N), CL_SUCCESS);
    const std::vector<C> out = dout.read<C>(N);
    for (std::size_t i = 0; i < N; ++i)
    {
      const complex<T> Z(ref[2 * i], ref[2 * i + 1]);
      // The perturbation z comes last, after the offset c. Both are complex duals, so swapping
      // them would still compile.
      const C host = hybrid_perturb(per[std::size_t(n)], Z, c[i], z[i]);
      const T *x = &out[i].x.x, *y = &host.x.x;
      for (int k = 0; k < 6; ++k)
      {
        // The absolute 1e-9 covers parts at or near zero, where the relative 1e-8 alone would
        // allow next to nothing.
        if (std::is_same<T, softfloat>::value)
        {
          // the host's 2 c in diffabs and its products with one clear the
          // lowest mantissa bit; the device doubles exactly
          EXPECT_NEAR(double(x[k]), double(y[k]), 1e-9 + 1e-8 * std::fabs(double(y[k])))
            << "phase " << n << " item " << i << " part " << k;
        }
        else
        {
          EXPECT_TRUE(same(x[k], y[k])) << "phase " << n << " item " << i << " part " << k << ": device " << show(x[k])
                                        << ", host " << show(y[k]);
        }
      }
    }
  }
}

TYPED_TEST(DeviceTypes, JitterAgainstHost)
{
  using T = TypeParam;
  QX_REQUIRE_OPENCL();
  const cl_built &b = this->program();
  ASSERT_TRUE(b.ok());
  const long width = 640, height = 360;
  std::vector<long> ijk;
  // With k outermost and i innermost the first triple is (0, 0, 0), which the last two checks
  // count on when they read xy[0] and xy[1]. There are 6 * 3 * 3 = 54 items.
  for (long k : {0L, 1L, 2L, 5L, 37L, 1000L})
    for (long j : {0L, 1L, 359L})
      for (long i : {0L, 3L, 639L}) ijk.insert(ijk.end(), {i, j, k});
  const std::size_t N = ijk.size() / 3;
  cl_buffer dijk(ijk), dxy(nullptr, 2 * N * sizeof(T));
  ASSERT_EQ(cl_run(b, "qx_jitter", {dijk, dxy, &width, &height}, N), CL_SUCCESS);
  const std::vector<T> xy = dxy.read<T>(2 * N);
  for (std::size_t n = 0; n < N; ++n)
  {
    double x = 0, y = 0;
    // The host works in double whatever T is, so only the double program can be held to exact
    // equality.
    jitter(width, height, 0, ijk[3 * n], ijk[3 * n + 1], ijk[3 * n + 2], x, y);
    if (std::is_same<T, double>::value)
    {
      EXPECT_EQ(double(xy[2 * n]), x) << n;
      EXPECT_EQ(double(xy[2 * n + 1]), y) << n;
    }
    else
    {
      // the tent's square root amplifies rounding near its peak
      EXPECT_NEAR(double(xy[2 * n]), x, 1e-3) << n;
      EXPECT_NEAR(double(xy[2 * n + 1]), y, 1e-3) << n;
    }
  }
  // pixel (0, 0) of subframe 0 lies on the diagonal
  EXPECT_NEAR(double(xy[0]), 0.597935, 1e-5);
  EXPECT_NEAR(double(xy[1]), 0.597935, 1e-5);
}

} // namespace
