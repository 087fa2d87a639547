#include "scaled_step.h"
#include "hybrid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

using namespace scaled_step;

namespace
{
bool same_bits(const floatexp &a, const floatexp &b)
{
  return std::memcmp(&a, &b, sizeof(a)) == 0;
}

typedef complex<dual<4, floatexp>> pcx;

bool same_bits(const pcx &a, const pcx &b)
{
  bool same = same_bits(a.x.x, b.x.x) && same_bits(a.y.x, b.y.x);
  for (int k = 0; k < 4; ++k) same = same && same_bits(a.x.dx[k], b.x.dx[k]) && same_bits(a.y.dx[k], b.y.dx[k]);
  return same;
}

// a floatexp drawn for the operations: mostly a random significand (or one
// of +-1/2, +-1 as conversions leave it) at exponent e, else a special value
floatexp draw(std::mt19937_64 &rng, int64_t e)
{
  std::uniform_int_distribution<int> pick(0, 19);
  std::uniform_int_distribution<uint32_t> bits(0, 0x7FFFFFu);
  const float sign = (rng() & 1) ? -1.0f : 1.0f;
  e = std::max<int64_t>(floatexp::EXP_MIN + 1, std::min<int64_t>(floatexp::EXP_MAX - 1, e));
  switch (pick(rng))
  {
  case 0: return floatexp(sign * 0.0f);
  case 1: return floatexp(sign * std::numeric_limits<float>::infinity());
  case 2: return floatexp(std::numeric_limits<float>::quiet_NaN());
  case 3: return floatexp::raw(sign, exponent(e)); // |val| 1, as from a conversion
  case 4: return floatexp::raw(sign * 0.5f, exponent(e));
  default: return floatexp::raw(sign * floatexp::from_bits((126u << 23) | bits(rng)), exponent(e));
  }
}

// an exponent: small, near the type's ends, near the step's scale limit, or
// at the depths of deep views
int64_t draw_exponent(std::mt19937_64 &rng)
{
  std::uniform_int_distribution<int> pick(0, 5), small(-40, 40), deep(-20000, 0);
  switch (pick(rng))
  {
  case 0: return floatexp::EXP_MIN + 1 + small(rng) + 40;
  case 1: return floatexp::EXP_MAX - 1 - small(rng) - 40;
  case 2: return (1 << 21) + small(rng);
  case 3: return -(1 << 21) + small(rng);
  case 4: return deep(rng);
  default: return small(rng);
  }
}

// an offset between two operands' exponents: often 24-27 or about 126 apart
int64_t draw_offset(std::mt19937_64 &rng)
{
  std::uniform_int_distribution<int> pick(0, 4), near(-3, 3), any(-300, 300), huge(-3000000, 3000000);
  switch (pick(rng))
  {
  case 0: return (rng() & 1 ? 1 : -1) * (25 + near(rng));
  case 1: return (rng() & 1 ? 1 : -1) * (126 + near(rng));
  case 2: return any(rng);
  case 3: return huge(rng);
  default: return near(rng);
  }
}

// four scaled operations with the step's checks; false when one fails
template <typename F> bool checked4(const floatexp *a, const floatexp *b, F f, floatexp *out)
{
  v4 A = load(a), B = load(b);
  const __m128i fit = _mm_and_si128(scales_fit(A.s), scales_fit(B.s));
  __m128i bad = _mm_setzero_si128();
  set_csr(CONTROL);
  after(A.m);
  after(B.m);
  const v4 r = f(A, B, bad);
  before(r.m);
  const uint32_t flags = get_csr();
  const __m128i ok = _mm_andnot_si128(bad, _mm_and_si128(fit, normalise(r, out)));
  return floatexp_x4::all(ok) && ! (flags & FLAGS);
}

struct counts
{
  int wrong = 0, taken = 0, total = 0;
};

enum op_kind { op_mul, op_add, op_sub };

floatexp plain(op_kind k, const floatexp &a, const floatexp &b)
{
  return k == op_mul ? a * b : k == op_add ? a + b : a - b;
}
} // namespace

