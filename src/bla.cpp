/*
 * Builds, for each formula phase, a table that lets perturbation iterations be skipped by linear
 * steps. Level 0 gets one single-iteration step per reference value, from derivatives; each higher
 * level then joins neighbouring pairs of the level below, so a step there covers about twice as
 * many iterations. The rows must be sized first, level 0 filled next and the merge run last, since
 * each level reads the one before it. Workers write separate entries and share only the atomic
 * counter and progress slot.
 */
#include "bla.h"

#include <new>

#include "hybrid.h"
#include "parallel.h"

namespace
{
  // b only when b < a (so a NaN b is never chosen)
  template <typename T> inline T min_of(const T &a, const T &b) { return b < a ? b : a; }
  // v only when 0 < v
  template <typename T> inline T pos_or_zero(const T &v) { return T(0) < v ? v : T(0); }

  const std::int64_t bucket_size = 65536;

  template <typename T>
  void progress_entry(std::atomic<progress_t> *progress, std::atomic<count_t> &counter, count_t M)
  {
    const count_t d = counter.fetch_add(1);
    if (progress) progress->store(float(d) / float(2 * M), std::memory_order_relaxed);
  }

  template <typename T>
  bool blas_merge(blasR2<T> &t, const T &h, const T &k, std::atomic<progress_t> *progress,
                  const std::atomic<bool> *running)
  {
    using std::sqrt;
    bool ok = true;
    std::atomic<count_t> counter{t.M};
    count_t msrc = t.M - 1;
    count_t src = 0;
    while (msrc > 1)
    {
      if (keep_running(running))
      {
        // A level is read only after the parallel loop that filled it has returned.
        const count_t dst = src + 1;
        const count_t mdst = (msrc + 1) >> 1;
        std::vector<blaR2<T>> &in = t.b[std::size_t(src)];
        std::vector<blaR2<T>> &out = t.b[std::size_t(dst)];
        ok &= parallel1d(hardware_threads(), 0, mdst, bucket_size, running, [&](count_t j)
        {
          // With 5 source entries, j = 2 has no partner (2 * 2 + 1 = 5), so entry 4 is copied up
          // with its length and radius unchanged; lookup can then climb through it.
          if (2 * j + 1 < msrc)
          {
            const blaR2<T> &x = in[std::size_t(2 * j)];
            const blaR2<T> &y = in[std::size_t(2 * j + 1)];
            // x runs first, so y's matrix multiplies from the left: y.A (x.A z + x.B c) + y.B c.
            const mat2<T> A = y.A * x.A;
            const mat2<T> B = y.A * x.B + y.B;
            const T xr = sqrt(x.r2);
            const T yr = sqrt(y.r2);
            // z must lie within x's radius, and x's result within y's. With xr = 5, yr = 10,
            // sup(x.B) * h * k = 2 and sup(x.A) = 2, the second bound is (10 - 2) / 2 = 4, so r2 =
            // 16. A negative or NaN bound becomes 0, which lookup's strict comparison never
            // accepts. Capping at xr matters because lookup stops climbing at the first level that
            // fails.
            const T r = min_of(xr, pos_or_zero((yr - sup(x.B) * h * k) / sup(x.A)));
            out[std::size_t(j)] = make_blaR2(A, B, r * r, x.l + y.l);
          }
          else
            out[std::size_t(j)] = in[std::size_t(2 * j)];
          progress_entry<T>(progress, counter, t.M);
        });
        src = src + 1;
      }
      msrc = (msrc + 1) >> 1;
    }
    if (progress) progress->store(1.0f, std::memory_order_relaxed);
    return ok;
  }
}

// The halving must match the row sizes in the constructor and the loop in blas_merge. M = 6 gives
// rows of 5, 3, 2 and 1 entries, so 4 levels.
count_t bla_levels(count_t M)
{
  if (M <= 0) return 0;
  count_t L = 1;
  for (count_t n = M - 1; n > 1; n = (n + 1) >> 1) ++L;
  return L;
}

template <typename T>
blaR2<T> hybrid_bla(const phybrid1 &H, const T &h, const T &k, const T &L, const complex<T> &Z)
{
  using std::abs;
  dual<2, T> x(Z.x), y(Z.y);
  x.dx[0] = T(1); x.dx[1] = T(0);
  y.dx[0] = T(0); y.dx[1] = T(1);
  // Folding comes before the sign flips, and negating the dual flips its derivatives too, so A
  // carries the reflections.
  if (H.abs_x && x.x < T(0)) x = -x;
  if (H.abs_y && y.x < T(0)) y = -y;
  if (H.neg_x) x = -x;
  if (H.neg_y) y = -y;
  const complex<dual<2, T>> W = pow(complex<dual<2, T>>(x, y), hybrid_power(H.power));
  mat2<T> A, B;
  A.x[0][0] = W.x.dx[0]; A.x[0][1] = W.x.dx[1];
  A.x[1][0] = W.y.dx[0]; A.x[1][1] = W.y.dx[1];
  B.x[0][0] = T(1); B.x[0][1] = T(0);
  B.x[1][0] = T(0); B.x[1][1] = T(1);
  const T c = h * k;
  const T e = T(1) / L;
  const T iA = inf(A);
  // For Z = 3 + 4i, power 2 and no folds or flips, A is [[6, -8], [8, 6]], which stretches every
  // vector by 10; with negligible c and L = 2^24 the radius is about 6e-7.
  const T r_nonlinear = e * iA - (sup(B) / iA) * c;
  const T big(1e10);
  // A fold is linear only on one side of its axis, so the radius is held to half the distance to
  // the nearest one: |Z.x| = 0.5 with only abs_x set gives 0.25.
  const T rx = H.abs_x ? T(abs(Z.x)) : big;
  const T ry = H.abs_y ? T(abs(Z.y)) : big;
  const T r_absfolded = min_of(rx, ry) / T(2);
  const T r = pos_or_zero(min_of(r_nonlinear, r_absfolded));
  return make_blaR2(A, B, r * r, count_t(1));
}

