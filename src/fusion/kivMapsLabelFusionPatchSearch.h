#pragma once

#include <memory>
#include <vector>

#include "fusion/kivMapsLabelFusion.h"
#include "fusion/kivPatchSearchRun.h"
#include "fusion/kivPatchSearchWorkspace.h"
#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"

template <typename T>
class kivImageHistogramT;

// Conditional probability of a target grey value given an atlas grey value, read once from a
// normalised joint histogram (target on axis 0, atlas on axis 1, marginals computed) into flat
// tables, so that the patch loops make no virtual histogram call and take no logarithm per sample.
// Used by the patch-search engine; one per atlas, owned by the evaluation that builds it.
struct kivJointPdfLookup {
  // False (tables left empty) when the histogram is missing or not two-dimensional.
  bool Build(kivImageHistogramT<short>* histogram);
  bool IsEmpty() const { return m_pConditional.empty(); }
  int Cell(short target, short atlas) const {
    return m_pTargetCell[target + 32768] + m_pAtlasCell[atlas + 32768];
  }
  // p / max(m, 1e-20): joint value over the atlas-axis marginal of the atlas bin.
  float Conditional(short target, short atlas) const { return m_pConditional[Cell(target, atlas)]; }
  // ln(min(p / max(m, 1e-20) + 0.0001, 1)), never positive.
  float LogRegularised(short target, short atlas) const { return m_pLogRegularised[Cell(target, atlas)]; }

  std::vector<int> m_pTargetCell;  // per grey value (+32768): bin on axis 0
  std::vector<int> m_pAtlasCell;   // per grey value (+32768): bin on axis 1 times the bins of axis 0
  std::vector<float> m_pConditional;
  std::vector<float> m_pLogRegularised;
};

// The fusion object the tool creates for every method: patch and search radii, the joint label
// fusion regularisation, ball and cube neighbourhoods as linear offsets, normalised patches, the
// joint label fusion solver and the voxel-wise label fusion engine. Owns nothing beyond its base;
// the multi-scale patch fusion derives from it.
class kivMapsLabelFusionPatchSearch : public kivMapsLabelFusion {
 public:
  kivMapsLabelFusionPatchSearch();
  ~kivMapsLabelFusionPatchSearch() override;
  kivMapsLabelFusionPatchSearch(const kivMapsLabelFusionPatchSearch&) = delete;
  kivMapsLabelFusionPatchSearch& operator=(const kivMapsLabelFusionPatchSearch&) = delete;

  kivMapsLabelFusion* CloneTo(kivMapsLabelFusion** pp) override;
  using kivMapsLabelFusion::Evaluate;
  // Multi-level ranking patch fusion over cubic neighbourhoods.
  bool Evaluate() override;

  // The two float arguments are accepted for call compatibility and have no effect.
  virtual bool SetPatchParameters(int patchRadius, int searchRadius, float, float);
  // Ball patch offsets (scaled by 2^scaleLevel) and ball search offsets, z outer, x inner, on the
  // grid of geometry; patch weights G(d; patchSigma) or 1, search weights G(d; S) or 1 when S = 0.
  // Any output may be null. Size the arrays with CountBallOffsets(3, P) and CountBallOffsets(3, S).
  virtual bool ComputePatchAndSearchOffsets(const kivImageInfo* geometry, int scaleLevel, int* patchOffsets,
                                            float patchSigma, float* patchWeights, int* searchOffsets,
                                            float* searchWeights);
  // Integer offsets within radius (voxels) of the origin, in 2-D or 3-D; 0 for other dimensions.
  virtual int CountBallOffsets(int dimension, float radius);

  // Full cubes: nPatch = (2P+1)^3 patch offsets, nSearch = (2S+1)^3 search offsets with weights.
  bool ComputeCubeOffsets(const kivImageInfo* geometry, int* patchOffsets, int nPatch, int* searchOffsets,
                          float* searchWeights, int nSearch) const;
  // L values around the linear index centre (0 outside [0, N)), minus their mean, over their sample
  // deviation floored at 1e-20.
  bool ExtractNormalizedPatch(float* patch, int L, const kivImageDataT<short>* image, int centre,
                              const int* offsets) const;

