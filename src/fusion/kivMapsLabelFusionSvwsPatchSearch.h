#pragma once

#include <memory>
#include <vector>

#include "fusion/kivMapsLabelFusionPatchSearch.h"
#include "fusion/kivMultiScaleSearchRun.h"
#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"
#include "metrics/kivImageHistogramT.h"

// Multi-scale varying-weight patch fusion: patches are compared on Gaussian-smoothed scale levels
// with offsets spread by 2 per level and Gaussian weights inside the patch, scored by the conditional
// probability of target given atlas intensity from per-atlas, per-level joint histograms.
// Filled from a configured patch-search object by CloneTo; owns only what its base classes own.
class kivMapsLabelFusionSvwsPatchSearch : public kivMapsLabelFusionPatchSearch {
 public:
  // Smoothing sigmas of the levels live in a table of this size, so at most this many levels.
  static constexpr int kMaxScaleLevels = 128;

  kivMapsLabelFusionSvwsPatchSearch();
  ~kivMapsLabelFusionSvwsPatchSearch() override;

  // Allocates this class into *ppTarget when it is null, then copies as the patch-search CloneTo.
  kivMapsLabelFusion* CloneTo(kivMapsLabelFusion** ppTarget) override;
  using kivMapsLabelFusion::Evaluate;
  // EvaluateScaleIndexPatchNoSmoothing(-1).
  bool Evaluate() override;

  // The evaluation variants other than EvaluateMultiScaleVaryWeightPatch, and the mixed-scale,
  // reference-histogram and multi-scale ranking steps, hold their place in the virtual table but
  // are not implemented: they print an "error:" line and return false.
  virtual bool EvaluateScaleIndexPatch(float fSigma, int nLevels);
  virtual bool EvaluateScaleIndexPatchTabled(float fSigma, int nLevels);
  virtual bool EvaluateScaleIndexPatchNoSmoothing(float fSigma);
  virtual bool EvaluateVaryWeightScalePatch(float fSigma, int nLevels);
  virtual bool EvaluateVaryWeightScalePatch(float fSigma, int nLevels, bool bMultiScaleRanking);
  virtual bool EvaluateCubePatchPerAtlasHistograms(float fSigma, int nLevels);
  // fSigma: Gaussian sigma of the patch weights in voxels (<= 0: all weights 1); nLevels: scale
  // levels, 1 to kMaxScaleLevels. False when the initialisation fails or nLevels is refused.
  virtual bool EvaluateMultiScaleVaryWeightPatch(float fSigma, int nLevels);
  virtual bool EvaluateCubePatchReferenceHistogram(float fSigma, int nLevels);
  // Weighted geometric mean of the capped P(target | atlas) over the patch; in [0.0001, 1].
  virtual float ComputeLevelPatchSimilarity(kivImageHistogramT<short>* histogram,
                                            const kivImageDataT<short>* targetScale,
                                            const kivImageDataT<short>* atlasScale, int nPatch,
                                            int targetCentre, int atlasCentre,
                                            const int* patchOffsets, const float* patchWeights);
  // Full cubes: (2P+1)^3 patch offsets times 2^scaleLevel with weights G(d; fPatchSigma) (1 when
  // fPatchSigma <= 0) and (2S+1)^3 search offsets with weights G(d; S) (1 when S = 0), z outer,
  // x inner. Any output may be null.
  virtual bool ComputeCubeScaleOffsets(const kivImageInfo* geometry, int scaleLevel,
                                       int* patchOffsets, float fPatchSigma, float* patchWeights,
                                       int* searchOffsets, float* searchWeights);
  // histograms[l], atlasScale[l]: arrays of m_nAtlas for level l; targetScale: one per level.
  // Writes similarity and location of every selected atlas; others are left untouched.
  virtual bool SearchMultiScalePatchMatches(kivImageHistogramT<short>* const* histograms,
                                            const bool* selected, int nLevels,
                                            const kivImageDataT<short>* targetScale,
                                            kivImageDataT<short>* const* atlasScale, int nSearch,
                                            const int* searchOffsets, const float* searchWeights,
                                            int voxel, int nPatch, const int* const* patchOffsets,
                                            const float* const* patchWeights, float* similarity,
                                            int* location);
  // The same with histograms[l] pointing to one histogram that all atlases share at level l.
  virtual bool SearchMultiScalePatchMatchesShared(kivImageHistogramT<short>* const* histograms,
                                                  const bool* selected, int nLevels,
                                                  const kivImageDataT<short>* targetScale,
                                                  kivImageDataT<short>* const* atlasScale,
                                                  int nSearch, const int* searchOffsets,
                                                  const float* searchWeights, int voxel, int nPatch,
                                                  const int* const* patchOffsets,
                                                  const float* const* patchWeights,
                                                  float* similarity, int* location);
  virtual bool ComputeMultiScaleRanks(int nLevels, const kivImageDataT<short>* targetScale,
                                      kivImageDataT<short>* const* atlasScale,
                                      float* atlasWeights, float** labelAtlasWeights);
  virtual bool Evaluate_ConstructPatchParaIndexSvws(const kivImageInfo* geometry, int nLevels,
                                                    int* patchOffsets, float* patchWeights,
                                                    int* patchLevels);
  // Smooths the target into targetScale and every atlas whose weight reaches the threshold into
  // atlasScale[i]; fSigma in voxels on all four axes.
  virtual bool ConstructScaleImages(kivImageDataT<short>* atlasScale,
                                    kivImageDataT<short>* targetScale, float fSigma,
                                    const float* atlasWeights, float fThreshold);
  virtual bool ConstructReferenceJointHistogram(kivImageHistogramT<short>* histogram,
                                                const float* atlasWeights, float fThreshold,
                                                const kivImageDataT<short>* targetScale,
                                                const kivImageDataT<short>* atlasScale);
  // Per atlas whose weight reaches the threshold: the normalised joint histogram of target (first
  // axis) and atlas scale image inside the dilated band around the atlas's label boundaries.
  virtual bool ConstructJointHistograms(kivImageHistogramT<short>* histograms,
                                        const float* atlasWeights, float fThreshold,
                                        const kivImageDataT<short>* targetScale,
                                        const kivImageDataT<short>* atlasScale);
  virtual bool ComputeMixedScalePatchSimilarity(const kivImageHistogramT<short>* histogram,
                                                const kivImageDataT<short>* targetScale,
                                                const kivImageDataT<short>* atlasScale,
                                                int nPatch, int targetCentre, int atlasCentre,
                                                const int* patchOffsets, const int* patchLevels,
                                                float* similarity);
  virtual bool SearchMixedScalePatchMatches(kivImageHistogramT<short>* const* histograms,
                                            const bool* selected,
                                            const kivImageDataT<short>* targetScale,
                                            kivImageDataT<short>* const* atlasScale, int nSearch,
                                            const int* searchOffsets, const float* searchWeights,
                                            int voxel, int nPatch, const int* patchOffsets,
                                            const int* patchLevels, float* similarity,
                                            int* location);

