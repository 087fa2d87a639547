// The wisdom enumeration of a device listing, and the benchmark: its trial
// images and tiles, every worker of a device timed from its own tile starts
// (a scripted fake clock), and the CPU renderer's figure of the scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "opencl.h"
#include "param.h"
#include "render.h"
#include "wisdom.h"
#include "wisdom_benchmark.h"

namespace
{

using hr_clock = std::chrono::high_resolution_clock;

// the measuring hooks on a clock the test sets
class fake_clock_hooks : public wisdom_hooks
{
public:
  std::atomic<double> time{ 0 };
  using wisdom_hooks::wisdom_hooks;
protected:
  hr_clock::time_point now() const override
  {
    return hr_clock::time_point() + std::chrono::duration_cast<hr_clock::duration>(std::chrono::duration<double>(time.load()));
  }
};

// one event of one worker thread at a fake time: a tile starts, or it is
// delivered (tile and post_download)
struct event
{
  int worker;
  bool start;
  double time;
};

// runs the events in the order given, each on its worker's own thread
void play(fake_clock_hooks &h, const std::vector<event> &events, int workers, coord_t tile_width, coord_t tile_height)
{
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t turn = 0;
  std::vector<std::thread> threads;
  for (int k = 0; k < workers; ++k)
  {
    threads.emplace_back([&, k]()
    {
      std::vector<float> rgb(std::size_t(3 * tile_width * tile_height));
      for (std::size_t i = 0; i < rgb.size(); ++i) rgb[i] = float(i % 7) / 7.0f;
      tile t;
      t.width = tile_width;
      t.height = tile_height;
      t.RGB = rgb.data();
      for (std::size_t i = 0; i < events.size(); ++i)
      {
        if (events[i].worker != k) continue;
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&]() { return turn == i; });
        h.time = events[i].time;
        if (events[i].start)
        {
          h.pre_tile(-1, 0, 0, 0, 0);
        }
        else
        {
          h.tile(-1, 0, 0, 0, 0, &t);
          h.post_download(-1, 0, 0, 0, 0);
        }
        ++turn;
        cv.notify_all();
      }
    });
  }
  for (auto &t : threads) t.join();
}

} // namespace

// four workers of one device, each rendering two tiles of 100 pixels in 4
// seconds, started one second apart: each renders 25 pixels a second, the
// device 100. A clock shared by the workers would count 14 seconds instead
// of 32 and give 57 pixels a second.
TEST(WisdomHooks, EveryWorkerIsTimedFromItsOwnStart)
{
  std::vector<event> events;
  for (int k = 0; k < 4; ++k) events.push_back({ k, true, double(k) });
  for (int k = 0; k < 4; ++k)
  {
    events.push_back({ k, false, double(k + 4) });
    events.push_back({ k, true, double(k + 4) });
  }
  for (int k = 0; k < 4; ++k) events.push_back({ k, false, double(k + 8) });
  fake_clock_hooks h(-1, 0, 10, 10);
  play(h, events, 4, 10, 10);
  EXPECT_EQ(h.pixels.load(), 800);
  EXPECT_DOUBLE_EQ(h.seconds, 32.0);
  EXPECT_DOUBLE_EQ(h.speed(), 100.0);
  // what the trials' 10 seconds are taken from: the device's time for its
  // pixels at its speed, the wall time of workers that are all busy
  EXPECT_DOUBLE_EQ(h.device_seconds(), 8.0);
  EXPECT_LT(h.min, h.max);
  // tiles of other devices, and parts outside the image, are not counted
  fake_clock_hooks d(0, 1, 10, 5);
  play(d, { { 0, true, 1.0 }, { 0, false, 3.0 }, { 1, true, 2.0 }, { 1, false, 4.0 } }, 2, 10, 10);
  EXPECT_EQ(d.pixels.load(), 0);
  EXPECT_EQ(d.speed(), 0.0);
  d.time = 0.0;
  d.pre_tile(0, 1, 0, 0, 0);
  std::vector<float> rgb(300, 0.5f);
  tile t;
  t.width = 10;
  t.height = 10;
  t.RGB = rgb.data();
  d.time = 5.0;
  d.tile(0, 1, 0, 0, 0, &t);
  d.post_download(0, 1, 0, 0, 0);
  EXPECT_EQ(d.pixels.load(), 50);
  EXPECT_DOUBLE_EQ(d.speed(), 10.0);
  EXPECT_DOUBLE_EQ(d.device_seconds(), 5.0);
  EXPECT_EQ(d.min, 0.5f);
  EXPECT_EQ(d.max, 0.5f);
}

