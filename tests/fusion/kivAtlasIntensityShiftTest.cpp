#include "fusion/kivAtlasIntensityShift.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "support/kivVolumeFixtures.h"
#include "util/kivMessage.h"

namespace {

using kivtest::MakeRowVolume;
using kivtest::VoxelValues;

}  // namespace

TEST(kivAtlasIntensityShift, ShiftsEachLabelTowardsTheTargetMean) {
  kivVerbosityGuard quiet(0);
  // Target means: label 0 (100 + 101 + 101) / 3 = 100.667, label 5: 200.
  auto target = MakeRowVolume({100, 101, 101, 190, 210, 200});
  auto targetLabels = MakeRowVolume({0, 0, 0, 5, 5, 5});
  const short labels[2] = {0, 5};
  kivImageDataT<short> images[3], atlasLabels[3];
  // Atlas 0: means 50 and 260, shifts +50.667 and -60; label 9 is no fusion label.
  images[0].CopyFrom(MakeRowVolume({40, 60, 250, 270, 260, 33}).get());
  atlasLabels[0].CopyFrom(MakeRowVolume({0, 0, 5, 5, 5, 9}).get());
  // Atlas 1: label 5 covers one voxel, so it has no mean and keeps its value.
  images[1].CopyFrom(MakeRowVolume({10, 20, 30, 40, 50, 777}).get());
  atlasLabels[1].CopyFrom(MakeRowVolume({0, 0, 0, 0, 0, 5}).get());
  // Atlas 2: large values shift exactly; voxels of a label outside the list keep their values.
  images[2].CopyFrom(MakeRowVolume({32700, 32760, 0, 0, 0, 0}).get());
  atlasLabels[2].CopyFrom(MakeRowVolume({0, 0, 9, 9, 9, 9}).get());

  EXPECT_TRUE(ShiftAtlasIntensitiesToTarget(target.get(), targetLabels.get(), 3, images,
                                            atlasLabels, 2, labels, "\t title "));
  EXPECT_EQ(VoxelValues(images[0]), (std::vector<short>{91, 111, 190, 210, 200, 33}));
  // Mean of 10..50 is 30: shift 70.667.
  EXPECT_EQ(VoxelValues(images[1]), (std::vector<short>{81, 91, 101, 111, 121, 777}));
  // Mean 32730: shift -32629.333, so 32700 -> 70.667 -> 71 and 32760 -> 130.667 -> 131.
  EXPECT_EQ(VoxelValues(images[2]), (std::vector<short>{71, 131, 0, 0, 0, 0}));
}

TEST(kivAtlasIntensityShift, ClampsToShortRangeAndReportsProgress) {
  auto target = MakeRowVolume({32000, 32000, -32000, -32000});
  auto targetLabels = MakeRowVolume({1, 1, 0, 0});
  const short labels[2] = {0, 1};
  kivImageDataT<short> images[1], atlasLabels[1];
  images[0].CopyFrom(MakeRowVolume({-32000, 0, -100, 31000}).get());
  atlasLabels[0].CopyFrom(MakeRowVolume({1, 1, 0, 0}).get());
  testing::internal::CaptureStdout();
  EXPECT_TRUE(ShiftAtlasIntensitiesToTarget(target.get(), targetLabels.get(), 1, images,
                                            atlasLabels, 2, labels, "\t title "));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "success: \t title 1 \n");
  // Label 1 shifts by +48000, label 0 by -47450: results past either end are clamped.
  EXPECT_EQ(VoxelValues(images[0]), (std::vector<short>{16000, 32767, -32768, -16450}));
}
