#include "fusion/kivMapsLabelFusionSvwsPatchSearch.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "filters/kivImageProcessGaussianT.h"
#include "filters/kivLabelMorphology.h"
#include "fusion/kivBandMask.h"
#include "fusion/kivLabelImageUtils.h"
#include "metrics/kivMetricMIBase.h"
#include "util/kivMessage.h"
#include "util/kivProgress.h"
#include "util/kivParallel.h"

namespace {

// Keeps the logarithm finite when a grey pair never occurred: ln(0.0001) is about -9.21, so one
// unseen pair lowers a patch's mean but cannot drive it to minus infinity.
constexpr float kProbabilityFloor = 0.0001f;
constexpr float kMarginalFloor = 1e-20f;
// Smallest vote of a selected atlas, so that a product of weights that underflows to zero still
// leaves a trace for its label.
constexpr float kVoteFloor = 1e-20f;
constexpr float kKernelExtent = 2.0f;
// Seeds the doubling in BuildScaleImages: 0.33, 0.66, 1.32 and so on. Level 0 itself is not
// smoothed, so the first sigma really applied is 0.66.
constexpr float kFirstLevelSigma = 0.33f;  // voxels; doubled per level

// ln(min(joint / max(marginal, 1e-20) + 0.0001, 1)): the capped conditional probability of the
// target bin given the atlas bin, in the same float steps as kivJointPdfLookup, so the direct and
// the tabled search give identical similarities.
inline float LogCappedConditional(float joint, float marginal) {
  // An atlas bin without samples has marginal 0 and joint 0; the floor turns 0/0 into 0, and the
  // result becomes ln(0.0001).
  if (marginal <= kMarginalFloor) marginal = kMarginalFloor;
  float p = joint / marginal + kProbabilityFloor;
  // A certain pair gives 1 + 0.0001; the cap brings it back to 1, so logarithms stay at or below 0
  // and similarities at or below 1.
  if (p > 1.0f) p = 1.0f;
  return std::log(p);
}

// Tests the linear index against the whole volume and not the separate coordinates, so an offset
// that passes the end of a row continues in the next row and still counts as inside.
inline bool InsideVolume(int index, int nVoxels) { return index >= 0 && index < nVoxels; }

// Geometric mean over the levels of the per-level similarities, in single precision.
inline float LevelMean(float product, int nLevels) {
  // Two levels with similarities 0.9 and 0.4 give a product of 0.36 and a mean of 0.6. The root
  // keeps results comparable between runs with different numbers of levels.
  return std::exp(std::log(product) / static_cast<float>(nLevels));
}

// Best candidate of one atlas over the search window: the largest search-weighted score wins,
// the earlier offset on a tie; the unweighted score is reported.
template <typename Score>
void SearchOneAtlas(const Score& score, int voxel, int nVoxels, int nSearch,
                    const int* searchOffsets, const float* searchWeights, float* similarity,
                    int* location) {
  // With one candidate there is nothing to rank, so neither the offset nor its weight is read and
  // the centre voxel is scored directly.
  if (nSearch <= 1) {
    *similarity = score(voxel);
    *location = voxel;
    return;
  }
  // Lies below every weighted score, because similarities and Gaussian weights are not negative;
  // the first candidate inside the volume therefore replaces it. If none is inside, the outputs
  // keep their previous contents.
  float best = -1e20f;
  for (int i = 0; i < nSearch; ++i) {
    const int candidate = voxel + searchOffsets[i];
    if (!InsideVolume(candidate, nVoxels)) continue;
    const float s = score(candidate);
    // The weight steers the choice only. With S = 3 the centre weighs about 0.133 and an offset of
    // length 3 about 0.081: similarities 0.6 and 0.8 become 0.080 and 0.065, so the centre wins
    // and 0.6 is reported.
    const float weighted = searchWeights[i] * s;
    if (weighted > best) {
      best = weighted;
      *similarity = s;
      *location = candidate;
    }
  }
}

// The initialisation's work arrays, released on every return path of an evaluation.
struct kivRankVariables {
  // The pointers start as null because the initialisation receives them by reference and may fail
  // early; the destructor then still hands defined values to the release call.
  int* labelToIndex = nullptr;
  float* atlasWeights = nullptr;
  float** labelAtlasWeights = nullptr;
  ~kivRankVariables() {
    kivMapsLabelFusion::ReleaseRankVariables(labelToIndex, atlasWeights, labelAtlasWeights);
  }
};

}  // namespace

kivMapsLabelFusionSvwsPatchSearch::kivMapsLabelFusionSvwsPatchSearch() = default;
kivMapsLabelFusionSvwsPatchSearch::~kivMapsLabelFusionSvwsPatchSearch() = default;

// Creates an object of this class when the caller's slot is empty, then lets the base fill it.
// Creating it first makes the copy a kivMapsLabelFusionSvwsPatchSearch. An object already in the
// slot is reused.
kivMapsLabelFusion* kivMapsLabelFusionSvwsPatchSearch::CloneTo(kivMapsLabelFusion** ppTarget) {
  if (ppTarget == nullptr) return nullptr;
  if (*ppTarget == nullptr) *ppTarget = new kivMapsLabelFusionSvwsPatchSearch;
  return kivMapsLabelFusionPatchSearch::CloneTo(ppTarget);
}

