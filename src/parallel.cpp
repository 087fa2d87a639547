/*
 * Runs numbered buckets of work on fresh threads that share one atomic counter, so a quicker
 * thread simply claims more buckets. A worker ends when the counter passes the last bucket, when
 * the running flag goes false or when its bucket throws; the others carry on. The started threads
 * are joined before the result is returned, which lets the counter and the flags live on the
 * stack.
 */
#include "parallel.h"

#include <cstdio>
#include <exception>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

int hardware_threads()
{
  const unsigned n = std::thread::hardware_concurrency();
  // The standard library reports 0 when the number is not known.
  if (n == 0) return 1;
  if (n > 1u << 16) return 1 << 16;
  return int(n);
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
      // The flag is read between buckets only: a bucket already claimed runs to its end, and a
      // stop does not count as a failure.
      while (! running || running->load(std::memory_order_acquire))
      {
        const index_t bucket = next.fetch_add(1);
        if (bucket >= buckets) break;
        run_bucket(ctx, bucket);
      }
    }
    catch (const std::exception &e)
    {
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
  for (auto &t : pool) t.join();
  return ! failed;
}

}
