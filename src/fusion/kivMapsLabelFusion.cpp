#include "fusion/kivMapsLabelFusion.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <mutex>
#include <new>

#include "filters/kivImageProcessGaussianT.h"
#include "filters/kivLabelMorphology.h"
#include "fusion/kivBandMask.h"
#include "fusion/kivAtlasIntensityShift.h"
#include "fusion/kivLabelImageUtils.h"
#include "metrics/kivImageHistogramT.h"
#include "metrics/kivMetricMI.h"
#include "modelling/kivImageModelingBaseT.h"
#include "modelling/kivImageModelingLinearT.h"
#include "util/kivMathUtils.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"
#include "util/kivTieBreak.h"

kivMapsLabelFusion::kivMapsLabelFusion()
    : m_nAtlas(0),
      m_fDilateGlobal(5.0f),
      m_fDilateLocal(5.0f),
      m_fSigmaLabelProb(0.0f),
      m_fRankScaleGlobal(3.0f),
      m_fRankScaleLocal(3.0f),
      m_iRankSelectLocal(1),
      m_iRankSelectGlobal(2),
      m_fSamplingSpacing{1.0f, 1.0f, 1.0f, 1.0f},
      m_pTargetImage(nullptr),
      m_pAtlasImages(nullptr),
      m_pAtlasLabels(nullptr),
      m_pLabels(nullptr),
      m_nLabels(0),
      m_bSubstructureRanking(true),
      m_iTieSeed(RandomTieSeed()),
      m_bNoMultiLevelRanking(false),
      m_fAtlasSelectRatio(1.0f) {}

kivMapsLabelFusion::~kivMapsLabelFusion() {
  // A run ends with this object: its volumes' pages go back side by side, not on this thread alone.
  ReleaseVolumesSideBySide<short>({&m_imgResultLabel});
  ReleaseVolumesSideBySide<bool>({&m_imgAgreedUndecided});
  ReleaseResults();
}

void kivMapsLabelFusion::ReleaseResults() {
  m_storePosteriors.Release();
  delete[] m_pLabels;
  m_pLabels = nullptr;
}

kivMapsLabelFusion* kivMapsLabelFusion::CloneTo(kivMapsLabelFusion** pp) {
  if (pp == nullptr) return nullptr;
  if (*pp == nullptr) *pp = new kivMapsLabelFusion;
  kivMapsLabelFusion* dst = *pp;
  if (dst == this) return dst;

  dst->m_nAtlas = m_nAtlas;
  dst->m_fDilateGlobal = m_fDilateGlobal;
  dst->m_fDilateLocal = m_fDilateLocal;
  dst->m_fSigmaLabelProb = m_fSigmaLabelProb;
  dst->m_fRankScaleGlobal = m_fRankScaleGlobal;
  dst->m_fRankScaleLocal = m_fRankScaleLocal;
  dst->m_iRankSelectLocal = m_iRankSelectLocal;
  dst->m_iRankSelectGlobal = m_iRankSelectGlobal;
  for (int i = 0; i < 4; ++i) dst->m_fSamplingSpacing[i] = m_fSamplingSpacing[i];
  dst->m_pTargetImage = m_pTargetImage;
  dst->m_pAtlasImages = m_pAtlasImages;
  dst->m_pAtlasLabels = m_pAtlasLabels;
  dst->m_bSubstructureRanking = m_bSubstructureRanking;
  dst->m_bNoMultiLevelRanking = m_bNoMultiLevelRanking;
  dst->m_fAtlasSelectRatio = m_fAtlasSelectRatio;
  dst->m_iTieSeed = m_iTieSeed;
  dst->m_pDecisionMask = m_pDecisionMask;
  dst->m_pWholeFrame = m_pWholeFrame;
  dst->m_fUndecidedMargin = m_fUndecidedMargin;
  dst->m_vAtlasLabelValues = m_vAtlasLabelValues;
  dst->m_bAgreedVote = m_bAgreedVote;
  dst->m_vAgreedBits = m_vAgreedBits;

  // The destination mirrors this object's results exactly, so stale results of its own (an empty
  // source result, fewer labels) must not survive the copy.
  if (m_imgResultLabel.IsEmpty())
    dst->m_imgResultLabel.ReleaseImageData();
  else
    dst->m_imgResultLabel.CopyFrom(&m_imgResultLabel);
  dst->ReleaseResults();
  dst->m_nLabels = m_nLabels;
  if (m_nLabels > 0 && m_pLabels != nullptr) {
    dst->m_pLabels = new (std::nothrow) short[m_nLabels];
    if (dst->m_pLabels == nullptr) {
      dst->ReleaseResults();
      dst->m_nLabels = 0;
      PrintError("out of memory copying ", m_nLabels, " posterior images");
      return dst;
    }
    for (int i = 0; i < m_nLabels; ++i) dst->m_pLabels[i] = m_pLabels[i];
    // Deliberately caught at this one site: the copy of the posteriors may not fit.
    try {
      dst->m_storePosteriors = m_storePosteriors;
    } catch (const std::bad_alloc&) {
      dst->ReleaseResults();
      dst->m_nLabels = 0;
      PrintError("out of memory copying ", m_nLabels, " posterior images");
    }
  }
  return dst;
}

bool kivMapsLabelFusion::Evaluate() { return Evaluate(m_bSubstructureRanking); }

bool kivMapsLabelFusion::EvaluateGlobalRankOnly() { return Evaluate(false); }

namespace {

// Label probability map of one label from an atlas label image: 1000 inside, 0 outside (or 0
// everywhere with insideValue 0), Gaussian-smoothed when a sigma of the first three axes exceeds
// 0.3 voxels.
void BuildLabelProbabilityMap(const kivImageDataT<short>* atlasLabel, short label,
                              short insideValue, const float sigma[4], kivImageDataT<short>* map) {
  if (sigma[0] <= 0.3f && sigma[1] <= 0.3f && sigma[2] <= 0.3f) {
    map->CopyFrom(atlasLabel);
    ReplaceLabelBinary(map, label, insideValue, 0);
    return;
  }
  kivImageDataT<short> binary;
  binary.CopyFrom(atlasLabel);
  ReplaceLabelBinary(&binary, label, 1000, 0);
  kivImageProcessGaussianT<short, short> gaussian;
  gaussian.SetSigma(sigma);
  gaussian.SetKernelExtent(2.0f);
  gaussian.SetImages(&binary, map);
  gaussian.Run();
}

// P(target grey | atlas grey) of a whole-image joint histogram; the joint value itself where
// the atlas bin is empty.
float WholeImageConditional(kivImageHistogramT<short>* histogram, short target, short atlas) {
  const short greys[4] = {target, atlas, 0, 0};
  int bins[4] = {0, 0, 0, 0};
  const float joint = histogram->GetHistogramValueOfGreys(greys, bins);
  const float marginal = histogram->GetMarginalValue(1, bins[1]);
  return marginal > 0.0f ? joint / marginal : joint;
}

// Adds, at every undecided voxel, map_k x atlas weight (x label weight k) x P(target | atlas) to
// the posterior of every label k whose map is not 0 there. Each slot is written by one worker.
void AccumulateAtlasVotes(kivImageHistogramT<short>* histogram, const kivImageDataT<short>* target,
                          const kivImageDataT<short>* atlas, kivPosteriorStore* store, int nLabels,
                          const short* const* maps, float atlasWeight, const float* labelWeights) {
  const short* pTarget = target->GetImageData();
  const short* pAtlas = atlas->GetImageData();
  // Raw buffers on purpose: all images lie on the target's grid after the resampling.
  ParallelFor(store->GetNumberOfSlots(), 4096, [&](int begin, int end, int) {
    for (int u = begin; u < end; ++u) {
      const int v = store->Voxel(u);
      const float conditional = WholeImageConditional(histogram, pTarget[v], pAtlas[v]);
      for (int k = 0; k < nLabels; ++k) {
        if (maps[k][v] == 0) continue;
        const float weight = labelWeights != nullptr ? atlasWeight * labelWeights[k] : atlasWeight;
        store->Row(k)[u] += static_cast<float>(maps[k][v]) * weight * conditional;
      }
    }
  });
}

}  // namespace

