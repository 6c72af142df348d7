#include "fusion/kivMapsLabelFusionPatchSearch.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <type_traits>

#include "filters/kivImageProcessEntropyImage.h"
#include "filters/kivLabelMorphology.h"
#include "fusion/kivAtlasIntensityShift.h"
#include "fusion/kivLabelImageUtils.h"
#include "fusion/kivPatchSearchWorkspace.h"
#include "metrics/kivImageHistogramT.h"
#include "metrics/kivMetricMIBase.h"
#include "util/kivMathUtils.h"
#include "util/kivMessage.h"
#include "util/kivProgress.h"
#include "util/kivParallel.h"

namespace {

constexpr float kVoteFloor = 1e-20f;
constexpr float kDeviationFloor = 1e-20f;
constexpr float kMarginalFloor = 1e-20f;
constexpr float kConditionalOffset = 0.0001f;
constexpr int kGreyOffset = 32768;  // shifts a short grey value to a table index
constexpr int kGreyCount = 65536;

// Index of a label value in the label list, or -1; atlas labels may lie outside [min, max].
inline int LabelIndex(short label, const int* labelToIndex, short minLabel, short maxLabel) {
  if (label < minLabel || label > maxLabel) return -1;
  return labelToIndex[label - minLabel];
}

// The work arrays of the consensus frame, released on every exit path of an evaluation.
struct RankVariables {
  int* pLabelToIndex = nullptr;
  float* pAtlasWeights = nullptr;
  float** pLabelAtlasWeights = nullptr;
  ~RankVariables() { kivMapsLabelFusion::ReleaseRankVariables(pLabelToIndex, pAtlasWeights, pLabelAtlasWeights); }
};

// Every off-diagonal entry of the K x K system A (row-major) is too small to change a solution in
// single precision: K of them together stay below the rounding of the smaller of their two
// diagonal entries.
bool IsDiagonalInFloat(const float* A, int K) {
  for (int p = 0; p < K; ++p)
    for (int q = 0; q < p; ++q)
      if (K * std::fabs(A[p * K + q]) >
          std::numeric_limits<float>::epsilon() * std::min(std::fabs(A[p * K + p]), std::fabs(A[q * K + q])))
        return false;
  return true;
}

// Mean and divisor of a normalised patch from exact integer sums of its L values: the sample
// deviation, floored at 1e-20 (a single sample has no spread and normalises to 0).
inline void PatchNormalisation(long long sum, long long sumSquares, int L, float* mean, float* divisor) {
  const double mu = static_cast<double>(sum) / L;
  *mean = static_cast<float>(mu);
  float deviation = 0.f;
  if (L > 1) {
    const double variance = (static_cast<double>(sumSquares) - L * mu * mu) / (L - 1);
    // Rounding can leave a hair below zero for constant values; that is a deviation of 0, not NaN.
    deviation = variance > 0.0 ? static_cast<float>(std::sqrt(variance)) : 0.f;
  }
  *divisor = std::max(deviation, kDeviationFloor);
}

// A flat patch (one value throughout: air, background) normalises to zeros, which lie nearer to
// every structured patch (squared distance L - 1) than an unrelated patch of the same spread does
// (2(L - 1)): flat background would outscore tissue wherever the tissue matches no better than by
// chance. Intensity patches (mode 1, method 5) therefore compare a flat patch with a structured one
// as with an unrelated patch of unit variance: every compared sample adds 1 to the squared
// difference. Two flat patches still match exactly.
constexpr float kFlatSampleExcess = 1.f;

bool IsFlatPatch(const float* patch, int L) {
  for (int k = 0; k < L; ++k)
    if (patch[k] != 0.f) return false;
  return true;
}

// 16-bit entropy images (x1000, truncated) of the target and every atlas, computed only inside
// the undecided voxels dilated by the reach of the search window (0 elsewhere). With releaseAtlases,
// each atlas's entropy image takes over its intensity image's voxel array, read in full before it is
// overwritten. Under a frame the bins span the whole images' grey ranges.
bool ComputeEntropyImages(const kivImageDataT<short>* target, kivImageDataT<short>* atlasImages, int nAtlas,
                          const kivImageDataT<bool>& undecided, int searchRadius, bool releaseAtlases,
                          kivImageDataT<short>* targetEntropy, kivImageDataT<short>* atlasEntropy,
                          const kivWholeImageFrame* frame) {
  kivImageInfo info;
  target->GetImageInfo(&info);
  const int N = target->GetNumberOfPixels();
  kivImageDataT<short> band;
  if (!band.NewImage(&info)) return PrintError("out of memory allocating the entropy band");
  const bool* pUndecided = undecided.GetImageData();
  short* pBand = band.GetImageData();
  ParallelFor(N, 1 << 16, [&](int begin, int end, int) {
    for (int i = begin; i < end; ++i) pBand[i] = pUndecided[i] ? 1 : 0;
  });
  DilateLabelImage(&band, static_cast<float>(searchRadius * 1.75), 0);

  // One filter for every image: its bins are allocated once.
  kivImageProcessEntropyImage process;
  auto fill = [&](const kivImageDataT<short>* source, kivImageDataT<short>* out, const short* range) {
    if (range != nullptr)
      process.SetGreyRange(range[0], range[1]);
    else
      process.UseInputGreyRange();
    process.SetImages(source, nullptr);
    if (process.ComputeScaledEntropyImage(2, 2, &band, 1000.f, out)) return;
    // A source off the target's grid has no entropies: zeros on its own grid.
    kivImageInfo sourceInfo;
    source->GetImageInfo(&sourceInfo);
    out->NewImage(&sourceInfo);
  };
  const bool framed = frame != nullptr && static_cast<int>(frame->atlasImageRanges.size()) >= 2 * nAtlas;
  fill(target, targetEntropy, framed ? frame->sTargetRange : nullptr);
  for (int a = 0; a < nAtlas; ++a) {
    const short* range = framed ? &frame->atlasImageRanges[2 * a] : nullptr;
    if (releaseAtlases && !atlasImages[a].IsEmpty()) {
      kivImageInfo atlasInfo;
      atlasImages[a].GetImageInfo(&atlasInfo);
      if (atlasEntropy[a].TakeImageData(&atlasImages[a], &atlasInfo)) {
        fill(&atlasEntropy[a], &atlasEntropy[a], range);
        continue;
      }
    }
    fill(&atlasImages[a], &atlasEntropy[a], range);
    if (releaseAtlases) atlasImages[a].ReleaseImageData();
  }
  // Freed one after another on this thread, the band and the bins took milliseconds of their own.
  ReleaseVolumesSideBySide<short>({&band});
  return true;
}

// Product weights: substructure weight x global weight x best similarity, 0 when the atlas's label
// at its best location is not a fusion label.
void ComputeProductWeights(const kivPatchSearchRun& run, kivPatchSearchWorkspace& ws) {
  const float* bestSimilarity = ws.BestSimilarity();
  for (int a = 0; a < run.m_nAtlas; ++a) {
    ws.m_pWeights[a] = 0.f;
    if (!ws.m_pSelected[a]) continue;
    const int index = LabelIndex(run.m_pAtlasLabels[a][ws.m_pBestLocation[a]], run.m_pLabelToIndex, run.m_iMinLabel,
                                 run.m_iMaxLabel);
    if (index >= 0) ws.m_pWeights[a] = run.m_pLabelAtlasWeights[index][a] * run.m_pAtlasWeights[a] * bestSimilarity[a];
  }
}

// An atlas's vote, 0 when its label at its best location is no fusion label; negative joint label
// fusion weights are floored too: a vote never subtracts.
inline double AtlasVote(const kivPatchSearchRun& run, int a, int bestLocation, float weight) {
  if (LabelIndex(run.m_pAtlasLabels[a][bestLocation], run.m_pLabelToIndex, run.m_iMinLabel, run.m_iMaxLabel) < 0)
    return 0.0;
  return weight <= kVoteFloor ? kVoteFloor : weight;
}

// Adds each selected atlas's vote at voxel n, slot u.
void CastVotes(const kivPatchSearchRun& run, int u, const bool* selected, const int* bestLocation,
               const float* weights) {
  kivPosteriorStore& store = *run.m_pStore;
  for (int a = 0; a < run.m_nAtlas; ++a) {
    if (!selected[a]) continue;
    const int b = bestLocation[a];
    const double vote = AtlasVote(run, a, b, weights[a]);
    if (vote == 0.0) continue;
    store.Row(LabelIndex(run.m_pAtlasLabels[a][b], run.m_pLabelToIndex, run.m_iMinLabel, run.m_iMaxLabel))[u] += vote;
  }
}

// Adds each selected atlas's vote over its whole patch at the undecided voxels of the target patch
// around n that lie in [lo, hi): the voxels whose votes the caller owns. The patch samples kBegin to
// kEnd are the only ones that may fall there. Each voxel of the patch finds its slot once and takes
// the atlases' votes in atlas order, as it would atlas by atlas. voters and votes: nAtlas each.
void CastPatchVotes(const kivPatchSearchRun& run, int n, const bool* selected, const int* bestLocation,
                    const float* weights, int lo, int hi, int kBegin, int kEnd, int* voters, double* votes) {
  kivPosteriorStore& store = *run.m_pStore;
  int nVoters = 0;
  for (int a = 0; a < run.m_nAtlas; ++a) {
    if (!selected[a]) continue;
    const double vote = AtlasVote(run, a, bestLocation[a], weights[a]);
    if (vote == 0.0) continue;
    voters[nVoters] = a;
    votes[nVoters++] = vote;
  }
  for (int k = kBegin; k < kEnd; ++k) {
    const int t = n + run.m_pPatchOffsets[k];
    if (t < lo || t >= hi) continue;
    const int slot = store.Slot(t);
    if (slot < 0) continue;
    for (int v = 0; v < nVoters; ++v) {
      const int a = voters[v];
      const int s = bestLocation[a] + run.m_pPatchOffsets[k];
      if (s < 0 || s >= run.m_nVoxels) continue;
      const int patchIndex =
          LabelIndex(run.m_pAtlasLabels[a][s], run.m_pLabelToIndex, run.m_iMinLabel, run.m_iMaxLabel);
      if (patchIndex >= 0) store.Row(patchIndex)[slot] += votes[v];
    }
  }
}

// Undecided voxels per batch of the voxel loop: each batch is fused in parallel, then its patch
// votes are cast, and the progress line moves on.
constexpr int kSlotBatch = 1 << 15;
constexpr int kSlotGrain = 64;

// Casts the patch votes of slots [first, last), whose selections, locations and weights are
// stored per slot (nAtlas each, from first on). The voxels the votes may reach are split into
// ranges, one per chunk; each chunk walks the slots whose patch reaches its range in slot order
// and adds only inside the range, so every voxel sums its votes in the order of one serial pass.
void CastBatchPatchVotes(const kivPatchSearchRun& run, int first, int last, const bool* selected,
                         const int* location, const float* weights) {
  const int reach = run.m_iPatchReach;
  const kivPosteriorStore& store = *run.m_pStore;
  const long long lowest = std::max<long long>(0, static_cast<long long>(store.Voxel(first)) - reach);
  const long long highest =
      std::min<long long>(run.m_nVoxels, static_cast<long long>(store.Voxel(last - 1)) + reach + 1);
  const int span = static_cast<int>(highest - lowest);
  const int nRanges = std::max(1, std::min(span, 4 * GetThreadCount()));
  const int rangeSize = (span + nRanges - 1) / nRanges;
  ParallelFor(nRanges, 1, [&](int begin, int end, int) {
    std::vector<int> voters(run.m_nAtlas);
    std::vector<double> votes(run.m_nAtlas);
    for (int r = begin; r < end; ++r) {
      const int lo = static_cast<int>(lowest) + r * rangeSize;
      const int hi = static_cast<int>(std::min<long long>(highest, static_cast<long long>(lo) + rangeSize));
      if (lo >= hi) continue;
      const int from = std::max(first, store.FirstSlotFrom(lo - reach));
      for (int u = from; u < last && store.Voxel(u) < hi + reach; ++u) {
        const int n = store.Voxel(u);
        // With ascending offsets, the samples landing in [lo, hi) are one run of the patch; a slot
        // whose patch barely reaches the range (most of them, the reach being slices long) casts
        // only those, in the same order.
        int kBegin = 0, kEnd = run.m_nPatch;
        if (run.m_bPatchAscending) {
          const int* offsets = run.m_pPatchOffsets;
          kBegin = static_cast<int>(std::lower_bound(offsets, offsets + run.m_nPatch, lo - n) - offsets);
          kEnd = static_cast<int>(std::lower_bound(offsets + kBegin, offsets + run.m_nPatch, hi - n) - offsets);
          if (kBegin == kEnd) continue;
        }
        const size_t cell = static_cast<size_t>(u - first) * run.m_nAtlas;
        CastPatchVotes(run, n, selected + cell, location + cell, weights + cell, lo, hi, kBegin, kEnd, voters.data(),
                       votes.data());
      }
    }
  });
}

}  // namespace

