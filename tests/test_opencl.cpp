// OpenCL host side without the device program: the configuration record as
// bytes, the buffer layouts of the stores, the context cache and buffer
// sizing on PoCL, device enumeration, and the -W mode.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "engine.h"
#include "opencl.h"
#include "opencl_env.h"
#include "param.h"
#include "testutil.h"
#include "wisdom.h"

namespace
{

// Copies the bytes out instead of casting the pointer, so the offset needs no alignment for T. The
// caller keeps offset + sizeof(T) within the vector, as nothing here checks it.
template <typename T> T read_at(const std::vector<unsigned char> &b, std::size_t offset)
{
  T v;
  std::memcpy(&v, b.data() + offset, sizeof(T));
  return v;
}

// The sizes are picked so that swapped or unscaled fields show: 200x100 at subsampling 2 must
// arrive as 100x50, and the tile is 16 wide but 8 high. Phase 0 keeps its default power while
// phase 1 gets 3, so the order of the degrees is visible too.
param two_phase_view()
{
  param par;
  par.p.formula.per.resize(2);
  par.p.formula.per[1].power = 3;
  par.p.formula.per[1].abs_x = true;
  par.p.image.width = 200;
  par.p.image.height = 100;
  par.p.image.subsampling = 2;
  par.p.bailout.iterations = 777;
  par.p.bailout.maximum_perturb_iterations = 555;
  par.p.bailout.escape_radius = 10;
  par.p.location.real = "-0.75";
  par.p.location.imag = "0.125";
  par.p.location.zoom = "8";
  par.p.reference.real = "-0.75";
  par.p.reference.imag = "0";
  par.p.opencl.tile_width = 16;
  par.p.opencl.tile_height = 8;
  par.p.transform.rotate = 30;
  // The checks read numeric members such as par.zoom and par.transform.x rather than the texts and
  // settings above, so these two calls have to follow the last assignment.
  unstring_locs(par);
  restring_vals(par);
  return par;
}

// T and nt must name the same number type; the cast takes whatever it is given and nothing
// compares the two.
template <typename T> std::vector<unsigned char> config_bytes(number_type nt, const param &par)
{
  // Filled with 0xAB rather than zero, so that a gap or an unused array entry which
  // opencl_initialize_config leaves unwritten shows up as a nonzero byte.
  std::vector<unsigned char> b(opencl_config_bytes, 0xAB);
  opencl_initialize_config(reinterpret_cast<config_cl<T> *>(b.data()), nt, par);
  return b;
}

} // namespace

