#pragma once

#include <atomic>
#include <cstdint>

#if __has_include("types.h")
#include "types.h"
#else
typedef std::int64_t coord_t;
typedef std::int64_t count_t;
typedef float progress_t;
#endif

struct param;
struct wlookup;

// one rendered tile; a null array means that channel is not produced
struct tile
{
  coord_t width = 0;
  coord_t height = 0;
  float *RGB = nullptr;
  uint32_t *N0 = nullptr;
  uint32_t *N1 = nullptr;
  float *NF = nullptr;
  float *T = nullptr;
  float *DEX = nullptr;
  float *DEY = nullptr;
};

// render callbacks; every operation does nothing by default
class hooks
{
public:
  virtual ~hooks() { }
  virtual void start() { }
  virtual void stop() { }
  virtual bool pre_reference(bool needs_recalc) { (void) needs_recalc; return false; }
  virtual void post_reference(bool recalculated) { (void) recalculated; }
  virtual bool pre_bla(bool needs_recalc) { (void) needs_recalc; return false; }
  virtual void post_bla(bool recalculated) { (void) recalculated; }
  virtual void pre_render() { }
  virtual void post_render() { }
  virtual void pre_device(int platform, int device) { (void) platform; (void) device; }
  virtual void post_device(int platform, int device) { (void) platform; (void) device; }
  virtual void pre_compile(int platform, int device) { (void) platform; (void) device; }
  virtual void post_compile(int platform, int device) { (void) platform; (void) device; }
  virtual void pre_upload(int platform, int device) { (void) platform; (void) device; }
  virtual void post_upload(int platform, int device) { (void) platform; (void) device; }
  virtual void pre_tile(int platform, int device, int x, int y, int subframe) { (void) platform; (void) device; (void) x; (void) y; (void) subframe; }
  virtual void post_tile(int platform, int device, int x, int y, int subframe) { (void) platform; (void) device; (void) x; (void) y; (void) subframe; }
  virtual void pre_download(int platform, int device, int x, int y, int subframe) { (void) platform; (void) device; (void) x; (void) y; (void) subframe; }
  virtual void post_download(int platform, int device, int x, int y, int subframe) { (void) platform; (void) device; (void) x; (void) y; (void) subframe; }
  virtual void tile(int platform, int device, int x, int y, int subframe, const struct tile *data) { (void) platform; (void) device; (void) x; (void) y; (void) subframe; (void) data; }
};

// shared tile counter of one render
struct tile_queue
{
  std::atomic<coord_t> index{0};
  std::atomic<coord_t> done{0};
  coord_t count = 0;
  coord_t width = 0;
  coord_t height = 0;
  coord_t subframes = 0;
  std::atomic<progress_t> *progress = nullptr;
};

// CPU tile workers of a render; 0 means one per hardware thread
extern std::atomic<int> render_cpu_threads;

// hands out the next tile; false when the counter has run out
bool get_tile(tile_queue &q, coord_t &x, coord_t &y, coord_t &subframe);
// counts one delivered tile
bool done_tile(tile_queue &q);

// renders one pass of par on the devices of l; true when every tile of the
// pass was delivered (false when stopped, when a step or a worker failed,
// or when the counter never runs out)
bool render(const wlookup &l, const param &par, hooks *h, bool first, std::atomic<progress_t> *progress, const std::atomic<bool> *running);

// the pixel spacing and pixel precision exponents for the wisdom lookup
void get_required_precision(const param &par, count_t &pixel_spacing_exp, count_t &pixel_precision_exp);

// whether the stored reference orbits can serve par with lookup l
bool reference_can_be_reused(const wlookup &l, const param &par);
