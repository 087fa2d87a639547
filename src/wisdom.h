// The wisdom: compute devices in hardware groups and, for each number type,
// its bit counts and per-device speeds; the lookup that picks the number type
// and devices for a view; and its TOML file. The benchmark is declared in
// wisdom_benchmark.h.
#pragma once

#include <iosfwd>
#include <map>
#include <set>
#include <stdexcept>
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

// a wisdom file that parses but whose structure is refused: the message
// names the key and what it needs ("type.float.device[0].speed must be a
// float, not the integer 110")
struct wisdom_error : std::runtime_error
{
  using std::runtime_error::runtime_error;
};

// TOML reader and writer; the reader raises the TOML library's errors for
// text that does not parse and wisdom_error for a refused key
std::istream &operator>>(std::istream &in, wisdom &w);
std::ostream &operator<<(std::ostream &out, const wisdom &w);

// success is false (and the result empty) when the file cannot be opened;
// a file that does not parse or is refused raises an error (the parser's
// messages name the file)
wisdom wisdom_load(const std::string &filename, bool &success);

// replaces the file only once the new text is completely written; failures
// raise errors and leave an existing file as it was
void wisdom_save(const wisdom &w, const std::string &filename);

// the fastest suitable number type with the fastest device of each group
wlookup wisdom_lookup(const wisdom &w, const std::set<number_type> &available, count_t pixel_spacing_exponent, count_t pixel_spacing_precision);

// the entry of nt_string equal to s, or nt_none
number_type nt_from_string(const std::string &s);

bool comparing_speed(const wlookup &a, const wlookup &b);

// Enumeration (wisdom_benchmark.cpp):
// the CPU renderer alone, with built-in bit counts and speeds
void wisdom_default(wisdom &w);

// the CPU renderer and, with use_opencl, every OpenCL device, each in a
// group of its own ("cpu", "gpu" or "other" and a number counted per word;
// the CPU renderer's number follows those of the OpenCL CPU devices), with
// built-in bit counts and default speeds
wisdom wisdom_enumerate(bool use_opencl);
// the same for a given device listing
struct opencl_device_info;
wisdom wisdom_enumerate_devices(const std::vector<opencl_device_info> &devices);
