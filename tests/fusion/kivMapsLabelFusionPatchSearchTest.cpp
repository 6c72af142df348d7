#include "fusion/kivMapsLabelFusionPatchSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "metrics/kivImageHistogramT.h"
#include "support/kivFusionFixtures.h"
#include "support/kivVolumeFixtures.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace {

// About 0.1353. The weight tables below are tuned around it: 0.135 has to fail and 0.15 has to
// pass, so a change here also changes the expected voter counts.
const float kGlobalThreshold = static_cast<float>(std::exp(-2.0));
// About 0.0439, applied to the weight an atlas has for one label. The tables use 0.04 as a value
// just below it.
const float kLocalThreshold = static_cast<float>(std::exp(-3.125));

// Exposes the protected settings a test needs to arrange.
class PatchSearch : public kivMapsLabelFusionPatchSearch {
 public:
  using kivMapsLabelFusionPatchSearch::m_bSubstructureRanking;
};

// The run constants of the patch search on fusion's images, with the given neighbourhoods and tables.
kivPatchSearchRun SearchRun(const kivMapsLabelFusionPatchSearch& fusion, int mode, const std::vector<int>& patchOffsets,
                            int nSearch = 0, const int* searchOffsets = nullptr, const float* searchWeights = nullptr,
                            const kivJointPdfLookup* lookups = nullptr,
                            const kivImageDataT<short>* atlasEntropy = nullptr,
                            const kivImageDataT<short>* targetEntropy = nullptr) {
  kivPatchSearchRun run;
  fusion.FillSearchRun(mode, &run);
  run.SetPatch(static_cast<int>(patchOffsets.size()), patchOffsets.data());
  run.SetSearch(nSearch, searchOffsets, searchWeights);
  run.m_pLookups = lookups;
  run.m_pAtlasEntropy = atlasEntropy;
  run.m_pTargetEntropy = targetEntropy;
  return run;
}

// A workspace for nAtlas atlases of the run, every atlas selected at the given locations (when given).
void PrepareWorkspace(kivPatchSearchWorkspace& ws, const kivPatchSearchRun& run, const bool* selected,
                      const int* locations = nullptr) {
  ws.Allocate(run.m_nAtlas, run.m_nPatch, run.m_nSearch);
  for (int a = 0; a < run.m_nAtlas; ++a) {
    ws.m_pSelected[a] = selected[a];
    if (locations != nullptr) ws.m_pBestLocation[a] = locations[a];
  }
}

kivImageInfo GridInfo(int nx, int ny, int nz) {
  auto volume = kivtest::MakeVolume<short>(nx, ny, nz);
  kivImageInfo info;
  volume->GetImageInfo(&info);
  return info;
}

// Naive normalised patch: zeros outside [0, N), minus the mean, over the sample deviation.
std::vector<float> NaivePatch(const kivImageDataT<short>& image, int centre, const std::vector<int>& offsets) {
  // Only the linear index is checked, so an offset that runs over the end of a row reads the next
  // row instead of a zero. The code under test is held to the same rule.
  const int N = image.GetNumberOfPixels();
  std::vector<double> v;
  for (int o : offsets) v.push_back(centre + o >= 0 && centre + o < N ? image.GetImageData()[centre + o] : 0);
  double mean = 0;
  for (double x : v) mean += x;
  mean /= v.size();
  double ss = 0;
  for (double x : v) ss += (x - mean) * (x - mean);
  // The floor keeps a constant patch at 0 / 1e-20 = 0. The sample deviation divides by n - 1, so
  // the helper needs at least two offsets; with one it would compute 0 / 0, which is why the
  // single-voxel case below lists its expected value by hand.
  const double sd = std::max(std::sqrt(ss / (v.size() - 1)), 1e-20);
  std::vector<float> out;
  for (double x : v) out.push_back(static_cast<float>((x - mean) / sd));
  return out;
}

}  // namespace

// CloneTo works in two ways, chosen by the pointer passed in. A null pointer makes it allocate an
// object of the derived class, which the caller then owns; a pointer to an existing object is
// filled in place and returned.
TEST(kivMapsLabelFusionPatchSearch, CloneCopiesThePatchSettings) {
  kivMapsLabelFusionPatchSearch source;
  source.SetPatchParameters(2, 1, 1.f, 1.f);
  source.m_fRegularization = 2.f;
  source.m_fAtlasSelectRatio = 0.4f;
  kivMapsLabelFusion* created = nullptr;
  ASSERT_EQ(source.CloneTo(&created), created);
  // Ownership is taken before the cast is checked, so the object is freed even when the ASSERT
  // below leaves the test early.
  std::unique_ptr<kivMapsLabelFusion> owner(created);
  auto* clone = dynamic_cast<kivMapsLabelFusionPatchSearch*>(created);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->m_iPatchRadius, 2);
  EXPECT_EQ(clone->m_iSearchRadius, 1);
  EXPECT_EQ(clone->m_fRegularization, 2.f);
  EXPECT_EQ(clone->m_fAtlasSelectRatio, 0.4f);

  // Into an existing object of the base class only the base settings go.
  kivMapsLabelFusion base;
  kivMapsLabelFusion* target = &base;
  EXPECT_EQ(source.CloneTo(&target), &base);
  EXPECT_EQ(base.m_fAtlasSelectRatio, 0.4f);
}

// The count is the number of grid points with squared distance at most radius squared. For radius
// 1.5 in 3D the limit is 2.25, which admits the centre, 6 face neighbours (1) and 12 edge
// neighbours (2) but not the corners (3), giving 19. Dimensions other than 2 and 3 in the table
// expect 0.
TEST(kivMapsLabelFusionPatchSearch, CountsBallOffsets) {
  struct Case { int dimension; float radius; int expected; };
  const Case kCases[] = {{3, 3.f, 123}, {2, 3.f, 29}, {3, 1.f, 7}, {2, 1.f, 5}, {3, 0.f, 1},
                         {3, 1.5f, 19}, {4, 3.f, 0}, {1, 3.f, 0}};
  kivMapsLabelFusionPatchSearch fusion;
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "dimension " << c.dimension << " radius " << c.radius);
    EXPECT_EQ(fusion.CountBallOffsets(c.dimension, c.radius), c.expected);
  }
}

TEST(kivMapsLabelFusionPatchSearch, BallOffsetsRunZOuterXInnerAndScaleOnlyThePatch) {
  const kivImageInfo info = GridInfo(10, 10, 10);
  kivMapsLabelFusionPatchSearch fusion;
  fusion.SetPatchParameters(1, 1, 1.f, 1.f);
  // On a 10 x 10 x 10 grid one step in x, y or z moves the linear index by 1, 10 or 100. With z
  // outermost and x innermost the radius-1 ball therefore comes out in ascending order.
  const std::vector<int> cross = {-100, -10, -1, 0, 1, 10, 100};
  for (int level : {0, 2}) {
    SCOPED_TRACE(testing::Message() << "level " << level);
    std::vector<int> patch(7), search(7);
    std::vector<float> patchWeights(7), searchWeights(7);
    ASSERT_TRUE(fusion.ComputePatchAndSearchOffsets(&info, level, patch.data(), 2.f, patchWeights.data(),
                                                    search.data(), searchWeights.data()));
    // At level 2 the patch offsets are spread by 2^2 = 4, so -100 becomes -400, while the search
    // offsets stay on the finest grid. The weights do not change with the level: they depend on
    // the unscaled distance.
    const int scale = level == 2 ? 4 : 1;
    for (int k = 0; k < 7; ++k) {
      EXPECT_EQ(patch[k], cross[k] * scale);
      EXPECT_EQ(search[k], cross[k]);
      // G(d; sigma) by hand: 1/sqrt(2 pi) / sigma * exp(-d^2 / (2 sigma^2)); tolerance is float rounding.
      const double d2 = cross[k] == 0 ? 0.0 : 1.0;
      // The patch uses the sigma of 2 passed in, so 2 sigma^2 = 8. The search weights are expected
      // with sigma 1. Mixing up the two sigmas would fail at every offset, the centre included.
      EXPECT_NEAR(patchWeights[k], 0.39894228 / 2.0 * std::exp(-d2 / 8.0), 1e-6);
      EXPECT_NEAR(searchWeights[k], 0.39894228 * std::exp(-d2 / 2.0), 1e-6);
    }
  }
}

TEST(kivMapsLabelFusionPatchSearch, DefaultBallsAndCubesCoverTheirNeighbourhoods) {
  const kivImageInfo info = GridInfo(10, 10, 10);
  kivMapsLabelFusionPatchSearch fusion;  // P = S = 3
  const int nBall = fusion.CountBallOffsets(3, 3.f);
  ASSERT_EQ(nBall, 123);
  std::vector<int> patch(nBall), search(nBall);
  // The -1 fill shows that every weight is really written. A sigma of 0 stands for no Gaussian at
  // all and must give weights of exactly 1, and the null search weight pointer means that output
  // is not wanted.
  std::vector<float> weights(nBall, -1.f);
  ASSERT_TRUE(fusion.ComputePatchAndSearchOffsets(&info, 0, patch.data(), 0.f, weights.data(), search.data(), nullptr));
  // Radius 3 on a 10-wide grid: walk order equals ascending order, and no offset repeats.
  EXPECT_TRUE(std::is_sorted(patch.begin(), patch.end()));
  // adjacent_find compares neighbours only, so it rules out duplicates throughout the list only
  // together with the sortedness check before it.
  EXPECT_EQ(std::adjacent_find(patch.begin(), patch.end()), patch.end());
  EXPECT_EQ(patch.front(), -300);
  EXPECT_EQ(patch.back(), 300);
  EXPECT_EQ(patch, search);
  EXPECT_TRUE(std::all_of(weights.begin(), weights.end(), [](float w) { return w == 1.f; }));

  // A cube of radius 3 has 7 x 7 x 7 = 343 points. Its first corner is -3 * 100 - 3 * 10 - 3 =
  // -333 and its middle entry, index 171, is the voxel itself.
  std::vector<int> cubePatch(343), cubeSearch(343);
  std::vector<float> cubeWeights(343);
  ASSERT_TRUE(fusion.ComputeCubeOffsets(&info, cubePatch.data(), 343, cubeSearch.data(), cubeWeights.data(), 343));
  EXPECT_EQ(cubePatch.front(), -333);
  EXPECT_EQ(cubePatch[171], 0);
  EXPECT_EQ(cubePatch.back(), 333);
  EXPECT_EQ(cubePatch, cubeSearch);
  // The corner lies at squared distance 3 * 9 = 27, and with sigma 3 the divisor 2 sigma^2 is 18.
  EXPECT_NEAR(cubeWeights.front(), 0.39894228 / 3.0 * std::exp(-27.0 / 18.0), 1e-7);
}

