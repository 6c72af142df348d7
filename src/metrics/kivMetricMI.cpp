/*
 * Adds a semi-local variant to the mutual information metric, which samples on a grid of its own
 * (4 mm by default) and weights the samples by their distance from a centre. ComputeGlobalPDF
 * fills three images on that grid with test values, mapped reference values and a validity weight.
 * ComputeJointHistogramInMask reads those images, so it has to run after it, and can then be
 * called for one mask after another without mapping the points again. While IsSemiLocal is false,
 * both methods hand over to the base class.
 */
#include "metrics/kivMetricMI.h"

#include <algorithm>
#include <cmath>

#include "util/kivMathUtils.h"
#include "util/kivMessage.h"

// Type 2 and ratio 1 each keep IsSemiLocal false, so a new metric starts in the plain global mode.
// With a radius of 1e20 mm the local box of ComputeJointHistogramInMask is no smaller than the
// ROI.
kivMetricMI::kivMetricMI()
    : m_iSemiType(2), m_fSemiRatio(1.f), m_fSemiSpacing{4.f, 4.f, 4.f, 4.f}, m_fSemiRadius{1e20f, 1e20f, 1e20f},
      m_iSemiWeightType(-1) {}

kivMetricMI::~kivMetricMI() = default;

// Copies settings, not the semi-local images: a clone has to run its own ComputeGlobalPDF before
// it can build a semi-local histogram. A target of another class gets the part that
// kivMetricMIBase can copy.
kivMetricBase* kivMetricMI::CloneTo(kivMetricBase** target) {
  if (target == nullptr) return nullptr;
  if (*target == nullptr) *target = new kivMetricMI();
  auto* mi = dynamic_cast<kivMetricMI*>(*target);
  if (mi == nullptr) return kivMetricMIBase::CloneTo(target);
  CopyMIBaseTo(mi);
  mi->m_iSemiType = m_iSemiType;
  mi->m_fSemiRatio = m_fSemiRatio;
  for (int i = 0; i < Axes(); ++i) mi->m_fSemiSpacing[i] = m_fSemiSpacing[i];
  for (int i = 0; i < 3; ++i) mi->m_fSemiRadius[i] = m_fSemiRadius[i];
  mi->m_iSemiWeightType = m_iSemiWeightType;
  return *target;
}

std::string kivMetricMI::GetMetricName() const {
  return kivMetricMIBase::GetMetricName() + (m_iSemiType == 3 ? "_SEMI_MI_" : "_MI_");
}

bool kivMetricMI::IsSemiLocal() const {
  return m_iSemiType == 3 && m_fSemiRatio >= -1.f && m_fSemiRatio < 0.f;
}

void kivMetricMI::MatchSamplingSpacing() {
  if (m_pTestImage == nullptr) return;
  float spacing[4];
  m_pTestImage->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  // One differing axis is enough, since a single call resamples for all axes; hence the return
  // after the first mismatch.
  for (int i = 0; i < Axes(); ++i) {
    if (spacing[i] != m_fSamplingInterval[i]) {
      ResampleTestToSamplingSpacing();
      return;
    }
  }
}

void kivMetricMI::SemiGridBox(const float from[4], const float to[4], int lo[4], int hi[4]) {
  int size[4];
  m_imgSemiTest.GetImageSize(size[0], size[1], size[2], size[3]);
  const int axes = std::min(Axes(), 3);
  float low[4] = {0.f, 0.f, 0.f, 0.f};
  float high[4] = {0.f, 0.f, 0.f, 0.f};
  // Every corner of the test-index box goes through world coordinates: with a rotated grid the
  // box on the semi-local grid is the bounding box of all of them.
  for (int corner = 0; corner < (1 << axes); ++corner) {
    float p[4] = {from[0], from[1], from[2], 0.f};
    for (int i = 0; i < axes; ++i) {
      // Each bit of corner picks the end of one axis: corner 5 (binary 101) takes to on x and z
      // and from on y.
      if (corner & (1 << i)) p[i] = to[i];
    }
    m_pTestImage->ImageToWorld(p);
    m_imgSemiTest.WorldToImage(p);
    for (int i = 0; i < axes; ++i) {
      low[i] = corner == 0 ? p[i] : std::min(low[i], p[i]);
      high[i] = corner == 0 ? p[i] : std::max(high[i], p[i]);
    }
  }
  for (int i = 0; i < 4; ++i) {
    lo[i] = 0;
    hi[i] = 0;
    if (i >= axes) continue;
    // Small tolerance: a corner on a grid point must not be lost to float rounding.
    lo[i] = std::max(static_cast<int>(std::ceil(low[i] - 1e-4f)), 0);
    // Only grid points inside the box count: low 1.2 and high 3.7 give 2 to 3, and with the
    // tolerance a high of 2.99995 still gives 3. A box that misses the grid ends with hi below lo,
    // so the callers' loops do not run.
    hi[i] = std::min(static_cast<int>(std::floor(high[i] + 1e-4f)), size[i] - 1);
  }
}

