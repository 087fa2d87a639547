// End-to-end tests of the command line: the built program runs in a fresh
// directory with its own HOME and XDG_DATA_HOME.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <SDL.h>

#include "testutil.h"
#include "version.h"

namespace
{

// What one run of the program leaves behind: the exit status and the full text of both output
// streams, read back from files once the process has ended.
struct result
{
  // Stays -1 when the command did not end by a normal exit, so a crash cannot match the 0 or 1
  // that the tests expect.
  int code = -1;
  std::string out;
  std::string err;
};

// one scratch directory per test, with its own preferences directory
class cli : public ::testing::Test
{
protected:
  std::string dir;
  // The program's default persistence and wisdom files are expected here. SetUp does not create
  // the directory, which lets help_and_version check that the program does. The trailing slash
  // lets a file name be appended as it stands.
  std::string prefs; // the preferences directory, with a trailing slash

  // GoogleTest builds a new fixture for each TEST_F, so tests share no files. A failed ASSERT here
  // skips the test body, but TearDown still runs.
  void SetUp() override
  {
    dir = make_temp_dir("qx-cli-");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(mkdir((dir + "/home").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/data").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/work").c_str(), 0700), 0);
    prefs = dir + "/data/quellorax/quellorax-3/";
  }

  void TearDown() override
  {
    // The path is empty when the directory could not be made, and TearDown runs even then. Without
    // the check remove_tree would be given an empty path.
    if (! dir.empty()) remove_tree(dir);
  }

  // The run's working directory: an image with a relative stem such as "good" appears as
  // work("good.exr").
  std::string work(const std::string &name) const { return dir + "/work/" + name; }

  // a prefix to the program, such as a time limit
  std::string limit;

  // without_home: neither HOME nor XDG_DATA_HOME is set
  result run(const std::vector<std::string> &args, bool without_home = false)
  {
    // The shell enters the work directory first, so relative output lands there. env changes only
    // the variables named; the rest is inherited, which is how a test's own setenv (DISPLAY,
    // SDL_VIDEODRIVER) reaches the program. LC_ALL=C keeps system messages such as "File exists"
    // in the wording the tests compare. limit goes in unquoted because it is a command with
    // arguments, and it has to end in a space.
    std::string cmd = "cd " + shell_quote(dir + "/work") + " && env -u XDG_CONFIG_HOME "
      + (without_home ? std::string("-u HOME -u XDG_DATA_HOME") : "HOME=" + shell_quote(dir + "/home") + " XDG_DATA_HOME=" + shell_quote(dir + "/data"))
      + " LC_ALL=C " + limit + shell_quote(QX_EXE);
    // Quoting each argument keeps an empty one, such as the "" after -p, as an argument of its own
    // instead of letting it vanish.
    for (const auto &a : args) cmd += " " + shell_quote(a);
    // Each run truncates the same two files, so the output must be read before the next run. Input
    // from /dev/null gives the program end of file at once instead of the terminal.
    cmd += " >" + shell_quote(dir + "/stdout") + " 2>" + shell_quote(dir + "/stderr") + " </dev/null";
    result r;
    // std::system returns a wait status, not the exit code. Only after WIFEXITED holds does
    // WEXITSTATUS give the code.
    const int status = std::system(cmd.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read_file(dir + "/stdout");
    r.err = read_file(dir + "/stderr");
    return r;
  }

  // a parameter file for a fast render
  std::string small(const std::string &name, const std::string &extra = "")
  {
    const std::string path = work(name);
    // The 32 by 18 image and the 100 iterations keep a render short. extra follows these dotted
    // top-level keys, so it can add more of them and can also open a table such as [[formula]].
    write_file(path, "image.width = 32\nimage.height = 18\nbailout.iterations = 100\n" + extra);
    return path;
  }
};

// The path exactly as run() passes it to the shell. The program starts its messages with the name
// it was called by, so expected texts are built from this.
const char *P = QX_EXE;

// Builds the complete expected help text. It is compared for equality, so a changed word or space
// in the program's help must be changed here too. An empty prefs gives the bare names
// persistence.qx.toml and wisdom.toml, the form expected when no home is set.
std::string usage(const std::string &program, const std::string &prefs)
{
  return "usage:\n  " + program + " [mode] [flags ...] [inputfile [inputfile ...]]\nmodes of operation:\n"
    "  -h, --help                print this message and exit\n"
    "  -V, --version             print version information and exit\n"
    "  -i, --interactive         interactive graphical user interface\n"
    "  -b, --batch               command line batch processing\n"
    "  -W, --generate-wisdom     generate initial hardware configuration\n"
    "  -B, --benchmark-wisdom    benchmark hardware for optimal efficiency\n"
    "  -S, --export-source       export this program's source code\n"
    "    default location: quellorax-3-1.2.7z\n"
    "flags:\n"
    "  -v, --verbose             increase verbosity\n"
    "  -q, --quiet               decrease verbosity\n"
    "  -p, --persistence file    path to persist state\n"
    "    default location: " + prefs + "persistence.qx.toml\n"
    "  -P, --no-persistence      don't persist state\n"
    "  -w, --wisdom file         path to wisdom\n"
    "    default location: " + prefs + "wisdom.toml\n"
    "input files are merged in command line order\n";
}

// the last progress line of a batch run, which is printed after the thread ended
std::string final_line(const std::string &err)
{
  // Progress lines overwrite each other with a lone '\r'; only the last ends in "\r\n". The text
  // starts after whichever comes later, the previous '\r' or the previous '\n'. For "warn\nA \rB
  // \r\n", cr is 10, start 7 and nl 4, so from is 8 and four characters, "B \r\n", are returned.
  // Without any "\r\n" the result is empty and cannot equal done_line.
  const auto cr = err.rfind("\r\n");
  if (cr == std::string::npos) return "";
  const auto start = err.rfind('\r', cr - 1);
  const auto nl = err.rfind('\n', cr - 1);
  std::size_t from = 0;
  if (start != std::string::npos) from = start + 1;
  if (nl != std::string::npos && nl + 1 > from) from = nl + 1;
  return err.substr(from, cr + 2 - from);
}

// The frame figure does not count the frame just rendered: a single image ends at 0%, and the last
// of two frames in zoom_out_sequence_files ends at 50%.
const std::string done_line = "Frame[  0%] Ref[100%] BLA[100%] Tile[100%] \r\n";

} // namespace

