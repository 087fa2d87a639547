#include "image.h"

#include <algorithm>
#include <limits>
#include <new>

image::image(coord_t width, coord_t height)
: width(width)
, height(height)
{
  if (width < 0 || height < 0)
  {
    throw std::bad_array_new_length();
  }
}

image::~image()
{
}

std::size_t image_array_size(coord_t width, coord_t height, std::size_t n, std::size_t element_bytes)
{
  if (width < 0 || height < 0 || n == 0 || element_bytes == 0)
  {
    throw std::bad_array_new_length();
  }
  // the byte count must fit in ptrdiff_t for the allocation to be possible
  const std::uint64_t limit = std::uint64_t(std::numeric_limits<std::ptrdiff_t>::max()) / element_bytes;
  const std::uint64_t w = std::uint64_t(width), h = std::uint64_t(height);
  if (w != 0 && h > limit / w)
  {
    throw std::bad_array_new_length();
  }
  const std::uint64_t pixels = w * h;
  if (pixels != 0 && n > limit / pixels)
  {
    throw std::bad_array_new_length();
  }
  return std::size_t(pixels * n);
}

namespace
{

// clipped range [lo, hi) of tile-local offsets 0 <= k < size for which
// origin + k lies in [0, extent); origin may be far out of range
void clip_axis(coord_t origin, coord_t size, coord_t extent, coord_t &lo, coord_t &hi)
{
  lo = 0;
  hi = 0;
  if (size <= 0 || extent <= 0)
  {
    return;
  }
  // origin >= extent or origin + size <= 0: nothing inside
  if (origin >= extent || origin <= -size)
  {
    return;
  }
  lo = origin < 0 ? -origin : 0;
  hi = std::min(size, extent - origin);
}

}

image_clip image_clip_tile(coord_t image_width, coord_t image_height, coord_t tx, coord_t ty, coord_t tile_width, coord_t tile_height)
{
  image_clip c;
  if (tile_width <= 0 || tile_height <= 0)
  {
    return c;
  }
  // tile indices whose pixels cannot reach the image are empty; this also
  // keeps the products below from overflowing
  const coord_t max = std::numeric_limits<coord_t>::max();
  if (tx < -(max / tile_width) || tx > max / tile_width || ty < -(max / tile_height) || ty > max / tile_height)
  {
    return c;
  }
  c.x0 = tx * tile_width;
  c.y0 = ty * tile_height;
  clip_axis(c.x0, tile_width, image_width, c.i0, c.i1);
  clip_axis(c.y0, tile_height, image_height, c.j0, c.j1);
  return c;
}