// the trials: 64x36 pixels doubling, 16 subframes, one tile a subframe up
// to 2048x1152 and tiles of that size beyond, whatever the scene's tiles
TEST(WisdomBenchmark, TrialTilesAreTheImageUpTo2048x1152)
{
  struct trial_case
  {
    int trial;
    int width, height, tile_width, tile_height;
  };
  const trial_case cases[] =
  {
    { 0, 64, 36, 64, 36 },
    { 1, 128, 72, 128, 72 },
    { 4, 1024, 576, 1024, 576 },
    { 5, 2048, 1152, 2048, 1152 },
    { 6, 4096, 2304, 2048, 1152 }, // 4 tiles a subframe
    { 7, 8192, 4608, 2048, 1152 },
  };
  param scene;
  scene.from_string(wisdom_benchmark_scene);
  set_reference_to_image_center(scene);
  scene.p.opencl.tile_width = 32;
  scene.p.opencl.tile_height = 16;
  for (const trial_case &c : cases)
  {
    const param par = wisdom_trial_param(scene, c.trial);
    EXPECT_EQ(par.p.image.width, c.width) << "trial " << c.trial;
    EXPECT_EQ(par.p.image.height, c.height) << "trial " << c.trial;
    EXPECT_EQ(par.p.image.subframes, 16) << "trial " << c.trial;
    EXPECT_EQ(par.p.opencl.tile_width, c.tile_width) << "trial " << c.trial;
    EXPECT_EQ(par.p.opencl.tile_height, c.tile_height) << "trial " << c.trial;
  }
}