// Every scaled operation that passes its checks gives floatexp's own result
// bit for bit, one lane and four lanes, for random and special operands:
// exponents at the range ends and at the step's scale limit, zeros,
// infinities, NaNs, significands of 1 and operands 24-27 or about 126
// binary places apart. Ordinary operands pass.
TEST(ScaledStep, OperationsAsFloatexp)
{
  ASSERT_TRUE(usable());
  std::mt19937_64 rng(71);
  for (op_kind k : { op_mul, op_add, op_sub })
  {
    counts four, ordinary;
    auto f4 = [k](const v4 &a, const v4 &b, __m128i &bad)
    { return k == op_mul ? mul(a, b) : k == op_add ? add(a, b, bad) : add(a, neg(b), bad); };
    for (int n = 0; n < 200000; ++n)
    {
      floatexp a[4], b[4], r[4];
      for (int l = 0; l < 4; ++l)
      {
        const int64_t e = draw_exponent(rng);
        a[l] = draw(rng, e);
        b[l] = draw(rng, e + draw_offset(rng));
      }
      ++four.total;
      if (checked4(a, b, f4, r))
      {
        ++four.taken;
        for (int l = 0; l < 4; ++l) four.wrong += ! same_bits(r[l], plain(k, a[l], b[l]));
      }
      // finite operands of moderate exponents within 100 places pass
      std::uniform_int_distribution<int> e(-1000, 1000), off(-100, 100);
      std::uniform_real_distribution<double> u(0.5, 1);
      for (int l = 0; l < 4; ++l)
      {
        const int ea = e(rng);
        a[l] = floatexp(u(rng), ea);
        b[l] = floatexp(-u(rng), ea + off(rng));
      }
      ++ordinary.total;
      ordinary.taken += checked4(a, b, f4, r);
    }
    EXPECT_EQ(four.wrong, 0) << "operation " << k;
    EXPECT_GT(four.taken, four.total / 100) << "operation " << k;
    EXPECT_EQ(ordinary.taken, ordinary.total) << "operation " << k;
  }
}

// Scaled operations on significands of any magnitude (as products, sums
// and cancellations leave them within a step) and scales within the step's
// limit: each one that passes its checks gives floatexp's operation on the
// normalised operands bit for bit.
TEST(ScaledStep, UnnormalisedOperandsAsFloatexp)
{
  std::mt19937_64 rng(29);
  // significands up to 2^40, the most the sums allow
  std::uniform_int_distribution<uint32_t> field(1, 127 + 39), bits(0, 0x7FFFFFu), zero(0, 15);
  std::uniform_int_distribution<int> scale(-5000, 5000), off(-400, 400);
  auto significand = [&]() -> float
  {
    const float sign = (rng() & 1) ? -1.0f : 1.0f;
    if (zero(rng) == 0) return sign * 0.0f;
    return sign * floatexp::from_bits((field(rng) << 23) | bits(rng));
  };
  for (op_kind k : { op_mul, op_add, op_sub })
  {
    auto f4 = [k](const v4 &a, const v4 &b, __m128i &bad)
    { return k == op_mul ? mul(a, b) : k == op_add ? add(a, b, bad) : add(a, neg(b), bad); };
    counts four;
    for (int n = 0; n < 200000; ++n)
    {
      alignas(16) float am[4], bm[4];
      alignas(16) int32_t as[4], bs[4];
      floatexp pa[4], pb[4];
      for (int l = 0; l < 4; ++l)
      {
        am[l] = significand();
        bm[l] = significand();
        as[l] = scale(rng);
        bs[l] = as[l] + off(rng);
        pa[l] = floatexp::make(am[l], as[l]);
        pb[l] = floatexp::make(bm[l], bs[l]);
      }
      uint32_t flags = 0;
      v4 a4{ _mm_load_ps(am), _mm_load_si128(reinterpret_cast<const __m128i *>(as)) };
      v4 b4{ _mm_load_ps(bm), _mm_load_si128(reinterpret_cast<const __m128i *>(bs)) };
      __m128i badv = _mm_setzero_si128();
      set_csr(CONTROL);
      after(a4.m);
      after(b4.m);
      const v4 r4 = f4(a4, b4, badv);
      before(r4.m);
      flags = get_csr();
      floatexp o4[4];
      const __m128i ok = _mm_andnot_si128(badv, normalise(r4, o4));
      ++four.total;
      if (floatexp_x4::all(ok) && ! (flags & FLAGS))
      {
        ++four.taken;
        for (int l = 0; l < 4; ++l) four.wrong += ! same_bits(o4[l], plain(k, pa[l], pb[l]));
      }
    }
    EXPECT_EQ(four.wrong, 0) << "operation " << k;
    EXPECT_GT(four.taken, four.total / 100) << "operation " << k;
  }
}

