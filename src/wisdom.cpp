#include "wisdom.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <istream>
#include <iterator>
#include <limits>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include <locale.h>

#include <toml.hpp>

#include <CL/cl.h>

#include "atomic_file.h"
#include "c_locale.h"
#include "engine.h"
#include "render.h"
#include "toml_input.h"

namespace
{

// The TOML library formats and parses numbers with the C library, so the
// calling thread uses the "C" locale while a wisdom is read or written.
using c_numbers = c_numeric_locale;

int find_int(const toml::value &v, const char *key)
{
  const auto i = toml::find<toml::integer>(v, key);
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
  {
    throw std::out_of_range(std::string("wisdom: value of '") + key + "' out of range");
  }
  return int(i);
}

} // namespace

std::istream &operator>>(std::istream &in, wisdom &w)
{
  c_numbers guard;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  toml_check_depth(text);
  std::istringstream body(text);
  const toml::value v = toml::parse(body, "wisdom");
  wisdom r;
  for (const auto &group : toml::find(v, "hardware").as_table())
  {
    std::vector<whardware> entries;
    for (const auto &e : group.second.as_array())
    {
      whardware h;
      h.name = toml::find<std::string>(e, "name");
      h.platform = find_int(e, "platform");
      h.device = find_int(e, "device");
      entries.push_back(h);
    }
    r.hardware[group.first] = entries;
  }
  for (const auto &t : toml::find(v, "type").as_table())
  {
    wtype ty;
    ty.mantissa = find_int(t.second, "mantissa");
    ty.exponent = find_int(t.second, "exponent");
    for (const auto &d : toml::find(t.second, "device").as_array())
    {
      wdevice dev;
      dev.platform = find_int(d, "platform");
      dev.device = find_int(d, "device");
      // a TOML float; an integer here is a type error
      dev.speed = toml::find<toml::floating>(d, "speed");
      ty.device.push_back(dev);
    }
    r.type[t.first] = ty;
  }
  w = std::move(r);
  return in;
}

std::ostream &operator<<(std::ostream &out, const wisdom &w)
{
  c_numbers guard;
  toml::table hardware;
  for (const auto &group : w.hardware)
  {
    toml::array entries;
    for (const auto &h : group.second)
    {
      entries.push_back(toml::table{ { "name", h.name }, { "platform", h.platform }, { "device", h.device } });
    }
    hardware[group.first] = entries;
  }
  toml::table types;
  for (const auto &t : w.type)
  {
    toml::array devices;
    for (const auto &d : t.second.device)
    {
      devices.push_back(toml::table{ { "platform", d.platform }, { "device", d.device }, { "speed", toml::floating(d.speed) } });
    }
    types[t.first] = toml::table{ { "mantissa", t.second.mantissa }, { "exponent", t.second.exponent }, { "device", devices } };
  }
  const toml::value v(toml::table{ { "hardware", hardware }, { "type", types } });
  // enough digits for speeds to read back exactly
  const auto precision = out.precision(std::numeric_limits<double>::max_digits10);
  out << v;
  out.precision(precision);
  return out;
}

wisdom wisdom_load(const std::string &filename, bool &success)
{
  // a pipe, a device or a huge file raises instead of being read
  std::string text;
  if (! toml_read_file(filename, text))
  {
    success = false;
    return wisdom();
  }
  std::istringstream in(text);
  wisdom w;
  in >> w;
  success = true;
  return w;
}

void wisdom_save(const wisdom &w, const std::string &filename)
{
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << w;
  atomic_write_file(filename, text.str());
}

number_type nt_from_string(const std::string &s)
{
  for (int i = 0; i <= 5; ++i)
  {
    if (s == nt_string[i])
    {
      return number_type(i);
    }
  }
  return nt_none;
}

bool comparing_speed(const wlookup &a, const wlookup &b)
{
  return a.speed < b.speed;
}

wlookup wisdom_lookup(const wisdom &w, const std::set<number_type> &available, count_t pixel_spacing_exponent, count_t pixel_spacing_precision)
{
  bool found = false;
  wlookup best = { nt_none, 0, 0, 0.0, {} };
  for (const auto &t : w.type)
  {
    const number_type nt = nt_from_string(t.first);
    const wtype &ty = t.second;
    // the exponent is a shift count: outside 0..62 the type never qualifies
    if (nt == nt_none || ty.exponent < 0 || ty.exponent > 62)
    {
      continue;
    }
    const int64_t range = (int64_t(1) << ty.exponent) >> 1;
    // spacing + 16 < range, written so that it cannot overflow
    if (! (pixel_spacing_exponent < range - 16 && pixel_spacing_precision < ty.mantissa && available.count(nt)))
    {
      continue;
    }
    wlookup candidate = { nt, ty.mantissa, ty.exponent, 0.0, {} };
    for (const auto &group : w.hardware)
    {
      const wdevice *best_device = nullptr;
      double best_speed = 0;
      for (const auto &entry : group.second)
      {
        for (const auto &d : ty.device)
        {
          if (d.platform == entry.platform && d.device == entry.device && best_speed <= d.speed)
          {
            best_device = &d;
            best_speed = d.speed;
          }
        }
      }
      if (best_device && best_speed > 0)
      {
        candidate.speed += best_speed;
        candidate.device.push_back(*best_device);
      }
    }
    if (! candidate.device.empty() && candidate.speed > 0 && (! found || comparing_speed(best, candidate)))
    {
      best = candidate;
      found = true;
    }
  }
  return best;
}

namespace
{

// significant bits: the smallest b with 1 + 2^-b == 1
int long_double_mantissa()
{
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
    wtype &t = w.type[b.name];
    t.mantissa = b.mantissa;
    t.exponent = b.exponent;
    t.device.clear();
    for (const auto &group : w.hardware)
    {
      for (const auto &entry : group.second)
      {
        if (! b.cpu_only || entry.platform == -1)
        {
          t.device.push_back(wdevice{ entry.platform, entry.device, b.speed });
        }
      }
    }
  }
}

} // namespace

