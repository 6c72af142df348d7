#pragma once

#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"
#include "modelling/kivTransformation.h"

// Nearest-voxel model of an image: grey values, gradients and differentials at continuous index or
// world points, and resampling of the image into another grid. Atlas loading, fusion and the metrics
// use it; the linear model derives from it. The modelled image is not owned.
template <typename PixelType, typename ComputeType>
class kivImageModelingBaseT {
 public:
  kivImageModelingBaseT() = default;

  virtual void SetImage(kivImageDataT<PixelType>* image);
  virtual kivImageDataT<PixelType>* GetImage();
  // Allocates a new model of the same class on the same image and stores it in *dst; the caller owns
  // it (a model already in *dst is not freed).
  virtual kivImageModelingBaseT* CloneTo(kivImageModelingBaseT** dst) const;

  // Index-space lookups. The checked one never reads outside the grid; the unchecked ones need
  // coordinates within [0, size - 1] on every axis of the image's dimension.
  virtual ComputeType GetPixelFloatValueWithCheck(float x, float y, float z, float t);
  virtual ComputeType GetPixelFloatValue(float x, float y, float z, float t);
  virtual ComputeType GetPixelFloatValue(float x, float y, float z);
  virtual ComputeType GetPixelFloatValue(float x, float y);

  // Central differences of the checked lookup, per mm; only the components below the image's
  // dimension are written.
  virtual void GetPixelGradientWorld(float gradient[4], float x, float y, float z, float t);
  virtual void GetPixelGradient(float gradient[4], float x, float y, float z, float t);
  virtual ComputeType GetPixelFloatValueAt(float x, float y, float z, float t);
  virtual float GetPixelGradientMagnitude(float x, float y, float z, float t);
  virtual float GetMaxGradientMagnitude();
  virtual float GetMinGradientMagnitude();
  virtual float GetPartialDifferential(int axis, float x, float y, float z, float t);

  // These four replace the modelled image's grid and voxels in place (same image object).
  virtual bool ResampleIntoGeometry(const kivImageInfo* geometry);
  virtual bool ResampleToSpacing(const float spacing[4]);
  virtual bool ResampleToSizeAndSpacing(const int size[4], const float spacing[4]);
  virtual bool ResampleIntoGeometryClamped(const kivImageInfo* geometry);

  // These fill an output that already has its grid; a null transformation is the identity.
  virtual bool ResampleIntoImageInverse(kivImageDataT<PixelType>* output, kivTransformation* t);
  virtual bool ResampleIntoImageInverseClamped(kivImageDataT<PixelType>* output, kivTransformation* t);
  virtual bool ResampleIntoImage(kivImageDataT<PixelType>* output, kivTransformation* t);
  virtual bool ResampleIntoImageMirror(kivImageDataT<PixelType>* output, kivTransformation* t);
  virtual bool ResampleIntoImageClamped(kivImageDataT<PixelType>* output, kivTransformation* t);
  virtual bool ResampleIntoImageByTransforms(kivImageDataT<PixelType>* output, kivTransformation** list,
                                             int count, bool useFill, PixelType fillValue);

  virtual ~kivImageModelingBaseT() = default;

  ComputeType GetPixelFloatValueWithDefault(ComputeType outside, float x, float y, float z, float t);
  ComputeType GetWorldFloatValueWithDefault(ComputeType outside, float x, float y, float z, float t);
  ComputeType GetWorldFloatValueAt(float x, float y, float z, float t);
  ComputeType GetPixelFloatValueMirror(float x, float y, float z, float t);
  // out takes the first `dimension` components of in, then every non-null transformation of the
  // list maps it in order; false (out still copied) when the list is null or empty.
  bool ApplyTransforms(kivTransformation** list, int count, int dimension, const float in[4], float out[4]);

 protected:
  // How a resampled value is read from the modelled image at a world point.
  enum class SampleRule { Background, Clamped, Mirror };
  bool FillOutput(kivImageDataT<PixelType>* output, kivTransformation* t, bool inverse, SampleRule rule);
  bool ResampleIntoGeometryWith(const kivImageInfo* geometry, bool clamped);
  // Integer data type codes store Round(v); others truncate (float voxels keep v, see the .cpp).
  static PixelType StoreValue(ComputeType v, unsigned short dataType);

  kivImageDataT<PixelType>* m_pImage = nullptr;  // modelled image, not owned
};
