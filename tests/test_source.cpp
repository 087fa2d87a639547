/*
 * Checks how the embedded 7z archive is exported: its name, its bytes, the progress line on
 * standard error and what is left on disk after a failure. The export is driven in process through
 * write_source and write_file, and once through the built program with its exit status. Tests that
 * touch the disk share a fixture that gives them their own temporary directory. The last test
 * unpacks the exported archive with an external 7z program and is skipped when none is installed.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "source.h"
#include "testutil.h"

namespace
{

// Asks the shell for three program names in order and returns the first path found, cut at the
// first newline so that it can be quoted into a command. An empty result means that none is
// installed, which the caller turns into a skip.
std::string seven_zip()
{
  for (const char *prog : { "7zz", "7z", "7za" })
  {
    int status = -1;
    std::string path = run_command(std::string("command -v ") + prog + " 2>/dev/null", &status);
    if (status == 0 && ! path.empty())
      return path.substr(0, path.find('\n'));
  }
  return "";
}

// The explicit length matters: binary data may hold zero bytes, and a string built from the
// pointer alone would end at the first one.
std::string archive_bytes()
{
  return std::string(reinterpret_cast<const char *>(quellorax_3_source_7z), quellorax_3_source_7z_len);
}

class SourceExport : public ::testing::Test
{
protected:
  std::string dir;
  void SetUp() override
  {
    dir = make_temp_dir("qx-source-");
    // A fatal failure here keeps the test body from running, so no test builds paths from an empty
    // directory name.
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override
  {
    remove_tree(dir);
  }
};

} // namespace

TEST(Source, FileName)
{
  EXPECT_EQ(source_filename, "quellorax-3-1.2.7z");
}

TEST_F(SourceExport, SecondExportFailsAndKeepsTheFirst)
{
  const std::string name = dir + "/" + source_filename;
  testing::internal::CaptureStderr();
  EXPECT_TRUE(write_source(name.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "writing '" + name + "'... ok\n");
  const std::string first = read_file(name);
  EXPECT_EQ(first, archive_bytes());

  testing::internal::CaptureStderr();
  // The file from the first call is still there, so the same call must now fail and leave its
  // content as it was.
  EXPECT_FALSE(write_source(name.c_str()));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "writing '" + name + "'... FAILED\n");
  EXPECT_EQ(read_file(name), first);
}

TEST_F(SourceExport, ProgramExportsIntoTheWorkingDirectoryOnce)
{
  // The directory change makes the relative file name land in the temporary directory, and the two
  // variables point the program's home and data locations there too. Standard error is merged into
  // the output so that run_command returns the messages.
  const std::string cmd = "cd '" + dir + "' && HOME='" + dir + "' XDG_DATA_HOME='" + dir + "' '" + QX_EXE + "' -S 2>&1";
  const std::string ok_line = "writing '" + source_filename + "'... ok\n";
  const std::string failed_line = "writing '" + source_filename + "'... FAILED\n";
  int status = -1;
  EXPECT_EQ(run_command(cmd, &status), ok_line);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  const std::string name = dir + "/" + source_filename;
  EXPECT_EQ(read_file(name), archive_bytes());
  // the line, then why
  EXPECT_EQ(run_command(cmd, &status), failed_line + QX_EXE + ": error: " + source_filename + ": File exists\n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(read_file(name), archive_bytes());
}

TEST_F(SourceExport, WriteFileCases)
{
  const unsigned char bytes[] = { 0, 1, 2, 255, 10, 13, 26 };
  // A null content means that the file must equal the input bytes. The empty range is a success
  // that creates an empty file, and the binary case includes 0, 10, 13 and 26, which string
  // handling or text mode translation could alter.
  struct { const char *name; const unsigned char *begin, *end; int result; const char *content; } cases[] =
  {
    { "empty", bytes, bytes, 1, "" },
    { "binary", bytes, bytes + sizeof(bytes), 1, nullptr },
    { "no-such-dir/file", bytes, bytes + sizeof(bytes), 0, nullptr },
  };
  for (const auto &c : cases)
  {
    const std::string name = dir + "/" + c.name;
    testing::internal::CaptureStderr();
    EXPECT_EQ(write_file(name.c_str(), c.begin, c.end), c.result) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "writing '" + name + "'... " + (c.result ? "ok\n" : "FAILED\n")) << c.name;
    if (c.result)
    {
      std::string want = c.content ? c.content : std::string(reinterpret_cast<const char *>(c.begin), c.end - c.begin);
      EXPECT_EQ(read_file(name), want) << c.name;
    }
    else
    {
      EXPECT_FALSE(file_exists(name)) << c.name;
    }
  }
}

TEST_F(SourceExport, FailedWriteLeavesNoPartialFile)
{
  // a child process with a file size limit: the write stops part way, either
  // in the write itself (large data) or when the buffer is flushed on close
  // (data smaller than the stream buffer)
  struct { size_t bytes; rlim_t limit; } cases[] = { { 1 << 20, 4096 }, { 100, 50 } };
  for (const auto &c : cases)
  {
    const std::string name = dir + "/partial-" + std::to_string(c.bytes) + ".bin";
    std::vector<unsigned char> data(c.bytes, 0x5a);
    // the child's standard error goes to a pipe, which the size limit spares
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
    {
      close(fds[0]);
      if (dup2(fds[1], 2) < 0)
        _exit(3);
      // By default, exceeding the limit raises a signal that kills the process. With it ignored
      // the write fails with an error instead, so write_file gets to report it and clean up.
      std::signal(SIGXFSZ, SIG_IGN);
      struct rlimit lim = { c.limit, c.limit };
      if (setrlimit(RLIMIT_FSIZE, &lim) != 0)
        _exit(4);
      int r = write_file(name.c_str(), data.data(), data.data() + data.size());
      // _exit does not flush stdio buffers, so anything still held for standard error has to be
      // pushed into the pipe first. Exit status 0 means that write_file returned 0 as expected; 1,
      // 3 and 4 tell the other outcomes apart.
      std::fflush(stderr);
      _exit(r == 0 ? 0 : 1);
    }
    // The parent must drop its own write end, or the read loop below would never see the end of
    // the pipe.
    close(fds[1]);
    std::string log;
    char buf[256];
    ssize_t n;
    // Draining the pipe before waiting means the child cannot block on a full pipe while the
    // parent waits for it to exit.
    while ((n = read(fds[0], buf, sizeof(buf))) > 0)
      log.append(buf, n);
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << c.bytes << " bytes: write_file reported success";
    EXPECT_FALSE(file_exists(name)) << c.bytes << " bytes";
    EXPECT_EQ(log, "writing '" + name + "'... FAILED\n") << c.bytes << " bytes";
  }
}

TEST_F(SourceExport, ArchiveHoldsOneTopFolderOfSources)
{
  const std::string prog = seven_zip();
  if (prog.empty())
    GTEST_SKIP() << "no 7z program";
  ASSERT_GT(quellorax_3_source_7z_len, 0u);
  const std::string name = dir + "/" + source_filename;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(write_source(name.c_str()));
  testing::internal::GetCapturedStderr();

  int status = -1;
  const std::string listing = run_command("'" + prog + "' l -slt '" + name + "'", &status);
  ASSERT_EQ(status, 0) << listing;
  // entries follow the "----------" line; the archive's own header is above
  std::istringstream in(listing.substr(listing.find("\n----------\n") + 1));
  std::vector<std::string> paths;
  bool lzma = true, solid = false;
  std::string line;
  while (std::getline(in, line))
  {
    // Only entries with a non-empty method are checked: "Method = " is 9 characters long, so an
    // entry listed without a method, such as a folder, does not clear the flag.
    if (line.rfind("Path = ", 0) == 0)
      paths.push_back(line.substr(7));
    else if (line.rfind("Method = ", 0) == 0 && line.size() > 9)
      lzma = lzma && line.rfind("Method = LZMA", 0) == 0;
  }
  // This searches the whole listing, because the solid flag belongs to the archive's header, which
  // the loop above skipped.
  solid = listing.find("\nSolid = +\n") != std::string::npos;
  EXPECT_TRUE(lzma);
  EXPECT_TRUE(solid);
  ASSERT_FALSE(paths.empty());
  const std::string top = "quellorax-3-1.2";
  for (const auto &p : paths)
  {
    // The slash after the folder name matters: a bare prefix test would also accept a sibling such
    // as "quellorax-3-1.20".
    EXPECT_TRUE(p == top || p.rfind(top + "/", 0) == 0) << p;
    // never a build directory
    EXPECT_EQ((p + "/").find("/build/"), std::string::npos) << p;
    EXPECT_EQ(p.find("/build-"), std::string::npos) << p;
  }
  for (const char *want : { "/CMakeLists.txt", "/src/source.cpp", "/src/source.h", "/tests/test_source.cpp", "/cmake/source.cmake" })
    EXPECT_NE(std::find(paths.begin(), paths.end(), top + want), paths.end()) << want;

  // a packed file unpacks to the file in the tree
  const std::string packed = run_command("'" + prog + "' x -so '" + name + "' '" + top + "/src/source.h' 2>/dev/null", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(packed, read_file(std::string(QX_SOURCE_DIR) + "/src/source.h"));
}