namespace
{

// the OpenCL devices, each in a group of its own
void enumerate_opencl(wisdom &w, int &cpu, int &gpu, int &other)
{
  cl_platform_id platforms[64];
  cl_uint nplatforms = 0;
  if (clGetPlatformIDs(64, platforms, &nplatforms) != CL_SUCCESS)
  {
    return;
  }
  for (cl_uint p = 0; p < std::min<cl_uint>(nplatforms, 64); ++p)
  {
    char platform_name[1024] = { 0 };
    if (clGetPlatformInfo(platforms[p], CL_PLATFORM_NAME, sizeof(platform_name), platform_name, nullptr) != CL_SUCCESS)
    {
      continue;
    }
    platform_name[sizeof(platform_name) - 1] = 0;
    cl_device_id devices[64];
    cl_uint ndevices = 0;
    if (clGetDeviceIDs(platforms[p], CL_DEVICE_TYPE_ALL, 64, devices, &ndevices) != CL_SUCCESS || ndevices == 0)
    {
      continue;
    }
    for (cl_uint d = 0; d < std::min<cl_uint>(ndevices, 64); ++d)
    {
      char device_name[1024] = { 0 };
      cl_device_type type = 0;
      if (clGetDeviceInfo(devices[d], CL_DEVICE_NAME, sizeof(device_name), device_name, nullptr) != CL_SUCCESS ||
          clGetDeviceInfo(devices[d], CL_DEVICE_TYPE, sizeof(type), &type, nullptr) != CL_SUCCESS)
      {
        continue;
      }
      device_name[sizeof(device_name) - 1] = 0;
      std::string group;
      if (type == CL_DEVICE_TYPE_CPU)
      {
        group = "cpu" + std::to_string(cpu++);
      }
      else if (type == CL_DEVICE_TYPE_GPU)
      {
        group = "gpu" + std::to_string(gpu++);
      }
      else
      {
        group = "other" + std::to_string(other++);
      }
      w.hardware[group] = { whardware{ std::string(device_name) + " (" + platform_name + ")", int(p), int(d) } };
    }
  }
}

} // namespace

wisdom wisdom_enumerate(bool use_opencl)
{
  wisdom w;
  int cpu = 0, gpu = 0, other = 0;
  if (use_opencl)
  {
    enumerate_opencl(w, cpu, gpu, other);
  }
  const std::string name = "cpu" + std::to_string(cpu);
  w.hardware[name] = { whardware{ name, -1, 0 } };
  add_builtin_types(w);
  return w;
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
, start_time(std::chrono::high_resolution_clock::now())
{
}

wisdom_hooks::~wisdom_hooks()
{
}

void wisdom_hooks::pre_tile(int p, int d, int, int, int)
{
  if (p != platform || d != device)
  {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  start_time = std::chrono::high_resolution_clock::now();
}

void wisdom_hooks::post_download(int p, int d, int, int, int)
{
  if (p != platform || d != device)
  {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  const auto now = std::chrono::high_resolution_clock::now();
  seconds += std::chrono::duration<double>(now - start_time).count();
}

void wisdom_hooks::tile(int p, int d, int x, int y, int, const struct tile *data)
{
  if (p != platform || d != device || ! data || ! data->RGB)
  {
    return;
  }
  count_t count = 0;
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
      if (x * data->width + i >= image_width)
      {
        break;
      }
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
  if (lo < min) min = lo;
  if (hi > max) max = hi;
}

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
  coord_t width = 32, height = 18, tile_width = 32, tile_height = 18;
  const int subframes = 16;
  double seconds = 0, speed = 0;
  int blank = 0;
  std::vector<std::atomic<progress_t>> progress(2 * par0.p.formula.per.size() + 2 * l.device.size());
  for (auto &p : progress)
  {
    p.store(0.0f);
  }
  do
  {
    std::fputc('.', stderr);
    std::fflush(stderr);
    width *= 2;
    height *= 2;
    if (tile_width < 2048)
    {
      tile_width *= 2;
      tile_height *= 2;
    }
    param par(par0);
    par.p.image.width = int(width);
    par.p.image.height = int(height);
    par.p.image.subframes = subframes;
    par.p.opencl.tile_width = int(tile_width);
    par.p.opencl.tile_height = int(tile_height);
    wisdom_hooks h(dev.platform, dev.device, width, height);
    try
    {
      render(l, par, &h, true, progress.data(), running);
    }
    catch (const std::exception &)
    {
      break;
    }
    if (! (h.min < h.max))
    {
      if (++blank >= 3)
      {
        speed = -1;
        std::fprintf(stderr, "(%g!<!%g)", double(h.min), double(h.max));
        break;
      }
    }
    else if (running && running->load())
    {
      seconds = h.seconds;
      speed = seconds > 0 ? double(h.pixels.load()) / seconds : 0;
    }
  } while (seconds < target_seconds && running && running->load());
  if (running && running->load())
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
    if (! (running && running->load()))
    {
      break;
    }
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
          if (! (running && running->load()))
          {
            return r;
          }
          if (entry.platform != d.platform || entry.device != d.device)
          {
            continue;
          }
          const wlookup l = { nt, t.second.mantissa, t.second.exponent, 0.0, { wdevice{ d.platform, d.device, 0.0 } } };
          const double speed = wisdom_benchmark_device(l, par, running, target_seconds);
          if (running && running->load())
          {
            rt.device.push_back(wdevice{ d.platform, d.device, speed });
          }
        }
      }
    }
  }
  return r;
}
