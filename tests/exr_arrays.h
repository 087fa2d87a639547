/*
 * Sizes one tightly packed, row-major buffer per channel from the data window, then fills them all
 * with a single read, each in its channel's own pixel type.
 */
#pragma once

// Every channel of an EXR file as raw bytes, with its size and parameter
// text, read through the OpenEXR library.

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfStringAttribute.h>

struct exr_arrays
{
  int width = 0, height = 0;
  std::map<std::string, std::vector<char>> channel;
  std::string metadata;
};

inline exr_arrays read_arrays(const std::string &file)
{
  exr_arrays r;
  Imf::InputFile in(file.c_str());
  const Imath::Box2i dw = in.header().dataWindow();
  // Both corners of the window are inclusive: 0 to 63 is 64 pixels.
  r.width = dw.max.x - dw.min.x + 1;
  r.height = dw.max.y - dw.min.y + 1;
  // Without a string attribute of this name, metadata stays empty.
  if (const auto *m = in.header().findTypedAttribute<Imf::StringAttribute>("Quellorax3"))
  {
    r.metadata = m->value();
  }
  Imf::FrameBuffer fb;
  for (auto c = in.header().channels().begin(); c != in.header().channels().end(); ++c)
  {
    const std::size_t size = c.channel().type == Imf::HALF ? 2 : 4;
    std::vector<char> &data = r.channel[c.name()];
    data.resize(size * std::size_t(r.width) * std::size_t(r.height));
    // OpenEXR addresses pixels by absolute coordinates, so the base is moved back until the
    // window's first pixel falls on byte 0: for min (10, 5), width 100 and 2-byte pixels, by 20 +
    // 1000 bytes.
    char *base = data.data() - (dw.min.x * size + std::size_t(dw.min.y) * size * r.width);
    fb.insert(c.name(), Imf::Slice(c.channel().type, base, size, size * r.width));
  }
  in.setFrameBuffer(fb);
  in.readPixels(dw.min.y, dw.max.y);
  return r;
}
