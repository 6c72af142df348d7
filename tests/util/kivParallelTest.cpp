#include "util/kivParallel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <thread>
#include <vector>

namespace {

// Restores the process-wide worker count whatever a test sets.
struct ThreadCountScope {
  int saved = GetThreadCount();
  ~ThreadCountScope() { SetThreadCount(saved); }
};

TEST(kivParallel, EveryItemRunsOnceOnAKnownWorker) {
  ThreadCountScope scope;
  struct Case { int threads, n, grain; };
  const Case kCases[] = {{1, 1000, 7}, {4, 1000, 7}, {4, 3, 1}, {8, 1, 64}, {3, 0, 5}, {16, 100000, 64}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, " << c.n << " items, grain " << c.grain);
    SetThreadCount(c.threads);
    const int workers = ParallelWorkerCount(c.n, c.grain);
    EXPECT_GE(workers, 1);
    EXPECT_LE(workers, c.threads);
    std::vector<std::atomic<int>> hits(c.n);
    std::atomic<int> badWorker{0}, badChunk{0};
    ParallelFor(c.n, c.grain, [&](int begin, int end, int worker) {
      if (worker < 0 || worker >= workers) ++badWorker;
      if (begin >= end || end - begin > c.grain || begin % c.grain != 0) ++badChunk;
      for (int i = begin; i < end; ++i) ++hits[i];
    });
    EXPECT_EQ(badWorker.load(), 0);
    // One worker takes the whole range in one call; otherwise chunks are grain-aligned.
    if (workers > 1) {
      EXPECT_EQ(badChunk.load(), 0);
    }
    for (int i = 0; i < c.n; ++i) ASSERT_EQ(hits[i].load(), 1) << i;
  }
}

TEST(kivParallel, UpToCapsTheWorkersAndZeroMeansAllHardwareThreads) {
  ThreadCountScope scope;
  SetThreadCount(0);
  EXPECT_EQ(GetThreadCount(), GetHardwareThreadCount());
  SetThreadCount(6);
  EXPECT_EQ(GetThreadCount(), 6);
  std::atomic<int> highest{0};
  ParallelForUpTo(2, 64, 1, [&](int, int, int worker) {
    int seen = highest.load();
    while (worker > seen && !highest.compare_exchange_weak(seen, worker)) {
    }
  });
  EXPECT_LE(highest.load(), 1);
}

// A loop inside a worker gets that worker's share of the threads: 8 threads over 2 outer workers
// leave 4 to each inner loop, and a single-worker loop hands on all of them.
TEST(kivParallel, NestedLoopsShareTheThreads) {
  ThreadCountScope scope;
  SetThreadCount(8);
  std::atomic<int> innerWorkers[2] = {{0}, {0}};
  std::atomic<int> items{0};
  ParallelFor(2, 1, [&](int begin, int, int) {
    innerWorkers[begin] = ParallelWorkerCount(1000, 1);
    ParallelFor(1000, 1, [&](int b, int e, int) { items += e - b; });
  });
  EXPECT_EQ(innerWorkers[0].load(), 4);
  EXPECT_EQ(innerWorkers[1].load(), 4);
  EXPECT_EQ(items.load(), 2000);
  ParallelFor(1, 1, [&](int, int, int) { innerWorkers[0] = ParallelWorkerCount(1000, 1); });
  EXPECT_EQ(innerWorkers[0].load(), 8);
  EXPECT_EQ(ParallelWorkerCount(1000, 1), 8);
}

// The parked workers serve loop after loop with changing worker counts, and a second caller
// thread whose loop meets a busy pool still gets every item done once.
TEST(kivParallel, ConsecutiveAndConcurrentLoopsCoverEveryItem) {
  ThreadCountScope scope;
  const int kCounts[] = {8, 3, 16, 1, 5, 8};
  for (int round = 0; round < 200; ++round) {
    SetThreadCount(kCounts[round % 6]);
    std::vector<int> hits(97, 0);
    ParallelFor(97, 1 + round % 5, [&](int begin, int end, int) {
      for (int i = begin; i < end; ++i) ++hits[i];
    });
    for (int i = 0; i < 97; ++i) ASSERT_EQ(hits[i], 1) << "round " << round << ", item " << i;
  }
  SetThreadCount(4);
  std::atomic<long long> sums[2] = {{0}, {0}};
  auto caller = [&](int c) {
    for (int round = 0; round < 100; ++round)
      ParallelFor(1000, 10, [&](int begin, int end, int) {
        long long part = 0;
        for (int i = begin; i < end; ++i) part += i;
        sums[c] += part;
      });
  };
  std::thread second(caller, 1);
  caller(0);
  second.join();
  EXPECT_EQ(sums[0].load(), 100LL * 999 * 1000 / 2);
  EXPECT_EQ(sums[1].load(), 100LL * 999 * 1000 / 2);
}

TEST(kivParallel, HolderLimitAdmitsAtMostItsHolders) {
  ThreadCountScope scope;
  SetThreadCount(8);
  kivHolderLimit limit(3);
  std::atomic<int> holders{0}, most{0};
  ParallelFor(64, 1, [&](int, int, int) {
    kivHolderScope hold(limit);
    const int now = ++holders;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    --holders;
  });
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
}

}  // namespace

// The pages wholly inside each range read zero afterwards; the bytes of partly covered pages at a
// range's ends, and everything outside the ranges, keep their values. One thread gives nothing back.
TEST(kivParallel, ReleasedPagesReadZeroAndTheirNeighboursKeepTheirBytes) {
  ThreadCountScope scope;
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  // Several pieces of the release's split, with ranges starting and ending inside pages.
  const std::size_t bytes = 3 * (std::size_t(1) << 21) + 5 * page;
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    SetThreadCount(threads);
    std::vector<unsigned char> buffer(bytes + 2 * page, 7);
    unsigned char* base = buffer.data();
    const std::size_t offset = page - (reinterpret_cast<std::uintptr_t>(base) % page);  // base + offset: a page start
    const std::vector<kivMemoryRange> ranges = {{base + offset + 100, 2 * page - 200},
                                                {base + offset + 3 * page - 1, bytes - 3 * page}};
    ReleasePagesSideBySide(ranges);
    // Whole pages: none in the first range; in the second from page 3 up to its last whole page.
    const std::size_t secondEnd = 3 * page - 1 + bytes - 3 * page;
    std::size_t zeros = 0, wrong = 0;
    for (std::size_t i = 0; i < buffer.size(); ++i) {
      const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(i) - static_cast<std::ptrdiff_t>(offset);
      const bool inWholePage = threads > 1 && at >= static_cast<std::ptrdiff_t>(3 * page) &&
                               static_cast<std::size_t>(at) < secondEnd / page * page;
      zeros += buffer[i] == 0;
      wrong += buffer[i] != (inWholePage ? 0 : 7);
    }
    EXPECT_EQ(wrong, 0u);
    EXPECT_EQ(zeros, threads > 1 ? secondEnd / page * page - 3 * page : 0u);
  }
}

// Touching a buffer's pages side by side changes none of its bytes, wherever it starts and ends
// inside its first and last pieces.
TEST(kivParallel, TouchedPagesKeepTheirBytes) {
  ThreadCountScope scope;
  SetThreadCount(4);
  const std::size_t bytes = 9 * (std::size_t(1) << 20) + 12345;
  std::vector<unsigned char> buffer(bytes + 100);
  for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<unsigned char>(i * 131 + 7);
  const std::vector<unsigned char> before = buffer;
  TouchPagesSideBySide(buffer.data() + 37, bytes);
  EXPECT_EQ(buffer, before);
}
