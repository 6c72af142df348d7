/*
 * Counts voxels per label value in one pass over both images, then turns the counts into a Dice
 * value per label and their unweighted mean.
 */
#include "metrics/kivDiceScore.h"

#include <vector>

#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"
#include "util/kivMessage.h"

bool ComputeDiceScore(const kivImageDataT<short>* reference, const kivImageDataT<short>* test,
                      kivDiceScore* score) {
  if (reference == nullptr || test == nullptr || reference->IsEmpty() || test->IsEmpty())
    return PrintError("Dice needs two label images with voxels");
  if (!reference->IsSameGrid(test) || !reference->GetInfo()->IsSameOrientation(test->GetInfo()))
    return PrintError("label images differ in geometry; Dice needs both on one grid");

  struct Counts {
    long long reference = 0;
    long long test = 0;
    long long both = 0;
  };
  // One slot per 16-bit value, so the voxel loop only indexes.
  std::vector<Counts> counts(65536);
  const int n = reference->GetNumberOfPixels();
  // Raw buffers on purpose: one pass, same grid checked above.
  const short* a = reference->GetImageData();
  const short* b = test->GetImageData();
  for (int i = 0; i < n; ++i) {
    // Shifting by 32768 maps labels -32768 to 32767 onto slots 0 to 65535, so negative labels
    // index validly.
    ++counts[a[i] + 32768].reference;
    ++counts[b[i] + 32768].test;
    if (a[i] == b[i]) ++counts[a[i] + 32768].both;
  }

  *score = kivDiceScore();
  double sum = 0.0;
  for (int v = 0; v < 65536; ++v) {
    const Counts& c = counts[v];
    const short label = static_cast<short>(v - 32768);
    // Skipping values absent from both images also keeps the division below from being 0/0.
    if (label == 0 || c.reference + c.test == 0) continue;
    // Labels of 100 and 50 voxels sharing 30 give 60 / 150 = 0.4; a label present in one image
    // only scores 0 and lowers the mean.
    const double d = 2.0 * static_cast<double>(c.both) / static_cast<double>(c.reference + c.test);
    score->labels.push_back(label);
    score->dice.push_back(d);
    sum += d;
  }
  if (!score->labels.empty()) score->mean = sum / static_cast<double>(score->labels.size());
  return true;
}
