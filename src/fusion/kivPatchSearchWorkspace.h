#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <vector>

// Whole cache lines for a buffer: the workers' workspaces are allocated one after another, and a
// line holding the ends of two workers' buffers would bounce between their cores at every voxel.
template <typename T>
struct kivCacheLineAllocator {
  using value_type = T;
  static constexpr std::size_t kLine = 64;
  kivCacheLineAllocator() = default;
  template <typename U>
  kivCacheLineAllocator(const kivCacheLineAllocator<U>&) {}
  T* allocate(std::size_t n) {
    return static_cast<T*>(::operator new((n * sizeof(T) + kLine - 1) / kLine * kLine, std::align_val_t(kLine)));
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t(kLine)); }
  template <typename U>
  bool operator==(const kivCacheLineAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const kivCacheLineAllocator<U>&) const { return false; }
};

// The buffers one worker of the patch-search voxel loop uses, sized once per run by Allocate, so
// that a voxel's search, weights and votes allocate nothing: the normalised target patch and its
// joint-PDF cells, one patch (or row of errors) per atlas, the voxel's selection, best matches and
// weights, the scores of the search window, and the joint label fusion system with the work space
// of its decomposition. Owns all of it; one per worker, never shared, each on cache lines of its
// own (the object and every buffer), so that workers never write to a line another one uses.
class alignas(64) kivPatchSearchWorkspace {
 public:
  kivPatchSearchWorkspace() = default;
  kivPatchSearchWorkspace(const kivPatchSearchWorkspace&) = delete;
  kivPatchSearchWorkspace& operator=(const kivPatchSearchWorkspace&) = delete;
  kivPatchSearchWorkspace(kivPatchSearchWorkspace&&) = default;
  kivPatchSearchWorkspace& operator=(kivPatchSearchWorkspace&&) = default;

  // Sizes every buffer for nAtlas atlases, patches of nPatch samples (of every level, for the
  // multi-scale search) and nSearch search offsets, and points the selection, locations and
  // weights at the workspace's own arrays.
  void Allocate(int nAtlas, int nPatch, int nSearch);
  // Points the selection, locations and weights at the caller's arrays of nAtlas cells (the patch
  // votes keep them per voxel of a batch); nullptr leaves the workspace's own in place.
  void UseCells(bool* selected, int* bestLocation, float* weights);

  // Solves A w = 1 for the K x K system in System() (row-major, symmetric) by the singular value
  // decomposition, the weights in w[0..K): the same bits as vnl_svd<float>(A, 0.0).solve(1).
  void SolveUnitSystem(int K, float* w);

  float* TargetPatch() { return m_pTargetPatch.data(); }
  float* const* AtlasPatches() { return m_pAtlasPatchRows.data(); }
  float* AtlasPatch(int a) { return m_pAtlasPatchRows[a]; }
  float* BestSimilarity() { return m_pBestSimilarity.data(); }
  float* Scores() { return m_pScores.data(); }
  int* TargetCells() { return m_pTargetCells.data(); }
  // kBlockCandidates x nPatch floats: the atlas values of a block of candidates, sample by sample.
  float* BlockValues() { return m_pBlockValues.data(); }
  static constexpr int kBlockCandidates = 8;
  // Rows of the selected atlases' errors, in atlas order.
  const float** Rows() { return m_pRows.data(); }
  float* System() { return m_pSystem.data(); }
  float* Solution() { return m_pSolution.data(); }

  bool* m_pSelected = nullptr;     // not owned when UseCells set it, else the workspace's own
  int* m_pBestLocation = nullptr;  // as m_pSelected
  float* m_pWeights = nullptr;     // as m_pSelected

 private:
  template <typename T>
  using Buffer = std::vector<T, kivCacheLineAllocator<T>>;

  int m_nAtlas = 0;
  Buffer<float> m_pTargetPatch;
  Buffer<float> m_pAtlasPatchStore;
  Buffer<float*> m_pAtlasPatchRows;
  struct LineDelete {
    void operator()(bool* p) const { kivCacheLineAllocator<bool>().deallocate(p, 0); }
  };
  std::unique_ptr<bool[], LineDelete> m_pOwnSelected;  // not a vector: a vector of bool packs bits
  Buffer<int> m_pOwnLocation;
  Buffer<float> m_pOwnWeights;
  Buffer<float> m_pBestSimilarity;
  Buffer<float> m_pScores;        // per search offset
  Buffer<int> m_pTargetCells;     // per patch sample: the target's part of a joint-PDF cell
  Buffer<float> m_pBlockValues;
  Buffer<const float*> m_pRows;
  Buffer<float> m_pSystem;
  Buffer<float> m_pSolution;
  // The decomposition's arrays: column-major copy of the system, U, V, singular values,
  // super-diagonal, work and the intermediate of the solution.
  Buffer<float> m_pFortranCopy, m_pU, m_pV, m_pSingular, m_pErrors, m_pWork, m_pProjected;
};
