#include "app/kivRunLabelFusion.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "app/FusionRunSettings.h"
#include "app/kivAtlasPreparation.h"
#include "app/kivFusionOutputs.h"
#include "app/kivFusionRegion.h"
#include "app/kivFusionRequest.h"
#include "app/kivRunInputChecks.h"
#include "fusion/kivLabelImageUtils.h"
#include "fusion/kivMapsLabelFusionPatchSearch.h"
#include "fusion/kivMapsLabelFusionSvwsPatchSearch.h"
#include "image/kivImageDataT.h"
#include "io/kivAtomicFileWrite.h"
#include "io/kivImageFileIO.h"
#include "qc/kivQCProgram.h"
#include "util/kivMessage.h"
#include "util/kivCallContext.h"
#include "util/kivParallel.h"
#include "util/kivProgress.h"
#include "util/kivStringUtils.h"

namespace {

using Volumes = std::unique_ptr<kivImageDataT<short>[]>;

constexpr unsigned short kShortTypeCode = 15;

// Every file of one run, resolved once: checks, readers and writers all use these names.
struct RunFiles {
  std::string target;                      // the file the target is read from; empty: in memory
  std::vector<kivAtlasListEntry> images;   // the list lines, each with the file the reader opens
  std::vector<kivAtlasListEntry> labels;
  std::vector<std::string> inputs;         // every file the run reads: no output may be one of them
  std::string labelOutput;                 // the label file written; empty: no files
  std::string outputFormat;                // of every output: the target's where it can be written
  std::map<short, std::string> posteriorOutputs;  // the posterior files written, by label value
};

// Resolves every input name to the file its reader opens, and the label output to the file the
// writer writes (the prefix completed to the target's format, MetaImage or NRRD, else to ".nii.gz",
// where it names no image file).
RunFiles ResolveRunFiles(const kivFusionRequest& r) {
  RunFiles files;
  if (!r.target || r.target->IsEmpty()) files.target = OpenedImageFileName(r.strTarget);
  files.images = r.atlasImages;
  files.labels = r.atlasLabels;
  if (!files.target.empty()) files.inputs.push_back(files.target);
  for (const std::string& list : {r.strImageList, r.strLabelList})
    if (!list.empty()) files.inputs.push_back(list);
  const struct {
    std::vector<kivAtlasListEntry>* entries;
    const kivImageDataT<short>* volumes;
  } lists[] = {{&files.images, r.atlasImageVolumes.get()}, {&files.labels, r.atlasLabelVolumes.get()}};
  for (const auto& list : lists)
    for (std::size_t a = 0; a < list.entries->size(); ++a) {
      if (list.volumes != nullptr && !list.volumes[a].IsEmpty()) continue;
      kivAtlasListEntry& e = (*list.entries)[a];
      e.file = OpenedImageFileName(e.name);
      files.inputs.push_back(e.file);
    }
  files.outputFormat = OutputFormatOfSource(files.target);
  if (!r.strPrefix.empty()) files.labelOutput = CompletedImageFileName(r.strPrefix, files.outputFormat);
  return files;
}

// A target that cannot be read: one line, this text before the reader's reason.
const char* const kTargetFailure = "target image open failed: ";

// Opens the target and both atlas lists in one parallel pass (volumes already in memory are kept),
// the target alone when images is null; false after the error lines of the first file (in that
// order) that failed. afterImage and afterLabel are the lists' afterOpen calls.
bool OpenRunImages(const kivFusionRequest& r, const RunFiles& files, kivImageDataT<short>* target,
                   kivImageDataT<short>* images, kivImageDataT<short>* labels,
                   const std::function<void(int, kivImageDataT<short>*)>& afterImage = nullptr,
                   const std::function<void(int, kivImageDataT<short>*)>& afterLabel = nullptr) {
  const std::vector<kivAtlasListEntry> targetNames = {{r.strTarget, 0, files.target}};
  // Atlases named without a list file are read as quietly, their lines counted as a list's.
  const std::string imageList = r.strImageList.empty() ? "the atlas image list" : r.strImageList;
  const std::string labelList = r.strLabelList.empty() ? "the atlas label list" : r.strLabelList;
  std::vector<kivAtlasListFiles> lists;
  if (target != nullptr) lists.push_back({&targetNames, "", target, kivVoxelRole::Intensity, true, kTargetFailure});
  if (images != nullptr) {
    lists.push_back({&files.images, imageList, images, kivVoxelRole::Intensity, true, "", afterImage});
    lists.push_back({&files.labels, labelList, labels, kivVoxelRole::Label, true, "", afterLabel});
  }
  const int failed = OpenAtlasLists(lists);
  if (failed < 0) return true;
  const int offset = target != nullptr ? 0 : 1;
  if (failed + offset == 0) return false;
  if (failed + offset == 1) return PrintError("atlas intensity image open failed");
  return PrintError("atlas label image open failed");
}

// Prepares the atlas labels and the intensities, silently apart from warnings and errors. Without
// chooseScale the labels are multiplied by the label scale chosen before; a null target is left out.
// lists, when given, holds every atlas label's distinct values: the scale is chosen from them and
// they are scaled along (the options that change labels otherwise must not be set); with
// pendingFactor too, the labels are left for the caller to multiply by *pendingFactor.
bool PrepareAtlases(int nAtlas, kivImageDataT<short>* target, kivImageDataT<short>* images,
                    kivImageDataT<short>* labels, FusionRunSettings* s, bool chooseScale = true,
                    std::vector<std::vector<short>>* lists = nullptr, int* pendingFactor = nullptr) {
  kivVerbosityGuard quiet(0);
  if (chooseScale && lists != nullptr && pendingFactor != nullptr)
    *pendingFactor = ChooseAtlasLabelScale(nAtlas, labels, &s->iLabelScale, lists);
  else if (chooseScale && lists != nullptr)
    ScaleAtlasLabels(nAtlas, labels, &s->iLabelScale, lists);
  else if (chooseScale)
    ScaleAtlasLabels(nAtlas, labels, &s->iLabelScale);
  else
    MultiplyAtlasLabels(nAtlas, labels, s->iLabelScale);
  if (target != nullptr && (s->bWHSLA || s->bWHS)) ClampIntensities(target);
  if (target != nullptr && s->bWindow) ClampIntensitiesToWindow(target, s->fWindowLow, s->fWindowHigh);
  // Every atlas on its own, in the order the options apply.
  ParallelFor(nAtlas, 1, [&](int begin, int end, int) {
    for (int a = begin; a < end; ++a) {
      if (s->bWHSLA || s->bWHS) ClampIntensities(&images[a]);
      if (s->bWHSLA) {
        RelabelLeftAtrium(&labels[a]);
        RelabelWholeHeart(&labels[a]);
      }
      if (s->bWHS) {
        if (s->bWHS2)
          RelabelWholeHeart2(&labels[a]);
        else
          RelabelWholeHeart(&labels[a]);
      }
      if (s->bWindow) ClampIntensitiesToWindow(&images[a], s->fWindowLow, s->fWindowHigh);
    }
  });
  return true;
}

}  // namespace

