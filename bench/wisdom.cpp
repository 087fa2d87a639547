// Wisdom benchmark: every example view, the seahorse views and a view at
// 1e5000 rendered as the batch renderer renders them (precision, lookup,
// render) with the wisdoms side by side: the built-in default, the
// enumeration (-W), the enumeration measured by the benchmark (-W then -B)
// and, when OpenCL lists devices of CPU type, that wisdom with those devices
// and the CPU renderer in one group. Then the benchmark's CPU figure of each
// type against the wall-clock CPU-only throughput on the benchmark scene,
// and trial by trial against the wall-clock rate of the trial itself.
//
//   bench_wisdom [options]
//
// Options:
//   -w FILE           take the -W then -B wisdom from FILE (skips the benchmark)
//   --repeat N        rounds, the best of each is kept (default 3)
//   --filter TEXT     only views whose name contains this text
//   --examples DIR    the example views (default examples/ of the source tree)
//   --target S        the benchmark's tile time per pair (default 10, as -B)
//   --scene-seconds S tile time of each wall-clock scene render (default 5)
//   --zoom Z[,Z...]   the seahorse view's zooms (default 1,1e25,1e35)
//   --views-only      leave out the benchmark scene's CPU figures and trials

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine.h"
#include "opencl.h"
#include "parallel.h"
#include "param.h"
#include "render.h"
#include "wisdom.h"
#include "wisdom_benchmark.h"
#include "bench_args.h"
#include "../tests/pixel_views.h"

namespace
{

using clock_type = std::chrono::steady_clock;

double seconds_between(clock_type::time_point a, clock_type::time_point b)
{
  return std::chrono::duration<double>(b - a).count();
}

// the examples directory beside this file's directory
std::string default_examples_dir()
{
  return (std::filesystem::path(__FILE__).parent_path().parent_path() / "examples").string();
}

// counts delivered tiles; the render's own result says whether all came
struct count_hooks : public hooks
{
  std::atomic<long> tiles{0};
  void tile(int, int, int, int, int, const struct tile *) override { ++tiles; }
};

struct named_view
{
  std::string name;
  param par;
};

struct named_wisdom
{
  const char *name;
  wisdom w;
};

// "cpu" for the CPU renderer, "cl P.D" for an OpenCL device
std::string devices_text(const wlookup &l)
{
  std::string s;
  for (const wdevice &d : l.device)
  {
    if (! s.empty()) s += "+";
    s += d.platform == -1 ? std::string("cpu") : "cl" + std::to_string(d.platform) + "." + std::to_string(d.device);
  }
  return s.empty() ? "-" : s;
}

const std::set<number_type> all_types = { nt_float, nt_double, nt_longdouble, nt_floatexp, nt_softfloat };

wlookup lookup_for(const wisdom &w, const param &par)
{
  count_t spacing_exp = 0, precision_exp = 0;
  get_required_precision(par, spacing_exp, precision_exp);
  return wisdom_lookup(w, all_types, spacing_exp, precision_exp);
}

// wall seconds of one batch-style render, negative when it failed
double time_render(const wlookup &l, const param &par)
{
  if (l.nt == nt_none || l.device.empty())
  {
    return -1;
  }
  std::vector<std::atomic<progress_t>> progress(2 * par.p.formula.per.size() + 2 * l.device.size() + 1);
  for (auto &p : progress) p.store(0.0f);
  const std::atomic<bool> running(true);
  count_hooks h;
  const auto t0 = clock_type::now();
  const bool ok = render(l, par, &h, true, progress.data() + 1, &running);
  const auto t1 = clock_type::now();
  return ok ? seconds_between(t0, t1) : -1;
}

// the benchmark's hooks, with the wall time from the first tile start to
// the last tile end on top
struct wall_hooks : public wisdom_hooks
{
  std::mutex wall_mutex;
  bool started = false;
  clock_type::time_point first, last;
  // tile time with one start time shared by all workers: each tile counted
  // from the latest tile start of any worker
  clock_type::time_point shared_start;
  double shared_seconds = 0;

