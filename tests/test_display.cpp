// The image display: the host's linear-to-sRGB bytes, the texture layout,
// and what a real OpenGL context shows (read back with glReadPixels) under
// a private Xvfb.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "display_gles.h"
#include "glutil.h"
#include "image_rgb.h"

#include "gl_window.h"

namespace
{
  const float qnan = std::numeric_limits<float>::quiet_NaN();

  // an image whose pixels all have count samples of the given mean
  void fill(image_rgb &img, float r, float g, float b, float count)
  {
    for (coord_t k = 0; k < img.width * img.height; ++k)
    {
      img.RGBA[4 * k + 0] = r * count;
      img.RGBA[4 * k + 1] = g * count;
      img.RGBA[4 * k + 2] = b * count;
      img.RGBA[4 * k + 3] = count;
    }
  }

  // an asymmetric pattern: red follows x, green follows y, every seventh
  // pixel has no samples and others have several
  void pattern(image_rgb &img)
  {
    for (coord_t j = 0; j < img.height; ++j)
      for (coord_t i = 0; i < img.width; ++i)
      {
        float *p = &img.RGBA[4 * (j * img.width + i)];
        const float n = float((i + 2 * j) % 7 == 0 ? 0 : 1 + (i + j) % 3);
        p[0] = n * float(i + 1) / float(img.width);
        p[1] = n * float(j + 1) / float(img.height);
        p[2] = n * 0.25f;
        p[3] = n;
      }
  }
}

// ---------------------------------------------------------------------------
// host conversion

TEST(DisplayConversion, LinearToSrgbBytes)
{
  struct { float sum, count; int byte; } cases[] = {
    { 0.0f, 1.0f, 0 },
    { 0.0031308f, 1.0f, 10 },        // end of the linear segment
    { 0.5f, 1.0f, 187 },
    { 1.0f, 1.0f, 254 },             // 1.055 - 0.055 rounds to just below 1
    { 2.0f, 2.0f, 254 },             // the mean counts, not the sum
    { 1.5f, 3.0f, 187 },
    { 0.0f, 0.0f, 187 },             // no samples: linear mid-grey
    { 5.0f, 0.0f, 187 },
    { 7.0f, 1.0f, 254 },             // clamped to 1
    { -1.0f, 1.0f, 0 },              // clamped to 0
    { qnan, 1.0f, 0 },
    { 0.001f, 1.0f, 3 },             // 12.92 * 0.001 * 255 = 3.29
    { 0.2140f, 1.0f, 127 },
  };
  for (const auto &c : cases)
    EXPECT_EQ(int(srgb_byte(c.sum, c.count)), c.byte) << c.sum << " / " << c.count;
}

TEST(DisplayConversion, SinglePrecisionSteps)
{
  // 1.055 * 1 - 0.055 in single precision is 1 - 2^-24
  EXPECT_EQ(linear_to_srgb(1.0f), 1.0f - 0x1p-24f);
  EXPECT_EQ(linear_to_srgb(0.0031308f), 12.92f * 0.0031308f);
  // against the transfer function in double precision
  for (int k = 0; k <= 1000; ++k)
  {
    const double c = k / 1000.0;
    const double want = c <= 0.0031308 ? 12.92 * c : 1.055 * std::pow(c, 1 / 2.4) - 0.055;
    EXPECT_NEAR(linear_to_srgb(float(c)), want, 1e-6) << c;
  }
}