bool kivJointPdfLookup::Build(kivImageHistogramT<short>* histogram) {
  m_pTargetCell.clear();
  m_pAtlasCell.clear();
  m_pConditional.clear();
  m_pLogRegularised.clear();
  if (histogram == nullptr || histogram->GetDimension() != 2 || histogram->IsEmpty()) return false;
  const int nBins0 = histogram->GetNumberOfBins(0);
  const int nBins1 = histogram->GetNumberOfBins(1);
  if (nBins0 < 1 || nBins1 < 1 || histogram->GetNumberOfPixels() != nBins0 * nBins1) return false;

  m_pTargetCell.resize(kGreyCount);
  m_pAtlasCell.resize(kGreyCount);
  for (int g = 0; g < kGreyCount; ++g) {
    const short grey = static_cast<short>(g - kGreyOffset);
    m_pTargetCell[g] = histogram->GetBinIndex(0, grey);
    m_pAtlasCell[g] = histogram->GetBinIndex(1, grey) * nBins0;
  }
  const float* cells = histogram->GetImageData();
  m_pConditional.resize(static_cast<size_t>(nBins0) * nBins1);
  m_pLogRegularised.resize(m_pConditional.size());
  for (int b1 = 0; b1 < nBins1; ++b1) {
    float marginal = histogram->GetMarginalValue(1, b1);
    if (marginal <= kMarginalFloor) marginal = kMarginalFloor;
    for (int b0 = 0; b0 < nBins0; ++b0) {
      const int cell = b1 * nBins0 + b0;
      const float conditional = cells[cell] / marginal;
      m_pConditional[cell] = conditional;
      m_pLogRegularised[cell] = std::log(std::min(conditional + kConditionalOffset, 1.f));
    }
  }
  return true;
}

// The frame of one evaluation, kept for the next one of the same atlases (see SetFrameReuse).
struct kivMapsLabelFusionPatchSearch::KeptFrame {
  std::vector<short> labelList;
  short maxLabel = 0, minLabel = 0;
  std::vector<int> labelToIndex;
  std::vector<float> atlasWeights;
  std::vector<float> labelAtlasWeights;  // m_nLabels rows of m_nAtlas
  kivImageDataT<bool> undecided;
  int nUndecided = 0;
};

kivMapsLabelFusionPatchSearch::kivMapsLabelFusionPatchSearch()
    : kivMapsLabelFusion(),
      m_iPatchRadius(3),
      m_iSearchRadius(3),
      m_fRegularization(0.1f),
      m_bReleaseAtlasIntensities(false),
      m_bCubePatch(false),
      m_bCubeSearch(false) {}

kivMapsLabelFusionPatchSearch::~kivMapsLabelFusionPatchSearch() = default;

