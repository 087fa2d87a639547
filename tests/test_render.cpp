// The render driver: tile counter, required precision, reuse rule and the
// order of the hooks, observed with a recording hooks class.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "engine.h"
#include "param.h"
#include "parallel.h"
#include "render.h"
#include "testutil.h"
#include "wisdom.h"

namespace
{

// Describes one CPU device, which is marked by platform -1. The mantissa and exponent bits matter
// to the reuse rule, so a test can understate them to have a stored reference refused.
wlookup cpu_lookup(number_type nt = nt_double, int mantissa = 53, int exponent = 11)
{
  wlookup l;
  l.nt = nt;
  l.mantissa = mantissa;
  l.exponent = exponent;
  l.speed = 100;
  wdevice d;
  d.platform = -1;
  d.device = 0;
  d.speed = 100;
  l.device.push_back(d);
  return l;
}

// The limits of 64 iterations keep a render short. With the single phase of the default formula, a
// render needs 2 * 1 + 2 = 4 progress entries: reference, BLA, tiles handed out and tiles done.
param small_view(int width, int height, int subframes = 1)
{
  param par;
  par.p.image.width = width;
  par.p.image.height = height;
  par.p.image.subframes = subframes;
  par.p.bailout.iterations = 64;
  par.p.bailout.maximum_reference_iterations = 64;
  par.p.bailout.maximum_perturb_iterations = 64;
  return par;
}

// records every call; calls of device workers are kept per thread
struct recorder : public hooks
{
  std::mutex mutex;
  // The thread that builds the recorder must be the one that calls render, since main compares
  // against it.
  std::thread::id caller = std::this_thread::get_id();
  std::vector<std::string> calls;
  std::map<std::thread::id, std::vector<std::string>> device_calls;
  std::vector<std::tuple<int, int, int>> tiles;
  std::vector<const struct tile *> records;
  bool force_reference = false;
  // A negative value turns this off. Otherwise the running flag is cleared once that many tiles
  // have been delivered, which needs running to be set too.
  int stop_after_tiles = -1;
  std::atomic<bool> *running = nullptr;
  // These flags start true and are only ever narrowed by tile, so they say something only when at
  // least one tile arrived.
  bool saw_all_channels = true;
  bool saw_rgb_only = true;
  bool full_size = true;
  coord_t tile_width = 0, tile_height = 0; // the tile record size expected

  // A test that does not look at full_size may leave the size at 0.
  explicit recorder(coord_t tile_size = 0) : tile_width(tile_size), tile_height(tile_size) {}