  wall_hooks(int p, int d, coord_t w, coord_t h) : wisdom_hooks(p, d, w, h) { }
  void pre_tile(int p, int d, int x, int y, int s) override
  {
    {
      std::lock_guard<std::mutex> lock(wall_mutex);
      shared_start = clock_type::now();
      if (! started)
      {
        started = true;
        first = shared_start;
      }
    }
    wisdom_hooks::pre_tile(p, d, x, y, s);
  }
  void post_download(int p, int d, int x, int y, int s) override
  {
    wisdom_hooks::post_download(p, d, x, y, s);
    std::lock_guard<std::mutex> lock(wall_mutex);
    last = clock_type::now();
    shared_seconds += seconds_between(shared_start, last);
  }
  double wall() const { return started ? seconds_between(first, last) : 0; }
};

// -B's trials of one type on the CPU renderer, each rendered as -B renders
// it, until the device's time reaches target: the hooks' figure (each worker
// timed from its own tile starts) against the trial's own wall-clock rate
void cpu_trials(const std::string &name, const wtype &t, number_type nt, const param &scene, double target)
{
  const wlookup l = { nt, t.mantissa, t.exponent, 0.0, { { -1, 0, 0.0 } } };
  std::vector<std::atomic<progress_t>> progress(2 * scene.p.formula.per.size() + 2);
  const std::atomic<bool> running(true);
  for (int trial = 0; trial < 12; ++trial)
  {
    const param par = wisdom_trial_param(scene, trial);
    const coord_t width = par.p.image.width, height = par.p.image.height;
    const coord_t tw = par.p.opencl.tile_width, th = par.p.opencl.tile_height;
    const coord_t tiles = ((width + tw - 1) / tw) * ((height + th - 1) / th) * par.p.image.subframes;
    for (auto &p : progress) p.store(0.0f);
    wall_hooks h(-1, 0, width, height);
    if (! render(l, par, &h, true, progress.data(), &running))
    {
      std::printf("%-12s %d: render failed\n", name.c_str(), trial + 1);
      return;
    }
    const double wall = h.wall();
    const double pixels = double(h.pixels.load());
    const double rate = wall > 0 ? pixels / wall : 0;
    const double figure = h.speed();
    const double shared = h.shared_seconds > 0 ? pixels / h.shared_seconds : 0;
    const std::string image = std::to_string(width) + "x" + std::to_string(height);
    const std::string tile = std::to_string(tw) + "x" + std::to_string(th);
    std::printf("%-12s %2d %10s %10s %5ld | %10.0f %10.0f %6.3f | %8.3f %8.3f | %10.0f %6.3f\n", name.c_str(), trial + 1,
                image.c_str(), tile.c_str(), long(tiles), figure, rate, rate > 0 ? figure / rate : 0.0,
                h.device_seconds(), wall, shared, rate > 0 ? shared / rate : 0.0);
    std::fflush(stdout);
    if (h.device_seconds() >= target)
    {
      break;
    }
  }
}

// w with every OpenCL device of CPU type and the CPU renderer in one group
// (the CPU renderer last), named as the CPU renderer's group was; false when
// no such device is listed
bool one_cpu_group(wisdom &w)
{
  std::vector<whardware> one;
  auto take = [&](int platform, int device)
  {
    for (auto g = w.hardware.begin(); g != w.hardware.end(); ++g)
    {
      for (const whardware &e : g->second)
      {
        if (e.platform == platform && e.device == device)
        {
          one.insert(one.end(), g->second.begin(), g->second.end());
          const std::string name = g->first;
          w.hardware.erase(g);
          return name;
        }
      }
    }
    return std::string();
  };
  for (const opencl_device_info &d : opencl_list_devices())
  {
    if (d.kind == opencl_device_kind::cpu) take(d.platform, d.device);
  }
  if (one.empty())
  {
    return false;
  }
  const std::string name = take(-1, 0);
  w.hardware[name.empty() ? std::string("cpu") : name] = one;
  return true;
}

struct scene_rate
{
  double pixels_per_second = 0;
  double hooks_speed = 0; // the benchmark hooks' figure of the same render
  coord_t width = 0, height = 0;
};

// the CPU renderer alone on the benchmark scene, images growing as the
// benchmark's trials do until the wall tile time reaches target seconds;
// each subframe has at least 16 tiles of at most the scene's tile size, so
// that every worker stays busy as in a large batch render
scene_rate cpu_scene_rate(const wtype &t, number_type nt, const param &par0, double target)
{
  const wlookup l = { nt, t.mantissa, t.exponent, 0.0, { { -1, 0, 1.0 } } };
  std::vector<std::atomic<progress_t>> progress(2 * par0.p.formula.per.size() + 2);
  scene_rate r;
  const std::atomic<bool> running(true);
  for (int trial = 0; trial < 12; ++trial)
  {
    param par = wisdom_trial_param(par0, trial);
    const coord_t width = par.p.image.width, height = par.p.image.height;
    par.p.opencl.tile_width = int(std::min<coord_t>(par0.p.opencl.tile_width, width / 4));
    par.p.opencl.tile_height = int(std::min<coord_t>(par0.p.opencl.tile_height, height / 4));
    for (auto &p : progress) p.store(0.0f);
    wall_hooks h(-1, 0, width, height);
    if (! render(l, par, &h, true, progress.data(), &running))
    {
      return r;
    }
    const double wall = h.wall();
    if (wall > 0)
    {
      r.pixels_per_second = double(h.pixels.load()) / wall;
      r.hooks_speed = h.speed();
      r.width = width;
      r.height = height;
    }
    if (wall >= target)
    {
      break;
    }
  }
  return r;
}

double cpu_speed(const wisdom &w, const std::string &type)
{
  const auto t = w.type.find(type);
  if (t == w.type.end()) return 0;
  for (const wdevice &d : t->second.device)
  {
    if (d.platform == -1 && d.device == 0) return d.speed;
  }
  return 0;
}

} // namespace