kivMapsLabelFusion* kivMapsLabelFusionPatchSearch::CloneTo(kivMapsLabelFusion** pp) {
  if (pp == nullptr) return nullptr;
  if (*pp == nullptr) *pp = new kivMapsLabelFusionPatchSearch();
  kivMapsLabelFusion::CloneTo(pp);
  // The target may be a plain base object; then only the base part is copied.
  if (auto* target = dynamic_cast<kivMapsLabelFusionPatchSearch*>(*pp)) {
    target->m_iPatchRadius = m_iPatchRadius;
    target->m_iSearchRadius = m_iSearchRadius;
    target->m_fRegularization = m_fRegularization;
    target->m_bReleaseAtlasIntensities = m_bReleaseAtlasIntensities;
    target->m_bCubePatch = m_bCubePatch;
    target->m_bCubeSearch = m_bCubeSearch;
  }
  return *pp;
}

bool kivMapsLabelFusionPatchSearch::Evaluate() { return EvaluateMultiLevelRankingPatchFusion(); }

bool kivMapsLabelFusionPatchSearch::SetPatchParameters(int patchRadius, int searchRadius, float, float) {
  m_iPatchRadius = patchRadius;
  m_iSearchRadius = searchRadius;
  return true;
}

void kivMapsLabelFusionPatchSearch::ApplyAtlasSelectRatio(float ratio, int nAtlas, const float* atlasWeights,
                                                          float* globalThreshold, float* localThreshold) {
  if (!(ratio > 0.f && ratio < 1.f) || nAtlas < 1) return;
  std::vector<float> sorted(atlasWeights, atlasWeights + nAtlas);
  std::sort(sorted.begin(), sorted.end(), std::greater<float>());
  const int k = static_cast<int>(std::ceil(static_cast<float>(nAtlas) * ratio));
  if (k < nAtlas - 1) *globalThreshold = sorted[k];
  *localThreshold = 0.f;
}

int kivMapsLabelFusionPatchSearch::SelectVotingAtlases(int voxel, int nVoxels, int nAtlas, const float* atlasWeights,
                                                       float globalThreshold, bool bSubstructure,
                                                       const float* const* labelAtlasWeights, float localThreshold,
                                                       const short* const* atlasLabels, const int* labelToIndex,
                                                       short minLabel, short maxLabel, int nSearch,
                                                       const int* searchOffsets, bool* selected) {
  int count = 0;
  for (int a = 0; a < nAtlas; ++a) {
    bool pass = atlasWeights[a] >= globalThreshold;
    if (pass && bSubstructure) {
      pass = false;
      for (int i = 0; i < nSearch && !pass; ++i) {
        const int c = voxel + searchOffsets[i];
        if (c < 0 || c >= nVoxels) continue;
        const int index = LabelIndex(atlasLabels[a][c], labelToIndex, minLabel, maxLabel);
        pass = index >= 0 && labelAtlasWeights[index][a] >= localThreshold;
      }
    }
    selected[a] = pass;
    if (pass) ++count;
  }
  return count;
}

int kivMapsLabelFusionPatchSearch::SelectVotingAtlases(const kivPatchSearchRun& run, int voxel, bool* selected) {
  return SelectVotingAtlases(voxel, run.m_nVoxels, run.m_nAtlas, run.m_pAtlasWeights, run.m_fGlobalThreshold,
                             run.m_bSubstructure, run.m_pLabelAtlasWeights, run.m_fLocalThreshold, run.m_pAtlasLabels,
                             run.m_pLabelToIndex, run.m_iMinLabel, run.m_iMaxLabel, run.m_nSearch,
                             run.m_pSearchOffsets, selected);
}

void kivMapsLabelFusionPatchSearch::FillSearchRun(int iFusionMode, kivPatchSearchRun* run) const {
  run->m_iFusionMode = iFusionMode;
  run->m_fRegularization = m_fRegularization;
  run->m_nVoxels = m_pTargetImage != nullptr ? m_pTargetImage->GetNumberOfPixels() : 0;
  run->m_nAtlas = m_nAtlas;
  run->m_pTarget = m_pTargetImage;
  run->m_pAtlasImages = m_pAtlasImages;
}

float kivMapsLabelFusionPatchSearch::GaussianWeight(int squaredLength, float sigma) {
  const float d = std::sqrt(static_cast<float>(squaredLength));
  const float sigma2 = sigma * sigma;
  return static_cast<float>(0.39894228 / sigma * std::exp(-0.5 * static_cast<double>(d) * d / sigma2));
}

int kivMapsLabelFusionPatchSearch::CountBallOffsets(int dimension, float radius) {
  if (dimension != 2 && dimension != 3) return 0;
  const int start = -static_cast<int>(radius);
  const float r2 = radius * radius;
  const int zStart = dimension == 3 ? start : 0;
  const float zEnd = dimension == 3 ? radius : 0.f;
  int count = 0;
  for (int z = zStart; z <= zEnd; ++z)
    for (int y = start; y <= radius; ++y)
      for (int x = start; x <= radius; ++x)
        if (static_cast<float>(x * x + y * y + z * z) <= r2) ++count;
  return count;
}

bool kivMapsLabelFusionPatchSearch::ComputePatchAndSearchOffsets(const kivImageInfo* geometry, int scaleLevel,
                                                                 int* patchOffsets, float patchSigma,
                                                                 float* patchWeights, int* searchOffsets,
                                                                 float* searchWeights) {
  if (geometry == nullptr) return false;
  const int sizeX = geometry->m_iSize[0];
  const int sizeY = geometry->m_iSize[1];
  const int scale = scaleLevel > 0 ? (1 << scaleLevel) : 1;
  const int P = m_iPatchRadius;
  int k = 0;
  for (int z = -P; z <= P; ++z)
    for (int y = -P; y <= P; ++y)
      for (int x = -P; x <= P; ++x) {
        const int d2 = x * x + y * y + z * z;
        if (d2 > P * P) continue;
        if (patchOffsets) patchOffsets[k] = ((z * sizeY + y) * sizeX + x) * scale;
        if (patchWeights) patchWeights[k] = patchSigma > 0.f ? GaussianWeight(d2, patchSigma) : 1.f;
        ++k;
      }
  const int S = m_iSearchRadius;
  k = 0;
  for (int z = -S; z <= S; ++z)
    for (int y = -S; y <= S; ++y)
      for (int x = -S; x <= S; ++x) {
        const int d2 = x * x + y * y + z * z;
        if (d2 > S * S) continue;
        if (searchOffsets) searchOffsets[k] = (z * sizeY + y) * sizeX + x;
        if (searchWeights) searchWeights[k] = S > 0 ? GaussianWeight(d2, static_cast<float>(S)) : 1.f;
        ++k;
      }
  return true;
}

bool kivMapsLabelFusionPatchSearch::ComputeCubeOffsets(const kivImageInfo* geometry, int* patchOffsets, int nPatch,
                                                       int* searchOffsets, float* searchWeights, int nSearch) const {
  if (geometry == nullptr) return false;
  const int sizeX = geometry->m_iSize[0];
  const int sizeY = geometry->m_iSize[1];
  const int S = m_iSearchRadius;
  int k = 0;
  for (int z = -S; z <= S; ++z)
    for (int y = -S; y <= S; ++y)
      for (int x = -S; x <= S && k < nSearch; ++x, ++k) {
        if (searchOffsets) searchOffsets[k] = (z * sizeY + y) * sizeX + x;
        if (searchWeights)
          searchWeights[k] = S > 0 ? GaussianWeight(x * x + y * y + z * z, static_cast<float>(S)) : 1.f;
      }
  const int P = m_iPatchRadius;
  k = 0;
  for (int z = -P; z <= P; ++z)
    for (int y = -P; y <= P; ++y)
      for (int x = -P; x <= P && k < nPatch; ++x, ++k)
        if (patchOffsets) patchOffsets[k] = (z * sizeY + y) * sizeX + x;
  return true;
}

