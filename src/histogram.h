// Auto-stretch: the skew of a view measured from its directional distance
// estimates.
#pragma once

#include "image_raw.h"
#include "matrix.h"

// A symmetric matrix of determinant 1 that undoes the stretch seen in the
// DEX and DEY channels of img: estimates shorter than 2 pixels and not zero
// count. Identity when a channel is missing; non-finite entries when nothing
// counts or the estimates give no finite stretch. Reads img without its
// mutex (stop the render first).
mat2<double> unskew_de(const image_raw &img);
