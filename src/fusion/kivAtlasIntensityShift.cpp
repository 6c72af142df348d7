/*
 * Shifts each atlas's intensities label by label so that a label's mean matches the target's mean
 * for the same label. Target means are measured once, then every atlas is checked for size,
 * measured and rewritten in place before the next one starts. Both measurements go through one
 * helper, whose flags decide which labels take part.
 */
#include "fusion/kivAtlasIntensityShift.h"

#include <vector>

#include "fusion/kivLabelImageUtils.h"
#include "util/kivMathUtils.h"
#include "util/kivMessage.h"

namespace {

// Means of image per label over the voxels where labelImage holds that label; has[l] is false
// when the label covers fewer than two voxels (no mean is defined then).
void LabelMeans(const kivImageDataT<short>* image, const kivImageDataT<short>* labelImage,
                int nLabels, const short* labels, std::vector<float>& means,
                std::vector<char>& has) {
  // Resetting both vectors lets the caller reuse them from atlas to atlas without stale means.
  means.assign(nLabels, 0.0f);
  has.assign(nLabels, 0);
  for (int l = 0; l < nLabels; ++l) {
    float deviation = 0.0f;
    // The count is -1 when the grids differ, so that case also clears the flag.
    has[l] = ComputeRegionStatistics(&means[l], &deviation, image, nullptr, labelImage,
                                     labels[l]) >= 2;
  }
}

short ClampToShort(int value) {
  if (value < -32768) return -32768;
  if (value > 32767) return 32767;
  return static_cast<short>(value);
}

}  // namespace

bool ShiftAtlasIntensitiesToTarget(const kivImageDataT<short>* target,
                                   const kivImageDataT<short>* targetLabels, int nAtlas,
                                   kivImageDataT<short>* atlasImages,
                                   const kivImageDataT<short>* atlasLabels, int nLabels,
                                   const short* labels, const char* progressTitle) {
  if (nLabels < 1 || labels == nullptr) return true;
  std::vector<float> targetMeans;
  std::vector<char> hasTarget;
  LabelMeans(target, targetLabels, nLabels, labels, targetMeans, hasTarget);
  const short minLabel = labels[0];
  const short maxLabel = labels[nLabels - 1];
  // Direct lookup from label value to list position: labels 2, 5, 9 give 8 entries, with 5 at
  // entry 3 holding 1 and the gaps holding -1.
  std::vector<int> labelToIndex(maxLabel - minLabel + 1, -1);
  for (int l = 0; l < nLabels; ++l) labelToIndex[labels[l] - minLabel] = l;

  PrintProgress("success: ", progressTitle);
  std::vector<float> atlasMeans;
  std::vector<char> hasAtlas;
  for (int a = 0; a < nAtlas; ++a) {
    kivImageDataT<short>& image = atlasImages[a];
    const kivImageDataT<short>& labelImage = atlasLabels[a];
    const int nVoxels = image.GetNumberOfPixels();
    if (labelImage.GetNumberOfPixels() != nVoxels) {
      PrintProgress("\n");
      // Atlases before this one stay shifted.
      return PrintError("atlas ", a, ": intensity and label images differ in size");
    }
    // Must precede the voxel loop, which overwrites the intensities being averaged.
    LabelMeans(&image, &labelImage, nLabels, labels, atlasMeans, hasAtlas);
    short* values = image.GetImageData();
    const short* atlasLabel = labelImage.GetImageData();
    // Raw buffers on purpose: skips the virtual accessor per voxel; sizes checked above.
    for (int i = 0; i < nVoxels; ++i) {
      const short label = atlasLabel[i];
      if (label < minLabel || label > maxLabel) continue;
      const int l = labelToIndex[label - minLabel];
      // The -1 test comes first because l indexes both flag vectors.
      if (l < 0 || !hasTarget[l] || !hasAtlas[l]) continue;
      // With value 100, target mean 80.5 and atlas mean 95.25, the sum 85.25 is stored as 85.
      values[i] = ClampToShort(Round(values[i] + targetMeans[l] - atlasMeans[l]));
    }
    PrintProgress(a + 1, " ");
  }
  PrintProgress("\n");
  return true;
}