void ConfigureFusion(kivMapsLabelFusionPatchSearch* fusion, const FusionRunSettings& s, int nAtlas,
                     const kivImageDataT<short>* target, kivImageDataT<short>* images,
                     kivImageDataT<short>* labels) {
  fusion->SetPatchParameters(s.iPatchRadius, s.iSearchRadius, 1.0f, 1.0f);
  fusion->SetTargetImage(target);
  fusion->SetAtlasImages(nAtlas, images);
  fusion->SetAtlasLabels(nAtlas, labels);
  fusion->SetDilateRadius(true, s.fDilateGlobal);
  fusion->SetDilateRadius(false, s.fDilateLocal);
  fusion->SetSigmaLabelProb(s.fSigmaLabelProb);
  fusion->SetRankSelectMode(true, s.iRankSelectGlobal);
  fusion->SetRankSelectMode(false, s.iRankSelectLocal);
  fusion->SetSamplingSpacing(s.fSampling[0], s.fSampling[1], s.fSampling[2], s.fSampling[3]);
  fusion->m_fAtlasSelectRatio = s.fAtlasSelectRatio;
  fusion->SetSubstructureRanking(s.iMultiLevelRank == 2 && !s.bGlobalRankOnly);
  // Selecting by rank needs the ranking, also where the method (5) or -nomlr switched it off.
  if (s.bNoMultiLevelRank && !s.bRankToSelect) fusion->m_bNoMultiLevelRanking = true;
  if (s.bSeed) fusion->SetTieBreakSeed(s.iSeed);
  // One fusion uses the atlas intensities once; several (patch radii) read them again.
  fusion->m_bReleaseAtlasIntensities = s.nPatchRadii < 2;
  fusion->m_bCubePatch = s.bCubePatch;
  fusion->m_bCubeSearch = s.bCubeSearch;
  fusion->SetUndecidedMargin(s.fUndecidedMargin);
}

namespace {

// Joins a thread, when it runs, as the scope ends (a joinable thread destroyed ends the process).
class JoinWhenDone {
 public:
  explicit JoinWhenDone(std::thread* thread) : m_pThread(thread) {}
  ~JoinWhenDone() {
    if (m_pThread->joinable()) m_pThread->join();
  }
  JoinWhenDone(const JoinWhenDone&) = delete;
  JoinWhenDone& operator=(const JoinWhenDone&) = delete;

 private:
  std::thread* m_pThread;
};

// Method 2 evaluates on a multi-scale object that lives for this step only; the settings go there
// and the results come back through the patch-search copy, so the outputs are read as for any method.
bool RunMultiScaleMethod(kivMapsLabelFusionPatchSearch* fusion, const FusionRunSettings& s) {
  kivMapsLabelFusionSvwsPatchSearch multiScale;
  kivMapsLabelFusion* there = &multiScale;
  fusion->CloneTo(&there);
  const bool ok = multiScale.EvaluateMultiScaleVaryWeightPatch(s.fSigmaVaryWeight, s.iMultiScalePatch);
  kivMapsLabelFusion* back = fusion;
  multiScale.kivMapsLabelFusionPatchSearch::CloneTo(&back);
  return ok;
}

bool RunOneFusion(kivMapsLabelFusionPatchSearch* fusion, const FusionRunSettings& s) {
  switch (s.iMethod) {
    case 2:
      return RunMultiScaleMethod(fusion, s);
    case 3:
      fusion->m_fRegularization = 2.0f;
      return fusion->EvaluateLabelFusion(2, 1, s.iPatchVote);
    case 4:
      fusion->m_fRegularization = 0.1f;
      return fusion->EvaluateLabelFusion(3, 1, s.iPatchVote);
    case 5:
      fusion->m_fRegularization = 0.1f;
      return fusion->EvaluateLabelFusion(1, 1, s.iPatchVote);
    default:
      // Method 1 always ranks per structure as well, unless asked to rank globally only.
      fusion->SetSubstructureRanking(!s.bGlobalRankOnly);
      return fusion->EvaluateLabelFusion(2, 2, s.iPatchVote);
  }
}

}  // namespace