  // Stage hooks have to come from the calling thread, so their order in calls is fixed and can be
  // compared as a whole.
  void main(const std::string &s)
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::this_thread::get_id(), caller) << s;
    calls.push_back(s);
  }
  // Device hooks have to come from pool threads. Workers interleave freely, so only the order
  // within one thread means anything.
  void dev(const std::string &s, int platform, int device)
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_NE(std::this_thread::get_id(), caller) << s;
    EXPECT_EQ(platform, -1);
    EXPECT_EQ(device, 0);
    device_calls[std::this_thread::get_id()].push_back(s);
  }

  void start() override { main("start"); }
  void stop() override { main("stop"); }
  // The argument says whether a new reference is needed, and returning true asks for one even when
  // it is not.
  bool pre_reference(bool needs) override { main(std::string("pre_reference(") + (needs ? "1" : "0") + ")"); return force_reference; }
  void post_reference(bool r) override { main(std::string("post_reference(") + (r ? "1" : "0") + ")"); }
  bool pre_bla(bool needs) override { main(std::string("pre_bla(") + (needs ? "1" : "0") + ")"); return false; }
  void post_bla(bool r) override { main(std::string("post_bla(") + (r ? "1" : "0") + ")"); }
  void pre_render() override { main("pre_render"); }
  void post_render() override { main("post_render"); }
  void pre_device(int p, int d) override { dev("pre_device", p, d); }
  void post_device(int p, int d) override { dev("post_device", p, d); }
  void pre_compile(int p, int d) override { dev("pre_compile", p, d); }
  void post_compile(int p, int d) override { dev("post_compile", p, d); }
  void pre_upload(int p, int d) override { dev("pre_upload", p, d); }
  void post_upload(int p, int d) override { dev("post_upload", p, d); }
  void pre_tile(int p, int d, int, int, int) override { dev("pre_tile", p, d); }
  void post_tile(int p, int d, int, int, int) override { dev("post_tile", p, d); }
  void pre_download(int p, int d, int, int, int) override { dev("pre_download", p, d); }
  void post_download(int p, int d, int, int, int) override { dev("post_download", p, d); }
  // The member function hides the type of the same name, hence the word struct in the parameter.
  void tile(int p, int d, int x, int y, int s, const struct tile *t) override
  {
    // dev takes and releases the mutex itself. It has to return before the lock below, because
    // std::mutex cannot be locked twice by one thread.
    dev("tile", p, d);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_NE(t, nullptr);
    tiles.emplace_back(x, y, s);
    const bool all = t->RGB && t->N0 && t->N1 && t->NF && t->T && t->DEX && t->DEY;
    const bool rgb = t->RGB && ! t->N0 && ! t->N1 && ! t->NF && ! t->T && ! t->DEX && ! t->DEY;
    saw_all_channels = saw_all_channels && all;
    saw_rgb_only = saw_rgb_only && rgb;
    full_size = full_size && t->width == tile_width && t->height == tile_height;
    // The count is read under the lock, but other workers may already be computing tiles, so a few
    // more can still arrive after the flag is cleared.
    if (stop_after_tiles >= 0 && int(tiles.size()) >= stop_after_tiles && running)
    {
      running->store(false);
    }
  }

  // every worker's calls follow the device grammar (a pool thread may run
  // several workers one after another); returns the number of workers
  int check_device_grammar(bool may_stop_in_tile = false)
  {
    int workers = 0;
    // A worker makes the head calls once and then the five tile calls for each tile, ending with
    // post_device. A worker that got no tile goes straight from post_upload to post_device.
    const std::vector<std::string> head = { "pre_device", "pre_compile", "post_compile", "pre_upload", "post_upload" };
    const std::vector<std::string> each = { "pre_tile", "post_tile", "pre_download", "tile", "post_download" };
    for (const auto &kv : device_calls)
    {
      const auto &c = kv.second;
      std::size_t i = 0;
      while (i < c.size())
      {
        ++workers;
        for (const auto &e : head)
        {
          // EXPECT_EQ does not stop the function, so the end of the list is tested before each
          // access.
          if (i >= c.size()) { ADD_FAILURE() << "truncated worker"; return workers; }
          EXPECT_EQ(c[i], e);
          ++i;
        }
        while (i < c.size() && c[i] == "pre_tile")
        {
          if (may_stop_in_tile && i + 2 < c.size() && c[i + 1] == "post_tile" && c[i + 2] == "post_device")
          {
            // This steps over pre_tile and post_tile and leaves i at post_device, which the check
            // after the loop then consumes as for any other worker.
            i += 2; // a tile computed while stopping is not delivered
            break;
          }
          for (const auto &e : each)
          {
            if (i >= c.size()) { ADD_FAILURE() << "truncated tile"; return workers; }
            EXPECT_EQ(c[i], e);
            ++i;
          }
        }
        if (i >= c.size()) { ADD_FAILURE() << "no post_device"; return workers; }
        EXPECT_EQ(c[i], "post_device");
        ++i;
      }
    }
    return workers;
  }
};

// The calls of a pass that has to make both the reference and the BLA table. A pass that is
// stopped or fails later is expected to show the same list.
const std::vector<std::string> first_pass = {
  "start", "pre_reference(1)", "post_reference(1)", "pre_bla(1)", "post_bla(1)", "pre_render", "post_render", "stop" };

} // namespace

TEST(tile_queue, hands_out_x_then_y_then_subframe)
{
  // The index counts x fastest, then y, then the subframe. In a grid of 3 by 2, index 7 gives x =
  // 7 % 3 = 1, y = (7 / 3) % 2 = 0 and subframe 7 / 6 = 1.
  struct { coord_t across, down, subframes, i, x, y, s; } cases[] =
  {
    { 1, 1, 3, 0, 0, 0, 0 }, { 1, 1, 3, 1, 0, 0, 1 }, { 1, 1, 3, 2, 0, 0, 2 },
    { 3, 2, 2, 4, 1, 1, 0 }, { 3, 2, 2, 7, 1, 0, 1 }, { 3, 2, 2, 11, 2, 1, 1 },
  };
  for (const auto &c : cases)
  {
    std::atomic<progress_t> progress[2];
    tile_queue q;
    q.count = c.across * c.down * c.subframes;
    q.width = c.across;
    q.height = c.down;
    q.subframes = c.subframes;
    q.progress = progress;
    q.index = c.i;
    coord_t x = -1, y = -1, s = -1;
    ASSERT_TRUE(get_tile(q, x, y, s));
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(s, c.s);
    // Progress is the share handed out before this tile, so the first tile reports 0 and the last
    // one still less than 1.
    EXPECT_EQ(progress[0].load(), float(c.i) / float(q.count));
  }
}