// every field at its byte offset, the gaps zero, for 4- and 8-byte reals
TEST(OpenclConfig, RecordBytes)
{
  const param par = two_phase_view();
  const auto f = config_bytes<float>(nt_float, par);
  const auto d = config_bytes<double>(nt_double, par);
  for (const auto *b : { &f, &d })
  {
    // Both vectors have the same type, so the address tells which record is being checked.
    const bool wide = b == &d;
    // The two sizes differ by 24 bytes, exactly the distance between the two phase-count offsets
    // below, 152 and 128. From the phase count on, both records are equally long.
    EXPECT_EQ(read_at<int64_t>(*b, 0), wide ? 35488 : 35464);
    EXPECT_EQ(read_at<int64_t>(*b, 8), wide ? 2 : 1);
    EXPECT_EQ(read_at<int64_t>(*b, 16), 50);  // height / subsampling
    EXPECT_EQ(read_at<int64_t>(*b, 24), 100); // width / subsampling
    EXPECT_EQ(read_at<int64_t>(*b, 32), 8);
    EXPECT_EQ(read_at<int64_t>(*b, 40), 16);
    EXPECT_EQ(read_at<int64_t>(*b, 48), 1);
    EXPECT_EQ(read_at<int64_t>(*b, 56), 0);
    EXPECT_EQ(read_at<int64_t>(*b, 64), 777);
    EXPECT_EQ(read_at<int64_t>(*b, 80), 555);
    EXPECT_EQ(read_at<int64_t>(*b, 88), 0);
    // Four transform reals start at byte 96, so the pixel spacing follows at 96 + 4 * 8 = 128 or
    // 96 + 4 * 4 = 112. Three more reals lead to 128 + 24 = 152, or to 112 + 12 = 124, which is
    // padded to 128 for the 8-byte phase count.
    const std::size_t ps = wide ? 128 : 112, np = wide ? 152 : 128;
    // computed in floatexp: one rounding to single precision
    const double spacing = double(float(4.0 / 8.0 / 50.0));
    // The offsets are location minus reference: 0.125 - 0 in y, and -0.75 - (-0.75) = 0 in x.
    const double offset_y = 0.125;
    if (wide)
    {
      // The record holds the escape radius squared, 10 * 10.
      EXPECT_EQ(read_at<double>(*b, 72), 100.0);
      EXPECT_EQ(read_at<double>(*b, 96), par.transform.x[0][0]);
      EXPECT_EQ(read_at<double>(*b, 104), par.transform.x[0][1]);
      EXPECT_EQ(read_at<double>(*b, 112), par.transform.x[1][0]);
      EXPECT_EQ(read_at<double>(*b, 120), par.transform.x[1][1]);
      EXPECT_EQ(read_at<double>(*b, ps), spacing);
      EXPECT_EQ(read_at<double>(*b, ps + 8), 0.0);
      EXPECT_EQ(read_at<double>(*b, ps + 16), offset_y);
    }
    else
    {
      EXPECT_EQ(read_at<float>(*b, 72), 100.0f);
      // A 4-byte real at 72 ends at 76, while the next 64-bit field starts at 80. The four bytes
      // between are padding and have to be zero.
      EXPECT_EQ(read_at<int32_t>(*b, 76), 0);
      EXPECT_EQ(read_at<float>(*b, 96), float(par.transform.x[0][0]));
      EXPECT_EQ(read_at<float>(*b, 100), float(par.transform.x[0][1]));
      EXPECT_EQ(read_at<float>(*b, 104), float(par.transform.x[1][0]));
      EXPECT_EQ(read_at<float>(*b, 108), float(par.transform.x[1][1]));
      EXPECT_EQ(read_at<float>(*b, ps), float(spacing));
      EXPECT_EQ(read_at<float>(*b, ps + 4), 0.0f);
      EXPECT_EQ(read_at<float>(*b, ps + 8), float(offset_y));
      EXPECT_EQ(read_at<int32_t>(*b, 124), 0);
    }
    // The number of phases, then one 64-bit degree for each: 2 from the untouched phase 0 and 3
    // from phase 1.
    EXPECT_EQ(read_at<int64_t>(*b, np), 2);
    EXPECT_EQ(read_at<int64_t>(*b, np + 8), 2);
    EXPECT_EQ(read_at<int64_t>(*b, np + 16), 3);
    // everything after the degrees is zero up to the record's end
    const std::size_t size = wide ? 35488 : 35464;
    // The count and two degrees take 24 bytes, which leaves 35312 bytes to check in either record.
    // The assertion in the loop stops at the first wrong byte instead of reporting thousands.
    for (std::size_t k = np + 24; k < size; ++k)
    {
      ASSERT_EQ((*b)[k], 0) << k;
    }
  }
  // A size of zero stands for a number type that has no record, as with long double.
  EXPECT_EQ(opencl_config_size(nt_float), 35464u);
  EXPECT_EQ(opencl_config_size(nt_softfloat), 35488u);
  EXPECT_EQ(opencl_config_size(nt_longdouble), 0u);
  // the software types hold their own layouts of the same values
  const auto fe = config_bytes<floatexp>(nt_floatexp, par);
  // Mantissa and exponent are compared separately, which checks the stored representation and not
  // just the value. The fields are found where the double record has them: 72 for the squared
  // radius and 128 + 16 = 144 for the y offset.
  EXPECT_EQ(read_at<floatexp>(fe, 72).val, floatexp(100.0).val);
  EXPECT_EQ(read_at<floatexp>(fe, 72).exp, floatexp(100.0).exp);
  EXPECT_EQ(double(read_at<floatexp>(fe, 144)), 0.125);
  const auto sf = config_bytes<softfloat>(nt_softfloat, par);
  // The expected value takes the same route of 4 / zoom / height in floatexp and converts last.
  // Dividing in double could round differently and fail the exact comparison.
  EXPECT_EQ(double(read_at<softfloat>(sf, 128)), double(softfloat(floatexp(4) / par.zoom / floatexp(50.0))));
  EXPECT_EQ(read_at<int64_t>(sf, 8), 5);
}

