#pragma once

#include <memory>

#include "filters/kivImageProcessBaseT.h"

// Local texture: each output voxel holds the Shannon entropy (natural log) of the input intensities
// in a sparse box around it, over 64 bins spanning the whole input's range (or the range given). The
// entropy-image fusion runs it on the target and every atlas. The output must already have the input's grid.
class kivImageProcessEntropyImage : public kivImageProcessBaseT<short, float> {
 public:
  // The bins' pages go back side by side (tens of MB at clinical size).
  ~kivImageProcessEntropyImage() override;

  // Radius 2, step 2 (125 samples over a 9 x 9 x 9 box), no mask.
  bool Run() override;

  // radius and step in voxels; voxels where mask is 0 are skipped and keep their output value.
  // Fails without images, or when output or mask grids differ from the input's.
  bool ComputeEntropyImage(int radius, int step, const kivImageDataT<short>* mask);
  // The same entropies of the input, each times factor and truncated to 16 bits, straight into
  // output (given the input's grid when it has another; no float volume in between); voxels where
  // mask is 0 get 0. output may be the input itself: the input is read in full before the first
  // voxel is written. Fails without an input or output, or when the mask's grid differs.
  bool ComputeScaledEntropyImage(int radius, int step, const kivImageDataT<short>* mask, float factor,
                                 kivImageDataT<short>* output);
  // The bins span [low, high] instead of the input's own range: the range of the whole image a
  // crop was cut from, so that the crop's entropies are the whole image's.
  void SetGreyRange(short low, short high) {
    m_bGreyRange = true;
    m_sGreyLow = low;
    m_sGreyHigh = high;
  }
  // Back to the input's own range.
  void UseInputGreyRange() { m_bGreyRange = false; }

 private:
  // The passes of both forms; store(i, entropy) writes voxel i of the box counted, skip(i) one
  // outside the mask.
  template <typename Store, typename Skip>
  bool Compute(int radius, int step, const kivImageDataT<short>* mask, const Store& store, const Skip& skip);

  bool m_bGreyRange = false;
  short m_sGreyLow = 0;
  short m_sGreyHigh = 0;
  // Owned bin of every input voxel, kept for the next run of the same voxel count: a filter that
  // runs on many volumes in turn faults its pages in once.
  std::unique_ptr<unsigned char[]> m_pBins;
  int m_nBinVoxels = 0;
};
