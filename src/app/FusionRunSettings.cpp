#include "app/FusionRunSettings.h"

#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "util/kivCommandLine.h"
#include "util/kivMessage.h"
#include "util/kivStringUtils.h"

namespace {

constexpr int kFirstOption = 6;
constexpr int kMaxValues = 3;

bool Is(const char* word, const char* name) { return std::strcmp(word, name) == 0; }

// What one value of an option may be. Every value is checked here, once, before anything runs:
// a value outside its rule is an "error:" line naming the option, the value and the rule.
struct ValueRule {
  enum class Kind { Whole, Number, Word, WholeList, Name, Pattern } kind;
  double lo;                // inclusive bounds of Whole and Number values
  double hi;
  std::vector<int> oneOf;   // when not empty, the only Whole values accepted
  const char* unit;         // printed after the bounds ("mm", "voxels"), or ""
  bool bNonZero = false;    // 0 itself is refused (a sampling step of 0 mm)
  std::vector<const char*> names = {};  // Name: the only words accepted (the value is the index)
  bool bOptional = false;   // the value may be left out: taken only when the next word is no option
};

ValueRule Whole(int lo, int hi, const char* unit = "") { return {ValueRule::Kind::Whole, double(lo), double(hi), {}, unit}; }
ValueRule Number(double lo, double hi, const char* unit = "") { return {ValueRule::Kind::Number, lo, hi, {}, unit}; }
ValueRule OneOf(std::vector<int> values) { return {ValueRule::Kind::Whole, 0, 0, std::move(values), ""}; }
ValueRule AnyWord() { return {ValueRule::Kind::Word, 0, 0, {}, ""}; }
// Comma-separated whole numbers within [lo, hi], 1 to FusionRunSettings::kMaxPatchRadii of them.
ValueRule WholeList(int lo, int hi, const char* unit) { return {ValueRule::Kind::WholeList, double(lo), double(hi), {}, unit}; }
ValueRule OneOfNames(std::vector<const char*> names) { return {ValueRule::Kind::Name, 0, 0, {}, "", false, std::move(names)}; }
// A file name with one printf-style integer field ("post_%03d.nii.gz").
ValueRule IntegerPattern() { return {ValueRule::Kind::Pattern, 0, 0, {}, ""}; }
ValueRule OptionalWhole() { return {ValueRule::Kind::Whole, double(INT_MIN), double(INT_MAX), {}, "", false, {}, true}; }

// Generous limits: the run checks radii and band widths against the target's own extent once the
// target is open; these only keep absurd numbers away from the int and float conversions.
const ValueRule kRadius = Whole(0, 1000, "voxels");
const ValueRule kBandWidth = Number(0, 1e5, "mm");
const ValueRule kWhole = Whole(INT_MIN, INT_MAX);
const ValueRule kSamplingStep = {ValueRule::Kind::Number, -1000, 1000, {}, "mm, or voxels when negative; not 0", true};
const ValueRule kFraction = {ValueRule::Kind::Number, 0, 1, {}, "not 0", true};
// Window bounds are intensities as the files hold them (a float CT, say), whatever the 16-bit storage.
const ValueRule kIntensity = Number(-1e9, 1e9);

// Checked values of one option, in the order its rule list gives them.
struct OptionValues {
  double v[kMaxValues];
  const float* spacing;     // the target's spacings (mm)
  const char* words[kMaxValues];  // the values as given, for Word rules (file names)
};

// Headings of the help's option groups, in the order the help prints them.
constexpr const char* kMethodGroup =
    "Method (each sets a group of settings; the last one wins, every other option overrides them)";
constexpr const char* kAccuracyGroup = "Accuracy presets and options (beyond the published methods; off unless given)";
constexpr const char* kRankingGroup = "Atlas ranking";
constexpr const char* kOutputGroup = "Outputs";
constexpr const char* kPerformanceGroup = "Performance, reproducibility and messages";
constexpr const char* kHeartGroup = "Heart-label presets (whole-heart label sets)";

// One option: its name, its values as the help names them and their rules (their number is its
// arity), whether it is a method option (pass 1, whose last one wins; the others override it,
// wherever they stand), its help group, its default as the help states it ("" where there is
// none to state), one line of help, and what it sets. A new option is one more row of kOptions.
struct OptionSpec {
  const char* name;
  const char* args;
  std::vector<ValueRule> values;
  bool bMethod;
  const char* group;
  const char* defaultText;
  const char* help;
  void (*apply)(FusionRunSettings* s, const OptionValues& values);
};

void SetMethodGroup(FusionRunSettings* s, int method, int mlr, bool noMlr, int pz, int sz,
                    int patchVote, int msp, float sigmaVw, float ratio) {
  s->iMethod = method;
  s->iMultiLevelRank = mlr;
  s->bNoMultiLevelRank = noMlr;
  s->iPatchRadius = pz;
  s->iSearchRadius = sz;
  s->iPatchVote = patchVote;
  s->iMultiScalePatch = msp;
  s->fSigmaVaryWeight = sigmaVw;
  s->fAtlasSelectRatio = ratio;
  s->bRadiiGiven = method > 1;
  // Only a preset read earlier in this pass can have set these: the last method option wins whole.
  s->bRankToSelect = false;
  s->bCubePatch = false;
  s->bCubeSearch = false;
  s->fUndecidedMargin = 0.f;
  s->nPatchRadii = 0;
  for (int& radius : s->iPatchRadii) radius = 0;
}

// Splits a checked WholeList word into its numbers; false when it breaks the list's rule.
bool SplitWholeList(const char* word, const ValueRule& rule, int* values, int* count) {
  *count = 0;
  std::string rest = word;
  for (;;) {
    const size_t comma = rest.find(',');
    int value = 0;
    if (*count == FusionRunSettings::kMaxPatchRadii || !ReadWholeNumber(rest.substr(0, comma), &value) ||
        value < rule.lo || value > rule.hi)
      return false;
    values[(*count)++] = value;
    if (comma == std::string::npos) return true;
    rest.erase(0, comma + 1);
  }
}

// "-preset ct", chosen on two registered head-and-neck CT cases: joint label fusion at search radius
// 2, the best-ranked 80% of the atlases voting, patch radii 2 and 3 averaged.
void SetCtPreset(FusionRunSettings* s) {
  SetMethodGroup(s, 5, 0, true, 2, 2, 1, 0, 0.0f, 0.8f);
  s->bRadiiGiven = false;
  s->bRankToSelect = true;
  s->nPatchRadii = 2;
  s->iPatchRadii[0] = 2;
  s->iPatchRadii[1] = 3;
}

// "-preset mri", chosen on two brain MRI targets fused from unregistered atlases: joint label fusion
// with the smallest patch and a search radius of 4, which finds the matches a coarse alignment leaves,
// deciding also the agreed voxels within 3 voxels of a disputed one (where all atlases err alike).
void SetMriPreset(FusionRunSettings* s) {
  SetMethodGroup(s, 5, 0, true, 1, 4, 1, 0, 0.0f, 1.0f);
  s->bRadiiGiven = false;
  s->fUndecidedMargin = 3.f;
}

const ValueRule kPatchRadii = WholeList(0, 10, "voxels");

int I(const OptionValues& o, int k) { return static_cast<int>(o.v[k]); }
float F(const OptionValues& o, int k) { return static_cast<float>(o.v[k]); }

// A negative sampling value counts target voxels rather than mm.
float Sampling(float v, float spacing) { return v < 0.f ? -v * spacing : v; }

using S = FusionRunSettings;
using V = OptionValues;

const char* const kNoDefault = "";

const std::vector<OptionSpec>& Options() {
  static const std::vector<OptionSpec> kOptions = {
      {"-method1", "", {}, true, kMethodGroup, kNoDefault,
       "method 1: ranking global and per structure, votes weighted by the conditional probability of the "
       "target's intensity (joint histogram), no patch search (search radius 0), atlas ratio 0.4; a different "
       "setting from the run without a method option",
       [](S* s, const V&) { SetMethodGroup(s, 1, 2, false, 1, 0, 0, 0, 0.5f, 0.4f); }},
      {"-method2", "pz sz", {kRadius, kRadius}, true, kMethodGroup, kNoDefault,
       "method 2: multi-scale, varying-weight patch similarity on Gaussian-smoothed scales, patch radius pz and "
       "search radius sz; ranking global and per structure, sigma pz x 0.5, 3 scale levels, atlas ratio 0.4",
       [](S* s, const V& o) { SetMethodGroup(s, 2, 2, false, I(o, 0), I(o, 1), 0, 3, F(o, 0) * 0.5f, 0.4f); }},
      {"-method3", "pz sz", {kRadius, kRadius}, true, kMethodGroup, kNoDefault,
       "method 3: joint label fusion weights from conditional-PDF patch similarity, patch radius pz and search "
       "radius sz; global ranking, atlas ratio 0.4",
       [](S* s, const V& o) { SetMethodGroup(s, 3, 1, false, I(o, 0), I(o, 1), 1, 0, 0.0f, 0.4f); }},
      {"-method4", "pz sz", {kRadius, kRadius}, true, kMethodGroup, kNoDefault,
       "method 4: joint label fusion weights on entropy-image patches, patch radius pz and search radius sz; "
       "global ranking, atlas ratio 0.4",
       [](S* s, const V& o) { SetMethodGroup(s, 4, 1, false, I(o, 0), I(o, 1), 1, 0, 0.0f, 0.4f); }},
      {"-method5", "pz sz", {kRadius, kRadius}, true, kMethodGroup, kNoDefault,
       "method 5: joint label fusion on intensity patches, patch radius pz and search radius sz; no ranking "
       "(every atlas weighs 1), every atlas votes",
       [](S* s, const V& o) { SetMethodGroup(s, 5, 0, true, I(o, 0), I(o, 1), 1, 0, 0.0f, 1.0f); }},
      {"-patch", "pz sz", {kRadius, kRadius}, false, kMethodGroup, "1 1",
       "patch radius and search radius, overriding the method's",
       [](S* s, const V& o) { s->iPatchRadius = I(o, 0); s->iSearchRadius = I(o, 1); s->bRadiiGiven = true; }},
      {"-patchvote", "n", {kWhole}, false, kMethodGroup, "-1",
       "1: an atlas votes with its whole patch; any other value: at the voxel only",
       [](S* s, const V& o) { s->iPatchVote = I(o, 0); }},
      {"-msp", "n", {Whole(1, 10)}, false, kMethodGroup, "3", "scale levels of method 2",
       [](S* s, const V& o) { s->iMultiScalePatch = I(o, 0); }},
      {"-sigmavwp", "f", {Number(1e-3, 1e3)}, false, kMethodGroup, "1.0", "sigma of method 2's patch weights",
       [](S* s, const V& o) { s->fSigmaVaryWeight = F(o, 0); }},
      {"-siglabprob", "f", {Number(0, 1e3)}, false, kMethodGroup, "0",
       "sigma of the whole-image label probability maps; no method of the tool uses it",
       [](S* s, const V& o) { s->fSigmaLabelProb = F(o, 0); }},
      {"-patchstrategy", "n", {AnyWord()}, false, kMethodGroup, kNoDefault, "accepted and ignored",
       [](S*, const V&) {}},
      {"-vsp", "a b", {AnyWord(), AnyWord()}, false, kMethodGroup, kNoDefault, "accepted and ignored",
       [](S*, const V&) {}},

      {"-preset", "name", {OneOfNames({"ct", "mri"})}, true, kAccuracyGroup, kNoDefault,
       "read as a method option (the last of them wins); ct is -method5 2 2 -atlasratio 0.8 -patchradii 2,3, "
       "the measured best on CT (mean Dice 0.735 and 0.764 on two head-and-neck cases; 2.5 times the time "
       "of -method5 2 2); mri is -method5 1 4 -widen 3, the measured best on brain MRI (brain-mask Dice 0.995 "
       "and 0.861 on two targets, against 0.986 and 0.829 for -method5 2 2; 2 to 2.5 times its time)",
       [](S* s, const V& o) {
         if (I(o, 0) == 1)
           SetMriPreset(s);
         else
           SetCtPreset(s);
       }},
      {"-atlasratio", "f", {kFraction}, false, kAccuracyGroup, "1",
       "fraction of the best-ranked atlases that vote, for every method; below 1 the atlases are ranked "
       "globally to select them also where ranking is off (method 5, -nomlr)",
       [](S* s, const V& o) { s->fAtlasSelectRatio = F(o, 0); s->bRankToSelect = F(o, 0) < 1.0f; }},
      {"-window", "lo hi", {kIntensity, kIntensity}, false, kAccuracyGroup, "none",
       "clamp the target and every atlas intensity image to [lo, hi] (lo < hi, in the images' own "
       "intensities, whatever their storage) before fusion",
       [](S* s, const V& o) {
         s->bWindow = true;
         s->fWindowLow = F(o, 0);
         s->fWindowHigh = F(o, 1);
       }},
      {"-patchradii", "r1,r2", {kPatchRadii}, false, kAccuracyGroup, "none",
       "one fusion per patch radius at the method's search radius; each voxel is decided on the mean of "
       "their posteriors",
       [](S* s, const V& o) {
         SplitWholeList(o.words[0], kPatchRadii, s->iPatchRadii, &s->nPatchRadii);
         for (int k = s->nPatchRadii; k < FusionRunSettings::kMaxPatchRadii; ++k) s->iPatchRadii[k] = 0;
       }},
      {"-cube", "part", {OneOfNames({"patch", "search", "both"})}, false, kAccuracyGroup, "none",
       "the patch, the search window or both as full cubes ((2r+1)^3 offsets) instead of balls, for methods 1, "
       "3, 4 and 5",
       [](S* s, const V& o) {
         s->bCubePatch = I(o, 0) != 1;
         s->bCubeSearch = I(o, 0) != 0;
       }},
      {"-widen", "r", {Number(0, 100, "voxels")}, false, kAccuracyGroup, "0",
       "decide by the method also the voxels all atlases agree on within r voxels (a ball) of one they "
       "disagree on, instead of giving them the agreed label; below 1: none",
       [](S* s, const V& o) { s->fUndecidedMargin = F(o, 0); }},
      {"-mask", "MaskImage", {AnyWord()}, false, kAccuracyGroup, "none",
       "decide only where MaskImage is non-zero (any format the tool reads; another grid is resampled by the "
       "nearest voxel): label 0 and background posterior 1 elsewhere; methods 1, 3, 4 and 5 work only on the "
       "mask's box and their reach around it, so a mask holding every atlas label changes nothing",
       [](S* s, const V& o) { s->strMask = o.words[0]; }},
      {"-labels", "l1,l2", {AnyWord()}, false, kAccuracyGroup, "all",
       "fuse only these atlas labels (as the atlas files hold them); every other label counts as background",
       [](S* s, const V& o) { s->strLabels = o.words[0]; s->bLabelsGiven = true; s->bExcludeLabels = false; }},
      {"-exclude", "l1,l2", {AnyWord()}, false, kAccuracyGroup, "none",
       "fuse every atlas label but these, which count as background",
       [](S* s, const V& o) { s->strLabels = o.words[0]; s->bLabelsGiven = true; s->bExcludeLabels = true; }},
      {"-globalrank", "", {}, false, kAccuracyGroup, kNoDefault,
       "rank globally only, without the per-structure weights, for every method (method 1 included)",
       [](S* s, const V&) { s->bGlobalRankOnly = true; }},

      // "-mlr jlf" and "-mlr 0" are read before this table (the word is not consumed).
      {"-mlr", "r", {kWhole}, false, kRankingGroup, "1",
       "2: rank per structure as well (methods 2 to 5); any other value, jlf included: global ranking only",
       [](S* s, const V& o) { s->iMultiLevelRank = I(o, 0); }},
      {"-pm", "r", {kWhole}, false, kRankingGroup, "1", "the same as -mlr",
       [](S* s, const V& o) { s->iMultiLevelRank = I(o, 0); }},
      {"-nomlr", "", {}, false, kRankingGroup, kNoDefault, "no ranking at all: every atlas weighs 1",
       [](S* s, const V&) { s->bNoMultiLevelRank = true; }},
      {"-rasglb", "n", {OneOf({1, 2, 4})}, false, kRankingGroup, "2",
       "similarity of the global ranking: 1 MI, 2 NMI, 4 conditional entropy",
       [](S* s, const V& o) { s->iRankSelectGlobal = I(o, 0); }},
      {"-rasloc", "n", {OneOf({1, 2})}, false, kRankingGroup, "1",
       "the per-structure ranking compares 1: the intensity images, 2: the label images",
       [](S* s, const V& o) { s->iRankSelectLocal = I(o, 0); }},
      {"-diglb", "f", {kBandWidth}, false, kRankingGroup, "5",
       "width (mm) of the band around all label boundaries in which the global ranking compares",
       [](S* s, const V& o) { s->fDilateGlobal = F(o, 0); s->bDilateGlobalGiven = true; }},
      {"-diloc", "f", {kBandWidth}, false, kRankingGroup, "5",
       "width (mm) of the band around one structure for the per-structure ranking",
       [](S* s, const V& o) { s->fDilateLocal = F(o, 0); s->bDilateLocalGiven = true; }},
      {"-sub", "fx fy fz", {kSamplingStep, kSamplingStep, kSamplingStep}, false, kRankingGroup,
       "the target's spacing",
       "sampling grid (mm) of the ranking similarities; -k samples every k-th voxel of the target on that axis",
       [](S* s, const V& o) {
         for (int axis = 0; axis < 3; ++axis) s->fSampling[axis] = Sampling(F(o, axis), o.spacing[axis]);
         s->fSampling[3] = o.spacing[3];
       }},

      {"-saveprob", "", {}, false, kOutputGroup, kNoDefault,
       "also write the posterior probability of every label (32-bit float) beside the label file, "
       "TargetLabelSavePre_<label> in its format",
       [](S* s, const V&) { s->bNotSaveProb = false; }},
      {"-savefloat", "", {}, false, kOutputGroup, kNoDefault, "the same as -saveprob",
       [](S* s, const V&) { s->bNotSaveProb = false; }},
      {"-notsaveprob", "", {}, false, kOutputGroup, kNoDefault, "write no posterior images, as without -saveprob",
       [](S* s, const V&) { s->bNotSaveProb = true; }},
      {"-posteriors", "PATTERN", {IntegerPattern()}, false, kOutputGroup, kNoDefault,
       "write the posteriors (as -saveprob) to the files PATTERN names, its integer field taking each label "
       "value: post_%03d.nii.gz gives post_000.nii.gz, post_205.nii.gz, ...; the extension chooses the "
       "format as for TargetLabelSavePre",
       [](S* s, const V& o) { s->strPosteriorPattern = o.words[0]; s->bNotSaveProb = false; }},
      {"-qc", "Picture.png", {AnyWord()}, false, kOutputGroup, kNoDefault,
       "after the outputs, write a picture of the fused labels over the target in three planes",
       [](S* s, const V& o) { s->strQCPicture = o.words[0]; }},

      {"-threads", "n", {Whole(1, 4096)}, false, kPerformanceGroup, "all hardware threads",
       "workers of the voxel loops and of reading and writing the files; the outputs are the same for every n",
       [](S* s, const V& o) { s->iThreads = I(o, 0); }},
      // Any int: a negative seed is as good as any other.
      {"-seed", "n", {kWhole}, false, kPerformanceGroup, "none",
       "exact ties are decided by a hash of n and the voxel, so a run repeats exactly; without it they are "
       "drawn anew for every run",
       [](S* s, const V& o) { s->bSeed = true; s->iSeed = static_cast<std::uint64_t>(static_cast<long long>(o.v[0])); }},
      // Applied by the entry point before anything else; listed here for the help and the checks.
      {"-v", "[level]", {OptionalWhole()}, false, kPerformanceGroup, "1",
       "messages: 0 only warnings and errors, 1 also progress and success lines, 2 also debug lines; "
       "-v alone is 1",
       [](S*, const V&) {}},

      {"-whs", "", {}, false, kHeartGroup, kNoDefault,
       "whole-heart preparation: atlas labels 820-825, 850-855 and 200-217 become 820, 850 and 205, every "
       "other label but 420, 500, 550, 600 becomes 0; intensities from -9999 to -200 become -200, from 1600 "
       "to 9999 become 1600",
       [](S* s, const V&) { s->bWHS = true; }},
      {"-whs2", "", {}, false, kHeartGroup, kNoDefault,
       "as -whs, but only 820-821 become 820, and 822 is kept",
       [](S* s, const V&) { s->bWHS = true; s->bWHS2 = true; }},
      {"-whsla", "", {}, false, kHeartGroup, kNoDefault,
       "left-atrium preparation: atlas labels 421, 760, 770, 780 and 790 become 420, then as -whs",
       [](S* s, const V&) { s->bWHSLA = true; }},
  };
  return kOptions;
}

const OptionSpec* FindOption(const char* word) {
  for (const OptionSpec& spec : Options())
    if (Is(word, spec.name)) return &spec;
  return nullptr;
}

std::string Describe(const ValueRule& rule) {
  std::ostringstream text;
  if (rule.kind == ValueRule::Kind::Pattern)
    return "a file name with one integer field for the label, such as %d or %03d (%% for a percent sign)";
  if (rule.kind == ValueRule::Kind::Name) {
    text << "one of";
    for (std::size_t k = 0; k < rule.names.size(); ++k) text << (k ? ", " : " ") << rule.names[k];
    return text.str();
  }
  if (rule.kind == ValueRule::Kind::WholeList) {
    text << "1 to " << FusionRunSettings::kMaxPatchRadii << " comma-separated whole numbers from " << rule.lo
         << " to " << rule.hi << " (" << rule.unit << ")";
    return text.str();
  }
  if (!rule.oneOf.empty()) {
    text << "one of";
    for (std::size_t k = 0; k < rule.oneOf.size(); ++k) text << (k ? ", " : " ") << rule.oneOf[k];
    return text.str();
  }
  if (rule.kind == ValueRule::Kind::Whole && rule.lo <= INT_MIN && rule.hi >= INT_MAX) return "a whole number";
  text << (rule.kind == ValueRule::Kind::Whole ? "a whole number" : "a number") << " from " << rule.lo
       << " to " << rule.hi;
  if (*rule.unit) text << " (" << rule.unit << ")";
  return text.str();
}

// What the values of an option may be, for its help line: "" for a switch or values of any kind.
std::string DescribeValues(const OptionSpec& spec) {
  std::vector<std::string> words;
  std::istringstream args(spec.args);
  for (std::string word; args >> word;) words.push_back(word);
  std::vector<std::string> rules;
  for (const ValueRule& rule : spec.values)
    if (rule.kind != ValueRule::Kind::Word) rules.push_back(Describe(rule));
  if (rules.empty() || rules.size() != spec.values.size()) return "";
  bool same = true;
  for (const std::string& rule : rules) same = same && rule == rules[0];
  if (same) return rules.size() == 1 ? rules[0] : "each " + rules[0];
  std::string text;
  for (std::size_t k = 0; k < rules.size(); ++k)
    text += (k ? "; " : "") + (k < words.size() ? words[k] + ": " : std::string()) + rules[k];
  return text;
}

// An optional sign, then decimal digits only.
bool IsDigits(const char* word) {
  if (*word == '-' || *word == '+') ++word;
  if (*word == '\0') return false;
  for (; *word != '\0'; ++word)
    if (*word < '0' || *word > '9') return false;
  return true;
}

bool CheckValue(const char* option, const char* word, const ValueRule& rule, double* value) {
  *value = 0.0;
  if (rule.kind == ValueRule::Kind::Word) return true;
  bool ok = false;
  if (rule.kind == ValueRule::Kind::Name) {
    for (std::size_t k = 0; k < rule.names.size() && !ok; ++k) {
      ok = Is(word, rule.names[k]);
      *value = static_cast<double>(k);
    }
    if (ok) return true;
  } else if (rule.kind == ValueRule::Kind::Pattern) {
    if (IsIntegerPattern(word)) return true;
  } else if (rule.kind == ValueRule::Kind::WholeList) {
    int values[FusionRunSettings::kMaxPatchRadii];
    int count = 0;
    if (SplitWholeList(word, rule, values, &count)) return true;
  } else if (rule.kind == ValueRule::Kind::Whole) {
    int whole = 0;
    ok = ReadWholeNumber(word, &whole);
    *value = whole;
    if (ok && !rule.oneOf.empty()) {
      ok = false;
      for (int allowed : rule.oneOf) ok = ok || allowed == whole;
    }
  } else {
    ok = ReadFiniteNumber(word, value);
  }
  if (ok && rule.oneOf.empty() && rule.kind != ValueRule::Kind::Name) ok = *value >= rule.lo && *value <= rule.hi && !(rule.bNonZero && *value == 0.0);
  if (ok) return true;
  // A whole number too large for an int is still a whole number: say which ones are taken.
  if (rule.kind == ValueRule::Kind::Whole && rule.oneOf.empty() && rule.lo <= INT_MIN && rule.hi >= INT_MAX &&
      IsDigits(word))
    return PrintError("option ", option, " ", word, ": the value must be a whole number from ", INT_MIN, " to ", INT_MAX);
  return PrintError("option ", option, " ", word, ": the value must be ", Describe(rule));
}

// One option found on the command line, with its checked values.
struct ReadOption {
  const OptionSpec* spec;
  OptionValues values;
};

// A word that no option takes: an unknown option (with the nearest name when it is near), or a
// word that is neither an option nor the value of one.
bool RefuseWord(const char* word) {
  if (!IsOptionName(word)) return PrintError("unexpected argument ", word, ": it is neither an option nor an option's value");
  std::vector<std::string> known = {"-h", "--help", "--version"};
  for (const OptionSpec& spec : Options()) known.push_back(spec.name);
  return PrintUnknownOption(word, known, "vozOdudoVudi");
}

// Reads argv[kFirstOption..] into options, checking every value. A word that names no option and
// is no option's value, an option without all its values, or a value outside its rule, is an error.
bool CollectOptions(int argc, const char* const* argv, const float spacing[4],
                    std::vector<ReadOption>* options) {
  for (int i = kFirstOption; i < argc; ++i) {
    const char* w = argv[i];
    if ((Is(w, "-mlr") || Is(w, "-pm")) && i + 1 < argc && (Is(argv[i + 1], "jlf") || Is(argv[i + 1], "0"))) {
      // Joint label fusion: the word is the option's value, not a number to read.
      options->push_back({FindOption(w), {{0.0, 0.0, 0.0}, spacing, {nullptr, nullptr, nullptr}}});
      ++i;
      continue;
    }
    const OptionSpec* spec = FindOption(w);
    if (spec == nullptr) return RefuseWord(w);
    int arity = static_cast<int>(spec->values.size());
    if (arity == 1 && spec->values[0].bOptional && (i + 1 >= argc || IsOptionName(argv[i + 1]))) arity = 0;
    if (i + arity >= argc)
      return PrintError("option ", w, " needs ", arity, arity == 1 ? " value" : " values", ", ",
                        argc - 1 - i, " given");
    ReadOption read{spec, {{0.0, 0.0, 0.0}, spacing, {nullptr, nullptr, nullptr}}};
    for (int k = 0; k < arity; ++k) {
      if (!CheckValue(w, argv[i + 1 + k], spec->values[k], &read.values.v[k])) return false;
      read.values.words[k] = argv[i + 1 + k];
    }
    options->push_back(read);
    i += arity;
  }
  return true;
}

}  // namespace

