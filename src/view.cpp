/*
 * Works out the rendered size, pixel spacing, distance from the reference and tile layout of a
 * parameter record. The spacings, precisions and tiles all start from rendered_size, so a refused
 * subsampling reaches them as a size of 0 by 0. Each precision function pairs with the spacing
 * function of the same suffix, because the two paths round differently and must not be mixed.
 */
#include "view.h"

#include <cmath>

#include "tile.h"

view_size rendered_size(const param &par)
{
  view_size s;
  const int sub = par.p.image.subsampling;
  if (sub < 1)
  {
    return s;
  }
  s.width = par.p.image.width / sub;
  s.height = par.p.image.height / sub;
  s.ok = true;
  return s;
}

floatexp pixel_spacing(const param &par)
{
  return floatexp(4) / par.zoom / floatexp(double(rendered_size(par).height));
}

floatexp pixel_spacing_bla(const param &par)
{
  // floatexp from an integer goes through float
  return (floatexp(4) / par.zoom) / floatexp(rendered_size(par).height);
}

floatexp pixel_spacing_lookup(const param &par)
{
  return floatexp(4) / (par.zoom * floatexp(double(rendered_size(par).height)));
}

complex<mpreal> pixel_offset(const param &par)
{
  // Subtracts at full precision and leaves rounding to the callers: a centre and reference that
  // agree in their first 24 bits could give 0 if each became a floatexp first.
  return complex<mpreal>(par.center.x - par.reference.x, par.center.y - par.reference.y);
}

floatexp pixel_precision_bla(const param &par)
{
  const view_size s = rendered_size(par);
  const floatexp W(s.width);
  const floatexp H(s.height);
  const floatexp k = pixel_spacing_bla(par);
  const complex<mpreal> o = pixel_offset(par);
  const floatexp hx = abs(floatexp(o.x) / k);
  const floatexp hy = abs(floatexp(o.y) / k);
  floatexp h = sqrt(sqr(W) + sqr(H));
  if (h < hx) h = hx;
  if (h < hy) h = hy;
  return h;
}

floatexp pixel_precision_lookup(const param &par)
{
  const view_size s = rendered_size(par);
  const floatexp spacing = pixel_spacing_lookup(par);
  const complex<mpreal> o = pixel_offset(par);
  const floatexp ox = abs(floatexp(o.x)) / spacing;
  const floatexp oy = abs(floatexp(o.y)) / spacing;
  floatexp precision = floatexp(std::hypot(double(s.width), double(s.height)));
  if (precision < ox) precision = ox;
  if (precision < oy) precision = oy;
  return precision;
}

tile_grid view_tiles(const param &par)
{
  const view_size s = rendered_size(par);
  tile_grid g;
  g.tile_width = par.p.opencl.tile_width;
  g.tile_height = par.p.opencl.tile_height;
  g.array_width = tile_extent(g.tile_width, s.width);
  g.array_height = tile_extent(g.tile_height, s.height);
  if (g.tile_width > 0 && g.tile_height > 0)
  {
    // Rounds up, so a partly filled tile at the edge counts: width 1000 with tiles of 300 gives
    // 1299 / 300 = 4.
    g.across = (s.width + g.tile_width - 1) / g.tile_width;
    g.down = (s.height + g.tile_height - 1) / g.tile_height;
  }
  g.count = g.across * g.down * coord_t(par.p.image.subframes);
  return g;
}