  // The run constants this object supplies for iFusionMode: target and atlas images, their voxel
  // and atlas counts and the regularisation. The caller adds neighbourhoods, tables and selection.
  void FillSearchRun(int iFusionMode, kivPatchSearchRun* run) const;
  // A voxel's path through the engine, each step on the run's constants and the worker's buffers:
  // select the voting atlases into selected, search their best matches, weigh them.

  // Best location (ws.m_pBestLocation) and its unweighted similarity (ws.BestSimilarity()) of each
  // atlas selected in ws.m_pSelected over the search window; at equal score the offset with the
  // larger search weight (the nearer one) wins. The patch modes leave the normalised target patch
  // in ws.TargetPatch().
  bool SearchBestAtlasMatches(const kivPatchSearchRun& run, int voxel, kivPatchSearchWorkspace& ws) const;
  // Joint label fusion weights (ws.m_pWeights) of the nSelected atlases selected in ws at their
  // best locations (modes 1 intensities, 2 and 4 conditional PDF, 3 entropy images); unselected
  // atlases get 0. The patch modes read the target patch from ws.TargetPatch().
  bool ComputeJointLabelFusionWeights(const kivPatchSearchRun& run, int voxel, int nSelected,
                                      kivPatchSearchWorkspace& ws) const;

  // Methods 1, 3, 4 and 5: iFusionMode 1 intensity patches, 2 conditional PDF, 3 entropy-image
  // patches, 4 mean conditional probability; iPatchMode 2 product weights, otherwise joint label
  // fusion; iPatchVote 1 votes with the whole patch. False only when the initialisation fails.
  bool EvaluateLabelFusion(int iFusionMode, int iPatchMode, int iPatchVote);

  // One joint histogram per atlas (target on axis 0), filled for atlases with weight >= threshold
  // inside their dilated label-boundary band, normalised, with marginals; lookups[a] built from it.
  bool PrepareJointHistograms(std::unique_ptr<kivImageHistogramT<short>[]>& histograms,
                              std::vector<kivJointPdfLookup>& lookups, const float* atlasWeights, float threshold);
  // Geometric mean of min(p/m + 0.0001, 1) over the patch samples inside the volume; 1 with none.
  float ComputeConditionalPDFSimilarity(const kivJointPdfLookup* lookup, const kivImageDataT<short>* target,
                                        const kivImageDataT<short>* atlas, int nPatch, int targetVoxel,
                                        int atlasVoxel, const int* patchOffsets) const;
  // Arithmetic mean of p/m over the same samples; 0 with none.
  float ComputeMeanConditionalProbability(const kivJointPdfLookup* lookup, const kivImageDataT<short>* target,
                                          const kivImageDataT<short>* atlas, int nPatch, int targetVoxel,
                                          int atlasVoxel, const int* patchOffsets) const;

  bool EvaluateMultiLevelRankingPatchFusion();
  // Shifts every atlas intensity image, label by label, towards the target's mean intensity.
  bool ComputeExpectedIntensityImages();

  // With 0 < ratio < 1: the global threshold becomes the weight at position ceil(n x ratio) of the
  // descending order when that is below n - 1 (so that many + 1 atlases, and ties, pass), and the
  // substructure threshold 0. Other ratios leave both thresholds.
  static void ApplyAtlasSelectRatio(float ratio, int nAtlas, const float* atlasWeights, float* globalThreshold,
                                    float* localThreshold);
  // Flags the atlases that may vote at voxel: global weight >= globalThreshold and, with substructure
  // ranking, some fusion label inside the search window whose weight for the atlas is >= localThreshold.
  // Returns their number.
  static int SelectVotingAtlases(int voxel, int nVoxels, int nAtlas, const float* atlasWeights, float globalThreshold,
                                 bool bSubstructure, const float* const* labelAtlasWeights, float localThreshold,
                                 const short* const* atlasLabels, const int* labelToIndex, short minLabel,
                                 short maxLabel, int nSearch, const int* searchOffsets, bool* selected);
  // The same with the run's weights, thresholds, labels and search window.
  static int SelectVotingAtlases(const kivPatchSearchRun& run, int voxel, bool* selected);
  // G(d; sigma) = 0.39894228 / sigma * exp(-0.5 d^2 / sigma^2), d^2 the integer squared length in voxels.
  static float GaussianWeight(int squaredLength, float sigma);

