#include "util/kivParallel.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <system_error>
#include <thread>
#include <vector>

#include "util/kivCallContext.h"

namespace {
std::atomic<int> g_iThreadCount{0};  // 0: not set yet, all hardware threads
// Threads a parallel loop started on this thread may use; 0 outside any loop's worker.
thread_local int t_iThreadBudget = 0;

int AvailableThreads() { return t_iThreadBudget > 0 ? t_iThreadBudget : GetThreadCount(); }

// Sets this thread's budget for the lifetime of a worker and restores it afterwards.
struct BudgetScope {
  int saved = t_iThreadBudget;
  explicit BudgetScope(int budget) { t_iThreadBudget = budget; }
  ~BudgetScope() { t_iThreadBudget = saved; }
};

// One loop's chunks, handed to its workers on demand.
struct ChunkJob {
  void (*fn)(const void*, int, int, int);
  const void* context;
  kivCallContext* callContext;  // not owned; the caller's run, or nullptr
  int n, grain, nChunks, share;
  std::atomic<int> next{0};

  void Work(int worker) {
    // The workers belong to the caller's run: its verbosity, worker count and message sink.
    kivCallContextScope run(callContext);
    BudgetScope budget(share);
    for (int c = next.fetch_add(1); c < nChunks; c = next.fetch_add(1)) {
      const int begin = c * grain;  // c < nChunks, so begin < n fits an int
      fn(context, begin, std::min(n - begin, grain) + begin, worker);
    }
  }
};

// Threads kept parked between the loops of one caller: a run makes thousands of parallel calls,
// and starting a thread per worker and call cost page faults and scheduler work of its own.
// One loop at a time uses it; a loop started while it is busy (inside a worker, or a second caller
// thread) starts threads of its own.
class WorkerPool {
 public:
  static WorkerPool& Instance() {
    static WorkerPool pool;
    return pool;
  }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_bStop = true;
    }
    m_start.notify_all();
    for (std::thread& t : m_threads) t.join();
  }

  // Runs job on the calling thread (worker 0) and on up to nHelpers parked threads (workers 1 to
  // nHelpers), growing the pool as needed; false, job untouched, when the pool is busy.
  bool TryRun(ChunkJob* job, int nHelpers) {
    std::unique_lock<std::mutex> run(m_runMutex, std::try_to_lock);
    if (!run.owns_lock()) return false;
    while (static_cast<int>(m_threads.size()) < nHelpers) {
      const int index = static_cast<int>(m_threads.size()) + 1;
      // Deliberately caught: a thread the system refuses leaves its chunks to the others.
      try {
        m_threads.emplace_back([this, index] { Serve(index); });
      } catch (const std::system_error&) {
        break;
      }
    }
    nHelpers = std::min(nHelpers, static_cast<int>(m_threads.size()));
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      m_pJob = job;
      m_nHelpers = nHelpers;
      m_nDone = 0;
      ++m_iGeneration;
    }
    if (nHelpers > 0) m_start.notify_all();
    job->Work(0);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_finished.wait(lock, [&] { return m_nDone == m_nHelpers; });
    m_pJob = nullptr;
    return true;
  }

 private:
  WorkerPool() = default;

  // Thread index (1 up) takes part in every loop that asks for at least index helpers; the caller
  // waits for all of them before the next loop, so no thread can miss a loop it belongs to.
  void Serve(int index) {
    unsigned long long seen = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
      m_start.wait(lock, [&] { return m_bStop || m_iGeneration != seen; });
      if (m_bStop) return;
      seen = m_iGeneration;
      if (index > m_nHelpers) continue;
      ChunkJob* job = m_pJob;
      lock.unlock();
      job->Work(index);
      lock.lock();
      if (++m_nDone == m_nHelpers) m_finished.notify_one();
    }
  }

  std::mutex m_runMutex;  // held by the one caller whose loop the pool runs
  std::mutex m_mutex;     // guards the members below
  std::condition_variable m_start, m_finished;
  std::vector<std::thread> m_threads;
  ChunkJob* m_pJob = nullptr;  // not owned; the running loop
  int m_nHelpers = 0;
  int m_nDone = 0;
  unsigned long long m_iGeneration = 0;
  bool m_bStop = false;
};
}  // namespace

int GetHardwareThreadCount() {
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? static_cast<int>(n) : 1;
}

int GetThreadCount() {
  const kivCallContext* context = GetCallContext();
  const int n = (context != nullptr ? context->iThreads : g_iThreadCount).load(std::memory_order_relaxed);
  return n > 0 ? n : GetHardwareThreadCount();
}