// Sums whose operands lie far apart: a kept operand that outweighs the
// other gives itself exactly (also at ties, half an ulp away), a zero or
// small kept operand cannot take the far one's place, and far operands
// beyond float's range of alignment are checked.
TEST(ScaledStep, SumsFarApart)
{
  struct row
  {
    float a;
    int32_t ea;
    float b;
    int32_t eb;
  };
  const row rows[] = {
    { 0.5f, 0, 0.5f, -24 },           // a tie: to even
    { 0.5f, 0, -0.5f, -25 },          // a tie below a power of two
    { 0.75f, 0, 0.5f, -24 },          // a tie: away to even
    { 0.5f, 0, 0.5f, -23 },           // exact
    { 0.5f, 10, -0.999f, -117 },      // aligned to 2^-127: below float's normal range
    { 0.5f, 10, -0.999f, -150 },      // aligned beyond float's range
    { 0.5f, 0, -0.999f, -2000 },      // far beyond
    { 0.0f, floatexp::EXP_MIN, 0.7f, -2000 }, // a zero is never kept over a value
    { -0.0f, floatexp::EXP_MIN, -0.0f, floatexp::EXP_MIN },
    { 0.0f, floatexp::EXP_MIN, -0.0f, floatexp::EXP_MIN },
    { 1.0f, 5, -0.5f, 6 },            // a significand of one: equal values
    { -1.0f, 0, 0.75f, -140 },
  };
  for (const row &w : rows)
    for (bool swap : { false, true })
    {
      const floatexp a = floatexp::raw(w.a, w.ea), b = floatexp::raw(w.b, w.eb);
      const floatexp &p = swap ? b : a, &q = swap ? a : b;
      const floatexp pa[4] = { p, p, p, p }, qa[4] = { q, q, q, q };
      floatexp out[4];
      const bool taken = checked4(pa, qa, [](const v4 &x, const v4 &y, __m128i &bad) { return add(x, y, bad); }, out);
      EXPECT_TRUE(! taken || same_bits(out[0], p + q)) << w.a << " " << w.ea << " " << w.b << " " << w.eb;
    }
  // scaled values whose kept operand does not outweigh the far one: a
  // cancelled (small) significand or a zero at the larger scale
  __m128i badv = _mm_setzero_si128();
  add(v4{ _mm_setr_ps(0.5f, 0.0f, 0x1p-70f, 0.5f), _mm_set1_epi32(0) },
      v4{ _mm_setr_ps(0.5f, 0.5f, 0.5f, 0.0f), _mm_setr_epi32(-300, -300, -140, -300) }, badv);
  EXPECT_EQ(_mm_movemask_ps(_mm_castsi128_ps(badv)), 0x6);
  badv = _mm_setzero_si128();
  add(v4{ _mm_setr_ps(0x1p-70f, 0.0f, 0x1p-59f, -0.5f), _mm_set1_epi32(0) },
      v4{ _mm_setr_ps(0.5f, 0.5f, 0.5f, 0.5f), _mm_set1_epi32(-127) }, badv);
  EXPECT_EQ(_mm_movemask_ps(_mm_castsi128_ps(badv)), 0x3);
}

