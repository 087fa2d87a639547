#include "toml_input.h"

#include <cerrno>
#include <cstring>
#include <ios>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{

// an open array or inline table and the level of the value it is
struct toml_open
{
  char kind; // '[' array or '{' inline table
  int level;
  bool element = false; // an array element may start here
};

} // namespace

// Levels sum every kind of nesting along the path to a value: the parts of
// the table header above it, the parts of each dotted key and each array
// or inline table (a value has the level of the key naming it). The parser costs, for each value, a scan of the lines
// the value starts and ends on, so long lines with many values are counted,
// and a table for each part of a key beyond its first, so those are summed.
std::string toml_depth_problem(const std::string &text)
{
  const std::size_t n = text.size();
  std::vector<toml_open> open;
  int base = 0;       // level of the current table header
  int key_base = 0;   // level the current key starts from
  int value_level = 0;
  bool key = true, header = false, header_array = false, line_start = true, after_equals = false;
  int parts = 1;
  long long extra_parts = 0;
  long long values = 0, line_values = 0, line_work = 0;
  std::size_t line_begin = 0;
  std::string problem;
  // an inline table takes two levels: the parser's frames for it are about
  // twice as deep as for an array
  auto start_key = [&]() {
    key = true;
    parts = 1;
    key_base = open.empty() ? base : open.back().level + (open.back().kind == '{' ? 1 : 0);
  };
  auto end_line = [&](std::size_t at) {
    if (at - line_begin > toml_max_line_length && problem.empty())
      problem = "a line longer than " + std::to_string(toml_max_line_length) + " bytes";
    if (line_values > 1) line_work += (line_values - 1) * (long long)(at - line_begin);
    line_begin = at + 1;
    line_values = 0;
    if (line_work > toml_max_line_work && problem.empty())
      problem = "long lines holding many values (values times length beyond " + std::to_string(toml_max_line_work) + ")";
  };
  auto count_value = [&]() {
    ++line_values;
    if (++values > toml_max_values) problem = "more than " + std::to_string(toml_max_values) + " values";
  };
  auto too_deep = [&](int level) {
    if (level > toml_max_nesting) problem = "keys, tables and arrays nested more than " + std::to_string(toml_max_nesting) + " deep";
  };
  for (std::size_t i = 0; i < n && problem.empty(); ++i)
  {
    const char c = text[i];
    if (c == '\n')
    {
      end_line(i);
      if (open.empty()) start_key();
      header = false;
      line_start = true;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    const bool first = line_start;
    line_start = false;
    if (c == '#')
    {
      while (i + 1 < n && text[i + 1] != '\n') ++i;
      continue;
    }
    const bool value_start = after_equals;
    after_equals = false;
    if (! open.empty() && open.back().kind == '[' && open.back().element && c != ']' && c != ',')
    {
      open.back().element = false;
      count_value();
      // arrays and inline tables are checked where they open
      if (c != '[' && c != '{') too_deep(open.back().level + 1);
      if (! problem.empty()) break;
    }
    if (c == '"' || c == '\'')
    {
      // basic or literal string, single or multi-line
      const bool multi = i + 2 < n && text[i + 1] == c && text[i + 2] == c;
      i += multi ? 3 : 1;
      for (; i < n; ++i)
      {
        if (c == '"' && text[i] == '\\')
        {
          // an escape, or a line-ending backslash
          if (++i < n && text[i] == '\n')
          {
            if (! multi) break;
            end_line(i);
          }
          continue;
        }
        if (text[i] == '\n')
        {
          if (! multi) break;
          end_line(i);
        }
        if (text[i] == c && (! multi || (i + 2 < n && text[i + 1] == c && text[i + 2] == c)))
        {
          if (multi)
          {
            i += 2;
            // up to two more quotes belong to the content
            while (i + 1 < n && text[i + 1] == c) ++i;
          }
          break;
        }
      }
      if (i < n && text[i] == '\n') --i;
      continue;
    }
    if (key && c == '.')
    {
      if (++parts > toml_max_key_parts) return "a dotted key of more than " + std::to_string(toml_max_key_parts) + " parts";
      if (++extra_parts > toml_max_extra_key_parts)
        return "more than " + std::to_string(toml_max_extra_key_parts) + " key parts (parts of dotted keys and table headers beyond their first)";
      continue;
    }
    if (header)
    {
      if (c == ']')
      {
        header = false;
        key = false;
        // an array of tables adds the level of its element
        base = parts + (header_array ? 1 : 0);
        too_deep(base);
      }
      continue;
    }
    if (c == '[' && first && open.empty())
    {
      // a table header: [a.b] or [[a.b]]
      const bool array = i + 1 < n && text[i + 1] == '[';
      if (array) ++i;
      base = 0;
      start_key();
      header = true;
      count_value();
      header_array = array;
      continue;
    }
    if (c == '=' && key)
    {
      key = false;
      value_level = key_base + parts;
      too_deep(value_level);
      count_value();
      after_equals = true;
      continue;
    }
    if (c == '[' || c == '{')
    {
      const int level = value_start ? value_level : (open.empty() ? base : open.back().level) + 1;
      if (level > toml_max_nesting)
        return "arrays or inline tables nested more than " + std::to_string(toml_max_nesting) + " deep";
      open.push_back(toml_open{ c, level, c == '[' });
      if (c == '{') start_key(); else key = false;
      continue;
    }
    if (c == ']' || c == '}')
    {
      if (! open.empty()) open.pop_back();
      // the parser scans the line a value ends on as well
      ++line_values;
      key = false;
      continue;
    }
    if (c == ',' && ! open.empty())
    {
      if (open.back().kind == '{') start_key(); else open.back().element = true;
      continue;
    }
  }
  if (problem.empty()) end_line(n);
  return problem;
}

void toml_check_depth(const std::string &text)
{
  const std::string problem = toml_depth_problem(text);
  if (! problem.empty()) throw toml_input_error(problem);
}

bool toml_read_file(const std::string &filename, std::string &text)
{
  text.clear();
  // never blocks on a pipe or a device: the type is checked before reading
  const int fd = ::open(filename.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
  {
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0)
  {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    throw std::ios_base::failure("reading " + filename + ": " + std::strerror(err), std::error_code(err, std::generic_category()));
  }
  if (! S_ISREG(st.st_mode))
  {
    ::close(fd);
    throw toml_input_error("'" + filename + "' is not a regular file");
  }
  // Refuses an oversized file before reading any of it; the loop below checks again on the bytes
  // received.
  if (std::size_t(st.st_size) > toml_max_file_size)
  {
    ::close(fd);
    // Shifting by 20 turns bytes into MiB, so the limit prints as 64.
    throw toml_input_error("'" + filename + "' is larger than " + std::to_string(toml_max_file_size >> 20) + " MiB");
  }
  char buf[65536];
  for (;;)
  {
    const ssize_t got = ::read(fd, buf, sizeof(buf));
    if (got < 0)
    {
      if (errno == EINTR || errno == EAGAIN) continue;
      const int err = errno;
      ::close(fd);
      text.clear();
      throw std::ios_base::failure("reading " + filename + ": " + std::strerror(err), std::error_code(err, std::generic_category()));
    }
    if (got == 0) break;
    text.append(buf, std::size_t(got));
    // a file that grows while it is read
    if (text.size() > toml_max_file_size)
    {
      ::close(fd);
      text.clear();
      throw toml_input_error("'" + filename + "' is larger than " + std::to_string(toml_max_file_size >> 20) + " MiB");
    }
  }
  ::close(fd);
  return true;
}

const toml::value *toml_find(const toml::value &table, const char *key)
{
  if (! table.is_table())
  {
    return nullptr;
  }
  const auto &t = table.as_table();
  const auto it = t.find(key);
  return it == t.end() ? nullptr : &it->second;
}

const toml::value *toml_find(const toml::value &doc, const char *group, const char *key)
{
  const toml::value *g = toml_find(doc, group);
  return g ? toml_find(*g, key) : nullptr;
}
