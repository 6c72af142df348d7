#include "app/FusionRunSettings.h"

#include <climits>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "util/kivMessage.h"
#include "util/kivStringUtils.h"

namespace {

constexpr int kFirstOption = 6;
constexpr int kMaxValues = 3;

bool Is(const char* word, const char* name) { return std::strcmp(word, name) == 0; }

// What one value of an option may be. Every value is checked here, once, before anything runs:
// a value outside its rule is an "error:" line naming the option, the value and the rule.
struct ValueRule {
  enum class Kind { Whole, Number, Word, WholeList, Name } kind;
  double lo;                // inclusive bounds of Whole and Number values
  double hi;
  std::vector<int> oneOf;   // when not empty, the only Whole values accepted
  const char* unit;         // printed after the bounds ("mm", "voxels"), or ""
  bool bNonZero = false;    // 0 itself is refused (a sampling step of 0 mm)
  std::vector<const char*> names = {};  // Name: the only words accepted (the value is the index)
};

ValueRule Whole(int lo, int hi, const char* unit = "") { return {ValueRule::Kind::Whole, double(lo), double(hi), {}, unit}; }
ValueRule Number(double lo, double hi, const char* unit = "") { return {ValueRule::Kind::Number, lo, hi, {}, unit}; }
ValueRule OneOf(std::vector<int> values) { return {ValueRule::Kind::Whole, 0, 0, std::move(values), ""}; }
ValueRule AnyWord() { return {ValueRule::Kind::Word, 0, 0, {}, ""}; }
// Comma-separated whole numbers within [lo, hi], 1 to FusionRunSettings::kMaxPatchRadii of them.
ValueRule WholeList(int lo, int hi, const char* unit) { return {ValueRule::Kind::WholeList, double(lo), double(hi), {}, unit}; }
ValueRule OneOfNames(std::vector<const char*> names) { return {ValueRule::Kind::Name, 0, 0, {}, "", false, std::move(names)}; }

// Generous limits: the run checks radii and band widths against the target's own extent once the
// target is open; these only keep absurd numbers away from the int and float conversions.
const ValueRule kRadius = Whole(0, 1000, "voxels");
const ValueRule kBandWidth = Number(0, 1e5, "mm");
const ValueRule kWhole = Whole(INT_MIN, INT_MAX);
const ValueRule kSamplingStep = {ValueRule::Kind::Number, -1000, 1000, {}, "mm, or voxels when negative; not 0", true};
const ValueRule kFraction = {ValueRule::Kind::Number, 0, 1, {}, "not 0", true};
const ValueRule kIntensity = Whole(SHRT_MIN, SHRT_MAX);

// Checked values of one option, in the order its rule list gives them.
struct OptionValues {
  double v[kMaxValues];
  const float* spacing;     // the target's spacings (mm)
  const char* words[kMaxValues];  // the values as given, for Word rules (file names)
};

// One option: its name, the rules of its values (their number is its arity), whether it is a
// method option (pass 1, whose last one wins; the others override it, wherever they stand), and
// what it sets. A new option is one more row of kOptions.
struct OptionSpec {
  const char* name;
  std::vector<ValueRule> values;
  bool bMethod;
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
  // Only a preset read earlier in this pass can have set these: the last method option wins whole.
  s->bRankToSelect = false;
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
  s->bRankToSelect = true;
  s->nPatchRadii = 2;
  s->iPatchRadii[0] = 2;
  s->iPatchRadii[1] = 3;
}

const ValueRule kPatchRadii = WholeList(0, 10, "voxels");

int I(const OptionValues& o, int k) { return static_cast<int>(o.v[k]); }
float F(const OptionValues& o, int k) { return static_cast<float>(o.v[k]); }

// A negative sampling value counts target voxels rather than mm.
float Sampling(float v, float spacing) { return v < 0.f ? -v * spacing : v; }

using S = FusionRunSettings;
using V = OptionValues;

const std::vector<OptionSpec>& Options() {
  static const std::vector<OptionSpec> kOptions = {
      {"-method1", {}, true, [](S* s, const V&) { SetMethodGroup(s, 1, 2, false, 1, 0, 0, 0, 0.5f, 0.4f); }},
      {"-method2", {kRadius, kRadius}, true,
       [](S* s, const V& o) { SetMethodGroup(s, 2, 2, false, I(o, 0), I(o, 1), 0, 3, F(o, 0) * 0.5f, 0.4f); }},
      {"-method3", {kRadius, kRadius}, true,
       [](S* s, const V& o) { SetMethodGroup(s, 3, 1, false, I(o, 0), I(o, 1), 1, 0, 0.0f, 0.4f); }},
      {"-method4", {kRadius, kRadius}, true,
       [](S* s, const V& o) { SetMethodGroup(s, 4, 1, false, I(o, 0), I(o, 1), 1, 0, 0.0f, 0.4f); }},
      {"-method5", {kRadius, kRadius}, true,
       [](S* s, const V& o) { SetMethodGroup(s, 5, 0, true, I(o, 0), I(o, 1), 1, 0, 0.0f, 1.0f); }},
      {"-preset", {OneOfNames({"ct"})}, true, [](S* s, const V&) { SetCtPreset(s); }},
      {"-nomlr", {}, false, [](S* s, const V&) { s->bNoMultiLevelRank = true; }},
      {"-whsla", {}, false, [](S* s, const V&) { s->bWHSLA = true; }},
      {"-whs", {}, false, [](S* s, const V&) { s->bWHS = true; }},
      {"-whs2", {}, false, [](S* s, const V&) { s->bWHS = true; s->bWHS2 = true; }},
      {"-notsaveprob", {}, false, [](S* s, const V&) { s->bNotSaveProb = true; }},
      {"-saveprob", {}, false, [](S* s, const V&) { s->bNotSaveProb = false; }},
      {"-savefloat", {}, false, [](S* s, const V&) { s->bNotSaveProb = false; }},
      {"-patch", {kRadius, kRadius}, false,
       [](S* s, const V& o) { s->iPatchRadius = I(o, 0); s->iSearchRadius = I(o, 1); }},
      {"-vsp", {AnyWord(), AnyWord()}, false, [](S*, const V&) {}},
      {"-patchstrategy", {AnyWord()}, false, [](S*, const V&) {}},
      {"-qc", {AnyWord()}, false, [](S* s, const V& o) { s->strQCPicture = o.words[0]; }},
      {"-sub", {kSamplingStep, kSamplingStep, kSamplingStep}, false,
       [](S* s, const V& o) {
         for (int axis = 0; axis < 3; ++axis) s->fSampling[axis] = Sampling(F(o, axis), o.spacing[axis]);
         s->fSampling[3] = o.spacing[3];
       }},
      {"-msp", {Whole(1, 10)}, false, [](S* s, const V& o) { s->iMultiScalePatch = I(o, 0); }},
      {"-sigmavwp", {Number(1e-3, 1e3)}, false, [](S* s, const V& o) { s->fSigmaVaryWeight = F(o, 0); }},
      {"-patchvote", {kWhole}, false, [](S* s, const V& o) { s->iPatchVote = I(o, 0); }},
      {"-rasglb", {OneOf({1, 2, 4})}, false, [](S* s, const V& o) { s->iRankSelectGlobal = I(o, 0); }},
      {"-rasloc", {OneOf({1, 2})}, false, [](S* s, const V& o) { s->iRankSelectLocal = I(o, 0); }},
      {"-diglb", {kBandWidth}, false, [](S* s, const V& o) { s->fDilateGlobal = F(o, 0); }},
      {"-diloc", {kBandWidth}, false, [](S* s, const V& o) { s->fDilateLocal = F(o, 0); }},
      {"-siglabprob", {Number(0, 1e3)}, false, [](S* s, const V& o) { s->fSigmaLabelProb = F(o, 0); }},
      // "-mlr jlf" and "-mlr 0" are read before this table (the word is not consumed).
      {"-mlr", {kWhole}, false, [](S* s, const V& o) { s->iMultiLevelRank = I(o, 0); }},
      {"-pm", {kWhole}, false, [](S* s, const V& o) { s->iMultiLevelRank = I(o, 0); }},
      {"-atlasratio", {kFraction}, false,
       [](S* s, const V& o) { s->fAtlasSelectRatio = F(o, 0); s->bRankToSelect = F(o, 0) < 1.0f; }},
      {"-window", {kIntensity, kIntensity}, false,
       [](S* s, const V& o) {
         s->bWindow = true;
         s->iWindowLow = static_cast<short>(I(o, 0));
         s->iWindowHigh = static_cast<short>(I(o, 1));
       }},
      {"-patchradii", {kPatchRadii}, false,
       [](S* s, const V& o) {
         SplitWholeList(o.words[0], kPatchRadii, s->iPatchRadii, &s->nPatchRadii);
         for (int k = s->nPatchRadii; k < FusionRunSettings::kMaxPatchRadii; ++k) s->iPatchRadii[k] = 0;
       }},
      {"-globalrank", {}, false, [](S* s, const V&) { s->bGlobalRankOnly = true; }},
      {"-threads", {Whole(1, 4096)}, false, [](S* s, const V& o) { s->iThreads = I(o, 0); }},
      // Any int: a negative seed is as good as any other.
      {"-seed", {kWhole}, false,
       [](S* s, const V& o) { s->bSeed = true; s->iSeed = static_cast<std::uint64_t>(static_cast<long long>(o.v[0])); }},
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
  return PrintError("option ", option, " ", word, ": the value must be ", Describe(rule));
}

// One option found on the command line, with its checked values.
struct ReadOption {
  const OptionSpec* spec;
  OptionValues values;
};

// Reads argv[kFirstOption..] into options, checking every value. Words that name no option are
// skipped; an option without all its values, or with a value outside its rule, is an error.
bool CollectOptions(int argc, const char* const* argv, const float spacing[4],
                    std::vector<ReadOption>* options) {
  for (int i = kFirstOption; i < argc; ++i) {
    const char* w = argv[i];
    if ((Is(w, "-mlr") || Is(w, "-pm")) && i + 1 < argc && (Is(argv[i + 1], "jlf") || Is(argv[i + 1], "0"))) {
      // Joint label fusion: the word stays to be read (and skipped) as any other.
      options->push_back({FindOption(w), {{0.0, 0.0, 0.0}, spacing, {nullptr, nullptr, nullptr}}});
      continue;
    }
    const OptionSpec* spec = FindOption(w);
    if (spec == nullptr) continue;
    const int arity = static_cast<int>(spec->values.size());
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
  if (settings->bWindow && settings->iWindowLow >= settings->iWindowHigh)
    return PrintError("option -window ", settings->iWindowLow, " ", settings->iWindowHigh,
                      ": the lower bound must be below the upper one");
  PrintSuccess("patch-search para: patch radius size ", settings->iPatchRadius,
               " search range radius ", settings->iSearchRadius);
  return true;
}
