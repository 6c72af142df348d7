#pragma once

#include <algorithm>
#include <vector>

#include "util/kivMathUtils.h"

// Bin and cubic B-spline knot weights of every grey level of [minGrey, maxGrey] for bins of the
// given width (grey levels). A sample's bin depends only on its grey value, so the per-voxel loops
// of the histogram image and the MI ranking look them up instead of recomputing them.
struct kivGreyBinTable {
  // lastBin caps the bin against float rounding at the top of the range; it never moves a normal
  // sample. Weights (four per level, knots -1 to 2) only when asked for.
  kivGreyBinTable(int minGrey, int maxGrey, float width, int lastBin, bool withWeights) {
    const int levels = std::max(maxGrey - minGrey + 1, 1);
    bin.resize(levels);
    if (withWeights) weight.resize(4 * static_cast<size_t>(levels));
    for (int level = 0; level < levels; ++level) {
      const float pos = static_cast<float>(level) / width;
      bin[level] = std::clamp(static_cast<int>(pos), 0, std::max(lastBin, 0));
      if (!withWeights) continue;
      const float fraction = pos - static_cast<float>(bin[level]);
      for (int j = 0; j < 4; ++j) weight[4 * static_cast<size_t>(level) + j] = BSplineWeight(j - 1, fraction);
    }
  }
  std::vector<int> bin;
  std::vector<float> weight;
};