bool kivMapsLabelFusionSvwsPatchSearch::Evaluate() {
  return EvaluateScaleIndexPatchNoSmoothing(-1.0f);
}

// Variants the tool never runs; kept in the virtual table so the slot order stays fixed.
bool kivMapsLabelFusionSvwsPatchSearch::EvaluateScaleIndexPatch(float, int) {
  return PrintError("EvaluateScaleIndexPatch is not implemented");
}
bool kivMapsLabelFusionSvwsPatchSearch::EvaluateScaleIndexPatchTabled(float, int) {
  return PrintError("EvaluateScaleIndexPatchTabled is not implemented");
}
bool kivMapsLabelFusionSvwsPatchSearch::EvaluateScaleIndexPatchNoSmoothing(float) {
  return PrintError("EvaluateScaleIndexPatchNoSmoothing is not implemented");
}
bool kivMapsLabelFusionSvwsPatchSearch::EvaluateVaryWeightScalePatch(float, int) {
  return PrintError("EvaluateVaryWeightScalePatch is not implemented");
}
bool kivMapsLabelFusionSvwsPatchSearch::EvaluateVaryWeightScalePatch(float, int, bool) {
  return PrintError("EvaluateVaryWeightScalePatch with multi-scale ranking is not implemented");
}
bool kivMapsLabelFusionSvwsPatchSearch::EvaluateCubePatchPerAtlasHistograms(float, int) {
  return PrintError("EvaluateCubePatchPerAtlasHistograms is not implemented");
}
bool kivMapsLabelFusionSvwsPatchSearch::EvaluateCubePatchReferenceHistogram(float, int) {
  return PrintError("EvaluateCubePatchReferenceHistogram is not implemented");
}
bool kivMapsLabelFusionSvwsPatchSearch::ComputeMultiScaleRanks(int, const kivImageDataT<short>*,
                                                               kivImageDataT<short>* const*,
                                                               float*, float**) {
  return PrintError("ComputeMultiScaleRanks is not implemented");
}
bool kivMapsLabelFusionSvwsPatchSearch::Evaluate_ConstructPatchParaIndexSvws(const kivImageInfo*,
                                                                             int, int*, float*,
                                                                             int*) {
  return PrintError("Evaluate_ConstructPatchParaIndexSvws is not implemented");
}
bool kivMapsLabelFusionSvwsPatchSearch::ConstructReferenceJointHistogram(
    kivImageHistogramT<short>*, const float*, float, const kivImageDataT<short>*,
    const kivImageDataT<short>*) {
  return PrintError("ConstructReferenceJointHistogram is not implemented");
}
bool kivMapsLabelFusionSvwsPatchSearch::ComputeMixedScalePatchSimilarity(
    const kivImageHistogramT<short>*, const kivImageDataT<short>*, const kivImageDataT<short>*,
    int, int, int, const int*, const int*, float*) {
  return PrintError("ComputeMixedScalePatchSimilarity is not implemented");
}
bool kivMapsLabelFusionSvwsPatchSearch::SearchMixedScalePatchMatches(
    kivImageHistogramT<short>* const*, const bool*, const kivImageDataT<short>*,
    kivImageDataT<short>* const*, int, const int*, const float*, int, int, const int*,
    const int*, float*, int*) {
  return PrintError("SearchMixedScalePatchMatches is not implemented");
}

// Weighted geometric mean of the capped conditional probabilities of one patch pair at one level,
// computed as the exponential of a weighted mean of logarithms. Probabilities 0.5 and 0.125 with
// equal weights give exp((-0.693 - 2.079) / 2) = 0.25.
float kivMapsLabelFusionSvwsPatchSearch::ComputeLevelPatchSimilarity(
    kivImageHistogramT<short>* histogram, const kivImageDataT<short>* targetScale,
    const kivImageDataT<short>* atlasScale, int nPatch, int targetCentre, int atlasCentre,
    const int* patchOffsets, const float* patchWeights) {
  const int nVoxels = targetScale->GetNumberOfPixels();
  short greys[4] = {0, 0, 0, 0};
  int bins[4] = {0, 0, 0, 0};
  float sum = 0.0f;
  float total = 0.0f;
  for (int k = 0; k < nPatch; ++k) {
    const int t = targetCentre + patchOffsets[k];
    const int v = atlasCentre + patchOffsets[k];
    // A sample counts only when both its target and its atlas position exist. Its weight is left
    // out of the total as well, so patches at the volume's border are not penalised for their
    // missing part.
    if (!InsideVolume(t, nVoxels) || !InsideVolume(v, nVoxels)) continue;
    greys[0] = targetScale->GetPixelGreyscaleByIndex(t);
    greys[1] = atlasScale->GetPixelGreyscaleByIndex(v);
    // This call must come before the marginal is read: it also fills bins, and bins[1] is the
    // atlas bin whose marginal the next step divides by.
    const float joint = histogram->GetHistogramValueOfGreys(greys, bins);
    sum += LogCappedConditional(joint, histogram->GetMarginalValue(1, bins[1])) * patchWeights[k];
    total += patchWeights[k];
  }
  // Without any usable sample the sum stays 0 and the similarity becomes exp(0) = 1.
  if (total > 0.0f) sum = sum / total;
  return std::exp(sum);
}

