#include "fusion/kivMapsLabelFusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "filters/kivLabelMorphology.h"
#include "fusion/kivBandMask.h"
#include "fusion/kivFusionFixtures.h"
#include "fusion/kivLabelImageUtils.h"
#include "metrics/kivMetricMI.h"
#include "modelling/kivImageModelingBaseT.h"
#include "support/kivVolumeFixtures.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"

using kivfusiontest::Fill;
using kivfusiontest::FillBox;
using kivfusiontest::MakeGrid;
using kivfusiontest::MakeVoxels;
using kivtest::VoxelValues;

namespace {

// Exposes the protected state for inspection.
class Probe : public kivMapsLabelFusion {
 public:
  using kivMapsLabelFusion::m_fDilateGlobal;
  using kivMapsLabelFusion::m_fDilateLocal;
  using kivMapsLabelFusion::m_fRankScaleGlobal;
  using kivMapsLabelFusion::m_fRankScaleLocal;
  using kivMapsLabelFusion::m_fSamplingSpacing;
  using kivMapsLabelFusion::m_fSigmaLabelProb;
  using kivMapsLabelFusion::m_imgResultLabel;
  using kivMapsLabelFusion::m_iRankSelectGlobal;
  using kivMapsLabelFusion::m_iRankSelectLocal;
  using kivMapsLabelFusion::m_nAtlas;
  using kivMapsLabelFusion::m_nLabels;
  using kivMapsLabelFusion::m_pAtlasImages;
  using kivMapsLabelFusion::m_pAtlasLabels;
  using kivMapsLabelFusion::m_pLabels;
  using kivMapsLabelFusion::m_storePosteriors;
  using kivMapsLabelFusion::m_pTargetImage;
  using kivMapsLabelFusion::m_bSubstructureRanking;
  using kivMapsLabelFusion::ComputeBoxedRankSimilarity;

  // Derived classes clone into their own class; this one does too.
  kivMapsLabelFusion* CloneTo(kivMapsLabelFusion** pp) override {
    // Allocating here, before the base runs, fixes the dynamic type of a new clone as Probe; the
    // base call then copies into whatever object the pointer holds. A non-null pointer is left
    // alone, so an existing object is overwritten in place.
    if (pp != nullptr && *pp == nullptr) *pp = new Probe;
    return kivMapsLabelFusion::CloneTo(pp);
  }
};

// The frame's work arrays of one evaluation, released like an evaluation does.
struct RankVariables {
  // Sorted list of the label values found by the initialisation; a position in it is the index
  // used for rows of labelWeights and for posterior images.
  std::vector<short> labels;
  short maxLabel = 0, minLabel = 0;
  // The three raw pointers must start as null, because the destructor hands them to the release
  // function even when Init failed or was never called.
  int* labelToIndex = nullptr;
  float* weights = nullptr;
  float** labelWeights = nullptr;
  // The release function is static, so this cleanup does not depend on the fusion object still
  // being alive.
  ~RankVariables() { kivMapsLabelFusion::ReleaseRankVariables(labelToIndex, weights, labelWeights); }
  // May be called again on the same struct: the arrays from the earlier call are passed back in
  // and get replaced.
  bool Init(kivMapsLabelFusion& fusion) {
    return fusion.Evaluate_InitImagesLabelsRankVariables(labels, maxLabel, minLabel, labelToIndex,
                                                         weights, labelWeights);
  }
};

}  // namespace

TEST(kivMapsLabelFusion, ConstructorDefaultsAndSetters) {
  Probe f;
  EXPECT_EQ(f.m_nAtlas, 0);
  EXPECT_EQ(f.m_fDilateGlobal, 5.0f);
  EXPECT_EQ(f.m_fDilateLocal, 5.0f);
  EXPECT_EQ(f.m_fSigmaLabelProb, 0.0f);
  EXPECT_EQ(f.m_fRankScaleGlobal, 3.0f);
  EXPECT_EQ(f.m_fRankScaleLocal, 3.0f);
  EXPECT_EQ(f.m_iRankSelectLocal, 1);
  EXPECT_EQ(f.m_iRankSelectGlobal, 2);
  EXPECT_TRUE(f.m_bSubstructureRanking);
  EXPECT_FALSE(f.m_bNoMultiLevelRanking);
  EXPECT_EQ(f.m_fAtlasSelectRatio, 1.0f);
  EXPECT_EQ(f.GetNumberOfLabels(), 0);

  // The leading flag picks the level in these three setters: true addresses the global value,
  // false the local one. The two levels get different numbers so that a mix-up would show.
  EXPECT_TRUE(f.SetDilateRadius(true, 3.0f));
  EXPECT_TRUE(f.SetDilateRadius(false, 2.0f));
  EXPECT_TRUE(f.SetRankSelectMode(true, 4));
  EXPECT_TRUE(f.SetRankSelectMode(false, 2));
  EXPECT_TRUE(f.SetRankWeightScale(true, 1.5f));
  EXPECT_TRUE(f.SetRankWeightScale(false, 2.5f));
  EXPECT_EQ(f.m_fDilateGlobal, 3.0f);
  EXPECT_EQ(f.m_fDilateLocal, 2.0f);
  EXPECT_EQ(f.m_iRankSelectGlobal, 4);
  EXPECT_EQ(f.m_iRankSelectLocal, 2);
  EXPECT_EQ(f.m_fRankScaleGlobal, 1.5f);
  EXPECT_EQ(f.m_fRankScaleLocal, 2.5f);

  // A spacing that is zero or negative falls back to 1, so {0, -1, 2, 0} is stored as {1, 1, 2, 1}
  // and just the 2 survives.
  EXPECT_TRUE(f.SetSamplingSpacing(0.0f, -1.0f, 2.0f, 0.0f));
  const float expected[4] = {1.0f, 1.0f, 2.0f, 1.0f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(f.m_fSamplingSpacing[i], expected[i]) << i;
}

TEST(kivMapsLabelFusion, GettersFailBeforeEvaluation) {
  kivMapsLabelFusion f;
  kivImageDataT<short> out;
  // The outputs are filled with recognisable values beforehand, which lets the checks below prove
  // that a refused getter leaves its arguments as they were.
  MakeVoxels(&out, 2, 1, 1, {4, 5});
  short labels[2] = {-3, -3};
  kivImageDataT<double> posteriors[2];
  EXPECT_FALSE(f.GetResultLabelImage(&out));
  EXPECT_FALSE(f.GetPosteriorImages(labels, posteriors));
  EXPECT_EQ(VoxelValues(out), (std::vector<short>{4, 5}));
  EXPECT_EQ(labels[0], -3);
  EXPECT_TRUE(posteriors[0].IsEmpty());
}

TEST(kivMapsLabelFusion, InitRefusesTooFewAtlasesOrMissingImages) {
  kivImageDataT<short> target, images[2], labels[2];
  MakeGrid(&target, 3, 3, 3);
  for (int a = 0; a < 2; ++a) {
    MakeGrid(&images[a], 3, 3, 3);
    MakeGrid(&labels[a], 3, 3, 3);
  }
  kivImageDataT<short> emptyLabels[2];
  // Only the first label image gets a grid. The second stays empty, so a check that looked no
  // further than atlas 0 would miss this case.
  MakeGrid(&emptyLabels[0], 3, 3, 3);
  struct Case {
    const char* name;
    int n;
    const kivImageDataT<short>* target;
    kivImageDataT<short>* images;
    kivImageDataT<short>* labels;
    const char* message;
  };
  const Case kCases[] = {
      {"one atlas", 1, &target, images, labels,
       "error: num of atlases (1) should be more than 1 and images should be correctly set\n"},
      {"no target", 2, nullptr, images, labels,
       "error: num of atlases (2) should be more than 1 and images should be correctly set\n"},
      {"no labels", 2, &target, images, nullptr,
       "error: num of atlases (2) should be more than 1 and images should be correctly set\n"},
      {"an empty atlas label image", 2, &target, images, emptyLabels,
       "error: num of atlases (2) should be more than 1 and images should be correctly set\n"},
  };
  // The message quotes the atlas count that was passed in, and that count is 2 in the cases where
  // a missing or empty image, not the number, causes the refusal.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kivMapsLabelFusion f;
    f.SetTargetImage(c.target);
    f.SetAtlasImages(c.n, c.images);
    f.SetAtlasLabels(c.n, c.labels);
    RankVariables v;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(v.Init(f));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
  }
}

TEST(kivMapsLabelFusion, InitKeepsTheLabelsTheMajorityVoteLoses) {
  kivImageDataT<short> target, images[3], labels[3];
  MakeGrid(&target, 3, 3, 3);
  for (int a = 0; a < 3; ++a) {
    MakeGrid(&images[a], 3, 3, 3);
    MakeGrid(&labels[a], 3, 3, 3);
    Fill(&labels[a], 500);
  }
  labels[0].GetImageData()[4] = 0;  // outvoted everywhere, still a label of the fusion
  Probe f;
  f.SetTargetImage(&target);
  f.SetAtlasImages(3, images);
  f.SetAtlasLabels(3, labels);
  RankVariables v;
  ASSERT_TRUE(v.Init(f));
  EXPECT_EQ(v.labels, (std::vector<short>{0, 500}));
  EXPECT_EQ(f.GetNumberOfLabels(), 2);
  EXPECT_EQ(VoxelValues(f.m_imgResultLabel), std::vector<short>(27, 500));
  // One label in every atlas is a fusion of one label, not a failure.
  labels[0].GetImageData()[4] = 500;
  ASSERT_TRUE(v.Init(f));
  EXPECT_EQ(v.labels, (std::vector<short>{500}));
}

