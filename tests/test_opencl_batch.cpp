// Renders shared between the CPU renderer and two PoCL devices: every tile
// exactly once, the same image as the CPU alone, devices brought up to date
// with data they did not receive, failed uploads reported as failed renders;
// batch mode with and without an OpenCL runtime; the wisdom benchmark.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImathBox.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "batch.h"
#include "engine.h"
#include "image_rgb.h"
#include "late_tiles.h"
#include "naive.h"
#include "opencl.h"
#include "opencl_env.h"
#include "opencl_render.h"
#include "pixel_views.h"
#include "view.h"
#include "wisdom.h"
#include "wisdom_benchmark.h"

namespace
{

param shared_view(const char *re = "-0.75", const char *im = "0.1")
{
  return device_view(re, im, "1.5", 96, 64, 256, 16, 16);
}

class SharedRender : public ::testing::Test
{
protected:
  int platform = -1;
  void SetUp() override
  {
    platform = pocl_platform();
    if (platform < 0) GTEST_SKIP() << "no PoCL platform";
  }

  // swaps one buffer of a cached context for a new one of the given size
  // and flags, and forgets what the reference buffer held
  bool swap_buffer(int device, cl_mem opencl_buffers::*buffer, std::size_t bytes, cl_mem_flags flags)
  {
    opencl_context *c = opencl_get_context(platform, device);
    if (! c) return false;
    clReleaseMemObject(c->buffers.*buffer);
    cl_int err = CL_SUCCESS;
    c->buffers.*buffer = clCreateBuffer(c->context, flags, bytes, nullptr, &err);
    c->buffers.ref_id = 0;
    opencl_release_context(c);
    return err == CL_SUCCESS;
  }

  // a recorded size far above the need: the next render allocates afresh
  void renew_buffer(int device, std::size_t opencl_buffers::*bytes)
  {
    opencl_context *c = opencl_get_context(platform, device);
    ASSERT_NE(c, nullptr);
    c->buffers.*bytes *= 3;
    opencl_release_context(c);
  }
};

} // namespace

// Holds back each device's first delivery until every device has taken a
// tile: a device that waits takes no further tile, so the others must take
// the next ones, and with fewer workers than tiles each takes one, however
// fast the others are. A device that ends without a tile (it failed)
// releases the others, and the count shows it.
struct every_device_takes_one : public captured
{
  std::set<std::pair<int, int>> devices, took, ended;
  std::mutex gate_mutex;
  std::condition_variable gate;
  every_device_takes_one(const param &par, const std::set<std::pair<int, int>> &devices) : captured(par), devices(devices) { }
  bool open() const
  {
    for (const auto &d : devices)
    {
      if (! took.count(d) && ! ended.count(d)) return false;
    }
    return true;
  }
  void pre_tile(int p, int d, int, int, int) override
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    took.insert({ p, d });
    gate.notify_all();
  }
  void post_device(int p, int d) override
  {
    std::lock_guard<std::mutex> lock(gate_mutex);
    ended.insert({ p, d });
    gate.notify_all();
  }
  void tile(int p, int d, int x, int y, int s, const struct tile *t) override
  {
    {
      std::unique_lock<std::mutex> lock(gate_mutex);
      // the time limit only keeps a hung device from hanging the test
      gate.wait_for(lock, std::chrono::seconds(120), [&] { return open(); });
    }
    captured::tile(p, d, x, y, s, t);
  }
};

TEST_F(SharedRender, EveryTileOnceAndTheImageOfTheCpu)
{
  const param par = shared_view();
  captured alone(par), warm(par);
  ASSERT_TRUE(render_on(alone, nt_float, { { -1, 0 } }, par));
  // kernels built beforehand, and one CPU worker: three workers for 24 tiles
  ASSERT_TRUE(render_on(warm, nt_float, { { platform, 0 }, { platform, 1 } }, par));
  every_device_takes_one shared(par, { { -1, 0 }, { platform, 0 }, { platform, 1 } });
  render_cpu_threads = 1;
  ASSERT_TRUE(render_on(shared, nt_float, { { -1, 0 }, { platform, 0 }, { platform, 1 } }, par));
  render_cpu_threads = 0;
  EXPECT_EQ(shared.tiles_by_device.size(), 3u);
  EXPECT_EQ(shared.deliveries.size(), 24u);
  for (const auto &d : shared.deliveries)
  {
    EXPECT_EQ(d.second, 1);
  }
  int tiles = 0;
  for (const auto &d : shared.tiles_by_device) tiles += d.second;
  EXPECT_EQ(tiles, 24);
  const agreement a = compare(alone, shared);
  std::printf("CPU + 2 devices against CPU alone: verdict %.4f count %.4f de %.4f; tiles", a.verdict, a.count, a.de);
  for (const auto &d : shared.tiles_by_device) std::printf(" %d.%d:%d", d.first.first, d.first.second, d.second);
  std::printf("\n");
  EXPECT_GE(a.verdict, 0.999);
  EXPECT_GE(a.count, 0.99);
}