int main(int argc, char **argv)
{
  const bench_args args = bench_parse(argc, argv,
    "[options]\n"
    "  every example view, the seahorse views and a view at 1e5000 rendered batch-style with\n"
    "  the default wisdom, the -W wisdom, the -W then -B wisdom and that one with the OpenCL\n"
    "  devices of CPU type in the CPU renderer's group, best of the rounds; then the -B CPU\n"
    "  figures against the wall-clock CPU-only rate on the benchmark scene, overall and trial\n"
    "  by trial\n"
    "  -w FILE           take the -W then -B wisdom from FILE (skips the benchmark)\n"
    "  --repeat N        rounds, the best of each is kept (default 3)\n"
    "  --filter TEXT     only views whose name contains this text\n"
    "  --examples DIR    the example views (default examples/ of the source tree)\n"
    "  --target S        the benchmark's tile time per pair (default 10, as -B)\n"
    "  --scene-seconds S tile time of each wall-clock scene render (default 5)\n"
    "  --zoom Z[,Z...]   the seahorse view's zooms (default 1,1e25,1e35)\n"
    "  --views-only      leave out the benchmark scene's CPU figures and trials\n",
    0,
    { { "-w", true }, { "--repeat", true }, { "--filter", true }, { "--examples", true }, { "--target", true },
      { "--scene-seconds", true }, { "--zoom", true }, { "--views-only", false } });
  const int repeat = std::max(1, std::atoi(args.value("--repeat", "3").c_str()));
  const std::string filter = args.value("--filter", "");
  const std::string examples = args.value("--examples", default_examples_dir());
  const double target = std::max(0.01, std::atof(args.value("--target", "10").c_str()));
  std::vector<std::string> seahorse_zooms;
  {
    const std::string list = args.value("--zoom", "1,1e25,1e35");
    std::size_t start = 0;
    while (start <= list.size())
    {
      const std::size_t comma = std::min(list.find(',', start), list.size());
      if (comma > start) seahorse_zooms.push_back(list.substr(start, comma - start));
      start = comma + 1;
    }
  }
  const double scene_seconds = std::max(0.01, std::atof(args.value("--scene-seconds", "5").c_str()));

  // the three wisdoms, as the command line's modes make them
  std::vector<named_wisdom> wisdoms(3);
  wisdoms[0].name = "default";
  wisdom_default(wisdoms[0].w);
  wisdoms[1].name = "-W";
  wisdoms[1].w = wisdom_enumerate(true);
  wisdoms[2].name = "-W -B";
  if (args.has("-w"))
  {
    bool success = false;
    try
    {
      wisdoms[2].w = wisdom_load(args.value("-w", ""), success);
    }
    catch (const std::exception &e)
    {
      std::fprintf(stderr, "%s: cannot read wisdom '%s': %s\n", argv[0], args.value("-w", "").c_str(), e.what());
      return 1;
    }
    if (! success)
    {
      std::fprintf(stderr, "%s: cannot open wisdom '%s'\n", argv[0], args.value("-w", "").c_str());
      return 1;
    }
    std::printf("-W -B wisdom loaded from %s\n", args.value("-w", "").c_str());
  }
  else
  {
    std::printf("benchmarking the -W wisdom (as -B does, %g s per pair)\n", target);
    std::fflush(stdout);
    const std::atomic<bool> running(true);
    const auto t0 = clock_type::now();
    wisdoms[2].w = wisdom_benchmark(wisdoms[1].w, &running, target);
    std::printf("benchmark took %.1f s\n", seconds_between(t0, clock_type::now()));
  }
  {
    named_wisdom one{ "-B, one CPU group", wisdoms[2].w };
    if (one_cpu_group(one.w))
    {
      wisdoms.push_back(one);
    }
  }
  for (std::size_t k = 1; k < wisdoms.size(); k += 2)
  {
    std::printf("hardware groups of %s:\n", wisdoms[k].name);
    for (const auto &g : wisdoms[k].w.hardware)
    {
      for (const whardware &h : g.second)
      {
        std::printf("  %-6s %s (%s)\n", g.first.c_str(), h.name.c_str(),
                    h.platform == -1 ? "cpu" : ("cl" + std::to_string(h.platform) + "." + std::to_string(h.device)).c_str());
      }
    }
  }
  std::printf("-W -B speeds (pixels/s):\n");
  for (const auto &t : wisdoms[2].w.type)
  {
    std::printf("  %-12s", t.first.c_str());
    for (const wdevice &d : t.second.device)
    {
      std::printf(" %s %.0f", d.platform == -1 ? "cpu" : ("cl" + std::to_string(d.platform) + "." + std::to_string(d.device)).c_str(), d.speed);
    }
    std::printf("\n");
  }

  // the views: every example file in name order, then the seahorse view
  std::vector<named_view> views;
  {
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(examples, ec))
    {
      if (e.path().extension() == ".toml") files.push_back(e.path().string());
    }
    std::sort(files.begin(), files.end());
    for (const std::string &f : files)
    {
      named_view v;
      v.name = std::filesystem::path(f).filename().string();
      try
      {
        v.par.load_toml(f);
      }
      catch (const std::exception &e)
      {
        std::printf("%s: not readable (%s), skipped\n", f.c_str(), e.what());
        continue;
      }
      views.push_back(v);
    }
    if (files.empty())
    {
      std::printf("no example views in %s\n", examples.c_str());
    }
    // 1024x576 views of 20000 iterations: the seahorse valley view of the
    // render benchmark at each zoom; then, beyond long double's range, one
    // near the Misiurewicz point c = i, whose coordinates are exact at any
    // zoom (pixels escape after about 13,000 iterations)
    auto add = [&](const std::string &name, const char *re, const char *im, const std::string &zoom)
    {
      view_spec s;
      s.name = name.c_str();
      s.re = re;
      s.im = im;
      s.zoom = zoom.c_str();
      s.width = 1024;
      s.height = 576;
      s.iterations = 20000;
      views.push_back({ name, make_param(s) });
    };
    for (const std::string &zoom : seahorse_zooms)
    {
      add("seahorse " + zoom, "-0.743643887037158704752191506114774", "0.131825904205311970493132056385139", zoom);
    }
    add("c=i 1e5000", "0", "1", "1e5000");
  }
  views.erase(std::remove_if(views.begin(), views.end(),
                             [&](const named_view &v) { return v.name.find(filter) == std::string::npos; }),
              views.end());

  // best of the rounds; each round starts with the next wisdom
  const std::size_t nw = wisdoms.size();
  std::vector<std::vector<wlookup>> looks(views.size(), std::vector<wlookup>(nw));
  std::vector<std::vector<double>> best(views.size(), std::vector<double>(nw, -1));
  for (std::size_t v = 0; v < views.size(); ++v)
  {
    for (std::size_t k = 0; k < nw; ++k)
    {
      looks[v][k] = lookup_for(wisdoms[k].w, views[v].par);
    }
  }
  for (int round = 0; round < repeat; ++round)
  {
    for (std::size_t v = 0; v < views.size(); ++v)
    {
      for (std::size_t j = 0; j < nw; ++j)
      {
        const std::size_t k = (j + std::size_t(round)) % nw;
        const double s = time_render(looks[v][k], views[v].par);
        std::fprintf(stderr, "round %d %s %s: %.3f s\n", round + 1, views[v].name.c_str(), wisdoms[k].name, s);
        if (s >= 0 && (best[v][k] < 0 || s < best[v][k])) best[v][k] = s;
      }
    }
  }

  std::printf("\n# batch-style renders (precision, lookup, render), wall seconds, best of %d rounds\n", repeat);
  std::printf("%-16s", "view");
  for (const auto &w : wisdoms)
  {
    std::printf(" | %-30s", w.name);
  }
  std::printf(" | %s\n", "default / (-W -B)");
  for (std::size_t v = 0; v < views.size(); ++v)
  {
    std::printf("%-16s", views[v].name.c_str());
    for (std::size_t k = 0; k < nw; ++k)
    {
      const wlookup &l = looks[v][k];
      const std::string s = best[v][k] < 0 ? std::string("failed") : std::to_string(best[v][k]).substr(0, 7) + " s";
      std::printf(" | %-11s %-8s %10s", nt_string[int(l.nt)], devices_text(l).c_str(), s.c_str());
    }
    if (best[v][0] > 0 && best[v][2] > 0)
    {
      const double ratio = best[v][0] / best[v][2];
      const bool same = looks[v][0].nt == looks[v][2].nt && devices_text(looks[v][0]) == devices_text(looks[v][2]);
      std::printf(" | %.3f%s%s\n", ratio, ratio < 0.95 ? "  below 0.95" : "", same ? "  (same type and devices)" : "");
    }
    else
    {
      std::printf(" | -\n");
    }
  }
  std::fflush(stdout);

  // the benchmark's CPU figures against the wall-clock rate
  if (args.has("--views-only"))
  {
    return 0;
  }
  param scene;
  scene.from_string(wisdom_benchmark_scene);
  set_reference_to_image_center(scene);
  std::printf("\n# benchmark scene, CPU renderer alone (%d threads): the -B figure (from the wisdom, and\n"
              "# measured again now as -B measures it) against the wall-clock pixels per second of a render\n"
              "# (first tile start to last tile end, 16 subframes of 16 or more tiles of at most %dx%d,\n"
              "# wall tile time at least %g s)\n",
              hardware_threads(), scene.p.opencl.tile_width, scene.p.opencl.tile_height, scene_seconds);
  std::printf("%-12s %10s %10s | %10s %10s %9s | %6s %6s\n", "type", "wisdom", "-B now", "wall", "hooks",
              "image", "ratio", "now");
  for (const auto &t : wisdoms[2].w.type)
  {
    const number_type nt = nt_from_string(t.first);
    const double b = cpu_speed(wisdoms[2].w, t.first);
    if (nt == nt_none || b == 0) continue;
    const wlookup l = { nt, t.second.mantissa, t.second.exponent, 0.0, { wdevice{ -1, 0, 0.0 } } };
    const std::atomic<bool> running(true);
    const double now = wisdom_benchmark_device(l, scene, &running, target);
    const scene_rate q = cpu_scene_rate(t.second, nt, scene, scene_seconds);
    const std::string qi = std::to_string(q.width) + "x" + std::to_string(q.height);
    const double rate = q.pixels_per_second;
    std::printf("%-12s %10.0f %10.0f | %10.0f %10.0f %9s | %6.3f %6.3f\n", t.first.c_str(), b, now, rate,
                q.hooks_speed, qi.c_str(), rate > 0 ? b / rate : 0.0, rate > 0 ? now / rate : 0.0);
    std::fflush(stdout);
  }

  std::printf("\n# -B's trials on the CPU renderer alone (%d threads), each rendered as -B renders it:\n"
              "# the hooks' figure (each worker timed from its own tile starts) against the trial's wall\n"
              "# rate (first tile start to last tile end); device s = pixels / figure, which -B compares\n"
              "# with its target; shared = the figure with one start time shared by the workers\n",
              hardware_threads());
  std::printf("%-12s %2s %10s %10s %5s | %10s %10s %6s | %8s %8s | %10s %6s\n", "type", "k", "image", "tile", "tiles",
              "figure", "wall", "ratio", "device s", "wall s", "shared", "ratio");
  for (const auto &t : wisdoms[2].w.type)
  {
    const number_type nt = nt_from_string(t.first);
    if (nt == nt_none || cpu_speed(wisdoms[2].w, t.first) == 0) continue;
    cpu_trials(t.first, t.second, nt, scene, target);
  }
  return 0;
}