TEST(kivMapsLabelFusion, InitBuildsLabelBookkeepingAndResamplesAtlases) {
  // Target 4 x 4 x 4 at 1 mm; atlas 1 comes on a 2 mm grid covering the same box and is outvoted
  // by atlases 0 and 2, its label 205 staying one of the fusion's labels.
  kivImageDataT<short> target, images[3], labels[3];
  MakeGrid(&target, 4, 4, 4);
  for (int a : {0, 2}) {
    MakeGrid(&images[a], 4, 4, 4);
    MakeGrid(&labels[a], 4, 4, 4);
    FillBox(&labels[a], 0, 3, 0, 3, 0, 1, 820);
    FillBox(&labels[a], 0, 3, 0, 3, 2, 3, -2);
  }
  MakeGrid(&images[1], 3, 3, 3, 2.0f);
  MakeGrid(&labels[1], 3, 3, 3, 2.0f);
  Fill(&labels[1], 205);
  Probe f;
  f.SetTargetImage(&target);
  f.SetAtlasImages(3, images);
  f.SetAtlasLabels(3, labels);
  RankVariables v;
  ASSERT_TRUE(v.Init(f));
  EXPECT_TRUE(images[1].IsSameGrid(&target));
  EXPECT_TRUE(labels[1].IsSameGrid(&target));
  EXPECT_EQ(VoxelValues(labels[1]), std::vector<short>(64, 205));

  ASSERT_EQ(v.labels, (std::vector<short>{-2, 205, 820}));
  ASSERT_EQ(f.GetNumberOfLabels(), 3);
  EXPECT_EQ(VoxelValues(f.m_imgResultLabel), VoxelValues(labels[0]));
  EXPECT_EQ(v.minLabel, -2);
  EXPECT_EQ(v.maxLabel, 820);
  for (int value = -2; value <= 820; ++value)
    ASSERT_EQ(v.labelToIndex[value + 2], value == -2 ? 0 : (value == 205 ? 1 : (value == 820 ? 2 : -1))) << value;
  for (int l = 0; l < 3; ++l) {
    EXPECT_EQ(f.m_pLabels[l], v.labels[l]);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(v.labelWeights[l][a], 1.0f);
  }
  for (int a = 0; a < 3; ++a) EXPECT_EQ(v.weights[a], 1.0f);
  EXPECT_TRUE(f.m_storePosteriors.IsEmpty());  // built by the pre-computation

  // A second initialisation replaces the arrays it was given.
  ASSERT_TRUE(v.Init(f));
  EXPECT_EQ(f.GetNumberOfLabels(), 3);
}