// the first two trials rendered: 16 tiles each, one per subframe, each the
// whole image
TEST(WisdomBenchmark, FirstTrialsRenderOneTileASubframe)
{
  struct tile_count : public hooks
  {
    std::mutex mutex;
    std::vector<std::string> tiles; // "x y subframe widthxheight"
    void tile(int, int, int x, int y, int subframe, const struct tile *t) override
    {
      std::lock_guard<std::mutex> lock(mutex);
      tiles.push_back(std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(subframe) + " " +
                      std::to_string(t->width) + "x" + std::to_string(t->height));
    }
  };
  param scene;
  scene.from_string(wisdom_benchmark_scene);
  set_reference_to_image_center(scene);
  scene.p.opencl.tile_width = 32;
  scene.p.opencl.tile_height = 18;
  for (const int trial : { 0, 1 })
  {
    const param par = wisdom_trial_param(scene, trial);
    const wlookup l{ nt_double, 53, 11, 0.0, { wdevice{ -1, 0, 0.0 } } };
    std::vector<std::atomic<progress_t>> progress(2 * par.p.formula.per.size() + 2);
    for (auto &p : progress) p.store(0.0f);
    const std::atomic<bool> running{ true };
    tile_count h;
    ASSERT_TRUE(render(l, par, &h, true, progress.data(), &running));
    std::vector<std::string> want;
    const std::string size = std::to_string(64 << trial) + "x" + std::to_string(36 << trial);
    for (int s = 0; s < 16; ++s) want.push_back("0 0 " + std::to_string(s) + " " + size);
    std::sort(h.tiles.begin(), h.tiles.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(h.tiles, want) << "trial " << trial;
  }
}

// enumeration of a device listing: every OpenCL device and the CPU
// renderer in a group of its own, "cpu", "gpu" and "other" counted apart
TEST(WisdomEnumeration, EveryDeviceInAGroupOfItsOwn)
{
  const auto gpu = opencl_device_kind::gpu, cpu = opencl_device_kind::cpu, other = opencl_device_kind::other;
  struct listing_case
  {
    const char *what;
    std::vector<opencl_device_info> devices;
    const char *groups; // "name: platform.device name; ..."
    const char *float_devices; // the devices of "float", in order
  };
  const listing_case cases[] =
  {
    { "no devices", {}, "cpu0: -1.0 cpu0", "-1.0" },
    { "one GPU and one CPU device", { { 0, 0, "G (P)", gpu }, { 0, 1, "C (P)", cpu } },
      "cpu0: 0.1 C (P); cpu1: -1.0 cpu1; gpu0: 0.0 G (P)", "0.1 -1.0 0.0" },
    { "the CPU device listed first", { { 0, 0, "C (P)", cpu }, { 0, 1, "G (P)", gpu } },
      "cpu0: 0.0 C (P); cpu1: -1.0 cpu1; gpu0: 0.1 G (P)", "0.0 -1.0 0.1" },
    { "two CPU devices of two platforms", { { 0, 0, "A (P)", cpu }, { 1, 0, "B (Q)", cpu } },
      "cpu0: 0.0 A (P); cpu1: 1.0 B (Q); cpu2: -1.0 cpu2", "0.0 1.0 -1.0" },
    { "other devices", { { 0, 0, "X (P)", other }, { 0, 1, "G (P)", gpu }, { 0, 2, "Y (P)", other } },
      "cpu0: -1.0 cpu0; gpu0: 0.1 G (P); other0: 0.0 X (P); other1: 0.2 Y (P)", "-1.0 0.1 0.0 0.2" },
  };
  for (const listing_case &c : cases)
  {
    const wisdom w = wisdom_enumerate_devices(c.devices);
    std::string groups;
    for (const auto &g : w.hardware)
    {
      for (const whardware &e : g.second)
      {
        if (! groups.empty()) groups += "; ";
        groups += g.first + ": " + std::to_string(e.platform) + "." + std::to_string(e.device) + " " + e.name;
      }
    }
    EXPECT_EQ(groups, c.groups) << c.what;
    ASSERT_EQ(w.type.size(), 5u) << c.what;
    for (const auto &t : w.type)
    {
      std::string devices;
      for (const wdevice &d : t.second.device)
      {
        if (! devices.empty()) devices += " ";
        devices += std::to_string(d.platform) + "." + std::to_string(d.device);
      }
      // long double on the CPU renderer alone
      EXPECT_EQ(devices, t.first == "long double" ? "-1.0" : c.float_devices) << c.what << ", " << t.first;
    }
    // the default wisdom is the listing without devices
    if (c.devices.empty())
    {
      wisdom d;
      wisdom_default(d);
      std::ostringstream a, b;
      a << w;
      b << d;
      EXPECT_EQ(a.str(), b.str());
    }
  }
  // one GPU and one CPU device: the lookup renders on all three at once
  const wisdom w = wisdom_enumerate_devices({ { 0, 0, "G (P)", gpu }, { 0, 1, "C (P)", cpu } });
  const wlookup l = wisdom_lookup(w, { nt_float, nt_double, nt_longdouble, nt_floatexp, nt_softfloat }, 7, 11);
  EXPECT_EQ(l.nt, nt_float);
  EXPECT_EQ(l.speed, 330.0);
  ASSERT_EQ(l.device.size(), 3u);
  EXPECT_EQ(l.device[0].platform, 0);
  EXPECT_EQ(l.device[0].device, 1);
  EXPECT_EQ(l.device[1].platform, -1);
  EXPECT_EQ(l.device[2].platform, 0);
  EXPECT_EQ(l.device[2].device, 0);
}

// the CPU renderer measured on the scene: the progress line of the pair and
// a positive figure (how it compares with the wall-clock rate of a CPU render
// is measured by bench_wisdom, not in a test: it is a matter of timing)
TEST(WisdomBenchmark, CpuFigureOfTheSceneIsMeasuredAndPrinted)
{
  param scene;
  scene.from_string(wisdom_benchmark_scene);
  set_reference_to_image_center(scene);
  struct type_case
  {
    number_type nt;
    int mantissa, exponent;
  };
  for (const type_case &c : { type_case{ nt_float, 24, 8 }, type_case{ nt_double, 53, 11 } })
  {
    const wlookup l{ c.nt, c.mantissa, c.exponent, 0.0, { wdevice{ -1, 0, 0.0 } } };
    std::atomic<bool> running{ true };
    testing::internal::CaptureStderr();
    const double recorded = wisdom_benchmark_device(l, scene, &running, 0.5);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.rfind(std::string("-1.0 ") + nt_string[c.nt] + " ", 0), 0u) << line;
    EXPECT_GT(recorded, 0.0) << nt_string[c.nt];
    EXPECT_TRUE(std::isfinite(recorded)) << nt_string[c.nt];
  }
}