TEST_F(cli, help_and_version)
{
  const std::string text = usage(P, prefs);
  // "--he" checks that an unambiguous abbreviation of a long option is accepted.
  for (const char *flag : { "-h", "--help", "--he" })
  {
    // The paths given with -w and -p must not show up in the help: the text goes on naming the
    // default locations.
    result r = run({ flag, "-w", "/elsewhere/w.toml", "-p", "/elsewhere/p.toml" });
    EXPECT_EQ(r.code, 0) << flag;
    EXPECT_EQ(r.out, text) << flag;
    EXPECT_EQ(r.err, "") << flag;
  }
  for (const char *flag : { "-V", "--version" })
  {
    result r = run({ flag });
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, version());
    EXPECT_EQ(r.err, "");
  }
  // the preferences directory is created
  EXPECT_TRUE(file_exists(prefs));
}

TEST_F(cli, more_than_one_mode)
{
  // Short, long and bundled spellings are mixed; "-bV" is two modes in one argument. Only
  // different modes clash: the batch test below gives -b twice and succeeds.
  const std::vector<std::vector<std::string>> cases =
  {
    { "-h", "-V" }, { "-b", "-i" }, { "-b", "-S" }, { "-W", "-B" }, { "--batch", "--help" }, { "-bV" },
  };
  for (const auto &args : cases)
  {
    result r = run(args);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string(P) + ": error: exactly one mode of operation must be specified\n");
  }
  // The "-b -S" pair would have left this archive if the export had run before the modes were
  // checked.
  EXPECT_FALSE(file_exists(work("quellorax-3-1.2.7z")));
}