  int m_iPatchRadius;       // patch radius P in voxels; default 3
  int m_iSearchRadius;      // search radius S in voxels; default 3
  float m_fRegularization;  // lambda on the joint label fusion diagonal; default 0.1
  // The caller needs the atlas intensity images no more: the entropy-image fusion (mode 3) releases
  // each one once its entropy image is made, so the two never take memory together, and method 2
  // those of the atlases its ranking leaves out, before its scale images. Default false.
  bool m_bReleaseAtlasIntensities;
  // Opt-in full cubes ((2P+1)^3 patch, (2S+1)^3 search offsets) in place of the balls of
  // EvaluateLabelFusion (methods 1, 3, 4 and 5); the multi-level ranking fusion always uses cubes.
  // Default false.
  bool m_bCubePatch;
  bool m_bCubeSearch;

  // With b, an evaluation of the engine keeps its frame (label list, undecided voxels, atlas ranks)
  // and the next one starts from it instead of working it out again: for evaluations of the same
  // target, atlases and ranking settings that differ in the patch radius only. False releases it.
  void SetFrameReuse(bool b);

 protected:
  // The engine's variants: EvaluateLabelFusion and the multi-level ranking patch fusion differ only here.
  struct EngineVariant {
    int iFusionMode = 2;
    int iPatchMode = 2;
    int iPatchVote = 0;
    bool bCubeNeighbourhoods = false;    // cubes of ComputeCubeOffsets instead of balls
    bool bUseSelectRatio = true;         // thresholds from m_fAtlasSelectRatio when inside (0, 1)
    bool bExpectedIntensities = false;   // ComputeExpectedIntensityImages before ranking
    bool bAnnounceInitialisation = false;
    const char* pLoopMessage = "\t now compute label fusion ....";
  };
  bool RunFusionEngine(const EngineVariant& variant);
  // Scores (ws.Scores(), per search offset) of one atlas's candidates at voxel: ScoreWindowInside
  // when every candidate's patch lies wholly inside the volume, else ScoreWindowAtEdge, which
  // leaves offsets outside the volume unscored. Patch modes read the target patch from ws.
  void ScoreWindowInside(const kivPatchSearchRun& run, int atlas, int voxel, bool targetFlat,
                         kivPatchSearchWorkspace& ws) const;
  void ScoreWindowAtEdge(const kivPatchSearchRun& run, int atlas, int voxel, bool targetFlat,
                         kivPatchSearchWorkspace& ws) const;

 private:
  struct KeptFrame;
  // The consensus frame of an evaluation, worked out or taken from the kept one; the arrays as
  // Evaluate_InitImagesLabelsRankVariables leaves them.
  bool PrepareEngineFrame(const EngineVariant& variant, std::vector<short>& labelList, short& maxLabel,
                          short& minLabel, int*& labelToIndex, float*& atlasWeights, float**& labelAtlasWeights,
                          kivImageDataT<bool>* undecided);
  bool RestoreKeptFrame(std::vector<short>& labelList, short& maxLabel, short& minLabel, int*& labelToIndex,
                        float*& atlasWeights, float**& labelAtlasWeights, kivImageDataT<bool>* undecided);
  bool m_bFrameReuse = false;
  std::unique_ptr<KeptFrame> m_pKeptFrame;  // owned; null until an evaluation kept its frame
};
