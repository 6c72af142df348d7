#include "app/FusionRunSettings.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "util/kivMessage.h"

namespace {

// The third axis differs from the first two, so a sampling step computed with the wrong one of
// these spacings shows up in the -sub cases.
const float kSpacing[4] = {0.5f, 0.5f, 2.0f, 1.0f};

FusionRunSettings Read(const std::vector<const char*>& options) {
  std::vector<const char*> argv = {"vozOdudoVudi", "t.nii.gz", "out", "4", "img.txt", "lab.txt"};
  argv.insert(argv.end(), options.begin(), options.end());
  FusionRunSettings s;
  kivVerbosityGuard quiet(0);
  EXPECT_TRUE(ReadFusionRunOptions(static_cast<int>(argv.size()), argv.data(), kSpacing, &s));
  return s;
}

void ExpectSame(const FusionRunSettings& e, const FusionRunSettings& a) {
  EXPECT_EQ(e.iMethod, a.iMethod);
  EXPECT_EQ(e.iMultiLevelRank, a.iMultiLevelRank);
  EXPECT_EQ(e.bNoMultiLevelRank, a.bNoMultiLevelRank);
  EXPECT_EQ(e.iPatchRadius, a.iPatchRadius);
  EXPECT_EQ(e.iSearchRadius, a.iSearchRadius);
  EXPECT_EQ(e.iPatchVote, a.iPatchVote);
  EXPECT_EQ(e.iMultiScalePatch, a.iMultiScalePatch);
  EXPECT_FLOAT_EQ(e.fSigmaVaryWeight, a.fSigmaVaryWeight);
  EXPECT_FLOAT_EQ(e.fAtlasSelectRatio, a.fAtlasSelectRatio);
  EXPECT_EQ(e.iRankSelectGlobal, a.iRankSelectGlobal);
  EXPECT_EQ(e.iRankSelectLocal, a.iRankSelectLocal);
  EXPECT_FLOAT_EQ(e.fDilateGlobal, a.fDilateGlobal);
  EXPECT_FLOAT_EQ(e.fDilateLocal, a.fDilateLocal);
  EXPECT_FLOAT_EQ(e.fSigmaLabelProb, a.fSigmaLabelProb);
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(e.fSampling[k], a.fSampling[k]) << "axis " << k;
  EXPECT_EQ(e.bWHS, a.bWHS);
  EXPECT_EQ(e.bWHS2, a.bWHS2);
  EXPECT_EQ(e.bWHSLA, a.bWHSLA);
  EXPECT_EQ(e.bNotSaveProb, a.bNotSaveProb);
  EXPECT_EQ(e.iLabelScale, a.iLabelScale);
  EXPECT_EQ(e.strQCPicture, a.strQCPicture);
  EXPECT_EQ(e.bRankToSelect, a.bRankToSelect);
  EXPECT_EQ(e.bGlobalRankOnly, a.bGlobalRankOnly);
  EXPECT_EQ(e.bWindow, a.bWindow);
  EXPECT_EQ(e.fWindowLow, a.fWindowLow);
  EXPECT_EQ(e.fWindowHigh, a.fWindowHigh);
  EXPECT_EQ(e.bCubePatch, a.bCubePatch);
  EXPECT_EQ(e.bCubeSearch, a.bCubeSearch);
  EXPECT_EQ(e.fUndecidedMargin, a.fUndecidedMargin);
  EXPECT_EQ(e.nPatchRadii, a.nPatchRadii);
  for (int k = 0; k < FusionRunSettings::kMaxPatchRadii; ++k) EXPECT_EQ(e.iPatchRadii[k], a.iPatchRadii[k]) << k;
}

// The values before any option, written out by hand.
FusionRunSettings Initial() {
  FusionRunSettings s;
  s.iMethod = 1; s.iMultiLevelRank = 1; s.bNoMultiLevelRank = false;
  s.iPatchRadius = 1; s.iSearchRadius = 1; s.iPatchVote = -1; s.iMultiScalePatch = 3;
  s.fSigmaVaryWeight = 1.0f; s.fAtlasSelectRatio = 1.0f;
  s.iRankSelectGlobal = 2; s.iRankSelectLocal = 1; s.fDilateGlobal = 5.0f; s.fDilateLocal = 5.0f;
  s.fSigmaLabelProb = 0.0f;
  s.fSampling[0] = 0.5f; s.fSampling[1] = 0.5f; s.fSampling[2] = 2.0f; s.fSampling[3] = 1.0f;
  s.bWHS = false; s.bWHS2 = false; s.bWHSLA = false; s.bNotSaveProb = true; s.iLabelScale = 1;
  s.bRankToSelect = false; s.bGlobalRankOnly = false; s.bWindow = false; s.fWindowLow = 0; s.fWindowHigh = 0;
  s.bCubePatch = false; s.bCubeSearch = false; s.fUndecidedMargin = 0.f;
  s.nPatchRadii = 0;
  for (int& r : s.iPatchRadii) r = 0;
  return s;
}

// Sets the nine values that a method option replaces as one group. The arguments are positional
// and easy to swap: "-method2 5 2" is written Method(s, 2, 2, false, 5, 2, 0, 3, 2.5f, 0.4f), that
// is method 2, multi-level rank 2, patch radius 5, search radius 2, patch vote 0, multi-scale 3,
// sigma 2.5 and atlas ratio 0.4.
void Method(FusionRunSettings& s, int m, int mlr, bool noMlr, int pz, int sz, int vote, int msp,
            float sigma, float ratio) {
  s.iMethod = m; s.iMultiLevelRank = mlr; s.bNoMultiLevelRank = noMlr; s.iPatchRadius = pz;
  s.iSearchRadius = sz; s.iPatchVote = vote; s.iMultiScalePatch = msp; s.fSigmaVaryWeight = sigma;
  s.fAtlasSelectRatio = ratio;
}

struct Case {
  const char* name;
  std::vector<const char*> options;
  // A plain function pointer, so the lambdas in the tables cannot capture anything; expectations
  // shared between rows go into a named function such as CtPreset.
  void (*expect)(FusionRunSettings&);  // changes from the initial values
};

// Runs a table of cases. The expected settings are rebuilt from Initial for each row, so rows do
// not influence one another, and a row whose function does nothing asserts that its options leave
// the initial values alone. The array is taken by reference to let the compiler deduce its length.
template <std::size_t N>
void ExpectCases(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FusionRunSettings expected = Initial();
    c.expect(expected);
    ExpectSame(expected, Read(c.options));
  }
}