// With radius 0 a Gaussian of width 0 would have no finite peak, so the weight is pinned to
// exactly 1. The start values -7 and -1 make a skipped write visible, and the null patch pointers
// check that either half of the output can be left out.
TEST(kivMapsLabelFusionPatchSearch, SearchRadiusZeroIsTheVoxelItselfWithWeightOne) {
  const kivImageInfo info = GridInfo(10, 10, 10);
  kivMapsLabelFusionPatchSearch fusion;
  fusion.SetPatchParameters(1, 0, 1.f, 1.f);
  ASSERT_EQ(fusion.CountBallOffsets(3, 0.f), 1);
  int search = -7;
  float weight = -1.f;
  ASSERT_TRUE(fusion.ComputePatchAndSearchOffsets(&info, 0, nullptr, 0.f, nullptr, &search, &weight));
  EXPECT_EQ(search, 0);
  EXPECT_EQ(weight, 1.f);
  float cubeWeight = -1.f;
  int cubeSearch = -7;
  ASSERT_TRUE(fusion.ComputeCubeOffsets(&info, nullptr, 0, &cubeSearch, &cubeWeight, 1));
  EXPECT_EQ(cubeSearch, 0);
  EXPECT_EQ(cubeWeight, 1.f);
}

TEST(kivMapsLabelFusionPatchSearch, NormalisedPatchHoldsZerosOutsideTheVolume) {
  auto image = kivtest::MakeVolume<short>(5, 1, 1);
  const short values[5] = {2, 4, 9, 6, 8};
  std::copy(values, values + 5, image->GetImageData());
  kivMapsLabelFusionPatchSearch fusion;
  struct Case { const char* name; int centre; std::vector<int> offsets; std::vector<float> expected; };
  // An empty expected list means the loop takes the values from NaivePatch. The constant and
  // single-voxel patches have zero deviation, and both must come out as zeros rather than NaN.
  const Case kCases[] = {
      // {0, 2, 4}: mean 2, sample deviation 2.
      {"before the first voxel", 0, {-1, 0, 1}, {-1.f, 0.f, 1.f}},
      // {6, 8, 0}: mean 14/3, deviation sqrt(52/3).
      {"past the last voxel", 4, {-1, 0, 1}, {}},
      // Offsets act on the linear index only.
      {"inside", 2, {-2, 0, 2}, {}},
      {"constant patch", 1, {0, 0, 0, 0}, {0.f, 0.f, 0.f, 0.f}},
      {"single voxel", 3, {0}, {0.f}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<float> patch(c.offsets.size(), 99.f);
    ASSERT_TRUE(fusion.ExtractNormalizedPatch(patch.data(), static_cast<int>(patch.size()), image.get(), c.centre,
                                              c.offsets.data()));
    const std::vector<float> expected =
        !c.expected.empty() ? c.expected : NaivePatch(*image, c.centre, c.offsets);
    for (size_t k = 0; k < patch.size(); ++k) EXPECT_NEAR(patch[k], expected[k], 1e-5);  // float rounding
  }
}

// A row of 24 voxels, radius-1 patches at voxel 10 (target values 0, 10, 30) and two candidates:
// offset +2 (search weight 0.5, listed first) and the nearer offset -1 (weight 1). A distance is
// divided by the weight, so the far candidate wins only when its patch distance is below half the
// near one's; at equal distance (or two perfect matches) the near one wins.
TEST(kivMapsLabelFusionPatchSearch, SearchPrefersTheNearerOffsetAtEqualPatchDistance) {
  constexpr int kVoxel = 10, kNear = kVoxel - 1, kFar = kVoxel + 2;
  const std::vector<int> patchOffsets = {-1, 0, 1};
  const int searchOffsets[2] = {kFar - kVoxel, kNear - kVoxel};
  const float searchWeights[2] = {0.5f, 1.f};
  auto target = kivtest::MakeVolume<short>(24, 1, 1);
  const short targetPatch[3] = {0, 10, 30};
  std::copy(targetPatch, targetPatch + 3, target->GetImageData() + kVoxel - 1);

  struct Case { const char* name; std::vector<short> nearPatch, farPatch; int expected; };
  const Case kCases[] = {
      {"equal distance", {0, 20, 30}, {0, 20, 30}, kNear},
      {"two perfect matches", {0, 10, 30}, {0, 10, 30}, kNear},
      {"far better, but by less than the weight ratio", {0, 20, 30}, {0, 18, 30}, kNear},
      {"far better by more than the weight ratio", {30, 10, 0}, {0, 10, 30}, kFar},
  };
  // Intensity patches (mode 1) and entropy-image patches (mode 3, fed the same images) search alike.
  for (int mode : {1, 3}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << ": " << c.name);
      std::unique_ptr<kivImageDataT<short>[]> atlas(new kivImageDataT<short>[1]);
      atlas[0].CopyFrom(target.get());
      short* a = atlas[0].GetImageData();
      std::fill(a, a + 24, short(0));
      std::copy(c.nearPatch.begin(), c.nearPatch.end(), a + kNear - 1);
      std::copy(c.farPatch.begin(), c.farPatch.end(), a + kFar - 1);
      auto distance = [&](int location) {
        const std::vector<float> t = NaivePatch(*target, kVoxel, patchOffsets);
        const std::vector<float> v = NaivePatch(atlas[0], location, patchOffsets);
        double d = 0;
        for (int k = 0; k < 3; ++k) d += (v[k] - t[k]) * (v[k] - t[k]);
        return d;
      };
      const double nearDistance = distance(kNear), farDistance = distance(kFar);
      if (c.expected == kNear && nearDistance > farDistance) {
        ASSERT_LT(nearDistance, 2 * farDistance);
      }
      if (c.expected == kFar) {
        ASSERT_GT(nearDistance, 2 * farDistance);
      }

      kivMapsLabelFusionPatchSearch fusion;
      fusion.SetTargetImage(target.get());
      fusion.SetAtlasImages(1, atlas.get());
      const bool selected[1] = {true};
      const kivPatchSearchRun run =
          SearchRun(fusion, mode, patchOffsets, 2, searchOffsets, searchWeights, nullptr, atlas.get(), target.get());
      kivPatchSearchWorkspace ws;
      PrepareWorkspace(ws, run, selected);
      ASSERT_TRUE(fusion.SearchBestAtlasMatches(run, kVoxel, ws));
      EXPECT_EQ(ws.m_pBestLocation[0], c.expected);
      // The unweighted score of the winner; tolerance is float rounding of the normalised patches.
      EXPECT_NEAR(ws.BestSimilarity()[0], -(c.expected == kNear ? nearDistance : farDistance), 1e-5);
    }
  }
}

// The tie rule's second half: offsets -2 and +2 have the same search weight, and the atlas holds
// the target's patch at both, so score and weight tie exactly: the offset listed first wins,
// whichever it is.
TEST(kivMapsLabelFusionPatchSearch, SearchKeepsTheEarlierOffsetAtEqualScoreAndWeight) {
  constexpr int kVoxel = 10;
  const std::vector<int> patchOffsets = {-1, 0, 1};
  const float searchWeights[2] = {0.5f, 0.5f};
  auto target = kivtest::MakeVolume<short>(24, 1, 1);
  const short targetPatch[3] = {0, 10, 30};
  std::copy(targetPatch, targetPatch + 3, target->GetImageData() + kVoxel - 1);
  std::unique_ptr<kivImageDataT<short>[]> atlas(new kivImageDataT<short>[1]);
  atlas[0].CopyFrom(kivtest::MakeVolume<short>(24, 1, 1).get());
  for (int at : {kVoxel - 2, kVoxel + 2}) std::copy(targetPatch, targetPatch + 3, atlas[0].GetImageData() + at - 1);
  const int kOrders[2][2] = {{-2, 2}, {2, -2}};
  for (int mode : {1, 2, 3}) {
    for (const auto& order : kOrders) {
      SCOPED_TRACE(testing::Message() << "mode " << mode << ", offsets " << order[0] << " " << order[1]);
      kivMapsLabelFusionPatchSearch fusion;
      fusion.SetTargetImage(target.get());
      fusion.SetAtlasImages(1, atlas.get());
      // Mode 2 scores conditional probabilities: a table certain of every pair ties both offsets too.
      kivJointPdfLookup certain;
      certain.m_pTargetCell.assign(65536, 0);
      certain.m_pAtlasCell.assign(65536, 0);
      certain.m_pConditional.assign(1, 1.f);
      certain.m_pLogRegularised.assign(1, 0.f);
      const bool selected[1] = {true};
      const kivPatchSearchRun run =
          SearchRun(fusion, mode, patchOffsets, 2, order, searchWeights, &certain, atlas.get(), target.get());
      kivPatchSearchWorkspace ws;
      PrepareWorkspace(ws, run, selected);
      ASSERT_TRUE(fusion.SearchBestAtlasMatches(run, kVoxel, ws));
      EXPECT_EQ(kVoxel + order[0], ws.m_pBestLocation[0]);
    }
  }
}