// the interactive mode (the default) without a usable display: a clear
// error and exit status 1
TEST_F(cli, interactive_mode_without_a_display)
{
  const std::string p = P;
  const char *display = std::getenv("DISPLAY");
  // The value is copied because the pointer from getenv may no longer be valid once the
  // environment is changed. The changes are made in the test process itself and passed on to each
  // run.
  const std::string saved = display ? display : "";
  unsetenv("DISPLAY");
  unsetenv("WAYLAND_DISPLAY");
  // the dummy driver starts but makes no OpenGL window; an SDL built
  // without it fails to start with it
  bool have_dummy = false;
  // The list names the drivers built into SDL and can be read without SDL_Init. It decides which
  // message the "dummy" case expects.
  for (int i = 0; i < SDL_GetNumVideoDrivers(); ++i)
  {
    have_dummy = have_dummy || std::string(SDL_GetVideoDriver(i)) == "dummy";
  }
  // With x11 and no DISPLAY, SDL_Init itself fails. The dummy driver gets past that and fails one
  // step later, at the window, so a different call is named.
  struct { const char *driver; std::vector<std::string> args; std::string err; } cases[] =
  {
    { "x11", {}, p + ": SDL_Init: " },
    { "x11", { "-i", "-P" }, p + ": SDL_Init: " },
    { "dummy", { "-P" }, have_dummy ? "SDL_CreateWindow: " : p + ": SDL_Init: " },
  };
  for (const auto &c : cases)
  {
    if (std::string(c.driver) == "dummy" && ! have_dummy)
    {
      std::printf("note: this SDL has no dummy video driver, so a window that cannot be made is not tested\n");
    }
    setenv("SDL_VIDEODRIVER", c.driver, 1);
    result r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.driver;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // A failed start must not leave a state file. The first case is the telling one, as it runs
    // without -P and so has persistence turned on.
    EXPECT_FALSE(file_exists(prefs + "persistence.qx.toml"));
  }
  unsetenv("SDL_VIDEODRIVER");
  // without a driver asked for, SDL would fall back to one without a
  // display and the program would run invisibly, never ending. No X
  // server can hold the display: its TCP port, 6000 + 59536 in 16 bits,
  // is 0, on which nothing listens, and the numeric host needs no name
  // lookup. No Wayland display either: the runtime directory holds none.
  limit = "timeout 60 ";
  const char *runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved_runtime = runtime ? runtime : "";
  // A directory without any Wayland socket, so that SDL cannot find a compositor there either. The
  // old value was copied above, before this replaces it.
  setenv("XDG_RUNTIME_DIR", (dir + "/home").c_str(), 1);
  struct { const char *display; std::string cause; } fallbacks[] =
  {
    { nullptr, "DISPLAY is not set" },
    { "127.0.0.1:59536", "the display '127.0.0.1:59536' cannot be opened" },
  };
  for (const auto &f : fallbacks)
  {
    if (f.display) setenv("DISPLAY", f.display, 1); else unsetenv("DISPLAY");
    result r = run({ "-P" });
    // Had the program kept running, timeout would have ended it with status 124, so this check
    // fails instead of the test hanging.
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(p + ": SDL_Init: no display to show the window on: " + f.cause), std::string::npos) << r.err;
  }
  limit = "";
  // A variable that was unset before is unset again, not set to an empty text, which is a
  // different state for programs that look at it.
  if (display) setenv("DISPLAY", saved.c_str(), 1); else unsetenv("DISPLAY");
  if (runtime) setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1); else unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(cli, export_source_never_overwrites)
{
  result r = run({ "-S" });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "writing 'quellorax-3-1.2.7z'... ok\n");
  EXPECT_EQ(r.out, "");
  // The archive is kept in memory so that the last line can show that the refused second export
  // left every byte alone.
  const std::string first = read_file(work("quellorax-3-1.2.7z"));
  EXPECT_EQ(first.substr(0, 6), std::string("7z\xBC\xAF\x27\x1C", 6));
  r = run({ "--export-source" });
  EXPECT_EQ(r.code, 1);
  // The "writing" text comes before the outcome, so a failure finishes the same line with FAILED
  // and only then gives the reason on a line of its own.
  EXPECT_EQ(r.err, "writing 'quellorax-3-1.2.7z'... FAILED\n" + std::string(P) + ": error: quellorax-3-1.2.7z: File exists\n");
  EXPECT_EQ(read_file(work("quellorax-3-1.2.7z")), first);
}

TEST_F(cli, batch_default_wisdom_and_persistence_messages)
{
  const std::string p = P;
  const std::string in = small("in.toml");
  const std::string warn = p + ": warning: generate/benchmark wisdom for optimal results\n" + p + ": warning: using default values\n";
  // missing wisdom, default (missing) persistence: every notice at verbosity 1
  result r = run({ "-b", in });
  EXPECT_EQ(r.code, 0) << r.err;
  // The notice about the wisdom file goes to standard output, while the warnings about default
  // values, the persistence notice and the progress go to standard error. The tests check the two
  // streams separately for that reason.
  EXPECT_EQ(r.out, p + ": warning: could not load wisdom " + prefs + "wisdom.toml\n");
  EXPECT_EQ(r.err.substr(0, warn.size()), warn);
  // warn is part of the searched text to fix the order: the persistence notice follows directly
  // after the two warnings. It says "loaded" even though no such file exists yet.
  EXPECT_NE(r.err.find(warn + "loaded persistence " + prefs + "persistence.qx.toml\n"), std::string::npos) << r.err;
  EXPECT_EQ(final_line(r.err), done_line) << r.err;
  EXPECT_TRUE(file_exists(work("quellorax-3.exr")));

  // quiet: no wisdom notice, no progress, but both default-wisdom warnings
  r = run({ "-q", "-b", "-b", in });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, warn);

  // -v -q -q is verbosity 0 as well
  r = run({ "-v", "-q", "-q", "--batch", in });
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, warn);
}