// Calls the initialisation directly, with no option reading involved, on an object that already
// holds other values.
TEST(FusionRunSettings, InitialValuesTakeTargetSpacing) {
  FusionRunSettings s;
  s.iMethod = 4;  // stale values must not survive
  s.bWHS = true;
  InitFusionRunSettings(&s, kSpacing);
  ExpectSame(Initial(), s);
}

TEST(FusionRunSettings, MethodOptionsSetWholeGroupLastWins) {
  const Case cases[] = {
      {"no option", {}, [](FusionRunSettings&) {}},
      {"method1", {"-method1"}, [](FusionRunSettings& s) { Method(s, 1, 2, false, 1, 0, 0, 0, 0.5f, 0.4f); }},
      {"method2", {"-method2", "5", "2"}, [](FusionRunSettings& s) { Method(s, 2, 2, false, 5, 2, 0, 3, 2.5f, 0.4f); }},
      {"method3", {"-method3", "2", "3"}, [](FusionRunSettings& s) { Method(s, 3, 1, false, 2, 3, 1, 0, 0.f, 0.4f); }},
      {"method4", {"-method4", "1", "2"}, [](FusionRunSettings& s) { Method(s, 4, 1, false, 1, 2, 1, 0, 0.f, 0.4f); }},
      {"method5", {"-method5", "2", "2"}, [](FusionRunSettings& s) { Method(s, 5, 0, true, 2, 2, 1, 0, 0.f, 1.0f); }},
      {"method1 then method5", {"-method1", "-method5", "2", "2"},
       [](FusionRunSettings& s) { Method(s, 5, 0, true, 2, 2, 1, 0, 0.f, 1.0f); }},
      {"method5 then method1", {"-method5", "2", "2", "-method1"},
       [](FusionRunSettings& s) { Method(s, 1, 2, false, 1, 0, 0, 0, 0.5f, 0.4f); }},
  };
  ExpectCases(cases);
}