TEST(kivMapsLabelFusion, MajorityVoteCountsExactlyAndKeepsTies) {
  struct Case {
    const char* name;
    // Votes are given in compact form; {0, 1}, {500, 2} is expanded below into three constant
    // atlases with the labels 0, 500, 500.
    std::vector<std::pair<short, int>> votes;  // label, number of atlases giving it
    std::set<short> acceptable;
  };
  const Case kCases[] = {
      {"identical", {{7, 2}}, {7}},
      {"0/500/500", {{0, 1}, {500, 2}}, {500}},
      {"tie of two", {{0, 1}, {500, 1}}, {0, 500}},
      {"three-way tie", {{3, 2}, {1, 2}, {2, 2}, {9, 1}}, {1, 2, 3}},
      // 8-bit counts would wrap: 150 becomes negative and label 1 would win.
      {"200 atlases", {{2, 150}, {1, 50}}, {2}},
      {"200 atlases, narrow", {{1, 99}, {2, 101}}, {2}},
      {"300 atlases, three labels", {{4, 120}, {5, 130}, {6, 50}}, {5}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<short> order;
    for (const auto& vote : c.votes)
      for (int k = 0; k < vote.second; ++k) order.push_back(vote.first);
    const int n = static_cast<int>(order.size());
    std::vector<kivImageDataT<short>> labels(n);
    for (int a = 0; a < n; ++a) {
      MakeGrid(&labels[a], 2, 2, 1);
      Fill(&labels[a], order[a]);
    }
    kivImageDataT<short> result;
    MakeGrid(&result, 2, 2, 1);
    kivMapsLabelFusion f;
    ASSERT_TRUE(f.ComputeMajorityVoteLabel(&result, n, labels.data()));
    // On a tie the test accepts any of the leading labels and so does not fix how ties are broken.
    // A label with fewer votes is still an error: in the three-way tie, 9 has one vote against two
    // for each of the others.
    for (short v : VoxelValues(result)) EXPECT_TRUE(c.acceptable.count(v)) << v;
  }
}

TEST(kivMapsLabelFusion, MajorityVoteRefusesBadInputs) {
  kivImageDataT<short> labels[2], result, otherGrid, empty;
  MakeGrid(&labels[0], 2, 2, 1);
  MakeGrid(&labels[1], 2, 2, 1);
  MakeGrid(&result, 2, 2, 1);
  // The value 9 occurs in no input, so finding it unchanged at the end proves that the refused
  // calls wrote nothing.
  Fill(&result, 9);
  MakeGrid(&otherGrid, 3, 2, 1);
  kivImageDataT<short> mixed[2];
  MakeGrid(&mixed[0], 2, 2, 1);
  // The two label images differ in size, which has to be noticed before voting, since one voxel
  // index would mean different places in them.
  MakeGrid(&mixed[1], 3, 2, 1);
  kivMapsLabelFusion f;
  // In order: too few atlases, no label array, a result image without a grid, and atlases whose
  // grids disagree.
  EXPECT_FALSE(f.ComputeMajorityVoteLabel(&result, 1, labels));
  EXPECT_FALSE(f.ComputeMajorityVoteLabel(&result, 2, nullptr));
  EXPECT_FALSE(f.ComputeMajorityVoteLabel(&empty, 2, labels));
  EXPECT_FALSE(f.ComputeMajorityVoteLabel(&result, 2, mixed));
  EXPECT_EQ(VoxelValues(result), (std::vector<short>{9, 9, 9, 9}));
}

TEST(kivMapsLabelFusion, IdenticalAtlasesLeaveNothingUndecided) {
  kivImageDataT<short> target, images[2], labels[2];
  MakeGrid(&target, 4, 3, 2);
  for (int a = 0; a < 2; ++a) {
    MakeGrid(&images[a], 4, 3, 2);
    MakeVoxels(&labels[a], 4, 3, 2, {0, 0, 5, 5, 0, 9, 9, 5, 0, 0, 0, 0,  //
                                     5, 5, 5, 5, 9, 9, 9, 9, 0, 5, 9, 0});
  }
  Probe f;
  f.SetTargetImage(&target);
  f.SetAtlasImages(2, images);
  f.SetAtlasLabels(2, labels);
  RankVariables v;
  ASSERT_TRUE(v.Init(f));
  ASSERT_EQ(v.labels, (std::vector<short>{0, 5, 9}));
  kivImageDataT<bool> undecided;
  MakeGrid(&undecided, 4, 3, 2);
  // This step must come after initialisation, whose voted labels it relies on, and before the
  // decision, which works on the voxel store built here. It returns the number of voxels on which
  // the atlases disagree.
  EXPECT_EQ(f.PreComputeUndecidedPixels(&undecided), 0);
  testing::internal::CaptureStdout();
  {
    // The inner block limits the raised verbosity to the decision call, so the captured text is
    // exactly that step's message.
    kivVerbosityGuard verbose(1);
    ASSERT_TRUE(f.ComputePosteriorAndDecision(v.labels));
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "success: \t posterior and decision making done!\n");

  kivImageDataT<short> result;
  ASSERT_TRUE(f.GetResultLabelImage(&result));
  EXPECT_EQ(VoxelValues(result), VoxelValues(labels[0]));
  short outLabels[3];
  kivImageDataT<double> posteriors[3];
  // The caller supplies one array entry per label, three here, and the images come back in the
  // order of the label list.
  ASSERT_TRUE(f.GetPosteriorImages(outLabels, posteriors));
  for (int l = 0; l < 3; ++l) {
    EXPECT_EQ(outLabels[l], v.labels[l]);
    // With no disagreement the votes play no part: the posterior is exactly 1 for the agreed label
    // and 0 for the others, so exact comparison is justified.
    for (int i = 0; i < 24; ++i)
      ASSERT_EQ(posteriors[l].GetImageData()[i], labels[0].GetImageData()[i] == v.labels[l] ? 1.0 : 0.0);
  }
}

// The frame an evaluation sets up (vote, undecided voxels, posterior slots, label list), with
// PrepareAtlasAgreement (directly, multiplying the labels by 10 on the way, or handed on by CloneTo
// as to method 2's object) and without, on a volume of several chunks with sparse disputes and
// ties, at one and several threads.
TEST(kivMapsLabelFusion, PreparedAgreementGivesTheFrameOfAnUnpreparedEvaluation) {
  constexpr int kX = 96, kY = 96, kZ = 64, kAtlases = 4;
  const int n = kX * kY * kZ;
  kivImageDataT<short> target, images[kAtlases], labels[kAtlases];
  MakeGrid(&target, kX, kY, kZ);
  for (int a = 0; a < kAtlases; ++a) {
    MakeGrid(&images[a], kX, kY, kZ);
    MakeGrid(&labels[a], kX, kY, kZ);
    short* p = labels[a].GetImageData();
    // Slabs of labels 0, 2 and 5 on which each atlas differs at scattered voxels (2-2 ties too).
    for (int i = 0; i < n; ++i) {
      const short slab = static_cast<short>((i / (kX * kY * 8)) % 3 == 0 ? 0 : (i / (kX * kY * 8)) % 3 == 1 ? 2 : 5);
      const unsigned h = static_cast<unsigned>(i) * 2654435761u + a * 40503u;
      p[i] = static_cast<short>(10 * ((h >> 26) == 0 ? 7 + a % 2 : slab));
    }
  }
  struct Frame {
    int count = -1;
    std::vector<short> labels, result;
    std::vector<char> undecided;
    std::vector<int> slots;
  };
  // A prepared frame's mask may come empty: it takes over the agreement's.
  const auto frameOf = [&](kivMapsLabelFusion& f, float margin, Frame* out, bool emptyMask = false) {
    f.SetUndecidedMargin(margin);
    RankVariables v;
    ASSERT_TRUE(v.Init(f));
    kivImageDataT<bool> undecided;
    if (!emptyMask) MakeGrid(&undecided, kX, kY, kZ);
    out->count = f.PreComputeUndecidedPixels(&undecided);
    out->labels = v.labels;
    kivImageDataT<short> result;
    ASSERT_TRUE(f.GetResultLabelImage(&result));
    out->result = VoxelValues(result);
    out->undecided.assign(undecided.GetImageData(), undecided.GetImageData() + n);
    const Probe& probe = static_cast<const Probe&>(f);
    for (int u = 0; u < probe.m_storePosteriors.GetNumberOfSlots(); ++u)
      out->slots.push_back(probe.m_storePosteriors.Voxel(u));
  };
  const auto configure = [&](kivMapsLabelFusion& f, kivImageDataT<short>* atlasLabels) {
    f.SetTargetImage(&target);
    f.SetAtlasImages(kAtlases, images);
    f.SetAtlasLabels(kAtlases, atlasLabels);
    f.SetTieBreakSeed(5);
  };
  for (int threads : {1, 4}) {
    for (float margin : {0.f, 1.f}) {
      SCOPED_TRACE(testing::Message() << threads << " threads, margin " << margin);
      SetThreadCount(threads);
      kivImageDataT<short> unscaled[kAtlases];
      for (int a = 0; a < kAtlases; ++a) {
        unscaled[a].CopyFrom(&labels[a]);
        short* p = unscaled[a].GetImageData();
        for (int i = 0; i < n; ++i) p[i] = static_cast<short>(p[i] / 10);
      }
      Probe plain, prepared, original;
      configure(plain, labels);
      configure(prepared, unscaled);
      configure(original, labels);
      Frame expected, direct, cloned;
      frameOf(plain, margin, &expected);
      ASSERT_GT(expected.count, 0);
      const int disputed = prepared.PrepareAtlasAgreement(10);
      for (int a = 0; a < kAtlases; ++a) EXPECT_TRUE(VoxelValues(unscaled[a]) == VoxelValues(labels[a])) << a;
      prepared.SetAtlasLabelValues(expected.labels);
      frameOf(prepared, margin, &direct, threads == 1);
      ASSERT_EQ(original.PrepareAtlasAgreement(), disputed);
      kivMapsLabelFusion* copy = nullptr;
      original.CloneTo(&copy);
      std::unique_ptr<kivMapsLabelFusion> owner(copy);
      frameOf(*copy, margin, &cloned);
      SetThreadCount(0);
      if (margin == 0.f) {
        EXPECT_EQ(disputed, expected.count);
      }
      for (const Frame* f : {&direct, &cloned}) {
        EXPECT_EQ(f->count, expected.count);
        EXPECT_EQ(f->labels, expected.labels);
        EXPECT_TRUE(f->result == expected.result);
        EXPECT_TRUE(f->undecided == expected.undecided);
        EXPECT_TRUE(f->slots == expected.slots);
      }
    }
  }
  // Not with a decision mask: the evaluation works the frame out itself.
  kivImageDataT<bool> mask;
  MakeGrid(&mask, kX, kY, kZ);
  Probe masked;
  configure(masked, labels);
  masked.SetDecisionMask(&mask);
  EXPECT_EQ(masked.PrepareAtlasAgreement(), -1);
}

TEST(kivMapsLabelFusion, DisagreementMarksUndecidedVoxels) {
  // Voxel 1: 0/500/500 (majority 500, undecided); voxel 3: 0/0/500; others agree.
  kivImageDataT<short> target, images[3], labels[3];
  MakeGrid(&target, 4, 1, 1);
  // Rows are atlases and columns are voxels. Reading down the columns gives 0/0/0, 0/500/500,
  // 500/500/500 and 0/0/500.
  const short kVotes[3][4] = {{0, 0, 500, 0}, {0, 500, 500, 0}, {0, 500, 500, 500}};
  for (int a = 0; a < 3; ++a) {
    MakeGrid(&images[a], 4, 1, 1);
    MakeVoxels(&labels[a], 4, 1, 1, {kVotes[a][0], kVotes[a][1], kVotes[a][2], kVotes[a][3]});
  }
  Probe f;
  f.SetTargetImage(&target);
  f.SetAtlasImages(3, images);
  f.SetAtlasLabels(3, labels);
  RankVariables v;
  ASSERT_TRUE(v.Init(f));
  // The voted image already has an answer for the disputed voxels; marking them undecided does not
  // remove it, it only lets the later decision replace it.
  EXPECT_EQ(VoxelValues(f.m_imgResultLabel), (std::vector<short>{0, 500, 500, 0}));
  kivImageDataT<bool> undecided;
  MakeGrid(&undecided, 4, 1, 1);
  EXPECT_EQ(f.PreComputeUndecidedPixels(&undecided), 2);
  const bool expectedUndecided[4] = {false, true, false, true};
  // Disputed voxels 1 and 3 are 0 in both posterior images at this stage, because no weighted
  // votes have been entered for them yet. The agreed voxels already carry their 1.
  const double expected0[4] = {1, 0, 0, 0}, expected500[4] = {0, 0, 1, 0};
  kivImageDataT<double> posteriors[2];
  // The label output is optional; passing null asks for the images alone.
  ASSERT_TRUE(f.GetPosteriorImages(nullptr, posteriors));
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(undecided.GetImageData()[i], expectedUndecided[i]) << i;
    EXPECT_EQ(posteriors[0].GetImageData()[i], expected0[i]) << i;
    EXPECT_EQ(posteriors[1].GetImageData()[i], expected500[i]) << i;
  }
  // Only the undecided voxels are stored, in voxel order.
  ASSERT_EQ(f.m_storePosteriors.GetNumberOfSlots(), 2);
  // Voxel and Slot are inverse lookups: slot 0 holds voxel 1 and slot 1 holds voxel 3, so Slot(3)
  // gives 1. A voxel that was decided has no slot and yields -1.
  EXPECT_EQ(f.m_storePosteriors.Voxel(0), 1);
  EXPECT_EQ(f.m_storePosteriors.Voxel(1), 3);
  EXPECT_EQ(f.m_storePosteriors.Slot(3), 1);
  EXPECT_EQ(f.m_storePosteriors.Slot(2), -1);
}

// One disputed voxel in the middle of a 7 x 7 slice that all three atlases otherwise call 500: the
// margin adds the agreed voxels within its radius (a ball), never beyond the decision mask, and they
// keep their agreed label until the method decides them.
TEST(kivMapsLabelFusion, UndecidedMarginAddsAgreedVoxelsNearADisputedOne) {
  constexpr int kSize = 7;
  const int centre = 3 * kSize + 3;
  kivImageDataT<short> target, images[3], labels[3];
  MakeGrid(&target, kSize, kSize, 1);
  for (int a = 0; a < 3; ++a) {
    MakeGrid(&images[a], kSize, kSize, 1);
    MakeGrid(&labels[a], kSize, kSize, 1);
    Fill(&labels[a], 500);
  }
  labels[2].GetImageData()[centre] = 0;
  kivImageDataT<bool> maskOffRight, maskOffCentre;  // every voxel but the centre's right neighbour, or the centre
  MakeGrid(&maskOffRight, kSize, kSize, 1);
  MakeGrid(&maskOffCentre, kSize, kSize, 1);
  for (int i = 0; i < kSize * kSize; ++i) {
    maskOffRight.GetImageData()[i] = i != centre + 1;
    maskOffCentre.GetImageData()[i] = i != centre;
  }
  struct Case { const char* name; float margin; const kivImageDataT<bool>* mask; std::set<int> expected; };
  const std::set<int> cross = {centre, centre - 1, centre + 1, centre - kSize, centre + kSize};
  std::set<int> square;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) square.insert(centre + dy * kSize + dx);
  const Case kCases[] = {
      {"no margin", 0.f, nullptr, {centre}},
      {"below one voxel is none", 0.5f, nullptr, {centre}},
      {"one voxel: the four face neighbours", 1.f, nullptr, cross},
      {"1.5 voxels: the diagonal ones too", 1.5f, nullptr, square},
      {"not beyond the decision mask", 1.f, &maskOffRight,
       {centre, centre - 1, centre - kSize, centre + kSize}},
      {"from a disputed voxel outside the mask", 1.f, &maskOffCentre,
       {centre - 1, centre + 1, centre - kSize, centre + kSize}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Probe f;
    f.SetTargetImage(&target);
    f.SetAtlasImages(3, images);
    f.SetAtlasLabels(3, labels);
    f.SetDecisionMask(c.mask);
    f.SetUndecidedMargin(c.margin);
    RankVariables v;
    ASSERT_TRUE(v.Init(f));
    kivImageDataT<bool> undecided;
    MakeGrid(&undecided, kSize, kSize, 1);
    ASSERT_EQ(f.PreComputeUndecidedPixels(&undecided), static_cast<int>(c.expected.size()));
    std::set<int> found;
    for (int i = 0; i < kSize * kSize; ++i)
      if (undecided.GetImageData()[i]) found.insert(i);
    EXPECT_EQ(found, c.expected);
    for (int i : c.expected) EXPECT_EQ(f.m_imgResultLabel.GetImageData()[i], 500) << i;
    if (c.mask == &maskOffCentre) {
      EXPECT_EQ(f.m_imgResultLabel.GetImageData()[centre], 0);
    }
  }
}

