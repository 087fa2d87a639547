/*
 * Checks the pixel renderer from the sample offsets, through whole images, down to the values
 * stored for one pixel. Whole images are rendered tile by tile, gathered into one image_out and
 * compared pixel by pixel with a slow reference render of the same param and subframe. Renders
 * that use the shared orbit and table stores need prepare_stores first, with the same number type
 * and param, because the stores hold the data of one view at a time. Other tests pass hand-made
 * orbits, or a single final value, to reach cases that a normal view does not produce. Sentinel
 * fills such as -7 and 77 show which outputs a call has written.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

#include "engine.h"
#include "naive.h"
#include "param.h"
#include "pixel.h"
#include "pixel_views.h"
#include "render.h"
#include "testutil.h"

// ---------------------------------------------------------------------------
// sample placement

TEST(Jitter, IntegerHashKnownValues)
{
  // Absolute values are pinned here because the offset test further down computes its expected
  // results with integer_hash itself and would follow any change of the hash.
  const struct { uint32_t in, out; } cases[] = {
    { 0, 0x6b4ed927u }, { 1, 0xb48681b6u }, { 2, 0xe267b84cu },
  };
  // The input is streamed into the message so that a failure names the case.
  for (const auto &c : cases)
    EXPECT_EQ(integer_hash(c.in), c.out) << c.in;
}

TEST(Jitter, RadicalInverseDigitsMirrored)
{
  // The digits of a in the given base are mirrored at the point. 6 is 110 in base 2 and becomes
  // 0.011 = 0.375; 4 is 11 in base 3 and becomes 1/3 + 1/9 = 4/9. A negative index gives the
  // negated result of its absolute value, so -3 gives -0.75.
  const struct { int64_t a, base; double want; } cases[] = {
    { 0, 2, 0 }, { 1, 2, 0.5 }, { 2, 2, 0.25 }, { 3, 2, 0.75 },
    { 4, 2, 0.125 }, { 5, 2, 0.625 }, { 6, 2, 0.375 }, { 7, 2, 0.875 },
    { 0, 3, 0 }, { 1, 3, 1.0 / 3 }, { 2, 3, 2.0 / 3 }, { 3, 3, 1.0 / 9 }, { 4, 3, 4.0 / 9 },
    { -1, 2, -0.5 }, { -3, 2, -0.75 },
  };
  for (const auto &c : cases)
    EXPECT_DOUBLE_EQ(radical_inverse(c.a, c.base), c.want) << c.a << " base " << c.base;
  // never reaches 1, even for the largest indices
  EXPECT_LT(radical_inverse(INT64_MAX, 2), 1.0);
  // Base 2, just above, is the harder bound: INT64_MAX is 63 one bits there, and the exact mirror
  // 1 - 2^-63 would round to 1.0 as a double. An offset derived from a result of 1 would leave the
  // expected range.
  EXPECT_LT(radical_inverse(INT64_MAX, 3), 1.0);
  EXPECT_GE(radical_inverse(INT64_MAX, 3), 0.0);
}

TEST(Jitter, WrapAndTriangle)
{
  // All these inputs and results are exact binary fractions, so exact equality is justified.
  EXPECT_EQ(wrap(1.25), 0.25);
  // A negative input must come back into [0, 1): -0.25 gives 0.75, as subtracting the floor does,
  // where cutting off the integer part would leave -0.25.
  EXPECT_EQ(wrap(-0.25), 0.75);
  EXPECT_EQ(wrap(3.0), 0.0);
  // The expected values fit 1 - sqrt(1 - 2u) up to u = 0.5 and sqrt(2u - 1) - 1 beyond it: 0.25
  // gives 1 - sqrt(0.5) = 0.292893 and 0.75 gives its negative. The result jumps from 1 to near -1
  // just after 0.5, which is why 1 belongs to the range and -1 does not.
  EXPECT_EQ(triangle(0), 0);
  EXPECT_EQ(triangle(0.5), 1);
  EXPECT_NEAR(triangle(0.75), -0.292893, 1e-6);
  EXPECT_NEAR(triangle(0.25), 0.292893, 1e-6);
  // a uniform input gives the tent density 1 - |x| on (-1, 1]
  const int N = 1 << 16;
  int bins[4] = { 0, 0, 0, 0 };
  for (int i = 0; i < N; ++i)
  {
    // Midpoints of N equal steps stand in for a uniform random input, which keeps the counts
    // repeatable. With N even, none of them is exactly 0.5.
    const double x = triangle((i + 0.5) / N);
    ASSERT_GT(x, -1.0);
    ASSERT_LE(x, 1.0);
    // Maps (-1, 1] to four bins of width 0.5: x = -0.3 gives 1.4 and bin 1. The min keeps x = 1,
    // which gives 4, inside the array.
    bins[std::min(3, int((x + 1) * 2))]++;
  }
  // masses of the tent over quarters of (-1, 1]: 1/8, 3/8, 3/8, 1/8
  EXPECT_NEAR(bins[0] / double(N), 0.125, 1e-3);
  EXPECT_NEAR(bins[1] / double(N), 0.375, 1e-3);
  EXPECT_NEAR(bins[2] / double(N), 0.375, 1e-3);
  EXPECT_NEAR(bins[3] / double(N), 0.125, 1e-3);
}

TEST(Jitter, OffsetsOfPixelsAndSubframes)
{
  double x, y;
  // Pixel 0 in subframe 0 leaves the hash of 0 as the sole input: 0x6b4ed927 / 2^32 is about
  // 0.41917, and 1 - sqrt(1 - 2 * 0.41917) is about 0.5979.
  jitter(1024, 576, 0, 0, 0, 0, x, y);
  EXPECT_NEAR(x, 0.597935, 1e-6);
  EXPECT_EQ(x, y);
  // subframe 0 puts every offset on the diagonal
  for (int j = 0; j < 20; ++j)
    for (int i = 0; i < 20; ++i)
    {
      // The radical inverse of 0 is 0 in both bases, so x and y are both made from the same pixel
      // hash and must agree exactly, also for a frame other than 0.
      jitter(20, 20, 3, i, j, 0, x, y);
      EXPECT_EQ(x, y);
    }
  // later subframes: offsets from the formula, all within (-1, 1]
  for (int k = 1; k < 50; ++k)
    for (int i = 0; i < 8; ++i)
    {
      jitter(8, 8, 0, i, 5, k, x, y);
      // The pixel index is row times width plus column, here 5 * 8 + i. Its hash divided by 2^32
      // lies in [0, 1) and shifts the whole subframe sequence of that pixel, so neighbouring
      // pixels do not share one pattern.
      const double h = integer_hash(uint32_t(5 * 8 + i)) / 4294967296.0;
      // The sum of the two terms can reach almost 2, so it is wrapped to [0, 1) before triangle.
      // The axes differ in the base alone, 2 for x and 3 for y, and share the hash.
      EXPECT_DOUBLE_EQ(x, triangle(wrap(radical_inverse(k, 2) + h)));
      EXPECT_DOUBLE_EQ(y, triangle(wrap(radical_inverse(k, 3) + h)));
      EXPECT_GT(x, -1.0); EXPECT_LE(x, 1.0);
      EXPECT_GT(y, -1.0); EXPECT_LE(y, 1.0);
    }
  // the frame enters the pixel index: frame 1 of a 4x4 image starts at index 16
  double x1, y1;
  jitter(4, 4, 1, 0, 0, 7, x, y);
  // Row 4 lies below a 4x4 image on purpose: 4 * 4 + 0 is index 16, the same as pixel (0, 0) of
  // frame 1.
  jitter(4, 4, 0, 0, 4, 7, x1, y1);
  EXPECT_EQ(x, x1);
  EXPECT_EQ(y, y1);
}

TEST(Jitter, PixelIndexEntersHashByLow32Bits)
{
  // With a width of 2^32 a step down one row adds exactly 2^32 to the pixel index: column 5 has
  // index 5 in row 0 and 2^32 + 5 in row 1. Both have the low word 5, so hash and offsets must
  // match.
  const int64_t w = int64_t(1) << 32;
  double xa, ya, xb, yb;
  jitter(w, 2, 0, 5, 1, 3, xa, ya);
  jitter(w, 2, 0, 5, 0, 3, xb, yb);
  EXPECT_EQ(xa, xb);
  EXPECT_EQ(ya, yb);
}

// ---------------------------------------------------------------------------
// whole images against the naive MPFR renderer

namespace
{

// one rendered image, gathered from tiles
struct image_out
{
  // Size in output pixels, after subsampling. Each vector holds one entry per pixel in row order,
  // RGB three. N holds the count in the biased form in which it is stored, with all bits set for a
  // pixel that counts as not escaped.
  coord_t width = 0, height = 0;
  std::vector<uint64_t> N;
  std::vector<float> RGB, NF, T, DEX, DEY;
  render_stats stats;
  bool ok = true;
};

// Renders the image in tiles of tw by th, left to right and top to bottom, through one tile buffer
// that is reused, and copies each tile to its place before the next one overwrites it. The stats
// gather over all tiles because each call receives the same object.
template <typename T>
image_out render_image_t(const param &par, const std::vector<std::vector<complex<T>>> &Z,
                         const std::vector<blasR2<T>> &B, coord_t tw, coord_t th, coord_t subframe)
{
  image_out out;
  // Integer division: a remainder of the image size by the subsampling is dropped, and everything
  // below works with this reduced size.
  out.width = par.p.image.width / par.p.image.subsampling;
  out.height = par.p.image.height / par.p.image.subsampling;
  const std::size_t n = std::size_t(out.width * out.height);
  out.N.assign(n, 0);
  out.RGB.assign(3 * n, -1);
  out.NF.assign(n, -1);
  out.T.assign(n, -1);
  out.DEX.assign(n, -1);
  out.DEY.assign(n, -1);
  // Stays true throughout, so no tile is cut short by a stop request.
  std::atomic<bool> running{true};
  tile_buffers b(tw, th);
  for (coord_t y0 = 0; y0 < out.height; y0 += th)
    for (coord_t x0 = 0; x0 < out.width; x0 += tw)
    {
      // Tiles at the right and bottom edge are cut to the image: a width of 29 with tiles of 16
      // gives columns 0 to 15 and then 16 to 28.
      const coord_t x1 = std::min(x0 + tw, out.width), y1 = std::min(y0 + th, out.height);
      // The call stands before the && so that the remaining tiles are still rendered after a
      // failure, while ok stays false once any tile has failed.
      out.ok = hybrid_render<T>(0, x0, y0, x1, y1, subframe, &b.data, par, Z, B, &running, &out.stats) && out.ok;
      for (coord_t y = y0; y < y1; ++y)
        for (coord_t x = x0; x < x1; ++x)
        {
          // The buffer keeps the full tile width as its row stride, even for a cut tile, while the
          // image uses its own width. In an image 29 wide with 16x16 tiles, pixel (18, 1) is read
          // from 1 * 16 + 2 = 18 and written to 1 * 29 + 18 = 47.
          const std::size_t k = std::size_t((y - y0) * tw + (x - x0)), o = std::size_t(y * out.width + x);
          out.N[o] = b.count(k);
          for (int c = 0; c < 3; ++c) out.RGB[3 * o + c] = b.RGB[3 * k + c];
          out.NF[o] = b.NF[k];
          out.T[o] = b.T[k];
          out.DEX[o] = b.DEX[k];
          out.DEY[o] = b.DEY[k];
        }
    }
  return out;
}

// Turns the run-time number type into the template type of render_image_t by handing it the orbits
// and tables of that type. They must already have been filled by prepare_stores for the same nt
// and par, or the image would be computed from the data of another view.
image_out render_image(number_type nt, const param &par, coord_t tw = 16, coord_t th = 16, coord_t subframe = 0)
{
  // Fallback result with ok false, so that a caller checking ok sees that no image was made.
  image_out bad;
  bad.ok = false;
  return with_stores(nt, bad, [&](const auto &Z, const auto &B) { return render_image_t(par, Z, B, tw, th, subframe); });
}

// One view together with the number types to render it in and the agreement each of them must
// reach. The thresholds stay below 1 because pixels near the boundary can change their count with
// a tiny rounding difference.
struct match_case
{
  view_spec view;
  std::vector<number_type> types;
  double min_same_count;   // fraction of identical stored iteration values
  double min_same_verdict; // fraction of identical escaped verdicts
  // Goes to both renderers, which must use the same sample offsets for their counts to be
  // comparable.
  coord_t subframe = 0;
};

// Builds the list of views, from shallow to far beyond the range of double, each with the number
// types that can hold its pixel spacing.
std::vector<match_case> match_cases()
{
  // The static objects run the search once and, more importantly, keep their strings alive: the
  // cases hold the zoom as a plain pointer from c_str(), which is still read after this function
  // has returned.
  static const minibrot mini_double = find_minibrot(1e-12, 200);
  static const minibrot mini_deep = find_minibrot(1e-160, 2200);
  std::vector<match_case> cases;
  const std::vector<number_type> all = { nt_float, nt_double, nt_longdouble, nt_floatexp, nt_softfloat };
  const std::vector<number_type> deep = { nt_double, nt_longdouble, nt_floatexp, nt_softfloat };
  // double is left out where the zoom passes its largest value of about 1.8e308.
  const std::vector<number_type> wide = { nt_longdouble, nt_floatexp, nt_softfloat };
  // a case with a view of (re, im, zoom), rendered in types; more view settings follow
  const auto add = [&](const char *name, const char *re, const char *im, const char *zoom,
                       const std::vector<number_type> &types, double min_same_count,
                       double min_same_verdict) -> match_case &
  {
    match_case c;
    c.view.name = name;
    c.view.re = re;
    c.view.im = im;
    c.view.zoom = zoom;
    c.types = types;
    c.min_same_count = min_same_count;
    c.min_same_verdict = min_same_verdict;
    cases.push_back(c);
    // The reference points into the vector, and the next push_back may move the elements. Each
    // block below therefore finishes with its reference before add is called again.
    return cases.back();
  };
  {
    view_spec &v = add("quadratic zoom 1", "-0.75", "0.1", "1", all, 0.95, 0.97).view;
    v.width = 32; v.height = 24; v.iterations = 512;
  }
  {
    view_spec &v = add("quadratic seahorse float depth", "-0.7436438870371587", "0.1318259042053188", "2e3",
                       { nt_float, nt_double }, 0.9, 0.97).view;
    v.iterations = 2048;
  }
  {
    // The point i suits deep zooms: its orbit i, -1 + i, -i, -1 + i repeats from there on, so it
    // stays bounded for any iteration limit and its coordinates need no long decimal strings.
    view_spec &v = add("quadratic double depth", "0", "1", "1e25", deep, 0.95, 0.99).view;
    v.iterations = 2048;
  }
  {
    view_spec &v = add("quadratic beyond double", "0", "1", "1e320", wide, 0.95, 0.99).view;
    v.width = 16; v.height = 16; v.iterations = 4096;
  }
  {
    view_spec &v = add("quadratic beyond long double", "0", "1", "1e1000",
                       { nt_floatexp, nt_softfloat }, 0.95, 0.99).view;
    v.width = 12; v.height = 12; v.iterations = 8192;
  }
  {
    // Just right of the cusp at 0.25 the escape takes about pi / sqrt(e) steps for a distance e:
    // here e is 2.4674e-8, its root 1.5708e-4 and the count about 20000. The limit of 100000 must
    // stay well above that, or no pixel would escape.
    view_spec &v = add("cusp 20000 iterations", "0.250000024674011", "1e-30", "1e25", deep, 0.95, 0.99).view;
    v.width = 8; v.height = 8; v.iterations = 100000;
  }
  {
    // The coordinates come from the search above, so the view follows the minibrot found and not a
    // fixed literal.
    view_spec &v = add("minibrot of period ~30", mini_double.re.c_str(), mini_double.im.c_str(), mini_double.zoom.c_str(),
                       deep, 0.9, 0.98).view;
    v.iterations = 8192;
  }
  {
    view_spec &v = add("minibrot of period ~400", mini_deep.re.c_str(), mini_deep.im.c_str(), mini_deep.zoom.c_str(),
                       wide, 0.9, 0.98).view;
    v.width = 12; v.height = 12; v.iterations = 16384;
  }
  {
    view_spec &v = add("cubic", "-0.2", "0.3", "1.5", { nt_float, nt_double, nt_floatexp }, 0.95, 0.97).view;
    v.formula = { formula_phase(3) }; v.iterations = 512;
  }
  {
    view_spec &v = add("burning ship", "-0.5", "-0.5", "1", { nt_double, nt_floatexp, nt_softfloat }, 0.9, 0.97).view;
    // The two flags after the power fold x and y, that is, take absolute values before the power
    // is applied.
    v.formula = { formula_phase(2, true, true) }; v.iterations = 512;
  }
  {
    view_spec &v = add("burning ship 1e4", "-1.861", "-0.002", "1e4",
                       { nt_float, nt_double, nt_floatexp }, 0.95, 0.99).view;
    v.formula = { formula_phase(2, true, true) }; v.iterations = 2048;
  }
  {
    view_spec &v = add("two-phase hybrid", "-0.3", "0.2", "1",
                       { nt_double, nt_longdouble, nt_floatexp }, 0.9, 0.97).view;
    // The phases take turns, and each phase needs an orbit and a table of its own.
    v.formula = { formula_phase(2), formula_phase(3, true, false, false, true) }; v.iterations = 512;
  }
  {
    view_spec &v = add("rotated stretched reflected", "-0.75", "0.1", "2",
                       { nt_float, nt_double, nt_floatexp }, 0.95, 0.97).view;
    v.rotate = 30; v.stretch_angle = 20; v.stretch_amount = 50; v.reflect = true;
    // 28 by 20 is no multiple of the 16x16 tiles used here, so cut tiles are compared with the
    // reference as well.
    v.iterations = 512; v.width = 28; v.height = 20;
  }
  {
    view_spec &v = add("exponential map", "0", "1", "1e30", { nt_double, nt_floatexp }, 0.95, 0.99).view;
    v.expmap = true; v.width = 24; v.height = 32; v.iterations = 2048;
  }
  {
    view_spec &v = add("escaping reference", "-0.75", "0.1", "1",
                       { nt_float, nt_double, nt_softfloat }, 0.95, 0.97).view;
    // The reference is moved off the centre to 0.4 + 0.4i, whose orbit passes modulus 2 after
    // about nine steps. Pixels that last longer cannot follow it to their own end, which tests how
    // they go on.
    v.ref_re = "0.4"; v.ref_im = "0.4"; v.iterations = 512;
  }
  {
    match_case &c = add("later subframe", "-0.75", "0.1", "1", { nt_double }, 0.95, 0.97);
    // The subframe belongs to the case and not to the view, so this block keeps the whole
    // match_case.
    c.view.iterations = 512; c.subframe = 5;
  }
  return cases;
}

} // namespace

TEST(Render, MatchesNaiveRenderer)
{
  for (const match_case &c : match_cases())
  {
    const param par = make_param(c.view);
    // Rendered once per view and shared by all number types, since the reference does not depend
    // on the type under test.
    const std::vector<naive::pixel> want = naive::render(par, c.subframe);
    int64_t escaped = 0;
    for (const auto &p : want) escaped += p.escaped;
    std::printf("  %s at zoom %s\n", c.view.name, c.view.zoom);
    for (number_type nt : c.types)
    {
      // Must be repeated for every type: it fills the stores that render_image reads next.
      ASSERT_TRUE(prepare_stores(nt, par)) << c.view.name << " " << nt_string[nt];
      const image_out got = render_image(nt, par, 16, 16, c.subframe);
      ASSERT_TRUE(got.ok) << c.view.name << " " << nt_string[nt];
      // Compares the biased counts pixel by pixel and yields two fractions: equal counts, and
      // equal verdicts on escaped or not. A pixel off by one step fails the first but not the
      // second, hence the higher verdict limits.
      const naive::agreement a = naive::compare(want, got.N, par.p.bailout.iterations);
      std::printf("  %-32s %-12s same count %.4f  same verdict %.4f  (escaped %lld of %lld; BLA %.1f single %.1f per px)\n",
                  c.view.name, nt_string[nt], a.count_fraction(), a.verdict_fraction(), (long long) escaped,
                  (long long) a.total, got.stats.bla_steps / double(got.stats.pixels),
                  got.stats.single_steps / double(got.stats.pixels));
      EXPECT_GE(a.count_fraction(), c.min_same_count) << c.view.name << " " << nt_string[nt];
      EXPECT_GE(a.verdict_fraction(), c.min_same_verdict) << c.view.name << " " << nt_string[nt];
    }
  }
}

// The sample position and the result of a pixel must depend on its place in the image, not on its
// place in a tile. All outputs are therefore compared exactly, without tolerance.
TEST(Render, SameOutputsWhateverTheTiling)
{
  view_spec v;
  v.name = "tiling";
  v.re = "-0.75"; v.im = "0.1"; v.zoom = "1";
  // Neither side is a multiple of any tile size used here, so each tiling ends in cut tiles.
  v.width = 29; v.height = 19; v.iterations = 256;
  const param par = make_param(v);
  for (number_type nt : { nt_float, nt_double, nt_floatexp, nt_softfloat })
  {
    ASSERT_TRUE(prepare_stores(nt, par));
    const image_out a = render_image(nt, par, 16, 16, 2);
    // The same tiling again shows that a repeated render gives the same values. The 64x64 tiling
    // further down holds the whole image in one tile.
    const image_out b = render_image(nt, par, 16, 16, 2);
    const image_out c = render_image(nt, par, 7, 5, 2);
    const image_out d = render_image(nt, par, 64, 64, 2);
    for (const image_out *o : { &b, &c, &d })
    {
      EXPECT_EQ(a.N, o->N) << nt_string[nt];
      EXPECT_EQ(a.RGB, o->RGB) << nt_string[nt];
      EXPECT_EQ(a.NF, o->NF) << nt_string[nt];
      EXPECT_EQ(a.T, o->T) << nt_string[nt];
      EXPECT_EQ(a.DEX, o->DEX) << nt_string[nt];
      EXPECT_EQ(a.DEY, o->DEY) << nt_string[nt];
    }
    // another subframe moves the samples
    const image_out e = render_image(nt, par, 16, 16, 3);
    EXPECT_NE(a.DEX, e.DEX) << nt_string[nt];
  }
}

// Compares the continuous outputs, which a matching count alone does not check: distance estimate,
// colour, final angle and smooth fraction.
TEST(Render, DistanceEstimateAgreesWithNaive)
{
  view_spec v;
  v.name = "de";
  v.re = "0"; v.im = "1"; v.zoom = "1e25";
  v.iterations = 2048;
  const param par = make_param(v);
  const std::vector<naive::pixel> want = naive::render(par, 0);
  for (number_type nt : { nt_double, nt_longdouble, nt_floatexp, nt_softfloat })
  {
    ASSERT_TRUE(prepare_stores(nt, par));
    const image_out got = render_image(nt, par);
    int64_t compared = 0, close = 0, angle = 0;
    for (std::size_t k = 0; k < want.size(); ++k)
    {
      // Pixels that stopped at another step than the reference are skipped, because their final
      // value and derivative belong to another iteration and may differ widely.
      if (! want[k].escaped || got.N[k] != naive::biased_count(want[k], v.iterations)) continue;
      ++compared;
      const double d = std::hypot(got.DEX[k] - want[k].dex, got.DEY[k] - want[k].dey);
      // The bool adds 0 or 1. The error is measured as the length of the difference vector
      // relative to the expected length, so a component near 0 does not need a tolerance of its
      // own.
      close += d <= 1e-3 * std::hypot(want[k].dex, want[k].dey);
      // grey level from the distance estimate
      const double de2 = double(got.DEX[k]) * got.DEX[k] + double(got.DEY[k]) * got.DEY[k];
      // The same curve as 0.75 + 0.125 ln(4 |de|), written with the squared length to spare a
      // root. An estimate of 0.25 pixel gives 0.75, and white is reached at e^2 / 4, about 1.85
      // pixels.
      const double grey = std::min(1.0, std::max(0.0, 0.75 + 0.0625 * std::log(16 * de2)));
      EXPECT_NEAR(got.RGB[3 * k], grey, 1e-5);
      EXPECT_EQ(got.RGB[3 * k], got.RGB[3 * k + 1]);
      EXPECT_EQ(got.RGB[3 * k], got.RGB[3 * k + 2]);
      // final angle and smooth iteration count from the final value
      const double t = std::atan2(want[k].zy, want[k].zx) / (2 * M_PI);
      // Subtracting the floor moves the atan2 result from (-0.5, 0.5] turns to [0, 1), the range
      // in which T is stored.
      const double dt = std::abs(got.T[k] - (t - std::floor(t)));
      // Angles are compared around the circle: 0.9995 and 0.0002 differ by 0.9993 directly but by
      // 0.0007 the short way.
      angle += std::min(dt, 1 - dt) <= 1e-3;
      EXPECT_GE(got.NF[k], 0.0f);
      EXPECT_LE(got.NF[k], 1.0f);
    }
    std::printf("  %-12s distance estimate within 0.1%% of naive for %lld, final angle within 0.001 turn for %lld, of %lld pixels\n",
                nt_string[nt], (long long) close, (long long) angle, (long long) compared);
    // Without this check an image with no comparable pixel would pass the two percentages below as
    // 0 >= 0.
    ASSERT_GT(compared, 0);
    EXPECT_GE(close, compared * 95 / 100) << nt_string[nt];
    EXPECT_GE(angle, compared * 90 / 100) << nt_string[nt];
  }
}

// ---------------------------------------------------------------------------
// limits, radii and edges

TEST(Render, StartingValueOutsideEscapeRadius)
{
  view_spec v;
  v.name = "wide";
  v.re = "0"; v.im = "0"; v.zoom = "0.25"; // imaginary parts -8 .. 8
  v.width = 16; v.height = 16; v.iterations = 100;
  param par = make_param(v);
  // Set before prepare_stores, so that stores and render see the same radius.
  par.p.bailout.escape_radius = 4;
  const std::vector<naive::pixel> want = naive::render(par, 0);
  ASSERT_TRUE(prepare_stores(nt_double, par));
  const image_out got = render_image(nt_double, par);
  int64_t outside = 0;
  for (std::size_t k = 0; k < want.size(); ++k)
  {
    mpfr::mpreal cx, cy;
    naive::sample_point(par, coord_t(k % 16), coord_t(k / 16), 0, cx, cy);
    // The first value of a pixel is its own c, so |c|^2 >= 4^2 means that it has escaped at n = 1,
    // before any step is taken.
    if (cx * cx + cy * cy >= 16)
    {
      ++outside;
      EXPECT_EQ(got.N[k], uint64_t(1 + Nbias)) << k; // N0 1025, N1 0
    }
    EXPECT_EQ(got.N[k], naive::biased_count(want[k], v.iterations)) << k;
  }
  // With a spacing of one unit the circle of radius 4 covers about 50 of the 256 pixels, so
  // roughly 200 lie outside and the branch above is really exercised.
  EXPECT_GT(outside, 100);
}

// Both limits are tried at 1 and at 0. Since the count starts at 1, either value must end the loop
// before the first step, and the pixel gets its outputs from its starting value.
TEST(Render, LimitsOfOneOrLessTakeNoStep)
{
  view_spec v;
  v.name = "limits";
  v.re = "0"; v.im = "0"; v.zoom = "0.25";
  v.width = 16; v.height = 16; v.iterations = 100;
  for (int which = 0; which < 4; ++which)
  {
    param par = make_param(v);
    par.p.bailout.escape_radius = 4;
    // Cases 0 and 1 set the iteration limit to 1 and 0, cases 2 and 3 do the same with the
    // perturbation limit.
    const count_t limit = which % 2 ? 0 : 1;
    if (which < 2) par.p.bailout.iterations = limit;
    else par.p.bailout.maximum_perturb_iterations = limit;
    ASSERT_TRUE(prepare_stores(nt_double, par));
    const image_out got = render_image(nt_double, par);
    ASSERT_EQ(got.stats.single_steps + got.stats.bla_steps, 0) << which;
    for (std::size_t k = 0; k < got.N.size(); ++k)
    {
      mpfr::mpreal cx, cy;
      naive::sample_point(par, coord_t(k % 16), coord_t(k / 16), 0, cx, cy);
      const bool outside = cx * cx + cy * cy >= 16;
      // The two limits differ in the stored count: reaching the iteration limit marks even an
      // escaped pixel as not escaped, while the perturbation limit merely ends the loop and leaves
      // an escape at n = 1 valid.
      if (which < 2)
      {
        // n = 1 reaches the iteration limit: the count says "not escaped",
        // but a pixel outside still gets the outputs of an escaped one
        EXPECT_EQ(got.N[k], ~uint64_t(0)) << which << " " << k;
        EXPECT_EQ(got.DEX[k] != 0 || got.DEY[k] != 0, outside) << which << " " << k;
      }
      else
        EXPECT_EQ(got.N[k], outside ? uint64_t(1 + Nbias) : ~uint64_t(0)) << which << " " << k;
    }
  }
}

// A radius of exactly 1 is the boundary case and 2.5 lies clearly above it; both must stop before
// the first step. A starting value outside the escape radius must still be reported as escaped.
TEST(Render, InscapeRadiusOfOneOrMoreStopsAtOnce)
{
  view_spec v;
  v.name = "inscape";
  v.re = "0"; v.im = "0"; v.zoom = "0.25";
  v.width = 16; v.height = 16; v.iterations = 100;
  for (double ir : { 1.0, 2.5 })
  {
    param par = make_param(v);
    par.p.bailout.escape_radius = 4;
    par.p.bailout.inscape_radius = ir;
    ASSERT_TRUE(prepare_stores(nt_floatexp, par));
    const image_out got = render_image(nt_floatexp, par);
    EXPECT_EQ(got.stats.single_steps + got.stats.bla_steps, 0);
    for (std::size_t k = 0; k < got.N.size(); ++k)
    {
      mpfr::mpreal cx, cy;
      naive::sample_point(par, coord_t(k % 16), coord_t(k / 16), 0, cx, cy);
      EXPECT_EQ(got.N[k], cx * cx + cy * cy >= 16 ? uint64_t(1 + Nbias) : ~uint64_t(0)) << k;
    }
  }
}

TEST(Render, EdgeTileWritesOnlyPixelsInsideTheImage)
{
  view_spec v;
  v.name = "edge";
  v.re = "-0.75"; v.im = "0"; v.zoom = "1";
  v.width = 21; v.height = 13; v.iterations = 200;
  const param par = make_param(v);
  ASSERT_TRUE(prepare_stores(nt_double, par));
  const std::vector<naive::pixel> want = naive::render(par, 0);
  // the last tile of 8x8 tiles covers columns 16..23 and rows 8..15
  const coord_t tw = 8, th = 8;
  // The last two arguments are the fill values: -7 for the float channels and 77 for the count
  // words. A pixel that still holds them was not written.
  tile_buffers b(tw, th, -7, 77);
  std::atomic<bool> running{true};
  ASSERT_TRUE(hybrid_render<double>(0, 16, 8, 21, 13, 0, &b.data, par, Zd, Bd, &running));
  for (coord_t j = 0; j < th; ++j)
    for (coord_t i = 0; i < tw; ++i)
    {
      const std::size_t k = std::size_t(j * tw + i);
      // Columns 16 to 20 and rows 8 to 12 exist, so 25 of the 64 entries may change.
      const bool inside = 16 + i < 21 && 8 + j < 13;
      if (inside)
      {
        // The reference is indexed by image position with the image width of 21, the buffer by
        // tile position with the tile width of 8.
        const naive::pixel &p = want[std::size_t((8 + j) * 21 + 16 + i)];
        EXPECT_EQ(b.count(k), naive::biased_count(p, v.iterations)) << i << "," << j;
      }
      else
      {
        EXPECT_EQ(b.N0[k], 77u);
        EXPECT_EQ(b.N1[k], 77u);
        EXPECT_EQ(b.NF[k], -7);
        EXPECT_EQ(b.T[k], -7);
        EXPECT_EQ(b.DEX[k], -7);
        EXPECT_EQ(b.DEY[k], -7);
        EXPECT_EQ(b.RGB[3 * k], -7);
      }
    }
  // a rectangle larger than the tile record is cut to the record
  std::vector<float> big(3 * tw * th + 64, -7);
  tile small;
  // The record says 8x8 although the call asks for 21x13. The 64 spare floats behind the 192 used
  // ones show any write past the end.
  small.width = tw; small.height = th; small.RGB = big.data();
  ASSERT_TRUE(hybrid_render<double>(0, 0, 0, 21, 13, 0, &small, par, Zd, Bd, &running));
  for (std::size_t k = 3 * tw * th; k < big.size(); ++k) EXPECT_EQ(big[k], -7) << k;
  // A computed grey level lies in [0, 1], so -7 can only mean that the entry was left out.
  for (std::size_t k = 0; k < 3 * tw * th; ++k) EXPECT_NE(big[k], -7) << k;
  // a tile record with colour only
  tile colour;
  colour.width = tw; colour.height = th; colour.RGB = b.RGB.data();
  EXPECT_TRUE(hybrid_render<double>(0, 0, 0, 8, 8, 0, &colour, par, Zd, Bd, &running));
}

// A formula of two phases needs two orbits, each with at least one entry, and two tables. If any
// of this is lacking, the call must return false before it writes a single output.
TEST(Render, UnusableOrbitsComputeNothing)
{
  view_spec v;
  v.name = "short";
  v.re = "0"; v.im = "0"; v.zoom = "1";
  v.width = 8; v.height = 8;
  v.formula = { formula_phase(2), formula_phase(3) };
  const param par = make_param(v);
  std::vector<float> rgb(3 * 64, -7);
  std::vector<uint32_t> n0(64, 77);
  tile data;
  data.width = 8; data.height = 8; data.RGB = rgb.data(); data.N0 = n0.data();
  std::atomic<bool> running{true};
  const complex<double> zero(0.0, 0.0), one(1.0, 0.0);
  // The two tables are left empty: their number is what counts here, not their content.
  const std::vector<blasR2<double>> two_tables(2);
  // an empty phase-0 orbit
  const std::vector<std::vector<complex<double>>> Z = { {}, { zero, one, one } };
  EXPECT_FALSE(hybrid_render<double>(0, 0, 0, 8, 8, 0, &data, par, Z, two_tables, &running));
  // fewer orbits or tables than the formula has phases
  const std::vector<std::vector<complex<double>>> one_orbit = { { zero, one, one } };
  EXPECT_FALSE(hybrid_render<double>(0, 0, 0, 8, 8, 0, &data, par, one_orbit, two_tables, &running));
  const std::vector<std::vector<complex<double>>> two_orbits = { { zero, one, one }, { zero, one, one } };
  EXPECT_FALSE(hybrid_render<double>(0, 0, 0, 8, 8, 0, &data, par, two_orbits, std::vector<blasR2<double>>(1), &running));
  // Checked after all three refused calls, so none of them may have touched the buffers.
  for (float x : rgb) EXPECT_EQ(x, -7);
  for (uint32_t x : n0) EXPECT_EQ(x, 77u);
  // with usable orbits the same call computes the tile
  EXPECT_TRUE(hybrid_render<double>(0, 0, 0, 8, 8, 0, &data, par, two_orbits, two_tables, &running));
  // 77 cannot be a computed low word for this small view: an escaped pixel stores at least the
  // bias of 1024, any other all bits set.
  EXPECT_NE(n0[0], 77u);
}

// Orbits that end after entry 0, as when the reference escapes at once, go
// on to their entry 1 from the reference point: pixels start there and
// rebase onto the orbit's start at every step. Here the reference 0 with
// its orbits cut to entry 0 gives the image of the naive renderer, in
// every number type, with one phase and with two.
TEST(Render, OrbitsEndingAfterEntryZeroGoOnFromTheReference)
{
  for (const std::vector<phybrid1> &formula : { std::vector<phybrid1>{ formula_phase(2) },
                                                std::vector<phybrid1>{ formula_phase(2), formula_phase(3, true) } })
  {
    view_spec v;
    v.name = "cut";
    v.re = "-0.6"; v.im = "0.35"; v.zoom = "1.7";
    v.ref_re = "0"; v.ref_im = "0";
    v.width = 24; v.height = 16; v.iterations = 256;
    v.formula = formula;
    const param par = make_param(v);
    const std::vector<naive::pixel> want = naive::render(par, 0);
    // Takes a zero of the number type to test and derives T from it. A failed ASSERT leaves this
    // lambda alone, so the remaining types are still checked.
    auto check = [&](auto zero, double min_same_count)
    {
      using T = decltype(zero);
      // One orbit per phase, holding the single entry 0. That is the shortest orbit the renderer
      // accepts, in contrast to the empty one refused in the test above.
      const std::vector<std::vector<complex<T>>> Z(formula.size(), std::vector<complex<T>>(1, complex<T>(zero, zero)));
      // Empty tables offer no skips, so the pixels have to be iterated step by step.
      const std::vector<blasR2<T>> tables(formula.size());
      tile_buffers b(24, 16);
      std::atomic<bool> running{true};
      ASSERT_TRUE(hybrid_render<T>(0, 0, 0, 24, 16, 0, &b.data, par, Z, tables, &running));
      std::vector<uint64_t> counts(24 * 16);
      for (std::size_t k = 0; k < counts.size(); ++k) counts[k] = b.count(k);
      const naive::agreement a = naive::compare(want, counts, v.iterations);
      EXPECT_GE(a.count_fraction(), min_same_count) << formula.size() << " " << typeid(T).name();
      EXPECT_GE(a.verdict_fraction(), min_same_count) << formula.size() << " " << typeid(T).name();
      // Together with the next check this makes sure that the view has both escaped and not
      // escaped pixels, without which the agreement would say little.
      EXPECT_GT(std::count(counts.begin(), counts.end(), ~uint64_t(0)), 0);
      EXPECT_LT(std::count(counts.begin(), counts.end(), ~uint64_t(0)), 24 * 16);
    };
    check(0.0f, 0.95);
    check(0.0, 0.99);
    check(0.0L, 0.99);
    check(floatexp(0.0), 0.99);
    check(softfloat(0.0), 0.95);
  }
}

TEST(Render, StopRequestLeavesTileUntouched)
{
  view_spec v;
  v.name = "stop";
  v.re = "0"; v.im = "0"; v.zoom = "1";
  v.width = 8; v.height = 8;
  const param par = make_param(v);
  ASSERT_TRUE(prepare_stores(nt_double, par));
  std::vector<float> rgb(3 * 64, -7);
  tile data;
  data.width = 8; data.height = 8; data.RGB = rgb.data();
  // The flag is false before the call begins, so the tile has to be given up before its first
  // output is stored.
  std::atomic<bool> running{false};
  EXPECT_FALSE(hybrid_render<double>(0, 0, 0, 8, 8, 0, &data, par, Zd, Bd, &running));
  for (float x : rgb) EXPECT_EQ(x, -7);
}

// ---------------------------------------------------------------------------
// output stage

namespace
{

// Receives the outputs of one pixel. The initial values differ from what a pixel that is not
// escaped gets, zeros and all-ones words, so a skipped write is noticed.
struct outputs
{
  float rgb[3] = { -1, -1, -1 };
  uint32_t n0 = 0, n1 = 0;
  float nf = -1, t = -1, dex = -1, dey = -1;
};

// a final value Z with derivatives J by the pixel position
outputs output_of(double zx, double zy, double j00, double j01, double j10, double j11, count_t n, int degree,
                  double er = 625, count_t iterations = 1000)
{
  // The dual numbers carry derivatives along with the value. Slots 0 and 1 hold those by the two
  // pixel coordinates, so j00 to j11 form the matrix of Z by the pixel position, row by row.
  complex<dual<4, double>> Zz;
  Zz.x = dual<4, double>(zx);
  Zz.y = dual<4, double>(zy);
  Zz.x.dx[0] = j00; Zz.x.dx[1] = j01;
  Zz.y.dx[0] = j10; Zz.y.dx[1] = j11;
  outputs o;
  tile data;
  data.width = 1; data.height = 1;
  data.RGB = o.rgb; data.N0 = &o.n0; data.N1 = &o.n1;
  data.NF = &o.nf; data.T = &o.t; data.DEX = &o.dex; data.DEY = &o.dey;
  // Value and radius are passed as squares: the default radius of 625 becomes 390625. The index 0
  // addresses the one pixel of the 1x1 tile.
  pixel_output<double>(Zz, zx * zx + zy * zy, n, degree, er * er, iterations, &data, 0);
  return o;
}

} // namespace

TEST(Output, EscapedPixel)
{
  // Z = 1000 (real), dZ/dpixel = 2000 I: de = |Z|^2 ln|Z| / (Z * 2000) = 1000 ln 1000 / 2000
  const outputs o = output_of(1000, 0, 2000, 0, 0, 2000, 7, 2);
  // Works out to 1000 * 6.9078 / 2000, about 3.454 pixels.
  const double de = 1000 * std::log(1000.0) / 2000;
  EXPECT_NEAR(o.dex, de, 1e-4);
  EXPECT_NEAR(o.dey, 0, 1e-6);
  // The count is stored with a bias of 1024, so 7 becomes 1031 in the low word.
  EXPECT_EQ(o.n0, 7u + 1024u);
  EXPECT_EQ(o.n1, 0u);
  // The smooth fraction is 1 - log2(ln |Z|^2 / ln R^2): ln 1e6 / ln 390625 is about 1.073, its
  // log2 about 0.102 and the fraction about 0.898.
  EXPECT_FLOAT_EQ(o.nf, float(1 - std::log(std::log(1e6) / std::log(625.0 * 625)) / std::log(2.0)));
  EXPECT_EQ(o.t, 0.0f);
  EXPECT_NEAR(o.rgb[0], std::min(1.0, 0.75 + 0.125 * std::log(4 * de)), 1e-5);
  // The estimate above gives 1.078 before clamping and so tests just the upper limit. A gradient a
  // hundred times larger gives about 0.503, which tests the curve itself.
  const outputs q = output_of(1000, 0, 2e5, 0, 0, 2e5, 7, 2); // de about 0.0345 pixel
  EXPECT_NEAR(q.rgb[0], 0.75 + 0.125 * std::log(4 * 1000 * std::log(1000.0) / 2e5), 1e-5);
  EXPECT_EQ(o.rgb[1], o.rgb[0]);
  EXPECT_EQ(o.rgb[2], o.rgb[0]);
  // the directional estimate is a complex quotient: Z = 1000i, dZ/dpixel = 1000 I
  const outputs p = output_of(0, 1000, 1000, 0, 0, 1000, 7, 2);
  EXPECT_NEAR(p.dex, 0, 1e-4);
  // The quotient is 1e6 * ln 1000 / (1000i * 1000), and 1 / i = -i gives -6.908 on the imaginary
  // axis. Taking lengths alone would lose this sign.
  EXPECT_NEAR(p.dey, -std::log(1000.0), 1e-5);
}

TEST(Output, FinalAngleAndSmoothCount)
{
  EXPECT_FLOAT_EQ(output_of(-1000, 0, 1, 0, 0, 1, 5, 2).t, 0.5f);
  // Just below the negative real axis atan2 returns almost -pi. Adding a full turn gives about
  // 1.6e-7 above 0.5, which a float can still tell from 0.5, so the angle runs on across the axis
  // without a jump.
  EXPECT_GT(output_of(-1000, -1e-3, 1, 0, 0, 1, 5, 2).t, 0.5f);
  EXPECT_NEAR(output_of(0, 1000, 1, 0, 0, 1, 5, 2).t, 0.25f, 1e-6);
  EXPECT_NEAR(output_of(0, -1000, 1, 0, 0, 1, 5, 2).t, 0.75f, 1e-6);
  // degree 3 and a value just past the escape radius
  const outputs o = output_of(700, 0, 1, 0, 0, 1, 5, 3);
  // The degree enters as the base of the outer logarithm: ln 490000 / ln 390625 is about 1.0176,
  // its log3 about 0.016 and the fraction about 0.984.
  EXPECT_FLOAT_EQ(o.nf, float(1 - std::log(std::log(490000.0) / std::log(390625.0)) / std::log(3.0)));
  // far past the radius the fraction clamps to 0
  EXPECT_EQ(output_of(1e100, 0, 1, 0, 0, 1, 5, 2).nf, 0.0f);
}

// The gradient of 1e-3 gives an estimate of about 6.9e6 pixels and 2.89 before clamping. The
// gradient of 1e9 gives about 6.9e-6 pixels and -0.56.
TEST(Output, GreyLevelClamps)
{
  // large distance estimates are white, tiny ones black
  EXPECT_EQ(output_of(1000, 0, 1e-3, 0, 0, 1e-3, 5, 2).rgb[0], 1.0f);
  EXPECT_EQ(output_of(1000, 0, 1e9, 0, 0, 1e9, 5, 2).rgb[0], 0.0f);
}

TEST(Output, NotEscapedPixel)
{
  // Three ways to the same result: a value that reached the limit of 1000 inside the radius, and
  // two values far outside it whose derivatives allow no distance estimate. The last two show that
  // a large value alone is not enough.
  for (const outputs &o : { output_of(1, 1, 3, 0, 0, 3, 1000, 2),       // inside the radius
                            output_of(1000, 0, 0, 0, 0, 0, 5, 2),        // zero derivatives
                            output_of(1000, 0, NAN, 0, 0, 1, 5, 2) })    // not a number
  {
    EXPECT_EQ(o.rgb[0], 0.0f);
    EXPECT_EQ(o.rgb[1], 0.0f);
    EXPECT_EQ(o.rgb[2], 0.0f);
    // Both words with all bits set form the 64-bit marker that the image tests compare with
    // ~uint64_t(0).
    EXPECT_EQ(o.n0, 0xFFFFFFFFu);
    EXPECT_EQ(o.n1, 0xFFFFFFFFu);
    EXPECT_EQ(o.nf, 0.0f);
    EXPECT_EQ(o.t, 0.0f);
    EXPECT_EQ(o.dex, 0.0f);
    EXPECT_EQ(o.dey, 0.0f);
  }
}

TEST(Output, EstimateBeyondTheDoubleRange)
{
  // de = 1000 ln 1000 / 1e-200: beyond the float range, stored as the largest float
  const outputs o = output_of(1000, 0, 1e-200, 0, 0, 1e-200, 7, 2);
  EXPECT_EQ(o.n0, 7u + 1024u);
  EXPECT_EQ(o.dex, std::numeric_limits<float>::max());
  // The other component must stay 0 while this one saturates, so the overflow may not turn the
  // quotient into a NaN.
  EXPECT_EQ(o.dey, 0.0f);
  EXPECT_EQ(o.rgb[0], 1.0f);
  // squares of the value and the gradient beyond the double range
  const outputs p = output_of(1e200, 0, 1e195, 0, 0, 1e195, 7, 2);
  EXPECT_EQ(p.n0, 7u + 1024u);
  // The square 1e400 handed in by output_of is already infinite as a double, yet the estimate
  // 1e200 * ln(1e200) / 1e195, about 4.6e7, is an ordinary number and must come out right.
  EXPECT_NEAR(p.dex, 1e5 * std::log(1e200), 1e-3 * 1e5 * std::log(1e200));
  EXPECT_EQ(p.nf, 0.0f);
  // a floatexp gradient below the double range
  complex<dual<4, floatexp>> Zz;
  Zz.x = dual<4, floatexp>(floatexp(1000.0));
  Zz.y = dual<4, floatexp>(floatexp(0.0));
  Zz.x.dx[0] = floatexp(1.0, -1200);
  Zz.y.dx[1] = floatexp(1.0, -1200);
  outputs q;
  tile data;
  data.width = 1; data.height = 1;
  data.RGB = q.rgb; data.N0 = &q.n0; data.N1 = &q.n1;
  data.NF = &q.nf; data.T = &q.t; data.DEX = &q.dex; data.DEY = &q.dey;
  pixel_output<floatexp>(Zz, floatexp(1e6), 9, 2, floatexp(390625.0), 100, &data, 0);
  EXPECT_EQ(q.n0, 9u + 1024u);
  EXPECT_EQ(q.dex, std::numeric_limits<float>::max());
  EXPECT_EQ(q.rgb[0], 1.0f);
}

// a value whose float square reaches the radius while its exact square stays
// just below it escaped on this step: its fraction is not taken one step back
TEST(Output, RoundedEscapeKeepsItsFraction)
{
  // Searches for two neighbouring floats near 25 / sqrt(2) = 17.67767 whose squares add up to 625
  // or more in float but to less in exact arithmetic.
  const float ER2 = 625.0f;
  float x = 0, y = 0;
  bool found = false;
  for (float a = 17.67767f; ! found && a < 17.6777f; a = std::nextafter(a, 18.0f))
    for (float b = std::nextafter(a, 0.0f); ! found && b < std::nextafter(a, 18.0f); b = std::nextafter(b, 18.0f))
    {
      const float f = a * a + b * b;
      // The square of a 24-bit float fits the 53 bits of a double, as does the sum of two squares
      // this close in size, so d is exact and shows what the rounding in f has hidden.
      const double d = double(a) * a + double(b) * b;
      if (f >= ER2 && d < ER2) { x = a; y = b; found = true; }
    }
  // Without a pair the checks below would run on a value of 0 and say nothing about rounding.
  ASSERT_TRUE(found);
  complex<dual<4, float>> Zz;
  Zz.x = dual<4, float>(x);
  Zz.y = dual<4, float>(y);
  Zz.x.dx[0] = 1; Zz.y.dx[1] = 1;
  outputs o;
  tile data;
  data.width = 1; data.height = 1;
  data.RGB = o.rgb; data.N0 = &o.n0; data.N1 = &o.n1;
  data.NF = &o.nf; data.T = &o.t; data.DEX = &o.dex; data.DEY = &o.dey;
  // The norm is passed as the rounded float square, the value on which the escape test of a float
  // loop would have decided.
  pixel_output<float>(Zz, x * x + y * y, 9, 2, ER2, 100, &data, 0);
  EXPECT_EQ(o.n0, 9u + 1024u);
  // |Z|^2 at the radius: the fraction is 1, not 0
  EXPECT_GT(o.nf, 0.99f);
}

TEST(Output, LargeCountsSplitIntoTwoWords)
{
  // The count 3 * 2^32 + 5 has the low word 5 and the high word 3. The limit is raised to 2^40
  // because a count at or above the limit would be stored as not escaped.
  const outputs o = output_of(1000, 0, 1, 0, 0, 1, (count_t(3) << 32) + 5, 2, 625, count_t(1) << 40);
  EXPECT_EQ(o.n0, 5u + 1024u);
  EXPECT_EQ(o.n1, 3u);
  // an escaped value at n >= the limit keeps its colour but counts as not escaped
  const outputs p = output_of(1000, 0, 1, 0, 0, 1, 1, 2, 625, 1);
  EXPECT_EQ(p.n0, 0xFFFFFFFFu);
  EXPECT_EQ(p.n1, 0xFFFFFFFFu);
  EXPECT_GT(p.rgb[0], 0.0f);
  EXPECT_NE(p.dex, 0.0f);
}

// The formula has powers 3 and 5, but a pixel that escapes at n = 1 has not been through any phase
// yet. Its smooth fraction must use degree 2 and not the power of the first phase.
TEST(Render, EscapeBeforeAnySingleStepUsesDegreeTwo)
{
  view_spec v;
  v.name = "cubic wide";
  v.re = "0"; v.im = "0"; v.zoom = "0.25";
  v.width = 16; v.height = 16; v.iterations = 100;
  v.formula = { formula_phase(3), formula_phase(5) };
  param par = make_param(v);
  par.p.bailout.escape_radius = 4;
  ASSERT_TRUE(prepare_stores(nt_double, par));
  const image_out got = render_image(nt_double, par);
  int64_t checked = 0;
  for (std::size_t k = 0; k < got.N.size(); ++k)
  {
    // Keeps the pixels that escaped with their starting value; those that took a step use the
    // degree of a phase.
    if (got.N[k] != uint64_t(1 + Nbias)) continue;
    mpfr::mpreal cx, cy;
    naive::sample_point(par, coord_t(k % 16), coord_t(k / 16), 0, cx, cy);
    const double z2 = (cx * cx + cy * cy).toDouble();
    // For |c|^2 = 64 the ratio ln 64 / ln 16 is 1.5 and the fraction 1 - log2(1.5), about 0.415.
    // Degree 3 would give about 0.631, far outside the tolerance.
    const double nf = std::min(1.0, std::max(0.0, 1 - std::log(std::log(z2) / std::log(16.0)) / std::log(2.0)));
    EXPECT_NEAR(got.NF[k], nf, 1e-5) << k;
    ++checked;
  }
  EXPECT_GT(checked, 100);
}

// Single-phase formulas of power 2, 3 and 4, with and without folds, get
// loops of their own. A formula of the same phase twice goes through the
// loop for any formula and must give every output bit for bit the same, as
// must the step counts.
TEST(Render, FixedPhaseLoopsMatchGenericLoop)
{
  struct fixed_case
  {
    const char *name;
    phybrid1 h;
    const char *re, *im, *zoom;
    std::vector<number_type> types;
  };
  const std::vector<number_type> all = { nt_float, nt_double, nt_longdouble, nt_floatexp, nt_softfloat };
  const std::vector<number_type> deep = { nt_double, nt_longdouble, nt_floatexp, nt_softfloat };
  const std::vector<number_type> wide = { nt_longdouble, nt_floatexp, nt_softfloat };
  // Each entry uses the widest list of types that its zoom allows: float drops out at 1e20 and
  // above, double also at 1e300 and above.
  const fixed_case cases[] = {
    { "quadratic", formula_phase(2), "-0.75", "0.1", "1", all },
    { "quadratic deep", formula_phase(2), "0", "1", "1e25", deep },
    { "quadratic beyond double", formula_phase(2), "0", "1", "1e320", wide },
    { "burning ship", formula_phase(2, true, true), "-1.861", "-0.002", "1e4", all },
    { "burning ship deep", formula_phase(2, true, true), "-1.7443359375", "-0.0171875", "1e20", deep },
    { "negated imaginary", formula_phase(2, false, false, false, true), "-0.3", "0.6", "3", all },
    { "fold x only", formula_phase(2, true, false, true, false), "-0.2", "0.5", "2", all },
    { "cubic", formula_phase(3), "-0.2", "0.3", "1.5", all },
    { "cubic deep", formula_phase(3), "0.3850001794597505", "0", "1e22", deep },
    { "cubic folded", formula_phase(3, true, false, false, true), "-0.3", "0.2", "1", all },
    { "quartic", formula_phase(4), "0.1", "0.6", "2", all },
    { "quartic deep", formula_phase(4), "0.4725703937105774", "0", "1e300", wide },
    { "quartic folded", formula_phase(4, true, true, true, false), "-0.5", "0.1", "1.5", all },
  };
  for (const fixed_case &c : cases)
    for (number_type nt : c.types)
    {
      // Adds the case and the type to every failure message in this pass, since the checks below
      // carry none of their own.
      SCOPED_TRACE(std::string(c.name) + " in " + nt_string[nt]);
      view_spec v;
      v.name = c.name;
      v.re = c.re;
      v.im = c.im;
      v.zoom = c.zoom;
      v.width = 20;
      v.height = 16;
      v.iterations = 2048;
      v.formula = { c.h };
      const param one = make_param(v);
      ASSERT_TRUE(prepare_stores(nt, one));
      const image_out a = render_image(nt, one, 8, 8);
      v.formula = { c.h, c.h };
      const param two = make_param(v);
      // The second param has two phases and needs two orbits and tables, so the stores left by the
      // first render cannot be used again.
      ASSERT_TRUE(prepare_stores(nt, two));
      const image_out b = render_image(nt, two, 8, 8);
      ASSERT_TRUE(a.ok && b.ok);
      EXPECT_EQ(a.N, b.N);
      // Compares the bytes and not the values: 0 and -0 count as different, and equal NaN patterns
      // as the same, unlike with the == of float.
      const auto same_bits = [](const std::vector<float> &x, const std::vector<float> &y)
      { return x.size() == y.size() && std::memcmp(x.data(), y.data(), x.size() * sizeof(float)) == 0; };
      EXPECT_TRUE(same_bits(a.RGB, b.RGB));
      EXPECT_TRUE(same_bits(a.NF, b.NF));
      EXPECT_TRUE(same_bits(a.T, b.T));
      EXPECT_TRUE(same_bits(a.DEX, b.DEX));
      EXPECT_TRUE(same_bits(a.DEY, b.DEY));
      EXPECT_EQ(a.stats.iterations, b.stats.iterations);
      // Equal step counts show that both loops took the same path through the tables, not merely
      // that they arrived at the same values.
      EXPECT_EQ(a.stats.bla_steps, b.stats.bla_steps);
      EXPECT_EQ(a.stats.single_steps, b.stats.single_steps);
      EXPECT_EQ(a.stats.rebases, b.stats.rebases);
      // the view must exercise both kinds of step
      EXPECT_GT(a.stats.single_steps, 0);
    }
}

// ---------------------------------------------------------------------------
// extreme views: far from the set at depth, high powers, tiny zooms

namespace
{

// One view of a single phase of the given power, with the types that can represent it. The
// threshold is 1 where a view should have no pixel sensitive to rounding.
struct extreme_case
{
  const char *name;
  const char *re, *im, *zoom;
  int power;
  std::vector<number_type> types;
  double min_same_count; // fraction of identical stored iteration values
};

// the stored distance estimate the naive one should give
double saturated(double de)
{
  // Finite estimates are stored clamped to the float range, so the reference value gets the same
  // clamp before the comparison: 1e203 becomes about 3.4e38.
  const double m = std::numeric_limits<float>::max();
  return std::max(-m, std::min(m, de));
}

} // namespace

TEST(Render, ExtremeViewsMatchNaive)
{
  const std::vector<number_type> all = { nt_float, nt_double, nt_longdouble, nt_floatexp, nt_softfloat };
  // float cannot hold the pixel spacing of the deep views (never chosen there)
  const std::vector<number_type> deep = { nt_double, nt_longdouble, nt_floatexp, nt_softfloat };
  // The zooms sit where squares leave the range of double. At 1e169 the pixel spacing is about
  // 2.5e-170, and its square lies below the smallest double, 4.9e-324; at 1e-300 the spacing is
  // about 2.5e299, and its square overflows.
  const extreme_case cases[] = {
    { "outside at 1e169", "0.3", "0", "1e169", 2, deep, 1 },
    { "outside at 1e170", "0.3", "0", "1e170", 2, deep, 1 },
    { "outside at 1e200", "0.3", "0", "1e200", 2, deep, 1 },
    { "left of the set at 1e180", "-2.1", "0", "1e180", 2, deep, 1 },
    { "near the cusp at 1e190", "0.26", "0.001", "1e190", 2, deep, 1 },
    { "power 8", "-0.2", "0.1", "1", 8, all, 0.95 },
    { "power 16", "-0.2", "0.1", "1", 16, all, 0.95 },
    { "power 24", "-0.2", "0.1", "1", 24, all, 0.95 },
    { "power 64", "-0.2", "0.1", "1", 64, all, 0.95 },
    { "reference escaping at once", "-1.75", "0", "1", 24, all, 0.95 },
    // references whose orbits end after entry 0
    { "outside at 1e5", "1e5", "0", "1", 2, all, 1 },
    { "outside at 1e5, power 5", "-3e4", "1e5", "1", 5, all, 1 },
    { "outside at 1e400", "1e400", "0", "1", 2, { nt_longdouble, nt_floatexp, nt_softfloat }, 1 },
    { "zoom 1e-80", "0", "0", "1e-80", 2, deep, 1 },
    { "zoom 1e-300", "0", "0", "1e-300", 2, deep, 1 },
    { "zoom 1e-1000", "0", "0", "1e-1000", 2, { nt_floatexp, nt_softfloat }, 1 },
  };
  for (const extreme_case &c : cases)
  {
    view_spec v;
    v.name = c.name;
    v.re = c.re; v.im = c.im; v.zoom = c.zoom;
    v.width = 16; v.height = 16; v.iterations = 256;
    v.formula = { formula_phase(c.power) };
    const param par = make_param(v);
    const std::vector<naive::pixel> want = naive::render(par, 0);
    for (number_type nt : c.types)
    {
      ASSERT_TRUE(prepare_stores(nt, par)) << c.name << " " << nt_string[nt];
      const image_out got = render_image(nt, par);
      ASSERT_TRUE(got.ok);
      const naive::agreement a = naive::compare(want, got.N, v.iterations);
      int64_t close = 0, escaped = 0;
      for (std::size_t k = 0; k < want.size(); ++k)
      {
        // Checked for all pixels, escaped or not: an estimate too large for a float must saturate
        // and not become infinite or NaN.
        EXPECT_TRUE(std::isfinite(got.DEX[k]) && std::isfinite(got.DEY[k])) << c.name << " " << nt_string[nt] << " " << k;
        if (! want[k].escaped || got.N[k] != naive::biased_count(want[k], v.iterations)) continue;
        ++escaped;
        const double wx = saturated(want[k].dex), wy = saturated(want[k].dey);
        // The inputs are at most about 3.4e38 in size, so the lengths are far from overflowing in
        // double even where both components are saturated.
        close += std::hypot(got.DEX[k] - wx, got.DEY[k] - wy) <= 1e-3 * std::hypot(wx, wy);
      }
      std::printf("  %-28s %-12s same count %.4f  same verdict %.4f  de within 0.1%% %lld of %lld\n", c.name,
                  nt_string[nt], a.count_fraction(), a.verdict_fraction(), (long long) close, (long long) escaped);
      EXPECT_GE(a.count_fraction(), c.min_same_count) << c.name << " " << nt_string[nt];
      // The verdict has to match for every pixel, even in the views where a few counts may differ.
      EXPECT_EQ(a.verdict_fraction(), 1.0) << c.name << " " << nt_string[nt];
      EXPECT_GE(close, escaped * 95 / 100) << c.name << " " << nt_string[nt];
    }
  }
}
