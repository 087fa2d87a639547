#include "hybrid.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <type_traits>
#include <vector>

using mpfr::mpreal;

namespace
{
  const mpfr_prec_t prec = 800;

  template <typename T> mpreal to_mp(const T &v) { return exact(v, prec); }

  template <typename T> double epsilon();
  template <> double epsilon<float>() { return std::ldexp(1.0, -24); }
  template <> double epsilon<double>() { return std::ldexp(1.0, -53); }
  template <> double epsilon<long double>() { return std::ldexp(1.0, -64); }
  template <> double epsilon<floatexp>() { return std::ldexp(1.0, -24); }
  template <> double epsilon<softfloat>() { return std::ldexp(1.0, -31); }

  const int D = 4;
  typedef dual<D, mpreal> mdual;

  template <typename T>
  complex<dual<D, T>> random_dual(std::mt19937_64 &rng, double scale)
  {
    std::uniform_real_distribution<double> u(-1, 1);
    complex<dual<D, T>> z;
    z.x.x = T(scale * u(rng));
    z.y.x = T(scale * u(rng));
    for (int k = 0; k < D; ++k)
    {
      z.x.dx[k] = T(u(rng));
      z.y.dx[k] = T(u(rng));
    }
    return z;
  }

  template <typename T>
  complex<mdual> to_mp(const complex<dual<D, T>> &z)
  {
    complex<mdual> r;
    r.x.x = to_mp(z.x.x);
    r.y.x = to_mp(z.y.x);
    for (int k = 0; k < D; ++k)
    {
      r.x.dx[k] = to_mp(z.x.dx[k]);
      r.y.dx[k] = to_mp(z.y.dx[k]);
    }
    return r;
  }

  template <typename R> complex<R> phase_map(const phybrid1 &h, const complex<R> &W)
  {
    return phase_truth(h, W, R(mpreal(1, prec)));
  }
}

template <typename T> class Perturb : public ::testing::Test { };
typedef ::testing::Types<float, double, long double, floatexp, softfloat> number_types;
TYPED_TEST_SUITE(Perturb, number_types);

// hybrid_perturb against f(Z + z) - f(Z) + c evaluated in MPFR (values and
// all derivative parts) for every fold/negation combination and powers 1-8
TYPED_TEST(Perturb, AgreesWithMpfr)
{
  typedef TypeParam T;
  std::mt19937_64 rng(2024);
  const std::vector<complex<double>> refs = {
    { 0.75, -0.5 }, { -1.25, 0.375 }, { -0.3, -1.1 }, { 1.5, 1e-3 }, { 1e-3, -0.9 }
  };
  double worst = 0;
  for (int combo = 0; combo < 16; ++combo)
    for (int power = 1; power <= 8; ++power)
      for (const auto &R : refs)
      {
        phybrid1 h;
        h.abs_x = combo & 1; h.abs_y = combo & 2; h.neg_x = combo & 4; h.neg_y = combo & 8;
        h.power = power;
        const complex<T> Z(T(R.x), T(R.y));
        const double scale = 1e-30 * std::hypot(R.x, R.y);
        const complex<dual<D, T>> z = random_dual<T>(rng, scale);
        const complex<dual<D, T>> c = random_dual<T>(rng, scale);
        const complex<dual<D, T>> got = hybrid_perturb(h, Z, c, z);
        // truth: derivative-carrying evaluation of the difference
        const complex<mpreal> Zm(to_mp(Z.x), to_mp(Z.y));
        const complex<mdual> zm = to_mp(z), cm = to_mp(c);
        complex<mdual> W = zm;
        W.x.x = W.x.x + Zm.x;
        W.y.x = W.y.x + Zm.y;
        const complex<mdual> fW = phase_map(h, W);
        const complex<mpreal> fZ = phase_map(h, Zm);
        complex<mdual> want = fW;
        want.x.x = fW.x.x - fZ.x + cm.x.x;
        want.y.x = fW.y.x - fZ.y + cm.y.x;
        for (int k = 0; k < D; ++k)
        {
          want.x.dx[k] = fW.x.dx[k] + cm.x.dx[k];
          want.y.dx[k] = fW.y.dx[k] + cm.y.dx[k];
        }
        // scale: the magnitude of the terms that are added, so that a
        // cancellation between the difference and c is not held against it
        const mpreal dfx = fW.x.x - fZ.x, dfy = fW.y.x - fZ.y;
        const mpreal sv = mpfr::sqrt(dfx * dfx + dfy * dfy) + mpfr::sqrt(cm.x.x * cm.x.x + cm.y.x * cm.y.x);
        const mpreal ev = mpfr::hypot(to_mp(got.x.x) - want.x.x, to_mp(got.y.x) - want.y.x);
        const double rel = (ev / sv).toDouble() / epsilon<T>();
        worst = std::max(worst, rel);
        EXPECT_LT(rel, 64.0 * power) << "combo " << combo << " power " << power << " Z " << R.x << " " << R.y;
        for (int k = 0; k < D; ++k)
        {
          const mpreal sd = mpfr::hypot(fW.x.dx[k], fW.y.dx[k]) + mpfr::hypot(cm.x.dx[k], cm.y.dx[k]);
          const mpreal ed = mpfr::hypot(to_mp(got.x.dx[k]) - want.x.dx[k], to_mp(got.y.dx[k]) - want.y.dx[k]);
          EXPECT_LT((ed / sd).toDouble() / epsilon<T>(), 64.0 * power) << "combo " << combo << " power " << power << " part " << k;
        }
      }
  std::cout << "worst value error in epsilons: " << worst << std::endl;
}

