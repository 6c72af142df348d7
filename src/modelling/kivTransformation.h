#pragma once

// Point mapping between two world spaces (mm), in place, used by the resampling operations of the
// image models. Nothing in this system implements it yet: every caller passes none (nullptr), which
// the models treat as the identity. Not owned by the models that receive it.
class kivTransformation {
 public:
  virtual ~kivTransformation() = default;
  // Forward mapping of a world point (x, y, z, t).
  virtual void Transform(float point[4]) const = 0;
  // The second mapping, used when an output is filled through the inverse direction.
  virtual void TransformInverse(float point[4]) const = 0;
};
