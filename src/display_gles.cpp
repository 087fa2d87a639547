/*
 * Turns the accumulated colour image into 8-bit sRGB texture data on the CPU and draws it, and the
 * overlays, as one quad filling the viewport. resize allocates the texture storage, plot converts
 * an image and uploads it into that storage, and draw shows the texture, so resize has to come
 * before plot. The overlays are blended over whatever draw left in the framebuffer. The methods
 * share the texture, the vertex buffer, the three programs and have_data, which decides between
 * the texture and plain grey. The byte conversion goes through a table built once from the direct
 * formula.
 */
#include "display_gles.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "glutil.h"
#include "image_rgb.h"
#include "parallel.h"

namespace
{
  const char *version = "#version 100\n";

  // The division by p.z happens here and w stays 1, so texture coordinates are interpolated
  // linearly across the window.
  const char *vert =
    "attribute vec2 v_position;\n"
    "attribute vec2 v_texcoord;\n"
    "uniform mat3 Internal_transform;\n"
    "varying vec2 Internal_texcoord;\n"
    "void main()\n"
    "{\n"
    "  vec3 p = Internal_transform * vec3(v_position, 1.0);\n"
    "  gl_Position = vec4(p.x / p.z, p.y / p.z, 0.0, 1.0);\n"
    "  Internal_texcoord = v_texcoord;\n"
    "}\n";

  const char *vert_simple =
    "attribute vec2 v_position;\n"
    "attribute vec2 v_texcoord;\n"
    "varying vec2 Internal_texcoord;\n"
    "void main()\n"
    "{\n"
    "  gl_Position = vec4(v_position, 0.0, 1.0);\n"
    "  Internal_texcoord = v_texcoord;\n"
    "}\n";

  // The flip in t.y undoes the row order of rgb_to_texture: the bottom of the quad samples the
  // last texture row, which holds image row 0. The texels are already sRGB bytes, so Internal_srgb
  // is a further conversion: positive encodes, negative decodes, 0 leaves them alone.
  const char *frag_display =
    "precision highp float;\n"
    "uniform sampler2D Internal_RGB;\n"
    "uniform int Internal_subframes;\n"
    "uniform int Internal_srgb;\n"
    "varying vec2 Internal_texcoord;\n"
    "float linear_to_srgb(float c)\n"
    "{\n"
    "  c = clamp(c, 0.0, 1.0);\n"
    "  return c <= 0.0031308 ? 12.92 * c : 1.055 * pow(c, 1.0 / 2.4) - 0.055;\n"
    "}\n"
    "float srgb_to_linear(float c)\n"
    "{\n"
    "  c = clamp(c, 0.0, 1.0);\n"
    "  return c <= 0.04045 ? c / 12.92 : pow((c + 0.055) / 1.055, 2.4);\n"
    "}\n"
    "void main()\n"
    "{\n"
    "  vec2 t = Internal_texcoord;\n"
    "  vec4 c = texture2D(Internal_RGB, vec2(t.x, 1.0 - t.y));\n"
    "  if (Internal_subframes == 0) c = vec4(0.5, 0.5, 0.5, 1.0);\n"
    "  if (Internal_srgb > 0)\n"
    "    c.rgb = vec3(linear_to_srgb(c.r), linear_to_srgb(c.g), linear_to_srgb(c.b));\n"
    "  else if (Internal_srgb < 0)\n"
    "    c.rgb = vec3(srgb_to_linear(c.r), srgb_to_linear(c.g), srgb_to_linear(c.b));\n"
    "  gl_FragColor = c;\n"
    "}\n";

  // d is one window pixel in texture units, for example 1/800 across an 800 pixel window. Adding
  // it grows the rectangle by a pixel on each side and subtracting it shrinks it, so the band
  // between the two becomes the stronger frame and the rest a faint fill.
  const char *frag_display_rectangle =
    "#extension GL_OES_standard_derivatives : require\n"
    "precision highp float;\n"
    "uniform vec4 Internal_rectangle;\n"
    "varying vec2 Internal_texcoord;\n"
    "bool inside(vec4 r, vec2 t)\n"
    "{\n"
    "  return r.x < t.x && t.x < r.z && r.y < t.y && t.y < r.w;\n"
    "}\n"
    "void main()\n"
    "{\n"
    "  vec2 t = Internal_texcoord;\n"
    "  vec4 d = vec4(-dFdx(t.x), -dFdy(t.y), dFdx(t.x), dFdy(t.y));\n"
    "  if (!inside(Internal_rectangle + d, t)) discard;\n"
    "  gl_FragColor = vec4(1.0, 0.8, 0.5, inside(Internal_rectangle - d, t) ? 0.25 : 0.75);\n"
    "}\n";