bool kivMapsLabelFusionPatchSearch::ExtractNormalizedPatch(float* patch, int L, const kivImageDataT<short>* image,
                                                           int centre, const int* offsets) const {
  if (patch == nullptr || image == nullptr || offsets == nullptr || L < 1 || image->IsEmpty()) return false;
  const int N = image->GetNumberOfPixels();
  const short* voxels = image->GetImageData();
  // Integer sums of 16-bit values are exact, so they equal the double-precision (and block-wise)
  // sums of the same values bit for bit, at a fraction of the cost.
  long long sum = 0, sumSquares = 0;
  // Raw buffer on purpose: no virtual accessor per sample; the index is range checked here.
  for (int k = 0; k < L; ++k) {
    const int index = centre + offsets[k];
    const int v = (index >= 0 && index < N) ? voxels[index] : 0;
    patch[k] = static_cast<float>(v);
    sum += v;
    sumSquares += static_cast<long long>(v) * v;
  }
  float mean = 0.f, divisor = 1.f;
  PatchNormalisation(sum, sumSquares, L, &mean, &divisor);
  for (int k = 0; k < L; ++k) patch[k] = (patch[k] - mean) / divisor;
  return true;
}

namespace {
// Sums term(target value, atlas value) over the patch samples whose target and atlas voxels both lie
// in [0, N); *count receives how many did.
template <typename Term>
float SumOverPatch(const kivImageDataT<short>* target, const kivImageDataT<short>* atlas, int nPatch,
                   int targetVoxel, int atlasVoxel, const int* patchOffsets, Term term, int* count) {
  const int N = target->GetNumberOfPixels();
  const short* t = target->GetImageData();
  const short* v = atlas->GetImageData();
  float sum = 0.f;
  int j = 0;
  for (int k = 0; k < nPatch; ++k) {
    const int ti = targetVoxel + patchOffsets[k];
    const int ai = atlasVoxel + patchOffsets[k];
    if (ti < 0 || ti >= N || ai < 0 || ai >= N) continue;
    sum += term(t[ti], v[ai]);
    ++j;
  }
  *count = j;
  return sum;
}

// Four lanes of single precision: each lane's arithmetic is the scalar code's, step for step.
typedef float kivFloat4 __attribute__((vector_size(16)));
constexpr int kLanes = 4;
static_assert(2 * kLanes <= kivPatchSearchWorkspace::kBlockCandidates, "a block of candidates fits the work space");

typedef double kivDouble2 __attribute__((vector_size(16)));
typedef int kivInt4 __attribute__((vector_size(16)));
// Sums of up to this many 16-bit values and of their squares are exact in double precision, so they
// equal the integer sums bit for bit.
constexpr int kExactDoubleSamples = 1 << 22;

// Distances of kLanes x V candidates of the patch modes whose target and atlas patches lie wholly
// inside the volume, as the scalar search computes them: the atlas patch normalised from exact sums
// (of at most kExactDoubleSamples values), minus the normalised target patch, squared and subtracted
// sample by sample in patch order, each candidate in a lane of its own so that they do not wait for
// each other. values holds V x kLanes x nPatch floats of work space.
template <int V>
void ScorePatchBlock(const short* source, const int* centres, const int* offsets, int nPatch, const float* targetPatch,
                     bool flatRule, bool targetFlat, float* values, float* scores) {
  constexpr int W = V * kLanes;
  kivDouble2 sum[2 * V], sumSquares[2 * V];
  for (int b = 0; b < 2 * V; ++b) sum[b] = sumSquares[b] = kivDouble2{0.0, 0.0};
  for (int k = 0; k < nPatch; ++k) {
    const int o = offsets[k];
    float* row = values + static_cast<size_t>(k) * W;
    for (int b = 0; b < V; ++b) {
      const kivInt4 grey = {source[centres[b * kLanes] + o], source[centres[b * kLanes + 1] + o],
                            source[centres[b * kLanes + 2] + o], source[centres[b * kLanes + 3] + o]};
      const kivFloat4 v = __builtin_convertvector(grey, kivFloat4);
      __builtin_memcpy(row + b * kLanes, &v, sizeof(v));
      const kivDouble2 low = {v[0], v[1]}, high = {v[2], v[3]};
      sum[2 * b] += low;
      sum[2 * b + 1] += high;
      sumSquares[2 * b] += low * low;
      sumSquares[2 * b + 1] += high * high;
    }
  }
  kivFloat4 mean[V], divisor[V], distance[V];
  float excess[W];
  for (int l = 0; l < W; ++l) {
    float m = 0.f, d = 1.f;
    PatchNormalisation(static_cast<long long>(sum[l / 2][l % 2]), static_cast<long long>(sumSquares[l / 2][l % 2]),
                       nPatch, &m, &d);
    mean[l / kLanes][l % kLanes] = m;
    divisor[l / kLanes][l % kLanes] = d;
    // Only an exactly flat patch has a zero deviation, floored to the divisor.
    excess[l] = flatRule && targetFlat != (d == kDeviationFloor) ? kFlatSampleExcess : 0.f;
  }
  for (int b = 0; b < V; ++b) distance[b] = kivFloat4{0.f, 0.f, 0.f, 0.f};
  for (int k = 0; k < nPatch; ++k) {
    const float* row = values + static_cast<size_t>(k) * W;
    const float t = targetPatch[k];
    for (int b = 0; b < V; ++b) {
      kivFloat4 v;
      __builtin_memcpy(&v, row + b * kLanes, sizeof(v));
      const kivFloat4 diff = (v - mean[b]) / divisor[b] - t;
      distance[b] -= diff * diff;
    }
  }
  for (int l = 0; l < W; ++l) {
    float s = distance[l / kLanes][l % kLanes];
    if (excess[l] > 0.f) s -= excess[l] * nPatch;
    scores[l] = s;
  }
}

// Scores of W candidates of the conditional-PDF modes whose patches lie wholly inside the volume:
// the table's values at (target cell + atlas cell) summed in patch order, one candidate per lane,
// then the geometric mean (mode 2) or the arithmetic mean (mode 4) of ComputeConditionalPDFSimilarity
// and ComputeMeanConditionalProbability. atlasCell is indexed by the grey value itself.
template <int W>
void ScorePdfBlock(bool geometric, const float* table, const int* targetCells, const int* atlasCell,
                   const short* atlas, const int* centres, const int* offsets, int nPatch, float* scores) {
  float sum[W] = {};
  for (int k = 0; k < nPatch; ++k) {
    const float* row = table + targetCells[k];
    const int o = offsets[k];
    for (int l = 0; l < W; ++l) sum[l] += row[atlasCell[atlas[centres[l] + o]]];
  }
  const int j = nPatch;
  for (int l = 0; l < W; ++l) {
    if (geometric)
      scores[l] = j == 0 ? 1.f : (j > 1 ? std::exp(sum[l] / j) : std::exp(sum[l]));
    else
      scores[l] = j == 0 ? 0.f : (j > 1 ? sum[l] / j : sum[l]);
  }
}

// The joint label fusion system of K error rows of L samples, without its regularisation: entry
// (p, q) the square of sum_k e_p[k] e_q[k] / (L - 1) (/ L for one sample), each sum taken in sample
// order from 0 as the plain loop takes it; four entries of a row at a time, so that their sums do
// not wait for each other.
void FillErrorSystem(const float* const* rows, int K, int L, float* A) {
  const float divisor = L > 1 ? static_cast<float>(L - 1) : static_cast<float>(L);
  auto put = [&](int p, int q, float s) {
    s /= divisor;
    A[p * K + q] = A[q * K + p] = s * s;
  };
  for (int p = 0; p < K; ++p) {
    const float* e = rows[p];
    int q = 0;
    for (; q + 3 <= p; q += 4) {
      const float *r0 = rows[q], *r1 = rows[q + 1], *r2 = rows[q + 2], *r3 = rows[q + 3];
      float s0 = 0.f, s1 = 0.f, s2 = 0.f, s3 = 0.f;
      for (int k = 0; k < L; ++k) {
        s0 += e[k] * r0[k];
        s1 += e[k] * r1[k];
        s2 += e[k] * r2[k];
        s3 += e[k] * r3[k];
      }
      put(p, q, s0);
      put(p, q + 1, s1);
      put(p, q + 2, s2);
      put(p, q + 3, s3);
    }
    for (; q <= p; ++q) {
      const float* r = rows[q];
      float s = 0.f;
      for (int k = 0; k < L; ++k) s += e[k] * r[k];
      put(p, q, s);
    }
  }
}
}  // namespace

