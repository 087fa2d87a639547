/*
 * Runs numbered buckets of work on threads created for the call and joined before it returns, and
 * reports how many threads and how much memory the machine offers. Workers share one atomic
 * counter and take bucket numbers from it until the numbers run out, the running flag is cleared
 * or their bucket throws. A shared failure flag, set by a throwing worker or a failed thread
 * start, decides the return value.
 */
#include "parallel.h"

#include <cstddef>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <unistd.h>
#endif

int hardware_threads()
{
  const unsigned n = std::thread::hardware_concurrency();
  if (n == 0) return 1;
  if (n > 1u << 16) return 1 << 16;
  return int(n);
}

unsigned long long memory_limit_bytes()
{
  unsigned long long bytes = std::numeric_limits<std::ptrdiff_t>::max();
#if defined(_SC_PHYS_PAGES) && defined(_SC_PAGESIZE)
  const long pages = sysconf(_SC_PHYS_PAGES), page = sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0)
  {
    const unsigned long long physical = (unsigned long long) pages * (unsigned long long) page;
    if (physical < bytes) bytes = physical;
  }
#endif
  // what the system can still give without swapping or killing a process
  const unsigned long long available = memory_available_bytes();
  if (available > 0 && available < bytes) bytes = available;
  return bytes;
}

unsigned long long memory_available_bytes()
{
  std::FILE *f = std::fopen("/proc/meminfo", "r");
  if (! f) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof(line), f))
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
  std::fclose(f);
  // kib is still 0 when no line matched, so that case gives the same 0 as a file that cannot be
  // opened.
  return kib * 1024ull;
}

namespace parallel_detail
{

namespace
{
  void report(const char *name, const char *kind, const char *what)
  {
    // one write per line so concurrent reports do not interleave
    std::string line = std::string(name) + kind + what + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

std::atomic<int> fail_thread_start_at{-1};

bool run_buckets(int max_threads, index_t buckets, const std::atomic<bool> *running,
                 void (*run_bucket)(void *, index_t), void *ctx, const char *name)
{
  const index_t threads = index_t(max_threads) < buckets ? index_t(max_threads) : buckets;
  if (threads <= 0) return true;
  std::atomic<index_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&]()
  {
    try
    {
      while (keep_running(running))
      {
        // fetch_add gives a number to one worker only, so no bucket runs twice. Past the end the
        // counter still grows by one per worker, hence >= and not ==.
        const index_t bucket = next.fetch_add(1);
        if (bucket >= buckets) break;
        run_bucket(ctx, bucket);
      }
    }
    catch (const std::exception &e)
    {
      // Ends this worker alone: the others go on claiming buckets, and the rest of the bucket that
      // threw is not retried.
      failed = true;
      report(name, " worker exception ", e.what());
    }
    catch (...)
    {
      failed = true;
      report(name, " worker exception ", "(unknown exception)");
    }
  };
  std::vector<std::thread> pool;
  try
  {
    pool.reserve(std::size_t(threads));
    for (index_t t = 0; t < threads; ++t)
    {
      const int limit = fail_thread_start_at.load(std::memory_order_relaxed);
      if (limit >= 0 && t >= limit)
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      pool.emplace_back(worker);
    }
  }
  catch (const std::exception &e)
  {
    // could not start every thread: the ones started still finish the range
    failed = true;
    report(name, " could not start thread: ", e.what());
  }
  // Must precede the return: the workers refer to next and failed on this stack frame, and
  // destroying a joinable std::thread terminates the process.
  for (auto &t : pool) t.join();
  return ! failed;
}

}
