#include "fusion/kivPosteriorStore.h"

#include <algorithm>
#include <new>
#include <utility>

#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace {
// Blocks of 64 voxels per chunk of the parallel passes.
constexpr int kBlockGrain = 1 << 10;
}  // namespace

bool kivPosteriorStore::Build(const bool* undecided, int nVoxels, int nLabels) {
  Release();
  if (undecided == nullptr || nVoxels <= 0 || nLabels <= 0) return false;
  std::vector<std::uint64_t> bits;
  // Deliberately caught at this one site: a volume too large must fail with an error line.
  try {
    bits.assign((nVoxels + 63) / 64, 0);
  } catch (const std::bad_alloc&) {
    return PrintError("out of memory allocating the posteriors of ", nLabels, " labels");
  }
  // Bits per block in parallel: every block writes only its own word.
  ParallelFor(static_cast<int>(bits.size()), kBlockGrain, [&](int begin, int end, int) {
    for (int b = begin; b < end; ++b) {
      const int last = std::min(nVoxels, (b + 1) * 64);
      std::uint64_t word = 0;
      for (int v = b * 64; v < last; ++v)
        if (undecided[v]) word |= std::uint64_t{1} << (v & 63);
      bits[b] = word;
    }
  });
  return Build(std::move(bits), nVoxels, nLabels);
}

bool kivPosteriorStore::Build(std::vector<std::uint64_t> bits, int nVoxels, int nLabels) {
  Release();
  const int nBlocks = (nVoxels + 63) / 64;
  if (nVoxels <= 0 || nLabels <= 0 || static_cast<int>(bits.size()) != nBlocks) return false;
  // Deliberately caught at this one site: a volume too large must fail with an error line.
  try {
    m_pBits = std::move(bits);
    m_pBlockStart.assign(nBlocks, 0);
    // The running count serially (one add per 64 voxels), then the slot list in parallel: every
    // block writes only its own slots.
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
    m_pValues.resize(static_cast<size_t>(nLabels) * count);
  } catch (const std::bad_alloc&) {
    Release();
    return PrintError("out of memory allocating the posteriors of ", nLabels, " labels");
  }
  m_nVoxels = nVoxels;
  m_nLabels = nLabels;
  ZeroValues();
  return true;
}

void kivPosteriorStore::ZeroValues() {
  constexpr int kValueGrain = 1 << 17;
  const std::size_t n = m_pValues.size();
  double* p = m_pValues.data();
  ParallelFor(static_cast<int>((n + kValueGrain - 1) / kValueGrain), 1, [&](int begin, int end, int) {
    for (int c = begin; c < end; ++c) {
      const std::size_t from = static_cast<std::size_t>(c) * kValueGrain;
      std::fill(p + from, p + std::min(n, from + kValueGrain), 0.0);
    }
  });
}

void kivPosteriorStore::Release() {
  // The rows are most of the store: their pages go back side by side first.
  ReleasePagesSideBySide({{m_pValues.data(), m_pValues.size() * sizeof(double)},
                          {m_pVoxels.data(), m_pVoxels.size() * sizeof(int)}});
  m_nVoxels = 0;
  m_nLabels = 0;
  // Swapped with empty vectors so that the memory goes back now, not at destruction.
  std::vector<int>().swap(m_pVoxels);
  std::vector<std::uint64_t>().swap(m_pBits);
  std::vector<int>().swap(m_pBlockStart);
  decltype(m_pValues)().swap(m_pValues);
}

int kivPosteriorStore::FirstSlotFrom(int voxel) const {
  return static_cast<int>(std::lower_bound(m_pVoxels.begin(), m_pVoxels.end(), voxel) - m_pVoxels.begin());
}
