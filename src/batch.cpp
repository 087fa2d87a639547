/*
 * Renders one image, or a numbered zoom-out sequence, to EXR files and reports failures on stderr.
 * batch checks the parameters, then starts batch_thread, which renders frame after frame while
 * batch prints the shared progress array. Each frame has a batch_hooks that takes the tiles from
 * the render workers and saves the image in stop, provided every expected tile arrived. With
 * several subframes the tiles pass through a subframe_order, which hands the subframes of one tile
 * position to the image in ascending order whichever worker finishes first, and gives the frame up
 * when a worker loses a tile.
 */
#include "batch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <new>
#include <set>
#include <thread>

#include "floatexp.h"
#include "image_raw.h"
#include "image_rgb.h"
#include "parallel.h"
#include "program.h"
#include "render.h"
#include "view.h"
#include "wisdom.h"

// Takes the lock because the batch thread adds while other threads run; batch reads messages
// without it, which is right only after the join.
void batch_errors::add(const std::string &message)
{
  std::lock_guard<std::mutex> lock(mutex);
  messages.push_back(message);
}

namespace
{

// the orders alive, so that a thread that exits reaches none destroyed
std::mutex order_registry_mutex;
std::set<const subframe_order *> order_registry;

// the order whose tile this thread has taken and not yet delivered, and
// that tile
struct worker_mark
{
  // Null means no tile in hand; x, y and subframe count only while owner is set.
  subframe_order *owner = nullptr;
  int x = 0, y = 0, subframe = 0;
  // a thread that ends with a tile in hand (its worker failed) has lost it
  ~worker_mark()
  {
    lose();
  }
  void lose()
  {
    // The owner is cleared first, so a second call, such as the one from the destructor, does
    // nothing.
    subframe_order *o = owner;
    owner = nullptr;
    if (o)
    {
      // Held across abandon: the destructor of the order needs this mutex to leave the registry,
      // so the order cannot go away during the call. The order's own mutex is taken inside this
      // one, and no method here nests them the other way round.
      std::lock_guard<std::mutex> lock(order_registry_mutex);
      if (order_registry.count(o))
      {
        o->abandon();
      }
    }
  }
};

// One mark per thread, so a thread can have one tile in hand at a time, whichever order it belongs
// to.
thread_local worker_mark mark;

} // namespace

subframe_order::subframe_order()
{
  std::lock_guard<std::mutex> lock(order_registry_mutex);
  order_registry.insert(this);
}

// Clears the mark of the destroying thread only. Marks of other threads may still point here,
// which is why lose looks the pointer up in the registry before using it.
subframe_order::~subframe_order()
{
  if (mark.owner == this)
  {
    mark.owner = nullptr;
  }
  std::lock_guard<std::mutex> lock(order_registry_mutex);
  order_registry.erase(this);
}

void subframe_order::reset(image_rgb *image, coord_t tiles_across, coord_t tiles_down, coord_t frames, int first, std::size_t held_max)
{
  std::lock_guard<std::mutex> lock(mutex);
  img = image;
  across = std::max<coord_t>(0, tiles_across);
  down = std::max<coord_t>(0, tiles_down);
  subframes = std::max<coord_t>(0, frames);
  // Subframes are numbered from this seed; deliver subtracts it to count them from 0.
  seed = uint32_t(first);
  // One counter per tile position, holding the subframe that is due there next. A grid of 3 by 2
  // tiles has six, and each moves on independently of the others.
  next.assign(std::size_t(across) * std::size_t(down), 0);
  slots.assign(std::max<std::size_t>(1, held_max), slot());
  held = 0;
  peak = 0;
  count = 0;
  lost = false;
}

// Needs no lock, since the mark belongs to the calling thread. Announcing the same tile again
// changes nothing; announcing another one while a tile is undelivered abandons the order that tile
// came from.
void subframe_order::taken(int x, int y, int subframe)
{
  if (mark.owner == this && mark.x == x && mark.y == y && mark.subframe == subframe)
  {
    return;
  }
  // the tile this thread took before was never delivered
  mark.lose();
  mark.owner = this;
  mark.x = x;
  mark.y = y;
  mark.subframe = subframe;
}

