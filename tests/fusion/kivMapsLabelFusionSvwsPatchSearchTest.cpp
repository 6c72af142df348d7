#include "fusion/kivMapsLabelFusionSvwsPatchSearch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "metrics/kivImageHistogramT.h"
#include "support/kivFusionFixtures.h"
#include "support/kivVolumeFixtures.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace {

using kivtest::MakeRowVolume;

using Volume = std::unique_ptr<kivImageDataT<short>>;

// Plain joint histogram with one bin per grey level, normalised, with marginals: conditional
// probabilities are then exact count ratios.
void BuildPlainHistogram(kivImageHistogramT<short>* h, const kivImageDataT<short>* target,
                         const kivImageDataT<short>* atlas) {
  // The PDF type, bin counts and images have to be in place before the table is evaluated, and the
  // marginals are derived from the finished table.
  h->SetPDFType(2);
  const int bins[2] = {0, 0};
  h->SetNumberOfBins(2, bins);
  // The target is the first axis and the atlas the second, so a conditional P(t | a) divides a
  // cell by the marginal of its atlas value.
  const kivImageDataT<short>* images[2] = {target, atlas};
  h->SetImages(2, images);
  // A fatal assertion in a helper returns from the helper alone. The failure is recorded, but the
  // calling test carries on with an incomplete histogram.
  ASSERT_TRUE(h->EvaluatePDF());
  ASSERT_TRUE(h->ComputeMarginal());
}

// Gives the object atlas arrays so that m_nAtlas is set; the searches read nothing else from it.
struct SearchFixture {
  kivMapsLabelFusionSvwsPatchSearch fusion;
  std::unique_ptr<kivImageDataT<short>[]> atlases;
  // The images stay default-constructed, and one array can serve as both images and labels because
  // the searches are given their real volumes as arguments.
  explicit SearchFixture(int nAtlas) : atlases(new kivImageDataT<short>[nAtlas]) {
    fusion.SetAtlasImages(nAtlas, atlases.get());
    fusion.SetAtlasLabels(nAtlas, atlases.get());
  }
};

}  // namespace

