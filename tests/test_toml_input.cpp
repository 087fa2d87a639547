/*
 * Tests the limits on TOML input: bracket nesting, the number of parts in a dotted key, and the
 * kind and size of files read. Texts within the limits must pass the check and also parse, so the
 * check is held to accepting valid input. Texts beyond them must be refused with the same reason
 * by toml_depth_problem and by param::from_string, before the parser can recurse. The file test
 * builds its awkward cases, such as a pipe and sparse files, in a temporary directory.
 */
#include <gtest/gtest.h>

#include <string>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml.hpp>

#include "param.h"
#include "toml_input.h"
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
  // Besides very deep texts there are cases just one above each limit. One text leaves its
  // brackets open, so the refusal must come from counting, not from finding a match.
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
    param par;
    const std::string before = par.to_string();
    try
    {
      par.from_string(c.text);
      ADD_FAILURE() << "accepted " << c.text.substr(0, 40);
    }
    catch (const toml_input_error &e)
    {
      EXPECT_EQ(std::string(e.what()), problem);
    }
    // A refused text must leave the object as it was, with no partly applied settings.
    EXPECT_EQ(par.to_string(), before);
    // The error can be caught as std::ios_base::failure, so handlers for stream errors receive it
    // too.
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
