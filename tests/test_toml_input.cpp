#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <toml.hpp>

#include "param.h"
#include "toml_input.h"
#include "wisdom.h"
#include "testutil.h"

namespace
{

std::string repeat(const std::string &s, int n)
{
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

// a key of n parts
std::string dotted(int n)
{
  // The key starts with one part and the loop adds the rest, so dotted(3) gives "a.a.a".
  std::string k = "a";
  for (int i = 1; i < n; ++i) k += ".a";
  return k;
}

// what the parser and a reader make of t: the document, a copy and the
// parameters merged from it
void parse_and_read(const std::string &t)
{
  std::istringstream in(t);
  const toml::value v = toml::parse(in, "test");
  const toml::value copy = v;
  param par;
  try { par.from_string(t); } catch (const std::exception &) {}
}

void *run_parse(void *text)
{
  parse_and_read(*static_cast<const std::string *>(text));
  return nullptr;
}

// parses t in a child process on a thread with a stack of the given size;
// true when it got through (a stack overflow kills the child)
bool parses_on_stack(const std::string &t, std::size_t stack)
{
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0)
  {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack);
    pthread_t thread;
    std::string text = t;
    if (pthread_create(&thread, &attr, run_parse, &text) != 0) _exit(2);
    pthread_join(thread, nullptr);
    _exit(0);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// n parts, each "a"
std::string parts(int n, const char *sep = ".")
{
  std::string k = "a";
  for (int i = 1; i < n; ++i) k += std::string(sep) + "a";
  return k;
}

// the parameter reader refuses text with the message why, and the record
// it reads into is left as it was
void expect_parameters_refuse(const std::string &text, const std::string &why)
{
  param par;
  const std::string before = par.to_string();
  try
  {
    par.from_string(text);
    ADD_FAILURE() << "accepted " << text.substr(0, 40);
  }
  catch (const toml_input_error &e)
  {
    EXPECT_EQ(std::string(e.what()), why);
  }
  EXPECT_EQ(par.to_string(), before);
}

} // namespace

TEST(TomlDepth, ValidTextsPassAndParse)
{
  param rich;
  rich.p.formula.per.resize(3);
  rich.p.formula.per[1].abs_x = true;
  rich.p.location.real = "-1." + repeat("1234567890", 20);
  // Brackets, a dot, both quotes, a hash and a backslash in one value: the written text passes
  // only if the check follows quoting and escapes.
  rich.p.render.filename = "a [[ { . ] } \" ' # \\ b";
  // Brackets and dots inside strings and comments must not count. The last two texts sit exactly
  // at the nesting and key limits, which are still allowed.
  const std::string texts[] = {
    rich.to_string(),
    "[bailout]\niterations = 5\n[image.size]\n\"a.b.c\" = 1\n",
    "x = \"[[[[[[ {{{{ a.b.c.d\"\ny = '[[[[ ]]]] {{'\n",
    "z = \"\"\"\n[[[[[[\n\"\"\"\nw = '''\n{{{{{{\n'''\n",
    "# [[[[[[[[[[[[[[[[ a.b.c.d.e.f\nv = [ # [[[[\n  [1, 2], [3, [4]],\n]\n",
    "t = { a.b = 1, c = { d = [ { e = 2 } ] } }\n",
    "f = 1.5\ng = 1979-05-27T07:32:00.999Z\n",
    "q = \"\\\"[[[\"\n",
    "x = " + repeat("[", toml_max_nesting) + repeat("]", toml_max_nesting) + "\n",
    dotted(toml_max_key_parts) + " = 1\n",
  };
  for (const std::string &t : texts)
  {
    EXPECT_EQ(toml_depth_problem(t), "") << t;
    std::istringstream in(t);
    EXPECT_NO_THROW(toml::parse(in, "test")) << t;
  }
}

TEST(TomlDepth, DeepTextsAreRefusedBeforeParsing)
{
  const int deep = 6000;
  struct { std::string text, why; } cases[] = {
    { "x = " + repeat("[", deep) + repeat("]", deep) + "\n", "nested" },
    { "x = " + repeat("[", toml_max_nesting + 1) + repeat("]", toml_max_nesting + 1) + "\n", "nested" },
    { "x = " + repeat("{a=", deep) + "1" + repeat("}", deep) + "\n", "nested" },
    { "x = [" + repeat("{a=[", deep) + "\n", "nested" },
    { dotted(100000) + " = 1\n", "dotted key" },
    { dotted(toml_max_key_parts + 1) + " = 1\n", "dotted key" },
    { "[" + dotted(100000) + "]\n", "dotted key" },
    { "[[" + dotted(100000) + "]]\n", "dotted key" },
    { "x = { " + dotted(100000) + " = 1 }\n", "dotted key" },
    { "x = { y = 1, " + dotted(100000) + " = 1 }\n", "dotted key" },
  };
  for (const auto &c : cases)
  {
    const std::string problem = toml_depth_problem(c.text);
    EXPECT_NE(problem.find(c.why), std::string::npos) << problem << " for " << c.text.substr(0, 40);
    // every reader refuses it with that reason instead of recursing
    expect_parameters_refuse(c.text, problem);
    EXPECT_THROW(toml_check_depth(c.text), std::ios_base::failure);
  }
}

TEST(TomlFile, RegularFilesOnly)
{
  const temp_dir dir("qx-toml-");
  ASSERT_FALSE(dir.path.empty());
  // Starting with some text shows that a missing file empties the string as well as returning
  // false.
  std::string text = "unchanged";
  EXPECT_FALSE(toml_read_file(dir / "missing.toml", text));
  EXPECT_EQ(text, "");
  write_file(dir / "ok.toml", "a = 1\n");
  EXPECT_TRUE(toml_read_file(dir / "ok.toml", text));
  EXPECT_EQ(text, "a = 1\n");
  // a pipe without a writer would block a plain open
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // a sparse file just above the limit: nothing of it is read
  const int fd = ::open((dir / "huge.toml").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // ftruncate sets the size without writing data, so the file takes up hardly any disk space.
  ASSERT_EQ(::ftruncate(fd, off_t(toml_max_file_size) + 1), 0);
  ::close(fd);
  struct { std::string path, why; } refused[] = {
    { dir.path, "is not a regular file" },
    { dir / "fifo", "is not a regular file" },
    { "/dev/zero", "is not a regular file" },
    { dir / "huge.toml", "is larger than 64 MiB" },
  };
  for (const auto &r : refused)
  {
    try
    {
      toml_read_file(r.path, text);
      ADD_FAILURE() << r.path;
    }
    catch (const toml_input_error &e)
    {
      EXPECT_EQ(std::string(e.what()), "'" + r.path + "' " + r.why);
    }
    // Before the first refusal text still held "a = 1" from the good file, so this shows that a
    // refusal clears it.
    EXPECT_EQ(text, "");
  }
  // exactly at the limit is read
  const int fd2 = ::open((dir / "limit.toml").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd2, 0);
  ASSERT_EQ(::ftruncate(fd2, off_t(toml_max_file_size)), 0);
  ::close(fd2);
  EXPECT_TRUE(toml_read_file(dir / "limit.toml", text));
  EXPECT_EQ(text.size(), toml_max_file_size);
}

// every kind of nesting counts towards one limit along the path: header
// parts, dotted key parts, arrays and inline tables
TEST(TomlDepth, NestingIsSummedAlongThePath)
{
  struct { std::string text; int depth; } cases[] = {
    // header parts and key parts
    { "[" + parts(100) + "]\n" + parts(28) + " = 1\n", 128 },
    { "[" + parts(100) + "]\n" + parts(29) + " = 1\n", 129 },
    // an array of tables adds its element
    { "[[" + parts(99) + "]]\n" + parts(28) + " = 1\n", 128 },
    { "[[" + parts(99) + "]]\n" + parts(29) + " = 1\n", 129 },
    // dotted keys inside inline tables, which count twice
    { parts(64) + " = { " + parts(63) + " = 1 }\n", 128 },
    { parts(64) + " = { b = 2, " + parts(64) + " = 1 }\n", 129 },
    // a key and arrays: the outer array is the key's value
    { parts(100) + " = " + repeat("[", 29) + repeat("]", 29) + "\n", 128 },
    { parts(100) + " = " + repeat("[", 30) + repeat("]", 30) + "\n", 129 },
    // a scalar in the deepest array
    { parts(100) + " = " + repeat("[", 28) + "1" + repeat("]", 28) + "\n", 128 },
    { parts(100) + " = " + repeat("[", 29) + "1" + repeat("]", 29) + "\n", 129 },
    // arrays of inline tables with dotted keys
    { "x = [ 1, { " + parts(125) + " = 1 } ]\n", 128 },
    { "x = [ 1, { " + parts(126) + " = 1 } ]\n", 129 },
  };
  for (const auto &c : cases)
  {
    const std::string problem = toml_depth_problem(c.text);
    if (c.depth <= toml_max_nesting)
    {
      EXPECT_EQ(problem, "") << c.text;
      std::istringstream in(c.text);
      EXPECT_NO_THROW(toml::parse(in, "test")) << c.text;
    }
    else
    {
      EXPECT_NE(problem.find("nested more than 128 deep"), std::string::npos) << problem << " for " << c.text;
      param par;
      EXPECT_THROW(par.from_string(c.text), toml_input_error) << c.text;
    }
  }
}

// the deepest documents that are accepted parse on a 1 MiB stack; before
// nesting was summed, 127 inline tables each opened by a 128-part key got
// through and overflowed the stack
TEST(TomlDepth, AcceptedDocumentsFitASmallStack)
{
  std::string inline_chain = "x = ";
  for (int i = 0; i < 127; ++i) inline_chain += parts(128) + " = { ";
  inline_chain += "y = 1" + repeat(" }", 127) + "\n";
  // each header part an array of tables: twice the levels as written
  std::string table_chain;
  for (int i = 1; i <= 126; ++i) table_chain += "[[" + parts(i) + "]]\nq = 1\n";
  struct { std::string text; bool accepted; } cases[] = {
    { inline_chain, false },
    { table_chain, true },
    { "x = " + repeat("[", toml_max_nesting) + repeat("]", toml_max_nesting) + "\n", true },
    { "x = " + repeat("{a = ", toml_max_nesting / 2 - 1) + "1" + repeat("}", toml_max_nesting / 2 - 1) + "\n", true },
    { "x = " + repeat("[{a = ", toml_max_nesting / 3 - 1) + "1" + repeat("}]", toml_max_nesting / 3 - 1) + "\n", true },
    { parts(toml_max_key_parts) + " = 1\n", true },
    { "[" + parts(toml_max_key_parts - 1) + "]\na = 1\n", true },
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(toml_depth_problem(c.text).empty(), c.accepted) << c.text.substr(0, 80);
    if (toml_depth_problem(c.text).empty())
    {
      EXPECT_TRUE(parses_on_stack(c.text, std::size_t(1) << 20)) << c.text.substr(0, 80);
    }
  }
}

// the parser scans the line of every value, so texts with too many values,
// or many values on long lines, are refused before parsing
TEST(TomlSize, TooManyValuesAreRefusedBeforeParsing)
{
  auto array = [](const std::string &element, long n, const std::string &after) {
    std::string t = "x = [";
    for (long i = 0; i < n; ++i) t += element + ",";
    return t + "]" + after + "\n";
  };
  std::string keys;
  for (long i = 0; i < toml_max_values + 1; ++i) keys += "k" + std::to_string(i) + " = 1\n";
  std::string inline_table = "x = {";
  for (int i = 0; i < 20000; ++i) inline_table += (i ? "," : "") + std::string("k") + std::to_string(i) + "=1";
  inline_table += "}\n";
  const std::string values = "more than 65536 values";
  const std::string lines = "long lines holding many values (values times length beyond 67108864)";
  struct { std::string text, why; } cases[] = {
    // about 400 KB in one array of strings
    { array("\"a\"", 100000, ""), values },
    { array("1", toml_max_values + 1, ""), values },
    { array("1", toml_max_values, ""), values },
    { keys, values },
    // few values on a long line
    { array("1", 2000, " # " + std::string(1 << 20, 'c')), lines },
    { "x = [\"" + std::string(1 << 20, 's') + "\"" + repeat(", 1", 100) + "]\n", lines },
    { inline_table, lines },
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(toml_depth_problem(c.text), c.why) << c.text.substr(0, 40);
    expect_parameters_refuse(c.text, c.why);
    std::istringstream in(c.text);
    wisdom w;
    EXPECT_THROW(in >> w, toml_input_error);
  }
}

// the parser holds several copies of a line while it reads the line's
// values: a string of 64 MiB on one line took 740 MiB, so lines are bounded
// (the writer wraps long texts in short lines)
TEST(TomlSize, LongLinesAreRefusedBeforeParsing)
{
  const std::string why = "a line longer than 16777216 bytes";
  const std::size_t most = toml_max_line_length;
  struct { std::string text, why; } cases[] = {
    // the longest line, as a string, a comment and a key; the last line
    // without its newline
    { "x = \"" + std::string(most - 6, 's') + "\"\n", "" },
    { "x = 1\n#" + std::string(most - 1, 'c') + "\n", "" },
    { "x = 1\n\"" + std::string(most - 6, 'k') + "\" = 1", "" },
    // one byte more
    { "x = \"" + std::string(most - 5, 's') + "\"\n", why },
    { "x = 1\n#" + std::string(most, 'c') + "\n", why },
    { "x = 1\n\"" + std::string(most - 5, 'k') + "\" = 1", why },
    // inside a multi-line string
    { "x = \"\"\"\n" + std::string(most + 1, 's') + "\n\"\"\"\n", why },
    { "x = \'\'\'\n" + std::string(most, 's') + "\n\'\'\'\n", "" },
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(toml_depth_problem(c.text), c.why) << c.text.substr(0, 40);
    if (! c.why.empty()) expect_parameters_refuse(c.text, c.why);
  }
  // the program's own files keep their lines short
  param par;
  par.p.location.real = "-1." + repeat("1234567890", 2000000);
  EXPECT_EQ(toml_depth_problem(par.to_string()), "");
}

// the parser builds a table for every part of a key beyond its first (about
// 700 bytes each): 65000 keys of 128 parts took 5.6 GB, so those parts are
// summed over the text, dotted keys and table headers alike
TEST(TomlSize, TooManyKeyPartsAreRefusedBeforeParsing)
{
  // lines whose parts beyond the first sum to total, each line from
  // line(i, extra) with extra at most most
  auto lines = [](long total, int most, std::string (*line)(long, int)) {
    std::string t;
    for (long i = 0; total > 0; ++i)
    {
      const int extra = int(std::min<long>(most, total));
      t += line(i, extra);
      total -= extra;
    }
    return t;
  };
  struct { const char *what; int most; std::string (*line)(long, int); } kinds[] = {
    { "dotted keys", toml_max_key_parts - 1,
      [](long i, int e) { return "k" + std::to_string(i) + repeat(".a", e) + " = 1\n"; } },
    { "table headers", toml_max_key_parts - 1,
      [](long i, int e) { return "[h" + std::to_string(i) + repeat(".a", e) + "]\n"; } },
    // the element of an array of tables nests one deeper
    { "array of tables headers", toml_max_key_parts - 2,
      [](long i, int e) { return "[[h" + std::to_string(i) + repeat(".a", e) + "]]\n"; } },
    // inside an inline table the key starts two levels deeper
    { "inline tables", toml_max_key_parts - 3,
      [](long i, int e) { return "t" + std::to_string(i) + " = { k" + repeat(".a", e) + " = 1 }\n"; } },
  };
  const std::string why = "more than 65536 key parts (parts of dotted keys and table headers beyond their first)";
  for (const auto &k : kinds)
  {
    const std::string limit = lines(toml_max_extra_key_parts, k.most, k.line);
    EXPECT_EQ(toml_depth_problem(limit), "") << k.what;
    param par;
    EXPECT_NO_THROW(par.from_string(limit)) << k.what;
    // one part more, and many lines of keys of the most parts
    const std::string refused[] = {
      lines(toml_max_extra_key_parts + 1, k.most, k.line),
      lines(4000L * k.most, k.most, k.line),
    };
    for (const std::string &t : refused)
    {
      EXPECT_EQ(toml_depth_problem(t), why) << k.what;
      expect_parameters_refuse(t, why);
      std::istringstream in(t);
      wisdom w;
      EXPECT_THROW(in >> w, toml_input_error) << k.what;
    }
  }
  // dots in quoted keys, numbers, strings and comments are no key parts,
  // even with the parts of dotted keys at the limit
  std::string others;
  for (int i = 0; i < 1000; ++i)
  {
    const std::string n = std::to_string(i);
    others += "\"q" + n + ".a.a\" = 1.5\n" + "s" + n + " = [\"a.b\", 1979-05-27T07:32:00.5Z] # a.b.c\n";
  }
  const std::string t = lines(toml_max_extra_key_parts, kinds[0].most, kinds[0].line) + others;
  EXPECT_EQ(toml_depth_problem(t), "");
  param par;
  EXPECT_NO_THROW(par.from_string(t));
}

// the largest files the program writes itself are far within the limits
TEST(TomlSize, LargestRealFilesAreAccepted)
{
  // a wisdom of 1024 devices, each able to render every type
  wisdom w;
  const char *types[] = { "float", "double", "long double", "floatexp", "softfloat" };
  for (int d = 0; d < 1024; ++d)
  {
    w.hardware["opencl"].push_back(whardware{ "device " + std::to_string(d), d / 16, d % 16 });
  }
  for (const char *t : types)
  {
    wtype ty{ 24, 8, {} };
    for (int d = 0; d < 1024; ++d) ty.device.push_back(wdevice{ d / 16, d % 16, 1000.5 + d });
    w.type[t] = ty;
  }
  std::ostringstream out;
  out << w;
  EXPECT_EQ(toml_depth_problem(out.str()), "");
  std::istringstream in(out.str());
  wisdom back;
  in >> back;
  std::ostringstream again;
  again << back;
  EXPECT_EQ(again.str(), out.str());

  // 64 formula phases and coordinates of a million digits
  param par;
  par.p.formula.per.resize(64);
  for (int i = 0; i < 64; ++i)
  {
    par.p.formula.per[std::size_t(i)].power = 2 + i % 7;
    par.p.formula.per[std::size_t(i)].abs_x = i % 2;
    par.p.formula.per[std::size_t(i)].neg_y = i % 3 == 0;
  }
  par.p.location.real = "-1." + repeat("1234567890", 100000);
  par.p.location.imag = "0." + repeat("9876543210", 100000);
  const std::string text = par.to_string();
  EXPECT_EQ(toml_depth_problem(text), "");
  param read;
  read.from_string(text);
  EXPECT_EQ(read.to_string(), text);

  // a long array one element a line, and values short of the limit
  std::string column = "x = [\n";
  for (long i = 0; i < toml_max_values - 2; ++i) column += "  1,\n";
  column += "]\n";
  EXPECT_EQ(toml_depth_problem(column), "");
  std::istringstream c(column);
  EXPECT_EQ(toml::find(toml::parse(c, "test"), "x").as_array().size(), std::size_t(toml_max_values - 2));
}
