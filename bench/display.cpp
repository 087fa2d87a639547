// The image display's host side: converting the accumulated colour image
// to sRGB texture bytes (what each plot costs the GUI thread), at the GUI's
// window size and larger. With --check, also compares the texture bytes
// with the scalar conversion for every float mean in [0, 1].
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "display_gles.h"
#include "image_rgb.h"
#include "parallel.h"
#include "bench_args.h"

namespace
{
  typedef std::chrono::steady_clock clock_type;

  // the best of several conversions, in milliseconds
  double best_ms(const image_rgb &img, std::vector<uint8_t> &px, int repeats)
  {
    double best = 1e300;
    for (int r = 0; r < repeats; ++r)
    {
      const auto t0 = clock_type::now();
      rgb_to_texture(img, img.width, img.height, px);
      const auto t1 = clock_type::now();
      const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
      if (ms < best) best = ms;
    }
    return best;
  }
}

// every float of [0, 1] as a mean, in batches; the number of bytes that differ
long long check_all()
{
  const uint32_t top = 0x3f800000, batch = 1u << 22;
  image_rgb img(batch, 1);
  std::vector<uint8_t> px;
  std::atomic<long long> bad{ 0 };
  for (uint32_t b0 = 0; b0 <= top; b0 += batch)
  {
    const uint32_t n = std::min(batch, top + 1 - b0);
    for (uint32_t k = 0; k < batch; ++k)
    {
      const uint32_t b = k < n ? b0 + k : 0;
      float m;
      std::memcpy(&m, &b, sizeof m);
      img.RGBA[4 * k + 0] = m;
      img.RGBA[4 * k + 1] = m;
      img.RGBA[4 * k + 2] = m;
      img.RGBA[4 * k + 3] = 1;
    }
    rgb_to_texture(img, batch, 1, px);
    std::atomic<bool> running{ true };
    parallel1d(hardware_threads(), 0, n, 65536, &running, [&](std::int64_t k)
    {
      if (px[4 * k] != srgb_byte(img.RGBA[4 * k], 1.0f)) ++bad;
    });
  }
  return bad.load();
}

int main(int argc, char **argv)
{
  const bench_args args = bench_parse(argc, argv,
    "[--check]\n"
    "  times the conversion of the colour image to sRGB texture bytes\n"
    "  --check  compare the texture bytes with the scalar conversion for every float mean in [0, 1]\n",
    0, { { "--check", false } });
  if (args.has("--check"))
  {
    const auto t0 = clock_type::now();
    const long long bad = check_all();
    std::printf("every float mean in [0, 1]: %lld bytes differ from the scalar conversion (%.1f s)\n",
      bad, std::chrono::duration<double>(clock_type::now() - t0).count());
    return bad != 0;
  }
  struct { coord_t w, h; } sizes[] = { { 1024, 576 }, { 1920, 1080 }, { 3840, 2160 } };
  std::printf("rgb_to_texture on %d threads\n", hardware_threads());
  for (const auto &s : sizes)
  {
    image_rgb img(s.w, s.h);
    for (coord_t k = 0; k < s.w * s.h; ++k)
    {
      const float v = float(k % 1000) / 1000.0f;
      img.RGBA[4 * k + 0] = v;
      img.RGBA[4 * k + 1] = v * 0.5f;
      img.RGBA[4 * k + 2] = 1.0f - v;
      img.RGBA[4 * k + 3] = k % 13 == 0 ? 0.0f : 1.0f;
    }
    std::vector<uint8_t> px;
    unsigned long sum = 0;
    rgb_to_texture(img, s.w, s.h, px);
    for (uint8_t b : px) sum += b;
    const double ms = best_ms(img, px, 10);
    std::printf("%5lld x %-5lld  %8.3f ms  %7.1f Mpixel/s  (byte sum %lu)\n",
      (long long) s.w, (long long) s.h, ms, double(s.w * s.h) / ms / 1000.0, sum);
  }
  return 0;
}