TEST(DisplayConversion, TextureBytesMatchTheScalarConversion)
{
  // means around every step of the byte (found here by bisection over the
  // float bit patterns), every 4096th float of [0, 1], and special values
  auto bits = [](float f) { uint32_t b; std::memcpy(&b, &f, 4); return b; };
  auto value = [](uint32_t b) { float f; std::memcpy(&f, &b, 4); return f; };
  std::vector<float> means = { 0.0f, -0.0f, 1.0f, 2.0f, -1.0f, qnan, std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::min() };
  for (int byte = 1; byte <= 254; ++byte)
  {
    uint32_t lo = 0, hi = bits(1.0f);
    while (lo < hi)
    {
      const uint32_t mid = lo + (hi - lo) / 2;
      if (srgb_byte(value(mid), 1.0f) >= byte) hi = mid; else lo = mid + 1;
    }
    for (int d = -40; d <= 40; ++d) means.push_back(value(lo + d));
  }
  for (uint32_t b = 0; b <= bits(1.0f); b += 4096) means.push_back(value(b));
  // as the sum of one sample or of three
  image_rgb img(coord_t(means.size()), 1);
  for (std::size_t k = 0; k < means.size(); ++k)
  {
    img.RGBA[4 * k + 0] = means[k] * 3;
    img.RGBA[4 * k + 1] = means[k];
    img.RGBA[4 * k + 2] = 0.5f;
    img.RGBA[4 * k + 3] = k % 2 ? 3.0f : 1.0f;
  }
  std::vector<uint8_t> px;
  ASSERT_TRUE(rgb_to_texture(img, img.width, 1, px));
  for (std::size_t k = 0; k < means.size(); ++k)
  {
    const float *p = &img.RGBA[4 * k];
    ASSERT_EQ(px[4 * k + 0], srgb_byte(p[0], p[3])) << means[k];
    ASSERT_EQ(px[4 * k + 1], srgb_byte(p[1], p[3])) << means[k];
    ASSERT_EQ(px[4 * k + 2], srgb_byte(p[2], p[3])) << means[k];
  }
}

TEST(DisplayConversion, TextureRowsBottomUpAndGreyWithoutSamples)
{
  image_rgb img(5, 3);
  pattern(img);
  std::vector<uint8_t> px;
  EXPECT_TRUE(rgb_to_texture(img, 5, 3, px));
  ASSERT_EQ(px.size(), 5u * 3u * 4u);
  for (coord_t j = 0; j < 3; ++j)
    for (coord_t i = 0; i < 5; ++i)
    {
      const float *p = &img.RGBA[4 * (j * 5 + i)];
      const uint8_t *t = &px[4 * ((2 - j) * 5 + i)];
      EXPECT_EQ(t[0], srgb_byte(p[0], p[3])) << i << "," << j;
      EXPECT_EQ(t[1], srgb_byte(p[1], p[3])) << i << "," << j;
      EXPECT_EQ(t[2], srgb_byte(p[2], p[3])) << i << "," << j;
      EXPECT_EQ(t[3], 255);
      if (p[3] == 0) { EXPECT_EQ(t[0], 187); }
    }
}

TEST(DisplayConversion, NoSamplesAnywhere)
{
  image_rgb img(70, 40); // more than one block each way
  fill(img, 0.9f, 0.9f, 0.9f, 0);
  std::vector<uint8_t> px;
  EXPECT_FALSE(rgb_to_texture(img, 70, 40, px));
  for (std::size_t k = 0; k < px.size(); ++k)
    ASSERT_EQ(px[k], k % 4 == 3 ? 255 : 187) << k;
  // one sample in the last block is found
  img.RGBA[4 * (70 * 40 - 1) + 0] = 1;
  img.RGBA[4 * (70 * 40 - 1) + 3] = 1;
  EXPECT_TRUE(rgb_to_texture(img, 70, 40, px));
  EXPECT_EQ(px[4 * 69], 254);
  EXPECT_EQ(px[4 * 69 + 1], 0); // texel (69, 0) is image pixel (69, 39)
}

TEST(DisplayConversion, ImageSmallerThanTextureReadsNothingOutside)
{
  image_rgb img(2, 2);
  fill(img, 0, 0, 0, 1);
  std::vector<uint8_t> px;
  EXPECT_TRUE(rgb_to_texture(img, 3, 3, px));
  // image pixel (2, *) and (*, 2) lie outside: mid-grey; (0, 0) is texel (0, 2)
  EXPECT_EQ(px[4 * (2 * 3 + 0)], 0);
  EXPECT_EQ(px[4 * (2 * 3 + 2)], 187);
  EXPECT_EQ(px[4 * (0 * 3 + 0)], 187);
}