bool kivMapsLabelFusion::Evaluate(bool bSubstructureRanking) {
  if (!CheckInputs()) return false;
  // This evaluation settles the agreed voxels on a fresh result of its own, without a vote.
  m_bAgreedVote = false;
  m_vAgreedBits.clear();
  m_imgAgreedUndecided.ReleaseImageData();
  std::vector<short> labelList;
  const int nLabels = GetLabelList(&m_pAtlasLabels[0], labelList);
  if (nLabels <= 1) return PrintError("num of labels ", nLabels);
  ResampleAtlasesToTarget();

  ReleaseResults();
  m_nLabels = nLabels;
  m_pLabels = new (std::nothrow) short[nLabels];
  std::unique_ptr<kivImageDataT<short>[]> maps(new (std::nothrow) kivImageDataT<short>[nLabels]);
  if (m_pLabels == nullptr || !maps) {
    ReleaseResults();
    m_nLabels = 0;
    return PrintError("out of memory allocating ", nLabels, " posterior images");
  }
  const kivImageInfo* geometry = m_pTargetImage->GetInfo();
  if (!m_imgResultLabel.NewImage(geometry)) {
    ReleaseResults();
    m_nLabels = 0;
    return PrintError("out of memory allocating the fused label image");
  }
  for (int k = 0; k < nLabels; ++k) m_pLabels[k] = labelList[k];

  float spacing[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  m_pTargetImage->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  float sigma[4] = {1.0f, 1.0f, 1.0f, 1.0f};  // voxels
  for (int d = 0; d < m_pTargetImage->GetDimension() && d < 4; ++d)
    sigma[d] = m_fSigmaLabelProb / spacing[d];

  kivImageDataT<bool> undecided;
  if (!undecided.NewImage(geometry)) return PrintError("out of memory allocating the undecided-voxel mask");
  const int nUndecided = PreComputeUndecidedPixels(&undecided);
  PrintSuccess("\t pre-computation, ", nUndecided, " pixels need decision making");
  PrintSuccess("\t compute ranks for atlas and structure");
  std::vector<float> atlasWeights(m_nAtlas, 1.0f);
  std::vector<float> weightBlock(bSubstructureRanking ? static_cast<size_t>(nLabels) * m_nAtlas : 0, 1.0f);
  std::vector<float*> labelAtlasWeights(bSubstructureRanking ? nLabels : 0);
  for (size_t k = 0; k < labelAtlasWeights.size(); ++k)
    labelAtlasWeights[k] = weightBlock.data() + k * m_nAtlas;
  ComputeAtlasRanks(m_nAtlas, m_pAtlasImages, m_pAtlasLabels, m_pTargetImage, atlasWeights.data(),
                    bSubstructureRanking, nLabels, m_pLabels,
                    bSubstructureRanking ? labelAtlasWeights.data() : nullptr);

  std::vector<const short*> mapData(nLabels);
  std::vector<float> labelWeight(nLabels, 1.0f);
  for (int a = 0; a < m_nAtlas; ++a) {
    PrintSuccess("\t \t compute votes from ", a, "th atlas");
    if (a > 0 && atlasWeights[a] < 0.0f) continue;
    for (int k = 0; k < nLabels; ++k) {
      const bool silenced = a > 0 && bSubstructureRanking && labelAtlasWeights[k][a] < 0.0f;
      BuildLabelProbabilityMap(&m_pAtlasLabels[a], labelList[k], silenced ? 0 : 1000, sigma,
                               &maps[k]);
    }
    kivImageHistogramT<short> histogram;
    const kivImageDataT<short>* images[2] = {m_pTargetImage, &m_pAtlasImages[a]};
    histogram.SetImages(2, images);
    histogram.EvaluatePDF();  // an all-zero table stays unscaled
    histogram.ComputeMarginal();
    for (int k = 0; k < nLabels; ++k) {
      mapData[k] = maps[k].GetImageData();
      labelWeight[k] = bSubstructureRanking ? labelAtlasWeights[k][a] : 1.0f;
    }
    AccumulateAtlasVotes(&histogram, m_pTargetImage, &m_pAtlasImages[a], &m_storePosteriors, nLabels,
                         mapData.data(), atlasWeights[a], bSubstructureRanking ? labelWeight.data() : nullptr);
  }
  {
    // Same normalisation and decision; this evaluation reports its own line.
    kivVerbosityGuard quiet(0);
    ComputePosteriorAndDecision(labelList);
  }
  PrintSuccess("\t compute posterior and decision making");
  return true;
}

bool kivMapsLabelFusion::SetTargetImage(const kivImageDataT<short>* target) {
  m_pTargetImage = target;
  return true;
}

bool kivMapsLabelFusion::SetAtlasImages(int n, kivImageDataT<short>* images) {
  m_nAtlas = n;
  m_pAtlasImages = images;
  return true;
}

bool kivMapsLabelFusion::SetAtlasLabels(int n, kivImageDataT<short>* labels) {
  m_nAtlas = n;
  m_pAtlasLabels = labels;
  return true;
}

bool kivMapsLabelFusion::SetDilateRadius(bool bGlobal, float mm) {
  (bGlobal ? m_fDilateGlobal : m_fDilateLocal) = mm;
  return true;
}

bool kivMapsLabelFusion::SetSigmaLabelProb(float sigma) {
  m_fSigmaLabelProb = sigma;
  return true;
}

bool kivMapsLabelFusion::SetRankSelectMode(bool bGlobal, int mode) {
  (bGlobal ? m_iRankSelectGlobal : m_iRankSelectLocal) = mode;
  return true;
}

bool kivMapsLabelFusion::SetRankWeightScale(bool bGlobal, float scale) {
  (bGlobal ? m_fRankScaleGlobal : m_fRankScaleLocal) = scale;
  return true;
}

int kivMapsLabelFusion::GetNumberOfLabels() { return m_nLabels; }

bool kivMapsLabelFusion::GetResultLabelImage(kivImageDataT<short>* out) {
  if (out == nullptr || m_imgResultLabel.IsEmpty()) return false;
  return out->CopyFrom(&m_imgResultLabel);
}

namespace {

// Posterior of label index l on the result's grid: the stored value at undecided voxels, 1 for the
// result's label and 0 for the others at the settled ones.
template <typename T>
bool ExpandPosterior(const kivPosteriorStore& store, const kivImageDataT<short>& result, int l,
                     short label, kivImageDataT<T>* out) {
  if (!out->NewImage(result.GetInfo()) || out->IsEmpty())
    return PrintError("cannot allocate the posterior image of label ", label);
  const int nVoxels = result.GetNumberOfPixels();
  const short* pResult = result.GetImageData();
  const double* row = store.Row(l);
  T* pOut = out->GetImageData();
  // Raw buffers on purpose; every worker writes its own voxels.
  ParallelFor(nVoxels, 1 << 16, [&](int begin, int end, int) {
    int u = store.FirstSlotFrom(begin);
    for (int i = begin; i < end; ++i) {
      if (u < store.GetNumberOfSlots() && store.Voxel(u) == i)
        pOut[i] = static_cast<T>(row[u++]);
      else
        pOut[i] = pResult[i] == label ? T(1) : T(0);
    }
  });
  return true;
}

}  // namespace

bool kivMapsLabelFusion::GetPosteriorImages(short* labels, kivImageDataT<double>* posteriors) {
  if (m_imgResultLabel.IsEmpty() || m_nLabels < 1 || m_storePosteriors.IsEmpty() ||
      m_pLabels == nullptr)
    return false;
  for (int i = 0; i < m_nLabels; ++i) {
    if (labels != nullptr) labels[i] = m_pLabels[i];
    if (posteriors != nullptr) ExpandPosterior(m_storePosteriors, m_imgResultLabel, i, m_pLabels[i], &posteriors[i]);
  }
  return true;
}

bool kivMapsLabelFusion::GetPosteriorImage(int l, kivImageDataT<float>* out) const {
  if (out == nullptr || m_imgResultLabel.IsEmpty() || m_nLabels < 1 || m_storePosteriors.IsEmpty() ||
      m_pLabels == nullptr || l < 0 || l >= m_nLabels)
    return false;
  return ExpandPosterior(m_storePosteriors, m_imgResultLabel, l, m_pLabels[l], out);
}

bool kivMapsLabelFusion::SetSamplingSpacing(float x, float y, float z, float t) {
  const float values[4] = {x, y, z, t};
  // Written as !(v > 0) so that NaN also falls back to 1 mm.
  for (int i = 0; i < 4; ++i) m_fSamplingSpacing[i] = !(values[i] > 0.0f) ? 1.0f : values[i];
  return true;
}

bool kivMapsLabelFusion::SetSubstructureRanking(bool b) {
  m_bSubstructureRanking = b;
  return true;
}

bool kivMapsLabelFusion::NormaliseAtlasIntensities() {
  std::vector<short> labelList;
  short maxLabel = 0;
  short minLabel = 0;
  int* labelToIndex = nullptr;
  float* atlasWeights = nullptr;
  float** labelAtlasWeights = nullptr;
  // The initialisation resamples, takes the majority vote and its label list, and checks inputs.
  const bool ready = Evaluate_InitImagesLabelsRankVariables(labelList, maxLabel, minLabel,
                                                            labelToIndex, atlasWeights,
                                                            labelAtlasWeights);
  ReleaseRankVariables(labelToIndex, atlasWeights, labelAtlasWeights);
  if (!ready) return false;
  return ShiftAtlasIntensitiesToTarget(m_pTargetImage, &m_imgResultLabel, m_nAtlas,
                                       m_pAtlasImages, m_pAtlasLabels, m_nLabels, m_pLabels,
                                       "\t compute expected image intensity for atlas ");
}

bool kivMapsLabelFusion::CheckInputs() const {
  bool ok = m_nAtlas >= 2 && m_pTargetImage != nullptr && m_pAtlasImages != nullptr &&
            m_pAtlasLabels != nullptr && !m_pTargetImage->IsEmpty();
  // An empty atlas would be read as voxels by the resampling and the vote.
  for (int a = 0; ok && a < m_nAtlas; ++a)
    ok = !m_pAtlasImages[a].IsEmpty() && !m_pAtlasLabels[a].IsEmpty();
  if (ok) return true;
  return PrintError("num of atlases (", m_nAtlas,
                    ") should be more than 1 and images should be correctly set");
}

bool kivMapsLabelFusion::ResampleAtlasesToTarget() {
  const kivImageInfo* geometry = m_pTargetImage->GetInfo();
  for (int a = 0; a < m_nAtlas; ++a) {
    if (!m_pAtlasImages[a].IsSameGrid(m_pTargetImage)) {
      kivImageModelingLinearT<short, float> linear;
      linear.SetImage(&m_pAtlasImages[a]);
      linear.ResampleIntoGeometry(geometry);
    }
    if (!m_pAtlasLabels[a].IsSameGrid(m_pTargetImage)) {
      kivImageModelingBaseT<short, float> nearest;
      nearest.SetImage(&m_pAtlasLabels[a]);
      nearest.ResampleIntoGeometry(geometry);
    }
  }
  return true;
}

void kivMapsLabelFusion::ReleaseRankVariables(int*& labelToIndex, float*& atlasWeights,
                                              float**& labelAtlasWeights) {
  delete[] labelToIndex;
  labelToIndex = nullptr;
  delete[] atlasWeights;
  atlasWeights = nullptr;
  if (labelAtlasWeights != nullptr) delete[] labelAtlasWeights[0];
  delete[] labelAtlasWeights;
  labelAtlasWeights = nullptr;
}

bool kivMapsLabelFusion::Evaluate_InitImagesLabelsRankVariables(
    std::vector<short>& labelList, short& maxLabel, short& minLabel, int*& labelToIndex,
    float*& atlasWeights, float**& labelAtlasWeights) {
  m_vBandBoxes.clear();
  if (!CheckInputs()) return false;
  ResampleAtlasesToTarget();

  const kivImageInfo* geometry = m_pTargetImage->GetInfo();
  const bool voted = m_bAgreedVote && m_imgResultLabel.IsSameGrid(m_pTargetImage);
  m_bAgreedVote = false;
  if (!voted) {
    if (!m_imgResultLabel.NewImage(geometry)) return PrintError("out of memory allocating the fused label image");
    ComputeMajorityVoteLabel(&m_imgResultLabel, m_nAtlas, m_pAtlasLabels);
  }

  ReleaseResults();
  // Every label of any atlas, not only those the vote picks: a label that loses the vote
  // everywhere can still win the weighted decision, and it gets its posterior.
  if (m_vAtlasLabelValues.empty()) {
    m_nLabels = GetLabelUnion(m_nAtlas, m_pAtlasLabels, labelList);
  } else {
    labelList = m_vAtlasLabelValues;
    m_nLabels = static_cast<int>(labelList.size());
  }
  if (m_nLabels < 1) return PrintError("num of labels ", m_nLabels);

  m_pLabels = new (std::nothrow) short[m_nLabels];
  if (m_pLabels == nullptr) {
    ReleaseResults();
    return PrintError("out of memory allocating ", m_nLabels, " posterior images");
  }
  for (int l = 0; l < m_nLabels; ++l) m_pLabels[l] = labelList[l];
  minLabel = labelList.front();
  maxLabel = labelList.back();

  ReleaseRankVariables(labelToIndex, atlasWeights, labelAtlasWeights);
  const int tableSize = maxLabel - minLabel + 1;
  labelToIndex = new int[tableSize];
  for (int i = 0; i < tableSize; ++i) labelToIndex[i] = -1;
  for (int l = 0; l < m_nLabels; ++l) labelToIndex[labelList[l] - minLabel] = l;

  atlasWeights = new float[m_nAtlas];
  for (int a = 0; a < m_nAtlas; ++a) atlasWeights[a] = 1.0f;
  // One block with row pointers, so that releasing needs no label count.
  labelAtlasWeights = new float*[m_nLabels];
  labelAtlasWeights[0] = new float[static_cast<size_t>(m_nLabels) * m_nAtlas];
  for (int l = 0; l < m_nLabels; ++l) {
    labelAtlasWeights[l] = labelAtlasWeights[0] + static_cast<size_t>(l) * m_nAtlas;
    for (int a = 0; a < m_nAtlas; ++a) labelAtlasWeights[l][a] = 1.0f;
  }
  return true;
}

namespace {

// Draw numbers of the tie-breaking hash: the decision flips one coin per later label index (1 up),
// the majority vote draws once per voxel.
constexpr std::uint32_t kMajorityDraw = 0;

// Voxels per chunk of the whole-volume passes: large enough that a chunk outweighs handing it out.
constexpr int kVoxelGrain = 1 << 15;

// The vote at a voxel the n atlases dispute (atlases 0 to a - 1 agree, atlas a differs): the
// distinct labels in the order met, with int counts, so that any number of atlases is counted
// exactly. Ties are listed atlas 0's label first, then the other labels the most recently met
// first. The tables (n entries each) are the caller's, reused at every voxel.
class kivDisputedVote {
 public:
  explicit kivDisputedVote(int n) : m_value(n), m_count(n), m_tied(n) {}
  short Vote(const short* const* atlas, int n, int i, int a, std::uint64_t seed, std::int64_t wholeIndex) {
    const short first = atlas[0][i];
    int nDistinct = 1;
    m_value[0] = first;
    m_count[0] = a;
    for (; a < n; ++a) {
      const short v = atlas[a][i];
      int k = 0;
      while (k < nDistinct && m_value[k] != v) ++k;
      if (k == nDistinct) {
        m_value[nDistinct] = v;
        m_count[nDistinct++] = 0;
      }
      ++m_count[k];
    }
    int best = 0;
    for (int k = 0; k < nDistinct; ++k) best = m_count[k] > best ? m_count[k] : best;
    int nTied = 0;
    if (m_count[0] == best) m_tied[nTied++] = m_value[0];
    for (int k = nDistinct - 1; k >= 1; --k) {
      if (m_count[k] == best) m_tied[nTied++] = m_value[k];
    }
    // Deliberate: a random pick among the tied labels, drawn from (seed, voxel).
    return nTied == 1 ? m_tied[0] : m_tied[TieHash(seed, wholeIndex, kMajorityDraw) % nTied];
  }

 private:
  std::vector<short> m_value;
  std::vector<int> m_count;
  std::vector<short> m_tied;
};

}  // namespace

bool kivMapsLabelFusion::ComputeMajorityVoteLabel(kivImageDataT<short>* result, int n,
                                                  const kivImageDataT<short>* labels) {
  if (result == nullptr || result->IsEmpty() || n < 2 || labels == nullptr) return false;
  for (int a = 0; a < n; ++a) {
    if (labels[a].IsEmpty() || !labels[a].IsSameGrid(result)) return false;
  }
  const int nVoxels = result->GetNumberOfPixels();
  std::vector<const short*> atlas(n);
  for (int a = 0; a < n; ++a) atlas[a] = labels[a].GetImageData();
  short* pOut = result->GetImageData();
  const std::uint64_t seed = m_iTieSeed;

  ParallelFor(nVoxels, kVoxelGrain, [&](int begin, int end, int) {
    kivDisputedVote vote(n);
    for (int i = begin; i < end; ++i) {
      if (i + kAgreementRun <= end && AtlasesAgreeOnRun(atlas.data(), n, i)) {
        std::copy(atlas[0] + i, atlas[0] + i + kAgreementRun, pOut + i);
        i += kAgreementRun - 1;
        continue;
      }
      const short first = atlas[0][i];
      int a = 1;
      while (a < n && atlas[a][i] == first) ++a;
      pOut[i] = a == n ? first : vote.Vote(atlas.data(), n, i, a, seed, WholeVoxelIndex(i));
    }
  });
  return true;
}

int kivMapsLabelFusion::PrepareAtlasAgreement(short factor) {
  m_bAgreedVote = false;
  m_vAgreedBits.clear();
  m_imgAgreedUndecided.ReleaseImageData();
  if (m_pDecisionMask != nullptr || m_pWholeFrame != nullptr || m_pTargetImage == nullptr || m_nAtlas < 2 ||
      m_pAtlasLabels == nullptr || m_pTargetImage->IsEmpty() || factor < 1)
    return -1;
  for (int a = 0; a < m_nAtlas; ++a)
    if (m_pAtlasLabels[a].IsEmpty() || !m_pAtlasLabels[a].IsSameGrid(m_pTargetImage)) return -1;
  const int nVoxels = m_pTargetImage->GetNumberOfPixels();
  std::vector<std::uint64_t> bits;
  // Deliberately caught at this one site: without room the evaluation works them out itself (the
  // memory check then speaks).
  try {
    bits.assign((nVoxels + 63) / 64, 0);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Not zero-filled: the pass writes every voxel, and its workers take the page faults.
  short* vote = new (std::nothrow) short[nVoxels];
  bool* disputedMask = vote != nullptr ? new (std::nothrow) bool[nVoxels] : nullptr;
  if (disputedMask == nullptr) {
    delete[] vote;
    return -1;
  }
  m_imgResultLabel.SetImage(vote, m_pTargetImage->GetInfo());
  m_imgAgreedUndecided.SetImage(disputedMask, m_pTargetImage->GetInfo());
  bool* pUndecided = m_imgAgreedUndecided.GetImageData();
  const int n = m_nAtlas;
  std::vector<short*> scaled(n);
  for (int a = 0; a < n; ++a) scaled[a] = m_pAtlasLabels[a].GetImageData();
  const std::vector<const short*> atlas(scaled.begin(), scaled.end());
  short* pOut = m_imgResultLabel.GetImageData();
  const std::uint64_t seed = m_iTieSeed;
  // Counted per fixed chunk and summed: the same whole number for any thread count. A chunk holds
  // whole words of bits (the grain is a multiple of 64), so every word has one writer. The vote's
  // pages are faulted in here: chunks of 1 MB of it keep the workers off each other's page-table
  // locks (one per 2 MB), which smaller chunks next to each other contend for. The labels are
  // multiplied block by block just before the block's vote, while they are in cache.
  constexpr int kGrain = 1 << 19;
  constexpr int kBlock = 1 << 12;
  static_assert(kGrain % 64 == 0 && kGrain % kBlock == 0, "a chunk of the agreement pass holds whole words of bits");
  std::vector<int> counts((nVoxels + kGrain - 1) / kGrain, 0);
  ParallelFor(nVoxels, kGrain, [&](int begin, int end, int) {
    kivDisputedVote voter(n);
    int disputed = 0;
    for (int block = begin; block < end; block += kBlock) {
      const int blockEnd = std::min(end, block + kBlock);
      // Raw buffers on purpose: the products fit 16 bits (the caller chose the factor so).
      if (factor != 1)
        for (int a = 0; a < n; ++a)
          for (int i = block; i < blockEnd; ++i) scaled[a][i] = static_cast<short>(scaled[a][i] * factor);
      // Raw buffers on purpose: the vote, the settled labels and the disputed voxels in one pass,
      // after a test of the whole run where the atlases mostly agree.
      for (int i = block; i < blockEnd; ++i) {
        if (i + kAgreementRun <= blockEnd && AtlasesAgreeOnRun(atlas.data(), n, i)) {
          std::copy(atlas[0] + i, atlas[0] + i + kAgreementRun, pOut + i);
          std::fill(pUndecided + i, pUndecided + i + kAgreementRun, false);
          i += kAgreementRun - 1;
          continue;
        }
        const short first = atlas[0][i];
        int a = 1;
        while (a < n && atlas[a][i] == first) ++a;
        pUndecided[i] = a < n;
        if (a == n) {
          pOut[i] = first;
          continue;
        }
        pOut[i] = voter.Vote(atlas.data(), n, i, a, seed, i);
        bits[i >> 6] |= std::uint64_t{1} << (i & 63);
        ++disputed;
      }
    }
    counts[begin / kGrain] = disputed;
  });
  int disputed = 0;
  for (int c : counts) disputed += c;
  m_vAgreedBits = std::move(bits);
  m_bAgreedVote = true;
  return disputed;
}

int kivMapsLabelFusion::PreComputeUndecidedPixels(kivImageDataT<bool>* undecided) {
  if (m_nLabels < 1 || m_nAtlas < 2 || m_pLabels == nullptr || m_pAtlasLabels == nullptr) return 0;
  // A prepared agreement brings its undecided voxels along: undecided takes them over (and may
  // come empty for that).
  bool taken = false;
  if (undecided != nullptr && HoldsAgreedUndecided() &&
      (undecided->IsEmpty() || undecided->IsSameGrid(&m_imgAgreedUndecided))) {
    kivImageInfo info;
    m_imgAgreedUndecided.GetImageInfo(&info);
    taken = undecided->TakeImageData(&m_imgAgreedUndecided, &info);
  }
  m_imgAgreedUndecided.ReleaseImageData();
  if (undecided == nullptr || undecided->IsEmpty() || !undecided->IsSameGrid(&m_imgResultLabel)) {
    PrintError("undecided mask is not on the target's grid");
    return 0;
  }
  for (int a = 0; a < m_nAtlas; ++a) {
    if (m_pAtlasLabels[a].IsEmpty() || !m_pAtlasLabels[a].IsSameGrid(&m_imgResultLabel)) {
      PrintError("atlas label image ", a, " is not on the target's grid");
      return 0;
    }
  }
  const int nVoxels = m_imgResultLabel.GetNumberOfPixels();
  bool* pUndecided = undecided->GetImageData();
  std::vector<const short*> atlas(m_nAtlas);
  for (int a = 0; a < m_nAtlas; ++a) atlas[a] = m_pAtlasLabels[a].GetImageData();
  short* pResult = m_imgResultLabel.GetImageData();
  if (m_pDecisionMask != nullptr && !m_pDecisionMask->IsSameGrid(&m_imgResultLabel)) {
    PrintError("decision mask is not on the target's grid");
    return 0;
  }
  const bool* pMask = m_pDecisionMask != nullptr ? m_pDecisionMask->GetImageData() : nullptr;
  std::vector<std::uint64_t> agreed;
  agreed.swap(m_vAgreedBits);
  if (pMask == nullptr && static_cast<int>(agreed.size()) == (nVoxels + 63) / 64) {
    // PrepareAtlasAgreement found them, and the result holds the agreed labels already; a copy of
    // its frame (CloneTo) has the bits alone.
    if (!taken)
      ParallelFor(static_cast<int>(agreed.size()), kVoxelGrain / 64, [&](int begin, int end, int) {
        for (int w = begin; w < end; ++w) {
          const int last = std::min(nVoxels, (w + 1) * 64);
          for (int i = w * 64; i < last; ++i) pUndecided[i] = ((agreed[w] >> (i & 63)) & 1u) != 0;
        }
      });
    if (m_fUndecidedMargin >= 1.f) {
      if (!WidenUndecidedVoxels(undecided) || !m_storePosteriors.Build(pUndecided, nVoxels, m_nLabels)) return 0;
    } else if (!m_storePosteriors.Build(std::move(agreed), nVoxels, m_nLabels)) {
      return 0;
    }
    return m_storePosteriors.GetNumberOfSlots();
  }
  // A settled voxel keeps the label every atlas gives it (posterior 1 there, implied by the store);
  // outside the decision mask that is background.
  ParallelFor(nVoxels, kVoxelGrain, [&](int begin, int end, int) {
    for (int i = begin; i < end; ++i) {
      if (pMask == nullptr && i + kAgreementRun <= end && AtlasesAgreeOnRun(atlas.data(), m_nAtlas, i)) {
        std::fill(pUndecided + i, pUndecided + i + kAgreementRun, false);
        std::copy(atlas[0] + i, atlas[0] + i + kAgreementRun, pResult + i);
        i += kAgreementRun - 1;
        continue;
      }
      if (pMask != nullptr && !pMask[i]) {
        pUndecided[i] = false;
        pResult[i] = 0;
        continue;
      }
      const short first = atlas[0][i];
      bool differs = false;
      for (int a = 1; a < m_nAtlas && !differs; ++a) differs = atlas[a][i] != first;
      pUndecided[i] = differs;
      if (!differs) pResult[i] = first;
    }
  });
  if (m_fUndecidedMargin >= 1.f && !WidenUndecidedVoxels(undecided)) return 0;
  if (!m_storePosteriors.Build(pUndecided, nVoxels, m_nLabels)) return 0;
  return m_storePosteriors.GetNumberOfSlots();
}

bool kivMapsLabelFusion::WidenUndecidedVoxels(kivImageDataT<bool>* undecided) const {
  kivImageInfo info;
  undecided->GetImageInfo(&info);
  kivImageDataT<short> band;
  if (!band.NewImage(&info)) return PrintError("out of memory allocating the undecided margin");
  const int nVoxels = undecided->GetNumberOfPixels();
  bool* pUndecided = undecided->GetImageData();
  short* pBand = band.GetImageData();
  const bool* pMask = m_pDecisionMask != nullptr ? m_pDecisionMask->GetImageData() : nullptr;
  // A disputed voxel outside the decision mask widens into it as it would without the mask.
  for (int i = 0; i < nVoxels; ++i) {
    bool differs = pUndecided[i];
    for (int a = 1; pMask != nullptr && !pMask[i] && a < m_nAtlas && !differs; ++a)
      differs = m_pAtlasLabels[a].GetImageData()[i] != m_pAtlasLabels[0].GetImageData()[i];
    pBand[i] = differs ? 1 : 0;
  }
  DilateLabelImage(&band, m_fUndecidedMargin, 0);
  // The margin stays inside the decision mask; its voxels keep their agreed label until decided.
  for (int i = 0; i < nVoxels; ++i)
    if (pBand[i] != 0 && (pMask == nullptr || pMask[i])) pUndecided[i] = true;
  return true;
}

bool kivMapsLabelFusion::ComputePosteriorAndDecision(const std::vector<short>& labelList) {
  if (m_nLabels < 1 || m_storePosteriors.IsEmpty() ||
      static_cast<int>(labelList.size()) != m_nLabels || m_imgResultLabel.IsEmpty() ||
      m_storePosteriors.GetNumberOfLabels() != m_nLabels)
    return PrintError("posterior images and label list do not match");
  if (m_storePosteriors.GetNumberOfVoxels() != m_imgResultLabel.GetNumberOfPixels())
    return PrintError("posterior images are not on the result's grid");
  std::vector<double*> posterior(m_nLabels);
  for (int l = 0; l < m_nLabels; ++l) posterior[l] = m_storePosteriors.Row(l);
  short* pResult = m_imgResultLabel.GetImageData();
  const std::uint64_t seed = m_iTieSeed;
  const int nLabels = m_nLabels;

  // Settled voxels already hold their label with posterior 1; only the stored slots are decided.
  ParallelFor(m_storePosteriors.GetNumberOfSlots(), 4096, [&](int begin, int end, int) {
    for (int u = begin; u < end; ++u) {
      // The sum is kept in single precision, as a float sum image would hold it.
      float sum = 0.0f;
      for (int l = 0; l < nLabels; ++l) sum += posterior[l][u];
      if (sum > 0.0f)
        for (int l = 0; l < nLabels; ++l) posterior[l][u] /= sum;
      const int voxel = m_storePosteriors.Voxel(u);
      double best = posterior[0][u];
      short label = labelList[0];
      // In label order on purpose: every later label may take an exact tie with a coin flip,
      // which favours later labels; a coin is drawn only at exact ties.
      for (int l = 1; l < nLabels; ++l) {
        const double p = posterior[l][u];
        if (p > best || (p == best && TieCoin(seed, WholeVoxelIndex(voxel), static_cast<std::uint32_t>(l)))) {
          best = p;
          label = labelList[l];
        }
      }
      pResult[voxel] = label;
    }
  });
  PrintSuccess("\t posterior and decision making done!");
  return true;
}

bool kivMapsLabelFusion::AddPosteriorsTo(std::vector<double>& sums, std::vector<short>& sumLabels) const {
  if (m_nLabels < 1 || m_storePosteriors.IsEmpty() || m_pLabels == nullptr)
    return PrintError("no posterior images to add");
  const size_t nValues = static_cast<size_t>(m_nLabels) * m_storePosteriors.GetNumberOfSlots();
  if (sumLabels.empty()) {
    sums.assign(nValues, 0.0);
    sumLabels.assign(m_pLabels, m_pLabels + m_nLabels);
  }
  // The undecided voxels depend on the atlas labels only, so every evaluation stores the same slots.
  if (sumLabels != std::vector<short>(m_pLabels, m_pLabels + m_nLabels) || sums.size() != nValues)
    return PrintError("fusions with other labels cannot be averaged");
  const double* p = m_storePosteriors.Row(0);  // the rows are contiguous, label after label
  for (size_t i = 0; i < nValues; ++i) sums[i] += p[i];
  return true;
}

bool kivMapsLabelFusion::DecideFromPosteriorSums(const std::vector<double>& sums, int nRuns) {
  const size_t nValues = static_cast<size_t>(m_nLabels) * m_storePosteriors.GetNumberOfSlots();
  if (nRuns < 1 || m_nLabels < 1 || m_storePosteriors.IsEmpty() || sums.size() != nValues)
    return PrintError("no posterior sums to decide from");
  // Settled voxels hold posterior 1 for their label in every evaluation, and so in the mean.
  double* p = m_storePosteriors.Row(0);
  for (size_t i = 0; i < nValues; ++i) p[i] = sums[i] / nRuns;
  {
    // Each evaluation announced its own decision; this one is on their mean.
    kivVerbosityGuard quiet(std::min(GetVerbosity(), 0));
    if (!ComputePosteriorAndDecision(std::vector<short>(m_pLabels, m_pLabels + m_nLabels))) return false;
  }
  PrintSuccess("\t decision on the mean posteriors of ", nRuns, " evaluations done!");
  return true;
}

namespace {

// Nearest (labels, target) or linear (intensities) resampling onto the ranking grid: same world
// position and extent, spacing in mm.
template <typename Model>
void ResampleToSamplingGrid(kivImageDataT<short>* image, const float spacing[4]) {
  if (image->GetNumberOfPixels() <= 1) return;
  int size[4] = {1, 1, 1, 1};
  image->ComputeSizeForSpacing(spacing, size);
  Model model;
  model.SetImage(image);
  model.ResampleToSizeAndSpacing(size, spacing);
}

// Gaussian rank transform: the most similar atlas gets 1, the least exp(-0.5 scale^2); equal
// similarities are kept as they are, since no atlas is better than another.
void TransformSimilaritiesToWeights(float* weights, int n, float scale) {
  float maxValue = weights[0], minValue = weights[0];
  for (int a = 1; a < n; ++a) {
    if (weights[a] > maxValue) maxValue = weights[a];
    if (weights[a] < minValue) minValue = weights[a];
  }
  if (maxValue == minValue) return;
  for (int a = 0; a < n; ++a) {
    const float t = (weights[a] - maxValue) * scale / (maxValue - minValue);
    weights[a] = static_cast<float>(std::exp(-0.5 * static_cast<double>(t) * t));
  }
}

// A 3-D grid whose matrix maps each axis onto one world axis only.
bool IsAxisAligned3D(const kivImageInfo* info, const float* matrix) {
  if (info->m_iDimension != 3 || info->m_iSize[3] != 1) return false;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c)
      if (r != c && matrix[4 * r + c] != 0.0f) return false;
  return true;
}

// out = mask resampled with the nearest voxel onto geometry, with the result of
// kivImageModelingBaseT::ResampleIntoGeometry. Between axis-aligned grids every output axis maps
// onto one source axis (the zero matrix entries add exact zeros), so the source index per axis is
// tabulated with the same float operations instead of two matrix products per voxel: the mask of
// every structure is brought back this way, which dominated the ranking. out's buffer is reused
// when its voxel count fits. Other grids go through the model.
void ResampleMaskIntoGeometry(const kivImageDataT<short>* mask, const kivImageInfo* geometry,
                              kivImageDataT<short>* out) {
  const kivImageInfo* own = mask->GetInfo();
  if (!IsAxisAligned3D(geometry, geometry->m_fImageToWorldMatrix) ||
      !IsAxisAligned3D(own, own->m_fWorldToImageMatrix)) {
    out->CopyFrom(mask);
    kivImageModelingBaseT<short, float> nearest;
    nearest.SetImage(out);
    nearest.ResampleIntoGeometry(geometry);
    return;
  }
  // Per output axis: the source voxel index, or -1 outside the source grid (with the 0.001
  // spacing tolerance of InsideImageWithTolerance).
  std::vector<int> source[3];
  for (int axis = 0; axis < 3; ++axis) {
    source[axis].resize(geometry->m_iSize[axis]);
    const float tolerance = 0.001f * own->m_fSpacing[axis];
    for (int i = 0; i < geometry->m_iSize[axis]; ++i) {
      float p[4] = {0.0f, 0.0f, 0.0f, 0.0f};
      p[axis] = static_cast<float>(i);
      geometry->ImageToWorld(p);
      own->WorldToImage(p);
      const float v = p[axis];
      const bool inside = v >= -tolerance && v - tolerance <= own->m_iSize[axis] - 1;
      source[axis][i] = inside ? Round(v) : -1;
    }
  }
  const short background = std::min<short>(0, mask->GetMinGreyscale());
  const int sx = own->m_iSize[0], sxy = own->m_iSize[0] * own->m_iSize[1];
  const int nx = geometry->m_iSize[0], ny = geometry->m_iSize[1], nz = geometry->m_iSize[2];
  out->NewImage(geometry);
  const short* pIn = mask->GetImageData();
  short* pOut = out->GetImageData();
  // Raw buffers on purpose: one table look-up per voxel instead of virtual accessors; every row is
  // written by one worker.
  ParallelFor(ny * nz, std::max(1, (1 << 15) / std::max(nx, 1)), [&](int firstRow, int endRow, int) {
    for (int r = firstRow; r < endRow; ++r) {
      short* rowOut = pOut + static_cast<size_t>(r) * nx;
      const int sz = source[2][r / ny], sy = source[1][r % ny];
      if (sz < 0 || sy < 0) {
        std::fill(rowOut, rowOut + nx, background);
        continue;
      }
      const short* row = pIn + sz * sxy + sy * sx;
      for (int x = 0; x < nx; ++x) {
        const int s = source[0][x];
        rowOut[x] = s >= 0 ? row[s] : background;
      }
    }
  });
}

// Inclusive voxel box of one label on a 3-D grid; empty while lo > hi.
struct LabelBox {
  int lo[3] = {INT_MAX, INT_MAX, INT_MAX};
  int hi[3] = {-1, -1, -1};
  void Add(const LabelBox& o) {
    for (int d = 0; d < 3; ++d) lo[d] = std::min(lo[d], o.lo[d]), hi[d] = std::max(hi[d], o.hi[d]);
  }
};

// The boundary voxels' boxes of slice z (off the outer layer) of a grid of sizes n added to own (one
// box per label), labels found through index (label - lowest).
void AddSliceBoundaryBoxes(const short* p, const int n[3], int z, const std::vector<int>& index, int lowest,
                           LabelBox* own) {
  const int sy = n[0], sz = n[0] * n[1];
  // Raw buffer on purpose: interior voxels only, so every neighbour lies inside.
  for (int y = 1; y < n[1] - 1; ++y) {
    const int row = z * sz + y * sy;
    for (int x = 1; x < n[0] - 1;) {
      const int runEnd = std::min(x + kBoundaryRun, n[0] - 1);
      if (runEnd - x == kBoundaryRun && RunIsInterior(p + row + x, sy, sz)) {
        x = runEnd;
        continue;
      }
      for (; x < runEnd; ++x) {
        const int i = row + x;
        const short c = p[i];
        if (p[i + 1] == c && p[i - 1] == c && p[i + sy] == c && p[i - sy] == c && p[i + sz] == c && p[i - sz] == c)
          continue;
        const int v = c - lowest;
        if (v < 0 || v >= static_cast<int>(index.size()) || index[v] < 0) continue;
        LabelBox& box = own[index[v]];
        box.lo[0] = std::min(box.lo[0], x), box.hi[0] = std::max(box.hi[0], x);
        box.lo[1] = std::min(box.lo[1], y), box.hi[1] = std::max(box.hi[1], y);
        box.lo[2] = std::min(box.lo[2], z), box.hi[2] = std::max(box.hi[2], z);
      }
    }
  }
}

// The box scan's grids: single-frame 3-D images of at least 3 voxels per axis.
bool BoxableGrid(const kivImageDataT<short>* image, int n[4]) {
  image->GetImageSize(n[0], n[1], n[2], n[3]);
  return image->GetDimension() == 3 && n[3] == 1 && n[0] >= 3 && n[1] >= 3 && n[2] >= 3;
}

// Position of each label of the ascending list, by label - labels[0]; -1 for values not in it.
std::vector<int> LabelIndex(int nLabels, const short* labels) {
  std::vector<int> index(labels[nLabels - 1] - labels[0] + 1, -1);
  for (int l = 0; l < nLabels; ++l) index[labels[l] - labels[0]] = l;
  return index;
}

// Per label of the nLabels ascending labels, the box of its boundary voxels in a single-frame 3-D
// label image: voxels off the outer layer with a 6-neighbour of another label, exactly those
// MarkSingleLabelBoundary marks. One pass for all labels (slices split over the workers; boxes
// merge exactly in any order). All empty for other images.
std::vector<LabelBox> FindBoundaryBoxes(const kivImageDataT<short>* image, int nLabels, const short* labels) {
  std::vector<LabelBox> boxes(nLabels);
  int n[4];
  if (nLabels < 1 || !BoxableGrid(image, n)) return boxes;
  const std::vector<int> index = LabelIndex(nLabels, labels);
  std::vector<LabelBox> perSlice(static_cast<size_t>(n[2]) * nLabels);
  const short* p = image->GetImageData();
  // A slice is one worker's.
  ParallelFor(n[2] - 2, 1, [&](int begin, int end, int) {
    for (int z = begin + 1; z < end + 1; ++z)
      AddSliceBoundaryBoxes(p, n, z, index, labels[0], &perSlice[static_cast<size_t>(z) * nLabels]);
  });
  for (int z = 0; z < n[2]; ++z)
    for (int l = 0; l < nLabels; ++l) boxes[l].Add(perSlice[static_cast<size_t>(z) * nLabels + l]);
  return boxes;
}

// Lowest and highest value of voxels [begin, end) into range, widening what it holds.
void WidenGreyRange(const short* p, long long begin, long long end, short range[2]) {
  short lo = range[0], hi = range[1];
  // Raw buffer on purpose: one pass that vectorises.
  for (long long i = begin; i < end; ++i) lo = std::min(lo, p[i]), hi = std::max(hi, p[i]);
  range[0] = lo, range[1] = hi;
}

// Voxels of the crop ComputeBoxedRankSimilarity takes for a box and a band radius (voxels).
long long CropVoxels(const LabelBox& box, float radius) {
  const int margin = static_cast<int>(radius) + 1;
  long long n = 1;
  for (int d = 0; d < 3; ++d) n *= std::max(0, box.hi[d] - box.lo[d] + 1 + 2 * margin);
  return n;
}

float SpacingX(const kivImageDataT<short>* image) {
  float x, y, z, t;
  image->GetImageSpacing(x, y, z, t);
  return x;
}

}  // namespace

std::int64_t kivMapsLabelFusion::WholeVoxelIndex(int i) const {
  if (m_pWholeFrame == nullptr || m_pTargetImage == nullptr) return i;
  int n[4];
  m_pTargetImage->GetImageSize(n[0], n[1], n[2], n[3]);
  const kivWholeImageFrame& f = *m_pWholeFrame;
  const std::int64_t x = i % n[0], y = (i / n[0]) % n[1], z = i / (static_cast<std::int64_t>(n[0]) * n[1]);
  return ((z + f.iFirst[2]) * f.iWholeSize[1] + y + f.iFirst[1]) * f.iWholeSize[0] + x + f.iFirst[0];
}

bool kivMapsLabelFusion::RankGreyRanges(const kivImageDataT<short>* T, const kivImageDataT<short>* X, int a,
                                        bool xIsLabel, short range[4]) const {
  const kivWholeImageFrame* f = m_pWholeFrame;
  const std::vector<short>* ranges = f == nullptr ? nullptr : xIsLabel ? &f->atlasLabelRanges : &f->atlasImageRanges;
  if (ranges == nullptr || static_cast<int>(ranges->size()) < 2 * (a + 1))
    return kivMetricMIBase::ComputeGreyRanges(T, X, range);
  range[0] = f->sTargetRange[0], range[1] = f->sTargetRange[1];
  range[2] = (*ranges)[2 * a], range[3] = (*ranges)[2 * a + 1];
  return true;
}

bool kivMapsLabelFusion::IsCoarseLocalMaskSampling() const {
  return m_fSamplingSpacing[0] == 1.0f && m_fSamplingSpacing[1] == 1.0f &&
         m_fSamplingSpacing[2] == 1.0f;
}

bool kivMapsLabelFusion::BuildCoarseLabelImage(const kivImageDataT<short>* atlasLabel,
                                               kivImageDataT<short>* coarse) const {
  if (!coarse->CopyFrom(atlasLabel)) return false;
  if (coarse->GetNumberOfPixels() > 1) {
    const float spacing[4] = {2.0f, 2.0f, 2.0f, 1.0f};
    kivImageModelingBaseT<short, float> nearest;
    nearest.SetImage(coarse);
    nearest.ResampleToSpacing(spacing);
  }
  return true;
}

float kivMapsLabelFusion::ComputeLocalRankSimilarity(kivMetricMI* metric,
                                                     const kivImageDataT<short>* target,
                                                     const kivImageDataT<short>* atlasImage,
                                                     const kivImageDataT<short>* maskSource,
                                                     bool coarse, float radius, short label,
                                                     kivImageDataT<short>* work, kivImageDataT<short>* band,
                                                     const short* range) {
  // Band of radius voxels (of maskSource's grid) around the boundary of one structure.
  kivImageDataT<short> localBand;
  kivImageDataT<short>& mask = band != nullptr ? *band : localBand;
  mask.NewImage(maskSource->GetInfo());
  MarkSingleLabelBoundary(maskSource, &mask, label);
  DilateLabelImage(&mask, radius, 0);
  // A full-resolution mask already lies on the target's grid; a coarse one is brought back.
  const kivImageDataT<short>* similarityMask = &mask;
  kivImageDataT<short> localWork;
  if (coarse && !(mask.IsSameGrid(target) && mask.GetInfo()->IsSameOrientation(target->GetInfo()))) {
    kivImageDataT<short>* fine = work != nullptr ? work : &localWork;
    ResampleMaskIntoGeometry(&mask, target->GetInfo(), fine);
    similarityMask = fine;
  }
  if (range != nullptr) return metric->GetMIValueInRanges(target, atlasImage, similarityMask, range);
  return metric->GetMIValueFromImages(target, atlasImage, similarityMask);
}

bool kivMapsLabelFusion::BuildBoxedBand(const kivImageDataT<short>* maskSource, const int lo[3], const int hi[3],
                                        float radius, short label, bool allLabels, kivImageDataT<short>* cropLabel,
                                        kivImageDataT<short>* cropBand, int first[3]) const {
  int n[4];
  maskSource->GetImageSize(n[0], n[1], n[2], n[3]);
  if (maskSource->GetDimension() != 3 || n[3] != 1) return false;
  // The crop holds the whole-grid band exactly (the band is 0 elsewhere).
  int size[4] = {1, 1, 1, 1};
  if (!FindBandBox(n, lo, hi, radius, first, size)) return false;
  float spacing[4];
  maskSource->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  if (!cropLabel->NewImage(3, size, spacing, maskSource->GetInfo()) ||
      !cropBand->NewImage(3, size, spacing, maskSource->GetInfo()))
    return false;
  const short* pIn = maskSource->GetImageData();
  short* pCrop = cropLabel->GetImageData();
  // Raw buffers on purpose: row copies inside the grid, bounds checked above.
  for (int z = 0; z < size[2]; ++z)
    for (int y = 0; y < size[1]; ++y) {
      const short* row = pIn + (static_cast<size_t>(first[2] + z) * n[1] + first[1] + y) * n[0] + first[0];
      std::copy(row, row + size[0], pCrop + (static_cast<size_t>(z) * size[1] + y) * size[0]);
    }
  if (allLabels)
    MarkLabelBoundary(cropLabel, cropBand, 1, 0, 0);
  else
    MarkSingleLabelBoundary(cropLabel, cropBand, label);
  DilateLabelImage(cropBand, radius, 0);
  return true;
}

bool kivMapsLabelFusion::FindGlobalBandBox(const kivImageDataT<short>* atlasLabel, int lo[3], int hi[3]) const {
  if (m_pLabels == nullptr || m_nLabels < 1) return false;
  // The ranking found it already for the atlases it ranked on their own grid.
  for (const BandBox& kept : m_vBandBoxes) {
    if (kept.pData == nullptr || kept.pData != atlasLabel->GetImageData() || kept.nVoxels != atlasLabel->GetNumberOfPixels())
      continue;
    for (int d = 0; d < 3; ++d) lo[d] = kept.iLo[d], hi[d] = kept.iHi[d];
    return kept.bFound;
  }
  const std::vector<LabelBox> boxes = FindBoundaryBoxes(atlasLabel, m_nLabels, m_pLabels);
  LabelBox all;
  for (size_t l = 0; l < boxes.size(); ++l)
    if (m_pLabels[l] != 0) all.Add(boxes[l]);
  for (int d = 0; d < 3; ++d) lo[d] = all.lo[d], hi[d] = all.hi[d];
  return !boxes.empty() && all.lo[0] <= all.hi[0];
}

bool kivMapsLabelFusion::KeptGreyRanges(int a, short range[4]) const {
  if (a < 0 || a >= static_cast<int>(m_vBandBoxes.size()) || m_pTargetImage == nullptr || m_pAtlasImages == nullptr)
    return false;
  const BandBox& kept = m_vBandBoxes[a];
  if (m_pRangedTarget == nullptr || m_pRangedTarget != m_pTargetImage->GetImageData() || kept.pImage == nullptr ||
      kept.pImage != m_pAtlasImages[a].GetImageData())
    return false;
  range[0] = m_sTargetRange[0], range[1] = m_sTargetRange[1];
  range[2] = kept.sImageRange[0], range[3] = kept.sImageRange[1];
  return true;
}

const kivBandMask* kivMapsLabelFusion::KeptGlobalBand(const kivImageDataT<short>* atlasLabel, float radius) const {
  for (const BandBox& kept : m_vBandBoxes)
    if (kept.pData != nullptr && kept.pData == atlasLabel->GetImageData() &&
        kept.nVoxels == atlasLabel->GetNumberOfPixels() && !kept.band.IsEmpty() && kept.fBandRadius == radius)
      return &kept.band;
  return nullptr;
}

long long kivMapsLabelFusion::BoxedBandVoxels(const int lo[3], const int hi[3], float radius) {
  LabelBox box;
  for (int d = 0; d < 3; ++d) box.lo[d] = lo[d], box.hi[d] = hi[d];
  return CropVoxels(box, radius);
}

bool kivMapsLabelFusion::ComputeBoxedRankSimilarity(kivMetricMI* metric, const kivImageDataT<short>* target,
                                                    const kivImageDataT<short>* atlasImage,
                                                    const kivImageDataT<short>* maskSource, const int lo[3],
                                                    const int hi[3], float radius, short label,
                                                    bool allLabels, const short range[4],
                                                    kivImageDataT<short>* cropLabel,
                                                    kivImageDataT<short>* cropBand, float* similarity) {
  int first[3];
  if (!BuildBoxedBand(maskSource, lo, hi, radius, label, allLabels, cropLabel, cropBand, first)) return false;
  *similarity = metric->GetMIValueInBox(target, atlasImage, cropBand, first, range);
  return true;
}

// What every atlas's ranking reads: the inputs of ComputeAtlasRanks and the target on the ranking
// grid, made once by the first atlas that needs it.
struct kivMapsLabelFusion::RankJob {
  const kivImageDataT<short>* atlasImages;
  const kivImageDataT<short>* atlasLabels;
  const kivImageDataT<short>* target;
  float* atlasWeights;
  float** labelAtlasWeights;  // null without the ranking per structure
  int nLabels;
  const short* labels;
  bool coarse;
  kivImageDataT<short> sampledTarget;
  std::once_flag targetSampled;
};

// One atlas on the ranking grid: its own images where they lie there already, else copies resampled
// onto it; the boxes of its boundary voxels and the grey ranges of its similarities.
struct kivMapsLabelFusion::AtlasRank {
  kivImageDataT<short> sampledLabel, sampledImage, coarseLabel;  // used only where a copy is needed
  const kivImageDataT<short>* label = nullptr;       // not owned: the atlas's or sampledLabel
  const kivImageDataT<short>* target = nullptr;      // not owned: the job's target or its sampled copy
  const kivImageDataT<short>* compared = nullptr;    // not owned: what the structures' bands compare
  const kivImageDataT<short>* maskSource = nullptr;  // not owned: where the structures' bands are built
  std::vector<LabelBox> boxes;
  LabelBox allBoundaries;
  short globalRange[4] = {0, 0, 0, 0}, range[4] = {0, 0, 0, 0};
  bool globalBoxed = false, boxed = false, structures = false;
  float globalRadius = 0.f, radius = 0.f;  // voxels of the ranking grid
  // Found beforehand by ScanRankInputs for an atlas on the target's grid: the boxes, and the grey
  // ranges of the target, the label image and (imageScanned) the intensity image.
  bool scanned = false, imageScanned = false;
  short targetRange[2] = {0, 0}, labelRange[2] = {0, 0}, imageRange[2] = {0, 0};
};

// Buffers of one worker, reused by every band it works out: a volume allocated and released per
// structure costs page faults and, with many threads, a flush of every thread's TLB.
struct kivMapsLabelFusion::RankBuffers {
  kivImageDataT<short> band, fineMask, cropLabel;
  kivBandMask boxedBand;
};

namespace {

// The task of the parallel ranking that finds an atlas intensity image's grey range.
constexpr int kImageRangeTask = -2;

// True where ResampleToSamplingGrid would leave image as it is.
bool OnSamplingGrid(const kivImageDataT<short>* image, const float spacing[4]) {
  if (image->GetNumberOfPixels() <= 1) return true;
  int size[4] = {1, 1, 1, 1};
  image->ComputeSizeForSpacing(spacing, size);
  const kivImageInfo* info = image->GetInfo();
  for (int i = 0; i < std::min(info->m_iDimension, 4); ++i) {
    if (size[i] < 1 || !(spacing[i] > 0.f)) return true;
    if (size[i] != info->m_iSize[i] || spacing[i] != info->m_fSpacing[i]) return false;
  }
  return true;
}


}  // namespace

void kivMapsLabelFusion::ScanRankInputs(const RankJob& job, int nAtlas, AtlasRank* ranks) const {
  int n[4];
  if (job.labels == nullptr || job.nLabels < 1 || !BoxableGrid(job.target, n)) return;
  for (int a = 0; a < nAtlas; ++a) {
    int m[4];
    if (!BoxableGrid(&job.atlasLabels[a], m) || !job.atlasLabels[a].IsSameGrid(job.target)) return;
  }
  // Intensities are compared per structure only.
  const bool images = job.labelAtlasWeights != nullptr && job.nLabels > 2 && m_iRankSelectLocal == 1;
  // Slabs of whole slices, every atlas's and the target's over all threads at once: the boxes of
  // each slice and the grey ranges of the slab's voxels. Boxes and ranges merge exactly in any order.
  const int nLabels = job.nLabels, sliceVoxels = n[0] * n[1];
  const int nSlabs = std::min(n[2], std::max(1, 2 * GetThreadCount()));
  const std::vector<int> index = LabelIndex(nLabels, job.labels);
  std::vector<LabelBox> perSlice(static_cast<size_t>(nAtlas) * n[2] * nLabels);
  std::vector<short> slabRanges(static_cast<size_t>(nAtlas + 1) * nSlabs * 4);
  ParallelFor((nAtlas + 1) * nSlabs, 1, [&](int begin, int end, int) {
    for (int u = begin; u < end; ++u) {
      const int a = u / nSlabs, slab = u % nSlabs;
      const int z0 = static_cast<int>(static_cast<long long>(n[2]) * slab / nSlabs);
      const int z1 = static_cast<int>(static_cast<long long>(n[2]) * (slab + 1) / nSlabs);
      short* range = &slabRanges[static_cast<size_t>(u) * 4];
      range[0] = range[2] = SHRT_MAX, range[1] = range[3] = SHRT_MIN;
      const long long from = static_cast<long long>(z0) * sliceVoxels, to = static_cast<long long>(z1) * sliceVoxels;
      if (a == nAtlas) {
        WidenGreyRange(job.target->GetImageData(), from, to, range);
        continue;
      }
      const short* label = job.atlasLabels[a].GetImageData();
      WidenGreyRange(label, from, to, range);
      if (images) WidenGreyRange(job.atlasImages[a].GetImageData(), from, to, range + 2);
      for (int z = std::max(z0, 1); z < std::min(z1, n[2] - 1); ++z)
        AddSliceBoundaryBoxes(label, n, z, index, job.labels[0],
                              &perSlice[(static_cast<size_t>(a) * n[2] + z) * nLabels]);
    }
  });
  auto merged = [&](int a, int k, short out[2]) {
    out[0] = SHRT_MAX, out[1] = SHRT_MIN;
    for (int slab = 0; slab < nSlabs; ++slab) {
      const short* part = &slabRanges[(static_cast<size_t>(a) * nSlabs + slab) * 4 + k];
      out[0] = std::min(out[0], part[0]), out[1] = std::max(out[1], part[1]);
    }
  };
  short targetRange[2];
  merged(nAtlas, 0, targetRange);
  for (int a = 0; a < nAtlas; ++a) {
    AtlasRank& r = ranks[a];
    r.boxes.assign(nLabels, LabelBox());
    for (int z = 0; z < n[2]; ++z)
      for (int l = 0; l < nLabels; ++l) r.boxes[l].Add(perSlice[(static_cast<size_t>(a) * n[2] + z) * nLabels + l]);
    r.targetRange[0] = targetRange[0], r.targetRange[1] = targetRange[1];
    merged(a, 0, r.labelRange);
    if (images) merged(a, 2, r.imageRange);
    r.scanned = true;
    r.imageScanned = images;
  }
}

bool kivMapsLabelFusion::PrepareAtlasRank(RankJob& job, int a, AtlasRank* r) {
  r->label = &job.atlasLabels[a];
  if (!OnSamplingGrid(r->label, m_fSamplingSpacing)) {
    r->sampledLabel.CopyFrom(r->label);
    ResampleToSamplingGrid<kivImageModelingBaseT<short, float>>(&r->sampledLabel, m_fSamplingSpacing);
    r->label = &r->sampledLabel;
  }
  r->target = job.target;
  if (!job.target->IsSameGrid(r->label)) {
    std::call_once(job.targetSampled, [&job, this] {
      job.sampledTarget.CopyFrom(job.target);
      ResampleToSamplingGrid<kivImageModelingBaseT<short, float>>(&job.sampledTarget, m_fSamplingSpacing);
    });
    r->target = &job.sampledTarget;
  }
  const kivImageDataT<short>* T = r->target;
  if (!r->scanned && r->label->IsSameGrid(T) && job.labels != nullptr)
    r->boxes = FindBoundaryBoxes(r->label, job.nLabels, job.labels);
  // The ranges found by the scan, which are the images' own; under a frame the whole images'.
  auto greyRanges = [&](const kivImageDataT<short>* X, bool xIsLabel, short range[4]) {
    if (m_pWholeFrame != nullptr || !r->scanned || (!xIsLabel && !r->imageScanned))
      return RankGreyRanges(T, X, a, xIsLabel, range);
    const short* own = xIsLabel ? r->labelRange : r->imageRange;
    range[0] = r->targetRange[0], range[1] = r->targetRange[1], range[2] = own[0], range[3] = own[1];
    return true;
  };
  for (size_t l = 0; l < r->boxes.size(); ++l)
    if (job.labels[l] != 0) r->allBoundaries.Add(r->boxes[l]);
  if (r->label == &job.atlasLabels[a] && !r->boxes.empty() && a < static_cast<int>(m_vBandBoxes.size())) {
    BandBox& kept = m_vBandBoxes[a];
    kept.pData = r->label->GetImageData();
    kept.nVoxels = r->label->GetNumberOfPixels();
    kept.bFound = r->allBoundaries.lo[0] <= r->allBoundaries.hi[0];
    for (int d = 0; d < 3; ++d) kept.iLo[d] = r->allBoundaries.lo[d], kept.iHi[d] = r->allBoundaries.hi[d];
  }
  r->globalRadius = m_fDilateGlobal / SpacingX(r->label);
  // Under a frame the fallback on the whole grid bins by the whole images' ranges as well.
  r->globalBoxed = (!r->boxes.empty() || m_pWholeFrame != nullptr) && greyRanges(r->label, true, r->globalRange) &&
                   !r->boxes.empty();
  r->structures = job.labelAtlasWeights != nullptr && job.nLabels > 2;
  if (!r->structures) return true;
  r->compared = r->label;
  if (m_iRankSelectLocal == 1) {
    r->compared = &job.atlasImages[a];
    if (!job.atlasImages[a].IsSameGrid(r->label)) {
      r->sampledImage.CopyFrom(&job.atlasImages[a]);
      ResampleToSamplingGrid<kivImageModelingLinearT<short, float>>(&r->sampledImage, m_fSamplingSpacing);
      r->compared = &r->sampledImage;
    }
  }
  if (!r->compared->IsSameGrid(T) || !r->label->IsSameGrid(T)) {
    r->structures = false;
    return PrintError("atlas ", a, " does not lie on the target's ranking grid");
  }
  // The coarse label image is the same for every structure: built once per atlas.
  if (job.coarse) BuildCoarseLabelImage(r->label, &r->coarseLabel);
  r->maskSource = job.coarse ? &r->coarseLabel : r->label;
  r->radius = job.coarse ? 0.5f * m_fDilateLocal / SpacingX(r->label) : m_fDilateLocal / SpacingX(r->label);
  // At full resolution the structures' bands are boxed as the global one.
  r->boxed = ((!job.coarse && !r->boxes.empty()) || m_pWholeFrame != nullptr) &&
             greyRanges(r->compared, r->compared == r->label, r->range) && !job.coarse && !r->boxes.empty();
  return true;
}

bool kivMapsLabelFusion::RankAtlasBand(const RankJob& job, int a, const AtlasRank& r, int l, RankBuffers* b,
                                       bool deferWholeGrid) {
  kivMetricMI metric;
  metric.m_iMIType = m_iRankSelectGlobal;
  const bool global = l < 0;
  const LabelBox& box = global ? r.allBoundaries : r.boxes.empty() ? LabelBox() : r.boxes[l];
  const float radius = global ? r.globalRadius : r.radius;
  // The global band of an atlas ranked on its own grid is kept for the joint histograms after the
  // ranking, which compare inside the same band.
  BandBox* kept = global && r.label == &job.atlasLabels[a] && a < static_cast<int>(m_vBandBoxes.size()) &&
                          m_vBandBoxes[a].pData == r.label->GetImageData()
                      ? &m_vBandBoxes[a]
                      : nullptr;
  kivBandMask& band = kept != nullptr ? kept->band : b->boxedBand;
  float similarity = 0.0f;
  if ((global ? r.globalBoxed : r.boxed) &&
      band.Build(global ? r.label : r.maskSource, box.lo, box.hi, radius, global ? 0 : job.labels[l], global)) {
    similarity = metric.GetMIValueInBoxBits(r.target, global ? r.label : r.compared, band.Bits(), band.RowWords(),
                                            band.First(), band.Size(), global ? r.globalRange : r.range);
    if (kept != nullptr) {
      kept->band.ReleaseScratch();
      kept->fBandRadius = radius;
    }
  } else if (deferWholeGrid) {
    return false;
  } else if (global) {
    similarity = ComputeRankSimilarity(&metric, r.target, r.label, r.label, false, 0,
                                       m_pWholeFrame != nullptr ? r.globalRange : nullptr);
  } else {
    similarity = ComputeLocalRankSimilarity(&metric, r.target, r.compared, r.maskSource, job.coarse, r.radius,
                                            job.labels[l], &b->fineMask, &b->band,
                                            m_pWholeFrame != nullptr ? r.range : nullptr);
  }
  (global ? job.atlasWeights[a] : job.labelAtlasWeights[l][a]) = similarity;
  return true;
}

bool kivMapsLabelFusion::ComputeAtlasRanks(int nAtlas, const kivImageDataT<short>* atlasImages,
                                           const kivImageDataT<short>* atlasLabels,
                                           const kivImageDataT<short>* target, float* atlasWeights,
                                           bool bSubstructure, int /*nLabels*/,
                                           const short* /*labels*/, float** labelAtlasWeights) {
  // The label list is the object's own, which every caller passes anyway.
  const int nLabels = m_nLabels;
  const short* labels = m_pLabels;
  const bool substructure = bSubstructure && labelAtlasWeights != nullptr;
  if (m_bNoMultiLevelRanking) {
    PrintSuccess("\t\t turn off multi-level ranking");
    for (int a = 0; atlasWeights != nullptr && a < nAtlas; ++a) atlasWeights[a] = 1.0f;
    for (int l = 0; labelAtlasWeights != nullptr && l < nLabels; ++l)
      for (int a = 0; a < nAtlas; ++a) labelAtlasWeights[l][a] = 1.0f;
    return true;
  }
  if (nAtlas < 1 || atlasWeights == nullptr || atlasImages == nullptr || atlasLabels == nullptr ||
      target == nullptr)
    return PrintError("atlas ranking needs the target, the atlases and the weight array");
  if (substructure && nLabels > 2 && labels == nullptr)
    return PrintError("atlas ranking per structure needs the label list");

  PrintProgress("success: \t\t computing ranking for atlas ");
  m_vBandBoxes.assign(labels != nullptr ? nAtlas : 0, BandBox());
  m_pRangedTarget = nullptr;
  RankJob job;
  job.atlasImages = atlasImages;
  job.atlasLabels = atlasLabels;
  job.target = target;
  job.atlasWeights = atlasWeights;
  job.labelAtlasWeights = substructure ? labelAtlasWeights : nullptr;
  job.nLabels = nLabels;
  job.labels = labels;
  job.coarse = IsCoarseLocalMaskSampling();
  for (int l = 0; substructure && l < nLabels; ++l)
    for (int a = 0; a < nAtlas; ++a) labelAtlasWeights[l][a] = 1.0f;
  if (!RankAtlasesInParallel(job, nAtlas)) {
    RankBuffers buffers;
    for (int a = 0; a < nAtlas; ++a) {
      PrintProgress(a, " ");
      AtlasRank r;
      PrepareAtlasRank(job, a, &r);
      RankAtlasBand(job, a, r, -1, &buffers, false);
      for (int l = 0; r.structures && l < nLabels; ++l) RankAtlasBand(job, a, r, l, &buffers, false);
    }
  }

  TransformSimilaritiesToWeights(atlasWeights, nAtlas, m_fRankScaleGlobal);
  if (substructure && nLabels > 2) {
    for (int l = 0; l < nLabels; ++l)
      TransformSimilaritiesToWeights(labelAtlasWeights[l], nAtlas, m_fRankScaleLocal);
  }
  PrintProgress("\n");
  return true;
}

bool kivMapsLabelFusion::RankAtlasesInParallel(RankJob& job, int nAtlas) {
  // Each band is worked out by one worker on one thread; that needs no volume of its own only where
  // every atlas already lies on the ranking grid and the bands are built at full resolution.
  if (ParallelWorkerCount(nAtlas, 1) < 2 || job.coarse) return false;
  for (int a = 0; a < nAtlas; ++a) {
    const kivImageDataT<short>* label = &job.atlasLabels[a];
    if (!OnSamplingGrid(label, m_fSamplingSpacing) || !job.target->IsSameGrid(label) ||
        (m_iRankSelectLocal == 1 && !job.atlasImages[a].IsSameGrid(label)))
      return false;
  }
  std::unique_ptr<AtlasRank[]> ranks(new AtlasRank[nAtlas]);
  ScanRankInputs(job, nAtlas, ranks.get());
  const bool keepRanges = ranks[0].scanned && job.target == m_pTargetImage &&
                          job.atlasImages == m_pAtlasImages && static_cast<int>(m_vBandBoxes.size()) == nAtlas;
  if (keepRanges) {
    m_pRangedTarget = job.target->GetImageData();
    m_sTargetRange[0] = ranks[0].targetRange[0], m_sTargetRange[1] = ranks[0].targetRange[1];
  }
  ParallelFor(nAtlas, 1, [&](int begin, int end, int) {
    for (int a = begin; a < end; ++a) PrepareAtlasRank(job, a, &ranks[a]);
  });
  // Every band of every atlas is a task of its own, the largest boxes first, so that no atlas with
  // many or large bands sets the time while threads wait. A band whose box cannot be taken is worked
  // out afterwards on the whole grid with all threads, as the serial ranking does.
  struct Task {
    int atlas, band;
    long long voxels;
    int order;  // as listed: the order among tasks of equal size
  };
  std::vector<Task> tasks;
  std::vector<int> left(nAtlas, 0);
  for (int a = 0; a < nAtlas; ++a) {
    const AtlasRank& r = ranks[a];
    for (int l = -1; l < (r.structures ? job.nLabels : 0); ++l) {
      const bool global = l < 0;
      const LabelBox& box = global ? r.allBoundaries : r.boxes.empty() ? LabelBox() : r.boxes[l];
      tasks.push_back({a, l, CropVoxels(box, global ? r.globalRadius : r.radius), static_cast<int>(tasks.size())});
      ++left[a];
    }
    // The joint histograms after the ranking bin by the atlas's grey range: found here by threads
    // the bands leave idle, or kept from the scan.
    if (keepRanges && r.imageScanned) {
      m_vBandBoxes[a].pImage = job.atlasImages[a].GetImageData();
      m_vBandBoxes[a].sImageRange[0] = r.imageRange[0], m_vBandBoxes[a].sImageRange[1] = r.imageRange[1];
    } else if (keepRanges) {
      tasks.push_back({a, kImageRangeTask, 0, static_cast<int>(tasks.size())});
    }
  }
  // Not std::stable_sort, whose temporary buffer trips the address sanitizer of this toolchain.
  std::sort(tasks.begin(), tasks.end(),
            [](const Task& x, const Task& y) { return x.voxels != y.voxels ? x.voxels > y.voxels : x.order < y.order; });
  const int nWorkers = ParallelWorkerCount(static_cast<int>(tasks.size()), 1);
  std::unique_ptr<RankBuffers[]> buffers(new RankBuffers[nWorkers]);
  std::vector<char> deferred(tasks.size(), 0);
  std::mutex progress;
  int nextToReport = 0;
  ParallelFor(static_cast<int>(tasks.size()), 1, [&](int begin, int end, int worker) {
    for (int t = begin; t < end; ++t) {
      const Task& task = tasks[t];
      if (task.band == kImageRangeTask) {
        BandBox& kept = m_vBandBoxes[task.atlas];
        kept.sImageRange[0] = SHRT_MAX, kept.sImageRange[1] = SHRT_MIN;
        WidenGreyRange(job.atlasImages[task.atlas].GetImageData(), 0, job.atlasImages[task.atlas].GetNumberOfPixels(),
                       kept.sImageRange);
        kept.pImage = job.atlasImages[task.atlas].GetImageData();
        continue;
      }
      deferred[t] = !RankAtlasBand(job, task.atlas, ranks[task.atlas], task.band, &buffers[worker], true);
      // The atlas numbers come out in order, as the serial ranking prints them.
      std::lock_guard<std::mutex> lock(progress);
      --left[task.atlas];
      for (; nextToReport < nAtlas && left[nextToReport] == 0; ++nextToReport) PrintProgress(nextToReport, " ");
    }
  });
  for (size_t t = 0; t < tasks.size(); ++t)
    if (deferred[t] && tasks[t].band != kImageRangeTask)
      RankAtlasBand(job, tasks[t].atlas, ranks[tasks[t].atlas], tasks[t].band, &buffers[0], false);
  return true;
}

float kivMapsLabelFusion::ComputeRankSimilarity(kivMetricMI* metric,
                                                const kivImageDataT<short>* target,
                                                const kivImageDataT<short>* atlasImage,
                                                const kivImageDataT<short>* atlasLabel, bool bLocal,
                                                short label, const short* range) {
  if (metric == nullptr || target == nullptr || atlasImage == nullptr || atlasLabel == nullptr ||
      target->IsEmpty() || atlasImage->IsEmpty() || atlasLabel->IsEmpty())
    return 0.0f;
  // The metric pairs voxels by linear index, so all three must share one grid.
  if (!atlasImage->IsSameGrid(target) || !atlasLabel->IsSameGrid(target)) {
    PrintError("ranking images are not on one grid");
    return 0.0f;
  }
  const float spacingX = SpacingX(atlasLabel);
  if (!bLocal) {
    kivImageDataT<short> mask;
    mask.NewImage(atlasLabel->GetInfo());
    MarkLabelBoundary(atlasLabel, &mask, 1, 0, 0);
    DilateLabelImage(&mask, m_fDilateGlobal / spacingX, 0);
    if (range != nullptr) return metric->GetMIValueInRanges(target, atlasImage, &mask, range);
    return metric->GetMIValueFromImages(target, atlasImage, &mask);
  }
  if (IsCoarseLocalMaskSampling()) {
    // Masks per structure are built at 2 mm and brought back: about eight times cheaper.
    kivImageDataT<short> coarseLabel;
    BuildCoarseLabelImage(atlasLabel, &coarseLabel);
    return ComputeLocalRankSimilarity(metric, target, atlasImage, &coarseLabel, true,
                                      0.5f * m_fDilateLocal / spacingX, label, nullptr, nullptr, range);
  }
  return ComputeLocalRankSimilarity(metric, target, atlasImage, atlasLabel, false,
                                    m_fDilateLocal / spacingX, label, nullptr, nullptr, range);
}
