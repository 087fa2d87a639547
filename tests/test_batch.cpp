// Batch renderer: frame ranges, file names, seeds and zooms of zoom-out
// sequences, the progress line, and an end-to-end deep render checked
// against the naive arbitrary-precision renderer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfStringAttribute.h>
#include <ImathBox.h>

#include "batch.h"
#include "hybrid.h"
#include "image_raw.h"
#include "image_rgb.h"
#include "parallel.h"
#include "naive.h"
#include "param.h"
#include "program.h"
#include "testutil.h"

namespace
{

param sequence(double zoom, double factor, int start, int count)
{
  param par;
  par.zoom = floatexp(zoom);
  par.p.render.zoom_out_sequence = true;
  par.p.render.zoom_out_factor = factor;
  par.p.render.start_frame = start;
  par.p.render.frame_count = count;
  return par;
}

} // namespace

TEST(batch, frame_ranges)
{
  struct { const char *what; param par; count_t start, end; } cases[] =
  {
    { "zoom 1 to 1/32768", sequence(1, 2, 0, 0), 0, 16 },
    { "zoom 1e10", sequence(1e10, 2, 0, 0), 0, 50 },
    { "explicit count", sequence(1, 2, 3, 2), 3, 5 },
    { "start at the computed count", sequence(1, 2, 16, 0), 16, 17 },
    { "start beyond the computed count", sequence(1, 2, 20, 0), 20, 16 },
    { "negative count", sequence(1, 2, 0, -3), 0, -3 },
    { "factor 10", sequence(1e6, 10, 0, 0), 0, 11 },
    { "zoomed out below 1/65536", sequence(1e-6, 2, 0, 0), 0, -3 },
  };
  for (const auto &c : cases)
  {
    const batch_frames r = batch_frame_range(c.par);
    EXPECT_EQ(r.start, c.start) << c.what;
    EXPECT_EQ(r.end, c.end) << c.what;
  }
  // with the sequence off only frame 0 is rendered
  param off = sequence(1e10, 2, 7, 9);
  off.p.render.zoom_out_sequence = false;
  const batch_frames r = batch_frame_range(off);
  EXPECT_EQ(r.start, 0);
  EXPECT_EQ(r.end, 1);
}

TEST(batch, last_frame_stays_above_the_limit)
{
  for (double zoom : { 1.0, 3.0, 1e10, 1e100 })
  {
    for (double factor : { 2.0, 1.5, 10.0 })
    {
      const param par = sequence(zoom, factor, 0, 0);
      const batch_frames r = batch_frame_range(par);
      const double last = std::log(zoom) - double(r.end - 1) * std::log(factor);
      const double after = last - std::log(factor);
      EXPECT_GT(last, std::log(1.0 / 65536)) << zoom << " " << factor;
      EXPECT_LE(after, std::log(1.0 / 65536) + 1e-9) << zoom << " " << factor;
    }
  }
}

TEST(batch, file_names)
{
  EXPECT_EQ(batch_filename("quellorax-3", 12), "quellorax-3.00000012.exr");
  EXPECT_EQ(batch_filename("quellorax-3", 0), "quellorax-3.00000000.exr");
  EXPECT_EQ(batch_filename("quellorax-3", -1), "quellorax-3.exr");
  EXPECT_EQ(batch_filename("out/dir/x", 123456789), "out/dir/x.123456789.exr");
  EXPECT_EQ(batch_filename("", 3), ".00000003.exr");
}