// Single options win over the method group wherever they stand: "-patch 3 4 -method3 1 1" ends
// with radii 3 and 4, not 1 and 1. The reading therefore cannot simply apply the words from left
// to right; the group has to be settled before the single options are laid over it.
TEST(FusionRunSettings, OtherOptionsOverrideMethodGroup) {
  // The row on ignored options checks how many words are skipped. -patchstrategy swallows -whs,
  // and -vsp swallows both -nomlr and -saveprob, so none of the three switches may take effect. If
  // -vsp took one word less, -saveprob would clear bNotSaveProb and the row would fail.
  const Case cases[] = {
      {"patch after method2", {"-method2", "5", "2", "-patch", "1", "1"},
       [](FusionRunSettings& s) { Method(s, 2, 2, false, 1, 1, 0, 3, 2.5f, 0.4f); }},
      {"patch before method3 still overrides", {"-patch", "3", "4", "-method3", "1", "1"},
       [](FusionRunSettings& s) { Method(s, 3, 1, false, 3, 4, 1, 0, 0.f, 0.4f); }},
      {"msp and sigmavwp after method2", {"-method2", "2", "2", "-msp", "4", "-sigmavwp", "0.75"},
       [](FusionRunSettings& s) { Method(s, 2, 2, false, 2, 2, 0, 4, 0.75f, 0.4f); }},
      {"nomlr", {"-method3", "1", "1", "-nomlr"},
       [](FusionRunSettings& s) { Method(s, 3, 1, true, 1, 1, 1, 0, 0.f, 0.4f); }},
      {"numeric options",
       {"-patchvote", "1", "-rasglb", "4", "-rasloc", "2", "-diglb", "3.5", "-diloc", "2.5",
        "-siglabprob", "1.5"},
       [](FusionRunSettings& s) {
         // These six values all differ from the initial ones, so an option that was dropped or
         // stored in a neighbouring member is noticed.
         s.iPatchVote = 1; s.iRankSelectGlobal = 4; s.iRankSelectLocal = 2;
         s.fDilateGlobal = 3.5f; s.fDilateLocal = 2.5f; s.fSigmaLabelProb = 1.5f;
       }},
      {"ignored options consume their arguments", {"-patchstrategy", "-whs", "-vsp", "-nomlr", "-saveprob"},
       [](FusionRunSettings&) {}},
      {"mlr jlf", {"-method3", "1", "1", "-mlr", "jlf"},
       [](FusionRunSettings& s) { Method(s, 3, 0, false, 1, 1, 1, 0, 0.f, 0.4f); }},
      {"mlr 0", {"-mlr", "0"}, [](FusionRunSettings& s) { s.iMultiLevelRank = 0; }},
      {"mlr 2", {"-method4", "1", "1", "-mlr", "2"},
       [](FusionRunSettings& s) { Method(s, 4, 2, false, 1, 1, 1, 0, 0.f, 0.4f); }},
      {"pm is mlr", {"-pm", "2"}, [](FusionRunSettings& s) { s.iMultiLevelRank = 2; }},
      {"mlr jlf leaves the next word to be read", {"-mlr", "jlf", "-whs"},
       [](FusionRunSettings& s) { s.iMultiLevelRank = 0; s.bWHS = true; }},
      {"whs2 implies whs", {"-whs2"}, [](FusionRunSettings& s) { s.bWHS = true; s.bWHS2 = true; }},
      {"whs with whsla", {"-whs", "-whsla"}, [](FusionRunSettings& s) { s.bWHS = true; s.bWHSLA = true; }},
      {"saveprob then notsaveprob", {"-saveprob", "-notsaveprob"}, [](FusionRunSettings&) {}},
      {"notsaveprob then savefloat", {"-notsaveprob", "-savefloat"},
       [](FusionRunSettings& s) { s.bNotSaveProb = false; }},
      {"verbosity words are skipped", {"-v", "3", "-saveprob"},
       [](FusionRunSettings& s) { s.bNotSaveProb = false; }},
      {"qc picture", {"-qc", "run.png", "-saveprob"},
       [](FusionRunSettings& s) { s.strQCPicture = "run.png"; s.bNotSaveProb = false; }},
  };
  ExpectCases(cases);
}

