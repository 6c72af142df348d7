/*
 * Checks the Dice overlap score at two levels: ComputeDiceScore called on small volumes in memory,
 * and the built dice program run on image files in a temporary folder. The in-memory tests fix the
 * numbers and the refusal of images whose geometry differs. The program tests compare exit code,
 * standard output and standard error, so they depend on the exact print format.
 */
#include "app/kivDiceScore.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"
#include "io/kivImageFileIO.h"
#include "kivToolRunner.h"
#include "support/kivTestSupport.h"
#include "support/kivVolumeFixtures.h"

namespace {

using kivtest::MakeRowVolume;

TEST(kivDiceScore, PerLabelAndMean) {
  struct Case {
    const char* name;
    std::vector<short> reference, test;
    // Nonzero labels found in either image, in ascending order; dice runs parallel to it.
    std::vector<short> labels;
    std::vector<double> dice;
    // Average of dice, and 0 when there is no label, where a bare division would give 0 / 0.
    double mean;
  };
  const Case cases[] = {
      {"identical", {0, 5, 5, 7}, {0, 5, 5, 7}, {5, 7}, {1.0, 1.0}, 1.0},
      // label 1: 2 x 1 / (2 + 1); label 2: 2 x 1 / (1 + 1).
      {"partial overlap", {1, 1, 0, 2}, {1, 0, 0, 2}, {1, 2}, {2.0 / 3.0, 1.0}, 5.0 / 6.0},
      {"label only in the test", {0, 0, 3, 3}, {4, 0, 3, 3}, {3, 4}, {1.0, 0.0}, 0.5},
      {"background only", {0, 0}, {0, 0}, {}, {}, 0.0},
      {"negative label", {-2, 0}, {-2, -2}, {-2}, {2.0 / 3.0}, 2.0 / 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivDiceScore score;
    ASSERT_TRUE(ComputeDiceScore(MakeRowVolume(c.reference).get(), MakeRowVolume(c.test).get(), &score));
    EXPECT_EQ(c.labels, score.labels);
    // Stops on a mismatch, because the loop below indexes score.dice up to the expected size.
    ASSERT_EQ(c.dice.size(), score.dice.size());
    for (size_t k = 0; k < c.dice.size(); ++k) EXPECT_NEAR(c.dice[k], score.dice[k], 1e-12);
    EXPECT_NEAR(c.mean, score.mean, 1e-12);
  }
}

TEST(kivDiceScore, RefusesOtherGeometry) {
  auto reference = kivtest::MakeVolume<short>(4, 4, 4, 1.f, 1);
  auto otherSpacing = kivtest::MakeVolume<short>(4, 4, 4, 2.f, 1);
  auto otherSize = kivtest::MakeVolume<short>(4, 4, 2, 1.f, 1);
  auto rotated = kivtest::MakeVolume<short>(4, 4, 4, 1.f, 1);
  kivImageInfo info;
  rotated->GetImageInfo(&info);
  // info is a local object, so the new orientation reaches the volume only through SetImageInfo
  // below. Size and spacing stay those of the reference.
  info.m_fQuaternion[3] = 1.f;
  info.UpdateOrientation(-2);
  rotated->SetImageInfo(&info);
  kivImageDataT<short> empty;
  const kivImageDataT<short>* tests[] = {otherSpacing.get(), otherSize.get(), rotated.get(), &empty};
  for (const kivImageDataT<short>* test : tests) {
    kivDiceScore score;
    // GoogleTest allows one stderr capture at a time, so each pass starts its own and ends it with
    // GetCapturedStderr.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ComputeDiceScore(reference.get(), test, &score));
    EXPECT_EQ(0u, testing::internal::GetCapturedStderr().rfind("error: ", 0));
  }
}

TEST(kivDiceScore, ProgramPrintsTableAndVote) {
  kivtest::TempDir dir;
  ASSERT_TRUE(SaveImageFile(MakeRowVolume({0, 1, 1, 2}).get(), dir.File("ref.nii.gz")));
  ASSERT_TRUE(SaveImageFile(MakeRowVolume({0, 1, 0, 2}).get(), dir.File("a.nii.gz")));
  ASSERT_TRUE(SaveImageFile(MakeRowVolume({0, 1, 0, 0}).get(), dir.File("b.nii.gz")));
  ASSERT_TRUE(SaveImageFile(MakeRowVolume({0, 1, 0, 2}).get(), dir.File("c.nii.gz")));
  ASSERT_TRUE(SaveImageFile(kivtest::MakeVolume<short>(2, 2, 1).get(), dir.File("other.nii.gz")));
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("list.txt"), dir.File("a.nii.gz") + "\n" +
                                                          dir.File("b.nii.gz") + "\n" +
                                                          dir.File("c.nii.gz") + "\n"));
  kivtest::ToolResult r =
      kivtest::RunTool(dir.Path(), {dir.File("ref.nii.gz"), dir.File("a.nii.gz")}, "", KIV_DICE_PATH);
  EXPECT_EQ(0, r.exitCode) << r.err;
  // Label 1 has 2 voxels in the reference, 1 in the test and 1 in common: 2 x 1 / (2 + 1) =
  // 0.6667. The mean is (0.6667 + 1) / 2 = 0.8333.
  EXPECT_EQ("label 1: dice 0.6667\nlabel 2: dice 1.0000\nmean dice 0.8333 over 2 labels\n", r.out);

