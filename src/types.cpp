/*
 * Defines the number-type names, indexed by number_type, and an empty syncfs().
 */
#include "types.h"

const char *const nt_string[6] = {"none", "float", "double", "long double", "floatexp", "softfloat"};

void syncfs()
{
}