// A flat patch normalises to zeros, nearer to the target ({0, 10, 30}: squared distance L - 1 = 2) than
// the weakly correlated {0, 30, 10} (3.43). On intensities (mode 1) the flat patch is compared as an
// unrelated one instead (each sample adds 1: 2 + 3 = 5), so the structured patch wins the search and
// the joint fusion weight; entropy-image patches (mode 3) keep the plain comparison. This is what made
// brain MRI lose tissue to air atlases, more so the larger the patch.
TEST(kivMapsLabelFusionPatchSearch, FlatPatchCountsAsUnrelatedOnIntensities) {
  constexpr int kVoxel = 10, kFlat = 4, kStructured = 16;
  const std::vector<int> patchOffsets = {-1, 0, 1};
  auto target = kivtest::MakeVolume<short>(24, 1, 1);
  short* t = target->GetImageData();
  t[kVoxel - 1] = 0; t[kVoxel] = 10; t[kVoxel + 1] = 30;
  std::unique_ptr<kivImageDataT<short>[]> atlases(new kivImageDataT<short>[2]);
  for (int a = 0; a < 2; ++a) {
    atlases[a].CopyFrom(target.get());
    short* v = atlases[a].GetImageData();
    std::fill(v, v + 24, short(7));
    v[kStructured - 1] = 0; v[kStructured] = 30; v[kStructured + 1] = 10;
  }
  const std::vector<float> tp = NaivePatch(*target, kVoxel, patchOffsets);
  const std::vector<float> sp = NaivePatch(atlases[0], kStructured, patchOffsets);
  double structuredDistance = 0, flatDistance = 0;
  for (int k = 0; k < 3; ++k) {
    structuredDistance += (sp[k] - tp[k]) * (sp[k] - tp[k]);
    flatDistance += tp[k] * tp[k];
  }
  ASSERT_GT(structuredDistance, flatDistance + 1.0) << "the fixture must favour the flat patch when plain";
  ASSERT_LT(structuredDistance, flatDistance + 3.0) << "and the structured one under the flat rule";

  kivMapsLabelFusionPatchSearch fusion;
  fusion.SetTargetImage(target.get());
  fusion.SetAtlasImages(2, atlases.get());
  fusion.m_fRegularization = 0.1f;
  for (int mode : {1, 3}) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    const bool flatRule = mode == 1;
    // Search: the flat offset is the nearer one (larger weight), so it wins every tie.
    const int searchOffsets[2] = {kFlat - kVoxel, kStructured - kVoxel};
    const float searchWeights[2] = {1.f, 0.9f};
    const bool one[2] = {true, false};
    const kivPatchSearchRun run =
        SearchRun(fusion, mode, patchOffsets, 2, searchOffsets, searchWeights, nullptr, atlases.get(), target.get());
    kivPatchSearchWorkspace ws;
    PrepareWorkspace(ws, run, one);
    ASSERT_TRUE(fusion.SearchBestAtlasMatches(run, kVoxel, ws));
    EXPECT_EQ(ws.m_pBestLocation[0], flatRule ? kStructured : kFlat);
    // Float rounding of the normalised patches.
    EXPECT_NEAR(ws.BestSimilarity()[0], flatRule ? -structuredDistance : -flatDistance, 1e-5);

    // Weights: atlas 0 at its flat patch, atlas 1 at the structured one; the naive 2 x 2 solution.
    const bool both[2] = {true, true};
    const int locations[2] = {kFlat, kStructured};
    PrepareWorkspace(ws, run, both, locations);
    ASSERT_TRUE(fusion.ExtractNormalizedPatch(ws.TargetPatch(), 3, target.get(), kVoxel, patchOffsets.data()));
    ASSERT_TRUE(fusion.ComputeJointLabelFusionWeights(run, kVoxel, 2, ws));
    const float* weights = ws.m_pWeights;
    double e[2][3];
    for (int k = 0; k < 3; ++k) {
      e[0][k] = flatRule ? std::sqrt(tp[k] * tp[k] + 1.0) : std::fabs(tp[k]);
      e[1][k] = std::fabs(sp[k] - tp[k]);
    }
    double m[2][2];
    for (int p = 0; p < 2; ++p)
      for (int q = 0; q < 2; ++q) {
        double dot = 0;
        for (int k = 0; k < 3; ++k) dot += e[p][k] * e[q][k];
        m[p][q] = (dot / 2) * (dot / 2) + (p == q ? 0.1 : 0.0);
      }
    const double w0 = m[1][1] - m[0][1], w1 = m[0][0] - m[0][1];
    EXPECT_NEAR(weights[0], w0 / (w0 + w1), 1e-4);  // single-precision solve
    EXPECT_NEAR(weights[1], w1 / (w0 + w1), 1e-4);
    EXPECT_EQ(weights[1] > weights[0], flatRule);
  }
}