void SetThreadCount(int n) {
  kivCallContext* context = GetCallContext();
  (context != nullptr ? context->iThreads : g_iThreadCount).store(n > 0 ? n : 0, std::memory_order_relaxed);
}

int ParallelWorkerCount(int n, int grain) {
  if (n <= 0) return 1;
  grain = std::max(grain, 1);
  const long long chunks = (static_cast<long long>(n) + grain - 1) / grain;
  return static_cast<int>(std::max<long long>(1, std::min<long long>(AvailableThreads(), chunks)));
}

void kiv_detail::RunParallelChunks(int maxWorkers, int n, int grain,
                                   void (*fn)(const void*, int, int, int), const void* context) {
  if (n <= 0) return;
  grain = std::max(grain, 1);
  const int nWorkers = std::max(1, std::min(maxWorkers, ParallelWorkerCount(n, grain)));
  if (nWorkers == 1) {
    fn(context, 0, n, 0);
    return;
  }
  ChunkJob job;
  job.fn = fn;
  job.context = context;
  job.callContext = GetCallContext();
  job.n = n;
  job.grain = grain;
  job.nChunks = static_cast<int>((static_cast<long long>(n) + grain - 1) / grain);
  job.share = std::max(1, AvailableThreads() / nWorkers);
  // Loops inside a worker start their own threads: the pool is running the loop around them.
  if (t_iThreadBudget == 0 && WorkerPool::Instance().TryRun(&job, nWorkers - 1)) return;
  std::vector<std::thread> threads;
  threads.reserve(nWorkers - 1);
  for (int w = 1; w < nWorkers; ++w) {
    // Deliberately caught: a thread the system refuses leaves its chunks to the others.
    try {
      threads.emplace_back([&job, w] { job.Work(w); });
    } catch (const std::system_error&) {
      break;
    }
  }
  job.Work(0);
  for (std::thread& t : threads) t.join();
}

void kivHolderLimit::Acquire() {
  std::unique_lock<std::mutex> lock(m_mutex);
  m_freed.wait(lock, [this] { return m_iFree > 0; });
  --m_iFree;
}

void kivHolderLimit::Release() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_iFree;
  }
  m_freed.notify_one();
}

void TouchPagesSideBySide(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kPiece = std::uintptr_t(1) << 21;
  // Inside a worker (whose loop has the other threads) or for a few pieces, the pass takes the faults.
  if (GetThreadCount() <= 1 || t_iThreadBudget != 0 || data == nullptr || bytes < 4 * kPiece) return;
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t end = begin + bytes;
  const std::uintptr_t firstPiece = begin / kPiece * kPiece;
  const int nPieces = static_cast<int>((end - firstPiece + kPiece - 1) / kPiece);
  ParallelFor(nPieces, 1, [&](int first, int last, int) {
    for (int i = first; i < last; ++i) {
      const std::uintptr_t from = std::max(begin, firstPiece + static_cast<std::uintptr_t>(i) * kPiece);
      const std::uintptr_t to = std::min(end, firstPiece + static_cast<std::uintptr_t>(i + 1) * kPiece);
      // The first byte of the range, then the first byte of each later page inside it. An or of 0
      // is a write that keeps the byte: a read first would map the zero page, then fault again.
      for (std::uintptr_t at = from; at < to; at = (at / page + 1) * page)
        __atomic_fetch_or(reinterpret_cast<unsigned char*>(at), static_cast<unsigned char>(0), __ATOMIC_RELAXED);
    }
  });
}

void ReleasePagesSideBySide(const std::vector<kivMemoryRange>& ranges) {
  if (GetThreadCount() <= 1) return;
  // Pieces of 2 MiB; the gain levels off at a few threads (the page lists are shared).
  constexpr std::uintptr_t kPiece = std::uintptr_t(1) << 21;
  constexpr int kMostWorkers = 8;
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  struct Piece {
    std::uintptr_t begin, end;
  };
  std::vector<Piece> pieces;
  for (const kivMemoryRange& r : ranges) {
    if (r.data == nullptr) continue;
    const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(r.data) + page - 1) / page * page;
    const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(r.data) + r.bytes) / page * page;
    for (std::uintptr_t b = first; b < last; b += kPiece) pieces.push_back({b, std::min(last, b + kPiece)});
  }
  ParallelForUpTo(kMostWorkers, static_cast<int>(pieces.size()), 1, [&pieces](int begin, int end, int) {
    for (int i = begin; i < end; ++i)
      madvise(reinterpret_cast<void*>(pieces[i].begin), pieces[i].end - pieces[i].begin, MADV_DONTNEED);
  });
}
