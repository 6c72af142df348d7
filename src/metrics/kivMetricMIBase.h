#pragma once

#include <cstdint>
#include <istream>
#include <string>

#include "metrics/kivMetricBase.h"

// Mutual information (type 1), normalised mutual information (2) or negated conditional entropy
// (4) of two short images through their joint grey-level histogram; larger always means more
// similar. The fusion ranks atlases with GetMIValueFromImages; the sampled evaluation serves
// registration-style callers. Owns its histogram, marginal and gradient-constant arrays.
//
// Histograms are row-major arrays of side HistogramSide() = bins (+ 4 for the Parzen window):
// row = bin of the test image (or imageA), column = bin of the reference image (or imageB).
class kivMetricMIBase : public kivMetricBase {
 public:
  kivMetricMIBase();
  ~kivMetricMIBase() override;

  kivMetricBase* CloneTo(kivMetricBase** target) override;
  std::string GetMetricName() const override;
  int Evaluate(double* value) override;
  bool SetImages(kivImageDataT<short>* test, kivImageDataT<short>* ref) override;
  std::string GetSettingsText() override;
  bool ReadSettings(std::istream& in) override;
  bool EvaluateOnPixelTargetToSourceDerivative(double* derivative, int stride, const float testPoint[4],
                                               const float refPoint[4], Modeling* testModel,
                                               Modeling* refModel) override;

  virtual double GetMIValueAndStoreEntropies(const double* histogram, double total);
  virtual float GetMIValueFloat(const float* histogram, float total);
  virtual double GetMIValue(const double* histogram, double total);
  // Grey ranges and bin widths by mode: 1 image [min, max + 1], 2 sampled [min, max], 3 and 4
  // robust 2% tails of the image or of the samples (plain [min, max] when nothing was counted),
  // 5 as given to SetGreyLevelMode. A range of width 0 is widened to one grey level.
  virtual bool ComputeGreyLevelRange();
  virtual bool SetGreyLevelMode(int mode, const short testRange[2], const short refRange[2]);
  virtual int GetGreyLevelMode();
  // Bounds in test-image index units, inclusive; *histogram must hold HistogramSide()^2 entries.
  virtual int AccumulateJointHistogram(double** histogram, double* total, float fromX, float toX, float fromY,
                                       float toY, float fromZ, float toZ, float fromT, float toT);
  // Whole-volume similarity of two images on one grid (voxel i of each is the same place); the
  // mask may be null. Needs no grey ranges and changes none.
  virtual float GetMIValueFromImages(const kivImageDataT<short>* imageA, const kivImageDataT<short>* imageB,
                                     const kivImageDataT<short>* mask);
  // The grey ranges GetMIValueFromImages bins with (min and max of A, then of B, over every voxel,
  // whatever the mask): one computation serves every mask of the same two images. False when the
  // images are missing or differ in their number of voxels.
  static bool ComputeGreyRanges(const kivImageDataT<short>* imageA, const kivImageDataT<short>* imageB,
                                short range[4]);
  // GetMIValueFromImages with the ranges given (from ComputeGreyRanges; inputs checked by the caller).
  float GetMIValueInRanges(const kivImageDataT<short>* imageA, const kivImageDataT<short>* imageB,
                           const kivImageDataT<short>* mask, const short range[4]);
  // The same for a mask that is 0 outside a box of the 3-D grid: boxMask holds the box alone (its
  // sizes), whose first voxel is first (x, y, z) on A's grid, and must lie inside it. Reads only the
  // box and gives the bits of the whole-grid mask.
  float GetMIValueInBox(const kivImageDataT<short>* imageA, const kivImageDataT<short>* imageB,
                        const kivImageDataT<short>* boxMask, const int first[3], const short range[4]);
  // GetMIValueInBox with the box's mask as bits: bit x of row (y, z) of the box is bit x % 64 of
  // word (z size[1] + y) rowWords + x / 64. The same bits as the voxel mask holding them.
  float GetMIValueInBoxBits(const kivImageDataT<short>* imageA, const kivImageDataT<short>* imageB,
                            const std::uint64_t* bits, int rowWords, const int first[3], const int size[3],
                            const short range[4]);
  // Both allocate *histogram with new[] when it is null (the caller frees it with delete[]) and
  // return the number of samples; the mask replaces the test mask for this call only.
  virtual int ComputeJointHistogramInMask(kivImageDataT<short>* mask, double** histogram, double* total);
  virtual int ComputeJointHistogram(double** histogram, double* total);
  virtual void AddScaledHistogram(double* dst, const double* src, float weight);
  virtual void CombineHistograms(double* dst, const double* a, const double* b, float weightA, float weightB);
  // Joint histogram over the ROI, then entropies and gradient constants; -1 without a test image.
  virtual int ComputeGlobalPDF();
  virtual int ComputeConstanceForGradient(const double* histogram, double total);
  virtual void AddSampleToHistogram(double* total, double* histogram, int stride, double testValue,
                                    double refValue, double weight);

