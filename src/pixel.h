#pragma once

// The CPU perturbation renderer of one tile, its sample placement (subframe
// jitter) and its per-pixel output stage.

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "types.h"
#include "complex.h"
#include "param.h"
#include "bla.h"
#include "tile.h"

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

// What one call of hybrid_render did (for benchmarks).
struct render_stats
{
  int64_t pixels = 0;       // pixels computed
  int64_t iterations = 0;   // sum of the final iteration numbers n
  int64_t bla_steps = 0;    // BLA steps taken
  int64_t bla_iterations = 0; // iterations skipped by them
  int64_t single_steps = 0; // single perturbation steps
  int64_t rebases = 0;

  render_stats &operator+=(const render_stats &o)
  {
    pixels += o.pixels;
    iterations += o.iterations;
    bla_steps += o.bla_steps;
    bla_iterations += o.bla_iterations;
    single_steps += o.single_steps;
    rebases += o.rebases;
    return *this;
  }
};

// The outputs of one pixel from its final full value Zz (value and the
// derivatives by the pixel position in parts 0 and 1), written to element k
// of every array the tile holds. Kept in step with the outputs in
// cl-post.cl.
template <typename T>
void pixel_output(const complex<dual<4, T>> &Zz, const T &Zz2, count_t n, int last_degree,
                  const T &ER2, count_t Iterations, tile *data, coord_t k);

// Why hybrid_render cannot render par from the orbits Zp and tables bla
// into data; empty when it can.
template <typename T>
std::string hybrid_render_problem(const param &par, const std::vector<std::vector<complex<T>>> &Zp,
                                  const std::vector<blasR2<T>> &bla, const tile *data);

// Computes columns x0 .. x1 - 1 and rows y0 .. y1 - 1 of the image of par
// into the tile record data (row stride data->width, element 0 at (x0, y0)),
// by perturbation against the reference orbits Zp with the BLA tables bla.
// Returns false when stopped (pixels not yet computed are left untouched) or
// when the orbits or tables cannot serve the formula (nothing is computed).
template <typename T>
bool hybrid_render(coord_t frame, coord_t x0, coord_t y0, coord_t x1, coord_t y1, coord_t subframe,
                   tile *data, const param &par, const std::vector<std::vector<complex<T>>> &Zp,
                   const std::vector<blasR2<T>> &bla, const std::atomic<bool> *running,
                   render_stats *stats = nullptr);
