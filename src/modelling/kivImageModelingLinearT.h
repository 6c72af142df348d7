#pragma once

#include "modelling/kivImageModelingBaseT.h"

// Linear-interpolation model: overrides the value lookups only, so every gradient and resampling
// operation inherited from the nearest model interpolates linearly. Used for intensity images.
template <typename PixelType, typename ComputeType>
class kivImageModelingLinearT : public kivImageModelingBaseT<PixelType, ComputeType> {
 public:
  using Base = kivImageModelingBaseT<PixelType, ComputeType>;

  Base* CloneTo(Base** dst) const override;
  ComputeType GetPixelFloatValueWithCheck(float x, float y, float z, float t) override;
  ComputeType GetPixelFloatValue(float x, float y, float z, float t) override;
  ComputeType GetPixelFloatValue(float x, float y, float z) override;
  ComputeType GetPixelFloatValue(float x, float y) override;

 private:
  ComputeType Trilinear(float x, float y, float z);
};
