/*
 * Reads and writes the wisdom as TOML and picks from it the number type and devices for a view.
 * Both reading routes, the stream operator and wisdom_load, go through read_wisdom, which checks
 * nesting, parses, then copies each value through helpers that throw a wisdom_error naming the
 * key's path. Writing builds the same layout in memory, so what operator<< emits is what
 * read_wisdom expects. wisdom_lookup works on the loaded structure alone and matches hardware
 * entries to speeds by their platform and device numbers.
 */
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

// the key as TOML writes it in a dotted key: bare, or quoted
std::string key_text(const std::string &key)
{
  // An empty key cannot be written bare in TOML, so it starts as not bare and comes out as a pair
  // of quotes.
  bool bare = ! key.empty();
  for (const char c : key)
  {
    bare = bare && ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-');
  }
  if (bare)
  {
    return key;
  }
  std::string q = "\"";
  for (const char c : key)
  {
    // Quotes and backslashes are escaped, so the key a"b is shown as "a\"b".
    if (c == '"' || c == '\\') q += '\\';
    q += c;
  }
  return q + "\"";
}

std::string member_path(const std::string &path, const std::string &key)
{
  // An empty path stands for the document root, which adds no leading dot: "" and type give type,
  // then type and long double give type."long double".
  return path.empty() ? key_text(key) : path + "." + key_text(key);
}

// The document's values by the path that names them in refusals, such as
// type.float.device[0].speed; a refusal names the key and what it needs.
const toml::value &member(const toml::value &table, const char *key, const std::string &path)
{
  const toml::value *v = toml_find(table, key);
  if (! v)
  {
    throw wisdom_error(member_path(path, key) + " is missing");
  }
  return *v;
}

const toml::table &table_at(const toml::value &v, const std::string &path)
{
  if (! v.is_table())
  {
    throw wisdom_error(path + " must be a table");
  }
  return v.as_table();
}

const toml::array &array_at(const toml::value &v, const std::string &path)
{
  if (! v.is_array())
  {
    throw wisdom_error(path + " must be an array of tables");
  }
  return v.as_array();
}

int int_at(const toml::value &table, const char *key, const std::string &path)
{
  const toml::value &v = member(table, key, path);
  if (! v.is_integer())
  {
    throw wisdom_error(member_path(path, key) + " must be an integer");
  }
  const auto i = v.as_integer();
  // Tested on the wide value before the cast, so 4294967296 is refused instead of being narrowed
  // to another number.
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
  {
    throw wisdom_error(member_path(path, key) + " must be an integer from " + std::to_string(std::numeric_limits<int>::min()) +
                       " to " + std::to_string(std::numeric_limits<int>::max()));
  }
  return int(i);
}

double float_at(const toml::value &table, const char *key, const std::string &path)
{
  const toml::value &v = member(table, key, path);
  if (v.is_integer())
  {
    // the file's writer always writes a decimal point
    throw wisdom_error(member_path(path, key) + " must be a float, not the integer " + std::to_string(v.as_integer()));
  }
  if (! v.is_floating())
  {
    throw wisdom_error(member_path(path, key) + " must be a float");
  }
  return v.as_floating();
}

std::string string_at(const toml::value &table, const char *key, const std::string &path)
{
  const toml::value &v = member(table, key, path);
  if (! v.is_string())
  {
    throw wisdom_error(member_path(path, key) + " must be a string");
  }
  return v.as_string().str;
}

std::string element_path(const std::string &path, std::size_t i)
{
  return path + "[" + std::to_string(i) + "]";
}