bool kivMapsLabelFusionSvwsPatchSearch::SearchMultiScalePatchMatches(
    kivImageHistogramT<short>* const* histograms, const bool* selected, int nLevels,
    const kivImageDataT<short>* targetScale, kivImageDataT<short>* const* atlasScale, int nSearch,
    const int* searchOffsets, const float* searchWeights, int voxel, int nPatch,
    const int* const* patchOffsets, const float* const* patchWeights, float* similarity,
    int* location) {
  return SearchLevels(false, histograms, selected, nLevels, targetScale, atlasScale, nSearch,
                      searchOffsets, searchWeights, voxel, nPatch, patchOffsets, patchWeights,
                      similarity, location);
}

// histograms[l] points to the one histogram that every atlas shares at level l.
bool kivMapsLabelFusionSvwsPatchSearch::SearchMultiScalePatchMatchesShared(
    kivImageHistogramT<short>* const* histograms, const bool* selected, int nLevels,
    const kivImageDataT<short>* targetScale, kivImageDataT<short>* const* atlasScale, int nSearch,
    const int* searchOffsets, const float* searchWeights, int voxel, int nPatch,
    const int* const* patchOffsets, const float* const* patchWeights, float* similarity,
    int* location) {
  return SearchLevels(true, histograms, selected, nLevels, targetScale, atlasScale, nSearch,
                      searchOffsets, searchWeights, voxel, nPatch, patchOffsets, patchWeights,
                      similarity, location);
}

// Scores each candidate at the same atlas position on all levels and combines the levels by their
// geometric mean, so a good match must hold at fine and coarse scale alike. The two public
// searches differ only in bShared, which picks histogram 0 of a level for every atlas instead of
// the atlas's own.
bool kivMapsLabelFusionSvwsPatchSearch::SearchLevels(
    bool bShared, kivImageHistogramT<short>* const* histograms, const bool* selected, int nLevels,
    const kivImageDataT<short>* targetScale, kivImageDataT<short>* const* atlasScale, int nSearch,
    const int* searchOffsets, const float* searchWeights, int voxel, int nPatch,
    const int* const* patchOffsets, const float* const* patchWeights, float* similarity,
    int* location) {
  const int nVoxels = targetScale[0].GetNumberOfPixels();
  for (int g = 0; g < m_nAtlas; ++g) {
    // similarity and location are not written for a skipped atlas, so callers must consult
    // selected before reading them.
    if (!selected[g]) continue;
    auto score = [&](int candidate) {
      float product = 1.0f;
      for (int l = 0; l < nLevels; ++l)
        product *= ComputeLevelPatchSimilarity(&histograms[l][bShared ? 0 : g], &targetScale[l],
                                               &atlasScale[l][g], nPatch, voxel, candidate,
                                               patchOffsets[l], patchWeights[l]);
      return LevelMean(product, nLevels);
    };
    SearchOneAtlas(score, voxel, nVoxels, nSearch, searchOffsets, searchWeights, &similarity[g],
                   &location[g]);
  }
  return true;
}

// Cube counterpart of ComputePatchAndSearchOffsets. The caller provides (2P+1)^3 patch entries and
// (2S+1)^3 search entries; null arrays are skipped. On a 100 x 100 slice at level 1, one step in
// x, y or z becomes an offset of 2, 200 or 20000.
bool kivMapsLabelFusionSvwsPatchSearch::ComputeCubeScaleOffsets(
    const kivImageInfo* geometry, int scaleLevel, int* patchOffsets, float fPatchSigma,
    float* patchWeights, int* searchOffsets, float* searchWeights) {
  if (geometry == nullptr) return PrintError("ComputeCubeScaleOffsets needs a geometry");
  // The factor is an int, and 1 << 30 is the largest power of two it can hold.
  if (scaleLevel > 30) return PrintError("scale level ", scaleLevel, " overflows the offsets");
  const int sizeX = geometry->m_iSize[0];
  const int sizeY = geometry->m_iSize[1];
  // Multiplying the linear offset is the same as multiplying x, y and z, so a coarser level
  // samples a wider area with the same number of points.
  const int factor = scaleLevel > 0 ? 1 << scaleLevel : 1;
  const int P = m_iPatchRadius;
  const int S = m_iSearchRadius;
  // k advances even when an array is null, which keeps offsets and weights paired by index across
  // separate calls.
  int k = 0;
  for (int z = -P; z <= P; ++z)
    for (int y = -P; y <= P; ++y)
      for (int x = -P; x <= P; ++x, ++k) {
        if (patchOffsets != nullptr) patchOffsets[k] = ((z * sizeY + y) * sizeX + x) * factor;
        // The distance is taken before scaling, so sample k has the same weight at every level.
        if (patchWeights != nullptr)
          patchWeights[k] = fPatchSigma > 0.0f ? GaussianWeight(x * x + y * y + z * z, fPatchSigma) : 1.0f;
      }
  k = 0;
  for (int z = -S; z <= S; ++z)
    for (int y = -S; y <= S; ++y)
      for (int x = -S; x <= S; ++x, ++k) {
        // Search offsets ignore the level factor: candidates are positions on the original grid,
        // shared by all levels.
        if (searchOffsets != nullptr) searchOffsets[k] = (z * sizeY + y) * sizeX + x;
        // Radius 0 leaves only the centre; using S as sigma there would divide by zero in
        // GaussianWeight.
        if (searchWeights != nullptr)
          searchWeights[k] = S > 0 ? GaussianWeight(x * x + y * y + z * z, static_cast<float>(S)) : 1.0f;
      }
  return true;
}

