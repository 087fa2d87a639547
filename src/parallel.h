// Fork-join helpers: run a function over a range or rectangle on fresh
// threads; the running flag that stops them; what the machine offers
// (threads, memory).
#pragma once

#include <atomic>
#include <cstdint>

// Whether work goes on: the owner of the flag clears it to stop; a null
// flag never stops.
inline bool keep_running(const std::atomic<bool> *running)
{
  return ! running || running->load(std::memory_order_acquire);
}

// Number of hardware threads, at least 1.
int hardware_threads();

// Memory a store may take, in bytes: the machine's physical memory, no more
// than the system reports available now (the addressable maximum when the
// platform says neither).
unsigned long long memory_limit_bytes();

// Memory the system reports available now (MemAvailable), 0 when unknown.
unsigned long long memory_available_bytes();

namespace parallel_detail
{
  typedef std::int64_t index_t;
  // For tests: when >= 0, starting the thread with this index (and later ones)
  // fails as if the system had no resources left.
  extern std::atomic<int> fail_thread_start_at;
  // Runs run_bucket(ctx, b) for every bucket b in [0, buckets) on up to
  // max_threads fresh threads, joined before returning. Returns false when a
  // worker raised or a thread could not be started.
  bool run_buckets(int max_threads, index_t buckets, const std::atomic<bool> *running,
                   void (*run_bucket)(void *ctx, index_t bucket), void *ctx, const char *name);
}

// Calls function(x) once for every x0 <= x < x1 unless stopped; buckets of xn
// points are claimed dynamically. Returns false when a worker raised an
// exception (reported on stderr) or a thread failed to start.
template <typename F>
bool parallel1d(int max_threads, std::int64_t x0, std::int64_t x1, std::int64_t xn,
                const std::atomic<bool> *running, F function)
{
  using parallel_detail::index_t;
  if (xn < 1) return x1 <= x0;
  const index_t buckets = x1 > x0 ? (x1 - x0 + xn - 1) / xn : 0;
  struct ctx_t { std::int64_t x0, x1, xn; F &f; } ctx{ x0, x1, xn, function };
  return parallel_detail::run_buckets(max_threads, buckets, running,
    [](void *p, index_t b)
    {
      ctx_t &c = *static_cast<ctx_t *>(p);
      const std::int64_t begin = c.x0 + b * c.xn;
      const std::int64_t end = begin + c.xn < c.x1 ? begin + c.xn : c.x1;
      for (std::int64_t x = begin; x < end; ++x) c.f(x);
    }, &ctx, "parallel1d");
}

// Calls function(x, y) once for every point of [x0, x1) by [y0, y1) unless
// stopped; blocks of xn by yn are claimed column by column. Returns false when
// a worker raised an exception or a thread failed to start.
template <typename F>
bool parallel2d(int max_threads, std::int64_t x0, std::int64_t x1, std::int64_t xn,
                std::int64_t y0, std::int64_t y1, std::int64_t yn,
                const std::atomic<bool> *running, F function)
{
  using parallel_detail::index_t;
  if (xn < 1 || yn < 1) return x1 <= x0 || y1 <= y0;
  const index_t bx = x1 > x0 ? (x1 - x0 + xn - 1) / xn : 0;
  const index_t by = y1 > y0 ? (y1 - y0 + yn - 1) / yn : 0;
  struct ctx_t { std::int64_t x0, x1, xn, y0, y1, yn; index_t by; F &f; }
    ctx{ x0, x1, xn, y0, y1, yn, by, function };
  return parallel_detail::run_buckets(max_threads, bx * by, running,
    [](void *p, index_t b)
    {
      ctx_t &c = *static_cast<ctx_t *>(p);
      const index_t ix = b / c.by;
      const index_t iy = b - c.by * ix;
      const std::int64_t xb = c.x0 + ix * c.xn, yb = c.y0 + iy * c.yn;
      const std::int64_t xe = xb + c.xn < c.x1 ? xb + c.xn : c.x1;
      const std::int64_t ye = yb + c.yn < c.y1 ? yb + c.yn : c.y1;
      for (std::int64_t y = yb; y < ye; ++y)
        for (std::int64_t x = xb; x < xe; ++x)
          c.f(x, y);
    }, &ctx, "parallel2d");
}