TEST(kivMapsLabelFusion, DecisionNormalisesAndTakesLargestPosterior) {
  kivImageDataT<short> target, images[2], labels[2];
  MakeGrid(&target, 5, 1, 1);
  for (int a = 0; a < 2; ++a) {
    MakeGrid(&images[a], 5, 1, 1);
    MakeVoxels(&labels[a], 5, 1, 1, {0, 0, 500, 500, 0});
  }
  Probe f;
  f.SetTargetImage(&target);
  f.SetAtlasImages(2, images);
  f.SetAtlasLabels(2, labels);
  RankVariables v;
  ASSERT_TRUE(v.Init(f));
  // Votes per voxel for labels 0 and 500: clear winners, unnormalised, a tie, and no vote at all;
  // every voxel is taken as undecided.
  const bool all[5] = {true, true, true, true, true};
  // Building the store by hand stands in for the undecided-voxel step, which would store nothing
  // here because both atlases agree. With all five voxels in it, slot i is voxel i, and that is
  // what allows the rows to be filled by voxel index below.
  ASSERT_TRUE(f.m_storePosteriors.Build(all, 5, 2));
  const double votes[2][5] = {{0.2, 6.0, 1.0, 0.5, 0.0}, {0.8, 2.0, 3.0, 0.5, 0.0}};
  for (int l = 0; l < 2; ++l)
    for (int i = 0; i < 5; ++i) f.m_storePosteriors.Row(l)[i] = votes[l][i];
  kivVerbosityGuard quiet(0);
  ASSERT_TRUE(f.ComputePosteriorAndDecision(v.labels));
  const short* result = f.m_imgResultLabel.GetImageData();
  // Both atlases vote 0 at this voxel, so 500 can only come from the stored votes of 0.2 against
  // 0.8. The decision therefore overrides the first majority vote.
  EXPECT_EQ(result[0], 500);
  EXPECT_EQ(result[1], 0);
  EXPECT_EQ(result[2], 500);
  EXPECT_TRUE(result[3] == 0 || result[3] == 500);
  EXPECT_TRUE(result[4] == 0 || result[4] == 500);
  // The decision normalises the stored rows in place, dividing by the sum over labels: voxel 1 has
  // 6 and 2, which become 6/8 = 0.75 and 2/8 = 0.25.
  const double* p0 = f.m_storePosteriors.Row(0);
  const double* p1 = f.m_storePosteriors.Row(1);
  // Tolerance: the per-voxel sum is held in single precision.
  EXPECT_NEAR(p0[1], 0.75, 1e-7);
  EXPECT_NEAR(p1[1], 0.25, 1e-7);
  EXPECT_NEAR(p1[2], 0.75, 1e-7);
  EXPECT_NEAR(p0[3], 0.5, 1e-7);
  // A voxel without votes has a sum of 0. Its posteriors must stay 0 and not turn into NaN through
  // a division by that sum.
  EXPECT_EQ(p0[4], 0.0);
  EXPECT_EQ(p1[4], 0.0);
}

// Exact three-way ties among labels 0, 5 and 9 (label 7 below them) at 200 voxels: every later
// label flips its own coin, so each of the three wins somewhere (one coin shared by the labels of a
// voxel would never let the middle one win), label 7 nowhere, and one seed repeats every voxel.
TEST(kivMapsLabelFusion, ThreeWayTiesCanGoToEveryTiedLabel) {
  constexpr int kN = 200;
  kivImageDataT<short> target, images[4], labels[4];
  MakeGrid(&target, kN, 1, 1);
  const short values[4] = {0, 5, 7, 9};
  for (int a = 0; a < 4; ++a) {
    MakeGrid(&images[a], kN, 1, 1);
    MakeGrid(&labels[a], kN, 1, 1);
    Fill(&labels[a], values[a]);
  }
  auto decide = [&](std::uint64_t seed) {
    Probe f;
    f.SetTargetImage(&target);
    f.SetAtlasImages(4, images);
    f.SetAtlasLabels(4, labels);
    f.SetTieBreakSeed(seed);
    RankVariables v;
    EXPECT_TRUE(v.Init(f));
    EXPECT_EQ(v.labels, (std::vector<short>{0, 5, 7, 9}));
    std::unique_ptr<bool[]> undecided(new bool[kN]);
    for (int i = 0; i < kN; ++i) undecided[i] = true;
    EXPECT_TRUE(f.m_storePosteriors.Build(undecided.get(), kN, 4));
    const double votes[4] = {0.3, 0.3, 0.1, 0.3};
    for (int l = 0; l < 4; ++l)
      for (int i = 0; i < kN; ++i) f.m_storePosteriors.Row(l)[i] = votes[l];
    kivVerbosityGuard quiet(0);
    EXPECT_TRUE(f.ComputePosteriorAndDecision(v.labels));
    return VoxelValues(f.m_imgResultLabel);
  };
  const std::vector<short> first = decide(17);
  std::map<short, int> wins;
  for (short label : first) ++wins[label];
  EXPECT_EQ(0, wins.count(7));
  for (short label : {0, 5, 9}) EXPECT_GT(wins[label], 0) << "label " << label;
  EXPECT_EQ(first, decide(17));
}

