/*
 * Accumulates colour sums and a sample count for each pixel in one interleaved array. Repeated
 * blits add subframes together, and the copy constructor turns the sums into averages. save_exr
 * does not divide, so averages reach a file by saving such a copy. The plain constructor leaves
 * the array unset, so clear must run before the first blit.
 */
#include "image_rgb.h"

#include <cstring>
#include <exception>

#include "exr.h"

image_rgb::image_rgb(coord_t width, coord_t height)
: image(width, height)
{
  RGBA = new float[image_array_size(width, height, 4, sizeof(float))];
}

image_rgb::image_rgb(const image_rgb &source, bool vflip)
: image(source.width, source.height)
{
  RGBA = new float[image_array_size(width, height, 4, sizeof(float))];
  std::lock_guard<std::mutex> lock(source.mutex);
  for (coord_t y = 0; y < height; ++y)
  {
    const coord_t sy = vflip ? height - 1 - y : y;
    const float *src = source.RGBA + 4 * (sy * width);
    float *dst = RGBA + 4 * (y * width);
    for (coord_t x = 0; x < width; ++x)
    {
      // A sum of 3 over 4 samples becomes 0.75. A pixel without samples is divided by 1, which
      // keeps a zero sum at zero instead of making it NaN.
      float a = src[4 * x + 3];
      if (a == 0)
      {
        a = 1;
      }
      dst[4 * x + 0] = src[4 * x + 0] / a;
      dst[4 * x + 1] = src[4 * x + 1] / a;
      dst[4 * x + 2] = src[4 * x + 2] / a;
      dst[4 * x + 3] = 1;
    }
  }
}

image_rgb::~image_rgb()
{
  delete[] RGBA;
}

void image_rgb::clear()
{
  std::memset(RGBA, 0, sizeof(*RGBA) * 4 * std::size_t(width) * std::size_t(height));
}

void image_rgb::blit(coord_t tx, coord_t ty, const tile *t)
{
  if (! t || ! t->RGB)
  {
    return;
  }
  const image_clip c = image_clip_tile(blit_limit_width(), blit_limit_height(), tx, ty, t->width, t->height);
  if (c.empty())
  {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  for (coord_t j = c.j0; j < c.j1; ++j)
  {
    const float *src = t->RGB + 3 * (j * t->width);
    // dst points at the image position of the tile's pixel (0, j), so the same i indexes both
    // rows.
    float *dst = RGBA + 4 * ((c.y0 + j) * width + c.x0);
    for (coord_t i = c.i0; i < c.i1; ++i)
    {
      dst[4 * i + 0] += src[3 * i + 0];
      dst[4 * i + 1] += src[3 * i + 1];
      dst[4 * i + 2] += src[3 * i + 2];
      dst[4 * i + 3] += 1;
    }
  }
}

bool image_rgb::save_exr(const std::string &filename, int threads, const std::string &metadata, const std::string &brq2plus_metadata, std::string *why) const
{
  std::lock_guard<std::mutex> lock(mutex);
  try
  {
    const std::vector<exr_attribute> attributes = exr_metadata_attributes(metadata, brq2plus_metadata);
    std::vector<exr_channel> list(3);
    const char *names[3] = { "R", "G", "B" };
    for (int c = 0; c < 3; ++c)
    {
      list[c].name = names[c];
      list[c].is_uint = false;
      // Starting c floats in and stepping 16 bytes picks one colour out of the four-float pixels;
      // the sample count is not written.
      list[c].base = RGBA + c;
      list[c].xstride = 16;
      list[c].ystride = 16 * std::size_t(width);
    }
    return exr_write(filename, width, height, threads, attributes, list, why);
  }
  catch (const std::exception &e)
  {
    if (why) *why = e.what();
    return false;
  }
  catch (...)
  {
    if (why) *why = filename + ": the file could not be written";
    return false;
  }
}