TEST(tile_queue, runs_out_and_reports_progress)
{
  std::atomic<progress_t> progress[2];
  progress[0] = 0;
  progress[1] = 0;
  tile_queue q;
  q.count = 4;
  q.width = 2;
  q.height = 2;
  q.subframes = 1;
  q.progress = progress;
  coord_t x, y, s;
  for (int i = 0; i < 4; ++i)
  {
    ASSERT_TRUE(get_tile(q, x, y, s));
    EXPECT_EQ(progress[0].load(), i / 4.0f);
  }
  // Only the request that finds nothing left sets the first entry to 1.
  EXPECT_FALSE(get_tile(q, x, y, s));
  EXPECT_EQ(progress[0].load(), 1.0f);
  // done_tile returns true while tiles are still outstanding, so of four calls the last returns
  // false. It reports on the second entry, apart from the tiles handed out.
  EXPECT_TRUE(done_tile(q));
  EXPECT_EQ(progress[1].load(), 0.25f);
  done_tile(q);
  done_tile(q);
  EXPECT_FALSE(done_tile(q));
  EXPECT_EQ(progress[1].load(), 1.0f);

  // a count of 0 never runs out
  tile_queue e;
  e.count = 0;
  e.width = 1;
  e.height = 1;
  e.progress = progress;
  for (int i = 0; i < 10; ++i)
  {
    ASSERT_TRUE(get_tile(e, x, y, s));
    // With a grid of one tile each index is a new subframe, so s simply follows i.
    EXPECT_EQ(s, i);
    // Without an end there is no true share, so i / (i + 1) is reported: 0, 1/2, 2/3 up to 9/10,
    // rising towards 1 without reaching it.
    EXPECT_EQ(progress[0].load(), float(i) / float(i + 1));
    EXPECT_TRUE(done_tile(e));
    EXPECT_EQ(progress[1].load(), float(i + 1) / float(i + 2));
  }
  // a negative count hands out nothing
  tile_queue n;
  n.count = -3;
  n.width = 1;
  n.height = 1;
  n.progress = progress;
  // Cleared first, so that the 1 seen below must come from the refused request.
  progress[0] = 0;
  EXPECT_FALSE(get_tile(n, x, y, s));
  EXPECT_EQ(progress[0].load(), 1.0f);
}

TEST(render, required_precision)
{
  // truth from frexp in long double: 2^(e-1) <= v < 2^e
  struct { double zoom; int w, h, sub; double offx, offy; } cases[] =
  {
    { 1, 1024, 576, 1, 0, 0 },
    { 1, 1024, 576, 4, 0, 0 },
    { 1e10, 1024, 576, 1, 1e-3, 0 },
    { 1e10, 640, 360, 2, 0, -1e-7 },
    { 1e300, 100, 100, 1, 1e-290, 1e-295 },
  };
  for (const auto &c : cases)
  {
    param par;
    par.p.image.width = c.w;
    par.p.image.height = c.h;
    par.p.image.subsampling = c.sub;
    par.zoom = floatexp(c.zoom);
    par.center.x = mpfr::mpreal(c.offx, 1000);
    par.center.y = mpfr::mpreal(c.offy, 1000);
    par.reference.x = mpfr::mpreal(0, 1000);
    par.reference.y = mpfr::mpreal(0, 1000);
    // Integer division, as partial pixels do not count: 360 lines at a subsampling of 2 give 180.
    const long double h = c.h / c.sub, w = c.w / c.sub;
    // The view is 4 / zoom high. At zoom 1 and 576 lines the spacing is about 0.00694, which lies
    // between 2^-8 and 2^-7, so the expected exponent is 7.
    const long double spacing = 4.0L / ((long double) c.zoom * h);
    long double precision = std::hypot(w, h);
    // The larger of the image diagonal and the offset from the reference, both in pixels, decides.
    // An offset of 1e-3 at zoom 1e10 and 576 lines is about 1.44e9 pixels, so exponent 31 replaces
    // the 11 of the diagonal.
    precision = std::max(precision, std::fabs((long double) c.offx) / spacing);
    precision = std::max(precision, std::fabs((long double) c.offy) / spacing);
    int es = 0, ep = 0;
    std::frexp(spacing, &es);
    std::frexp(precision, &ep);
    count_t spacing_exp = -1, precision_exp = -1;
    get_required_precision(par, spacing_exp, precision_exp);
    EXPECT_EQ(spacing_exp, std::abs(es)) << c.zoom;
    EXPECT_EQ(precision_exp, ep) << c.zoom;
  }
  // a new record: zoom 1 at 1024 by 576 gives exponents 7 and 11
  param par;
  count_t s = 0, p = 0;
  get_required_precision(par, s, p);
  EXPECT_EQ(s, 7);
  EXPECT_EQ(p, 11);
  // a reference point beyond the spacing's exponent needs its own range:
  // 1e400 lies in [2^1328, 2^1329)
  struct { const char *re, *im; count_t exp; } far[] =
  {
    { "1e400", "0", 1329 }, { "0", "-1e400", 1329 }, { "1e5", "-3", 17 }, { "100", "0", 7 }, { "-0.75", "0.1", 7 },
  };
  // The larger exponent wins. 1e5 lies between 2^16 and 2^17 and gives 17, while 100 needs 7, no
  // more than the spacing already asks for, and -0.75 needs less.
  for (const auto &f : far)
  {
    param q;
    // Centre and reference are the same point, so the offset is zero and the precision exponent
    // stays at 11 however far out the point lies.
    q.p.location.real = q.p.reference.real = f.re;
    q.p.location.imag = q.p.reference.imag = f.im;
    // The points are given as strings, so they have to be converted before the precision is asked
    // for.
    unstring_locs(q);
    get_required_precision(q, s, p);
    EXPECT_EQ(s, f.exp) << f.re << " " << f.im;
    EXPECT_EQ(p, 11) << f.re << " " << f.im;
  }
}

