// Naive reference renderer for tests.
//
// Iterates each pixel's own parameter c in plain MPFR arithmetic: no
// perturbation, no bilinear approximation, no interior test.  It samples the
// same jittered points as the real renderer (same jitter, same plane mapping,
// same view transform, exponential map included), so that iteration counts
// and escape verdicts can be compared pixel by pixel.
//
// Usage:
//   std::vector<naive::pixel> ref =
//     naive::render(par, x0, y0, x1, y1, subframe);   // row-major, (x1-x0) wide
//   uint64_t stored = naive::biased_count(ref[k], par.p.bailout.iterations);
//   // compare with (uint64_t(N1[k]) << 32) | N0[k] of a rendered tile
//
// `subframe` is the seeded subframe that the renderer receives (the tile
// counter's subframe plus render.prng_seed); `frame` in the options is the
// renderer's frame argument (0 in renders).
//
// Semantics of a pixel, with ER2 = escape_radius^2 and N = bailout.iterations:
//   z_1 = f_0(0) + c, n = 1; while n < N and |z_n|^2 < ER2:
//   z_{n+1} = f_{n mod P}(z_n) + c.
// `escaped` is |z_n|^2 >= ER2 with n < N; otherwise n is reported as N.
// The Jacobian of z by c is iterated alongside (in low precision) to give
// the directional distance estimate in pixels, computed as
//   de = |z|^2 ln|z| / (z^T . dz/dpixel)   (a complex quotient),
// which is 0 for pixels that did not escape.
#pragma once

#include <mpfr.h>
#include <mpreal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "param.h"
#include "pixel.h"

namespace naive
{

struct pixel
{
  int64_t n = 0;        // iteration count at the end; N when not escaped
  bool escaped = false; // reached the escape radius before the iteration limit
  double zx = 0, zy = 0;   // final z (converted to double)
  double dex = 0, dey = 0; // directional distance estimate in pixels
};

struct options
{
  int64_t frame = 0;           // frame argument of the renderer
  int threads = 0;             // 0: all hardware threads
  mpfr_prec_t extra_bits = 64; // bits of working precision beyond the view's
};

// The stored 64-bit iteration value that the renderer's N1:N0 should hold.
inline uint64_t biased_count(const pixel &p, int64_t iterations)
{
  if (! p.escaped || p.n >= iterations) return ~uint64_t(0);
  return uint64_t(p.n + Nbias);
}

// Working precision for a view: enough for the pixel spacing below the
// largest coordinate, plus extra bits.
inline mpfr_prec_t working_precision(const param &par, mpfr_prec_t extra_bits)
{
  mpfr_prec_t p = std::max<mpfr_prec_t>(53, std::max(par.center.x.get_prec(), par.center.y.get_prec()));
  // the precision rule of the record (24 + log2(zoom * height)) bounds the need
  const mpfr::mpreal zoom = mpfr::ldexp(mpfr::mpreal(double(par.zoom.val), 64), par.zoom.exp);
  long e = 0;
  if (zoom > 0)
  {
    mpfr::mpreal t = zoom * std::max(1, par.p.image.height);
    e = mpfr_get_exp(t.mpfr_srcptr());
  }
  p = std::max<mpfr_prec_t>(p, 24 + std::max<long>(0, e));
  return p + extra_bits;
}

namespace detail
{

struct phase
{
  bool abs_x, abs_y, neg_x, neg_y;
  int power;
};

// Everything a pixel needs, computed once per view.
struct view
{
  int64_t width, height, iterations;
  double er2;
  bool expmap;
  mpfr_prec_t prec;
  mpfr::mpreal cx, cy;     // centre
  mpfr::mpreal ps;         // pixel spacing
  double K[2][2];
  std::vector<phase> per;

