#ifndef QUELLORAX_PIXEL_H
#define QUELLORAX_PIXEL_H

// Per-pixel sample placement (subframe jitter) and, once the engine
// types are available, the CPU perturbation renderer of one tile.

#include <cstdint>

// Stored iteration counts are n + Nbias; all 64 bits set means "did not escape".
constexpr int64_t Nbias = 1024;

// 32-bit integer hash (six add/xor/shift steps, all modulo 2^32).
uint32_t integer_hash(uint32_t a);

// Digits of a in the given base mirrored behind the point, capped below 1.
double radical_inverse(int64_t a, int64_t base);

// v - floor(v), in [0, 1).
double wrap(double v);

// Tent-shaped map of [0, 1) onto (-1, 1].
double triangle(double a);

// Sample offset of pixel (i, j) of an image of width by height pixels in
// subframe k of the given frame; x and y each lie in (-1, 1].
void jitter(int64_t width, int64_t height, int64_t frame, int64_t i, int64_t j, int64_t k, double &x, double &y);

#endif
