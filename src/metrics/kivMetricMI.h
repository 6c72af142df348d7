#pragma once

#include <string>

#include "metrics/kivMetricMIBase.h"

// The MI metric the fusion ranks atlases with, plus a semi-local variant (m_iSemiType 3) whose
// histogram weights samples by their distance from a centre point. Owns its semi-local images.
class kivMetricMI : public kivMetricMIBase {
 public:
  kivMetricMI();
  ~kivMetricMI() override;

  kivMetricBase* CloneTo(kivMetricBase** target) override;
  std::string GetMetricName() const override;
  int ComputeJointHistogramInMask(kivImageDataT<short>* mask, double** histogram, double* total) override;
  int ComputeGlobalPDF() override;

  // Distance weight of the semi-local histogram; d in mm.
  float SemiWeight(float d);

  int m_iSemiType;          // 3 selects the semi-local variant
  float m_fSemiRatio;       // the semi-local variant runs only for -1 <= ratio < 0
  float m_fSemiSpacing[4];  // mm, grid of the semi-local images
  float m_fSemiRadius[3];   // mm, local extent per axis; the first also scales the distance weight
  int m_iSemiWeightType;    // -1 Gaussian, 0 constant, 3 cubic B-spline

 protected:
  bool IsSemiLocal() const;
  // Resamples the test image (and mask) when its spacing differs from the sampling interval.
  void MatchSamplingSpacing();
  // Index box of the semi-local grid covering the test-index box [from, to], clamped to the grid.
  void SemiGridBox(const float from[4], const float to[4], int lo[4], int hi[4]);

  kivImageDataT<short> m_imgSemiTest;   // test values on the semi-local grid
  kivImageDataT<short> m_imgSemiRef;    // mapped reference values on that grid
  kivImageDataT<float> m_imgSemiWeight;  // sample weights on that grid
};