// A worker that finishes with a tile still marked will not deliver it, so the order is abandoned
// here rather than leaving other workers waiting for that tile.
void subframe_order::ended()
{
  if (mark.owner == this)
  {
    mark.lose();
  }
}

// The caller holds the mutex, so blits into the image never overlap. The count rises without an
// image too, as stop compares it with the expected number.
void subframe_order::add(int x, int y, const struct tile *t)
{
  if (img)
  {
    img->blit(x, y, t);
  }
  ++count;
}

// Called with the mutex held, just after the due subframe of this position was added. The slots
// are scanned again until a pass finds nothing, because they are in no order: with subframe 1 just
// added and the slots holding 3 then 2, the first pass releases 2 and the second releases 3.
void subframe_order::advance(std::size_t position)
{
  ++next[position];
  for (bool found = true; found;)
  {
    found = false;
    for (slot &s : slots)
    {
      if (s.used && s.position == position && s.subframe == next[position])
      {
        struct tile t;
        t.width = s.width;
        t.height = s.height;
        // Points into the slot's own buffer, so the tile must be added before the slot is marked
        // free for reuse.
        t.RGB = s.has_rgb ? s.rgb.data() : nullptr;
        add(s.x, s.y, &t);
        s.used = false;
        --held;
        ++next[position];
        found = true;
      }
    }
  }
}

// Adds the tile at once if its subframe is due, else parks a copy in a free slot, else blocks
// until one of the two is possible. A worker blocked here is released by another delivery or by
// abandon, in which case its tile is dropped.
void subframe_order::deliver(int x, int y, int subframe, const struct tile *t)
{
  // The tile has arrived, so the thread may end from here on without counting as having lost it.
  if (mark.owner == this)
  {
    mark.owner = nullptr;
  }
  std::unique_lock<std::mutex> lock(mutex);
  // Unsigned, so a seed near the top of the int range still works: with seed 2147483647 the
  // following subframe wraps to -2147483648, and the difference is still 1.
  const uint32_t q = uint32_t(subframe) - seed;
  if (! (0 <= x && x < across && 0 <= y && y < down && coord_t(q) < subframes))
  {
    // no tile of this render: added as it comes
    if (! lost)
    {
      add(x, y, t);
    }
    return;
  }
  // Row by row: x 2, y 1 in a grid 3 across is position 5.
  const std::size_t position = std::size_t(y) * std::size_t(across) + std::size_t(x);
  while (! lost)
  {
    if (q <= next[position])
    {
      // in its turn (or, delivered twice, late: added as it comes)
      add(x, y, t);
      // A repeated subframe below the due one must not move the counter, or a later subframe would
      // be skipped.
      if (q == next[position])
      {
        advance(position);
        // Wakes all, since the waiters may be at different positions and advance may also have
        // freed slots that any of them can use.
        turn.notify_all();
      }
      return;
    }
    for (slot &s : slots)
    {
      if (! s.used)
      {
        try
        {
          s.has_rgb = t && t->RGB;
          s.width = t ? t->width : 0;
          s.height = t ? t->height : 0;
          if (s.has_rgb)
          {
            s.rgb.assign(t->RGB, t->RGB + 3 * std::size_t(s.width) * std::size_t(s.height));
          }
        }
        catch (const std::bad_alloc &)
        {
          // no memory for a copy: wait for the turn instead
          break;
        }
        // Set only after the copy succeeded, so a failed allocation leaves the slot free.
        s.used = true;
        s.position = position;
        s.subframe = q;
        s.x = x;
        s.y = y;
        peak = std::max(peak, ++held);
        return;
      }
    }
    ++waiters;
    // The wait releases the mutex; afterwards the loop checks the turn, the slots and lost afresh,
    // so a spurious wakeup does no harm.
    turn.wait(lock);
    --waiters;
  }
}

