#pragma once

#include <string>

// the program's version text, "1.2"
extern const char *quellorax_3_version_string;

// one line per component with its version; the last line names the OpenGL
// version (or "unknown" when gl_version is null)
std::string version(const char *gl_version = nullptr);

// the licence notices of the program and of every library it is built from
std::string license();
