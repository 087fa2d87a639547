/*
 * Saves caller-owned pixel buffers as an OpenEXR file and prepares the header attributes that go
 * with them. exr_write builds the header and frame buffer, writes through its own stream to a
 * temporary file and commits only after the close succeeded, turning exceptions into a false
 * result with a reason. The other functions only compute: they turn an iteration limit or the
 * parameter texts into attributes, and decide from the limit whether the counts need two words.
 */
#include "exr.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <fstream>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfIntAttribute.h>
#include <ImfOutputFile.h>
#include <ImfStdIO.h>
#include <ImfStringAttribute.h>
#include <ImfThreading.h>

#include "atomic_file.h"
#include "image.h"

bool exr_write(const std::string &filename, coord_t width, coord_t height, int threads, const std::vector<exr_attribute> &attributes, const std::vector<exr_channel> &channels, std::string *why)
{
  auto fail = [&](const std::string &cause)
  {
    if (why) *why = cause;
    return false;
  };
  try
  {
    if (width <= 0 || height <= 0 || width > INT_MAX || height > INT_MAX)
    {
      return fail("an image of " + std::to_string(width) + "x" + std::to_string(height) + " pixels cannot be saved as OpenEXR");
    }
    Imf::setGlobalThreadCount(threads);
    Imf::Header header(static_cast<int>(width), static_cast<int>(height));
    for (const auto &a : attributes)
    {
      if (a.is_int)
      {
        header.insert(a.name, Imf::IntAttribute(a.int_value));
      }
      else
      {
        header.insert(a.name, Imf::StringAttribute(a.string_value));
      }
    }
    Imf::FrameBuffer framebuffer;
    for (const auto &c : channels)
    {
      const Imf::PixelType type = c.is_uint ? Imf::UINT : Imf::FLOAT;
      header.channels().insert(c.name, Imf::Channel(type));
      // Slice takes a non-const pointer for reading and writing alike, so constness is cast away;
      // an output file only reads the pixels. They are read in writePixels, so the buffers must
      // stay alive until then.
      framebuffer.insert(c.name, Imf::Slice(type, const_cast<char *>(static_cast<const char *>(c.base)), c.xstride, c.ystride));
    }
    // refuse a bad header before any file is created
    header.sanityCheck();
    // written under a temporary name, renamed over filename once complete
    atomic_file out(filename);
    // Streams need not set errno, so it is cleared first: a stale value would name the wrong
    // cause, and zero falls back to EIO.
    errno = 0;
    std::ofstream os(out.temporary(), std::ios::out | std::ios::binary | std::ios::trunc);
    if (! os)
    {
      return fail(filename + ": " + std::strerror(errno ? errno : EIO));
    }
    {
      // The stream os lives outside this block so that file is destroyed, and its last bytes are
      // written, before the flush and the failure check.
      Imf::StdOFStream stream(os, out.temporary().c_str());
      Imf::OutputFile file(stream, header, Imf::globalThreadCount());
      file.setFrameBuffer(framebuffer);
      file.writePixels(int(height));
      // the destructor writes the line offset table and swallows its
      // errors; they leave the stream failed, which is checked below
    }
    errno = 0;
    os.flush();
    os.close();
    if (os.fail())
    {
      return fail(filename + ": " + std::strerror(errno ? errno : EIO));
    }
    out.commit();
    return true;
  }
  catch (const std::exception &e)
  {
    return fail(e.what());
  }
  catch (...)
  {
    return fail(filename + ": the file could not be written");
  }
}

std::vector<exr_attribute> exr_iteration_attributes(count_t maxiters)
{
  std::vector<exr_attribute> a(2);
  a[0].name = "Iterations";
  // the biased limit must stay below 2^31 - 2
  if (maxiters <= count_t(0x7FFFFFFE) - 1 - Nbias_default && maxiters >= count_t(INT_MIN))
  {
    a[0].is_int = true;
    a[0].int_value = int(maxiters);
  }
  else
  {
    a[0].is_int = false;
    a[0].string_value = std::to_string(maxiters);
  }
  a[1].name = "IterationsBias";
  a[1].is_int = true;
  a[1].int_value = int(Nbias_default);
  return a;
}

bool exr_split_counts(count_t maxiters)
{
  // Limit plus bias must stay below 4294967294 for a single word; with a bias of 1024, say,
  // splitting would start at a limit of 4294966270.
  return maxiters >= count_t(0xFFFFFFFE) - Nbias_default;
}

std::vector<exr_attribute> exr_metadata_attributes(const std::string &metadata, const std::string &brq2plus_metadata)
{
  std::vector<exr_attribute> a;
  if (! metadata.empty())
  {
    exr_attribute m;
    m.name = "Quellorax3";
    m.string_value = metadata;
    a.push_back(m);
  }
  if (! brq2plus_metadata.empty())
  {
    exr_attribute m;
    m.name = "BrindleQuellorax2+";
    m.string_value = brq2plus_metadata;
    a.push_back(m);
  }
  return a;
}
