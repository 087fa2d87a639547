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
  EXPECT_EQ(d.min, 0.5f);
  EXPECT_EQ(d.max, 0.5f);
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
