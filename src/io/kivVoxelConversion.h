#pragma once

#include <cmath>
#include <limits>

// Voxel value conversions shared by the writers and the NIfTI reader's rescaling: rounding half
// away from zero, saturated to the target type so that an out-of-range value (a small slope, a
// large float) is clamped instead of overflowing; NaN becomes 0.

template <typename TInt>
TInt RoundToInteger(double v) {
  if (std::isnan(v)) return TInt(0);
  const double r = v >= 0 ? std::floor(v + 0.5) : std::ceil(v - 0.5);
  if (r <= static_cast<double>(std::numeric_limits<TInt>::min())) return std::numeric_limits<TInt>::min();
  if (r >= static_cast<double>(std::numeric_limits<TInt>::max())) return std::numeric_limits<TInt>::max();
  return static_cast<TInt>(r);
}

// Stored value for a physical value v under slope a and intercept b: (v - b) / a when the pair
// rescales (a not 0 and not the identity), else v.
inline bool IsRescaling(float a, float b) { return (a != 1.f || b != 0.f) && a != 0.f; }