TEST(kivMapsLabelFusion, CloneToCopiesSettingsPointersAndResults) {
  kivImageDataT<short> target, images[2], labels[2];
  MakeGrid(&target, 3, 1, 1);
  for (int a = 0; a < 2; ++a) {
    MakeGrid(&images[a], 3, 1, 1);
    MakeVoxels(&labels[a], 3, 1, 1, {0, 3, 7});
  }
  Probe f;
  f.SetTargetImage(&target);
  f.SetAtlasImages(2, images);
  f.SetAtlasLabels(2, labels);
  // Global and local settings get different values, and none keeps its default, so a member that
  // is skipped or copied from its counterpart fails a check below.
  f.SetDilateRadius(true, 2.0f);
  f.SetDilateRadius(false, 4.0f);
  f.SetSigmaLabelProb(1.5f);
  f.SetRankSelectMode(true, 4);
  f.SetRankSelectMode(false, 2);
  f.SetRankWeightScale(true, 2.0f);
  f.SetRankWeightScale(false, 6.0f);
  f.SetSamplingSpacing(2.0f, 3.0f, 4.0f, 5.0f);
  f.SetSubstructureRanking(false);
  f.m_bNoMultiLevelRanking = true;
  f.m_fAtlasSelectRatio = 0.4f;
  RankVariables v;
  ASSERT_TRUE(v.Init(f));
  kivImageDataT<bool> undecided;
  MakeGrid(&undecided, 3, 1, 1);
  // The count is not needed here, but the call is: it builds the voxel store that the decision and
  // the posterior getter use.
  f.PreComputeUndecidedPixels(&undecided);
  kivVerbosityGuard quiet(0);
  ASSERT_TRUE(f.ComputePosteriorAndDecision(v.labels));

  // Into a fresh object, and over one that holds other results of its own.
  kivMapsLabelFusion* fresh = nullptr;
  // Starting from null makes the override allocate the object. The caller owns it, hence the
  // delete further down.
  ASSERT_EQ(f.CloneTo(&fresh), fresh);
  Probe stale;
  {
    // These images go out of scope at the end of the block while the object still holds their
    // addresses. The clone has to replace those pointers without reading through them.
    kivImageDataT<short> otherLabels[2], otherTarget;
    MakeGrid(&otherTarget, 2, 1, 1);
    MakeVoxels(&otherLabels[0], 2, 1, 1, {1, 2});
    MakeVoxels(&otherLabels[1], 2, 1, 1, {1, 2});
    stale.SetTargetImage(&otherTarget);
    stale.SetAtlasImages(2, otherLabels);
    stale.SetAtlasLabels(2, otherLabels);
    RankVariables w;
    ASSERT_TRUE(w.Init(stale));
  }
  kivMapsLabelFusion* staleTarget = &stale;
  ASSERT_EQ(f.CloneTo(&staleTarget), &stale);

  // Confirms that the new clone really is a Probe, which the static_cast in the loop below relies
  // on.
  ASSERT_NE(dynamic_cast<Probe*>(fresh), nullptr);
  for (kivMapsLabelFusion* clone : {fresh, static_cast<kivMapsLabelFusion*>(&stale)}) {
    Probe* c = static_cast<Probe*>(clone);
    EXPECT_EQ(c->m_nAtlas, 2);
    EXPECT_EQ(c->m_fDilateGlobal, 2.0f);
    EXPECT_EQ(c->m_fDilateLocal, 4.0f);
    EXPECT_EQ(c->m_fSigmaLabelProb, 1.5f);
    EXPECT_EQ(c->m_iRankSelectGlobal, 4);
    EXPECT_EQ(c->m_iRankSelectLocal, 2);
    EXPECT_EQ(c->m_fRankScaleGlobal, 2.0f);
    EXPECT_EQ(c->m_fRankScaleLocal, 6.0f);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c->m_fSamplingSpacing[i], 2.0f + i);
    // Input images are shared by address, not copied, so target, images and labels must outlive
    // the clones. Results, in contrast, are read back through each clone's own getters.
    EXPECT_EQ(c->m_pTargetImage, &target);
    EXPECT_EQ(c->m_pAtlasImages, images);
    EXPECT_EQ(c->m_pAtlasLabels, labels);
    EXPECT_FALSE(c->m_bSubstructureRanking);
    EXPECT_TRUE(c->m_bNoMultiLevelRanking);
    EXPECT_EQ(c->m_fAtlasSelectRatio, 0.4f);
    ASSERT_EQ(c->GetNumberOfLabels(), 3);
    short outLabels[3];
    kivImageDataT<double> posteriors[3];
    ASSERT_TRUE(c->GetPosteriorImages(outLabels, posteriors));
    EXPECT_EQ(outLabels[1], 3);
    // The seed is part of the copied state, so the clone does not start from a different one when
    // it has ties to break.
    EXPECT_EQ(c->GetTieBreakSeed(), f.GetTieBreakSeed());
    // Label 3 has index 1 and is the agreed label of voxel 1, so its posterior there is 1.
    EXPECT_EQ(posteriors[1].GetImageData()[1], 1.0);
    kivImageDataT<short> result;
    ASSERT_TRUE(c->GetResultLabelImage(&result));
    EXPECT_EQ(VoxelValues(result), (std::vector<short>{0, 3, 7}));
  }
  delete fresh;

  // A source without results leaves none behind in the destination.
  Probe unevaluated;
  // Cloning must also clear: the destination still holds three labels, results and input pointers
  // from the clone before, and keeping them would present old results as those of the new source.
  ASSERT_EQ(unevaluated.CloneTo(&staleTarget), &stale);
  EXPECT_EQ(stale.GetNumberOfLabels(), 0);
  kivImageDataT<short> result;
  EXPECT_FALSE(stale.GetResultLabelImage(&result));
  EXPECT_FALSE(stale.GetPosteriorImages(nullptr, nullptr));
  EXPECT_EQ(stale.m_pTargetImage, nullptr);
}

namespace {

// Ranking fixtures: 20^3 at 1 mm, label 1 block with a label 2 block inside, kept well away from
// the grid's edges so that no band reaches a row end. Intensities are textured so that the metric
// reacts to every voxel a mask adds or drops.
constexpr int kN = 20;

// The boxes include both ends, and label 2 is painted last so that it replaces the core of label
// 1. The shift moves both along x only: with shift 2, label 1 covers x 8 to 15 and label 2 covers
// x 10 to 13.
void MakeRankingLabels(kivImageDataT<short>* labels, int shift) {
  MakeGrid(labels, kN, kN, kN);
  FillBox(labels, 6 + shift, 13 + shift, 6, 13, 6, 13, 1);
  FillBox(labels, 8 + shift, 11 + shift, 8, 11, 8, 11, 2);
}

// The texture adds 0 to 36, so labels 0, 1 and 2 give the separate ranges 0 to 36, 100 to 136 and
// 200 to 236. The same labels and seed reproduce the same image exactly.
void MakeTexturedImage(kivImageDataT<short>* image, const kivImageDataT<short>& labels, int seed) {
  MakeGrid(image, kN, kN, kN);
  for (int i = 0; i < kN * kN * kN; ++i)
    image->GetImageData()[i] = static_cast<short>(labels.GetImageData()[i] * 100 + (i * seed) % 37);
}

// Reference band mask: marked voxels (off the outer layer, a 6-neighbour differs; `isLabel` says
// which voxels count), plus every voxel within radius of a marked voxel that touches an unmarked one.
template <typename IsLabel>
void NaiveBand(const kivImageDataT<short>& labels, IsLabel isLabel, float radius,
               kivImageDataT<short>* mask) {
  int nx, ny, nz, nt;
  labels.GetImageSize(nx, ny, nz, nt);
  MakeGrid(mask, nx, ny, nz);
  // Marks are kept apart from the output mask. If dilated voxels were written into the same array,
  // they would become seeds themselves and the band would keep growing.
  std::vector<char> marked(nx * ny * nz, 0);
  auto at = [&](int x, int y, int z) { return labels.GetPixelGreyscale(x, y, z); };
  auto index = [&](int x, int y, int z) { return (z * ny + y) * nx + x; };
  // Skipping the outer layer keeps the six neighbour reads inside the grid, here and in the seed
  // test further down.
  for (int z = 1; z < nz - 1; ++z)
    for (int y = 1; y < ny - 1; ++y)
      for (int x = 1; x < nx - 1; ++x) {
        const short c = at(x, y, z);
        const bool differs = at(x + 1, y, z) != c || at(x - 1, y, z) != c || at(x, y + 1, z) != c ||
                             at(x, y - 1, z) != c || at(x, y, z + 1) != c || at(x, y, z - 1) != c;
        // The difference test looks at raw label values, so where labels 1 and 2 meet, both sides
        // are marked if both count. Where label 1 meets a background that does not count, only the
        // label 1 side is.
        marked[index(x, y, z)] = isLabel(c) && differs;
      }
  const int r = static_cast<int>(radius);
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        if (!marked[index(x, y, z)]) continue;
        // Marked voxels enter the mask whether or not they are seeds, so a radius below 1 still
        // gives the bare boundary.
        mask->GetImageData()[index(x, y, z)] = 1;
        const bool seed = !marked[index(x + 1, y, z)] || !marked[index(x - 1, y, z)] ||
                          !marked[index(x, y + 1, z)] || !marked[index(x, y - 1, z)] ||
                          !marked[index(x, y, z + 1)] || !marked[index(x, y, z - 1)];
        if (!seed || radius < 1.0f) continue;
        // The writes have no range check, so marked voxels must lie at least the radius away from
        // the grid's edge. The tightest case is label 1 on the 2 mm grid: it starts at voxel 3 and
        // has radius 3, which just reaches voxel 0.
        for (int dz = -r; dz <= r; ++dz)
          for (int dy = -r; dy <= r; ++dy)
            for (int dx = -r; dx <= r; ++dx)
              if (static_cast<float>(dx * dx + dy * dy + dz * dz) <= radius * radius)
                mask->GetImageData()[index(x + dx, y + dy, z + dz)] = 1;
      }
}

// Nearest-voxel 2 mm copy of a 1 mm label image: voxel j sits on the 1 mm voxel 2j.
void NaiveCoarse(const kivImageDataT<short>& labels, kivImageDataT<short>* coarse) {
  // Integer arithmetic gives 20 / 2 + 1 = 11, the same as rounding 19 / 2 + 1 = 10.5 up.
  const int m = (kN - 1 + 1) / 2 + 1;  // ceil((kN - 1) / 2 + 1)
  MakeGrid(coarse, m, m, m, 2.0f);
  for (int z = 0; z < m; ++z)
    for (int y = 0; y < m; ++y)
      for (int x = 0; x < m; ++x) {
        // Only the last coarse voxel needs this: voxel 10 would read fine voxel 20, one past the
        // end, and gets 19 instead.
        auto clampIndex = [](int v) { return v < kN ? v : kN - 1; };
        coarse->GetImageData()[(z * m + y) * m + x] =
            labels.GetPixelGreyscale(clampIndex(2 * x), clampIndex(2 * y), clampIndex(2 * z));
      }
}

// Back onto the 1 mm grid: voxel x reads coarse voxel Round(x / 2).
void NaiveFine(const kivImageDataT<short>& coarse, kivImageDataT<short>* fine) {
  int m, my, mz, mt;
  coarse.GetImageSize(m, my, mz, mt);
  MakeGrid(fine, kN, kN, kN);
  // For these non-negative indices (x + 1) / 2 in integers rounds halves up: x = 4 reads coarse
  // voxel 2, x = 5 reads 3, and x = 19 reads 10, the last one.
  for (int z = 0; z < kN; ++z)
    for (int y = 0; y < kN; ++y)
      for (int x = 0; x < kN; ++x)
        fine->GetImageData()[(z * kN + y) * kN + x] =
            coarse.GetPixelGreyscale((x + 1) / 2, (y + 1) / 2, (z + 1) / 2);
}

