#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "pixel.h"

// ---------------------------------------------------------------------------
// sample placement

TEST(Jitter, IntegerHashKnownValues)
{
  const struct { uint32_t in, out; } cases[] = {
    { 0, 0x6b4ed927u }, { 1, 0xb48681b6u }, { 2, 0xe267b84cu },
  };
  for (const auto &c : cases)
    EXPECT_EQ(integer_hash(c.in), c.out) << c.in;
}

TEST(Jitter, RadicalInverseDigitsMirrored)
{
  const struct { int64_t a, base; double want; } cases[] = {
    { 0, 2, 0 }, { 1, 2, 0.5 }, { 2, 2, 0.25 }, { 3, 2, 0.75 },
    { 4, 2, 0.125 }, { 5, 2, 0.625 }, { 6, 2, 0.375 }, { 7, 2, 0.875 },
    { 0, 3, 0 }, { 1, 3, 1.0 / 3 }, { 2, 3, 2.0 / 3 }, { 3, 3, 1.0 / 9 }, { 4, 3, 4.0 / 9 },
    { -1, 2, -0.5 }, { -3, 2, -0.75 },
  };
  for (const auto &c : cases)
    EXPECT_DOUBLE_EQ(radical_inverse(c.a, c.base), c.want) << c.a << " base " << c.base;
  // never reaches 1, even for the largest indices
  EXPECT_LT(radical_inverse(INT64_MAX, 2), 1.0);
  EXPECT_LT(radical_inverse(INT64_MAX, 3), 1.0);
  EXPECT_GE(radical_inverse(INT64_MAX, 3), 0.0);
}

TEST(Jitter, WrapAndTriangle)
{
  EXPECT_EQ(wrap(1.25), 0.25);
  EXPECT_EQ(wrap(-0.25), 0.75);
  EXPECT_EQ(wrap(3.0), 0.0);
  EXPECT_EQ(triangle(0), 0);
  EXPECT_EQ(triangle(0.5), 1);
  EXPECT_NEAR(triangle(0.75), -0.292893, 1e-6);
  EXPECT_NEAR(triangle(0.25), 0.292893, 1e-6);
  // a uniform input gives the tent density 1 - |x| on (-1, 1]
  const int N = 1 << 16;
  int bins[4] = { 0, 0, 0, 0 };
  for (int i = 0; i < N; ++i)
  {
    const double x = triangle((i + 0.5) / N);
    ASSERT_GT(x, -1.0);
    ASSERT_LE(x, 1.0);
    bins[std::min(3, int((x + 1) * 2))]++;
  }
  // masses of the tent over quarters of (-1, 1]: 1/8, 3/8, 3/8, 1/8
  EXPECT_NEAR(bins[0] / double(N), 0.125, 1e-3);
  EXPECT_NEAR(bins[1] / double(N), 0.375, 1e-3);
  EXPECT_NEAR(bins[2] / double(N), 0.375, 1e-3);
  EXPECT_NEAR(bins[3] / double(N), 0.125, 1e-3);
}

TEST(Jitter, OffsetsOfPixelsAndSubframes)
{
  double x, y;
  jitter(1024, 576, 0, 0, 0, 0, x, y);
  EXPECT_NEAR(x, 0.597935, 1e-6);
  EXPECT_EQ(x, y);
  // subframe 0 puts every offset on the diagonal
  for (int j = 0; j < 20; ++j)
    for (int i = 0; i < 20; ++i)
    {
      jitter(20, 20, 3, i, j, 0, x, y);
      EXPECT_EQ(x, y);
    }
  // later subframes: offsets from the formula, all within (-1, 1]
  for (int k = 1; k < 50; ++k)
    for (int i = 0; i < 8; ++i)
    {
      jitter(8, 8, 0, i, 5, k, x, y);
      const double h = integer_hash(uint32_t(5 * 8 + i)) / 4294967296.0;
      EXPECT_DOUBLE_EQ(x, triangle(wrap(radical_inverse(k, 2) + h)));
      EXPECT_DOUBLE_EQ(y, triangle(wrap(radical_inverse(k, 3) + h)));
      EXPECT_GT(x, -1.0); EXPECT_LE(x, 1.0);
      EXPECT_GT(y, -1.0); EXPECT_LE(y, 1.0);
    }
  // the frame enters the pixel index: frame 1 of a 4x4 image starts at index 16
  double x1, y1;
  jitter(4, 4, 1, 0, 0, 7, x, y);
  jitter(4, 4, 0, 0, 4, 7, x1, y1);
  EXPECT_EQ(x, x1);
  EXPECT_EQ(y, y1);
}

TEST(Jitter, PixelIndexEntersHashByLow32Bits)
{
  const int64_t w = int64_t(1) << 32;
  double xa, ya, xb, yb;
  jitter(w, 2, 0, 5, 1, 3, xa, ya);
  jitter(w, 2, 0, 5, 0, 3, xb, yb);
  EXPECT_EQ(xa, xb);
  EXPECT_EQ(ya, yb);
}
