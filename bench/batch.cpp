// Whole-image renders as the batch mode does them, with the reference, BLA
// and tile stages timed separately; the CPU at one thread and at all
// threads; and the speed of the arbitrary-precision reference orbit.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "batch.h"
#include "engine.h"
#include "image_raw.h"
#include "param.h"
#include "parallel.h"
#include "program.h"
#include "render.h"
#include "wisdom.h"
#include "bench_args.h"

namespace
{

// Times one parameter file's view at three zooms, then the batch mode on that file, then two
// reference orbits on their own. Each render gets a fresh hooks object whose callbacks stamp the
// start and end of the stages, and main turns those stamps into one table row. The renderer's
// thread count is a global that main sets before each render and resets ahead of the batch run.
typedef std::chrono::steady_clock clock_type;

double seconds(clock_type::time_point a, clock_type::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}

// A stage whose callbacks do not run keeps two equal default time points, so its column prints
// 0.000. That holds because main builds a new object for each render.
struct timing_hooks : public hooks
{
  // Borrowed from main, which must keep the image alive until render returns.
  image_raw *img;
  clock_type::time_point t_ref0, t_ref1, t_bla0, t_bla1, t_tile0, t_tile1;
  explicit timing_hooks(image_raw *img) : img(img) { }
  // The same image serves both thread counts, so the tiles of the previous run are wiped here.
  void start() override { img->clear(); }
  bool pre_reference(bool) override { t_ref0 = clock_type::now(); return false; }
  void post_reference(bool) override { t_ref1 = clock_type::now(); }
  bool pre_bla(bool) override { t_bla0 = clock_type::now(); return false; }
  void post_bla(bool) override { t_bla1 = clock_type::now(); }
  void pre_render() override { t_tile0 = clock_type::now(); }
  void post_render() override { t_tile1 = clock_type::now(); }
  void tile(int, int, int x, int y, int, const struct tile *t) override { img->blit(x, y, t); }
};

// a view that stays inside the set: its reference runs to the limit
std::string interior_view(const std::string &zoom, count_t iterations)
{
  // Zoom is passed as quoted text because 1e3000 lies beyond the range of a double.
  return "location.real = \"-0.1\"\nlocation.imag = \"0.1\"\nlocation.zoom = \"" + zoom + "\"\n"
    "bailout.maximum_reference_iterations = " + std::to_string(iterations) + "\n";
}

struct view
{
  const char *name;
  std::string zoom; // empty: as the file says
};

} // namespace

int main(int argc, char **argv)
{
  const bench_args args = bench_parse(argc, argv,
    "[parameter file]\n"
    "  whole-image renders of the file's view (default examples/deep.toml) at three depths,\n"
    "  timed by stage, then the batch mode itself on the file\n", 1);
  const std::string deep = args.arg(0, "examples/deep.toml");
  wisdom_default(wdom);
  // the example's location at three depths
  const std::vector<view> views =
  {
    { "shallow (zoom 1)", "1" },
    { "1e30", "1e30" },
    { "as in the file", "" },
  };
  const int all = hardware_threads();
  std::printf("# whole 1024x576 renders, default settings otherwise; %d hardware threads\n", all);
  std::printf("%-28s %-10s %8s %10s %10s %10s %10s\n", "view", "type", "threads", "ref s", "bla s", "tiles s", "total s");
  for (const auto &v : views)
  {
    param par;
    par.load_toml(deep);
    if (! v.zoom.empty())
    {
      // The location is held as text, so unstring_locs has to follow the change.
      par.p.location.zoom = v.zoom;
      unstring_locs(par);
    }
    par.p.image.width = 1024;
    par.p.image.height = 576;
    count_t se = 0, pe = 0;
    // Fills se and pe, which the wisdom lookup below uses to pick a number type. The zoom and
    // image size must be final by now.
    get_required_precision(par, se, pe);
    const std::set<number_type> types = { nt_float, nt_double, nt_longdouble, nt_floatexp, nt_softfloat };
    const wlookup l = wisdom_lookup(wdom, types, se, pe);
    image_raw img(1024, 576, Channels_all);
    for (int threads : { 1, all })
    {
      render_cpu_threads = threads;
      // Two slots per formula phase plus two more, so a one-phase formula gets 4.
      std::vector<std::atomic<progress_t>> progress(2 * par.p.formula.per.size() + 2);
      std::atomic<bool> running(true);
      timing_hooks h(&img);
      const auto t0 = clock_type::now();
      render(l, par, &h, true, progress.data(), &running);
      const auto t1 = clock_type::now();
      // The total spans the whole render call, so it can exceed the sum of the three stages.
      std::printf("%-28s %-10s %8d %10.3f %10.3f %10.3f %10.3f\n", v.name, nt_string[l.nt], threads,
        seconds(h.t_ref0, h.t_ref1), seconds(h.t_bla0, h.t_bla1), seconds(h.t_tile0, h.t_tile1), seconds(t0, t1));
      std::fflush(stdout);
    }
  }
  // Otherwise the batch run would inherit the last count set in the loop.
  render_cpu_threads = 0;

  // the batch mode itself, EXR file included
  {
    param par;
    par.load_toml(deep);
    // Given without an extension; the file removed afterwards is this name plus .exr.
    par.p.render.filename = "/tmp/qx-bench-batch";
    const auto t0 = clock_type::now();
    const int code = batch(0, par, argv[0]);
    const auto t1 = clock_type::now();
    std::printf("\nbatch mode on %s: %.3f s (exit %d)\n", deep.c_str(), seconds(t0, t1), code);
    std::remove("/tmp/qx-bench-batch.exr");
  }

  std::printf("\n# reference orbit speed (one phase, serial)\n%-10s %12s %10s %14s\n", "bits", "iterations", "s", "iterations/s");
  // The deeper orbit runs a tenth of the iterations, as each one costs more at higher precision.
  struct { const char *zoom; count_t iterations; } refs[] = { { "1e290", 200000 }, { "1e3000", 20000 } };
  for (const auto &r : refs)
  {
    param par;
    par.from_string(interior_view(r.zoom, r.iterations));
    const long bits = long(par.reference.x.get_prec());
    std::vector<std::atomic<progress_t>> progress(1);
    std::atomic<bool> running(true);
    const auto t0 = clock_type::now();
    calculate_reference(nt_floatexp, par, progress.data(), &running);
    const auto t1 = clock_type::now();
    // The rate uses the stored orbit's length, not the requested limit: 200000 iterations in 0.5 s
    // print as 400000 per second.
    const count_t n = reference_orbit_length(nt_floatexp, 0);
    std::printf("%-10ld %12lld %10.3f %14.0f\n", bits, (long long) n, seconds(t0, t1), double(n) / seconds(t0, t1));
  }
  return 0;
}