int kivMetricMI::ComputeGlobalPDF() {
  if (!IsSemiLocal()) return RunGlobalPDF(true);
  // Resampling can change the test grid, and the ROI below is in test-image voxels, so the order
  // of these two steps matters.
  MatchSamplingSpacing();
  float from[4] = {0.f, 0.f, 0.f, 0.f};
  float to[4] = {0.f, 0.f, 0.f, 0.f};
  if (!GetROIIndex(from, to)) return -1;
  PrintDebug("roi on MMI test is (", from[0], ",", from[1], ",", from[2], ") to (", to[0], ",", to[1], ",", to[2],
             ")");
  if (m_pRefImage == nullptr || m_pTestModeling == nullptr || m_pRefModeling == nullptr) {
    PrintError("semi-local sampling needs a reference image and both models");
    return 0;
  }
  // The grey minimums are written into the voxels without a valid sample, so the ranges have to be
  // known before the loop.
  if (!m_bGreyLevelsReady && !ComputeGreyLevelRange()) return 0;
  int size[4] = {1, 1, 1, 1};
  m_pTestImage->ComputeSizeForSpacing(m_fSemiSpacing, size);
  kivImageInfo orientation;
  m_pTestImage->GetImageInfo(&orientation);
  const int dimension = m_pTestImage->GetDimension();
  // All three images get the same size, spacing and orientation, so one linear index addresses the
  // same place in each of them.
  if (!m_imgSemiTest.NewImage(dimension, size, m_fSemiSpacing, &orientation) ||
      !m_imgSemiRef.NewImage(dimension, size, m_fSemiSpacing, &orientation) ||
      !m_imgSemiWeight.NewImage(dimension, size, m_fSemiSpacing, &orientation)) {
    PrintError("cannot allocate the semi-local images");
    return 0;
  }
  int lo[4];
  int hi[4];
  SemiGridBox(from, to, lo, hi);
  short* semiTest = m_imgSemiTest.GetImageData();
  short* semiRef = m_imgSemiRef.GetImageData();
  float* semiWeight = m_imgSemiWeight.GetImageData();
  for (int z = lo[2]; z <= hi[2]; ++z) {
    for (int y = lo[1]; y <= hi[1]; ++y) {
      for (int x = lo[0]; x <= hi[0]; ++x) {
        const int i = (z * size[1] + y) * size[0] + x;
        float world[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 0.f};
        m_imgSemiTest.ImageToWorld(world);
        float mapped[4];
        TransformPoint(world, mapped);
        float refIndex[4] = {mapped[0], mapped[1], mapped[2], mapped[3]};
        m_pRefImage->WorldToImage(refIndex);
        const bool valid = IsInMaskWorld(m_pTestMask, world[0], world[1], world[2], world[3]) &&
                           IsInMaskWorld(m_pRefMask, mapped[0], mapped[1], mapped[2], mapped[3]) &&
                           m_pRefImage->InsideImage(refIndex[0], refIndex[1], refIndex[2], refIndex[3]);
        // Points outside the masks or the reference carry no weight, so they cannot pile up in the
        // histogram's first cell.
        if (!valid) {
          semiTest[i] = m_sTestGreyMin;
          semiRef[i] = m_sRefGreyMin;
          semiWeight[i] = 0.f;
          continue;
        }
        float testIndex[4] = {world[0], world[1], world[2], world[3]};
        m_pTestImage->WorldToImage(testIndex);
        // The cast to short cuts off the fraction towards zero: an interpolated 101.9 is stored as
        // 101 and -3.7 as -3.
        semiRef[i] = static_cast<short>(
            m_pRefModeling->GetPixelFloatValueAt(refIndex[0], refIndex[1], refIndex[2], refIndex[3]));
        semiTest[i] = static_cast<short>(
            m_pTestModeling->GetPixelFloatValueAt(testIndex[0], testIndex[1], testIndex[2], testIndex[3]));
        semiWeight[i] = 1.f;
      }
    }
  }
  PrintDebug("\t finish resampling mmi test ref and weight images");
  PrintDebug("\t finish setting pixel value from (", lo[0], ",", lo[1], ",", lo[2], ") to (", hi[0], ",", hi[1], ",",
             hi[2], ")");
  // A plain success flag here, not the number of samples that the global path returns.
  return 1;
}

