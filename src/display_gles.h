// The image display on the OpenGL ES 2 subset of the window's context.
#pragma once

#include <cstdint>
#include <vector>

#include <glad/gles2.h>

#include "display.h"

// linear to sRGB (IEC 61966-2-1) in single precision, argument clamped to
// [0, 1] (NaN counts as 0)
float linear_to_srgb(float c);

// one 8-bit channel of a pixel: 255 linear_to_srgb(sum / count), truncated;
// 187 (linear mid-grey) when the count is 0
uint8_t srgb_byte(float sum, float count);

// converts img to RGBA texture data of width x height pixels, image row j in
// texture row height - 1 - j, in 32 x 32 blocks on all hardware threads,
// holding the image's mutex; pixels outside img show no samples. True when
// some pixel had samples.
bool rgb_to_texture(const image_rgb &img, coord_t width, coord_t height, std::vector<uint8_t> &pixels);

class display_gles : public display
{
public:
  // RGBA texture data, width x height pixels
  std::vector<uint8_t> pixels;
  // some pixel of a plot since the last resize had samples
  bool have_data = false;
  GLuint texture = 0;
  GLuint vbo = 0;
  GLuint p_display = 0;
  GLint u_display_transform = -1, u_display_rgb = -1, u_display_subframes = -1, u_display_srgb = -1;
  GLuint p_display_rectangle = 0;
  GLint u_display_rect = -1;
  GLuint p_display_circles = 0;
  GLint u_display_circles = -1, u_display_ncircles = -1;
  GLenum format = GL_RGBA;

  // needs a current OpenGL context with the ES 2 entry points loaded
  display_gles();
  ~display_gles() override;

  void resize(coord_t width, coord_t height) override;
  void plot(const image_rgb &img) override;
  void draw(coord_t win_width, coord_t win_height, const mat3 &T, int srgb_conversion = 0) override;
  void draw_rectangle(coord_t win_width, coord_t win_height, float x0, float y0, float x1, float y1, int srgb_conversion = 0) override;
  void draw_circles(coord_t win_width, coord_t win_height, const std::vector<glm::vec4> &circles, int srgb_conversion = 0) override;

private:
  void begin_quad(coord_t win_width, coord_t win_height);
  void end_quad();
};