  // The search of SearchMultiScalePatchMatches on the run's lookups, built from the same
  // histograms; same results without a virtual call per sample, so the evaluation runs this one.
  // Reads the selection ws.m_pSelected and writes ws.BestSimilarity() and ws.m_pBestLocation of
  // the selected atlases; ws is allocated for nLevels x nPatch samples (its target cells).
  bool SearchMultiScalePatchMatchesTabled(const kivMultiScaleSearchRun& run, int voxel,
                                          kivPatchSearchWorkspace& ws) const;

  // Global weight threshold of the atlas-select ratio: with 0 < ratio < 1 and K = ceil(n x ratio)
  // below n - 1, the K-th largest weight (0-based), so K + 1 atlases and ties pass; else fDefault.
  float SelectGlobalThreshold(const float* atlasWeights, float fDefault) const;

 private:
  // What one multi-scale evaluation builds per level; released when the evaluation returns.
  struct ScaleLevels {
    int nLevels = 0;
    int nPatch = 0;
    int nSearch = 0;
    std::vector<std::vector<int>> patchOffsets;  // per level, ball offsets times 2^level
    std::vector<std::vector<float>> patchWeights;
    std::vector<const int*> levelOffsets;
    std::vector<const float*> levelWeights;
    std::vector<int> searchOffsets;  // shared by all levels
    std::vector<float> searchWeights;
    std::unique_ptr<kivImageDataT<short>[]> targetScale;  // one per level; level 0 a copy
    std::vector<std::unique_ptr<kivImageDataT<short>[]>> ownedAtlasScale;  // levels 1 and up
    std::vector<kivImageDataT<short>*> atlasScale;  // level 0: the caller's atlas images
    std::vector<std::unique_ptr<kivImageHistogramT<short>[]>> ownedHistograms;
    std::vector<kivImageHistogramT<short>*> histograms;
    std::vector<std::vector<kivJointPdfLookup>> lookups;
    std::vector<const kivJointPdfLookup*> levelLookups;
  };

  bool SearchLevels(bool bShared, kivImageHistogramT<short>* const* histograms,
                    const bool* selected, int nLevels, const kivImageDataT<short>* targetScale,
                    kivImageDataT<short>* const* atlasScale, int nSearch, const int* searchOffsets,
                    const float* searchWeights, int voxel, int nPatch,
                    const int* const* patchOffsets, const float* const* patchWeights,
                    float* similarity, int* location);
  // Dilated label-boundary band of one atlas: the mask of its joint histograms.
  void BuildBoundaryBand(int atlas, kivImageDataT<short>* band) const;
  // ConstructJointHistograms with the bands given per atlas, or built per atlas when null.
  bool FillJointHistograms(kivImageHistogramT<short>* histograms, const float* atlasWeights,
                           float fThreshold, const kivImageDataT<short>* targetScale,
                           const kivImageDataT<short>* atlasScale,
                           const kivImageDataT<short>* bands);
  bool CheckScaleLevels(int nLevels) const;
  void BuildNeighbourhoods(ScaleLevels& levels, float fSigma, int nLevels);
  // A voxel array handed over by a volume that is done with, and its voxel count.
  struct SpareVolume {
    std::unique_ptr<short[]> voxels;
    int nVoxels = 0;
  };
  // The scale images of every level; spares, when given, lend their arrays to images of their size.
  bool BuildScaleImages(ScaleLevels& levels, const float* atlasWeights, float fThreshold,
                        std::vector<SpareVolume>* spares);
  bool BuildJointHistograms(ScaleLevels& levels, const float* atlasWeights, float fThreshold);
  void FuseUndecidedVoxels(ScaleLevels& levels, const kivImageDataT<bool>& undecided,
                           const float* atlasWeights, float fGlobalThreshold,
                           float** labelAtlasWeights, float fLocalThreshold,
                           const int* labelToIndex, short minLabel, short maxLabel);
};
