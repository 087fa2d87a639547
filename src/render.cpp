#include "render.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine.h"
#include "floatexp.h"
#include "opencl.h"
#include "param.h"
#include "parallel.h"
#include "pixel.h"
#include "view.h"
#include "wisdom.h"

namespace
{

void store_progress(std::atomic<progress_t> *p, progress_t v)
{
  if (p)
  {
    p->store(v, std::memory_order_relaxed);
  }
}

} // namespace

std::atomic<int> render_cpu_threads{0};

std::string device_label(int platform, int device)
{
  if (platform == -1 && device == 0)
  {
    return "CPU";
  }
  return "OpenCL device " + std::to_string(platform) + "." + std::to_string(device);
}

// The atomic increment gives each caller its own index, which is unpacked with x fastest, then y,
// then subframe. With 3 by 2 tiles, index 7 gives x = 1, y = 0, subframe = 1. A count of 0 means
// no end.
bool get_tile(tile_queue &q, coord_t &x, coord_t &y, coord_t &subframe)
{
  const coord_t i = q.index.fetch_add(1);
  if ((q.count == 0 || i < q.count) && q.width > 0 && q.height > 0)
  {
    x = i % q.width;
    y = (i / q.width) % q.height;
    subframe = (i / q.width) / q.height;
    store_progress(q.progress ? &q.progress[0] : nullptr,
      q.count == 0 ? float(i) / float(i + 1) : float(i) / float(q.count));
    return true;
  }
  store_progress(q.progress ? &q.progress[0] : nullptr, 1.0f);
  return false;
}

// Returns true while tiles remain to be delivered and false for the one that completes the count.
bool done_tile(tile_queue &q)
{
  const coord_t d = q.done.fetch_add(1) + 1;
  if (q.count == 0 || d < q.count)
  {
    store_progress(q.progress ? &q.progress[1] : nullptr,
      q.count == 0 ? float(d) / float(d + 1) : float(d) / float(q.count));
    return true;
  }
  store_progress(q.progress ? &q.progress[1] : nullptr, 1.0f);
  return false;
}

// the binary exponent of the reference point's larger coordinate (0 at 0)
static count_t reference_exponent(const param &par)
{
  count_t e = 0;
  for (const mpfr::mpreal *v : { &par.reference.x, &par.reference.y })
  {
    if (mpfr_regular_p(v->mpfr_srcptr()))
    {
      e = std::max(e, count_t(mpfr_get_exp(v->mpfr_srcptr())));
    }
  }
  return e;
}

void get_required_precision(const param &par, count_t &pixel_spacing_exp, count_t &pixel_precision_exp)
{
  const floatexp spacing = pixel_spacing_lookup(par);
  const floatexp precision = pixel_precision_lookup(par);
  // the number type must hold the reference point too: one beyond its range
  // (such a reference escapes at once) would start every pixel at infinity
  pixel_spacing_exp = std::max(count_t(std::llabs((long long) spacing.exp)), reference_exponent(par));
  pixel_precision_exp = precision.exp;
}

// The exponent test asks that the largest pixel distance fits the number type: 8 exponent bits
// allow exponents below (1 << 8) >> 1 = 128.
bool reference_can_be_reused(const wlookup &l, const param &par)
{
  count_t spacing_exp = 0, precision_exp = 0;
  get_required_precision(par, spacing_exp, precision_exp);
  return nt_ref == l.nt
    && precision_exp < ((count_t(1) << l.exponent) >> 1)
    && std::max(count_t(24), count_t(24) - spacing_exp) <= count_t(l.mantissa)
    && par.p.algorithm.reuse_reference
    && ! just_did_newton
    // never reuse a store with too few orbits for the formula
    && reference_orbit_count(l.nt) == count_t(par.p.formula.per.size());
}

static bool bla_can_be_reused()
{
  return false;
}

static bool render_tile(coord_t tx, coord_t ty, coord_t subframe, tile *data, const param &par, number_type nt, const std::atomic<bool> *running)
{
  const view_size s = rendered_size(par);
  const coord_t x0 = tx * data->width;
  const coord_t y0 = ty * data->height;
  const coord_t x1 = std::min(x0 + data->width, s.width);
  const coord_t y1 = std::min(y0 + data->height, s.height);
  return with_stores(nt, false, [&](const auto &Z, const auto &B)
                     { return hybrid_render(0, x0, y0, x1, y1, subframe, data, par, Z, B, running); });
}

