#include "util/kivMathUtils.h"

#include <cmath>

float MaxFloat(float a, float b) { return a > b ? a : b; }

void ScaleFloatArray(const float* src, float factor, float* dst, int n) {
  for (int i = 0; i < n; ++i) dst[i] = factor * src[i];
}

void SetIdentityMatrix(float* m, int n) {
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) m[r * n + c] = (r == c) ? 1.f : 0.f;
}

void CopyMatrix(float* dst, const float* src, int n) {
  for (int i = 0; i < n * n; ++i) dst[i] = src[i];
}

void MultiplyMatrix(float* out, const float* a, const float* b, int n) {
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      float& o = out[r * n + c];
      o = 0.f;
      for (int k = 0; k < n; ++k) o += a[r * n + k] * b[k * n + c];
    }
  }
}

// A stride of 4 takes the upper left block of a 4 x 4 matrix.
float Determinant3x3(const float* m, int rowStride) {
  const float* r0 = m;
  const float* r1 = m + rowStride;
  const float* r2 = m + 2 * rowStride;
  return r0[0] * r1[1] * r2[2] + r0[1] * r1[2] * r2[0] + r0[2] * r1[0] * r2[1] -
         r0[2] * r1[1] * r2[0] - r0[0] * r1[2] * r2[1] - r0[1] * r1[0] * r2[2];
}

float BSpline3(float x) {
  const double a = std::fabs(static_cast<double>(x));
  // Both pieces give 1/6 at a = 1, so the curve has no step there.
  if (a <= 1.0) return static_cast<float>(0.5 * a * a * a - a * a + 2.0 / 3.0);
  if (a <= 2.0) {
    const double b = 2.0 - a;
    return static_cast<float>(b * b * b / 6.0);
  }
  return 0.f;
}

// The derivative is odd, so it is computed for the distance and given the sign of x.
float BSpline3Derivative(float x) {
  const double a = std::fabs(static_cast<double>(x));
  const double s = x < 0 ? -1.0 : 1.0;
  if (a <= 1.0) return static_cast<float>((1.5 * a * a - 2.0 * a) * s);
  if (a <= 2.0) {
    const double b = 2.0 - a;
    return static_cast<float>(-0.5 * b * b * s);
  }
  return 0.f;
}

// Equals BSpline3(t - offset). The four weights sum to 1; at t = 0 they are 1/6, 2/3, 1/6 and 0.
float BSplineWeight(int offset, float t) {
  const double d = t;
  switch (offset) {
    case -1: return static_cast<float>((1.0 - d) * (1.0 - d) * (1.0 - d) / 6.0);
    case 0: return static_cast<float>(d * d * d / 2.0 - d * d + 2.0 / 3.0);
    case 1: return static_cast<float>((-3.0 * d * d * d + 3.0 * d * d + 3.0 * d + 1.0) / 6.0);
    case 2: return static_cast<float>(d * d * d / 6.0);
    default: return 0.f;
  }
}
