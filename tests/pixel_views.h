// Views and tile buffers shared by the renderer's tests and its benchmark.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include <mpreal.h>

#include "engine.h"
#include "param.h"
#include "pixel.h"
#include "render.h"

struct view_spec
{
  const char *name;
  const char *re, *im, *zoom;
  const char *ref_re = nullptr, *ref_im = nullptr; // reference point, default the centre
  int width = 24, height = 24;
  count_t iterations = 1024;
  std::vector<phybrid1> formula = std::vector<phybrid1>(1);
  double rotate = 0, stretch_angle = 0, stretch_amount = 0;
  bool reflect = false, expmap = false;
};

inline param make_param(const view_spec &v)
{
  param par;
  par.p.formula.per = v.formula;
  par.p.image.width = v.width;
  par.p.image.height = v.height;
  par.p.location.real = v.re;
  par.p.location.imag = v.im;
  par.p.location.zoom = v.zoom;
  par.p.reference.real = v.ref_re ? v.ref_re : v.re;
  par.p.reference.imag = v.ref_im ? v.ref_im : v.im;
  par.p.bailout.iterations = v.iterations;
  par.p.bailout.maximum_reference_iterations = v.iterations;
  par.p.bailout.maximum_perturb_iterations = v.iterations;
  par.p.transform.rotate = v.rotate;
  par.p.transform.stretch_angle = v.stretch_angle;
  par.p.transform.stretch_amount = v.stretch_amount;
  par.p.transform.reflect = v.reflect;
  par.p.transform.exponential_map = v.expmap;
  unstring_locs(par);
  restring_vals(par); // the transform matrix from the transform group
  return par;
}

// reference orbits and BLA tables of par in the stores of nt, made current
inline bool prepare_stores(number_type nt, const param &par)
{
  std::vector<std::atomic<progress_t>> progress(2 * par.p.formula.per.size() + 2);
  std::atomic<bool> running{true};
  const bool ref = calculate_reference(nt, par, progress.data(), &running);
  if (ref) nt_ref = nt;
  const bool bla = calculate_bla(nt, par, progress.data() + par.p.formula.per.size(), &running);
  nt_bla = nt;
  return ref && bla;
}

// every pixel output array of a tw x th tile, and the tile record over them
struct tile_buffers
{
  std::vector<float> RGB, NF, T, DEX, DEY;
  std::vector<uint32_t> N0, N1;
  tile data;

  tile_buffers(coord_t tw, coord_t th, float value = 0, uint32_t count = 0)
    : RGB(3 * std::size_t(tw * th), value), NF(std::size_t(tw * th), value), T(std::size_t(tw * th), value),
      DEX(std::size_t(tw * th), value), DEY(std::size_t(tw * th), value), N0(std::size_t(tw * th), count),
      N1(std::size_t(tw * th), count)
  {
    data.width = tw;
    data.height = th;
    data.RGB = RGB.data();
    data.N0 = N0.data();
    data.N1 = N1.data();
    data.NF = NF.data();
    data.T = T.data();
    data.DEX = DEX.data();
    data.DEY = DEY.data();
  }
  tile_buffers(const tile_buffers &) = delete;
  tile_buffers &operator=(const tile_buffers &) = delete;

  // the stored iteration count of element k
  uint64_t count(std::size_t k) const { return (uint64_t(N1[k]) << 32) | N0[k]; }
};

// Newton's method for a nucleus of period p of the quadratic formula
inline bool newton_nucleus(mpfr::mpreal &cx, mpfr::mpreal &cy, int p)
{
  const mpfr_prec_t prec = cx.get_prec();
  for (int s = 0; s < 200; ++s)
  {
    mpfr::mpreal zx(0, prec), zy(0, prec), dx(0, prec), dy(0, prec);
    for (int n = 0; n < p; ++n)
    {
      const mpfr::mpreal ndx = 2 * (zx * dx - zy * dy) + 1, ndy = 2 * (zx * dy + zy * dx);
      const mpfr::mpreal nzx = zx * zx - zy * zy + cx, nzy = 2 * zx * zy + cy;
      dx = ndx; dy = ndy; zx = nzx; zy = nzy;
      if (zx * zx + zy * zy > 1e10) return false;
    }
    const mpfr::mpreal d2 = dx * dx + dy * dy;
    const mpfr::mpreal ex = (zx * dx + zy * dy) / d2, ey = (zy * dx - zx * dy) / d2;
    cx = cx - ex;
    cy = cy - ey;
    if (mpfr::abs(ex) + mpfr::abs(ey) < mpfr::ldexp(mpfr::mpreal(1, prec), 8 - int(prec))) return true;
  }
  return false;
}

// size estimate of the minibrot of period p at nucleus c
inline mpfr::mpreal nucleus_size(const mpfr::mpreal &cx, const mpfr::mpreal &cy, int p)
{
  const mpfr_prec_t prec = cx.get_prec();
  mpfr::mpreal zx(0, prec), zy(0, prec), lx(1, prec), ly(0, prec), bx(1, prec), by(0, prec);
  for (int n = 1; n < p; ++n)
  {
    const mpfr::mpreal nzx = zx * zx - zy * zy + cx, nzy = 2 * zx * zy + cy;
    zx = nzx; zy = nzy;
    const mpfr::mpreal nlx = 2 * (zx * lx - zy * ly), nly = 2 * (zx * ly + zy * lx);
    lx = nlx; ly = nly;
    const mpfr::mpreal l2 = lx * lx + ly * ly;
    bx = bx + lx / l2;
    by = by - ly / l2;
  }
  return 1 / (mpfr::sqrt(bx * bx + by * by) * (lx * lx + ly * ly));
}

// A minibrot within about e of the point i (where Misiurewicz dynamics make
// minibrots of size about e^2): its nucleus and a zoom showing it whole.
struct minibrot
{
  int period = 0;
  std::string re, im, zoom;
};

inline minibrot find_minibrot(double e, mpfr_prec_t prec)
{
  minibrot m;
  // candidate periods: iterations at which |z| reaches a new minimum
  std::vector<int> periods;
  {
    const mpfr::mpreal cx(e, prec), cy = 1 + mpfr::mpreal(e, prec);
    mpfr::mpreal zx(0, prec), zy(0, prec), best(1e100, prec);
    for (int n = 1; n < 100000; ++n)
    {
      const mpfr::mpreal nzx = zx * zx - zy * zy + cx, nzy = 2 * zx * zy + cy;
      zx = nzx; zy = nzy;
      const mpfr::mpreal r = zx * zx + zy * zy;
      if (r > 4) break;
      if (r < best) { best = r; periods.push_back(n); }
    }
  }
  for (int p = 2; p < 200; ++p) periods.insert(periods.begin(), p);
  for (int q = int(periods.size()) - 1; q >= 0; --q)
  {
    mpfr::mpreal cx(e, prec), cy = 1 + mpfr::mpreal(e, prec);
    if (! newton_nucleus(cx, cy, periods[q])) continue;
    if (mpfr::sqrt(cx * cx + (cy - 1) * (cy - 1)) > 3 * e) continue;
    const int digits = int(prec * 0.30103) + 5;
    m.period = periods[q];
    m.re = cx.toString(digits);
    m.im = cy.toString(digits);
    m.zoom = (mpfr::mpreal(1, prec) / nucleus_size(cx, cy, m.period)).toString(12);
    break;
  }
  return m;
}
