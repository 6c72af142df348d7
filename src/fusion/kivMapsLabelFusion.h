#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "fusion/kivBandMask.h"
#include "fusion/kivPosteriorStore.h"
#include "image/kivImageDataT.h"

class kivMetricMI;

// Where the images of an evaluation were cut from when it runs on crops of larger volumes: the
// whole grid's sizes and the crop's first voxel (x, y, z), so that exact ties are broken by the
// whole grid's voxel index, and the grey ranges (min, max) of the whole target and of every whole
// atlas intensity and label image, by which the ranking similarities and the joint histograms bin.
// The crops must be the images' only change since: the whole run's results are then reproduced
// wherever the crop holds every neighbourhood the method reaches.
struct kivWholeImageFrame {
  int iWholeSize[3] = {0, 0, 0};
  int iFirst[3] = {0, 0, 0};
  short sTargetRange[2] = {0, 0};
  std::vector<short> atlasImageRanges;  // 2 per atlas
  std::vector<short> atlasLabelRanges;  // 2 per atlas
};

// Base of every fusion method: points to the target and the atlas images (not owned), holds the
// ranking settings, and owns the results (fused label image, label list, the posteriors of every
// label at the undecided voxels).
// The patch-search classes derive from it and reuse the consensus frame and the atlas ranking below.
class kivMapsLabelFusion {
 public:
  kivMapsLabelFusion();
  kivMapsLabelFusion(const kivMapsLabelFusion&) = delete;
  kivMapsLabelFusion& operator=(const kivMapsLabelFusion&) = delete;

  virtual ~kivMapsLabelFusion();
  // Allocates a kivMapsLabelFusion into *pp when it is null, then copies settings, image pointers,
  // flags and results into *pp; derived classes override it to allocate their own class first.
  virtual kivMapsLabelFusion* CloneTo(kivMapsLabelFusion** pp);
  virtual bool Evaluate();
  virtual bool EvaluateGlobalRankOnly();
  // Whole-image fusion without patches (derived classes overriding Evaluate() should add
  // `using kivMapsLabelFusion::Evaluate;` to keep this overload visible).
  virtual bool Evaluate(bool bSubstructureRanking);
  virtual bool SetTargetImage(const kivImageDataT<short>* target);
  virtual bool SetAtlasImages(int n, kivImageDataT<short>* images);
  virtual bool SetAtlasLabels(int n, kivImageDataT<short>* labels);
  virtual bool SetDilateRadius(bool bGlobal, float mm);
  virtual bool SetSigmaLabelProb(float sigma);
  virtual bool SetRankSelectMode(bool bGlobal, int mode);
  virtual bool SetRankWeightScale(bool bGlobal, float scale);
  virtual int GetNumberOfLabels();
  // False, out untouched, before a successful evaluation.
  virtual bool GetResultLabelImage(kivImageDataT<short>* out);
  // Both arrays are the caller's, sized GetNumberOfLabels(); either may be null. False, arrays
  // untouched, before an evaluation or when it found a single label.
  virtual bool GetPosteriorImages(short* labels, kivImageDataT<double>* posteriors);
  // The posterior of label index l alone, on the target's grid in single precision: for writing
  // the posteriors one at a time. False, out untouched, as GetPosteriorImages.
  bool GetPosteriorImage(int l, kivImageDataT<float>* out) const;
  // Ties (majority vote and decision) become a function of (seed, voxel); without a call they are
  // broken by a seed drawn at construction, so they differ between runs.
  void SetTieBreakSeed(std::uint64_t seed) { m_iTieSeed = seed; }
  // Only voxels where mask is set are decided; elsewhere the label is 0 (posterior of label 0
  // is 1). Null (the default): every voxel. The mask lies on the target's grid.
  void SetDecisionMask(const kivImageDataT<bool>* mask) { m_pDecisionMask = mask; }
  // Opt-in: the voxels within radius (voxels, a ball) of one the atlases disagree on are decided
  // by the method too, instead of taking the label all atlases give them. Below 1 (the default 0):
  // every voxel the atlases agree on is settled.
  void SetUndecidedMargin(float radius) { m_fUndecidedMargin = radius; }
  std::uint64_t GetTieBreakSeed() const { return m_iTieSeed; }
  // The images are crops of larger volumes (see kivWholeImageFrame); null (the default): they are
  // whole. Used by the patch-search methods (1, 3, 4 and 5).
  void SetWholeImageFrame(const kivWholeImageFrame* frame) { m_pWholeFrame = frame; }
  // mm; a value that is not greater than 0 becomes 1.
  virtual bool SetSamplingSpacing(float x, float y, float z, float t);
  virtual bool SetSubstructureRanking(bool b);
  virtual bool NormaliseAtlasIntensities();

