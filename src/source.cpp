#include "source.h"

#include <cstdio>

#include "atomic_file.h"
#include "version.h"

const std::string source_filename = std::string("quellorax-3-") + quellorax_3_version_string + ".7z";

int write_file(const char *filename, const unsigned char *start, const unsigned char *end, std::string *why)
{
  std::fprintf(stderr, "writing '%s'... ", filename);
  const std::size_t bytes = end > start ? std::size_t(end - start) : 0;
  try
  {
    // a new file only: nothing is ever overwritten, and only a complete
    // file appears under the name
    atomic_file f(filename, false);
    f.write(start, bytes);
    f.commit();
  }
  catch (const atomic_file_error &e)
  {
    std::fprintf(stderr, "FAILED\n");
    if (why) *why = e.what();
    return 0;
  }
  std::fprintf(stderr, "ok\n");
  return 1;
}

bool write_source(const char *filename, std::string *why)
{
  if (quellorax_3_source_7z_len == 0)
  {
    // built without a 7z program: there is no archive to write
    std::fprintf(stderr, "writing '%s'... FAILED\n", filename);
    if (why) *why = "this program was built without its source archive";
    return false;
  }
  return write_file(filename, quellorax_3_source_7z, quellorax_3_source_7z + quellorax_3_source_7z_len, why);
}
