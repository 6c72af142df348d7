/*
 * Checks how ExtendROI changes the extent of an image in place. One small ramp image goes through
 * three calls, each starting from the result of the one before: growth with a fill value, growth
 * that repeats the border, and a shrink that is refused.
 */
#include "image/kivImageROI.h"

#include <gtest/gtest.h>

#include "support/kivVolumeFixtures.h"

namespace {

float WorldX(const kivImageDataT<short>& image, int x, int y, int z) {
  float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 0.f};
  image.ImageToWorld(p);
  return p[0];
}

}  // namespace

TEST(kivImageROI, ExtendROIGrowsWithFillOrBorderAndKeepsWorldPositions) {
  // Voxel value 1 + x + 3 y.
  auto image = kivtest::MakeRampVolume<short>(3, 2, 1, 2.f, 1, 1);
  const float worldBefore = WorldX(*image, 0, 0, 0);
  // Margins count voxels per axis. One column before x and one row after y turn 3 x 2 into 4 x 3,
  // so old voxel (x, y) is now (x + 1, y).
  const int lower[4] = {1, 0, 0, 0};
  const int upper[4] = {0, 1, 0, 0};
  ASSERT_TRUE(ExtendROI(image.get(), lower, upper, true, -5, 3.f));
  int n[4];
  image->GetImageSize(n[0], n[1], n[2], n[3]);
  EXPECT_EQ(n[0], 4);
  EXPECT_EQ(n[1], 3);
  EXPECT_EQ(image->GetDimension(), 2);
  EXPECT_EQ(image->GetPixelGreyscale(0, 0, 0), -5);
  EXPECT_EQ(image->GetPixelGreyscale(1, 0, 0), 1);
  // Old voxel (2, 1): 1 + 2 + 3 * 1 = 6.
  EXPECT_EQ(image->GetPixelGreyscale(3, 1, 0), 6);
  EXPECT_EQ(image->GetPixelGreyscale(2, 2, 0), -5);
  EXPECT_FLOAT_EQ(WorldX(*image, 1, 0, 0), worldBefore);
  float spacing[4];
  image->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  EXPECT_FLOAT_EQ(spacing[2], 3.f);  // a single slice takes the given slice spacing

  // Without fill the new voxels repeat the nearest border voxel.
  const int none[4] = {0, 0, 0, 0};
  const int right[4] = {2, 0, 0, 0};
  ASSERT_TRUE(ExtendROI(image.get(), none, right, false, 0, 3.f));
  EXPECT_EQ(image->GetPixelGreyscale(5, 1, 0), 6);

  // A negative margin removes voxels: 3 - 3 = 0 rows is below the minimum of 1, so the size must
  // stay as it was.
  const int tooMuch[4] = {0, -3, 0, 0};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ExtendROI(image.get(), tooMuch, none, false, 0, 3.f));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: size of dimension 1 will be less than 1 if ExtendROI, hence not action be applied\n");
  image->GetImageSize(n[0], n[1], n[2], n[3]);
  EXPECT_EQ(n[1], 3);
}