void kivMapsLabelFusionPatchSearch::ScoreWindowInside(const kivPatchSearchRun& run, int atlas, int voxel,
                                                      bool targetFlat, kivPatchSearchWorkspace& ws) const {
  const int nSearch = run.m_nSearch;
  const int nPatch = run.m_nPatch;
  const int* offsets = run.m_pPatchOffsets;
  float* scores = ws.Scores();
  int centres[2 * kLanes];
  // Blocks of eight candidates, then four; the last one to three fill a block of four, the
  // lanes beyond them repeating the last candidate.
  auto eachBlock = [&](auto&& eight, auto&& four) {
    int i = 0;
    for (; i + 2 * kLanes <= nSearch; i += 2 * kLanes) {
      for (int l = 0; l < 2 * kLanes; ++l) centres[l] = voxel + run.m_pSearchOffsets[i + l];
      eight(scores + i);
    }
    for (; i < nSearch; i += kLanes) {
      const int n = std::min(kLanes, nSearch - i);
      for (int l = 0; l < kLanes; ++l) centres[l] = voxel + run.m_pSearchOffsets[i + std::min(l, n - 1)];
      float out[kLanes];
      four(out);
      std::copy(out, out + n, scores + i);
    }
  };
  if (run.IsPatchMode()) {
    const short* source = run.AtlasPatchSource(atlas)->GetImageData();
    const float* targetPatch = ws.TargetPatch();
    const bool flatRule = run.m_iFusionMode == 1;
    float* values = ws.BlockValues();
    auto block = [&](auto lanes, float* out) {
      ScorePatchBlock<decltype(lanes)::value>(source, centres, offsets, nPatch, targetPatch, flatRule, targetFlat,
                                              values, out);
    };
    eachBlock([&](float* out) { block(std::integral_constant<int, 2>(), out); },
              [&](float* out) { block(std::integral_constant<int, 1>(), out); });
    return;
  }
  const kivJointPdfLookup& lookup = run.m_pLookups[atlas];
  const bool geometric = run.m_iFusionMode == 2;
  const float* table = geometric ? lookup.m_pLogRegularised.data() : lookup.m_pConditional.data();
  const int* atlasCell = lookup.m_pAtlasCell.data() + kGreyOffset;
  const int* targetCell = lookup.m_pTargetCell.data() + kGreyOffset;
  const short* target = run.m_pTarget->GetImageData();
  int* cells = ws.TargetCells();
  for (int k = 0; k < nPatch; ++k) cells[k] = targetCell[target[voxel + offsets[k]]];
  const short* values = run.m_pAtlasImages[atlas].GetImageData();
  auto block = [&](auto lanes, float* out) {
    ScorePdfBlock<decltype(lanes)::value>(geometric, table, cells, atlasCell, values, centres, offsets, nPatch, out);
  };
  eachBlock([&](float* out) { block(std::integral_constant<int, 2 * kLanes>(), out); },
            [&](float* out) { block(std::integral_constant<int, kLanes>(), out); });
}

float kivMapsLabelFusionPatchSearch::ComputeConditionalPDFSimilarity(const kivJointPdfLookup* lookup,
                                                                     const kivImageDataT<short>* target,
                                                                     const kivImageDataT<short>* atlas, int nPatch,
                                                                     int targetVoxel, int atlasVoxel,
                                                                     const int* patchOffsets) const {
  int j = 0;
  const float sum = SumOverPatch(target, atlas, nPatch, targetVoxel, atlasVoxel, patchOffsets,
                                 [lookup](short t, short a) { return lookup->LogRegularised(t, a); }, &j);
  if (j == 0) return 1.f;
  return j > 1 ? std::exp(sum / j) : std::exp(sum);
}

float kivMapsLabelFusionPatchSearch::ComputeMeanConditionalProbability(const kivJointPdfLookup* lookup,
                                                                       const kivImageDataT<short>* target,
                                                                       const kivImageDataT<short>* atlas, int nPatch,
                                                                       int targetVoxel, int atlasVoxel,
                                                                       const int* patchOffsets) const {
  int j = 0;
  const float sum = SumOverPatch(target, atlas, nPatch, targetVoxel, atlasVoxel, patchOffsets,
                                 [lookup](short t, short a) { return lookup->Conditional(t, a); }, &j);
  if (j == 0) return 0.f;
  return j > 1 ? sum / j : sum;
}

void kivMapsLabelFusionPatchSearch::ScoreWindowAtEdge(const kivPatchSearchRun& run, int atlas, int voxel,
                                                      bool targetFlat, kivPatchSearchWorkspace& ws) const {
  const int N = run.m_nVoxels;
  const int mode = run.m_iFusionMode;
  const int nPatch = run.m_nPatch;
  const int* patchOffsets = run.m_pPatchOffsets;
  const int reach = run.m_iPatchReach;
  const bool patchModes = run.IsPatchMode();
  const bool flatRule = mode == 1;
  const bool voxelInside = voxel - reach >= 0 && voxel + reach < N;
  const float* targetPatch = ws.TargetPatch();
  const kivImageDataT<short>* source = run.AtlasPatchSource(atlas);
  const short* sourceVoxels = source->GetImageData();
  float* scores = ws.Scores();
  for (int i = 0; i < run.m_nSearch; ++i) {
    const int c = voxel + run.m_pSearchOffsets[i];
    if (c < 0 || c >= N) continue;
    float s = 0.f;
    if (mode == 2) {
      s = ComputeConditionalPDFSimilarity(&run.m_pLookups[atlas], run.m_pTarget, source, nPatch, voxel, c,
                                          patchOffsets);
    } else if (mode == 4) {
      s = ComputeMeanConditionalProbability(&run.m_pLookups[atlas], run.m_pTarget, source, nPatch, voxel, c,
                                            patchOffsets);
    } else if (patchModes) {
      if (voxelInside && c - reach >= 0 && c + reach < N) {
        // Both patches wholly inside the volume: the atlas patch is normalised on the fly, to the
        // very values ExtractNormalizedPatch would store, and no sample needs a range test.
        const short* values = sourceVoxels + c;
        long long sum = 0, sumSquares = 0;
        for (int k = 0; k < nPatch; ++k) {
          const int v = values[patchOffsets[k]];
          sum += v;
          sumSquares += static_cast<long long>(v) * v;
        }
        float mean = 0.f, divisor = 1.f;
        PatchNormalisation(sum, sumSquares, nPatch, &mean, &divisor);
        // Only an exactly flat patch has a zero deviation, floored to the divisor.
        const float excess = flatRule && targetFlat != (divisor == kDeviationFloor) ? kFlatSampleExcess : 0.f;
        for (int k = 0; k < nPatch; ++k) {
          const float diff = (static_cast<float>(values[patchOffsets[k]]) - mean) / divisor - targetPatch[k];
          s -= diff * diff;
        }
        if (excess > 0.f) s -= excess * nPatch;
      } else {
        float* atlasPatch = ws.AtlasPatch(atlas);
        ExtractNormalizedPatch(atlasPatch, nPatch, source, c, patchOffsets);
        const float excess = flatRule && targetFlat != IsFlatPatch(atlasPatch, nPatch) ? kFlatSampleExcess : 0.f;
        int compared = 0;
        for (int k = 0; k < nPatch; ++k) {
          const int ti = voxel + patchOffsets[k];
          const int ai = c + patchOffsets[k];
          if (ti < 0 || ti >= N || ai < 0 || ai >= N) continue;
          const float diff = atlasPatch[k] - targetPatch[k];
          s -= diff * diff;
          ++compared;
        }
        if (excess > 0.f) s -= excess * compared;
      }
    }
    scores[i] = s;
  }
}