// Runs the metric directly on a given mask. The similarity under test must agree with it, which
// ties the comparison to the mask and not to the metric's own formula.
float MetricValue(int type, const kivImageDataT<short>& a, const kivImageDataT<short>& b,
                  const kivImageDataT<short>& mask) {
  kivMetricMI metric;
  metric.m_iMIType = type;
  return metric.GetMIValueFromImages(&a, &b, &mask);
}

}  // namespace

TEST(kivMapsLabelFusion, RankSimilarityCountsTheBandMask) {
  kivImageDataT<short> labels, target, atlas;
  MakeRankingLabels(&labels, 0);
  MakeTexturedImage(&target, labels, 7);
  MakeTexturedImage(&atlas, labels, 11);
  kivImageDataT<short> coarse;
  NaiveCoarse(labels, &coarse);

  struct Case {
    const char* name;
    bool local;
    short label;
    float dilate;    // mm
    float sampling;  // mm on x, y, z; exactly 1 builds per-structure masks at 2 mm
    int type;
  };
  // Only the local cases with a sampling of exactly 1 take the 2 mm route. The values 2 and 1.5
  // serve to keep the mask on the image's own grid.
  const Case kCases[] = {
      {"global, boundary voxels only", false, 0, 0.5f, 1.0f, 2},
      {"global, 3 mm band", false, 0, 3.0f, 1.0f, 1},
      {"local label 2, full resolution", true, 2, 3.0f, 2.0f, 2},
      {"local background label, full resolution", true, 0, 2.0f, 1.5f, 4},
      {"local label 1 at 2 mm", true, 1, 6.0f, 1.0f, 2},
      {"local label 2 at 2 mm", true, 2, 4.0f, 1.0f, 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kivImageDataT<short> expectedMask;
    // The global band surrounds every label other than 0 and ignores the label argument; the local
    // band follows a single label, which may be the background itself.
    if (!c.local) {
      NaiveBand(labels, [](short v) { return v != 0; }, c.dilate, &expectedMask);
    } else if (c.sampling != 1.0f) {
      NaiveBand(labels, [&](short v) { return v == c.label; }, c.dilate, &expectedMask);
    } else {
      kivImageDataT<short> coarseMask;
      // The radius counts voxels, so it is halved on the 2 mm grid: 6 mm becomes 3 coarse voxels.
      NaiveBand(coarse, [&](short v) { return v == c.label; }, 0.5f * c.dilate, &coarseMask);
      NaiveFine(coarseMask, &expectedMask);
    }
    Probe f;
    (c.local ? f.m_fDilateLocal : f.m_fDilateGlobal) = c.dilate;
    f.SetSamplingSpacing(c.sampling, c.sampling, c.sampling, 1.0f);
    kivMetricMI metric;
    metric.m_iMIType = c.type;
    // The global cases compare the target with the label image, the local ones with the atlas
    // intensities. The label image also defines the band in both.
    const kivImageDataT<short>& second = c.local ? atlas : labels;
    const float value = f.ComputeRankSimilarity(&metric, &target, &second, &labels, c.local, c.label);
    EXPECT_FLOAT_EQ(value, MetricValue(c.type, target, second, expectedMask));
    // Guards against a hollow pass: an empty mask on both sides would make the two values agree at
    // 0.
    EXPECT_NE(value, 0.0f);
  }
}

// The ranking works each band out in the box of its boundary voxels; it must give the bits of the
// whole-grid band. The grid holds two similarity chunks, and the structures straddle their border.
TEST(kivMapsLabelFusion, BoxedRankSimilarityEqualsTheWholeGridOne) {
  const int nx = 80, ny = 64, nz = 64;
  kivImageDataT<short> labels, target, atlas;
  MakeGrid(&labels, nx, ny, nz);
  MakeGrid(&target, nx, ny, nz);
  MakeGrid(&atlas, nx, ny, nz);
  FillBox(&labels, 10, 30, 8, 40, 36, 58, 3);
  FillBox(&labels, 44, 56, 34, 46, 46, 56, 7);
  FillBox(&labels, 40, 60, 6, 24, 0, 14, 5);   // from the first slice
  FillBox(&labels, 60, 70, 40, 56, 50, 63, 9);  // to the last slice
  for (int i = 0; i < nx * ny * nz; ++i) {
    const short l = labels.GetImageData()[i];
    target.GetImageData()[i] = static_cast<short>(l * 20 + (i * 7919LL) % 97);
    atlas.GetImageData()[i] = static_cast<short>(l * 15 + (i * 104729LL) % 89);
  }
  kivVerbosityGuard quiet(0);
  Probe f;
  f.m_fDilateLocal = 2.5f;
  f.m_fDilateGlobal = 3.0f;
  f.SetSamplingSpacing(2.0f, 2.0f, 2.0f, 1.0f);  // full-resolution masks
  struct Case {
    const char* name;
    bool global;
    short label;
    int lo[3], hi[3];  // a box holding every boundary voxel of the band
    bool boxed;
  };
  // The box plus the band's reach (radius + 1 voxels) must stay off the grid's outer layer in x
  // and y; in z the crop is cut at the grid's first and last slice.
  const Case kCases[] = {
      {"block", false, 3, {10, 8, 36}, {30, 40, 58}, true},
      {"block, wider box", false, 3, {8, 6, 35}, {33, 42, 59}, true},
      {"second block", false, 7, {44, 34, 46}, {56, 46, 56}, true},
      {"block from the first slice", false, 5, {40, 6, 1}, {60, 24, 14}, true},
      {"block to the last slice", false, 9, {60, 40, 50}, {70, 56, 62}, true},
      {"background around every block, rows of two words", false, 0, {9, 5, 0}, {71, 57, 63}, true},
      {"global band of every block", true, 0, {10, 6, 1}, {70, 56, 62}, true},
      {"reach meets the low x edge", false, 3, {2, 8, 36}, {30, 40, 58}, false},
      {"reach meets the high y edge", false, 3, {10, 8, 36}, {30, 60, 58}, false},
      {"reach meets the high z edge", false, 3, {10, 8, 36}, {30, 40, 60}, true},
      {"empty box", false, 3, {10, 8, 36}, {9, 40, 58}, false},
  };
  for (int type : {1, 2, 4}) {
    kivMetricMI metric;
    metric.m_iMIType = type;
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << c.name << ", similarity " << type);
      const kivImageDataT<short>& second = c.global ? labels : atlas;
      short range[4];
      ASSERT_TRUE(kivMetricMIBase::ComputeGreyRanges(&target, &second, range));
      kivImageDataT<short> cropLabel, cropBand;
      float boxed = -1.0f;
      const float radius = c.global ? f.m_fDilateGlobal : f.m_fDilateLocal;
      ASSERT_EQ(f.ComputeBoxedRankSimilarity(&metric, &target, &second, &labels, c.lo, c.hi, radius, c.label,
                                             c.global, range, &cropLabel, &cropBand, &boxed),
                c.boxed);
      // The ranking's own path: the band as bits.
      kivBandMask band;
      ASSERT_EQ(band.Build(&labels, c.lo, c.hi, radius, c.label, c.global), c.boxed);
      if (!c.boxed) {
        EXPECT_EQ(boxed, -1.0f);
        continue;
      }
      EXPECT_EQ(boxed, f.ComputeRankSimilarity(&metric, &target, &second, &labels, !c.global, c.label));
      EXPECT_EQ(metric.GetMIValueInBoxBits(&target, &second, band.Bits(), band.RowWords(), band.First(), band.Size(),
                                           range),
                boxed);
      EXPECT_NE(boxed, 0.0f);
    }
  }
}

TEST(kivMapsLabelFusion, RankSimilarityOfSingleValuedLabelsIsZero) {
  kivImageDataT<short> labels, target;
  MakeGrid(&labels, 6, 6, 6);
  Fill(&labels, 3);
  MakeGrid(&target, 6, 6, 6);
  // The target varies on purpose, so the zeros below come from the labels: with one value
  // everywhere no neighbour differs, no boundary is marked and the band is empty. That holds for
  // label 3 too, although it fills the volume.
  for (int i = 0; i < 216; ++i) target.GetImageData()[i] = static_cast<short>(i % 17);
  kivVerbosityGuard quiet(0);
  Probe f;
  kivMetricMI metric;
  EXPECT_EQ(f.ComputeRankSimilarity(&metric, &target, &labels, &labels, false, 0), 0.0f);
  EXPECT_EQ(f.ComputeRankSimilarity(&metric, &target, &labels, &labels, true, 3), 0.0f);
}