bool kivMapsLabelFusionSvwsPatchSearch::SearchMultiScalePatchMatchesTabled(const kivMultiScaleSearchRun& run,
                                                                           int voxel,
                                                                           kivPatchSearchWorkspace& ws) const {
  constexpr int kGreyOffset = 32768;  // lookup tables are indexed by grey value + 32768
  const int nLevels = run.m_nLevels;
  const int nPatch = run.m_nPatch;
  const int nVoxels = run.m_frame.m_nVoxels;
  const kivJointPdfLookup* const* lookups = run.m_pLookups;
  const kivImageDataT<short>* targetScale = run.m_pTargetScale;
  kivImageDataT<short>* const* atlasScale = run.m_pAtlasScale;
  const int* const* patchOffsets = run.m_pPatchOffsets;
  const float* const* patchWeights = run.m_pPatchWeights;
  const bool* selected = ws.m_pSelected;
  float* similarity = ws.BestSimilarity();
  int* location = ws.m_pBestLocation;
  int* targetCells = ws.TargetCells();
  // A candidate whose whole patch lies inside the volume at a level needs no bounds test there.
  int reachLow[kMaxScaleLevels];
  int reachHigh[kMaxScaleLevels];
  for (int l = 0; l < nLevels; ++l) {
    reachLow[l] = 0;
    reachHigh[l] = 0;
    for (int k = 0; k < nPatch; ++k) {
      reachLow[l] = std::min(reachLow[l], patchOffsets[l][k]);
      reachHigh[l] = std::max(reachHigh[l], patchOffsets[l][k]);
    }
  }
  for (int g = 0; g < run.m_frame.m_nAtlas; ++g) {
    if (!selected[g]) continue;
    // The target half of every cell index is fixed for this voxel; -1 marks samples outside.
    for (int l = 0; l < nLevels; ++l) {
      const short* target = targetScale[l].GetImageData();
      const int* cellOfTarget = lookups[l][g].m_pTargetCell.data() + kGreyOffset;
      for (int k = 0; k < nPatch; ++k) {
        const int t = voxel + patchOffsets[l][k];
        targetCells[l * nPatch + k] = InsideVolume(t, nVoxels) ? cellOfTarget[target[t]] : -1;
      }
    }
    auto score = [&](int candidate) {
      float product = 1.0f;
      for (int l = 0; l < nLevels; ++l) {
        const kivJointPdfLookup& lookup = lookups[l][g];
        const int* cellOfAtlas = lookup.m_pAtlasCell.data() + kGreyOffset;
        const float* logProb = lookup.m_pLogRegularised.data();
        const short* atlas = static_cast<const kivImageDataT<short>&>(atlasScale[l][g]).GetImageData();
        const int* offsets = patchOffsets[l];
        const float* weights = patchWeights[l];
        const int* cells = targetCells + l * nPatch;
        const bool inside = candidate + reachLow[l] >= 0 && candidate + reachHigh[l] < nVoxels;
        float sum = 0.0f;
        float total = 0.0f;
        // Raw buffers and tables on purpose: no virtual call per sample, same values.
        for (int k = 0; k < nPatch; ++k) {
          if (cells[k] < 0) continue;
          const int v = candidate + offsets[k];
          if (!inside && !InsideVolume(v, nVoxels)) continue;
          sum += logProb[cells[k] + cellOfAtlas[atlas[v]]] * weights[k];
          total += weights[k];
        }
        if (total > 0.0f) sum = sum / total;
        product *= std::exp(sum);
      }
      return LevelMean(product, nLevels);
    };
    SearchOneAtlas(score, voxel, nVoxels, run.m_frame.m_nSearch, run.m_frame.m_pSearchOffsets,
                   run.m_frame.m_pSearchWeights, &similarity[g], &location[g]);
  }
  return true;
}

bool kivMapsLabelFusionSvwsPatchSearch::ConstructScaleImages(kivImageDataT<short>* atlasScale,
                                                             kivImageDataT<short>* targetScale,
                                                             float fSigma,
                                                             const float* atlasWeights,
                                                             float fThreshold) {
  PrintProgress("success: \t\t construct scale imagings: ");
  kivImageProcessGaussianT<short, short> gaussian;
  gaussian.SetSigma(fSigma, fSigma, fSigma, fSigma);
  gaussian.SetKernelExtent(kKernelExtent);
  // The target and the selected atlases side by side: one pass over their slices keeps all
  // workers busy, where one volume at a time left them waiting at each volume's end.
  std::vector<const kivImageDataT<short>*> inputs = {m_pTargetImage};
  std::vector<kivImageDataT<short>*> outputs = {targetScale};
  for (int i = 0; i < m_nAtlas; ++i) {
    PrintProgress(i, " ");
    if (atlasWeights[i] < fThreshold) continue;
    inputs.push_back(&m_pAtlasImages[i]);
    outputs.push_back(&atlasScale[i]);
  }
  PrintProgress("\n");
  if (!gaussian.RunBatch(static_cast<int>(inputs.size()), inputs.data(), outputs.data()))
    return PrintError("smoothing the images of a scale level failed");
  return true;
}

