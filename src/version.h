#ifndef QUELLORAX_VERSION_H
#define QUELLORAX_VERSION_H

#include <string>

extern const char *quellorax_3_version_string;

std::string version(const char *gl_version = nullptr);
std::string license();

#endif
