// Batch renderer: frame ranges, file names, seeds and zooms of zoom-out
// sequences, the progress line, and an end-to-end deep render checked
// against the naive arbitrary-precision renderer.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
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
#include "late_tiles.h"
#include "parallel.h"
#include "naive.h"
#include "param.h"
#include "program.h"
#include "render.h"
#include "testutil.h"
#include "view.h"
#include "wisdom.h"

namespace
{

// A count of 0 leaves the number of frames to batch_frame_range, which derives it from zoom and
// factor. The zoom goes into the floatexp field par.zoom, the one that frame zooms are computed
// from; the location.zoom text keeps its default.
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
  // With count 0 the end is the number of frames above 1/65536: zoom 1 halves through 1/32768 in
  // 16 frames, 1e10 has log2 of 33.2 and 33.2 + 16 rounds up to 50, and at factor 10 the sum 6 +
  // 4.8 rounds up to 11. From 1e-6 it is -19.9 + 16, rounded up to -3. An explicit count gives
  // start + count, even a negative one. An end at or below the start stands for an empty range,
  // which batch_check refuses.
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
  // The start 7 and count 9 given above have to be ignored along with the zoom, so the range is 0
  // to 1 and not 7 to 16.
  off.p.render.zoom_out_sequence = false;
  const batch_frames r = batch_frame_range(off);
  EXPECT_EQ(r.start, 0);
  EXPECT_EQ(r.end, 1);
}

// Checks the computed count from both sides: the last frame must still be above zoom 1/65536, and
// one more frame would be at or below it. A count that is off by one in either direction fails one
// of the two.
TEST(batch, last_frame_stays_above_the_limit)
{
  for (double zoom : { 1.0, 3.0, 1e10, 1e100 })
  {
    for (double factor : { 2.0, 1.5, 10.0 })
    {
      const param par = sequence(zoom, factor, 0, 0);
      const batch_frames r = batch_frame_range(par);
      // Frames are numbered from 0, so the last one is end - 1 and has been divided by the factor
      // that many times. Taking logarithms turns this into a subtraction.
      const double last = std::log(zoom) - double(r.end - 1) * std::log(factor);
      const double after = last - std::log(factor);
      EXPECT_GT(last, std::log(1.0 / 65536)) << zoom << " " << factor;
      // The limit itself does not count as above. From zoom 1 at factor 2 the frame after the last
      // lands exactly on 1/65536, where rounding of the logarithms may fall on either side, hence
      // the 1e-9.
      EXPECT_LE(after, std::log(1.0 / 65536) + 1e-9) << zoom << " " << factor;
    }
  }
}

// The frame number is padded with zeros to eight digits and not cut when it is longer, as the
// nine-digit case shows. A negative frame means a single image and leaves the number out.
TEST(batch, file_names)
{
  EXPECT_EQ(batch_filename("quellorax-3", 12), "quellorax-3.00000012.exr");
  EXPECT_EQ(batch_filename("quellorax-3", 0), "quellorax-3.00000000.exr");
  EXPECT_EQ(batch_filename("quellorax-3", -1), "quellorax-3.exr");
  EXPECT_EQ(batch_filename("out/dir/x", 123456789), "out/dir/x.123456789.exr");
  EXPECT_EQ(batch_filename("", 3), ".00000003.exr");
}

// A frame's seed is the record's seed plus frame times subframes, and its zoom is the record's
// zoom divided by the factor once per frame. With 4 subframes, frame 3 starts at seed 11 + 12 = 23
// and frame 4 at 27, so consecutive frames do not share subframe numbers.
TEST(batch, frame_seed_and_zoom)
{
  // The start frame 3 must not shift anything: frame numbers are absolute, so frame 0 keeps the
  // full zoom and frame 3 is divided by 8.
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
    // The ratio is compared rather than the difference, because an absolute tolerance would mean
    // nothing at zooms near 1e300.
    EXPECT_NEAR(double(f.zoom) / c.zoom, 1.0, 1e-6) << c.k;
    // nothing else moves
    EXPECT_EQ(f.p.location.zoom, par.p.location.zoom);
    EXPECT_EQ(f.center.x, par.center.x);
    // The centre must keep its precision as well as its value, since a copy rounded to fewer bits
    // would move deep frames.
    EXPECT_EQ(f.center.x.get_prec(), par.center.x.get_prec());
  }
  // a zoom beyond double range divides in floatexp
  param deep = sequence(1, 10, 0, 0);
  deep.zoom = floatexp(0.5, 3000); // 2^2999
  const param f = batch_frame_param(deep, 1000);
  // The logarithm is put together from the exponent and the mantissa, so no step needs the zoom as
  // a double. Both 2^2999 and 10^1000 are beyond double, while the result is near 2^-322.9.
  const double log2 = f.zoom.exp + std::log2(std::fabs(double(f.zoom.val)));
  EXPECT_NEAR(log2, 2999 - 1000 * std::log2(10.0), 1e-2);
  // the seed wraps as an unsigned 32-bit number
  param wrap = sequence(1, 2, 0, 0);
  // 0x7FFFFFFF plus 1 * 4 is 0x80000003, past the largest signed int; the sum has to be formed
  // unsigned, since signed overflow is undefined.
  wrap.p.render.prng_seed = 0x7FFFFFFF;
  wrap.p.image.subframes = 4;
  EXPECT_EQ(uint32_t(batch_frame_param(wrap, 1).p.render.prng_seed), 0x80000003u);
  // A negative seed takes part in the same sum: -1 + 2 * 4 = 7.
  wrap.p.render.prng_seed = -1;
  EXPECT_EQ(batch_frame_param(wrap, 2).p.render.prng_seed, 7);
}