  // GLSL ES 1.00 guarantees only loops with constant bounds, hence the fixed 16 with the count
  // tested inside. Overlapping circles do not add up, as a is set rather than accumulated.
  const char *frag_display_circles =
    "precision highp float;\n"
    "uniform vec4 Internal_circles[16];\n"
    "uniform int Internal_ncircles;\n"
    "varying vec2 Internal_texcoord;\n"
    "void main()\n"
    "{\n"
    "  vec2 t = Internal_texcoord;\n"
    "  float a = 0.0;\n"
    "  for (int k = 0; k < 16; ++k)\n"
    "  {\n"
    "    if (k < Internal_ncircles)\n"
    "    {\n"
    "      vec4 c = Internal_circles[k];\n"
    "      float x = ((c.x + 1.0) / 2.0 - t.x) / c.z;\n"
    "      float y = ((c.y + 1.0) / 2.0 - t.y) / c.w;\n"
    "      if (x * x + y * y < 1.0) a = 0.5;\n"
    "    }\n"
    "  }\n"
    "  if (a == 0.0) discard;\n"
    "  gl_FragColor = vec4(1.0, 0.8, 0.5, a);\n"
    "}\n";

  // (x, y, u, v) of the four corners, as a triangle strip over the viewport
  const GLfloat quad[16] =
    { -1, -1, 0, 0
    , -1,  1, 0, 1
    ,  1, -1, 1, 0
    ,  1,  1, 1, 1
    };

  // Must equal the array size and the loop bound in frag_display_circles.
  constexpr int max_circles = 16;
}

float linear_to_srgb(float c)
{
  // Written so that NaN fails the first comparison and becomes 0.
  c = c > 0.0f ? (c < 1.0f ? c : 1.0f) : 0.0f;
  if (c <= 0.0031308f) return 12.92f * c;
  const float p = std::pow(c, 1.0f / 2.4f);
  const float q = 1.055f * p;
  return q - 0.055f;
}

uint8_t srgb_byte(float sum, float count)
{
  // Tested before the division. 187 is what a mean of 0.5 gives: the curve yields about 0.7354,
  // times 255 is 187.5, truncated.
  if (count == 0.0f) return 187;
  const float v = 255.0f * linear_to_srgb(sum / count);
  // Clamped before the cast, because converting a float outside the byte's range is undefined.
  return uint8_t(v > 0.0f ? (v < 255.0f ? v : 255.0f) : 0.0f);
}

namespace
{
  // The byte of a mean colour in [0, 1] is a non-decreasing step function
  // of it that rises by at most one within each run of 2^16 consecutive
  // floats (the runs are 1/128 wide relative to their values). So a table
  // over the runs holds each run's first byte and the least mean in it
  // with the next byte: one load and a comparison instead of a power, and
  // the same bytes as srgb_byte.
  struct srgb_steps
  {
    static constexpr int shift = 16;
    static constexpr uint32_t one_bits = 0x3f800000; // 1.0f
    // 0x3f80 + 1 = 16257 runs; the last one is used for 1.0f alone.
    static constexpr uint32_t runs = (one_bits >> shift) + 1;
    struct run { float next; uint8_t byte; bool direct; };
    std::vector<run> table;

    // For non-negative floats the order of the bit patterns is the order of the values, which lets
    // the table be indexed, and the runs bisected, by bits.
    static float from_bits(uint32_t b) { float f; std::memcpy(&f, &b, sizeof f); return f; }
    static uint32_t to_bits(float f) { uint32_t b; std::memcpy(&b, &f, sizeof b); return b; }
    static int direct(uint32_t b) { return srgb_byte(from_bits(b), 1.0f); }

    srgb_steps() : table(runs)
    {
      for (uint32_t r = 0; r < runs; ++r)
      {
        // The min cuts the last run down to 1.0f, so no mean above 1 is tabulated.
        const uint32_t lo = r << shift, hi = std::min(((r + 1) << shift) - 1, one_bits);
        run &e = table[r];
        e.byte = uint8_t(direct(lo));
        // Stays infinite when the whole run has one byte, so the comparison in operator() then
        // adds nothing.
        e.next = std::numeric_limits<float>::infinity();
        e.direct = false;
        const int last = direct(hi);
        if (last == e.byte) continue;
        // Fallback for a run that one threshold cannot describe: its means are computed directly
        // at lookup.
        if (last != e.byte + 1) { e.direct = true; continue; }
        // the first float of the run with the higher byte
        uint32_t a = lo, b = hi;
        // Throughout, b gives a higher byte than e.byte and everything in the run below a does
        // not. This relies on the byte never decreasing within the run, and ends after at most 16
        // halvings with a equal to b.
        while (a < b)
        {
          const uint32_t mid = a + (b - a) / 2;
          if (direct(mid) > e.byte) b = mid; else a = mid + 1;
        }
        e.next = from_bits(a);
      }
    }