namespace
{

// Builds orbits of 5 and 4 entries with tables of 3 + 2 + 1 and 2 + 1 records, nine of each in
// total. The values don't matter to the layout, only the counts do.
template <typename T> void fill_two_phase_stores(std::vector<std::vector<complex<T>>> &Z, std::vector<blasR2<T>> &B)
{
  Z.assign(2, {});
  Z[0].assign(5, complex<T>(T(1.0), T(2.0)));
  Z[1].assign(4, complex<T>(T(3.0), T(4.0)));
  B.assign(2, blasR2<T>());
  const std::vector<std::vector<std::size_t>> levels = { { 3, 2, 1 }, { 2, 1 } };
  for (std::size_t p = 0; p < 2; ++p)
  {
    // M is one less than the number of orbit entries, so the phases get 4 and 3.
    B[p].M = count_t(Z[p].size()) - 1;
    B[p].L = count_t(levels[p].size());
    for (std::size_t n : levels[p]) B[p].b.emplace_back(n);
  }
}

// The layout functions receive only the record and nt, not the stores. Z and B must therefore be
// the very globals that belong to nt, or the sizes computed would be those of other data.
template <typename T> void check_layout(number_type nt, std::vector<std::vector<complex<T>>> &Z, std::vector<blasR2<T>> &B, std::size_t bla_record)
{
  fill_two_phase_stores(Z, B);
  const param par = two_phase_view();
  std::vector<unsigned char> b(opencl_config_bytes, 0);
  auto *c = reinterpret_cast<config_cl<T> *>(b.data());
  opencl_initialize_config(c, nt, par);
  // Nine orbit entries of two reals each make 18 reals.
  EXPECT_EQ(opencl_ref_layout(c, nt), 18 * sizeof(T));
  EXPECT_EQ(opencl_bla_layout(c, nt), 9 * bla_record);
  EXPECT_EQ(c->ref_size[0], 5);
  EXPECT_EQ(c->ref_size[1], 4);
  EXPECT_EQ(c->ref_start[0], 0);
  // Orbit starts count reals, not entries: the 5 entries of phase 0 fill reals 0 to 9, so phase 1
  // starts at 10.
  EXPECT_EQ(c->ref_start[1], 10);
  // This is M from the table, 4 and 3, and not the number of records.
  EXPECT_EQ(c->bla_size[0], 4);
  EXPECT_EQ(c->bla_size[1], 3);
  EXPECT_EQ(c->bla_levels[0], 3);
  EXPECT_EQ(c->bla_levels[1], 2);
  // Table starts count records and run on across the phases. Levels of 3, 2 and 1 start at 0, 3
  // and 5; the next phase continues at 6, and its second level at 6 + 2 = 8, which ends at the
  // total of 9.
  const int64_t start0[] = { 0, 3, 5 }, start1[] = { 6, 8 };
  for (int l = 0; l < 3; ++l) EXPECT_EQ(c->bla_start[0][l], start0[l]);
  for (int l = 0; l < 2; ++l) EXPECT_EQ(c->bla_start[1][l], start1[l]);
  // nothing beyond the last phase or level
  EXPECT_EQ(c->ref_size[2], 0);
  EXPECT_EQ(c->bla_start[0][3], 0);
  EXPECT_EQ(c->bla_start[1][2], 0);
  EXPECT_EQ(c->degree[2], 0);
  // The stores are global and outlive the test, so they are emptied for whatever runs next. The
  // checks above don't return early, so this is reached even when one fails.
  Z.clear();
  B.clear();
}

} // namespace