TEST(batch, frame_seed_and_zoom)
{
  param par = sequence(1e300, 2, 3, 2);
  par.p.image.subframes = 4;
  par.p.render.prng_seed = 11;
  struct { count_t k; int seed; double zoom; } cases[] =
  {
    { 0, 11, 1e300 }, { 3, 11 + 12, 1e300 / 8 }, { 4, 11 + 16, 1e300 / 16 }, { 40, 11 + 160, 1e300 / std::ldexp(1.0, 40) },
  };
  for (const auto &c : cases)
  {
    const param f = batch_frame_param(par, c.k);
    EXPECT_EQ(f.p.render.prng_seed, c.seed);
    EXPECT_NEAR(double(f.zoom) / c.zoom, 1.0, 1e-6) << c.k;
    // nothing else moves
    EXPECT_EQ(f.p.location.zoom, par.p.location.zoom);
    EXPECT_EQ(f.center.x, par.center.x);
    EXPECT_EQ(f.center.x.get_prec(), par.center.x.get_prec());
  }
  // a zoom beyond double range divides in floatexp
  param deep = sequence(1, 10, 0, 0);
  deep.zoom = floatexp(0.5, 3000); // 2^2999
  const param f = batch_frame_param(deep, 1000);
  const double log2 = f.zoom.exp + std::log2(std::fabs(double(f.zoom.val)));
  EXPECT_NEAR(log2, 2999 - 1000 * std::log2(10.0), 1e-2);
  // the seed wraps as an unsigned 32-bit number
  param wrap = sequence(1, 2, 0, 0);
  wrap.p.render.prng_seed = 0x7FFFFFFF;
  wrap.p.image.subframes = 4;
  EXPECT_EQ(uint32_t(batch_frame_param(wrap, 1).p.render.prng_seed), 0x80000003u);
  wrap.p.render.prng_seed = -1;
  EXPECT_EQ(batch_frame_param(wrap, 2).p.render.prng_seed, 7);
}

TEST(batch, progress_line)
{
  struct { std::vector<float> p; const char *line; } cases[] =
  {
    { { 0, 1, 0.375f, 0, 0 }, "Frame[  0%] Ref[100%] BLA[ 37%] Tile[  0%] \r" },
    { { 0.5f, 1, 1, 0.2f, 0.999f }, "Frame[ 50%] Ref[100%] BLA[100%] Tile[ 99%] \r" },
    { { 0.25f, 0.5f, 1, 1, 0.5f, 0, 1 }, "Frame[ 25%] Ref[ 75%] BLA[ 75%] Tile[100%] \r" },
    { { 0.07f, 0.01f, 0.02f, 0.03f, 0.2f, 0.3f, 0.1f, 0.0f, 0.123f }, "Frame[  7%] Ref[  2%] BLA[ 20%] Tile[ 12%] \r" },
  };
  for (const auto &c : cases)
  {
    std::vector<std::atomic<progress_t>> p(c.p.size());
    for (std::size_t i = 0; i < c.p.size(); ++i) p[i] = c.p[i];
    const count_t n = count_t(c.p.size() - 3) / 2;
    EXPECT_EQ(batch_progress_line(p.data(), n), c.line);
  }
}

TEST(batch, records_that_cannot_render)
{
  struct { const char *what; void (*edit)(param &); } cases[] =
  {
    { "width", [](param &p) { p.p.image.width = 0; } },
    { "height", [](param &p) { p.p.image.height = -2; } },
    { "subsampling", [](param &p) { p.p.image.subsampling = 0; } },
    { "tile width", [](param &p) { p.p.opencl.tile_width = 0; } },
    { "tile height", [](param &p) { p.p.opencl.tile_height = 0; } },
    { "width below subsampling", [](param &p) { p.p.image.width = 3; p.p.image.subsampling = 4; } },
    { "height below subsampling", [](param &p) { p.p.image.height = 3; p.p.image.subsampling = 4; } },
    { "negative start", [](param &p) { p.p.render.zoom_out_sequence = true; p.p.render.start_frame = -1; } },
    { "factor 1", [](param &p) { p.p.render.zoom_out_sequence = true; p.p.render.zoom_out_factor = 1; } },
    { "factor 0", [](param &p) { p.p.render.zoom_out_sequence = true; p.p.render.zoom_out_factor = 0; } },
  };
  EXPECT_EQ(batch_check(param()), "");
  for (const auto &c : cases)
  {
    param p;
    c.edit(p);
    const std::string problem = batch_check(p);
    EXPECT_NE(problem, "") << c.what;
    testing::internal::CaptureStderr();
    EXPECT_EQ(batch(0, p, "prog"), 1) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: error: " + problem + "\n") << c.what;
  }
  // the same values are fine outside a sequence, or with an explicit count
  param p;
  p.p.render.start_frame = -1;
  p.p.render.zoom_out_factor = 1;
  EXPECT_EQ(batch_check(p), "");
  p.p.render.zoom_out_sequence = true;
  p.p.render.start_frame = 0;
  p.p.render.frame_count = 3;
  EXPECT_EQ(batch_check(p), "");
}