  // Side length of the joint histogram: the Parzen window adds two bins on each side.
  int HistogramSide() const;

  int m_iPDFType;       // 1 Parzen window (cubic B-spline), 2 plain histogram
  int m_iMIType;        // 1 MI, 2 NMI, 4 negated conditional entropy
  int m_iNumberOfBins;  // per axis, before the Parzen margin

 protected:
  short m_sTestGreyMin;
  short m_sTestGreyMax;  // exclusive in grey-level mode 1
  short m_sRefGreyMin;
  short m_sRefGreyMax;
  bool m_bGreyLevelsReady;
  int m_iGreyLevelMode;  // 1 to 5
  float m_fTestBinWidth;
  float m_fRefBinWidth;
  double m_dEntropyTest;
  double m_dEntropyRef;
  double m_dEntropyJoint;
  double m_dMI;
  double m_dNMI;
  double* m_pdTestMarginal;           // owned, side values
  double* m_pdRefMarginal;            // owned, side values
  double* m_pdJointPDF;               // owned, side x side
  double* m_pdGlobalHistogram;        // owned, side x side
  double m_dTotalFrequency;
  double* m_pdTestGradientConstant;   // owned, side values
  double* m_pdRefGradientConstant;    // owned, side values
  double* m_pdJointGradientConstant;  // owned, side x side
  int m_nConstantSide;                // side length the six arrays above were allocated for

  // Copies the members shared by every MI metric into target (which must be one).
  void CopyMIBaseTo(kivMetricMIBase* target);
  // Error line and false for a bin count below 1.
  bool HasUsableBins();
  void UpdateBinWidths();
  // Allocates *histogram (caller owns it, delete[]) when null, zeroes it and the total.
  bool PrepareHistogram(double** histogram, double* total);
  // rangesFirst: the MI metric computes grey ranges before taking the ROI.
  int RunGlobalPDF(bool rangesFirst);
  void PrepareConstantArrays(int side);

  // Bin and fraction of a sample after clamping into the grey ranges.
  struct SampleBins {
    int test;
    int ref;
    float testFraction;
    float refFraction;
  };
  void BinSample(double testValue, double refValue, SampleBins* bins) const;

 private:
  // The mutual information of the voxels of the box [first, first + size) that rowPart(y, z,
  // rowStart, from, to, add) hands to add(i): each call one box row's x offsets [from, to) inside a
  // chunk of the joint histogram, rowStart the grid index of the row's voxel at x = first[0].
  template <typename RowPart>
  float GetMIValueOfBoxRows(const kivImageDataT<short>* imageA, const kivImageDataT<short>* imageB, const int first[3],
                            const int size[3], const short range[4], const RowPart& rowPart);
  // Visits the sampling grid over the index box [from, to] (inclusive, x innermost) and calls
  // onSample(testValue, refValue) for each point inside both masks that maps into the reference.
  template <typename OnSample>
  int WalkSamplingGrid(const float from[4], const float to[4], OnSample&& onSample);
  // Grey ranges {test min, max, reference min, max} of grey-level modes 2 and 3/4.
  void SampledGreyRange(int range[4]);
  void RobustGreyRange(int mode, int range[4]);
};