  // Consensus frame shared by every evaluation, called in this order: initialise, pre-compute the
  // undecided voxels, rank, let the method vote into m_storePosteriors at undecided voxels, decide.

  // Resamples atlases onto the target grid, takes the majority vote as first result and its values
  // as the label list, releases earlier posteriors and (re)allocates the caller's work arrays. The three
  // arrays are allocated with new[] (label-atlas weights as one block of m_nLabels x m_nAtlas with
  // row pointers); pass them null or as an earlier call left them (they are released first), and
  // release them with ReleaseRankVariables.
  bool Evaluate_InitImagesLabelsRankVariables(std::vector<short>& labelList, short& maxLabel,
                                              short& minLabel, int*& labelToIndex,
                                              float*& atlasWeights, float**& labelAtlasWeights);
  static void ReleaseRankVariables(int*& labelToIndex, float*& atlasWeights,
                                   float**& labelAtlasWeights);
  // Per voxel the most frequent of the n labels; exact ties are broken by the tie-break seed.
  bool ComputeMajorityVoteLabel(kivImageDataT<short>* result, int n,
                                const kivImageDataT<short>* labels);
  // Before the first evaluation, on whole images without a decision mask: the majority vote (the
  // first result) and the voxels the atlases disagree on, found in one pass over the atlas labels
  // for the caller (the memory check counts them) and kept for the next evaluation, which takes
  // them instead of passing over the labels again. Every atlas label is multiplied by factor (at
  // least 1; the products must fit 16 bits) first, in the same pass. Returns the number of those
  // voxels; -1, labels untouched and nothing kept, where it does not apply (a decision mask, a
  // crop, atlases off the target's grid) or the memory runs out.
  int PrepareAtlasAgreement(short factor = 1);
  // Every value the atlas label images hold, ascending, where the caller knows them already; the
  // evaluations take them as the label list. Empty (the default): found in the images.
  void SetAtlasLabelValues(std::vector<short> values) { m_vAtlasLabelValues = std::move(values); }
  // undecided must already lie on the target's grid. Settles every voxel where all atlases agree
  // (result label and posterior 1) beyond the undecided margin, builds the posterior store (zeros)
  // at the others and returns their number.
  int PreComputeUndecidedPixels(kivImageDataT<bool>* undecided);
  // Adds the voxels within the undecided margin of an undecided one (inside the decision mask).
  bool WidenUndecidedVoxels(kivImageDataT<bool>* undecided) const;
  // Normalises the posteriors per undecided voxel and decides it; exact ties by coin flips of the
  // tie-break seed.
  bool ComputePosteriorAndDecision(const std::vector<short>& labelList);

  // Several evaluations decided as one: each adds its posteriors at the undecided voxels to sums
  // (label after label, sized by the first call, whose labels go to sumLabels); false with an
  // "error:" line when an evaluation found other labels than the first.
  bool AddPosteriorsTo(std::vector<double>& sums, std::vector<short>& sumLabels) const;
  // Replaces the posteriors by sums / nRuns and decides every undecided voxel again.
  bool DecideFromPosteriorSums(const std::vector<double>& sums, int nRuns);

  // Multi-level ranking: one global weight per atlas and, with bSubstructure, one per atlas and
  // label ([label index][atlas]), in (0, 1] after the Gaussian rank transform (equal similarities
  // stay raw). Uses the object's own label list (m_nLabels, m_pLabels). False only when the
  // target, the atlases or the weight array are missing.
  bool ComputeAtlasRanks(int nAtlas, const kivImageDataT<short>* atlasImages,
                         const kivImageDataT<short>* atlasLabels,
                         const kivImageDataT<short>* target, float* atlasWeights,
                         bool bSubstructure, int nLabels, const short* labels,
                         float** labelAtlasWeights);
  // Similarity of target and atlasImage inside the band around the boundaries of atlasLabel (all
  // labels when bLocal is false, else the given label). All three images must share one grid.
  // With range (as ComputeGreyRanges gives it) the similarity bins by it instead of the images' own.
  float ComputeRankSimilarity(kivMetricMI* metric, const kivImageDataT<short>* target,
                              const kivImageDataT<short>* atlasImage,
                              const kivImageDataT<short>* atlasLabel, bool bLocal, short label,
                              const short* range = nullptr);

