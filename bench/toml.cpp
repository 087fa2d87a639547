// TOML input benchmark: parse time of the TOML library against the length
// of one array, without the pre-scan of the readers ("before") and with it
// ("after": refused at once beyond the limits), and the slowest texts the
// pre-scan still accepts.
//
//   bench_toml [largest array length]   (default 16384)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <toml.hpp>

#include "bench_args.h"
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

} // namespace

int main(int argc, char **argv)
{
  const bench_args args = bench_parse(argc, argv,
    "[largest array length]\n"
    "  parse time of the TOML library against one array's length, without and with\n"
    "  the readers' pre-scan (default 16384)\n", 1);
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
  return 0;
}