TEST(Perturb, EdgeCases)
{
  typedef dual<2, double> d2;
  auto cd = [](double x, double y, double dx0 = 0, double dy1 = 0)
  {
    complex<d2> r;
    r.x.x = x; r.y.x = y;
    r.x.dx[0] = dx0; r.x.dx[1] = 0; r.y.dx[0] = 0; r.y.dx[1] = dy1;
    return r;
  };
  phybrid1 plain;
  // Z = 0: the plain step f(z) + c
  {
    const complex<d2> r = hybrid_perturb(plain, complex<double>(0, 0), cd(0.25, 0), cd(0.5, 0.5, 1, 1));
    EXPECT_EQ(r.x.x, 0.25);
    EXPECT_EQ(r.y.x, 0.5);
  }
  // power 2 without folds: (2Z + z) z + c
  {
    const complex<d2> r = hybrid_perturb(plain, complex<double>(1, 2), cd(0.125, 0), cd(0.5, 0.25, 1, 1));
    // (2.5 + 4.25i)(0.5 + 0.25i) + 0.125 = 1.25 - 1.0625 + 0.125 + (0.625 + 2.125)i
    EXPECT_EQ(r.x.x, 0.3125);
    EXPECT_EQ(r.y.x, 2.75);
  }
  // abs_x with X > 0 and X + x < 0: -(2X + x), derivative negated
  {
    phybrid1 h;
    h.abs_x = true;
    h.power = 1;
    const complex<d2> r = hybrid_perturb(h, complex<double>(0.25, 0), cd(0, 0), cd(-1, 0, 1, 0));
    EXPECT_EQ(r.x.x, 0.5);
    EXPECT_EQ(r.x.dx[0], -1.0);
    h.neg_x = true;
    const complex<d2> s = hybrid_perturb(h, complex<double>(0.25, 0), cd(0, 0), cd(-1, 0, 1, 0));
    EXPECT_EQ(s.x.x, -0.5);
    EXPECT_EQ(s.x.dx[0], 1.0);
  }
  // power 0 or below: the result is c
  for (int p : { 0, -3 })
  {
    phybrid1 h;
    h.power = p;
    const complex<d2> r = hybrid_perturb(h, complex<double>(1, 2), cd(0.125, -0.5), cd(0.5, 0.25, 1, 1));
    EXPECT_EQ(r.x.x, 0.125);
    EXPECT_EQ(r.y.x, -0.5);
    const complex<double> q = hybrid_plain(h, complex<double>(0.125, -0.5), complex<double>(3, 4));
    EXPECT_EQ(q.x, 1.125);
    EXPECT_EQ(q.y, -0.5);
  }
  // NaN propagates
  {
    const complex<d2> r = hybrid_perturb(plain, complex<double>(1, 2), cd(0, 0), cd(std::nan(""), 0));
    EXPECT_TRUE(std::isnan(r.x.x));
  }
}

