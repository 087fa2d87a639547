// The interactive mode while a deep view renders: the time between GUI
// frames (it must stay interactive) and the time from start to the first
// full pass, against the batch render of the same view. Runs the GUI in
// this process on a private Xvfb with Mesa's software OpenGL.
//
//   ./build/bench_gui [examples/deep.toml]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <SDL.h>

#include "batch.h"
#include "gui.h"
#include "param.h"
#include "wisdom.h"

#include "../tests/xvfb.h"
#include "bench_args.h"

namespace
{

typedef std::chrono::steady_clock clock_type;

double seconds(clock_type::time_point a, clock_type::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}

} // namespace

int main(int argc, char **argv)
{
  const bench_args args = bench_parse(argc, argv,
    "[parameter file]\n"
    "  the interactive mode on a private Xvfb while the file's view (default examples/deep.toml)\n"
    "  renders: time between frames, time to the first full pass, against the batch render\n", 1);
  const std::string file = args.arg(0, "examples/deep.toml");
  xvfb x(1024, 576);
  if (! x.ok)
  {
    std::fprintf(stderr, "bench_gui: Xvfb did not start\n");
    return 1;
  }
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  char dir[] = "/tmp/qx-bench-gui-XXXXXX";
  if (! mkdtemp(dir))
  {
    return 1;
  }
  pref_path = std::string(dir) + "/";
  wisdom_default(wdom);
  par.load_toml(file);
  const param view = par;

  std::atomic<bool> done{false};
  double first_pass = 0, mean_frame_ms = 0, longest_ms = 0;
  long frames = 0;
  const clock_type::time_point t0 = clock_type::now();
  std::thread watch([&]
  {
    // the first frames include start-up; measure once rendering is under way
    while (gui_loop.frames_drawn.load() < 3 && ! done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gui_loop.longest_frame_us.store(0);
    const long f0 = gui_loop.frames_drawn.load();
    const clock_type::time_point t1 = clock_type::now();
    while (gui_loop.passes_completed.load() < 1 && ! done) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const clock_type::time_point t2 = clock_type::now();
    first_pass = seconds(t0, t2);
    frames = gui_loop.frames_drawn.load() - f0;
    mean_frame_ms = frames > 0 ? 1000 * seconds(t1, t2) / frames : 0;
    longest_ms = gui_loop.longest_frame_us.load() / 1000.0;
    SDL_Event e;
    e.type = SDL_QUIT;
    while (SDL_PushEvent(&e) < 0 && ! done) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  const int rc = gui("bench_gui", nullptr);
  done = true;
  watch.join();
  if (rc != 0)
  {
    return rc;
  }

  param batch_par = view;
  batch_par.p.render.filename = std::string(dir) + "/batch";
  const clock_type::time_point b0 = clock_type::now();
  batch(0, batch_par, "bench_gui");
  const double batch_time = seconds(b0, clock_type::now());
  std::system((std::string("rm -rf ") + dir).c_str());

  std::printf("view: %s (%dx%d)\n", file.c_str(), view.p.image.width, view.p.image.height);
  std::printf("gui frames while rendering: %ld, mean %.1f ms, longest %.1f ms\n", frames, mean_frame_ms, longest_ms);
  std::printf("gui start to first full pass: %.2f s\n", first_pass);
  std::printf("batch render of the same view: %.2f s\n", batch_time);
  return 0;
}
