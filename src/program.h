// Program-wide state that the front ends share: the parameter record, the
// preferences directory and the wisdom.
#pragma once

#include <string>

#include "param.h"
#include "wisdom.h"

// the program's one parameter record
extern param par;
// the preferences directory, ending with a separator, or empty
extern std::string pref_path;
// the wisdom that number types and devices are looked up in
extern wisdom wdom;
