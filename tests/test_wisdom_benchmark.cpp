// The wisdom benchmark's measurement: every worker of a device timed from
// its own tile starts (a scripted fake clock), and the CPU renderer's figure
// against the wall-clock throughput of a CPU-only render of the scene.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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

// the tile phase of a render, timed by the wall clock
struct wall_timer : public hooks
{
  std::chrono::steady_clock::time_point t0, t1;
  std::atomic<count_t> pixels{ 0 };
  coord_t width = 0, height = 0;
  void pre_render() override { t0 = std::chrono::steady_clock::now(); }
  void post_render() override { t1 = std::chrono::steady_clock::now(); }
  void tile(int, int, int x, int y, int, const struct tile *t) override
  {
    const coord_t w = std::min(t->width, width - x * t->width), h = std::min(t->height, height - y * t->height);
    pixels += w * h;
  }
};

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

// the CPU renderer's recorded speed is its throughput with all its threads:
// within a factor of 2 of the pixels per second of a CPU-only render of the
// scene timed by the wall clock (a shared clock records 3 to 4 times less)
TEST(WisdomBenchmark, CpuFigureIsTheWallRateOfACpuRender)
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
    auto wall_rate = [&]()
    {
      param par(scene);
      par.p.image.width = 256;
      par.p.image.height = 144;
      par.p.image.subframes = 16;
      par.p.opencl.tile_width = 64;
      par.p.opencl.tile_height = 64;
      std::vector<std::atomic<progress_t>> progress(2 * par.p.formula.per.size() + 2);
      wall_timer h;
      h.width = 256;
      h.height = 144;
      EXPECT_TRUE(render(l, par, &h, true, progress.data(), &running));
      EXPECT_EQ(h.pixels.load(), 256 * 144 * 16);
      return double(h.pixels.load()) / std::chrono::duration<double>(h.t1 - h.t0).count();
    };
    // alternated, as the machine may be busy with other work
    const double before = wall_rate();
    testing::internal::CaptureStderr();
    const double recorded = wisdom_benchmark_device(l, scene, &running, 2.0);
    const std::string line = testing::internal::GetCapturedStderr();
    const double after = wall_rate();
    std::printf("%s: recorded %.0f, wall %.0f and %.0f pixels/s (%s)\n", nt_string[c.nt], recorded, before, after, line.c_str());
    EXPECT_EQ(line.rfind(std::string("-1.0 ") + nt_string[c.nt] + " ", 0), 0u) << line;
    EXPECT_GT(recorded, 0.5 * std::min(before, after)) << nt_string[c.nt];
    EXPECT_LT(recorded, 2.0 * std::max(before, after)) << nt_string[c.nt];
  }
}