bool RunFusionMethod(kivMapsLabelFusionPatchSearch* fusion, const FusionRunSettings& s) {
  if (s.nPatchRadii < 1) return RunOneFusion(fusion, s);
  // One fusion per patch radius at the same search radius; their posteriors are averaged. Method 2
  // at radius 0 shifts the atlas intensities in place, so radius 0 runs after the others.
  std::vector<int> radii(s.iPatchRadii, s.iPatchRadii + s.nPatchRadii);
  std::stable_partition(radii.begin(), radii.end(), [](int radius) { return radius > 0; });
  std::vector<double> sums;
  std::vector<short> sumLabels;
  // The radii share the label list, the undecided voxels and the atlas ranks: worked out once.
  // Method 2 shifts the intensities the ranking compares, so it works them out for every radius.
  fusion->SetFrameReuse(s.iMethod != 2);
  bool ok = true;
  for (int k = 0; ok && k < s.nPatchRadii; ++k) {
    fusion->SetPatchParameters(radii[k], s.iSearchRadius, 1.0f, 1.0f);
    PrintSuccess("fusion with patch radius ", radii[k], " (", k + 1, " of ", s.nPatchRadii, ")");
    ok = RunOneFusion(fusion, s) && fusion->AddPosteriorsTo(sums, sumLabels);
  }
  fusion->SetFrameReuse(false);
  return ok && fusion->DecideFromPosteriorSums(sums, s.nPatchRadii);
}