TEST(render, hooks_in_order_and_every_tile_once)
{
  std::atomic<bool> running(true);
  param par = small_view(300, 200);
  par.p.render.prng_seed = 5;
  std::vector<std::atomic<progress_t>> progress(4);
  recorder r(128);
  render(cpu_lookup(), par, &r, true, progress.data(), &running);
  EXPECT_EQ(r.calls, first_pass);
  EXPECT_EQ(nt_ref, nt_double);
  EXPECT_EQ(nt_bla, nt_double);
  // One worker is expected for each hardware thread, even though there are only six tiles to
  // share.
  EXPECT_EQ(r.check_device_grammar(), hardware_threads());
  std::set<std::tuple<int, int, int>> seen(r.tiles.begin(), r.tiles.end());
  // A tile delivered twice would make the list longer than the set.
  EXPECT_EQ(seen.size(), r.tiles.size());
  std::set<std::tuple<int, int, int>> want;
  // 300 by 200 pixels in tiles of 128 take 3 columns and 2 rows. The seed of 5 is the number of
  // the first subframe.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x)
      want.emplace(x, y, 5);
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(r.saw_all_channels);
  // Edge tiles have full-size records too: the last column covers only 300 - 256 = 44 pixels but
  // is still 128 wide.
  EXPECT_TRUE(r.full_size);
  EXPECT_EQ(progress[2].load(), 1.0f);
  EXPECT_EQ(progress[3].load(), 1.0f);
}

TEST(render, subframes_and_seed)
{
  std::atomic<bool> running(true);
  param par = small_view(100, 100, 3);
  par.p.render.prng_seed = 5;
  std::vector<std::atomic<progress_t>> progress(4);
  recorder r(128);
  render(cpu_lookup(), par, &r, true, progress.data(), &running);
  std::set<std::tuple<int, int, int>> seen(r.tiles.begin(), r.tiles.end());
  // Subframes count up from the seed, so three of them starting at 5 are 5, 6 and 7.
  const std::set<std::tuple<int, int, int>> want = { { 0, 0, 5 }, { 0, 0, 6 }, { 0, 0, 7 } };
  EXPECT_EQ(seen, want);
  EXPECT_EQ(r.tiles.size(), 3u);
  // The other channels are delivered only for a single subframe; with three of them the records
  // carry colour alone.
  EXPECT_TRUE(r.saw_rgb_only);

  // a further pass reuses everything: no reference or BLA hooks
  recorder again(128);
  // The false marks a further pass over the stores that the first pass filled.
  render(cpu_lookup(), par, &again, false, progress.data(), &running);
  const std::vector<std::string> later = { "start", "pre_render", "post_render", "stop" };
  EXPECT_EQ(again.calls, later);
  EXPECT_EQ(again.tiles.size(), 3u);
  EXPECT_EQ(again.check_device_grammar(), hardware_threads());
}

