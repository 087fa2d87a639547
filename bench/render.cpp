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

namespace
{

struct view
{
  std::string name;
  std::string re, im, zoom;
  count_t iterations;
  number_type nt;
};

// Newton's method for a nucleus of period p of the quadratic formula
bool newton_nucleus(mpfr::mpreal &cx, mpfr::mpreal &cy, int p)
{
  const mpfr_prec_t prec = cx.get_prec();
  for (int s = 0; s < 200; ++s)
  {
    mpfr::mpreal zx(0, prec), zy(0, prec), dx(0, prec), dy(0, prec);
    for (int n = 0; n < p; ++n)
    {
      const mpfr::mpreal ndx = 2 * (zx * dx - zy * dy) + 1, ndy = 2 * (zx * dy + zy * dx);
      const mpfr::mpreal nzx = zx * zx - zy * zy + cx, nzy = 2 * zx * zy + cy;
      dx = ndx; dy = ndy; zx = nzx; zy = nzy;
      if (zx * zx + zy * zy > 1e10) return false;
    }
    const mpfr::mpreal d2 = dx * dx + dy * dy;
    const mpfr::mpreal ex = (zx * dx + zy * dy) / d2, ey = (zy * dx - zx * dy) / d2;
    cx = cx - ex;
    cy = cy - ey;
    if (mpfr::abs(ex) + mpfr::abs(ey) < mpfr::ldexp(mpfr::mpreal(1, prec), 8 - int(prec))) return true;
  }
  return false;
}

// size estimate of the minibrot of period p at nucleus c
mpfr::mpreal nucleus_size(const mpfr::mpreal &cx, const mpfr::mpreal &cy, int p)
{
  const mpfr_prec_t prec = cx.get_prec();
  mpfr::mpreal zx(0, prec), zy(0, prec), lx(1, prec), ly(0, prec), bx(1, prec), by(0, prec);
  for (int n = 1; n < p; ++n)
  {
    const mpfr::mpreal nzx = zx * zx - zy * zy + cx, nzy = 2 * zx * zy + cy;
    zx = nzx; zy = nzy;
    const mpfr::mpreal nlx = 2 * (zx * lx - zy * ly), nly = 2 * (zx * ly + zy * lx);
    lx = nlx; ly = nly;
    const mpfr::mpreal l2 = lx * lx + ly * ly;
    bx = bx + lx / l2;
    by = by - ly / l2;
  }
  return 1 / (mpfr::sqrt(bx * bx + by * by) * (lx * lx + ly * ly));
}

// A minibrot within about e of the point i (where Misiurewicz dynamics make
// minibrots of size about e^2): its nucleus and a zoom showing it whole.
struct minibrot
{
  int period = 0;
  std::string re, im, zoom;
};

minibrot find_minibrot(double e, mpfr_prec_t prec)
{
  minibrot m;
  // candidate periods: iterations at which |z| reaches a new minimum
  std::vector<int> periods;
  {
    const mpfr::mpreal cx(e, prec), cy = 1 + mpfr::mpreal(e, prec);
    mpfr::mpreal zx(0, prec), zy(0, prec), best(1e100, prec);
    for (int n = 1; n < 100000; ++n)
    {
      const mpfr::mpreal nzx = zx * zx - zy * zy + cx, nzy = 2 * zx * zy + cy;
      zx = nzx; zy = nzy;
      const mpfr::mpreal r = zx * zx + zy * zy;
      if (r > 4) break;
      if (r < best) { best = r; periods.push_back(n); }
    }
  }
  for (int p = 2; p < 200; ++p) periods.insert(periods.begin(), p);
  for (int q = int(periods.size()) - 1; q >= 0; --q)
  {
    mpfr::mpreal cx(e, prec), cy = 1 + mpfr::mpreal(e, prec);
    if (! newton_nucleus(cx, cy, periods[q])) continue;
    if (mpfr::sqrt(cx * cx + (cy - 1) * (cy - 1)) > 3 * e) continue;
    const int digits = int(prec * 0.30103) + 5;
    m.period = periods[q];
    m.re = cx.toString(digits);
    m.im = cy.toString(digits);
    m.zoom = (mpfr::mpreal(1, prec) / nucleus_size(cx, cy, m.period)).toString(12);
    break;
  }
  return m;
}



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
    std::vector<float> rgb(std::size_t(3 * tw * th)), nf(std::size_t(tw * th)), t(std::size_t(tw * th)),
      dex(std::size_t(tw * th)), dey(std::size_t(tw * th));
    std::vector<uint32_t> n0(std::size_t(tw * th)), n1(std::size_t(tw * th));
    tile data;
    data.width = tw;
    data.height = th;
    data.RGB = rgb.data();
    data.N0 = n0.data();
    data.N1 = n1.data();
    data.NF = nf.data();
    data.T = t.data();
    data.DEX = dex.data();
    data.DEY = dey.data();
    render_stats st;
    const coord_t x0 = tx * tw, y0 = ty * th;
    const bool ok = hybrid_render<T>(0, x0, y0, std::min(x0 + tw, w), std::min(y0 + th, h), 0, &data, par, Z, B,
                                     &running, &st);
    std::lock_guard<std::mutex> g(lock);
    res.ok = res.ok && ok;
    res.stats.pixels += st.pixels;
    res.stats.iterations += st.iterations;
    res.stats.bla_steps += st.bla_steps;
    res.stats.bla_iterations += st.bla_iterations;
    res.stats.single_steps += st.single_steps;
    res.stats.rebases += st.rebases;
  });
  res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  res.ok = res.ok && pool_ok;
  return res;
}

result render_type(number_type nt, const param &par, int threads)
{
  switch (nt)
  {
    case nt_float: return render_tiles<float>(par, threads, Zf, Bf);
    case nt_double: return render_tiles<double>(par, threads, Zd, Bd);
    case nt_longdouble: return render_tiles<long double>(par, threads, Zld, Bld);
    case nt_floatexp: return render_tiles<floatexp>(par, threads, Zfe, Bfe);
    case nt_softfloat: return render_tiles<softfloat>(par, threads, Zsf, Bsf);
    default: break;
  }
  result r;
  r.ok = false;
  return r;
}

} // namespace

int main(int argc, char **argv)
{
  const int size = argc > 1 ? std::atoi(argv[1]) : 512;
  const int tile_size = argc > 2 ? std::atoi(argv[2]) : 32;
  const std::string filter = argc > 3 ? argv[3] : "";
  const int all = hardware_threads();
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
    param par;
    par.p.image.width = size;
    par.p.image.height = size;
    par.p.opencl.tile_width = tile_size;
    par.p.opencl.tile_height = tile_size;
    par.p.location.real = v.re;
    par.p.location.imag = v.im;
    par.p.location.zoom = v.zoom;
    par.p.reference.real = v.re;
    par.p.reference.imag = v.im;
    par.p.bailout.iterations = v.iterations;
    par.p.bailout.maximum_reference_iterations = v.iterations;
    par.p.bailout.maximum_perturb_iterations = v.iterations;
    unstring_locs(par);
    std::vector<std::atomic<progress_t>> progress(4);
    std::atomic<bool> running{true};
    if (! calculate_reference(v.nt, par, progress.data(), &running) ||
        ! calculate_bla(v.nt, par, progress.data() + 1, &running))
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
