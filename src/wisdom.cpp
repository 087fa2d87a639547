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

#include <fcntl.h>
#include <locale.h>
#include <unistd.h>

#include <toml.hpp>

#include "toml_input.h"

namespace
{

// The TOML library formats and parses numbers with the C library, so the
// calling thread uses the "C" locale while a wisdom is read or written.
class c_numbers
{
public:
  c_numbers()
  : c(newlocale(LC_ALL_MASK, "C", (locale_t) 0))
  , old(c ? uselocale(c) : (locale_t) 0)
  {
  }
  ~c_numbers()
  {
    if (c)
    {
      uselocale(old);
      freelocale(c);
    }
  }
  c_numbers(const c_numbers &) = delete;
  c_numbers &operator=(const c_numbers &) = delete;
private:
  locale_t c;
  locale_t old;
};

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

namespace
{

[[noreturn]] void fail(const std::string &what, int err)
{
  throw std::system_error(err, std::generic_category(), what);
}

} // namespace

void wisdom_save(const wisdom &w, const std::string &filename)
{
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << w;
  const std::string s = text.str();

  // a fresh file beside the target, renamed over it once complete
  static std::atomic<unsigned> counter(0);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 100; ++attempt)
  {
    tmp = filename + ".tmp." + std::to_string(long(getpid())) + "." + std::to_string(counter++);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST)
    {
      break;
    }
  }
  if (fd < 0)
  {
    fail("wisdom: cannot create '" + tmp + "'", errno);
  }
  const char *p = s.data();
  std::size_t left = s.size();
  while (left > 0)
  {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR)
    {
      continue;
    }
    if (n <= 0)
    {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(tmp.c_str());
      fail("wisdom: cannot write '" + tmp + "'", err);
    }
    p += n;
    left -= std::size_t(n);
  }
  if (::fsync(fd) != 0)
  {
    const int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    fail("wisdom: cannot write '" + tmp + "'", err);
  }
  if (::close(fd) != 0)
  {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("wisdom: cannot write '" + tmp + "'", err);
  }
  if (std::rename(tmp.c_str(), filename.c_str()) != 0)
  {
    const int err = errno;
    ::unlink(tmp.c_str());
    fail("wisdom: cannot replace '" + filename + "'", err);
  }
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

void wisdom_default(wisdom &w)
{
  wisdom r;
  const std::string cpu = "cpu" + std::to_string(0);
  r.hardware[cpu] = { whardware{ cpu, -1, 0 } };
  add_builtin_types(r);
  w = std::move(r);
}