// an antialiased batch frame from the CPU and both devices: the sums of
// the very tiles delivered, added in subframe order, though they arrived
// out of it
TEST_F(SharedRender, AntialiasedTilesAddInSubframeOrder)
{
  const temp_dir scratch("qx-ocl-aa-");
  ASSERT_FALSE(scratch.path.empty());
  // two tile positions, fewer than the workers
  param par = device_view("-0.75", "0.1", "1.5", 64, 36, 256, 32, 36);
  par.p.image.subframes = 9;
  par.p.render.prng_seed = 3;
  par.p.render.filename = scratch.path + "/aa";
  image_rgb img(64, 36);
  batch_hooks h(&img, nullptr, par, -1, 6);
  h.expected = view_tiles(par).count;
  late_tiles late(h, par.p.render.prng_seed);
  std::vector<std::atomic<progress_t>> progress(4);
  std::atomic<bool> running{ true };
  render_cpu_threads = 4;
  const bool ok = render(device_lookup(nt_float, { { -1, 0 }, { platform, 0 }, { platform, 1 } }), par, &late, true, progress.data(), &running);
  render_cpu_threads = 0;
  ASSERT_TRUE(ok);
  EXPECT_FALSE(h.incomplete);
  EXPECT_EQ(late.waits_timed_out, 0);
  ASSERT_TRUE(late.out_of_order());
  const std::vector<float> truth = late.sums(64, 36, true);
  EXPECT_FALSE(same_bits(late.sums(64, 36, false), truth));
  EXPECT_TRUE(same_bits(image_sums(img), truth));
  std::map<int, int> by_platform;
  for (const auto &c : late.passed) by_platform[c.platform] += 1;
  std::printf("antialiased tiles by platform:");
  for (const auto &p : by_platform) std::printf(" %d:%d", p.first, p.second);
  std::printf("\n");
  struct stat st;
  EXPECT_EQ(stat((par.p.render.filename + ".exr").c_str(), &st), 0);
}

// a device that took no part in the render that computed the orbits gets
// them uploaded when a later render reuses them
TEST_F(SharedRender, DevicesNeverRenderStaleOrbits)
{
  param first = shared_view("-0.75", "0.1");
  captured c1(first);
  ASSERT_TRUE(render_on(c1, nt_double, { { platform, 0 } }, first));
  // another view, computed on the CPU alone, then reused on the device
  param second = shared_view("0.3", "0.5");
  second.p.algorithm.reuse_reference = true;
  captured cpu(second), dev(second);
  ASSERT_TRUE(render_on(cpu, nt_double, { { -1, 0 } }, second));
  ASSERT_TRUE(reference_can_be_reused(device_lookup(nt_double, { { platform, 0 } }), second));
  ASSERT_TRUE(render_on(dev, nt_double, { { platform, 0 } }, second));
  const agreement a = compare(cpu, dev);
  EXPECT_GE(a.verdict, 0.999);
  EXPECT_GE(a.count, 0.99);
  // and a further subframe pass, which computes nothing, too
  std::vector<std::atomic<progress_t>> progress(4);
  std::atomic<bool> running{ true };
  captured again(second);
  ASSERT_TRUE(render(device_lookup(nt_double, { { platform, 1 } }), second, &again, false, progress.data(), &running));
  EXPECT_GE(compare(cpu, again).count, 0.99);
}

// an upload that cannot be enqueued: no tile from that device, a CL ERROR
// report and a failed render
TEST_F(SharedRender, FailedUploadFailsTheRender)
{
  const param par = shared_view();
  captured warm(par);
  ASSERT_TRUE(render_on(warm, nt_float, { { platform, 1 } }, par));
  // a reference buffer far smaller than its recorded size
  ASSERT_TRUE(swap_buffer(1, &opencl_buffers::ref_device, 4, CL_MEM_READ_ONLY));
  captured broken(par);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(render_on(broken, nt_float, { { platform, 1 } }, par));
  const std::string err_text = testing::internal::GetCapturedStderr();
  EXPECT_NE(err_text.find("CL ERROR -30 opencl_upload_ref "), std::string::npos) << err_text;
  EXPECT_TRUE(broken.deliveries.empty());
  // with the CPU beside it the image is complete, yet the render failed
  captured mixed(par);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(render_on(mixed, nt_float, { { -1, 0 }, { platform, 1 } }, par));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(mixed.tiles_by_device.count(std::make_pair(platform, 1)), 0u);
  EXPECT_EQ(mixed.deliveries.size(), 24u);
  EXPECT_EQ(broken.problems, (std::map<std::pair<int, int>, std::string>{ { { platform, 1 }, "opencl_upload_ref failed with CL error -30" } }));
  EXPECT_EQ(mixed.problems, broken.problems);
  // a fresh buffer mends the context
  renew_buffer(1, &opencl_buffers::ref_bytes);
  captured mended(par);
  EXPECT_TRUE(render_on(mended, nt_float, { { platform, 1 } }, par));
  EXPECT_EQ(compare(warm, mended).count, 1.0);
}