namespace
{

// the biased iteration counts of a raw EXR, top row first as rendered
std::vector<uint64_t> read_counts(const std::string &file, int &width, int &height, std::string &metadata)
{
  Imf::InputFile in(file.c_str());
  const Imath::Box2i dw = in.header().dataWindow();
  width = dw.max.x - dw.min.x + 1;
  height = dw.max.y - dw.min.y + 1;
  const auto *meta = in.header().findTypedAttribute<Imf::StringAttribute>("Quellorax3");
  metadata = meta ? meta->value() : "";
  const bool split = in.header().channels().findChannel("N0") != nullptr;
  std::vector<uint32_t> n0(std::size_t(width) * height), n1(std::size_t(width) * height, 0);
  Imf::FrameBuffer fb;
  const std::size_t xs = sizeof(uint32_t), ys = sizeof(uint32_t) * width;
  char *b0 = reinterpret_cast<char *>(n0.data()) - (dw.min.x * xs + dw.min.y * ys);
  char *b1 = reinterpret_cast<char *>(n1.data()) - (dw.min.x * xs + dw.min.y * ys);
  fb.insert(split ? "N0" : "N", Imf::Slice(Imf::UINT, b0, xs, ys));
  if (split) fb.insert("N1", Imf::Slice(Imf::UINT, b1, xs, ys));
  in.setFrameBuffer(fb);
  in.readPixels(dw.min.y, dw.max.y);
  std::vector<uint64_t> n(n0.size());
  for (int y = 0; y < height; ++y)
  {
    for (int x = 0; x < width; ++x)
    {
      // files are stored bottom row first
      const std::size_t k = std::size_t(height - 1 - y) * width + x;
      uint64_t v = n0[k];
      if (split) v |= uint64_t(n1[k]) << 32;
      else if (n0[k] == 0xFFFFFFFFu) v = ~uint64_t(0);
      n[std::size_t(y) * width + x] = v;
    }
  }
  return n;
}

} // namespace

