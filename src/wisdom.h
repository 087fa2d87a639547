// The wisdom: compute devices in hardware groups and, for each number type,
// its bit counts and per-device speeds; the lookup that picks the number type
// and devices for a view; and its TOML file.
#ifndef QUELLORAX_WISDOM_H
#define QUELLORAX_WISDOM_H

#include <atomic>
#include <chrono>
#include <iosfwd>
#include <limits>
#include <mutex>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "types.h"
#include "param.h"
#include "tile.h"

// one entry of a hardware group; platform -1 device 0 is the CPU renderer
struct whardware
{
  std::string name;
  int platform;
  int device;
};

// a device able to render a number type, with its speed (pixels per second;
// -1 for blank benchmark images; 0 or below is never chosen)
struct wdevice
{
  int platform;
  int device;
  double speed;
};

struct wtype
{
  int mantissa;
  int exponent; // 0 to 62
  std::vector<wdevice> device;
};

struct wisdom
{
  std::map<std::string, std::vector<whardware>> hardware;
  std::map<std::string, wtype> type;
};

struct wlookup
{
  number_type nt;
  int mantissa;
  int exponent;
  double speed;
  std::vector<wdevice> device;
};

// TOML reader and writer; the reader raises the TOML library's errors
std::istream &operator>>(std::istream &in, wisdom &w);
std::ostream &operator<<(std::ostream &out, const wisdom &w);

// success is false (and the result empty) when the file cannot be opened;
// a file that does not parse raises an error
wisdom wisdom_load(const std::string &filename, bool &success);

// replaces the file only once the new text is completely written; failures
// raise errors and leave an existing file as it was
void wisdom_save(const wisdom &w, const std::string &filename);

// the fastest suitable number type with the fastest device of each group
wlookup wisdom_lookup(const wisdom &w, const std::set<number_type> &available, count_t pixel_spacing_exponent, count_t pixel_spacing_precision);

// the entry of nt_string equal to s, or nt_none
number_type nt_from_string(const std::string &s);

bool comparing_speed(const wlookup &a, const wlookup &b);

// the CPU renderer alone, with built-in bit counts and speeds
void wisdom_default(wisdom &w);

// the CPU renderer and, with use_opencl, every OpenCL device, each in a
// group of its own, with built-in bit counts and default speeds
wisdom wisdom_enumerate(bool use_opencl);

// the fixed scene that the benchmark renders
extern const char *const wisdom_benchmark_scene;

// measures every (number type, device) pair of w on the fixed scene, one
// progress line each on standard error; stops early when running is cleared.
// The trials of a pair grow until their tile time reaches target_seconds.
wisdom wisdom_benchmark(const wisdom &w, const std::atomic<bool> *running, double target_seconds = 10.0);

// pixels per second of the first device of l with l's number type on par0
// (-1 when its images are blank, 0 when stopped)
double wisdom_benchmark_device(const wlookup &l, const param &par0, const std::atomic<bool> *running, double target_seconds = 10.0);

// the measuring hooks of one benchmark trial; they ignore other devices
class wisdom_hooks : public hooks
{
public:
  int platform;
  int device;
  coord_t image_width;
  coord_t image_height;
  std::atomic<count_t> pixels{0};
  double seconds = 0;
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();
  std::chrono::high_resolution_clock::time_point start_time;
  std::mutex mutex;

  wisdom_hooks(int platform, int device, coord_t image_width, coord_t image_height);
  ~wisdom_hooks() override;
  void pre_tile(int platform, int device, int x, int y, int subframe) override;
  void post_download(int platform, int device, int x, int y, int subframe) override;
  void tile(int platform, int device, int x, int y, int subframe, const struct tile *data) override;
};

#endif
