#include "app/kivRunLabelFusion.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/FusionRunSettings.h"
#include "fusion/kivMapsLabelFusionPatchSearch.h"
#include "fusion/kivMapsLabelFusionSvwsPatchSearch.h"
#include "image/kivImageDataT.h"
#include "support/kivFusionFixtures.h"
#include "util/kivMessage.h"

// The tool's own method dispatch (options -> settings -> fusion object -> evaluation) on a
// synthetic case, so that a changed method constant or a lost option fails here.

namespace {

struct Posteriors {
  std::vector<short> labels;
  std::unique_ptr<kivImageDataT<double>[]> images;
};

kivtest::FusionCase SmallCase() {
  kivtest::FusionCaseSettings settings;
  settings.nx = 20;
  settings.ny = 20;
  settings.nz = 14;
  settings.nAtlas = 5;
  settings.nLabels = 4;
  return kivtest::MakeFusionCase(settings);
}

FusionRunSettings ReadOptions(const kivImageDataT<short>& target, const std::vector<const char*>& options) {
  std::vector<const char*> argv = {"vozOdudoVudi", "t.nii.gz", "out", "5", "img.txt", "lab.txt"};
  argv.insert(argv.end(), options.begin(), options.end());
  float spacing[4];
  target.GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  FusionRunSettings s;
  EXPECT_TRUE(ReadFusionRunOptions(static_cast<int>(argv.size()), argv.data(), spacing, &s));
  return s;
}

bool TakePosteriors(kivMapsLabelFusion* fusion, Posteriors* out) {
  const int n = fusion->GetNumberOfLabels();
  if (n < 2) return false;
  out->labels.assign(n, 0);
  out->images.reset(new kivImageDataT<double>[n]);
  return fusion->GetPosteriorImages(out->labels.data(), out->images.get());
}

// Runs the options through the tool's dispatch on a fresh copy of the small case.
bool RunDispatch(const std::vector<const char*>& options, Posteriors* out) {
  kivtest::FusionCase fc = SmallCase();
  const FusionRunSettings s = ReadOptions(*fc.target, options);
  kivMapsLabelFusionPatchSearch fusion;
  ConfigureFusion(&fusion, s, fc.nAtlas, fc.target.get(), fc.atlasImages.get(), fc.atlasLabels.get());
  // One tie-break seed for every run: the majority vote's ties feed method 2's intensity shift.
  fusion.SetTieBreakSeed(1);
  return RunFusionMethod(&fusion, s) && TakePosteriors(&fusion, out);
}

// The published configuration of a method, written out by hand on an object with the target and
// the atlases of a fresh copy of the small case (ranking grid: the target's spacings).
using Reference = std::function<bool(kivMapsLabelFusionPatchSearch&)>;
bool RunReference(const Reference& configureAndEvaluate, Posteriors* out) {
  kivtest::FusionCase fc = SmallCase();
  kivMapsLabelFusionPatchSearch fusion;
  fusion.SetTieBreakSeed(1);
  fusion.SetTargetImage(fc.target.get());
  fusion.SetAtlasImages(fc.nAtlas, fc.atlasImages.get());
  fusion.SetAtlasLabels(fc.nAtlas, fc.atlasLabels.get());
  float x, y, z, t;
  fc.target->GetImageSpacing(x, y, z, t);
  fusion.SetSamplingSpacing(x, y, z, t);
  return configureAndEvaluate(fusion) && TakePosteriors(&fusion, out);
}

void ExpectSamePosteriors(const Posteriors& expected, const Posteriors& actual) {
  ASSERT_EQ(expected.labels, actual.labels);
  for (size_t l = 0; l < expected.labels.size(); ++l) {
    const int n = expected.images[l].GetNumberOfPixels();
    ASSERT_EQ(n, actual.images[l].GetNumberOfPixels());
    int differing = 0;
    for (int i = 0; i < n; ++i) differing += expected.images[l].GetImageData()[i] != actual.images[l].GetImageData()[i];
    EXPECT_EQ(differing, 0) << "label " << expected.labels[l];
  }
}

int CountDifferences(const Posteriors& a, const Posteriors& b) {
  int differing = 0;
  for (size_t l = 0; l < a.labels.size(); ++l)
    for (int i = 0; i < a.images[l].GetNumberOfPixels(); ++i)
      differing += a.images[l].GetImageData()[i] != b.images[l].GetImageData()[i];
  return differing;
}

bool Engine(kivMapsLabelFusionPatchSearch& f, int P, int S, float ratio, bool substructure, bool noRanking,
            float lambda, int mode, int patchMode, int patchVote) {
  f.SetPatchParameters(P, S, 1.f, 1.f);
  f.m_fAtlasSelectRatio = ratio;
  f.SetSubstructureRanking(substructure);
  f.m_bNoMultiLevelRanking = noRanking;
  f.m_fRegularization = lambda;
  return f.EvaluateLabelFusion(mode, patchMode, patchVote);
}

bool MultiScale(kivMapsLabelFusionPatchSearch& f, int P, int S, float ratio, bool substructure, float sigma,
                int levels) {
  f.SetPatchParameters(P, S, 1.f, 1.f);
  f.m_fAtlasSelectRatio = ratio;
  f.SetSubstructureRanking(substructure);
  kivMapsLabelFusionSvwsPatchSearch multiScale;
  kivMapsLabelFusion* there = &multiScale;
  f.CloneTo(&there);
  const bool ok = multiScale.EvaluateMultiScaleVaryWeightPatch(sigma, levels);
  kivMapsLabelFusion* back = &f;
  multiScale.kivMapsLabelFusionPatchSearch::CloneTo(&back);
  return ok;
}

struct Case {
  const char* name;
  std::vector<const char*> options;
  Reference reference;
};

void ExpectDispatchMatches(const Case& c) {
  SCOPED_TRACE(c.name);
  kivVerbosityGuard quiet(0);
  Posteriors dispatched, expected;
  ASSERT_TRUE(RunDispatch(c.options, &dispatched));
  ASSERT_TRUE(RunReference(c.reference, &expected));
  ExpectSamePosteriors(expected, dispatched);
}

}  // namespace