// The ratio turns into a threshold taken from the sorted weights. For 10 atlases and ratio 0.4,
// ceil(4) = 4 picks index 4 in descending order, the fifth largest weight, here 0.6. All weights
// at or above it vote, so five atlases pass, or six when 0.6 occurs twice.
TEST(kivMapsLabelFusionPatchSearch, SelectRatioLetsTheBestAtlasesAndTheirTiesVote) {
  struct Case { const char* name; float ratio; std::vector<float> weights; int expectedVoters; bool keepsThresholds; };
  const Case kCases[] = {
      {"10 distinct, ratio 0.4", 0.4f, {0.9f, 0.2f, 1.f, 0.5f, 0.7f, 0.3f, 0.6f, 0.8f, 0.4f, 0.15f}, 5, false},
      {"10 with a tie at the fifth", 0.4f, {0.9f, 0.2f, 1.f, 0.6f, 0.7f, 0.3f, 0.6f, 0.8f, 0.4f, 0.15f}, 6, false},
      {"4 atlases", 0.4f, {0.2f, 1.f, 0.5f, 0.7f}, 3, false},
      // exp(-2) = 0.135 still filters where the ratio cannot.
      {"3 atlases keep the global threshold", 0.4f, {0.1f, 1.f, 0.5f}, 2, false},
      {"ratio 1 keeps both thresholds", 1.f, {0.9f, 0.1f, 1.f, 0.05f, 0.7f, 0.3f}, 4, true},
      {"ratio 0 keeps both thresholds", 0.f, {0.9f, 0.1f, 1.f, 0.05f, 0.7f, 0.3f}, 4, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    float global = kGlobalThreshold, local = kLocalThreshold;
    kivMapsLabelFusionPatchSearch::ApplyAtlasSelectRatio(c.ratio, static_cast<int>(c.weights.size()),
                                                         c.weights.data(), &global, &local);
    const int voters =
        static_cast<int>(std::count_if(c.weights.begin(), c.weights.end(), [&](float w) { return w >= global; }));
    EXPECT_EQ(voters, c.expectedVoters);
    // Once the ratio is in use the label test is switched off by a local threshold of 0. Ratios 0
    // and 1 mean no selection by rank, and both thresholds must then come back untouched.
    EXPECT_EQ(local, c.keepsThresholds ? kLocalThreshold : 0.f);
    if (c.keepsThresholds) {
      EXPECT_EQ(global, kGlobalThreshold);
    }
  }
}

TEST(kivMapsLabelFusionPatchSearch, SelectsAtlasesByGlobalWeightAndSubstructureWeightInTheWindow) {
  // Five voxels in a row, search window {-1, 0, 1} around voxel 2; labels 0, 100, 200 have indices
  // 0, 1, 2 and 700 is no fusion label (and lies past the table).
  const short labels0[5] = {0, 0, 100, 0, 0}, labels1[5] = {0, 200, 0, 0, 0}, labels2[5] = {700, 0, 700, 700, 0};
  const short* atlasLabels[3] = {labels0, labels1, labels2};
  // The table covers labels 0 to 200 only, with -1 for values that are no fusion label. A label
  // such as 700 has to be rejected by the range 0..200 passed to the call before the table is
  // read, since indexing with it would run past the end.
  int labelToIndex[201];
  std::fill(labelToIndex, labelToIndex + 201, -1);
  labelToIndex[0] = 0, labelToIndex[100] = 1, labelToIndex[200] = 2;
  const int window[3] = {-1, 0, 1};
  struct Case {
    const char* name;
    std::vector<float> global;
    bool bSubstructure;
    std::vector<std::vector<float>> local;  // [label index][atlas]
    std::vector<bool> expected;
  };
  // In the substructure cases an atlas is judged only by labels it carries at voxels 1 to 3. In
  // the third case atlas 0 passes through label 100 (0.5) and atlas 1 through label 200 (0.9). In
  // the last case atlases 0 and 1 hold a weight of 1 for a label they do not carry there, which
  // must not help them; atlas 2 passes through label 0.
  const Case kCases[] = {
      {"every global weight below the threshold", {0.1f, 0.13f, 0.f}, false, {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}},
       {false, false, false}},
      {"global test alone", {1.f, 0.2f, 0.135f}, false, {{0, 0, 0}, {0, 0, 0}, {0, 0, 0}}, {true, true, false}},
      // Atlas 0 carries 0 and 100 in the window, atlas 1 carries 200 and 0, atlas 2 only 700 and 0.
      {"one passing label in the window suffices", {1.f, 1.f, 1.f}, true,
       {{0.01f, 0.01f, 0.01f}, {0.5f, 0.01f, 0.01f}, {0.01f, 0.9f, 0.01f}}, {true, true, false}},
      {"no passing label", {1.f, 1.f, 1.f}, true, {{0.04f, 0.04f, 1.f}, {0.04f, 1.f, 1.f}, {1.f, 0.04f, 1.f}},
       {false, false, true}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const float* local[3] = {c.local[0].data(), c.local[1].data(), c.local[2].data()};
    // All flags start as true, so an atlas that fails must be cleared explicitly and not just left
    // alone.
    bool selected[3] = {true, true, true};
    const int count = kivMapsLabelFusionPatchSearch::SelectVotingAtlases(
        2, 5, 3, c.global.data(), kGlobalThreshold, c.bSubstructure, local, kLocalThreshold, atlasLabels, labelToIndex,
        0, 200, 3, window, selected);
    EXPECT_EQ(count, static_cast<int>(std::count(c.expected.begin(), c.expected.end(), true)));
    for (int a = 0; a < 3; ++a) EXPECT_EQ(selected[a], c.expected[a]) << "atlas " << a;
  }
}

// Joint label fusion at the centre of a 6^3 volume with radius-1 patches.
class kivMapsLabelFusionPatchSearchJlf : public testing::Test {
 protected:
  static constexpr int kSize = 6;
  // Voxel (3, 3, 3), index 129. Its radius-1 neighbours lie at +-1, +-6 and +-36, that is between
  // 93 and 165 of 216 voxels, so the target patch is wholly inside the volume.
  static constexpr int kCentre = (3 * kSize + 3) * kSize + 3;

  void SetUp() override {
    m_target = kivtest::MakeVolume<short>(kSize, kSize, kSize);
    // A quadratic ramp, so that patches are not constant.
    short* t = m_target->GetImageData();
    for (int i = 0; i < m_target->GetNumberOfPixels(); ++i) t[i] = static_cast<short>((i * i) % 97);
    m_info = GridInfo(kSize, kSize, kSize);
    m_fusion.SetPatchParameters(1, 0, 1.f, 1.f);
    m_offsets.resize(7);
    // Seven offsets are the radius-1 ball in 3D. Search offsets are not needed because the tests
    // hand the best locations to the weight solver themselves.
    m_fusion.ComputePatchAndSearchOffsets(&m_info, 0, m_offsets.data(), 0.f, nullptr, nullptr, nullptr);
  }

  // Atlases: the target with every voxel shifted by the given amount and scaled by the given factor.
  void MakeAtlases(const std::vector<std::pair<int, int>>& shiftAndScale) {
    const int n = static_cast<int>(shiftAndScale.size());
    m_atlases.reset(new kivImageDataT<short>[n]);
    for (int a = 0; a < n; ++a) {
      m_atlases[a].CopyFrom(m_target.get());
      short* v = m_atlases[a].GetImageData();
      for (int i = 0; i < m_atlases[a].GetNumberOfPixels(); ++i)
        v[i] = static_cast<short>(v[i] * shiftAndScale[a].second + ((i * shiftAndScale[a].first) % 13));
    }
    m_fusion.SetTargetImage(m_target.get());
    m_fusion.SetAtlasImages(n, m_atlases.get());
  }

  std::vector<float> Solve(int mode, const std::vector<bool>& selected, const std::vector<int>& locations,
                           const kivJointPdfLookup* lookups = nullptr) {
    const int n = static_cast<int>(selected.size());
    std::unique_ptr<bool[]> flags(new bool[n]);
    int K = 0;
    for (int a = 0; a < n; ++a) K += (flags[a] = selected[a]);
    const kivPatchSearchRun run = SearchRun(m_fusion, mode, m_offsets, 0, nullptr, nullptr, lookups);
    kivPatchSearchWorkspace ws;
    PrepareWorkspace(ws, run, flags.get(), locations.data());
    std::fill(ws.m_pWeights, ws.m_pWeights + n, -5.f);
    m_fusion.ExtractNormalizedPatch(ws.TargetPatch(), 7, m_target.get(), kCentre, m_offsets.data());
    EXPECT_TRUE(m_fusion.ComputeJointLabelFusionWeights(run, kCentre, K, ws));
    return std::vector<float>(ws.m_pWeights, ws.m_pWeights + n);
  }

  // Errors of mode 1 computed naively: |normalised atlas patch - normalised target patch|, 0 outside.
  std::vector<double> NaiveErrors(int atlas, int location) {
    const std::vector<float> t = NaivePatch(*m_target, kCentre, m_offsets);
    const std::vector<float> a = NaivePatch(m_atlases[atlas], location, m_offsets);
    const int N = m_target->GetNumberOfPixels();
    std::vector<double> e(7, 0.0);
    for (int k = 0; k < 7; ++k) {
      const int ti = kCentre + m_offsets[k], ai = location + m_offsets[k];
      // An offset counts only if it is inside the volume on both sides. The zero that stands in
      // for an outside sample still enters the mean and deviation of its patch, but its error is
      // forced to 0.
      if (ti >= 0 && ti < N && ai >= 0 && ai < N) e[k] = std::fabs(a[k] - t[k]);
    }
    return e;
  }

  PatchSearch m_fusion;
  kivImageInfo m_info;
  std::unique_ptr<kivImageDataT<short>> m_target;
  std::unique_ptr<kivImageDataT<short>[]> m_atlases;
  std::vector<int> m_offsets;
};

TEST_F(kivMapsLabelFusionPatchSearchJlf, OneAtlasGetsWeightOneAndUnselectedAtlasesZero) {
  MakeAtlases({{3, 2}, {5, 1}});
  const std::vector<float> w = Solve(1, {false, true}, {kCentre, kCentre + 1});
  EXPECT_EQ(w[0], 0.f);
  EXPECT_NEAR(w[1], 1.f, 1e-6);  // (lambda + s^2)^-1 normalised by itself
}

// Atlases 0 and 2 are built alike and so have the same errors, which makes the plain error matrix
// singular. The lambda on the diagonal keeps the system solvable, and its symmetry gives both the
// same weight.
TEST_F(kivMapsLabelFusionPatchSearchJlf, IdenticalErrorsShareTheWeightEqually) {
  MakeAtlases({{3, 2}, {5, 1}, {3, 2}});
  const std::vector<float> w = Solve(1, {true, false, true}, {kCentre, kCentre, kCentre});
  EXPECT_NEAR(w[0], 0.5f, 1e-5);
  EXPECT_EQ(w[1], 0.f);
  EXPECT_NEAR(w[2], 0.5f, 1e-5);
}

TEST_F(kivMapsLabelFusionPatchSearchJlf, TwoAtlasesMatchTheClosedFormSolution) {
  MakeAtlases({{3, 2}, {7, 1}});
  // Atlas 1's best location is the first voxel, so its patch lies partly outside the volume.
  const std::vector<int> locations = {kCentre + 1, 0};
  const std::vector<float> w = Solve(1, {true, true}, locations);
  const std::vector<double> e0 = NaiveErrors(0, locations[0]), e1 = NaiveErrors(1, locations[1]);
  // An entry of the matrix is the squared mean product of two error vectors, with n - 1 = 6 as
  // divisor. Squaring makes entries non-negative even where the errors of two atlases point in
  // opposite directions.
  auto pair = [](const std::vector<double>& x, const std::vector<double>& y) {
    double s = 0;
    for (size_t k = 0; k < x.size(); ++k) s += x[k] * y[k];
    s /= x.size() - 1;
    return s * s;
  };
  // This has to match the default of m_fRegularization, as this test does not set it.
  const double lambda = 0.1;
  const double a00 = lambda + pair(e0, e0), a11 = lambda + pair(e1, e1), a01 = pair(e0, e1);
  // A w = 1 for a symmetric 2 x 2 system, then normalised to sum 1.
  const double w0 = a11 - a01, w1 = a00 - a01;
  EXPECT_NEAR(w[0], w0 / (w0 + w1), 1e-4);  // single-precision solve
  EXPECT_NEAR(w[1], w1 / (w0 + w1), 1e-4);
  EXPECT_NEAR(w[0] + w[1], 1.f, 1e-6);
}

TEST_F(kivMapsLabelFusionPatchSearchJlf, DegenerateSystemsGiveEqualWeights) {
  MakeAtlases({{0, 1}, {0, 1}, {0, 1}});  // copies of the target matched in place: all errors are 0
  struct Case { const char* name; int mode; float lambda; };
  // With zero errors the matrix is lambda times the identity. Lambda 0 leaves nothing to solve and
  // NaN spoils the solution, so both must fall back to equal weights. In the third case 0.1 on the
  // diagonal gives equal weights by the normal route.
  const Case kCases[] = {
      {"zero matrix without regularisation sums to 0", 1, 0.f},
      {"non-finite regularisation", 1, std::nanf("")},
      {"conditional probability 1 everywhere", 2, 0.1f},
  };
  // Every cell of this table is a conditional probability of 1, so every error is -ln(1) = 0.
  kivJointPdfLookup certain;
  // One entry for each of the 65536 values of a 16-bit grey. All of them point at cell 0, so a
  // table with a single cell answers every pair of greys.
  certain.m_pTargetCell.assign(65536, 0);
  certain.m_pAtlasCell.assign(65536, 0);
  certain.m_pConditional.assign(1, 1.f);
  certain.m_pLogRegularised.assign(1, 0.f);
  const kivJointPdfLookup lookups[3] = {certain, certain, certain};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    m_fusion.m_fRegularization = c.lambda;
    const std::vector<float> w = Solve(c.mode, {true, true, true}, {kCentre, kCentre, kCentre}, lookups);
    for (float x : w) EXPECT_NEAR(x, 1.f / 3.f, 1e-6);
  }
  // The loop left its last lambda in the shared object, so it is set explicitly here. With no
  // atlas selected there is nothing to share out, and the weights are 0 rather than the equal
  // fallback.
  m_fusion.m_fRegularization = 0.1f;
  const std::vector<float> none = Solve(1, {false, false, false}, {kCentre, kCentre, kCentre});
  for (float x : none) EXPECT_EQ(x, 0.f);
}

