// The rendered view derived from a parameter record: size, tile grid and
// the refusal of a subsampling below 1.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "param.h"
#include "view.h"

namespace
{

// One row of the table below. The fields up to tile_height are inputs copied into a parameter
// record; ok, w and h are expected from rendered_size, and the rest from view_tiles.
struct grid_case
{
  const char *name;
  int width, height, subsampling, subframes, tile_width, tile_height;
  bool ok;
  coord_t w, h, array_width, array_height, across, down, count;
};

} // namespace

TEST(view, size_and_tile_grid)
{
  // Image sizes round down and tile counts round up: 1025 by 577 at subsampling 2 gives 512 by
  // 288, and 64 pixel tiles then need 8 across and 5 down. The count is across times down times
  // subframes, so 2 * 2 * -2 gives -8. A size of 0 by 0 can still be ok; only a subsampling below
  // 1 clears the flag.
  const std::vector<grid_case> cases = {
    { "exact fit", 256, 128, 1, 1, 128, 64, true, 256, 128, 128, 64, 2, 2, 4 },
    { "edge tiles", 300, 200, 1, 1, 128, 128, true, 300, 200, 128, 128, 3, 2, 6 },
    { "subframes multiply", 100, 100, 1, 3, 128, 128, true, 100, 100, 100, 100, 1, 1, 3 },
    { "subsampled, quotients rounded down", 1025, 577, 2, 1, 64, 64, true, 512, 288, 64, 64, 8, 5, 40 },
    { "endless subframes", 64, 64, 1, 0, 32, 32, true, 64, 64, 32, 32, 2, 2, 0 },
    { "negative subframes", 64, 64, 1, -2, 32, 32, true, 64, 64, 32, 32, 2, 2, -8 },
    { "image below one pixel", 3, 3, 4, 1, 16, 16, true, 0, 0, 1, 1, 0, 0, 0 },
    { "no tile size", 64, 64, 1, 1, 0, 16, true, 64, 64, 0, 16, 0, 0, 0 },
    { "subsampling 0 refused", 64, 64, 0, 1, 16, 16, false, 0, 0, 1, 1, 0, 0, 0 },
    { "negative subsampling refused", 64, 64, -1, 1, 16, 16, false, 0, 0, 1, 1, 0, 0, 0 },
  };
  for (const grid_case &c : cases)
  {
    param par;
    par.p.image.width = c.width;
    par.p.image.height = c.height;
    par.p.image.subsampling = c.subsampling;
    par.p.image.subframes = c.subframes;
    par.p.opencl.tile_width = c.tile_width;
    par.p.opencl.tile_height = c.tile_height;
    const view_size s = rendered_size(par);
    EXPECT_EQ(s.ok, c.ok) << c.name;
    EXPECT_EQ(s.width, c.w) << c.name;
    EXPECT_EQ(s.height, c.h) << c.name;
    const tile_grid g = view_tiles(par);
    EXPECT_EQ(g.tile_width, c.tile_width) << c.name;
    EXPECT_EQ(g.tile_height, c.tile_height) << c.name;
    EXPECT_EQ(g.array_width, c.array_width) << c.name;
    EXPECT_EQ(g.array_height, c.array_height) << c.name;
    EXPECT_EQ(g.across, c.across) << c.name;
    EXPECT_EQ(g.down, c.down) << c.name;
    EXPECT_EQ(g.count, c.count) << c.name;
  }
}

// the two spacing forms agree to rounding, and the lookup's exponents are
// those of 4 / 576 and of the diagonal of 1024 by 576 at zoom 1
TEST(view, spacing_and_precision)
{
  param par;
  par.p.image.width = 1024;
  par.p.image.height = 576;
  par.p.image.subsampling = 1;
  par.zoom = floatexp(1);
  // With no offset between reference and center, the precision checked first depends on the
  // diagonal alone.
  par.reference = par.center;
  const double want = 4.0 / 576.0;
  for (const floatexp &s : { pixel_spacing(par), pixel_spacing_bla(par), pixel_spacing_lookup(par) })
  {
    EXPECT_NEAR(double(s), want, want * 1e-6);
    // The exponent goes with a mantissa from 0.5 up to 1: 4 / 576 is about 0.889 * 2^-7, and
    // likewise the diagonal is about 0.574 * 2^11.
    EXPECT_EQ(s.exp, -7);
  }
  const double diagonal = 1174.8838240;
  for (const floatexp &p : { pixel_precision_bla(par), pixel_precision_lookup(par) })
  {
    EXPECT_NEAR(double(p), diagonal, 1e-3);
    EXPECT_EQ(p.exp, 11);
  }
  // an offset of 10000 pixels to the right outweighs the diagonal
  par.reference.x = par.center.x - mpreal(10000.0 * 4.0 / 576.0, 53);
  for (const floatexp &p : { pixel_precision_bla(par), pixel_precision_lookup(par) })
  {
    // The larger of the two lengths is expected, not their sum, which would be about 11175.
    EXPECT_NEAR(double(p), 10000.0, 1e-2);
  }
}
