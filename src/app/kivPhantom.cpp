#include "app/kivPhantom.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/kivEntryPoint.h"
#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"
#include "io/kivAtomicFileWrite.h"
#include "io/kivImageFileIO.h"
#include "util/kivCommandLine.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"
#include "util/kivStringUtils.h"
#include "util/kivVersion.h"

namespace {

struct Ellipsoid {
  float c[3];  // centre, mm from the grid centre
  float r[3];  // semi-axes, mm
  bool Contains(const float p[3]) const {
    float s = 0.f;
    for (int k = 0; k < 3; ++k) {
      const float d = (p[k] - c[k]) / r[k];
      s += d * d;
    }
    return s <= 1.f;
  }
};

struct Structure {
  short label;
  short hu;  // mean CT value of the structure
  Ellipsoid shape;
};

// First match wins, so the cavity sits inside its myocardium and the chambers do not overlap.
const Structure kHeart[] = {
    {500, 350, {{8, -4, -4}, {15, 11, 11}}},    // left ventricle cavity
    {205, 130, {{8, -4, -4}, {21, 17, 17}}},    // left ventricle myocardium
    {600, 260, {{-13, -13, -2}, {17, 10, 14}}}, // right ventricle
    {420, 330, {{12, 17, 8}, {11, 8, 9}}},      // left atrium
    {550, 240, {{-16, 11, 4}, {10, 9, 10}}},    // right atrium
    {820, 370, {{0, 5, 17}, {6, 6, 14}}},       // ascending aorta
    {850, 280, {{-10, -6, 20}, {7, 7, 10}}},    // pulmonary artery
};
const Ellipsoid kBody = {{0, 0, 0}, {48, 40, 400}};
const Ellipsoid kLungs[] = {{{-30, 2, 0}, {15, 26, 60}}, {{32, 2, 0}, {14, 26, 60}}};
constexpr short kBodyHU = 40;
constexpr short kLungHU = -750;
constexpr short kAirHU = -1000;

void Classify(const float p[3], short* label, short* hu) {
  for (const Structure& s : kHeart)
    if (s.shape.Contains(p)) {
      *label = s.label;
      *hu = s.hu;
      return;
    }
  *label = 0;
  *hu = kAirHU;
  if (!kBody.Contains(p)) return;
  *hu = kBodyHU;
  for (const Ellipsoid& lung : kLungs)
    if (lung.Contains(p)) *hu = kLungHU;
}

// Smooth displacement (mm): three low-frequency waves per axis plus a small shift.
struct Deformation {
  float amplitude[3][3] = {};
  float wave[3][3][3] = {};  // [axis][term][component], radians per mm
  float phase[3][3] = {};
  float shift[3] = {};

  void Apply(const float p[3], float q[3]) const {
    for (int a = 0; a < 3; ++a) {
      float d = shift[a];
      for (int t = 0; t < 3; ++t) {
        const float arg = wave[a][t][0] * p[0] + wave[a][t][1] * p[1] + wave[a][t][2] * p[2];
        d += amplitude[a][t] * std::sin(arg + phase[a][t]);
      }
      q[a] = p[a] + d;
    }
  }
};

Deformation RandomDeformation(std::mt19937& rng) {
  std::uniform_real_distribution<float> amp(0.5f, 1.6f);
  std::uniform_real_distribution<float> freq(-0.06f, 0.06f);  // wavelengths of 100 mm and more
  std::uniform_real_distribution<float> phase(0.f, 6.2831853f);
  std::uniform_real_distribution<float> shift(-1.5f, 1.5f);
  Deformation d;
  for (int a = 0; a < 3; ++a) {
    d.shift[a] = shift(rng);
    for (int t = 0; t < 3; ++t) {
      d.amplitude[a][t] = amp(rng);
      d.phase[a][t] = phase(rng);
      for (int k = 0; k < 3; ++k) d.wave[a][t][k] = freq(rng);
    }
  }
  return d;
}

short ToShort(float v) {
  const float r = std::round(v);
  return static_cast<short>(r < -32768.f ? -32768.f : (r > 32767.f ? 32767.f : r));
}

bool NewVolume(const kivPhantomSettings& s, kivImageDataT<short>* v) {
  const int size[4] = {s.iSize[0], s.iSize[1], s.iSize[2], 1};
  const float spacing[4] = {s.fSpacing, s.fSpacing, s.fSpacing, 1.f};
  kivImageInfo geometry;
  if (!v->NewImage(3, size, spacing, &geometry) || v->IsEmpty())
    return PrintError("cannot allocate a phantom volume of ", size[0], "x", size[1], "x", size[2]);
  v->SetDataType(15);
  return true;
}

std::string AtlasName(const std::string& folder, int a, const char* kind) {
  char number[16];
  std::snprintf(number, sizeof(number), "%02d", a + 1);
  return folder + "/atlas" + number + "_" + kind + ".nii.gz";
}

constexpr int kMaxPhantomWorkers = 8;

// The writer's "success:" line per file would drown the one progress dot per atlas.
bool SaveQuietly(const kivImageDataT<short>* volume, const std::string& name) {
  kivVerbosityGuard quiet(0);
  return SaveImageFile(volume, name);
}

}  // namespace

