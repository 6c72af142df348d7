#include "image/kivImageDataT.h"

#include <gtest/gtest.h>

#include "support/kivVolumeFixtures.h"

TEST(kivImageDataT, FixtureVolumeHasRequestedGrid) {
  auto volume = kivtest::MakeVolume<short>(4, 3, 2, 2.f, short(7));
  ASSERT_TRUE(volume);
  EXPECT_EQ(volume->GetNumberOfPixels(), 24);
  EXPECT_EQ(volume->GetPixelGreyscale(3, 2, 1, 0), 7);
}
