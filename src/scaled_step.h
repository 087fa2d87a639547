// The power-2 perturbed step and the BLA step of floatexp values computed on
// float significands with separate integer scales, normalised only at the
// end.
//
// Every floatexp operation of the steps gives the correctly rounded float
// result of its operands' values with an unbounded exponent. So does a plain
// float operation on significands whose scales are added for a product, or
// aligned by an exact power of two for a sum, as long as no float result is
// tiny and inexact, none overflows and none is invalid: the SSE status flags
// tell that for the whole step at once. An operand aligned beyond float's
// range is dropped, which is exact only when the other operand outweighs it
// by far more than half an ulp: a sum below 2^-60 of operands not both zero
// is refused, and significands beyond one at the start (which floatexp never
// leaves) are too, so that none in the step exceeds 2^40. When a check fails
// the caller takes the plain operations.
#pragma once

#include <cmath>
#include <cstdint>
#include <emmintrin.h>

#include "complex.h"
#include "dual.h"
#include "floatexp.h"
#include "matrix.h"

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

// 2^d for d <= 0 in every lane, zero where that is below float's range
FLOATEXP_INLINE __m128 pow2(__m128i d)
{
  const __m128i p = _mm_add_epi32(d, _mm_set1_epi32(127));
  return _mm_castsi128_ps(_mm_slli_epi32(_mm_and_si128(p, _mm_cmpgt_epi32(p, _mm_setzero_si128())), 23));
}

// a + b at the larger scale, the other operand scaled by 2^d (d <= 0), or
// by zero when 2^d is below float's range. bad gets the lanes whose result
// is below 2^-60 with an operand that is not zero: only there can an
// operand scaled by zero have mattered, as long as every significand is at
// most 2^40.
FLOATEXP_INLINE v4 add(const v4 &a, const v4 &b, __m128i &bad)
{
  const __m128 absmask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128i diff = _mm_sub_epi32(a.s, b.s);
  const __m128i da = _mm_and_si128(diff, _mm_cmpgt_epi32(_mm_setzero_si128(), diff)); // a.s - max
  const __m128i db = _mm_sub_epi32(da, diff);                                         // b.s - max
  const __m128 r = _mm_add_ps(_mm_mul_ps(a.m, pow2(da)), _mm_mul_ps(b.m, pow2(db)));
  const __m128 small = _mm_cmplt_ps(_mm_and_ps(r, absmask), _mm_set1_ps(0x1p-60f));
  // on the bits, as no float comparison may see the pattern of the OR
  const __m128i zeros = _mm_cmpeq_epi32(_mm_castps_si128(_mm_and_ps(_mm_or_ps(a.m, b.m), absmask)), _mm_setzero_si128());
  bad = _mm_or_si128(bad, _mm_andnot_si128(zeros, _mm_castps_si128(small)));
  return { r, _mm_sub_epi32(a.s, da) };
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

// lanes whose significands are at most 1 in magnitude, as floatexp's own
// operations and conversions leave them, so that none in the step exceeds
// 2^40 (none exceeds 2^10)
FLOATEXP_INLINE __m128i at_most_one(__m128 m)
{
  const __m128 a = _mm_and_ps(m, _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)));
  return _mm_castps_si128(_mm_cmple_ps(a, _mm_set1_ps(1.0f)));
}

// the values and exponents of four floatexps
FLOATEXP_INLINE v4 gather(const floatexp &a, const floatexp &b, const floatexp &c, const floatexp &d)
{
  return { _mm_setr_ps(a.val, b.val, c.val, d.val), _mm_setr_epi32(a.exp, b.exp, c.exp, d.exp) };
}

template <int I0, int I1, int I2, int I3> FLOATEXP_INLINE v4 lanes(const v4 &a)
{
  constexpr int k = _MM_SHUFFLE(I3, I2, I1, I0);
  return { _mm_shuffle_ps(a.m, a.m, k), _mm_shuffle_epi32(a.s, k) };
}

template <int I0, int I1, int I2, int I3> FLOATEXP_INLINE v4 lanes(const v4 &a, const v4 &b)
{
  constexpr int k = _MM_SHUFFLE(I3, I2, I1, I0);
  return { _mm_shuffle_ps(a.m, b.m, k),
           _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a.s), _mm_castsi128_ps(b.s), k)) };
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

