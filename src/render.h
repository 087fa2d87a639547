// The render driver: one pass over the image of a view, with the reference
// and BLA steps on a first pass and every device of a wisdom lookup taking
// tiles from one shared counter; and the precision measures the wisdom
// lookup takes.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "types.h"
#include "tile.h"

struct param;
struct wlookup;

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

// renders one pass of par on the devices of l until every tile is done or
// the owner clears running (a null flag never stops); true when every tile of the
// pass was delivered (false when stopped, when a step or a worker failed,
// or when the counter never runs out)
bool render(const wlookup &l, const param &par, hooks *h, bool first, std::atomic<progress_t> *progress, const std::atomic<bool> *running);

// how the causes of failed renders name a device: "CPU" for the CPU
// renderer, "OpenCL device P.D" for any other
std::string device_label(int platform, int device);

// the exponent range (of the pixel spacing, or of the reference point when
// larger) and the pixel precision exponent for the wisdom lookup
void get_required_precision(const param &par, count_t &pixel_spacing_exp, count_t &pixel_precision_exp);

// whether the stored reference orbits can serve par with lookup l
bool reference_can_be_reused(const wlookup &l, const param &par);
