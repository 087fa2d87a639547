#include "source.h"

#include <cstdio>

#include "version.h"

const std::string source_filename = std::string("quellorax-3-") + quellorax_3_version_string + ".7z";

int write_file(const char *filename, const unsigned char *start, const unsigned char *end)
{
  std::fprintf(stderr, "writing '%s'... ", filename);
  // "x": fail when the file exists, so nothing is ever overwritten
  std::FILE *f = std::fopen(filename, "wbx");
  if (! f)
  {
    std::fprintf(stderr, "FAILED\n");
    return 0;
  }
  const std::size_t bytes = end > start ? std::size_t(end - start) : 0;
  bool ok = bytes == 0 || std::fwrite(start, bytes, 1, f) == 1;
  // buffered data reaches the file only on close, so its errors count too
  if (std::fclose(f) != 0)
  {
    ok = false;
  }
  if (! ok)
  {
    // the file is ours (created exclusively above): drop the partial copy
    std::remove(filename);
    std::fprintf(stderr, "FAILED\n");
    return 0;
  }
  std::fprintf(stderr, "ok\n");
  return 1;
}

bool write_source(const char *filename)
{
  if (quellorax_3_source_7z_len == 0)
  {
    // built without a 7z program: there is no archive to write
    std::fprintf(stderr, "writing '%s'... FAILED\n", filename);
    return false;
  }
  return write_file(filename, quellorax_3_source_7z, quellorax_3_source_7z + quellorax_3_source_7z_len);
}
