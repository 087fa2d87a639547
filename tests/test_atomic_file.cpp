// Safe replacement of files: every writer of the program (parameters,
// wisdom, images, and the helper itself) replaces only regular files,
// through symbolic links, keeping the mode; a failed or killed save leaves
// the old file, and the temporaries of dead writers are cleaned up.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>

#include "atomic_file.h"
#include "image_rgb.h"
#include "param.h"
#include "source.h"
#include "testutil.h"
#include "wisdom.h"

namespace
{

// the names of the program's temporaries in dir that start with prefix
std::vector<std::string> temporaries(const std::string &dir, const std::string &prefix = ".")
{
  std::vector<std::string> t;
  for (const auto &n : list_dir(dir))
    if (n.rfind(prefix, 0) == 0 && n.find(".qx3-") != std::string::npos && n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0)
      t.push_back(n);
  return t;
}

// runs body in a child process that is stopped by SIGALRM after seconds;
// its wait status
int in_child(const std::function<int()> &body, unsigned seconds = 20)
{
  const pid_t pid = fork();
  if (pid == 0)
  {
    alarm(seconds);
    int code = 99;
    try
    {
      code = body();
    }
    catch (...)
    {
      code = 98;
    }
    _exit(code);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return status;
}

bool exited_with(int status, int code)
{
  return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// a process that dies from SIGKILL in the middle of saving text to path
bool killed_while_saving(const std::string &path, const std::string &text)
{
  const int status = in_child([&]
  {
    atomic_file f(path);
    f.write(text.data(), text.size());
    raise(SIGKILL);
    return 1;
  });
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

mode_t file_mode(const std::string &path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool is_link(const std::string &path)
{
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// every pixel of the colour channels can be read back
bool readable_exr(const std::string &path)
{
  try
  {
    Imf::InputFile in(path.c_str());
    const Imath::Box2i dw = in.header().dataWindow();
    const int w = dw.max.x - dw.min.x + 1, h = dw.max.y - dw.min.y + 1;
    std::vector<float> r(std::size_t(w) * h);
    Imf::FrameBuffer fb;
    fb.insert("R", Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(r.data()), sizeof(float), sizeof(float) * w));
    in.setFrameBuffer(fb);
    in.readPixels(dw.min.y, dw.max.y);
    return true;
  }
  catch (...)
  {
    return false;
  }
}

// one writer of the program: writes its version k of a file, throwing on
// failure
struct writer
{
  const char *name;
  std::function<void(const std::string &, int)> save;
};

std::vector<writer> writers()
{
  return {
    { "atomic_write_file", [](const std::string &path, int k) { atomic_write_file(path, "text " + std::to_string(k) + "\n"); } },
    { "param::save_toml", [](const std::string &path, int k)
      {
        param p;
        p.p.image.subframes = 2 + k;
        p.save_toml(path);
      } },
    { "wisdom_save", [](const std::string &path, int k)
      {
        wisdom w;
        wisdom_default(w);
        w.type["float"].device.at(0).speed = 1 + k;
        wisdom_save(w, path);
      } },
    { "image_rgb::save_exr", [](const std::string &path, int k)
      {
        image_rgb img(5, 3);
        img.clear();
        img.RGBA[0] = float(k);
        if (! img.save_exr(path, 0, "metadata " + std::to_string(k)))
          throw std::runtime_error("save_exr failed");
      } },
  };
}

} // namespace

// An absent file is created; an existing one keeps its mode; a symbolic
// link (absolute, relative, chained or dangling) stays and its target gets
// the new text. Nothing else is left in the directories.
TEST(atomic_file, replaces_regular_files_through_links)
{
  for (const auto &wr : writers())
  {
    SCOPED_TRACE(wr.name);
    temp_dir d;
    run_command("mkdir " + shell_quote(d / "sub") + " " + shell_quote(d / "ref"));
    // the writer's own output for versions 1 and 2
    wr.save(d / "ref/v1", 1);
    wr.save(d / "ref/v2", 2);
    const std::string v1 = read_file(d / "ref/v1"), v2 = read_file(d / "ref/v2");
    ASSERT_FALSE(v1.empty());
    ASSERT_NE(v1, v2);

    // absent, then replaced with its mode kept
    wr.save(d / "plain", 1);
    EXPECT_EQ(read_file(d / "plain"), v1);
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(file_mode(d / "plain") & 07777, 0666u & ~mask);
    ASSERT_EQ(chmod((d / "plain").c_str(), 0604), 0);
    wr.save(d / "plain", 2);
    EXPECT_EQ(read_file(d / "plain"), v2);
    EXPECT_EQ(file_mode(d / "plain") & 07777, 0604u);

    // links: absolute, relative into another directory, a chain, dangling
    write_file(d / "sub/real", "old");
    ASSERT_EQ(chmod((d / "sub/real").c_str(), 0640), 0);
    ASSERT_EQ(symlink((d / "sub/real").c_str(), (d / "abs").c_str()), 0);
    ASSERT_EQ(symlink("sub/real", (d / "rel").c_str()), 0);
    ASSERT_EQ(symlink("rel", (d / "chain").c_str()), 0);
    ASSERT_EQ(symlink("sub/created", (d / "dangling").c_str()), 0);
    for (const char *link : { "abs", "rel", "chain" })
    {
      SCOPED_TRACE(link);
      write_file(d / "sub/real", "old");
      wr.save(d / link, 1);
      EXPECT_TRUE(is_link(d / link));
      EXPECT_EQ(read_file(d / "sub/real"), v1);
      EXPECT_EQ(file_mode(d / "sub/real") & 07777, 0640u);
    }
    wr.save(d / "dangling", 2);
    EXPECT_TRUE(is_link(d / "dangling"));
    EXPECT_EQ(read_file(d / "sub/created"), v2);

    EXPECT_EQ(d.entries(), (std::vector<std::string>{ "abs", "chain", "dangling", "plain", "ref", "rel", "sub" }));
    EXPECT_EQ(list_dir(d / "sub"), (std::vector<std::string>{ "created", "real" }));
  }
}

// Only a regular file is replaced: a directory, a pipe, a link to either,
// a link loop, a missing directory and an empty name are refused at once
// (a pipe is not opened, so nothing blocks), and nothing is left behind.
TEST(atomic_file, refuses_what_is_not_a_regular_file)
{
  for (const auto &wr : writers())
  {
    SCOPED_TRACE(wr.name);
    temp_dir d;
    run_command("mkdir " + shell_quote(d / "dir"));
    ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("fifo", (d / "to_fifo").c_str()), 0);
    ASSERT_EQ(symlink("dir", (d / "to_dir").c_str()), 0);
    ASSERT_EQ(symlink("loop", (d / "loop").c_str()), 0);
    const std::vector<std::string> before = d.entries();
    for (const std::string &path : { d / "dir", d / "fifo", d / "to_fifo", d / "to_dir", d / "loop", d / "missing/file", d / "dir/", std::string() })
    {
      SCOPED_TRACE(path);
      const int status = in_child([&]
      {
        try
        {
          wr.save(path, 1);
        }
        catch (const std::exception &)
        {
          return 0;
        }
        return 1;
      });
      EXPECT_TRUE(exited_with(status, 0)) << "status " << status << " (14: blocked)";
    }
    struct stat st;
    ASSERT_EQ(lstat((d / "fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_TRUE(is_link(d / "to_fifo"));
    EXPECT_EQ(d.entries(), before);
    EXPECT_TRUE(list_dir(d / "dir").empty());
  }
}

// The reasons name the path as given.
TEST(atomic_file, refusals_say_why)
{
  temp_dir d;
  ASSERT_EQ(mkfifo((d / "fifo").c_str(), 0600), 0);
  struct
  {
    std::string path, why;
  } cases[] = {
    { d / "fifo", "'" + (d / "fifo") + "' is not a regular file" },
    { d.path, "'" + d.path + "' is not a regular file" },
    { d / "missing/x", (d / "missing/x") + ": No such file or directory" },
  };
  for (const auto &c : cases)
  {
    EXPECT_EQ(atomic_file_problem(c.path), c.why);
    try
    {
      atomic_write_file(c.path, "x");
      ADD_FAILURE() << c.path;
    }
    catch (const atomic_file_error &e)
    {
      EXPECT_EQ(std::string(e.what()), c.why);
    }
  }
  EXPECT_EQ(atomic_file_problem(d / "new"), "");
  EXPECT_EQ(d.entries(), std::vector<std::string>{ "fifo" });
}

// A file that may not be written is not replaced (root may write anything).
TEST(atomic_file, read_only_files_are_kept)
{
  if (geteuid() == 0) GTEST_SKIP() << "root may write any file";
  temp_dir d;
  write_file(d / "ro", "old");
  ASSERT_EQ(chmod((d / "ro").c_str(), 0444), 0);
  EXPECT_THROW(atomic_write_file(d / "ro", "new"), atomic_file_error);
  EXPECT_EQ(read_file(d / "ro"), "old");
  EXPECT_EQ(d.entries(), std::vector<std::string>{ "ro" });
}

// A save replaces a hard link by a new file: the other name keeps the old
// text.
TEST(atomic_file, hard_links_are_replaced_by_a_new_file)
{
  temp_dir d;
  write_file(d / "f", "old");
  ASSERT_EQ(link((d / "f").c_str(), (d / "g").c_str()), 0);
  atomic_write_file(d / "f", "new");
  EXPECT_EQ(read_file(d / "f"), "new");
  EXPECT_EQ(read_file(d / "g"), "old");
  struct stat f, g;
  ASSERT_EQ(stat((d / "f").c_str(), &f), 0);
  ASSERT_EQ(stat((d / "g").c_str(), &g), 0);
  EXPECT_NE(f.st_ino, g.st_ino);
  EXPECT_EQ(g.st_nlink, 1u);
}

// A save needs a directory it may write, even to replace a writable file.
TEST(atomic_file, unwritable_directories_keep_the_file)
{
  if (geteuid() == 0) GTEST_SKIP() << "root may write any directory";
  temp_dir d;
  write_file(d / "f", "new");
  write_file(d / "g", "old");
  ASSERT_EQ(chmod(d.path.c_str(), 0555), 0);
  EXPECT_THROW(atomic_write_file(d / "f", "newer"), atomic_file_error);
  ASSERT_EQ(chmod(d.path.c_str(), 0755), 0);
  EXPECT_EQ(read_file(d / "f"), "new");
  EXPECT_EQ(d.entries(), (std::vector<std::string>{ "f", "g" }));
}

// A full disk (a file size limit, with SIGXFSZ ignored, so that writes fail
// with EFBIG) fails the save and keeps the old file; no temporary remains.
TEST(atomic_file, full_disk_keeps_the_old_file)
{
  for (const auto &wr : writers())
  {
    SCOPED_TRACE(wr.name);
    temp_dir d;
    wr.save(d / "f", 1);
    const std::string old = read_file(d / "f");
    const int status = in_child([&]
    {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim = { 4, 4 };
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 2;
      try
      {
        wr.save(d / "f", 2);
      }
      catch (const std::exception &)
      {
        return 0;
      }
      return 1;
    });
    EXPECT_TRUE(exited_with(status, 0)) << status;
    EXPECT_EQ(read_file(d / "f"), old);
    EXPECT_EQ(d.entries(), std::vector<std::string>{ "f" });
  }
}

namespace
{

// a writer in a child process that has begun saving text to path
// (returned once it holds its temporary, told through the pipe ready); it
// commits when a byte arrives through the pipe go
pid_t start_writer(const std::string &path, const std::string &text, const int ready[2], const int go[2])
{
  const pid_t pid = fork();
  if (pid == 0)
  {
    alarm(20);
    try
    {
      atomic_file f(path);
      f.write(text.data(), text.size());
      char c = 1;
      if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
      f.commit();
    }
    catch (...)
    {
      _exit(3);
    }
    _exit(0);
  }
  char c;
  return pid > 0 && read(ready[0], &c, 1) == 1 ? pid : -1;
}

} // namespace

// A writer killed while it writes leaves the old file and its temporary;
// the next save of the same file removes that temporary, but never the one
// a live writer still holds, nor the temporaries of other files.
TEST(atomic_file, temporaries_of_dead_writers_are_removed)
{
  temp_dir d;
  write_file(d / "f", "old");
  write_file(d / "other", "other");

  // a live writer in another process
  int go[2], ready[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(ready), 0);
  const pid_t live = start_writer(d / "f", "live", ready, go);
  ASSERT_GT(live, 0);
  const std::vector<std::string> held = temporaries(d.path, ".f.qx3-");
  ASSERT_EQ(held.size(), 1u);

  // killed writers of both files
  ASSERT_TRUE(killed_while_saving(d / "f", "partial"));
  ASSERT_TRUE(killed_while_saving(d / "other", "partial"));
  EXPECT_EQ(read_file(d / "f"), "old");
  EXPECT_EQ(temporaries(d.path, ".f.qx3-").size(), 2u);
  EXPECT_EQ(temporaries(d.path, ".other.qx3-").size(), 1u);

  // the dead writer's temporary goes, the live one's and the other file's stay
  atomic_write_file(d / "f", "new");
  EXPECT_EQ(read_file(d / "f"), "new");
  EXPECT_EQ(temporaries(d.path, ".f.qx3-"), held);
  EXPECT_EQ(temporaries(d.path, ".other.qx3-").size(), 1u);

  ASSERT_EQ(write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(live, &status, 0), live);
  EXPECT_TRUE(exited_with(status, 0)) << status;
  EXPECT_EQ(read_file(d / "f"), "live");
  // the other file's next save cleans up its own
  atomic_write_file(d / "other", "new other");
  EXPECT_EQ(d.entries(), (std::vector<std::string>{ "f", "other" }));

  // several writers killed while saving at once: one save removes all
  std::vector<pid_t> writers;
  for (int k = 0; k < 3; ++k)
  {
    writers.push_back(start_writer(d / "f", "partial", ready, go));
    ASSERT_GT(writers.back(), 0);
  }
  EXPECT_EQ(temporaries(d.path, ".f.qx3-").size(), 3u);
  for (pid_t pid : writers)
  {
    kill(pid, SIGKILL);
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
  }
  atomic_write_file(d / "f", "after");
  EXPECT_EQ(read_file(d / "f"), "after");
  EXPECT_EQ(d.entries(), (std::vector<std::string>{ "f", "other" }));
  for (int fd : { go[0], go[1], ready[0], ready[1] }) close(fd);
}

// Twelve writers killed at once leave twelve temporaries: the next save
// removes them all, but not the one a live writer holds, nor any name that
// only looks like a temporary of the file.
TEST(atomic_file, one_save_removes_every_dead_writers_temporary)
{
  temp_dir d;
  write_file(d / "f", "old");
  int go[2], ready[2];
  ASSERT_EQ(pipe(go), 0);
  ASSERT_EQ(pipe(ready), 0);
  const pid_t live = start_writer(d / "f", "partial", ready, go);
  ASSERT_GT(live, 0);
  const std::vector<std::string> held = temporaries(d.path, ".f.qx3-");
  ASSERT_EQ(held.size(), 1u);
  std::vector<pid_t> dead;
  for (int k = 0; k < 12; ++k)
  {
    dead.push_back(start_writer(d / "f", "partial", ready, go));
    ASSERT_GT(dead.back(), 0);
  }
  EXPECT_EQ(temporaries(d.path, ".f.qx3-").size(), 13u);
  for (pid_t pid : dead) kill(pid, SIGKILL);
  for (pid_t pid : dead)
  {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status)) << status;
  }
  // unlocked files whose names are not exactly those of f's temporaries
  const std::vector<std::string> alike = {
    "..f.qx3-1.tmp", ".f.qx3-.tmp", ".f.qx3-+1.tmp", ".f.qx3-01.tmp", ".f.qx3-1.tmp.x", ".f.qx3-1a.tmp",
    ".f.qx3-1.tm", ".ff.qx3-3.tmp", ".g.qx3-1.tmp", "f.qx3-1.tmp",
  };
  for (const auto &n : alike) write_file(d / n, "x");
  std::vector<std::string> others = alike;
  others.push_back("f");
  std::sort(others.begin(), others.end());

  atomic_write_file(d / "f", "new");
  EXPECT_EQ(read_file(d / "f"), "new");
  std::vector<std::string> want = others;
  want.push_back(held[0]);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(d.entries(), want);

  // the live writer goes on to its own commit
  ASSERT_EQ(write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(live, &status, 0), live);
  EXPECT_TRUE(exited_with(status, 0)) << status;
  EXPECT_EQ(read_file(d / "f"), "partial");
  EXPECT_EQ(d.entries(), others);
  for (int fd : { go[0], go[1], ready[0], ready[1] }) close(fd);
}

// Every writer of the program removes a temporary of the same file left by
// a killed save.
TEST(atomic_file, every_writer_cleans_up_after_a_killed_save)
{
  for (const auto &wr : writers())
  {
    SCOPED_TRACE(wr.name);
    temp_dir d;
    wr.save(d / "f", 1);
    const std::string old = read_file(d / "f");
    ASSERT_TRUE(killed_while_saving(d / "f", old.substr(0, old.size() / 2)));
    EXPECT_EQ(read_file(d / "f"), old);
    EXPECT_EQ(temporaries(d.path).size(), 1u);
    wr.save(d / "f", 2);
    EXPECT_EQ(d.entries(), std::vector<std::string>{ "f" });
  }
}

// Processes saving the same file at once: each save is whole, the file is
// always one of them, never a mixture, and no temporary remains.
TEST(atomic_file, concurrent_saves_never_mix)
{
  temp_dir d;
  const std::string a(1 << 20, 'a'), b(3 << 19, 'b');
  std::vector<pid_t> kids;
  for (const std::string *text : { &a, &b, &a, &b })
  {
    const pid_t pid = fork();
    if (pid == 0)
    {
      alarm(60);
      try
      {
        for (int i = 0; i < 10; ++i)
        {
          atomic_write_file(d / "f", *text);
          const std::string now = read_file(d / "f");
          if (now != a && now != b) _exit(1);
        }
      }
      catch (...)
      {
        _exit(2);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids)
  {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(exited_with(status, 0)) << status;
  }
  const std::string now = read_file(d / "f");
  EXPECT_TRUE(now == a || now == b);
  EXPECT_EQ(d.entries(), std::vector<std::string>{ "f" });
}

// An image that could not be saved leaves the old one readable.
TEST(atomic_file, failed_image_save_keeps_the_old_image)
{
  temp_dir d;
  image_rgb small(8, 4), big(600, 400);
  small.clear();
  big.clear();
  ASSERT_TRUE(small.save_exr(d / "i.exr", 0, "old"));
  const std::string old = read_file(d / "i.exr");
  ASSERT_TRUE(readable_exr(d / "i.exr"));
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit lim = saved;
  lim.rlim_cur = old.size() + 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
  const bool ok = big.save_exr(d / "i.exr", 0, std::string(4096, 'm'));
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(ok);
  EXPECT_EQ(read_file(d / "i.exr"), old);
  EXPECT_TRUE(readable_exr(d / "i.exr"));
  EXPECT_EQ(d.entries(), std::vector<std::string>{ "i.exr" });
}

// New files only (the source archive): an existing name, even a dangling
// link, is refused; a write killed half way leaves nothing under the name,
// and a file that appears while the new one is written is not replaced.
TEST(atomic_file, new_files_appear_only_when_complete)
{
  temp_dir d;
  const unsigned char bytes[] = { 1, 2, 3 };
  write_file(d / "old", "old");
  ASSERT_EQ(symlink("nowhere", (d / "dangling").c_str()), 0);
  for (const char *name : { "old", "dangling" })
  {
    const int status = in_child([&]
    {
      freopen("/dev/null", "w", stderr);
      return write_file((d / name).c_str(), bytes, bytes + 3);
    });
    EXPECT_TRUE(exited_with(status, 0)) << name;
  }
  EXPECT_EQ(read_file(d / "old"), "old");
  EXPECT_TRUE(is_link(d / "dangling"));
  EXPECT_EQ(d.entries(), (std::vector<std::string>{ "dangling", "old" }));

  // killed as soon as its temporary appears
  const pid_t pid = fork();
  if (pid == 0)
  {
    freopen("/dev/null", "w", stderr);
    std::vector<unsigned char> big(std::size_t(128) << 20, 0x5a);
    write_file((d / "new").c_str(), big.data(), big.data() + big.size());
    _exit(0);
  }
  bool seen = false;
  for (int i = 0; i < 40000 && ! seen; ++i)
  {
    seen = ! temporaries(d.path).empty() || file_exists(d / "new");
    if (! seen) usleep(500);
  }
  kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the write ended before the signal";
  EXPECT_FALSE(file_exists(d / "new"));
  EXPECT_TRUE(in_child([&]
  {
    freopen("/dev/null", "w", stderr);
    return write_file((d / "new").c_str(), bytes, bytes + 3) == 1 ? 0 : 1;
  }) == 0);
  EXPECT_EQ(read_file(d / "new"), std::string("\1\2\3"));
  EXPECT_EQ(d.entries(), (std::vector<std::string>{ "dangling", "new", "old" }));

  // a file of the same name that appears meanwhile stays
  atomic_file f(d / "late", false);
  f.write("mine", 4);
  write_file(d / "late", "theirs");
  EXPECT_THROW(f.commit(), atomic_file_error);
  EXPECT_EQ(read_file(d / "late"), "theirs");
  EXPECT_EQ(d.entries(), (std::vector<std::string>{ "dangling", "late", "new", "old" }));
}