 protected:
  int m_nAtlas;
  float m_fDilateGlobal;      // mm, band around all label boundaries for global ranking; 5
  float m_fDilateLocal;       // mm, band around one structure for substructure ranking; 5
  float m_fSigmaLabelProb;    // mm, smoothing of label maps in Evaluate(bool); 0
  float m_fRankScaleGlobal;   // scale of the Gaussian rank transform; 3
  float m_fRankScaleLocal;    // the same for substructure similarities; 3
  int m_iRankSelectLocal;     // 1: compare with the atlas intensity image, else its label image
  int m_iRankSelectGlobal;    // similarity of all ranking: 1 MI, 2 NMI, 4 CE
  float m_fSamplingSpacing[4];  // mm, grid of the ranking similarities; 1, 1, 1, 1
  const kivImageDataT<short>* m_pTargetImage;  // not owned
  kivImageDataT<short>* m_pAtlasImages;  // m_nAtlas images, not owned; resampled in place
  kivImageDataT<short>* m_pAtlasLabels;  // m_nAtlas images, not owned; resampled in place
  kivImageDataT<short> m_imgResultLabel;  // owned, on the target's grid
  kivPosteriorStore m_storePosteriors;    // owned; votes, then posteriors, at undecided voxels
  short* m_pLabels;                       // owned array of m_nLabels values, ascending
  int m_nLabels;
  bool m_bSubstructureRanking;
  std::uint64_t m_iTieSeed;
  const kivImageDataT<bool>* m_pDecisionMask = nullptr;  // not owned; null: decide everywhere
  const kivWholeImageFrame* m_pWholeFrame = nullptr;      // not owned; null: the images are whole
  // The global band's box of each atlas label image the last ranking scanned, for the joint
  // histograms after it; cleared when the label list is made again.
  struct BandBox {
    const short* pData = nullptr;  // not owned: the label image's voxels the box was found in
    int nVoxels = 0;
    bool bFound = false;
    int iLo[3] = {0, 0, 0}, iHi[3] = {0, 0, 0};
    kivBandMask band;          // the global band the ranking compared in; empty where it took the whole grid
    float fBandRadius = -1.f;  // voxels, the band's radius
    // The grey range of the atlas's intensity image pImage (not owned), when the ranking found it.
    const short* pImage = nullptr;
    short sImageRange[2] = {0, 0};
  };
  // The target's grey range the last ranking found on many threads, for pTarget's voxels (not owned).
  const short* m_pRangedTarget = nullptr;
  short m_sTargetRange[2] = {0, 0};
  std::vector<BandBox> m_vBandBoxes;
  float m_fUndecidedMargin = 0.f;  // voxels; see SetUndecidedMargin
  std::vector<short> m_vAtlasLabelValues;    // see SetAtlasLabelValues
  // PrepareAtlasAgreement's results until an evaluation takes them: m_imgResultLabel holds the
  // vote, and the disputed voxels as bits, 64 to a word (empty: none kept), and as a mask on the
  // target's grid (owned; not copied by CloneTo, whose copy expands the bits).
  bool m_bAgreedVote = false;
  std::vector<std::uint64_t> m_vAgreedBits;
  kivImageDataT<bool> m_imgAgreedUndecided;

 public:
  bool m_bNoMultiLevelRanking;  // every atlas weight is 1
  // Fraction of best-ranked atlases that vote; outside (0, 1) every atlas above the fixed
  // threshold votes.
  float m_fAtlasSelectRatio;