// Flat patches with one outlier at the same place (as a narrow -window leaves them) normalise to
// the same values up to rounding, whatever the outlier's size: every error is at rounding level,
// the regularised diagonal alone decides and all atlases weigh the same. The linear-algebra
// library's decomposition fails to converge on this matrix (values from a run on real CT) and
// prints a diagnostic block to stderr; nothing may reach stderr.
TEST_F(kivMapsLabelFusionPatchSearchJlf, RoundingLevelErrorsGiveEqualWeightsSilently) {
  m_fusion.m_fRegularization = 0.1f;
  m_fusion.SetPatchParameters(2, 0, 1.f, 1.f);
  const int L = m_fusion.CountBallOffsets(3, 2.f);
  ASSERT_EQ(33, L);
  std::vector<int> offsets(L);
  ASSERT_TRUE(m_fusion.ComputePatchAndSearchOffsets(&m_info, 0, offsets.data(), 0.f, nullptr, nullptr, nullptr));
  const int outlier = kCentre + offsets[10];
  short* t = m_target->GetImageData();
  for (int i = 0; i < m_target->GetNumberOfPixels(); ++i) t[i] = 300;
  t[outlier] = 0;
  const short atlasOutliers[10] = {70, 150, 107, -1, -61, -2, -100, 204, 134, 200};
  m_atlases.reset(new kivImageDataT<short>[10]);
  for (int a = 0; a < 10; ++a) {
    m_atlases[a].CopyFrom(m_target.get());
    m_atlases[a].GetImageData()[outlier] = atlasOutliers[a];
  }
  m_fusion.SetTargetImage(m_target.get());
  m_fusion.SetAtlasImages(10, m_atlases.get());
  const kivPatchSearchRun run = SearchRun(m_fusion, 1, offsets);
  const bool selected[10] = {true, true, true, true, true, true, true, true, true, true};
  const std::vector<int> locations(10, kCentre);
  kivPatchSearchWorkspace ws;
  PrepareWorkspace(ws, run, selected, locations.data());
  std::fill(ws.m_pWeights, ws.m_pWeights + 10, -5.f);
  m_fusion.ExtractNormalizedPatch(ws.TargetPatch(), L, m_target.get(), kCentre, offsets.data());
  testing::internal::CaptureStderr();
  EXPECT_TRUE(m_fusion.ComputeJointLabelFusionWeights(run, kCentre, 10, ws));
  EXPECT_EQ("", testing::internal::GetCapturedStderr());
  for (int a = 0; a < 10; ++a) EXPECT_NEAR(ws.m_pWeights[a], 0.1f, 1e-6);  // normalised through a float sum
}

TEST(kivMapsLabelFusionPatchSearch, LookupMatchesTheHistogramAndFloorsEmptyMarginals) {
  // Atlas greys 10..14 inside the mask, 900 outside it: the bin of 900 holds no sample.
  auto target = kivtest::MakeVolume<short>(8, 8, 4);
  auto atlas = kivtest::MakeVolume<short>(8, 8, 4);
  auto mask = kivtest::MakeVolume<short>(8, 8, 4);
  const int N = target->GetNumberOfPixels();
  // The first 128 of 256 voxels are inside the mask. The factor 7 has no divisor in common with
  // 50, so the target greys run through all of 100 to 149.
  for (int i = 0; i < N; ++i) {
    target->GetImageData()[i] = static_cast<short>(100 + (i * 7) % 50);
    const bool inside = i < N / 2;
    atlas->GetImageData()[i] = static_cast<short>(inside ? 10 + i % 5 : 900);
    mask->GetImageData()[i] = inside ? 1 : 0;
  }
  kivImageHistogramT<short> histogram;
  const kivImageDataT<short>* images[2] = {target.get(), atlas.get()};
  histogram.SetImages(2, images);
  histogram.SetMask(mask.get());
  // The marginals are sums over the joint PDF, so the PDF is evaluated first, and Build then
  // combines the two.
  ASSERT_TRUE(histogram.EvaluatePDF());
  ASSERT_TRUE(histogram.ComputeMarginal());
  kivJointPdfLookup lookup;
  ASSERT_TRUE(lookup.Build(&histogram));

  for (short t : {short(100), short(123), short(149)})
    for (short v : {short(10), short(12), short(14), short(900)}) {
      SCOPED_TRACE(testing::Message() << "target " << t << " atlas " << v);
      short greys[4] = {t, v, 0, 0};
      int bins[4] = {0, 0, 0, 0};
      // The call also fills bins, which the next line needs to find the marginal of the same atlas
      // grey. Index 1 is the atlas because it is the second image set above.
      const float p = histogram.GetHistogramValueOfGreys(greys, bins);
      // For grey 900 both p and the marginal are 0; the floor turns the quotient into 0 / 1e-20 =
      // 0 instead of NaN.
      const float m = std::max(histogram.GetMarginalValue(1, bins[1]), 1e-20f);
      EXPECT_FLOAT_EQ(lookup.Conditional(t, v), p / m);
      EXPECT_FLOAT_EQ(lookup.LogRegularised(t, v), std::log(std::min(p / m + 0.0001f, 1.f)));
    }

  // A patch lying wholly on the empty bin: q = min(0 / 1e-20 + 0.0001, 1), not 0 / 0.
  kivMapsLabelFusionPatchSearch fusion;
  const int offsets[3] = {-1, 0, 1};
  // Voxels 245 to 247 all hold grey 900. Each sample gives 0.0001, so the geometric mean is 0.0001
  // too, while the mean of the raw probabilities is exactly 0.
  const int outside = N - 10;
  EXPECT_NEAR(fusion.ComputeConditionalPDFSimilarity(&lookup, target.get(), atlas.get(), 3, 5, outside, offsets),
              0.0001f, 1e-8);
  EXPECT_EQ(fusion.ComputeMeanConditionalProbability(&lookup, target.get(), atlas.get(), 3, 5, outside, offsets), 0.f);
  // No sample inside the volume: geometric mean 1, arithmetic mean 0.
  const int far[1] = {-N};
  EXPECT_EQ(fusion.ComputeConditionalPDFSimilarity(&lookup, target.get(), atlas.get(), 1, 5, 5, far), 1.f);
  EXPECT_EQ(fusion.ComputeMeanConditionalProbability(&lookup, target.get(), atlas.get(), 1, 5, 5, far), 0.f);
}

// Three atlases share one label block; atlas 2 alone calls the given voxels background, so they
// are the only undecided voxels. Intensities are the same in every image, so every atlas matches
// equally well.
class kivMapsLabelFusionPatchSearchEngine : public testing::Test {
 protected:
  static constexpr int kSize = 8;
  // The target has about 500 inside the block and 100 outside, plus a small ripple of 0 to 10 that
  // keeps patches from being constant. Ranking by substructure and by level is switched off so
  // that the atlases, whose images are all the same, enter with equal weight.
  void Build(const std::vector<int>& flipped, short flippedLabel = 0) {
    m_labels.reset(new kivImageDataT<short>[3]);
    m_images.reset(new kivImageDataT<short>[3]);
    auto block = kivtest::MakeLabelBlockVolume(kSize, kSize, kSize, {{2, 2, 2, 5, 5, 5, 100}});
    m_target = kivtest::MakeVolume<short>(kSize, kSize, kSize);
    for (int i = 0; i < m_target->GetNumberOfPixels(); ++i)
      m_target->GetImageData()[i] = static_cast<short>((block->GetImageData()[i] ? 500 : 100) + (i * 37) % 11);
    for (int a = 0; a < 3; ++a) {
      m_labels[a].CopyFrom(block.get());
      m_images[a].CopyFrom(m_target.get());
    }
    for (int v : flipped) m_labels[2].GetImageData()[v] = flippedLabel;
    m_fusion.SetTargetImage(m_target.get());
    m_fusion.SetAtlasImages(3, m_images.get());
    m_fusion.SetAtlasLabels(3, m_labels.get());
    m_fusion.SetSubstructureRanking(false);
    m_fusion.m_bNoMultiLevelRanking = true;
  }
  static int Index(int x, int y, int z) { return (z * kSize + y) * kSize + x; }

  PatchSearch m_fusion;
  std::unique_ptr<kivImageDataT<short>> m_target;
  std::unique_ptr<kivImageDataT<short>[]> m_images, m_labels;
};

TEST_F(kivMapsLabelFusionPatchSearchEngine, SearchRadiusZeroVotesAtTheVoxelItself) {
  const int u = Index(3, 3, 3);
  Build({u});
  // Negative radii mean 0: a patch of the voxel alone, searched at the voxel alone.
  const std::pair<int, int> kRadii[] = {{1, 0}, {-1, -2}};
  // The same object is evaluated twice, so the second run also shows that nothing from the first
  // one leaks into its posteriors.
  for (const auto& [patchRadius, searchRadius] : kRadii) {
    SCOPED_TRACE(testing::Message() << "radii " << patchRadius << " " << searchRadius);
    m_fusion.SetPatchParameters(patchRadius, searchRadius, 1.f, 1.f);
    {
      kivVerbosityGuard quiet(0);
      ASSERT_TRUE(m_fusion.EvaluateLabelFusion(2, 2, 1));
    }
    short labels[2] = {0, 0};
    kivImageDataT<double> posteriors[2];
    ASSERT_TRUE(m_fusion.GetPosteriorImages(labels, posteriors));
    ASSERT_EQ(labels[1], 100);
    // The same histogram and patch for every atlas: two equal votes for 100, one for 0.
    EXPECT_NEAR(posteriors[1].GetImageData()[u], 2.0 / 3.0, 1e-6);
    EXPECT_NEAR(posteriors[0].GetImageData()[u], 1.0 / 3.0, 1e-6);
    kivImageDataT<short> result;
    ASSERT_TRUE(m_fusion.GetResultLabelImage(&result));
    EXPECT_EQ(result.GetImageData()[u], 100);
  }
}