TEST(render, reference_reuse)
{
  std::atomic<bool> running(true);
  param par = small_view(64, 64);
  std::vector<std::atomic<progress_t>> progress(4);
  render(cpu_lookup(), par, nullptr, true, progress.data(), &running);
  ASSERT_EQ(nt_ref, nt_double);
  // This flag is global and blocks reuse, so it is cleared here and again after the table.
  just_did_newton = false;

  par.p.algorithm.reuse_reference = true;
  EXPECT_TRUE(reference_can_be_reused(cpu_lookup(), par));
  // Only the first row may reuse the stored reference. Each later row gives one reason to refuse
  // it, named in its text.
  struct { const char *what; wlookup l; bool reuse; bool newton; bool can; } cases[] =
  {
    { "same type", cpu_lookup(), true, false, true },
    { "other type", cpu_lookup(nt_floatexp, 24, 24), true, false, false },
    { "reuse off", cpu_lookup(), false, false, false },
    { "after newton", cpu_lookup(), true, true, false },
    { "exponent too small", cpu_lookup(nt_double, 53, 3), true, false, false },
    { "mantissa too small", cpu_lookup(nt_double, 23, 11), true, false, false },
  };
  for (const auto &c : cases)
  {
    param q = par;
    q.p.algorithm.reuse_reference = c.reuse;
    just_did_newton = c.newton;
    EXPECT_EQ(reference_can_be_reused(c.l, q), c.can) << c.what;
  }
  just_did_newton = false;
  // a formula with more phases than the store has orbits
  param two = par;
  // Two phases need two orbits, while the store holds one. The progress array below grows with
  // them to 2 * 2 + 2 = 6 entries.
  two.p.formula.per.resize(2);
  EXPECT_FALSE(reference_can_be_reused(cpu_lookup(), two));
  std::vector<std::atomic<progress_t>> progress2(6);
  recorder t;
  EXPECT_TRUE(render(cpu_lookup(), two, &t, true, progress2.data(), &running));
  EXPECT_EQ(t.calls, first_pass);
  // Puts the orbit of the one-phase formula back, so that the reuse below starts from a matching
  // store.
  EXPECT_TRUE(render(cpu_lookup(), par, nullptr, true, progress.data(), &running));

  // reused: the hooks hear false, and the store stays current
  recorder r;
  render(cpu_lookup(), par, &r, true, progress.data(), &running);
  // Reusing the reference does not carry over to the BLA table, which is made again in a first
  // pass.
  const std::vector<std::string> reused = {
    "start", "pre_reference(0)", "post_reference(0)", "pre_bla(1)", "post_bla(1)", "pre_render", "post_render", "stop" };
  EXPECT_EQ(r.calls, reused);
  EXPECT_EQ(nt_ref, nt_double);

  // a hook can force the recalculation
  recorder f;
  f.force_reference = true;
  render(cpu_lookup(), par, &f, true, progress.data(), &running);
  // pre_reference still hears that nothing is needed, and post_reference then reports that the
  // reference was made all the same.
  const std::vector<std::string> forced = {
    "start", "pre_reference(0)", "post_reference(1)", "pre_bla(1)", "post_bla(1)", "pre_render", "post_render", "stop" };
  EXPECT_EQ(f.calls, forced);
  EXPECT_EQ(nt_ref, nt_double);
}

TEST(render, stopped_before_and_during)
{
  param par = small_view(64, 64);
  std::vector<std::atomic<progress_t>> progress(4);
  std::atomic<bool> running(true);
  render(cpu_lookup(), par, nullptr, true, progress.data(), &running);
  ASSERT_EQ(nt_ref, nt_double);

  // already stopped: only the four outer calls, and the tags stay
  std::atomic<bool> stopped(false);
  recorder r;
  // Asks for another number type on purpose: had the stopped render touched the stores, the tags
  // would no longer say nt_double.
  render(cpu_lookup(nt_floatexp, 24, 24), par, &r, true, progress.data(), &stopped);
  const std::vector<std::string> outer = { "start", "pre_render", "post_render", "stop" };
  EXPECT_EQ(r.calls, outer);
  EXPECT_TRUE(r.device_calls.empty());
  EXPECT_EQ(nt_ref, nt_double);
  EXPECT_EQ(nt_bla, nt_double);

  // stopped after the first delivered tile: every worker still ends properly
  param big = small_view(1024, 1024);
  // Tiles of 16 pixels cut the image into 64 by 64, or 4096 tiles, so one delivered tile is far
  // from the end.
  big.p.opencl.tile_width = 16;
  big.p.opencl.tile_height = 16;
  recorder s(16);
  s.stop_after_tiles = 1;
  s.running = &running;
  render(cpu_lookup(), big, &s, true, progress.data(), &running);
  // The stop comes from a tile, after both earlier stages, so the calling thread still makes the
  // full list of calls.
  EXPECT_EQ(s.calls, first_pass);
  // workers not yet started when the flag clears never start
  const int workers = s.check_device_grammar(true);
  EXPECT_GE(workers, 1);
  EXPECT_LE(workers, hardware_threads());
  EXPECT_LT(s.tiles.size(), 64u * 64u);
  EXPECT_LT(progress[3].load(), 1.0f);
}