// Each method option against its published settings: fusion mode, patch mode, patch vote, joint
// label fusion regularisation, ranking, atlas ratio and the multi-scale sigma and levels.
TEST(kivFusionMethodDispatch, MethodOptionsRunThePublishedConfigurations) {
  using F = kivMapsLabelFusionPatchSearch;
  const Case kCases[] = {
      {"no method option", {}, [](F& f) { return Engine(f, 1, 1, 1.f, true, false, 0.1f, 2, 2, -1); }},
      {"-method1", {"-method1"}, [](F& f) { return Engine(f, 1, 0, 0.4f, true, false, 0.1f, 2, 2, 0); }},
      {"-method2 2 1", {"-method2", "2", "1"}, [](F& f) { return MultiScale(f, 2, 1, 0.4f, true, 1.f, 3); }},
      {"-method3 2 1", {"-method3", "2", "1"}, [](F& f) { return Engine(f, 2, 1, 0.4f, false, false, 2.f, 2, 1, 1); }},
      {"-method4 1 1", {"-method4", "1", "1"}, [](F& f) { return Engine(f, 1, 1, 0.4f, false, false, 0.1f, 3, 1, 1); }},
      {"-method5 2 1", {"-method5", "2", "1"}, [](F& f) { return Engine(f, 2, 1, 1.f, false, true, 0.1f, 1, 1, 1); }},
  };
  for (const Case& c : kCases) ExpectDispatchMatches(c);
}

// The opt-in ranking options against the engine configured by hand; each must also change the
// result of the method it modifies.
TEST(kivFusionMethodDispatch, RankingOptionsReachTheEngine) {
  using F = kivMapsLabelFusionPatchSearch;
  struct OptionCase { Case c; std::vector<const char*> without; };
  const OptionCase kCases[] = {
      {{"-method1 -globalrank", {"-method1", "-globalrank"},
        [](F& f) { return Engine(f, 1, 0, 0.4f, false, false, 0.1f, 2, 2, 0); }}, {"-method1"}},
      {{"-method2 2 1 -globalrank", {"-method2", "2", "1", "-globalrank"},
        [](F& f) { return MultiScale(f, 2, 1, 0.4f, false, 1.f, 3); }}, {"-method2", "2", "1"}},
      // Method 5 ranks only to select: the three best of five atlases vote (ceil(5 x 0.4) + 1).
      {{"-method5 2 1 -atlasratio 0.4", {"-method5", "2", "1", "-atlasratio", "0.4"},
        [](F& f) { return Engine(f, 2, 1, 0.4f, false, false, 0.1f, 1, 1, 1); }}, {"-method5", "2", "1"}},
      {{"-method3 2 1 -atlasratio 0.6", {"-method3", "2", "1", "-atlasratio", "0.6"},
        [](F& f) { return Engine(f, 2, 1, 0.6f, false, false, 2.f, 2, 1, 1); }}, {"-method3", "2", "1"}},
  };
  for (const OptionCase& oc : kCases) {
    ExpectDispatchMatches(oc.c);
    SCOPED_TRACE(oc.c.name);
    kivVerbosityGuard quiet(0);
    Posteriors with, without;
    ASSERT_TRUE(RunDispatch(oc.c.options, &with));
    ASSERT_TRUE(RunDispatch(oc.without, &without));
    EXPECT_GT(CountDifferences(with, without), 0);
  }
}