// one trial per pair: a progress line per type and device
TEST_F(SharedRender, BenchmarkMeasuresEveryPair)
{
  wisdom w;
  w.hardware["cpu0"] = { whardware{ "pocl", platform, 0 } };
  w.hardware["cpu1"] = { whardware{ "cpu1", -1, 0 } };
  w.type["float"] = wtype{ 24, 8, { wdevice{ platform, 0, 110 }, wdevice{ -1, 0, 110 } } };
  w.type["long double"] = wtype{ 64, 15, { wdevice{ platform, 0, 10 } } };
  w.type["bogus"] = wtype{ 1, 2, { wdevice{ -1, 0, 1 } } };
  std::atomic<bool> running{ true };
  testing::internal::CaptureStderr();
  // any measured time ends a pair's trials; blank trials measure none
  const wisdom r = wisdom_benchmark(w, &running, 1e-9);
  const std::string err = testing::internal::GetCapturedStderr();
  std::printf("%s", err.c_str());
  EXPECT_EQ(r.hardware.size(), 2u);
  ASSERT_EQ(r.type.size(), 3u);
  EXPECT_TRUE(r.type.at("bogus").device.empty());
  ASSERT_EQ(r.type.at("float").device.size(), 2u);
  for (const auto &d : r.type.at("float").device) EXPECT_GT(d.speed, 0) << d.platform;
  // the device serves no long double: blank trials
  ASSERT_EQ(r.type.at("long double").device.size(), 1u);
  EXPECT_EQ(r.type.at("long double").device[0].speed, -1);
  const std::string pocl = std::to_string(platform) + ".0 ";
  const std::string lines[] = { pocl + "float 24:8 . ", "-1.0 float 24:8 . ", pocl + "long double 64:15 ...(inf!<!-inf) -1.00\n" };
  std::size_t at = 0;
  for (const auto &l : lines)
  {
    const std::size_t k = err.find(l, at);
    ASSERT_NE(k, std::string::npos) << l << "\n" << err;
    at = k + l.size();
  }
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3);
}

// ---------------------------------------------------------------------------
// batch mode

