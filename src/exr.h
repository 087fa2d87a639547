#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "types.h"

// one channel of a scanline file: a slice over pixel (x, y) at
// base + x * xstride + y * ystride bytes
struct exr_channel
{
  std::string name;
  bool is_uint = false; // UINT, otherwise FLOAT
  const void *base = nullptr;
  std::size_t xstride = 0;
  std::size_t ystride = 0;
};

// one header attribute, an integer or a string
struct exr_attribute
{
  std::string name;
  bool is_int = false;
  int int_value = 0;
  std::string string_value;
};

// writes a scanline OpenEXR file of width by height pixels with the
// library's default header plus the given attributes and channels, using
// threads library threads (a process-wide setting); false on any failure,
// including errors that only show when the file is flushed and closed.
// The file replaces filename only once complete (see atomic_file.h): a
// failed or interrupted save leaves any previous file as it was. On
// failure *why (when given) says why, the system's reason with the file
// name, or the library's message.
bool exr_write(const std::string &filename, coord_t width, coord_t height, int threads, const std::vector<exr_attribute> &attributes, const std::vector<exr_channel> &channels, std::string *why = nullptr);

// the header attributes of a raw image saved with iteration limit maxiters:
// "Iterations" (an integer while it fits with the bias, else its decimal
// text) and "IterationsBias"
std::vector<exr_attribute> exr_iteration_attributes(count_t maxiters);

// whether a raw image saved with iteration limit maxiters needs both count
// words "N0" and "N1" instead of the single "N"
bool exr_split_counts(count_t maxiters);

// the attributes holding the parameter texts, each only when not empty
std::vector<exr_attribute> exr_metadata_attributes(const std::string &metadata, const std::string &brq2plus_metadata);