namespace
{
  // the perturbed step as first written: the sum of the power difference
  // formed term by term with the generic pow and products
  template <typename Phase, typename T>
  complex<dual<D, T>> plain_perturb(const Phase &H, const complex<T> &Z, const complex<dual<D, T>> &c,
                                    const complex<dual<D, T>> &z)
  {
    typedef dual<D, T> t;
    complex<t> W(z);
    W.x.x = Z.x + z.x.x;
    W.y.x = Z.y + z.y.x;
    complex<T> B(Z);
    t x(z.x), y(z.y);
    if (H.abs_x) { x = diffabs(Z.x, x); W.x = abs(W.x); B.x = abs(B.x); }
    if (H.abs_y) { y = diffabs(Z.y, y); W.y = abs(W.y); B.y = abs(B.y); }
    if (H.neg_x) { x = -x; W.x = -W.x; B.x = -B.x; }
    if (H.neg_y) { y = -y; W.y = -W.y; B.y = -B.y; }
    const complex<t> Pd(x, y);
    complex<t> S(t(0), t(0));
    for (int i = 0; i < H.power; ++i)
      S = S + pow(W, std::uint64_t(i)) * pow(B, std::uint64_t(H.power - 1 - i));
    return Pd * S + c;
  }

  template <typename T> bool is_nan(const T &a)
  {
    if constexpr (std::is_same<T, floatexp>::value)
      return std::isnan(a.val);
    else if constexpr (std::is_same<T, softfloat>::value)
      return isnan(a);
    else
      return std::isnan(a);
  }

  // the same bits, or both NaN: which NaN an operation on two NaNs gives is
  // left to the compiler's operand order, and no output reads it
  template <typename T> bool same_bits(const T &a, const T &b)
  {
    if (is_nan(a) && is_nan(b)) return true;
    // the 80-bit long double leaves the rest of its storage unused
    const std::size_t n = std::is_same<T, long double>::value ? 10 : sizeof(T);
    return std::memcmp(&a, &b, n) == 0;
  }

  template <typename T> bool same_bits(const complex<dual<D, T>> &a, const complex<dual<D, T>> &b)
  {
    bool same = same_bits(a.x.x, b.x.x) && same_bits(a.y.x, b.y.x);
    for (int k = 0; k < D; ++k) same = same && same_bits(a.x.dx[k], b.x.dx[k]) && same_bits(a.y.dx[k], b.y.dx[k]);
    return same;
  }

  // a value of T: mostly finite of any sign and a wide range of magnitudes,
  // else a special one (signed zeros, infinities, NaN, extremes)
  template <typename T> T random_element(std::mt19937_64 &rng)
  {
    std::uniform_real_distribution<double> u(-1, 1);
    std::uniform_int_distribution<int> e(-60, 60), pick(0, 15);
    const double inf = std::numeric_limits<double>::infinity();
    switch (pick(rng))
    {
    case 0: return T(0.0);
    case 1: return T(-0.0);
    case 2: return T(inf);
    case 3: return T(-inf);
    case 4: return T(std::nan(""));
    case 5: return T(u(rng) > 0 ? 1.0 : -1.0);
    case 6: return T(std::ldexp(u(rng), 1000)) * T(std::ldexp(u(rng), 1000)); // beyond double for the wide types
    case 7: return T(std::ldexp(u(rng), -1000)) * T(std::ldexp(u(rng), -1000));
    case 8: return T(std::ldexp(u(rng), -1070)); // subnormal in double
    case 9: return T(std::ldexp(u(rng), -140)); // subnormal in float
    case 10: return T(std::ldexp(u(rng), 127));
    default: return T(std::ldexp(u(rng), e(rng)));
    }
  }