 protected:
  void ReleaseResults();
  bool CheckInputs() const;
  // PrepareAtlasAgreement's undecided voxels are kept for the next PreComputeUndecidedPixels,
  // which takes them over into its (possibly empty) mask.
  bool HoldsAgreedUndecided() const {
    return !m_vAgreedBits.empty() && m_pDecisionMask == nullptr && !m_imgAgreedUndecided.IsEmpty() &&
           m_imgAgreedUndecided.IsSameGrid(&m_imgResultLabel);
  }
  bool ResampleAtlasesToTarget();
  // The voxel index on the whole grid of voxel i of the target's grid: i itself without a frame.
  std::int64_t WholeVoxelIndex(int i) const;
  // Grey ranges (min and max of T, then of X) the ranking bins target and atlas image X by: those
  // of the whole images of atlas a under a frame (X its label image when xIsLabel), else of T and X.
  bool RankGreyRanges(const kivImageDataT<short>* T, const kivImageDataT<short>* X, int a, bool xIsLabel,
                      short range[4]) const;
  // Sampling of exactly 1 mm on x, y and z: per-structure masks are built on a 2 mm copy.
  bool IsCoarseLocalMaskSampling() const;
  bool BuildCoarseLabelImage(const kivImageDataT<short>* atlasLabel, kivImageDataT<short>* coarse) const;
  // Similarity inside the band of radius voxels around label in maskSource; a coarse mask is
  // brought back onto target's grid. The band is built in band and the coarse one brought back
  // into work, when given, so that one buffer of each serves every structure.
  float ComputeLocalRankSimilarity(kivMetricMI* metric, const kivImageDataT<short>* target,
                                   const kivImageDataT<short>* atlasImage,
                                   const kivImageDataT<short>* maskSource, bool coarse, float radius,
                                   short label, kivImageDataT<short>* work = nullptr,
                                   kivImageDataT<short>* band = nullptr, const short* range = nullptr);
  // ComputeLocalRankSimilarity at full resolution (maskSource on target's grid) for a label whose
  // boundary voxels lie in the box lo..hi (inclusive, voxels), or with allLabels the global band of
  // ComputeRankSimilarity (label unused; the box of every non-zero label's boundary voxels): band and
  // similarity worked out around the box alone, with the grey ranges of target and atlasImage
  // given; the crops go into the two buffers.
  // False, nothing computed, when the box plus the band's reach meets the grid's outer layer (or the
  // image is not a single 3-D frame, or the radius is negative): the caller takes the whole grid.
  // The band of ComputeBoxedRankSimilarity alone, in the two crops; first: the crops' corner on
  // maskSource's grid (voxels). False, as there, where the box plus the band's reach meets the grid's
  // outer layer.
  bool BuildBoxedBand(const kivImageDataT<short>* maskSource, const int lo[3], const int hi[3], float radius,
                      short label, bool allLabels, kivImageDataT<short>* cropLabel, kivImageDataT<short>* cropBand,
                      int first[3]) const;
  // The box of the boundary voxels of every non-zero label of the object's list in atlasLabel (the
  // global band's); false when there are none or the image is not a single 3-D frame.
  bool FindGlobalBandBox(const kivImageDataT<short>* atlasLabel, int lo[3], int hi[3]) const;
  // The grey ranges {target min, max, atlas image min, max} of atlas a the last ranking found, if
  // the images are still those it scanned.
  bool KeptGreyRanges(int a, short range[4]) const;
  // The global band the last ranking kept for atlasLabel at radius (voxels), or null.
  const kivBandMask* KeptGlobalBand(const kivImageDataT<short>* atlasLabel, float radius) const;
  // Voxels of the crops BuildBoxedBand takes for that box and radius.
  static long long BoxedBandVoxels(const int lo[3], const int hi[3], float radius);
  bool ComputeBoxedRankSimilarity(kivMetricMI* metric, const kivImageDataT<short>* target,
                                  const kivImageDataT<short>* atlasImage, const kivImageDataT<short>* maskSource,
                                  const int lo[3], const int hi[3], float radius, short label,
                                  bool allLabels, const short range[4], kivImageDataT<short>* cropLabel,
                                  kivImageDataT<short>* cropBand, float* similarity);

 private:
  struct RankJob;
  struct AtlasRank;
  struct RankBuffers;
  // Atlas a on the ranking grid, its boundary boxes and grey ranges; false after an error line when
  // it does not lie on the target's ranking grid (its structures then keep weight 1).
  bool PrepareAtlasRank(RankJob& job, int a, AtlasRank* r);
  // Where the target and every atlas label lie on one 3-D grid: the boxes and grey ranges
  // PrepareAtlasRank needs of every atlas, from one pass over each volume, all atlases side by side.
  void ScanRankInputs(const RankJob& job, int nAtlas, AtlasRank* ranks) const;
  // The similarity of band l of the atlas (-1: the global band) into its weight. With deferWholeGrid,
  // a band that cannot be boxed is left alone (false), to be worked out later on the whole grid.
  bool RankAtlasBand(const RankJob& job, int a, const AtlasRank& r, int l, RankBuffers* b, bool deferWholeGrid);
  // Ranks the atlases' bands side by side, one worker each; false, nothing done, where that would need
  // volumes of each worker's own (the serial ranking then runs).
  bool RankAtlasesInParallel(RankJob& job, int nAtlas);
};
