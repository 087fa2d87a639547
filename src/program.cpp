/*
 * Defines, once for the whole program, the globals that program.h declares extern.
 */
#include "program.h"

param par;
std::string pref_path;
wisdom wdom;
