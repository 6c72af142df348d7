#pragma once

#include <string>
#include <vector>

template <typename T>
class kivImageDataT;

// Overlap, volume and surface-distance measures of one label, test against reference. A measure
// that needs the label in an image where it is missing is NaN (reported as NA); reason says why.
struct kivLabelMeasures {
  short label = 0;
  long long referenceVoxels = 0, testVoxels = 0;
  double dice = 0, jaccard = 0;
  double referenceMl = 0, testMl = 0;
  double volumeDiff = 0;    // (test - reference) / reference volume
  double fnr = 0, fpr = 0;  // |R \ T| / |R| and |T \ R| / |T|
  double hd = 0, hd95 = 0, msd = 0;  // mm
  double surfaceDice = 0;            // at the evaluation's tolerance
  std::string reason;                // empty, or why some measures are NA
};

// Scores every non-zero label of either image (the labels of ComputeDiceScore). Boundary voxels
// of a structure are its voxels with a face neighbour outside it (the image's outside counts as
// outside); distances run between boundary voxel centres in mm along the grid's spacing. Used by
// vozDice's report; holds only the results.
class kivLabelEvaluation {
 public:
  // Surface Dice counts boundary voxels within this distance of the other boundary (mm, default 2).
  void SetTolerance(double mm) { m_fTolerance = mm; }
  double GetTolerance() const { return m_fTolerance; }

  // False after one "error:" line when an image is empty, the two differ in grid or orientation, or
  // the volume has more than three dimensions.
  bool Evaluate(const kivImageDataT<short>* reference, const kivImageDataT<short>* test);

  const std::vector<kivLabelMeasures>& GetMeasures() const { return m_Measures; }
  // Mean of each measure over the labels where it is not NA (NaN when it is NA for all); the
  // counts are left 0 and reason lists the labels left out of any mean.
  kivLabelMeasures GetMean() const;

 private:
  double m_fTolerance = 2.0;  // mm
  std::vector<kivLabelMeasures> m_Measures;
};