bool kivMapsLabelFusionPatchSearch::SearchBestAtlasMatches(const kivPatchSearchRun& run, int voxel,
                                                           kivPatchSearchWorkspace& ws) const {
  const int N = run.m_nVoxels;
  const int reach = run.m_iPatchReach;
  const bool patchModes = run.IsPatchMode();
  float* targetPatch = ws.TargetPatch();
  if (patchModes)
    ExtractNormalizedPatch(targetPatch, run.m_nPatch, run.TargetPatchSource(), voxel, run.m_pPatchOffsets);
  const bool targetFlat = run.m_iFusionMode == 1 && IsFlatPatch(targetPatch, run.m_nPatch);
  // Most voxels lie so deep inside the volume that every candidate's patch does: their scores need
  // no range test and are worked out several candidates at a time.
  const bool windowInside = voxel - reach - run.m_iSearchReach >= 0 && voxel + reach + run.m_iSearchReach < N &&
                            run.m_nPatch <= kExactDoubleSamples;
  const float* scores = ws.Scores();
  float* bestSimilarity = ws.BestSimilarity();
  for (int a = 0; a < run.m_nAtlas; ++a) {
    if (!ws.m_pSelected[a]) continue;
    if (windowInside)
      ScoreWindowInside(run, a, voxel, targetFlat, ws);
    else
      ScoreWindowAtEdge(run, a, voxel, targetFlat, ws);
    float best = -1e20f;
    float bestWeight = 0.f;
    bestSimilarity[a] = 0.f;
    ws.m_pBestLocation[a] = voxel;
    for (int i = 0; i < run.m_nSearch; ++i) {
      const int c = voxel + run.m_pSearchOffsets[i];
      if (c < 0 || c >= N) continue;
      const float s = scores[i];
      // The search weight falls with the offset's length. The patch modes score a distance (s <= 0),
      // which is divided by it; the other modes a similarity (s > 0), which is multiplied by it: either
      // way a nearer offset wins at equal score, and a farther one must score better by the weight
      // ratio. An exact tie (perfect matches) goes to the nearer offset, then to the earlier one.
      const float weight = run.m_pSearchWeights[i];
      const float weighted = patchModes ? s / weight : s * weight;
      if (weighted > best || (weighted == best && weight > bestWeight)) {
        best = weighted;
        bestWeight = weight;
        // The similarity modes report s x w / w, rounding included, so their votes keep every bit.
        bestSimilarity[a] = patchModes ? s : weighted / weight;
        ws.m_pBestLocation[a] = c;
      }
    }
  }
  return true;
}

bool kivMapsLabelFusionPatchSearch::ComputeJointLabelFusionWeights(const kivPatchSearchRun& run, int voxel,
                                                                   int nSelected, kivPatchSearchWorkspace& ws) const {
  float* weights = ws.m_pWeights;
  const bool* selected = ws.m_pSelected;
  for (int a = 0; a < run.m_nAtlas; ++a) weights[a] = 0.f;
  if (nSelected <= 0) return true;

  const int N = run.m_nVoxels;
  const int mode = run.m_iFusionMode;
  const int nPatch = run.m_nPatch;
  const int* patchOffsets = run.m_pPatchOffsets;
  const short* target = run.m_pTarget->GetImageData();
  const float* targetPatch = ws.TargetPatch();
  const bool flatRule = mode == 1;
  const bool targetFlat = flatRule && IsFlatPatch(targetPatch, nPatch);
  // Rows of errors in compact order: the p-th selected atlas is row p.
  const float** rows = ws.Rows();
  int K = 0;
  for (int a = 0; a < run.m_nAtlas && K < nSelected; ++a) {
    if (!selected[a]) continue;
    float* row = ws.AtlasPatch(a);
    const int b = ws.m_pBestLocation[a];
    if (run.IsPatchMode()) ExtractNormalizedPatch(row, nPatch, run.AtlasPatchSource(a), b, patchOffsets);
    const short* atlas = run.m_pAtlasImages[a].GetImageData();
    // The search's rule for a flat patch against a structured one, per sample (see kFlatSampleExcess).
    const bool oneFlat = flatRule && targetFlat != IsFlatPatch(row, nPatch);
    for (int k = 0; k < nPatch; ++k) {
      const int ti = voxel + patchOffsets[k];
      const int ai = b + patchOffsets[k];
      if (ti < 0 || ti >= N || ai < 0 || ai >= N) {
        row[k] = 0.f;
      } else if (mode == 2 || mode == 4) {
        row[k] = -run.m_pLookups[a].LogRegularised(target[ti], atlas[ai]);
      } else if (oneFlat) {
        const float diff = row[k] - targetPatch[k];
        row[k] = std::sqrt(diff * diff + kFlatSampleExcess);
      } else {
        row[k] = std::fabs(row[k] - targetPatch[k]);
      }
    }
    rows[K++] = row;
  }

  float* A = ws.System();
  FillErrorSystem(rows, K, nPatch, A);
  for (int p = 0; p < K; ++p) A[p * K + p] += run.m_fRegularization;
  bool finite = true;
  for (int i = 0; i < K * K; ++i) finite = finite && std::isfinite(A[i]);

  // A degenerate system (a non-finite matrix, which the decomposition would abort on, or weights
  // summing to 0 or to a non-finite value) would put NaN or infinite votes into the posteriors;
  // every selected atlas then weighs the same.
  bool degenerate = !finite;
  float* w = ws.Solution();
  float reciprocal = 0.f;
  if (!degenerate) {
    if (IsDiagonalInFloat(A, K)) {
      // Patch errors at rounding level (flat patches, e.g. inside a narrow -window) leave the
      // regularised diagonal alone; the decomposition fails to converge on such a matrix, printing
      // a diagnostic, while its solution is plain.
      for (int p = 0; p < K; ++p) w[p] = 1.f / A[p * K + p];
    } else {
      ws.SolveUnitSystem(K, w);
    }
    float sum = 0.f;
    for (int p = 0; p < K; ++p) sum += w[p];
    reciprocal = static_cast<float>(1.0 / sum);
    degenerate = sum == 0.f || !std::isfinite(sum) || !std::isfinite(reciprocal);
  }
  int p = 0;
  for (int a = 0; a < run.m_nAtlas && p < K; ++a) {
    if (!selected[a]) continue;
    weights[a] = degenerate ? 1.f / K : w[p] * reciprocal;
    ++p;
  }
  return true;
}