// A positive step is taken as millimetres and a negative one is multiplied by the spacing of its
// own axis. In the mixed row -2 on a spacing of 0.5 gives 1.0, 3 stays 3.0, and -0.5 on a spacing
// of 2.0 gives 1.0 again. The fourth entry is not touched by -sub and stays 1.0.
TEST(FusionRunSettings, SubSamplingNegativeCountsVoxels) {
  const Case cases[] = {
      {"minus one on every axis is the target spacing", {"-sub", "-1", "-1", "-1"}, [](FusionRunSettings&) {}},
      {"positive values are mm", {"-sub", "2", "2", "2"},
       [](FusionRunSettings& s) { s.fSampling[0] = 2.f; s.fSampling[1] = 2.f; s.fSampling[2] = 2.f; }},
      {"mixed", {"-sub", "-2", "3", "-0.5"},
       [](FusionRunSettings& s) { s.fSampling[0] = 1.f; s.fSampling[1] = 3.f; s.fSampling[2] = 1.f; }},
  };
  ExpectCases(cases);
}

// Every value is checked while the options are read: a bad one is one error line naming the
// option, the value and what is allowed, and the reading fails.
TEST(FusionRunSettings, RefusesValuesOutsideTheirRule) {
  struct Refusal {
    const char* name;
    std::vector<const char*> options;
    const char* error;
  };
  const Refusal cases[] = {
      {"rasglb outside its set", {"-rasglb", "7"}, "error: option -rasglb 7: the value must be one of 1, 2, 4\n"},
      {"rasglb 3 is no similarity", {"-rasglb", "3"}, "error: option -rasglb 3: the value must be one of 1, 2, 4\n"},
      {"rasloc outside its set", {"-rasloc", "0"}, "error: option -rasloc 0: the value must be one of 1, 2\n"},
      {"non-number", {"-msp", "abc"}, "error: option -msp abc: the value must be a whole number from 1 to 10\n"},
      {"trailing letters", {"-patch", "3abc", "1"},
       "error: option -patch 3abc: the value must be a whole number from 0 to 1000 (voxels)\n"},
      {"fraction for a radius", {"-method3", "1", "2.5"},
       "error: option -method3 2.5: the value must be a whole number from 0 to 1000 (voxels)\n"},
      {"huge band", {"-diglb", "1e30"}, "error: option -diglb 1e30: the value must be a number from 0 to 100000 (mm)\n"},
      {"negative band", {"-diloc", "-2"}, "error: option -diloc -2: the value must be a number from 0 to 100000 (mm)\n"},
      {"not a number", {"-diglb", "nan"}, "error: option -diglb nan: the value must be a number from 0 to 100000 (mm)\n"},
      {"zero sampling step", {"-sub", "1", "0", "1"},
       "error: option -sub 0: the value must be a number from -1000 to 1000 (mm, or voxels when negative; not 0)\n"},
      {"zero sigma", {"-sigmavwp", "0"}, "error: option -sigmavwp 0: the value must be a number from 0.001 to 1000\n"},
      {"an option word as a value", {"-mlr", "-nomlr"},
       "error: option -mlr -nomlr: the value must be a whole number\n"},
      {"method2 with one value", {"-method2", "5"}, "error: option -method2 needs 2 values, 1 given\n"},
      {"method3 short, option word as value", {"-method3", "-whs", "1"},
       "error: option -method3 -whs: the value must be a whole number from 0 to 1000 (voxels)\n"},
      {"sub with two values", {"-sub", "4", "4"}, "error: option -sub needs 3 values, 2 given\n"},
      {"value missing at the end", {"-diglb"}, "error: option -diglb needs 1 value, 0 given\n"},
      {"mlr at the end", {"-mlr"}, "error: option -mlr needs 1 value, 0 given\n"},
      {"the first bad value is named", {"-rasglb", "9", "-msp", "x"},
       "error: option -rasglb 9: the value must be one of 1, 2, 4\n"},
      {"atlas ratio 0", {"-atlasratio", "0"}, "error: option -atlasratio 0: the value must be a number from 0 to 1 (not 0)\n"},
      {"atlas ratio above 1", {"-atlasratio", "1.5"},
       "error: option -atlasratio 1.5: the value must be a number from 0 to 1 (not 0)\n"},
      {"atlas ratio at the end", {"-atlasratio"}, "error: option -atlasratio needs 1 value, 0 given\n"},
      {"window beyond any intensity", {"-window", "-100", "2e9"},
       "error: option -window 2e9: the value must be a number from -1e+09 to 1e+09\n"},
      {"window of infinities", {"-window", "-inf", "inf"},
       "error: option -window -inf: the value must be a number from -1e+09 to 1e+09\n"},
      {"picture named as an option", {"-qc", "-saveprob"},
       "error: option -qc -saveprob: the value must be a picture file name, not an option (write ./-saveprob for a "
       "file of that name)\n"},
      {"seed beyond an int", {"-seed", "18446744073709551616"},
       "error: option -seed 18446744073709551616: the value must be a whole number from -2147483648 to 2147483647\n"},
      {"empty window", {"-window", "100", "100"},
       "error: option -window 100 100: the lower bound must be below the upper one\n"},
      {"window short", {"-window", "5"}, "error: option -window needs 2 values, 1 given\n"},
      {"patch radii with an empty item", {"-patchradii", "2,"},
       "error: option -patchradii 2,: the value must be 1 to 4 comma-separated whole numbers from 0 to 10 (voxels)\n"},
      {"five patch radii", {"-patchradii", "1,2,3,4,5"},
       "error: option -patchradii 1,2,3,4,5: the value must be 1 to 4 comma-separated whole numbers from 0 to 10 "
       "(voxels)\n"},
      {"patch radius above 10", {"-patchradii", "2,11"},
       "error: option -patchradii 2,11: the value must be 1 to 4 comma-separated whole numbers from 0 to 10 (voxels)\n"},
      {"negative patch radius", {"-patchradii", "-1"},
       "error: option -patchradii -1: the value must be 1 to 4 comma-separated whole numbers from 0 to 10 (voxels)\n"},
      {"unknown preset", {"-preset", "pet"}, "error: option -preset pet: the value must be one of ct, mri\n"},
      {"preset names are whole words", {"-preset", "MRI"}, "error: option -preset MRI: the value must be one of ct, mri\n"},
      {"preset at the end", {"-preset"}, "error: option -preset needs 1 value, 0 given\n"},
      {"cube of something else", {"-cube", "ball"}, "error: option -cube ball: the value must be one of patch, search, both\n"},
      {"negative margin", {"-widen", "-1"}, "error: option -widen -1: the value must be a number from 0 to 100 (voxels)\n"},
      // Option names match whole words only, case included.
      {"capital letter", {"-Method1"}, "error: unknown option -Method1 (did you mean -method1?)\n"},
      {"a name's start", {"-method"}, "error: unknown option -method (did you mean -method1?)\n"},
      {"a longer name", {"-method12"}, "error: unknown option -method12 (did you mean -method1?)\n"},
      {"misspelt option", {"-rasglob", "7"}, "error: unknown option -rasglob (did you mean -rasglb?)\n"},
      {"transposed letters", {"-method5", "1", "1", "-mehtod5", "2", "2"},
       "error: unknown option -mehtod5 (did you mean -method5?)\n"},
      {"two dashes", {"--threads", "2"}, "error: unknown option --threads (did you mean -threads?)\n"},
      {"plural", {"-presets", "ct"}, "error: unknown option -presets (did you mean -preset?)\n"},
      {"nothing near", {"-xyzzy"}, "error: unknown option -xyzzy (vozOdudoVudi --help lists the options)\n"},
      {"a third value for a method", {"-method5", "2", "2", "3"},
       "error: unexpected argument 3: it is neither an option nor an option's value\n"},
      {"a stray word", {"-nomlr", "jlf"}, "error: unexpected argument jlf: it is neither an option nor an option's value\n"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> argv = {"vozOdudoVudi", "t.nii.gz", "out", "4", "img.txt", "lab.txt"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    FusionRunSettings s;
    kivVerbosityGuard quiet(0);
    testing::internal::CaptureStderr();
    const bool ok = ReadFusionRunOptions(static_cast<int>(argv.size()), argv.data(), kSpacing, &s);
    EXPECT_FALSE(ok);
    EXPECT_EQ(c.error, testing::internal::GetCapturedStderr());
  }
}

TEST(FusionRunSettings, AcceptsEveryValueOfItsRule) {
  const Case cases[] = {
      {"bounds of a radius", {"-patch", "0", "1000"}, [](FusionRunSettings& s) { s.iPatchRadius = 0; s.iSearchRadius = 1000; }},
      {"signed whole numbers", {"-patchvote", "+1"}, [](FusionRunSettings& s) { s.iPatchVote = 1; }},
      {"exponent in a band width", {"-diglb", "2.5e1"}, [](FusionRunSettings& s) { s.fDilateGlobal = 25.f; }},
      {"vsp takes any words", {"-vsp", "-saveprob", "x"}, [](FusionRunSettings&) {}},
      // Values that look like options are values: none of them is refused as unknown.
      {"a picture name with a dash", {"-qc", "-fused.png"}, [](FusionRunSettings& s) { s.strQCPicture = "-fused.png"; }},
      {"negative numbers", {"-seed", "-3", "-window", "-1000", "-10"},
       [](FusionRunSettings& s) { s.bSeed = true; s.iSeed = static_cast<std::uint64_t>(-3LL); s.bWindow = true;
                                   s.fWindowLow = -1000; s.fWindowHigh = -10; }},
      {"jlf is the value of -mlr", {"-mlr", "jlf", "-saveprob"}, [](FusionRunSettings& s) { s.iMultiLevelRank = 0; s.bNotSaveProb = false; }},
      {"verbosity with and without a value", {"-v", "0", "-v", "-nomlr"}, [](FusionRunSettings& s) { s.bNoMultiLevelRank = true; }},
  };
  ExpectCases(cases);
}

TEST(FusionRunSettings, OptInOptionsSetOnlyTheirOwnValues) {
  const Case cases[] = {
      {"atlasratio after method5 ranks to select", {"-method5", "2", "2", "-atlasratio", "0.8"},
       [](FusionRunSettings& s) { Method(s, 5, 0, true, 2, 2, 1, 0, 0.f, 0.8f); s.bRankToSelect = true; }},
      {"atlasratio 1 lets every atlas vote without ranking", {"-method5", "2", "2", "-atlasratio", "1"},
       [](FusionRunSettings& s) { Method(s, 5, 0, true, 2, 2, 1, 0, 0.f, 1.f); }},
      {"atlasratio before method3 still overrides", {"-atlasratio", "0.5", "-method3", "1", "1"},
       [](FusionRunSettings& s) { Method(s, 3, 1, false, 1, 1, 1, 0, 0.f, 0.5f); s.bRankToSelect = true; }},
      {"globalrank", {"-method1", "-globalrank"},
       [](FusionRunSettings& s) { Method(s, 1, 2, false, 1, 0, 0, 0, 0.5f, 0.4f); s.bGlobalRankOnly = true; }},
      {"window in a float image's intensities", {"-window", "0.25", "40000.5"},
       [](FusionRunSettings& s) { s.bWindow = true; s.fWindowLow = 0.25f; s.fWindowHigh = 40000.5f; }},
      {"window", {"-window", "-200", "1600"},
       [](FusionRunSettings& s) { s.bWindow = true; s.fWindowLow = -200; s.fWindowHigh = 1600; }},
      {"patchradii", {"-method5", "2", "2", "-patchradii", "2,3"},
       [](FusionRunSettings& s) {
         Method(s, 5, 0, true, 2, 2, 1, 0, 0.f, 1.f);
         s.nPatchRadii = 2; s.iPatchRadii[0] = 2; s.iPatchRadii[1] = 3;
       }},
      {"patchradii, one radius", {"-patchradii", "0"}, [](FusionRunSettings& s) { s.nPatchRadii = 1; }},
      {"cube search", {"-cube", "search"}, [](FusionRunSettings& s) { s.bCubeSearch = true; }},
      {"cube patch", {"-cube", "patch"}, [](FusionRunSettings& s) { s.bCubePatch = true; }},
      {"cube both, the last -cube wins", {"-cube", "patch", "-cube", "both"},
       [](FusionRunSettings& s) { s.bCubePatch = true; s.bCubeSearch = true; }},
      {"cube before a method option still holds", {"-cube", "search", "-method5", "2", "2"},
       [](FusionRunSettings& s) { Method(s, 5, 0, true, 2, 2, 1, 0, 0.f, 1.f); s.bCubeSearch = true; }},
      {"widen", {"-method5", "2", "2", "-widen", "2.5"},
       [](FusionRunSettings& s) { Method(s, 5, 0, true, 2, 2, 1, 0, 0.f, 1.f); s.fUndecidedMargin = 2.5f; }},
      {"patchradii, four radii", {"-patchradii", "1,2,3,10"},
       [](FusionRunSettings& s) {
         s.nPatchRadii = 4; s.iPatchRadii[0] = 1; s.iPatchRadii[1] = 2; s.iPatchRadii[2] = 3; s.iPatchRadii[3] = 10;
       }},
  };
  ExpectCases(cases);
}

// The settings "-preset ct" stands for, as the README lists them.
void CtPreset(FusionRunSettings& s) {
  // The same group as "-method5 2 2" gives, except for the atlas ratio, 0.8 in place of 1.0.
  // Ranking and the two patch radii lie outside that group and are added below.
  Method(s, 5, 0, true, 2, 2, 1, 0, 0.f, 0.8f);
  s.bRankToSelect = true; s.nPatchRadii = 2; s.iPatchRadii[0] = 2; s.iPatchRadii[1] = 3;
}

// "-preset mri" as the README lists it: method 5's group at patch radius 1 and search radius 4,
// the agreed voxels within 3 voxels of a disputed one decided too.
void MriPreset(FusionRunSettings& s) {
  Method(s, 5, 0, true, 1, 4, 1, 0, 0.f, 1.f);
  s.fUndecidedMargin = 3.f;
}

TEST(FusionRunSettings, PresetCtSetsItsGroupAndLaterOptionsOverrideIt) {
  auto ct = CtPreset;
  auto mri = MriPreset;
  const Case cases[] = {
      {"preset mri", {"-preset", "mri"}, mri},
      {"the later preset wins whole", {"-preset", "ct", "-preset", "mri"}, mri},
      {"a later method option drops the mri preset's margin", {"-preset", "mri", "-method5", "2", "2"},
       [](FusionRunSettings& s) { Method(s, 5, 0, true, 2, 2, 1, 0, 0.f, 1.f); }},
      {"widen overrides the mri preset's margin", {"-widen", "0", "-preset", "mri"},
       [](FusionRunSettings& s) { MriPreset(s); s.fUndecidedMargin = 0.f; }},
      {"radii override the mri preset", {"-preset", "mri", "-patch", "2", "3"},
       [](FusionRunSettings& s) { MriPreset(s); s.iPatchRadius = 2; s.iSearchRadius = 3; s.bRadiiGiven = true; }},
      {"preset ct", {"-preset", "ct"}, ct},
      {"preset after a method option", {"-method1", "-preset", "ct"}, ct},
      {"a later method option replaces the whole preset", {"-preset", "ct", "-method3", "2", "2"},
       [](FusionRunSettings& s) { Method(s, 3, 1, false, 2, 2, 1, 0, 0.f, 0.4f); }},
      {"other options override it wherever they stand", {"-atlasratio", "1", "-preset", "ct", "-patch", "1", "1"},
       [](FusionRunSettings& s) { CtPreset(s); s.fAtlasSelectRatio = 1.f; s.bRankToSelect = false; s.iPatchRadius = 1;
                                   s.iSearchRadius = 1; }},
      {"patchradii replaces the preset's radii", {"-preset", "ct", "-patchradii", "3"},
       [](FusionRunSettings& s) { CtPreset(s); s.nPatchRadii = 1; s.iPatchRadii[0] = 3; s.iPatchRadii[1] = 0; }},
  };
  ExpectCases(cases);
}

// No verbosity guard here, unlike in Read, because the reported line is what is being tested. It
// goes to standard output, and its numbers are the two values of -method3.
TEST(FusionRunSettings, ReportsPatchParameters) {
  std::vector<const char*> argv = {"t", "a", "b", "2", "c", "d", "-method3", "2", "3"};
  FusionRunSettings s;
  testing::internal::CaptureStdout();
  ReadFusionRunOptions(static_cast<int>(argv.size()), argv.data(), kSpacing, &s);
  EXPECT_EQ("success: patch-search para: patch radius size 2 search range radius 3\n",
            testing::internal::GetCapturedStdout());
}

}  // namespace