// two phases with orbits of 5 and 4 entries and their tables
TEST(OpenclConfig, BufferLayouts)
{
  check_layout(nt_float, Zf, Bf, 48);
  check_layout(nt_double, Zd, Bd, 80);
  check_layout(nt_floatexp, Zfe, Bfe, 80);
  check_layout(nt_softfloat, Zsf, Bsf, 80);
  std::vector<unsigned char> b(opencl_config_bytes, 0);
  EXPECT_EQ(opencl_ref_layout(b.data(), nt_longdouble), 0u);
  EXPECT_EQ(opencl_bla_layout(b.data(), nt_none), 0u);
}

// ---------------------------------------------------------------------------
// on PoCL

class OpenclDevice : public ::testing::Test
{
protected:
  // Tests use this without checking it, because a skip in SetUp keeps the test body from running.
  // In wisdom entries -1 means the CPU renderer, so it must not pass for an OpenCL platform.
  int platform = -1;
  void SetUp() override
  {
    platform = pocl_platform();
    if (platform < 0) GTEST_SKIP() << "no PoCL platform";
  }
};

TEST_F(OpenclDevice, ContextCache)
{
  // Capturing spans the whole test, since the last line requires that none of these refusals
  // prints anything.
  testing::internal::CaptureStderr();
  opencl_context *a = opencl_get_context(platform, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_TRUE(a->supports_double);
  // held: a second worker gets null at once
  EXPECT_EQ(opencl_get_context(platform, 0), nullptr);
  opencl_context *b = nullptr;
  // Holding device 0 must not block device 1, even for another thread. The join comes before b is
  // read, so the two threads never touch it at once.
  std::thread t([&] { b = opencl_get_context(platform, 1); });
  t.join();
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  opencl_release_context(a);
  // The same pointer comes back after a release, so the context was kept and not built again.
  EXPECT_EQ(opencl_get_context(platform, 0), a);
  opencl_release_context(a);
  opencl_release_context(b);
  // out of range: null without a report
  EXPECT_EQ(opencl_get_context(platform + 1, 0), nullptr);
  EXPECT_EQ(opencl_get_context(platform, 2), nullptr);
  EXPECT_EQ(opencl_get_context(platform, 64), nullptr);
  // types without a kernel: null without a build
  opencl_context *c = opencl_get_context(platform, 0);
  ASSERT_EQ(c, a);
  param par;
  EXPECT_EQ(opencl_get_kernel(c, nt_longdouble, par), nullptr);
  EXPECT_EQ(opencl_get_kernel(c, nt_none, par), nullptr);
  // A refused type must not leave an empty entry in the kernel cache.
  EXPECT_EQ(c->kernels.size(), 0u);
  opencl_release_context(c);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(OpenclDevice, BuffersStayWhileTheNeedFits)
{
  opencl_context *c = opencl_get_context(platform, 1);
  ASSERT_NE(c, nullptr);
  opencl_buffers &b = c->buffers;
  struct step { std::size_t need; std::size_t bytes; bool same; };
  ASSERT_TRUE(opencl_get_buffers(c, 250, 0, 4, 2, true));
  // Sizes follow the request exactly: 4 * 2 pixels take 8 * 3 * 4 = 96 bytes of colour and 8 * 4 =
  // 32 for a single channel. A need of zero bytes creates no buffer at all.
  EXPECT_EQ(b.ref_bytes, 250u);
  EXPECT_EQ(b.bla_bytes, 0u);
  EXPECT_EQ(b.bla_device, nullptr);
  EXPECT_EQ(b.RGB_bytes, 96u);
  EXPECT_EQ(b.DEY_bytes, 32u);
  EXPECT_NE(b.N0_device, nullptr);
  // Marks the buffer as holding a computed orbit; a replacement has to reset the mark to 0, or old
  // results would be taken for present.
  b.ref_id = 7;
  // Each step starts from the size the previous one left. 250 bytes serve a need of 150 but not
  // one of 100, so a buffer is also replaced when it is much too large; 300 then outgrows the 100.
  const step steps[] = { { 150, 250, true }, { 100, 100, false }, { 300, 300, false }, { 300, 300, true } };
  for (const auto &s : steps)
  {
    // The handle is compared only where the buffer should stay. A new buffer may get the address
    // of the released one, so replacement is shown by ref_id instead.
    const cl_mem before = b.ref_device;
    ASSERT_TRUE(opencl_get_buffers(c, s.need, 0, 4, 2, true));
    EXPECT_EQ(b.ref_bytes, s.bytes) << s.need;
    // a new buffer holds no computation
    if (s.same) EXPECT_EQ(b.ref_device, before);
    else EXPECT_EQ(b.ref_id, 0u);
    b.ref_id = 7;
  }
  EXPECT_EQ(b.ref_id, 7u);
  // colour only: the six raw channels go
  ASSERT_TRUE(opencl_get_buffers(c, 300, 80, 8, 8, false));
  // 8 * 8 pixels of three floats are 768 bytes. The recorded sizes of the dropped channels must
  // fall to zero with their handles, because later calls decide from those sizes.
  EXPECT_EQ(b.RGB_bytes, 768u);
  EXPECT_EQ(b.bla_bytes, 80u);
  for (cl_mem m : { b.N0_device, b.N1_device, b.NF_device, b.T_device, b.DEX_device, b.DEY_device }) EXPECT_EQ(m, nullptr);
  EXPECT_EQ(b.N0_bytes + b.N1_bytes + b.NF_bytes + b.T_bytes + b.DEX_bytes + b.DEY_bytes, 0u);
  EXPECT_EQ(b.tile_width, 8);
  EXPECT_EQ(b.tile_height, 8);
  opencl_release_context(c);
}

// the two PoCL devices and the CPU renderer, each in a group of its own,
// the CPU renderer last; long double on the CPU renderer alone
TEST_F(OpenclDevice, EnumerationListsEveryDeviceInAGroupOfItsOwn)
{
  // The result depends on the PoCL environment offering exactly two devices; with the CPU renderer
  // that makes three groups.
  const wisdom w = wisdom_enumerate(true);
  ASSERT_EQ(w.hardware.size(), 3u);
  const std::string names[] = { "cpu0", "cpu1", "cpu2" };
  for (int k = 0; k < 3; ++k)
  {
    ASSERT_TRUE(w.hardware.count(names[k])) << names[k];
    const auto &g = w.hardware.at(names[k]);
    ASSERT_EQ(g.size(), 1u) << names[k];
    if (k < 2)
    {
      EXPECT_EQ(g[0].platform, platform);
      EXPECT_EQ(g[0].device, k);
      EXPECT_NE(g[0].name.find(" (Portable Computing Language)"), std::string::npos) << g[0].name;
    }
    else
    {
      EXPECT_EQ(g[0].name, "cpu2");
      EXPECT_EQ(g[0].platform, -1);
      EXPECT_EQ(g[0].device, 0);
    }
  }
  ASSERT_EQ(w.type.size(), 5u);
  for (const auto &t : w.type)
  {
    const bool ld = t.first == "long double";
    ASSERT_EQ(t.second.device.size(), ld ? 1u : 3u) << t.first;
    // group-name order: the two PoCL devices, then the CPU renderer
    EXPECT_EQ(t.second.device.back().platform, -1);
    if (! ld)
    {
      EXPECT_EQ(t.second.device[0].platform, platform);
    }
  }
  EXPECT_EQ(w.type.at("float").device[0].speed, 110.0);
  EXPECT_EQ(w.type.at("softfloat").device[1].speed, 20.0);
  // the lookup renders on every group at once: both PoCL devices and the
  // CPU renderer (long double on the CPU renderer alone)
  const wlookup l = wisdom_lookup(w, { nt_float, nt_double, nt_longdouble, nt_floatexp, nt_softfloat }, 7, 11);
  EXPECT_EQ(l.nt, nt_float);
  // Groups work in parallel, so their speeds add up: 330 for three groups, 110 of it from the
  // first PoCL device.
  EXPECT_EQ(l.speed, 330.0);
  ASSERT_EQ(l.device.size(), 3u);
  EXPECT_EQ(l.device[2].platform, -1);
  // the CPU renderer's entry moved into a PoCL device's group: one piece of
  // hardware, the faster entry renders
  wisdom m = w;
  m.hardware.at("cpu0").push_back(m.hardware.at("cpu2").at(0));
  // Only the grouping changes, and only in the copy; the type lists still name all three devices.
  // Without the erase the CPU renderer would belong to two groups.
  m.hardware.erase("cpu2");
  const wlookup e = wisdom_lookup(m, { nt_float }, 7, 11);
  // One entry per group is left. PoCL device 0 gives way to the CPU renderer, and its 110 is gone
  // from the sum: 330 - 110 = 220.
  ASSERT_EQ(e.device.size(), 2u);
  EXPECT_EQ(e.device[0].platform, -1);
  EXPECT_EQ(e.device[1].platform, platform);
  EXPECT_EQ(e.device[1].device, 1);
  EXPECT_EQ(e.speed, 220.0);
  // without OpenCL it is the default
  wisdom d;
  wisdom_default(d);
  std::ostringstream a, b;
  a << wisdom_enumerate(false);
  b << d;
  EXPECT_EQ(a.str(), b.str());
}

// ---------------------------------------------------------------------------
// -W, with and without an OpenCL runtime

class GenerateWisdom : public ::testing::Test
{
protected:
  temp_dir dir{"qx-wisdom-"};
  // Runs the program through the shell inside the scratch directory and returns its exit code, or
  // -1 if it did not exit normally. The env text is joined directly to the program's path, so it
  // must be empty or end in a space, and args must arrive already quoted.
  int run(const std::string &env, const std::string &args, std::string *err = nullptr)
  {
    // HOME and XDG_DATA_HOME point into the scratch directory, so the user's own files neither
    // influence the run nor get changed.
    const std::string cmd = "cd " + shell_quote(dir.path) + " && env HOME=" + shell_quote(dir.path) + " XDG_DATA_HOME=" +
      shell_quote(dir.path) + " " + env + shell_quote(QX_EXE) + " " + args + " >" + shell_quote(dir / "out") + " 2>" + shell_quote(dir / "err");
    const int status = std::system(cmd.c_str());
    if (err) *err = read_file(dir / "err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  wisdom load(const std::string &path)
  {
    bool ok = false;
    wisdom w = wisdom_load(path, ok);
    // The ASSERT macros return without a value and can't be used in a function that returns one,
    // so a failed load is recorded and the test goes on.
    EXPECT_TRUE(ok) << path;
    return w;
  }
};

TEST_F(GenerateWisdom, WithoutRuntimeTheCpuAlone)
{
  ASSERT_EQ(mkdir((dir / "icd").c_str(), 0700), 0);
  // The wisdom file gets a directory of its own because run() puts "out" and "err" into the outer
  // one, and the listing at the end must show nothing but the result.
  ASSERT_EQ(mkdir((dir / "wd").c_str(), 0700), 0);
  std::string err;
  EXPECT_EQ(run(no_opencl_env(dir / "icd"), "-W -w " + shell_quote(dir / "wd/w.toml"), &err), 0);
  EXPECT_EQ(err, "");
  wisdom d;
  wisdom_default(d);
  std::ostringstream a, b;
  a << load(dir / "wd/w.toml");
  b << d;
  EXPECT_EQ(a.str(), b.str());
  // nothing but the file itself is left behind
  EXPECT_EQ(list_dir(dir / "wd"), std::vector<std::string>{ "w.toml" });
}

TEST_F(GenerateWisdom, WithPoclBothDevicesAndReplacesTheFile)
{
  if (pocl_platform() < 0) GTEST_SKIP() << "no PoCL platform";
  // The old content is no wisdom, so the load below can succeed only if the file was replaced.
  write_file(dir / "w.toml", "old");
  EXPECT_EQ(run(pocl_env(), "-W -w " + shell_quote(dir / "w.toml")), 0);
  const wisdom w = load(dir / "w.toml");
  EXPECT_EQ(w.hardware.size(), 3u);
  EXPECT_EQ(w.hardware.at("cpu2").at(0).platform, -1);
  EXPECT_EQ(w.type.at("double").device.size(), 3u);
  EXPECT_EQ(w.type.at("long double").device.size(), 1u);
  // PoCL's own default, one device: cpu0 is PoCL's, cpu1 the CPU renderer
  EXPECT_EQ(run("POCL_DEVICES=pthread POCL_CACHE_DIR=" + shell_quote(opencl_env().cache) + " ", "-W -w " + shell_quote(dir / "w.toml")), 0);
  // This run wrote over the file with three groups, so exactly two groups also shows that nothing
  // of the earlier result was kept.
  const wisdom one = load(dir / "w.toml");
  ASSERT_EQ(one.hardware.size(), 2u);
  ASSERT_EQ(one.hardware.at("cpu0").size(), 1u);
  EXPECT_NE(one.hardware.at("cpu0").at(0).name.find(" (Portable Computing Language)"), std::string::npos);
  ASSERT_EQ(one.hardware.at("cpu1").size(), 1u);
  EXPECT_EQ(one.hardware.at("cpu1").at(0).name, "cpu1");
  EXPECT_EQ(one.hardware.at("cpu1").at(0).platform, -1);
  // a file that cannot be written: the error, exit 1
  std::string err;
  EXPECT_EQ(run(pocl_env(), "-W -w " + shell_quote(dir / "missing/w.toml"), &err), 1);
  // Two messages are expected in this order: what failed, then the system's reason for the path.
  // The comparison is exact, so further output would fail it.
  EXPECT_EQ(err, std::string(QX_EXE) + ": error: could not generate wisdom file '" + (dir / "missing/w.toml") + "'\n" +
                 QX_EXE + ": error: " + (dir / "missing/w.toml") + ": No such file or directory\n");
}

// refused before any build, with the reason; the device then renders nothing
TEST_F(OpenclDevice, FormulasBeyondTheKernelAreRefused)
{
  opencl_context *c = opencl_get_context(platform, 0);
  ASSERT_NE(c, nullptr);
  param par;
  par.p.formula.per.resize(65);
  testing::internal::CaptureStderr();
  EXPECT_EQ(opencl_get_kernel(c, nt_float, par), nullptr);
  // Back to one phase, so that the power alone is the reason for the second refusal.
  par.p.formula.per.resize(1);
  par.p.formula.per[0].power = 100000;
  EXPECT_EQ(opencl_get_kernel(c, nt_double, par), nullptr);
  // Both refusals are in this one text, so each offending number, 65 and 100000, is looked for on
  // its own.
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("error: OpenCL " + std::to_string(platform) + ".0 cannot render this formula: "), std::string::npos) << err;
  EXPECT_NE(err.find("65"), std::string::npos) << err;
  EXPECT_NE(err.find("100000"), std::string::npos) << err;
  EXPECT_EQ(c->kernels.size(), 0u);
  opencl_release_context(c);
}
