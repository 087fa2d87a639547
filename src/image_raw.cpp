/*
 * Keeps an image as one array per channel and copies finished tiles into it. Both constructors get
 * their memory from allocate, which creates an array for a channel whose bit is set in channels
 * and leaves the others null; from then on a null pointer means the channel is absent. Tiles
 * arrive through blit, which overwrites what was there. blit, save_exr and the copy constructor
 * work under the image's mutex, while clear relies on its caller for exclusion.
 */
#include "image_raw.h"

#include <cstring>
#include <exception>
#include <type_traits>

#include "exr.h"

namespace
{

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
    // With vflip and a height of 4, row 0 comes from source row 3 and row 3 from source row 0.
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
    const coord_t k = j * tile_width + c.i0;
    // x0 and y0 place the tile's own pixel (0, 0) in the image, so i0 and j are added to them. For
    // width 100, x0 64, y0 32, i0 0 and j 1, the target index is 33 * 100 + 64 = 3364.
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
  // The memory is obtained before the source is locked, so blits into the source do not wait for
  // the allocation.
  allocate();
  std::lock_guard<std::mutex> lock(source.mutex);
  for_each_channel([&](channel_bit_t, auto *dst, const auto *src) { copy_rows(dst, src, width, height, vflip); },
                   *this, source);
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
    for_each_channel([&](channel_bit_t bit, auto *&array)
    {
      // Unselected arrays keep their null initialiser, so release can delete the whole set even
      // after a failure part of the way through.
      if (has(channels, bit)) array = new std::remove_reference_t<decltype(*array)>[n];
    }, *this);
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
  for_each_channel([](channel_bit_t, auto *&array) { delete[] array; array = nullptr; }, *this);
}

void image_raw::clear()
{
  const std::size_t n = std::size_t(width) * std::size_t(height);
  for_each_channel([&](channel_bit_t, auto *array) { if (array) std::memset(array, 0, sizeof(*array) * n); }, *this);
}

void image_raw::blit(coord_t tx, coord_t ty, const tile *t)
{
  if (! t)
  {
    return;
  }
  const image_clip c = image_clip_tile(blit_limit_width(), blit_limit_height(), tx, ty, t->width, t->height);
  if (c.empty())
  {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex);
  if (t->RGB && (R || G || B))
  {
    // The tile interleaves its colours while the image has a plane for each, so values are copied
    // one by one, and each plane is tested because the mask may select only some of them.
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
  // blit_channel ignores a pair in which the tile or the image has no array.
  for_each_raw_channel([&](channel_bit_t, auto *dst, const auto *src) { blit_channel(dst, width, src, t->width, c); },
                       *this, *t);
}

bool image_raw::save_exr(const std::string &filename, channel_mask_t save_channels, count_t maxiters, int threads, const std::string &metadata, const std::string &brq2plus_metadata, std::string *why) const
{
  // The lock is held until the file is written, so blits wait and the file shows one consistent
  // state.
  std::lock_guard<std::mutex> lock(mutex);
  try
  {
    std::vector<exr_attribute> attributes = exr_metadata_attributes(metadata, brq2plus_metadata);
    for (const auto &a : exr_iteration_attributes(maxiters))
    {
      attributes.push_back(a);
    }
    const std::size_t xstride = 4;
    // Strides are in bytes: a width of 100 gives 400 from one row to the next.
    const std::size_t ystride = 4 * std::size_t(width);
    std::vector<exr_channel> list;
    // a count that fits 32 bits with its bias is the single channel "N"
    const bool split = exr_split_counts(maxiters);
    for_each_channel([&](channel_bit_t bit, const auto *array)
    {
      if (! array || ! has(save_channels, bit) || (bit == Channel_N1 && ! split))
      {
        return;
      }
      exr_channel ch;
      ch.name = bit == Channel_N0 && ! split ? "N" : channel_name[bit];
      // The element type decides the file's pixel type, so the uint32_t counts are not stored as
      // floats.
      ch.is_uint = std::is_same<std::remove_cv_t<std::remove_reference_t<decltype(*array)>>, uint32_t>::value;
      ch.base = array;
      ch.xstride = xstride;
      ch.ystride = ystride;
      list.push_back(ch);
    }, *this);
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