TEST(batch, progress_line)
{
  // The array holds the frame progress, then one reference entry per formula, one BLA entry per
  // formula, an entry the line does not show, and the tile progress. Entries of several formulas
  // are averaged: 0.5 and 1 print as 75%. Percentages are cut and not rounded, so 0.375 gives 37%
  // and 0.999 gives 99%, and 100% appears only when the work is done.
  struct { std::vector<float> p; const char *line; } cases[] =
  {
    { { 0, 1, 0.375f, 0, 0 }, "Frame[  0%] Ref[100%] BLA[ 37%] Tile[  0%] \r" },
    { { 0.5f, 1, 1, 0.2f, 0.999f }, "Frame[ 50%] Ref[100%] BLA[100%] Tile[ 99%] \r" },
    { { 0.25f, 0.5f, 1, 1, 0.5f, 0, 1 }, "Frame[ 25%] Ref[ 75%] BLA[ 75%] Tile[100%] \r" },
    { { 0.07f, 0.01f, 0.02f, 0.03f, 0.2f, 0.3f, 0.1f, 0.0f, 0.123f }, "Frame[  7%] Ref[  2%] BLA[ 20%] Tile[ 12%] \r" },
  };
  for (const auto &c : cases)
  {
    // Atomics can be neither copied nor moved, so the vector is built at its final size and the
    // values are stored one by one.
    std::vector<std::atomic<progress_t>> p(c.p.size());
    for (std::size_t i = 0; i < c.p.size(); ++i) p[i] = c.p[i];
    // Undoes the layout of 2n + 3 entries: 5 values mean one formula, 7 mean two and 9 mean three.
    const count_t n = count_t(c.p.size() - 3) / 2;
    EXPECT_EQ(batch_progress_line(p.data(), n), c.line);
  }
}

// Each case spoils a default record and expects batch_check to describe the problem, and batch to
// print that same text after the program name and return 1 without rendering.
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
  // The default record has to pass first; otherwise the cases below could be refused for something
  // other than their own edit.
  EXPECT_EQ(batch_check(param()), "");
  for (const auto &c : cases)
  {
    param p;
    c.edit(p);
    const std::string problem = batch_check(p);
    EXPECT_NE(problem, "") << c.what;
    // Google Test allows one capture of stderr at a time, so each one is collected before the next
    // iteration starts another.
    testing::internal::CaptureStderr();
    EXPECT_EQ(batch(0, p, "prog"), 1) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: error: " + problem + "\n") << c.what;
  }
  // the same values are fine outside a sequence, or with an explicit count
  param p;
  // Start frame and factor matter only to a sequence, so these values pass while it is off.
  p.p.render.start_frame = -1;
  p.p.render.zoom_out_factor = 1;
  EXPECT_EQ(batch_check(p), "");
  p.p.render.zoom_out_sequence = true;
  p.p.render.start_frame = 0;
  // At factor 1 the zoom never falls to the limit and a computed count would have no end. A given
  // count of 3 makes the same factor acceptable.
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
  // The data window of an EXR file includes both of its corners, so a window from 0 to 47 is 48
  // pixels wide.
  width = dw.max.x - dw.min.x + 1;
  height = dw.max.y - dw.min.y + 1;
  // A file without the attribute yields empty metadata, which then fails the searches for
  // particular lines in the tests.
  const auto *meta = in.header().findTypedAttribute<Imf::StringAttribute>("Quellorax3");
  metadata = meta ? meta->value() : "";
  // Counts come either in one 32-bit channel N or split into N0 with the low and N1 with the high
  // 32 bits. The presence of N0 tells which.
  const bool split = in.header().channels().findChannel("N0") != nullptr;
  std::vector<uint32_t> n0(std::size_t(width) * height), n1(std::size_t(width) * height, 0);
  Imf::FrameBuffer fb;
  const std::size_t xs = sizeof(uint32_t), ys = sizeof(uint32_t) * width;
  // OpenEXR finds pixel (x, y) at base + x * xs + y * ys in data window coordinates. The base is
  // therefore moved back by the window's corner, so that the corner pixel lands on the first
  // element.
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
      // All ones marks a pixel that did not escape. In a 32-bit file that is 0xFFFFFFFF, which is
      // widened to 64 ones so that it equals the 64-bit marker the naive counts use; the split
      // form only needs its halves joined.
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
  // The digits spell -2 - 1.5e-330: beyond the tip by about the size of the view at zoom 1e330. As
  // a double this number would be exactly -2.
  const std::string real = "-2." + std::string(329, '0') + "15";
  // The same text configures the program's run and the naive renderer further down, so the two
  // cannot drift apart in their settings.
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
  // HOME and XDG_DATA_HOME point into the scratch directory, so files the program keeps under
  // them, such as a user's own settings, neither affect the run nor get changed by it. QX_EXE is a
  // string literal joined in at compile time.
  const std::string cmd = "cd '" + dir + "' && HOME='" + dir + "' XDG_DATA_HOME='" + dir + "' '" QX_EXE "' -q -P -b deep.toml >out.txt 2>err.txt";
  const int status = std::system(cmd.c_str());
  // WEXITSTATUS means something only if the shell exited normally, so that is asserted first. Both
  // are assertions because reading the image makes no sense after a failed run.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  int width = 0, height = 0;
  std::string metadata;
  const std::vector<uint64_t> counts = read_counts(dir + "/deep.exr", width, height, metadata);
  // The size must be right before pixels are compared by index, since the naive image is rendered
  // at the size read from the file.
  ASSERT_EQ(width, 48);
  ASSERT_EQ(height, 27);
  // The parameters stored in the image must carry the deep zoom in full; passing through a double
  // would have turned 1e330 into infinity.
  EXPECT_NE(metadata.find("e330\"\n"), std::string::npos) << metadata;
  EXPECT_NE(metadata.find("render.filename = \"deep\"\n"), std::string::npos) << metadata;

  param par;
  par.from_string(toml);
  const std::vector<naive::pixel> truth = naive::render(par, 0, 0, width, height, 0);
  ASSERT_EQ(truth.size(), counts.size());
  int same = 0, escaped = 0, close = 0;
  // Starting from the opposite extremes lets the first escaped pixel set both bounds. Pixels that
  // did not escape are left out, as their all-ones marker would swamp the maximum.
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
  // Of the 1296 pixels 1270 must match exactly. The multiplication comes before the division
  // because 98 / 100 is 0 in integers.
  EXPECT_GE(same, int(counts.size()) * 98 / 100);
  EXPECT_GE(same + close, int(counts.size()) * 995 / 1000);
}

