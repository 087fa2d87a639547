// Render benchmark: fixed deep views rendered tile by tile on all cores and,
// for the per-step cost, a central block of each on one core; a plain double
// escape-time loop on all cores as the reference point; reference orbits
// against a plain MPFR loop; a hash of every output array.
//
//   bench_render [size] [tile] [filter] [threads] [options]
//
// size: width and height of the square views (default 512); the seahorse
// views are 1024x576. filter: only views whose name or number type contains
// this text, or "name:type" for one type of the views of that name. threads: for the all-core runs (default every hardware thread).
// Options:
//   --repeat N   one-core block runs per view, the best is kept (default 3)
//   --block N    side of the one-core block (default 96)
//   --scaling    also time the whole image on one thread (slow)
//   --hash       only render on all cores and print the output hashes
//   --no-ref     skip the reference orbit comparison
//   --one-core   only the one-core block runs (no whole image, no hash)
//   --divide N   seahorse views at 1/N of their width and height

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mpreal.h>
#include <mutex>
#include <string>
#include <vector>

#include "engine.h"
#include "hybrid.h"
#include "parallel.h"
#include "param.h"
#include "pixel.h"
#include "render.h"
#include "bench_args.h"
#include "../tests/pixel_views.h"
#include "../tests/testutil.h"

