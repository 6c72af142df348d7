#pragma once

// Rounding, float arrays, small row-major n x n matrices and the cubic B-spline kernel.
// Stateless helpers shared by geometry, file readers, histograms and metrics.

// Half away from zero, computed in double. Inline: voxel passes round every voxel.
inline int Round(float x) {
  const double v = x;
  return v >= 0 ? static_cast<int>(v + 0.5) : static_cast<int>(v - 0.5);
}
float MaxFloat(float a, float b);
// dst[i] = factor * src[i]; src and dst may be the same array.
void ScaleFloatArray(const float* src, float factor, float* dst, int n);

void SetIdentityMatrix(float* m, int n);
void CopyMatrix(float* dst, const float* src, int n);
// out = a * b; out must not share storage with a or b.
void MultiplyMatrix(float* out, const float* a, const float* b, int n);
// Determinant of the 3 x 3 block whose rows start at m, m + rowStride, m + 2 * rowStride.
float Determinant3x3(const float* m, int rowStride);

float BSpline3(float x);
float BSpline3Derivative(float x);
// Weight of the knot at offset -1, 0, 1 or 2 for a sample at fraction t in [0, 1); 0 otherwise.
float BSplineWeight(int offset, float t);
