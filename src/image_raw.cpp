/*
 * Keeps an image as one heap array per channel, fills it from tiles and writes it out as OpenEXR.
 * The constructors allocate the arrays whose bits are set in channels; after that a null pointer
 * means an absent channel, and the copying, clearing, blitting and saving code tests the pointer.
 * A blit overwrites pixels while holding the mutex, and the copy constructor and save_exr take the
 * same mutex, so neither sees half a tile. Fresh arrays hold indeterminate values, so clear or
 * blits covering the image must come before pixels are read.
 */
#include "image_raw.h"

#include <cstring>

#include "exr.h"

namespace
{

// bit is a position, not a mask: position 2 tests the value 4.
inline bool has(channel_mask_t mask, channel_bit_t bit)
{
  return (mask >> bit) & 1;
}

template <typename T>
void copy_rows(T *dst, const T *src, coord_t width, coord_t height, bool vflip)
{
  if (! dst || ! src)
  {
    return;
  }
  for (coord_t y = 0; y < height; ++y)
  {
    // With height 4 and vflip, rows 0, 1, 2, 3 are read from rows 3, 2, 1, 0.
    const coord_t sy = vflip ? height - 1 - y : y;
    std::memcpy(dst + y * width, src + sy * width, sizeof(T) * std::size_t(width));
  }
}

template <typename T>
void blit_channel(T *dst, coord_t width, const T *src, coord_t tile_width, const image_clip &c)
{
  if (! dst || ! src)
  {
    return;
  }
  const std::size_t n = std::size_t(c.i1 - c.i0);
  for (coord_t j = c.j0; j < c.j1; ++j)
  {
    // k indexes the tile and z the image. With tile_width 64, width 100, x0 = 64, y0 = 32 and i0 =
    // 0, tile row 1 is read from 64 and written at 33 * 100 + 64 = 3364.
    const coord_t k = j * tile_width + c.i0;
    const coord_t z = (c.y0 + j) * width + (c.x0 + c.i0);
    std::memcpy(dst + z, src + k, sizeof(T) * n);
  }
}

}

image_raw::image_raw(coord_t width, coord_t height, channel_mask_t channels)
: image(width, height)
, channels(channels & Channels_all)
{
  allocate();
}

image_raw::image_raw(const image_raw &source, bool vflip)
: image(source.width, source.height)
, channels(source.channels)
{
  // Allocation needs nothing from the source's arrays, so it happens before the lock and keeps the
  // locked part short.
  allocate();
  std::lock_guard<std::mutex> lock(source.mutex);
  copy_rows(R, source.R, width, height, vflip);
  copy_rows(G, source.G, width, height, vflip);
  copy_rows(B, source.B, width, height, vflip);
  copy_rows(N0, source.N0, width, height, vflip);
  copy_rows(N1, source.N1, width, height, vflip);
  copy_rows(NF, source.NF, width, height, vflip);
  copy_rows(T, source.T, width, height, vflip);
  copy_rows(DEX, source.DEX, width, height, vflip);
  copy_rows(DEY, source.DEY, width, height, vflip);
}

image_raw::~image_raw()
{
  release();
}

void image_raw::allocate()
{
  const std::size_t n = image_array_size(width, height, 1, sizeof(float));
  try
  {
    // The pointers start out null, so if one of these allocations throws, release can run over the
    // whole set: delete[] on null does nothing.
    if (has(channels, Channel_R)) R = new float[n];
    if (has(channels, Channel_G)) G = new float[n];
    if (has(channels, Channel_B)) B = new float[n];
    if (has(channels, Channel_N0)) N0 = new uint32_t[n];
    if (has(channels, Channel_N1)) N1 = new uint32_t[n];
    if (has(channels, Channel_NF)) NF = new float[n];
    if (has(channels, Channel_T)) T = new float[n];
    if (has(channels, Channel_DEX)) DEX = new float[n];
    if (has(channels, Channel_DEY)) DEY = new float[n];
  }
  catch (...)
  {
    // the destructor does not run for a failed constructor
    release();
    throw;
  }
}

void image_raw::release()
{
  delete[] R; R = nullptr;
  delete[] G; G = nullptr;
  delete[] B; B = nullptr;
  delete[] N0; N0 = nullptr;
  delete[] N1; N1 = nullptr;
  delete[] NF; NF = nullptr;
  delete[] T; T = nullptr;
  delete[] DEX; DEX = nullptr;
  delete[] DEY; DEY = nullptr;
}