TEST(batch, deep_view_matches_naive_renderer)
{
  // the tip of the needle at zoom 1e330, far below double's smallest number:
  // every pixel escapes after a few hundred iterations, at slightly different counts
  const temp_dir scratch("qx-batch-");
  const std::string &dir = scratch.path;
  ASSERT_FALSE(dir.empty());
  const std::string real = "-2." + std::string(329, '0') + "15";
  const std::string toml =
    "location.real = \"" + real + "\"\n"
    "location.imag = \"0\"\n"
    "location.zoom = \"1e330\"\n"
    "bailout.iterations = 4000\n"
    "bailout.maximum_reference_iterations = 4000\n"
    "bailout.maximum_perturb_iterations = 4000\n"
    "image.width = 48\n"
    "image.height = 27\n"
    "opencl.tile_width = 16\n"
    "opencl.tile_height = 16\n"
    "render.filename = \"deep\"\n";
  write_file(dir + "/deep.toml", toml);
  const std::string cmd = "cd '" + dir + "' && HOME='" + dir + "' XDG_DATA_HOME='" + dir + "' '" QX_EXE "' -q -P -b deep.toml >out.txt 2>err.txt";
  const int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  int width = 0, height = 0;
  std::string metadata;
  const std::vector<uint64_t> counts = read_counts(dir + "/deep.exr", width, height, metadata);
  ASSERT_EQ(width, 48);
  ASSERT_EQ(height, 27);
  EXPECT_NE(metadata.find("e330\"\n"), std::string::npos) << metadata;
  EXPECT_NE(metadata.find("render.filename = \"deep\"\n"), std::string::npos) << metadata;

  param par;
  par.from_string(toml);
  const std::vector<naive::pixel> truth = naive::render(par, 0, 0, width, height, 0);
  ASSERT_EQ(truth.size(), counts.size());
  int same = 0, escaped = 0, close = 0;
  uint64_t lo = ~uint64_t(0), hi = 0;
  for (std::size_t k = 0; k < counts.size(); ++k)
  {
    const uint64_t want = naive::biased_count(truth[k], par.p.bailout.iterations);
    same += counts[k] == want;
    escaped += truth[k].escaped;
    close += want != ~uint64_t(0) && counts[k] != ~uint64_t(0) && (counts[k] + 1 >= want && counts[k] <= want + 1);
    if (truth[k].escaped) { lo = std::min(lo, want); hi = std::max(hi, want); }
  }
  // a real structure: many pixels escape, with a spread of counts
  EXPECT_GT(escaped, int(counts.size()) / 2);
  EXPECT_GT(hi, lo + 3);
  EXPECT_GE(same, int(counts.size()) * 98 / 100);
  EXPECT_GE(same + close, int(counts.size()) * 995 / 1000);
}

TEST(batch, hooks_save_only_complete_frames)
{
  const temp_dir scratch("qx-batch-");
  const std::string &dir = scratch.path;
  ASSERT_FALSE(dir.empty());
  param par;
  par.p.render.filename = dir + "/frame";
  par.p.image.width = 20;
  par.p.image.height = 10;
  std::vector<float> rgb(3 * 16 * 16, 0.5f);
  std::vector<uint32_t> n0(16 * 16, 1030), n1(16 * 16, 0);
  std::vector<float> other(16 * 16, 0.25f);
  tile t;
  t.width = 16;
  t.height = 16;
  t.RGB = rgb.data();
  t.N0 = n0.data();
  t.N1 = n1.data();
  t.NF = t.T = t.DEX = t.DEY = other.data();
  struct { int delivered; coord_t frame; const char *file; bool saved; } cases[] =
  {
    { 2, -1, "/frame.exr", true },
    { 1, -1, "/frame.exr", false },
    { 2, 7, "/frame.00000007.exr", true },
    { 0, 8, "/frame.00000008.exr", false },
  };
  for (const auto &c : cases)
  {
    image_raw img(20, 10, Channels_all);
    batch_hooks h(nullptr, &img, par, c.frame, 1);
    h.expected = 2;
    h.start();
    for (int k = 0; k < c.delivered; ++k) h.tile(-1, 0, k, 0, 0, &t);
    h.stop();
    struct stat st;
    EXPECT_EQ(stat((dir + c.file).c_str(), &st) == 0, c.saved) << c.file << " " << c.delivered;
    EXPECT_EQ(h.incomplete, ! c.saved);
    EXPECT_FALSE(h.save_failed);
    std::remove((dir + c.file).c_str());
  }
  // an image that cannot be written is reported
  par.p.render.filename = dir + "/missing/frame";
  image_rgb rgb_img(20, 10);
  batch_hooks h(&rgb_img, nullptr, par, -1, 1);
  h.expected = 1;
  h.start();
  h.tile(-1, 0, 0, 0, 0, &t);
  h.stop();
  EXPECT_FALSE(h.incomplete);
  EXPECT_TRUE(h.save_failed);
}