namespace {

// How far the method reaches, in voxels, around a voxel it decides and around the label boundaries
// its ranking bands and joint histograms lie on: patch plus search radius (the largest of
// -patchradii), the bands' dilation (mm over the x spacing, as the ranking takes it) with the
// boundary test's layer and the label-0 boundary just outside the labels, for method 4 the entropy
// band (1.75 search radii around the decided voxels) with the entropy box's reach (4 voxels), and
// one voxel to spare. -widen dilates the decided voxels by its radius (inside the mask): the margin
// keeps that dilation's linear offsets off the crop's faces, where they would wrap.
int MethodReach(const FusionRunSettings& s, float spacingX) {
  int patch = std::max(s.iPatchRadius, 0);
  for (int k = 0; k < s.nPatchRadii; ++k) patch = std::max(patch, s.iPatchRadii[k]);
  const int search = std::max(s.iSearchRadius, 0);
  const int widen = static_cast<int>(std::max(s.fUndecidedMargin, 0.f));
  const int band = static_cast<int>(std::max(s.fDilateGlobal, s.fDilateLocal) / spacingX) + 3;
  const int entropy = s.iMethod == 4 ? static_cast<int>(1.75f * search) + 4 : 0;
  return std::max(widen + std::max(patch + search, entropy), band) + 1;
}

// Methods whose results on a crop are those of the whole grid wherever the crop holds their reach:
// 1, 3, 4 and 5 with the ranking on the target's grid. Method 2 bins the whole images smoothed at
// several scales; -sub, and sampling at exactly 1 mm (per-structure bands on a 2 mm grid), lay grids
// of their own over the whole image.
bool MethodWorksOnCrops(const FusionRunSettings& s, const float spacing[4]) {
  if (s.iMethod == 2) return false;
  for (int d = 0; d < 3; ++d)
    if (s.fSampling[d] != spacing[d]) return false;
  return !(s.fSampling[0] == 1.f && s.fSampling[1] == 1.f && s.fSampling[2] == 1.f);
}

// A masked run on the crop of the method's reach around the mask (kivFusionCrop): the target, the
// mask and every atlas are cut to it once prepared, the whole images' grey ranges kept for the
// engine; the results go back onto the whole grid for writing.
// Volumes on the target's grid are cut as soon as they are read, so that the run never holds
// every whole atlas at once; what the later steps need of a whole volume (label set, label scale,
// grey range) comes from its value proxy (MakeValueProxy), prepared as the volumes are.
struct CroppedRun {
  bool bActive = false;
  kivFusionCrop crop;
  kivWholeImageFrame frame;
  kivImageDataT<short> target;  // the crops of the target, the mask and the fused labels
  kivImageDataT<bool> mask;
  kivImageDataT<short> fused;
  std::vector<char> imageCut, labelCut;  // per atlas: cut when read
  std::unique_ptr<kivImageDataT<short>[]> imageProxy, labelProxy;  // per atlas
};

void FindGreyRange(const kivImageDataT<short>& image, short* range) {
  const int n = image.GetNumberOfPixels();
  const short* p = image.GetImageData();
  short lo = SHRT_MAX, hi = SHRT_MIN;
  // Raw buffer on purpose: one pass.
  for (int i = 0; i < n; ++i) lo = std::min(lo, p[i]), hi = std::max(hi, p[i]);
  range[0] = lo, range[1] = hi;
}

// The grey values later steps need of a whole volume, as a row of voxels with its header: its
// distinct values (labels) or its lowest and highest value (intensities). The preparation maps
// every value on its own, monotonely for intensities, so the prepared proxy holds the prepared
// whole volume's label set, or its grey range.
bool MakeValueProxy(const kivImageDataT<short>& whole, bool labels, kivImageDataT<short>* proxy) {
  std::vector<short> values(2);
  if (labels)
    GetLabelList(&whole, values);
  else
    FindGreyRange(whole, values.data());
  if (values.empty()) values.push_back(0);
  kivImageInfo info;
  whole.GetImageInfo(&info);
  info.m_iDimension = 1;
  info.m_iSize[0] = static_cast<int>(values.size());
  info.m_iSize[1] = info.m_iSize[2] = info.m_iSize[3] = 1;
  if (!proxy->NewImage(&info)) return false;
  proxy->SetImageInfo(&info);  // keeps the intensity mapping the window clamps through
  std::copy(values.begin(), values.end(), proxy->GetImageData());
  return true;
}

// Cuts a volume just read to the run's crop when it lies on the target's grid, its value proxy
// made first; else it stays whole, cut once prepared and resampled.
void CutWhenRead(const kivImageDataT<short>& target, bool labels, int a, kivImageDataT<short>* volume,
                 CroppedRun* run) {
  const kivImageInfo* grid = target.GetInfo();
  const float* sp = grid->m_fSpacing;
  const float tolerance = 0.01f * std::min(sp[0], std::min(sp[1], sp[2]));
  if (!volume->IsSameGrid(&target) || !grid->IsSameWorldGrid(volume->GetInfo(), tolerance)) return;
  kivImageDataT<short>* proxy = labels ? &run->labelProxy[a] : &run->imageProxy[a];
  kivImageDataT<short> part;
  if (!MakeValueProxy(*volume, labels, proxy) || !CropVolume(*volume, run->crop, &part)) {
    proxy->ReleaseImageData();
    return;
  }
  volume->ReleaseImageData();
  if (volume->CopyFrom(&part)) (labels ? run->labelCut : run->imageCut)[a] = 1;
}

// Value proxies of the volumes not cut when read (in memory, or on another grid).
bool MakeMissingProxies(int nAtlas, const kivImageDataT<short>* images, const kivImageDataT<short>* labels,
                        CroppedRun* run) {
  std::unique_ptr<bool[]> made(new bool[std::max(nAtlas, 1)]());
  ParallelFor(nAtlas, 1, [&](int begin, int end, int) {
    for (int a = begin; a < end; ++a)
      made[a] = (run->imageCut[a] || MakeValueProxy(images[a], false, &run->imageProxy[a])) &&
                (run->labelCut[a] || MakeValueProxy(labels[a], true, &run->labelProxy[a]));
  });
  for (int a = 0; a < nAtlas; ++a)
    if (!made[a]) return PrintError("cannot allocate the value summary of atlas ", a + 1);
  return true;
}

// Opens both atlas lists once the target and the mask are there; with cropping every volume on the
// target's grid is cut to the run's crop as it is read, and every atlas gets its value proxies.
bool OpenAtlasesAfterMask(const kivFusionRequest& r, const RunFiles& files, const kivImageDataT<short>& target,
                          int nAtlas, bool cropping, kivImageDataT<short>* images, kivImageDataT<short>* labels,
                          CroppedRun* run) {
  if (!cropping) return OpenRunImages(r, files, nullptr, images, labels);
  run->imageCut.assign(nAtlas, 0);
  run->labelCut.assign(nAtlas, 0);
  run->imageProxy.reset(new (std::nothrow) kivImageDataT<short>[nAtlas]);
  run->labelProxy.reset(new (std::nothrow) kivImageDataT<short>[nAtlas]);
  if (!run->imageProxy || !run->labelProxy) return PrintError("cannot allocate ", nAtlas, " atlases");
  auto cutter = [&target, run](bool isLabel) {
    return [&target, run, isLabel](int a, kivImageDataT<short>* volume) { CutWhenRead(target, isLabel, a, volume, run); };
  };
  return OpenRunImages(r, files, nullptr, images, labels, cutter(false), cutter(true)) &&
         MakeMissingProxies(nAtlas, images, labels, run);
}

// Cuts target, mask and the atlases not cut yet to the run's crop (the atlases are replaced by
// their crops), the whole images' grey ranges taken from the target and the value proxies. False
// after an error line.
bool CropRun(int nAtlas, const kivImageDataT<short>& target, const kivImageDataT<bool>& mask, int margin,
             kivImageDataT<short>* images, kivImageDataT<short>* labels, CroppedRun* run) {
  kivWholeImageFrame& f = run->frame;
  for (int d = 0; d < 3; ++d) f.iWholeSize[d] = run->crop.iWhole[d], f.iFirst[d] = run->crop.iFirst[d];
  FindGreyRange(target, f.sTargetRange);
  f.atlasImageRanges.assign(2 * nAtlas, 0);
  f.atlasLabelRanges.assign(2 * nAtlas, 0);
  if (!CropVolume(target, run->crop, &run->target) || !CropVolume(mask, run->crop, &run->mask))
    return PrintError("cannot allocate the crop of the target around the mask");
  std::unique_ptr<bool[]> cut(new bool[std::max(nAtlas, 1)]());
  ParallelFor(nAtlas, 1, [&](int begin, int end, int) {
    for (int a = begin; a < end; ++a) {
      FindGreyRange(run->imageProxy[a], &f.atlasImageRanges[2 * a]);
      FindGreyRange(run->labelProxy[a], &f.atlasLabelRanges[2 * a]);
      cut[a] = true;
      for (int k = 0; k < 2; ++k) {
        kivImageDataT<short>& volume = k == 0 ? images[a] : labels[a];
        if ((k == 0 ? run->imageCut : run->labelCut)[a]) continue;
        kivImageDataT<short> part;
        cut[a] = cut[a] && CropVolume(volume, run->crop, &part);
        volume.ReleaseImageData();
        cut[a] = cut[a] && volume.CopyFrom(&part);
      }
    }
  });
  for (int a = 0; a < nAtlas; ++a)
    if (!cut[a]) return PrintError("cannot allocate the crop of atlas ", a + 1, " around the mask");
  const kivFusionCrop& c = run->crop;
  PrintSuccess("mask: the fusion works on ", c.iSize[0], "x", c.iSize[1], "x", c.iSize[2], " voxels from (", c.iFirst[0],
               ", ", c.iFirst[1], ", ", c.iFirst[2], "), the mask's box and a margin of ", margin, " voxels");
  run->bActive = true;
  return true;
}

// The posteriors a run hands out, on the whole grid: the fusion's own, or after a cropped run the
// fusion's pasted into the whole grid for every label of the atlases (outside the crop background
// 1 and every other label 0; a label the crop does not hold is 1 only where the crop's result is it).
class RunPosteriors {
 public:
  RunPosteriors(kivMapsLabelFusionPatchSearch* fusion, const CroppedRun& run, const kivImageInfo* header,
                const std::vector<short>& atlasLabels)
      : m_pFusion(fusion), m_pRun(&run), m_pHeader(header) {
    const int n = std::max(fusion->GetNumberOfLabels(), 0);
    m_pFusionLabels.resize(n);
    m_bAvailable = fusion->GetPosteriorImages(m_pFusionLabels.data(), nullptr);
    m_pLabels = run.bActive ? atlasLabels : m_pFusionLabels;
  }
  bool Available() const { return m_bAvailable; }
  int Count() const { return static_cast<int>(m_pLabels.size()); }
  short Label(int i) const { return m_pLabels[i]; }
  bool Get(int i, kivImageDataT<float>* out) const {
    if (!m_pRun->bActive) return m_pFusion->GetPosteriorImage(i, out);
    const short label = m_pLabels[i];
    const auto at = std::find(m_pFusionLabels.begin(), m_pFusionLabels.end(), label);
    kivImageDataT<float> part;
    if (at != m_pFusionLabels.end()) {
      if (!m_pFusion->GetPosteriorImage(static_cast<int>(at - m_pFusionLabels.begin()), &part)) return false;
    } else {
      if (!part.NewImage(m_pRun->fused.GetInfo())) return PrintError("cannot allocate the posterior image of label ", label);
      const short* fused = m_pRun->fused.GetImageData();
      float* p = part.GetImageData();
      // Raw buffers on purpose: one pass over the crop.
      for (int v = 0, n = part.GetNumberOfPixels(); v < n; ++v) p[v] = fused[v] == label ? 1.f : 0.f;
    }
    if (!PasteVolume(part, m_pRun->crop, m_pHeader, label == 0 ? 1.f : 0.f, out))
      return PrintError("cannot allocate the posterior image of label ", label);
    return true;
  }

