#pragma once

#include "filters/kivImageProcessBaseT.h"

// Local texture: each output voxel holds the Shannon entropy (natural log) of the input intensities
// in a sparse box around it, over 64 bins spanning the whole input's range. The entropy-image
// fusion runs it on the target and every atlas. The output must already have the input's grid.
class kivImageProcessEntropyImage : public kivImageProcessBaseT<short, float> {
 public:
  // Radius 2, step 2 (125 samples over a 9 x 9 x 9 box), no mask.
  bool Run() override;

  // radius and step in voxels; voxels where mask is 0 are skipped and keep their output value.
  // Fails without images, or when output or mask grids differ from the input's.
  bool ComputeEntropyImage(int radius, int step, const kivImageDataT<short>* mask);
};