TEST(batch, failed_render_is_an_error)
{
  const temp_dir scratch("qx-batch-");
  const std::string &dir = scratch.path;
  ASSERT_FALSE(dir.empty());
  wisdom_default(wdom);
  param par;
  par.p.image.width = 300;
  par.p.image.height = 200;
  par.p.render.filename = dir + "/x";
  ASSERT_EQ(batch(0, par, "prog"), 0);
  struct stat st;
  EXPECT_EQ(stat((dir + "/x.exr").c_str(), &st), 0);
  std::remove((dir + "/x.exr").c_str());
  // pools that cannot start their threads
  parallel_detail::fail_thread_start_at = 0;
  testing::internal::CaptureStderr();
  const int code = batch(0, par, "prog");
  const std::string err = testing::internal::GetCapturedStderr();
  parallel_detail::fail_thread_start_at = -1;
  EXPECT_EQ(code, 1);
  EXPECT_NE(err.find("prog: error: rendering '" + dir + "/x.exr' failed\n"), std::string::npos) << err;
  EXPECT_NE(stat((dir + "/x.exr").c_str(), &st), 0);
}

TEST(batch, tiles_far_larger_than_the_image)
{
  // the tile record holds what the tile covers of the image: a frame with
  // tiles of a million pixels across renders as with tiles of the image size
  const temp_dir scratch("qx-batch-");
  const std::string &dir = scratch.path;
  ASSERT_FALSE(dir.empty());
  wisdom_default(wdom);
  param par;
  par.p.image.width = 64;
  par.p.image.height = 36;
  par.p.render.filename = dir + "/small";
  par.p.opencl.tile_width = 64;
  par.p.opencl.tile_height = 36;
  ASSERT_EQ(batch(0, par, "prog"), 0);
  par.p.render.filename = dir + "/huge";
  par.p.opencl.tile_width = 1000000;
  par.p.opencl.tile_height = 100000;
  testing::internal::CaptureStderr();
  EXPECT_EQ(batch(0, par, "prog"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  int w0 = 0, h0 = 0, w1 = 0, h1 = 0;
  std::string m0, m1;
  const std::vector<uint64_t> a = read_counts(dir + "/small.exr", w0, h0, m0);
  const std::vector<uint64_t> b = read_counts(dir + "/huge.exr", w1, h1, m1);
  EXPECT_EQ(w1, 64);
  EXPECT_EQ(h1, 36);
  EXPECT_EQ(a, b);
}

TEST(batch, values_that_cannot_be_rendered_are_refused)
{
  struct { const char *what; void (*edit)(param &); const char *problem; } cases[] = {
    { "escape radius", [](param &p) { p.p.bailout.escape_radius = 0; },
      "bailout.escape_radius must be a number above 0 whose square is finite" },
    { "iterations", [](param &p) { p.p.bailout.iterations = 0; }, "bailout.iterations must be at least 1" },
    { "power", [](param &p) { p.p.formula.per[0].power = 0; }, "formula power must be at least 1" },
    { "huge power", [](param &p) { p.p.formula.per[0].power = 2147483647; }, "formula power must be at most 256" },
    { "factor", [](param &p) { p.p.render.zoom_out_sequence = true; p.p.render.frame_count = 2; p.p.render.zoom_out_factor = NAN; },
      "render.zoom_out_factor must be a finite number above 0" },
    { "zoom", [](param &p) { p.zoom = floatexp(0.0); },
      "location.zoom must be a positive decimal number within the range of the zoom" },
    // frames whose zoom saturates: to infinity at the first frame, to 0 at the last
    { "first frame zoom", [](param &p) { p.p.render.zoom_out_sequence = true; p.p.render.zoom_out_factor = 0.5;
        p.p.render.start_frame = 8388608; p.p.render.frame_count = 1; },
      "frame 8388608 of the zoom-out sequence has a zoom outside the range of the zoom" },
    { "last frame zoom", [](param &p) { p.p.render.zoom_out_sequence = true; p.p.render.frame_count = 2147483647; },
      "frame 2147483646 of the zoom-out sequence has a zoom outside the range of the zoom" },
    { "last frame spacing", [](param &p) { p.p.render.zoom_out_sequence = true; p.p.render.zoom_out_factor = 0.5;
        p.p.render.start_frame = 8388590; p.p.render.frame_count = 16; },
      "frame 8388605 of the zoom-out sequence has a zoom outside the range of the zoom" },
    // sequences that would render nothing and still succeed
    { "factor 1 in floatexp", [](param &p) { p.p.render.zoom_out_sequence = true; p.p.render.zoom_out_factor = 1.00000005; },
      "render.zoom_out_factor is too close to 1 for a zoom-out sequence with render.frame_count 0: its frames could not be told apart" },
    { "negative count", [](param &p) { p.p.render.zoom_out_sequence = true; p.p.render.frame_count = -3; },
      "the zoom-out sequence has no frames (start frame 0, end frame -3)" },
    { "start beyond the computed count", [](param &p) { p.p.render.zoom_out_sequence = true; p.p.render.start_frame = 20; },
      "the zoom-out sequence has no frames (start frame 20, end frame 16)" },
    { "zoomed out below 1/65536", [](param &p) { p.p.render.zoom_out_sequence = true; p.zoom = floatexp(1e-6); },
      "the zoom-out sequence has no frames (start frame 0, end frame -3)" },
  };
  for (const auto &c : cases)
  {
    param p;
    c.edit(p);
    const std::string problem = batch_check(p);
    EXPECT_EQ(problem, c.problem) << c.what;
    // a record let through would be rendered, some of them without end
    if (problem.empty()) continue;
    testing::internal::CaptureStderr();
    EXPECT_EQ(batch(0, p, "prog"), 1) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("prog: error: ") + c.problem + "\n") << c.what;
  }
  // sequences whose frames all stay in range are fine, the first at the limit
  param p;
  p.p.render.zoom_out_sequence = true;
  p.p.render.zoom_out_factor = 0.5;
  p.p.render.start_frame = 8388590;
  p.p.render.frame_count = 5;
  EXPECT_EQ(batch_check(p), "");
  p.p.render.zoom_out_factor = 2;
  p.p.render.start_frame = 0;
  p.p.render.frame_count = 0;
  EXPECT_EQ(batch_check(p), "");
  // the smallest factor above 1 in floatexp still counts its frames
  p.p.render.zoom_out_factor = 1.0001;
  EXPECT_EQ(batch_check(p), "");
  EXPECT_EQ(batch_frame_range(p).end, 110888);
}

// an image (with the copy that is saved) beyond the memory available is
// refused before anything is allocated, instead of being left to the
// out-of-memory killer once the image is cleared
TEST(batch, images_larger_than_the_memory_are_refused)
{
  struct { int subframes; double bytes_per_pixel; const char *problem; } cases[] = {
    { 1, 72, "an image of 2147483647 by 1 pixels needs more memory than is available" },
    { 2, 32, "an image of 2147483647 by 1 pixels needs more memory than is available" },
  };
  for (const auto &c : cases)
  {
    if (2147483647.0 * c.bytes_per_pixel <= double(memory_limit_bytes()))
    {
      GTEST_SKIP() << "the machine has the memory for the image";
    }
    param p;
    p.p.image.width = 2147483647;
    p.p.image.height = 1;
    p.p.image.subframes = c.subframes;
    const std::string problem = batch_check(p);
    EXPECT_EQ(problem, c.problem) << c.subframes;
    if (problem.empty()) continue;
    testing::internal::CaptureStderr();
    EXPECT_EQ(batch(0, p, "prog"), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("prog: error: ") + c.problem + "\n");
  }
  // the same width subsampled to 2097151 by 1 pixels fits
  param p;
  p.p.image.width = 2147483647;
  p.p.image.height = 1024;
  p.p.image.subsampling = 1024;
  EXPECT_EQ(batch_check(p), "");
}
