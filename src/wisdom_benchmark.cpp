// The wisdom's enumeration of the devices and its benchmark.
#include "wisdom_benchmark.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine.h"
#include "opencl.h"
#include "parallel.h"

namespace
{

// significant bits: the smallest b with 1 + 2^-b == 1
int long_double_mantissa()
{
  // With a 64-bit significand, 1 + 2^-63 still differs from 1, while 1 + 2^-64 is a tie that
  // rounds to even and gives 1, so the result is 64. The volatile variables make each sum be
  // stored as a long double before it is compared.
  for (int b = 0; b < 16384; ++b)
  {
    volatile long double one = 1.0L;
    volatile long double x = one + std::ldexp(one, -b);
    if (x == one)
    {
      return b;
    }
  }
  return 0;
}

// exponent bits: 1 + the smallest b with 2^(2^b) infinite
int long_double_exponent()
{
  for (int b = 0; b < 62; ++b)
  {
    volatile long double one = 1.0L;
    // The cap keeps ldexp's argument within int from b = 31 on. Where the largest exponent is
    // 16383, 2^8192 is finite and 2^16384 is not, so the loop stops at b = 14 and returns 15.
    volatile long double x = std::ldexp(one, int(std::min<int64_t>(int64_t(1) << b, std::numeric_limits<int>::max())));
    if (std::isinf(x))
    {
      return b + 1;
    }
  }
  return 62;
}

// built-in bit counts and speeds, one device entry per group entry
void add_builtin_types(wisdom &w)
{
  struct builtin
  {
    const char *name;
    int mantissa;
    int exponent;
    double speed;
    bool cpu_only;
  };
  const builtin types[] =
  {
    { "float", 24, 8, 110, false },
    { "double", 53, 11, 100, false },
    { "long double", long_double_mantissa(), long_double_exponent(), 10, true },
    { "floatexp", 24, 24, 30, false },
    { "softfloat", 32, 31, 20, false },
  };
  for (const auto &b : types)
  {
    // Creates the entry or overwrites the one already there; types of other names in w stay as
    // they are.
    wtype &t = w.type[b.name];
    t.mantissa = b.mantissa;
    t.exponent = b.exponent;
    t.device.clear();
    for (const auto &group : w.hardware)
    {
      for (const auto &entry : group.second)
      {
        // OpenCL devices have no long double, so that type is listed for the CPU renderer alone.
        if (! b.cpu_only || entry.platform == -1)
        {
          t.device.push_back(wdevice{ entry.platform, entry.device, b.speed });
        }
      }
    }
  }
}

} // namespace

wisdom wisdom_enumerate_devices(const std::vector<opencl_device_info> &devices)
{
  wisdom w;
  int cpu = 0, gpu = 0, other = 0;
  for (const opencl_device_info &d : devices)
  {
    std::string group;
    switch (d.kind)
    {
      case opencl_device_kind::cpu: group = "cpu" + std::to_string(cpu++); break;
      case opencl_device_kind::gpu: group = "gpu" + std::to_string(gpu++); break;
      case opencl_device_kind::other: group = "other" + std::to_string(other++); break;
    }
    w.hardware[group] = { whardware{ d.name, d.platform, d.device } };
  }
  // By now cpu holds the number of OpenCL CPU devices. With one of them, that device is cpu0 and
  // the renderer becomes cpu1, so neither replaces the other in the map.
  const std::string name = "cpu" + std::to_string(cpu);
  w.hardware[name] = { whardware{ name, -1, 0 } };
  // Has to come after the groups are filled, since it makes its device entries by walking
  // w.hardware.
  add_builtin_types(w);
  return w;
}

wisdom wisdom_enumerate(bool use_opencl)
{
  return wisdom_enumerate_devices(use_opencl ? opencl_list_devices() : std::vector<opencl_device_info>());
}

void wisdom_default(wisdom &w)
{
  w = wisdom_enumerate(false);
}

// ---------------------------------------------------------------------------
// benchmark

const char *const wisdom_benchmark_scene =
  "program = \"quellorax-3\"\n"
  "location.real = \"0.352465816656845732\"\n"
  "location.imag = \"0.392188990843255425\"\n"
  "location.zoom = \"4.1943021e6\"\n"
  "algorithm.reuse_reference = true\n"
  "[[formula]]\n"
  "power = 2\nabs_x = false\nabs_y = false\nneg_x = false\nneg_y = false\n"
  "[[formula]]\n"
  "power = 2\nabs_x = false\nabs_y = true\nneg_x = false\nneg_y = false\n"
  "[[formula]]\n"
  "power = 2\nabs_x = false\nabs_y = false\nneg_x = false\nneg_y = false\n"
  "[[formula]]\n"
  "power = 2\nabs_x = true\nabs_y = true\nneg_x = false\nneg_y = false\n";