  view(const param &par, mpfr_prec_t extra)
  {
    width = par.p.image.width / par.p.image.subsampling;
    height = par.p.image.height / par.p.image.subsampling;
    iterations = par.p.bailout.iterations;
    er2 = par.p.bailout.escape_radius * par.p.bailout.escape_radius;
    expmap = par.p.transform.exponential_map;
    prec = working_precision(par, extra);
    cx.set_prec(prec);
    cy.set_prec(prec);
    mpfr_set(cx.mpfr_ptr(), par.center.x.mpfr_srcptr(), MPFR_RNDN);
    mpfr_set(cy.mpfr_ptr(), par.center.y.mpfr_srcptr(), MPFR_RNDN);
    const mpfr::mpreal zoom = mpfr::ldexp(mpfr::mpreal(double(par.zoom.val), 64), par.zoom.exp);
    ps = mpfr::mpreal(4, 64) / zoom / mpfr::mpreal(double(height), 64);
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        K[i][j] = par.transform.x[i][j];
    for (const auto &h : par.p.formula.per)
      per.push_back(phase{ h.abs_x, h.abs_y, h.neg_x, h.neg_y, h.power });
  }
};

// Plane position of the sample (in pixels before scaling) and its
// derivative by the pixel position.
inline void plane(const view &v, double u, double w, mpfr::mpreal &pu, mpfr::mpreal &pv, mpfr::mpreal D[2][2])
{
  const mpfr_prec_t lp = 96;
  if (! v.expmap)
  {
    pu = mpfr::mpreal(u, lp) - mpfr::mpreal(double(v.width), lp) / 2;
    pv = mpfr::mpreal(w, lp) - mpfr::mpreal(double(v.height), lp) / 2;
    D[0][0] = mpfr::mpreal(1, lp); D[0][1] = mpfr::mpreal(0, lp);
    D[1][0] = mpfr::mpreal(0, lp); D[1][1] = mpfr::mpreal(1, lp);
  }
  else
  {
    const mpfr::mpreal W(double(v.width), lp), H(double(v.height), lp);
    const mpfr::mpreal R = mpfr::sqrt(W * W + H * H) / 2;
    const mpfr::mpreal kr = -mpfr::const_log2(lp) / H;
    const mpfr::mpreal kt = 2 * mpfr::const_pi(lp) / W;
    const mpfr::mpreal r = mpfr::exp(kr * mpfr::mpreal(w, lp));
    const mpfr::mpreal t = kt * mpfr::mpreal(u, lp);
    const mpfr::mpreal co = mpfr::cos(t), si = mpfr::sin(t);
    pu = R * r * co;
    pv = R * r * si;
    D[0][0] = -R * r * si * kt; D[0][1] = R * r * co * kr;
    D[1][0] = R * r * co * kt;  D[1][1] = R * r * si * kr;
  }
}

// Renders one pixel.
inline pixel render_pixel(const view &v, int64_t i, int64_t j, int64_t subframe, int64_t frame)
{
  double di = 0, dj = 0;
  jitter(v.width, v.height, frame, i, j, subframe, di, dj);
  const double u = i + 0.5 + di, w = j + 0.5 + dj;
  mpfr::mpreal pu, pv, D[2][2];
  plane(v, u, w, pu, pv, D);
  const mpfr_prec_t prec = v.prec;
  // c = centre + K (pu ps, pv ps)
  mpfr::mpreal su = pu * v.ps, sv = pv * v.ps;
  const mpfr::mpreal Cx = v.cx + (mpfr::mpreal(v.K[0][0], 64) * su + mpfr::mpreal(v.K[0][1], 64) * sv);
  const mpfr::mpreal Cy = v.cy + (mpfr::mpreal(v.K[1][0], 64) * su + mpfr::mpreal(v.K[1][1], 64) * sv);
  // dc / dpixel = K D ps
  mpfr::mpreal Jc[2][2];
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b)
      Jc[a][b] = (mpfr::mpreal(v.K[a][0], 64) * D[0][b] + mpfr::mpreal(v.K[a][1], 64) * D[1][b]) * v.ps;

