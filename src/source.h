#pragma once

#include <cstddef>
#include <string>

// the program's own source tree as a 7z archive, embedded at build time
extern const unsigned char quellorax_3_source_7z[];
extern const std::size_t quellorax_3_source_7z_len;

// "quellorax-3-1.2.7z"
extern const std::string source_filename;

// Write the bytes [start, end) to a new file; an existing file is never
// replaced, and the file appears under its name only once complete (a
// failed or interrupted write leaves nothing under the name).  Reports
// "writing '<filename>'... ok" or "... FAILED" on standard error.
// 1 on success, 0 on failure, and then *why (when given) says why.
int write_file(const char *filename, const unsigned char *start, const unsigned char *end, std::string *why = nullptr);

// write_file over the whole archive; true on success
bool write_source(const char *filename, std::string *why = nullptr);