bool kivMapsLabelFusionPatchSearch::PrepareJointHistograms(std::unique_ptr<kivImageHistogramT<short>[]>& histograms,
                                                           std::vector<kivJointPdfLookup>& lookups,
                                                           const float* atlasWeights, float threshold) {
  histograms.reset(new kivImageHistogramT<short>[m_nAtlas]);
  lookups.assign(m_nAtlas, kivJointPdfLookup());
  PrintProgress("success: \t\t preprocessing joint pdf ");
  const kivStopwatch watch;
  float spacingX = 1.f, spacingY = 1.f, spacingZ = 1.f, spacingT = 1.f;
  m_pAtlasLabels[0].GetImageSpacing(spacingX, spacingY, spacingZ, spacingT);
  const float radius = m_fDilateGlobal / spacingX;
  // The band is given as a whole-grid mask, or as the bits of a box.
  auto fill = [&](int a, const kivImageDataT<short>* mask, const kivBandMask* band) {
    kivImageHistogramT<short>& histogram = histograms[a];
    const kivImageDataT<short>* images[2] = {m_pTargetImage, &m_pAtlasImages[a]};
    histogram.SetImages(2, images);
    short range[4];
    bool ranged = true;
    if (m_pWholeFrame != nullptr && static_cast<int>(m_pWholeFrame->atlasImageRanges.size()) >= 2 * (a + 1)) {
      // Binned as the whole images would be.
      range[0] = m_pWholeFrame->sTargetRange[0], range[1] = m_pWholeFrame->sTargetRange[1];
      range[2] = m_pWholeFrame->atlasImageRanges[2 * a], range[3] = m_pWholeFrame->atlasImageRanges[2 * a + 1];
    } else if (!KeptGreyRanges(a, range)) {
      // The ranges the histogram would find on its own, in one pass over both images.
      ranged = kivMetricMIBase::ComputeGreyRanges(m_pTargetImage, &m_pAtlasImages[a], range);
    }
    for (int axis = 0; ranged && axis < 2; ++axis) {
      histogram.SetGreyMin(axis, range[2 * axis]);
      histogram.SetGreyMax(axis, range[2 * axis + 1]);
    }
    if (band != nullptr) {
      histogram.EvaluateHistogramInBoxBits(band->Bits(), band->RowWords(), band->First(), band->Size());
    } else {
      histogram.SetMask(mask);
      histogram.EvaluateHistogram();
      histogram.SetMask(nullptr);  // the buffer takes the next atlas's band
    }
    double total = 0.0;
    if (SumFloatArray(histogram.GetImageData(), histogram.GetNumberOfPixels(), &total) && total > 0.0)
      ScaleFloatArray(histogram.GetImageData(), static_cast<float>(1.0 / total), histogram.GetImageData(),
                      histogram.GetNumberOfPixels());
    histogram.ComputeMarginal();
    lookups[a].Build(&histogram);
  };
  // Each histogram is filled in voxel order by one worker, so the atlases fill theirs side by side,
  // in the global band the ranking kept or, without it, in the box of its boundary voxels; bands
  // that cannot be boxed follow on the whole grid, one at a time, with all threads.
  std::vector<int> chosen;
  for (int a = 0; a < m_nAtlas; ++a)
    if (atlasWeights[a] >= threshold) chosen.push_back(a);
  const int nWorkers = ParallelWorkerCount(static_cast<int>(chosen.size()), 1);
  std::unique_ptr<kivBandMask[]> bands(new kivBandMask[nWorkers]);
  std::vector<char> filled(m_nAtlas, 0);
  ParallelFor(static_cast<int>(chosen.size()), 1, [&](int begin, int end, int worker) {
    for (int k = begin; k < end; ++k) {
      const int a = chosen[k];
      const kivBandMask* band = KeptGlobalBand(&m_pAtlasLabels[a], radius);
      int lo[3], hi[3];
      if (band == nullptr && FindGlobalBandBox(&m_pAtlasLabels[a], lo, hi) &&
          bands[worker].Build(&m_pAtlasLabels[a], lo, hi, radius, 0, true))
        band = &bands[worker];
      if (band == nullptr) continue;
      fill(a, nullptr, band);
      filled[a] = 1;
    }
  });
  bands.reset();
  kivImageDataT<short> mask;  // one buffer for every whole-grid band
  for (int a = 0; a < m_nAtlas; ++a) {
    if (atlasWeights[a] >= threshold && !filled[a]) {
      kivImageInfo info;
      m_pAtlasLabels[a].GetImageInfo(&info);
      mask.NewImage(&info);
      MarkLabelBoundary(&m_pAtlasLabels[a], &mask, 1, 0, 0);
      DilateLabelImage(&mask, radius, 0);
      fill(a, &mask, nullptr);
    }
    PrintProgress(a, " ");
  }
  PrintProgress("\n");
  PrintDebug("\t \t compute joint histogram costs ", FormatSeconds(watch.Seconds()), " seconds");
  return true;
}

void kivMapsLabelFusionPatchSearch::SetFrameReuse(bool b) {
  m_bFrameReuse = b;
  if (!b) m_pKeptFrame.reset();
}

bool kivMapsLabelFusionPatchSearch::PrepareEngineFrame(const EngineVariant& variant, std::vector<short>& labelList,
                                                       short& maxLabel, short& minLabel, int*& labelToIndex,
                                                       float*& atlasWeights, float**& labelAtlasWeights,
                                                       kivImageDataT<bool>* undecided) {
  // The expected intensities change the atlases before the ranking: such a frame is never kept.
  const bool keep = m_bFrameReuse && !variant.bExpectedIntensities;
  if (keep && m_pKeptFrame && RestoreKeptFrame(labelList, maxLabel, minLabel, labelToIndex, atlasWeights,
                                               labelAtlasWeights, undecided))
    return true;
  m_pKeptFrame.reset();
  if (!Evaluate_InitImagesLabelsRankVariables(labelList, maxLabel, minLabel, labelToIndex, atlasWeights,
                                              labelAtlasWeights))
    return false;
  if (variant.bAnnounceInitialisation) PrintSuccess("\t Evaluate_InitImagesLabelsRankVariables completed ");
  // A prepared agreement hands its mask over (PreComputeUndecidedPixels).
  if (!HoldsAgreedUndecided() && !undecided->NewImage(m_pTargetImage->GetInfo()))
    return PrintError("out of memory allocating the undecided-voxel mask");
  const int nUndecided = PreComputeUndecidedPixels(undecided);
  PrintSuccess("\t pre-computation, ", nUndecided, " pixels need decision making");

  if (variant.bExpectedIntensities) ComputeExpectedIntensityImages();

  PrintSuccess("\t compute ranks for atlas and structure");
  ComputeAtlasRanks(m_nAtlas, m_pAtlasImages, m_pAtlasLabels, m_pTargetImage, atlasWeights,
                    m_bSubstructureRanking, m_nLabels, m_pLabels, labelAtlasWeights);
  if (!keep) return true;
  std::unique_ptr<KeptFrame> frame(new (std::nothrow) KeptFrame);
  // Without room for the copy the next evaluation simply works its frame out again.
  if (!frame || !frame->undecided.CopyFrom(undecided)) return true;
  frame->labelList = labelList;
  frame->maxLabel = maxLabel;
  frame->minLabel = minLabel;
  frame->labelToIndex.assign(labelToIndex, labelToIndex + (maxLabel - minLabel + 1));
  frame->atlasWeights.assign(atlasWeights, atlasWeights + m_nAtlas);
  frame->labelAtlasWeights.assign(labelAtlasWeights[0], labelAtlasWeights[0] + static_cast<size_t>(m_nLabels) * m_nAtlas);
  frame->nUndecided = nUndecided;
  m_pKeptFrame = std::move(frame);
  return true;
}

bool kivMapsLabelFusionPatchSearch::RestoreKeptFrame(std::vector<short>& labelList, short& maxLabel, short& minLabel,
                                                     int*& labelToIndex, float*& atlasWeights,
                                                     float**& labelAtlasWeights, kivImageDataT<bool>* undecided) {
  const KeptFrame& f = *m_pKeptFrame;
  // The previous evaluation's results are still here: its labels, its decided voxels (settled ones
  // hold the label every atlas gives) and the slots of its posteriors, which start from zero again.
  if (m_storePosteriors.IsEmpty() || m_nLabels != static_cast<int>(f.labelList.size()) || m_imgResultLabel.IsEmpty() ||
      m_storePosteriors.GetNumberOfSlots() != f.nUndecided || !undecided->CopyFrom(&f.undecided))
    return false;
  m_storePosteriors.ZeroValues();
  ReleaseRankVariables(labelToIndex, atlasWeights, labelAtlasWeights);
  labelList = f.labelList;
  maxLabel = f.maxLabel;
  minLabel = f.minLabel;
  labelToIndex = new int[f.labelToIndex.size()];
  std::copy(f.labelToIndex.begin(), f.labelToIndex.end(), labelToIndex);
  atlasWeights = new float[m_nAtlas];
  std::copy(f.atlasWeights.begin(), f.atlasWeights.end(), atlasWeights);
  labelAtlasWeights = new float*[m_nLabels];
  labelAtlasWeights[0] = new float[f.labelAtlasWeights.size()];
  std::copy(f.labelAtlasWeights.begin(), f.labelAtlasWeights.end(), labelAtlasWeights[0]);
  for (int l = 0; l < m_nLabels; ++l) labelAtlasWeights[l] = labelAtlasWeights[0] + static_cast<size_t>(l) * m_nAtlas;
  PrintSuccess("\t pre-computation, ", f.nUndecided, " pixels need decision making");
  PrintSuccess("\t atlas ranks of the previous evaluation kept");
  return true;
}

bool kivMapsLabelFusionPatchSearch::EvaluateLabelFusion(int iFusionMode, int iPatchMode, int iPatchVote) {
  EngineVariant variant;
  variant.iFusionMode = iFusionMode;
  variant.iPatchMode = iPatchMode;
  variant.iPatchVote = iPatchVote;
  return RunFusionEngine(variant);
}