int kivMetricMI::ComputeJointHistogramInMask(kivImageDataT<short>* mask, double** histogram, double* total) {
  if (!IsSemiLocal()) return kivMetricMIBase::ComputeJointHistogramInMask(mask, histogram, total);
  if (!PrepareHistogram(histogram, total)) return 0;
  if (mask == nullptr || mask->IsEmpty() || m_pTestImage == nullptr || m_imgSemiTest.IsEmpty()) {
    PrintError("semi-local histogram needs a mask and the semi-local images of ComputeGlobalPDF");
    return 0;
  }
  if (m_iSemiWeightType != -1 && m_iSemiWeightType != 0 && m_iSemiWeightType != 3) {
    SemiWeight(0.f);  // reports the unknown weight type once
    return 0;
  }
  // The mask is swapped in for the helpers called below and put back before the final return. The
  // early returns above come before the swap, so they have nothing to restore.
  kivImageDataT<short>* savedMask = m_pTestMask;
  m_pTestMask = mask;
  MatchSamplingSpacing();
  // The mask's centre is in its own grid coordinates; distances are measured in mm.
  mask->ComputeGreyscaleCentre(false);
  float centre[4] = {0.f, 0.f, 0.f, 0.f};
  mask->GetGreyscaleCentre(centre[0], centre[1], centre[2], centre[3]);
  mask->ImageToWorld(centre);
  float from[4] = {0.f, 0.f, 0.f, 0.f};
  float to[4] = {0.f, 0.f, 0.f, 0.f};
  GetROIIndex(from, to);
  float centreIndex[4] = {centre[0], centre[1], centre[2], centre[3]};
  m_pTestImage->WorldToImage(centreIndex);
  float spacing[4];
  m_pTestImage->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  for (int i = 0; i < std::min(Axes(), 3); ++i) {
    // Converts mm to test voxels: a radius of 50 mm at 2 mm spacing gives a half width of 7.5
    // voxels around the centre. The box can only shrink the ROI, as the larger from and the
    // smaller to are kept.
    const float half = 0.3f * m_fSemiRadius[i] / spacing[i];
    from[i] = std::max(from[i], centreIndex[i] - half);
    to[i] = std::min(to[i], centreIndex[i] + half);
  }
  int lo[4];
  int hi[4];
  SemiGridBox(from, to, lo, hi);
  UpdateBinWidths();
  int size[4];
  m_imgSemiTest.GetImageSize(size[0], size[1], size[2], size[3]);
  const short* semiTest = m_imgSemiTest.GetImageData();
  const short* semiRef = m_imgSemiRef.GetImageData();
  const float* semiWeight = m_imgSemiWeight.GetImageData();
  const int side = HistogramSide();
  for (int z = lo[2]; z <= hi[2]; ++z) {
    for (int y = lo[1]; y <= hi[1]; ++y) {
      for (int x = lo[0]; x <= hi[0]; ++x) {
        const int i = (z * size[1] + y) * size[0] + x;
        if (semiWeight[i] == 0.f) continue;
        float world[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 0.f};
        m_imgSemiTest.ImageToWorld(world);
        double d2 = 0.0;
        for (int a = 0; a < 4; ++a) d2 += (world[a] - centre[a]) * (world[a] - centre[a]);
        const float weight = semiWeight[i] * SemiWeight(static_cast<float>(std::sqrt(d2)));
        if (weight > 0.f) AddSampleToHistogram(total, *histogram, side, semiTest[i], semiRef[i], weight);
      }
    }
  }
  // Each semi-local voxel stands for the sampling-grid points it covers.
  double scale = 1.0;
  // With 4 mm semi-local spacing and a 2 mm sampling interval in 3D, the factor is 2 * 2 * 2 = 8.
  // Histogram and total are scaled alike, so the entropies do not change, only the sample count
  // they stand for.
  for (int i = 0; i < Axes(); ++i) scale *= m_fSemiSpacing[i] / m_fSamplingInterval[i];
  const size_t cells = static_cast<size_t>(side) * side;
  for (size_t c = 0; c < cells; ++c) (*histogram)[c] *= scale;
  *total *= scale;
  m_pTestMask = savedMask;
  return static_cast<int>(*total);
}

// Falls to 0 from half the first radius on: with a radius of 60 mm, a sample 30 mm away no longer
// counts. This cut-off also bounds the arguments of the curves below.
float kivMetricMI::SemiWeight(float d) {
  const float radius = m_fSemiRadius[0];
  if (2.f * d >= radius) return 0.f;
  switch (m_iSemiWeightType) {
    case -1: {
      // The cut-off at half the radius is where r reaches 3, so the Gaussian ends at three
      // standard deviations. For a radius of 60 mm and d = 10 mm, r is 1 and the weight about
      // 0.61.
      const float r = 6.f * d / radius;
      return std::exp(-0.5f * r * r);
    }
    case 0: return 1.f;
    // The factor 4 maps the cut-off distance to 2, where a cubic B-spline reaches zero, so this
    // weight fades out without a step.
    case 3: return BSpline3(4.f * d / radius);
    default: PrintError("wrong entry calling semi distance to weight"); return 0.f;
  }
}