 private:
  kivMapsLabelFusionPatchSearch* m_pFusion;  // not owned
  const CroppedRun* m_pRun;                  // not owned
  const kivImageInfo* m_pHeader;             // not owned: the whole grid's
  std::vector<short> m_pFusionLabels;
  std::vector<short> m_pLabels;
  bool m_bAvailable = false;
};

// The file the posterior of one label (its value after the label scaling is undone) is written to.
std::string PosteriorFileName(const FusionRunSettings& s, const RunFiles& files, const std::string& prefix,
                              short value) {
  return PosteriorOutputName(prefix, s.strPosteriorPattern, value, files.outputFormat);
}

// Writes the requested posteriors, then the label image (the fused labels, held by target). Every
// output is attempted; true only when all of them were written. The files are written in
// parallel, one per worker, each posterior expanded just before its file: at most as many at once
// as the freed atlases make room for (freedBytes), and their messages come out in the order of a
// serial run.
bool WriteOutputs(const RunPosteriors& posteriors, const kivImageDataT<short>* target,
                  const FusionRunSettings& s, const RunFiles& files, const std::string& prefix, double freedBytes) {
  const int nLabels = posteriors.Count();
  const bool havePosteriors = posteriors.Available();
  unsigned short dataType = target->GetDataType();
  if (dataType == 0 || dataType > 255) dataType = kShortTypeCode;

  const int nPosteriors = !s.bNotSaveProb && havePosteriors ? nLabels : 0;
  const int nFiles = nPosteriors + 1;  // the label image last
  std::vector<kivMessageCapture> messages(nFiles);
  std::unique_ptr<bool[]> written(new bool[nFiles]());
  // A posterior in flight holds its float image (the writer converts and compresses it block by
  // block, with about a MB per worker).
  const double bytesPerPosterior = 4.0 * target->GetNumberOfPixels() + 1e6 * GetThreadCount();
  const int nWriters = static_cast<int>(std::max(1.0, std::min<double>(GetThreadCount(), freedBytes / bytesPerPosterior)));
  ParallelForUpTo(nWriters, nFiles, 1, [&](int begin, int end, int) {
    for (int i = begin; i < end; ++i) {
      SetThreadMessageCapture(&messages[i]);
      if (i == nPosteriors) {
        written[i] = SaveImageFile(target, dataType, files.labelOutput);
      } else {
        const short value = static_cast<short>(posteriors.Label(i) / s.iLabelScale);
        const auto resolved = files.posteriorOutputs.find(value);
        const std::string name = resolved != files.posteriorOutputs.end() ? resolved->second
                                                                           : PosteriorFileName(s, files, prefix, value);
        kivImageDataT<float> posterior;
        written[i] = posteriors.Get(i, &posterior) && SavePosteriorImageAs(&posterior, name);
      }
      SetThreadMessageCapture(nullptr);
    }
  });

  bool allWritten = true;
  if (!s.bNotSaveProb && !havePosteriors) allWritten = PrintError("no posterior images to save");
  for (int i = 0; i < nFiles; ++i) {
    ReplayMessageCapture(messages[i]);
    if (!written[i]) allWritten = false;
  }
  if (allWritten) PrintSuccess("label fusion complete !");
  return allWritten;
}

// The "-qc" picture: the fused labels over the target's intensities as read from its file, or as
// handed over in memory (both before any clamping), titled with the label file's name.
bool WriteFusionPicture(const kivFusionRequest& r, const RunFiles& files, const kivImageDataT<short>* original,
                        const kivImageDataT<short>* fused, const std::string& pictureName) {
  kivImageDataT<short> intensities;
  if (original == nullptr) {
    kivVerbosityGuard quiet(0);
    if (!OpenImageFile(&intensities, files.target))
      return PrintError("cannot read target image ", r.strTarget, " for the picture");
    original = &intensities;
  }
  return WriteQCPicture(original, r.strTarget, fused, files.labelOutput, pictureName);
}

// False after one "error:" line when an output is one of the run's inputs.
bool CheckOutputsAreNoInputs(const std::vector<std::string>& outputs, const RunFiles& files) {
  return CheckOutputsAreNotInputs(outputs, files.inputs);
}

// The label output may be no input, its folder must take a new file and its name the temporary's.
bool CheckLabelOutput(const RunFiles& files) {
  if (files.labelOutput.empty()) return true;
  return CheckImageFileNameWritable(files.labelOutput) && CheckOutputsAreNoInputs({files.labelOutput}, files) &&
         CheckOutputIsFileOrNew(files.labelOutput) &&
         CheckFolderWritableFor(files.labelOutput) && CheckTemporaryNameFits(files.labelOutput);
}

bool CheckPictureOutput(const FusionRunSettings& s, const RunFiles& files) {
  if (s.strQCPicture.empty()) return true;
  if (files.labelOutput.empty()) return PrintError("option -qc needs an output prefix: no files are written");
  return CheckPictureFolder(s.strQCPicture) && CheckOutputsAreNoInputs({s.strQCPicture}, files) &&
         CheckOutputIsFileOrNew(s.strQCPicture) && CheckTemporaryNameFits(s.strQCPicture);
}

// Resolves the posterior files of these atlas labels (before the label scaling is undone) and checks
// them; then the picture against every output.
bool CheckPosteriorOutputs(const FusionRunSettings& s, const std::string& prefix, std::vector<short> labelValues,
                           RunFiles* files) {
  if (files->labelOutput.empty()) return true;
  std::vector<std::string> outputs = {files->labelOutput};
  if (!s.bNotSaveProb) {
    std::vector<std::string> posteriors;
    for (short& v : labelValues) {
      v = static_cast<short>(v / s.iLabelScale);
      posteriors.push_back(PosteriorFileName(s, *files, prefix, v));
      files->posteriorOutputs[v] = posteriors.back();
      // A pattern may name the label file itself ("%d.nii.gz" beside "5.nii.gz").
      if (posteriors.back() == files->labelOutput)
        return PrintError("posterior file ", posteriors.back(), " of label ", v, " is the label file: choose another name");
    }
    if (!s.strPosteriorPattern.empty() && !CheckOutputFormatWritable(s.strPosteriorPattern)) return false;
    // A pattern's files may lie in folders of their own (its field may even name the folder).
    if (!s.strPosteriorPattern.empty())
      for (const std::string& name : posteriors)
        if (!CheckFolderWritableFor(name)) return false;
    if (!CheckOutputsAreNoInputs(posteriors, *files)) return false;
    for (const std::string& name : posteriors)
      if (!CheckOutputIsFileOrNew(name) || !CheckTemporaryNameFits(name)) return false;
    outputs.insert(outputs.end(), posteriors.begin(), posteriors.end());
  }
  return s.strQCPicture.empty() || CheckPictureIsNoOutput(s.strQCPicture, outputs);
}

// Copies every label's posterior (single precision) into the result, the labels as in the files.
bool KeepPosteriors(const RunPosteriors& posteriors, int labelScale, kivFusionResult* result) {
  const int nLabels = posteriors.Count();
  if (!posteriors.Available()) return PrintError("no posterior images to keep");
  for (int i = 0; i < nLabels; ++i) {
    std::unique_ptr<kivImageDataT<float>> posterior(new (std::nothrow) kivImageDataT<float>);
    if (!posterior || !posteriors.Get(i, posterior.get()))
      return PrintError("cannot allocate the posterior image of label ", posteriors.Label(i) / labelScale);
    result->posteriorLabels.push_back(static_cast<short>(posteriors.Label(i) / labelScale));
    result->posteriors.push_back(std::move(posterior));
  }
  return true;
}

// The option words as the option reader takes them: after five places for the arguments.
std::vector<const char*> OptionArgv(const std::vector<std::string>& words) {
  std::vector<const char*> argv(6, "");
  for (const std::string& w : words) argv.push_back(w.c_str());
  return argv;
}

bool ReadOptions(const kivFusionRequest& r, const float spacing[4], FusionRunSettings* s) {
  const std::vector<const char*> argv = OptionArgv(r.options);
  if (!ReadFusionRunOptions(static_cast<int>(argv.size()), argv.data(), spacing, s)) return false;
  if (r.iThreads >= 0) s->iThreads = r.iThreads;
  if (r.bSeed) s->bSeed = true, s->iSeed = r.iSeed;
  return true;
}

// The volumes of one run: the request's own when handed over, else new ones for the files.
struct RunVolumes {
  std::unique_ptr<kivImageDataT<short>> target;
  Volumes images;
  Volumes labels;
};

// The distinct values of every atlas label volume of an unmasked run, each taken by the worker that
// read the volume (just inflated, beside the files still being read) instead of in passes of their
// own later. They stay the volumes' values while only the label scaling changes them (scaled along).
struct AtlasLabelLists {
  std::vector<std::vector<short>> values;
  std::vector<char> known;  // per atlas: values taken

