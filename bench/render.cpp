// Render benchmark: fixed deep views rendered tile by tile on all cores, per
// number type, with the thread-scaling ratio from one thread to all.
//
//   bench_render [size] [tile] [filter]   (defaults 512, 32 and every view)
//
// filter: only views whose name or number type contains this text.

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <mpreal.h>
#include <string>
#include <vector>

#include "engine.h"
#include "parallel.h"
#include "param.h"
#include "pixel.h"
#include "render.h"
#include "../tests/pixel_views.h"

namespace
{

struct view
{
  std::string name;
  std::string re, im, zoom;
  count_t iterations;
  number_type nt;
};

struct result
{
  double seconds = 0;
  render_stats stats;
  bool ok = true;
};

template <typename T>
result render_tiles(const param &par, int threads, const std::vector<std::vector<complex<T>>> &Z,
                    const std::vector<blasR2<T>> &B)
{
  const coord_t w = par.p.image.width, h = par.p.image.height;
  const coord_t tw = par.p.opencl.tile_width, th = par.p.opencl.tile_height;
  const coord_t across = (w + tw - 1) / tw, down = (h + th - 1) / th;
  std::atomic<bool> running{true};
  std::mutex lock;
  result res;
  const auto t0 = std::chrono::steady_clock::now();
  const bool pool_ok = parallel1d(threads, 0, across * down, 1, &running, [&](std::int64_t index)
  {
    const coord_t tx = index % across, ty = index / across;
    tile_buffers b(tw, th);
    render_stats st;
    const coord_t x0 = tx * tw, y0 = ty * th;
    const bool ok = hybrid_render<T>(0, x0, y0, std::min(x0 + tw, w), std::min(y0 + th, h), 0, &b.data, par, Z, B,
                                     &running, &st);
    std::lock_guard<std::mutex> g(lock);
    res.ok = res.ok && ok;
    res.stats += st;
  });
  res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  res.ok = res.ok && pool_ok;
  return res;
}

result render_type(number_type nt, const param &par, int threads)
{
  result bad;
  bad.ok = false;
  return with_stores(nt, bad, [&](const auto &Z, const auto &B) { return render_tiles(par, threads, Z, B); });
}

} // namespace

int main(int argc, char **argv)
{
  const int size = argc > 1 ? std::atoi(argv[1]) : 512;
  const int tile_size = argc > 2 ? std::atoi(argv[2]) : 32;
  const std::string filter = argc > 3 ? argv[3] : "";
  // optional thread count for the parallel runs (default: every hardware thread)
  const int all = argc > 4 && std::atoi(argv[4]) > 0 ? std::atoi(argv[4]) : hardware_threads();
  // A Misiurewicz point (c = i) seen at a depth suited to each type; two
  // minibrots near it (the reference at their nucleus, so pixels rebase at
  // every period); and a flat view just outside the cusp of the main
  // cardioid where every pixel takes about 20000 iterations.
  const minibrot m30 = find_minibrot(1e-12, 200), m400 = find_minibrot(1e-160, 2200);
  const std::string p30 = "minibrot" + std::to_string(m30.period), p400 = "minibrot" + std::to_string(m400.period);
  const view views[] = {
    { p30, m30.re, m30.im, m30.zoom, 20000, nt_double },
    { p30, m30.re, m30.im, m30.zoom, 20000, nt_longdouble },
    { p30, m30.re, m30.im, m30.zoom, 20000, nt_floatexp },
    { p30, m30.re, m30.im, m30.zoom, 20000, nt_softfloat },
    { p400, m400.re, m400.im, m400.zoom, 20000, nt_longdouble },
    { p400, m400.re, m400.im, m400.zoom, 20000, nt_floatexp },
    { p400, m400.re, m400.im, m400.zoom, 20000, nt_softfloat },
    { "misiurewicz", "0", "1", "1e5", 4096, nt_float },
    { "misiurewicz", "0", "1", "1e25", 4096, nt_double },
    { "misiurewicz", "0", "1", "1e320", 4096, nt_longdouble },
    { "misiurewicz", "0", "1", "1e320", 4096, nt_floatexp },
    { "misiurewicz", "0", "1", "1e320", 4096, nt_softfloat },
    { "cusp", "0.250000024674011", "0", "1e25", 100000, nt_double },
    { "cusp", "0.250000024674011", "0", "1e320", 100000, nt_longdouble },
    { "cusp", "0.250000024674011", "0", "1e320", 100000, nt_floatexp },
    { "cusp", "0.250000024674011", "0", "1e320", 100000, nt_softfloat },
  };
  std::printf("image %dx%d, tiles %dx%d, %d threads\n", size, size, tile_size, tile_size, all);
  std::printf("%-12s %-12s %10s %9s %12s %9s %10s %10s %8s %7s\n", "view", "type", "zoom", "wall s", "iters/s",
              "iters/px", "BLA/px", "single/px", "1thr s", "scale");
  for (const view &v : views)
  {
    if (v.name.find(filter) == std::string::npos && std::string(nt_string[v.nt]).find(filter) == std::string::npos)
      continue;
    view_spec spec;
    spec.name = v.name.c_str();
    spec.re = v.re.c_str();
    spec.im = v.im.c_str();
    spec.zoom = v.zoom.c_str();
    spec.width = spec.height = size;
    spec.iterations = v.iterations;
    param par = make_param(spec);
    par.p.opencl.tile_width = tile_size;
    par.p.opencl.tile_height = tile_size;
    if (! prepare_stores(v.nt, par))
    {
      std::printf("%-12s %-12s reference or BLA failed\n", v.name.c_str(), nt_string[v.nt]);
      continue;
    }
    const result r = render_type(v.nt, par, all);
    const result r1 = render_type(v.nt, par, 1);
    const double px = double(r.stats.pixels);
    std::printf("%-12s %-12s %10.10s %9.3f %12.4g %9.1f %10.2f %10.2f %8.3f %7.2f%s\n", v.name.c_str(), nt_string[v.nt], v.zoom.c_str(),
                r.seconds, r.stats.iterations / r.seconds, r.stats.iterations / px, r.stats.bla_steps / px,
                r.stats.single_steps / px, r1.seconds, r1.seconds / r.seconds, r.ok && r1.ok ? "" : " FAILED");
    std::fflush(stdout);
  }
  return 0;
}
