#include "fusion/kivMapsLabelFusion.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/kivFusionFixtures.h"
#include "support/kivVolumeFixtures.h"
#include "util/kivMessage.h"

namespace {

constexpr int kN = 8;
int Index(int x, int y, int z) { return (z * kN + y) * kN + x; }

// Three atlases on an 8^3 grid of 2 mm voxels. All give label 2 at (5,4,4); atlas 0 alone gives
// 1 at (4,4,4), atlas 1 alone 3 at (1,1,1), which is not a label since atlas 0 lacks it.
struct WholeImageCase {
  std::unique_ptr<kivImageDataT<short>> target = kivtest::MakeRampVolume<short>(kN, kN, kN, 2.0f);
  kivImageDataT<short> images[3];
  kivImageDataT<short> labels[3];
  kivMapsLabelFusion fusion;

  WholeImageCase() {
    for (int a = 0; a < 3; ++a) {
      images[a].CopyFrom(target.get());
      labels[a].CopyFrom(kivtest::MakeVolume<short>(kN, kN, kN, 2.0f).get());
      labels[a].GetImageData()[Index(5, 4, 4)] = 2;
    }
    labels[0].GetImageData()[Index(4, 4, 4)] = 1;
    labels[1].GetImageData()[Index(1, 1, 1)] = 3;
    fusion.SetTargetImage(target.get());
    fusion.SetAtlasImages(3, images);
    fusion.SetAtlasLabels(3, labels);
    fusion.m_bNoMultiLevelRanking = true;
  }
};

}  // namespace

TEST(kivMapsLabelFusion, WholeImageLabelMapsAreSmoothedOnlyAboveThreeTenthsOfAVoxel) {
  kivVerbosityGuard quiet(0);
  struct Case {
    const char* name;
    float sigmaMm;
    bool smoothed;
  };
  const Case cases[] = {
      {"sigma 0: maps of 1000 and 0", 0.0f, false},
      {"0.5 mm on 2 mm voxels is 0.25 voxel: still two-valued", 0.5f, false},
      {"1 mm on 2 mm voxels is 0.5 voxel: smoothed", 1.0f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WholeImageCase wc;
    wc.fusion.SetSigmaLabelProb(c.sigmaMm);
    ASSERT_TRUE(wc.fusion.Evaluate(false));
    ASSERT_EQ(wc.fusion.GetNumberOfLabels(), 3);
    short values[3];
    kivImageDataT<double> posteriors[3];
    ASSERT_TRUE(wc.fusion.GetPosteriorImages(values, posteriors));
    EXPECT_EQ(std::vector<short>(values, values + 3), (std::vector<short>{0, 1, 2}));
    // At the undecided voxel (4,4,4) label 2 gets a vote only from the smoothed neighbour.
    const double p2 = posteriors[2].GetImageData()[Index(4, 4, 4)];
    if (c.smoothed) EXPECT_GT(p2, 0.0); else EXPECT_EQ(p2, 0.0);
    double sum = 0.0;
    for (int l = 0; l < 3; ++l) sum += posteriors[l].GetImageData()[Index(4, 4, 4)];
    EXPECT_NEAR(sum, 1.0, 1e-6);  // normalised in single precision
    // Consensus voxels are settled with posterior 1.
    EXPECT_EQ(posteriors[2].GetImageData()[Index(5, 4, 4)], 1.0);
    kivImageDataT<short> result;
    ASSERT_TRUE(wc.fusion.GetResultLabelImage(&result));
    EXPECT_EQ(result.GetImageData()[Index(5, 4, 4)], 2);
    // Label 3 is no label: only atlases 0 and 2 vote at (1,1,1), both for background.
    EXPECT_EQ(result.GetImageData()[Index(1, 1, 1)], 0);
  }
}

TEST(kivMapsLabelFusion, WholeImageEvaluationRefusesUnusableInputs) {
  struct Case {
    const char* name;
    int nAtlas;
    bool flatFirstAtlas;
    const char* message;
  };
  const Case cases[] = {
      {"one atlas", 1, false, "error: num of atlases (1) should be more than 1 and images should be correctly set\n"},
      {"first atlas holds a single label", 3, true, "error: num of labels 1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WholeImageCase wc;
    if (c.flatFirstAtlas) wc.labels[0].CopyFrom(kivtest::MakeVolume<short>(kN, kN, kN, 2.0f).get());
    wc.fusion.SetAtlasImages(c.nAtlas, wc.images);
    wc.fusion.SetAtlasLabels(c.nAtlas, wc.labels);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(wc.fusion.Evaluate());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

TEST(kivMapsLabelFusion, NormaliseAtlasIntensitiesShiftsAtlasesToMajorityVoteMeans) {
  kivVerbosityGuard quiet(0);
  WholeImageCase wc;
  for (int a = 0; a < 3; ++a)
    for (int i = 0; i < wc.images[a].GetNumberOfPixels(); ++i) wc.images[a].GetImageData()[i] += 30;
  ASSERT_TRUE(wc.fusion.NormaliseAtlasIntensities());
  // The labels are those of every atlas, 0 to 3; the majority vote is background except label 2
  // at (5,4,4), so labels 1 and 3 have no region of the vote and shift nothing.
  EXPECT_EQ(wc.fusion.GetNumberOfLabels(), 4);
  const short* t = wc.target->GetImageData();
  // Atlas 2's background is the vote's background: its mean is the target's + 30, shift -30.
  // Label 2 covers a single voxel, has no mean and stays unshifted.
  const short* p2 = wc.images[2].GetImageData();
  for (int i = 0; i < kN * kN * kN; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(p2[i], i == Index(5, 4, 4) ? t[i] + 30 : t[i]);
  }
  // Atlas 0's label 1 is no fusion label: that voxel keeps its value.
  EXPECT_EQ(wc.images[0].GetImageData()[Index(4, 4, 4)], t[Index(4, 4, 4)] + 30);
}

TEST(kivMapsLabelFusion, WholeImageFusionWithRankingKeepsMajorityVoteQuality) {
  kivVerbosityGuard quiet(0);
  kivtest::FusionCaseSettings settings;
  settings.nx = 24, settings.ny = 24, settings.nz = 16;
  kivtest::FusionCase fc = kivtest::MakeFusionCase(settings);
  const std::vector<short> labels = {0, 100, 200, 300};
  const double majority = kivtest::MeanDice(*kivtest::MajorityVote(fc), *fc.truth, labels);
  for (bool substructure : {false, true}) {
    SCOPED_TRACE(substructure ? "with substructure ranking" : "global ranking only");
    kivMapsLabelFusion fusion;
    fusion.SetTargetImage(fc.target.get());
    fusion.SetAtlasImages(fc.nAtlas, fc.atlasImages.get());
    fusion.SetAtlasLabels(fc.nAtlas, fc.atlasLabels.get());
    fusion.SetSigmaLabelProb(1.0f);
    ASSERT_TRUE(fusion.Evaluate(substructure));
    kivImageDataT<short> result;
    ASSERT_TRUE(fusion.GetResultLabelImage(&result));
    const double fused = kivtest::MeanDice(result, *fc.truth, labels);
    std::printf("whole-image fusion mean Dice %.4f, majority vote %.4f\n", fused, majority);
    EXPECT_GE(fused, majority - 0.01);
  }
}
