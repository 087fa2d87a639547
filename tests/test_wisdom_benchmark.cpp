// The wisdom benchmark's measurement: every worker of a device timed from
// its own tile starts (a scripted fake clock), and the CPU renderer's figure
// against the wall-clock throughput of a CPU-only render of the scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "engine.h"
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

// the trials render the scene in its own tiles, as a render of it would:
// 64x36 pixels, doubling, 16 subframes
TEST(WisdomBenchmark, TrialsRenderInTheScenesTiles)
{
  struct tile_count : public hooks
  {
    std::atomic<long> tiles{ 0 }, pixels{ 0 };
    void tile(int, int, int, int, int, const struct tile *t) override
    {
      ++tiles;
      pixels += long(t->width) * t->height;
    }
  };
  struct trial_case
  {
    int tile_width, tile_height, trial;
    long tiles; // a render's tiles over the 16 subframes
    int width, height;
  };
  const trial_case cases[] =
  {
    { 0, 0, 0, 16, 64, 36 }, // the scene's own tiles cover the first image
    { 32, 18, 0, 64, 64, 36 },
    { 32, 18, 1, 256, 128, 72 },
    { 48, 48, 1, 96, 128, 72 }, // 3x2 tiles, partly outside the image
  };
  param scene;
  scene.from_string(wisdom_benchmark_scene);
  set_reference_to_image_center(scene);
  for (const trial_case &c : cases)
  {
    param s(scene);
    if (c.tile_width > 0)
    {
      s.p.opencl.tile_width = c.tile_width;
      s.p.opencl.tile_height = c.tile_height;
    }
    const param par = wisdom_trial_param(s, c.trial);
    EXPECT_EQ(par.p.image.width, c.width);
    EXPECT_EQ(par.p.image.height, c.height);
    EXPECT_EQ(par.p.image.subframes, 16);
    const wlookup l{ nt_double, 53, 11, 0.0, { wdevice{ -1, 0, 0.0 } } };
    std::vector<std::atomic<progress_t>> progress(2 * par.p.formula.per.size() + 2);
    for (auto &p : progress) p.store(0.0f);
    const std::atomic<bool> running{ true };
    tile_count h;
    ASSERT_TRUE(render(l, par, &h, true, progress.data(), &running));
    EXPECT_EQ(h.tiles.load(), c.tiles) << c.tile_width << "x" << c.tile_height << " trial " << c.trial;
    if (c.tile_width == 0 || c.width % c.tile_width == 0)
    {
      EXPECT_EQ(h.pixels.load(), 16L * c.width * c.height);
    }
  }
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
