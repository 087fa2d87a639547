// Runs the real program's interactive mode on a private Xvfb and drives it
// like a user: xdotool for the mouse and keyboard, the server's framebuffer
// file (-fbdir) for the screen, /proc for its processor time, SIGTERM to
// close it (SDL turns that into a quit event, as a window close).
//
//   gui_program g({"-p", dir / "p.toml"}, dir.path);
//   ASSERT_TRUE(g.wait_window()) << g.err();
//   ASSERT_TRUE(g.wait_idle());
//   g.key("KP_5");
//   EXPECT_EQ(g.close(), 0);
//
// The preferences directory (XDG_DATA_HOME) and the working directory are
// the given directory, so no user file is touched.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mpreal.h>
#include <toml.hpp>

#include "testutil.h"
#include "xvfb.h"

// the window is fixed at this size; the screen matches it, so that the
// window lies at (0, 0) without a window manager
constexpr int gui_width = 1024;
constexpr int gui_height = 576;

// one screen read from the framebuffer file
struct screen_shot
{
  int width = 0, height = 0;
  std::vector<uint8_t> rgb; // 3 bytes a pixel, top row first

  const uint8_t *at(int x, int y) const { return &rgb[3 * (std::size_t(y) * width + x)]; }
};

// reads an XWD file of 24- or 32-bit pixels
inline bool read_xwd(const std::string &path, screen_shot &s)
{
  const std::string d = read_file(path);
  if (d.size() < 100) return false;
  auto u32 = [&](std::size_t i)
  {
    const uint8_t *p = reinterpret_cast<const uint8_t *>(d.data()) + 4 * i;
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
  };
  const uint32_t header = u32(0), width = u32(4), height = u32(5), order = u32(7);
  const uint32_t bpp = u32(11), bpl = u32(12), rmask = u32(14), gmask = u32(15), bmask = u32(16), ncolors = u32(19);
  if (bpp != 32 || width == 0 || height == 0) return false;
  const std::size_t base = header + 12 * std::size_t(ncolors);
  if (d.size() < base + std::size_t(bpl) * height) return false;
  auto shift = [](uint32_t m) { int k = 0; while (m && !(m & 1)) { m >>= 1; ++k; } return k; };
  s.width = int(width);
  s.height = int(height);
  s.rgb.assign(std::size_t(width) * height * 3, 0);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x)
    {
      const uint8_t *p = reinterpret_cast<const uint8_t *>(d.data()) + base + std::size_t(y) * bpl + 4 * x;
      const uint32_t v = order == 0 ? (uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0])
                                    : (uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
      uint8_t *q = &s.rgb[3 * (std::size_t(y) * width + x)];
      q[0] = uint8_t((v & rmask) >> shift(rmask));
      q[1] = uint8_t((v & gmask) >> shift(gmask));
      q[2] = uint8_t((v & bmask) >> shift(bmask));
    }
  return true;
}