// Frees the held copies and wakes every waiting deliver, which then returns without adding. The
// order stays lost until the next reset, and stop treats the frame as incomplete.
void subframe_order::abandon()
{
  std::lock_guard<std::mutex> lock(mutex);
  lost = true;
  for (slot &s : slots)
  {
    s = slot();
  }
  held = 0;
  turn.notify_all();
}

coord_t subframe_order::added() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return count;
}

bool subframe_order::abandoned() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return lost;
}

std::size_t subframe_order::held_peak() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return peak;
}

std::size_t subframe_order::waiting() const
{
  std::lock_guard<std::mutex> lock(mutex);
  return waiters;
}

// The images belong to the caller, which reuses them for every frame; a null one is skipped by
// each hook.
batch_hooks::batch_hooks(image_rgb *img_rgb, image_raw *img_raw, const param &par, coord_t frame, int threads)
: img_rgb(img_rgb), img_raw(img_raw), par(par), frame(frame), threads(threads)
{
}

batch_hooks::~batch_hooks()
{
}

// Clears what the previous frame left in the reused images and starts the subframe order at this
// frame's seed. It must run before the first tile arrives.
void batch_hooks::start()
{
  delivered = 0;
  if (img_rgb)
  {
    img_rgb->clear();
    const tile_grid grid = view_tiles(par);
    // about one tile in flight per worker
    order.reset(img_rgb, grid.across, grid.down, par.p.image.subframes, par.p.render.prng_seed, std::size_t(std::max(1, threads)));
  }
  if (img_raw)
  {
    img_raw->clear();
  }
}

void batch_hooks::pre_tile(int platform, int device, int x, int y, int subframe)
{
  (void) platform;
  (void) device;
  if (img_rgb)
  {
    order.taken(x, y, subframe);
  }
}

void batch_hooks::post_device(int platform, int device)
{
  (void) platform;
  (void) device;
  if (img_rgb)
  {
    order.ended();
  }
}

void batch_hooks::tile(int platform, int device, int x, int y, int subframe, const struct tile *data)
{
  (void) platform;
  (void) device;
  if (img_rgb)
  {
    order.deliver(x, y, subframe, data);
  }
  if (img_raw)
  {
    img_raw->blit(x, y, data);
  }
  // Counts calls, including those whose tile an abandoned order dropped, so stop also asks the
  // order what it really added.
  delivered.fetch_add(1);
}

// Workers may fail at the same time, hence the lock. The platform and device are kept beside the
// text so that batch_frames_run can list the causes in its own order.
void batch_hooks::device_failed(int platform, int device, const std::string &problem)
{
  std::lock_guard<std::mutex> lock(problems_mutex);
  device_problems.push_back({ platform, device, device_label(platform, device) + ": " + problem });
}

void batch_hooks::stop()
{
  const std::string filename = batch_filename(par.p.render.filename, frame);
  // An incomplete frame is not saved at all, so no image with missing tiles gets the final name.
  incomplete = delivered.load() < expected || (img_rgb && (order.abandoned() || order.added() < expected));
  if (incomplete)
  {
    return;
  }
  const std::string metadata = par.to_string();
  bool ok = true;
  if (img_rgb)
  {
    image_rgb out(*img_rgb, true);
    ok = out.save_exr(filename, threads, metadata, "", &save_error) && ok;
  }
  if (img_raw)
  {
    image_raw out(*img_raw, true);
    ok = out.save_exr(filename, Channels_all, par.p.bailout.iterations, threads, metadata, "", &save_error) && ok;
  }
  save_failed = ! ok;
}

// A negative frame means a single image without a number. Stem "a" with frame 12 gives
// "a.00000012.exr"; numbers above eight digits are written in full.
std::string batch_filename(const std::string &stem, coord_t frame)
{
  if (frame >= 0)
  {
    char number[32];
    std::snprintf(number, sizeof(number), "%08lld", (long long) frame);
    return stem + "." + number + ".exr";
  }
  return stem + ".exr";
}