  // hot loop in raw MPFR
  mpfr_t zx, zy, wx, wy, rx, ry, t1, t2, n2, cx, cy;
  for (mpfr_ptr p : { zx, zy, wx, wy, rx, ry, t1, t2, n2, cx, cy })
    mpfr_init2(p, prec);
  mpfr_set(cx, Cx.mpfr_srcptr(), MPFR_RNDN);
  mpfr_set(cy, Cy.mpfr_srcptr(), MPFR_RNDN);
  // Jacobian of z by c, low precision (wide exponent range)
  const mpfr_prec_t jp = 64;
  mpfr_t J[2][2], Jn[2][2], dx, dy, ex, ey, s1, s2;
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b)
    {
      mpfr_init2(J[a][b], jp);
      mpfr_init2(Jn[a][b], jp);
      mpfr_set_ui(J[a][b], 0, MPFR_RNDN);
    }
  for (mpfr_ptr p : { dx, dy, ex, ey, s1, s2 })
    mpfr_init2(p, jp);

  const int64_t P = int64_t(v.per.size());
  mpfr_set_ui(zx, 0, MPFR_RNDN);
  mpfr_set_ui(zy, 0, MPFR_RNDN);
  auto step = [&](const phase &h, bool track)
  {
    // fold
    mpfr_set(wx, zx, MPFR_RNDN);
    mpfr_set(wy, zy, MPFR_RNDN);
    int sx = 1, sy = 1;
    if (h.abs_x && mpfr_sgn(wx) < 0) { mpfr_neg(wx, wx, MPFR_RNDN); sx = -sx; }
    if (h.abs_y && mpfr_sgn(wy) < 0) { mpfr_neg(wy, wy, MPFR_RNDN); sy = -sy; }
    if (h.neg_x) { mpfr_neg(wx, wx, MPFR_RNDN); sx = -sx; }
    if (h.neg_y) { mpfr_neg(wy, wy, MPFR_RNDN); sy = -sy; }
    if (track)
    {
      // derivative of w^p: p w^(p-1), in low precision
      mpfr_set_ui(dx, 1, MPFR_RNDN);
      mpfr_set_ui(dy, 0, MPFR_RNDN);
      for (int k = 1; k < h.power; ++k)
      {
        mpfr_mul(s1, dx, wx, MPFR_RNDN); mpfr_mul(s2, dy, wy, MPFR_RNDN);
        mpfr_sub(ex, s1, s2, MPFR_RNDN);
        mpfr_mul(s1, dx, wy, MPFR_RNDN); mpfr_mul(s2, dy, wx, MPFR_RNDN);
        mpfr_add(ey, s1, s2, MPFR_RNDN);
        mpfr_set(dx, ex, MPFR_RNDN); mpfr_set(dy, ey, MPFR_RNDN);
      }
      mpfr_mul_si(dx, dx, h.power, MPFR_RNDN);
      mpfr_mul_si(dy, dy, h.power, MPFR_RNDN);
      // Df = [[dx, -dy], [dy, dx]] diag(sx, sy); J := Df J + I
      for (int b = 0; b < 2; ++b)
      {
        // row 0: dx sx J0b - dy sy J1b ; row 1: dy sx J0b + dx sy J1b
        mpfr_mul(s1, dx, J[0][b], MPFR_RNDN); if (sx < 0) mpfr_neg(s1, s1, MPFR_RNDN);
        mpfr_mul(s2, dy, J[1][b], MPFR_RNDN); if (sy < 0) mpfr_neg(s2, s2, MPFR_RNDN);
        mpfr_sub(Jn[0][b], s1, s2, MPFR_RNDN);
        mpfr_mul(s1, dy, J[0][b], MPFR_RNDN); if (sx < 0) mpfr_neg(s1, s1, MPFR_RNDN);
        mpfr_mul(s2, dx, J[1][b], MPFR_RNDN); if (sy < 0) mpfr_neg(s2, s2, MPFR_RNDN);
        mpfr_add(Jn[1][b], s1, s2, MPFR_RNDN);
      }
      for (int a = 0; a < 2; ++a)
        for (int b = 0; b < 2; ++b)
          mpfr_set(J[a][b], Jn[a][b], MPFR_RNDN);
      mpfr_add_ui(J[0][0], J[0][0], 1, MPFR_RNDN);
      mpfr_add_ui(J[1][1], J[1][1], 1, MPFR_RNDN);
    }
    // power
    if (h.power <= 0)
    {
      mpfr_set_ui(rx, 1, MPFR_RNDN);
      mpfr_set_ui(ry, 0, MPFR_RNDN);
    }
    else
    {
      mpfr_set(rx, wx, MPFR_RNDN);
      mpfr_set(ry, wy, MPFR_RNDN);
      for (int k = 1; k < h.power; ++k)
      {
        mpfr_mul(t1, rx, wx, MPFR_RNDN); mpfr_mul(t2, ry, wy, MPFR_RNDN);
        mpfr_sub(n2, t1, t2, MPFR_RNDN);
        mpfr_mul(t1, rx, wy, MPFR_RNDN); mpfr_mul(t2, ry, wx, MPFR_RNDN);
        mpfr_add(ry, t1, t2, MPFR_RNDN);
        mpfr_set(rx, n2, MPFR_RNDN);
      }
    }
    mpfr_add(zx, rx, cx, MPFR_RNDN);
    mpfr_add(zy, ry, cy, MPFR_RNDN);
  };
  auto norm = [&]()
  {
    mpfr_sqr(t1, zx, MPFR_RNDN);
    mpfr_sqr(t2, zy, MPFR_RNDN);
    mpfr_add(n2, t1, t2, MPFR_RNDN);
    return mpfr_get_d(n2, MPFR_RNDN);
  };
  step(v.per[0], true);
  int64_t n = 1;
  double z2 = norm();
  while (n < v.iterations && z2 < v.er2)
  {
    step(v.per[n % P], true);
    ++n;
    z2 = norm();
  }
  pixel out;
  out.escaped = z2 >= v.er2 && n < v.iterations;
  out.n = out.escaped ? n : v.iterations;
  out.zx = mpfr_get_d(zx, MPFR_RNDN);
  out.zy = mpfr_get_d(zy, MPFR_RNDN);
  if (out.escaped)
  {
    // dz / dpixel = J Jc, then de = a conj(g) / |g|^2 with g = z^T (dz/dpixel)
    mpfr::mpreal Zx(0, jp), Zy(0, jp);
    mpfr_set(Zx.mpfr_ptr(), zx, MPFR_RNDN);
    mpfr_set(Zy.mpfr_ptr(), zy, MPFR_RNDN);
    mpfr::mpreal Jm[2][2], Jp[2][2];
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b)
      {
        Jm[a][b] = mpfr::mpreal(0, jp);
        mpfr_set(Jm[a][b].mpfr_ptr(), J[a][b], MPFR_RNDN);
      }
    for (int a = 0; a < 2; ++a)
      for (int b = 0; b < 2; ++b)
        Jp[a][b] = Jm[a][0] * Jc[0][b] + Jm[a][1] * Jc[1][b];
    const mpfr::mpreal gx = Zx * Jp[0][0] + Zy * Jp[1][0];
    const mpfr::mpreal gy = Zx * Jp[0][1] + Zy * Jp[1][1];
    const mpfr::mpreal zz = Zx * Zx + Zy * Zy;
    const mpfr::mpreal a = zz * mpfr::log(mpfr::sqrt(zz));
    const mpfr::mpreal g2 = gx * gx + gy * gy;
    out.dex = (a * gx / g2).toDouble();
    out.dey = (-a * gy / g2).toDouble();
  }
  for (mpfr_ptr p : { zx, zy, wx, wy, rx, ry, t1, t2, n2, cx, cy, dx, dy, ex, ey, s1, s2 })
    mpfr_clear(p);
  for (int a = 0; a < 2; ++a)
    for (int b = 0; b < 2; ++b)
    {
      mpfr_clear(J[a][b]);
      mpfr_clear(Jn[a][b]);
    }
  return out;
}

} // namespace detail