TEST_F(kivMapsLabelFusionPatchSearchEngine, LabelThatWinsNoVoteKeepsItsShareOfTheVotes) {
  // 700 wins no voxel of the majority vote and lies above every other label: it is still one of
  // the fusion's labels, and atlas 2's vote for it counts as much as each of the others' for 100.
  const int u = Index(3, 3, 3);
  Build({u}, 700);
  m_fusion.SetPatchParameters(1, 0, 1.f, 1.f);
  for (int vote : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "patch vote " << vote);
    {
      kivVerbosityGuard quiet(0);
      ASSERT_TRUE(m_fusion.EvaluateLabelFusion(2, 1, vote));
    }
    ASSERT_EQ(m_fusion.GetNumberOfLabels(), 3);
    short labels[3] = {0, 0, 0};
    kivImageDataT<double> posteriors[3];
    ASSERT_TRUE(m_fusion.GetPosteriorImages(labels, posteriors));
    EXPECT_EQ(std::vector<short>(labels, labels + 3), (std::vector<short>{0, 100, 700}));
    EXPECT_NEAR(posteriors[1].GetImageData()[u], 2.0 / 3.0, 1e-6);  // normalised through a float sum
    EXPECT_NEAR(posteriors[2].GetImageData()[u], 1.0 / 3.0, 1e-6);
    EXPECT_EQ(posteriors[0].GetImageData()[u], 0.0);
  }
}

TEST_F(kivMapsLabelFusionPatchSearchEngine, ReportsItsStepsAndProgress) {
  Build({Index(3, 3, 3)});
  m_fusion.SetPatchParameters(1, 0, 1.f, 1.f);
  testing::internal::CaptureStdout();
  {
    kivVerbosityGuard normal(1);
    ASSERT_TRUE(m_fusion.EvaluateLabelFusion(2, 2, 0));
  }
  const std::string out = testing::internal::GetCapturedStdout();
  // In this order; the progress counts the one voxel that needs a decision (the output is no
  // terminal, so it is one plain line at the end).
  const char* kSteps[] = {"success: \t pre-computation, 1 pixels need decision making\n",
                          "success: \t compute ranks for atlas and structure\n",
                          "success: \t\t preprocessing joint pdf 0 1 2 \n",
                          "success: \t now compute label fusion ....\nsuccess: \t label fusion: 100% of 1 voxels that need "
                          "a decision in ",
                          "success: \t posterior and decision making done!\n"};
  size_t from = 0;
  for (const char* step : kSteps) {
    SCOPED_TRACE(step);
    const size_t at = out.find(step, from);
    ASSERT_NE(at, std::string::npos) << out;
    from = at + 1;
  }
}

// With patch voting each match votes for the whole patch, so u and w also receive votes from each
// other, and their settled neighbours lie within reach as well. Those neighbours must keep exactly
// 1 or 0, hence the exact comparison for them and a tolerance only at u and w.
TEST_F(kivMapsLabelFusionPatchSearchEngine, PatchVotesReachOnlyUndecidedVoxels) {
  // Two undecided neighbours inside the block; every other voxel is settled by consensus.
  const int u = Index(3, 3, 3), w = Index(4, 3, 3);
  Build({u, w});
  m_fusion.SetPatchParameters(1, 1, 1.f, 1.f);
  struct Case { const char* name; int mode; };
  const Case kCases[] = {{"intensity patches", 1}, {"conditional PDF", 2}, {"entropy images", 3}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      kivVerbosityGuard quiet(0);
      ASSERT_TRUE(m_fusion.EvaluateLabelFusion(c.mode, 1, 1));
    }
    short labels[2] = {0, 0};
    kivImageDataT<double> posteriors[2];
    ASSERT_TRUE(m_fusion.GetPosteriorImages(labels, posteriors));
    // Atlas 0 is never flipped, so its labels are the consensus at every voxel except u and w,
    // which are handled separately.
    const short* consensus = m_labels[0].GetImageData();
    for (int i = 0; i < m_target->GetNumberOfPixels(); ++i) {
      const double p0 = posteriors[0].GetImageData()[i], p1 = posteriors[1].GetImageData()[i];
      if (i == u || i == w) {
        EXPECT_NEAR(p0 + p1, 1.0, 1e-6);  // normalised through a float sum
        // Both labels must keep some share, because two atlases carry 100 and one carries 0 at
        // these voxels.
        EXPECT_GT(p1, 0.0);
        EXPECT_GT(p0, 0.0);
      } else {
        ASSERT_EQ(p1, consensus[i] == 100 ? 1.0 : 0.0) << "voxel " << i;
        ASSERT_EQ(p0, consensus[i] == 100 ? 0.0 : 1.0) << "voxel " << i;
      }
    }
  }
}

// Three atlases whose images and labels are the target's true ones moved by one linear shift
// (x, y, z voxels), so every target patch has its exact copy at that offset in every atlas (the
// intensities are a ramp plus a step at the structure, so no patch is flat). Atlas 2 also calls the
// voxel disputed background, leaving it the one voxel the atlases disagree on. The structure is
// the block [2, 5]^3, or with diagonal the slab 6 <= x + y + z <= 13, intensities ramping along
// x + y + z too: a patch then matches exactly only at the whole shift.
struct ShiftedAtlasCase {
  static constexpr int kSize = 9;
  static int Index(int x, int y, int z) { return (z * kSize + y) * kSize + x; }
  ShiftedAtlasCase(int sx, int sy, int sz, int disputed, bool diagonal = false) {
    truth = kivtest::MakeLabelBlockVolume(kSize, kSize, kSize, {{2, 2, 2, 5, 5, 5, 100}});
    target = kivtest::MakeVolume<short>(kSize, kSize, kSize);
    const int N = target->GetNumberOfPixels();
    for (int i = 0; i < N; ++i) {
      const int x = i % kSize, y = (i / kSize) % kSize, z = i / (kSize * kSize);
      if (diagonal) truth->GetImageData()[i] = x + y + z >= 6 && x + y + z <= 13 ? 100 : 0;
      const int ramp = diagonal ? 40 * (x + y + z) : 40 * x + 7 * (i / kSize);
      target->GetImageData()[i] = static_cast<short>(ramp + (truth->GetImageData()[i] ? 900 : 0));
    }
    const int shift = Index(sx, sy, sz);
    images.reset(new kivImageDataT<short>[3]);
    labels.reset(new kivImageDataT<short>[3]);
    for (int a = 0; a < 3; ++a) {
      images[a].CopyFrom(target.get());
      labels[a].CopyFrom(truth.get());
      for (int i = 0; i < N; ++i) {
        const int from = i - shift;
        images[a].GetImageData()[i] = from >= 0 && from < N ? target->GetImageData()[from] : 0;
        labels[a].GetImageData()[i] = from >= 0 && from < N ? truth->GetImageData()[from] : 0;
      }
    }
    labels[2].GetImageData()[disputed] = 0;
  }
  // The labels of intensity joint label fusion (method 5) at patch radius 1 and search radius 1.
  std::vector<short> Fuse(bool cubeSearch, float margin) {
    kivMapsLabelFusionPatchSearch fusion;
    fusion.SetTargetImage(target.get());
    fusion.SetAtlasImages(3, images.get());
    fusion.SetAtlasLabels(3, labels.get());
    fusion.SetSubstructureRanking(false);
    fusion.m_bNoMultiLevelRanking = true;
    fusion.SetPatchParameters(1, 1, 1.f, 1.f);
    fusion.m_bCubeSearch = cubeSearch;
    fusion.SetUndecidedMargin(margin);
    kivVerbosityGuard quiet(0);
    kivImageDataT<short> result;
    if (!fusion.EvaluateLabelFusion(1, 1, 1) || !fusion.GetResultLabelImage(&result)) return {};
    return kivtest::VoxelValues(result);
  }
  std::unique_ptr<kivImageDataT<short>> truth, target;
  std::unique_ptr<kivImageDataT<short>[]> images, labels;
};

// Shifted by (1, 1, 1), the exact match is a corner of the search cube, outside the ball of radius
// 1: only the cube search finds it, and so the background every atlas carries there. Every ball
// offset lands 2 to 4 diagonal layers short of it, inside the slab.
TEST(kivMapsLabelFusionPatchSearch, CubeSearchReachesTheCornerMatch) {
  const int disputed = ShiftedAtlasCase::Index(5, 5, 4);  // the first layer beyond the slab
  ShiftedAtlasCase c(1, 1, 1, disputed, true);
  const std::vector<short> cube = c.Fuse(true, 0.f), ball = c.Fuse(false, 0.f);
  ASSERT_FALSE(cube.empty());
  ASSERT_FALSE(ball.empty());
  EXPECT_EQ(cube[disputed], 0);
  EXPECT_EQ(ball[disputed], 100);
}