namespace {

// Two-atlas ranking set-up: atlas 0 matches the target, atlas 1 is shifted by `shift` voxels.
struct RankingSetup {
  kivImageDataT<short> target, images[2], labels[2];
  // Preset to -1, which neither the rank transform nor the default weight of 1 can give, so an
  // entry that was never written stands out.
  std::vector<float> weights = std::vector<float>(2, -1.0f);
  std::vector<std::vector<float>> labelWeights;
  // Row pointers into labelWeights, in the pointer-to-pointer form the ranking expects. They are
  // taken after the rows have their final size; resizing labelWeights later would leave them
  // dangling.
  std::vector<float*> rows;
  explicit RankingSetup(int shift, int nLabels) {
    MakeRankingLabels(&labels[0], 0);
    MakeRankingLabels(&labels[1], shift);
    MakeTexturedImage(&target, labels[0], 7);
    // Atlas images use the target's seed, so atlas 0 equals the target voxel for voxel. With shift
    // 0 atlas 1 does as well, which produces the equal similarities used below.
    for (int a = 0; a < 2; ++a) MakeTexturedImage(&images[a], labels[a], 7);
    labelWeights.assign(nLabels, std::vector<float>(2, -1.0f));
    for (auto& row : labelWeights) rows.push_back(row.data());
  }
};

class LabelledProbe : public Probe {
 public:
  // Puts in place the label list that an initialisation would otherwise build, so the ranking can
  // be called without running the steps before it.
  explicit LabelledProbe(const std::vector<short>& labels) {
    m_nLabels = static_cast<int>(labels.size());
    m_pLabels = new short[m_nLabels];
    for (int l = 0; l < m_nLabels; ++l) m_pLabels[l] = labels[l];
  }
};

}  // namespace

TEST(kivMapsLabelFusion, AtlasRanksFollowTheGaussianRankTransform) {
  // The transform is exp(-t * t / 2) with t = (similarity - best) * scale / (best - worst). With
  // the default scale of 3 the worst atlas has t = -3 and gets exp(-4.5), about 0.011, while the
  // best has t = 0 and gets exactly 1. With two atlases no other values can occur.
  const float kWorst = static_cast<float>(std::exp(-4.5));
  {
    SCOPED_TRACE("better atlas 1, the other exp(-4.5), per structure too");
    RankingSetup s(2, 3);
    LabelledProbe f({0, 1, 2});
    testing::internal::CaptureStdout();
    {
      kivVerbosityGuard verbose(1);
      ASSERT_TRUE(f.ComputeAtlasRanks(2, s.images, s.labels, &s.target, s.weights.data(), true, 3,
                                      f.m_pLabels, s.rows.data()));
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "success: \t\t computing ranking for atlas 0 1 \n");
    EXPECT_EQ(s.weights[0], 1.0f);
    EXPECT_FLOAT_EQ(s.weights[1], kWorst);
    for (int l = 0; l < 3; ++l) {
      EXPECT_EQ(s.labelWeights[l][0], 1.0f) << l;
      EXPECT_FLOAT_EQ(s.labelWeights[l][1], kWorst) << l;
    }
  }
  {
    SCOPED_TRACE("two labels leave the structure weights at 1");
    // With just two labels the structures are not ranked separately. Their weights must still be
    // written, as 1 in place of the preset -1, while the global ranking goes on as usual.
    RankingSetup s(2, 2);
    LabelledProbe f({0, 1});
    kivVerbosityGuard quiet(0);
    ASSERT_TRUE(f.ComputeAtlasRanks(2, s.images, s.labels, &s.target, s.weights.data(), true, 2,
                                    f.m_pLabels, s.rows.data()));
    EXPECT_EQ(s.weights[0], 1.0f);
    EXPECT_FLOAT_EQ(s.weights[1], kWorst);
    for (int l = 0; l < 2; ++l)
      for (int a = 0; a < 2; ++a) EXPECT_EQ(s.labelWeights[l][a], 1.0f);
  }
  {
    SCOPED_TRACE("equal similarities stay raw");
    // Identical atlases make best minus worst zero, so the transform would divide by zero; the
    // similarities are handed through unchanged instead.
    RankingSetup s(0, 3);
    LabelledProbe f({0, 1, 2});
    kivVerbosityGuard quiet(0);
    ASSERT_TRUE(f.ComputeAtlasRanks(2, s.images, s.labels, &s.target, s.weights.data(), true, 3,
                                    f.m_pLabels, s.rows.data()));
    kivMetricMI metric;
    // Recomputes the expected value on the label image, because the default global mode ranks
    // atlases by their labels and not by their intensities.
    const float raw = f.ComputeRankSimilarity(&metric, &s.target, &s.labels[0], &s.labels[0], false, 0);
    // Without this check, a weight of 1 from the transform could not be told from an untransformed
    // similarity.
    EXPECT_NE(raw, 1.0f);
    EXPECT_EQ(s.weights[0], raw);
    EXPECT_EQ(s.weights[1], raw);
    for (int l = 0; l < 3; ++l) EXPECT_EQ(s.labelWeights[l][0], s.labelWeights[l][1]) << l;
  }
}

TEST(kivMapsLabelFusion, RankingSwitchedOffGivesOnesWithoutTouchingImages) {
  LabelledProbe f({0, 1, 2});
  f.m_bNoMultiLevelRanking = true;
  // Starting from 0.25 shows that the ones are really written and that the weights are not merely
  // left alone.
  std::vector<float> weights(4, 0.25f);
  std::vector<std::vector<float>> labelWeights(3, std::vector<float>(4, 0.25f));
  std::vector<float*> rows;
  for (auto& row : labelWeights) rows.push_back(row.data());
  testing::internal::CaptureStdout();
  {
    kivVerbosityGuard verbose(1);
    // No images at all: a metric evaluation would have to read them.
    ASSERT_TRUE(f.ComputeAtlasRanks(4, nullptr, nullptr, nullptr, weights.data(), true, 3,
                                    f.m_pLabels, rows.data()));
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "success: \t\t turn off multi-level ranking\n");
  EXPECT_EQ(weights, std::vector<float>(4, 1.0f));
  for (const auto& row : labelWeights) EXPECT_EQ(row, std::vector<float>(4, 1.0f));
}

TEST(kivMapsLabelFusion, CoarseStructureMaskMatchesGeneralResampling) {
  // 0.8 mm voxels off the world origin map back from 2 mm with a non-integer ratio; a rotated
  // grid takes the general path. Reference: the 2 mm steps done with the image models.
  struct Case {
    const char* name;
    float qb, qx, qy, qz;
  };
  const Case kCases[] = {{"offset origin", 0.0f, 3.3f, -1.7f, 0.45f}, {"rotated", 0.2f, 1.0f, 2.0f, -3.0f}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kivImageInfo orientation;
    orientation.m_fQuaternion[1] = c.qb;
    orientation.m_fQuaternion[4] = c.qx;
    orientation.m_fQuaternion[5] = c.qy;
    orientation.m_fQuaternion[6] = c.qz;
    orientation.UpdateOrientation(-2);
    const int size[4] = {kN, kN, kN, 1};
    const float spacing[4] = {0.8f, 0.8f, 0.8f, 1.0f};
    kivImageDataT<short> labels, target, atlas;
    labels.NewImage(3, size, spacing, &orientation);
    FillBox(&labels, 5, 13, 6, 14, 5, 12, 1);
    FillBox(&labels, 8, 11, 8, 12, 7, 10, 2);
    target.NewImage(labels.GetInfo());
    atlas.NewImage(labels.GetInfo());
    for (int i = 0; i < kN * kN * kN; ++i) {
      target.GetImageData()[i] = static_cast<short>(labels.GetImageData()[i] * 100 + (i * 7) % 37);
      atlas.GetImageData()[i] = static_cast<short>(labels.GetImageData()[i] * 90 + (i * 11) % 37);
    }
    for (short label : {short(1), short(2)}) {
      SCOPED_TRACE(label);
      kivImageDataT<short> coarse, mask;
      // Works on a copy because the resampling below replaces the image it is given, and the
      // original labels are needed again for the next label and for the call under test.
      coarse.CopyFrom(&labels);
      kivImageModelingBaseT<short, float> nearest;
      nearest.SetImage(&coarse);
      const float coarseSpacing[4] = {2.0f, 2.0f, 2.0f, 1.0f};
      ASSERT_TRUE(nearest.ResampleToSpacing(coarseSpacing));
      // Reduces the coarse image to the one structure before its boundary is marked, so borders
      // between other labels add nothing to the band.
      ReplaceLabelBinary(&coarse, label, 1000, 0);
      mask.NewImage(coarse.GetInfo());
      MarkLabelBoundary(&coarse, &mask, 1, 0, 0);
      // The radius is taken in voxels of the original 0.8 mm grid and then halved: 5 / 0.8 = 6.25,
      // giving 3.125. Dividing 5 mm by the coarse 2 mm spacing would give 2.5 and a different
      // mask. The 5 is the default local dilation, which the probe below leaves unchanged.
      DilateLabelImage(&mask, 0.5f * 5.0f / 0.8f, 0);
      nearest.SetImage(&mask);
      // Brings the mask back onto the target's grid, since the metric reads target, atlas and mask
      // voxel by voxel.
      ASSERT_TRUE(nearest.ResampleIntoGeometry(target.GetInfo()));

      Probe f;
      kivMetricMI metric;
      const float value = f.ComputeRankSimilarity(&metric, &target, &atlas, &labels, true, label);
      // The reference asks for type 2 explicitly while the metric above keeps its default, so this
      // comparison also depends on that default being 2.
      EXPECT_FLOAT_EQ(value, MetricValue(2, target, atlas, mask));
      EXPECT_NE(value, 0.0f);
    }
  }
}

