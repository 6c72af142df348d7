#pragma once

#include <cstdint>
#include <memory>

#include "image/kivImageDataT.h"

struct kivGreyBinTable;

// Grey-level histogram of one to four images, stored as a float volume: axis i spans the grey values
// of image i (size = bins, spacing = bin width in grey levels). Used by the fusion for joint
// target/atlas tables and conditional probabilities. Points to its images and mask, never owns them.
template <typename T>
class kivImageHistogramT : public kivImageDataT<float> {
 public:
  static constexpr int kMaxAxes = 4;

  kivImageHistogramT();
  ~kivImageHistogramT() override;
  kivImageDataT<float>* CloneTo(kivImageDataT<float>** dst) const override;

  virtual void SetPDFType(int type);
  virtual int GetPDFType();
  virtual void SetImages(int n, const kivImageDataT<T>** images);
  virtual const kivImageDataT<T>* GetImage(int axis);
  virtual void SetGreyMax(int axis, T value);
  virtual void SetGreyMin(int axis, T value);
  virtual T* GetGreyMax();
  virtual T* GetGreyMin();
  virtual void SetMask(const kivImageDataT<T>* mask);
  virtual const kivImageDataT<T>* GetMask();
  virtual void SetNumberOfBins(int n, const int* bins);
  virtual int GetNumberOfBins(int axis);
  virtual const float* GetBinWidths();
  virtual float GetMaxConditionalBin(T grey, int axis, int* bin);
  virtual float GetHistogramValueOfGreys(const T greys[4], int bins[4]);
  virtual float GetMarginalValue(int axis, int bin);
  virtual int GetBinIndex(int axis, T grey);
  virtual float GetBinPosition(int axis, T grey);
  virtual bool GetBinGreyRange(int axis, int bin, T* low, T* high);
  virtual bool EvaluateHistogram();
  virtual bool EvaluateHistogramSampled(int stepX, int stepY, int stepZ, int stepT);
  // EvaluateHistogram of a single 3-D frame pair over the box of size[0..2] voxels from first[0..2]
  // only, where boxMask (the box's voxels, x fastest) is non-zero: the same table as a whole-grid
  // mask that is zero outside the box gives. No mask may be set.
  virtual bool EvaluateHistogramInBox(const T* boxMask, const int first[3], const int size[3]);
  // The same with the box's mask as bits (layout of kivMetricMIBase::GetMIValueInBoxBits).
  bool EvaluateHistogramInBoxBits(const std::uint64_t* bits, int rowWords, const int first[3], const int size[3]);
  // EvaluatePDF on the samples of EvaluateHistogramInBoxBits.
  bool EvaluatePDFInBoxBits(const std::uint64_t* bits, int rowWords, const int first[3], const int size[3]);
  // EvaluatePDF on the samples of EvaluateHistogramInBox.
  virtual bool EvaluatePDFInBox(const T* boxMask, const int first[3], const int size[3]);
  virtual bool EvaluateHistogramND();
  virtual bool ComputeMarginal();
  virtual bool EvaluatePDF();
  virtual bool GetEntropy(double* entropy);
  virtual bool GetMIValue(double* value, double* total, int type);
  virtual bool ReservedQuery();

  // Public like the geometry of the base volume: callers may fill the axes directly.
  const kivImageDataT<T>* m_pImages[kMaxAxes];  // axis i = image i; not owned
  int m_iPDFType;                               // 1 Parzen window (cubic B-spline), 2 plain histogram
  const kivImageDataT<T>* m_pMask;              // optional, on the grid of image 0; not owned
  int m_iNumberOfBins[kMaxAxes];                // below 1: one bin per grey level
  kivImageDataT<float> m_Marginal[kMaxAxes];    // 1-D marginal of each axis
  T m_sGreyMax[kMaxAxes];                       // inclusive upper grey value per axis
  T m_sGreyMin[kMaxAxes];                       // min >= max: range taken from the image

 private:
  bool PrepareAxes(int nAxes, int margin);
  // Tables of both axes for the current ranges and widths (spline weights for the Parzen type).
  void BuildBinTables(std::unique_ptr<kivGreyBinTable>* tables);
  void AddSample2D(float* cells, const kivGreyBinTable& axis0, const kivGreyBinTable& axis1, T g0, T g1);
  // The boxed histograms: checks, axes and tables, then rowSamples(z, y, row, add) for each row of
  // the box in buffer order, row the grid index of its first voxel, add(i) taking voxel i.
  template <typename RowSamples>
  bool FillBoxHistogram(bool hasMask, const int first[3], const int size[3], const RowSamples& rowSamples);
};

// Sum of n floats in double; arrays of 10000 and more are summed in blocks to keep large
// normalising sums accurate. False (sum untouched) for a null array or fewer than two values.
bool SumFloatArray(const float* values, int n, double* sum);
