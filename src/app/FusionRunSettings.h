#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Everything the command-line options decide for one fusion run. Owned by RunLabelFusion for the
// duration of the run; the option reader fills it from the target's spacings and argv[6..].
struct FusionRunSettings {
  int iMethod = 1;             // fusion method 1 to 5
  int iMultiLevelRank = 1;     // only 2 (global + substructure ranking) is distinguished
  bool bNoMultiLevelRank = false;  // ranking off: every atlas weight becomes 1
  int iPatchRadius = 1;        // voxels
  int iSearchRadius = 1;       // voxels
  int iPatchVote = -1;         // patch-vote mode handed to the fusion engine
  int iMultiScalePatch = 3;    // scale levels of the multi-scale patch method
  float fSigmaVaryWeight = 1.0f;
  float fAtlasSelectRatio = 1.0f;  // fraction of best-ranked atlases that vote
  int iRankSelectGlobal = 2;   // 1 MI, 2 NMI, 4 conditional entropy
  int iRankSelectLocal = 1;    // 1 intensity images, 2 label images
  float fDilateGlobal = 5.0f;  // mm
  float fDilateLocal = 5.0f;   // mm
  // Typed by the user (-patch, -method2..5; -diglb; -diloc): only those are checked against the
  // target's size, so a tiny target runs on the defaults.
  bool bRadiiGiven = false;
  bool bDilateGlobalGiven = false;
  bool bDilateLocalGiven = false;
  float fSigmaLabelProb = 0.0f;
  float fSampling[4] = {0.f, 0.f, 0.f, 0.f};  // mm; the target's spacings unless "-sub" is given
  bool bWHS = false;
  bool bWHS2 = false;
  bool bWHSLA = false;
  bool bNotSaveProb = true;
  int iLabelScale = 1;         // factor the atlas labels were multiplied by
  std::string strQCPicture;    // "-qc": PNG of the fused labels over the target; empty: none
  std::string strPosteriorPattern;  // "-posteriors": posterior file names, one integer field for the label

  // Opt-in options beyond the published methods; their defaults leave every method as it is.
  static constexpr int kMaxPatchRadii = 4;
  bool bRankToSelect = false;  // "-atlasratio": rank globally even where ranking is off, to select
  bool bGlobalRankOnly = false;  // "-globalrank": no per-structure ranking, method 1 included
  bool bWindow = false;        // "-window lo hi": clamp target and atlas intensities to [lo, hi]
  float fWindowLow = 0.f;     // intensities as the files hold them
  float fWindowHigh = 0.f;
  bool bCubePatch = false;     // "-cube patch|both": (2P+1)^3 patch offsets instead of the ball
  bool bCubeSearch = false;    // "-cube search|both": (2S+1)^3 search offsets instead of the ball
  float fUndecidedMargin = 0.f;  // "-widen r": voxels around the disputed ones decided too
  int nPatchRadii = 0;         // "-patchradii r1,r2": one fusion per radius, posteriors averaged
  int iPatchRadii[kMaxPatchRadii] = {0, 0, 0, 0};  // voxels
  int iThreads = 0;            // workers of the voxel loops and file reading; 0: all hardware threads
  std::string strMask;         // "-mask": decide only where this image is non-zero; empty: everywhere
  std::string strLabels;       // "-labels" / "-exclude": the label list as typed
  bool bLabelsGiven = false;   // "-labels" or "-exclude" given (the last one counts)
  bool bExcludeLabels = false; // the list names the labels left out ("-exclude")
  bool bSeed = false;          // ties from iSeed; otherwise from a seed drawn per run
  std::uint64_t iSeed = 0;
};

// Resets the settings to their initial values, the sampling grid being the target's spacings (mm).
void InitFusionRunSettings(FusionRunSettings* settings, const float targetSpacing[4]);

// Initialises the settings, then reads the options argv[6..argc-1]: the method options first, then
// the others, which override them. Every option value is checked against its rule (kOptions in
// the .cpp: one row per option); false after one "error:" line naming the option, the value and
// what is allowed, an option whose values run past the end, an unknown option (with the nearest
// option's name when it looks like a typo of it) or a word that is no option's value.
bool ReadFusionRunOptions(int argc, const char* const* argv, const float targetSpacing[4],
                          FusionRunSettings* settings);

// The same checks, silently but for the error line, before anything of the run is read.
bool CheckFusionRunOptions(int argc, const char* const* argv);

// One option as the help texts show it, taken from the option table (kOptions in the .cpp).
struct FusionOptionDoc {
  std::string name;         // "-method5"
  std::string args;         // the values as the help names them ("pz sz"); empty for a switch
  std::string group;        // heading of the option's group; the groups print in table order
  std::string range;        // what the values may be; empty for a switch or values of any kind
  std::string defaultText;  // empty where there is no default to state (method options)
  std::string help;         // one line, wrapped by the printer
};
std::vector<FusionOptionDoc> DescribeFusionOptions();
