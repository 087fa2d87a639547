// The power-2 perturbed step of floatexp values computed on float
// significands with separate integer scales, normalised only at the end.
//
// Every floatexp operation of the step gives the correctly rounded float
// result of its operands' values with an unbounded exponent. So does a plain
// float operation on significands whose scales are added for a product, or
// aligned by an exact power of two for a sum, as long as no float result is
// tiny and inexact, none overflows and none is invalid: the SSE status flags
// tell that for the whole step at once. A sum whose aligned operand lies
// beyond float's range is exact only when the other operand outweighs it by
// far more than half an ulp; that is checked lane by lane. Any failed check
// leaves the outputs untouched, for the caller to take the plain operations.
#pragma once

#include <cmath>
#include <cstdint>
#include <emmintrin.h>

#include "complex.h"
#include "dual.h"
#include "floatexp.h"

namespace scaled_step
{
// the SSE control and status register; invalid, overflow and underflow
// flags; and the only control state the step is valid in (exceptions
// masked, round to nearest, subnormals kept)
constexpr uint32_t FLAGS = 0x19;
constexpr uint32_t CONTROL = 0x1F80;

FLOATEXP_INLINE uint32_t get_csr()
{
  uint32_t c;
  asm volatile("stmxcsr %0" : "=m"(c) : : "memory");
  return c;
}

FLOATEXP_INLINE void set_csr(uint32_t c)
{
  asm volatile("ldmxcsr %0" : : "m"(c) : "memory");
}

// the control state is the one the step needs
inline bool usable()
{
  return (get_csr() & ~uint32_t(0x3F)) == CONTROL;
}

// v as an opaque value made after the last flag reset (after) or needed
// before the flags are read (before), so that no operation on it moves
// across either
template <typename V> FLOATEXP_INLINE void after(V &v)
{
  asm volatile("" : "+x"(v));
}
template <typename V> FLOATEXP_INLINE void before(const V &v)
{
  asm volatile("" : : "x"(v));
}

FLOATEXP_INLINE __m128i select(__m128i mask, __m128i a, __m128i b)
{
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

FLOATEXP_INLINE __m128 select(__m128i mask, __m128 a, __m128 b)
{
  const __m128 k = _mm_castsi128_ps(mask);
  return _mm_or_ps(_mm_and_ps(k, a), _mm_andnot_ps(k, b));
}

// four values: significands m and scales s, value m 2^s
struct v4
{
  __m128 m;
  __m128i s;
};

FLOATEXP_INLINE v4 load(const floatexp *p)
{
  const floatexp_x4::x4 a = floatexp_x4::load(p);
  return { a.v, a.e };
}

FLOATEXP_INLINE v4 broadcast(float m, int32_t s)
{
  return { _mm_set1_ps(m), _mm_set1_epi32(s) };
}

FLOATEXP_INLINE v4 mul(const v4 &a, const v4 &b)
{
  return { _mm_mul_ps(a.m, b.m), _mm_add_epi32(a.s, b.s) };
}

FLOATEXP_INLINE v4 neg(const v4 &a)
{
  return { _mm_xor_ps(a.m, _mm_set1_ps(-0.0f)), a.s };
}

// a + b at the larger scale, the other operand scaled by 2^d (d <= 0), or
// by zero when 2^d is below float's range; then bad gets the lanes where
// that operand is not zero and the kept one does not outweigh it by 2^100
FLOATEXP_INLINE v4 add(const v4 &a, const v4 &b, __m128i &bad)
{
  const __m128i ka = _mm_cmpgt_epi32(a.s, b.s);
  const __m128 mk = select(ka, a.m, b.m), mu = select(ka, b.m, a.m);
  const __m128i sk = select(ka, a.s, b.s), su = select(ka, b.s, a.s);
  const __m128i d = _mm_sub_epi32(su, sk);
  __m128i p = _mm_add_epi32(d, _mm_set1_epi32(127));
  p = _mm_and_si128(p, _mm_cmpgt_epi32(p, _mm_setzero_si128()));
  const __m128 t = _mm_mul_ps(mu, _mm_castsi128_ps(_mm_slli_epi32(p, 23)));
  const __m128 absmask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 ak = _mm_and_ps(mk, absmask), au = _mm_and_ps(mu, absmask);
  const __m128 outweighs = _mm_and_ps(_mm_cmpge_ps(ak, _mm_set1_ps(0x1p-60f)), _mm_cmple_ps(au, _mm_set1_ps(0x1p40f)));
  const __m128 lost = _mm_andnot_ps(outweighs, _mm_cmpneq_ps(mu, _mm_setzero_ps()));
  bad = _mm_or_si128(bad, _mm_and_si128(_mm_cmplt_epi32(d, _mm_set1_epi32(-126)), _mm_castps_si128(lost)));
  return { _mm_add_ps(mk, t), sk };
}

// one value
struct v1
{
  float m;
  int32_t s;
};

FLOATEXP_INLINE v1 of(const floatexp &a)
{
  return { a.val, a.exp };
}

FLOATEXP_INLINE v1 mul(const v1 &a, const v1 &b)
{
  return { a.m * b.m, a.s + b.s };
}

FLOATEXP_INLINE v1 neg(const v1 &a)
{
  return { -a.m, a.s };
}

// as the four-lane sum
FLOATEXP_INLINE v1 add(const v1 &a, const v1 &b, bool &bad)
{
  const bool ka = a.s > b.s;
  const float mk = ka ? a.m : b.m, mu = ka ? b.m : a.m;
  const int32_t sk = ka ? a.s : b.s, d = (ka ? b.s : a.s) - sk;
  const int32_t p = d + 127;
  const float t = mu * floatexp::from_bits(uint32_t(p > 0 ? p : 0) << 23);
  const bool outweighs = std::fabs(mk) >= 0x1p-60f && std::fabs(mu) <= 0x1p40f;
  bad |= (d < -126) & (mu != 0.0f) & ! outweighs;
  return { mk + t, sk };
}

// the floatexp of a value, when its significand is normal (exponent in
// range) or a zero
FLOATEXP_INLINE bool normalise(const v1 &a, floatexp &r)
{
  const uint32_t u = floatexp::to_bits(a.m);
  const uint32_t be = (u >> 23) & 0xFFu;
  const int64_t E = int64_t(a.s) + int64_t(be) - 126;
  r = floatexp::raw(floatexp::from_bits((u & 0x807FFFFFu) | (126u << 23)), exponent(E));
  if ((u & 0x7FFFFFFFu) == 0)
  {
    r = floatexp::raw(a.m, floatexp::EXP_MIN);
    return true;
  }
  return be - 1u < 0xFEu && E > int64_t(floatexp::EXP_MIN) && E < int64_t(floatexp::EXP_MAX);
}

FLOATEXP_INLINE __m128i normalise(const v4 &a, floatexp *p)
{
  __m128i ok;
  const floatexp_x4::x4 r = floatexp_x4::make(a.m, a.s, ok);
  floatexp_x4::store(p, r);
  return ok;
}

// lanes whose scales lie in [-2^21, 2^21] or are a zero's, so that no
// scale of the step leaves floatexp's exponent range
FLOATEXP_INLINE __m128i scales_fit(__m128i s)
{
  const __m128i inside = _mm_cmpeq_epi32(_mm_srli_epi32(_mm_add_epi32(s, _mm_set1_epi32(1 << 21)), 22), _mm_setzero_si128());
  return _mm_or_si128(inside, _mm_cmpeq_epi32(s, _mm_set1_epi32(floatexp::EXP_MIN)));
}

// The results of one step that the renderer keeps or tests.
struct result
{
  complex<dual<4, floatexp>> z; // the new difference
  floatexp z2;                  // its squared magnitude
  complex<floatexp> W;          // Zn + z, the values of the next full value
  floatexp W2;                  // its squared magnitude
  floatexp trace;               // the trace of D^T D, D its derivative by the start
};

// z := (z (2 Z + z) + c) as hybrid_perturb of a power-2 phase without folds
// computes it, then the next full value's values Zn + z, squared
// magnitudes and trace as the renderer forms them. False, with r
// unspecified, when a check fails.
inline bool perturb2(const complex<floatexp> &Z, const complex<floatexp> &Zn,
                     const complex<dual<4, floatexp>> &c, const complex<dual<4, floatexp>> &z, result &r)
{
  set_csr(CONTROL);
  v1 x = of(z.x.x), y = of(z.y.x), X = of(Z.x), Y = of(Z.y), cx = of(c.x.x), cy = of(c.y.x);
  v1 Xn = of(Zn.x), Yn = of(Zn.y);
  v4 xd = load(z.x.dx), yd = load(z.y.dx), cxd = load(c.x.dx), cyd = load(c.y.dx);
  __m128i fit = _mm_and_si128(_mm_and_si128(scales_fit(xd.s), scales_fit(yd.s)),
                              _mm_and_si128(scales_fit(cxd.s), scales_fit(cyd.s)));
  fit = _mm_and_si128(fit, scales_fit(_mm_setr_epi32(x.s, y.s, cx.s, cy.s)));
  fit = _mm_and_si128(fit, scales_fit(_mm_setr_epi32(X.s, Y.s, Xn.s, Yn.s)));
  after(x.m); after(y.m); after(X.m); after(Y.m); after(cx.m); after(cy.m); after(Xn.m); after(Yn.m);
  after(xd.m); after(yd.m); after(cxd.m); after(cyd.m);

  bool bad = false;
  __m128i badv = _mm_setzero_si128();
  // the full value's values W = Z + z
  const v1 Wx = add(X, x, bad), Wy = add(Y, y, bad);
  // (1 + 0i) Z + 0: values (X - Y 0) + 0 and (Y + X 0) + 0, parts +0
  const v1 Ux = { (X.m - Y.m * 0.0f) + 0.0f, X.s }, Uy = { (Y.m + X.m * 0.0f) + 0.0f, Y.s };
  // W (1 + 0i)
  const v1 Tx = { Wx.m - Wy.m * 0.0f, Wx.s }, Ty = { Wx.m * 0.0f + Wy.m, Wy.s };
  const v4 Txd = { _mm_sub_ps(xd.m, _mm_mul_ps(yd.m, _mm_setzero_ps())), xd.s };
  const v4 Tyd = { _mm_add_ps(_mm_mul_ps(xd.m, _mm_setzero_ps()), yd.m), yd.s };
  // S = Ux + Tx, the sum of the power difference
  const v1 Sx = add(Ux, Tx, bad), Sy = add(Uy, Ty, bad);
  const v4 Sxd = { _mm_add_ps(_mm_setzero_ps(), Txd.m), Txd.s };
  const v4 Syd = { _mm_add_ps(_mm_setzero_ps(), Tyd.m), Tyd.s };
  // z S, as the complex product of duals forms it, plus c
  const v4 bSx = broadcast(Sx.m, Sx.s), bSy = broadcast(Sy.m, Sy.s);
  const v4 bx = broadcast(x.m, x.s), by = broadcast(y.m, y.s);
  const v1 P1 = mul(x, Sx), P2 = mul(y, Sy), P3 = mul(x, Sy), P4 = mul(y, Sx);
  const v4 P1d = add(mul(xd, bSx), mul(bx, Sxd), badv);
  const v4 P2d = add(mul(yd, bSy), mul(by, Syd), badv);
  const v4 P3d = add(mul(xd, bSy), mul(bx, Syd), badv);
  const v4 P4d = add(mul(yd, bSx), mul(by, Sxd), badv);
  const v1 Rx = add(P1, neg(P2), bad), Ry = add(P3, P4, bad);
  const v4 Rxd = add(P1d, neg(P2d), badv), Ryd = add(P3d, P4d, badv);
  const v1 Nx = add(Rx, cx, bad), Ny = add(Ry, cy, bad);
  const v4 Nxd = add(Rxd, cxd, badv), Nyd = add(Ryd, cyd, badv);
  const v1 N2 = add(mul(Nx, Nx), mul(Ny, Ny), bad);
  // the next full value
  const v1 Mx = add(Xn, Nx, bad), My = add(Yn, Ny, bad);
  const v1 M2 = add(mul(Mx, Mx), mul(My, My), bad);
  // (a a + c c) + (b b + d d) of the derivative by the start (a b; c d)
  const v4 Q = add(mul(Nxd, Nxd), mul(Nyd, Nyd), badv);
  alignas(16) float qm[4];
  alignas(16) int32_t qs[4];
  _mm_store_ps(qm, Q.m);
  _mm_store_si128(reinterpret_cast<__m128i *>(qs), Q.s);
  const v1 Tr = add(v1{ qm[2], qs[2] }, v1{ qm[3], qs[3] }, bad);

  before(Nx.m); before(Ny.m); before(Nxd.m); before(Nyd.m); before(N2.m); before(Mx.m); before(My.m);
  before(M2.m); before(Tr.m);
  const uint32_t flags = get_csr();

  __m128i ok = _mm_andnot_si128(badv, fit);
  ok = _mm_and_si128(ok, normalise(Nxd, r.z.x.dx));
  ok = _mm_and_si128(ok, normalise(Nyd, r.z.y.dx));
  bool good = floatexp_x4::all(ok) && ! bad && ! (flags & FLAGS);
  good &= normalise(Nx, r.z.x.x);
  good &= normalise(Ny, r.z.y.x);
  good &= normalise(N2, r.z2);
  good &= normalise(Mx, r.W.x);
  good &= normalise(My, r.W.y);
  good &= normalise(M2, r.W2);
  good &= normalise(Tr, r.trace);
  return good;
}
} // namespace scaled_step
