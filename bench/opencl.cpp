// OpenCL device benchmark: per number type, the same view and tiles rendered
// by the CPU renderer alone, by one OpenCL device alone and by both in one
// render; the tile phase is timed (reference and BLA steps excluded, kernel
// built beforehand); then the same on the wisdom benchmark's scene.
//
//   bench_opencl [size] [platform] [device]   (defaults 512, the first PoCL
//                                              or other platform, device 0)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <CL/cl.h>

#include "engine.h"
#include "param.h"
#include "render.h"
#include "wisdom.h"
#include "wisdom_benchmark.h"
#include "../tests/pixel_views.h"
#include "bench_args.h"

namespace
{

// times the tile phase and counts tiles per device
struct timing : public hooks
{
  std::chrono::steady_clock::time_point t0, t1;
  std::mutex mutex;
  std::map<std::pair<int, int>, int> tiles;
  void pre_render() override { t0 = std::chrono::steady_clock::now(); }
  void post_render() override { t1 = std::chrono::steady_clock::now(); }
  void tile(int platform, int device, int, int, int, const struct tile *) override
  {
    std::lock_guard<std::mutex> lock(mutex);
    tiles[std::make_pair(platform, device)] += 1;
  }
  double seconds() const { return std::chrono::duration<double>(t1 - t0).count(); }
};

struct run_result
{
  bool ok = false;
  double seconds = 0;
  int device_tiles = 0, tiles = 0;
};

run_result run(const param &par, number_type nt, const std::vector<wdevice> &devices, int platform, int device)
{
  static const int mantissa[] = { 0, 24, 53, 64, 24, 32 }, exponent[] = { 0, 8, 11, 15, 24, 31 };
  const wlookup l{ nt, mantissa[nt], exponent[nt], 1.0, devices };
  std::vector<std::atomic<progress_t>> progress(2 * par.p.formula.per.size() + 2);
  std::atomic<bool> running{ true };
  timing h;
  run_result r;
  r.ok = render(l, par, &h, true, progress.data(), &running);
  r.seconds = h.seconds();
  for (const auto &t : h.tiles)
  {
    r.tiles += t.second;
    if (t.first == std::make_pair(platform, device)) r.device_tiles += t.second;
  }
  return r;
}

int first_platform()
{
  cl_platform_id ids[64];
  cl_uint n = 0;
  return clGetPlatformIDs(64, ids, &n) == CL_SUCCESS && n > 0 ? 0 : -1;
}

} // namespace

int main(int argc, char **argv)
{
  const bench_args args = bench_parse(argc, argv,
    "[size] [platform] [device]\n"
    "  the CPU renderer, one OpenCL device and both together per number type\n"
    "  (defaults 512, the first PoCL or other platform, device 0)\n", 3);
  const int size = std::atoi(args.arg(0, "512").c_str());
  const int platform = args.positional.size() > 1 ? std::atoi(args.positional[1].c_str()) : first_platform();
  const int device = std::atoi(args.arg(2, "0").c_str());
  if (platform < 0)
  {
    std::fprintf(stderr, "no OpenCL platform\n");
    return 1;
  }
  struct bench_view
  {
    number_type nt;
    const char *re, *im, *zoom;
    count_t iterations;
  };
  // shallow for float, deep boundary points otherwise
  const bench_view views[] = {
    { nt_float, "-0.75", "0.1", "1", 1024 },
    { nt_double, "0", "1", "1e25", 4096 },
    { nt_floatexp, "0", "1", "1e400", 4096 },
    { nt_softfloat, "0", "1", "1e400", 4096 },
  };
  const wdevice cpu{ -1, 0, 1 }, dev{ platform, device, 1 };
  std::printf("%dx%d pixels, 64x64 tiles, OpenCL device %d.%d\n", size, size * 9 / 16, platform, device);
  std::printf("%-10s %10s %10s %10s %12s %10s\n", "type", "cpu s", "device s", "both s", "device/cpu", "both/cpu");
  for (const auto &v : views)
  {
    view_spec s;
    s.name = nt_string[v.nt];
    s.re = v.re;
    s.im = v.im;
    s.zoom = v.zoom;
    s.width = size;
    s.height = size * 9 / 16;
    s.iterations = v.iterations;
    param par = make_param(s);
    par.p.opencl.tile_width = 64;
    par.p.opencl.tile_height = 64;
    par.p.bailout.inscape_radius = 0;
    run(par, v.nt, { dev }, platform, device); // builds the kernel
    const run_result a = run(par, v.nt, { cpu }, platform, device);
    const run_result b = run(par, v.nt, { dev }, platform, device);
    const run_result c = run(par, v.nt, { cpu, dev }, platform, device);
    if (! a.ok || ! b.ok || ! c.ok)
    {
      std::printf("%-10s failed (cpu %d, device %d, both %d)\n", s.name, a.ok, b.ok, c.ok);
      continue;
    }
    std::printf("%-10s %10.3f %10.3f %10.3f %12.2f %10.2f   (device took %d of %d tiles in both)\n", s.name, a.seconds,
                b.seconds, c.seconds, b.seconds / a.seconds, c.seconds / a.seconds, c.device_tiles, c.tiles);
  }
  // the wisdom benchmark's scene (a four-phase hybrid with folds, where no
  // BLA step is valid and every iteration is a single step)
  std::printf("the wisdom benchmark scene, inscape radius 0\n");
  for (number_type nt : { nt_double, nt_floatexp, nt_softfloat })
  {
    param par;
    par.from_string(wisdom_benchmark_scene);
    par.p.image.width = size;
    par.p.image.height = size * 9 / 16;
    par.p.opencl.tile_width = 64;
    par.p.opencl.tile_height = 64;
    par.p.bailout.inscape_radius = 0;
    run(par, nt, { dev }, platform, device);
    const run_result a = run(par, nt, { cpu }, platform, device);
    const run_result b = run(par, nt, { dev }, platform, device);
    if (! a.ok || ! b.ok)
    {
      std::printf("%-10s failed (cpu %d, device %d)\n", nt_string[nt], a.ok, b.ok);
      continue;
    }
    std::printf("%-10s %10.3f %10.3f %10s %12.2f\n", nt_string[nt], a.seconds, b.seconds, "", b.seconds / a.seconds);
  }
  return 0;
}
