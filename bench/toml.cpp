// TOML input benchmark: parse time of the TOML library against the length
// of one array, without the pre-scan of the readers ("before") and with it
// ("after": refused at once beyond the limits), and the slowest texts the
// pre-scan still accepts. Then the peak memory of the parameter reader
// (load_toml, in a child process capped at 4 GB) for the worst files the
// limits accept, and for files of many key parts that they refuse.
//
//   bench_toml [largest array length]   (default 16384)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <sstream>
#include <string>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <toml.hpp>

#include "bench_args.h"
#include "param.h"
#include "toml_input.h"

namespace
{

double seconds_since(std::chrono::steady_clock::time_point t0)
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// parse time in seconds; refused tells whether the pre-scan refused it
double parse(const std::string &text, bool scan, bool &refused)
{
  const auto t0 = std::chrono::steady_clock::now();
  refused = false;
  try
  {
    if (scan) toml_check_depth(text);
    std::istringstream in(text);
    const toml::value v = toml::parse(in, "bench");
  }
  catch (const toml_input_error &)
  {
    refused = true;
  }
  return seconds_since(t0);
}

std::string one_line(const std::string &element, long n)
{
  std::string t = "x = [";
  for (long i = 0; i < n; ++i) t += element + ",";
  return t + "]\n";
}

std::string one_a_line(const std::string &element, long n)
{
  std::string t = "x = [\n";
  for (long i = 0; i < n; ++i) t += element + ",\n";
  return t + "]\n";
}

void row(const char *what, long n, const std::string &text, bool before)
{
  bool refused = false;
  const double b = before ? parse(text, false, refused) : -1;
  const double a = parse(text, true, refused);
  char bs[32] = "-";
  if (before) std::snprintf(bs, sizeof(bs), "%.4f", b);
  std::printf("%-24s %8ld %10zu %10s %10.4f %s\n", what, n, text.size(), bs, a, refused ? "refused" : "");
}

// n lines, line(i) each
std::string lines(long n, const std::function<std::string(long)> &line)
{
  std::string t;
  for (long i = 0; i < n; ++i) t += line(i);
  return t;
}

// keys or headers whose parts beyond the first sum to total, at most most
// on a line
std::string key_parts(long total, int most, const std::function<std::string(long, const std::string &)> &line)
{
  std::string t;
  for (long i = 0; total > 0; ++i)
  {
    const long extra = total < most ? total : most;
    std::string tail;
    for (long k = 0; k < extra; ++k) tail += ".a";
    t += line(i, tail);
    total -= extra;
  }
  return t;
}

// text padded with a comment to exactly size bytes
std::string padded(std::string text, std::size_t size)
{
  if (text.size() + 2 <= size) text += "#" + std::string(size - text.size() - 2, 'c') + "\n";
  return text;
}

// Writes the text to file, then reads it in a child process capped at
// 4 GB: with load_toml (the pre-scan, the parse and the merge) or, without
// the pre-scan, as the readers did before it. Prints the child's peak
// resident memory and the wall time.
void memory_row(const char *what, const std::string &file, bool scan, const std::function<std::string()> &make)
{
  std::size_t bytes = 0;
  {
    const std::string text = make();
    bytes = text.size();
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // the child starts from the parent's resident memory: keep it small
  malloc_trim(0);
  std::fflush(nullptr);
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0)
  {
    const rlim_t cap = rlim_t(4000) << 20;
    const struct rlimit limit = { cap, cap };
    setrlimit(RLIMIT_AS, &limit);
    int status = 0;
    try
    {
      if (scan)
      {
        param par;
        par.load_toml(file);
      }
      else
      {
        std::string text;
        toml_read_file(file, text);
        std::istringstream in(text);
        const toml::value v = toml::parse(in, "bench");
      }
    }
    catch (const toml_input_error &) { status = 1; }
    catch (const std::bad_alloc &) { status = 3; }
    catch (const std::exception &) { status = 2; }
    _exit(status);
  }
  int status = -1;
  struct rusage usage = {};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
  {
    std::printf("%-34s could not run\n", what);
    return;
  }
  const double s = seconds_since(t0);
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const char *result = code == 0 ? "" : code == 1 ? "refused" : code == 3 ? "over 4 GB" : code == 2 ? "error" : "killed";
  std::printf("%-34s %10zu %8.1f %8.2f %s%s\n", what, bytes, usage.ru_maxrss / 1024.0, s, scan ? "" : "(no pre-scan) ", result);
}

void memory_table()
{
  char dir[] = "/tmp/qx-bench-toml-XXXXXX";
  if (! mkdtemp(dir))
  {
    std::printf("no temporary directory for the memory table\n");
    return;
  }
  const std::string file = std::string(dir) + "/bench.toml";
  const long values = toml_max_values, parts = toml_max_extra_key_parts;
  const std::size_t most = toml_max_file_size;
  std::printf("\n%-34s %10s %8s %8s\n", "file read by load_toml", "bytes", "peak MiB", "s");
  memory_row("empty", file, true, [] { return std::string(); });
  // the worst accepted: key parts, values and file size at their limits
  memory_row("dotted keys of 128 parts", file, true, [&] {
    return key_parts(parts, toml_max_key_parts - 1, [](long i, const std::string &t) { return "k" + std::to_string(i) + t + " = 1\n"; });
  });
  memory_row("table headers of 128 parts", file, true, [&] {
    return key_parts(parts, toml_max_key_parts - 1, [](long i, const std::string &t) { return "[h" + std::to_string(i) + t + "]\n"; });
  });
  memory_row("[[hN.a]], 65536 of them", file, true, [&] {
    return lines(values, [](long i) { return "[[h" + std::to_string(i) + ".a]]\n"; });
  });
  memory_row("kN.a = 1, 65536 of them", file, true, [&] {
    return lines(values, [](long i) { return "k" + std::to_string(i) + ".a = 1\n"; });
  });
  memory_row("kN = { a = {} }, 32768 of them", file, true, [&] {
    return lines(values / 2, [](long i) { return "k" + std::to_string(i) + " = { a = {} }\n"; });
  });
  memory_row("array of { a = 1 }, one a line", file, true, [&] {
    return "x = [\n" + lines(values / 2 - 1, [](long) { return std::string("{ a = 1 },\n"); }) + "]\n";
  });
  memory_row("arrays 128 deep, one a line", file, true, [&] {
    const std::string open(std::size_t(toml_max_nesting - 2), '['), close(std::size_t(toml_max_nesting - 2), ']');
    return "x = [\n" + lines(values / (toml_max_nesting - 2), [&](long) { return open + close + ",\n"; }) + "]\n";
  });
  const std::size_t line = toml_max_line_length;
  memory_row("one string of 16 MiB", file, true, [&] {
    return "x = \"" + std::string(line - 6, 's') + "\"\n";
  });
  memory_row("strings of 16 MiB, 64 MiB", file, true, [&] {
    return padded(lines(long(most / line), [&](long i) { return "k" + std::to_string(i) + " = \"" + std::string(line - 24, 's') + "\"\n"; }), most);
  });
  memory_row("one quoted key of 16 MiB", file, true, [&] {
    return "\"" + std::string(line - 6, 'k') + "\" = 1\n";
  });
  memory_row("multi-line string of 64 MiB", file, true, [&] {
    // as the writer writes long coordinates: pieces of 69 characters
    const std::string piece = std::string(69, '1') + "\\\n";
    return padded("location.real = \"\"\"\n" + lines(long((most - 64) / piece.size()), [&](long) { return piece; }) + "1\"\"\"\n", most);
  });
  memory_row("multi-line literal string, 64 MiB", file, true, [&] {
    const std::string piece = std::string(69, 's') + "\n";
    return padded("x = '''\n" + lines(long((most - 64) / piece.size()), [&](long) { return piece; }) + "'''\n", most);
  });
  memory_row("65000 strings of 1000 bytes", file, true, [&] {
    const std::string s(1000, 's');
    return padded(lines(65000, [&](long i) { return "k" + std::to_string(i) + " = \"" + s + "\"\n"; }), most);
  });
  memory_row("comments, 64 MiB", file, true, [&] {
    return lines(long(most / 64), [](long) { return "#" + std::string(62, 'c') + "\n"; });
  });
  memory_row("one string of 64 MiB (refused)", file, true, [&] {
    return "x = \"" + std::string(most - 7, 's') + "\"\n";
  });
  // refused: one part too many, the 35 MB file of 65000 keys of 128 parts,
  // and a smaller one of those read without the pre-scan
  memory_row("dotted keys, one part too many", file, true, [&] {
    return key_parts(parts + 1, toml_max_key_parts - 1, [](long i, const std::string &t) { return "k" + std::to_string(i) + t + " = 1\n"; });
  });
  memory_row("65000 keys of 128 parts", file, true, [&] {
    return key_parts(65000L * (toml_max_key_parts - 1), toml_max_key_parts - 1, [](long i, const std::string &t) { return "k" + std::to_string(i) + t + " = 1\n"; });
  });
  memory_row("2048 keys of 128 parts", file, false, [&] {
    return key_parts(2048L * (toml_max_key_parts - 1), toml_max_key_parts - 1, [](long i, const std::string &t) { return "k" + std::to_string(i) + t + " = 1\n"; });
  });
  std::remove(file.c_str());
  rmdir(dir);
}

} // namespace