// Passing no bands makes the filling step build one per atlas; BuildJointHistograms shares a set
// across levels instead.
bool kivMapsLabelFusionSvwsPatchSearch::ConstructJointHistograms(
    kivImageHistogramT<short>* histograms, const float* atlasWeights, float fThreshold,
    const kivImageDataT<short>* targetScale, const kivImageDataT<short>* atlasScale) {
  return FillJointHistograms(histograms, atlasWeights, fThreshold, targetScale, atlasScale,
                             nullptr);
}

// Marks where the joint histogram of an atlas is sampled: its label boundaries, widened by a
// dilation. This concentrates the statistics on the tissue around the structures to be separated.
void kivMapsLabelFusionSvwsPatchSearch::BuildBoundaryBand(int atlas,
                                                          kivImageDataT<short>* band) const {
  float spacing[4] = {1, 1, 1, 1};
  m_pAtlasLabels[0].GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  band->NewImage(m_pAtlasLabels[atlas].GetInfo());
  MarkLabelBoundary(&m_pAtlasLabels[atlas], band, 1, 0, 0);
  // Dividing by the x spacing of the first atlas turns the distance into voxels: 3 at a spacing of
  // 1.5 gives 2. The same spacing serves for every atlas.
  DilateLabelImage(band, m_fDilateGlobal / spacing[0], 0);
}

bool kivMapsLabelFusionSvwsPatchSearch::FillJointHistograms(
    kivImageHistogramT<short>* histograms, const float* atlasWeights, float fThreshold,
    const kivImageDataT<short>* targetScale, const kivImageDataT<short>* atlasScale,
    const kivImageDataT<short>* bands) {
  PrintProgress("success: \t\t construct joint histogram: ");
  const kivStopwatch watch;
  for (int i = 0; i < m_nAtlas; ++i) {
    if (atlasWeights[i] >= fThreshold) {
      kivImageDataT<short> ownBand;
      if (bands == nullptr) BuildBoundaryBand(i, &ownBand);
      const kivImageDataT<short>* band = bands != nullptr ? &bands[i] : &ownBand;
      const kivImageDataT<short>* images[2] = {targetScale, &atlasScale[i]};
      histograms[i].SetImages(2, images);
      histograms[i].SetMask(band);
      histograms[i].EvaluatePDF();  // an empty band leaves an all-zero table: every sample scores low
      histograms[i].ComputeMarginal();
      histograms[i].SetMask(nullptr);  // the band may die before the histogram
    }
    PrintProgress(i, " ");
  }
  PrintProgress("\n");
  PrintDebug("\t \t compute joint histogram costs ", FormatSeconds(watch.Seconds()),
             " seconds");
  return true;
}

// Guards both the fixed arrays of kMaxScaleLevels entries and the int arithmetic of the patch
// offsets, before anything is allocated.
bool kivMapsLabelFusionSvwsPatchSearch::CheckScaleLevels(int nLevels) const {
  if (nLevels < 1 || nLevels > kMaxScaleLevels)
    return PrintError("number of scale levels (", nLevels, ") should be between 1 and ",
                      kMaxScaleLevels);
  // Without a target there is no size to test, and a patch of radius 0 has no offset that grows
  // with the level.
  if (m_pTargetImage == nullptr || m_iPatchRadius <= 0) return true;
  int size[4] = {1, 1, 1, 1};
  m_pTargetImage->GetImageSize(size[0], size[1], size[2], size[3]);
  // Largest patch offset of the coarsest level, plus the voxel count, must stay an int.
  const double reach = static_cast<double>(m_iPatchRadius) *
                       (static_cast<double>(size[0]) * size[1] + size[0] + 1) *
                       std::ldexp(1.0, nLevels - 1);
  // Done in double so the test cannot overflow itself. For 256 x 256 x 200 voxels, P = 3 and 5
  // levels, the reach is 3 x 65793 x 16 = 3158064; with 13107200 voxels added it stays far below
  // INT_MAX.
  if (reach + m_pTargetImage->GetNumberOfPixels() > static_cast<double>(INT_MAX))
    return PrintError("number of scale levels (", nLevels,
                      ") too large: patch offsets of the coarsest level overflow");
  return true;
}

// Returns fDefault unless the select ratio lies between 0 and 1. Call it after the ranking, since
// the ratio picks its threshold from the sorted atlas weights.
float kivMapsLabelFusionSvwsPatchSearch::SelectGlobalThreshold(const float* atlasWeights,
                                                               float fDefault) const {
  float globalThreshold = fDefault;
  // This method keeps its substructure threshold whatever the ratio.
  float ignoredLocal = 0.0f;
  ApplyAtlasSelectRatio(m_fAtlasSelectRatio, m_nAtlas, atlasWeights, &globalThreshold,
                        &ignoredLocal);
  return globalThreshold;
}