// The range is half open: end is not rendered. Without a sequence it is the single frame 0.
batch_frames batch_frame_range(const param &par)
{
  batch_frames r;
  if (! par.p.render.zoom_out_sequence)
  {
    r.start = 0;
    r.end = 1;
    return r;
  }
  const floatexp Zoom = par.zoom;
  // The number of steps that bring the zoom down to 1/65536. Zoom 1 with factor 3 gives 11.09 /
  // 1.0986, about 10.1, so 11 frames: the last, 10, has zoom 1/59049.
  const floatexp q = log(Zoom / floatexp(1.0 / 65536.0)) / log(floatexp(par.p.render.zoom_out_factor));
  const double d = std::ceil(double(q));
  count_t nframes = 0;
  if (std::isfinite(d))
  {
    // keep the sequence finite and the arithmetic in range
    nframes = count_t(std::max(-1.0e15, std::min(1.0e15, d)));
  }
  r.start = par.p.render.start_frame;
  // The computed count runs from frame 0, not from the start frame: with 11 frames and start 5,
  // frames 5 to 10 are rendered. Start 11 still gives one frame, and start 12 leaves end below
  // start, which batch_check refuses.
  r.end = par.p.render.frame_count == 0 ? nframes : r.start + count_t(par.p.render.frame_count);
  if (r.end == r.start)
  {
    r.end = r.start + 1;
  }
  return r;
}

static void add_percent(std::string &line, const char *label, float value)
{
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%s[%3d%%] ", label, int(value));
  line += buf;
}

// Entry 0 is the frame, 1 to n the references, n + 1 to 2n the BLA and 2n + 2 the tiles; with n =
// 2 these are 0, 1 to 2, 3 to 4 and 6. Relaxed loads suffice for figures that are only displayed.
// The final carriage return lets the next line overwrite this one.
std::string batch_progress_line(const std::atomic<progress_t> *progress, count_t n)
{
  std::string line;
  add_percent(line, "Frame", progress[0].load(std::memory_order_relaxed) * 100.0f);
  float ref = 0;
  for (count_t i = 1; i <= n; ++i)
  {
    ref += progress[i].load(std::memory_order_relaxed);
  }
  add_percent(line, "Ref", ref * 100.0f / float(n));
  float bla = 0;
  for (count_t i = n + 1; i <= 2 * n; ++i)
  {
    bla += progress[i].load(std::memory_order_relaxed);
  }
  add_percent(line, "BLA", bla * 100.0f / float(n));
  add_percent(line, "Tile", progress[2 * n + 2].load(std::memory_order_relaxed) * 100.0f);
  line += "\r";
  return line;
}

// Each frame's image and the flipped copy that is saved must fit in the
// memory available; an allocation beyond it is otherwise only noticed when
// the image is cleared, by the out-of-memory killer.
static std::string image_memory_problem(const param &par)
{
  const auto &image = par.p.image;
  if (image.subframes <= 0)
  {
    return "";
  }
  const view_size s = rendered_size(par);
  const coord_t w = s.width, h = s.height;
  // Two images of 9 floats per pixel for one subframe, or 4 for several: 72 or 32 bytes with
  // 4-byte floats. The comparison is in double so that a huge width times height cannot overflow.
  const double per_pixel = 2.0 * (image.subframes == 1 ? 9 : 4) * sizeof(float);
  if (double(w) * double(h) * per_pixel > double(memory_limit_bytes()))
  {
    return "an image of " + std::to_string(w) + " by " + std::to_string(h) + " pixels needs more memory than is available";
  }
  return "";
}

// Returns the first problem, or an empty string. The memory check comes last so that it works on
// sizes already known to be at least 1.
std::string image_check(const param &par)
{
  const auto &image = par.p.image;
  if (image.width < 1) return "image.width must be at least 1";
  if (image.height < 1) return "image.height must be at least 1";
  if (image.subsampling < 1) return "image.subsampling must be at least 1";
  if (par.p.opencl.tile_width < 1) return "opencl.tile_width must be at least 1";
  if (par.p.opencl.tile_height < 1) return "opencl.tile_height must be at least 1";
  if (image.width < image.subsampling) return "image.width must be at least image.subsampling";
  if (image.height < image.subsampling) return "image.height must be at least image.subsampling";
  const std::string values = param_check(par);
  if (! values.empty()) return values;
  return image_memory_problem(par);
}

