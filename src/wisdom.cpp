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

#include "atomic_file.h"
#include "c_locale.h"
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