TEST(kivMapsLabelFusion, AtlasRanksScoreEveryStructureInItsOwnBand) {
  // Label values 0, 300, 500 differ from their indices, and three atlases with different shifts
  // and textures give distinct similarities, so a band built around a label index, a structure's
  // similarity stored under another label, or an atlas's under another atlas all show. Reference:
  // the similarities of each atlas and label value, then the Gaussian rank transform by hand.
  struct Case {
    const char* name;
    float spacing;  // mm, of the fixture and of the ranking grid
    int rankSelectLocal;
  };
  const Case kCases[] = {{"1 mm: structure bands built at 2 mm", 1.0f, 1},
                         {"2 mm: structure bands on the grid itself", 2.0f, 1},
                         {"structures compared on the label images", 2.0f, 2}};
  const std::vector<short> kLabels = {0, 300, 500};
  constexpr int kAtlas = 3;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kivImageDataT<short> truth, target, images[kAtlas], labels[kAtlas];
    // The second parameter changes the shape along y: it lengthens label 300 at its upper end and
    // label 500 at its lower end. Together with the shift along x it gives each atlas its own
    // degree of mismatch.
    auto makeLabels = [&](kivImageDataT<short>* image, int shift, int grow) {
      MakeGrid(image, kN, kN, kN, c.spacing);
      FillBox(image, 5 + shift, 14 + shift, 5, 14 + grow, 5, 13, 300);
      FillBox(image, 8 + shift, 11 + shift, 8 - grow, 11, 7, 11, 500);
    };
    // Intensities: a third of the label value plus a texture of its own per image.
    auto makeImage = [&](kivImageDataT<short>* image, const kivImageDataT<short>& from, int seed) {
      image->NewImage(from.GetInfo());
      // Integer division maps 0, 300 and 500 to 0, 100 and 166. With a texture of 0 to 36 on top,
      // the three intensity ranges do not overlap.
      for (int i = 0; i < kN * kN * kN; ++i)
        image->GetImageData()[i] = static_cast<short>(from.GetImageData()[i] / 3 + (i * seed) % 37);
    };
    makeLabels(&truth, 0, 0);
    makeImage(&target, truth, 3);
    // Atlas 0 is only shifted, atlas 1 only grown and atlas 2 both, so no two atlases match the
    // target equally well.
    const int shifts[kAtlas] = {1, 0, 2}, grows[kAtlas] = {0, 1, 1}, seeds[kAtlas] = {5, 7, 11};
    for (int a = 0; a < kAtlas; ++a) {
      makeLabels(&labels[a], shifts[a], grows[a]);
      makeImage(&images[a], labels[a], seeds[a]);
    }
    LabelledProbe f(kLabels);
    // Ranking grid and fixture share their spacing, so this value also picks the route: 1 builds
    // structure bands at 2 mm, 2 builds them on the grid itself.
    f.SetSamplingSpacing(c.spacing, c.spacing, c.spacing, 1.0f);
    f.SetRankSelectMode(false, c.rankSelectLocal);
    std::vector<float> weights(kAtlas, -1.0f);
    std::vector<std::vector<float>> labelWeights(kLabels.size(), std::vector<float>(kAtlas, -1.0f));
    std::vector<float*> rows;
    for (auto& row : labelWeights) rows.push_back(row.data());
    kivVerbosityGuard quiet(0);
    ASSERT_TRUE(f.ComputeAtlasRanks(kAtlas, images, labels, &target, weights.data(), true,
                                    static_cast<int>(kLabels.size()), f.m_pLabels, rows.data()));

    auto expectRanks = [](const std::vector<double>& raw, const std::vector<float>& got) {
      const double hi = *std::max_element(raw.begin(), raw.end());
      const double lo = *std::min_element(raw.begin(), raw.end());
      // Failing here leaves only the lambda. It guards the division below and keeps the ranks from
      // being decided by rounding noise.
      ASSERT_GT(hi - lo, 1e-4);  // the fixture must separate the atlases
      for (int a = 0; a < kAtlas; ++a) {
        // The best atlas gets t = 0 and weight 1, the worst t = -3 and about 0.011; one halfway
        // between has t = -1.5 and about 0.325. The middle atlas is what tests the shape of the
        // curve.
        const double t = (raw[a] - hi) * 3.0 / (hi - lo);
        EXPECT_NEAR(got[a], std::exp(-0.5 * t * t), 2e-4) << "atlas " << a;
      }
    };
    std::vector<double> global(kAtlas);
    for (int a = 0; a < kAtlas; ++a) {
      kivMetricMI metric;
      // The global mode keeps its default in all three cases, so the label images are compared
      // here even when the structures use intensities.
      global[a] = f.ComputeRankSimilarity(&metric, &target, &labels[a], &labels[a], false, 0);
    }
    expectRanks(global, weights);
    for (size_t l = 0; l < kLabels.size(); ++l) {
      SCOPED_TRACE(kLabels[l]);
      std::vector<double> raw(kAtlas);
      for (int a = 0; a < kAtlas; ++a) {
        kivMetricMI metric;
        // Local mode 1 compares atlas intensities with the target, mode 2 compares the atlas label
        // images. The band is drawn from the label image in both modes.
        const kivImageDataT<short>* compared = c.rankSelectLocal == 1 ? &images[a] : &labels[a];
        // The label value is passed, not its index: 300 and not 1. The result is then checked
        // against row l, which ties the order of the weight rows to the order of the label list.
        raw[a] = f.ComputeRankSimilarity(&metric, &target, compared, &labels[a], true, kLabels[l]);
      }
      expectRanks(raw, labelWeights[l]);
    }
  }
}

TEST(kivMapsLabelFusion, AtlasRanksEqualOnOneAndManyThreads) {
  // On many threads the bands of all atlases are ranked side by side, each boxed; a band that meets
  // the grid's outer layer in x (label 500 at x = 0, and so the global band) is worked out
  // afterwards on the whole grid. Every weight must carry the bits of the one-thread ranking, which
  // ranks atlas after atlas, also with more threads than atlases.
  constexpr int kN = 20, kAtlas = 5;
  const std::vector<short> kLabels = {0, 300, 500, 700};
  struct Case {
    const char* name;
    int rankSelectLocal;
    int threads;
  };
  const Case kCases[] = {{"intensities, 4 threads", 1, 4}, {"labels, 4 threads", 2, 4}, {"intensities, 3 threads", 1, 3},
                         {"intensities, 8 threads", 1, 8}};
  kivImageDataT<short> target, images[kAtlas], labels[kAtlas];
  auto makeAtlas = [&](kivImageDataT<short>* label, kivImageDataT<short>* image, int shift, int seed) {
    MakeGrid(label, kN, kN, kN, 2.0f);
    FillBox(label, 4, 14 + shift % 2, 4, 15, 4, 15 - shift % 2, 700);
    FillBox(label, 8 + shift, 9 + shift, 8, 9, 8, 9 + shift % 2, 300);
    FillBox(label, 0, 4 + shift, 12, 18, 12, 18, 500);
    image->NewImage(label->GetInfo());
    for (int i = 0; i < kN * kN * kN; ++i)
      image->GetImageData()[i] = static_cast<short>(label->GetImageData()[i] / 3 + (i * seed) % 41);
  };
  kivImageDataT<short> truth;
  makeAtlas(&truth, &target, 0, 3);
  const int seeds[kAtlas] = {5, 7, 11, 13, 17};
  for (int a = 0; a < kAtlas; ++a) makeAtlas(&labels[a], &images[a], a, seeds[a]);
  auto rank = [&](int threads, int rankSelectLocal, std::vector<float>* weights, std::vector<float>* labelWeights) {
    const int saved = GetThreadCount();
    SetThreadCount(threads);
    LabelledProbe f(kLabels);
    f.SetSamplingSpacing(2.0f, 2.0f, 2.0f, 1.0f);
    f.SetRankSelectMode(false, rankSelectLocal);
    weights->assign(kAtlas, -1.0f);
    labelWeights->assign(kLabels.size() * kAtlas, -1.0f);
    std::vector<float*> rows;
    for (size_t l = 0; l < kLabels.size(); ++l) rows.push_back(labelWeights->data() + l * kAtlas);
    kivVerbosityGuard quiet(0);
    const bool ok = f.ComputeAtlasRanks(kAtlas, images, labels, &target, weights->data(), true,
                                        static_cast<int>(kLabels.size()), f.m_pLabels, rows.data());
    SetThreadCount(saved);
    return ok;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<float> serial, serialLabels, parallel, parallelLabels;
    ASSERT_TRUE(rank(1, c.rankSelectLocal, &serial, &serialLabels));
    ASSERT_TRUE(rank(c.threads, c.rankSelectLocal, &parallel, &parallelLabels));
    // The fixture must tell the atlases apart, globally and per structure.
    EXPECT_EQ(std::set<float>(serial.begin(), serial.end()).size(), static_cast<size_t>(kAtlas));
    for (size_t l = 1; l < kLabels.size(); ++l)
      EXPECT_GT(std::set<float>(serialLabels.begin() + l * kAtlas, serialLabels.begin() + (l + 1) * kAtlas).size(), 2u)
          << "label " << kLabels[l];
    EXPECT_EQ(parallel, serial);
    EXPECT_EQ(parallelLabels, serialLabels);
  }
}
