#include "app/kivFusionRegion.h"

#include <algorithm>
#include <set>

#include "image/kivImageDataT.h"
#include "io/kivImageFileIO.h"
#include "modelling/kivImageModelingBaseT.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"
#include "util/kivStringUtils.h"

namespace {

// The grid tolerance of the atlas resampling: a hundredth of the target's finest spacing.
constexpr float kWorldGridTolerance = 0.01f;

// Voxels marked by a non-zero value; false when there is none.
bool MarkNonZero(const kivImageDataT<short>& image, kivImageDataT<bool>* mask) {
  if (!mask->NewImage(image.GetInfo())) return false;
  const int n = image.GetNumberOfPixels();
  const short* in = image.GetImageData();
  bool* out = mask->GetImageData();
  bool any = false;
  // Raw buffers on purpose: one pass over the voxels.
  for (int i = 0; i < n; ++i) {
    out[i] = in[i] != 0;
    any = any || out[i];
  }
  return any;
}

}  // namespace

bool ReadLabelSelection(const std::string& word, const char* option, std::vector<short>* values) {
  values->clear();
  std::string rest = word;
  for (;;) {
    const std::string::size_type comma = rest.find(',');
    int value = 0;
    if (!ReadWholeNumber(rest.substr(0, comma), &value) || value < -32768 || value > 32767)
      return PrintError("option ", option, " ", word,
                        ": give the labels as comma-separated whole numbers from -32768 to 32767 (1,3,5)");
    values->push_back(static_cast<short>(value));
    if (comma == std::string::npos) return true;
    rest.erase(0, comma + 1);
  }
}

void ApplyLabelSelection(int nAtlas, kivImageDataT<short>* labels, const std::vector<short>& values, bool exclude,
                         const char* option) {
  const std::set<short> listed(values.begin(), values.end());
  std::vector<std::set<short>> held(std::max(nAtlas, 0));
  ParallelFor(nAtlas, 1, [&](int begin, int end, int) {
    for (int a = begin; a < end; ++a) {
      const int n = labels[a].GetNumberOfPixels();
      short* p = labels[a].GetImageData();
      short last = 0;
      bool keepLast = !exclude && listed.count(0) > 0;
      // Raw buffer on purpose: labels come in runs, so the set is asked once per change.
      for (int i = 0; i < n; ++i) {
        if (p[i] != last || i == 0) {
          last = p[i];
          held[a].insert(last);
          keepLast = (listed.count(last) > 0) != exclude;
        }
        if (!keepLast) p[i] = 0;
      }
    }
  });
  std::set<short> any;
  for (const std::set<short>& h : held) any.insert(h.begin(), h.end());
  for (short v : values)
    if (v != 0 && any.count(v) == 0) PrintWarning("label ", v, " of ", option, " is in no atlas");
}

bool ReadDecisionMask(const std::string& fileName, const kivImageDataT<short>& target, kivImageDataT<bool>* mask) {
  kivImageDataT<short> image;
  {
    kivVerbosityGuard quiet(0);
    // One line for an unreadable mask: the role, then the reader's reason.
    kivMessageCapture messages;
    SetThreadMessageCapture(&messages);
    const bool opened = OpenImageFile(&image, fileName, kivVoxelRole::Label);
    SetThreadMessageCapture(nullptr);
    if (!opened && !PrefixLastCapturedError(&messages, "mask image open failed: "))
      messages.sErr += "error: mask image open failed\n";
    ReplayMessageCapture(messages);
    if (!opened) return false;
  }
  if (image.GetInfo()->m_iDimension > 3 && image.GetInfo()->m_iSize[3] > 1)
    return PrintError("mask ", fileName, " holds ", image.GetInfo()->m_iSize[3], " volumes; give a 3-D mask");
  kivImageDataT<bool> own;
  if (!MarkNonZero(image, &own)) return PrintError("mask ", fileName, " is empty: no voxel of it is non-zero");
  const kivImageInfo* grid = target.GetInfo();
  const float* s = grid->m_fSpacing;
  const float tolerance = kWorldGridTolerance * std::min(s[0], std::min(s[1], s[2]));
  if (!grid->IsSameWorldGrid(image.GetInfo(), tolerance)) {
    kivImageModelingBaseT<short, float> nearest;
    nearest.SetImage(&image);
    if (!nearest.ResampleIntoGeometry(grid)) return PrintError("mask ", fileName, " cannot be resampled onto the target's grid");
    PrintWarning("mask ", fileName, " lies on another grid: resampled onto the target's by the nearest voxel in world coordinates");
  }
  if (!MarkNonZero(image, mask))
    return PrintError("mask ", fileName, " does not overlap the target: none of its voxels lies in the target's extent");
  return true;
}