// High formula powers from a parameter file render (on the CPU: the device
// kernel stops at 256) and match the naive renderer: a view across the
// edge of the set near 1, where the counts spread.
TEST(batch, high_powers_match_naive_renderer)
{
  struct high_case { int power; const char *real, *zoom; };
  // the cusp of the main component, where z^p + c = z has a double root
  const high_case cases[] = { { 300, "0.984", "200" }, { 1000, "0.9945", "500" } };
  for (const high_case &c : cases)
  {
    const int power = c.power;
    SCOPED_TRACE(power);
    const temp_dir scratch("qx-batch-");
    const std::string &dir = scratch.path;
    ASSERT_FALSE(dir.empty());
    // The top-level keys have to precede [[formula]]: in TOML, keys written after a table header
    // belong to that table.
    const std::string toml =
      "location.real = \"" + std::string(c.real) + "\"\n"
      "location.zoom = \"" + std::string(c.zoom) + "\"\n"
      "bailout.iterations = 200\n"
      "bailout.maximum_reference_iterations = 200\n"
      "bailout.maximum_perturb_iterations = 200\n"
      "image.width = 32\n"
      "image.height = 18\n"
      "render.filename = \"high\"\n"
      "[[formula]]\n"
      "power = " + std::to_string(power) + "\n";
    write_file(dir + "/high.toml", toml);
    const std::string cmd = "cd '" + dir + "' && HOME='" + dir + "' XDG_DATA_HOME='" + dir + "' '" QX_EXE "' -q -P -b high.toml >out.txt 2>err.txt";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    // The program's stderr went to a file, so its text is added to the failure message here.
    ASSERT_EQ(WEXITSTATUS(status), 0) << read_file(dir + "/err.txt");
    int width = 0, height = 0;
    std::string metadata;
    const std::vector<uint64_t> counts = read_counts(dir + "/high.exr", width, height, metadata);
    ASSERT_EQ(width, 32);
    ASSERT_EQ(height, 18);
    EXPECT_NE(metadata.find("power = " + std::to_string(power) + "\n"), std::string::npos) << metadata;

    param par;
    par.from_string(toml);
    const std::vector<naive::pixel> truth = naive::render(par, 0, 0, width, height, 0);
    ASSERT_EQ(truth.size(), counts.size());
    int same = 0, escaped = 0, inside = 0;
    uint64_t lo = ~uint64_t(0), hi = 0;
    for (std::size_t k = 0; k < counts.size(); ++k)
    {
      const uint64_t want = naive::biased_count(truth[k], par.p.bailout.iterations);
      same += counts[k] == want;
      escaped += truth[k].escaped;
      inside += ! truth[k].escaped;
      if (truth[k].escaped) { lo = std::min(lo, want); hi = std::max(hi, want); }
    }
    // A blank or uniform image could agree by accident. The view therefore has to hold more than
    // 144 escaped pixels of 576, at least one that did not escape, and counts that differ by more
    // than 2.
    EXPECT_GT(escaped, int(counts.size()) / 4);
    EXPECT_GT(inside, 0);
    EXPECT_GT(hi, lo + 2);
    EXPECT_GE(same, int(counts.size()) * 98 / 100);
  }
}

namespace
{

// every raw channel of a raw EXR, top row first as rendered
struct raw_image
{
  int width = 0, height = 0;
  std::vector<uint64_t> N;
  std::vector<float> R, NF, T, DEX, DEY;
};

// Opens the file twice: read_counts supplies the size and the joined counts, then a second pass
// reads the float channels into buffers of that size and turns them upside down into the result.
raw_image read_raw(const std::string &file)
{
  raw_image img;
  std::string metadata;
  img.N = read_counts(file, img.width, img.height, metadata);
  Imf::InputFile in(file.c_str());
  const Imath::Box2i dw = in.header().dataWindow();
  const std::size_t pixels = std::size_t(img.width) * std::size_t(img.height);
  std::vector<float> R(pixels), NF(pixels), T(pixels), DEX(pixels), DEY(pixels);
  Imf::FrameBuffer fb;
  const std::size_t xs = sizeof(float), ys = sizeof(float) * std::size_t(img.width);
  const std::pair<const char *, std::vector<float> *> channels[] = {
    { "R", &R }, { "NF", &NF }, { "T", &T }, { "DEX", &DEX }, { "DEY", &DEY } };
  for (const auto &c : channels)
  {
    // The same shift by the data window's corner as in read_counts, applied to each float channel.
    char *base = reinterpret_cast<char *>(c.second->data()) - (dw.min.x * xs + dw.min.y * ys);
    fb.insert(c.first, Imf::Slice(Imf::FLOAT, base, xs, ys));
  }
  in.setFrameBuffer(fb);
  in.readPixels(dw.min.y, dw.max.y);
  // files are stored bottom row first
  const std::pair<std::vector<float> *, std::vector<float> *> flips[] = {
    { &R, &img.R }, { &NF, &img.NF }, { &T, &img.T }, { &DEX, &img.DEX }, { &DEY, &img.DEY } };
  for (const auto &f : flips)
  {
    // The image's vectors start empty and get their size here. Reading goes through separate
    // buffers because the rows are reversed: with 36 rows, row 0 comes from file row 35.
    f.second->resize(pixels);
    for (int y = 0; y < img.height; ++y)
      for (int x = 0; x < img.width; ++x)
        (*f.second)[std::size_t(y) * img.width + x] = (*f.first)[std::size_t(img.height - 1 - y) * img.width + x];
  }
  return img;
}

// the stored distance estimate the naive one should give
double saturated_de(double de)
{
  // Estimates beyond float range, infinities included, become the largest finite float of their
  // sign. The order of the arguments matters for NaN: std::min(m, de) yields m when the comparison
  // is false.
  const double m = std::numeric_limits<float>::max();
  return std::max(-m, std::min(m, de));
}

} // namespace