// a reference orbit that escaped before its limit is done: the last line
// shows it complete
TEST_F(cli, early_ending_reference_shows_as_done)
{
  // small() sets the limit to 100 iterations. These orbits stop before it, so a percentage taken
  // against the limit alone would stay below 100.
  for (const char *extra : { "location.real = \"1\"\n", "location.real = \"-1.8\"\nlocation.imag = \"0.1\"\nlocation.zoom = \"1e6\"\n" })
  {
    result r = run({ "-P", "-b", small("esc.toml", extra) });
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(final_line(r.err), done_line) << extra << r.err;
  }
}

TEST_F(cli, persistence_paths)
{
  const std::string p = P;
  const std::string in = small("in.toml");
  const std::string mine = work("mine.toml");
  write_file(mine, "image.width = 30\n");
  // The last of -p and -P wins: "-p mine -P" loads nothing, while "-P -p mine" loads mine. An
  // empty path after -p means the default location. An empty notice marks the cases in which
  // persistence must not be mentioned at all.
  struct { std::vector<std::string> args; std::string notice; } cases[] =
  {
    { { "-p", "" }, "loaded persistence " + prefs + "persistence.qx.toml\n" },
    { { "-p", mine }, "loaded persistence " + mine + "\n" },
    { { "--persistence=" + mine }, "loaded persistence " + mine + "\n" },
    { { "-p", mine, "-P" }, "" },
    { { "-P", "-p", mine }, "loaded persistence " + mine + "\n" },
    { { "--no-persistence" }, "" },
  };
  for (const auto &c : cases)
  {
    std::vector<std::string> args = c.args;
    args.push_back("-b");
    args.push_back(in);
    result r = run(args);
    EXPECT_EQ(r.code, 0);
    if (c.notice.empty())
    {
      EXPECT_EQ(r.err.find("persistence"), std::string::npos) << r.err;
    }
    else
    {
      EXPECT_NE(r.err.find(c.notice), std::string::npos) << r.err;
    }
  }

  // a persistence file that does not parse only warns, and its values are not used
  write_file(mine, "image.width = = 3\n");
  result r = run({ "-p", mine, "-b", in });
  EXPECT_EQ(r.code, 0);
  // The message is matched letter by letter, including the spelling "persistnce", so the text here
  // and in the program have to change together.
  EXPECT_NE(r.err.find(p + ": warning: failed to load persistnce " + mine + "\n"), std::string::npos) << r.err;
  // With -q the warning disappears as well, unlike the two warnings about default wisdom values,
  // which stay.
  r = run({ "-q", "-p", mine, "-b", in });
  EXPECT_EQ(r.err.find("persistnce"), std::string::npos);
}

TEST_F(cli, persistence_and_input_files_merge_in_order)
{
  // the persistence file sets the stem, the first input file the size, the second the stem again
  const std::string pers = work("pers.toml");
  // The width of 4000 is there to be replaced by the 32 from a.toml, which is merged later.
  write_file(pers, "render.filename = \"from-persistence\"\nimage.width = 4000\n");
  const std::string a = small("a.toml");
  const std::string b = work("b.toml");
  write_file(b, "render.filename = \"from-b\"\n");
  result r = run({ "-q", "-p", pers, "-b", a, b });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(file_exists(work("from-b.exr")));
  // This must be checked before the second run, which creates that very file: without b.toml
  // nothing replaces the stem from the persistence file, since a.toml sets none.
  EXPECT_FALSE(file_exists(work("from-persistence.exr")));
  r = run({ "-q", "-p", pers, "-b", a });
  EXPECT_TRUE(file_exists(work("from-persistence.exr")));
}