// README.md lists what this refuses (with param_check): keep the list in step
std::string batch_check(const param &par)
{
  const std::string image = image_check(par);
  if (! image.empty()) return image;
  if (par.p.render.zoom_out_sequence)
  {
    if (par.p.render.start_frame < 0) return "render.start_frame must not be negative in a zoom-out sequence";
    if (par.p.render.frame_count == 0 && ! (par.p.render.zoom_out_factor > 1.0))
    {
      return "render.zoom_out_factor must be above 1 when render.frame_count is 0 in a zoom-out sequence";
    }
    // the frame zooms are floatexp: a factor that rounds to 1 there gives
    // frames that cannot be told apart and a frame count of nothing
    if (par.p.render.frame_count == 0 && ! (floatexp(par.p.render.zoom_out_factor) > floatexp(1.0)))
    {
      return "render.zoom_out_factor is too close to 1 for a zoom-out sequence with render.frame_count 0: its frames could not be told apart";
    }
    // a frame zoom beyond floatexp saturates to 0 or infinity and would be
    // saved as an image of no view at all; the zoom is monotonic in the
    // frame number, so the first and the last frame decide
    const batch_frames range = batch_frame_range(par);
    if (range.end <= range.start)
    {
      return "the zoom-out sequence has no frames (start frame " + std::to_string(range.start) + ", end frame " + std::to_string(range.end) + ")";
    }
    // A sequence of one frame simply tests the same frame twice.
    for (const count_t k : { range.start, range.end - 1 })
    {
      if (range.end > range.start && ! zoom_in_range(batch_frame_param(par, k).zoom, par.p.image.height))
      {
        return "frame " + std::to_string(k) + " of the zoom-out sequence has a zoom outside the range of the zoom";
      }
    }
  }
  return "";
}

// Derives frame k from the original parameters, not from the frame before, so rounding does not
// build up. Seeds advance by the subframe count: seed 1 with 16 subframes gives frame 2 the seeds
// 33 to 48 and frame 3 starts at 49. The unsigned arithmetic wraps instead of overflowing. k must
// not be negative, as it becomes an unsigned exponent.
param batch_frame_param(const param &par0, count_t k)
{
  param par(par0);
  const uint32_t seed = uint32_t(par0.p.render.prng_seed);
  par.p.render.prng_seed = int(uint32_t(seed + uint32_t(uint64_t(k)) * uint32_t(par0.p.image.subframes)));
  par.zoom = par0.zoom / pow(floatexp(par0.p.render.zoom_out_factor), uint64_t(k));
  return par;
}