    // Example: a mean of 0.5 has the bits 0x3f000000 and falls in run 0x3f00, whose first byte is
    // 187; from about 0.5029 on, next is reached and the result is 188.
    uint8_t operator()(float sum, float count) const
    {
      if (count == 0.0f) return 187;
      const float m = sum / count;
      // Also catches NaN and negative means, whose bits would index past the table.
      if (!(m > 0.0f)) return 0;
      if (m >= 1.0f) return srgb_byte(1.0f, 1.0f);
      const run &e = table[to_bits(m) >> shift];
      if (e.direct) return srgb_byte(m, 1.0f);
      return uint8_t(e.byte + (m >= e.next));
    }
  };

  const srgb_steps &srgb_table()
  {
    // Built on the first call; the language makes this initialisation happen once even with
    // concurrent callers.
    static const srgb_steps table;
    return table;
  }
}

bool rgb_to_texture(const image_rgb &img, coord_t width, coord_t height, std::vector<uint8_t> &pixels)
{
  // Old contents need no clearing, since convert writes all four bytes of each pixel.
  pixels.resize(std::size_t(width) * std::size_t(height) * 4);
  std::atomic<bool> have_data{ false };
  // Fetched before the parallel loop, so the table is complete when the workers start.
  const srgb_steps &byte = srgb_table();
  std::lock_guard<std::mutex> lock(img.mutex);
  auto convert = [&](std::int64_t i, std::int64_t j)
  {
    // With width 4 and height 3, pixel i = 1 of row j = 0 goes to texture row 2, byte offset 4 *
    // (2 * 4 + 1) = 36.
    uint8_t *out = &pixels[4 * (std::size_t(height - 1 - j) * std::size_t(width) + std::size_t(i))];
    if (i < img.width && j < img.height)
    {
      // The stride is the image's own width, which may differ from the texture's. The first three
      // channels are sums and the fourth is the count they are divided by.
      const float *in = &img.RGBA[4 * (std::size_t(j) * std::size_t(img.width) + std::size_t(i))];
      if (in[3] != 0.0f)
      {
        // read first: a store on every pixel would bounce the cache line
        if (!have_data.load(std::memory_order_relaxed)) have_data.store(true, std::memory_order_relaxed);
        out[0] = byte(in[0], in[3]);
        out[1] = byte(in[1], in[3]);
        out[2] = byte(in[2], in[3]);
        out[3] = 255;
        return;
      }
    }
    out[0] = out[1] = out[2] = 187;
    out[3] = 255;
  };
  std::atomic<bool> running{ true };
  if (! parallel2d(hardware_threads(), 0, width, 32, 0, height, 32, &running, convert))
  {
    // no threads to be had: convert here
    for (coord_t j = 0; j < height; ++j)
      for (coord_t i = 0; i < width; ++i)
        convert(i, j);
  }
  return have_data.load();
}

display_gles::display_gles()
{
  gl_discard_errors();
  glGenTextures(1, &texture);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  // No mipmaps are supplied, and the default minifying filter would need them for the texture to
  // be usable.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  // ES 2 requires edge clamping for textures whose sides are not powers of two.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glGenBuffers(1, &vbo);
  glBindBuffer(GL_ARRAY_BUFFER, vbo);
  glBufferData(GL_ARRAY_BUFFER, sizeof(quad), quad, GL_STATIC_DRAW);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
  p_display = vertex_fragment_shader(version, vert, frag_display);
  p_display_rectangle = vertex_fragment_shader(version, vert_simple, frag_display_rectangle);
  p_display_circles = vertex_fragment_shader(version, vert_simple, frag_display_circles);
  glUseProgram(p_display);
  u_display_transform = glGetUniformLocation(p_display, "Internal_transform");
  u_display_rgb = glGetUniformLocation(p_display, "Internal_RGB");
  u_display_subframes = glGetUniformLocation(p_display, "Internal_subframes");
  u_display_srgb = glGetUniformLocation(p_display, "Internal_srgb");
  // Sets the sampler to texture unit 0, the unit used for each bind here. A uniform goes to the
  // program in use, so this must follow glUseProgram; the program then keeps the value.
  glUniform1i(u_display_rgb, 0);
  glUseProgram(p_display_rectangle);
  u_display_rect = glGetUniformLocation(p_display_rectangle, "Internal_rectangle");
  glUseProgram(p_display_circles);
  u_display_circles = glGetUniformLocation(p_display_circles, "Internal_circles");
  u_display_ncircles = glGetUniformLocation(p_display_circles, "Internal_ncircles");
  glUseProgram(0);
  format = GL_RGBA;
  gl_report_errors("display_gles");
}

// the GL objects end with the context, which may be gone by now
display_gles::~display_gles() {}

