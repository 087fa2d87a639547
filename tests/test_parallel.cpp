/*
 * Checks that the parallel loops call their function once for each point of a range, in buckets or
 * blocks handed out to worker threads. The runs with one thread pin down the order of visits,
 * while those with several count visits in atomics and leave the order open. The remaining tests
 * clear the running flag, throw from a worker or make thread starts fail, and look at which points
 * were still visited, at the returned bool and at what went to stderr.
 */
#include "parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace
{
  // The running flag for the tests that do not stop a loop. They share it, so it must stay true.
  std::atomic<bool> yes{true};

  // Collects the distinct threads that ran the function. The mutex is needed because workers call
  // note() at the same time.
  struct thread_counter
  {
    std::mutex m;
    std::vector<std::thread::id> ids;
    void note()
    {
      std::lock_guard<std::mutex> lock(m);
      const auto id = std::this_thread::get_id();
      if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
    }
  };
}

// The standard allows std::thread::hardware_concurrency() to return 0, and a count of 0 passed on
// to parallel1d would run nothing.
TEST(Parallel, HardwareThreadsAtLeastOne)
{
  EXPECT_GE(hardware_threads(), 1);
}

TEST(Parallel, OneDimensionalRanges)
{
  struct row { int threads; std::int64_t x0, x1, xn; std::size_t expected_threads; };
  const row rows[] = {
    { 8, 0, 5, 2, 3 },      // 3 buckets, last holds the single point 4
    { 8, 10, 10, 1, 0 },    // empty
    { 8, 10, 3, 1, 0 },     // reversed is empty
    { 0, 0, 100, 1, 0 },    // no threads allowed
    { -3, 0, 100, 1, 0 },
    { 1, -7, 50, 5, 1 },
    { 4, 0, 1000, 1, 4 },
  };
  for (const auto &r : rows)
  {
    // A reversed range such as 10 to 3 counts as having no points instead of giving a negative
    // size.
    const std::int64_t n = std::max<std::int64_t>(0, r.x1 - r.x0);
    std::vector<std::atomic<int>> hits(std::size_t(n + 1));
    thread_counter tc;
    bool ok = parallel1d(r.threads, r.x0, r.x1, r.xn, &yes, [&](std::int64_t x)
    {
      tc.note();
      // A failed ASSERT returns from the lambda, so a point outside the range never reaches the
      // index into hits.
      ASSERT_GE(x, r.x0);
      ASSERT_LT(x, r.x1);
      hits[std::size_t(x - r.x0)]++;
    });
    EXPECT_TRUE(ok);
    // With no threads allowed the call still returns true but visits nothing.
    const bool runs = r.threads > 0;
    for (std::int64_t i = 0; i < n; ++i)
      EXPECT_EQ(hits[std::size_t(i)].load(), runs ? 1 : 0) << "x0=" << r.x0 << " i=" << i;
    // Only an upper bound, as a quick thread may take several buckets before another gets one.
    // With 0 or 1 expected threads the number is certain and is checked exactly.
    EXPECT_LE(tc.ids.size(), r.expected_threads);
    if (r.expected_threads <= 1) { EXPECT_EQ(tc.ids.size(), r.expected_threads); }
  }
}

TEST(Parallel, BucketsInIncreasingOrderWithinBucket)
{
  // one thread: the whole range is visited in order
  std::vector<std::int64_t> seen;
  parallel1d(1, 3, 20, 4, &yes, [&](std::int64_t x) { seen.push_back(x); });
  ASSERT_EQ(seen.size(), 17u);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], std::int64_t(i) + 3);
}

TEST(Parallel, StoppedOnEntryCallsNothing)
{
  std::atomic<bool> no{false};
  std::atomic<int> calls{0};
  // Being stopped is not an error, so both loops return true.
  EXPECT_TRUE(parallel1d(8, 0, 1000, 1, &no, [&](std::int64_t) { calls++; }));
  EXPECT_TRUE(parallel2d(8, 0, 100, 8, 0, 100, 8, &no, [&](std::int64_t, std::int64_t) { calls++; }));
  EXPECT_EQ(calls.load(), 0);
}

TEST(Parallel, StopMidwayFinishesClaimedBucketOnly)
{
  std::atomic<bool> run{true};
  std::vector<int> hit(100, 0);
  parallel1d(1, 0, 100, 10, &run, [&](std::int64_t x)
  {
    hit[std::size_t(x)] = 1;
    // Point 23 lies in the bucket 20 to 29, which is still finished; the bucket starting at 30 is
    // not claimed any more.
    if (x == 23) run = false;
  });
  for (int x = 0; x < 100; ++x) EXPECT_EQ(hit[std::size_t(x)], x < 30 ? 1 : 0) << x;
}