// ---------------------------------------------------------------------------
// real OpenGL

namespace
{
  constexpr int W = 64, H = 48;

  struct rgba { int r, g, b, a; };

  class DisplayGL : public ::testing::Test
  {
  protected:
    static gl_window *g;
    static display_gles *dsp;
    static std::string construction_errors;

    static void SetUpTestSuite()
    {
      g = new gl_window(W, H);
      if (!g->ok) return;
      testing::internal::CaptureStderr();
      dsp = new display_gles();
      construction_errors = testing::internal::GetCapturedStderr();
    }
    static void TearDownTestSuite()
    {
      delete dsp;
      dsp = nullptr;
      delete g;
      g = nullptr;
    }
    void SetUp() override
    {
      ASSERT_TRUE(g->ok) << g->error;
      ASSERT_NE(dsp, nullptr);
      testing::internal::CaptureStderr();
    }
    void TearDown() override
    {
      // no operation may leave an OpenGL error or a shader report
      EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }

    static std::vector<rgba> read_back()
    {
      std::vector<uint8_t> buf(W * H * 4);
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      glReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, buf.data());
      std::vector<rgba> out(W * H);
      for (int k = 0; k < W * H; ++k)
        out[k] = { buf[4 * k], buf[4 * k + 1], buf[4 * k + 2], buf[4 * k + 3] };
      return out;
    }
    // a plot of one colour in every pixel, one sample each
    static void plot_uniform(float r, float g, float b)
    {
      image_rgb img(W, H);
      fill(img, r, g, b, 1);
      dsp->resize(W, H);
      dsp->plot(img);
    }
    // window pixel (x, y), y up from the bottom row
    static rgba at(const std::vector<rgba> &s, int x, int y) { return s[y * W + x]; }
  };
  gl_window *DisplayGL::g = nullptr;
  display_gles *DisplayGL::dsp = nullptr;
  std::string DisplayGL::construction_errors;

  const mat3 identity(1.0f);

  void expect_near(rgba got, rgba want, int tol, const std::string &where)
  {
    EXPECT_NEAR(got.r, want.r, tol) << where;
    EXPECT_NEAR(got.g, want.g, tol) << where;
    EXPECT_NEAR(got.b, want.b, tol) << where;
  }

  // a window pixel (x, y up) and its colour
  struct probe { int x, y; rgba want; };

  void expect_pixels(const std::vector<rgba> &s, const std::vector<probe> &probes)
  {
    for (const probe &p : probes)
      expect_near(s[p.y * W + p.x], p.want, 1, std::to_string(p.x) + "," + std::to_string(p.y));
  }
}

TEST_F(DisplayGL, BuildsWithoutErrors)
{
  RecordProperty("gl_version", g->gl_version);
  EXPECT_EQ(construction_errors, "") << g->gl_version;
  EXPECT_NE(dsp->p_display, 0u);
  EXPECT_NE(dsp->p_display_rectangle, 0u);
  EXPECT_NE(dsp->p_display_circles, 0u);
  EXPECT_NE(dsp->u_display_transform, -1);
  EXPECT_NE(dsp->u_display_rect, -1);
  EXPECT_NE(dsp->u_display_circles, -1);
  EXPECT_NE(dsp->u_display_ncircles, -1);
  EXPECT_EQ(dsp->format, GLenum(GL_RGBA));
}

TEST_F(DisplayGL, MidGreyUntilSamplesArrive)
{
  image_rgb img(W, H);
  fill(img, 0.9f, 0.1f, 0.0f, 0);
  dsp->resize(W, H);
  EXPECT_EQ(dsp->width, W);
  EXPECT_EQ(dsp->height, H);
  dsp->draw(W, H, identity);
  for (const rgba &p : read_back())
    expect_near(p, { 128, 128, 128, 255 }, 1, "before plot");
  // a plot without samples still shows the unencoded 0.5
  dsp->plot(img);
  EXPECT_FALSE(dsp->have_data);
  dsp->draw(W, H, identity);
  for (const rgba &p : read_back())
    expect_near(p, { 128, 128, 128, 255 }, 1, "plot without samples");
}