TEST_F(cli, bad_input_files)
{
  const std::string p = P;
  const std::string good = small("good.toml", "render.filename = \"good\"\n");
  const std::string broken = work("broken.toml");
  write_file(broken, "image.width = [\n");
  const std::string missing = work("missing.toml");
  // a syntax error: the TOML library's located message follows the error
  const std::string located = "[error] toml::parse_array: value having invalid format appeared in an array\n"
                              " --> unknown file\n";
  // The faulty file stands both before and after a good one, to show that one bad file stops the
  // whole run. "--" ends the options, so what follows is taken as a file name.
  struct { std::vector<std::string> args; std::string named, cause; } cases[] =
  {
    { { "-b", good, broken }, broken, located },
    { { "-b", broken, good }, broken, located },
    { { "-b", good, missing }, missing, p + ": error: No such file or directory\n" },
    { { "-b", "--", missing }, missing, p + ": error: No such file or directory\n" },
    { { "-b", dir }, dir, p + ": error: Is a directory\n" },
  };
  for (const auto &c : cases)
  {
    result r = run(c.args);
    EXPECT_EQ(r.code, 1) << c.named;
    const std::string msg = p + ": error: could not load parameter file '" + c.named + "'\n";
    const std::size_t at = r.err.find(msg);
    // The checks below count from this position, so the test has to stop here if the message is
    // absent.
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.substr(at + msg.size(), c.cause.size()), c.cause) << r.err;
    if (c.named == broken)
    {
      // The parser's message goes on past the compared part with an excerpt of the offending line,
      // so this is searched for from the error onwards.
      EXPECT_NE(r.err.find(" 1 | image.width = [\n", at), std::string::npos) << r.err;
    }
    else
    {
      // For a system error the cause is the last thing printed, so message and cause together must
      // reach exactly to the end of the output.
      EXPECT_EQ(at + msg.size() + c.cause.size(), r.err.size()) << r.err;
    }
    // "Tile[" occurs in every progress line; its absence shows that the run ended before any
    // rendering. The tests below use the same sign.
    EXPECT_EQ(r.err.find("Tile["), std::string::npos);
    EXPECT_FALSE(file_exists(work("good.exr")));
  }
}

TEST_F(cli, wisdom_file)
{
  const std::string p = P;
  const std::string in = small("in.toml");
  const std::string w = work("w.toml");
  // a wisdom that offers float only: enough for zoom 1
  const std::string floats_only =
    "[hardware]\ncpu0 = [ { name = \"cpu0\", platform = -1, device = 0 } ]\n"
    "[type.float]\nmantissa = 24\nexponent = 8\ndevice = [ { platform = -1, device = 0, speed = 1.0 } ]\n";
  write_file(w, floats_only);
  result r = run({ "-P", "-w", w, "-b", in });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "loaded wisdom " + w + "\n");
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;

  // too deep for float: nothing suits, which is an error
  const std::string deep = work("deep.toml");
  // An 8-bit exponent reaches to about 3.4e38, so a zoom of 1e60 is far outside float, the one
  // type this wisdom offers.
  write_file(deep, "image.width = 32\nimage.height = 18\nlocation.zoom = \"1e60\"\nlocation.real = \"-1.5\"\nrender.filename = \"deep\"\n");
  r = run({ "-P", "-q", "-w", w, "-b", deep });
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(p + ": error: no number type in the wisdom suits 'deep.exr'\n"), std::string::npos) << r.err;
  EXPECT_FALSE(file_exists(work("deep.exr")));

  // a wisdom that does not parse falls back to the defaults, after the
  // parser's located message
  write_file(w, "[hardware\n");
  r = run({ "-P", "-w", w, "-b", in });
  EXPECT_EQ(r.code, 0);
  const std::string warning = p + ": warning: could not load wisdom " + w + "\n";
  EXPECT_EQ(r.out.substr(0, warning.size()), warning);
  // The search starts behind the warning, which proves that the parser's excerpt follows it on the
  // same stream.
  EXPECT_NE(r.out.find("\n 1 | [hardware\n", warning.size()), std::string::npos) << r.out;
  EXPECT_NE(r.err.find(p + ": warning: using default values\n"), std::string::npos);

  // -w with an empty text is the default path
  r = run({ "-P", "-w", "", "-b", in });
  EXPECT_EQ(r.out, p + ": warning: could not load wisdom " + prefs + "wisdom.toml\n");
}

