#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>

#include "util/kivParallel.h"

namespace {

// What the kernel charges for a run's volumes apart from any work on them: the first touch of
// fresh pages (each 4-KiB page zeroed and mapped on its own fault) and handing them back as a run
// ends. A run pays both at every thread count, so on a short run they bound the speed-up threads
// can give. Args: MB, threads (704 MB are the volumes of the 256^3 case with 10 atlases).

constexpr std::size_t kPiece = std::size_t(1) << 21;

class FreshPages {
 public:
  explicit FreshPages(std::size_t bytes) : m_bytes(bytes) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    m_data = p == MAP_FAILED ? nullptr : static_cast<unsigned char*>(p);
  }
  ~FreshPages() { Unmap(); }
  FreshPages(const FreshPages&) = delete;
  FreshPages& operator=(const FreshPages&) = delete;

  unsigned char* Data() const { return m_data; }
  // Touches every page, pieces of 2 MiB side by side, as readers filling volumes do.
  void Touch() const {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const int nPieces = static_cast<int>((m_bytes + kPiece - 1) / kPiece);
    ParallelFor(nPieces, 1, [&](int begin, int end, int) {
      for (int i = begin; i < end; ++i) {
        const std::size_t last = std::min(m_bytes, (static_cast<std::size_t>(i) + 1) * kPiece);
        for (std::size_t at = static_cast<std::size_t>(i) * kPiece; at < last; at += page) m_data[at] = 1;
      }
    });
  }
  void Unmap() {
    if (m_data != nullptr) munmap(m_data, m_bytes);
    m_data = nullptr;
  }

 private:
  unsigned char* m_data = nullptr;
  std::size_t m_bytes;
};

// Each iteration maps fresh pages of the benchmark's size (touched first with touchFirst) at its
// thread count, untimed, then times timed(pages); pages still mapped after it are unmapped untimed.
template <typename Timed>
void OnFreshPages(benchmark::State& state, bool touchFirst, const Timed& timed) {
  const std::size_t bytes = static_cast<std::size_t>(state.range(0)) << 20;
  const int previous = GetThreadCount();
  SetThreadCount(static_cast<int>(state.range(1)));
  for (auto _ : state) {
    state.PauseTiming();
    FreshPages pages(bytes);
    if (pages.Data() == nullptr) {
      state.SkipWithError("no memory to map");
      break;
    }
    if (touchFirst) pages.Touch();
    state.ResumeTiming();
    timed(pages, bytes);
    state.PauseTiming();
    pages.Unmap();
    state.ResumeTiming();
  }
  SetThreadCount(previous);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_FaultInFreshPages(benchmark::State& state) {
  OnFreshPages(state, false, [](FreshPages& pages, std::size_t) {
    pages.Touch();
    benchmark::DoNotOptimize(pages.Data());
  });
}

// The hand-back as a run ends: the pages side by side (nothing on one thread), then the unmapping.
void BM_HandBackPages(benchmark::State& state) {
  OnFreshPages(state, true, [](FreshPages& pages, std::size_t bytes) {
    ReleasePagesSideBySide({{pages.Data(), bytes}});
    pages.Unmap();
  });
}

void ThreadCounts(benchmark::internal::Benchmark* b) {
  const int most = GetHardwareThreadCount();
  for (const int threads : {1, 2, 4, 8})
    if (threads < most) b->Args({704, threads});
  b->Args({704, most});
}

BENCHMARK(BM_FaultInFreshPages)->Apply(ThreadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HandBackPages)->Apply(ThreadCounts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