void image_raw::clear()
{
  // Zero bytes read as 0 in the integer arrays and as 0.0 in the float ones, so memset serves
  // both.
  const std::size_t n = std::size_t(width) * std::size_t(height);
  if (R) std::memset(R, 0, sizeof(*R) * n);
  if (G) std::memset(G, 0, sizeof(*G) * n);
  if (B) std::memset(B, 0, sizeof(*B) * n);
  if (N0) std::memset(N0, 0, sizeof(*N0) * n);
  if (N1) std::memset(N1, 0, sizeof(*N1) * n);
  if (NF) std::memset(NF, 0, sizeof(*NF) * n);
  if (T) std::memset(T, 0, sizeof(*T) * n);
  if (DEX) std::memset(DEX, 0, sizeof(*DEX) * n);
  if (DEY) std::memset(DEY, 0, sizeof(*DEY) * n);
}

void image_raw::blit(coord_t tx, coord_t ty, const tile *t)
{
  if (! t)
  {
    return;
  }
  const image_clip c = image_clip_tile(width, height, tx, ty, t->width, t->height);
  if (c.empty())
  {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  // Tile colour is interleaved, three floats per pixel, and has to be split over separate arrays,
  // which a row-wise memcpy can't do.
  if (t->RGB && (R || G || B))
  {
    for (coord_t j = c.j0; j < c.j1; ++j)
    {
      const float *src = t->RGB + 3 * (j * t->width);
      const coord_t row = (c.y0 + j) * width + c.x0;
      for (coord_t i = c.i0; i < c.i1; ++i)
      {
        const coord_t z = row + i;
        if (R) R[z] = src[3 * i + 0];
        if (G) G[z] = src[3 * i + 1];
        if (B) B[z] = src[3 * i + 2];
      }
    }
  }
  blit_channel(N0, width, t->N0, t->width, c);
  blit_channel(N1, width, t->N1, t->width, c);
  blit_channel(NF, width, t->NF, t->width, c);
  blit_channel(T, width, t->T, t->width, c);
  blit_channel(DEX, width, t->DEX, t->width, c);
  blit_channel(DEY, width, t->DEY, t->width, c);
}

bool image_raw::save_exr(const std::string &filename, channel_mask_t save_channels, count_t maxiters, int threads, const std::string &metadata, const std::string &brq2plus_metadata) const
{
  // Held until exr_write returns, because the channel list points straight into the live arrays; a
  // blit from another thread waits for the whole write.
  std::lock_guard<std::mutex> lock(mutex);
  try
  {
    std::vector<exr_attribute> attributes = exr_metadata_attributes(metadata, brq2plus_metadata);
    for (const auto &a : exr_iteration_attributes(maxiters))
    {
      attributes.push_back(a);
    }
    // Strides are in bytes: 4 per value, so a width of 1920 gives 7680 per row.
    const std::size_t xstride = 4;
    const std::size_t ystride = 4 * std::size_t(width);
    std::vector<exr_channel> list;
    auto add = [&](const char *name, bool is_uint, const void *array, channel_bit_t bit)
    {
      if (array && has(save_channels, bit))
      {
        exr_channel ch;
        ch.name = name;
        ch.is_uint = is_uint;
        ch.base = array;
        ch.xstride = xstride;
        ch.ystride = ystride;
        list.push_back(ch);
      }
    };
    add("R", false, R, Channel_R);
    add("G", false, G, Channel_G);
    add("B", false, B, Channel_B);
    // Without split counts, N0 alone is stored under the name N and N1 is left out, even if
    // save_channels asks for it.
    if (exr_split_counts(maxiters))
    {
      add("N0", true, N0, Channel_N0);
      add("N1", true, N1, Channel_N1);
    }
    else
    {
      add("N", true, N0, Channel_N0);
    }
    add("NF", false, NF, Channel_NF);
    add("T", false, T, Channel_T);
    add("DEX", false, DEX, Channel_DEX);
    add("DEY", false, DEY, Channel_DEY);
    return exr_write(filename, width, height, threads, attributes, list);
  }
  catch (...)
  {
    return false;
  }
}
