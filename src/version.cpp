#include "version.h"

const char *quellorax_3_version_string = "1.2";

std::string version(const char *gl_version)
{
  std::string s;
  s += "quellorax-3 version ";
  s += quellorax_3_version_string;
  s += "\n\nopengl version ";
  s += gl_version ? gl_version : "unknown";
  s += "\n";
  return s;
}

std::string license()
{
  return "quellorax-3 license\n\n\n";
}