void display_gles::resize(coord_t width, coord_t height)
{
  gl_discard_errors();
  display::resize(width, height);
  pixels.assign(std::size_t(width) * std::size_t(height) * 4, 0);
  // The new storage has undefined contents, so draw shows grey until a plot finds samples.
  have_data = false;
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, format, GLsizei(width), GLsizei(height), 0, format, GL_UNSIGNED_BYTE, nullptr);
  gl_report_errors("resize");
}

void display_gles::plot(const image_rgb &img)
{
  gl_discard_errors();
  // Only ever raised here: a later plot without samples leaves the flag set, and resize clears it.
  if (rgb_to_texture(img, width, height, pixels)) have_data = true;
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  // Overwrites storage that resize allocated at this same size. Rows of 4-byte pixels fit the
  // default unpack alignment.
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(width), GLsizei(height), format, GL_UNSIGNED_BYTE, pixels.data());
  gl_report_errors("plot rgb");
}

// Attributes 0 and 1 must be v_position and v_texcoord in all three programs. Pair each call with
// end_quad.
void display_gles::begin_quad(coord_t win_width, coord_t win_height)
{
  glViewport(0, 0, GLsizei(win_width), GLsizei(win_height));
  glBindBuffer(GL_ARRAY_BUFFER, vbo);
  // The pointers are byte offsets into the buffer bound at the time of the call, so the bind has
  // to come first.
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), (const void *) 0);
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 4 * sizeof(GLfloat), (const void *) (2 * sizeof(GLfloat)));
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
}

void display_gles::end_quad()
{
  glUseProgram(0);
  glDisableVertexAttribArray(0);
  glDisableVertexAttribArray(1);
  glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void display_gles::draw(coord_t win_width, coord_t win_height, const mat3 &T, int srgb_conversion)
{
  gl_discard_errors();
  glViewport(0, 0, GLsizei(win_width), GLsizei(win_height));
  glClearColor(0.5f, 0.5f, 0.5f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  begin_quad(win_width, win_height);
  // bound since construction; bound again in case other drawing changed it
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, texture);
  glUseProgram(p_display);
  // S maps [-1, 1]^2 onto the window's pixels, y up
  const float w = float(win_width), h = float(win_height);
  const mat3 S(0.5f * w, 0.0f, 0.0f, 0.0f, 0.5f * h, 0.0f, 0.5f * w, 0.5f * h, 1.0f);
  // Takes the quad to pixels, applies T there and goes back. With an 800 pixel window and T
  // shifting 40 to the right, x = -1 becomes 0, then 40, then -0.9. S is invertible only for a
  // non-zero window size.
  const mat3 M = glm::inverse(S) * T * S;
  // glm stores columns first, as GL expects, and ES 2 does not accept a transpose here.
  glUniformMatrix3fv(u_display_transform, 1, GL_FALSE, &M[0][0]);
  glUniform1i(u_display_subframes, have_data ? 1 : 0);
  glUniform1i(u_display_srgb, srgb_conversion);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  end_quad();
  gl_report_errors("draw");
}

void display_gles::draw_rectangle(coord_t win_width, coord_t win_height, float x0, float y0, float x1, float y1, int srgb_conversion)
{
  (void) srgb_conversion;
  gl_discard_errors();
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  begin_quad(win_width, win_height);
  glUseProgram(p_display_rectangle);
  // From [-1, 1] with y down to [0, 1] with y up, so y0 and y1 trade places: y0 = -1, y1 = 0 gives
  // 0.5 to 1, the upper half. The shader's test expects x0 <= x1 and y0 <= y1.
  glUniform4f(u_display_rect, (x0 + 1) / 2, 1 - (y1 + 1) / 2, (x1 + 1) / 2, 1 - (y0 + 1) / 2);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  end_quad();
  // Blending is left off, so the next draw replaces pixels instead of mixing with them.
  glDisable(GL_BLEND);
  gl_report_errors("draw_rectangle");
}

void display_gles::draw_circles(coord_t win_width, coord_t win_height, const std::vector<glm::vec4> &circles, int srgb_conversion)
{
  (void) srgb_conversion;
  gl_discard_errors();
  // Also protects the access to circles[0] below.
  if (circles.empty()) return;
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  begin_quad(win_width, win_height);
  glUseProgram(p_display_circles);
  // the program holds 16; the count tells it how many there are
  const GLsizei n = GLsizei(circles.size() < std::size_t(max_circles) ? circles.size() : max_circles);
  glUniform4fv(u_display_circles, n, &circles[0][0]);
  // May exceed 16, which does no more than pass the shader's test for every slot; the cap keeps
  // the value within a GLint.
  glUniform1i(u_display_ncircles, GLint(circles.size() < 0x7fffffff ? circles.size() : 0x7fffffff));
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  end_quad();
  glDisable(GL_BLEND);
  gl_report_errors("draw_circles");
}