// A stop request ends the render within the stage it arrives in, even at the
// highest powers: the reference orbit is stopped between steps, the BLA
// table between entries, and a pixel between the terms of one step (a step
// of power 2147483647 has that many terms). Each render runs in a child,
// stopped as soon as its stage is seen running and killed when it does
// not return.
TEST(render, stop_ends_every_stage_of_high_powers)
{
  enum stage { reference_stage, bla_stage, pixel_stage };
  struct stop_case
  {
    const char *name;
    stage when;
    number_type nt;
    const char *view;
  };
  // interior pixels that never end: no escape, no interior test
  const std::string endless = "bailout.iterations = 1152921504606846976\n"
                              "bailout.maximum_perturb_iterations = 1152921504606846976\n"
                              "bailout.inscape_radius = -1.0\n";
  const std::string small = "image.width = 48\nimage.height = 27\n";
  // Keys that follow a [[formula]] header belong to that table, so this part goes last when the
  // text is put together.
  const std::string top = "[[formula]]\npower = 2147483647\n";
  const stop_case cases[] = {
    // a million steps of squarings at 10000 bits: many seconds
    { "reference", reference_stage, nt_floatexp,
      "location.real = \"0.5\"\nlocation.imag = \"0.5\"\nlocation.zoom = \"1e3000\"\n"
      "bailout.maximum_reference_iterations = 1000000\n" },
    // a quick orbit of zeros, then a table of a million entries
    { "bla", bla_stage, nt_softfloat, "bailout.maximum_reference_iterations = 1000000\n" },
    { "pixels double", pixel_stage, nt_double, "" },
    { "pixels floatexp", pixel_stage, nt_floatexp, "" },
  };
  auto run = [&](const stop_case &c, const std::string &text)
  {
    SCOPED_TRACE(std::string(c.name) + "\n" + text);
    // The child inherits whatever is still buffered, and could print it a second time.
    std::fflush(nullptr);
    const pid_t pid = fork();
    // Test failures recorded in the child do not reach the parent, so the child reports by exit
    // code: 3 to 6 name what went wrong and 0 means it stopped as expected. _exit leaves without
    // running the rest of the test program.
    if (pid == 0)
    {
      param par;
      par.from_string(text);
      const count_t n = count_t(par.p.formula.per.size());
      // For n phases the entries are n for the references, n for the BLA tables, then tiles handed
      // out and tiles done.
      std::vector<std::atomic<progress_t>> progress(std::size_t(2 * n + 2));
      for (auto &p : progress) p.store(0.0f);
      std::atomic<bool> running(true);
      // the stage's progress entry: reference, BLA or tiles handed out
      const std::size_t watch = c.when == reference_stage ? 0 : c.when == bla_stage ? std::size_t(n) : std::size_t(2 * n);
      // Waits until the watched entry rises above 0, so the flag is cleared while that stage is
      // running and not before it.
      std::thread stopper([&]()
      {
        while (! (progress[watch].load() > 0.0f)) std::this_thread::sleep_for(std::chrono::microseconds(100));
        running.store(false);
      });
      recorder h;
      const bool T = c.nt == nt_softfloat || c.nt == nt_floatexp;
      const bool complete = render(cpu_lookup(c.nt, T ? 24 : 53, T ? 24 : 11), par, &h, true, progress.data(), &running);
      // Join before any exit, since the thread refers to variables of this block.
      stopper.join();
      if (complete) _exit(3);
      // stopped within the stage: its part is unfinished
      if (c.when == reference_stage && ! (progress[0].load() < 1.0f)) _exit(4);
      if (c.when == bla_stage)
      {
        // Counts the entries of length 1 that were built. A finished table has M - 1 of them, so
        // reaching that number means that the stop came too late.
        count_t built = 0;
        for (const blaR2<softfloat> &b : Bsf.at(0).b.at(0)) built += b.l == 1;
        if (built >= Bsf.at(0).M - 1) _exit(5);
      }
      // Holds for the pixel stage as well: a tile still being computed when the flag clears is not
      // delivered.
      if (! h.tiles.empty()) _exit(6);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    int status = 0;
    if (! wait_child(pid, status, 120))
    {
      ADD_FAILURE() << "the render did not stop within two minutes";
      return;
    }
    // False when the child was ended by a signal, as in a crash, where the exit code would mean
    // nothing.
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
  };
  for (const stop_case &c : cases)
  {
    run(c, small + endless + c.view + top);
  }
  // power 256 in a pixel of endless single steps
  run(cases[2], small + endless + "[[formula]]\npower = 256\n");
}

TEST(render, endless_and_empty_counters)
{
  // subframes 0: tiles without end until the owner stops
  param par = small_view(100, 100, 0);
  std::vector<std::atomic<progress_t>> progress(4);
  std::atomic<bool> running(true);
  recorder r(128);
  // The recorder plays the owner here: without this the render would go on handing out tiles.
  r.stop_after_tiles = 40;
  r.running = &running;
  render(cpu_lookup(), par, &r, true, progress.data(), &running);
  EXPECT_GE(r.tiles.size(), 40u);
  std::set<int> subframes;
  for (const auto &t : r.tiles) subframes.insert(std::get<2>(t));
  // The image fits into one tile of 128, so each delivered tile must belong to a different
  // subframe.
  EXPECT_EQ(subframes.size(), r.tiles.size());
  EXPECT_TRUE(r.saw_rgb_only);
  EXPECT_LT(progress[2].load(), 1.0f);
  // At least 40 tiles were handed out, which puts i / (i + 1) at 39 / 40 = 0.975 or more, yet
  // still below 1.
  EXPECT_GT(progress[2].load(), 0.9f);

  // negative subframes: nothing is handed out
  running = true;
  // The tile count becomes negative, which counts as nothing to do, unlike 0, which has no end.
  param neg = small_view(100, 100, -1);
  recorder n;
  render(cpu_lookup(), neg, &n, true, progress.data(), &running);
  EXPECT_TRUE(n.tiles.empty());
  EXPECT_EQ(progress[2].load(), 1.0f);

  // no usable number type: no devices, no tiles
  wlookup none;
  none.nt = nt_none;
  recorder z;
  render(none, small_view(64, 64), &z, true, progress.data(), &running);
  // The stage hooks are still called in full, so an owner sees the same sequence even though no
  // device works.
  EXPECT_EQ(z.calls, first_pass);
  EXPECT_TRUE(z.tiles.empty());
  EXPECT_EQ(nt_ref, nt_none);
}

TEST(render, every_number_type_renders_the_same_shallow_image)
{
  // at zoom 1 every type must agree on the iteration counts of most pixels
  param par = small_view(64, 36);
  par.p.bailout.iterations = 200;
  par.p.bailout.maximum_reference_iterations = 200;
  par.p.bailout.maximum_perturb_iterations = 200;
  std::vector<std::atomic<progress_t>> progress(4);
  std::atomic<bool> running(true);
  struct counts : public hooks
  {
    std::mutex m;
    std::map<std::pair<int, int>, uint64_t> n;
    void tile(int, int, int x, int y, int, const struct tile *t) override
    {
      // Several workers may deliver at once, and the map is shared between them.
      std::lock_guard<std::mutex> lock(m);
      // The record is larger than the image, so the loops stop at 64 by 36. Anything beyond that
      // is padding, not pixels.
      for (int j = 0; j < 36 - y * 128 && j < t->height; ++j)
        for (int i = 0; i < 64 - x * 128 && i < t->width; ++i)
        {
          // Rows are as wide as the record, not as the image.
          const int k = j * int(t->width) + i;
          // The iteration count is split into two 32-bit halves, the low one in N0. N1 = 1 with N0
          // = 5 stands for 4294967301.
          n[{ i, j }] = uint64_t(t->N0[k]) | (uint64_t(t->N1[k]) << 32);
        }
    }
  };
  std::map<std::pair<int, int>, uint64_t> ref;
  // Double has to come first, because its counts are what the others are compared with.
  for (number_type nt : { nt_double, nt_float, nt_longdouble, nt_floatexp, nt_softfloat })
  {
    counts c;
    render(cpu_lookup(nt, 24, 24), par, &c, true, progress.data(), &running);
    ASSERT_EQ(c.n.size(), 64u * 36u) << nt;
    if (nt == nt_double)
    {
      ref = c.n;
      continue;
    }
    int same = 0;
    for (const auto &kv : c.n) same += kv.second == ref[kv.first];
    // Rounding may shift a few pixels on the boundary, so more than 2188 of the 2304 have to
    // agree. The product is taken before the division, as 95 / 100 alone would be 0 in integers.
    EXPECT_GT(same, 64 * 36 * 95 / 100) << nt;
  }
}

TEST(render, result_says_whether_the_pass_is_complete)
{
  std::vector<std::atomic<progress_t>> progress(4);
  std::atomic<bool> running(true);
  std::atomic<bool> stopped(false);
  EXPECT_TRUE(render(cpu_lookup(), small_view(64, 64), nullptr, true, progress.data(), &running));
  // a further pass over the same stores
  EXPECT_TRUE(render(cpu_lookup(), small_view(64, 64), nullptr, false, progress.data(), &running));
  // a further pass with a lookup whose stores were never filled renders nothing
  recorder r;
  // The stores hold double orbits from the passes above, and a further pass does not calculate new
  // ones.
  EXPECT_FALSE(render(cpu_lookup(nt_floatexp, 24, 24), small_view(64, 64), &r, false, progress.data(), &running));
  EXPECT_TRUE(r.tiles.empty());
  EXPECT_FALSE(render(cpu_lookup(), small_view(64, 64), nullptr, true, progress.data(), &stopped));
  wlookup none;
  none.nt = nt_none;
  EXPECT_FALSE(render(none, small_view(64, 64), nullptr, true, progress.data(), &running));
  // an image smaller than one pixel has no tiles and is refused
  param tiny = small_view(64, 64);
  // 64 / 65 is 0 in integers, so both sides of the image vanish.
  tiny.p.image.subsampling = 65;
  EXPECT_FALSE(render(cpu_lookup(), tiny, nullptr, true, progress.data(), &running));
}

// a CPU renderer that cannot render a pass says why, once, and delivers
// nothing: here stores of one phase for a formula of two
TEST(render, cpu_renderer_that_cannot_render_says_why)
{
  // Adds the failure hook to the recorder. It may be called from a worker, so it takes the
  // recorder's mutex.
  struct why : public recorder
  {
    std::vector<std::string> problems;
    void device_failed(int p, int d, const std::string &problem) override
    {
      std::lock_guard<std::mutex> lock(mutex);
      problems.push_back(device_label(p, d) + ": " + problem);
    }
  };
  std::vector<std::atomic<progress_t>> progress(6);
  std::atomic<bool> running(true);
  why ok;
  // Fills the stores for one phase and shows that a pass that works reports no problem.
  ASSERT_TRUE(render(cpu_lookup(), small_view(300, 200), &ok, true, progress.data(), &running));
  EXPECT_TRUE(ok.problems.empty());
  param two = small_view(300, 200);
  two.p.formula.per = std::vector<phybrid1>(2);
  why w;
  // The false keeps the stores as they are. A first pass would calculate the second orbit and
  // succeed.
  EXPECT_FALSE(render(cpu_lookup(), two, &w, false, progress.data(), &running));
  EXPECT_TRUE(w.tiles.empty());
  // The whole list is compared, so a message from each worker instead of one for the device would
  // fail here.
  EXPECT_EQ(w.problems, std::vector<std::string>{ "CPU: the reference orbits do not cover every formula phase" });
  EXPECT_EQ(device_label(-1, 0), "CPU");
  EXPECT_EQ(device_label(2, 1), "OpenCL device 2.1");
}

// a null flag is one that is never cleared: the whole pass is rendered
TEST(render, null_running_flag_never_stops)
{
  std::vector<std::atomic<progress_t>> progress(4);
  std::atomic<bool> running(true);
  recorder with, without;
  EXPECT_TRUE(render(cpu_lookup(), small_view(64, 64), &with, true, progress.data(), &running));
  EXPECT_TRUE(render(cpu_lookup(), small_view(64, 64), &without, true, progress.data(), nullptr));
  EXPECT_FALSE(with.tiles.empty());
  // Workers deliver in no fixed order, so the lists are sorted before they are compared. The stage
  // calls come from one thread and need no sorting.
  std::sort(with.tiles.begin(), with.tiles.end());
  std::sort(without.tiles.begin(), without.tiles.end());
  EXPECT_EQ(without.tiles, with.tiles);
  EXPECT_EQ(without.calls, with.calls);
}

TEST(render, failing_workers_are_a_failure)
{
  std::vector<std::atomic<progress_t>> progress(4);
  std::atomic<bool> running(true);
  // Fills the stores normally, so that the failing pass below has something to render from.
  ASSERT_TRUE(render(cpu_lookup(), small_view(64, 64), nullptr, true, progress.data(), &running));
  // only one thread of each pool can start: the reference step still works,
  // the BLA step and the tile workers cannot start in full
  parallel_detail::fail_thread_start_at = 1;
  param par = small_view(300, 300);
  par.p.algorithm.reuse_reference = true;
  recorder r(128);
  const bool ok = render(cpu_lookup(), par, &r, false, progress.data(), &running);
  // Restored before the checks, since the hook would otherwise affect the pools of later tests.
  parallel_detail::fail_thread_start_at = -1;
  // With one hardware thread a pool needs only the one that can start, so nothing fails and the
  // pass may succeed.
  if (hardware_threads() > 1)
  {
    EXPECT_FALSE(ok);
  }
  // whatever was delivered was delivered once, and every worker ended properly
  std::set<std::tuple<int, int, int>> seen(r.tiles.begin(), r.tiles.end());
  EXPECT_EQ(seen.size(), r.tiles.size());
  r.check_device_grammar();
  // The outer hooks must pair up even in a failed pass, so that an owner can release in stop what
  // it set up in start.
  EXPECT_EQ(r.calls.front(), "start");
  EXPECT_EQ(r.calls.back(), "stop");
}
