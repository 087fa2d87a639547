#pragma once

#include <atomic>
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
  // "OpenCL device <platform>.<device>: <cause>" of each device that
  // rendered no (further) tile
  std::mutex problems_mutex;
  struct device_problem
  {
    int platform, device;
    std::string text;
  };
  std::vector<device_problem> device_problems;
  batch_hooks(image_rgb *img_rgb, image_raw *img_raw, const param &par, coord_t frame, int threads);
  ~batch_hooks() override;
  void start() override;
  void stop() override;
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

// empty when the record can be rendered in batch mode, else what is wrong
std::string batch_check(const param &par);

// renders every frame on a background thread; the result is the exit status
void batch_thread(const param &par0, std::atomic<progress_t> *progress, const std::atomic<bool> *running, std::atomic<bool> *ended, batch_errors *errors);
int batch(int verbosity, const param &par, const std::string &program = "quellorax-3");