// The end of a step: the next full value Zn + N (Zn in lanes 0 and 1),
// the squared magnitudes, the trace, the checks, and the results
// normalised into r. False when a check fails.
FLOATEXP_INLINE bool finish(const v4 &N, const v4 &Nxd, const v4 &Nyd, const v4 &Zn, __m128i fit, __m128i bad, result &r)
{
  // the next full value, then the squared magnitudes of both
  const v4 M = add(Zn, N, bad);
  const v4 NM = lanes<0, 1, 0, 1>(N, M); // Nx, Ny, Mx, My
  const v4 Q = mul(NM, NM);
  const v4 QQ = add(lanes<0, 2, 0, 2>(Q), lanes<1, 3, 1, 3>(Q), bad); // N2, M2
  // (a a + c c) + (b b + d d) of the derivative by the start (a b; c d)
  const v4 D = add(mul(Nxd, Nxd), mul(Nyd, Nyd), bad);
  const v4 Tr = add(lanes<2, 2, 2, 2>(D), lanes<3, 3, 3, 3>(D), bad);

  before(NM.m); before(QQ.m); before(Tr.m); before(Nxd.m); before(Nyd.m);
  const uint32_t flags = get_csr();

  alignas(16) floatexp o[8];
  __m128i ok = _mm_andnot_si128(bad, fit);
  ok = _mm_and_si128(ok, normalise(Nxd, r.z.x.dx));
  ok = _mm_and_si128(ok, normalise(Nyd, r.z.y.dx));
  ok = _mm_and_si128(ok, normalise(NM, o));
  ok = _mm_and_si128(ok, normalise(lanes<0, 1, 0, 0>(QQ, Tr), o + 4));
  r.z.x.x = o[0];
  r.z.y.x = o[1];
  r.W = complex<floatexp>(o[2], o[3]);
  r.z2 = o[4];
  r.W2 = o[5];
  r.trace = o[6];
  return floatexp_x4::all(ok) && ! (flags & FLAGS);
}

// z := (z (2 Z + z) + c) as hybrid_perturb of a power-2 phase without folds
// computes it, then the next full value's values Zn + z, squared
// magnitudes and trace as the renderer forms them. False, with r
// unspecified, when a check fails. The values go two or four to a vector
// (unused lanes repeat used ones), the derivative parts four.
inline bool perturb2(const complex<floatexp> &Z, const complex<floatexp> &Zn,
                     const complex<dual<4, floatexp>> &c, const complex<dual<4, floatexp>> &z, result &r)
{
  set_csr(CONTROL);
  // (x, y, cx, cy), (X, Y, Xn, Yn)
  v4 zc = gather(z.x.x, z.y.x, c.x.x, c.y.x), ZZ = gather(Z.x, Z.y, Zn.x, Zn.y);
  v4 xd = load(z.x.dx), yd = load(z.y.dx), cxd = load(c.x.dx), cyd = load(c.y.dx);
  __m128i fit = _mm_and_si128(_mm_and_si128(scales_fit(xd.s), scales_fit(yd.s)),
                              _mm_and_si128(scales_fit(cxd.s), scales_fit(cyd.s)));
  fit = _mm_and_si128(fit, _mm_and_si128(scales_fit(zc.s), scales_fit(ZZ.s)));
  fit = _mm_and_si128(fit, _mm_and_si128(_mm_and_si128(at_most_one(xd.m), at_most_one(yd.m)),
                                         _mm_and_si128(at_most_one(cxd.m), at_most_one(cyd.m))));
  fit = _mm_and_si128(fit, _mm_and_si128(at_most_one(zc.m), at_most_one(ZZ.m)));
  after(zc.m); after(ZZ.m); after(xd.m); after(yd.m); after(cxd.m); after(cyd.m);

  __m128i bad = _mm_setzero_si128();
  const __m128 zero = _mm_setzero_ps(), minus_plus = _mm_setr_ps(-0.0f, 0.0f, -0.0f, 0.0f);
  const v4 v = lanes<0, 1, 0, 1>(zc), Zv = lanes<0, 1, 0, 1>(ZZ);
  // the full value's values W = Z + z
  const v4 W = add(Zv, v, bad);
  // (1 + 0i) Z + 0: values (X - Y 0) + 0 and (Y + X 0) + 0, parts +0
  const v4 U = { _mm_add_ps(_mm_add_ps(Zv.m, _mm_mul_ps(_mm_shuffle_ps(Zv.m, Zv.m, _MM_SHUFFLE(2, 3, 0, 1)), minus_plus)), zero), Zv.s };
  // W (1 + 0i): values Wx - Wy 0 and Wx 0 + Wy, parts xd - yd 0 and xd 0 + yd
  const v4 T = { _mm_add_ps(W.m, _mm_mul_ps(_mm_shuffle_ps(W.m, W.m, _MM_SHUFFLE(2, 3, 0, 1)), minus_plus)), W.s };
  const v4 Txd = { _mm_sub_ps(xd.m, _mm_mul_ps(yd.m, zero)), xd.s };
  const v4 Tyd = { _mm_add_ps(_mm_mul_ps(xd.m, zero), yd.m), yd.s };
  // S = U + T, the sum of the power difference
  const v4 S = add(U, T, bad);
  const v4 Sxd = { _mm_add_ps(zero, Txd.m), Txd.s };
  const v4 Syd = { _mm_add_ps(zero, Tyd.m), Tyd.s };
  // z S, as the complex product of duals forms it, plus c
  const v4 P = mul(v, lanes<0, 1, 1, 0>(S)); // x Sx, y Sy, x Sy, y Sx
  const v4 bSx = lanes<0, 0, 0, 0>(S), bSy = lanes<1, 1, 1, 1>(S);
  const v4 bx = lanes<0, 0, 0, 0>(v), by = lanes<1, 1, 1, 1>(v);
  const v4 P1d = add(mul(xd, bSx), mul(bx, Sxd), bad);
  const v4 P2d = add(mul(yd, bSy), mul(by, Syd), bad);
  const v4 P3d = add(mul(xd, bSy), mul(bx, Syd), bad);
  const v4 P4d = add(mul(yd, bSx), mul(by, Sxd), bad);
  const v4 Pa = lanes<0, 2, 0, 2>(P), Pb = lanes<1, 3, 1, 3>(P);
  const v4 R = add(Pa, { _mm_xor_ps(Pb.m, minus_plus), Pb.s }, bad); // P1 - P2, P3 + P4
  const v4 Rxd = add(P1d, neg(P2d), bad), Ryd = add(P3d, P4d, bad);
  const v4 N = add(R, lanes<2, 3, 2, 3>(zc), bad);
  const v4 Nxd = add(Rxd, cxd, bad), Nyd = add(Ryd, cyd, bad);
  return finish(N, Nxd, Nyd, lanes<2, 3, 2, 3>(ZZ), fit, bad, r);
}

