#pragma once

#include <memory>
#include <vector>

#include "image/kivImageDataT.h"

// A synthetic fusion problem with a known answer, for the fusion tests and benchmarks: a label map
// of overlapping blobs, a target whose intensities are a grey level per label plus noise, and
// atlases made by smooth random deformations of the same map with their own noise.

namespace kivtest {

struct FusionCase {
  int nAtlas = 0;
  std::unique_ptr<kivImageDataT<short>> truth;   // label values 0, 100, 200, ...
  std::unique_ptr<kivImageDataT<short>> target;  // intensities of the truth plus noise
  // Arrays of nAtlas volumes, laid out as the fusion object expects them.
  std::unique_ptr<kivImageDataT<short>[]> atlasImages;
  std::unique_ptr<kivImageDataT<short>[]> atlasLabels;
};

struct FusionCaseSettings {
  int nx = 32, ny = 32, nz = 24;
  int nAtlas = 5;
  int nLabels = 4;                // background included; at most 6
  float maxDisplacement = 2.0f;   // voxels, largest deformation of an atlas
  float noise = 25.0f;            // standard deviation of the intensity noise
  unsigned seed = 7;
};

// Deterministic for given settings (own generator, no library distributions).
FusionCase MakeFusionCase(const FusionCaseSettings& settings);

// Dice overlap of one label in two label images of the same size; 1 when neither holds it.
double DiceOverlap(const kivImageDataT<short>& a, const kivImageDataT<short>& b, short label);
// Mean Dice over the given labels.
double MeanDice(const kivImageDataT<short>& a, const kivImageDataT<short>& b, const std::vector<short>& labels);

// Plain majority vote of the atlas labels; ties go to the smallest tied label, so it is repeatable.
std::unique_ptr<kivImageDataT<short>> MajorityVote(const FusionCase& fusionCase);

}  // namespace kivtest