  // Majority of three atlases without ties: 0, 1, 0, 2.
  r = kivtest::RunTool(dir.Path(), {dir.File("ref.nii.gz"), "-vote", "3", dir.File("list.txt")}, "",
                       KIV_DICE_PATH);
  EXPECT_EQ(0, r.exitCode) << r.err;
  // At the last voxel the atlases say 2, 0, 2, so the vote gives 2 and equals a.nii.gz; hence the
  // same table as above.
  EXPECT_EQ("label 1: dice 0.6667\nlabel 2: dice 1.0000\nmean dice 0.8333 over 2 labels\n", r.out);

  // other.nii.gz also has four voxels, so comparing voxel counts alone would let it through.
  // Reading only the leading digits of 3abc would give 3, which fits the list.
  const std::vector<std::string> refused[] = {
      {dir.File("ref.nii.gz"), dir.File("other.nii.gz")},
      {dir.File("ref.nii.gz"), "-vote", "1", dir.File("list.txt")},
      {dir.File("ref.nii.gz"), "-vote", "3abc", dir.File("list.txt")},
      // A count far beyond the list fails at the list, before anything is sized by it.
      {dir.File("ref.nii.gz"), "-vote", "100000000", dir.File("list.txt")},
  };
  for (const std::vector<std::string>& args : refused) {
    SCOPED_TRACE(args[1] + " " + (args.size() > 2 ? args[2] : ""));
    r = kivtest::RunTool(dir.Path(), args, "", KIV_DICE_PATH);
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ(0u, r.err.rfind("error: ", 0));
    EXPECT_EQ("", r.out);
  }
}

// Label images as users have them: nibabel writes uint8 and float32 labels; a fraction is refused.
TEST(kivDiceScore, ProgramReadsLabelsOfEveryVoxelType) {
  kivtest::TempDir dir;
  const std::string script = dir.File("write.py");
  ASSERT_TRUE(kivtest::WriteTextFile(script, R"(
import sys, numpy as np, nibabel as nib
folder = sys.argv[1]
for name, values, dtype in (("ref_u8", [0, 1, 1, 2], np.uint8), ("test_f32", [0, 1, 0, 2], np.float32),
                            ("half_f32", [0, 1.5, 0, 2], np.float32)):
    nib.save(nib.Nifti1Image(np.array(values, dtype=dtype).reshape(4, 1, 1), np.eye(4)), folder + "/" + name + ".nii.gz")
)"));
  // Needs numpy and nibabel for /usr/bin/python3; without them the script exits nonzero and the
  // test fails instead of being skipped.
  ASSERT_EQ(0, std::system(("/usr/bin/python3 '" + script + "' '" + dir.Path() + "'").c_str()));
  kivtest::ToolResult r =
      kivtest::RunTool(dir.Path(), {dir.File("ref_u8.nii.gz"), dir.File("test_f32.nii.gz")}, "", KIV_DICE_PATH);
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("label 1: dice 0.6667\nlabel 2: dice 1.0000\nmean dice 0.8333 over 2 labels\n", r.out);
  r = kivtest::RunTool(dir.Path(), {dir.File("ref_u8.nii.gz"), dir.File("half_f32.nii.gz")}, "", KIV_DICE_PATH);
  EXPECT_EQ(1, r.exitCode);
  // Voxels count from 0: 1.5 is the second value of half_f32.
  EXPECT_EQ(0u, r.err.find("error: Open image " + dir.File("half_f32.nii.gz") + " failed: label value 1.5 at voxel 1"))
      << r.err;
}

}  // namespace