TEST(batch, far_exterior_views_match_naive_renderer)
{
  // references whose orbit ends after entry 0: pixels far out escape at
  // their first step; near the set they rebase onto the orbit's start
  const std::string hybrid =
    "[[formula]]\npower = 2\n"
    "[[formula]]\npower = 3\nabs_x = true\n";
  // The last field is the smallest share of agreeing pixels. Views that lie far out must agree
  // everywhere, while those with only a distant reference may differ in 2% of the pixels.
  struct { const char *what; std::string keys; double min_same_count; } cases[] =
  {
    { "location 1e5", "location.real = \"1e5\"\n", 1 },
    { "location 1e10", "location.real = \"1e10\"\n", 1 },
    { "location 1e400", "location.real = \"1e400\"\n", 1 },
    { "location -3e7 i", "location.imag = \"-3e7\"\n", 1 },
    { "hybrid at -1e5 + 1e5 i", "location.real = \"-1e5\"\nlocation.imag = \"1e5\"\n" + hybrid, 1 },
    { "reference 1e6", "reference.real = \"1e6\"\n", 0.98 },
    { "reference 1e6, hybrid", "reference.real = \"1e6\"\n" + hybrid, 0.98 },
  };
  for (const auto &c : cases)
  {
    const temp_dir scratch("qx-batch-");
    const std::string &dir = scratch.path;
    ASSERT_FALSE(dir.empty());
    // The case's keys go last because the hybrid ones open [[formula]] tables, and any top-level
    // key after those would become part of a formula.
    const std::string toml =
      "image.width = 48\n"
      "image.height = 36\n"
      "opencl.tile_width = 16\n"
      "opencl.tile_height = 16\n"
      "render.filename = \"o\"\n" + c.keys;
    write_file(dir + "/view.toml", toml);
    const std::string cmd = "cd '" + dir + "' && HOME='" + dir + "' XDG_DATA_HOME='" + dir + "' '" QX_EXE "' -q -P -b view.toml >out.txt 2>err.txt";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status)) << c.what;
    ASSERT_EQ(WEXITSTATUS(status), 0) << c.what << ": " << read_file(dir + "/err.txt");
    const raw_image got = read_raw(dir + "/o.exr");
    ASSERT_EQ(got.width, 48) << c.what;
    ASSERT_EQ(got.height, 36) << c.what;

    param par;
    par.from_string(toml);
    const std::vector<naive::pixel> want = naive::render(par, 0, 0, got.width, got.height, 0);
    ASSERT_EQ(want.size(), got.N.size());
    const naive::agreement a = naive::compare(want, got.N, par.p.bailout.iterations);
    // The escape radius squared, to match the squared magnitude of z formed for each pixel below.
    const double ER2 = par.p.bailout.escape_radius * par.p.bailout.escape_radius;
    const std::vector<phybrid1> &per = par.p.formula.per;
    int64_t compared = 0, de = 0, angle = 0, fraction = 0, grey = 0, escaped = 0;
    for (std::size_t k = 0; k < want.size(); ++k)
    {
      escaped += want[k].escaped;
      // The other channels describe the value at the escaping step, so they are comparable only
      // where both renderers escaped at the same count.
      if (! want[k].escaped || got.N[k] != naive::biased_count(want[k], par.p.bailout.iterations)) continue;
      ++compared;
      const double wx = saturated_de(want[k].dex), wy = saturated_de(want[k].dey);
      // The error is measured as a vector and relative to the expected length, so one tolerance
      // serves both tiny and saturated estimates.
      de += std::hypot(got.DEX[k] - wx, got.DEY[k] - wy) <= 1e-3 * std::hypot(wx, wy);
      // The angle in turns, brought into the range from 0 to 1 by the floor: a quarter turn
      // clockwise is -0.25 and becomes 0.75.
      const double t = std::atan2(want[k].zy, want[k].zx) / (2 * M_PI);
      const double dt = std::abs(got.T[k] - (t - std::floor(t)));
      // Angles wrap around, so the shorter way counts: 0.9995 and 0.0003 differ by 0.9992 directly
      // but by 0.0008 across zero.
      angle += std::min(dt, 1 - dt) <= 1e-3;
      // the step that escaped was formula phase n - 1; none before the first
      const int degree = want[k].n > 1 ? per[std::size_t((want[k].n - 1) % int64_t(per.size()))].power : 2;
      // The degree above follows the formula cycle: with powers 2 and 3, n = 2 picks index 1 and
      // so power 3, and n = 3 is back at power 2. The first step has no earlier formula and uses
      // 2.
      const double zz = want[k].zx * want[k].zx + want[k].zy * want[k].zy;
      // Gives 1 when the squared magnitude is just at ER2 and 0 when it has reached ER2 to the
      // power of the degree. The clamp takes care of pixels that land further out than that.
      const double nf = std::min(1.0, std::max(0.0, 1 - std::log(std::log(zz) / std::log(ER2)) / std::log(double(degree))));
      fraction += std::abs(got.NF[k] - nf) <= 1e-3;
      // The grey level rises with the logarithm of the distance estimate. A length of 0.25 makes
      // the logarithm 0 and gives 0.75; lengths above about 1.85 are clamped to white, and a
      // length of 0 gives minus infinity, clamped to black.
      const double v = std::min(1.0, std::max(0.0, 0.75 + 0.0625 * std::log(16 * (wx * wx + wy * wy))));
      grey += std::abs(got.R[k] - v) <= 1e-3;
    }
    std::printf("  %-24s same count %.4f, same verdict %.4f; of %lld compared: DE %lld, T %lld, NF %lld, grey %lld\n",
                c.what, a.count_fraction(), a.verdict_fraction(), (long long) compared, (long long) de,
                (long long) angle, (long long) fraction, (long long) grey);
    // Without escaped pixels nothing would be compared, and the percentage checks below would pass
    // as 0 >= 0.
    EXPECT_GT(escaped, int64_t(want.size()) / 2) << c.what;
    EXPECT_GE(a.count_fraction(), c.min_same_count) << c.what;
    EXPECT_GE(a.verdict_fraction(), c.min_same_count) << c.what;
    EXPECT_GE(de, compared * 95 / 100) << c.what;
    EXPECT_GE(angle, compared * 95 / 100) << c.what;
    EXPECT_GE(fraction, compared * 95 / 100) << c.what;
    EXPECT_GE(grey, compared * 95 / 100) << c.what;
  }
}

