#pragma once

#include <istream>
#include <string>

#include "image/kivImageDataT.h"
#include "metrics/kivMetricTransformation.h"
#include "modelling/kivImageModelingBaseT.h"

// Abstract base of the image similarity metrics: binds a test and a reference image with their
// models, optional masks and point mappings, a sampling grid (mm) and a region of interest on the
// test image. Owns its two image models; never owns images, masks or transformations.
// "index" means continuous voxel coordinates of an image, "world" physical coordinates in mm.
class kivMetricBase {
 public:
  using Modeling = kivImageModelingBaseT<short, float>;

  kivMetricBase();
  virtual ~kivMetricBase();
  kivMetricBase(const kivMetricBase&) = delete;
  kivMetricBase& operator=(const kivMetricBase&) = delete;

  // The base copies into an existing *target only; derived classes allocate it when null.
  virtual kivMetricBase* CloneTo(kivMetricBase** target);
  virtual int ClearImages();
  virtual std::string GetMetricName() const = 0;
  // True when this metric's name is contained in the other's: same class or derived from it.
  virtual bool IsType(const kivMetricBase* other);
  virtual bool IsType(std::string name);
  // Number of samples; the similarity goes to *value (larger is more similar).
  virtual int Evaluate(double* value) = 0;
  virtual bool EvaluateWithTransform(kivMetricTransformation* t, double* value, int* count, void* extra);
  virtual bool SetImages(kivImageDataT<short>* test, kivImageDataT<short>* ref);
  virtual bool SetMasks(kivImageDataT<short>* testMask, kivImageDataT<short>* refMask);
  virtual kivImageDataT<short>* GetTestMask();
  virtual kivImageDataT<short>* GetRefMask();
  // A missing or empty mask accepts every point; otherwise the nearest voxel must be inside and > 0.
  virtual bool IsInMaskWorld(const kivImageDataT<short>* mask, float x, float y, float z, float t);
  virtual bool IsInMaskIndex(const kivImageDataT<short>* mask, int x, int y, int z, int t);
  // 1 without a usable weight model, else its value at the world point (0 outside).
  virtual float GetWeightAtWorld(kivImageModelingBaseT<float, float>* weightModel, float x, float y, float z,
                                 float t);
  virtual kivImageDataT<short>* GetTestImage();
  virtual kivImageDataT<short>* GetRefImage();
  virtual Modeling* GetTestModeling();
  virtual Modeling* GetRefModeling();
  // Replaces both owned models by clones of the prototypes.
  virtual bool SetModelings(const Modeling* testPrototype, const Modeling* refPrototype);
  virtual bool SetTransform(kivMetricTransformation* t);
  virtual bool SetPreTransform(kivMetricTransformation* t);
  virtual kivMetricTransformation* GetPreTransform();
  virtual kivMetricTransformation* GetTransform();
  virtual void SetDimension(int dimension);
  virtual int GetDimension();
  // Physical interval in mm; values <= 0 become 1.
  virtual void SetSamplingInterval(float x, float y, float z, float t);
  virtual const float* GetSamplingIntervalPixel();
  virtual const float* GetSamplingInterval();
  virtual std::string GetSettingsText();
  virtual bool ReadSettings(std::istream& in);
  virtual bool GetROIFromWorld(float out[4]);
  virtual bool GetROIToWorld(float out[4]);
  // World corners, interleaved per axis.
  virtual bool SetROI(float fromX, float toX, float fromY, float toY, float fromZ, float toZ, float fromT,
                      float toT);
  virtual bool GetROIIndex(float from[4], float to[4]);
  virtual bool IsInROIWorld(float x, float y, float z, float t);
  virtual bool IsInROIIndex(float x, float y, float z, float t);
  virtual void PrecomputeTransformationFields();
  virtual bool SetTransformationFields(int n, const kivImageDataT<float>* fields);
  virtual bool ResampleTestToSamplingSpacing();
  virtual bool ReROIToTestMask();
  // Derivative of the metric for one sample with respect to the reference point (world points);
  // derivative holds 4 values, stride is the row length of the histogram. Null models mean the
  // metric's own. False when the metric does not offer it.
  virtual bool EvaluateOnPixelTargetToSourceDerivative(double* derivative, int stride, const float testPoint[4],
                                                       const float refPoint[4], Modeling* testModel,
                                                       Modeling* refModel);
  // True when out lies outside the reference image.
  virtual bool MapTestIndexToRefIndex(const float in[4], float out[4], void* extra);
  virtual void TransformPoint(const float in[4], float out[4]);
  virtual bool HasTransformationFields();
  virtual kivImageDataT<short>* GetPrecomputedImage();
  virtual bool GetTransformationFieldValues(int x, int y, int z, int t, float* out);

 protected:
  // m_iDimension limited to the four axes the point arrays hold.
  int Axes() const;
  // World position of the ROI corner, or of the test grid's corner without an ROI.
  bool GetROICornerWorld(bool upper, float out[4]);
  // Shrinks the index box to the slabs that hold a test-mask voxel (z, then y, then x).
  void NarrowBoxToMask(float from[4], float to[4]);
  bool SlabHasMask(int axis, int position, const int from[3], const int to[3]);
  // Settings streams: one number per content line; the failure lines carry no prefix.
  static bool ReadSettingValue(std::istream& in, int* value);
  static bool ReadSettingValue(std::istream& in, float* value);
  static void PrintStreamError(const char* text);

  int m_iDimension;                       // dimensions used, 1 to 4
  kivImageDataT<short>* m_pTestImage;     // not owned; resampling and cropping change it in place
  kivImageDataT<short>* m_pRefImage;      // not owned
  kivImageDataT<short>* m_pTestMask;      // not owned; tested in world coordinates
  kivImageDataT<short>* m_pRefMask;       // not owned; tested at the mapped world point
  Modeling* m_pTestModeling;              // owned
  Modeling* m_pRefModeling;               // owned
  kivMetricTransformation* m_pTransform;  // outer mapping; not owned
  kivMetricTransformation* m_pPreTransform;  // inner mapping; not owned
  float m_fSamplingIntervalPixel[4];      // test-image voxels
  float m_fSamplingInterval[4];           // mm
  float m_fROIFromWorld[4];
  float m_fROIToWorld[4];
  float m_fROIFrom[4];                    // test-image index
  float m_fROITo[4];                      // test-image index
  bool m_bROI;
  kivImageDataT<short> m_imgPrecomputedA;
  kivImageDataT<short> m_imgPrecomputedB;
  kivImageDataT<float> m_imgPrecomputedGroup[4];
  kivImageDataT<float> m_imgTransformationField[4];  // mapped world x, y, z per sampling-grid voxel
  bool m_bTransformationFields;
};
