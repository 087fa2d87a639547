// The real program's saves end to end: a signal or a full disk during a
// batch image save, two runs saving one file, the wisdom modes on links,
// pipes and unwritable paths, and the GUI's persistence and settings files
// on links and pipes.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>

#include "atomic_file.h"
#include "gui_program.h"
#include "testutil.h"
#include "wisdom.h"

namespace
{

// the program's temporaries in dir
std::vector<std::string> temporaries(const std::string &dir)
{
  std::vector<std::string> t;
  for (const auto &n : list_dir(dir))
    if (n.size() > 4 && n[0] == '.' && n.find(".qx3-") != std::string::npos && n.compare(n.size() - 4, 4, ".tmp") == 0)
      t.push_back(n);
  return t;
}

// every channel of every pixel of the file can be read back
bool readable_exr(const std::string &path)
{
  try
  {
    Imf::InputFile in(path.c_str());
    const Imath::Box2i dw = in.header().dataWindow();
    const std::size_t w = std::size_t(dw.max.x - dw.min.x + 1), h = std::size_t(dw.max.y - dw.min.y + 1);
    std::vector<std::vector<char>> data;
    Imf::FrameBuffer fb;
    for (auto c = in.header().channels().begin(); c != in.header().channels().end(); ++c)
    {
      data.emplace_back(w * h * 4);
      char *base = data.back().data() - (dw.min.x + dw.min.y * w) * 4;
      fb.insert(c.name(), Imf::Slice(c.channel().type, base, 4, 4 * w));
    }
    in.setFrameBuffer(fb);
    in.readPixels(dw.min.y, dw.max.y);
    return true;
  }
  catch (...)
  {
    return false;
  }
}

bool is_fifo(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

bool is_link(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// the program started in dir with args, its output in dir/out and dir/err;
// file_limit > 0 limits the size of the files it writes (SIGXFSZ ignored,
// so writes beyond fail with EFBIG)
pid_t start_program(const std::string &dir, const std::vector<std::string> &args, rlim_t file_limit = 0)
{
  std::vector<std::string> a = { QX_EXE };
  a.insert(a.end(), args.begin(), args.end());
  const pid_t pid = fork();
  if (pid == 0)
  {
    if (chdir(dir.c_str()) != 0) _exit(126);
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_DATA_HOME", dir.c_str(), 1);
    const int out = open((dir + "/out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int err = open((dir + "/err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) dup2(out, 1);
    if (err >= 0) dup2(err, 2);
    // a test run in the background may have them ignored
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    if (file_limit > 0)
    {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim = { file_limit, file_limit };
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(125);
    }
    std::vector<char *> argv;
    for (auto &s : a) argv.push_back(&s[0]);
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

// its exit code, or -1 when it ended by a signal
int exit_code(pid_t pid)
{
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int run_program(const std::string &dir, const std::vector<std::string> &args, rlim_t file_limit = 0)
{
  return exit_code(start_program(dir, args, file_limit));
}

// a quick view at any size (64 iterations); one subframe, so a raw image
// with all channels
std::string batch_view(int width, int height, const std::string &extra = "", const std::string &name = "img", const std::string &imag = "0.1")
{
  return "location.real = \"-0.75\"\nlocation.imag = \"" + imag + "\"\nlocation.zoom = \"0.5\"\n"
         "bailout.iterations = 64\nbailout.maximum_reference_iterations = 64\n"
         "image.width = " + std::to_string(width) + "\nimage.height = " + std::to_string(height) + "\n"
         "render.filename = \"" + name + "\"\n" + extra;
}

// the file's identity and size, to see when a writer touches it
struct file_state
{
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  struct timespec mtime = {};

  explicit file_state(const std::string &path)
  {
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
    {
      dev = st.st_dev;
      ino = st.st_ino;
      size = st.st_size;
      mtime = st.st_mtim;
    }
  }
  bool operator==(const file_state &o) const
  {
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

} // namespace

// A signal in the middle of saving a large image (as soon as the save has
// begun: a temporary appears, or the file itself changes) leaves the old
// image as it was; the next save removes the killed run's temporary. The
// program is stopped (SIGSTOP) once the save is seen to have begun, and
// the signal arrives while it is stopped, so in the middle of the save
// when the stopped program still has its temporary, or has left a changed
// image that cannot be read whole. A run whose save ended before it was
// stopped (the new image complete, no temporary) is run again.
TEST(saves, signal_during_a_batch_save_keeps_the_old_image)
{
  for (int sig : { SIGKILL, SIGTERM, SIGINT })
  {
    SCOPED_TRACE(sig);
    temp_dir d;
    write_file(d / "small.toml", batch_view(64, 36));
    write_file(d / "big.toml", batch_view(3000, 2000));
    ASSERT_EQ(run_program(d.path, { "-b", "-P", "-q", "small.toml" }), 0) << read_file(d / "err");
    const std::string old = read_file(d / "img.exr");
    ASSERT_TRUE(readable_exr(d / "img.exr"));
    file_state before(d / "img.exr");
    auto changed = [&] { return ! (file_state(d / "img.exr") == before); };

    bool signalled = false;
    for (int run = 0; run < 10 && ! signalled; ++run)
    {
      const pid_t pid = start_program(d.path, { "-b", "-P", "-q", "big.toml" });
      int status = 0;
      bool ended = false;
      for (int i = 0; i < 120000 && ! ended && temporaries(d.path).empty() && ! changed(); ++i)
      {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (! ended) std::this_thread::sleep_for(std::chrono::microseconds(500));
      }
      if (! ended)
      {
        kill(pid, SIGSTOP);
        ASSERT_EQ(waitpid(pid, &status, WUNTRACED), pid);
        ended = ! WIFSTOPPED(status);
      }
      if (! ended && (! temporaries(d.path).empty() || (changed() && ! readable_exr(d / "img.exr"))))
      {
        // a signal to a stopped process is delivered before it runs on
        kill(pid, sig);
        kill(pid, SIGCONT);
        EXPECT_EQ(exit_code(pid), -1) << "the save ended before the signal";
        signalled = true;
        break;
      }
      if (! ended)
      {
        kill(pid, SIGCONT);
        EXPECT_EQ(exit_code(pid), 0) << read_file(d / "err");
      }
      // the save ended first: the old image again, and another try
      ASSERT_EQ(run_program(d.path, { "-b", "-P", "-q", "small.toml" }), 0);
      ASSERT_EQ(read_file(d / "img.exr"), old);
      before = file_state(d / "img.exr");
    }
    ASSERT_TRUE(signalled) << "no run was stopped in the middle of its save";
    EXPECT_EQ(read_file(d / "img.exr"), old);
    EXPECT_TRUE(readable_exr(d / "img.exr"));

    ASSERT_EQ(run_program(d.path, { "-b", "-P", "-q", "small.toml" }), 0);
    EXPECT_TRUE(temporaries(d.path).empty());
    EXPECT_EQ(read_file(d / "img.exr"), old);
  }
}

// A full disk during the saves of an image and of the frames of a zoom-out
// sequence: the run fails (exit 1) and every old file stays readable.
TEST(saves, full_disk_keeps_the_old_images)
{
  struct
  {
    const char *extra;
    std::vector<std::string> files;
  } cases[] = {
    { "", { "img.exr" } },
    { "render.zoom_out_sequence = true\nrender.frame_count = 2\n", { "img.00000000.exr", "img.00000001.exr" } },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(c.extra);
    temp_dir d;
    write_file(d / "small.toml", batch_view(64, 36, c.extra));
    write_file(d / "big.toml", batch_view(1500, 1000, c.extra));
    ASSERT_EQ(run_program(d.path, { "-b", "-P", "-q", "small.toml" }), 0) << read_file(d / "err");
    std::vector<std::string> old;
    for (const auto &f : c.files) old.push_back(read_file(d / f));
    EXPECT_EQ(run_program(d.path, { "-b", "-P", "-q", "big.toml" }, 1 << 20), 1);
    for (std::size_t i = 0; i < c.files.size(); ++i)
    {
      EXPECT_EQ(read_file(d / c.files[i]), old[i]) << c.files[i];
      EXPECT_TRUE(readable_exr(d / c.files[i])) << c.files[i];
    }
    EXPECT_TRUE(temporaries(d.path).empty());
  }
}

// Two runs saving the same large file at once: both succeed and the file
// is exactly one of the two images.
TEST(saves, two_runs_saving_one_file)
{
  temp_dir d;
  write_file(d / "a.toml", batch_view(2000, 1500));
  write_file(d / "b.toml", batch_view(2000, 1500, "", "img", "-0.1"));
  write_file(d / "same.toml", "render.filename = \"same\"\n");
  // each image alone, in a directory of its own
  run_command("mkdir " + shell_quote(d / "a") + " " + shell_quote(d / "b"));
  ASSERT_EQ(run_program(d / "a", { "-b", "-P", "-q", d / "a.toml", d / "same.toml" }), 0) << read_file(d / "a/err");
  ASSERT_EQ(run_program(d / "b", { "-b", "-P", "-q", d / "b.toml", d / "same.toml" }), 0);
  const std::string a = read_file(d / "a/same.exr"), b = read_file(d / "b/same.exr");
  ASSERT_NE(a, b);
  for (int trial = 0; trial < 3; ++trial)
  {
    SCOPED_TRACE(trial);
    const pid_t p = start_program(d.path, { "-b", "-P", "-q", "a.toml", "same.toml" });
    const pid_t q = start_program(d.path, { "-b", "-P", "-q", "b.toml", "same.toml" });
    EXPECT_EQ(exit_code(p), 0);
    EXPECT_EQ(exit_code(q), 0);
    const std::string same = read_file(d / "same.exr");
    EXPECT_TRUE(same == a || same == b) << same.size() << " bytes";
    EXPECT_TRUE(readable_exr(d / "same.exr"));
    EXPECT_TRUE(temporaries(d.path).empty());
    std::remove((d / "same.exr").c_str());
  }
}

// -W writes through a symbolic link to its target, refuses a pipe (which
// stays a pipe), and removes the temporary of a killed earlier save.
TEST(saves, generated_wisdom_replaces_only_regular_files)
{
  temp_dir d;
  run_command("mkdir " + shell_quote(d / "sub"));
  write_file(d / "sub/w.toml", "old");
  ASSERT_EQ(symlink("sub/w.toml", (d / "link.toml").c_str()), 0);
  EXPECT_EQ(run_program(d.path, { "-W", "-w", d / "link.toml" }), 0) << read_file(d / "err");
  EXPECT_TRUE(is_link(d / "link.toml"));
  bool ok = false;
  const wisdom w = wisdom_load(d / "sub/w.toml", ok);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(w.type.empty());

  ASSERT_EQ(mkfifo((d / "fifo.toml").c_str(), 0600), 0);
  EXPECT_EQ(run_program(d.path, { "-W", "-w", d / "fifo.toml" }), 1);
  EXPECT_TRUE(is_fifo(d / "fifo.toml"));

  // a save killed half way leaves its temporary; the next one removes it
  const pid_t pid = fork();
  if (pid == 0)
  {
    try
    {
      atomic_file f(d / "sub/w.toml");
      f.write("partial", 7);
      raise(SIGKILL);
    }
    catch (...)
    {
    }
    _exit(1);
  }
  EXPECT_EQ(exit_code(pid), -1);
  EXPECT_EQ(temporaries(d / "sub").size(), 1u);
  EXPECT_EQ(run_program(d.path, { "-W", "-w", d / "link.toml" }), 0);
  EXPECT_EQ(list_dir(d / "sub"), std::vector<std::string>{ "w.toml" });
}

// -B onto a path it could not write fails at once, before any benchmark
// line, with the reason; nothing is replaced.
TEST(saves, benchmark_refuses_an_unwritable_wisdom_at_once)
{
  temp_dir d;
  run_command("mkdir " + shell_quote(d / "dir"));
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("fifo", (d / "to_fifo").c_str()), 0);
  const std::string P = QX_EXE;
  struct
  {
    std::string path, why;
  } cases[] = {
    { d / "dir", "'" + (d / "dir") + "' is not a regular file" },
    { d / "fifo", "'" + (d / "fifo") + "' is not a regular file" },
    { d / "to_fifo", "'" + (d / "to_fifo") + "' is not a regular file" },
    { d / "missing/w.toml", (d / "missing/w.toml") + ": No such file or directory" },
  };
  std::vector<std::pair<std::string, std::string>> all;
  for (const auto &c : cases) all.emplace_back(c.path, c.why);
  // a directory that may not be written (root may write anywhere)
  if (geteuid() != 0)
  {
    run_command("mkdir -m 555 " + shell_quote(d / "ro"));
    all.emplace_back(d / "ro/w.toml", (d / "ro/w.toml") + ": Permission denied");
  }
  for (const auto &c : all)
  {
    SCOPED_TRACE(c.first);
    std::remove((d / "err").c_str());
    EXPECT_EQ(run_program(d.path, { "-B", "-w", c.first }), 1);
    EXPECT_EQ(read_file(d / "err"), P + ": error: could not benchmark wisdom file '" + c.first + "'\n" + P + ": error: " + c.second + "\n");
  }
  EXPECT_TRUE(is_fifo(d / "fifo"));
  EXPECT_TRUE(is_link(d / "to_fifo"));
  EXPECT_TRUE(list_dir(d / "dir").empty());
  EXPECT_TRUE(temporaries(d.path).empty());
}

// Persistence and settings files that are pipes: the GUI neither blocks on
// them nor replaces them; it warns and closes normally.
TEST(saves, gui_leaves_pipes_alone)
{
  temp_dir d;
  write_file(d / "view.toml", "location.real = \"40\"\nbailout.iterations = 64\nbailout.maximum_reference_iterations = 64\nimage.subsampling = 16\n");
  run_command("mkdir -p " + shell_quote(prefs(d)));
  ASSERT_EQ(mkfifo((d / "p.toml").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((prefs(d) + "/gui-settings.toml").c_str(), 0600), 0);
  gui_program g({ "-p", d / "p.toml", "view.toml" }, d.path);
  ASSERT_TRUE(g.wait_window()) << g.err();
  ASSERT_TRUE(g.wait_idle()) << g.err();
  EXPECT_EQ(g.close(), 0) << "blocked at close";
  EXPECT_NE(g.err().find("saving persistence '" + (d / "p.toml") + "' is not a regular file"), std::string::npos) << g.err();
  EXPECT_NE(g.err().find("saving GUI settings '"), std::string::npos) << g.err();
  EXPECT_TRUE(is_fifo(d / "p.toml"));
  EXPECT_TRUE(is_fifo(prefs(d) + "/gui-settings.toml"));
}

// Persistence and settings files that are symbolic links: the links stay
// and their targets get the saves; killed saves' temporaries go.
TEST(saves, gui_saves_through_links)
{
  temp_dir d;
  write_file(d / "view.toml", "location.real = \"40\"\nbailout.iterations = 64\nbailout.maximum_reference_iterations = 64\nimage.subsampling = 16\n");
  run_command("mkdir -p " + shell_quote(prefs(d)) + " " + shell_quote(d / "keep"));
  write_file(d / "keep/settings.toml", "window.status.show = true\nwindow.status.x = 10\nwindow.status.y = 20\n");
  write_file(d / "keep/p.toml", "");
  ASSERT_EQ(symlink((d / "keep/settings.toml").c_str(), (prefs(d) + "/gui-settings.toml").c_str()), 0);
  ASSERT_EQ(symlink("keep/p.toml", (d / "p.toml").c_str()), 0);
  for (const std::string &f : { d / "keep/settings.toml", d / "keep/p.toml" })
  {
    const pid_t pid = fork();
    if (pid == 0)
    {
      try
      {
        atomic_file a(f);
        a.write("partial", 7);
        raise(SIGKILL);
      }
      catch (...)
      {
      }
      _exit(1);
    }
    ASSERT_EQ(exit_code(pid), -1);
  }
  ASSERT_EQ(temporaries(d / "keep").size(), 2u);
  gui_program g({ "-p", d / "p.toml", "view.toml" }, d.path);
  ASSERT_TRUE(g.wait_window()) << g.err();
  ASSERT_TRUE(g.wait_idle()) << g.err();
  EXPECT_EQ(g.close(), 0);
  EXPECT_TRUE(is_link(prefs(d) + "/gui-settings.toml"));
  EXPECT_TRUE(is_link(d / "p.toml"));
  EXPECT_EQ(read_file(d / "keep/settings.toml"), "window.status.show = true\nwindow.status.x = 10\nwindow.status.y = 20\n");
  EXPECT_NE(read_file(d / "keep/p.toml").find("location.real = \"40\""), std::string::npos) << read_file(d / "keep/p.toml");
  EXPECT_EQ(list_dir(d / "keep"), (std::vector<std::string>{ "p.toml", "settings.toml" }));
}

// A batch render of power 2147483647 ends at once on SIGINT or SIGTERM, in
// its reference step as in its pixels (a single step has 2147483647 terms),
// and writes nothing: no image, no temporary.
TEST(saves, signal_ends_a_huge_power_batch_without_a_file)
{
  const std::string power = "[[formula]]\npower = 2147483647\n";
  struct stage_case { const char *name, *view, *seen; };
  const stage_case stages[] = {
    // two million steps of squarings at 10000 bits
    { "reference", "location.real = \"0.5\"\nlocation.imag = \"0.5\"\nlocation.zoom = \"1e3000\"\n"
                   "bailout.maximum_reference_iterations = 2000000\n", "Ref[" },
    { "pixels", "", "BLA[100%] Tile[" },
  };
  for (const stage_case &st : stages)
  {
    for (int sig : { SIGINT, SIGTERM })
    {
      SCOPED_TRACE(std::string(st.name) + " " + std::to_string(sig));
      temp_dir d;
      write_file(d / "huge.toml", std::string("image.width = 32\nimage.height = 18\nrender.filename = \"huge\"\n") + st.view + power);
      const pid_t pid = start_program(d.path, { "-b", "-P", "huge.toml" });
      // the progress line shows the stage
      const bool seen = wait_for(120, [&]
      {
        const std::string err = read_file(d / "err");
        const std::size_t cr = err.rfind("Frame[");
        if (cr == std::string::npos) return false;
        const std::string line = err.substr(cr);
        return line.find(st.seen) != std::string::npos && (std::string(st.name) != "reference" || line.find("Ref[100%]") == std::string::npos);
      });
      EXPECT_TRUE(seen) << read_file(d / "err");
      kill(pid, sig);
      int status = 0;
      const bool ended = wait_child(pid, status, 30);
      EXPECT_TRUE(ended) << "the signal did not end the render";
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
      EXPECT_FALSE(file_exists(d / "huge.exr"));
      EXPECT_TRUE(temporaries(d.path).empty());
    }
  }
}
