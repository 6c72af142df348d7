#include "app/kivRunLabelFusion.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "app/FusionRunSettings.h"
#include "app/kivAtlasPreparation.h"
#include "app/kivFusionOutputs.h"
#include "app/kivRunInputChecks.h"
#include "fusion/kivMapsLabelFusionPatchSearch.h"
#include "fusion/kivMapsLabelFusionSvwsPatchSearch.h"
#include "image/kivImageDataT.h"
#include "io/kivAtomicFileWrite.h"
#include "io/kivImageFileIO.h"
#include "qc/kivQCProgram.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"
#include "util/kivStringUtils.h"

namespace {

using Volumes = std::unique_ptr<kivImageDataT<short>[]>;

constexpr unsigned short kShortTypeCode = 15;

// Opens the target and both atlas lists in one parallel pass; false after the error lines of the
// first file (in that order) that failed.
bool OpenRunImages(const char* targetName, const std::vector<kivAtlasListEntry>& imageNames,
                   const std::vector<kivAtlasListEntry>& labelNames, const char* imageList, const char* labelList,
                   kivImageDataT<short>* target, kivImageDataT<short>* images, kivImageDataT<short>* labels) {
  const std::vector<kivAtlasListEntry> targetNames = {{targetName, 0}};
  const int failed = OpenAtlasLists({{&targetNames, "", target, kivVoxelRole::Intensity},
                                     {&imageNames, imageList, images, kivVoxelRole::Intensity},
                                     {&labelNames, labelList, labels, kivVoxelRole::Label}});
  if (failed == 0) return PrintError("target image open failed");
  if (failed == 1) return PrintError("atlas intensity image open failed");
  if (failed == 2) return PrintError("atlas label image open failed");
  return true;
}

// Prepares the atlas labels and the intensities, silently apart from warnings and errors.
bool PrepareAtlases(int nAtlas, kivImageDataT<short>* target, kivImageDataT<short>* images,
                    kivImageDataT<short>* labels, FusionRunSettings* s) {
  kivVerbosityGuard quiet(0);
  ScaleAtlasLabels(nAtlas, labels, &s->iLabelScale);
  if (s->bWHSLA || s->bWHS) ClampIntensities(target);
  if (s->bWindow) ClampIntensitiesToWindow(target, s->iWindowLow, s->iWindowHigh);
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
      if (s->bWindow) ClampIntensitiesToWindow(&images[a], s->iWindowLow, s->iWindowHigh);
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
}

namespace {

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
  for (int k = 0; k < s.nPatchRadii; ++k) {
    fusion->SetPatchParameters(radii[k], s.iSearchRadius, 1.0f, 1.0f);
    PrintSuccess("fusion with patch radius ", radii[k], " (", k + 1, " of ", s.nPatchRadii, ")");
    if (!RunOneFusion(fusion, s) || !fusion->AddPosteriorsTo(sums, sumLabels)) return false;
  }
  return fusion->DecideFromPosteriorSums(sums, s.nPatchRadii);
}

namespace {

// Writes the requested posteriors, then the label image (the fused labels, held by target). Every
// output is attempted; true only when all of them were written. The files are written in
// parallel, one per worker, each posterior expanded just before its file: at most as many at once
// as the freed atlases make room for (freedBytes), and their messages come out in the order of a
// serial run.
bool WriteOutputs(kivMapsLabelFusionPatchSearch* fusion, const kivImageDataT<short>* target,
                  const FusionRunSettings& s, const std::string& prefix, double freedBytes) {
  const int nLabels = fusion->GetNumberOfLabels();
  std::vector<short> labelValues(nLabels > 0 ? nLabels : 0);
  const bool havePosteriors = fusion->GetPosteriorImages(labelValues.data(), nullptr);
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
        written[i] = SaveImageFile(target, dataType, prefix);
      } else {
        const short value = static_cast<short>(labelValues[i] / s.iLabelScale);
        kivImageDataT<float> posterior;
        written[i] = fusion->GetPosteriorImage(i, &posterior) && SavePosteriorImage(&posterior, prefix, value);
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

// The "-qc" picture: the fused labels over the target's intensities as read from its file (before
// any clamping), titled with the label file's name as the writer completes it.
bool WriteFusionPicture(const char* targetName, const kivImageDataT<short>* fused, const std::string& prefix,
                        const std::string& pictureName) {
  kivImageDataT<short> intensities;
  {
    kivVerbosityGuard quiet(0);
    if (!OpenImageFile(&intensities, targetName)) return PrintError("cannot read target image ", targetName, " for the picture");
  }
  return WriteQCPicture(&intensities, targetName, fused, CompletedImageFileName(prefix), pictureName);
}

// Every file the run reads: an output may be none of them.
std::vector<std::string> InputFiles(char** argv, const std::vector<kivAtlasListEntry>& imageNames,
                                    const std::vector<kivAtlasListEntry>& labelNames) {
  std::vector<std::string> inputs = {argv[1], argv[4], argv[5]};
  for (const auto* names : {&imageNames, &labelNames})
    for (const kivAtlasListEntry& e : *names) inputs.push_back(e.name);
  return inputs;
}

// The posterior files a run with these atlas labels writes (before the label scaling).
std::vector<std::string> PosteriorFiles(const std::string& prefix, const std::vector<short>& labelValues) {
  std::vector<std::string> names;
  for (short v : labelValues) names.push_back(CompletedImageFileName(prefix + "_" + std::to_string(v)));
  return names;
}

}  // namespace

int RunLabelFusion(int argc, char** argv) {
  if (argc < 6) return PrintError("too few arguments for a fusion run"), 1;
  int nAtlas = 0;
  if (!ReadWholeNumber(argv[3], &nAtlas))
    return PrintError("nAtlas ", argv[3], ": the number of atlases must be a whole number"), 1;
  if (nAtlas < 2) return PrintError("num of atlases (", nAtlas, ") should be more than 1"), 1;

  // The lists are read first: nothing is sized by nAtlas before they have shown nAtlas names.
  std::vector<kivAtlasListEntry> imageNames;
  std::vector<kivAtlasListEntry> labelNames;
  int nImagesListed = 0;
  int nLabelsListed = 0;
  if (!ReadAtlasListNames(nAtlas, argv[4], &imageNames, &nImagesListed)) return PrintError("atlas intensity image open failed"), 1;
  if (!ReadAtlasListNames(nAtlas, argv[5], &labelNames, &nLabelsListed)) return PrintError("atlas label image open failed"), 1;
  WarnAboutUnusedAtlases(nAtlas, {{argv[4], nImagesListed}, {argv[5], nLabelsListed}});
  const std::vector<std::string> inputs = InputFiles(argv, imageNames, labelNames);
  const std::string prefix = argv[2];
  if (!CheckOutputsAreNotInputs({CompletedImageFileName(prefix)}, inputs)) return 1;
  if (!CheckFolderWritableFor(CompletedImageFileName(prefix))) return 1;

  Volumes images(new (std::nothrow) kivImageDataT<short>[nAtlas]);
  Volumes labels(new (std::nothrow) kivImageDataT<short>[nAtlas]);
  if (!images || !labels) return PrintError("cannot allocate ", nAtlas, " atlases"), 1;

  // The options are checked before any image is read. Only -sub's steps in voxels depend on the
  // target's spacing, so they are read again, now announced, once the target is there.
  FusionRunSettings s;
  {
    kivVerbosityGuard quiet(0);
    const float unitSpacing[4] = {1.f, 1.f, 1.f, 1.f};
    if (!ReadFusionRunOptions(argc, argv, unitSpacing, &s)) return 1;
  }
  if (!s.strQCPicture.empty() && !CheckPictureFolder(s.strQCPicture)) return 1;
  if (!s.strQCPicture.empty() && !CheckOutputsAreNotInputs({s.strQCPicture}, inputs)) return 1;
  SetThreadCount(s.iThreads);

  kivImageDataT<short> target;
  if (!OpenRunImages(argv[1], imageNames, labelNames, argv[4], argv[5], &target, images.get(), labels.get())) return 1;
  float spacing[4];
  target.GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  if (!ReadFusionRunOptions(argc, argv, spacing, &s)) return 1;
  if (!CheckSettingsFitTarget(s, &target)) return 1;
  if (!PrepareAtlases(nAtlas, &target, images.get(), labels.get(), &s)) return 1;
  if (!CheckAtlasesCoverTarget(nAtlas, &target, images.get(), labels.get(), imageNames, labelNames)) return 1;
  if (!ResampleAtlasesToTarget(nAtlas, &target, images.get(), labels.get()))
    return PrintError("atlas resampling onto the target's grid failed"), 1;

  std::vector<short> labelValues = CollectAtlasLabels(nAtlas, labels.get());
  if (!CheckFusionFitsMemory(static_cast<std::size_t>(target.GetNumberOfPixels()),
                             CountUndecidedVoxels(nAtlas, labels.get()), nAtlas, labelValues.size(), !s.bNotSaveProb,
                             AvailableMemoryBytes()))
    return 1;
  std::vector<std::string> outputs = {CompletedImageFileName(prefix)};
  if (!s.bNotSaveProb) {
    for (short& v : labelValues) v = static_cast<short>(v / s.iLabelScale);
    const std::vector<std::string> posteriors = PosteriorFiles(prefix, labelValues);
    if (!CheckOutputsAreNotInputs(posteriors, inputs)) return 1;
    outputs.insert(outputs.end(), posteriors.begin(), posteriors.end());
  }
  if (!s.strQCPicture.empty() && !CheckPictureIsNoOutput(s.strQCPicture, outputs)) return 1;

  kivMapsLabelFusionPatchSearch fusion;
  ConfigureFusion(&fusion, s, nAtlas, &target, images.get(), labels.get());
  const std::time_t start = std::time(nullptr);
  if (!RunFusionMethod(&fusion, s)) return PrintError("label fusion failed!"), 1;
  PrintSuccess("label fusion takes ", static_cast<long>(std::time(nullptr) - start), " seconds");

  // From here the fusion object only hands out its results: the atlases go before the posteriors
  // are copied out, so they do not add to the run's peak memory. Handing hundreds of MB back to the
  // system takes a while of its own, so without posteriors it goes on beside the writing. The fused
  // labels take the target's volume (its header is the outputs') before that starts: copying into
  // fresh pages would contend with it.
  const double freedBytes = 4.0 * nAtlas * target.GetNumberOfPixels();
  if (!fusion.GetResultLabelImage(&target)) return PrintError("no fused label image to save"), 1;
  DivideLabels(&target, s.iLabelScale);
  auto releaseAtlases = [&images, &labels] {
    images.reset();
    labels.reset();
  };
  std::thread releasing;
  if (s.bNotSaveProb) {
    // Deliberately caught: without a thread the atlases are released here.
    try {
      releasing = std::thread(releaseAtlases);
    } catch (const std::system_error&) {
    }
  }
  if (!releasing.joinable()) releaseAtlases();
  bool written = WriteOutputs(&fusion, &target, s, prefix, freedBytes);
  if (releasing.joinable()) releasing.join();
  if (!s.strQCPicture.empty() && !WriteFusionPicture(argv[1], &target, prefix, s.strQCPicture)) written = false;
  return written ? 0 : 1;
}
