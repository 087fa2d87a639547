#include "pixel.h"

#include <algorithm>
#include <cmath>

uint32_t integer_hash(uint32_t a)
{
  a = (a + 0x7ed55d16u) + (a << 12);
  a = (a ^ 0xc761c23cu) ^ (a >> 19);
  a = (a + 0x165667b1u) + (a << 5);
  a = (a + 0xd3a2646cu) ^ (a << 9);
  a = (a + 0xfd7046c5u) + (a << 3);
  a = (a ^ 0xb55a4f09u) ^ (a >> 16);
  return a;
}

double radical_inverse(int64_t a, int64_t base)
{
  // the mirrored digits are accumulated modulo 2^64, so no index overflows
  uint64_t reversed = 0;
  double scale = 1.0;
  const double step = 1.0 / double(base);
  while (a != 0)
  {
    const int64_t next = a / base;
    const int64_t digit = a - base * next;
    reversed = reversed * uint64_t(base) + uint64_t(digit);
    scale *= step;
    a = next;
  }
  return std::min(double(int64_t(reversed)) * scale, 0.99999999999999989);
}

double wrap(double v)
{
  return v - std::floor(v);
}

double triangle(double a)
{
  const double b = 2 * a - 1;
  const double s = std::sqrt(std::abs(b));
  return b > 0 ? s - 1 : 1 - s;
}

void jitter(int64_t width, int64_t height, int64_t frame, int64_t i, int64_t j, int64_t k, double &x, double &y)
{
  // wrapping 64-bit index; only its low 32 bits feed the hash
  const uint64_t ix = (uint64_t(frame) * uint64_t(height) + uint64_t(j)) * uint64_t(width) + uint64_t(i);
  const double h = integer_hash(uint32_t(ix)) / 4294967296.0;
  x = triangle(wrap(radical_inverse(k, 2) + h));
  y = triangle(wrap(radical_inverse(k, 3) + h));
}
