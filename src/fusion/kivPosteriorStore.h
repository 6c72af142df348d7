#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

// Leaves the elements a vector grows by uninitialised, so that a large array is zeroed in parallel
// (and its pages faulted in by the workers) rather than by the resizing thread alone.
template <typename T>
struct kivUninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = kivUninitialisedAllocator<U>;
  };
  kivUninitialisedAllocator() = default;
  template <typename U>
  kivUninitialisedAllocator(const kivUninitialisedAllocator<U>&) {}
  template <typename U>
  void construct(U* p) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Votes, then posteriors, of every label at the undecided voxels only: the consensus frame settles
// all other voxels, which hold 1 for their label and 0 for the rest without being stored. Slots
// follow the undecided voxels in ascending index order; one row of slots per label index. A bit
// per voxel with a running count per 64 voxels finds the slot of any voxel. Held by the fusion.
class kivPosteriorStore {
 public:
  // undecided: nVoxels flags. Rows are zeroed. False (store left empty) when memory runs out.
  bool Build(const bool* undecided, int nVoxels, int nLabels);
  // The same from the undecided voxels as bits, 64 to a word (bit v & 63 of word v >> 6), as a
  // pass that found them already gives them: (nVoxels + 63) / 64 words, taken over.
  bool Build(std::vector<std::uint64_t> bits, int nVoxels, int nLabels);
  void Release();
  bool IsEmpty() const { return m_nLabels == 0; }
  int GetNumberOfVoxels() const { return m_nVoxels; }
  int GetNumberOfSlots() const { return static_cast<int>(m_pVoxels.size()); }
  int GetNumberOfLabels() const { return m_nLabels; }
  int Voxel(int slot) const { return m_pVoxels[slot]; }
  // Slot of voxel, or -1 when voxel lies outside [0, nVoxels) or is decided.
  int Slot(int voxel) const {
    if (voxel < 0 || voxel >= m_nVoxels) return -1;
    const std::uint64_t word = m_pBits[voxel >> 6];
    const int bit = voxel & 63;
    if (((word >> bit) & 1u) == 0) return -1;
    return m_pBlockStart[voxel >> 6] + __builtin_popcountll(word & ((std::uint64_t{1} << bit) - 1));
  }
  // First slot whose voxel is not below voxel (GetNumberOfSlots() when none).
  int FirstSlotFrom(int voxel) const;
  double* Row(int label) { return m_pValues.data() + static_cast<std::size_t>(label) * m_pVoxels.size(); }
  // Every value back to zero, in parallel.
  void ZeroValues();
  const double* Row(int label) const {
    return m_pValues.data() + static_cast<std::size_t>(label) * m_pVoxels.size();
  }

 private:
  int m_nVoxels = 0;
  int m_nLabels = 0;
  std::vector<int> m_pVoxels;             // per slot, its voxel index
  std::vector<std::uint64_t> m_pBits;     // per 64 voxels, one bit per undecided voxel
  std::vector<int> m_pBlockStart;         // per 64 voxels, the slot of the first undecided one
  std::vector<double, kivUninitialisedAllocator<double>> m_pValues;  // m_nLabels rows of GetNumberOfSlots() values
};