std::vector<FusionOptionDoc> DescribeFusionOptions() {
  std::vector<FusionOptionDoc> docs;
  for (const OptionSpec& spec : Options()) {
    FusionOptionDoc doc{spec.name, spec.args, spec.group, "", spec.defaultText, spec.help};
    doc.range = DescribeValues(spec);
    docs.push_back(doc);
  }
  return docs;
}

bool CheckFusionRunOptions(int argc, const char* const* argv) {
  kivVerbosityGuard quiet(0);
  const float unitSpacing[4] = {1.f, 1.f, 1.f, 1.f};
  FusionRunSettings settings;
  return ReadFusionRunOptions(argc, argv, unitSpacing, &settings);
}

void InitFusionRunSettings(FusionRunSettings* settings, const float targetSpacing[4]) {
  *settings = FusionRunSettings();
  for (int axis = 0; axis < 4; ++axis) settings->fSampling[axis] = targetSpacing[axis];
}

bool ReadFusionRunOptions(int argc, const char* const* argv, const float targetSpacing[4],
                          FusionRunSettings* settings) {
  InitFusionRunSettings(settings, targetSpacing);
  std::vector<ReadOption> options;
  if (!CollectOptions(argc, argv, targetSpacing, &options)) return false;
  for (const bool methodPass : {true, false})
    for (const ReadOption& o : options)
      if (o.spec->bMethod == methodPass) o.spec->apply(settings, o.values);
  if (settings->bWindow && settings->fWindowLow >= settings->fWindowHigh)
    return PrintError("option -window ", settings->fWindowLow, " ", settings->fWindowHigh,
                      ": the lower bound must be below the upper one");
  // "-qc -saveprob" would otherwise write the picture to a file named -saveprob (and drop the
  // option); a name that only begins with a dash is a name.
  if (FindOption(settings->strQCPicture.c_str()) != nullptr)
    return PrintError("option -qc ", settings->strQCPicture, ": the value must be a picture file name, not an option (",
                      "write ./", settings->strQCPicture, " for a file of that name)");
  PrintSuccess("patch-search para: patch radius size ", settings->iPatchRadius,
               " search range radius ", settings->iSearchRadius);
  return true;
}