static void batch_frames_run(const param &par0, std::atomic<progress_t> *progress, const std::atomic<bool> *running, batch_errors *errors)
{
  param par(par0);
  if (par.p.image.subframes <= 0)
  {
    return;
  }
  const view_size s = rendered_size(par);
  std::unique_ptr<image_raw> img_raw;
  std::unique_ptr<image_rgb> img_rgb;
  if (par.p.image.subframes == 1)
  {
    img_raw.reset(new image_raw(s.width, s.height, Channels_all));
  }
  else
  {
    img_rgb.reset(new image_rgb(s.width, s.height));
  }
  const int threads = hardware_threads();
  const batch_frames range = batch_frame_range(par);
  const std::set<number_type> available = { nt_float, nt_double, nt_longdouble, nt_floatexp, nt_softfloat };
  // Taken once, because the frames differ only in seed and zoom.
  const coord_t tiles = view_tiles(par).count;
  for (count_t k = range.start; k < range.end; ++k)
  {
    par = batch_frame_param(par0, k);
    batch_hooks hook(img_rgb.get(), img_raw.get(), par, par.p.render.zoom_out_sequence ? k : -1, threads);
    hook.expected = tiles;
    const std::string filename = batch_filename(par.p.render.filename, hook.frame);
    progress[0].store(float(k - range.start) / float(range.end - range.start), std::memory_order_relaxed);
    count_t spacing_exp = 0, precision_exp = 0;
    get_required_precision(par, spacing_exp, precision_exp);
    const wlookup l = wisdom_lookup(wdom, available, spacing_exp, precision_exp);
    if (l.nt == nt_none || l.device.empty())
    {
      errors->add("no number type in the wisdom suits '" + filename + "'");
    }
    else
    {
      // the hooks saved the frame exactly when every tile arrived, so that
      // decides: a worker that failed without losing a tile lost nothing
      (void) render(l, par, &hook, true, progress + 1, running);
      // After a stop request missing tiles are expected, so they are not reported as an error.
      if (running->load())
      {
        if (hook.incomplete)
        {
          // the devices that could not render say why, in the lookup's
          // order whichever worker failed first
          std::string causes;
          for (const wdevice &d : l.device)
          {
            for (const auto &p : hook.device_problems)
            {
              if (p.platform == d.platform && p.device == d.device)
              {
                causes += (causes.empty() ? ": " : "; ") + p.text;
              }
            }
          }
          errors->add("rendering '" + filename + "' failed" + causes);
        }
        else if (hook.save_failed)
        {
          errors->add("could not write image '" + filename + "'");
          errors->add(hook.save_error.empty() ? filename + ": the file could not be written" : hook.save_error);
        }
      }
    }
    // Only a stop request ends the sequence early; a frame that failed is recorded and the next
    // one is tried.
    if (! running->load())
    {
      break;
    }
  }
}

// An exception leaving a thread's function would terminate the program, so it becomes a message.
// ended is set last, after any message was added, because batch waits for it.
void batch_thread(const param &par0, std::atomic<progress_t> *progress, const std::atomic<bool> *running, std::atomic<bool> *ended, batch_errors *errors)
{
  try
  {
    batch_frames_run(par0, progress, running, errors);
  }
  catch (const std::exception &e)
  {
    errors->add(std::string("batch render failed: ") + e.what());
  }
  ended->store(true);
}

int batch(int verbosity, const param &par, const std::string &program)
{
  const std::string problem = batch_check(par);
  if (! problem.empty())
  {
    std::fprintf(stderr, "%s: error: %s\n", program.c_str(), problem.c_str());
    return 1;
  }
  const count_t n = count_t(par.p.formula.per.size());
  // Sized once and never grown, as the batch thread keeps a pointer to its elements.
  std::vector<std::atomic<progress_t>> progress(std::size_t(2 * n + 3));
  for (auto &p : progress)
  {
    p.store(0.0f);
  }
  std::atomic<bool> running(true);
  std::atomic<bool> ended(false);
  batch_errors errors;
  std::thread thread;
  try
  {
    // The thread works on references to par and to locals of this function, so batch must join it
    // before returning.
    thread = std::thread(batch_thread, std::cref(par), progress.data(), &running, &ended, &errors);
  }
  catch (const std::exception &e)
  {
    std::fprintf(stderr, "%s: error: could not start the batch thread: %s\n", program.c_str(), e.what());
    return 1;
  }
  while (! ended.load())
  {
    // Short sleeps notice the end within about a millisecond, while the progress line is refreshed
    // only about every half second.
    for (int i = 0; i < 500 && ! ended.load(); ++i)
    {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (verbosity > 0)
    {
      const std::string line = batch_progress_line(progress.data(), n);
      std::fputs(line.c_str(), stderr);
      std::fflush(stderr);
    }
  }
  if (verbosity > 0)
  {
    std::fputs("\n", stderr);
  }
  thread.join();
  for (const auto &message : errors.messages)
  {
    std::fprintf(stderr, "%s: error: %s\n", program.c_str(), message.c_str());
  }
  return errors.messages.empty() ? 0 : 1;
}