// Drives batch_hooks by hand, without a renderer, to see when stop writes the file. Tiles 16 wide
// need two columns to cover an image 20 wide, so two deliveries make a full frame.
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
  // These channels share one buffer because their values do not matter here. The tile merely
  // points at the vectors, which therefore have to outlive the deliveries.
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
    // The hooks learn from this number when a frame is full, so it is set before any tile arrives.
    h.expected = 2;
    h.start();
    for (int k = 0; k < c.delivered; ++k) h.tile(-1, 0, k, 0, 0, &t);
    h.stop();
    struct stat st;
    EXPECT_EQ(stat((dir + c.file).c_str(), &st) == 0, c.saved) << c.file << " " << c.delivered;
    EXPECT_EQ(h.incomplete, ! c.saved);
    EXPECT_FALSE(h.save_failed);
    // The first two cases use the same file name; a file left by the complete frame would make the
    // incomplete one look saved.
    std::remove((dir + c.file).c_str());
  }
  // an image that cannot be written is reported
  par.p.render.filename = dir + "/missing/frame";
  // This time the colour image is passed and the raw one is null, and the directory in the file
  // name does not exist. All tiles arrive, so incomplete stays false and save_failed alone reports
  // the problem.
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
  // batch takes its choice of number type and device from the global wdom, which is filled here
  // because no wisdom file is read in this test.
  wisdom_default(wdom);
  param par;
  par.p.image.width = 300;
  par.p.image.height = 200;
  par.p.render.filename = dir + "/x";
  ASSERT_EQ(batch(0, par, "prog"), 0);
  struct stat st;
  EXPECT_EQ(stat((dir + "/x.exr").c_str(), &st), 0);
  // Removes the good image, so that the last check can tell that the failed run wrote none.
  std::remove((dir + "/x.exr").c_str());
  // pools that cannot start their threads
  parallel_detail::fail_thread_start_at = 0;
  testing::internal::CaptureStderr();
  const int code = batch(0, par, "prog");
  const std::string err = testing::internal::GetCapturedStderr();
  // The switch is global and would make later tests in this process fail too, so it is reset
  // before anything is checked.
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
  // The reference run uses a single tile of exactly the image's size.
  ASSERT_EQ(batch(0, par, "prog"), 0);
  par.p.render.filename = dir + "/huge";
  // Such a tile spans 10^11 pixels, and a single float channel for all of it would take 400 GB.
  // The run can succeed only if buffers are sized by the part that overlaps the image.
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
  // Here the exact wording is fixed, not just the refusal. Case by case, the message names the
  // key, or for a sequence the first or last frame that cannot be rendered.
  struct { const char *what; void (*edit)(param &); const char *problem; } cases[] = {
    { "escape radius", [](param &p) { p.p.bailout.escape_radius = 0; },
      "bailout.escape_radius must be a number above 0 whose square is finite" },
    { "iterations", [](param &p) { p.p.bailout.iterations = 0; }, "bailout.iterations must be at least 1" },
    { "power", [](param &p) { p.p.formula.per[0].power = 0; }, "formula power must be at least 1" },
    { "factor", [](param &p) { p.p.render.zoom_out_sequence = true; p.p.render.frame_count = 2; p.p.render.zoom_out_factor = NAN; },
      "render.zoom_out_factor must be a finite number above 0" },
    { "zoom", [](param &p) { p.zoom = floatexp(0.0); },
      "location.zoom must be a positive decimal number within the range of the zoom" },
    // frames whose zoom saturates: to infinity at the first frame, to 0 at the last
    { "first frame zoom", [](param &p) { p.p.render.zoom_out_sequence = true; p.p.render.zoom_out_factor = 0.5;
        // A factor of 0.5 zooms in, so frame k multiplies the zoom by 2^k, and the single frame
        // 8388608 is already too deep.
        p.p.render.start_frame = 8388608; p.p.render.frame_count = 1; },
      "frame 8388608 of the zoom-out sequence has a zoom outside the range of the zoom" },
    { "last frame zoom", [](param &p) { p.p.render.zoom_out_sequence = true; p.p.render.frame_count = 2147483647; },
      "frame 2147483646 of the zoom-out sequence has a zoom outside the range of the zoom" },
    { "last frame spacing", [](param &p) { p.p.render.zoom_out_sequence = true; p.p.render.zoom_out_factor = 0.5;
        // The last frame is 8388590 + 16 - 1 = 8388605. It lies below the frame refused above and
        // is still out of range, whereas the same start with 5 frames is accepted further down.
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
  // The frames run from 8388590 to 8388594.
  p.p.render.frame_count = 5;
  EXPECT_EQ(batch_check(p), "");
  p.p.render.zoom_out_factor = 2;
  p.p.render.start_frame = 0;
  p.p.render.frame_count = 0;
  EXPECT_EQ(batch_check(p), "");
  // the smallest factor above 1 in floatexp still counts its frames
  p.p.render.zoom_out_factor = 1.0001;
  EXPECT_EQ(batch_check(p), "");
  // In double precision 16 ln 2 / ln 1.0001 would be about 110909. The expected 110888 belongs to
  // the coarser arithmetic in which the range is computed, so a change of number type there shows
  // up here.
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
    // Needs about 155 GB in the first case and 69 GB in the second. Where that much is available
    // the image would rightly be accepted, so the test is skipped; the skip returns from the whole
    // test, including the check after the loop.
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
    // A record that passes by mistake must not reach batch, which would start on an image of two
    // thousand million pixels.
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
  // The check has to go by the reduced size: 2147483647 / 1024 is cut to 2097151. Judged by the
  // full size, this record would need 1024 times the pixels refused above.
  EXPECT_EQ(batch_check(p), "");
}

namespace
{

// colour tiles whose sums depend on the order of their terms: values of
// both signs and of magnitudes 2^-40 to 1
struct order_case_tiles
{
  // One row of tiles, 4 by 2 pixels each, at as many positions as across says, repeated for every
  // subframe.
  coord_t across, down = 1, subframes, tw = 4, th = 2;
  int seed;
  std::vector<std::vector<float>> rgb;
  order_case_tiles(int seed, coord_t across, coord_t subframes) : across(across), subframes(subframes), seed(seed)
  {
    // A fixed seed gives each object of the same shape identical tiles, so a failure can be
    // repeated.
    std::mt19937 prng(12345);
    for (coord_t k = 0; k < count(); ++k)
    {
      std::vector<float> v(std::size_t(3 * tw * th));
      for (float &f : v)
      {
        // Adding floats this far apart in size drops low bits, and which bits are lost depends on
        // the order of the additions. That is what lets the tests notice a wrong order.
        const float m = std::uniform_real_distribution<float>(0.5f, 1.0f)(prng);
        f = std::ldexp(m, -int(prng() % 41)) * ((prng() & 1) ? 1.0f : -1.0f);
      }
      rgb.push_back(v);
    }
  }
  coord_t count() const { return across * down * subframes; }
  // tile number k of the counter: x fastest, then y, then the subframe
  int x(coord_t k) const { return int(k % across); }
  // With two positions, tile 5 is at x = 1, y = 0 in the third subframe.
  int y(coord_t k) const { return int((k / across) % down); }
  // The seed is added unsigned, so large seeds wrap instead of overflowing. Seed -2 numbers five
  // subframes from -2 to 2.
  int subframe(coord_t k) const { return int(unsigned(k / across / down) + unsigned(seed)); }
  // The tile points into rgb and owns nothing, so it is usable only while this object lives.
  tile at(coord_t k)
  {
    tile t;
    t.width = tw;
    t.height = th;
    t.RGB = rgb[std::size_t(k)].data();
    return t;
  }
  // a cleared image that cuts the last tile position by a column
  std::unique_ptr<image_rgb> image() const
  {
    std::unique_ptr<image_rgb> img(new image_rgb(tw * across - 1, th * down));
    img->clear();
    return img;
  }
  // the tiles blitted in the given order
  std::vector<float> blitted(const std::vector<coord_t> &order)
  {
    // Adds tiles straight into an image with no reordering. In counter order this is the expected
    // result; in another order it shows what would happen without subframe_order.
    const std::unique_ptr<image_rgb> img = image();
    for (coord_t k : order)
    {
      const tile t = at(k);
      img->blit(x(k), y(k), &t);
    }
    return image_sums(*img);
  }
};

std::vector<coord_t> counter_order(coord_t n)
{
  std::vector<coord_t> v;
  for (coord_t k = 0; k < n; ++k) v.push_back(k);
  return v;
}

} // namespace

TEST(batch_order, tiles_in_any_order_add_up_as_in_subframe_order)
{
  // Two positions and five subframes make ten tiles. Even numbers belong to the first position and
  // odd ones to the second, which is how the order lists below are written.
  order_case_tiles tiles(-2, 2, 5); // seeded subframes -2 to 2
  const std::vector<coord_t> in_order = counter_order(tiles.count());
  const std::vector<float> truth = tiles.blitted(in_order);
  std::vector<std::pair<std::string, std::vector<coord_t>>> orders = {
    { "counter order", in_order },
    { "reversed", std::vector<coord_t>(in_order.rbegin(), in_order.rend()) },
    { "one position reversed", { 8, 6, 4, 2, 0, 1, 3, 5, 7, 9 } },
    { "subframe 0 last", { 2, 3, 4, 5, 6, 7, 8, 9, 0, 1 } },
  };
  for (unsigned s = 1; s <= 4; ++s)
  {
    std::vector<coord_t> v = in_order;
    std::mt19937 prng(s);
    std::shuffle(v.begin(), v.end(), prng);
    orders.push_back({ "shuffled " + std::to_string(s), v });
  }
  for (const auto &o : orders)
  {
    const std::unique_ptr<image_rgb> img = tiles.image();
    subframe_order order;
    // There are as many slots as tiles, so no delivery has to wait. One thread delivers everything
    // here, and if it had to wait nobody would be left to deliver the tile it waits for.
    order.reset(img.get(), tiles.across, tiles.down, tiles.subframes, tiles.seed, std::size_t(tiles.count()));
    for (coord_t k : o.second)
    {
      const tile t = tiles.at(k);
      order.deliver(tiles.x(k), tiles.y(k), tiles.subframe(k), &t);
    }
    // Compared bit by bit, since a tolerance would hide the very rounding differences this is
    // about.
    EXPECT_TRUE(same_bits(image_sums(*img), truth)) << o.first;
    EXPECT_EQ(order.added(), tiles.count()) << o.first;
    EXPECT_FALSE(order.abandoned()) << o.first;
    // the order matters to these sums: adding as they come would differ
    if (o.first != "counter order")
    {
      // Proves that the shuffled order would have mattered; without this the check above could
      // pass with no reordering at all.
      EXPECT_FALSE(same_bits(tiles.blitted(o.second), truth)) << o.first;
    }
  }
}

TEST(batch_order, workers_wait_for_their_turn_and_hold_few_tiles)
{
  // the counter's order, with workers that take a tile and deliver it after
  // a delay of their own, so that tiles finish out of order
  order_case_tiles big(7, 1, 60);
  const std::vector<float> truth = big.blitted(counter_order(big.count()));
  for (int run = 0; run < 3; ++run)
  {
    // Both slot counts are smaller than the six workers, so some must wait until earlier subframes
    // have been added.
    for (const std::size_t slots : { std::size_t(1), std::size_t(3) })
    {
      const std::unique_ptr<image_rgb> img = big.image();
      subframe_order order;
      order.reset(img.get(), big.across, big.down, big.subframes, big.seed, slots);
      std::atomic<coord_t> next{ 0 };
      std::vector<std::thread> workers;
      for (int w = 0; w < 6; ++w)
      {
        workers.emplace_back([&, w]
        {
          // The atomic increment gives each tile number to exactly one worker, and a number at or
          // past the count ends that worker.
          for (coord_t k; (k = next.fetch_add(1)) < big.count();)
          {
            // The tile is announced before the delay, so that the order knows which subframes are
            // in progress and can tell a slow tile from a lost one.
            order.taken(big.x(k), big.y(k), big.subframe(k));
            // Delays run from 0 to 1200 microseconds: worker 1 with tile 1 gets 8 % 5 = 3 and
            // sleeps 900, so later tiles often finish before earlier ones.
            std::this_thread::sleep_for(std::chrono::microseconds(((k * 7 + w) % 5) * 300));
            const tile t = big.at(k);
            order.deliver(big.x(k), big.y(k), big.subframe(k), &t);
          }
          order.ended();
        });
      }
      for (auto &t : workers) t.join();
      EXPECT_TRUE(same_bits(image_sums(*img), truth)) << "run " << run << " slots " << slots;
      EXPECT_EQ(order.added(), big.count());
      EXPECT_FALSE(order.abandoned());
      // The bound on memory: however far ahead workers get, no more tiles than slots are kept for
      // later.
      EXPECT_LE(order.held_peak(), slots);
    }
  }
}

TEST(batch_order, a_tile_never_delivered_releases_the_waiting_workers)
{
  // one worker takes subframe 0 and loses it; one holds subframe 1 in the
  // only slot, and one waits with subframe 2 until the loss is known. A
  // worker that takes its tile again (a failed device's tile rendered on
  // the CPU) and delivers it has lost nothing.
  enum loss { worker_ends, thread_exits, next_tile_taken, same_tile_again };
  for (const loss how : { worker_ends, thread_exits, next_tile_taken, same_tile_again })
  {
    order_case_tiles tiles(0, 1, 4);
    const std::unique_ptr<image_rgb> img = tiles.image();
    subframe_order order;
    // One position, four subframes from seed 0 and a single slot: the least that makes one worker
    // park its tile and the next one wait.
    order.reset(img.get(), 1, 1, 4, 0, 1);
    std::atomic<bool> lose{ false }, taken{ false };
    std::thread loser([&]
    {
      order.taken(0, 0, 0);
      // The other workers start only after this flag, so subframe 0 is already taken when 1 and 2
      // are delivered.
      taken = true;
      while (! lose) std::this_thread::yield();
      if (how == worker_ends) order.ended();
      // Taking a different tile while one is still in hand shows that the first will not come.
      if (how == next_tile_taken) order.taken(0, 0, 3);
      if (how == same_tile_again)
      {
        // Taking the same tile again is a retry. Its delivery lets subframes 1 and 2 follow, and
        // nothing is given up.
        order.taken(0, 0, 0);
        const tile t = tiles.at(0);
        order.deliver(0, 0, 0, &t);
        order.ended();
      }
      // thread_exits: the thread ends with the tile in hand
    });
    while (! taken) std::this_thread::yield();
    std::atomic<int> returned{ 0 };
    std::vector<std::thread> waiting;
    for (coord_t k : { 1, 2 })
    {
      waiting.emplace_back([&, k]
      {
        order.taken(0, 0, int(k));
        const tile t = tiles.at(k);
        order.deliver(0, 0, int(k), &t);
        ++returned;
      });
    }
    // until both have got as far as they can: one returned with its tile
    // held, the other waiting for its turn
    int back = 0;
    std::size_t waits = 0;
    // Polls for up to 30 seconds, 3000 times 10 ms, and stops as soon as both workers are
    // accounted for, so a slow machine does not fail the test.
    for (int i = 0; i < 3000 && back + int(waits) < 2; ++i)
    {
      back = returned;
      waits = order.waiting();
      if (back + int(waits) < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Which of the two got the slot is left to chance; what counts is that one returned and one is
    // blocked.
    EXPECT_EQ(back, 1) << how;
    EXPECT_EQ(waits, 1u) << how;
    lose = true;
    loser.join();
    for (int i = 0; i < 3000 && returned < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (returned < 2)
    {
      ADD_FAILURE() << "a worker still waits for a lost tile, loss " << how;
      // A stuck thread cannot be joined, and destroying its std::thread would call std::terminate.
      // Leaving at once with a failing status keeps the message above as the last word.
      std::_Exit(1);
    }
    for (auto &t : waiting) t.join();
    EXPECT_EQ(order.abandoned(), how != same_tile_again) << how;
    // Subframe 0 comes first, so once it is lost nothing after it may be added. With the retry,
    // subframes 0, 1 and 2 are added; subframe 3 is never delivered.
    EXPECT_EQ(order.added(), how == same_tile_again ? 3 : 0) << how;
  }
}

namespace
{

// an antialiased view of the whole set with two tile positions and fewer
// positions than workers, so that late tiles have their successors handed
// out beside them
param antialiased_view(const std::string &filename)
{
  param par;
  par.p.image.width = 64;
  par.p.image.height = 36;
  // Two positions of 32 by 36 pixels times nine subframes make 18 tiles.
  par.p.image.subframes = 9;
  par.p.opencl.tile_width = 32;
  par.p.opencl.tile_height = 36;
  par.p.render.prng_seed = 5;
  par.p.render.filename = filename;
  return par;
}

// Pins the number type to double, with its 53 bits of precision and 11 of exponent, and one
// device, so these renders do not depend on wisdom.
const wlookup cpu_double{ nt_double, 53, 11, 1.0, { wdevice{ -1, 0, 1.0 } } };

bool render_with(hooks &h, const param &par, int cpu_threads)
{
  // Two entries per formula and two more: the layout of the progress line without its leading
  // frame entry.
  std::vector<std::atomic<progress_t>> progress(2 * par.p.formula.per.size() + 2);
  std::atomic<bool> running{ true };
  render_cpu_threads = cpu_threads;
  const bool ok = render(cpu_double, par, &h, true, progress.data(), &running);
  // The thread count is a global; 0 puts back the default for the tests that follow.
  render_cpu_threads = 0;
  return ok;
}

} // namespace

TEST(batch, antialiased_frames_are_the_same_bits_in_any_tile_order)
{
  const temp_dir scratch("qx-batch-");
  ASSERT_FALSE(scratch.path.empty());
  // every run writes the one file (its name is in the metadata)
  const std::string file = scratch.path + "/aa";
  // one worker: tiles in the counter's order
  const param one = antialiased_view(file);
  image_rgb img_one(64, 36);
  batch_hooks h_one(&img_one, nullptr, one, -1, 1);
  // Taken from the view itself, so the hooks wait for exactly as many tiles as the renderer will
  // hand out.
  h_one.expected = view_tiles(one).count;
  ASSERT_TRUE(render_with(h_one, one, 1));
  ASSERT_FALSE(h_one.incomplete);
  const std::string want = read_file(file + ".exr");
  ASSERT_FALSE(want.empty());
  for (int run = 0; run < 3; ++run)
  {
    // If a run failed to save, the file of the run before would otherwise still be there and
    // compare equal.
    std::remove((file + ".exr").c_str());
    const param par = antialiased_view(file);
    image_rgb img(64, 36);
    batch_hooks h(&img, nullptr, par, -1, 8);
    h.expected = view_tiles(par).count;
    // Sits between the renderer and the hooks: it holds tiles back to disturb their order and
    // records them, so their sums can be formed in either order afterwards.
    late_tiles late(h, par.p.render.prng_seed);
    ASSERT_TRUE(render_with(late, par, 8));
    EXPECT_FALSE(h.incomplete);
    EXPECT_EQ(late.waits_timed_out, 0);
    // A run in which the tiles happened to arrive in order would prove nothing, so it counts as a
    // failure.
    ASSERT_TRUE(late.out_of_order()) << "run " << run;
    // the tiles' own sums in subframe order; as they came they differ
    const std::vector<float> truth = late.sums(64, 36, true);
    // The recorded tiles added as they came must differ from those added in subframe order. This
    // shows that the equality below is due to the hooks' ordering.
    EXPECT_FALSE(same_bits(late.sums(64, 36, false), truth)) << "run " << run;
    EXPECT_TRUE(same_bits(image_sums(img), truth)) << "run " << run;
    EXPECT_TRUE(same_bits(image_sums(img), image_sums(img_one))) << "run " << run;
    EXPECT_TRUE(read_file(file + ".exr") == want) << "run " << run;
  }
}

TEST(batch, antialiased_batch_runs_write_the_same_bytes)
{
  // tiles of 4 by 4 on more workers than cores: many finish out of order
  const temp_dir scratch("qx-batch-");
  ASSERT_FALSE(scratch.path.empty());
  wisdom_default(wdom);
  param par = antialiased_view("");
  // The 64 by 36 image becomes 16 by 9 positions, with six subframes 864 tiles.
  par.p.opencl.tile_width = 4;
  par.p.opencl.tile_height = 4;
  par.p.image.subframes = 6;
  // every run writes the one file (its name is in the metadata)
  par.p.render.filename = scratch.path + "/aa";
  std::string first;
  for (int run = 0; run < 4; ++run)
  {
    std::remove((par.p.render.filename + ".exr").c_str());
    // The first run uses one worker and supplies the bytes that the three runs with 32 workers
    // must reproduce.
    render_cpu_threads = run == 0 ? 1 : 32;
    const int code = batch(0, par, "prog");
    // Reset before the assertion, which leaves the test on failure and would otherwise leave the
    // thread count changed for later tests.
    render_cpu_threads = 0;
    ASSERT_EQ(code, 0);
    const std::string bytes = read_file(par.p.render.filename + ".exr");
    ASSERT_FALSE(bytes.empty());
    if (run == 0) first = bytes;
    EXPECT_TRUE(bytes == first) << "run " << run << " against one worker";
  }
}

TEST(batch, stopped_antialiased_frame_ends_and_is_not_saved)
{
  // one tile position, many workers and one slot: when the render stops,
  // workers wait for tiles that a stopped worker drops
  const temp_dir scratch("qx-batch-");
  ASSERT_FALSE(scratch.path.empty());
  param par = antialiased_view(scratch.path + "/stopped");
  par.p.opencl.tile_width = 64;
  // With a single position every tile adds to the same pixels, so all 400 have to go through the
  // order one after another.
  par.p.image.subframes = 400;
  struct stopping : public batch_hooks
  {
    std::atomic<bool> *running = nullptr;
    std::atomic<int> seen{ 0 };
    using batch_hooks::batch_hooks;
    // Inside this class the name tile means the method, so the type has to be written as struct
    // tile.
    void tile(int p, int d, int x, int y, int s, const struct tile *t) override
    {
      // The hooks handle the tile first, and this call may block until it is the tile's turn.
      batch_hooks::tile(p, d, x, y, s, t);
      // The increment is atomic, so exactly one worker sees 40 and clears the flag while the
      // others are still rendering or waiting.
      if (++seen == 40) *running = false;
    }
  };
  for (int run = 0; run < 5; ++run)
  {
    image_rgb img(64, 36);
    stopping h(&img, nullptr, par, -1, 1);
    h.expected = view_tiles(par).count;
    std::vector<std::atomic<progress_t>> progress(2 * par.p.formula.per.size() + 2);
    std::atomic<bool> running{ true };
    // The hooks need the same flag as the renderer; it is null until set here and is written
    // through on the 40th tile.
    h.running = &running;
    render_cpu_threads = 16;
    // Getting past this call at all is half of the test: a worker still waiting for a dropped tile
    // would keep it from returning.
    EXPECT_FALSE(render(cpu_double, par, &h, true, progress.data(), &running));
    render_cpu_threads = 0;
    EXPECT_TRUE(h.incomplete);
    EXPECT_LT(h.order.added(), h.expected);
    EXPECT_LE(h.order.held_peak(), 1u);
    struct stat st;
    // No run saves a file, so nothing needs to be removed between runs, and a file from any of
    // them would be noticed.
    EXPECT_NE(stat((par.p.render.filename + ".exr").c_str(), &st), 0);
  }
}
