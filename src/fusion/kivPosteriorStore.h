#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Votes, then posteriors, of every label at the undecided voxels only: the consensus frame settles
// all other voxels, which hold 1 for their label and 0 for the rest without being stored. Slots
// follow the undecided voxels in ascending index order; one row of slots per label index. A bit
// per voxel with a running count per 64 voxels finds the slot of any voxel. Held by the fusion.
class kivPosteriorStore {
 public:
  // undecided: nVoxels flags. Rows are zeroed. False (store left empty) when memory runs out.
  bool Build(const bool* undecided, int nVoxels, int nLabels);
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
  const double* Row(int label) const {
    return m_pValues.data() + static_cast<std::size_t>(label) * m_pVoxels.size();
  }

 private:
  int m_nVoxels = 0;
  int m_nLabels = 0;
  std::vector<int> m_pVoxels;             // per slot, its voxel index
  std::vector<std::uint64_t> m_pBits;     // per 64 voxels, one bit per undecided voxel
  std::vector<int> m_pBlockStart;         // per 64 voxels, the slot of the first undecided one
  std::vector<double> m_pValues;          // m_nLabels rows of GetNumberOfSlots() values
};