TEST_F(DisplayGL, ShowsImageRowZeroAtTheBottomPixelForPixel)
{
  image_rgb img(W, H);
  pattern(img);
  dsp->resize(W, H);
  dsp->plot(img);
  EXPECT_TRUE(dsp->have_data);
  dsp->draw(W, H, identity);
  const auto s = read_back();
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
    {
      const float *p = &img.RGBA[4 * (y * W + x)];
      const rgba want = { srgb_byte(p[0], p[3]), srgb_byte(p[1], p[3]), srgb_byte(p[2], p[3]), 255 };
      const rgba got = at(s, x, y);
      ASSERT_EQ(got.r, want.r) << x << "," << y;
      ASSERT_EQ(got.g, want.g) << x << "," << y;
      ASSERT_EQ(got.b, want.b) << x << "," << y;
    }
  // once data arrived, a pixel without samples is encoded mid-grey
  EXPECT_EQ(at(s, 0, 0).r, 187);
  // have_data stays until the next resize
  image_rgb empty(W, H);
  fill(empty, 0, 0, 0, 0);
  dsp->plot(empty);
  EXPECT_TRUE(dsp->have_data);
  dsp->resize(W, H);
  EXPECT_FALSE(dsp->have_data);
}

TEST_F(DisplayGL, HalfScalePreviewOnGreySurround)
{
  plot_uniform(1.0f, 0.0f, 0.0031308f);
  // scale by 0.5 about the window centre, in window pixels
  const glm::vec2 c(W / 2.0f, H / 2.0f);
  mat3 T(1.0f);
  T[2] = glm::vec3(c, 1.0f);
  mat3 S(0.5f);
  S[2][2] = 1.0f;
  mat3 B(1.0f);
  B[2] = glm::vec3(-c, 1.0f);
  dsp->draw(W, H, T * S * B);
  const auto s = read_back();
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x)
    {
      const bool inside = x >= W / 4 && x < 3 * W / 4 && y >= H / 4 && y < 3 * H / 4;
      const rgba want = inside ? rgba{ 254, 0, 10, 255 } : rgba{ 128, 128, 128, 255 };
      expect_near(at(s, x, y), want, inside ? 0 : 1, std::to_string(x) + "," + std::to_string(y));
      if (HasFailure()) return;
    }
}

TEST_F(DisplayGL, SrgbToLinearConversionInTheProgram)
{
  plot_uniform(0.5f, 0.0f, 1.0f);
  dsp->draw(W, H, identity, -1);
  // bytes 187, 0, 254 decoded back to linear
  auto decode = [](int b) { double c = b / 255.0; return int(std::lround(255 * (c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4)))); };
  expect_near(at(read_back(), 10, 10), { decode(187), decode(0), decode(254), 255 }, 1, "decoded");
}

TEST_F(DisplayGL, RectangleFrameAndTint)
{
  plot_uniform(0, 0, 0);
  dsp->draw(W, H, identity);
  // normalised window coordinates, y down: columns 16..40, rows (y up) 24..42
  dsp->draw_rectangle(W, H, -0.5f, -0.75f, 0.25f, 0.0f);
  const auto s = read_back();
  const rgba none = { 0, 0, 0, 255 }, tint = { 64, 51, 32, 255 }, frame = { 191, 153, 96, 255 };
  expect_pixels(s, {
    { 28, 33, tint }, { 17, 25, tint }, { 38, 40, tint },
    { 15, 33, frame }, { 16, 33, frame }, { 39, 33, frame }, { 40, 33, frame },
    { 28, 23, frame }, { 28, 24, frame }, { 28, 41, frame }, { 28, 42, frame },
    { 14, 33, none }, { 41, 33, none }, { 28, 22, none }, { 28, 43, none },
    { 28, 10, none }, { 5, 5, none }, { 60, 45, none },
  });
}