wisdom_hooks::wisdom_hooks(int platform_, int device_, coord_t image_width_, coord_t image_height_)
: platform(platform_), device(device_), image_width(image_width_), image_height(image_height_)
{
}

wisdom_hooks::~wisdom_hooks()
{
}

std::chrono::high_resolution_clock::time_point wisdom_hooks::now() const
{
  return std::chrono::high_resolution_clock::now();
}

// Adds the rates of the worker threads, which run side by side: 1000 pixels in 2 s and 900 in 3 s
// give 500 + 300 = 800. A thread with no measured time is left out, which also avoids dividing by
// zero.
double wisdom_hooks::speed()
{
  std::lock_guard<std::mutex> lock(mutex);
  double sum = 0;
  for (const auto &w : workers)
  {
    if (w.second.seconds > 0)
    {
      sum += double(w.second.pixels) / w.second.seconds;
    }
  }
  return sum;
}

double wisdom_hooks::device_seconds()
{
  // speed takes the mutex itself, so this must not be called with the mutex held. With the 1900
  // pixels and rate of 800 from the example there, the result is 2.375 s, less than the 5 s summed
  // over the threads.
  const double s = speed();
  return s > 0 ? double(pixels.load()) / s : 0;
}

void wisdom_hooks::pre_tile(int p, int d, int, int, int)
{
  if (p != platform || d != device)
  {
    return;
  }
  const auto t = now();
  std::lock_guard<std::mutex> lock(mutex);
  // The start time is filed under the calling thread, so post_download must run on the same thread
  // as the pre_tile it closes.
  workers[std::this_thread::get_id()].start = t;
}

void wisdom_hooks::post_download(int p, int d, int, int, int)
{
  if (p != platform || d != device)
  {
    return;
  }
  // The clock is read before locking, so waiting for another worker here is not charged to the
  // tile.
  const auto t = now();
  std::lock_guard<std::mutex> lock(mutex);
  worker &w = workers[std::this_thread::get_id()];
  const double s = std::chrono::duration<double>(t - w.start).count();
  w.seconds += s;
  seconds += s;
}

// Counts the tile's pixels that lie inside the image and widens the range of colour values seen,
// which wisdom_benchmark_device uses to spot a blank image.
void wisdom_hooks::tile(int p, int d, int x, int y, int, const struct tile *data)
{
  if (p != platform || d != device || ! data || ! data->RGB)
  {
    return;
  }
  count_t count = 0;
  // The bounds start inverted, so a tile with no pixel inside the image, or with nothing but NaN,
  // leaves min and max alone.
  float lo = std::numeric_limits<float>::infinity();
  float hi = -std::numeric_limits<float>::infinity();
  for (coord_t j = 0; j < data->height; ++j)
  {
    if (y * data->height + j >= image_height)
    {
      break;
    }
    for (coord_t i = 0; i < data->width; ++i)
    {
      // Cuts off the part of an edge tile beyond the image: at width 1000 with tiles of 300, the
      // tile at x = 3 counts 100 pixels per row.
      if (x * data->width + i >= image_width)
      {
        break;
      }
      // Rows are spaced by the full tile width, even where the image ends sooner.
      const float *rgb = data->RGB + 3 * (j * data->width + i);
      for (int c = 0; c < 3; ++c)
      {
        // a NaN changes neither bound
        if (rgb[c] < lo) lo = rgb[c];
        if (rgb[c] > hi) hi = rgb[c];
      }
      ++count;
    }
  }
  pixels += count;
  std::lock_guard<std::mutex> lock(mutex);
  workers[std::this_thread::get_id()].pixels += count;
  if (lo < min) min = lo;
  if (hi > max) max = hi;
}