TEST_F(cli, bad_records_are_refused)
{
  const std::string p = P;
  // The sequence cases depend on keys left out as well as on those given: a factor of 0.5 is
  // refused here without a frame count, yet accepted below with render.frame_count = 1.
  const char *cases[] =
  {
    "image.width = 0\n", "image.height = -1\n", "image.subsampling = 0\n",
    "opencl.tile_width = 0\n", "opencl.tile_height = -5\n",
    "image.subsampling = 40\n", "image.width = 8\nimage.subsampling = 9\n",
    "render.zoom_out_sequence = true\nrender.start_frame = -1\n",
    "render.zoom_out_sequence = true\nrender.zoom_out_factor = 1.0\n",
    "render.zoom_out_sequence = true\nrender.zoom_out_factor = 0.5\n",
    "render.zoom_out_sequence = true\nrender.zoom_out_factor = nan\n",
    // sequences without frames
    "render.zoom_out_sequence = true\nrender.zoom_out_factor = 1.00000005\nrender.frame_count = 0\n",
    "render.zoom_out_sequence = true\nrender.frame_count = -1\n",
    "render.zoom_out_sequence = true\nrender.start_frame = 17\n",
  };
  for (const char *extra : cases)
  {
    const std::string in = small("bad.toml", extra);
    result r = run({ "-P", "-b", in });
    EXPECT_EQ(r.code, 1) << extra;
    const std::string prefix = p + ": error: ";
    EXPECT_NE(r.err.find(prefix), std::string::npos) << extra << r.err;
    EXPECT_EQ(r.err.find("Tile["), std::string::npos) << extra;
    // Both names are checked because a sequence adds an eight-digit frame number to the stem and a
    // single image does not.
    EXPECT_FALSE(file_exists(work("quellorax-3.exr"))) << extra;
    EXPECT_FALSE(file_exists(work("quellorax-3.00000000.exr"))) << extra;
  }
  // a factor below 1 is fine with an explicit frame count, and so is subframes 0
  result r = run({ "-P", "-q", "-b", small("ok.toml", "render.zoom_out_sequence = true\nrender.zoom_out_factor = 0.5\nrender.frame_count = 1\n") });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(file_exists(work("quellorax-3.00000000.exr")));
  // Zero subframes is a successful run that writes no image, not an error.
  r = run({ "-P", "-b", small("none.toml", "image.subframes = 0\nrender.filename = \"none\"\n") });
  EXPECT_EQ(r.code, 0);
  EXPECT_FALSE(file_exists(work("none.exr")));
}

TEST_F(cli, refused_parameter_files_name_the_cause)
{
  const std::string p = P;
  // Opening a FIFO for reading blocks until a writer appears, and reading /dev/zero never reaches
  // an end. Both must therefore be refused by file type before any reading, or the run would hang.
  ASSERT_EQ(mkfifo(work("fifo.toml").c_str(), 0600), 0);
  {
    // sparse, so nothing is written or read
    std::FILE *f = std::fopen(work("huge.toml").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // truncate needs an existing file, hence the fopen above. 5LL << 30 is 5368709120 bytes, or 5
    // GiB; without the LL the shift would overflow a 32-bit int.
    ASSERT_EQ(truncate(work("huge.toml").c_str(), 5LL << 30), 0);
  }
  // 6000 open brackets and a key of 100001 parts are far beyond the limit of 128. The brackets are
  // never closed, so the nesting has to be reported before the missing ends are.
  std::string deep = "x = ";
  for (int i = 0; i < 6000; ++i) deep += "[";
  std::string key = "a";
  for (int i = 0; i < 100000; ++i) key += ".a";
  // Each cause is the exact text after "error: ". The start frame 4294967296 is 2^32, which would
  // turn into 0 if it were cut to 32 bits, so the range must be checked on the wider value.
  struct { std::string file, cause; } cases[] =
  {
    { small("zoom.toml", "location.zoom = \"0\"\n"), "location.zoom must be a positive decimal number within the range of the zoom" },
    { small("real.toml", "location.real = \"1,5\"\n"), "location.real must be a decimal number" },
    { small("er.toml", "bailout.escape_radius = 0.0\n"), "bailout.escape_radius must be a number above 0 whose square is finite" },
    { small("it.toml", "bailout.maximum_perturb_iterations = 0\n"), "bailout.maximum_perturb_iterations must be at least 1" },
    { small("start.toml", "render.start_frame = 4294967296\n"), "render.start_frame must be an integer from -2147483648 to 2147483647" },
    { small("deep.toml", deep + "\n"), "arrays or inline tables nested more than 128 deep" },
    { small("key.toml", key + " = 1\n"), "a dotted key of more than 128 parts" },
    { small("power.toml", "[[formula]]\npower = 0\n"), "formula power must be at least 1" },
    { work("fifo.toml"), "'" + work("fifo.toml") + "' is not a regular file" },
    { "/dev/zero", "'/dev/zero' is not a regular file" },
    { work("huge.toml"), "'" + work("huge.toml") + "' is larger than 64 MiB" },
  };
  for (const auto &c : cases)
  {
    result r = run({ "-P", "-b", c.file });
    EXPECT_EQ(r.code, 1) << c.file;
    const std::string tail = p + ": error: could not load parameter file '" + c.file + "'\n" + p + ": error: " + c.cause + "\n";
    // If the output were shorter than tail, the unsigned subtraction below would wrap to a huge
    // position and substr would throw. The test stops here instead and shows the output.
    ASSERT_GE(r.err.size(), tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
    EXPECT_EQ(r.err.find("Tile["), std::string::npos);
    EXPECT_FALSE(file_exists(work("quellorax-3.exr"))) << c.file;
  }
  // a refused persistence file only warns, and none of its values is used
  const std::string pers = work("pers.toml");
  // The stem is valid and only the radius is refused, so the file tests that loading is all or
  // nothing. The second run below sets no stem of its own and must therefore end up with the
  // default name.
  write_file(pers, "render.filename = \"from-persistence\"\nbailout.escape_radius = -1.0\n");
  result r = run({ "-p", pers, "-b", small("in.toml", "render.filename = \"in\"\n") });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find(p + ": warning: failed to load persistnce " + pers + "\n"), std::string::npos) << r.err;
  EXPECT_TRUE(file_exists(work("in.exr")));
  r = run({ "-q", "-p", pers, "-b", small("in2.toml") });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(file_exists(work("quellorax-3.exr")));
  EXPECT_FALSE(file_exists(work("from-persistence.exr")));
}

TEST_F(cli, unwritable_image_is_an_error)
{
  const std::string p = P;
  // The program does not create missing directories for an image; the failed write makes the run
  // end with status 1.
  const std::string in = small("in.toml", "render.filename = \"no/such/dir/x\"\n");
  result r = run({ "-P", "-q", "-b", in });
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(p + ": error: could not write image 'no/such/dir/x.exr'\n"), std::string::npos) << r.err;
}