TEST(Parallel, TwoDimensionalBlockOrder)
{
  // 70 by 40 with 32 by 32 blocks: 6 blocks, claimed column by column
  std::vector<std::pair<std::int64_t, std::int64_t>> first;
  std::vector<std::int64_t> count(70 * 40, 0);
  parallel2d(1, 0, 70, 32, 0, 40, 32, &yes, [&](std::int64_t x, std::int64_t y)
  {
    // Notes the top left corner of each block, which gives the order in which the blocks were
    // taken.
    if (x % 32 == 0 && y % 32 == 0) first.emplace_back(x / 32, y / 32);
    count[std::size_t(y * 70 + x)]++;
  });
  const std::vector<std::pair<std::int64_t, std::int64_t>> order =
    { {0,0}, {0,1}, {1,0}, {1,1}, {2,0}, {2,1} };
  EXPECT_EQ(first, order);
  for (auto c : count) EXPECT_EQ(c, 1);
  // rows outside, columns inside a block
  std::vector<std::pair<std::int64_t, std::int64_t>> seq;
  parallel2d(1, 64, 70, 32, 32, 40, 32, &yes, [&](std::int64_t x, std::int64_t y) { seq.emplace_back(x, y); });
  ASSERT_EQ(seq.size(), 6u * 8u);
  for (std::size_t i = 0; i < seq.size(); ++i)
  {
    // The block is 6 wide and 8 high, so item 7 is the second point of the second row, (65, 33).
    EXPECT_EQ(seq[i].first, 64 + std::int64_t(i % 6));
    EXPECT_EQ(seq[i].second, 32 + std::int64_t(i / 6));
  }
  std::atomic<int> calls{0};
  parallel2d(8, 0, 0, 32, 0, 40, 32, &yes, [&](std::int64_t, std::int64_t) { calls++; });
  parallel2d(8, 0, 40, 32, 5, 5, 32, &yes, [&](std::int64_t, std::int64_t) { calls++; });
  EXPECT_EQ(calls.load(), 0);
}

TEST(Parallel, StressEveryPointOnceNested)
{
  const std::int64_t outer = 37, inner = 1001;
  std::vector<std::atomic<int>> hits(std::size_t(outer * inner));
  std::atomic<int> failures{0};
  for (int rep = 0; rep < 5; ++rep)
  {
    for (auto &h : hits) h = 0;
    bool ok = parallel1d(8, 0, outer, 1, &yes, [&](std::int64_t i)
    {
      // The inner loop runs inside a worker of the outer one, and its result is counted in an
      // atomic to be checked after all threads have finished.
      if (! parallel1d(hardware_threads(), 0, inner, 7, &yes, [&](std::int64_t j)
          { hits[std::size_t(i * inner + j)]++; }))
        failures++;
    });
    EXPECT_TRUE(ok);
    for (std::size_t k = 0; k < hits.size(); ++k) ASSERT_EQ(hits[k].load(), 1) << k;
  }
  EXPECT_EQ(failures.load(), 0);
  // two dimensions with many small blocks
  std::vector<std::atomic<int>> px(std::size_t(333 * 211));
  // Neither size is a multiple of its block size, so the last column of blocks is 3 wide and the
  // last row 1 high.
  EXPECT_TRUE(parallel2d(16, 0, 333, 5, 0, 211, 3, &yes, [&](std::int64_t x, std::int64_t y)
    { px[std::size_t(y * 333 + x)]++; }));
  for (auto &p : px) ASSERT_EQ(p.load(), 1);
}

TEST(Parallel, ThrowingWorkerIsReportedAndFails)
{
  std::vector<int> hit(10, 0);
  testing::internal::CaptureStderr();
  bool ok = parallel1d(1, 0, 10, 1, &yes, [&](std::int64_t x)
  {
    // The exception ends the only worker, so points 5 to 9 are not visited either.
    if (x == 4) throw std::runtime_error("boom");
    hit[std::size_t(x)] = 1;
  });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_EQ(err, "parallel1d worker exception boom\n");
  for (int x = 0; x < 10; ++x) EXPECT_EQ(hit[std::size_t(x)], x < 4 ? 1 : 0);
  // with other workers the rest of the range still gets done
  std::atomic<int> done{0};
  testing::internal::CaptureStderr();
  ok = parallel1d(4, 0, 400, 1, &yes, [&](std::int64_t x)
  {
    if (x == 0) throw std::runtime_error("first");
    std::this_thread::yield();
    done++;
  });
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
  EXPECT_GE(done.load(), 1);
  // non-standard exceptions do not terminate the process either
  testing::internal::CaptureStderr();
  // An int is not a std::exception, so only a catch-all handler can stop it, and an exception that
  // leaves a thread's function calls std::terminate.
  ok = parallel2d(2, 0, 4, 1, 0, 4, 1, &yes, [&](std::int64_t, std::int64_t) { throw 42; });
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(ok);
}

TEST(Parallel, ThreadStartFailureJoinsAndReports)
{
  // With 0 no thread starts at all; with 2 the first two do and have to cover the whole range.
  for (int limit : { 0, 2 })
  {
    parallel_detail::fail_thread_start_at = limit;
    std::atomic<int> calls{0};
    testing::internal::CaptureStderr();
    const bool ok = parallel1d(8, 0, 1000, 1, &yes, [&](std::int64_t) { calls++; });
    const std::string err = testing::internal::GetCapturedStderr();
    // The setting is global, so it is put back before the checks and later loops can start their
    // threads again.
    parallel_detail::fail_thread_start_at = -1;
    EXPECT_FALSE(ok);
    EXPECT_NE(err.find("could not start thread"), std::string::npos);
    // the threads that did start still cover the range
    EXPECT_EQ(calls.load(), limit == 0 ? 0 : 1000);
  }
}