namespace
{

double now()
{
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct view
{
  std::string name;
  std::string re, im, zoom;
  count_t iterations;
  number_type nt;
  int width, height;
  std::vector<phybrid1> formula = std::vector<phybrid1>(1);
  double rotate = 0, stretch_angle = 0, stretch_amount = 0;
  bool reflect = false, expmap = false;
};

struct result
{
  double seconds = 0;
  render_stats stats;
  bool ok = true;
};

// every output array of a whole image
struct image_buffers
{
  coord_t w, h;
  std::vector<float> RGB, NF, T, DEX, DEY;
  std::vector<uint32_t> N0, N1;

  image_buffers(coord_t w_, coord_t h_)
    : w(w_), h(h_), RGB(3 * std::size_t(w * h)), NF(std::size_t(w * h)), T(std::size_t(w * h)),
      DEX(std::size_t(w * h)), DEY(std::size_t(w * h)), N0(std::size_t(w * h)), N1(std::size_t(w * h))
  {
  }

  // a tile record writing straight into the image from (x0, y0) on
  tile at(coord_t x0, coord_t y0)
  {
    const std::size_t k = std::size_t(y0 * w + x0);
    tile t;
    t.width = w; // row stride
    t.height = h - y0;
    t.RGB = RGB.data() + 3 * k;
    t.N0 = N0.data() + k;
    t.N1 = N1.data() + k;
    t.NF = NF.data() + k;
    t.T = T.data() + k;
    t.DEX = DEX.data() + k;
    t.DEY = DEY.data() + k;
    return t;
  }
};

// FNV-1a, 64 bits, over the bytes of every array in a fixed order
uint64_t hash_bytes(uint64_t h, const void *p, std::size_t n)
{
  const unsigned char *b = static_cast<const unsigned char *>(p);
  for (std::size_t i = 0; i < n; ++i)
  {
    h ^= b[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

uint64_t hash_image(const image_buffers &im)
{
  uint64_t h = 0xcbf29ce484222325ull;
  h = hash_bytes(h, im.RGB.data(), im.RGB.size() * sizeof(float));
  h = hash_bytes(h, im.N0.data(), im.N0.size() * sizeof(uint32_t));
  h = hash_bytes(h, im.N1.data(), im.N1.size() * sizeof(uint32_t));
  h = hash_bytes(h, im.NF.data(), im.NF.size() * sizeof(float));
  h = hash_bytes(h, im.T.data(), im.T.size() * sizeof(float));
  h = hash_bytes(h, im.DEX.data(), im.DEX.size() * sizeof(float));
  h = hash_bytes(h, im.DEY.data(), im.DEY.size() * sizeof(float));
  return h;
}

// renders the tiles of [bx0, bx1) x [by0, by1) into im on the given threads
template <typename T>
result render_tiles(const param &par, int threads, const std::vector<std::vector<complex<T>>> &Z,
                    const std::vector<blasR2<T>> &B, image_buffers &im, coord_t bx0, coord_t by0, coord_t bx1,
                    coord_t by1)
{
  const coord_t tw = par.p.opencl.tile_width, th = par.p.opencl.tile_height;
  const coord_t across = (bx1 - bx0 + tw - 1) / tw, down = (by1 - by0 + th - 1) / th;
  std::atomic<bool> running{true};
  std::mutex lock;
  result res;
  const double t0 = now();
  const bool pool_ok = parallel1d(threads, 0, across * down, 1, &running, [&](std::int64_t index)
  {
    const coord_t x0 = bx0 + (index % across) * tw, y0 = by0 + (index / across) * th;
    tile t = im.at(x0, y0);
    render_stats st;
    const bool ok = hybrid_render<T>(0, x0, y0, std::min(x0 + tw, bx1), std::min(y0 + th, by1), 0, &t, par, Z, B,
                                     &running, &st);
    std::lock_guard<std::mutex> g(lock);
    res.ok = res.ok && ok;
    res.stats += st;
  });
  res.seconds = now() - t0;
  res.ok = res.ok && pool_ok;
  return res;
}

result render_type(number_type nt, const param &par, int threads, image_buffers &im, coord_t bx0, coord_t by0,
                   coord_t bx1, coord_t by1)
{
  result bad;
  bad.ok = false;
  return with_stores(nt, bad, [&](const auto &Z, const auto &B)
                     { return render_tiles(par, threads, Z, B, im, bx0, by0, bx1, by1); });
}

// The reference point: z := z^2 + c in double, |z|^2 < 4, for pixels inside
// the main cardioid (so each takes every one of the iterations), rows spread
// over the threads. Returns iterations per second.
double plain_double_rate(int threads, int width, int height, int iterations)
{
  std::atomic<bool> running{true};
  std::atomic<int64_t> total{0};
  std::atomic<uint64_t> sink{0};
  const double t0 = now();
  parallel1d(threads, 0, height, 1, &running, [&](std::int64_t j)
  {
    int64_t count = 0;
    double keep = 0;
    for (int i = 0; i < width; ++i)
    {
      const double cx = -0.2 + 0.3 * i / width, cy = -0.3 + 0.6 * double(j) / height;
      double x = 0, y = 0;
      int n = 0;
      while (n < iterations && x * x + y * y < 4)
      {
        const double t = x * x - y * y + cx;
        y = 2 * x * y + cy;
        x = t;
        ++n;
      }
      count += n;
      keep += x + y;
    }
    total += count;
    uint64_t bits;
    std::memcpy(&bits, &keep, sizeof bits);
    sink ^= bits;
  });
  const double s = now() - t0;
  if (sink.load() == 1) std::printf(" ");
  return double(total.load()) / s;
}

// the plain loop the orbit is measured against: z := z^2 + c with every
// variable allocated once and the operations in place
double plain_mpfr_seconds(const complex<mpreal> &C, count_t iterations, mpfr_prec_t prec)
{
  mpfr_t x, y, xx, yy, cx, cy;
  mpfr_inits2(prec, x, y, xx, yy, cx, cy, (mpfr_ptr) nullptr);
  mpfr_set(cx, C.x.mpfr_srcptr(), MPFR_RNDN);
  mpfr_set(cy, C.y.mpfr_srcptr(), MPFR_RNDN);
  mpfr_set_ui(x, 0, MPFR_RNDN);
  mpfr_set_ui(y, 0, MPFR_RNDN);
  const double t0 = now();
  for (count_t i = 0; i < iterations; ++i)
  {
    mpfr_sqr(xx, x, MPFR_RNDN);
    mpfr_sqr(yy, y, MPFR_RNDN);
    mpfr_mul(y, x, y, MPFR_RNDN);
    mpfr_mul_2ui(y, y, 1, MPFR_RNDN);
    mpfr_add(y, y, cy, MPFR_RNDN);
    mpfr_sub(x, xx, yy, MPFR_RNDN);
    mpfr_add(x, x, cx, MPFR_RNDN);
  }
  const double s = now() - t0;
  mpfr_clears(x, y, xx, yy, cx, cy, (mpfr_ptr) nullptr);
  return s;
}

void reference_comparison(int repeat)
{
  std::printf("\nreference orbit (power 2, seahorse centre) against a plain preallocated MPFR loop, best of %d\n",
              repeat);
  std::printf("%8s %10s %12s %12s %8s\n", "bits", "iters", "orbit s", "plain s", "ratio");
  const struct { mpfr_prec_t bits; count_t iterations; } cases[] = { { 1000, 20000 }, { 10000, 5000 } };
  for (const auto &c : cases)
  {
    complex<mpreal> C(mpreal("-0.743643887037158704752191506114774", c.bits),
                      mpreal("0.131825904205311970493132056385139", c.bits));
    phybrid H;
    H.per = std::vector<phybrid1>(1);
    std::vector<complex<double>> Z(std::size_t(c.iterations));
    double best_orbit = 1e300, best_plain = 1e300;
    count_t M = 0;
    for (int r = 0; r < repeat; ++r)
    {
      const double t0 = now();
      M = hybrid_reference(Z.data(), H, 0, c.iterations, C, nullptr, nullptr);
      best_orbit = std::min(best_orbit, now() - t0);
      best_plain = std::min(best_plain, plain_mpfr_seconds(C, M, c.bits));
    }
    std::printf("%8ld %10lld %12.4f %12.4f %8.3f\n", long(c.bits), (long long) M, best_orbit, best_plain,
                best_plain / best_orbit);
    std::fflush(stdout);
  }
}

// filter "text": the view name or type contains it; "name:type": the view
// name contains name and the type is type
bool selected(const std::string &filter, const std::string &name, const std::string &type)
{
  const std::size_t colon = filter.find(':');
  if (colon == std::string::npos)
    return name.find(filter) != std::string::npos || type.find(filter) != std::string::npos;
  return name.find(filter.substr(0, colon)) != std::string::npos && type == filter.substr(colon + 1);
}

} // namespace

int main(int argc, char **argv)
{
  const bench_args args = bench_parse(argc, argv,
    "[size] [tile] [filter] [threads] [options]\n"
    "  size     width and height of the square views (default 512)\n"
    "  tile     tile side (default 32)\n"
    "  filter   only views whose name or number type contains this text, or name:type\n"
    "  threads  threads of the all-core runs (default every hardware thread)\n"
    "  --repeat N   one-core block runs per view, the best is kept (default 3)\n"
    "  --block N    side of the one-core block (default 96)\n"
    "  --scaling    also time the whole image on one thread (slow)\n"
    "  --hash       only render on all cores and print the output hashes\n"
    "  --no-ref     skip the reference orbit comparison\n"
    "  --one-core   only the one-core block runs (no whole image, no hash)\n"
    "  --divide N   seahorse views at 1/N of their width and height\n",
    4, { { "--repeat", true }, { "--block", true }, { "--scaling", false }, { "--hash", false },
         { "--no-ref", false }, { "--one-core", false }, { "--divide", true } });
  const int repeat = std::max(1, std::atoi(args.value("--repeat", "3").c_str()));
  const int block = std::max(8, std::atoi(args.value("--block", "96").c_str()));
  const int divide = std::max(1, std::atoi(args.value("--divide", "1").c_str()));
  const bool scaling = args.has("--scaling"), hash_only = args.has("--hash"), ref = ! args.has("--no-ref"),
             one_core = args.has("--one-core");
  const int size = std::atoi(args.arg(0, "512").c_str());
  const int tile_size = std::atoi(args.arg(1, "32").c_str());
  const std::string filter = args.arg(2, "");
  const int threads_arg = std::atoi(args.arg(3, "0").c_str());
  const int all = threads_arg > 0 ? threads_arg : hardware_threads();

  // The seahorse valley view every pixel of which escapes after about 16100
  // iterations; a Misiurewicz point (c = i) seen at a depth suited to each
  // type; two minibrots near it (the reference at their nucleus, so pixels
  // rebase at every period); and a flat view just outside the cusp of the
  // main cardioid where every pixel takes about 20000 iterations.
  const minibrot m30 = find_minibrot(1e-12, 200), m400 = find_minibrot(1e-160, 2200);
  const std::string p30 = "minibrot" + std::to_string(m30.period), p400 = "minibrot" + std::to_string(m400.period);
  const std::string sre = "-0.743643887037158704752191506114774", sim = "0.131825904205311970493132056385139";
  const int sw = 1024 / divide, sh = 576 / divide;
  // examples/deep.toml: beyond double's range, where floatexp is the type
  const std::string deep_re =
    "-0.790230075483191305499699132692672525675373788340649860748183927077382960505062999412395147228884100044757915"
    "208873620074279354303095682477744067049544152970940260251243577099103351236994388009954982753687590300506670612"
    "821679248288367448565920465862287834844474590792548591925229336724768926348602332927891819048268803996388147328"
    "381901727342069697604275778681724268610895454693521395205433619254334065190770713027011112677970661028224362306"
    "136521516556139858347402360595048774218";
  const std::string deep_im =
    "0.15989009711959893898465594849330496877193779957258330201560986223738663879139566722094105169872912857751407333"
    "195870313138912629067191701900340634222685074157291482922587439534231805851366894009437255999682478632730752568"
    "874826320688912568794468294040433537316678827598359426431257055607012248963404469144414150158809525962828558498"
    "334992849788443180363437638869739333159231903345645727042699387429117011759024209800261428578263723837402946203"
    "86218442550334824770244882378687471188888888888888888888888888888888888888889";
  std::vector<view> views = {
    { "seahorse", sre, sim, "1e25", 20000, nt_float, sw, sh },
    { "seahorse", sre, sim, "1e25", 20000, nt_double, sw, sh },
    { "seahorse", sre, sim, "1e25", 20000, nt_longdouble, sw, sh },
    { "seahorse", sre, sim, "1e25", 20000, nt_floatexp, sw, sh },
    { "seahorse", sre, sim, "1e25", 20000, nt_softfloat, sw, sh },
    { p30, m30.re, m30.im, m30.zoom, 20000, nt_double, size, size },
    { p30, m30.re, m30.im, m30.zoom, 20000, nt_longdouble, size, size },
    { p30, m30.re, m30.im, m30.zoom, 20000, nt_floatexp, size, size },
    { p30, m30.re, m30.im, m30.zoom, 20000, nt_softfloat, size, size },
    { p400, m400.re, m400.im, m400.zoom, 20000, nt_longdouble, size, size },
    { p400, m400.re, m400.im, m400.zoom, 20000, nt_floatexp, size, size },
    { p400, m400.re, m400.im, m400.zoom, 20000, nt_softfloat, size, size },
    { "misiurewicz", "0", "1", "1e5", 4096, nt_float, size, size },
    { "misiurewicz", "0", "1", "1e25", 4096, nt_double, size, size },
    { "misiurewicz", "0", "1", "1e320", 4096, nt_longdouble, size, size },
    { "misiurewicz", "0", "1", "1e320", 4096, nt_floatexp, size, size },
    { "misiurewicz", "0", "1", "1e320", 4096, nt_softfloat, size, size },
    { "cusp", "0.250000024674011", "0", "1e25", 100000, nt_double, size, size },
    { "cusp", "0.250000024674011", "0", "1e320", 100000, nt_longdouble, size, size },
    { "cusp", "0.250000024674011", "0", "1e320", 100000, nt_floatexp, size, size },
    { "cusp", "0.250000024674011", "0", "1e320", 100000, nt_softfloat, size, size },
    { "deep", deep_re, deep_im, "1e400", 20000, nt_longdouble, sw, sh },
    { "deep", deep_re, deep_im, "1e400", 20000, nt_floatexp, sw, sh },
  };
  // other formulas and transforms at shallow zooms, in every type: the folded
  // and higher-power loops, the generic loop of hybrids and the plane maps
  const int fs = std::max(8, size / 2);
  const view shapes[] = {
    { "ship", "-1.7609", "-0.0285", "50", 3000, nt_none, fs, fs, { formula_phase(2, true, true, false, true) } },
    { "cubic", "-0.2", "0.8", "8", 3000, nt_none, fs, fs, { formula_phase(3) } },
    { "quartic", "0.1", "0.3", "2", 3000, nt_none, fs, fs, { formula_phase(4, true, false, false, true) } },
    { "hybrid", "-1.2", "0.1", "3", 3000, nt_none, fs, fs, { formula_phase(2), formula_phase(2, true, true), formula_phase(3) } },
    { "quintic", "0.3", "0.5", "3", 3000, nt_none, fs, fs, { formula_phase(5, false, true) } },
    { "warped", sre, sim, "1e5", 5000, nt_none, fs, fs, { formula_phase(2) }, 30, 20, 0.5, true, false },
    { "expmap", sre, sim, "1e8", 8000, nt_none, fs, fs, { formula_phase(2) }, 0, 0, 0, false, true },
  };
  for (const view &s : shapes)
    for (number_type nt : { nt_float, nt_double, nt_longdouble, nt_floatexp, nt_softfloat })
    {
      view v = s;
      v.nt = nt;
      views.push_back(v);
    }

  double plain = 0;
  if (! hash_only && ! one_core)
  {
    plain = plain_double_rate(all, 256, 16 * all, 20000);
    std::printf("plain double escape-time loop on %d threads: %.4g iterations/s\n", all, plain);
  }
  std::printf("tiles %dx%d, %d threads; one-core block %dx%d, best of %d\n", tile_size, tile_size, all, block, block,
              repeat);
  if (hash_only)
    std::printf("%-12s %-11s %9s %9s %8s %16s\n", "view", "type", "size", "zoom", "wall s", "hash");
  else
    std::printf("%-12s %-11s %9s %7s %8s %7s %8s %8s %8s %7s %10s %7s %6s %16s\n", "view", "type", "size", "zoom",
                "iters/px", "BLA/px", "single/px", "rebase/px", "ns/step", "wall s", "iters/s", "ratio", "scale",
                "hash");
  // one-core time per step of seahorse in double and of each view in floatexp
  double double_ns = 0;
  std::vector<std::pair<std::string, double>> floatexp_ns;
  for (const view &v : views)
  {
    if (! selected(filter, v.name, nt_string[v.nt])) continue;
    view_spec spec;
    spec.name = v.name.c_str();
    spec.re = v.re.c_str();
    spec.im = v.im.c_str();
    spec.zoom = v.zoom.c_str();
    spec.width = v.width;
    spec.height = v.height;
    spec.iterations = v.iterations;
    spec.formula = v.formula;
    spec.rotate = v.rotate;
    spec.stretch_angle = v.stretch_angle;
    spec.stretch_amount = v.stretch_amount;
    spec.reflect = v.reflect;
    spec.expmap = v.expmap;
    param par = make_param(spec);
    par.p.opencl.tile_width = tile_size;
    par.p.opencl.tile_height = tile_size;
    const std::string dims = std::to_string(v.width) + "x" + std::to_string(v.height);
    if (! prepare_stores(v.nt, par))
    {
      std::printf("%-12s %-11s reference or BLA failed\n", v.name.c_str(), nt_string[v.nt]);
      continue;
    }
    image_buffers im(v.width, v.height);
    const result r = one_core ? result() : render_type(v.nt, par, all, im, 0, 0, v.width, v.height);
    const unsigned long long hash = hash_image(im);
    if (hash_only)
    {
      std::printf("%-12s %-11s %9s %9.9s %8.3f %016llx%s\n", v.name.c_str(), nt_string[v.nt], dims.c_str(),
                  v.zoom.c_str(), r.seconds, hash, r.ok ? "" : " FAILED");
      std::fflush(stdout);
      continue;
    }
    // per-step cost on one core: the central block, best of the repeats
    const coord_t b = std::min<coord_t>(block, std::min(v.width, v.height));
    const coord_t bx0 = (v.width - b) / 2, by0 = (v.height - b) / 2;
    result best;
    best.seconds = 1e300;
    for (int k = 0; k < repeat; ++k)
    {
      image_buffers scratch(v.width, v.height);
      const result r1 = render_type(v.nt, par, 1, scratch, bx0, by0, bx0 + b, by0 + b);
      if (r1.seconds < best.seconds) best = r1;
    }
    const double ns1 = 1e9 * best.seconds / double(best.stats.bla_steps + best.stats.single_steps);
    if (v.nt == nt_double && v.name == "seahorse") double_ns = ns1;
    if (v.nt == nt_floatexp && (v.name == "seahorse" || v.name == "deep")) floatexp_ns.push_back({ v.name, ns1 });
    if (one_core)
    {
      const double px1 = double(best.stats.pixels);
      std::printf("%-12s %-11s %9s %7.7s %8.1f %7.2f %8.2f %8.3f %8.2f  (one-core block only)%s\n", v.name.c_str(),
                  nt_string[v.nt], dims.c_str(), v.zoom.c_str(), best.stats.iterations / px1,
                  best.stats.bla_steps / px1, best.stats.single_steps / px1, best.stats.rebases / px1,
                  1e9 * best.seconds / double(best.stats.bla_steps + best.stats.single_steps),
                  best.ok ? "" : " FAILED");
      std::fflush(stdout);
      continue;
    }
    const double px = double(r.stats.pixels);
    const double steps1 = double(best.stats.bla_steps + best.stats.single_steps);
    const double steps = double(r.stats.bla_steps + r.stats.single_steps);
    const double ns = 1e9 * best.seconds / steps1;
    const double rate = r.stats.iterations / r.seconds;
    // scaling: the whole image's step rate on all threads over the block's on one
    double scale = (steps / r.seconds) / (steps1 / best.seconds);
    if (scaling)
    {
      image_buffers scratch(v.width, v.height);
      const result r1 = render_type(v.nt, par, 1, scratch, 0, 0, v.width, v.height);
      scale = r1.seconds / r.seconds;
    }
    std::printf("%-12s %-11s %9s %7.7s %8.1f %7.2f %8.2f %8.3f %8.2f %7.3f %10.4g %7.3f %6.2f %016llx%s\n",
                v.name.c_str(), nt_string[v.nt], dims.c_str(), v.zoom.c_str(), r.stats.iterations / px,
                r.stats.bla_steps / px, r.stats.single_steps / px, r.stats.rebases / px, ns, r.seconds, rate,
                rate / plain, scale, hash, r.ok && best.ok ? "" : " FAILED");
    std::fflush(stdout);
  }
  if (double_ns > 0)
    for (const auto &f : floatexp_ns)
      std::printf("floatexp per step on one core, %s: %.2f times seahorse's in double\n", f.first.c_str(),
                  f.second / double_ns);
  if (ref && ! hash_only) reference_comparison(repeat);
  return 0;
}
