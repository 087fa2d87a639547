// The wisdom benchmark: the fixed scene, the measuring hooks and the
// measurement of every (number type, device) pair of a wisdom.
#pragma once

#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "param.h"
#include "render.h"
#include "types.h"
#include "wisdom.h"

// the fixed scene that the benchmark renders
extern const char *const wisdom_benchmark_scene;

// measures every (number type, device) pair of w on the fixed scene, one
// progress line each on standard error; stops early when running is cleared.
// The trials of a pair grow until the device's time for a trial's pixels at
// its measured rate reaches target_seconds.
wisdom wisdom_benchmark(const wisdom &w, const std::atomic<bool> *running, double target_seconds = 10.0);

// the image of trial k (from 0) of a measurement: 64x36 pixels doubling
// in each dimension per trial, 16 subframes, the tile equal to the image up
// to 2048x1152 and of that size beyond
param wisdom_trial_param(const param &scene, int trial);

// pixels per second of the first device of l with l's number type on par0
// (-1 when its images are blank, 0 when stopped)
double wisdom_benchmark_device(const wlookup &l, const param &par0, const std::atomic<bool> *running, double target_seconds = 10.0);

// the measuring hooks of one benchmark trial; they ignore other devices.
// Each worker of the device (one per CPU thread) is timed from its own tile
// starts, so the speed is the device's throughput with all its workers.
class wisdom_hooks : public hooks
{
public:
  int platform;
  int device;
  coord_t image_width;
  coord_t image_height;
  std::atomic<count_t> pixels{0};
  // tile time summed over the workers
  double seconds = 0;
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
  std::mutex mutex;

  wisdom_hooks(int platform, int device, coord_t image_width, coord_t image_height);
  ~wisdom_hooks() override;
  void pre_tile(int platform, int device, int x, int y, int subframe) override;
  void post_download(int platform, int device, int x, int y, int subframe) override;
  void tile(int platform, int device, int x, int y, int subframe, const struct tile *data) override;

  // pixels per second summed over the workers (0 before any timed tile)
  double speed();
  // the time the device takes for the pixels counted so far at that speed:
  // the tile time of a single worker; for many, their wall time had they
  // all stayed busy
  double device_seconds();

protected:
  virtual std::chrono::high_resolution_clock::time_point now() const;

private:
  struct worker
  {
    std::chrono::high_resolution_clock::time_point start;
    double seconds = 0;
    count_t pixels = 0;
  };
  // guarded by mutex
  std::map<std::thread::id, worker> workers;
};
