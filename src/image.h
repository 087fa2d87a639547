#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "tile.h"
#include "types.h"

// bias of stored iteration counts
constexpr count_t Nbias_default = 1024;

// abstract image buffer that tiles are blitted into
class image
{
public:
  coord_t width = 0;
  coord_t height = 0;
  // blits stop at this part of the image when it is smaller (a render of
  // fewer pixels than the image holds leaves the rest without samples)
  coord_t blit_width = -1;
  coord_t blit_height = -1;
  coord_t blit_limit_width() const { return blit_width >= 0 && blit_width < width ? blit_width : width; }
  coord_t blit_limit_height() const { return blit_height >= 0 && blit_height < height ? blit_height : height; }
  // guards the pixels
  mutable std::mutex mutex;

  // throws std::bad_array_new_length for a negative size
  image(coord_t width, coord_t height);
  image(const image &) = delete;
  image &operator=(const image &) = delete;
  virtual ~image();
  virtual void clear() = 0;
  virtual void blit(coord_t tx, coord_t ty, const tile *t) = 0;
};

// number of elements of an image array of the given size with n entries
// per pixel; throws std::bad_array_new_length when negative or too large
std::size_t image_array_size(coord_t width, coord_t height, std::size_t n, std::size_t element_bytes);

// the part of a tile (tx, ty) that lies inside an image: tile-local
// columns [i0, i1) and rows [j0, j1); empty when i0 >= i1 or j0 >= j1
struct image_clip
{
  coord_t x0 = 0, y0 = 0; // image position of tile pixel (0, 0)
  coord_t i0 = 0, i1 = 0;
  coord_t j0 = 0, j1 = 0;
  bool empty() const { return i0 >= i1 || j0 >= j1; }
};
image_clip image_clip_tile(coord_t image_width, coord_t image_height, coord_t tx, coord_t ty, coord_t tile_width, coord_t tile_height);
