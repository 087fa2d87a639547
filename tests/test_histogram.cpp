// Auto-stretch from distance estimates: the matrix that undoes a known
// stretch of the estimate field.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "histogram.h"
#include "image_raw.h"

namespace
{
  const channel_mask_t DE = (1 << Channel_DEX) | (1 << Channel_DEY);
  const float finf = std::numeric_limits<float>::infinity();
  const float qnan = std::numeric_limits<float>::quiet_NaN();

  struct de { float x, y; };

  // one row of pixels holding the given estimates
  image_raw field(const std::vector<de> &v)
  {
    image_raw img(coord_t(v.size()), 1, DE);
    for (std::size_t k = 0; k < v.size(); ++k)
    {
      img.DEX[k] = v[k].x;
      img.DEY[k] = v[k].y;
    }
    return img;
  }

  // the matrix that shrinks by 1/stretch along angle phi in the rotated
  // frame: [[c, s], [-s, c]] diag(1/stretch, stretch) [[c, -s], [s, c]]
  mat2<double> expected(double phi, double stretch)
  {
    const double c = std::cos(phi), s = std::sin(phi);
    const mat2<double> P(c, -s, s, c), P1(c, s, -s, c), S(1 / stretch, 0, 0, stretch);
    return P1 * S * P;
  }

  void expect_matrix(const mat2<double> &m, const mat2<double> &want, double tol)
  {
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        EXPECT_NEAR(m.x[i][j], want.x[i][j], tol) << i << "," << j;
  }

  // estimates of an isotropic field (n evenly spread directions, both ways,
  // three lengths each: 6 n estimates) stretched by k along angle phi
  std::vector<de> stretched(double phi, double k, int n)
  {
    const double c = std::cos(phi), s = std::sin(phi);
    std::vector<de> v;
    for (int i = 0; i < n; ++i)
    {
      const double t = 2 * M_PI * (i + 0.37) / n;
      for (double len : { 0.2, 0.4, 0.6 })
        for (int sign : { 1, -1 })
        {
          // into the frame of phi, stretch the first axis, back again; the
          // factor 1 / 2.5 keeps every estimate below 2 pixels
          const double x = sign * len * std::cos(t), y = sign * len * std::sin(t);
          const double u = (c * x + s * y) * k / 2.5, w = (-s * x + c * y) / 2.5;
          v.push_back({ float(c * u - s * w), float(s * u + c * w) });
        }
    }
    return v;
  }
}

TEST(UnskewDE, FourPixelExample)
{
  const mat2<double> m = unskew_de(field({ { 0.5f, 0 }, { -0.5f, 0 }, { 0, 0.25f }, { 0, -0.25f } }));
  expect_matrix(m, mat2<double>(0.5, 0, 0, 2), 1e-15);
}

TEST(UnskewDE, ZeroAndLongEstimatesDoNotCount)
{
  const mat2<double> m = unskew_de(field({ { 0.5f, 0 }, { 0, 0 }, { -0.5f, 0 }, { 2, 0 }, { 0, -2 },
    { 1.5f, 1.5f }, { finf, 0 }, { 0, qnan }, { 0, 0.25f }, { -1e30f, 0 }, { 0, -0.25f } }));
  expect_matrix(m, mat2<double>(0.5, 0, 0, 2), 1e-15);
}

TEST(UnskewDE, NothingCountedGivesNaN)
{
  for (const image_raw &img : { field({ { 0, 0 }, { 0, 0 }, { 0, 0 } }), field({ { 3, 0 }, { qnan, qnan } }), field({}) })
  {
    const mat2<double> m = unskew_de(img);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        EXPECT_TRUE(std::isnan(m.x[i][j])) << i << "," << j << " of " << img.width;
  }
}

TEST(UnskewDE, MissingChannelGivesIdentity)
{
  for (channel_mask_t ch : { channel_mask_t(1 << Channel_DEX), channel_mask_t(1 << Channel_DEY), Channels_RGB })
  {
    image_raw img(4, 4, ch);
    img.clear();
    EXPECT_EQ(unskew_de(img), mat2<double>(1.0)) << ch;
  }
}

TEST(UnskewDE, IsotropicGivesIdentity)
{
  const mat2<double> m = unskew_de(field(stretched(0.3, 1.0, 10)));
  expect_matrix(m, mat2<double>(1.0), 1e-6);
}

TEST(UnskewDE, RecoversKnownStretch)
{
  struct { double phi, k; } cases[] = {
    { 0.0, 2.0 }, { 0.4, 3.0 }, { 1.2, 1.5 }, { -0.7, 4.0 }, { M_PI / 2, 2.5 }, { 2.8, 1.1 },
  };
  for (const auto &c : cases)
  {
    // a 2D image: the estimates tiled over 16 x 15 pixels
    const std::vector<de> v = stretched(c.phi, c.k, 40);
    ASSERT_EQ(v.size(), 16u * 15u);
    image_raw img(16, 15, DE);
    for (coord_t p = 0; p < 16 * 15; ++p)
    {
      img.DEX[p] = v[p].x;
      img.DEY[p] = v[p].y;
    }
    const mat2<double> m = unskew_de(img);
    SCOPED_TRACE(testing::Message() << "phi " << c.phi << " k " << c.k);
    expect_matrix(m, expected(c.phi, c.k), 1e-5);
    EXPECT_NEAR(determinant(m), 1.0, 1e-12);
    EXPECT_EQ(m.x[0][1], m.x[1][0]);
    // the matrix undoes the stretch: applied to the estimates (in the
    // matrix's own frame, the conjugate direction) they are isotropic again
    const double ph = -c.phi, cc = std::cos(ph), ss = std::sin(ph);
    const complex<double> along = m * complex<double>(cc, ss), across = m * complex<double>(-ss, cc);
    EXPECT_NEAR(std::hypot(along.x, along.y), 1 / c.k, 1e-5);
    EXPECT_NEAR(std::hypot(across.x, across.y), c.k, 1e-5);
  }
}