// Shifted by one voxel in x, every atlas calls x = 6 of the block's rows brain, where the target has
// none. The agreed voxels within the margin of the disputed one are decided by the search too, and
// so mended; beyond it, and without a margin, the atlases' agreed label stays.
TEST(kivMapsLabelFusionPatchSearch, UndecidedMarginLetsTheSearchMendAgreedVoxels) {
  const int disputed = ShiftedAtlasCase::Index(6, 4, 4);
  const int near = ShiftedAtlasCase::Index(6, 5, 4), far = ShiftedAtlasCase::Index(6, 2, 4);
  ShiftedAtlasCase c(1, 0, 0, disputed);
  struct Case { const char* name; float margin; short nearLabel; };
  const Case kCases[] = {{"no margin", 0.f, 100}, {"margin 1", 1.f, 0}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.name);
    const std::vector<short> labels = c.Fuse(false, k.margin);
    ASSERT_FALSE(labels.empty());
    EXPECT_EQ(labels[disputed], 0);
    EXPECT_EQ(labels[near], k.nearLabel);
    EXPECT_EQ(labels[far], 100);
  }
}

// Two atlases whose patch errors at the one undecided voxel u point the same way, the second's twice
// as far: joint label fusion gives the second a negative weight (about -0.44 of a total of 1). Its
// vote for background is floored at 1e-20 instead of subtracting, so every posterior stays in [0, 1].
TEST(kivMapsLabelFusionPatchSearch, NegativeJointFusionWeightsNeverPushPosteriorsOutOfRange) {
  constexpr int kSize = 8;
  const int u = (3 * kSize + 3) * kSize + 3;
  auto block = kivtest::MakeLabelBlockVolume(kSize, kSize, kSize, {{2, 2, 2, 5, 5, 5, 100}});
  auto target = kivtest::MakeVolume<short>(kSize, kSize, kSize);
  short* t = target->GetImageData();
  for (int i = 0; i < target->GetNumberOfPixels(); ++i) t[i] = static_cast<short>(100 + (i * 37) % 11);
  const int cross[7] = {-64, -8, -1, 0, 1, 8, 64};
  const short crossValues[7] = {100, 200, 150, 300, 120, 250, 180};
  for (int k = 0; k < 7; ++k) t[u + cross[k]] = crossValues[k];
  std::unique_ptr<kivImageDataT<short>[]> images(new kivImageDataT<short>[2]);
  std::unique_ptr<kivImageDataT<short>[]> labels(new kivImageDataT<short>[2]);
  for (int a = 0; a < 2; ++a) {
    images[a].CopyFrom(target.get());
    images[a].GetImageData()[u + 64] = static_cast<short>(180 + 200 * (a + 1));
    labels[a].CopyFrom(block.get());
  }
  labels[1].GetImageData()[u] = 0;

  PatchSearch fusion;
  fusion.SetPatchParameters(1, 0, 1.f, 1.f);
  fusion.SetTargetImage(target.get());
  fusion.SetAtlasImages(2, images.get());
  fusion.SetAtlasLabels(2, labels.get());
  fusion.SetSubstructureRanking(false);
  fusion.m_bNoMultiLevelRanking = true;
  fusion.m_fRegularization = 0.1f;
  std::vector<int> offsets(7);
  const kivImageInfo info = GridInfo(kSize, kSize, kSize);
  fusion.ComputePatchAndSearchOffsets(&info, 0, offsets.data(), 0.f, nullptr, nullptr, nullptr);
  ASSERT_EQ(offsets, std::vector<int>(cross, cross + 7));
  {
    const kivPatchSearchRun run = SearchRun(fusion, 1, offsets);
    const bool selected[2] = {true, true};
    const int locations[2] = {u, u};
    kivPatchSearchWorkspace ws;
    PrepareWorkspace(ws, run, selected, locations);
    fusion.ExtractNormalizedPatch(ws.TargetPatch(), 7, target.get(), u, offsets.data());
    ASSERT_TRUE(fusion.ComputeJointLabelFusionWeights(run, u, 2, ws));
    const float* weights = ws.m_pWeights;
    ASSERT_LT(weights[1], -0.1f) << "the fixture must give a negative weight";
    ASSERT_GT(weights[0], 1.1f);
  }
  for (int vote : {0, 1}) {
    SCOPED_TRACE(testing::Message() << "patch vote " << vote);
    {
      kivVerbosityGuard quiet(0);
      ASSERT_TRUE(fusion.EvaluateLabelFusion(1, 1, vote));
    }
    short labelValues[2] = {0, 0};
    kivImageDataT<double> posteriors[2];
    ASSERT_TRUE(fusion.GetPosteriorImages(labelValues, posteriors));
    ASSERT_EQ(labelValues[1], 100);
    for (int l = 0; l < 2; ++l)
      for (int i = 0; i < target->GetNumberOfPixels(); ++i) {
        const double p = posteriors[l].GetImageData()[i];
        ASSERT_TRUE(p >= 0.0 && p <= 1.0) << "label " << labelValues[l] << " voxel " << i << ": " << p;
      }
    EXPECT_NEAR(posteriors[1].GetImageData()[u], 1.0, 1e-6);  // normalised through a float sum
    EXPECT_LT(posteriors[0].GetImageData()[u], 1e-6);
  }
}

// Evaluating with neither images nor atlases must return false and print this one message, word
// for word, on stderr.
TEST(kivMapsLabelFusionPatchSearch, FailsLikeTheInitialisationWithoutAtlases) {
  kivMapsLabelFusionPatchSearch fusion;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(fusion.EvaluateLabelFusion(2, 2, 0));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: num of atlases (0) should be more than 1 and images should be correctly set\n");
}

TEST(kivMapsLabelFusionPatchSearch, Method1VotesWithTheRankWeightsOfTheLabelEachAtlasCarries) {
  // Method 1 on a known case with ranking on: at each undecided voxel, the posterior of a label is
  // the share of the votes wl[label][a] x w[a] x s[a] of the atlases a that carry that label there,
  // over the three best-ranked of five atlases (ratio 0.4). The votes are put together naively here
  // from the ranks and the conditional similarities of the same object, so a vote weighted with
  // another label's or another atlas's rank weight, or the ratio applied to other weights, shows.
  kivtest::FusionCaseSettings settings;
  settings.nx = 20;
  settings.ny = 20;
  settings.nz = 14;
  settings.nAtlas = 5;
  settings.nLabels = 4;
  kivtest::FusionCase fc = kivtest::MakeFusionCase(settings);
  const int nAtlas = fc.nAtlas;
  kivMapsLabelFusionPatchSearch fusion;
  fusion.SetPatchParameters(1, 0, 1.f, 1.f);
  fusion.SetTargetImage(fc.target.get());
  fusion.SetAtlasImages(nAtlas, fc.atlasImages.get());
  fusion.SetAtlasLabels(nAtlas, fc.atlasLabels.get());
  fusion.SetSubstructureRanking(true);
  fusion.m_fAtlasSelectRatio = 0.4f;
  kivVerbosityGuard quiet(0);
  ASSERT_TRUE(fusion.EvaluateLabelFusion(2, 2, 0));
  const int nLabels = fusion.GetNumberOfLabels();
  ASSERT_EQ(nLabels, 4);
  std::vector<short> labels(nLabels);
  std::unique_ptr<kivImageDataT<double>[]> posteriors(new kivImageDataT<double>[nLabels]);
  // This also fills labels, whose order defines the label index used from here on, so it has to
  // come before the ranks are computed.
  ASSERT_TRUE(fusion.GetPosteriorImages(labels.data(), posteriors.get()));

  // The ranks the evaluation used: the atlases already lie on the target's grid.
  std::vector<float> w(nAtlas);
  std::vector<std::vector<float>> wl(nLabels, std::vector<float>(nAtlas));
  std::vector<float*> rows;
  // One row per label with one entry per atlas, so wl[l][a] is the weight of atlas a for label l.
  for (auto& row : wl) rows.push_back(row.data());
  ASSERT_TRUE(fusion.ComputeAtlasRanks(nAtlas, fc.atlasImages.get(), fc.atlasLabels.get(), fc.target.get(),
                                       w.data(), true, nLabels, labels.data(), rows.data()));
  std::vector<float> sorted(w);
  std::sort(sorted.begin(), sorted.end(), std::greater<float>());
  // A tie between third and fourth place would let a fourth atlas vote, so the fixture must keep
  // them apart.
  ASSERT_GT(sorted[2], sorted[3]);  // exactly three atlases vote: ceil(5 x 0.4) = 2 < 4
  std::vector<bool> votes(nAtlas);
  for (int a = 0; a < nAtlas; ++a) votes[a] = w[a] >= sorted[2];
  std::unique_ptr<kivImageHistogramT<short>[]> histograms;
  std::vector<kivJointPdfLookup> lookups;
  // The third largest weight serves as the threshold here, and the loop below reads lookups only
  // for atlases that reach it.
  ASSERT_TRUE(fusion.PrepareJointHistograms(histograms, lookups, w.data(), sorted[2]));
  kivImageInfo info;
  fc.target->GetImageInfo(&info);
  std::vector<int> cross(7);
  fusion.ComputePatchAndSearchOffsets(&info, 0, cross.data(), 0.f, nullptr, nullptr, nullptr);

  auto labelIndex = [&](short value) {
    // A value missing from the list would give nLabels, one past the last row, so the loop relies
    // on atlas labels all being fusion labels.
    return static_cast<int>(std::find(labels.begin(), labels.end(), value) - labels.begin());
  };
  int mixed = 0;  // undecided voxels where the voting atlases carry different labels
  for (int n = 0; n < fc.target->GetNumberOfPixels(); ++n) {
    bool undecided = false;
    // All five atlases are compared, not just the three that vote: a voxel is undecided as soon as
    // any of them differs from the first.
    for (int a = 1; a < nAtlas; ++a)
      undecided |= fc.atlasLabels[a].GetImageData()[n] != fc.atlasLabels[0].GetImageData()[n];
    if (!undecided) continue;
    std::vector<double> expected(nLabels, 0.0);
    std::set<int> carried;
    for (int a = 0; a < nAtlas; ++a) {
      if (!votes[a]) continue;
      const int l = labelIndex(fc.atlasLabels[a].GetImageData()[n]);
      // The search radius is 0, so the matched atlas voxel is n itself and n is passed for both
      // images.
      const float s = fusion.ComputeConditionalPDFSimilarity(&lookups[a], fc.target.get(), &fc.atlasImages[a], 7, n,
                                                             n, cross.data());
      expected[l] += static_cast<double>(wl[l][a]) * w[a] * s;
      carried.insert(l);
    }
    mixed += carried.size() > 1;
    double sum = 0.0;
    for (double v : expected) sum += v;
    for (int l = 0; l < nLabels; ++l)
      ASSERT_NEAR(posteriors[l].GetImageData()[n], expected[l] / sum, 1e-5) << "voxel " << n << " label " << labels[l];
  }
  // Where the voting atlases agree, the posterior is 1 whatever their weights are. Only mixed
  // voxels can show a wrong weight, so there must be enough of them.
  EXPECT_GT(mixed, 20);
}