template <typename T>
bool blas_init1(blasR2<T> &t, const phybrid &H, count_t phase, const std::vector<complex<T>> &Z,
                const T &h, const T &k, const T &L, std::atomic<progress_t> *progress,
                const std::atomic<bool> *running)
{
  if (t.L <= 0 || t.M < 2) return true;
  const count_t P = count_t(H.per.size());
  if (P <= 0) return true;
  std::atomic<count_t> counter{0};
  std::vector<blaR2<T>> &level0 = t.b[0];
  return parallel1d(hardware_threads(), 1, t.M, bucket_size, running, [&](count_t m)
  {
    // The formulas repeat with period P, starting at the phase: P = 3, phase = 2, m = 2 picks
    // formula 1.
    const phybrid1 &Hm = H.per[std::size_t((phase + m) % P)];
    // an entry of a high power costs many products: a stop request skips
    // the rest of the bucket
    if (Hm.power > 16 && running && ! running->load(std::memory_order_relaxed)) return;
    level0[std::size_t(m - 1)] = hybrid_bla(Hm, h, k, L, Z[std::size_t(m)]);
    progress_entry<T>(progress, counter, t.M);
  });
}

template <typename T>
blasR2<T>::blasR2(const std::vector<complex<T>> &Z, const phybrid &H, count_t phase, const T &h, const T &k,
                  const T &epsL, std::atomic<progress_t> *progress, const std::atomic<bool> *running,
                  bool *ok)
  : M(count_t(Z.size()) - 1), L(bla_levels(count_t(Z.size()) - 1))
{
  b.resize(std::size_t(L));
  count_t n = M - 1;
  for (count_t lv = 0; lv < L; ++lv)
  {
    b[std::size_t(lv)].resize(std::size_t(n > 0 ? n : 0));
    n = (n + 1) >> 1;
  }
  bool good = blas_init1(*this, H, phase, Z, h, k, epsL, progress, running);
  good &= blas_merge(*this, h, k, progress, running);
  // Only ever cleared here, so one flag can collect failures over several tables.
  if (ok && ! good) *ok = false;
}

template <typename T>
bool hybrid_blas(std::vector<blasR2<T>> &B, const std::vector<std::vector<complex<T>>> &Z, const phybrid &H,
                 const T &h, const T &k, const T &L, std::atomic<progress_t> *progress,
                 const std::atomic<bool> *running, bool *out_of_memory)
{
  const count_t P = count_t(H.per.size());
  bool ok = true, oom = false;
  // Room for all phases up front means the empty tables appended after a failed allocation need no
  // memory themselves.
  B.reserve(B.size() + std::size_t(P));
  for (count_t phase = 0; phase < P; ++phase)
  {
    // progress, when given, must point to at least P slots.
    std::atomic<progress_t> *slot = progress ? progress + phase : nullptr;
    if (! oom && phase < count_t(Z.size()))
    {
      // a table holds at most 2 (M - 1) + L records; refuse what cannot fit
      const count_t M = count_t(Z[std::size_t(phase)].size()) - 1;
      const unsigned long long records = M > 1 ? 2ull * (unsigned long long) (M - 1) + 64ull : 64ull;
      // Dividing the limit avoids overflow in a byte count. M = 1001 gives 2064 records. Once oom
      // is set, later phases get empty tables too.
      if (records > memory_limit_bytes() / sizeof(blaR2<T>)) oom = true;
    }
    if (! oom && phase < count_t(Z.size()))
    {
      try
      {
        B.emplace_back(Z[std::size_t(phase)], H, phase, h, k, L, slot, running, &ok);
        continue;
      }
      catch (const std::bad_alloc &)
      {
        oom = true;
      }
    }
    // no orbit for this phase, or no memory for its table: an empty table,
    // so that readers find one table per phase and no step in it
    ok = false;
    B.emplace_back();
    if (slot) slot->store(1.0f, std::memory_order_relaxed);
  }
  if (out_of_memory) *out_of_memory = oom;
  return ok && keep_running(running);
}

#define QX_INSTANCE(T) \
  template struct blasR2<T>; \
  template blaR2<T> hybrid_bla<T>(const phybrid1 &, const T &, const T &, const T &, const complex<T> &); \
  template bool blas_init1<T>(blasR2<T> &, const phybrid &, count_t, const std::vector<complex<T>> &, \
    const T &, const T &, const T &, std::atomic<progress_t> *, const std::atomic<bool> *); \
  template bool hybrid_blas<T>(std::vector<blasR2<T>> &, const std::vector<std::vector<complex<T>>> &, \
    const phybrid &, const T &, const T &, const T &, std::atomic<progress_t> *, const std::atomic<bool> *, bool *);
QX_FOR_EACH_NUMBER_TYPE(QX_INSTANCE)
#undef QX_INSTANCE