namespace
{
// a pixel's state at a deep zoom: the difference and parameter at depth
// 2^depth with derivatives by the pixel at that depth too and those by the
// start near one; sometimes zeros or a part far smaller than the others
pcx deep_state(std::mt19937_64 &rng, int64_t depth, int64_t grown, int zeros)
{
  std::uniform_real_distribution<double> u(-1, 1);
  std::uniform_int_distribution<int> pick(0, zeros), spread(-8, 8);
  auto value = [&](int64_t e) -> floatexp
  {
    const int p = pick(rng);
    if (p == 0) return floatexp(0.0f);
    if (p == 1) return floatexp(-0.0f);
    if (p == 2) return floatexp(u(rng), exponent(e - 150));
    return floatexp(u(rng), exponent(e + spread(rng)));
  };
  pcx z;
  z.x.x = value(depth + grown);
  z.y.x = value(depth + grown);
  for (int k = 0; k < 2; ++k)
  {
    z.x.dx[k] = value(depth + grown);
    z.y.dx[k] = value(depth + grown);
    z.x.dx[k + 2] = value(grown);
    z.y.dx[k + 2] = value(grown);
  }
  return z;
}

floatexp reference_part(std::mt19937_64 &rng)
{
  std::uniform_real_distribution<double> u(-2, 2);
  std::uniform_int_distribution<int> pick(0, 30), tiny(-3000, -10);
  const int p = pick(rng);
  if (p == 0) return floatexp((rng() & 1) ? 0.0f : -0.0f);
  if (p == 1) return floatexp(u(rng), exponent(tiny(rng)));
  if (p == 2) return floatexp(1.0 - 1e-12); // a significand of one
  return floatexp(u(rng));
}

// every part drawn from the whole range, infinities, NaNs and zeros included
pcx special_state(std::mt19937_64 &rng)
{
  pcx p;
  p.x.x = draw(rng, draw_exponent(rng));
  p.y.x = draw(rng, draw_exponent(rng));
  for (int k = 0; k < 4; ++k)
  {
    p.x.dx[k] = draw(rng, draw_exponent(rng));
    p.y.dx[k] = draw(rng, draw_exponent(rng));
  }
  return p;
}

// the step and what the renderer forms from it, with floatexp's operations
void plain_step(const complex<floatexp> &Z, const complex<floatexp> &Zn, const pcx &c, const pcx &z, result &r)
{
  r.z = hybrid_perturb(fixed_phase<2, false>(phybrid1()), Z, c, z);
  r.z2 = sqr(r.z.x.x) + sqr(r.z.y.x);
  const pcx W = Zn + r.z;
  r.W = complex<floatexp>(W.x.x, W.y.x);
  r.W2 = sqr(W.x.x) + sqr(W.y.x);
  const floatexp &a = W.x.dx[2], &b = W.x.dx[3], &cc = W.y.dx[2], &d = W.y.dx[3];
  r.trace = (a * a + cc * cc) + (b * b + d * d);
}

bool same_result(const result &a, const result &b)
{
  return same_bits(a.z, b.z) && same_bits(a.z2, b.z2) && same_bits(a.W.x, b.W.x) && same_bits(a.W.y, b.W.y) &&
         same_bits(a.W2, b.W2) && same_bits(a.trace, b.trace);
}
} // namespace

