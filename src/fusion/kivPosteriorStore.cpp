#include "fusion/kivPosteriorStore.h"

#include <algorithm>
#include <new>

#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace {
// Blocks of 64 voxels per chunk of the parallel passes.
constexpr int kBlockGrain = 1 << 10;
}  // namespace

bool kivPosteriorStore::Build(const bool* undecided, int nVoxels, int nLabels) {
  Release();
  if (undecided == nullptr || nVoxels <= 0 || nLabels <= 0) return false;
  const int nBlocks = (nVoxels + 63) / 64;
  // Deliberately caught at this one site: a volume too large must fail with an error line.
  try {
    m_pBits.assign(nBlocks, 0);
    m_pBlockStart.assign(nBlocks, 0);
    // Bits per block in parallel, the running count serially (one add per 64 voxels), then the
    // slot list in parallel: every block writes only its own slots.
    ParallelFor(nBlocks, kBlockGrain, [&](int begin, int end, int) {
      for (int b = begin; b < end; ++b) {
        const int last = std::min(nVoxels, (b + 1) * 64);
        std::uint64_t word = 0;
        for (int v = b * 64; v < last; ++v)
          if (undecided[v]) word |= std::uint64_t{1} << (v & 63);
        m_pBits[b] = word;
      }
    });
    int count = 0;
    for (int b = 0; b < nBlocks; ++b) {
      m_pBlockStart[b] = count;
      count += __builtin_popcountll(m_pBits[b]);
    }
    m_pVoxels.resize(count);
    ParallelFor(nBlocks, kBlockGrain, [&](int begin, int end, int) {
      for (int b = begin; b < end; ++b) {
        int slot = m_pBlockStart[b];
        for (std::uint64_t word = m_pBits[b]; word != 0; word &= word - 1)
          m_pVoxels[slot++] = b * 64 + __builtin_ctzll(word);
      }
    });
    m_pValues.assign(static_cast<size_t>(nLabels) * count, 0.0);
  } catch (const std::bad_alloc&) {
    Release();
    return PrintError("out of memory allocating the posteriors of ", nLabels, " labels");
  }
  m_nVoxels = nVoxels;
  m_nLabels = nLabels;
  return true;
}

void kivPosteriorStore::Release() {
  m_nVoxels = 0;
  m_nLabels = 0;
  // Swapped with empty vectors so that the memory goes back now, not at destruction.
  std::vector<int>().swap(m_pVoxels);
  std::vector<std::uint64_t>().swap(m_pBits);
  std::vector<int>().swap(m_pBlockStart);
  std::vector<double>().swap(m_pValues);
}

int kivPosteriorStore::FirstSlotFrom(int voxel) const {
  return static_cast<int>(std::lower_bound(m_pVoxels.begin(), m_pVoxels.end(), voxel) - m_pVoxels.begin());
}
