#pragma once

#include <cstdint>
#include <vector>

#include "image/kivImageDataT.h"

// The box (first voxel, size) of the band around boundary voxels inside lo..hi on a grid of n
// voxels: trunc(radius) voxels of reach and one more layer for the boundary test's neighbours, cut
// where the grid ends in z. False where it meets the grid's outer layer in x or y, or for a negative
// or non-finite radius. Off that layer neither the boundary scan nor the ball's offsets meet a row
// end, so a band worked out in the box is the whole-grid band exactly.
bool FindBandBox(const int n[3], const int lo[3], const int hi[3], float radius, int first[3], int size[3]);

// The band the ranking and the joint histograms compare images in: the voxels within a ball of
// radius voxels around the boundary voxels of one label (or of every non-zero label), as one bit
// per voxel of a box of the label image's grid. It holds the voxels that marking the boundary and
// dilating the mark (MarkSingleLabelBoundary or MarkLabelBoundary, then DilateLabelImage) give on
// the whole grid. Owns its bits; a worker reuses one mask for every band it works out.
class kivBandMask {
 public:
  // The band around the boundary voxels of label (every non-zero label with allLabels) that lie in
  // the inclusive box lo..hi (voxels), which must hold all of them. False, the mask empty, where the
  // box plus the band's reach (trunc(radius) + 1) meets the grid's outer layer in x or y, for a
  // negative or non-finite radius and for images other than one 3-D frame. In z the box is cut
  // where the grid ends.
  bool Build(const kivImageDataT<short>* labels, const int lo[3], const int hi[3], float radius, short label,
             bool allLabels);
  // Voxels of the box Build would take for that box and radius (0 where it would fail for the box).
  static long long BoxVoxels(const kivImageDataT<short>* labels, const int lo[3], const int hi[3], float radius);

  bool IsEmpty() const { return m_iSize[0] == 0; }
  // The box on the grid: its first voxel (x, y, z) and its sizes.
  const int* First() const { return m_iFirst; }
  const int* Size() const { return m_iSize; }
  // 64-voxel words per row of the box; bit x of row (y, z) of the box is bit x % 64 of word x / 64.
  int RowWords() const { return m_nRowWords; }
  const std::uint64_t* Bits() const { return m_vBits.data(); }
  long long CountVoxels() const;
  // Frees the memory used while building only (for a mask kept after it is built).
  void ReleaseScratch() { std::vector<std::uint64_t>().swap(m_vBoundary); }

 private:
  bool TakeBox(const kivImageDataT<short>* labels, const int lo[3], const int hi[3], float radius);
  void MarkBoundary(const kivImageDataT<short>* labels, short label, bool allLabels);
  void PaintBall(float radius);

  int m_iFirst[3] = {0, 0, 0};
  int m_iSize[3] = {0, 0, 0};
  int m_nRowWords = 0;
  std::vector<std::uint64_t> m_vBits;      // the band, rows of the box (z, y) one after another
  std::vector<std::uint64_t> m_vBoundary;  // the boundary voxels while building
};