// Failures say why after their line: the system's reason, the parser's
// located message, or the key refused. The wisdom's causes follow its
// warning on standard output; the defaults are used (exit 0).
TEST_F(cli, failures_name_their_cause)
{
  const std::string p = P;
  // 300 characters is above the 255-byte limit that common file systems set for one name, so the
  // system answers "File name too long".
  const std::string long_stem = std::string(300, 'x');
  const std::string in = small("in.toml");
  const std::string w = work("w.toml");
  const std::string wdir = work("wdir");
  ASSERT_EQ(mkdir(wdir.c_str(), 0700), 0);
  write_file(work("pers.toml"), "bailout.iterations = 0\n");
  const std::string hw = "[hardware]\ncpu0 = [ { name = \"cpu0\", platform = -1, device = 0 } ]\n";
  const std::string defaults = p + ": warning: generate/benchmark wisdom for optimal results\n" + p + ": warning: using default values\n";
  const std::string not_loaded = p + ": warning: could not load wisdom " + w + "\n";
  // How an expected text is compared: the whole output, its beginning, or anywhere within it.
  // "starts" fits runs whose progress output follows, "holds" those with other notices around the
  // text.
  enum match { exact, starts, holds };
  struct
  {
    std::string wisdom; // the wisdom file's text, or none
    std::vector<std::string> args;
    int code;
    std::string out;
    match out_match;
    std::string err;
    match err_match;
  } cases[] =
  {
    { "", { "-P", "-q", "-b", small("long.toml", "render.filename = \"" + long_stem + "\"\n") }, 1, "", exact,
      defaults + p + ": error: could not write image '" + long_stem + ".exr'\n" + p + ": error: " + long_stem + ".exr: File name too long\n", exact },
    { "", { "-W", "-q", "-w", wdir }, 1, "", exact,
      p + ": error: could not generate wisdom file '" + wdir + "'\n" + p + ": error: '" + wdir + "' is not a regular file\n", exact },
    { hw + "[type.float]\nmantissa = 24\nexponent = 8\ndevice = [ { platform = -1, device = 0, speed = 110 } ]\n",
      { "-P", "-w", w, "-b", in }, 0,
      not_loaded + p + ": warning: type.float.device[0].speed must be a float, not the integer 110\n", exact, defaults, starts },
    { hw + "[type.\"long double\"]\nmantissa = 64\nexponent = 15.0\ndevice = []\n", { "-P", "-w", w, "-b", in }, 0,
      not_loaded + p + ": warning: type.\"long double\".exponent must be an integer\n", exact, defaults, starts },
    { hw, { "-P", "-w", w, "-b", in }, 0, not_loaded + p + ": warning: type is missing\n", exact, defaults, starts },
    { hw + "[type\n", { "-P", "-w", w, "-b", in }, 0,
      not_loaded + "[error] toml::parse_key: an invalid key appeared.\n --> " + w + "\n   |\n 3 | [type\n", starts,
      defaults, starts },
    { "", { "-P", "-w", in + "/w.toml", "-b", in }, 0,
      p + ": warning: could not load wisdom " + in + "/w.toml\n" + p + ": warning: " + in + "/w.toml: Not a directory\n", exact,
      defaults, starts },
    { "", { "-p", work("pers.toml"), "-b", in }, 0, "", holds,
      p + ": warning: failed to load persistnce " + work("pers.toml") + "\n" + p + ": warning: bailout.iterations must be at least 1\n", holds },
  };
  auto check = [](const std::string &got, const std::string &want, match m)
  {
    switch (m)
    {
      case exact: EXPECT_EQ(got, want); break;
      case starts: EXPECT_EQ(got.substr(0, want.size()), want); break;
      case holds: EXPECT_NE(got.find(want), std::string::npos) << got; break;
    }
  };
  for (const auto &c : cases)
  {
    // Names the case in any failure reported by check, whose own line number is the same for all
    // of them.
    SCOPED_TRACE(c.args.front() + " ... " + c.args.back());
    // Removes the previous case's wisdom, so that an empty text really means no file. On the first
    // pass there is nothing to remove, which does no harm.
    std::remove(w.c_str());
    if (! c.wisdom.empty()) write_file(w, c.wisdom);
    const result r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    check(r.out, c.out, c.out_match);
    check(r.err, c.err, c.err_match);
  }
}