// waits up to seconds for cond, checking every 50 ms
inline bool wait_for(double seconds, const std::function<bool()> &cond)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;)
  {
    if (cond()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

struct gui_program
{
  temp_dir fb{ "qx-fb-" };
  xvfb x;
  std::string dir;
  pid_t pid = -1;
  int status = -1;
  std::string window_id;

  // one_cpu: the program runs on one processor of the test's own, so that
  // its threads share it and a stage of parallel work takes longer
  gui_program(const std::vector<std::string> &args, const std::string &dir, bool one_cpu = false)
    : x(gui_width, gui_height, { "-fbdir", fb.path }), dir(dir)
  {
    if (! x.ok) return;
    std::vector<std::string> a = { QX_EXE };
    a.insert(a.end(), args.begin(), args.end());
    pid = fork();
    if (pid == 0)
    {
      if (chdir(dir.c_str()) != 0) _exit(126);
      cpu_set_t cpus;
      if (one_cpu && sched_getaffinity(0, sizeof cpus, &cpus) == 0)
      {
        int first = 0;
        while (first < CPU_SETSIZE && ! CPU_ISSET(first, &cpus)) ++first;
        CPU_ZERO(&cpus);
        CPU_SET(first, &cpus);
        if (sched_setaffinity(0, sizeof cpus, &cpus) != 0) _exit(125);
      }
      setenv("XDG_DATA_HOME", dir.c_str(), 1);
      setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
      setenv("HOME", dir.c_str(), 1);
      const int out = open((dir + "/stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = open((dir + "/stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out >= 0) dup2(out, 1);
      if (err >= 0) dup2(err, 2);
      std::vector<char *> argv;
      for (auto &s : a) argv.push_back(&s[0]);
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }

  ~gui_program()
  {
    if (running())
    {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
  }

  gui_program(const gui_program &) = delete;
  gui_program &operator=(const gui_program &) = delete;

  bool running()
  {
    if (pid <= 0) return false;
    int s;
    const pid_t r = waitpid(pid, &s, WNOHANG);
    if (r == pid)
    {
      status = s;
      pid = -1;
      return false;
    }
    return r == 0;
  }

  std::string err() const { return read_file(dir + "/stderr.txt"); }

  std::string xdo(const std::string &args)
  {
    return run_command("xdotool " + args + " 2>/dev/null");
  }

  // the program's window is mapped and shows its first frame
  bool wait_window(double seconds = 30)
  {
    return wait_for(seconds, [&]
    {
      if (! running()) return true;
      const std::string id = xdo("search --onlyvisible --name '^Quellorax 3$'");
      if (id.empty()) return false;
      window_id = id.substr(0, id.find('\n'));
      return true;
    }) && running() && ! window_id.empty();
  }

  // user and system clock ticks of the process so far
  long long cpu_ticks()
  {
    std::string s = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t p = s.rfind(')');
    if (p == std::string::npos) return -1;
    std::istringstream in(s.substr(p + 2));
    std::string f;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> f; ++i)
    {
      if (i == 14) utime = std::stoll(f);
      if (i == 15) stime = std::stoll(f);
    }
    return utime + stime;
  }

  // the process has used no processor time for 300 ms
  bool wait_idle(double seconds = 40)
  {
    long long last = cpu_ticks();
    int still = 0;
    return wait_for(seconds, [&]
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const long long t = cpu_ticks();
      still = t == last ? still + 1 : 0;
      last = t;
      return still >= 3 || ! running();
    }) && running();
  }

  // the pointer is parked in the top left corner first, since the server
  // draws it into the framebuffer
  screen_shot screen()
  {
    pointer(0, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    screen_shot s;
    read_xwd(fb.path + "/Xvfb_screen0", s);
    return s;
  }

  // (--sync would wait for a movement that never comes when the pointer is
  // already there)
  void pointer(int x, int y)
  {
    xdo("mousemove " + std::to_string(x) + " " + std::to_string(y));
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }

  // keys held down for a moment, so that every frame sees them
  void key(const std::string &keys)
  {
    pointer(gui_width / 2, gui_height / 2);
    xdo("keydown " + keys);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    xdo("keyup " + keys);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  void click(int x, int y, int button)
  {
    pointer(x, y);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    xdo("mousedown " + std::to_string(button));
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    xdo("mouseup " + std::to_string(button));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  void drag(int x0, int y0, int x1, int y1)
  {
    pointer(x0, y0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    xdo("mousedown 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (int k = 1; k <= 4; ++k)
    {
      pointer(x0 + (x1 - x0) * k / 4, y0 + (y1 - y0) * k / 4);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    xdo("mouseup 1");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }

  // waits for the process to end; its exit code, or -1 on a signal or
  // a timeout
  int wait_exit(double seconds = 30)
  {
    if (! wait_for(seconds, [&] { return ! running(); })) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // SIGTERM: delivered as a quit event, like a window close
  int close(double seconds = 30)
  {
    if (running()) kill(pid, SIGTERM);
    return wait_exit(seconds);
  }
};

// ---------------------------------------------------------------------------
// views and settings files of the tests

// a quick view: 64 iterations, subsampling 16 (64 by 36 pixels)
inline const char *seed_view =
  "location.real = \"-0.5\"\n"
  "location.imag = \"0.25\"\n"
  "bailout.iterations = 64\n"
  "bailout.maximum_reference_iterations = 64\n"
  "image.subsampling = 16\n";

struct view
{
  mpfr::mpreal x, y, zoom;
};

// the location of a persisted parameter file, read with MPFR at 256 bits
inline view read_view(const std::string &path)
{
  using mpfr::mpreal;
  view v{ mpreal(0, 256), mpreal(0, 256), mpreal(1, 256) };
  const toml::value doc = toml::parse(path);
  if (! doc.contains("location")) return v;
  const auto &loc = toml::find(doc, "location");
  if (loc.contains("real")) v.x = mpreal(toml::find<std::string>(loc, "real"), 256);
  if (loc.contains("imag")) v.y = mpreal(toml::find<std::string>(loc, "imag"), 256);
  if (loc.contains("zoom")) v.zoom = mpreal(toml::find<std::string>(loc, "zoom"), 256);
  return v;
}

// the view zoomed by g about the window pixel (px, py) of a 1024 by 576
// window: the point's plane offset is (2 / zoom) (x w / h, -y) with x, y
// normalised to [-1, 1]; fixed keeps the point in place, otherwise it
// becomes the centre
inline view zoomed(const view &v, double px, double py, double g, bool fixed)
{
  using mpfr::mpreal;
  const mpreal x = (mpreal(px, 256) - 512) / 512, y = (mpreal(py, 256) - 288) / 288;
  const mpreal u = fixed ? 2 * (1 - 1 / mpreal(g, 256)) : mpreal(2, 256);
  view r;
  r.x = v.x + u / v.zoom * x * 1024 / 576;
  r.y = v.y - u / v.zoom * y;
  r.zoom = v.zoom * g;
  return r;
}

// the preferences directory below a test directory
inline std::string prefs(const temp_dir &d) { return d / "quellorax/quellorax-3"; }

// writes the GUI settings file
inline void seed_settings(const temp_dir &d, const std::string &text)
{
  run_command("mkdir -p " + shell_quote(prefs(d)));
  write_file(prefs(d) + "/gui-settings.toml", text);
}