param wisdom_trial_param(const param &scene, int trial)
{
  // Each trial has four times the pixels of the one before: trial 0 is 64x36, trial 5 is 2048x1152
  // in one tile, and trial 6 is 4096x2304 in four.
  const int doublings = trial + 1;
  param par(scene);
  par.p.image.width = int(coord_t(32) << doublings);
  par.p.image.height = int(coord_t(18) << doublings);
  par.p.image.subframes = 16;
  // one tile per subframe up to 2048x1152, then tiles of that size
  par.p.opencl.tile_width = int(std::min<coord_t>(coord_t(32) << doublings, 2048));
  par.p.opencl.tile_height = int(std::min<coord_t>(coord_t(18) << doublings, 1152));
  return par;
}

// Renders ever larger trials until one takes target_seconds of device time, and returns the speed
// of the last one measured. The result is -1 after three blank images, and 0 when there is no
// device or the run is stopped. Only the first device of l is timed.
double wisdom_benchmark_device(const wlookup &l, const param &par0, const std::atomic<bool> *running, double target_seconds)
{
  if (l.device.empty())
  {
    return 0;
  }
  const wdevice &dev = l.device[0];
  const int nti = int(l.nt);
  std::fprintf(stderr, "%d.%d %s %d:%d ", dev.platform, dev.device, nti >= 0 && nti <= 5 ? nt_string[nti] : "?", l.mantissa, l.exponent);
  std::fflush(stderr);
  int trial = 0;
  double seconds = 0, speed = 0;
  int blank = 0;
  // Atomics cannot be copied, so the vector is made at its final size and each entry is then set
  // by a store.
  std::vector<std::atomic<progress_t>> progress(2 * par0.p.formula.per.size() + 2 * l.device.size());
  for (auto &p : progress)
  {
    p.store(0.0f);
  }
  do
  {
    std::fputc('.', stderr);
    std::fflush(stderr);
    const param par = wisdom_trial_param(par0, trial++);
    // New for each trial, so the small early images do not weigh on the speed of a later one.
    wisdom_hooks h(dev.platform, dev.device, par.p.image.width, par.p.image.height);
    try
    {
      render(l, par, &h, true, progress.data(), running);
    }
    catch (const std::exception &)
    {
      // A failed render ends the trials but keeps the speed of the last good one, so a device that
      // cannot manage a large image still gets a result. If the first trial fails, the speed is 0.
      break;
    }
    if (! (h.min < h.max))
    {
      // A blank image leaves seconds unchanged, so the loop goes on to a larger one. Blanks are
      // counted over the whole run, not in a row.
      if (++blank >= 3)
      {
        speed = -1;
        std::fprintf(stderr, "(%g!<!%g)", double(h.min), double(h.max));
        break;
      }
    }
    else if (keep_running(running))
    {
      speed = h.speed();
      seconds = h.device_seconds();
    }
  } while (seconds < target_seconds && keep_running(running));
  if (keep_running(running))
  {
    std::fprintf(stderr, " %.2f\n", speed);
    std::fflush(stderr);
    return speed;
  }
  return 0;
}

wisdom wisdom_benchmark(const wisdom &w, const std::atomic<bool> *running, double target_seconds)
{
  param par;
  par.from_string(wisdom_benchmark_scene);
  set_reference_to_image_center(par);
  wisdom r;
  r.hardware = w.hardware;
  for (const auto &t : w.type)
  {
    if (! keep_running(running))
    {
      break;
    }
    // The type is kept with its bit counts even if its name is unknown; its device list then stays
    // empty and wisdom_lookup cannot choose it.
    wtype &rt = r.type[t.first];
    rt.mantissa = t.second.mantissa;
    rt.exponent = t.second.exponent;
    rt.device.clear();
    const number_type nt = nt_from_string(t.first);
    if (nt == nt_none)
    {
      continue;
    }
    for (const auto &d : t.second.device)
    {
      for (const auto &group : w.hardware)
      {
        for (const auto &entry : group.second)
        {
          if (! keep_running(running))
          {
            // Stopping returns what has been measured so far: the current type may lack devices
            // and later types are absent.
            return r;
          }
          // A device is measured only if a hardware group lists it, and once for each entry that
          // does.
          if (entry.platform != d.platform || entry.device != d.device)
          {
            continue;
          }
          const wlookup l = { nt, t.second.mantissa, t.second.exponent, 0.0, { wdevice{ d.platform, d.device, 0.0 } } };
          const double speed = wisdom_benchmark_device(l, par, running, target_seconds);
          // Tested again because a stopped benchmark returns 0, which would otherwise be recorded
          // as a measured speed.
          if (keep_running(running))
          {
            rt.device.push_back(wdevice{ d.platform, d.device, speed });
          }
        }
      }
    }
  }
  return r;
}
