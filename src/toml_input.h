#pragma once

// Safe input for every TOML reader (parameters, persistence, wisdom, GUI
// settings): files are read only when they are regular and of a sane size,
// and texts are refused before parsing when they nest deeper than any valid
// file needs (the parser recurses), or hold more values, or more values on
// long lines, than it parses in reasonable time (it scans the line of every
// value, so many values on one long line take quadratic time), or more key
// parts than it builds tables for in reasonable memory. Key lookups in the
// parsed documents.

#include <cstddef>
#include <ios>
#include <string>

#include <toml.hpp>

// largest TOML file read
constexpr std::size_t toml_max_file_size = std::size_t(64) << 20;
// deepest nesting: the parts of table headers and dotted keys, arrays and
// inline tables, summed along the path to a value
constexpr int toml_max_nesting = 128;
// most parts of one dotted key
constexpr int toml_max_key_parts = 128;
// most parts of dotted keys and table headers beyond their first, summed
// over a text: the parser builds a table for each
constexpr long long toml_max_extra_key_parts = 65536;
// most values (key-value pairs, array elements, table headers) in a text
constexpr long long toml_max_values = 65536;
// longest line: the parser's work on a line's values holds several copies
// of the line
constexpr std::size_t toml_max_line_length = std::size_t(16) << 20;
// most line work: for each line, its length times the number of values
// beyond the first that start or end on it, summed over the text
constexpr long long toml_max_line_work = 64LL << 20;

// an input refused before parsing: an I/O failure whose message is the reason
struct toml_input_error : std::ios_base::failure
{
  explicit toml_input_error(const std::string &why) : std::ios_base::failure(why), why(why) {}
  const char *what() const noexcept override { return why.c_str(); }

private:
  std::string why;
};

// empty when text keeps within the nesting, key, key part, value, line
// length and line limits, else what is wrong
std::string toml_depth_problem(const std::string &text);

// throws toml_input_error when text breaks one of those limits
void toml_check_depth(const std::string &text);

// Reads the whole file into text. False (text empty) when it does not exist
// or cannot be opened; throws toml_input_error when it is not a regular file
// or larger than toml_max_file_size, std::ios_base::failure on a read error.
bool toml_read_file(const std::string &filename, std::string &text);

// the value of key in table; null when table is not a table or lacks the key
const toml::value *toml_find(const toml::value &table, const char *key);

// the value of group.key in doc; null when either is missing or the group is
// not a table
const toml::value *toml_find(const toml::value &doc, const char *group, const char *key);
