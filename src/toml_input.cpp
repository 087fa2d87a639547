#include "toml_input.h"

#include <cerrno>
#include <cstring>
#include <ios>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

std::string toml_depth_problem(const std::string &text)
{
  const std::size_t n = text.size();
  std::vector<char> open; // '[' array or '{' inline table
  int depth = 0;
  bool key = true, header = false, line_start = true;
  int parts = 1;
  auto start_key = [&]() { key = true; parts = 1; };
  for (std::size_t i = 0; i < n; ++i)
  {
    const char c = text[i];
    if (c == '\n')
    {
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
    if (c == '"' || c == '\'')
    {
      // basic or literal string, single or multi-line
      const bool multi = i + 2 < n && text[i + 1] == c && text[i + 2] == c;
      i += multi ? 3 : 1;
      for (; i < n; ++i)
      {
        if (c == '"' && text[i] == '\\') { ++i; continue; }
        if (! multi && text[i] == '\n') break;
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
      continue;
    }
    if (header)
    {
      if (c == ']') { header = false; key = false; }
      continue;
    }
    if (c == '[' && first && open.empty())
    {
      // a table header: [a.b] or [[a.b]]
      if (i + 1 < n && text[i + 1] == '[') ++i;
      header = true;
      start_key();
      continue;
    }
    if (c == '=' && key)
    {
      key = false;
      continue;
    }
    if (c == '[' || c == '{')
    {
      open.push_back(c);
      if (int(open.size()) > depth) depth = int(open.size());
      if (depth > toml_max_nesting)
        return "arrays or inline tables nested more than " + std::to_string(toml_max_nesting) + " deep";
      if (c == '{') start_key(); else key = false;
      continue;
    }
    if (c == ']' || c == '}')
    {
      if (! open.empty()) open.pop_back();
      key = false;
      continue;
    }
    if (c == ',' && ! open.empty() && open.back() == '{')
    {
      start_key();
      continue;
    }
  }
  return "";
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
    const int err = errno;
    ::close(fd);
    throw std::ios_base::failure("reading " + filename + ": " + std::strerror(err), std::error_code(err, std::generic_category()));
  }
  if (! S_ISREG(st.st_mode))
  {
    ::close(fd);
    throw toml_input_error("'" + filename + "' is not a regular file");
  }
  if (std::size_t(st.st_size) > toml_max_file_size)
  {
    ::close(fd);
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