// Several patch radii: the posteriors are the mean of the single-radius fusions' posteriors. Method
// 2 at radius 0 shifts the atlas intensities in place; listed first, it must not reach the other.
// The other methods work the frame (undecided voxels, ranks) out for the first radius only.
TEST(kivFusionMethodDispatch, PatchRadiiAverageThePosteriorsOfEachRadius) {
  kivVerbosityGuard quiet(0);
  struct RadiiCase {
    std::vector<const char*> first, second, both;
  };
  const RadiiCase kCases[] = {
      {{"-method5", "1", "1"}, {"-method5", "2", "1"}, {"-method5", "2", "1", "-patchradii", "1,2"}},
      {{"-method2", "0", "1"}, {"-method2", "2", "1"}, {"-method2", "2", "1", "-patchradii", "0,2"}},
      // The later radii take the first one's undecided voxels and atlas ranks; the ranks select
      // the voters here and weigh them per structure in method 3.
      {{"-method5", "1", "1", "-atlasratio", "0.6"},
       {"-method5", "2", "1", "-atlasratio", "0.6"},
       {"-method5", "2", "1", "-atlasratio", "0.6", "-patchradii", "1,2"}},
      {{"-method3", "1", "1"}, {"-method3", "2", "1"}, {"-method3", "2", "1", "-patchradii", "1,2"}},
  };
  for (const RadiiCase& c : kCases) {
    SCOPED_TRACE(c.both[0]);
    Posteriors one, two, both;
    ASSERT_TRUE(RunDispatch(c.first, &one));
    ASSERT_TRUE(RunDispatch(c.second, &two));
    ASSERT_TRUE(RunDispatch(c.both, &both));
    ASSERT_EQ(one.labels, both.labels);
    ASSERT_GT(CountDifferences(one, two), 0);
    for (size_t l = 0; l < both.labels.size(); ++l) {
      SCOPED_TRACE(testing::Message() << "label " << both.labels[l]);
      for (int i = 0; i < both.images[l].GetNumberOfPixels(); ++i) {
        const double mean = 0.5 * (one.images[l].GetImageData()[i] + two.images[l].GetImageData()[i]);
        // The mean is normalised again through a float sum: float rounding.
        ASSERT_NEAR(both.images[l].GetImageData()[i], mean, 1e-6) << "voxel " << i;
      }
    }
  }
  Posteriors single, plain;
  // One radius in the list is that radius alone (up to the same renormalisation).
  ASSERT_TRUE(RunDispatch({"-method5", "1", "1", "-patchradii", "2"}, &single));
  ASSERT_TRUE(RunDispatch({"-method5", "2", "1"}, &plain));
  for (size_t l = 0; l < plain.labels.size(); ++l)
    for (int i = 0; i < plain.images[l].GetNumberOfPixels(); ++i)
      ASSERT_NEAR(single.images[l].GetImageData()[i], plain.images[l].GetImageData()[i], 1e-6);
}

// Known truth: the target's label map, atlases deformed from it. Methods 1, 3 and 5 must reach the
// mean Dice of the plain majority vote, less 0.01. Entropy-image patches (method 4) cannot: a
// normalised patch keeps only the local shape of a smooth entropy field, which looks alike on both
// sides of a boundary and along it, so matches drift across boundaries and the joint label fusion
// weights carry little label information while only the best-ranked atlases vote. Its bound only
// guards against gross faults (votes for the wrong labels fall far below it).
TEST(kivFusionMethodDispatch, MethodsMatchOrBeatMajorityVoteOnAKnownTruth) {
  kivtest::FusionCaseSettings settings;
  settings.nAtlas = 5;
  settings.nLabels = 4;
  const std::vector<short> structures = {100, 200, 300};
  struct MethodCase { std::vector<const char*> options; double margin; };
  const MethodCase kCases[] = {{{"-method1"}, 0.01},
                               {{"-method3", "2", "2"}, 0.01},
                               {{"-method4", "2", "2"}, 0.1},
                               {{"-method5", "2", "2"}, 0.01}};
  for (const MethodCase& c : kCases) {
    SCOPED_TRACE(c.options[0]);
    kivtest::FusionCase fc = kivtest::MakeFusionCase(settings);
    const double majority = kivtest::MeanDice(*kivtest::MajorityVote(fc), *fc.truth, structures);
    kivImageDataT<short> result;
    {
      kivVerbosityGuard quiet(0);
      const FusionRunSettings s = ReadOptions(*fc.target, c.options);
      kivMapsLabelFusionPatchSearch fusion;
      ConfigureFusion(&fusion, s, fc.nAtlas, fc.target.get(), fc.atlasImages.get(), fc.atlasLabels.get());
      ASSERT_TRUE(RunFusionMethod(&fusion, s));
      ASSERT_TRUE(fusion.GetResultLabelImage(&result));
    }
    const double dice = kivtest::MeanDice(result, *fc.truth, structures);
    RecordProperty(std::string(c.options[0] + 1) + "_dice", std::to_string(dice));
    EXPECT_GE(dice, majority - c.margin) << "majority vote " << majority;
  }
}