TEST_F(DisplayGL, CirclesFirstSixteenDrawn)
{
  plot_uniform(0, 0, 0);
  dsp->draw(W, H, identity);
  // sixteen circles left of centre, four more on the right that are not drawn
  std::vector<glm::vec4> circles(16, glm::vec4(-0.5f, 0.5f, 0.1f, 0.1f));
  for (int k = 0; k < 4; ++k) circles.push_back(glm::vec4(0.5f, -0.5f, 0.1f, 0.1f));
  dsp->draw_circles(W, H, circles);
  const auto s = read_back();
  const rgba none = { 0, 0, 0, 255 }, half = { 128, 102, 64, 255 };
  // centre (-0.5, 0.5) is window pixel (16, 36) with y up; radius 6.4 by 4.8
  expect_pixels(s, {
    { 16, 36, half }, { 11, 36, half }, { 20, 36, half }, { 16, 32, half }, { 16, 39, half },
    { 9, 36, none }, { 23, 36, none }, { 16, 30, none }, { 16, 42, none },
    { 48, 12, none }, { 32, 24, none },
  });
}

TEST_F(DisplayGL, ShaderReports)
{
  const std::string out = testing::internal::GetCapturedStderr();
  ASSERT_EQ(out, "");
  testing::internal::CaptureStderr();
  const GLuint bad = vertex_fragment_shader("#version 100\n",
    "attribute vec2 v_position; void main() { gl_Position = vec4(v_position, 0.0, 1.0); }\n",
    "precision highp float; void main() { gl_FragColor = undefined_thing; }\n");
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(report.rfind("\nfragment info:\n", 0), 0u) << report;
  EXPECT_EQ(report.find("vertex info"), std::string::npos) << report;
  EXPECT_NE(report.find("\nlink info:\n"), std::string::npos) << report;
  // a good program built from split fragment texts
  testing::internal::CaptureStderr();
  const GLuint good = vertex_fragment_shader("#version 100\n",
    "attribute vec2 v_position; void main() { gl_Position = vec4(v_position, 0.0, 1.0); }\n",
    "precision highp float;\n", "void main() { gl_FragColor = vec4(1.0); }\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(good, 0u);
  glDeleteProgram(good);
  // an empty log on failure: a shader never compiled, a program never linked
  testing::internal::CaptureStderr();
  const GLuint sh = glCreateShader(GL_VERTEX_SHADER);
  EXPECT_FALSE(debug_shader(sh, GL_VERTEX_SHADER));
  EXPECT_FALSE(debug_shader(sh, GL_TEXTURE_2D));
  glDeleteShader(sh);
  const GLuint pr = glCreateProgram();
  EXPECT_FALSE(debug_program(pr));
  glDeleteProgram(pr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
    "\nvertex info:\n(no info log)\n\nunknown info:\n(no info log)\n\nlink info:\n(no info log)\n");
  // errors are drained and reported by name
  testing::internal::CaptureStderr();
  glBindTexture(GL_TEXTURE_2D + 1000, 0);
  EXPECT_EQ(gl_report_errors("test op"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "GL ERROR 1280 test op\n");
  glBindTexture(GL_TEXTURE_2D + 1000, 0);
  gl_discard_errors();
  EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
  glBindTexture(GL_TEXTURE_2D, dsp->texture);
  testing::internal::CaptureStderr();
}

TEST_F(DisplayGL, OtherTexturesBoundMeanwhileChangeNothing)
{
  plot_uniform(1.0f, 0.0f, 0.0f);
  // someone else's texture on unit 0, another unit active
  GLuint other;
  glGenTextures(1, &other);
  glBindTexture(GL_TEXTURE_2D, other);
  const uint8_t white[4] = { 255, 255, 255, 255 };
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, white);
  glActiveTexture(GL_TEXTURE1);
  dsp->draw(W, H, identity);
  expect_pixels(read_back(), { { 3, 4, { 254, 0, 0, 255 } } });
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, other);
  plot_uniform(0.0f, 0.0f, 1.0f);
  glBindTexture(GL_TEXTURE_2D, other);
  dsp->draw(W, H, identity);
  expect_pixels(read_back(), { { 3, 4, { 0, 0, 254, 255 } } });
  glDeleteTextures(1, &other);
}