// z := A z + B c, the BLA step as the renderer forms it with floatexp
// operations, then the rest as for perturb2.
inline bool bla2(const mat2<floatexp> &A, const mat2<floatexp> &B, const complex<floatexp> &Zn,
                 const complex<dual<4, floatexp>> &c, const complex<dual<4, floatexp>> &z, result &r)
{
  set_csr(CONTROL);
  // (x, y, cx, cy); the columns (A00, A10, B00, B10) and (A01, A11, B01, B11)
  v4 zc = gather(z.x.x, z.y.x, c.x.x, c.y.x), Zv = gather(Zn.x, Zn.y, Zn.x, Zn.y);
  v4 k0 = gather(A.x[0][0], A.x[1][0], B.x[0][0], B.x[1][0]), k1 = gather(A.x[0][1], A.x[1][1], B.x[0][1], B.x[1][1]);
  v4 xd = load(z.x.dx), yd = load(z.y.dx), cxd = load(c.x.dx), cyd = load(c.y.dx);
  __m128i fit = _mm_and_si128(_mm_and_si128(scales_fit(xd.s), scales_fit(yd.s)),
                              _mm_and_si128(scales_fit(cxd.s), scales_fit(cyd.s)));
  fit = _mm_and_si128(fit, _mm_and_si128(_mm_and_si128(scales_fit(zc.s), scales_fit(Zv.s)),
                                         _mm_and_si128(scales_fit(k0.s), scales_fit(k1.s))));
  fit = _mm_and_si128(fit, _mm_and_si128(_mm_and_si128(at_most_one(xd.m), at_most_one(yd.m)),
                                         _mm_and_si128(at_most_one(cxd.m), at_most_one(cyd.m))));
  fit = _mm_and_si128(fit, _mm_and_si128(_mm_and_si128(at_most_one(zc.m), at_most_one(Zv.m)),
                                         _mm_and_si128(at_most_one(k0.m), at_most_one(k1.m))));
  after(zc.m); after(Zv.m); after(k0.m); after(k1.m); after(xd.m); after(yd.m); after(cxd.m); after(cyd.m);

  __m128i bad = _mm_setzero_si128();
  // the rows of A z and B c, each a sum of two products, then their sum
  const v4 rows = add(mul(k0, lanes<0, 0, 2, 2>(zc)), mul(k1, lanes<1, 1, 3, 3>(zc)), bad);
  const v4 N = add(lanes<0, 1, 0, 1>(rows), lanes<2, 3, 2, 3>(rows), bad);
  const v4 Azx = add(mul(lanes<0, 0, 0, 0>(k0), xd), mul(lanes<0, 0, 0, 0>(k1), yd), bad);
  const v4 Azy = add(mul(lanes<1, 1, 1, 1>(k0), xd), mul(lanes<1, 1, 1, 1>(k1), yd), bad);
  const v4 Bcx = add(mul(lanes<2, 2, 2, 2>(k0), cxd), mul(lanes<2, 2, 2, 2>(k1), cyd), bad);
  const v4 Bcy = add(mul(lanes<3, 3, 3, 3>(k0), cxd), mul(lanes<3, 3, 3, 3>(k1), cyd), bad);
  const v4 Nxd = add(Azx, Bcx, bad), Nyd = add(Azy, Bcy, bad);
  return finish(N, Nxd, Nyd, Zv, fit, bad, r);
}
} // namespace scaled_step