  template <typename T> complex<dual<D, T>> random_complex_dual(std::mt19937_64 &rng)
  {
    complex<dual<D, T>> z;
    z.x.x = random_element<T>(rng);
    z.y.x = random_element<T>(rng);
    for (int k = 0; k < D; ++k)
    {
      z.x.dx[k] = random_element<T>(rng);
      z.y.dx[k] = random_element<T>(rng);
    }
    return z;
  }

  // the step for one phase kind against the first-written one, bit for bit
  template <typename T, typename Phase> int mismatches(const phybrid1 &h, std::mt19937_64 &rng, int draws)
  {
    const Phase H(h);
    int bad = 0;
    for (int n = 0; n < draws; ++n)
    {
      const complex<T> Z(random_element<T>(rng), random_element<T>(rng));
      const complex<dual<D, T>> z = random_complex_dual<T>(rng), c = random_complex_dual<T>(rng);
      if (! same_bits(hybrid_perturb(H, Z, c, z), plain_perturb(h, Z, c, z))) ++bad;
    }
    return bad;
  }
}

// The step with its sum written out must be the first-written step bit for
// bit, for every input including infinities, NaNs and signed zeros: for the
// formula given at run time (powers 0-8) and for each phase kind fixed when
// compiling, with every fold and negation.
TYPED_TEST(Perturb, BitForBitAsFirstWritten)
{
  typedef TypeParam T;
  std::mt19937_64 rng(13);
  for (int combo = 0; combo < 16; ++combo)
  {
    phybrid1 h;
    h.abs_x = combo & 1; h.abs_y = combo & 2; h.neg_x = combo & 4; h.neg_y = combo & 8;
    for (int power = 0; power <= 8; ++power)
    {
      h.power = power;
      EXPECT_EQ((mismatches<T, phybrid1>(h, rng, 300)), 0) << "combo " << combo << " power " << power;
    }
    h.power = 2;
    EXPECT_EQ((mismatches<T, fixed_phase<2, true>>(h, rng, 300)), 0) << "combo " << combo;
    h.power = 3;
    EXPECT_EQ((mismatches<T, fixed_phase<3, true>>(h, rng, 300)), 0) << "combo " << combo;
    h.power = 4;
    EXPECT_EQ((mismatches<T, fixed_phase<4, true>>(h, rng, 300)), 0) << "combo " << combo;
  }
  phybrid1 h;
  for (int power = 2; power <= 4; ++power)
  {
    h.power = power;
    const int bad = power == 2 ? mismatches<T, fixed_phase<2, false>>(h, rng, 3000)
                  : power == 3 ? mismatches<T, fixed_phase<3, false>>(h, rng, 3000)
                               : mismatches<T, fixed_phase<4, false>>(h, rng, 3000);
    EXPECT_EQ(bad, 0) << "power " << power;
  }
}

// The element operations of the written-out terms against the operations
// they stand for, bit for bit, on every pair of drawn values.
TYPED_TEST(Perturb, WrittenOutElementOperations)
{
  typedef TypeParam T;
  using namespace hybrid_detail;
  std::mt19937_64 rng(7);
  std::vector<T> v;
  for (int n = 0; n < 400; ++n) v.push_back(random_element<T>(rng));
  const T one(1), zero(0);
  int bad = 0;
  for (const T &x : v)
  {
    bad += ! same_bits(times_one(x, one), x * one) + ! same_bits(one_times(one, x), one * x);
    bad += ! same_bits(times_zero(x, zero), x * zero) + ! same_bits(zero_plus_value(zero, x), zero + x);
    for (const T &y : v)
      bad += ! same_bits(minus_times_zero(x, y, zero), x - y * zero) +
             ! same_bits(times_zero_plus(y, zero, x), y * zero + x);
  }
  EXPECT_EQ(bad, 0);
}
