// Number-type micro-benchmark: throughput of the basic operations of each
// per-pixel number type over small arrays, and the latency of a dependent
// perturbation chain, with the cost relative to double.
//
//   bench_numbers [seconds per kernel] [filter]   (defaults 0.2, every kernel)
//
// Each kernel also prints a hash of its results, so that two builds can be
// compared for identical arithmetic.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "complex.h"
#include "floatexp.h"
#include "softfloat.h"
#include "bench_args.h"

namespace
{

const std::size_t N = 1024;

// keeps the compiler from dropping or hoisting the work on p
template <typename P> inline void clobber(P *p)
{
  asm volatile("" : : "r"(p) : "memory");
}

template <typename T> struct traits;

template <> struct traits<double>
{
  static const char *name() { return "double"; }
  static double make(double m, int e) { return std::ldexp(m, e); }
  static const int deep = -300;
};

template <> struct traits<long double>
{
  static const char *name() { return "long double"; }
  static long double make(double m, int e) { return std::ldexp((long double)m, e); }
  static const int deep = -5000;
};

template <> struct traits<floatexp>
{
  static const char *name() { return "floatexp"; }
  static floatexp make(double m, int e) { return floatexp(m, exponent(e)); }
  static const int deep = -5000;
};

template <> struct traits<softfloat>
{
  static const char *name() { return "softfloat"; }
  static softfloat make(double m, int e) { return ldexp(softfloat(m), int32_t(e)); }
  static const int deep = -5000;
};

uint64_t hash_bytes(uint64_t h, const void *p, std::size_t n)
{
  const unsigned char *c = static_cast<const unsigned char *>(p);
  for (std::size_t i = 0; i < n; ++i)
  {
    h = (h ^ c[i]) * 0x100000001B3ULL;
  }
  return h;
}

// a, b, c, f: spread over 2^-30 to 2^30 (deep for the extended types, so
// that their products stay in range); ca: reference-like values of size
// about one; cb, cc: deep differences, so that ca * cb + cc adds values of
// similar size
template <typename T> struct data
{
  std::vector<T> a, b, c, r;
  std::vector<complex<T>> ca, cb, cc, cr;
  std::vector<float> f;
  explicit data(unsigned seed) : a(N), b(N), c(N), r(N), ca(N), cb(N), cc(N), cr(N), f(N)
  {
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> mant(0.5, 1.0);
    std::uniform_int_distribution<int> ex(-30, 30), ez(-2, 1);
    std::bernoulli_distribution neg(0.5);
    const int scalar = traits<T>::deep < -1000 ? traits<T>::deep : 0;
    auto one = [&](int offset) { return traits<T>::make(neg(g) ? -mant(g) : mant(g), ex(g) + offset); };
    auto ref = [&]() { return traits<T>::make(neg(g) ? -mant(g) : mant(g), ez(g)); };
    for (std::size_t i = 0; i < N; ++i)
    {
      a[i] = one(scalar);
      b[i] = one(scalar);
      c[i] = one(scalar);
      ca[i] = complex<T>(ref(), ref());
      cb[i] = complex<T>(one(traits<T>::deep), one(traits<T>::deep));
      cc[i] = complex<T>(one(traits<T>::deep), one(traits<T>::deep));
      f[i] = float(std::ldexp(neg(g) ? -mant(g) : mant(g), ex(g)));
    }
  }
};

struct timing
{
  double ns_per_op = 0;
  uint64_t hash = 0;
};

// runs pass() (ops operations) repeatedly for about seconds in short
// rounds and keeps the fastest round, so that other load on the machine
// disturbs the figure less
template <typename F> double measure(double seconds, std::size_t ops, F pass)
{
  double best = 1e300;
  const int rounds = 20;
  for (int round = 0; round < rounds; ++round)
  {
    std::size_t passes = 0;
    const auto t0 = std::chrono::steady_clock::now();
    double elapsed = 0;
    do
    {
      for (int k = 0; k < 16; ++k) pass();
      passes += 16;
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    } while (elapsed < seconds / rounds);
    best = std::min(best, elapsed * 1e9 / double(passes * ops));
  }
  return best;
}

template <typename T> timing run_kernel(const std::string &kernel, double seconds)
{
  data<T> d(12345);
  timing t;
  if (kernel == "add")
  {
    t.ns_per_op = measure(seconds, N, [&]() {
      for (std::size_t i = 0; i < N; ++i) d.r[i] = d.a[i] + d.b[i];
      clobber(d.r.data());
    });
  }
  else if (kernel == "sub")
  {
    t.ns_per_op = measure(seconds, N, [&]() {
      for (std::size_t i = 0; i < N; ++i) d.r[i] = d.a[i] - d.b[i];
      clobber(d.r.data());
    });
  }
  else if (kernel == "mul")
  {
    t.ns_per_op = measure(seconds, N, [&]() {
      for (std::size_t i = 0; i < N; ++i) d.r[i] = d.a[i] * d.b[i];
      clobber(d.r.data());
    });
  }
  else if (kernel == "sqr")
  {
    t.ns_per_op = measure(seconds, N, [&]() {
      for (std::size_t i = 0; i < N; ++i) d.r[i] = sqr(d.a[i]);
      clobber(d.r.data());
    });
  }
  else if (kernel == "int*x")
  {
    t.ns_per_op = measure(seconds, N, [&]() {
      for (std::size_t i = 0; i < N; ++i) d.r[i] = T(int(i & 7) + 1) * d.a[i];
      clobber(d.r.data());
    });
  }
  else if (kernel == "from float")
  {
    t.ns_per_op = measure(seconds, N, [&]() {
      for (std::size_t i = 0; i < N; ++i) d.r[i] = T(d.f[i]);
      clobber(d.r.data());
    });
  }
  else if (kernel == "less")
  {
    t.ns_per_op = measure(seconds, N, [&]() {
      for (std::size_t i = 0; i < N; ++i) d.r[i] = d.a[i] < d.b[i] ? d.a[i] : d.c[i];
      clobber(d.r.data());
    });
  }
  else if (kernel == "complex a*b+c")
  {
    t.ns_per_op = measure(seconds, N, [&]() {
      for (std::size_t i = 0; i < N; ++i) d.cr[i] = d.ca[i] * d.cb[i] + d.cc[i];
      clobber(d.cr.data());
    });
  }
  else if (kernel == "complex sqr+ab")
  {
    t.ns_per_op = measure(seconds, N, [&]() {
      for (std::size_t i = 0; i < N; ++i) d.cr[i] = sqr(d.ca[i]) + d.ca[i] * d.ca[(i + 1) & (N - 1)];
      clobber(d.cr.data());
    });
  }
  else if (kernel == "perturb chain")
  {
    // one dependent chain z := (2 Z + z) z + c over a short reference
    // orbit, restarted every 64 steps: latency of one perturbed step
    const std::size_t steps = 64;
    t.ns_per_op = measure(seconds, steps * 16, [&]() {
      for (std::size_t k = 0; k < 16; ++k)
      {
        const complex<T> c = d.cc[k];
        complex<T> z = c;
        for (std::size_t i = 0; i < steps; ++i)
        {
          const complex<T> &Z = d.ca[(i * 7) & (N - 1)];
          z = (2 * Z + z) * z + c;
        }
        d.cr[k] = z;
      }
      clobber(d.cr.data());
    });
    t.hash = hash_bytes(0xCBF29CE484222325ULL, d.cr.data(), 16 * sizeof(complex<T>));
    return t;
  }
  else
  {
    t.ns_per_op = -1;
    return t;
  }
  t.hash = hash_bytes(0xCBF29CE484222325ULL, d.r.data(), N * sizeof(T));
  t.hash = hash_bytes(t.hash, d.cr.data(), N * sizeof(complex<T>));
  return t;
}

} // namespace