  explicit AtlasLabelLists(int nAtlas) : values(std::max(nAtlas, 0)), known(std::max(nAtlas, 0), 0) {}
  void Take(int a, const kivImageDataT<short>* labels) {
    GetLabelList(labels, values[a]);
    known[a] = 1;
  }
  // The lists not taken yet (volumes handed over in memory), or those of the flagged atlases.
  void TakeMissing(int nAtlas, const kivImageDataT<short>* labels, const std::vector<char>* again = nullptr) {
    ParallelFor(nAtlas, 1, [&](int begin, int end, int) {
      for (int a = begin; a < end; ++a)
        if (!known[a] || (again != nullptr && (*again)[a])) Take(a, &labels[a]);
    });
  }
};

bool TakeVolumes(kivFusionRequest* r, int nAtlas, RunVolumes* v) {
  v->target = r->target ? std::move(r->target) : std::unique_ptr<kivImageDataT<short>>(new (std::nothrow) kivImageDataT<short>);
  v->images = r->atlasImageVolumes ? std::move(r->atlasImageVolumes) : Volumes(new (std::nothrow) kivImageDataT<short>[nAtlas]);
  v->labels = r->atlasLabelVolumes ? std::move(r->atlasLabelVolumes) : Volumes(new (std::nothrow) kivImageDataT<short>[nAtlas]);
  if (!v->target || !v->images || !v->labels) return PrintError("cannot allocate ", nAtlas, " atlases");
  return true;
}

}  // namespace

