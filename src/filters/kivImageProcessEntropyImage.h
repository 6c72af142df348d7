#pragma once

#include "filters/kivImageProcessBaseT.h"

// Local texture: each output voxel holds the Shannon entropy (natural log) of the input intensities
// in a sparse box around it, over 64 bins spanning the whole input's range (or the range given). The
// entropy-image fusion runs it on the target and every atlas. The output must already have the input's grid.
class kivImageProcessEntropyImage : public kivImageProcessBaseT<short, float> {
 public:
  // Radius 2, step 2 (125 samples over a 9 x 9 x 9 box), no mask.
  bool Run() override;

  // radius and step in voxels; voxels where mask is 0 are skipped and keep their output value.
  // Fails without images, or when output or mask grids differ from the input's.
  bool ComputeEntropyImage(int radius, int step, const kivImageDataT<short>* mask);
  // The bins span [low, high] instead of the input's own range: the range of the whole image a
  // crop was cut from, so that the crop's entropies are the whole image's.
  void SetGreyRange(short low, short high) {
    m_bGreyRange = true;
    m_sGreyLow = low;
    m_sGreyHigh = high;
  }

 private:
  bool m_bGreyRange = false;
  short m_sGreyLow = 0;
  short m_sGreyHigh = 0;
};