// Fills the offsets and weights of all levels. It appends to the pointer lists, so it expects a
// fresh ScaleLevels.
void kivMapsLabelFusionSvwsPatchSearch::BuildNeighbourhoods(ScaleLevels& levels, float fSigma,
                                                            int nLevels) {
  levels.nLevels = nLevels;
  // A negative search radius would leave no search offset (and so no vote); it means 0.
  levels.nPatch = CountBallOffsets(3, static_cast<float>(m_iPatchRadius));
  levels.nSearch = CountBallOffsets(3, static_cast<float>(std::max(m_iSearchRadius, 0)));
  levels.patchOffsets.assign(nLevels, std::vector<int>(levels.nPatch, 0));
  levels.patchWeights.assign(nLevels, std::vector<float>(levels.nPatch, 1.0f));
  levels.searchOffsets.assign(levels.nSearch, 0);
  levels.searchWeights.assign(levels.nSearch, 1.0f);
  kivImageInfo geometry;
  m_pTargetImage->GetImageInfo(&geometry);
  for (int l = 0; l < nLevels; ++l) {
    // Patch offsets grow with the level, whereas the search window is common to all levels and is
    // therefore requested only once.
    ComputePatchAndSearchOffsets(&geometry, l, levels.patchOffsets[l].data(), fSigma,
                                 levels.patchWeights[l].data(),
                                 l == 0 ? levels.searchOffsets.data() : nullptr,
                                 l == 0 ? levels.searchWeights.data() : nullptr);
    // These raw pointers refer to the inner vectors, which must not be resized afterwards.
    levels.levelOffsets.push_back(levels.patchOffsets[l].data());
    levels.levelWeights.push_back(levels.patchWeights[l].data());
  }
}

bool kivMapsLabelFusionSvwsPatchSearch::BuildScaleImages(ScaleLevels& levels,
                                                         const float* atlasWeights,
                                                         float fThreshold,
                                                         std::vector<SpareVolume>* spares) {
  const int nLevels = levels.nLevels;
  levels.targetScale.reset(new kivImageDataT<short>[nLevels]);
  levels.ownedAtlasScale.resize(nLevels);
  levels.atlasScale.assign(nLevels, m_pAtlasImages);
  // A spare array of the target's voxel count becomes the voxels of image; the copy and the
  // smoothing then write into it (every voxel) instead of a new array.
  const kivImageInfo* grid = m_pTargetImage->GetInfo();
  auto lend = [&](kivImageDataT<short>* image) {
    if (spares == nullptr || spares->empty() || spares->back().nVoxels != m_pTargetImage->GetNumberOfPixels()) return;
    image->SetImage(spares->back().voxels.release(), grid);
    spares->pop_back();
  };
  for (int l = 0; l < nLevels; ++l) lend(&levels.targetScale[l]);
  if (!levels.targetScale[0].CopyFrom(m_pTargetImage))
    return PrintError("copying the target for scale level 0 failed");
  float levelSigma[kMaxScaleLevels];
  levelSigma[0] = kFirstLevelSigma;
  for (int l = 1; l < nLevels; ++l) levelSigma[l] = levelSigma[l - 1] * 2.0f;
  for (int l = 1; l < nLevels; ++l) {
    levels.ownedAtlasScale[l].reset(new kivImageDataT<short>[m_nAtlas]);
    levels.atlasScale[l] = levels.ownedAtlasScale[l].get();
    for (int a = 0; a < m_nAtlas; ++a)
      if (atlasWeights[a] >= fThreshold) lend(&levels.atlasScale[l][a]);
    if (!ConstructScaleImages(levels.atlasScale[l], &levels.targetScale[l], levelSigma[l],
                              atlasWeights, fThreshold))
      return false;
  }
  return true;
}