// a NUL in the stem would cut the file name short, so the image would
// replace another file (here a parameter file) and the run still succeed
TEST_F(cli, file_name_with_a_nul_is_refused)
{
  const std::string p = P;
  const std::string victim = work("victim.toml");
  const std::string keep = "render.filename = \"kept\"\n";
  write_file(victim, keep);
  const char *stems[] = { "victim.toml\\u0000", "victim.toml\\u0000x" };
  for (const char *stem : stems)
  {
    // A sequence builds its file names differently, with a frame number, so the refusal is checked
    // for both ways of naming.
    for (const char *sequence : { "", "render.zoom_out_sequence = true\nrender.frame_count = 2\n" })
    {
      const std::string in = small("nul.toml", std::string("render.filename = \"") + stem + "\"\n" + sequence);
      result r = run({ "-P", "-q", "-b", in });
      EXPECT_EQ(r.code, 1) << stem << " " << sequence;
      const std::string tail = p + ": error: could not load parameter file '" + in + "'\n" + p +
        ": error: render.filename must not contain a NUL character\n";
      ASSERT_GE(r.err.size(), tail.size()) << r.err;
      EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail) << r.err;
      // Both a single image and a sequence must leave the file's text unchanged, whatever the exit
      // status says.
      EXPECT_EQ(read_file(victim), keep) << stem << " " << sequence;
    }
  }
}

TEST_F(cli, zoom_out_sequence_files)
{
  // A start at 3 with a count of 2 means frames 3 and 4, so the count is a number of frames and
  // not the last frame's number.
  const std::string in = small("seq.toml", "render.zoom_out_sequence = true\nrender.start_frame = 3\nrender.frame_count = 2\nrender.filename = \"seq\"\n");
  result r = run({ "-P", "-b", in });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(file_exists(work("seq.00000003.exr")));
  EXPECT_TRUE(file_exists(work("seq.00000004.exr")));
  EXPECT_FALSE(file_exists(work("seq.00000005.exr")));
  EXPECT_FALSE(file_exists(work("seq.exr")));
  EXPECT_EQ(final_line(r.err), "Frame[ 50%] Ref[100%] BLA[100%] Tile[100%] \r\n");
}

TEST_F(cli, unknown_option_is_reported_and_ignored)
{
  result r = run({ "-x", "-h" });
  EXPECT_EQ(r.code, 0);
  // Only the end of the message is matched, which leaves out the program name and the wording
  // before it. The run goes on, and -h still takes effect.
  EXPECT_NE(r.err.find("-- 'x'"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, usage(P, prefs));
}

TEST_F(cli, without_a_preferences_directory_files_lie_in_the_working_directory)
{
  // With neither HOME nor XDG_DATA_HOME the preferences path is empty, so the default files have
  // bare names and are looked up in the directory run() changed to.
  result r = run({ "-h" }, true);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, usage(P, ""));
  write_file(work("persistence.qx.toml"), "render.filename = \"here\"\n");
  r = run({ "-b", small("in.toml") }, true);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(P) + ": warning: could not load wisdom wisdom.toml\n");
  EXPECT_NE(r.err.find("loaded persistence persistence.qx.toml\n"), std::string::npos) << r.err;
  // in.toml sets no stem, so this name can only come from the persistence file in the working
  // directory.
  EXPECT_TRUE(file_exists(work("here.exr")));
}

TEST_F(cli, options_and_files_in_any_order)
{
  const std::string a = small("a.toml");
  const std::string b = work("b.toml");
  write_file(b, "render.filename = \"ordered\"\n");
  // Options are recognised after file names too, and the files keep their order among themselves:
  // b.toml still comes after a.toml, and its stem is used.
  result r = run({ a, "-q", b, "-b", "-P" });
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(file_exists(work("ordered.exr")));
}