// Checks the patch score by itself: each usable sample contributes min(P(t | a) + 0.0001, 1), and
// the score is the exponential of the weighted mean of the logarithms. Dividing by the weights of
// the used samples keeps patches cut off by the border comparable with full ones.
TEST(kivMapsLabelFusionSvwsPatchSearch, LevelPatchSimilarityIsWeightedGeometricMeanOfCappedConditionals) {
  kivVerbosityGuard quiet(0);
  kivMapsLabelFusionSvwsPatchSearch fusion;
  // Diagonal table: P(t | a) = 1 where t == a, empty cells elsewhere.
  Volume ramp = MakeRowVolume({0, 1, 2, 3, 4, 5, 6, 7});
  Volume reversed = MakeRowVolume({7, 6, 5, 4, 3, 2, 1, 0});
  kivImageHistogramT<short> diagonal;
  BuildPlainHistogram(&diagonal, ramp.get(), ramp.get());
  // Counts: atlas 0 pairs with target 0 three times and with 1 once; atlas 1 with 2 and 3 twice.
  Volume target = MakeRowVolume({0, 0, 0, 1, 2, 2, 3, 3});
  // Four samples have atlas value 0, so P(0 | 0) = 3/4 and P(1 | 0) = 1/4. Atlas value 1 gives P(2
  // | 1) = P(3 | 1) = 1/2.
  Volume atlas = MakeRowVolume({0, 0, 0, 0, 1, 1, 1, 1});
  kivImageHistogramT<short> counts;
  BuildPlainHistogram(&counts, target.get(), atlas.get());

  struct Case {
    const char* name;
    kivImageHistogramT<short>* histogram;
    const kivImageDataT<short>* target;
    const kivImageDataT<short>* atlas;
    int targetCentre, atlasCentre;
    std::vector<int> offsets;
    std::vector<float> weights;
    float expected;
  };
  // In the third case offset 0 reads the pair (0, 0) with probability 0.75 and offset 3 reads (1,
  // 0) with 0.25, each raised by the 0.0001 floor. In the fourth, centre 7 plus 5 is index 12 in
  // an 8-voxel row, so the remaining sample alone gives 0.5001. In the last, offset 1 is index 1
  // in the target but index 8 in the atlas, so the sample is dropped.
  const Case cases[] = {
      {"probabilities of one are capped at 1", &diagonal, ramp.get(), ramp.get(), 2, 2, {0, 1, 2}, {1, 2, 3}, 1.0f},
      {"empty cells give the floor", &diagonal, ramp.get(), ramp.get(), 0, 4, {0, 1, 2}, {1, 1, 1}, 0.0001f},
      {"weights 1 and 3 on 0.75 and 0.25", &counts, target.get(), atlas.get(), 0, 0, {0, 3}, {1, 3},
       static_cast<float>(std::exp((std::log(0.7501) + 3 * std::log(0.2501)) / 4))},
      {"samples outside the volume do not count", &counts, target.get(), atlas.get(), 7, 7, {0, 5}, {1, 1}, 0.5001f},
      {"no sample inside gives 1", &counts, target.get(), atlas.get(), 7, 7, {5, 6}, {1, 1}, 1.0f},
      {"a sample counts only when inside on both sides", &diagonal, ramp.get(), reversed.get(), 0, 7, {0, 1}, {1, 1}, 1.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const float s = fusion.ComputeLevelPatchSimilarity(
        c.histogram, c.target, c.atlas, static_cast<int>(c.offsets.size()), c.targetCentre,
        c.atlasCentre, c.offsets.data(), c.weights.data());
    // The tolerance is relative: for the floor case it shrinks to 1e-10, where a fixed 1e-6 would
    // hide an error of one percent of the score.
    EXPECT_NEAR(s, c.expected, 1e-6f * c.expected);  // float logs and exps
  }
}

// Checks how one candidate is chosen: scores are multiplied by the search weight for the
// comparison, a later candidate must be strictly better to win, and the reported similarity leaves
// the search weight out.
TEST(kivMapsLabelFusionSvwsPatchSearch, SearchPicksBestWeightedCandidateEarlierOnTies) {
  kivVerbosityGuard quiet(0);
  SearchFixture fx(2);
  // Constant images on a diagonal table: every candidate scores 1, so only the search weights
  // decide.
  Volume flat = kivtest::MakeVolume<short>(9, 1, 1, 1.0f, 5);
  // The flat images hold grey value 5, which must occur in the histogram's ramp of 0 to 8. There
  // P(5 | 5) = 1, giving every candidate the same score.
  Volume ramp = MakeRowVolume({0, 1, 2, 3, 4, 5, 6, 7, 8});
  kivImageHistogramT<short> histograms[2];
  BuildPlainHistogram(&histograms[0], ramp.get(), ramp.get());
  BuildPlainHistogram(&histograms[1], ramp.get(), ramp.get());
  // Histograms and atlas images are indexed by level first and atlas second, so each level
  // contributes a pointer to an array with one entry per atlas.
  kivImageHistogramT<short>* levelHistograms[1] = {histograms};
  kivImageDataT<short> atlasScale[2];
  atlasScale[0].CopyFrom(flat.get());
  atlasScale[1].CopyFrom(flat.get());
  kivImageDataT<short>* levelAtlases[1] = {atlasScale};
  const int patch[1] = {0};
  const float patchWeight[1] = {1.0f};
  const int* patchOffsets[1] = {patch};
  const float* patchWeights[1] = {patchWeight};

  struct Case {
    const char* name;
    std::vector<int> offsets;
    std::vector<float> weights;
    int expectedLocation;
  };
  // The centre is voxel 4 of 9. In the first case offset 9 leads to 13, outside the row, so offset
  // 2 sets the first score at voxel 6 and the later ties do not replace it. In the second, voxel 6
  // has 0.5, voxel 3 beats it with 1, and voxel 4 only equals that. With a single offset the
  // search is bypassed: offset 3 would lead to voxel 7, yet the result is 4.
  const Case cases[] = {
      {"equal scores: first in-range offset", {9, 2, -1, 0}, {1, 1, 1, 1}, 6},
      {"strictly larger weighted score replaces", {2, -1, 0}, {0.5f, 1, 1}, 3},
      {"one offset: the voxel itself", {3}, {0.1f}, 4},
      {"equal scores, Gaussian weights: the nearest offset", {2, 1, 0, -1}, {0.05f, 0.24f, 0.4f, 0.24f}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool selected[2] = {true, false};
    // The value -7 is neither a possible score nor a voxel index, so it reveals any write to the
    // unselected atlas.
    float similarity[2] = {-7.0f, -7.0f};
    int location[2] = {-7, -7};
    EXPECT_TRUE(fx.fusion.SearchMultiScalePatchMatches(
        levelHistograms, selected, 1, flat.get(), levelAtlases, static_cast<int>(c.offsets.size()),
        c.offsets.data(), c.weights.data(), 4, 1, patchOffsets, patchWeights, similarity, location));
    EXPECT_EQ(location[0], c.expectedLocation);
    EXPECT_FLOAT_EQ(similarity[0], 1.0f);  // unweighted score
    EXPECT_EQ(location[1], -7);            // unselected atlas untouched
    EXPECT_EQ(similarity[1], -7.0f);
  }
}

// Checks how levels are combined. The geometric mean lets one poor level pull the score down:
// levels of 1 and 0.0001 give 0.01, where an arithmetic mean would give about 0.5.
TEST(kivMapsLabelFusionSvwsPatchSearch, SearchTakesGeometricMeanOverLevels) {
  kivVerbosityGuard quiet(0);
  SearchFixture fx(1);
  Volume ramp = MakeRowVolume({0, 1, 2, 3, 4, 5, 6, 7});
  Volume reversed = MakeRowVolume({7, 6, 5, 4, 3, 2, 1, 0});
  kivImageHistogramT<short> diagonal[1];
  BuildPlainHistogram(&diagonal[0], ramp.get(), ramp.get());
  // Both levels point to the same histogram, so the difference between their scores comes from the
  // atlas images alone.
  kivImageHistogramT<short>* levelHistograms[2] = {diagonal, diagonal};
  kivImageDataT<short> targets[2];
  targets[0].CopyFrom(ramp.get());
  targets[1].CopyFrom(ramp.get());
  // Level 0 matches exactly (1), level 1 only hits empty cells (0.0001): mean sqrt(1e-4).
  kivImageDataT<short> level0[1], level1[1];
  level0[0].CopyFrom(ramp.get());
  // At voxel 2 the target holds 2 and the reversed atlas holds 5, a pair that falls in an empty
  // cell of the diagonal table.
  level1[0].CopyFrom(reversed.get());
  kivImageDataT<short>* levelAtlases[2] = {level0, level1};
  const int patch[1] = {0};
  const float patchWeight[1] = {1.0f};
  const int* patchOffsets[2] = {patch, patch};
  const float* patchWeights[2] = {patchWeight, patchWeight};
  const int search[1] = {0};
  const float searchWeight[1] = {1.0f};
  const bool selected[1] = {true};
  float similarity[1] = {0};
  int location[1] = {0};
  EXPECT_TRUE(fx.fusion.SearchMultiScalePatchMatches(levelHistograms, selected, 2, targets,
                                                     levelAtlases, 1, search, searchWeight, 2, 1,
                                                     patchOffsets, patchWeights, similarity,
                                                     location));
  EXPECT_EQ(location[0], 2);
  EXPECT_NEAR(similarity[0], 0.01f, 1e-6f);
}

// Checks that the shared variant scores all atlases of a level with entry 0 of that level's
// histogram array, whereas the ordinary search uses the entry matching the atlas.
TEST(kivMapsLabelFusionSvwsPatchSearch, SharedSearchReadsTheLevelsSingleHistogram) {
  kivVerbosityGuard quiet(0);
  SearchFixture fx(2);
  Volume ramp = MakeRowVolume({0, 1, 2, 3, 4, 5, 6, 7});
  Volume reversed = MakeRowVolume({7, 6, 5, 4, 3, 2, 1, 0});
  // Entry 0 is diagonal (score 1 for identical images); entry 1 would give every sample the floor.
  kivImageHistogramT<short> histograms[2];
  BuildPlainHistogram(&histograms[0], ramp.get(), ramp.get());
  // This table pairs grey t with 7 - t, which cannot be equal for integers. Identical images
  // therefore hit empty cells whenever it is used.
  BuildPlainHistogram(&histograms[1], ramp.get(), reversed.get());
  kivImageHistogramT<short>* levelHistograms[1] = {histograms};
  kivImageDataT<short> atlases[2];
  atlases[0].CopyFrom(ramp.get());
  atlases[1].CopyFrom(ramp.get());
  kivImageDataT<short>* levelAtlases[1] = {atlases};
  const int patch[1] = {0};
  const float patchWeight[1] = {1.0f};
  const int* patchOffsets[1] = {patch};
  const float* patchWeights[1] = {patchWeight};
  const int search[1] = {0};
  const float searchWeight[1] = {1.0f};
  const bool selected[2] = {true, true};
  float similarity[2] = {0, 0};
  int location[2] = {0, 0};
  fx.fusion.SearchMultiScalePatchMatchesShared(levelHistograms, selected, 1, ramp.get(),
                                               levelAtlases, 1, search, searchWeight, 3, 1,
                                               patchOffsets, patchWeights, similarity, location);
  EXPECT_FLOAT_EQ(similarity[0], 1.0f);
  EXPECT_FLOAT_EQ(similarity[1], 1.0f);
  // Repeats the search with the same inputs as a control. Atlas 1 now drops to the floor, which
  // proves that the 1.0 above came from histogram 0.
  fx.fusion.SearchMultiScalePatchMatches(levelHistograms, selected, 1, ramp.get(), levelAtlases, 1,
                                         search, searchWeight, 3, 1, patchOffsets, patchWeights,
                                         similarity, location);
  EXPECT_NEAR(similarity[1], 0.0001f, 1e-9f);  // per-atlas histogram 1
}

// Checks the offset tables for a cube of radius 1. The patch spreads by a factor of 2 to the power
// of the level, while the search offsets remain single-voxel steps at every level.
TEST(kivMapsLabelFusionSvwsPatchSearch, CubeScaleOffsetsSpreadOnlyThePatch) {
  kivMapsLabelFusionSvwsPatchSearch fusion;
  fusion.SetPatchParameters(1, 1, 1.0f, 1.0f);
  Volume grid = kivtest::MakeVolume<short>(5, 4, 3);
  kivImageInfo geometry;
  grid->GetImageInfo(&geometry);
  // The caller supplies the storage: a cube of radius r needs (2r + 1)^3 entries, here 27, with
  // the centre at index 13 and x running fastest.
  std::vector<int> patch(27), search(27);
  std::vector<float> patchWeights(27), searchWeights(27);
  ASSERT_TRUE(fusion.ComputeCubeScaleOffsets(&geometry, 2, patch.data(), 1.0f, patchWeights.data(),
                                             search.data(), searchWeights.data()));
  // Corner (-1,-1,-1) of a 5 x 4 slice grid is -(20 + 5 + 1) = -26 voxels, times 4 at level 2.
  EXPECT_EQ(patch[0], -104);
  EXPECT_EQ(patch[13], 0);
  EXPECT_EQ(patch[14], 4);
  EXPECT_EQ(patch[26], 104);
  EXPECT_EQ(search[0], -26);
  EXPECT_EQ(search[26], 26);
  // G(d; 1) = 0.39894228 exp(-d^2 / 2): centre and corner (d^2 = 3).
  EXPECT_NEAR(patchWeights[13], 0.39894228f, 1e-7f);
  // The weight uses the distance before spreading. Each corner coordinate is 4 voxels out at level
  // 2, yet the exponent still comes from d^2 = 1 + 1 + 1 = 3, so the weights do not depend on the
  // level.
  EXPECT_NEAR(patchWeights[0], 0.39894228 * std::exp(-1.5), 1e-7);
  EXPECT_NEAR(searchWeights[0], 0.39894228 * std::exp(-1.5), 1e-7);
  // Null search arrays are accepted when just the patch table is wanted. Level 0 has a spreading
  // factor of 1, so the corner returns to -26.
  ASSERT_TRUE(fusion.ComputeCubeScaleOffsets(&geometry, 0, patch.data(), 0.0f, patchWeights.data(),
                                             nullptr, nullptr));
  EXPECT_EQ(patch[0], -26);
  EXPECT_EQ(patchWeights[0], 1.0f);  // no sigma: flat weights
}

// The evaluation searches through lookups instead of the histograms; both must agree exactly.
TEST(kivMapsLabelFusionSvwsPatchSearch, TabledSearchMatchesHistogramSearch) {
  kivVerbosityGuard quiet(0);
  const int nAtlas = 3, nLevels = 2, nx = 7, ny = 6, nz = 5;
  SearchFixture fx(nAtlas);
  unsigned state = 12345u;
  auto next = [&state]() {
    state = state * 1103515245u + 12345u;
    return static_cast<short>((state >> 16) % 200);
  };
  std::unique_ptr<kivImageDataT<short>[]> targets(new kivImageDataT<short>[nLevels]);
  std::vector<std::unique_ptr<kivImageDataT<short>[]>> atlases(nLevels);
  std::vector<std::unique_ptr<kivImageHistogramT<short>[]>> histograms(nLevels);
  std::vector<std::vector<kivJointPdfLookup>> lookups(nLevels, std::vector<kivJointPdfLookup>(nAtlas));
  std::vector<kivImageDataT<short>*> levelAtlases;
  std::vector<kivImageHistogramT<short>*> levelHistograms;
  std::vector<const kivJointPdfLookup*> levelLookups;
  for (int l = 0; l < nLevels; ++l) {
    Volume t = kivtest::MakeVolume<short>(nx, ny, nz);
    for (int i = 0; i < t->GetNumberOfPixels(); ++i) t->GetImageData()[i] = next();
    targets[l].CopyFrom(t.get());
    atlases[l].reset(new kivImageDataT<short>[nAtlas]);
    histograms[l].reset(new kivImageHistogramT<short>[nAtlas]);
    for (int a = 0; a < nAtlas; ++a) {
      atlases[l][a].CopyFrom(t.get());
      short* p = atlases[l][a].GetImageData();
      for (int i = 0; i < t->GetNumberOfPixels(); ++i) p[i] = static_cast<short>(p[i] / 2 + next() / 4);
      const kivImageDataT<short>* images[2] = {&targets[l], &atlases[l][a]};
      histograms[l][a].SetImages(2, images);  // default Parzen window, 64 bins
      ASSERT_TRUE(histograms[l][a].EvaluatePDF());
      ASSERT_TRUE(histograms[l][a].ComputeMarginal());
      ASSERT_TRUE(lookups[l][a].Build(&histograms[l][a]));
    }
    levelAtlases.push_back(atlases[l].get());
    levelHistograms.push_back(histograms[l].get());
    levelLookups.push_back(lookups[l].data());
  }
  const std::vector<int> patch0 = {0, 1, -1, nx, -nx, nx * ny, -nx * ny};
  std::vector<int> patch1;
  for (int o : patch0) patch1.push_back(2 * o);
  const std::vector<float> weights = {0.4f, 0.25f, 0.25f, 0.2f, 0.2f, 0.1f, 0.1f};
  const int* patchOffsets[2] = {patch0.data(), patch1.data()};
  const float* patchWeights[2] = {weights.data(), weights.data()};
  const std::vector<int> search = {-nx * ny, -1, 0, 1, nx * ny};
  const std::vector<float> searchWeights = {0.2f, 0.3f, 0.4f, 0.3f, 0.2f};
  const bool selected[nAtlas] = {true, true, true};
  kivMultiScaleSearchRun run;
  fx.fusion.FillSearchRun(2, &run.m_frame);
  run.m_frame.m_nVoxels = nx * ny * nz;
  run.m_frame.m_nAtlas = nAtlas;
  run.m_frame.SetSearch(5, search.data(), searchWeights.data());
  run.m_nLevels = nLevels;
  run.m_pTargetScale = targets.get();
  run.m_pAtlasScale = levelAtlases.data();
  run.m_pLookups = levelLookups.data();
  run.m_nPatch = 7;
  run.m_pPatchOffsets = patchOffsets;
  run.m_pPatchWeights = patchWeights;
  kivPatchSearchWorkspace ws;
  ws.Allocate(nAtlas, nLevels * 7, 5);
  std::copy(selected, selected + nAtlas, ws.m_pSelected);
  for (int voxel : {0, 5, 48, 105, nx * ny * nz - 1}) {
    SCOPED_TRACE(voxel);
    float s1[nAtlas];
    int l1[nAtlas];
    fx.fusion.SearchMultiScalePatchMatches(levelHistograms.data(), selected, nLevels, targets.get(),
                                           levelAtlases.data(), 5, search.data(),
                                           searchWeights.data(), voxel, 7, patchOffsets,
                                           patchWeights, s1, l1);
    fx.fusion.SearchMultiScalePatchMatchesTabled(run, voxel, ws);
    for (int a = 0; a < nAtlas; ++a) {
      EXPECT_EQ(l1[a], ws.m_pBestLocation[a]);
      EXPECT_EQ(s1[a], ws.BestSimilarity()[a]);
    }
  }
}

// Checks the preparation steps with weights 1.0 and 0.1 against a threshold of 0.5: atlas 0 is
// processed and atlas 1 is left empty.
TEST(kivMapsLabelFusionSvwsPatchSearch, ScaleImagesAndHistogramsSkipAtlasesBelowThreshold) {
  kivVerbosityGuard quiet(0);
  // A cube of label 1 in a 16^3 grid; intensity 100 inside, 20 outside, 7 at the far corner.
  Volume labels = kivtest::MakeLabelBlockVolume(16, 16, 16, {{6, 6, 6, 9, 9, 9, 1}});
  Volume intensity = kivtest::MakeVolume<short>(16, 16, 16, 1.0f, 20);
  for (int i = 0; i < intensity->GetNumberOfPixels(); ++i)
    if (labels->GetImageData()[i] == 1) intensity->GetImageData()[i] = 100;
  intensity->GetImageData()[0] = 7;
  kivImageDataT<short> atlasImages[2], atlasLabels[2];
  for (int a = 0; a < 2; ++a) {
    atlasImages[a].CopyFrom(intensity.get());
    atlasLabels[a].CopyFrom(labels.get());
  }
  kivMapsLabelFusionSvwsPatchSearch fusion;
  fusion.SetTargetImage(intensity.get());
  fusion.SetAtlasImages(2, atlasImages);
  fusion.SetAtlasLabels(2, atlasLabels);
  const float weights[2] = {1.0f, 0.1f};

  kivImageDataT<short> targetScale, atlasScale[2];
  {
    kivVerbosityGuard loud(1);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(fusion.ConstructScaleImages(atlasScale, &targetScale, 1.0f, weights, 0.5f));
    // The progress line counts through every atlas index, so 1 is printed although that atlas was
    // skipped.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "success: \t\t construct scale imagings: 0 1 \n");
  }
  EXPECT_TRUE(targetScale.IsSameGrid(intensity.get()));
  EXPECT_FALSE(atlasScale[0].IsEmpty());
  EXPECT_TRUE(atlasScale[1].IsEmpty());
  // Smoothing blurs the cube's edge: the voxel just outside it rises above the background.
  const int outside = (8 * 16 + 8) * 16 + 5;
  EXPECT_GT(atlasScale[0].GetPixelGreyscaleByIndex(outside), 20);
  EXPECT_LT(atlasScale[0].GetPixelGreyscaleByIndex(outside), 100);

  kivImageHistogramT<short> histograms[2];
  // The settings made here have to survive the construction, since the lookups below rely on one
  // bin per grey level. Histogram 1 needs none because its atlas is below the threshold.
  histograms[0].SetPDFType(2);
  const int bins[2] = {0, 0};
  histograms[0].SetNumberOfBins(2, bins);
  {
    kivVerbosityGuard loud(1);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(fusion.ConstructJointHistograms(histograms, weights, 0.5f, intensity.get(), atlasImages));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "success: \t\t construct joint histogram: 0 1 \n");
  }
  EXPECT_TRUE(histograms[1].IsEmpty());
  ASSERT_FALSE(histograms[0].IsEmpty());
  // The band that limits the counting must not stay attached to the histogram as a mask once the
  // call has returned.
  EXPECT_EQ(histograms[0].GetMask(), nullptr);
  // Only the 5 mm band around the cube's surface is counted: the far corner (value 7) is not.
  short greys[4] = {7, 7, 0, 0};
  int cell[4] = {0, 0, 0, 0};
  EXPECT_EQ(histograms[0].GetHistogramValueOfGreys(greys, cell), 0.0f);
  greys[0] = greys[1] = 100;
  EXPECT_GT(histograms[0].GetHistogramValueOfGreys(greys, cell), 0.0f);
  double total = 0.0;
  for (int i = 0; i < histograms[0].GetNumberOfPixels(); ++i) total += histograms[0].GetImageData()[i];
  EXPECT_NEAR(total, 1.0, 1e-5);  // normalised to a probability table
}

// Checks the threshold taken from the ranked weights, and the cases that keep the caller's fixed
// value of exp(-2), about 0.135.
TEST(kivMapsLabelFusionSvwsPatchSearch, AtlasSelectRatioSetsGlobalThreshold) {
  const float fallback = static_cast<float>(std::exp(-2.0));
  const float weights10[10] = {0.9f, 0.2f, 1.0f, 0.5f, 0.3f, 0.8f, 0.6f, 0.1f, 0.7f, 0.4f};
  const float weights4[4] = {0.5f, 1.0f, 0.2f, 0.8f};
  struct Case {
    const char* name;
    int nAtlas;
    const float* weights;
    float ratio;
    float expected;
  };
  // Ranked downwards, the ten weights begin 1.0, 0.9, 0.8, 0.7, 0.6, and 0.4 * 10 = 4 selects
  // zero-based position 4. For four atlases 0.4 * 4 = 1.6 leads to position 2 of 1.0, 0.8, 0.5,
  // 0.2. With three atlases, or a ratio of 0 or 1, no ranking is applied.
  const Case cases[] = {
      {"0.4 of 10: the fifth largest", 10, weights10, 0.4f, 0.6f},
      {"0.4 of 4: the third largest", 4, weights4, 0.4f, 0.5f},
      {"0.4 of 3 keeps the fixed threshold", 3, weights4, 0.4f, fallback},
      {"ratio 1 keeps the fixed threshold", 10, weights10, 1.0f, fallback},
      {"ratio 0 keeps the fixed threshold", 10, weights10, 0.0f, fallback},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SearchFixture fx(c.nAtlas);
    fx.fusion.m_fAtlasSelectRatio = c.ratio;
    EXPECT_FLOAT_EQ(fx.fusion.SelectGlobalThreshold(c.weights, fallback), c.expected);
  }
}

TEST(kivMapsLabelFusionSvwsPatchSearch, RefusesUnusableLevelCounts) {
  Volume target = kivtest::MakeVolume<short>(16, 16, 16);
  struct Case {
    int levels;
    const char* message;
  };
  // 40 levels pass the range check but not the offset check. With radius 2 on a 16^3 grid the
  // corner offset is 2 * (256 + 16 + 1) = 546, and the coarsest level multiplies it by 2^39, while
  // a factor of 2^22 already exceeds a 32-bit int.
  const Case cases[] = {
      {0, "error: number of scale levels (0) should be between 1 and 128\n"},
      {-2, "error: number of scale levels (-2) should be between 1 and 128\n"},
      {129, "error: number of scale levels (129) should be between 1 and 128\n"},
      {40, "error: number of scale levels (40) too large: patch offsets of the coarsest level overflow\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    kivMapsLabelFusionSvwsPatchSearch fusion;
    // No atlases are set, yet the expected text concerns the levels, so the level count is judged
    // before the atlas inputs.
    fusion.SetTargetImage(target.get());
    fusion.SetPatchParameters(2, 2, 1.0f, 1.0f);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(fusion.EvaluateMultiScaleVaryWeightPatch(1.0f, c.levels));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

namespace {

// The tool's method 2 settings on a configured patch-search object, evaluated through the
// multi-scale object and copied back, as the command-line driver does it.
struct MethodTwoRun {
  // The patch object is given raw pointers to these volumes. Members are destroyed in reverse
  // order, so declaring the case first keeps the volumes alive longer than the object.
  kivtest::FusionCase fc;
  kivMapsLabelFusionPatchSearch patch;
  bool ok = false;
  std::string out;

  MethodTwoRun(const kivtest::FusionCaseSettings& settings, int pz, int sz, int levels, bool releaseAtlases = false)
      : fc(kivtest::MakeFusionCase(settings)) {
    patch.m_bReleaseAtlasIntensities = releaseAtlases;
    patch.SetTargetImage(fc.target.get());
    patch.SetAtlasImages(fc.nAtlas, fc.atlasImages.get());
    patch.SetAtlasLabels(fc.nAtlas, fc.atlasLabels.get());
    patch.SetSubstructureRanking(true);
    patch.m_fAtlasSelectRatio = 0.4f;
    patch.SetPatchParameters(pz, sz, 1.0f, 1.0f);
    kivMapsLabelFusionSvwsPatchSearch svws;
    kivMapsLabelFusion* target = &svws;
    patch.CloneTo(&target);
    testing::internal::CaptureStdout();
    ok = svws.EvaluateMultiScaleVaryWeightPatch(0.5f * pz, levels);
    out = testing::internal::GetCapturedStdout();
    kivMapsLabelFusion* back = &patch;
    svws.kivMapsLabelFusionPatchSearch::CloneTo(&back);
  }
};

}  // namespace

TEST(kivMapsLabelFusionSvwsPatchSearch, MethodTwoIsNoWorseThanMajorityVote) {
  kivtest::FusionCaseSettings settings;
  MethodTwoRun run(settings, 2, 2, 3);
  ASSERT_TRUE(run.ok);
  kivImageDataT<short> result;
  ASSERT_TRUE(run.patch.GetResultLabelImage(&result));
  const std::vector<short> labels = {0, 100, 200, 300};
  const double fused = kivtest::MeanDice(result, *run.fc.truth, labels);
  const double majority = kivtest::MeanDice(*kivtest::MajorityVote(run.fc), *run.fc.truth, labels);
  std::printf("method 2 mean Dice %.4f, majority vote %.4f\n", fused, majority);
  EXPECT_GE(fused, majority - 0.01);
  // The run reports its steps in order.
  size_t at = 0;
  for (const char* line : {"success: \t Evaluate Construct Patch Para completed \n",
                           "success: \t pre-computation, ", " pixels need decision making\n",
                           "success: \t compute ranks for atlas and structure\n",
                           "success: \t\t construct scale imagings: 0 1 2 3 4 \n",
                           "success: \t\t construct joint histogram: 0 1 2 3 4 \n",
                           "success: \t now compute label fusion ....\n",
                           "success: \t label fusion: 100% of ", " voxels that need a decision in ",
                           "success: \t posterior and decision making done!\n"}) {
    SCOPED_TRACE(line);
    const size_t found = run.out.find(line, at);
    ASSERT_NE(found, std::string::npos);
    at = found;
  }

  // Posteriors come back with the results and sum to 1 wherever a vote was cast.
  const int n = run.patch.GetNumberOfLabels();
  ASSERT_EQ(n, 4);
  std::vector<short> values(n);
  std::unique_ptr<kivImageDataT<double>[]> posteriors(new kivImageDataT<double>[n]);
  ASSERT_TRUE(run.patch.GetPosteriorImages(values.data(), posteriors.get()));
  EXPECT_EQ(values, labels);
  for (int i = 0; i < result.GetNumberOfPixels(); ++i) {
    double sum = 0.0;
    for (int l = 0; l < n; ++l) sum += posteriors[l].GetImageData()[i];
    if (sum > 0.0) {
      ASSERT_NEAR(sum, 1.0, 1e-6) << "voxel " << i;  // normalised by a single-precision sum
    }
  }
}

TEST(kivMapsLabelFusionSvwsPatchSearch, MethodTwoGivesTheSameResultAtAnyThreadCount) {
  // The scale images of a level and the joint histograms of every atlas and level are built side by
  // side, and released atlases lend their voxel arrays to scale images; labels and posteriors must
  // be those of one thread without release, bit for bit.
  kivtest::FusionCaseSettings settings;
  const int saved = GetThreadCount();
  auto run = [&](int threads, bool release, kivImageDataT<short>* result, std::vector<std::vector<double>>* posteriors) {
    SetThreadCount(threads);
    MethodTwoRun method(settings, 2, 2, 3, release);
    SetThreadCount(saved);
    ASSERT_TRUE(method.ok);
    if (release) {
      int released = 0;
      for (int a = 0; a < method.fc.nAtlas; ++a) released += method.fc.atlasImages[a].IsEmpty();
      EXPECT_GT(released, 0);  // the ratio leaves atlases out, so some arrays were lent
    }
    ASSERT_TRUE(method.patch.GetResultLabelImage(result));
    const int n = method.patch.GetNumberOfLabels();
    std::vector<short> values(n);
    std::unique_ptr<kivImageDataT<double>[]> images(new kivImageDataT<double>[n]);
    ASSERT_TRUE(method.patch.GetPosteriorImages(values.data(), images.get()));
    for (int l = 0; l < n; ++l)
      posteriors->emplace_back(images[l].GetImageData(), images[l].GetImageData() + images[l].GetNumberOfPixels());
  };
  kivImageDataT<short> serial;
  std::vector<std::vector<double>> serialPosteriors;
  run(1, false, &serial, &serialPosteriors);
  ASSERT_FALSE(serial.IsEmpty());
  struct Case {
    int threads;
    bool release;
  };
  for (const Case& c : {Case{7, false}, Case{1, true}, Case{7, true}}) {
    SCOPED_TRACE(testing::Message() << c.threads << " threads, release " << c.release);
    kivImageDataT<short> result;
    std::vector<std::vector<double>> posteriors;
    run(c.threads, c.release, &result, &posteriors);
    EXPECT_EQ(kivtest::VoxelValues(result), kivtest::VoxelValues(serial));
    EXPECT_EQ(posteriors, serialPosteriors);
  }
}

// Checks two reduced settings: a single level, which works without smoothed images, and patch
// radius 0, which switches to multilevel atlas ranking and still yields a label image.
TEST(kivMapsLabelFusionSvwsPatchSearch, OneLevelSmoothsNothingAndZeroPatchFallsBack) {
  kivtest::FusionCaseSettings settings;
  settings.nx = 20, settings.ny = 20, settings.nz = 14;
  {
    MethodTwoRun run(settings, 2, 1, 1);
    EXPECT_TRUE(run.ok);
    EXPECT_EQ(run.out.find("construct scale imagings"), std::string::npos);
    EXPECT_NE(run.out.find("now compute label fusion"), std::string::npos);
    EXPECT_EQ(run.patch.GetNumberOfLabels(), 4);
  }
  {
    MethodTwoRun run(settings, 0, 1, 3);
    EXPECT_TRUE(run.ok);
    EXPECT_NE(run.out.find("now compute multilevel atlas ranking label fusion"), std::string::npos);
    // The fallback numbers the five atlases from 1, unlike the multi-scale steps, which count from
    // 0.
    EXPECT_NE(run.out.find("compute expected intensity/entropy image for atlas 1 2 3 4 5 \n"),
              std::string::npos);
    EXPECT_EQ(run.out.find("construct scale imagings"), std::string::npos);
    kivImageDataT<short> result;
    EXPECT_TRUE(run.patch.GetResultLabelImage(&result));
  }
}

// Checks that a negative radius behaves as 0, for the search by comparing posteriors and for the
// patch by expecting the ranking fallback.
TEST(kivMapsLabelFusionSvwsPatchSearch, NegativeRadiiMeanZero) {
  kivtest::FusionCaseSettings settings;
  settings.nx = 20, settings.ny = 20, settings.nz = 14;
  auto posteriorsOf = [](MethodTwoRun& run) {
    std::vector<std::vector<double>> p(run.patch.GetNumberOfLabels());
    std::unique_ptr<kivImageDataT<double>[]> images(new kivImageDataT<double>[p.size()]);
    // Null is passed for the label values because just the images are needed. The non-fatal form
    // is required here, since a fatal assertion cannot be used in a lambda that returns a value.
    EXPECT_TRUE(run.patch.GetPosteriorImages(nullptr, images.get()));
    for (size_t l = 0; l < p.size(); ++l)
      p[l].assign(images[l].GetImageData(), images[l].GetImageData() + images[l].GetNumberOfPixels());
    return p;
  };
  MethodTwoRun zero(settings, 2, 0, 2);
  MethodTwoRun negative(settings, 2, -3, 2);
  ASSERT_TRUE(zero.ok);
  ASSERT_TRUE(negative.ok);
  // The vectors are compared element by element without tolerance, so the two runs must agree
  // exactly at every voxel and label.
  EXPECT_EQ(posteriorsOf(negative), posteriorsOf(zero));
  MethodTwoRun fallback(settings, -1, 1, 2);
  EXPECT_TRUE(fallback.ok);
  EXPECT_NE(fallback.out.find("now compute multilevel atlas ranking label fusion"), std::string::npos);
}

// Checks CloneTo with a null destination: it creates an object of the multi-scale type, stores it
// through the argument and returns the same pointer.
TEST(kivMapsLabelFusionSvwsPatchSearch, CloneToCreatesMultiScaleObjectWithPatchSettings) {
  kivMapsLabelFusionSvwsPatchSearch source;
  source.SetPatchParameters(4, 1, 1.0f, 1.0f);
  source.m_fRegularization = 2.0f;
  source.m_fAtlasSelectRatio = 0.4f;
  kivMapsLabelFusion* copy = nullptr;
  ASSERT_EQ(source.CloneTo(&copy), copy);
  // The caller owns the new object, so it is wrapped at once and released even if a later
  // assertion ends the test.
  std::unique_ptr<kivMapsLabelFusion> owned(copy);
  auto* svws = dynamic_cast<kivMapsLabelFusionSvwsPatchSearch*>(copy);
  ASSERT_NE(svws, nullptr);
  EXPECT_EQ(svws->m_iPatchRadius, 4);
  EXPECT_EQ(svws->m_iSearchRadius, 1);
  EXPECT_EQ(svws->m_fRegularization, 2.0f);
  EXPECT_EQ(svws->m_fAtlasSelectRatio, 0.4f);
}

// Three levels are a valid count, so the evaluation gets past that check and stops at the absent
// atlases with exactly one message.
TEST(kivMapsLabelFusionSvwsPatchSearch, EvaluateWithoutInputsFails) {
  kivMapsLabelFusionSvwsPatchSearch fusion;
  fusion.SetPatchParameters(2, 2, 1.0f, 1.0f);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(fusion.EvaluateMultiScaleVaryWeightPatch(1.0f, 3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: num of atlases (0) should be more than 1 and images should be correctly set\n");
}
