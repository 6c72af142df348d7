/*
 * Writes a small, repeatable label fusion case to a folder for tests that need real files. A label
 * volume of three blocks is built first, intensities are derived from it, and both are saved; each
 * atlas repeats this with shifted blocks and another noise seed. The list files come last, once
 * every image they name has been saved.
 */
#include "kivFusionCaseFixture.h"

#include <filesystem>

#include "image/kivImageDataT.h"
#include "io/kivImageFileIO.h"
#include "support/kivTestSupport.h"
#include "support/kivVolumeFixtures.h"

namespace kivtest {
namespace {

// Leaves room for shifts of one voxel: the largest block bounds become 12, 11 and 8, and the
// smallest 1, so no block is cut off.
constexpr int kNx = 14, kNy = 12, kNz = 10;
constexpr float kSpacing = 1.5f;
const int kShifts[][3] = {{1, 0, 0}, {0, -1, 0}, {0, 0, 1}, {-1, 1, 0}, {1, 1, -1}, {0, 0, -1}};

// A null shift gives the unshifted blocks, used for the truth.
std::unique_ptr<kivImageDataT<short>> Labels(const std::array<short, 3>& l, const int* shift) {
  const int dx = shift ? shift[0] : 0, dy = shift ? shift[1] : 0, dz = shift ? shift[2] : 0;
  return MakeLabelBlockVolume(kNx, kNy, kNz,
                              {{2 + dx, 2 + dy, 2 + dz, 5 + dx, 5 + dy, 5 + dz, l[0]},
                               {8 + dx, 2 + dy, 2 + dz, 11 + dx, 5 + dy, 5 + dz, l[1]},
                               {2 + dx, 7 + dy, 4 + dz, 5 + dx, 10 + dy, 7 + dz, l[2]}},
                              kSpacing);
}

// Intensity by block plus a small noise pattern that differs per seed.
std::unique_ptr<kivImageDataT<short>> Intensities(const kivImageDataT<short>& labels,
                                                  const std::array<short, 3>& l, int seed) {
  auto image = MakeVolume<short>(kNx, kNy, kNz, kSpacing);
  const short* in = labels.GetImageData();
  short* out = image->GetImageData();
  for (int i = 0, n = image->GetNumberOfPixels(); i < n; ++i) {
    short base = 10;
    // Intensity follows the block's place, not its label value: 100, 200, 300. A label of 0 stays
    // at 10, and if two blocks share a label the later one wins.
    for (int k = 0; k < 3; ++k)
      if (in[i] == l[k] && l[k] != 0) base = static_cast<short>(100 * (k + 1));
    // Noise runs from -3 to 3. For i = 0 and seed 1, 11 % 7 = 4 adds 1, so background 10 becomes
    // 11.
    out[i] = static_cast<short>(base + ((i * 37 + seed * 11) % 7) - 3);
  }
  return image;
}

}  // namespace

bool WriteFusionCase(const std::string& folder, int nAtlas, const std::array<short, 3>& labels,
                     FusionCaseFiles* c) {
  *c = FusionCaseFiles();
  c->target = folder + "/target.nii.gz";
  c->truth = folder + "/truth.nii.gz";
  c->imageList = folder + "/images.txt";
  c->labelList = folder + "/labels.txt";
  auto truth = Labels(labels, nullptr);
  auto target = Intensities(*truth, labels, 0);
  if (!SaveImageFile(target.get(), c->target) || !SaveImageFile(truth.get(), c->truth)) return false;
  std::string imageText, labelText;
  const int nShifts = static_cast<int>(sizeof(kShifts) / sizeof(kShifts[0]));
  for (int a = 0; a < nAtlas; ++a) {
    // The seventh atlas reuses the first shift, but its noise seed differs.
    auto atlasLabels = Labels(labels, kShifts[a % nShifts]);
    auto atlasImage = Intensities(*atlasLabels, labels, a + 1);
    c->atlasImages.push_back(folder + "/atlas" + std::to_string(a) + "_image.nii.gz");
    c->atlasLabels.push_back(folder + "/atlas" + std::to_string(a) + "_label.nii.gz");
    if (!SaveImageFile(atlasImage.get(), c->atlasImages.back()) ||
        !SaveImageFile(atlasLabels.get(), c->atlasLabels.back()))
      return false;
    // Both lists grow in the same pass, so the same line in each names the same atlas.
    imageText += c->atlasImages.back() + "\n";
    labelText += c->atlasLabels.back() + "\n";
  }
  return WriteTextFile(c->imageList, imageText) && WriteTextFile(c->labelList, labelText);
}

// An empty stem matches every name. Subfolders are listed by name but not entered.
std::set<std::string> FilesIn(const std::string& folder, const std::string& stem) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(stem, 0) == 0) names.insert(name);
  }
  return names;
}

}  // namespace kivtest