// a CPU tile record: a tile larger than the image covers the image alone,
// so the record needs no more than that (one tile across or down, so
// positions stay 0); colour always, the other channels for a single
// subframe only
struct cpu_tile
{
  tile record;
  std::vector<std::shared_ptr<void>> arrays;
  explicit cpu_tile(const param &par)
  {
    const tile_grid grid = view_tiles(par);
    const std::size_t pixels = std::size_t(grid.array_width) * std::size_t(grid.array_height);
    const bool raw = par.p.image.subframes == 1;
    record.width = grid.array_width;
    record.height = grid.array_height;
    for_each_tile_array([&](channel_bit_t bit, auto *&array)
    {
      if (bit == Channel_R || raw)
      {
        using E = std::remove_reference_t<decltype(*array)>;
        const std::shared_ptr<E> a(new E[std::size_t(tile_array_entries(bit)) * pixels](), std::default_delete<E[]>());
        array = a.get();
        arrays.push_back(a);
      }
    }, record);
  }
};

// why the CPU renderer could not render a tile
static std::string cpu_tile_problem(const tile *data, const param &par, number_type nt)
{
  const std::string why = with_stores(nt, std::string("no renderer for this number type"), [&](const auto &Z, const auto &B)
                                      { return hybrid_render_problem(par, Z, B, data); });
  return why.empty() ? "a tile could not be rendered" : why;
}

// one tile computed on the CPU and delivered as the CPU renderer's; false
// when stopped or failed (the tile is then not delivered). The first
// failure of a render says why; reported tells whether one has.
static bool cpu_tile_deliver(tile_queue &q, cpu_tile &t, coord_t x, coord_t y, int s, const param &par, number_type nt, hooks *h, const std::atomic<bool> *running, std::atomic<bool> &reported)
{
  h->pre_tile(-1, 0, int(x), int(y), s);
  const bool ok = render_tile(x, y, s, &t.record, par, nt, running);
  h->post_tile(-1, 0, int(x), int(y), s);
  if (! keep_running(running))
  {
    return false;
  }
  if (! ok)
  {
    if (! reported.exchange(true))
    {
      h->device_failed(-1, 0, cpu_tile_problem(&t.record, par, nt));
    }
    return false;
  }
  h->pre_download(-1, 0, int(x), int(y), s);
  h->tile(-1, 0, int(x), int(y), s, &t.record);
  h->post_download(-1, 0, int(x), int(y), s);
  done_tile(q);
  return true;
}

static void render_device_cpu(tile_queue &q, const param &par, number_type nt, hooks *h, const std::atomic<bool> *running, std::atomic<bool> &reported)
{
  h->pre_device(-1, 0);
  h->pre_compile(-1, 0);
  cpu_tile t(par);
  h->post_compile(-1, 0);
  h->pre_upload(-1, 0);
  h->post_upload(-1, 0);
  coord_t x = 0, y = 0, sub = 0;
  while (keep_running(running) && get_tile(q, x, y, sub))
  {
    const int s = int(uint32_t(sub) + uint32_t(par.p.render.prng_seed));
    if (! cpu_tile_deliver(q, t, x, y, s, par, nt, h, running, reported))
    {
      break;
    }
  }
  h->post_device(-1, 0);
}

// the OpenCL call whose failure this thread reported last
static std::string failed_call()
{
  const std::string e = opencl_last_error();
  return e.empty() ? "an OpenCL call failed" : e;
}

// the worker of one OpenCL device; failed is set when an upload, a launch
// or a mapping failed. The device then takes no further tile; beside the
// CPU renderer the tile in hand is rendered on the CPU, so that the image
// completes there. A device that renders no (further) tile reports why.
static void render_device_opencl(tile_queue &q, const param &par, number_type nt, int platform, int device, hooks *h, const std::atomic<bool> *running, std::atomic<bool> &failed, bool cpu_beside, std::atomic<bool> &cpu_reported)
{
  h->pre_device(platform, device);
  std::string problem;
  if (opencl_context *context = opencl_get_context(platform, device, &problem))
  {
    h->pre_compile(platform, device);
    opencl_kernel *kernel = opencl_get_kernel(context, nt, par, &problem);
    h->post_compile(platform, device);
    if (kernel)
    {
      void *config = opencl_kernel_config_host(kernel);
      const std::size_t ref_bytes = opencl_ref_layout(config, nt);
      const std::size_t bla_bytes = opencl_bla_layout(config, nt);
      h->pre_upload(platform, device);
      // without a reference orbit there is nothing the kernel may read
      const tile_grid grid = view_tiles(par);
      bool ready = ref_bytes > 0 && opencl_get_buffers(context, ref_bytes, bla_bytes, grid.array_width, grid.array_height, par.p.image.subframes == 1);
      if (! ready)
      {
        problem = ref_bytes > 0 ? "the device buffers could not be allocated" : "no reference orbit";
      }
      else
      {
        // upload whatever this context does not hold yet
        opencl_buffers &b = context->buffers;
        const std::uint64_t ref_id = opencl_ref_computation.load();
        const std::uint64_t bla_id = opencl_bla_computation.load();
        ready = opencl_upload_config(context, kernel);
        if (ready && b.ref_id != ref_id)
        {
          b.ref_id = 0;
          ready = opencl_upload_ref(context, kernel);
          b.ref_id = ready ? ref_id : 0;
        }
        if (ready && b.bla_id != bla_id)
        {
          b.bla_id = 0;
          ready = opencl_upload_bla(context, kernel);
          b.bla_id = ready ? bla_id : 0;
        }
        ready = ready && opencl_set_kernel_arguments(context, kernel);
        if (! ready)
        {
          failed = true;
          problem = failed_call();
        }
      }
      h->post_upload(platform, device);
      coord_t x = 0, y = 0, sub = 0;
      while (ready && keep_running(running) && get_tile(q, x, y, sub))
      {
        const int s = int(uint32_t(sub) + uint32_t(par.p.render.prng_seed));
        h->pre_tile(platform, device, int(x), int(y), s);
        const bool launched = opencl_render_tile(context, kernel, x, y, s);
        h->post_tile(platform, device, int(x), int(y), s);
        h->pre_download(platform, device, int(x), int(y), s);
        bool mapped = false;
        const tile *t = opencl_map_tile(context, &mapped);
        if (launched && mapped)
        {
          h->tile(platform, device, int(x), int(y), s, t);
        }
        opencl_unmap_tile(context);
        h->post_download(platform, device, int(x), int(y), s);
        if (! launched || ! mapped)
        {
          failed = true;
          problem = failed_call();
          if (cpu_beside)
          {
            cpu_tile record(par);
            cpu_tile_deliver(q, record, x, y, s, par, nt, h, running, cpu_reported);
          }
          break;
        }
        done_tile(q);
      }
      // pending writes read the host's stores and configuration record
      opencl_wait(context);
      opencl_release_kernel(context, kernel);
    }
    opencl_release_context(context);
  }
  if (! problem.empty())
  {
    h->device_failed(platform, device, problem);
  }
  h->post_device(platform, device);
}