// Renders columns x0 to x1 - 1 and rows y0 to y1 - 1 of the (subsampled)
// image of par; the result is row-major with a stride of x1 - x0.
inline std::vector<pixel> render(const param &par, int64_t x0, int64_t y0, int64_t x1, int64_t y1, int64_t subframe, const options &opt = options())
{
  const detail::view v(par, opt.extra_bits);
  const int64_t w = std::max<int64_t>(0, x1 - x0), h = std::max<int64_t>(0, y1 - y0);
  std::vector<pixel> out(size_t(w * h));
  int threads = opt.threads > 0 ? opt.threads : int(std::thread::hardware_concurrency());
  if (threads < 1) threads = 1;
  std::atomic<int64_t> next{0};
  auto work = [&]()
  {
    for (int64_t k; (k = next.fetch_add(1)) < w * h; )
      out[size_t(k)] = detail::render_pixel(v, x0 + k % w, y0 + k / w, subframe, opt.frame);
    // MPFR keeps per-thread caches of constants
    mpfr_free_cache2(MPFR_FREE_LOCAL_CACHE);
  };
  std::vector<std::thread> pool;
  for (int t = 1; t < threads; ++t)
    pool.emplace_back(work);
  work();
  for (auto &t : pool)
    t.join();
  return out;
}

