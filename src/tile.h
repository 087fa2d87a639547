// The render contract between the render driver, the renderers and the
// consumers of their pixels: the tile record, the channel bits of tiles,
// images and files, and the hooks a render reports through.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "types.h"

// channel bits of tiles, images and files
constexpr channel_bit_t Channel_N0 = 0;
constexpr channel_bit_t Channel_N1 = 1;
constexpr channel_bit_t Channel_NF = 2;
constexpr channel_bit_t Channel_T = 3;
constexpr channel_bit_t Channel_DEX = 4;
constexpr channel_bit_t Channel_DEY = 5;
constexpr channel_bit_t Channel_R = 6;
constexpr channel_bit_t Channel_G = 7;
constexpr channel_bit_t Channel_B = 8;
constexpr channel_bit_t Channel_Count = 9;
constexpr channel_mask_t Channels_RGB = (1 << Channel_R) + (1 << Channel_G) + (1 << Channel_B);
constexpr channel_mask_t Channels_all = (1 << Channel_Count) - 1;

// one rendered tile; a null array means that channel is not produced
struct tile
{
  coord_t width = 0;
  coord_t height = 0;
  float *RGB = nullptr;
  uint32_t *N0 = nullptr;
  uint32_t *N1 = nullptr;
  float *NF = nullptr;
  float *T = nullptr;
  float *DEX = nullptr;
  float *DEY = nullptr;
};

// The channel table: calls f(bit, r.N0...), f(bit, r.N1...), ... once for
// each per-pixel channel besides colour, in channel-bit order, for records
// whose arrays of those channels are named as in the tile (the tile and the
// raw image; the OpenCL output buffers follow the order of
// for_each_tile_array).
template <typename F, typename... R> void for_each_raw_channel(F &&f, R &... r)
{
  f(Channel_N0, r.N0...);
  f(Channel_N1, r.N1...);
  f(Channel_NF, r.NF...);
  f(Channel_T, r.T...);
  f(Channel_DEX, r.DEX...);
  f(Channel_DEY, r.DEY...);
}

// the same for the colour channels of records with separate R, G and B
// arrays (the raw image), first; then the others
template <typename F, typename... R> void for_each_channel(F &&f, R &... r)
{
  f(Channel_R, r.R...);
  f(Channel_G, r.G...);
  f(Channel_B, r.B...);
  for_each_raw_channel(f, r...);
}

// the same for a tile's arrays: its interleaved colour (bit Channel_R)
// first, then the others
template <typename F, typename... R> void for_each_tile_array(F &&f, R &... r)
{
  f(Channel_R, r.RGB...);
  for_each_raw_channel(f, r...);
}

// entries a pixel in the tile array of a channel bit
inline coord_t tile_array_entries(channel_bit_t bit)
{
  return bit == Channel_R ? 3 : 1;
}

// the file name of each channel bit
constexpr const char *channel_name[Channel_Count] = { "N0", "N1", "NF", "T", "DEX", "DEY", "R", "G", "B" };

// the tile size a device uses for tiles of `tile` pixels over an image of
// `image` pixels: a tile larger than the image covers the image alone
inline coord_t tile_extent(coord_t tile, coord_t image)
{
  return std::min<coord_t>(tile, std::max<coord_t>(1, image));
}

// render callbacks; every operation does nothing by default
class hooks
{
public:
  virtual ~hooks() { }
  virtual void start() { }
  virtual void stop() { }
  virtual bool pre_reference(bool needs_recalc) { (void) needs_recalc; return false; }
  virtual void post_reference(bool recalculated) { (void) recalculated; }
  virtual bool pre_bla(bool needs_recalc) { (void) needs_recalc; return false; }
  virtual void post_bla(bool recalculated) { (void) recalculated; }
  virtual void pre_render() { }
  virtual void post_render() { }
  virtual void pre_device(int platform, int device) { (void) platform; (void) device; }
  virtual void post_device(int platform, int device) { (void) platform; (void) device; }
  virtual void pre_compile(int platform, int device) { (void) platform; (void) device; }
  virtual void post_compile(int platform, int device) { (void) platform; (void) device; }
  virtual void pre_upload(int platform, int device) { (void) platform; (void) device; }
  virtual void post_upload(int platform, int device) { (void) platform; (void) device; }
  virtual void pre_tile(int platform, int device, int x, int y, int subframe) { (void) platform; (void) device; (void) x; (void) y; (void) subframe; }
  virtual void post_tile(int platform, int device, int x, int y, int subframe) { (void) platform; (void) device; (void) x; (void) y; (void) subframe; }
  virtual void pre_download(int platform, int device, int x, int y, int subframe) { (void) platform; (void) device; (void) x; (void) y; (void) subframe; }
  virtual void post_download(int platform, int device, int x, int y, int subframe) { (void) platform; (void) device; (void) x; (void) y; (void) subframe; }
  virtual void tile(int platform, int device, int x, int y, int subframe, const struct tile *data) { (void) platform; (void) device; (void) x; (void) y; (void) subframe; (void) data; }
  // a device (an OpenCL device, or the CPU renderer) that renders no
  // (further) tile of this render, and why
  virtual void device_failed(int platform, int device, const std::string &problem) { (void) platform; (void) device; (void) problem; }
};