bool MakePhantomVolumes(const kivPhantomSettings& s, int index, kivImageDataT<short>* image,
                        kivImageDataT<short>* labels) {
  if (index < -1 || index >= s.nAtlas) return PrintError("no phantom volume ", index);
  if (!NewVolume(s, image) || !NewVolume(s, labels)) return false;

  // One generator per volume, seeded from the case seed and the volume index, so any volume can
  // be made alone and comes out the same.
  std::mt19937 rng(s.uSeed * 1000003u + static_cast<unsigned int>(index + 1));
  const bool isTarget = index < 0;
  Deformation deformation;
  if (!isTarget) deformation = RandomDeformation(rng);
  std::uniform_real_distribution<float> gainDist(0.92f, 1.08f);
  const float gain = isTarget ? 1.f : gainDist(rng);
  std::normal_distribution<float> noise(0.f, isTarget ? 12.f : 18.f);

  const float h = s.fSpacing;
  const float centre[3] = {0.5f * (s.iSize[0] - 1), 0.5f * (s.iSize[1] - 1),
                           0.5f * (s.iSize[2] - 1)};
  // Raw buffers on purpose: the volumes were just allocated on these sizes.
  short* pImage = image->GetImageData();
  short* pLabel = labels->GetImageData();
  int i = 0;
  for (int z = 0; z < s.iSize[2]; ++z)
    for (int y = 0; y < s.iSize[1]; ++y)
      for (int x = 0; x < s.iSize[0]; ++x, ++i) {
        const float p[3] = {(x - centre[0]) * h, (y - centre[1]) * h, (z - centre[2]) * h};
        float q[3] = {p[0], p[1], p[2]};
        if (!isTarget) deformation.Apply(p, q);
        short hu = 0;
        Classify(q, &pLabel[i], &hu);
        // Partial volume: the voxel value averages eight sub-voxel samples.
        float sum = 0.f;
        for (int k = 0; k < 8; ++k) {
          const float sub[3] = {q[0] + ((k & 1) ? 0.25f : -0.25f) * h,
                                q[1] + ((k & 2) ? 0.25f : -0.25f) * h,
                                q[2] + ((k & 4) ? 0.25f : -0.25f) * h};
          short subLabel = 0;
          short subHu = 0;
          Classify(sub, &subLabel, &subHu);
          sum += subHu;
        }
        pImage[i] = ToShort(gain * (sum / 8.f) + noise(rng));
      }
  return true;
}

bool WritePhantomCase(const std::string& folder, const kivPhantomSettings& s) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return PrintError("cannot create the folder ", folder);
  std::vector<std::string> outputs = {folder + "/target_image.nii.gz", folder + "/target_truth.nii.gz",
                                      folder + "/atlas_images.txt", folder + "/atlas_labels.txt"};
  for (int a = 0; a < s.nAtlas; ++a) {
    outputs.push_back(AtlasName(folder, a, "image"));
    outputs.push_back(AtlasName(folder, a, "label"));
  }
  for (const std::string& name : outputs)
    if (!CheckOutputIsFileOrNew(name)) return false;
  kivImageDataT<short> image;
  kivImageDataT<short> labels;
  if (!MakePhantomVolumes(s, -1, &image, &labels)) return false;
  if (!SaveQuietly(&image, folder + "/target_image.nii.gz") ||
      !SaveQuietly(&labels, folder + "/target_truth.nii.gz"))
    return false;

  std::ofstream imageList(folder + "/atlas_images.txt");
  std::ofstream labelList(folder + "/atlas_labels.txt");
  if (!imageList || !labelList) return PrintError("cannot write the list files in ", folder);
  imageList << "# atlas intensity images of the phantom case, one per line\n";
  labelList << "# atlas label images, in the same order\n";
  for (int a = 0; a < s.nAtlas; ++a) {
    imageList << a + 1 << " " << AtlasName(folder, a, "image") << "\n";
    labelList << a + 1 << " " << AtlasName(folder, a, "label") << "\n";
  }
  PrintProgress("writing ", s.nAtlas, " atlases ");
  // Every atlas has its own generator, so they are made in parallel, one per worker; the workers
  // are capped so that the volumes in flight stay a small multiple of one atlas.
  std::unique_ptr<bool[]> made(new bool[s.nAtlas]());
  std::vector<kivMessageCapture> messages(s.nAtlas);
  {
    // One quiet scope around all workers: a guard per worker would race on the shared level.
    kivVerbosityGuard quiet(0);
    ParallelForUpTo(kMaxPhantomWorkers, s.nAtlas, 1, [&](int begin, int end, int) {
      for (int a = begin; a < end; ++a) {
        SetThreadMessageCapture(&messages[a]);
        kivImageDataT<short> atlasImage, atlasLabels;
        made[a] = MakePhantomVolumes(s, a, &atlasImage, &atlasLabels) &&
                  SaveImageFile(&atlasImage, AtlasName(folder, a, "image")) &&
                  SaveImageFile(&atlasLabels, AtlasName(folder, a, "label"));
        SetThreadMessageCapture(nullptr);
      }
    });
  }
  for (int a = 0; a < s.nAtlas; ++a) {
    ReplayMessageCapture(messages[a]);
    if (!made[a]) return false;
    PrintProgress(".");
  }
  PrintProgress("\n");
  if (!imageList.flush() || !labelList.flush())
    return PrintError("cannot write the list files in ", folder);
  return true;
}