int main(int argc, char **argv)
{
  const bench_args args = bench_parse(argc, argv,
    "[seconds per kernel] [filter]\n"
    "  throughput and latency of each number type's operations (defaults 0.2 s, every kernel;\n"
    "  filter: only kernels whose name contains this text)\n", 2);
  const double seconds = std::atof(args.arg(0, "0.2").c_str());
  const std::string filter = args.arg(1, "");
  const char *kernels[] = { "add", "sub", "mul", "sqr", "int*x", "from float", "less", "complex a*b+c", "complex sqr+ab",
                            "perturb chain" };
  std::printf("%-14s %-12s %10s %10s %8s  %s\n", "kernel", "type", "ns/op", "Mop/s", "x double", "result hash");
  for (const char *k : kernels)
  {
    const std::string kernel = k;
    if (kernel.find(filter) == std::string::npos) continue;
    const timing td = run_kernel<double>(kernel, seconds);
    const timing tl = run_kernel<long double>(kernel, seconds);
    const timing tf = run_kernel<floatexp>(kernel, seconds);
    const timing ts = run_kernel<softfloat>(kernel, seconds);
    const timing *all[] = { &td, &tl, &tf, &ts };
    const char *names[] = { traits<double>::name(), traits<long double>::name(), traits<floatexp>::name(),
                            traits<softfloat>::name() };
    for (int i = 0; i < 4; ++i)
    {
      std::printf("%-14s %-12s %10.3f %10.1f %8.2f  %016llx\n", k, names[i], all[i]->ns_per_op,
                  1e3 / all[i]->ns_per_op, all[i]->ns_per_op / td.ns_per_op, (unsigned long long)all[i]->hash);
    }
    std::fflush(stdout);
  }
  return 0;
}
