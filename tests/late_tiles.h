// A hooks wrapper for antialiased renders that makes tiles arrive out of
// subframe order and records every tile it passes on, so that a test can
// add the same tiles in subframe order (the truth) and in arrival order.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

#include "image_rgb.h"
#include "tile.h"

struct late_tiles : public hooks
{
  hooks &inner;
  // seeded subframe of queue subframe 0
  int seed;

  struct copy
  {
    int platform, x, y, subframe;
    coord_t width, height;
    std::vector<float> rgb;
  };
  std::mutex mutex;
  std::condition_variable arrived_cv;
  std::set<std::tuple<int, int, int>> arrived;
  // every tile passed on, in the order it was passed on
  std::vector<copy> passed;
  int waits_timed_out = 0;

  late_tiles(hooks &inner, int seed) : inner(inner), seed(seed) { }

  void start() override { inner.start(); }
  void stop() override { inner.stop(); }
  bool pre_reference(bool n) override { return inner.pre_reference(n); }
  void post_reference(bool r) override { inner.post_reference(r); }
  bool pre_bla(bool n) override { return inner.pre_bla(n); }
  void post_bla(bool r) override { inner.post_bla(r); }
  void pre_render() override { inner.pre_render(); }
  void post_render() override { inner.post_render(); }
  void pre_device(int p, int d) override { inner.pre_device(p, d); }
  void post_device(int p, int d) override { inner.post_device(p, d); }
  void pre_compile(int p, int d) override { inner.pre_compile(p, d); }
  void post_compile(int p, int d) override { inner.post_compile(p, d); }
  void pre_upload(int p, int d) override { inner.pre_upload(p, d); }
  void post_upload(int p, int d) override { inner.post_upload(p, d); }
  void pre_tile(int p, int d, int x, int y, int s) override { inner.pre_tile(p, d, x, y, s); }
  void post_tile(int p, int d, int x, int y, int s) override { inner.post_tile(p, d, x, y, s); }
  void pre_download(int p, int d, int x, int y, int s) override { inner.pre_download(p, d, x, y, s); }
  void post_download(int p, int d, int x, int y, int s) override { inner.post_download(p, d, x, y, s); }

  // queue subframes 1, 4, 7, ... of a position wait until the next one has
  // arrived there (it has been handed out before them only when the render
  // has fewer tile positions than workers)
  void tile(int p, int d, int x, int y, int s, const struct tile *t) override
  {
    const int q = int(unsigned(s) - unsigned(seed));
    {
      std::unique_lock<std::mutex> lock(mutex);
      arrived.insert(std::make_tuple(x, y, q));
      arrived_cv.notify_all();
      if (q % 3 == 1)
      {
        if (! arrived_cv.wait_for(lock, std::chrono::seconds(30), [&] { return arrived.count(std::make_tuple(x, y, q + 1)) > 0; }))
        {
          ++waits_timed_out;
        }
      }
      copy c{ p, x, y, s, t->width, t->height, {} };
      if (t->RGB) c.rgb.assign(t->RGB, t->RGB + 3 * std::size_t(t->width) * std::size_t(t->height));
      passed.push_back(c);
    }
    inner.tile(p, d, x, y, s, t);
  }

  // the passed tiles added to a fresh image, in the order passed on or in
  // subframe order
  std::vector<float> sums(coord_t width, coord_t height, bool in_subframe_order) const
  {
    std::vector<const copy *> order;
    for (const copy &c : passed) order.push_back(&c);
    if (in_subframe_order)
    {
      std::stable_sort(order.begin(), order.end(), [&](const copy *a, const copy *b)
                       { return unsigned(a->subframe) - unsigned(seed) < unsigned(b->subframe) - unsigned(seed); });
    }
    image_rgb img(width, height);
    img.clear();
    for (const copy *c : order)
    {
      struct tile t;
      t.width = c->width;
      t.height = c->height;
      t.RGB = const_cast<float *>(c->rgb.data());
      img.blit(c->x, c->y, &t);
    }
    return std::vector<float>(img.RGBA, img.RGBA + 4 * std::size_t(width) * std::size_t(height));
  }

  // some tile was passed on before one of an earlier subframe at its position
  bool out_of_order() const
  {
    std::map<std::pair<int, int>, unsigned> last;
    for (const copy &c : passed)
    {
      const unsigned q = unsigned(c.subframe) - unsigned(seed);
      auto i = last.find({ c.x, c.y });
      if (i != last.end() && q < i->second) return true;
      last[{ c.x, c.y }] = q;
    }
    return false;
  }
};

// the image's sums as they stand
inline std::vector<float> image_sums(const image_rgb &img)
{
  return std::vector<float>(img.RGBA, img.RGBA + 4 * std::size_t(img.width) * std::size_t(img.height));
}

// the same floats bit for bit
inline bool same_bits(const std::vector<float> &a, const std::vector<float> &b)
{
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}