bool kivMapsLabelFusionSvwsPatchSearch::BuildJointHistograms(ScaleLevels& levels,
                                                             const float* atlasWeights,
                                                             float fThreshold) {
  const int nLevels = levels.nLevels;
  levels.ownedHistograms.resize(nLevels);
  levels.histograms.assign(nLevels, nullptr);
  levels.lookups.assign(nLevels, std::vector<kivJointPdfLookup>(m_nAtlas));
  levels.levelLookups.assign(nLevels, nullptr);
  for (int l = 0; l < nLevels; ++l) {
    levels.ownedHistograms[l].reset(new kivImageHistogramT<short>[m_nAtlas]);
    levels.histograms[l] = levels.ownedHistograms[l].get();
    levels.levelLookups[l] = levels.lookups[l].data();
  }
  PrintProgress("success: \t\t construct joint histogram: ");
  const time_t start = time(nullptr);
  // The band depends on the atlas labels only: one per atlas for all levels, as the bits of a box
  // or as a whole-grid mask.
  auto fill = [&](int a, int l, const kivImageDataT<short>* mask, const kivBandMask* bits) {
    kivImageHistogramT<short>& histogram = levels.histograms[l][a];
    const kivImageDataT<short>* images[2] = {&levels.targetScale[l], &levels.atlasScale[l][a]};
    histogram.SetImages(2, images);
    // The ranges the histogram would find on its own, in one pass over both images.
    short range[4];
    if (kivMetricMIBase::ComputeGreyRanges(images[0], images[1], range)) {
      for (int axis = 0; axis < 2; ++axis) {
        histogram.SetGreyMin(axis, range[2 * axis]);
        histogram.SetGreyMax(axis, range[2 * axis + 1]);
      }
    }
    // An empty band leaves an all-zero table: every sample scores low.
    if (bits != nullptr) {
      histogram.EvaluatePDFInBoxBits(bits->Bits(), bits->RowWords(), bits->First(), bits->Size());
    } else {
      histogram.SetMask(mask);
      histogram.EvaluatePDF();
      histogram.SetMask(nullptr);  // the band is reused for the next atlas
    }
    histogram.ComputeMarginal();
    return levels.lookups[l][a].Build(&histogram);
  };
  // Each histogram is filled in voxel order by one worker, so all of them, every atlas at every
  // level, fill side by side in the band the ranking kept or, without it, in the band built in the
  // box of the atlas's boundary voxels (bits: an eighth of a byte per voxel of the box). Bands that
  // cannot be boxed follow on the whole grid, one at a time and one buffer for all, so they never
  // hold a volume per atlas at once.
  float spacing[4] = {1, 1, 1, 1};
  m_pAtlasLabels[0].GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  const float radius = m_fDilateGlobal / spacing[0];
  std::vector<int> chosen;
  for (int a = 0; a < m_nAtlas; ++a)
    if (atlasWeights[a] >= fThreshold) chosen.push_back(a);
  const int nChosen = static_cast<int>(chosen.size());
  std::unique_ptr<kivBandMask[]> built(new kivBandMask[std::max(nChosen, 1)]);
  std::vector<const kivBandMask*> bands(m_nAtlas, nullptr);
  ParallelFor(nChosen, 1, [&](int begin, int end, int) {
    for (int k = begin; k < end; ++k) {
      const int a = chosen[k];
      const kivBandMask* band = KeptGlobalBand(&m_pAtlasLabels[a], radius);
      int lo[3], hi[3];
      if (band == nullptr && FindGlobalBandBox(&m_pAtlasLabels[a], lo, hi) &&
          built[k].Build(&m_pAtlasLabels[a], lo, hi, radius, 0, true)) {
        built[k].ReleaseScratch();
        band = &built[k];
      }
      bands[a] = band;
    }
  });
  std::vector<int> boxedJobs;  // atlas * nLevels + level
  for (int a : chosen)
    for (int l = 0; bands[a] != nullptr && l < nLevels; ++l) boxedJobs.push_back(a * nLevels + l);
  std::vector<char> jobFailed(boxedJobs.size(), 0);
  ParallelFor(static_cast<int>(boxedJobs.size()), 1, [&](int begin, int end, int) {
    for (int j = begin; j < end; ++j) {
      const int a = boxedJobs[j] / nLevels;
      jobFailed[j] = !fill(a, boxedJobs[j] % nLevels, nullptr, bands[a]);
    }
  });
  std::vector<char> failed(m_nAtlas, 0);
  for (size_t j = 0; j < boxedJobs.size(); ++j)
    if (jobFailed[j]) failed[boxedJobs[j] / nLevels] = 1;
  kivImageDataT<short> band;
  for (int a = 0; a < m_nAtlas; ++a) {
    bool atlasFailed = failed[a] != 0;
    if (atlasWeights[a] >= fThreshold && bands[a] == nullptr) {
      BuildBoundaryBand(a, &band);
      for (int l = 0; l < nLevels; ++l) atlasFailed = !fill(a, l, &band, nullptr) || atlasFailed;
    }
    if (atlasFailed) {
      for (int l = 0; l < nLevels; ++l)
        if (levels.lookups[l][a].IsEmpty())
          return PrintError("joint histogram of atlas ", a, " at scale level ", l, " could not be evaluated");
    }
    PrintProgress(a, " ");
  }
  PrintProgress("\n");
  PrintDebug("\t \t compute joint histogram costs ", static_cast<long>(time(nullptr) - start), " seconds");
  return true;
}

void kivMapsLabelFusionSvwsPatchSearch::FuseUndecidedVoxels(
    ScaleLevels& levels, const kivImageDataT<bool>& /*undecided*/, const float* atlasWeights,
    float fGlobalThreshold, float** labelAtlasWeights, float fLocalThreshold,
    const int* labelToIndex, short minLabel, short maxLabel) {
  kivPosteriorStore& store = m_storePosteriors;
  std::vector<const short*> atlasLabels(m_nAtlas);
  for (int a = 0; a < m_nAtlas; ++a) atlasLabels[a] = m_pAtlasLabels[a].GetImageData();
  kivMultiScaleSearchRun run;
  kivPatchSearchRun& frame = run.m_frame;
  FillSearchRun(2, &frame);
  frame.SetSearch(levels.nSearch, levels.searchOffsets.data(), levels.searchWeights.data());
  frame.m_pAtlasLabels = atlasLabels.data();
  frame.m_pLabelToIndex = labelToIndex;
  frame.m_iMinLabel = minLabel;
  frame.m_iMaxLabel = maxLabel;
  frame.m_pAtlasWeights = atlasWeights;
  frame.m_pLabelAtlasWeights = labelAtlasWeights;
  frame.m_fGlobalThreshold = fGlobalThreshold;
  frame.m_fLocalThreshold = fLocalThreshold;
  frame.m_bSubstructure = m_bSubstructureRanking;
  frame.m_pStore = &store;
  run.m_nLevels = levels.nLevels;
  run.m_pTargetScale = levels.targetScale.get();
  run.m_pAtlasScale = levels.atlasScale.data();
  run.m_pLookups = levels.levelLookups.data();
  run.m_nPatch = levels.nPatch;
  run.m_pPatchOffsets = levels.levelOffsets.data();
  run.m_pPatchWeights = levels.levelWeights.data();

  const int nSlots = store.GetNumberOfSlots();
  constexpr int kBatch = 1 << 15;
  constexpr int kGrain = 64;
  // Per worker: the selection, the best matches and the target cells of every level.
  std::vector<kivPatchSearchWorkspace> workspaces(ParallelWorkerCount(std::min(nSlots, kBatch), kGrain));
  for (kivPatchSearchWorkspace& ws : workspaces) ws.Allocate(m_nAtlas, levels.nLevels * levels.nPatch, levels.nSearch);

  PrintSuccess("\t now compute label fusion ....");
  kivProgressLine progress("\t label fusion", nSlots, "voxels that need a decision");
  for (int first = 0; first < nSlots; first += kBatch) {
    const int last = std::min(nSlots, first + kBatch);
    ParallelFor(last - first, kGrain, [&](int begin, int end, int worker) {
      kivPatchSearchWorkspace& ws = workspaces[worker];
      const bool* selected = ws.m_pSelected;
      for (int u = first + begin; u < first + end; ++u) {
        const int n = store.Voxel(u);
        SelectVotingAtlases(frame, n, ws.m_pSelected);
        SearchMultiScalePatchMatchesTabled(run, n, ws);
        // Only voxel n (slot u, this worker's) receives the vote: the best match gives the label,
        // the weights its strength.
        for (int a = 0; a < m_nAtlas; ++a) {
          if (!selected[a]) continue;
          const short label = atlasLabels[a][ws.m_pBestLocation[a]];
          if (label < minLabel || label > maxLabel) continue;
          const int index = labelToIndex[label - minLabel];
          if (index < 0) continue;
          float vote = labelAtlasWeights[index][a] * atlasWeights[a] * ws.BestSimilarity()[a];
          if (vote <= kVoteFloor) vote = kVoteFloor;
          store.Row(index)[u] += vote;
        }
      }
    });
    progress.Report(last);
  }
  progress.Finish();
}

