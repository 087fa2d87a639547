// The benchmark programs' command lines: --help prints the usage and exits
// 0, an unknown option or a malformed command line is refused with exit 2;
// neither runs a benchmark.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>

#include "testutil.h"

namespace
{

struct bench_case
{
  const char *program;
  const char *args;
  int status;
  // the whole standard output ("usage: <program> " + usage), or for a
  // refusal the whole standard error after "<program>: "
  const char *text;
};

const bench_case cases[] = {
  { "bench_render", "--help", 0, "[size] [tile] [filter] [threads] [options]\n" },
  { "bench_batch", "--help", 0, "[parameter file]\n" },
  { "bench_opencl", "--help", 0, "[size] [platform] [device]\n" },
  { "bench_gui", "-h", 0, "[parameter file]\n" },
  { "bench_display", "--help", 0, "[--check]\n" },
  { "bench_numbers", "--help", 0, "[seconds per kernel] [filter]\n" },
  { "bench_wisdom", "--help", 0, "[options]\n" },
  { "bench_toml", "--help", 0, "[largest array length]\n" },
  { "bench_render", "--bogus", 2, "unknown option '--bogus'" },
  { "bench_batch", "--bogus", 2, "unknown option '--bogus'" },
  { "bench_opencl", "--bogus", 2, "unknown option '--bogus'" },
  { "bench_gui", "--bogus", 2, "unknown option '--bogus'" },
  { "bench_display", "--bogus", 2, "unknown option '--bogus'" },
  { "bench_numbers", "--bogus", 2, "unknown option '--bogus'" },
  { "bench_wisdom", "--bogus", 2, "unknown option '--bogus'" },
  { "bench_toml", "--bogus", 2, "unknown option '--bogus'" },
  { "bench_wisdom", "-w", 2, "option '-w' needs a value" },
  // an option of another program, a missing value, one argument too many
  { "bench_numbers", "--check", 2, "unknown option '--check'" },
  { "bench_render", "512 32 seahorse 4 --repeat", 2, "option '--repeat' needs a value" },
  { "bench_display", "--check extra", 2, "unexpected argument 'extra'" },
  { "bench_batch", "a.toml b.toml", 2, "unexpected argument 'b.toml'" },
  // the help wins wherever it stands, before anything runs
  { "bench_render", "64 --scaling --help", 0, "[size] [tile] [filter] [threads] [options]\n" },
};

} // namespace

TEST(bench, help_and_refused_command_lines)
{
  const temp_dir scratch("qx-bench-");
  ASSERT_FALSE(scratch.path.empty());
  for (const bench_case &c : cases)
  {
    const std::string program = std::string(QX_BENCH_DIR) + "/" + c.program;
    const std::string err = scratch / "err.txt";
    int status = 0;
    const std::string out = run_command("cd " + shell_quote(scratch.path) + " && " + shell_quote(program) + " " +
                                        c.args + " 2>" + shell_quote(err), &status);
    const std::string what = std::string(c.program) + " " + c.args;
    ASSERT_TRUE(WIFEXITED(status)) << what;
    EXPECT_EQ(WEXITSTATUS(status), c.status) << what;
    if (c.status == 0)
    {
      const std::string head = "usage: " + program + " " + c.text;
      EXPECT_EQ(out.compare(0, head.size(), head), 0) << what << ":\n" << out;
      EXPECT_EQ(read_file(err), "") << what;
    }
    else
    {
      EXPECT_EQ(out, "") << what;
      EXPECT_EQ(read_file(err), program + ": " + c.text + " (see " + program + " --help)\n") << what;
    }
  }
  // nothing was written by a benchmark
  EXPECT_EQ(scratch.entries(), std::vector<std::string>{ "err.txt" });
}
