// The rendered view: the quantities that the render driver, the BLA step,
// the pixel renderers, the OpenCL configuration and the batch renderer
// derive from a parameter record, each derived here once.
#pragma once

#include "types.h"
#include "complex.h"
#include "matrix.h"
#include "param.h"

// The image as rendered: image.width and image.height divided by
// image.subsampling (integer quotients). A subsampling below 1 is refused:
// ok is false and the size 0 by 0.
struct view_size
{
  coord_t width = 0;
  coord_t height = 0;
  bool ok = false;
};
view_size rendered_size(const param &par);

// The distance between neighbouring pixels in the plane, 4 / zoom / h with
// h the rendered height, in the three forms whose last bits the results
// depend on: the pixel renderers' (4 / zoom) / h; the BLA step's, the same
// with h converted through float (exact below 2^24); the wisdom lookup's
// 4 / (zoom h).
floatexp pixel_spacing(const param &par);
floatexp pixel_spacing_bla(const param &par);
floatexp pixel_spacing_lookup(const param &par);

// centre minus reference, each component at the larger of the two precisions
complex<mpreal> pixel_offset(const param &par);

// How far from the reference a pixel can lie, in pixels: the largest of
// the offset's components over the spacing and the rendered image's
// diagonal. The BLA step's form takes its spacing, |offset / spacing| and
// the diagonal in floatexp from the float-converted size; the wisdom
// lookup's takes its spacing, |offset| / spacing and std::hypot in double.
floatexp pixel_precision_bla(const param &par);
floatexp pixel_precision_lookup(const param &par);

// the view's rotation and stretch in number type T
template <typename T> mat2<T> view_transform(const param &par)
{
  const mat2<double> &K = par.transform;
  return mat2<T>(T(K.x[0][0]), T(K.x[0][1]), T(K.x[1][0]), T(K.x[1][1]));
}

// The tiles of one render: the configured tile size, the size a device
// sizes its tile arrays for (a tile larger than the image covers the image
// alone), tiles across and down and the count over every subframe. Without
// a positive tile size there are no tiles.
struct tile_grid
{
  coord_t tile_width = 0;
  coord_t tile_height = 0;
  coord_t array_width = 0;
  coord_t array_height = 0;
  coord_t across = 0;
  coord_t down = 0;
  coord_t count = 0;
};
tile_grid view_tiles(const param &par);