// name is the one the parser's messages show for the text
wisdom read_wisdom(const std::string &text, const std::string &name)
{
  // Held until the function returns, so it covers the parse as well as the checks.
  c_numbers guard;
  toml_check_depth(text);
  std::istringstream body(text);
  const toml::value v = toml::parse(body, name);
  wisdom r;
  // Both top-level tables are required, though either may be empty: a missing one throws from
  // member.
  for (const auto &group : table_at(member(v, "hardware", ""), "hardware"))
  {
    const std::string gpath = member_path("hardware", group.first);
    std::vector<whardware> entries;
    const toml::array &list = array_at(group.second, gpath);
    for (std::size_t i = 0; i < list.size(); ++i)
    {
      const std::string epath = element_path(gpath, i);
      // Called for its check alone. toml_find gives null for a value that is not a table, so
      // without this a plain number in the array would be reported as a missing name.
      table_at(list[i], epath);
      whardware h;
      h.name = string_at(list[i], "name", epath);
      h.platform = int_at(list[i], "platform", epath);
      h.device = int_at(list[i], "device", epath);
      entries.push_back(h);
    }
    r.hardware[group.first] = entries;
  }
  for (const auto &t : table_at(member(v, "type", ""), "type"))
  {
    const std::string tpath = member_path("type", t.first);
    table_at(t.second, tpath);
    wtype ty;
    ty.mantissa = int_at(t.second, "mantissa", tpath);
    ty.exponent = int_at(t.second, "exponent", tpath);
    const std::string dpath = member_path(tpath, "device");
    const toml::array &list = array_at(member(t.second, "device", tpath), dpath);
    for (std::size_t i = 0; i < list.size(); ++i)
    {
      const std::string epath = element_path(dpath, i);
      table_at(list[i], epath);
      wdevice dev;
      dev.platform = int_at(list[i], "platform", epath);
      dev.device = int_at(list[i], "device", epath);
      // a TOML float; an integer here is refused
      dev.speed = float_at(list[i], "speed", epath);
      ty.device.push_back(dev);
    }
    // The type's name is not checked here. One that nt_from_string does not know is kept in the
    // wisdom and passed over by wisdom_lookup.
    r.type[t.first] = ty;
  }
  return r;
}

} // namespace

std::istream &operator>>(std::istream &in, wisdom &w)
{
  // Takes everything up to the end of the stream, so nothing else can follow a wisdom in it.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Assigned only once read_wisdom has returned, so a refused text leaves w as it was.
  w = read_wisdom(text, "wisdom");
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
      // The speed is stored explicitly as a TOML float because float_at refuses an integer when
      // the file is read back.
      devices.push_back(toml::table{ { "platform", d.platform }, { "device", d.device }, { "speed", toml::floating(d.speed) } });
    }
    types[t.first] = toml::table{ { "mantissa", t.second.mantissa }, { "exponent", t.second.exponent }, { "device", devices } };
  }
  const toml::value v(toml::table{ { "hardware", hardware }, { "type", types } });
  // enough digits for speeds to read back exactly
  const auto precision = out.precision(std::numeric_limits<double>::max_digits10);
  out << v;
  // Gives the caller's stream its own precision back.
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
  wisdom w = read_wisdom(text, filename);
  success = true;
  return w;
}

void wisdom_save(const wisdom &w, const std::string &filename)
{
  std::ostringstream text;
  // A new stream takes the global C++ locale, whose digit grouping could write 65536 as 65,536.
  // The guard in operator<< deals with the C library's locale, not this one.
  text.imbue(std::locale::classic());
  // The whole text is made before the file is touched, so an error while formatting leaves the
  // disk alone.
  text << w;
  atomic_write_file(filename, text.str());
}

number_type nt_from_string(const std::string &s)
{
  // The index into nt_string is also the enum value, so the table and number_type must keep the
  // same order.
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
  // Returned unchanged when no type qualifies: callers see nt_none and an empty device list.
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
    // Half the exponent's span, as exponents run both ways from zero. For 8 bits this is 256 / 2 =
    // 128, so the spacing exponent must be below 112; with a 24-bit mantissa the precision must be
    // below 24. The limit of 62 keeps the shift within int64_t.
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
          // Starting from 0, this passes over negative speeds such as the -1 of a blank benchmark.
          // Of equal speeds the later entry wins. A speed of 0 can get through here but is dropped
          // by the test after the loops.
          if (d.platform == entry.platform && d.device == entry.device && best_speed <= d.speed)
          {
            best_device = &d;
            best_speed = d.speed;
          }
        }
      }
      if (best_device && best_speed > 0)
      {
        // One device from each group works on the view, so their speeds add up: a group at 10 and
        // a group at 100 make a candidate of 110.
        candidate.speed += best_speed;
        candidate.device.push_back(*best_device);
      }
    }
    // The comparison is strict, so a tie keeps the type met first. The map runs in name order, so
    // double stays ahead of an equally fast float.
    if (! candidate.device.empty() && candidate.speed > 0 && (! found || comparing_speed(best, candidate)))
    {
      best = candidate;
      found = true;
    }
  }
  return best;
}
