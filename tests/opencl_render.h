// Whole renders captured per device, for comparing the CPU renderer with
// OpenCL devices.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "param.h"
#include "pixel_views.h"
#include "render.h"
#include "wisdom.h"

// every pixel output of one render, and who delivered which tile
struct captured : public hooks
{
  coord_t width, height;
  std::vector<uint64_t> N;
  std::vector<float> RGB, DEX, DEY;
  std::mutex mutex;
  std::map<std::tuple<int, int, int>, int> deliveries;      // (x, y, subframe) -> count
  std::map<std::pair<int, int>, int> tiles_by_device;       // (platform, device) -> tiles
  std::map<std::pair<int, int>, std::string> problems;     // (platform, device) -> why it stopped

  explicit captured(const param &par)
    : width(par.p.image.width / par.p.image.subsampling), height(par.p.image.height / par.p.image.subsampling),
      N(std::size_t(width * height), 0), RGB(3 * std::size_t(width * height), -1), DEX(std::size_t(width * height), 0),
      DEY(std::size_t(width * height), 0)
  {
  }

  void tile(int platform, int device, int x, int y, int subframe, const struct tile *t) override
  {
    std::lock_guard<std::mutex> lock(mutex);
    deliveries[std::make_tuple(x, y, subframe)] += 1;
    tiles_by_device[std::make_pair(platform, device)] += 1;
    for (coord_t j = 0; j < t->height; ++j)
    {
      const coord_t py = y * t->height + j;
      if (py >= height) break;
      for (coord_t i = 0; i < t->width; ++i)
      {
        const coord_t px = x * t->width + i;
        if (px >= width) break;
        const std::size_t k = std::size_t(j * t->width + i), o = std::size_t(py * width + px);
        for (int c = 0; c < 3; ++c) RGB[3 * o + std::size_t(c)] = t->RGB[3 * k + std::size_t(c)];
        if (t->N0 && t->N1) N[o] = (uint64_t(t->N1[k]) << 32) | t->N0[k];
        if (t->DEX) DEX[o] = t->DEX[k];
        if (t->DEY) DEY[o] = t->DEY[k];
      }
    }
  }

  void device_failed(int platform, int device, const std::string &problem) override
  {
    std::lock_guard<std::mutex> lock(mutex);
    problems[std::make_pair(platform, device)] += problem;
  }

  bool escaped(std::size_t k) const { return N[k] != ~uint64_t(0); }
};

// a small view for comparing renderers: no interior test (the device has
// none), iteration limits all equal
inline param device_view(const char *re, const char *im, const char *zoom, int width, int height, count_t iterations,
                         int tile_width, int tile_height, const std::vector<phybrid1> &formula = std::vector<phybrid1>(1))
{
  view_spec v;
  v.name = "device view";
  v.re = re;
  v.im = im;
  v.zoom = zoom;
  v.width = width;
  v.height = height;
  v.iterations = iterations;
  v.formula = formula;
  param par = make_param(v);
  par.p.bailout.inscape_radius = 0;
  par.p.opencl.tile_width = tile_width;
  par.p.opencl.tile_height = tile_height;
  return par;
}

inline wlookup device_lookup(number_type nt, const std::vector<std::pair<int, int>> &devices)
{
  static const int mantissa[] = { 0, 24, 53, 64, 24, 32 }, exponent[] = { 0, 8, 11, 15, 24, 31 };
  wlookup l{ nt, mantissa[nt], exponent[nt], 0.0, {} };
  for (const auto &d : devices)
  {
    l.device.push_back(wdevice{ d.first, d.second, 1.0 });
    l.speed += 1.0;
  }
  return l;
}

// renders par on the devices; false when the render reported failure
inline bool render_on(captured &c, number_type nt, const std::vector<std::pair<int, int>> &devices, const param &par)
{
  std::vector<std::atomic<progress_t>> progress(2 * par.p.formula.per.size() + 2);
  std::atomic<bool> running{ true };
  return render(device_lookup(nt, devices), par, &c, true, progress.data(), &running);
}

// how far two renders agree
struct agreement
{
  double verdict = 0;  // same escaped verdict
  double count = 0;    // same stored iteration value
  double de = 0;       // among pixels escaped in both: distance estimates within 1%
  std::size_t escaped = 0; // pixels escaped in both
  std::size_t distinct = 0; // distinct stored iteration values of the first
};

inline agreement compare(const captured &a, const captured &b)
{
  agreement r;
  std::size_t verdict = 0, count = 0, de = 0;
  const std::size_t n = a.N.size();
  for (std::size_t k = 0; k < n; ++k)
  {
    verdict += a.escaped(k) == b.escaped(k);
    count += a.N[k] == b.N[k];
    if (a.escaped(k) && b.escaped(k))
    {
      ++r.escaped;
      const double la = std::hypot(double(a.DEX[k]), double(a.DEY[k]));
      const double d = std::hypot(double(a.DEX[k]) - double(b.DEX[k]), double(a.DEY[k]) - double(b.DEY[k]));
      de += d <= 0.01 * la;
    }
  }
  std::vector<uint64_t> counts(a.N);
  std::sort(counts.begin(), counts.end());
  r.distinct = std::size_t(std::unique(counts.begin(), counts.end()) - counts.begin());
  r.verdict = double(verdict) / double(n);
  r.count = double(count) / double(n);
  r.de = r.escaped ? double(de) / double(r.escaped) : 1.0;
  return r;
}
