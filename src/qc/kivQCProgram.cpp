#include "qc/kivQCProgram.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "image/kivImageDataT.h"
#include "io/kivAtomicFileWrite.h"
#include "io/kivImageFileIO.h"
#include "io/kivLabelNameTable.h"
#include "qc/kivQCPicture.h"
#include "util/kivCommandLine.h"
#include "util/kivMessage.h"
#include "util/kivStringUtils.h"
#include "util/kivVersion.h"

namespace {

struct QCOptions {
  std::string reference, posterior;
  std::string names;  // label description file
  bool windowSet = false;
  float window[2] = {0.f, 0.f};
  bool voxelSet = false;
  int voxel[3] = {0, 0, 0};
  int slices = 1;
  int size = kivQCPicture::kDefaultPanelSize;
  float crop = -1.f;  // mm
};

void PrintUsage() {
  PrintText("  Usage: vozQC TargetImage LabelImage Picture.png [options]\n",
            "         vozQC -h | --help | --version\n",
            "  Writes one PNG: the target in axial, coronal and sagittal planes through the centre\n",
            "  of the labels, each label as a coloured outline over a light fill, with a legend.\n",
            "  Options:\n",
            "    -ref RefLabelImage   reference labels as dashed outlines, Dice per label in the legend\n",
            "    -window low high     greyscale window (default: 1st to 99th percentile; -200 to 600 for CT)\n",
            "    -voxel x y z         planes through this grid voxel instead of the labels' centre\n",
            "    -slices n            n slices per plane, spread over the labelled region (default 1)\n",
            "    -posterior Image     heat map of a probability image in [0, 1] instead of the labels\n",
            "    -size pixels         longest side of the largest plane (default 300)\n",
            "    -crop mm             show only the labelled region and a margin of mm around it\n",
            "    -names File          structure names and colours: ITK-SNAP .label, Slicer colour table or\n",
            "                         CSV value,name[,r,g,b]\n");
}

// Accepts a word only if all of it is a number: "12mm" stops at the m and is refused, and an empty
// word leaves end at its start.
bool ParseInt(const char* word, int* value) {
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  const long v = std::strtol(word, &end, 10);
  // The limits lie inside a 32-bit int, so the cast below cannot change the value.
  if (end == word || *end != '\0' || errno != 0 || v < -1000000000L || v > 1000000000L) return false;
  *value = static_cast<int>(v);
  return true;
}

bool ParseFloat(const char* word, float* value) {
  char* end = nullptr;
  errno = 0;
  const float v = std::strtof(word, &end);
  // Infinity and NaN are no intensities: a window of them would draw nothing.
  if (end == word || *end != '\0' || errno != 0 || !std::isfinite(v)) return false;
  *value = v;
  return true;
}

const std::vector<std::string> kOptionNames = {"-ref",  "-posterior", "-window",  "-voxel",   "-slices",
                                               "-size", "-crop",      "-names",   "-h",       "--help",   "--version"};

bool ReadOptions(int argc, char** argv, QCOptions* o) {
  for (int i = 4; i < argc; ++i) {
    const std::string option = argv[i];
    const int needed = option == "-window" ? 2 : option == "-voxel" ? 3 : 1;
    const bool known = option == "-ref" || option == "-posterior" || option == "-window" || option == "-voxel" ||
                       option == "-slices" || option == "-size" || option == "-crop" || option == "-names";
    if (!known)
      return PrintUnknownOption(option, kOptionNames, "vozQC");
    if (i + needed >= argc) return PrintError("option ", option, " needs ", needed, needed == 1 ? " value" : " values");
    const char* const* v = argv + i + 1;
    bool ok = true;
    if (option == "-ref") {
      o->reference = v[0];
    } else if (option == "-posterior") {
      o->posterior = v[0];
    } else if (option == "-names") {
      o->names = v[0];
    } else if (option == "-window") {
      ok = ParseFloat(v[0], &o->window[0]) && ParseFloat(v[1], &o->window[1]) && o->window[0] < o->window[1];
      o->windowSet = true;
    } else if (option == "-voxel") {
      ok = ParseInt(v[0], &o->voxel[0]) && ParseInt(v[1], &o->voxel[1]) && ParseInt(v[2], &o->voxel[2]);
      o->voxelSet = true;
    } else if (option == "-slices") {
      ok = ParseInt(v[0], &o->slices) && o->slices >= 1 && o->slices <= 12;
    } else if (option == "-crop") {
      ok = ParseFloat(v[0], &o->crop) && o->crop >= 0.f && o->crop <= 1e4f;
    } else {
      ok = ParseInt(v[0], &o->size) && o->size >= 32 && o->size <= 4000;
    }
    if (!ok) {
      const char* expected = option == "-window" ? "two finite numbers, low below high"
                             : option == "-voxel" ? "three integers"
                             : option == "-slices" ? "an integer from 1 to 12"
                             : option == "-size" ? "an integer from 32 to 4000"
                             : option == "-crop" ? "a margin from 0 to 10000 mm"
                                                 : "";
      return PrintError("option ", option, " needs ", expected);
    }
    i += needed;
  }
  return true;
}

// The reader's own error line names the file and the reason; a missing file gets one line here.
bool ReadVolume(kivImageDataT<short>* image, const std::string& name, const char* role) {
  if (access(name.c_str(), R_OK) != 0) return PrintError("cannot open ", role, " ", name, ": no such readable file");
  return OpenImageFile(image, name);
}

// The picture is renamed over its name: a name that is one of the inputs (by file identity, however
// spelled or linked) would replace that input.
bool CheckPictureIsNoInput(const std::string& pictureName, const std::vector<std::string>& inputs) {
  kivFileIdentity picture;
  // Without an identity for the picture name there is nothing to compare, so the name is accepted.
  if (!GetFileIdentity(pictureName, &picture)) return true;
  for (const std::string& input : inputs) {
    kivFileIdentity id;
    // Empty entries stand for -ref or -posterior not given.
    if (!input.empty() && GetFileIdentity(input, &id) && id == picture)
      return PrintError("picture ", pictureName, " is the input ", input, ": choose another picture name");
  }
  return true;
}

}  // namespace

