#include "util/kivMathUtils.h"

#include <gtest/gtest.h>

TEST(kivMathUtils, RoundIsHalfAwayFromZero) {
  struct Case { float in; int expected; };
  const Case kCases[] = {{2.5f, 3}, {-2.5f, -3}, {-0.4f, 0}, {-1.7f, -2}, {0.49999997f, 0}, {-3.f, -3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Round(c.in), c.expected);
  }
}

TEST(kivMathUtils, ScaleFloatArrayInPlace) {
  float a[3] = {1.f, -2.f, 0.5f};
  ScaleFloatArray(a, 2.f, a, 3);
  EXPECT_FLOAT_EQ(a[0], 2.f);
  EXPECT_FLOAT_EQ(a[1], -4.f);
  EXPECT_FLOAT_EQ(a[2], 1.f);
  EXPECT_FLOAT_EQ(MaxFloat(1.f, 2.f), 2.f);
}

TEST(kivMathUtils, MatrixProductAndDeterminant) {
  const float a[9] = {1, 2, 0, 0, 1, 0, 0, 0, 2};
  const float b[9] = {0, 1, 0, 1, 0, 0, 0, 0, 1};
  float out[9];
  MultiplyMatrix(out, a, b, 3);
  const float expected[9] = {2, 1, 0, 1, 0, 0, 0, 0, 2};
  for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(out[i], expected[i]) << i;
  EXPECT_FLOAT_EQ(Determinant3x3(a, 3), 2.f);
  EXPECT_FLOAT_EQ(Determinant3x3(b, 3), -1.f);

  float id4[16];
  SetIdentityMatrix(id4, 4);
  EXPECT_FLOAT_EQ(Determinant3x3(id4, 4), 1.f);
  float copy[16];
  CopyMatrix(copy, id4, 4);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(copy[i], id4[i]);
}

TEST(kivMathUtils, BSplineWeightsMatchKernelAndSumToOne) {
  EXPECT_NEAR(BSplineWeight(0, 0.f), 2.f / 3.f, 1e-6);
  EXPECT_NEAR(BSplineWeight(-1, 0.f), 1.f / 6.f, 1e-6);
  EXPECT_NEAR(BSplineWeight(1, 0.f), 1.f / 6.f, 1e-6);
  EXPECT_EQ(BSplineWeight(2, 0.f), 0.f);
  EXPECT_EQ(BSplineWeight(3, 0.5f), 0.f);
  EXPECT_EQ(BSpline3(2.f), 0.f);
  for (float t : {0.f, 0.25f, 0.7f, 0.99f}) {
    float sum = 0.f;
    for (int k = -1; k <= 2; ++k) {
      // Tolerance: float results of double intermediates.
      EXPECT_NEAR(BSplineWeight(k, t), BSpline3(t - k), 1e-6) << t << " " << k;
      sum += BSplineWeight(k, t);
    }
    EXPECT_NEAR(sum, 1.f, 1e-6);
  }
  // Derivative against a central difference of the kernel.
  for (float x : {-1.5f, -0.5f, 0.3f, 1.2f}) {
    const float h = 1e-3f;
    EXPECT_NEAR(BSpline3Derivative(x), (BSpline3(x + h) - BSpline3(x - h)) / (2 * h), 1e-3) << x;
  }
}