bool kivMapsLabelFusionPatchSearch::RunFusionEngine(const EngineVariant& variant) {
  const int mode = variant.iFusionMode;
  float globalThreshold = static_cast<float>(std::exp(-2.0));
  float localThreshold = static_cast<float>(std::exp(-3.125));

  std::vector<short> labelList;
  short maxLabel = 0, minLabel = 0;
  RankVariables rank;
  kivImageDataT<bool> undecided;
  if (!PrepareEngineFrame(variant, labelList, maxLabel, minLabel, rank.pLabelToIndex, rank.pAtlasWeights,
                          rank.pLabelAtlasWeights, &undecided))
    return false;
  if (variant.bUseSelectRatio)
    ApplyAtlasSelectRatio(m_fAtlasSelectRatio, m_nAtlas, rank.pAtlasWeights, &globalThreshold, &localThreshold);

  kivImageInfo info;
  m_pTargetImage->GetImageInfo(&info);
  // A negative radius would leave no patch or no search offset (and no vote at all); it means 0.
  const int P = std::max(m_iPatchRadius, 0), S = std::max(m_iSearchRadius, 0);
  const bool cubePatch = variant.bCubeNeighbourhoods || m_bCubePatch;
  const bool cubeSearch = variant.bCubeNeighbourhoods || m_bCubeSearch;
  const int nPatch = cubePatch ? (2 * P + 1) * (2 * P + 1) * (2 * P + 1) : CountBallOffsets(3, P);
  const int nSearch = cubeSearch ? (2 * S + 1) * (2 * S + 1) * (2 * S + 1) : CountBallOffsets(3, S);
  std::vector<int> patchOffsets(std::max(nPatch, 1), 0), searchOffsets(std::max(nSearch, 1), 0);
  std::vector<float> searchWeights(std::max(nSearch, 1), 1.f);
  if (cubePatch)
    ComputeCubeOffsets(&info, patchOffsets.data(), nPatch, nullptr, nullptr, 0);
  else
    ComputePatchAndSearchOffsets(&info, 0, patchOffsets.data(), 0.f, nullptr, nullptr, nullptr);
  if (cubeSearch)
    ComputeCubeOffsets(&info, nullptr, 0, searchOffsets.data(), searchWeights.data(), nSearch);
  else
    ComputePatchAndSearchOffsets(&info, 0, nullptr, 0.f, nullptr, searchOffsets.data(), searchWeights.data());

  // After the ranking, which may compare atlas intensities, and before the joint histograms: the
  // entropy images then never coexist with the ranking's masks (and, when released, with the
  // atlas intensities they replace).
  kivImageDataT<short> targetEntropy;
  std::unique_ptr<kivImageDataT<short>[]> atlasEntropy;
  if (mode == 3) {
    atlasEntropy.reset(new kivImageDataT<short>[m_nAtlas]);
    ComputeEntropyImages(m_pTargetImage, m_pAtlasImages, m_nAtlas, undecided, S, m_bReleaseAtlasIntensities,
                         &targetEntropy, atlasEntropy.get(), m_pWholeFrame);
  }

  std::unique_ptr<kivImageHistogramT<short>[]> histograms;
  std::vector<kivJointPdfLookup> lookups(m_nAtlas);
  if (mode == 2 || mode == 4) PrepareJointHistograms(histograms, lookups, rank.pAtlasWeights, globalThreshold);

  std::vector<const short*> atlasLabels(m_nAtlas);
  for (int a = 0; a < m_nAtlas; ++a) atlasLabels[a] = m_pAtlasLabels[a].GetImageData();
  kivPatchSearchRun run;
  FillSearchRun(mode, &run);
  run.SetPatch(nPatch, patchOffsets.data());
  run.SetSearch(nSearch, searchOffsets.data(), searchWeights.data());
  run.m_pTargetEntropy = &targetEntropy;
  run.m_pAtlasEntropy = atlasEntropy.get();
  run.m_pLookups = lookups.data();
  run.m_pAtlasLabels = atlasLabels.data();
  run.m_pLabelToIndex = rank.pLabelToIndex;
  run.m_iMinLabel = minLabel;
  run.m_iMaxLabel = maxLabel;
  run.m_pAtlasWeights = rank.pAtlasWeights;
  run.m_pLabelAtlasWeights = rank.pLabelAtlasWeights;
  run.m_fGlobalThreshold = globalThreshold;
  run.m_fLocalThreshold = localThreshold;
  run.m_bSubstructure = m_bSubstructureRanking;
  run.m_pStore = &m_storePosteriors;

  PrintSuccess(variant.pLoopMessage);
  // The search and the weight solver only read shared state, and each voxel's buffers are its
  // worker's. A vote at the voxel alone goes to its own slot straight away; patch votes land on
  // neighbours, so they are kept per batch and cast afterwards in voxel order (below).
  const bool patchVote = variant.iPatchVote == 1;
  const bool productWeights = variant.iPatchMode == 2;
  const int nSlots = m_storePosteriors.GetNumberOfSlots();
  std::vector<kivPatchSearchWorkspace> workspaces(ParallelWorkerCount(std::min(nSlots, kSlotBatch), kSlotGrain));
  for (kivPatchSearchWorkspace& ws : workspaces) ws.Allocate(m_nAtlas, nPatch, nSearch);
  const size_t batchCells = patchVote ? static_cast<size_t>(std::min(nSlots, kSlotBatch)) * m_nAtlas : 0;
  std::unique_ptr<bool[]> batchSelected(new bool[std::max<size_t>(batchCells, 1)]());
  std::vector<int> batchLocation(batchCells);
  std::vector<float> batchWeights(batchCells);
  kivProgressLine progress("\t label fusion", nSlots, "voxels that need a decision");
  for (int first = 0; first < nSlots; first += kSlotBatch) {
    const int last = std::min(nSlots, first + kSlotBatch);
    ParallelFor(last - first, kSlotGrain, [&](int begin, int end, int worker) {
      kivPatchSearchWorkspace& ws = workspaces[worker];
      for (int j = begin; j < end; ++j) {
        const int u = first + j;
        const int n = m_storePosteriors.Voxel(u);
        if (patchVote) {
          const size_t cell = static_cast<size_t>(j) * m_nAtlas;
          ws.UseCells(&batchSelected[cell], &batchLocation[cell], &batchWeights[cell]);
        }
        const int nSelected = SelectVotingAtlases(run, n, ws.m_pSelected);
        if (nSelected == 0) continue;
        SearchBestAtlasMatches(run, n, ws);
        if (productWeights)
          ComputeProductWeights(run, ws);
        else
          ComputeJointLabelFusionWeights(run, n, nSelected, ws);
        if (!patchVote) CastVotes(run, u, ws.m_pSelected, ws.m_pBestLocation, ws.m_pWeights);
      }
    });
    if (patchVote)
      CastBatchPatchVotes(run, first, last, batchSelected.get(), batchLocation.data(), batchWeights.data());
    progress.Report(last);
  }
  progress.Finish();
  if (mode == 3) {
    std::vector<kivImageDataT<short>*> entropy = {&targetEntropy};
    for (int a = 0; a < m_nAtlas; ++a) entropy.push_back(&atlasEntropy[a]);
    ReleaseVolumesSideBySide(entropy);
  }
  ComputePosteriorAndDecision(labelList);
  return true;
}

bool kivMapsLabelFusionPatchSearch::EvaluateMultiLevelRankingPatchFusion() {
  // The engine on cubes, with conditional-PDF product weights, patch votes, fixed thresholds and
  // the label-wise intensity correction of the atlases before ranking.
  EngineVariant variant;
  variant.iFusionMode = 2;
  variant.iPatchMode = 2;
  variant.iPatchVote = 1;
  variant.bCubeNeighbourhoods = true;
  variant.bUseSelectRatio = false;
  variant.bExpectedIntensities = true;
  variant.bAnnounceInitialisation = true;
  variant.pLoopMessage = "\t now compute multilevel atlas ranking label fusion ....";
  return RunFusionEngine(variant);
}

bool kivMapsLabelFusionPatchSearch::ComputeExpectedIntensityImages() {
  // m_imgResultLabel holds the majority vote at this point of an evaluation.
  return ShiftAtlasIntensitiesToTarget(m_pTargetImage, &m_imgResultLabel, m_nAtlas,
                                       m_pAtlasImages, m_pAtlasLabels, m_nLabels, m_pLabels,
                                       "\t compute expected intensity/entropy image for atlas ");
}