namespace {

void PrintPhantomUsage() {
  PrintText("  Usage: vozPhantom OutputFolder [-atlases n] [-seed s] [-size nx ny nz] [-spacing mm] [-v level]\n",
            "         vozPhantom -h | --help | --version\n",
            "  Writes a synthetic whole-heart CT target (target_image.nii.gz), its true labels\n",
            "  (target_truth.nii.gz), n deformed atlases (default 4) and their two list files;\n",
            "  volumes of 64 x 64 x 48 voxels of 1.6 mm unless -size and -spacing say otherwise.\n",
            "  The same seed (default 1) gives the same case; -v 0 prints only warnings and errors.\n");
}

// A whole number that fits an int, nothing after it: "3x" or "abc" is not read as 3 or 0.
bool ReadWholeNumber(const char* word, int* value) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(word, &end, 10);
  if (end == word || *end != '\0' || errno != 0 || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

int RunPhantomProgram(int argc, char** argv) {
  const kivHelpRequest help = FindHelpRequest(argc, argv);
  if (argc < 2 || help == kivHelpRequest::Help) {
    PrintPhantomUsage();
    return 0;
  }
  if (help == kivHelpRequest::Version) {
    PrintText(VersionLine("vozPhantom"), "\n");
    return 0;
  }
  const std::vector<std::string> known = {"-atlases", "-seed", "-size", "-spacing", "-v", "-h", "--help", "--version"};
  // A dash-word is never taken for the folder's name.
  if (IsOptionName(argv[1])) return PrintUnknownOption(argv[1], known, "vozPhantom"), 1;
  if (!ScanVerbosityOption(argc, argv)) return 1;
  kivPhantomSettings s;
  for (int i = 2; i < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "-v") {
      // Applied by the verbosity scan; a following value is skipped with it.
      if (i + 1 >= argc || IsOptionName(argv[i + 1])) --i;
      continue;
    }
    const bool isKnown = option == "-atlases" || option == "-seed" || option == "-spacing" || option == "-size";
    if (!isKnown) return PrintUnknownOption(option, known, "vozPhantom"), 1;
    if (i + 1 >= argc) return PrintError("option ", option, " needs a value"), 1;
    if (option == "-atlases") {
      if (!ReadWholeNumber(argv[i + 1], &s.nAtlas))
        return PrintError("option -atlases ", argv[i + 1], ": the value must be a whole number from 1 to 99"), 1;
    } else if (option == "-seed") {
      const char* word = argv[i + 1];
      char* end = nullptr;
      errno = 0;
      const unsigned long long seed = std::strtoull(word, &end, 10);
      // strtoull would take "-1" as the largest value and "abc" as 0.
      if (*word < '0' || *word > '9' || *end != '\0' || errno != 0 || seed > 4294967295ULL)
        return PrintError("option -seed ", word, ": the value must be a whole number from 0 to 4294967295"), 1;
      s.uSeed = static_cast<unsigned int>(seed);
    } else if (option == "-spacing") {
      char* end = nullptr;
      const float spacing = std::strtof(argv[i + 1], &end);
      if (end == argv[i + 1] || *end != '\0' || !std::isfinite(spacing))
        return PrintError("option -spacing ", argv[i + 1], ": the value must be a number of mm above 0"), 1;
      s.fSpacing = spacing;
    } else {
      if (i + 3 >= argc) return PrintError("option -size needs three values"), 1;
      for (int axis = 0; axis < 3; ++axis) {
        if (!ReadWholeNumber(argv[i + 1 + axis], &s.iSize[axis]))
          return PrintError("option -size ", argv[i + 1 + axis], ": each value must be a whole number of voxels"), 1;
      }
      i += 2;
    }
  }
  if (s.nAtlas < 1 || s.nAtlas > 99) return PrintError("-atlases must be 1 to 99"), 1;
  // The voxel count must stay an int, as the volumes index it.
  const double voxels = static_cast<double>(s.iSize[0]) * s.iSize[1] * s.iSize[2];
  if (s.iSize[0] < 1 || s.iSize[1] < 1 || s.iSize[2] < 1 || voxels > 2147483647.0)
    return PrintError("-size needs three voxel counts of at least 1 (at most 2147483647 voxels in all)"), 1;
  if (!(s.fSpacing > 0.f)) return PrintError("-spacing must be above 0 mm"), 1;
  if (!WritePhantomCase(argv[1], s)) return 1;
  PrintSuccess("phantom case with ", s.nAtlas, " atlases (seed ", s.uSeed, ") written to ",
               argv[1]);
  return 0;
}