// Whole steps at every depth, from far beyond double's range to escape, and
// on random and special states: each step the scaled path takes gives the
// plain operations' results bit for bit, and it takes nearly all steps of
// ordinary deep states.
TEST(ScaledStep, StepsAsFloatexp)
{
  ASSERT_TRUE(usable());
  std::mt19937_64 rng(5);
  std::uniform_int_distribution<int> depth(-20000, -1), growth(0, 20000);
  int wrong = 0, taken = 0, total = 0;
  for (int n = 0; n < 200000; ++n)
  {
    // every other state with many zeros, so that signed zeros reach the results
    const bool ordinary = n & 1;
    const int zeros = ordinary ? 1000 : 3;
    const int64_t d = depth(rng), g = std::min<int64_t>(-d, growth(rng));
    const complex<floatexp> Z(reference_part(rng), reference_part(rng)), Zn(reference_part(rng), reference_part(rng));
    pcx c = deep_state(rng, d, 0, zeros), z = deep_state(rng, d, g, zeros);
    for (int k = 2; k < 4; ++k) c.x.dx[k] = c.y.dx[k] = floatexp(0.0f);
    result fast, slow;
    plain_step(Z, Zn, c, z, slow);
    total += ordinary;
    if (perturb2(Z, Zn, c, z, fast))
    {
      taken += ordinary;
      wrong += ! same_result(fast, slow);
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(taken, total * 3 / 4);

  // random and special states: infinities, NaNs, zeros, range ends
  wrong = 0;
  for (int n = 0; n < 200000; ++n)
  {
    auto el = [&]() { return draw(rng, draw_exponent(rng)); };
    const pcx z = special_state(rng);
    const pcx c = special_state(rng);
    const complex<floatexp> Z(el(), el()), Zn(el(), el());
    result fast, slow;
    if (perturb2(Z, Zn, c, z, fast))
    {
      plain_step(Z, Zn, c, z, slow);
      wrong += ! same_result(fast, slow);
    }
  }
  EXPECT_EQ(wrong, 0);
}

// A significand beyond one (which floatexp's own operations never leave)
// scaled past float's range would be dropped from its sum: such a step is
// refused, or else right.
TEST(ScaledStep, LargeSignificands)
{
  const complex<floatexp> Z(floatexp(0.5), floatexp(0.25)), Zn(floatexp(0.75), floatexp(-0.5));
  for (float big : { 0x1p127f, 0x1p110f, 0x1p101f, 1.0f })
  {
    pcx z, c;
    z.x.x = floatexp::raw(big, -130 - int(std::log2(big)) + 127);
    z.y.x = floatexp(1e-3);
    c.x.x = floatexp(1e-3);
    c.y.x = floatexp(2e-3);
    for (int k = 0; k < 4; ++k)
    {
      z.x.dx[k] = floatexp(0.5 + k);
      z.y.dx[k] = floatexp(1.5 - k);
      c.x.dx[k] = floatexp(k < 2 ? 1e-3 : 0.0);
      c.y.dx[k] = floatexp(k < 2 ? 2e-3 : 0.0);
    }
    result fast, slow;
    plain_step(Z, Zn, c, z, slow);
    const bool taken = perturb2(Z, Zn, c, z, fast);
    EXPECT_TRUE(! taken || same_result(fast, slow)) << big;
  }
}

namespace
{
void plain_bla(const mat2<floatexp> &A, const mat2<floatexp> &B, const complex<floatexp> &Zn, const pcx &c,
               const pcx &z, result &r)
{
  r.z = A * z + B * c;
  r.z2 = sqr(r.z.x.x) + sqr(r.z.y.x);
  const pcx W = Zn + r.z;
  r.W = complex<floatexp>(W.x.x, W.y.x);
  r.W2 = sqr(W.x.x) + sqr(W.y.x);
  const floatexp &a = W.x.dx[2], &b = W.x.dx[3], &cc = W.y.dx[2], &d = W.y.dx[3];
  r.trace = (a * a + cc * cc) + (b * b + d * d);
}
} // namespace

// BLA steps z := A z + B c likewise: at every depth with matrices of many
// sizes (and zeros in them, as the first level's B of 1 + 0i has), and on
// random and special operands.
TEST(ScaledStep, BlaStepsAsFloatexp)
{
  std::mt19937_64 rng(17);
  std::uniform_int_distribution<int> depth(-20000, -1), growth(0, 20000), size(-50, 3000), pick(0, 9);
  std::uniform_real_distribution<double> u(-1, 1);
  int wrong = 0, taken = 0, total = 0;
  for (int n = 0; n < 100000; ++n)
  {
    const bool ordinary = n & 1;
    const int zeros = ordinary ? 1000 : 3;
    const int64_t d = depth(rng), g = std::min<int64_t>(-d, growth(rng));
    const complex<floatexp> Zn(reference_part(rng), reference_part(rng));
    pcx c = deep_state(rng, d, 0, zeros), z = deep_state(rng, d, g, zeros);
    for (int k = 2; k < 4; ++k) c.x.dx[k] = c.y.dx[k] = floatexp(0.0f);
    const int sa = size(rng), sb = size(rng);
    const floatexp a(u(rng), sa), b(u(rng), sa), p(u(rng), sb), q(pick(rng) == 0 ? 0.0 : u(rng), sb);
    const mat2<floatexp> A(a, -b, b, a), B(p, -q, q, p);
    result fast, slow;
    plain_bla(A, B, Zn, c, z, slow);
    total += ordinary;
    if (bla2(A, B, Zn, c, z, fast))
    {
      taken += ordinary;
      wrong += ! same_result(fast, slow);
    }
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(taken, total * 3 / 4);

  wrong = 0;
  for (int n = 0; n < 100000; ++n)
  {
    auto el = [&]() { return draw(rng, draw_exponent(rng)); };
    const pcx z = special_state(rng);
    const pcx c = special_state(rng);
    const complex<floatexp> Zn(el(), el());
    const mat2<floatexp> A(el(), el(), el(), el()), B(el(), el(), el(), el());
    result fast, slow;
    if (bla2(A, B, Zn, c, z, fast))
    {
      plain_bla(A, B, Zn, c, z, slow);
      wrong += ! same_result(fast, slow);
    }
  }
  EXPECT_EQ(wrong, 0);
}
