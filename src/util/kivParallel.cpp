#include "util/kivParallel.h"

#include <algorithm>
#include <atomic>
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
  const int nChunks = static_cast<int>((static_cast<long long>(n) + grain - 1) / grain);
  const int share = std::max(1, AvailableThreads() / nWorkers);
  std::atomic<int> next{0};
  kivCallContext* const callContext = GetCallContext();
  auto work = [&](int worker) {
    // The workers belong to the caller's run: its verbosity, worker count and message sink.
    kivCallContextScope run(callContext);
    BudgetScope budget(share);
    for (int c = next.fetch_add(1); c < nChunks; c = next.fetch_add(1)) {
      const int begin = c * grain;  // c < nChunks, so begin < n fits an int
      fn(context, begin, std::min(n - begin, grain) + begin, worker);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(nWorkers - 1);
  for (int w = 1; w < nWorkers; ++w) {
    // Deliberately caught: a thread the system refuses leaves its chunks to the others.
    try {
      threads.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;
    }
  }
  work(0);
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