// The whole (subsampled) image.
inline std::vector<pixel> render(const param &par, int64_t subframe = 0, const options &opt = options())
{
  return render(par, 0, 0, par.p.image.width / par.p.image.subsampling, par.p.image.height / par.p.image.subsampling, subframe, opt);
}

// The parameter c of one sample point, at the working precision.
inline void sample_point(const param &par, int64_t i, int64_t j, int64_t subframe, mpfr::mpreal &cx, mpfr::mpreal &cy, int64_t frame = 0, mpfr_prec_t extra_bits = 64)
{
  const detail::view v(par, extra_bits);
  double di = 0, dj = 0;
  jitter(v.width, v.height, frame, i, j, subframe, di, dj);
  mpfr::mpreal pu, pv, D[2][2];
  detail::plane(v, i + 0.5 + di, j + 0.5 + dj, pu, pv, D);
  const mpfr::mpreal su = pu * v.ps, sv = pv * v.ps;
  cx.set_prec(v.prec);
  cy.set_prec(v.prec);
  cx = v.cx + (mpfr::mpreal(v.K[0][0], 64) * su + mpfr::mpreal(v.K[0][1], 64) * sv);
  cy = v.cy + (mpfr::mpreal(v.K[1][0], 64) * su + mpfr::mpreal(v.K[1][1], 64) * sv);
}

// Agreement between a naive render and stored iteration values.
struct agreement
{
  int64_t total = 0;
  int64_t same_count = 0;   // identical stored 64-bit iteration values
  int64_t same_verdict = 0; // both escaped or both not escaped
  int64_t near_count = 0;   // escaped in both with counts within 1
  double count_fraction() const { return total ? same_count / double(total) : 1; }
  double verdict_fraction() const { return total ? same_verdict / double(total) : 1; }
};

// stored: the renderer's values (N1 << 32 | N0), in the same order as ref.
inline agreement compare(const std::vector<pixel> &ref, const std::vector<uint64_t> &stored, int64_t iterations)
{
  agreement a;
  const size_t n = std::min(ref.size(), stored.size());
  for (size_t k = 0; k < n; ++k)
  {
    const uint64_t want = biased_count(ref[k], iterations);
    const bool esc_want = want != ~uint64_t(0), esc_got = stored[k] != ~uint64_t(0);
    a.total++;
    a.same_count += want == stored[k];
    a.same_verdict += esc_want == esc_got;
    if (esc_want && esc_got)
    {
      const int64_t d = int64_t(want - stored[k]);
      a.near_count += d >= -1 && d <= 1;
    }
  }
  return a;
}

} // namespace naive
