#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <vector>

// The worker count (the tool's -threads option; the calling run's, see kivCallContext.h, else the
// process's) and the one parallel loop every voxel pass and the file reading use. Chunks go to
// workers on demand, so a result is independent of the split only when each item writes what it
// alone owns; that is the callers' contract. The workers of top-level loops are threads kept parked
// between loops; loops inside a worker, and a loop called while another caller thread's loop runs,
// start threads of their own.

// Hardware threads of the machine, at least 1.
int GetHardwareThreadCount();
// Workers of a parallel loop; initially all hardware threads.
int GetThreadCount();
// n < 1 means all hardware threads; 1 runs every loop on the calling thread.
void SetThreadCount(int n);

// Workers ParallelFor(n, grain, ...) uses: min(threads available here, chunks), at least 1. At the
// top level all GetThreadCount() threads are available; inside a worker of a parallel loop only its
// share of them (the loop's threads divided by its workers), so nested loops, such as a file writer
// compressing in parallel while other workers write other files, never oversubscribe the machine.
int ParallelWorkerCount(int n, int grain);

// Calls body(begin, end, worker) for consecutive chunks of [0, n) of at most grain items, on
// ParallelWorkerCount(n, grain) workers numbered from 0 (0 is the calling thread), and returns when
// every chunk is done. Should a thread fail to start, the workers already running take its chunks.
template <typename Body>
void ParallelFor(int n, int grain, const Body& body);
// The same on at most maxWorkers workers (for passes whose memory grows with the workers).
template <typename Body>
void ParallelForUpTo(int maxWorkers, int n, int grain, const Body& body);

// Gives the whole pages inside each of the ranges back to the system, side by side, their contents
// lost (reads give zeros after it): for large buffers about to be freed. The kernel frees the pages
// of one unmapping on the thread that unmaps, about 0.1 ms per MB, while ranges handed back by
// several threads at once go two to three times faster. Nothing happens on one thread.
struct kivMemoryRange {
  void* data;  // not owned
  std::size_t bytes;
};
void ReleasePagesSideBySide(const std::vector<kivMemoryRange>& ranges);

// Writes one byte of every page of [data, data + bytes), keeping its value, in pieces of 2 MiB
// side by side: for a fresh buffer about to be filled by a pass in small chunks. The kernel maps
// the pages of each 2 MiB under one lock, so workers faulting in the same 2 MiB at once wait for
// each other; piece by piece, each worker takes a lock no other worker is taking. Nothing happens
// on one thread (the pass takes the faults, as it always did).
void TouchPagesSideBySide(void* data, std::size_t bytes);

// At most a fixed number of holders at once of something scarce (such as room for a second copy of
// a volume while a file is converted); the others wait in Acquire until one releases.
class kivHolderLimit {
 public:
  explicit kivHolderLimit(int maxHolders) : m_iFree(maxHolders > 0 ? maxHolders : 1) {}
  kivHolderLimit(const kivHolderLimit&) = delete;
  kivHolderLimit& operator=(const kivHolderLimit&) = delete;
  void Acquire();
  void Release();

 private:
  std::mutex m_mutex;
  std::condition_variable m_freed;
  int m_iFree;
};

// Holds one place of a kivHolderLimit for its lifetime.
class kivHolderScope {
 public:
  explicit kivHolderScope(kivHolderLimit& limit) : m_limit(limit) { m_limit.Acquire(); }
  ~kivHolderScope() { m_limit.Release(); }
  kivHolderScope(const kivHolderScope&) = delete;
  kivHolderScope& operator=(const kivHolderScope&) = delete;

 private:
  kivHolderLimit& m_limit;
};

namespace kiv_detail {
// Type-erased form of ParallelFor: fn(context, begin, end, worker).
void RunParallelChunks(int maxWorkers, int n, int grain, void (*fn)(const void*, int, int, int),
                       const void* context);
}  // namespace kiv_detail

template <typename Body>
void ParallelFor(int n, int grain, const Body& body) {
  ParallelForUpTo(GetThreadCount(), n, grain, body);
}

template <typename Body>
void ParallelForUpTo(int maxWorkers, int n, int grain, const Body& body) {
  kiv_detail::RunParallelChunks(
      maxWorkers, n, grain,
      [](const void* context, int begin, int end, int worker) {
        (*static_cast<const Body*>(context))(begin, end, worker);
      },
      &body);
}