int RunLabelFusion(int argc, char** argv) {
  kivFusionRequest request;
  if (!ReadFusionRequest(argc, argv, &request)) return 1;
  // The messages go straight to the process's streams, as they come.
  request.messageSink = [](bool toStderr, const std::string& text) {
    std::ostream& os = toStderr ? std::cerr : std::cout;
    os << text;
    os.flush();
  };
  request.bTerminal = isatty(STDOUT_FILENO) == 1;
  kivFusionResult result;
  const bool ok = RunFusion(std::move(request), &result);
  // The fused labels were written; their pages go back side by side, as the atlases' did.
  if (result.labels) ReleaseVolumesSideBySide<short>({result.labels.get()});
  return ok ? 0 : 1;
}

bool RunFusionSteps(kivFusionRequest* request, kivFusionResult* result) {
  kivFusionRequest& r = *request;
  const int nAtlas = static_cast<int>(r.atlasImages.size());
  if (nAtlas < 2) return PrintError("num of atlases (", nAtlas, ") should be more than 1");
  if (r.atlasLabels.size() != r.atlasImages.size())
    return PrintError(nAtlas, " atlas images but ", r.atlasLabels.size(), " atlas label images");
  // "out/" would write the hidden files "out/.nii.gz" and "out/_<label>.nii.gz".
  if (!r.strPrefix.empty() && r.strPrefix.back() == '/')
    return PrintError("output prefix '", r.strPrefix, "' names no file: give a file name after the folder (", r.strPrefix,
                      "fused, say)");
  RunFiles files = ResolveRunFiles(r);
  if (!r.strPrefix.empty() && !CheckOutputFormatWritable(r.strPrefix)) return false;
  if (!CheckLabelOutput(files)) return false;
  const bool targetInMemory = r.target && !r.target->IsEmpty();
  RunVolumes v;
  if (!TakeVolumes(&r, nAtlas, &v)) return false;
  kivImageDataT<short>* images = v.images.get();
  kivImageDataT<short>* labels = v.labels.get();

  // The options are checked before any image is read. Only -sub's steps in voxels depend on the
  // target's spacing, so they are read again, now announced, once the target is there.
  FusionRunSettings s;
  {
    kivVerbosityGuard quiet(0);
    const float unitSpacing[4] = {1.f, 1.f, 1.f, 1.f};
    if (!ReadOptions(r, unitSpacing, &s)) return false;
  }
  if (!CheckPictureOutput(s, files)) return false;
  std::vector<short> labelSelection;
  const char* selectionOption = s.bExcludeLabels ? "-exclude" : "-labels";
  if (s.bLabelsGiven && !ReadLabelSelection(s.strLabels, selectionOption, &labelSelection)) return false;
  if (!s.strMask.empty()) {
    files.inputs.push_back(OpenedImageFileName(s.strMask));
    if (!files.labelOutput.empty() && !CheckOutputsAreNoInputs({files.labelOutput}, files)) return false;
  }
  SetThreadCount(s.iThreads);

  kivImageDataT<short>& target = *v.target;
  // With a mask the target comes first: the atlases may then be cut to the crop as they are read.
  const bool masked = !s.strMask.empty();
  AtlasLabelLists lists(nAtlas);
  const auto listWhenRead = [&lists](int a, kivImageDataT<short>* volume) { lists.Take(a, volume); };
  if (!OpenRunImages(r, files, &target, masked ? nullptr : images, labels, nullptr,
                     masked ? nullptr : std::function<void(int, kivImageDataT<short>*)>(listWhenRead)))
    return false;
  const std::string targetName = files.target.empty() ? std::string("given in memory") : files.target;
  if (!CheckTargetIsOneVolume(&target, targetName)) return false;
  if (!s.strQCPicture.empty() && !CheckQCPictureTarget(&target, targetName)) return false;
  // The picture shows the target as handed over, before any clamping.
  std::unique_ptr<kivImageDataT<short>> original;
  if (targetInMemory && !s.strQCPicture.empty()) {
    kivImageDataT<short>* copy = nullptr;
    original.reset(target.CloneTo(&copy));
    if (!original) return PrintError("cannot allocate a copy of the target for the picture");
  }
  float spacing[4];
  target.GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  if (!ReadOptions(r, spacing, &s)) return false;
  if (!CheckSettingsFitTarget(s, &target)) return false;
  kivImageDataT<bool> decisionMask;
  if (masked && !ReadDecisionMask(s.strMask, target, &decisionMask)) return false;
  // A mask limits the work to its box and the method's reach around it, where the method allows.
  CroppedRun cropped;
  const int margin = MethodReach(s, spacing[0]);
  const bool cropping = masked && MethodWorksOnCrops(s, spacing) && FindFusionCrop(decisionMask, margin, &cropped.crop) &&
                        !cropped.crop.IsWhole();
  if (masked && !OpenAtlasesAfterMask(r, files, target, nAtlas, cropping, images, labels, &cropped)) return false;
  if (s.bLabelsGiven) {
    if (cropping) ApplyLabelSelection(nAtlas, cropped.labelProxy.get(), labelSelection, s.bExcludeLabels, selectionOption);
    ApplyLabelSelection(nAtlas, labels, labelSelection, s.bExcludeLabels, selectionOption, !cropping);
  }
  // Only the label scaling changes the labels of an unmasked run without these options: the lists
  // taken when read stay theirs.
  const bool listsHold = !masked && !s.bLabelsGiven && !s.bWHSLA && !s.bWHS;
  if (listsHold) lists.TakeMissing(nAtlas, labels);
  // Label images on the target's grid are multiplied by the label scale in the pass that also
  // finds their vote (below), not in one of their own.
  bool deferScaling = listsHold;
  for (int a = 0; deferScaling && a < nAtlas; ++a) deferScaling = IsOnTargetWorldGrid(&target, labels[a]);
  int pendingFactor = 1;
  // Cut atlases take the label scale their proxies choose.
  if (cropping && !PrepareAtlases(nAtlas, &target, cropped.imageProxy.get(), cropped.labelProxy.get(), &s)) return false;
  if (!PrepareAtlases(nAtlas, cropping ? nullptr : &target, images, labels, &s, !cropping,
                      listsHold ? &lists.values : nullptr, deferScaling ? &pendingFactor : nullptr))
    return false;
  if (!CheckAtlasesCoverTarget(nAtlas, &target, images, labels, files.images, files.labels)) return false;
  std::vector<char> resampledLabels;
  if (!ResampleAtlasesToTarget(nAtlas, &target, images, labels, cropping ? &cropped.imageCut : nullptr,
                               cropping ? &cropped.labelCut : nullptr, &resampledLabels))
    return PrintError("atlas resampling onto the target's grid failed");
  // A label image resampled onto the target's grid may have lost values or gained background.
  if (listsHold && std::find(resampledLabels.begin(), resampledLabels.end(), 1) != resampledLabels.end())
    lists.TakeMissing(nAtlas, labels, &resampledLabels);

  const std::vector<short> labelValues = listsHold ? UniteLabelLists(lists.values)
                                                   : CollectAtlasLabels(nAtlas, cropping ? cropped.labelProxy.get() : labels);
  if (cropping && !CropRun(nAtlas, target, decisionMask, margin, images, labels, &cropped)) return false;
  const kivImageDataT<short>& fusionTarget = cropped.bActive ? cropped.target : target;
  kivMapsLabelFusionPatchSearch fusion;
  ConfigureFusion(&fusion, s, nAtlas, &fusionTarget, images, labels);
  if (!decisionMask.IsEmpty()) fusion.SetDecisionMask(cropped.bActive ? &cropped.mask : &decisionMask);
  if (cropped.bActive) fusion.SetWholeImageFrame(&cropped.frame);
  // Unmasked, the count comes from the pass that also finds the vote and the voxels to decide, which
  // the fusion then takes instead of passing over the atlas labels again.
  const int agreement = masked ? -1 : fusion.PrepareAtlasAgreement(static_cast<short>(pendingFactor));
  if (agreement < 0) MultiplyAtlasLabels(nAtlas, labels, pendingFactor);
  if (!masked) fusion.SetAtlasLabelValues(labelValues);
  if (!CheckFusionFitsMemory(static_cast<std::size_t>(fusionTarget.GetNumberOfPixels()),
                             agreement >= 0 ? static_cast<std::size_t>(agreement) : CountUndecidedVoxels(nAtlas, labels),
                             nAtlas, labelValues.size(),
                             !s.bNotSaveProb || r.bPosteriors, AvailableMemoryBytes(),
                             s.iMethod == 2 ? MultiScaleBytesPerVoxel(nAtlas, s.fAtlasSelectRatio, s.iMultiScalePatch) : 0.0))
    return false;
  if (!CheckPosteriorOutputs(s, r.strPrefix, labelValues, &files)) return false;

  const kivStopwatch watch;
  if (!RunFusionMethod(&fusion, s)) return PrintError("label fusion failed!");
  PrintSuccess("label fusion takes ", FormatSeconds(watch.Seconds()), " seconds");

  // From here the fusion object only hands out its results: the atlases go before the posteriors
  // are copied out, so they do not add to the run's peak memory. Handing hundreds of MB back to the
  // system takes a while of its own, so without posteriors it starts now and goes on beside taking
  // the fused labels (into the target's own pages: its header is the outputs') and writing them.
  // The run's context goes along to the releasing thread: its worker count holds there too.
  auto releaseAtlases = [&v, nAtlas, context = GetCallContext()] {
    const kivCallContextScope runContext(context);
    std::vector<kivImageDataT<short>*> volumes;
    for (Volumes* atlases : {&v.images, &v.labels})
      for (int a = 0; a < nAtlas && *atlases; ++a) volumes.push_back(&(*atlases)[a]);
    ReleaseVolumesSideBySide(volumes);
    v.images.reset();
    v.labels.reset();
  };
  std::thread releasing;
  // Every way out of this function waits for it first.
  const JoinWhenDone joinReleasing(&releasing);
  if (s.bNotSaveProb && !r.bPosteriors) {
    // Deliberately caught: without a thread the atlases are released below.
    try {
      releasing = std::thread(releaseAtlases);
    } catch (const std::system_error&) {
    }
  }
  const double freedBytes = 4.0 * nAtlas * fusionTarget.GetNumberOfPixels();
  if (!cropped.bActive && !fusion.GetResultLabelImage(&target)) return PrintError("no fused label image to save");
  if (cropped.bActive) {
    kivImageDataT<short> whole;
    if (!fusion.GetResultLabelImage(&cropped.fused)) return PrintError("no fused label image to save");
    if (!PasteVolume(cropped.fused, cropped.crop, target.GetInfo(), short(0), &whole) || !target.CopyFrom(&whole))
      return PrintError("cannot allocate the fused label image");
  }
  const RunPosteriors posteriors(&fusion, cropped, target.GetInfo(), labelValues);
  DivideLabels(&target, s.iLabelScale);
  if (!releasing.joinable()) releaseAtlases();
  bool written = !r.bPosteriors || KeepPosteriors(posteriors, s.iLabelScale, result);
  if (written && !files.labelOutput.empty())
    written = WriteOutputs(posteriors, &target, s, files, r.strPrefix, freedBytes);
  else if (written)
    PrintSuccess("label fusion complete !");
  if (releasing.joinable()) releasing.join();
  if (!s.strQCPicture.empty() && !WriteFusionPicture(r, files, original.get(), &target, s.strQCPicture))
    written = false;
  result->labels = std::move(v.target);
  return written;
}