namespace {
// Exposes the two ways of scoring a search window.
class WindowScores : public kivMapsLabelFusionPatchSearch {
 public:
  using kivMapsLabelFusionPatchSearch::ScoreWindowAtEdge;
  using kivMapsLabelFusionPatchSearch::ScoreWindowInside;
};
}  // namespace

// Deep inside the volume the search scores blocks of candidates side by side; the scores must be
// the bits of the candidate-by-candidate scoring, in every mode, for windows that fill whole blocks
// and windows with a remainder, flat patches (air) included.
TEST(kivMapsLabelFusionPatchSearch, BlockScoresAreTheBitsOfTheCandidateScores) {
  kivtest::FusionCaseSettings settings;
  settings.nx = settings.ny = settings.nz = 14;
  settings.nAtlas = 3;
  kivtest::FusionCase fc = kivtest::MakeFusionCase(settings);
  // A flat cube in the target and in one atlas, for the flat-patch rule of mode 1.
  for (int z = 5; z < 10; ++z)
    for (int y = 5; y < 10; ++y)
      for (int x = 5; x < 10; ++x) {
        const int i = (z * 14 + y) * 14 + x;
        fc.target->GetImageData()[i] = -1000;
        if (x < 8) fc.atlasImages[1].GetImageData()[i] = -1000;
      }
  kivJointPdfLookup lookup;
  lookup.m_pTargetCell.resize(65536);
  lookup.m_pAtlasCell.resize(65536);
  for (int g = 0; g < 65536; ++g) {
    lookup.m_pTargetCell[g] = (g / 7) % 5;
    lookup.m_pAtlasCell[g] = 5 * ((g / 3) % 4);
  }
  for (int cell = 0; cell < 20; ++cell) {
    lookup.m_pConditional.push_back(0.01f + 0.049f * cell);
    lookup.m_pLogRegularised.push_back(std::log(lookup.m_pConditional.back() + 0.0001f));
  }
  const std::vector<kivJointPdfLookup> lookups(fc.nAtlas, lookup);
  const kivImageInfo info = GridInfo(14, 14, 14);
  struct Radii { int patch, search; };
  // Search windows of 7 (a block of four and three), 33 (four of eight and one) and 19 offsets.
  const Radii kRadii[] = {{1, 1}, {2, 2}, {1, 2}};
  for (const Radii& r : kRadii) {
    WindowScores fusion;
    fusion.SetPatchParameters(r.patch, r.search, 1.f, 1.f);
    fusion.SetTargetImage(fc.target.get());
    fusion.SetAtlasImages(fc.nAtlas, fc.atlasImages.get());
    const int nPatch = fusion.CountBallOffsets(3, r.patch), nSearch = fusion.CountBallOffsets(3, r.search);
    std::vector<int> patchOffsets(nPatch), searchOffsets(nSearch);
    std::vector<float> searchWeights(nSearch);
    fusion.ComputePatchAndSearchOffsets(&info, 0, patchOffsets.data(), 0.f, nullptr, searchOffsets.data(),
                                        searchWeights.data());
    for (int mode : {1, 2, 3, 4}) {
      SCOPED_TRACE(testing::Message() << "patch " << r.patch << ", search " << r.search << ", mode " << mode);
      const kivPatchSearchRun run = SearchRun(fusion, mode, patchOffsets, nSearch, searchOffsets.data(),
                                              searchWeights.data(), lookups.data(), fc.atlasImages.get(),
                                              fc.target.get());
      kivPatchSearchWorkspace ws;
      ws.Allocate(fc.nAtlas, nPatch, nSearch);
      const int reach = run.m_iPatchReach + run.m_iSearchReach;
      int compared = 0;
      for (int n = reach; n + reach < run.m_nVoxels; ++n) {
        fusion.ExtractNormalizedPatch(ws.TargetPatch(), nPatch, run.TargetPatchSource(), n, patchOffsets.data());
        bool targetFlat = mode == 1;
        for (int k = 0; k < nPatch && targetFlat; ++k) targetFlat = ws.TargetPatch()[k] == 0.f;
        for (int a = 0; a < fc.nAtlas; ++a) {
          fusion.ScoreWindowAtEdge(run, a, n, targetFlat, ws);
          const std::vector<float> single(ws.Scores(), ws.Scores() + nSearch);
          std::fill(ws.Scores(), ws.Scores() + nSearch, 7.f);
          fusion.ScoreWindowInside(run, a, n, targetFlat, ws);
          for (int i = 0; i < nSearch; ++i) {
            ASSERT_EQ(single[i], ws.Scores()[i]) << "voxel " << n << ", atlas " << a << ", offset " << i;
          }
          ++compared;
        }
      }
      ASSERT_GT(compared, 100);
    }
  }
}

TEST(kivMapsLabelFusionPatchSearch, RankedMethodsGiveTheOneThreadBitsOnManyThreads) {
  // On many threads the ranking works the bands of all atlases out side by side and keeps the global
  // bands and grey ranges for the joint histograms, which are then filled side by side; on one
  // thread everything is worked out atlas after atlas. Labels and posteriors must be the same bits,
  // with fewer and with more threads than atlases.
  kivtest::FusionCaseSettings settings;
  settings.nx = 48;
  settings.ny = 48;
  settings.nz = 16;
  settings.nAtlas = 5;
  settings.nLabels = 4;
  const kivtest::FusionCase fc = kivtest::MakeFusionCase(settings);
  // Voxels of 2.5 mm: the ranking builds its bands at full resolution (1 mm would take coarse masks,
  // which rank atlas after atlas on any number of threads), and the global bands are boxed.
  const float spacing[4] = {2.5f, 2.5f, 2.5f, 1.0f};
  fc.target->SetImageSpacing(spacing);
  for (int a = 0; a < fc.nAtlas; ++a) {
    fc.atlasImages[a].SetImageSpacing(spacing);
    fc.atlasLabels[a].SetImageSpacing(spacing);
  }
  struct Case {
    const char* name;
    int fusionMode, patchMode;
    bool substructure;
    float regularization;
  };
  const Case kCases[] = {{"method 1", 2, 2, true, 0.1f}, {"method 3", 2, 1, false, 2.0f}};
  auto run = [&](const Case& c, int threads, std::vector<short>* labels, std::vector<double>* posteriors) {
    const int saved = GetThreadCount();
    SetThreadCount(threads);
    kivMapsLabelFusionPatchSearch fusion;
    fusion.SetPatchParameters(1, 1, 1.f, 1.f);
    fusion.SetTargetImage(fc.target.get());
    fusion.SetAtlasImages(fc.nAtlas, fc.atlasImages.get());
    fusion.SetAtlasLabels(fc.nAtlas, fc.atlasLabels.get());
    fusion.SetSamplingSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
    fusion.SetSubstructureRanking(c.substructure);
    fusion.SetTieBreakSeed(3);
    fusion.m_fRegularization = c.regularization;
    kivVerbosityGuard quiet(0);
    const bool ok = fusion.EvaluateLabelFusion(c.fusionMode, c.patchMode, 0);
    SetThreadCount(saved);
    ASSERT_TRUE(ok);
    kivImageDataT<short> result;
    ASSERT_TRUE(fusion.GetResultLabelImage(&result));
    labels->assign(result.GetImageData(), result.GetImageData() + result.GetNumberOfPixels());
    const int nLabels = fusion.GetNumberOfLabels();
    std::vector<short> values(nLabels);
    std::unique_ptr<kivImageDataT<double>[]> images(new kivImageDataT<double>[nLabels]);
    ASSERT_TRUE(fusion.GetPosteriorImages(values.data(), images.get()));
    posteriors->clear();
    for (int l = 0; l < nLabels; ++l)
      posteriors->insert(posteriors->end(), images[l].GetImageData(),
                         images[l].GetImageData() + images[l].GetNumberOfPixels());
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<short> serialLabels;
    std::vector<double> serialPosteriors;
    run(c, 1, &serialLabels, &serialPosteriors);
    ASSERT_FALSE(serialPosteriors.empty());
    for (int threads : {3, 8}) {
      SCOPED_TRACE(threads);
      std::vector<short> labels;
      std::vector<double> posteriors;
      run(c, threads, &labels, &posteriors);
      EXPECT_EQ(labels, serialLabels);
      ASSERT_EQ(posteriors.size(), serialPosteriors.size());
      EXPECT_EQ(0, std::memcmp(posteriors.data(), serialPosteriors.data(), posteriors.size() * sizeof(double)));
    }
  }
}
