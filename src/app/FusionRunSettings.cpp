#include "app/FusionRunSettings.h"

#include <cstdlib>
#include <cstring>

#include "util/kivMessage.h"

namespace {

constexpr int kFirstOption = 6;

bool Is(const char* word, const char* name) { return std::strcmp(word, name) == 0; }

// Number of "pz sz" arguments a method option takes (0 or 2), or -1 when the word is none.
int MethodOptionArity(const char* word) {
  if (Is(word, "-method1")) return 0;
  if (Is(word, "-method2") || Is(word, "-method3") || Is(word, "-method4") ||
      Is(word, "-method5"))
    return 2;
  return -1;
}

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
}

// Pass 1: each method option sets its whole group; the last one wins.
void ReadMethodOptions(int argc, const char* const* argv, FusionRunSettings* s) {
  for (int i = kFirstOption; i < argc; ++i) {
    const char* w = argv[i];
    const int arity = MethodOptionArity(w);
    if (arity < 0 || i + arity >= argc) continue;
    if (arity == 0) {
      SetMethodGroup(s, 1, 2, false, 1, 0, 0, 0, 0.5f, 0.4f);
      continue;
    }
    const int pz = std::atoi(argv[i + 1]);
    const int sz = std::atoi(argv[i + 2]);
    i += 2;
    if (Is(w, "-method2"))
      SetMethodGroup(s, 2, 2, false, pz, sz, 0, 3, static_cast<float>(pz) * 0.5f, 0.4f);
    else if (Is(w, "-method3"))
      SetMethodGroup(s, 3, 1, false, pz, sz, 1, 0, 0.0f, 0.4f);
    else if (Is(w, "-method4"))
      SetMethodGroup(s, 4, 1, false, pz, sz, 1, 0, 0.0f, 0.4f);
    else
      SetMethodGroup(s, 5, 0, true, pz, sz, 1, 0, 0.0f, 1.0f);
  }
}

float ReadSampling(const char* word, float spacing) {
  const float v = static_cast<float>(std::atof(word));
  // A negative value counts target voxels rather than mm.
  return v < 0.f ? -v * spacing : v;
}

// Reads the option at argv[i] when it is one of pass 2 and all its arguments exist; returns how
// many arguments it consumed, or -1 when argv[i] is not a (complete) pass-2 option.
int ReadOtherOption(int i, int argc, const char* const* argv, const float spacing[4],
                    FusionRunSettings* s) {
  const char* w = argv[i];
  const int left = argc - 1 - i;
  auto arg = [&](int k) { return argv[i + k]; };
  auto toInt = [&](int k) { return std::atoi(arg(k)); };
  auto toFloat = [&](int k) { return static_cast<float>(std::atof(arg(k))); };

  if (Is(w, "-nomlr")) { s->bNoMultiLevelRank = true; return 0; }
  if (Is(w, "-whsla")) { s->bWHSLA = true; return 0; }
  if (Is(w, "-whs")) { s->bWHS = true; return 0; }
  if (Is(w, "-whs2")) { s->bWHS = true; s->bWHS2 = true; return 0; }
  if (Is(w, "-notsaveprob")) { s->bNotSaveProb = true; return 0; }
  if (Is(w, "-saveprob") || Is(w, "-savefloat")) { s->bNotSaveProb = false; return 0; }

  if (Is(w, "-patch")) {
    if (left < 2) return -1;
    s->iPatchRadius = toInt(1);
    s->iSearchRadius = toInt(2);
    return 2;
  }
  if (Is(w, "-vsp")) return left < 2 ? -1 : 2;
  if (Is(w, "-sub")) {
    if (left < 3) return -1;
    for (int axis = 0; axis < 3; ++axis) s->fSampling[axis] = ReadSampling(arg(axis + 1), spacing[axis]);
    s->fSampling[3] = spacing[3];
    return 3;
  }
  if (left < 1) return -1;
  if (Is(w, "-patchstrategy")) return 1;
  if (Is(w, "-msp")) { s->iMultiScalePatch = toInt(1); return 1; }
  if (Is(w, "-sigmavwp")) { s->fSigmaVaryWeight = toFloat(1); return 1; }
  if (Is(w, "-patchvote")) { s->iPatchVote = toInt(1); return 1; }
  if (Is(w, "-rasglb")) { s->iRankSelectGlobal = toInt(1); return 1; }
  if (Is(w, "-rasloc")) { s->iRankSelectLocal = toInt(1); return 1; }
  if (Is(w, "-diglb")) { s->fDilateGlobal = toFloat(1); return 1; }
  if (Is(w, "-diloc")) { s->fDilateLocal = toFloat(1); return 1; }
  if (Is(w, "-siglabprob")) { s->fSigmaLabelProb = toFloat(1); return 1; }
  if (Is(w, "-mlr") || Is(w, "-pm")) {
    // "jlf" and "0" select joint label fusion without consuming the word, which is then
    // skipped as an unknown one.
    if (Is(arg(1), "jlf") || Is(arg(1), "0")) { s->iMultiLevelRank = 0; return 0; }
    s->iMultiLevelRank = toInt(1);
    return 1;
  }
  return -1;
}

// Pass 2: every other option overrides what pass 1 set. Method options and the arguments pass 1
// consumed with them are stepped over, so "-method3 -patch 2" cannot be read twice.
void ReadOtherOptions(int argc, const char* const* argv, const float spacing[4],
                      FusionRunSettings* s) {
  for (int i = kFirstOption; i < argc; ++i) {
    const int arity = MethodOptionArity(argv[i]);
    if (arity >= 0) {
      if (i + arity < argc) i += arity;
      continue;
    }
    const int consumed = ReadOtherOption(i, argc, argv, spacing, s);
    if (consumed > 0) i += consumed;
  }
}

}  // namespace

void InitFusionRunSettings(FusionRunSettings* settings, const float targetSpacing[4]) {
  *settings = FusionRunSettings();
  for (int axis = 0; axis < 4; ++axis) settings->fSampling[axis] = targetSpacing[axis];
}

void ReadFusionRunOptions(int argc, const char* const* argv, const float targetSpacing[4],
                          FusionRunSettings* settings) {
  InitFusionRunSettings(settings, targetSpacing);
  ReadMethodOptions(argc, argv, settings);
  ReadOtherOptions(argc, argv, targetSpacing, settings);
  PrintSuccess("patch-search para: patch radius size ", settings->iPatchRadius,
               " search range radius ", settings->iSearchRadius);
}