bool kivMapsLabelFusionSvwsPatchSearch::EvaluateMultiScaleVaryWeightPatch(float fSigma,
                                                                          int nLevels) {
  const float globalThreshold = static_cast<float>(std::exp(-2.0));
  const float localThreshold = static_cast<float>(std::exp(-3.125));
  if (!CheckScaleLevels(nLevels)) return false;
  // A patch of the voxel alone (a negative radius means 0) has nothing to spread over scales.
  if (m_iPatchRadius <= 0) return EvaluateMultiLevelRankingPatchFusion();

  ScaleLevels levels;
  if (m_pTargetImage != nullptr) {
    BuildNeighbourhoods(levels, fSigma, nLevels);
    PrintSuccess("\t Evaluate Construct Patch Para completed ");
  }
  std::vector<short> labelList;
  short maxLabel = 0;
  short minLabel = 0;
  kivRankVariables rank;
  if (!Evaluate_InitImagesLabelsRankVariables(labelList, maxLabel, minLabel, rank.labelToIndex,
                                              rank.atlasWeights, rank.labelAtlasWeights))
    return false;
  const int* labelToIndex = rank.labelToIndex;
  float* atlasWeights = rank.atlasWeights;
  float** labelAtlasWeights = rank.labelAtlasWeights;

  kivImageInfo geometry;
  m_pTargetImage->GetImageInfo(&geometry);
  kivImageDataT<bool> undecided;
  if (!undecided.NewImage(&geometry)) return PrintError("out of memory allocating the undecided-voxel mask");
  const int nUndecided = PreComputeUndecidedPixels(&undecided);
  PrintSuccess("\t pre-computation, ", nUndecided, " pixels need decision making");

  // The ranking reads the unsmoothed images only; ranked first, only the atlases it selects (those
  // the histograms and the search read) get scale images.
  ComputeAtlasRanks(m_nAtlas, m_pAtlasImages, m_pAtlasLabels, m_pTargetImage, atlasWeights,
                    m_bSubstructureRanking, m_nLabels, m_pLabels, labelAtlasWeights);
  const float selectThreshold = SelectGlobalThreshold(atlasWeights, globalThreshold);
  PrintSuccess("\t compute ranks for atlas and structure");
  // Nothing reads the intensities of an atlas the ranking did not select any more: where the caller
  // needs them no more either, they go before the scale images take their room.
  // Their voxel arrays become scale images: no pages to unmap now and fault in again below.
  std::vector<SpareVolume> spares;
  if (m_bReleaseAtlasIntensities) {
    for (int a = 0; a < m_nAtlas; ++a) {
      if (atlasWeights[a] >= selectThreshold) continue;
      const int nVoxels = m_pAtlasImages[a].GetNumberOfPixels();
      std::unique_ptr<short[]> voxels(m_pAtlasImages[a].DetachImageData(false));
      if (voxels) spares.push_back({std::move(voxels), nVoxels});
    }
  }
  if (!BuildScaleImages(levels, atlasWeights, selectThreshold, &spares)) return false;
  spares.clear();
  if (!BuildJointHistograms(levels, atlasWeights, selectThreshold)) return false;

  FuseUndecidedVoxels(levels, undecided, atlasWeights, selectThreshold, labelAtlasWeights,
                      localThreshold, labelToIndex, minLabel, maxLabel);
  // The scale images are done with; the decision allocates its own. Level 0 of the atlases is the
  // caller's images.
  std::vector<kivImageDataT<short>*> scaleImages;
  for (int l = 0; l < levels.nLevels && levels.targetScale; ++l) scaleImages.push_back(&levels.targetScale[l]);
  for (std::unique_ptr<kivImageDataT<short>[]>& level : levels.ownedAtlasScale)
    for (int a = 0; a < m_nAtlas && level; ++a) scaleImages.push_back(&level[a]);
  ReleaseVolumesSideBySide(scaleImages);
  levels = ScaleLevels();
  return ComputePosteriorAndDecision(labelList);
}
