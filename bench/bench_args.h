// The command line of a benchmark program: -h or --help prints the usage
// and exits 0; an unknown option, an option without its value or too many
// arguments print a message and exit 2. Arguments that do not start with
// '-' (and negative numbers) are positional; "--" ends the options.
#pragma once

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

struct bench_option
{
  const char *name; // with its dashes, "--repeat"
  bool takes_value;
};

struct bench_args
{
  std::vector<std::string> positional;
  std::map<std::string, std::string> given; // option name to value ("" for flags)

  bool has(const std::string &name) const { return given.count(name) != 0; }
  std::string value(const std::string &name, const std::string &otherwise) const
  {
    const auto i = given.find(name);
    return i == given.end() ? otherwise : i->second;
  }
  // positional argument k, or otherwise when it was not given
  std::string arg(std::size_t k, const std::string &otherwise) const
  {
    return k < positional.size() ? positional[k] : otherwise;
  }
};

// usage is printed as it stands, after "usage: <program> "
inline bench_args bench_parse(int argc, char **argv, const char *usage, std::size_t max_positional,
                              std::initializer_list<bench_option> options = {})
{
  const char *program = argc > 0 && argv[0] ? argv[0] : "bench";
  const auto refuse = [&](const std::string &why)
  {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", program, why.c_str(), program);
    std::exit(2);
  };
  bench_args r;
  bool options_end = false;
  for (int a = 1; a < argc; ++a)
  {
    const std::string s = argv[a];
    const bool number = s.size() > 1 && s[0] == '-' && (std::isdigit((unsigned char) s[1]) || s[1] == '.');
    if (options_end || s.size() < 2 || s[0] != '-' || number)
    {
      if (r.positional.size() >= max_positional)
      {
        refuse("unexpected argument '" + s + "'");
      }
      r.positional.push_back(s);
      continue;
    }
    if (s == "--")
    {
      options_end = true;
      continue;
    }
    if (s == "-h" || s == "--help")
    {
      std::printf("usage: %s %s", program, usage);
      std::exit(0);
    }
    const bench_option *found = nullptr;
    for (const bench_option &o : options)
    {
      if (s == o.name) found = &o;
    }
    if (! found)
    {
      refuse("unknown option '" + s + "'");
    }
    if (found->takes_value)
    {
      if (a + 1 >= argc)
      {
        refuse("option '" + s + "' needs a value");
      }
      r.given[s] = argv[++a];
    }
    else
    {
      r.given[s] = "";
    }
  }
  return r;
}