int main(int argc, char **argv)
{
  const bench_args args = bench_parse(argc, argv,
    "[largest array length]\n"
    "  parse time of the TOML library against one array's length, without and with\n"
    "  the readers' pre-scan (default 16384), then the parameter reader's peak memory\n"
    "  for the worst files the limits accept\n", 1);
  const long largest = std::atol(args.arg(0, "16384").c_str());
  std::printf("%-24s %8s %10s %10s %10s\n", "array", "elements", "bytes", "before s", "after s");
  for (long n = 1024; n <= largest; n *= 2)
  {
    row("one line, integers", n, one_line("1", n), true);
  }
  for (long n = 1024; n <= largest / 2; n *= 2)
  {
    row("one line, strings", n, one_line("\"a\"", n), true);
  }
  for (long n = 1024; n <= largest * 4; n *= 2)
  {
    const long m = n > toml_max_values - 2 ? toml_max_values - 2 : n;
    row("one a line, integers", m, one_a_line("1", m), true);
    if (m != n) break;
  }
  // beyond the limits: the pre-scan answers at once
  row("one line, integers", 100000, one_line("1", 100000), false);
  row("one line, strings", 100000, one_line("\"a\"", 100000), false);
  row("one line, integers", 1 << 22, one_line("1", 1 << 22), false);
  // the slowest accepted: values on long lines up to the line-work limit
  {
    const long values = 64;
    const std::string pad(std::size_t(toml_max_line_work / values) - 64, ' ');
    std::string t = "x = {";
    for (long i = 0; i < values - 2; ++i) t += (i ? "," : "") + std::string("k") + std::to_string(i) + "=1";
    row("inline table, long line", values, t + "}" + pad + "\n", true);
  }
  {
    std::string t;
    for (long i = 0; i < toml_max_values; ++i) t += "k" + std::to_string(i) + " = 1\n";
    row("keys, one a line", toml_max_values, t, true);
  }
  memory_table();
  return 0;
}
