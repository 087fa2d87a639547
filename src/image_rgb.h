#pragma once

#include <string>

#include "image.h"

// colour sums and a sample count per pixel, so that subframes accumulate
class image_rgb : public image
{
public:
  // 4 floats per pixel from 4 * (y * width + x): the R, G and B sums, then
  // the number of samples
  float *RGBA = nullptr;

  // allocates RGBA, uninitialised; throws std::bad_alloc
  // (std::bad_array_new_length for impossible sizes) when it cannot be had
  image_rgb(coord_t width, coord_t height);
  // the average colour of the source, taken under its mutex: sums divided
  // by the count (by 1 when it is 0) and a count of 1; with vflip row y of
  // the copy is row height - 1 - y of the source
  image_rgb(const image_rgb &source, bool vflip = false);
  image_rgb &operator=(const image_rgb &) = delete;
  ~image_rgb() override;

  // zeroes RGBA; takes no lock
  void clear() override;
  // adds the tile's colour to the sums and 1 to the counts, clipped to the
  // image
  void blit(coord_t tx, coord_t ty, const tile *t) override;

  // writes the sums as they stand as an RGB scanline OpenEXR file; true
  // when the whole file was written, else *why (when given) says why
  bool save_exr(const std::string &filename, int threads, const std::string &metadata, const std::string &brq2plus_metadata = "", std::string *why = nullptr) const;
};