namespace
{

std::vector<uint32_t> read_n(const std::string &file)
{
  Imf::InputFile in(file.c_str());
  const Imath::Box2i dw = in.header().dataWindow();
  const int width = dw.max.x - dw.min.x + 1, height = dw.max.y - dw.min.y + 1;
  std::vector<uint32_t> n(std::size_t(width) * std::size_t(height));
  Imf::FrameBuffer fb;
  const std::size_t xs = sizeof(uint32_t), ys = sizeof(uint32_t) * std::size_t(width);
  fb.insert("N", Imf::Slice(Imf::UINT, reinterpret_cast<char *>(n.data()) - (dw.min.x * xs + dw.min.y * ys), xs, ys));
  in.setFrameBuffer(fb);
  in.readPixels(dw.min.y, dw.max.y);
  return n;
}

class BatchDevices : public ::testing::Test
{
protected:
  temp_dir dir{ "qx-batch-cl-" };
  // formula: [[formula]] tables appended to the view
  int run(const std::string &env, const std::string &wisdom_file, const std::string &name, std::string *err = nullptr,
          const std::string &formula = "")
  {
    write_file(dir / (name + ".toml"), "image.width = 96\nimage.height = 64\nbailout.iterations = 256\n"
      "bailout.inscape_radius = 0.0\nlocation.real = \"-0.75\"\nlocation.imag = \"0.1\"\nlocation.zoom = \"1.5\"\n"
      "opencl.tile_width = 16\nopencl.tile_height = 16\nrender.filename = \"" + (dir / name) + "\"\n" + formula);
    const std::string cmd = "cd " + shell_quote(dir.path) + " && env HOME=" + shell_quote(dir.path) + " XDG_DATA_HOME=" +
      shell_quote(dir.path) + " " + env + shell_quote(QX_EXE) + " -b -q -P -w " + shell_quote(wisdom_file) + " " +
      shell_quote(dir / (name + ".toml")) + " >/dev/null 2>" + shell_quote(dir / "err");
    const int status = std::system(cmd.c_str());
    if (err) *err = read_file(dir / "err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // a wisdom with float on the CPU renderer and the devices given
  std::string wisdom_file(int platform, bool cpu)
  {
    wisdom w;
    if (cpu) w.hardware["cpu9"] = { whardware{ "cpu9", -1, 0 } };
    wtype t{ 24, 8, {} };
    if (cpu) t.device.push_back(wdevice{ -1, 0, 100 });
    for (int d = 0; d < 2 && platform >= 0; ++d)
    {
      w.hardware["cpu" + std::to_string(d)] = { whardware{ "pocl", platform, d } };
      t.device.push_back(wdevice{ platform, d, 100 });
    }
    w.type["float"] = t;
    const std::string path = dir / ("w" + std::to_string(platform) + (cpu ? "c" : "") + ".toml");
    wisdom_save(w, path);
    return path;
  }
};

} // namespace

TEST_F(BatchDevices, CpuAndTwoDevicesMatchTheCpuAlone)
{
  const int platform = pocl_platform();
  if (platform < 0) GTEST_SKIP() << "no PoCL platform";
  std::string err;
  ASSERT_EQ(run(pocl_env(), wisdom_file(-1, true), "alone", &err), 0) << err;
  ASSERT_EQ(run(pocl_env(), wisdom_file(platform, true), "shared", &err), 0) << err;
  EXPECT_EQ(err, "");
  ASSERT_EQ(run(pocl_env(), wisdom_file(platform, false), "devices", &err), 0) << err;
  const std::vector<uint32_t> a = read_n(dir / "alone.exr"), b = read_n(dir / "shared.exr"), c = read_n(dir / "devices.exr");
  ASSERT_EQ(a.size(), b.size());
  ASSERT_EQ(a.size(), c.size());
  std::size_t same_b = 0, same_c = 0;
  for (std::size_t k = 0; k < a.size(); ++k)
  {
    same_b += a[k] == b[k];
    same_c += a[k] == c[k];
  }
  EXPECT_GE(double(same_b) / double(a.size()), 0.99);
  EXPECT_GE(double(same_c) / double(a.size()), 0.99);
}

// a power beyond the device kernel's: the devices take no tiles and name the
// cause; beside them the CPU renders the whole image, the same as alone
TEST_F(BatchDevices, HighPowersRenderOnTheCpuAlone)
{
  const int platform = pocl_platform();
  if (platform < 0) GTEST_SKIP() << "no PoCL platform";
  const std::string formula = "[[formula]]\npower = 300\n";
  const std::string cause = "cannot render this formula: the OpenCL kernel supports formula powers up to 256, not 300 (phase 1)";
  std::string err;
  ASSERT_EQ(run(pocl_env(), wisdom_file(-1, true), "alone", &err, formula), 0) << err;
  EXPECT_EQ(err, "");
  ASSERT_EQ(run(pocl_env(), wisdom_file(platform, true), "shared", &err, formula), 0) << err;
  for (int d = 0; d < 2; ++d)
  {
    EXPECT_NE(err.find("error: OpenCL " + std::to_string(platform) + "." + std::to_string(d) + " " + cause.substr(0, 27)), std::string::npos) << err;
  }
  EXPECT_EQ(read_n(dir / "alone.exr"), read_n(dir / "shared.exr"));
  EXPECT_EQ(run(pocl_env(), wisdom_file(platform, false), "devices", &err, formula), 1);
  const std::string P = std::to_string(platform);
  EXPECT_NE(err.find(": error: rendering '" + (dir / "devices") + ".exr' failed: OpenCL device " + P + ".0: " + cause + "; OpenCL device " + P + ".1: " + cause + "\n"),
            std::string::npos) << err;
  EXPECT_FALSE(file_exists(dir / "devices.exr"));
}

// without any runtime the OpenCL entries render nothing and the CPU the rest;
// with only OpenCL entries nothing renders and the batch fails
TEST_F(BatchDevices, WithoutRuntimeTheCpuRendersAlone)
{
  ASSERT_EQ(mkdir((dir / "icd").c_str(), 0700), 0);
  std::string err;
  ASSERT_EQ(run(no_opencl_env(dir / "icd"), wisdom_file(0, true), "cpu", &err), 0) << err;
  EXPECT_EQ(err, "");
  EXPECT_TRUE(file_exists(dir / "cpu.exr"));
  EXPECT_EQ(run(no_opencl_env(dir / "icd"), wisdom_file(0, false), "none", &err), 1);
  EXPECT_FALSE(file_exists(dir / "none.exr"));
}

namespace
{

// the hooks of one device worker in order, and the tiles it delivered
struct device_calls : public hooks
{
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<int> subframes;
  bool rgb_only = true;
  void add(const char *s, int platform, int device)
  {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(std::string(s) + " " + std::to_string(platform) + "." + std::to_string(device));
  }
  void pre_device(int p, int d) override { add("pre_device", p, d); }
  void post_device(int p, int d) override { add("post_device", p, d); }
  void pre_compile(int p, int d) override { add("pre_compile", p, d); }
  void post_compile(int p, int d) override { add("post_compile", p, d); }
  void pre_upload(int p, int d) override { add("pre_upload", p, d); }
  void post_upload(int p, int d) override { add("post_upload", p, d); }
  void pre_tile(int p, int d, int, int, int) override { add("pre_tile", p, d); }
  void post_tile(int p, int d, int, int, int) override { add("post_tile", p, d); }
  void pre_download(int p, int d, int, int, int) override { add("pre_download", p, d); }
  void post_download(int p, int d, int, int, int) override { add("post_download", p, d); }
  void tile(int p, int d, int, int, int s, const struct tile *t) override
  {
    add("tile", p, d);
    std::lock_guard<std::mutex> lock(mutex);
    subframes.push_back(s);
    rgb_only = rgb_only && t->RGB && ! t->N0 && ! t->N1 && ! t->NF && ! t->T && ! t->DEX && ! t->DEY &&
               t->width == 16 && t->height == 12; // no taller than the image
  }
};

} // namespace

// with two subframes and a seed of 5: colour only, subframes 5 and 6, and
// the hooks in the worker's order
TEST_F(SharedRender, DeviceWorkerHooksAndSubframes)
{
  param par = device_view("-0.75", "0.1", "1.5", 20, 12, 64, 16, 16);
  par.p.image.subframes = 2;
  par.p.render.prng_seed = 5;
  device_calls h;
  std::vector<std::atomic<progress_t>> progress(4);
  std::atomic<bool> running{ true };
  ASSERT_TRUE(render(device_lookup(nt_float, { { platform, 0 } }), par, &h, true, progress.data(), &running));
  const std::string d = " " + std::to_string(platform) + ".0";
  std::vector<std::string> expected = { "pre_device", "pre_compile", "post_compile", "pre_upload", "post_upload" };
  for (int k = 0; k < 4; ++k)
  {
    for (const char *s : { "pre_tile", "post_tile", "pre_download", "tile", "post_download" }) expected.push_back(s);
  }
  expected.push_back("post_device");
  for (auto &e : expected) e += d;
  EXPECT_EQ(h.calls, expected);
  EXPECT_EQ(h.subframes, (std::vector<int>{ 5, 5, 6, 6 }));
  EXPECT_TRUE(h.rgb_only);
}

// orbits of two entries: an empty BLA level, whose zero-length write is
// skipped, and a rebase at every step; against the naive renderer
TEST_F(SharedRender, ShortOrbitsRender)
{
  param par = shared_view();
  par.p.bailout.maximum_reference_iterations = 2;
  captured dev(par);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(render_on(dev, nt_float, { { platform, 0 } }, par));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::vector<naive::pixel> want = naive::render(par, 0, 0, dev.width, dev.height, 0);
  std::size_t verdict = 0, count = 0;
  for (std::size_t k = 0; k < want.size(); ++k)
  {
    verdict += dev.escaped(k) == want[k].escaped;
    count += dev.N[k] == naive::biased_count(want[k], par.p.bailout.iterations);
  }
  EXPECT_GE(double(verdict) / double(want.size()), 0.999);
  EXPECT_GE(double(count) / double(want.size()), 0.99);
}

// a reference whose orbit ends after entry 0: far out every pixel escapes
// at its first step, near the set pixels rebase onto the orbit's start;
// against the naive renderer and the CPU
TEST_F(SharedRender, ReferenceEscapingAtOnceRenders)
{
  struct { const char *what, *re, *ref_re; number_type nt; double min_same_count; } cases[] =
  {
    { "location 1e5", "1e5", "1e5", nt_float, 1 },
    { "location 1e10", "1e10", "1e10", nt_float, 1 },
    { "location 1e400", "1e400", "1e400", nt_floatexp, 1 },
    { "location 1e400", "1e400", "1e400", nt_softfloat, 1 },
    { "reference 1e6", "0", "1e6", nt_double, 0.98 },
  };
  const std::vector<phybrid1> hybrid = { formula_phase(2), formula_phase(3) };
  for (const auto &c : cases)
  {
    for (const std::vector<phybrid1> &formula : { std::vector<phybrid1>(1), hybrid })
    {
      param par = device_view(c.re, "0", "1", 48, 36, 256, 16, 16, formula);
      par.p.reference.real = c.ref_re;
      unstring_locs(par);
      captured cpu(par), dev(par);
      ASSERT_TRUE(render_on(cpu, c.nt, { { -1, 0 } }, par)) << c.what;
      ASSERT_TRUE(render_on(dev, c.nt, { { platform, 0 } }, par))
        << c.what << " " << nt_string[c.nt] << ": " << (dev.problems.empty() ? "" : dev.problems.begin()->second);
      const std::vector<naive::pixel> want = naive::render(par, 0, 0, dev.width, dev.height, 0);
      std::size_t verdict = 0, count = 0, compared = 0, de = 0, escaped = 0;
      for (std::size_t k = 0; k < want.size(); ++k)
      {
        escaped += want[k].escaped;
        verdict += dev.escaped(k) == want[k].escaped;
        if (dev.N[k] != naive::biased_count(want[k], par.p.bailout.iterations)) continue;
        ++count;
        if (! want[k].escaped) continue;
        ++compared;
        const double m = std::numeric_limits<float>::max();
        const double wx = std::max(-m, std::min(m, want[k].dex)), wy = std::max(-m, std::min(m, want[k].dey));
        de += std::hypot(dev.DEX[k] - wx, dev.DEY[k] - wy) <= 1e-3 * std::hypot(wx, wy);
      }
      const agreement a = compare(cpu, dev);
      std::printf("  %-16s %-10s %zu phase%s: naive verdict %zu count %zu de %zu of %zu; CPU: verdict %.4f count %.4f de %.4f\n",
                  c.what, nt_string[c.nt], formula.size(), formula.size() == 1 ? "" : "s", verdict, count, de, compared,
                  a.verdict, a.count, a.de);
      EXPECT_GT(escaped, want.size() / 2) << c.what;
      EXPECT_GE(double(verdict) / double(want.size()), c.min_same_count) << c.what;
      EXPECT_GE(double(count) / double(want.size()), c.min_same_count) << c.what;
      EXPECT_GE(de, compared * 95 / 100) << c.what;
      EXPECT_GE(a.verdict, c.min_same_count) << c.what;
      EXPECT_GE(a.count, c.min_same_count) << c.what;
    }
  }
}

// tiles far larger than the image: the device sizes its buffers and launch
// for the image alone, as the CPU renderer does
TEST_F(SharedRender, HugeTilesCoverTheImageAlone)
{
  const param par = device_view("-0.75", "0.1", "1.5", 40, 24, 128, 1 << 30, 1 << 30);
  captured cpu(par), dev(par);
  ASSERT_TRUE(render_on(cpu, nt_float, { { -1, 0 } }, par));
  ASSERT_TRUE(render_on(dev, nt_float, { { platform, 1 } }, par));
  opencl_context *c = opencl_get_context(platform, 1);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->buffers.tile_width, 40);
  EXPECT_EQ(c->buffers.tile_height, 24);
  EXPECT_EQ(c->buffers.RGB_bytes, 12u * 40u * 24u);
  opencl_release_context(c);
  EXPECT_GE(compare(cpu, dev).count, 0.99);
}

// an output the host cannot map: the tile is not delivered, the render fails
TEST_F(SharedRender, FailedMappingIsNoTile)
{
  const param par = shared_view();
  captured warm(par);
  ASSERT_TRUE(render_on(warm, nt_float, { { platform, 0 } }, par));
  ASSERT_TRUE(swap_buffer(0, &opencl_buffers::DEY_device, 4 * 16 * 16, CL_MEM_WRITE_ONLY | CL_MEM_HOST_NO_ACCESS));
  captured broken(par);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(render_on(broken, nt_float, { { platform, 0 } }, par));
  const std::string text = testing::internal::GetCapturedStderr();
  EXPECT_NE(text.find(" opencl_map_tile "), std::string::npos) << text;
  EXPECT_TRUE(broken.deliveries.empty());
  renew_buffer(0, &opencl_buffers::DEY_bytes);
  captured mended(par);
  EXPECT_TRUE(render_on(mended, nt_float, { { platform, 0 } }, par));
  EXPECT_EQ(compare(warm, mended).count, 1.0);
}

namespace
{

// counts the tiles each device started
struct started : public captured
{
  using captured::captured;
  std::map<std::pair<int, int>, int> tiles_started;
  void pre_tile(int p, int d, int, int, int) override
  {
    std::lock_guard<std::mutex> lock(mutex);
    tiles_started[std::make_pair(p, d)] += 1;
  }
};

// holds the CPU renderer's tiles until a device has started one, so that
// the device takes a tile however quickly the CPU renders them all
template <typename H> struct device_first : public H
{
  using H::H;
  std::mutex first_mutex;
  std::condition_variable first_started;
  bool device_started = false;
  void pre_tile(int p, int d, int x, int y, int subframe) override
  {
    std::unique_lock<std::mutex> lock(first_mutex);
    if (p != -1)
    {
      device_started = true;
      first_started.notify_all();
    }
    else
      first_started.wait_for(lock, std::chrono::seconds(60), [&] { return device_started; });
    lock.unlock();
    H::pre_tile(p, d, x, y, subframe);
  }
};

} // namespace

// a device that fails on a tile beside the CPU renderer: the CPU renders
// that tile and the rest, so the image is complete; the cause is reported
TEST_F(SharedRender, FailedTileBesideTheCpuCompletesOnTheCpu)
{
  const param par = device_view("-0.75", "0.1", "1.5", 96, 64, 4096, 16, 16);
  captured alone(par);
  ASSERT_TRUE(render_on(alone, nt_float, { { -1, 0 } }, par));
  captured warm(par);
  ASSERT_TRUE(render_on(warm, nt_float, { { platform, 0 } }, par));
  ASSERT_TRUE(swap_buffer(0, &opencl_buffers::DEY_device, 4 * 16 * 16, CL_MEM_WRITE_ONLY | CL_MEM_HOST_NO_ACCESS));
  device_first<started> mixed(par);
  render_cpu_threads = 1;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(render_on(mixed, nt_float, { { -1, 0 }, { platform, 0 } }, par));
  const std::string text = testing::internal::GetCapturedStderr();
  render_cpu_threads = 0;
  EXPECT_NE(text.find(" opencl_map_tile "), std::string::npos) << text;
  // the device took one tile, failed on it and took no other
  EXPECT_EQ(mixed.tiles_started[std::make_pair(platform, 0)], 1);
  EXPECT_EQ(mixed.tiles_by_device.count(std::make_pair(platform, 0)), 0u);
  EXPECT_EQ(mixed.deliveries.size(), 24u);
  for (const auto &d : mixed.deliveries) EXPECT_EQ(d.second, 1);
  EXPECT_EQ(compare(alone, mixed).count, 1.0);
  ASSERT_EQ(mixed.problems.size(), 1u);
  EXPECT_EQ(mixed.problems.begin()->first, std::make_pair(platform, 0));
  EXPECT_EQ(mixed.problems.begin()->second.rfind("opencl_map_tile failed with CL error ", 0), 0u) << mixed.problems.begin()->second;
  renew_buffer(0, &opencl_buffers::DEY_bytes);
  captured mended(par);
  EXPECT_TRUE(render_on(mended, nt_float, { { platform, 0 } }, par));
  EXPECT_TRUE(mended.problems.empty());
}

// the same in an antialiased batch frame: the tile taken again on the CPU
// is no lost tile, the frame is saved, and it is the CPU's own frame
TEST_F(SharedRender, FailedTileBesideTheCpuCompletesAnAntialiasedFrame)
{
  const temp_dir scratch("qx-ocl-aa-");
  ASSERT_FALSE(scratch.path.empty());
  param par = device_view("-0.75", "0.1", "1.5", 64, 36, 256, 16, 16);
  par.p.image.subframes = 3;
  par.p.render.filename = scratch.path + "/aa";
  std::vector<std::atomic<progress_t>> progress(4);
  std::atomic<bool> running{ true };
  render_cpu_threads = 1;
  image_rgb alone(64, 36);
  batch_hooks h_alone(&alone, nullptr, par, -1, 1);
  h_alone.expected = view_tiles(par).count;
  EXPECT_TRUE(render(device_lookup(nt_float, { { -1, 0 } }), par, &h_alone, true, progress.data(), &running));
  captured warm(par);
  ASSERT_TRUE(render_on(warm, nt_float, { { platform, 0 } }, par));
  ASSERT_TRUE(swap_buffer(0, &opencl_buffers::RGB_device, 3 * 4 * 16 * 16, CL_MEM_WRITE_ONLY | CL_MEM_HOST_NO_ACCESS));
  image_rgb img(64, 36);
  device_first<batch_hooks> h(&img, nullptr, par, -1, 2);
  h.expected = view_tiles(par).count;
  testing::internal::CaptureStderr();
  render(device_lookup(nt_float, { { -1, 0 }, { platform, 0 } }), par, &h, true, progress.data(), &running);
  const std::string text = testing::internal::GetCapturedStderr();
  render_cpu_threads = 0;
  EXPECT_NE(text.find(" opencl_map_tile "), std::string::npos) << text;
  EXPECT_FALSE(h.order.abandoned());
  EXPECT_FALSE(h.incomplete);
  EXPECT_EQ(h.order.added(), h.expected);
  EXPECT_TRUE(same_bits(image_sums(img), image_sums(alone)));
  struct stat st;
  EXPECT_EQ(stat((par.p.render.filename + ".exr").c_str(), &st), 0);
  renew_buffer(0, &opencl_buffers::RGB_bytes);
}

// a device without double precision (faked on the cached context): no tile
// and the cause; beside the CPU the image is complete
TEST_F(SharedRender, DoubleWithoutDoublePrecisionNamesTheCause)
{
  const param par = shared_view();
  opencl_context *c = opencl_get_context(platform, 1);
  ASSERT_NE(c, nullptr);
  const bool had = c->supports_double;
  c->supports_double = false;
  opencl_release_context(c);
  captured dev(par), mixed(par);
  EXPECT_FALSE(render_on(dev, nt_double, { { platform, 1 } }, par));
  EXPECT_TRUE(render_on(mixed, nt_double, { { -1, 0 }, { platform, 1 } }, par));
  c = opencl_get_context(platform, 1);
  ASSERT_NE(c, nullptr);
  c->supports_double = had;
  opencl_release_context(c);
  EXPECT_TRUE(dev.deliveries.empty());
  const std::map<std::pair<int, int>, std::string> why{ { { platform, 1 }, "no double precision, cannot render double" } };
  EXPECT_EQ(dev.problems, why);
  EXPECT_EQ(mixed.problems, why);
  EXPECT_EQ(mixed.deliveries.size(), 24u);
}

// a wisdom naming only devices that cannot render: the batch fails with
// the cause of each; beside the CPU renderer the image is rendered
TEST_F(BatchDevices, DevicesThatCannotRenderNameTheCause)
{
  const int platform = pocl_platform();
  ASSERT_EQ(mkdir((dir / "icd").c_str(), 0700), 0);
  const std::string P = std::to_string(std::max(platform, 0));
  struct failing
  {
    std::string name;
    bool needs_pocl;
    std::string env, type;
    std::vector<std::pair<int, int>> devices;
    std::string cause;
  };
  const failing cases[] = {
    { "platform", false, pocl_env(), "float", { { 7, 9 } }, "OpenCL device 7.9: platform 7 does not exist" },
    { "device", true, pocl_env(), "float", { { platform, 9 } }, "OpenCL device " + P + ".9: platform " + P + " has no device 9" },
    { "runtime", false, no_opencl_env(dir / "icd"), "float", { { 0, 0 } }, "OpenCL device 0.0: no OpenCL runtime" },
    { "longdouble", true, pocl_env(), "long double", { { platform, 0 } }, "OpenCL device " + P + ".0: cannot render long double" },
    { "two", true, pocl_env(), "float", { { platform, 9 }, { 7, 0 } },
      "OpenCL device " + P + ".9: platform " + P + " has no device 9; OpenCL device 7.0: platform 7 does not exist" },
  };
  for (const failing &f : cases)
  {
    if (f.needs_pocl && platform < 0) continue;
    for (const bool cpu : { false, true })
    {
      wisdom w;
      wtype t{ f.type == "long double" ? 64 : 24, f.type == "long double" ? 15 : 8, {} };
      for (std::size_t k = 0; k < f.devices.size(); ++k)
      {
        // one group each, so that every device is used
        w.hardware["g" + std::to_string(k)] = { whardware{ "d", f.devices[k].first, f.devices[k].second } };
        t.device.push_back(wdevice{ f.devices[k].first, f.devices[k].second, 100 });
      }
      if (cpu)
      {
        w.hardware["z"] = { whardware{ "cpu", -1, 0 } };
        t.device.push_back(wdevice{ -1, 0, 100 });
      }
      w.type[f.type] = t;
      const std::string name = f.name + (cpu ? "-cpu" : "");
      const std::string path = dir / (name + "-wisdom.toml");
      wisdom_save(w, path);
      std::string err;
      if (cpu)
      {
        EXPECT_EQ(run(f.env, path, name, &err), 0) << name;
        EXPECT_EQ(err, "") << name;
        EXPECT_TRUE(file_exists(dir / (name + ".exr"))) << name;
      }
      else
      {
        EXPECT_EQ(run(f.env, path, name, &err), 1) << name;
        EXPECT_EQ(err, std::string(QX_EXE) + ": error: rendering '" + (dir / name) + ".exr' failed: " + f.cause + "\n") << name;
        EXPECT_FALSE(file_exists(dir / (name + ".exr"))) << name;
      }
    }
  }
}