bool ReadPosteriorImage(const std::string& name, kivImageDataT<float>* posterior) {
  kivImageDataT<short> stored;
  if (!ReadVolume(&stored, name, "posterior image")) return false;
  if (!posterior->NewImage(stored.GetInfo())) return PrintError("out of memory for posterior image ", name);
  posterior->SetImageInfo(stored.GetInfo());
  // Probabilities in [0, 1] arrive multiplied by the power of two that spreads them over 16 bits;
  // the smallest power of two at or above the maximum undoes that.
  const float maximum = stored.GetMaxGreyscale();
  // A maximum of 1 or less leaves the values as stored. A maximum of 20000 gives 32768, so a
  // stored 16384 becomes 0.5.
  float divisor = 1.f;
  while (divisor < maximum) divisor *= 2.f;
  const int n = stored.GetNumberOfPixels();
  // Raw buffers on purpose: one conversion pass on two volumes of the same grid.
  const short* in = stored.GetImageData();
  float* out = posterior->GetImageData();
  // The float divisor keeps this from being an integer division, which would cut the fractions to
  // 0.
  for (int i = 0; i < n; ++i) out[i] = in[i] / divisor;
  return true;
}

bool CheckPictureFolder(const std::string& pictureName) {
  // The folder that takes the temporary: a link's target's.
  const std::string file = WrittenFileName(pictureName);
  const size_t slash = file.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  if (access(folder.c_str(), W_OK | X_OK) != 0)
    return PrintError("cannot write picture ", pictureName, ": folder ", folder, " is missing or not writable");
  return true;
}

// Sets nothing but the two volumes and their names, so the rest stays at kivQCPicture's defaults.
// A failed Render skips the write.
bool WriteQCPicture(const kivImageDataT<short>* target, const std::string& targetName,
                    const kivImageDataT<short>* labels, const std::string& labelName,
                    const std::string& pictureName) {
  kivQCPicture picture;
  picture.SetTarget(target, targetName);
  picture.SetLabels(labels, labelName);
  return picture.Render() && picture.WritePNG(pictureName);
}

bool CheckQCPictureTarget(const kivImageDataT<short>* target, const std::string& targetName) {
  return kivQCPicture::CheckDrawableTarget(target, targetName);
}

int RunQCProgram(int argc, char** argv) {
  const kivHelpRequest help = FindHelpRequest(argc, argv);
  if (argc == 1 || help == kivHelpRequest::Help) {
    PrintUsage();
    return 0;
  }
  if (help == kivHelpRequest::Version) {
    PrintText(VersionLine("vozQC"), "\n");
    return 0;
  }
  // A dash-word is never taken for a file name.
  for (int i = 1; i < argc && i < 4; ++i)
    if (IsOptionName(argv[i])) return PrintUnknownOption(argv[i], kOptionNames, "vozQC"), 1;
  if (argc < 4) {
    PrintError("vozQC needs the target, the label image and the picture's name, ", argc - 1, " given");
    PrintErrorText("  vozQC --help shows the usage\n");
    return 1;
  }
  QCOptions o;
  if (!ReadOptions(argc, argv, &o)) return 1;
  const std::string pictureName = argv[3];
  if (!CheckOutputIsFileOrNew(pictureName) || !CheckPictureFolder(pictureName)) return 1;
  if (!CheckPictureIsNoInput(pictureName, {argv[1], argv[2], o.reference, o.posterior, o.names})) return 1;
  kivLabelNameTable names;
  if (!o.names.empty() && !names.ReadFile(o.names)) return 1;
  kivImageDataT<short> target, labels, reference;
  kivImageDataT<float> posterior;
  {
    // The readers' "success:" lines would bury the one line that names the picture.
    kivVerbosityGuard quiet(0);
    if (!ReadVolume(&target, argv[1], "target image") || !ReadVolume(&labels, argv[2], "label image")) return 1;
    if (!o.reference.empty() && !ReadVolume(&reference, o.reference, "reference label image")) return 1;
    if (!o.posterior.empty() && !ReadPosteriorImage(o.posterior, &posterior)) return 1;
  }
  kivQCPicture picture;
  picture.SetTarget(&target, argv[1]);
  picture.SetLabels(&labels, argv[2]);
  if (!o.reference.empty()) picture.SetReference(&reference, o.reference);
  if (!o.posterior.empty()) picture.SetPosterior(&posterior, o.posterior);
  if (!o.names.empty()) picture.SetLabelNames(&names);
  if (o.windowSet) picture.SetWindow(o.window[0], o.window[1]);
  if (o.voxelSet) picture.SetCentreVoxel(o.voxel[0], o.voxel[1], o.voxel[2]);
  picture.SetSlicesPerPlane(o.slices);
  picture.SetPanelSize(o.size);
  picture.SetCropMargin(o.crop);
  return picture.Render() && picture.WritePNG(pictureName) ? 0 : 1;
}
