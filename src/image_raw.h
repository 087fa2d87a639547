#pragma once

#include <string>

#include "image.h"

// separate arrays for colour and raw per-pixel data; a blit overwrites
class image_raw : public image
{
public:
  channel_mask_t channels = 0;
  // width * height entries each, pixel (x, y) at y * width + x; null when
  // the channel's bit is not in channels
  float *R = nullptr;
  float *G = nullptr;
  float *B = nullptr;
  uint32_t *N0 = nullptr;
  uint32_t *N1 = nullptr;
  float *NF = nullptr;
  float *T = nullptr;
  float *DEX = nullptr;
  float *DEY = nullptr;

  // allocates the selected arrays, uninitialised; throws std::bad_alloc
  // (std::bad_array_new_length for impossible sizes) when they cannot be had
  image_raw(coord_t width, coord_t height, channel_mask_t channels);
  // a copy of the same size and channels, taken under the source's mutex;
  // with vflip row y of the copy is row height - 1 - y of the source
  image_raw(const image_raw &source, bool vflip = false);
  image_raw &operator=(const image_raw &) = delete;
  ~image_raw() override;

  // zeroes every present array; takes no lock
  void clear() override;
  // copies the tile's channels that the image also has, clipped to the image
  void blit(coord_t tx, coord_t ty, const tile *t) override;

  // writes a raw scanline OpenEXR file of the channels in save_channels that
  // the image has; true when the whole file was written, else *why (when
  // given) says why
  bool save_exr(const std::string &filename, channel_mask_t save_channels, count_t maxiters, int threads, const std::string &metadata, const std::string &brq2plus_metadata = "", std::string *why = nullptr) const;

private:
  void allocate();
  void release();
};
