#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "param.h"
#include "tile.h"
#include "wisdom.h"

class image_rgb;
class image_raw;

// errors gathered while the frames render, reported when the batch ends
struct batch_errors
{
  std::mutex mutex;
  std::vector<std::string> messages;
  void add(const std::string &message);
};

// Adds the tiles of an antialiased render to a colour image in one fixed
// order, subframe 0, 1, 2, ... at each tile position, whatever order the
// tiles arrive in: float sums depend on the order of their terms. A tile
// that comes before its turn is copied and held; at most `slots` tiles are
// held, and a worker with a further early tile waits until its turn comes
// or a slot frees. The tile counter hands out the tiles of a position in
// subframe order, so the earliest tile still out is always at its turn and
// the waits end, unless a tile taken is never delivered: a worker reports
// each tile it takes (taken) and its end (ended, or its thread's exit),
// and a tile taken and not delivered abandons the frame, which wakes every
// waiting worker and drops the tiles held and still to come.
class subframe_order
{
public:
  subframe_order();
  ~subframe_order();
  subframe_order(const subframe_order &) = delete;
  subframe_order &operator=(const subframe_order &) = delete;

  // a new frame into img (cleared by the caller): across by down tile
  // positions, subframes per position, seeded subframes from seed
  void reset(image_rgb *img, coord_t across, coord_t down, coord_t subframes, int seed, std::size_t slots);
  // on a worker thread: it has taken the tile of position (x, y) and seeded
  // subframe s, to be delivered on this thread (taking the same tile again,
  // to render it elsewhere, is no loss)
  void taken(int x, int y, int subframe);
  // on a worker thread: the worker ends
  void ended();
  // adds the tile of position (x, y) and seeded subframe s to the image in
  // its turn (holding it or waiting until then); dropped once abandoned
  void deliver(int x, int y, int subframe, const struct tile *t);
  // a taken tile will never be delivered
  void abandon();

  coord_t added() const;
  bool abandoned() const;
  // the most tiles held at once since the reset
  std::size_t held_peak() const;
  // workers in deliver waiting for their turn now
  std::size_t waiting() const;

private:
  struct slot
  {
    bool used = false;
    std::size_t position = 0;
    uint32_t subframe = 0;
    int x = 0, y = 0;
    bool has_rgb = false;
    coord_t width = 0, height = 0;
    std::vector<float> rgb;
  };
  void add(int x, int y, const struct tile *t);
  void advance(std::size_t position);

  mutable std::mutex mutex;
  std::condition_variable turn;
  image_rgb *img = nullptr;
  coord_t across = 0, down = 0, subframes = 0;
  uint32_t seed = 0;
  // the next subframe to add at each position
  std::vector<uint32_t> next;
  std::vector<slot> slots;
  std::size_t held = 0, peak = 0, waiters = 0;
  coord_t count = 0;
  bool lost = false;
};

// saves each frame of a batch render
class batch_hooks : public hooks
{
public:
  image_rgb *img_rgb;
  image_raw *img_raw;
  const param &par;
  coord_t frame;
  int threads;
  // tiles expected for a complete frame, tiles delivered so far; an
  // incomplete frame is not saved
  coord_t expected = 0;
  std::atomic<coord_t> delivered{0};
  bool incomplete = false;
  bool save_failed = false;
  // why the save failed
  std::string save_error;
  // "OpenCL device <platform>.<device>: <cause>" of each device that
  // rendered no (further) tile
  std::mutex problems_mutex;
  struct device_problem
  {
    int platform, device;
    std::string text;
  };
  std::vector<device_problem> device_problems;
  // the colour image's tiles, added in subframe order
  subframe_order order;
  batch_hooks(image_rgb *img_rgb, image_raw *img_raw, const param &par, coord_t frame, int threads);
  ~batch_hooks() override;
  void start() override;
  void stop() override;
  void post_device(int platform, int device) override;
  void pre_tile(int platform, int device, int x, int y, int subframe) override;
  void tile(int platform, int device, int x, int y, int subframe, const struct tile *data) override;
  void device_failed(int platform, int device, const std::string &problem) override;
};

// the range of frames the batch renders, end exclusive
struct batch_frames
{
  count_t start = 0;
  count_t end = 1;
};
batch_frames batch_frame_range(const param &par);

// the record of frame k: the zoom divided by the factor to the power k and
// the seed advanced by k times the subframes (32-bit, wrapping)
param batch_frame_param(const param &par0, count_t k);

// output file name of a frame (-1 for a single image)
std::string batch_filename(const std::string &stem, coord_t frame);

// progress line of a batch render with n formula phases
std::string batch_progress_line(const std::atomic<progress_t> *progress, count_t n);

// empty when the record can be rendered as one image (its size, tiles,
// values and memory), else what is wrong; batch_check adds the sequence
std::string image_check(const param &par);

// empty when the record can be rendered in batch mode, else what is wrong
std::string batch_check(const param &par);

// renders every frame on a background thread; the result is the exit status
void batch_thread(const param &par0, std::atomic<progress_t> *progress, const std::atomic<bool> *running, std::atomic<bool> *ended, batch_errors *errors);
int batch(int verbosity, const param &par, const std::string &program = "quellorax-3");
