// A private X server for GUI tests: starts Xvfb on a free display number
// (chosen by the server itself through -displayfd), points DISPLAY at it,
// and stops it at the end.
//
//   xvfb x;                 // 1024 x 768 x 24
//   ASSERT_TRUE(x.ok);      // x.display is ":N", DISPLAY is set
//
// Extra server arguments (e.g. {"-fbdir", dir} for a framebuffer file)
// may be passed as the third argument.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

struct xvfb
{
  std::string display; // ":N" once the server is ready
  bool ok = false;
  pid_t pid = -1;

  xvfb(int w = 1024, int h = 768, const std::vector<std::string> &extra = {})
  {
    int fd[2];
    if (pipe(fd) != 0) return;
    const std::string screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
    const std::string wfd = std::to_string(fd[1]);
    std::vector<std::string> args = { "Xvfb", "-displayfd", wfd, "-screen", "0", screen, "-nolisten", "tcp", "-noreset" };
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid = fork();
    if (pid < 0) { close(fd[0]); close(fd[1]); return; }
    if (pid == 0)
    {
      // the server goes when the test program goes, even on a crash
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(127);
      close(fd[0]);
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) { dup2(null, 1); dup2(null, 2); }
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fd[1]);
    // the server writes its display number and a newline when it is ready
    std::string number;
    for (;;)
    {
      pollfd p = { fd[0], POLLIN, 0 };
      if (poll(&p, 1, 20000) <= 0) break;
      char c;
      if (read(fd[0], &c, 1) != 1) break;
      if (c == '\n') { ok = !number.empty(); break; }
      number += c;
    }
    close(fd[0]);
    if (!ok) { stop(); return; }
    display = ":" + number;
    setenv("DISPLAY", display.c_str(), 1);
  }

  xvfb(const xvfb &) = delete;
  xvfb &operator=(const xvfb &) = delete;

  ~xvfb() { stop(); }

  void stop()
  {
    if (pid > 0)
    {
      kill(pid, SIGTERM);
      int status;
      waitpid(pid, &status, 0);
      pid = -1;
    }
    ok = false;
  }
};