bool render(const wlookup &l, const param &par, hooks *h, bool first, std::atomic<progress_t> *progress, const std::atomic<bool> *running)
{
  hooks default_hooks;
  if (! h)
  {
    h = &default_hooks;
  }
  const count_t n = count_t(par.p.formula.per.size());
  h->start();
  // false once a step failed: the stores must not be read then
  bool ok = true;
  if (first)
  {
    if (keep_running(running))
    {
      const bool needs = ! reference_can_be_reused(l, par);
      bool recalculated = false;
      if (h->pre_reference(needs) || needs)
      {
        recalculated = true;
        ++opencl_ref_computation;
        if (calculate_reference(l.nt, par, &progress[0], running))
        {
          nt_ref = l.nt;
        }
        else
        {
          ok = false;
        }
      }
      h->post_reference(recalculated);
    }
    else
    {
      ok = false;
    }
    if (keep_running(running))
    {
      (void) bla_can_be_reused();
      h->pre_bla(true);
      ++opencl_bla_computation;
      ok = calculate_bla(l.nt, par, &progress[n], running) && ok;
      h->post_bla(true);
      nt_bla = l.nt;
    }
    else
    {
      ok = false;
    }
  }
  else
  {
    ok = nt_ref == l.nt && nt_bla == l.nt;
  }
  const tile_grid grid = view_tiles(par);
  store_progress(&progress[2 * n], 0.0f);
  store_progress(&progress[2 * n + 1], 0.0f);
  tile_queue q;
  q.count = grid.count;
  q.width = grid.across;
  q.height = grid.down;
  q.subframes = par.p.image.subframes;
  q.progress = &progress[2 * n];
  h->pre_render();
  // an empty tiling would read as a counter that never runs out: render nothing
  if (ok && keep_running(running) && grid.across > 0 && grid.down > 0)
  {
    const std::vector<wdevice> &devices = l.device;
    std::atomic<bool> workers_ok(true);
    std::atomic<bool> device_failed(false);
    std::atomic<bool> cpu_reported(false);
    const bool cpu = std::any_of(devices.begin(), devices.end(), [](const wdevice &d) { return d.platform == -1 && d.device == 0; });
    ok = parallel1d(int(devices.size()), 0, coord_t(devices.size()), 1, running, [&](coord_t k)
    {
      const wdevice &d = devices[std::size_t(k)];
      if (d.platform == -1 && d.device == 0)
      {
        const int t = render_cpu_threads.load();
        const int threads = t > 0 ? t : hardware_threads();
        if (! parallel1d(threads, 0, threads, 1, running, [&](coord_t)
          {
            render_device_cpu(q, par, l.nt, h, running, cpu_reported);
          }))
        {
          workers_ok = false;
        }
      }
      else
      {
        render_device_opencl(q, par, l.nt, d.platform, d.device, h, running, device_failed, cpu, cpu_reported);
      }
    }) && workers_ok && ! device_failed;
  }
  else
  {
    ok = false;
  }
  ok = ok && keep_running(running) && q.count > 0 && q.done.load() == q.count;
  h->post_render();
  h->stop();
  return ok;
}
