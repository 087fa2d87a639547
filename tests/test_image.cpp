/*
 * Checks how tiles are written into the two image classes: image_raw keeps the last value blitted,
 * while image_rgb sums colour and counts samples in its fourth float. Most tests clear an image,
 * blit a test_tile into it and compare the pixels with test_tile::value, whose result differs for
 * every channel and position in use. Where clipping matters, source_pixel works out independently
 * which tile entry a pixel should hold. The images must be cleared before the first blit, because
 * pixels that a tile misses are expected to be zero. Later tests cover copies, blits from several
 * threads, and empty or impossible sizes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <thread>
#include <vector>

#include "image_raw.h"
#include "image_rgb.h"

namespace
{

// a tile owning all seven arrays; entry values encode channel and position
// so that every image pixel tells where it came from
struct test_tile
{
  // Holds raw pointers into the vectors below, so it is valid only while they live and keep their
  // size. A copied test_tile would have a t that still points into the original's vectors.
  tile t;
  std::vector<float> RGB, NF, T, DEX, DEY;
  std::vector<uint32_t> N0, N1;

  // The offset is added to every entry, so two tiles of equal size can be told apart after
  // blitting both.
  test_tile(coord_t w, coord_t h, float offset = 0)
  {
    const std::size_t n = std::size_t(w * h);
    // Colour is interleaved, three floats per pixel, while the other arrays hold one entry per
    // pixel.
    RGB.resize(3 * n); NF.resize(n); T.resize(n); DEX.resize(n); DEY.resize(n);
    N0.resize(n); N1.resize(n);
    for (coord_t j = 0; j < h; ++j)
    for (coord_t i = 0; i < w; ++i)
    {
      const std::size_t k = std::size_t(j * w + i);
      for (int c = 0; c < 3; ++c)
      {
        RGB[3 * k + c] = value(c, i, j) + offset;
      }
      // The conversion drops the fraction, so an offset of 0.5 leaves N0 and N1 the same as with
      // offset 0.
      N0[k] = uint32_t(value(3, i, j) + offset);
      N1[k] = uint32_t(value(4, i, j) + offset);
      NF[k] = value(5, i, j) + offset;
      T[k] = value(6, i, j) + offset;
      DEX[k] = value(7, i, j) + offset;
      DEY[k] = value(8, i, j) + offset;
    }
    t.width = w; t.height = h;
    t.RGB = RGB.data(); t.N0 = N0.data(); t.N1 = N1.data(); t.NF = NF.data();
    t.T = T.data(); t.DEX = DEX.data(); t.DEY = DEY.data();
  }

  // exact in float for the sizes used here
  static float value(int channel, coord_t i, coord_t j)
  {
    // Channel 2 at i = 5, j = 3 gives 1 + 200000 + 900 + 5 = 200906. The leading 1 keeps the very
    // first entry different from a cleared pixel, and the row step of 300 keeps positions distinct
    // while tiles are narrower than 300.
    return float(1 + channel * 100000 + j * 300 + i);
  }
};

// the raw arrays of an image in tile-channel order: R, G, B, N0, N1, NF, T, DEX, DEY
double raw_at(const image_raw &img, int channel, coord_t z)
{
  // A double holds both the float and the 32-bit integer channels exactly, so callers can compare
  // with ==. The array must exist, since it is read without a null check.
  switch (channel)
  {
    case 0: return img.R[z];
    case 1: return img.G[z];
    case 2: return img.B[z];
    case 3: return img.N0[z];
    case 4: return img.N1[z];
    case 5: return img.NF[z];
    case 6: return img.T[z];
    case 7: return img.DEX[z];
    case 8: return img.DEY[z];
  }
  // No expected value is negative, so an unknown channel index shows up as a mismatch.
  return -1;
}

// Returns an untyped pointer because the arrays differ in element type; it is meant for presence
// checks, not for reading.
const void *raw_array(const image_raw &img, channel_bit_t bit)
{
  switch (bit)
  {
    case Channel_N0: return img.N0;
    case Channel_N1: return img.N1;
    case Channel_NF: return img.NF;
    case Channel_T: return img.T;
    case Channel_DEX: return img.DEX;
    case Channel_DEY: return img.DEY;
    case Channel_R: return img.R;
    case Channel_G: return img.G;
    case Channel_B: return img.B;
  }
  return nullptr;
}

// tile-channel index to channel bit
const channel_bit_t channel_bit[9] = { Channel_R, Channel_G, Channel_B, Channel_N0, Channel_N1, Channel_NF, Channel_T, Channel_DEX, Channel_DEY };

// Sizes are in pixels, but tx and ty count whole tiles, so the tile's left edge lies at tx *
// tile_width.
struct blit_case
{
  coord_t width, height, tile_width, tile_height, tx, ty;
};

// In the last entry the tile's left edge is 2147483647 * 8, which does not fit in 32 bits; it must
// count as right of the image and not wrap back into it.
const blit_case blit_cases[] =
{
  { 200, 100, 128, 128, 1, 0 },  // cut on the right and at the bottom
  { 200, 100, 128, 128, 0, 0 },  // cut at the bottom
  { 200, 100, 128, 128, 1, 1 },  // entirely below the image
  { 200, 100, 128, 128, 2, 0 },  // entirely right of the image
  { 200, 100, 128, 128, -1, 0 }, // left of the image
  { 256, 256, 128, 128, 1, 1 },  // exactly inside
  { 5, 7, 3, 2, 1, 3 },          // last row of a small image, one row inside
  { 5, 7, 3, 2, 1, 2 },
  { 1, 1, 16, 16, 0, 0 },        // one pixel image
  { 64, 32, 1, 1, 63, 31 },      // one pixel tile in the last corner
  { 64, 32, 8, 8, std::numeric_limits<int>::max(), 0 },
};

// where the tile puts pixel (x, y), or false when it misses it
bool source_pixel(const blit_case &c, coord_t x, coord_t y, coord_t &i, coord_t &j)
{
  // Subtracts the tile's origin. With 128 pixel tiles and tx = 1, pixel x = 130 comes from i = 2;
  // with tx = -1, x = 0 gives i = 128, just past the tile's last column, so it misses.
  i = x - c.tx * c.tile_width;
  j = y - c.ty * c.tile_height;
  return 0 <= i && i < c.tile_width && 0 <= j && j < c.tile_height;
}

}

TEST(image, channel_constants)
{
  // The values double as shift counts in the masks, so their order is fixed, and Channel_Count in
  // last place must equal nine.
  const channel_bit_t bits[] = { Channel_N0, Channel_N1, Channel_NF, Channel_T, Channel_DEX, Channel_DEY, Channel_R, Channel_G, Channel_B, Channel_Count };
  for (int k = 0; k < 10; ++k)
  {
    EXPECT_EQ(bits[k], k);
  }
  // Bits 6, 7 and 8 are R, G and B: 64 + 128 + 256 = 448 = 0x1C0.
  EXPECT_EQ(Channels_RGB, 0x1C0);
  EXPECT_EQ(Channels_all, 0x1FF);
  EXPECT_EQ(Nbias_default, 1024);
}

TEST(image, raw_blit_copies_clipped_to_the_image)
{
  for (const auto &c : blit_cases)
  {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " tile " << c.tile_width << "x" << c.tile_height << " at " << c.tx << "," << c.ty);
    image_raw img(c.width, c.height, Channels_all);
    img.clear();
    test_tile t(c.tile_width, c.tile_height);
    img.blit(c.tx, c.ty, &t.t);
    // Differences are counted and checked once per case; the 256 by 256 case alone makes 589824
    // comparisons, and a failure in each would flood the log.
    int mismatches = 0;
    for (coord_t y = 0; y < c.height; ++y)
    for (coord_t x = 0; x < c.width; ++x)
    for (int ch = 0; ch < 9; ++ch)
    {
      coord_t i, j;
      const double expected = source_pixel(c, x, y, i, j) ? test_tile::value(ch, i, j) : 0;
      mismatches += raw_at(img, ch, y * c.width + x) != expected;
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(image, rgb_blit_accumulates_clipped_to_the_image)
{
  for (const auto &c : blit_cases)
  {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " tile " << c.tile_width << "x" << c.tile_height << " at " << c.tx << "," << c.ty);
    image_rgb img(c.width, c.height);
    img.clear();
    test_tile t(c.tile_width, c.tile_height);
    img.blit(c.tx, c.ty, &t.t);
    // The second blit of the same tile separates adding from overwriting: covered pixels must hold
    // twice the value and a count of 2.
    img.blit(c.tx, c.ty, &t.t);
    int mismatches = 0;
    for (coord_t y = 0; y < c.height; ++y)
    for (coord_t x = 0; x < c.width; ++x)
    {
      coord_t i, j;
      const bool inside = source_pixel(c, x, y, i, j);
      const float *p = img.RGBA + 4 * (y * c.width + x);
      for (int ch = 0; ch < 3; ++ch)
      {
        mismatches += p[ch] != (inside ? 2 * test_tile::value(ch, i, j) : 0);
      }
      mismatches += p[3] != (inside ? 2 : 0);
    }
    EXPECT_EQ(mismatches, 0);
  }
}

TEST(image, the_200_by_100_example_fills_the_right_part)
{
  // a tile at (1, 0) covers x 128 to 199 and y 0 to 99 of a 200 by 100 image
  image_rgb img(200, 100);
  img.clear();
  test_tile t(128, 128);
  img.blit(1, 0, &t.t);
  coord_t covered = 0;
  // The bounds start outside the image on the wrong side, so the first covered pixel replaces all
  // four.
  coord_t xmin = 1000, xmax = -1, ymin = 1000, ymax = -1;
  for (coord_t y = 0; y < 100; ++y)
  for (coord_t x = 0; x < 200; ++x)
  {
    // One blit leaves a count of exactly 1 in the pixels it covered.
    if (img.RGBA[4 * (y * 200 + x) + 3] == 1)
    {
      ++covered;
      xmin = std::min(xmin, x); xmax = std::max(xmax, x);
      ymin = std::min(ymin, y); ymax = std::max(ymax, y);
    }
  }
  // Of the tile's 128 columns only 200 - 128 = 72 fit, and of its 128 rows only 100.
  EXPECT_EQ(covered, 72 * 100);
  EXPECT_EQ(xmin, 128); EXPECT_EQ(xmax, 199);
  EXPECT_EQ(ymin, 0); EXPECT_EQ(ymax, 99);
}

TEST(image, raw_arrays_follow_the_channel_mask)
{
  const channel_mask_t masks[] =
  {
    0, Channels_all, Channels_RGB, (1 << Channel_DEX) | (1 << Channel_DEY), 1 << Channel_N0,
    (1 << Channel_N1) | (1 << Channel_G), Channels_all & ~(1 << Channel_T), ~0
  };
  for (const channel_mask_t mask : masks)
  {
    SCOPED_TRACE(testing::Message() << "mask " << std::hex << mask);
    image_raw img(9, 4, mask);
    // Mask bits above the nine channels are dropped, so ~0 behaves like Channels_all.
    EXPECT_EQ(img.channels, mask & Channels_all);
    img.clear();
    // The tile is wider than the image, so the two row strides differ (16 and 9); mixing them up
    // would shift every row after the first.
    test_tile t(16, 16);
    img.blit(0, 0, &t.t);
    for (int ch = 0; ch < 9; ++ch)
    {
      const bool present = (mask >> channel_bit[ch]) & 1;
      // Must be an ASSERT: raw_at below would read through a null pointer if a requested array
      // were absent.
      ASSERT_EQ(raw_array(img, channel_bit[ch]) != nullptr, present) << "channel " << ch;
      if (present)
      {
        for (coord_t y = 0; y < 4; ++y)
        for (coord_t x = 0; x < 9; ++x)
        {
          ASSERT_EQ(raw_at(img, ch, y * 9 + x), test_tile::value(ch, x, y)) << "channel " << ch;
        }
      }
    }
    // copies keep the channel set
    image_raw copy(img, true);
    EXPECT_EQ(copy.channels, img.channels);
    for (int ch = 0; ch < 9; ++ch)
    {
      EXPECT_EQ(raw_array(copy, channel_bit[ch]) != nullptr, raw_array(img, channel_bit[ch]) != nullptr);
    }
  }
}

TEST(image, missing_tile_arrays_leave_the_image_alone)
{
  image_raw raw(8, 8, Channels_all);
  raw.clear();
  image_rgb rgb(8, 8);
  rgb.clear();
  // A null tile must be accepted and change nothing.
  raw.blit(0, 0, nullptr);
  rgb.blit(0, 0, nullptr);

  // a colour-only tile, as with several subframes
  test_tile t(8, 8);
  // Copies only the sizes and pointers, so clearing pointers here leaves t.t complete for the
  // second variant.
  tile colour = t.t;
  colour.N0 = colour.N1 = nullptr;
  colour.NF = colour.T = colour.DEX = colour.DEY = nullptr;
  raw.blit(0, 0, &colour);
  // a tile whose colour could not be read back
  tile no_colour = t.t;
  no_colour.RGB = nullptr;
  rgb.blit(0, 0, &no_colour);

  for (coord_t z = 0; z < 64; ++z)
  {
    const coord_t x = z % 8, y = z / 8;
    for (int ch = 0; ch < 9; ++ch)
    {
      // Only the colour tile has reached this image so far, so the six channels it lacks must
      // still be zero.
      EXPECT_EQ(raw_at(raw, ch, z), ch < 3 ? test_tile::value(ch, x, y) : 0) << ch;
    }
    for (int ch = 0; ch < 4; ++ch)
    {
      // Includes the sample count: a tile without colour must not count as a sample, or later
      // averages would come out too dark.
      EXPECT_EQ(rgb.RGBA[4 * z + ch], 0);
    }
  }

  // raw data without colour goes into a raw image without touching R, G, B
  raw.clear();
  // The clear just before is needed because the colour tile had filled R, G and B. Index 9 is
  // pixel (1, 1) of the 8 wide image.
  raw.blit(0, 0, &no_colour);
  EXPECT_EQ(raw.R[9], 0);
  EXPECT_EQ(raw.DEY[9], test_tile::value(8, 1, 1));
}

TEST(image, raw_overwrites_and_rgb_accumulates)
{
  image_raw raw(4, 4, Channels_all);
  image_rgb rgb(4, 4);
  raw.clear();
  rgb.clear();
  test_tile a(4, 4, 0), b(4, 4, 0.5f);
  raw.blit(0, 0, &a.t);
  raw.blit(0, 0, &b.t);
  rgb.blit(0, 0, &a.t);
  rgb.blit(0, 0, &b.t);
  for (coord_t z = 0; z < 16; ++z)
  {
    const coord_t x = z % 4, y = z / 4;
    // Only the second tile's value remains, whereas the green sum below is v + (v + 0.5) = 2 v +
    // 0.5.
    EXPECT_EQ(raw.R[z], test_tile::value(0, x, y) + 0.5f);
    EXPECT_EQ(raw.DEX[z], test_tile::value(7, x, y) + 0.5f);
    EXPECT_EQ(rgb.RGBA[4 * z + 1], 2 * test_tile::value(1, x, y) + 0.5f);
    EXPECT_EQ(rgb.RGBA[4 * z + 3], 2);
  }
}

TEST(image, rgb_copy_averages_the_samples)
{
  // pixel 0: no sample; pixel 1: one; pixel 2: two equal; pixel 3: three different
  image_rgb img(4, 1);
  img.clear();
  const float samples[3][3] = { { 0.25f, 0.5f, 1.0f }, { 0.5f, 0.0f, 2.0f }, { 1.5f, 1.0f, 0.0f } };
  std::vector<float> rgb(12, 0.0f);
  tile t;
  t.width = 1;
  t.height = 1;
  t.RGB = rgb.data();
  // With a 1 by 1 tile the tile index equals the pixel index, so each call adds one sample to
  // pixel x. The pointer is set again after assign because the tile only borrows the vector's
  // buffer.
  auto put = [&](coord_t x, const float *s) { rgb.assign(s, s + 3); t.RGB = rgb.data(); img.blit(x, 0, &t); };
  put(1, samples[0]);
  put(2, samples[1]); put(2, samples[1]);
  put(3, samples[0]); put(3, samples[1]); put(3, samples[2]);

  // The copy divides each sum by its count and sets the count to 1. Red of pixel 3 becomes (0.25 +
  // 0.5 + 1.5) / 3 = 0.75, and pixel 0, with no samples, must give 0 and not NaN.
  const image_rgb avg(img);
  const float expected[4][3] =
  {
    { 0, 0, 0 },
    { 0.25f, 0.5f, 1.0f },
    { 0.5f, 0.0f, 2.0f },
    { (0.25f + 0.5f + 1.5f) / 3, (0.5f + 0.0f + 1.0f) / 3, (1.0f + 2.0f + 0.0f) / 3 },
  };
  for (int x = 0; x < 4; ++x)
  {
    for (int c = 0; c < 3; ++c)
    {
      EXPECT_FLOAT_EQ(avg.RGBA[4 * x + c], expected[x][c]) << x << " " << c;
    }
    EXPECT_EQ(avg.RGBA[4 * x + 3], 1);
  }
  // the source keeps its sums
  EXPECT_EQ(img.RGBA[4 * 3 + 3], 3);
  // Still the sum 0.5 + 0.5, not the average.
  EXPECT_EQ(img.RGBA[4 * 2 + 0], 1.0f);
}

TEST(image, copies_flip_rows_when_asked)
{
  // One row maps to itself, two rows swap, and five rows have a middle row that stays in place.
  const coord_t heights[] = { 1, 2, 5 };
  for (const coord_t h : heights)
  {
    for (const bool vflip : { false, true })
    {
      SCOPED_TRACE(testing::Message() << "height " << h << " vflip " << vflip);
      const coord_t w = 3;
      image_raw raw(w, h, Channels_all);
      image_rgb rgb(w, h);
      raw.clear();
      rgb.clear();
      test_tile t(w, h);
      raw.blit(0, 0, &t.t);
      rgb.blit(0, 0, &t.t);
      // A second sample makes the sums 2 v, so the copy matches v only if it also averages.
      rgb.blit(0, 0, &t.t);
      const image_raw raw_copy(raw, vflip);
      const image_rgb rgb_copy(rgb, vflip);
      for (coord_t y = 0; y < h; ++y)
      for (coord_t x = 0; x < w; ++x)
      {
        // With h = 5, row 0 of the flipped copy comes from row 4 and row 2 from row 2.
        const coord_t sy = vflip ? h - 1 - y : y;
        for (int ch = 0; ch < 9; ++ch)
        {
          ASSERT_EQ(raw_at(raw_copy, ch, y * w + x), test_tile::value(ch, x, sy));
        }
        for (int ch = 0; ch < 3; ++ch)
        {
          ASSERT_EQ(rgb_copy.RGBA[4 * (y * w + x) + ch], test_tile::value(ch, x, sy));
        }
      }
    }
  }
}

TEST(image, a_flipped_raw_copy_swaps_first_and_last_row)
{
  image_raw img(2, 3, (1 << Channel_DEX) | (1 << Channel_DEY));
  img.clear();
  img.DEX[0] = 1; img.DEX[1] = 2;   // row 0
  img.DEX[4] = 5; img.DEX[5] = 6;   // row 2
  const image_raw f(img, true);
  EXPECT_EQ(f.DEX[0], 5); EXPECT_EQ(f.DEX[1], 6);
  EXPECT_EQ(f.DEX[4], 1); EXPECT_EQ(f.DEX[5], 2);
  EXPECT_EQ(f.R, nullptr);
}

TEST(image, concurrent_blits_lose_nothing)
{
  // 8 workers deliver every tile of a 3 by 2 tile grid (edge tiles cut) 16
  // times each into both kinds of image
  const coord_t W = 40, H = 20, TW = 16, TH = 16;
  image_rgb rgb(W, H);
  image_raw raw(W, H, Channels_all);
  rgb.clear();
  raw.clear();
  test_tile t(TW, TH);
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w)
  {
    // All workers read the same tile and write the same two images; the joins below must finish
    // before the pixels are checked.
    workers.emplace_back([&]()
    {
      for (int rep = 0; rep < 16; ++rep)
      for (coord_t ty = 0; ty < 2; ++ty)
      for (coord_t tx = 0; tx < 3; ++tx)
      {
        rgb.blit(tx, ty, &t.t);
        raw.blit(tx, ty, &t.t);
      }
    });
  }
  for (auto &w : workers)
  {
    w.join();
  }
  int bad = 0;
  for (coord_t y = 0; y < H; ++y)
  for (coord_t x = 0; x < W; ++x)
  {
    const coord_t z = y * W + x;
    // 8 workers times 16 rounds give 128 samples. The largest red sum, 128 * 4516 = 578048, is
    // exact in float, so even one lost addition changes the result.
    bad += rgb.RGBA[4 * z + 3] != 128;
    bad += rgb.RGBA[4 * z + 0] != 128 * test_tile::value(0, x % TW, y % TH);
    bad += raw.N1[z] != uint32_t(test_tile::value(4, x % TW, y % TH));
  }
  EXPECT_EQ(bad, 0);
}

TEST(image, impossible_sizes_throw_to_the_caller)
{
  struct size_case { coord_t width, height; };
  const coord_t big = coord_t(1) << 24;  // big * big * 4 bytes is far beyond any address space
  // For 2^31 by 2^31 the pixel count 2^62 still fits in 64 bits, but four bytes each make 2^64,
  // which would wrap to 0 and ask for an empty block.
  const size_case cases[] =
  {
    { -1, 10 }, { 10, -1 },
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // a real allocation failure (the sanitizers abort on it instead)
    { big, big },
#endif
    { coord_t(1) << 31, coord_t(1) << 31 },            // byte count overflows
    { std::numeric_limits<coord_t>::max(), 2 },       // pixel count overflows
    { std::numeric_limits<coord_t>::max(), std::numeric_limits<coord_t>::max() },
  };
  for (const auto &c : cases)
  {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
    EXPECT_THROW(image_raw(c.width, c.height, Channels_all), std::bad_alloc);
    // A single channel must fail as well, not just the full set.
    EXPECT_THROW(image_raw(c.width, c.height, 1 << Channel_DEY), std::bad_alloc);
    EXPECT_THROW(image_rgb(c.width, c.height), std::bad_alloc);
  }
  // the process goes on and small images still work
  image_rgb ok(3, 3);
  ok.clear();
  // The last of 3 * 3 * 4 = 36 floats.
  EXPECT_EQ(ok.RGBA[35], 0);
  // an image with no channels needs no memory at any size
  image_raw none(big, big, 0);
  // With no arrays there is nothing to write, so this returns at once despite 2^48 pixels.
  none.clear();
  EXPECT_EQ(none.R, nullptr);
}

TEST(image, empty_images_are_allowed)
{
  // One image has no columns and the other no rows; clear, blit and the flipped copy must all cope
  // with zero pixels.
  image_raw raw(0, 5, Channels_all);
  image_rgb rgb(7, 0);
  raw.clear();
  rgb.clear();
  test_tile t(4, 4);
  raw.blit(0, 0, &t.t);
  rgb.blit(0, 0, &t.t);
  const image_raw raw2(raw, true);
  const image_rgb rgb2(rgb, true);
  EXPECT_EQ(raw2.width, 0);
  EXPECT_EQ(rgb2.height, 0);
}
