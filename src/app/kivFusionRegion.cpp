#include "app/kivFusionRegion.h"

#include <algorithm>
#include <climits>
#include <cstddef>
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
                         const char* option, bool warn) {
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
  if (!warn) return;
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

bool kivFusionCrop::IsWhole() const {
  for (int d = 0; d < 3; ++d)
    if (iFirst[d] != 0 || iSize[d] != iWhole[d]) return false;
  return true;
}

bool FindFusionCrop(const kivImageDataT<bool>& mask, int margin, kivFusionCrop* crop) {
  int n[4];
  mask.GetImageSize(n[0], n[1], n[2], n[3]);
  const int nz = n[2] * n[3];
  // Per slice the x and y extent of its marked voxels (slices split over the workers).
  struct Extent {
    int lo[2] = {INT_MAX, INT_MAX};
    int hi[2] = {-1, -1};
  };
  std::vector<Extent> slices(std::max(nz, 0));
  const bool* p = mask.GetImageData();
  // Raw buffer on purpose: one pass over the mask.
  ParallelFor(nz, 1, [&](int begin, int end, int) {
    for (int z = begin; z < end; ++z) {
      Extent& e = slices[z];
      for (int y = 0; y < n[1]; ++y) {
        const bool* row = p + (static_cast<std::size_t>(z) * n[1] + y) * n[0];
        for (int x = 0; x < n[0]; ++x) {
          if (!row[x]) continue;
          e.lo[0] = std::min(e.lo[0], x), e.hi[0] = std::max(e.hi[0], x);
          e.lo[1] = std::min(e.lo[1], y), e.hi[1] = std::max(e.hi[1], y);
        }
      }
    }
  });
  int lo[3] = {INT_MAX, INT_MAX, INT_MAX}, hi[3] = {-1, -1, -1};
  for (int z = 0; z < nz; ++z) {
    if (slices[z].hi[0] < 0) continue;
    for (int d = 0; d < 2; ++d) lo[d] = std::min(lo[d], slices[z].lo[d]), hi[d] = std::max(hi[d], slices[z].hi[d]);
    lo[2] = std::min(lo[2], z), hi[2] = std::max(hi[2], z);
  }
  if (hi[0] < 0) return false;
  bool whole = false;
  for (int d = 2; d >= 0; --d) {
    crop->iWhole[d] = d < 2 ? n[d] : nz;
    int first = std::max(0, lo[d] - margin);
    int last = std::min(crop->iWhole[d] - 1, hi[d] + margin);
    // Past a face of x or y an offset wraps into the next row or slice: that axis and x are taken
    // whole. Past a face of z it leaves the volume, on the whole grid as in the crop.
    if (d < 2 && (first == 0 || last == crop->iWhole[d] - 1)) whole = true;
    if (whole) first = 0, last = crop->iWhole[d] - 1;
    crop->iFirst[d] = first;
    crop->iSize[d] = last - first + 1;
  }
  return true;
}

namespace {

// Row copies between the crop's box and the whole grid; toWhole chooses the direction.
template <typename T>
void CopyBoxRows(const kivFusionCrop& crop, T* whole, T* part, bool toWhole) {
  const int nRows = crop.iSize[1] * crop.iSize[2];
  // Raw buffers on purpose: whole rows of the box, bounds fixed by the crop.
  ParallelFor(nRows, 64, [&](int begin, int end, int) {
    for (int r = begin; r < end; ++r) {
      const int y = r % crop.iSize[1], z = r / crop.iSize[1];
      T* w = whole + (static_cast<std::size_t>(z + crop.iFirst[2]) * crop.iWhole[1] + y + crop.iFirst[1]) * crop.iWhole[0] +
             crop.iFirst[0];
      T* c = part + static_cast<std::size_t>(r) * crop.iSize[0];
      if (toWhole)
        std::copy(c, c + crop.iSize[0], w);
      else
        std::copy(w, w + crop.iSize[0], c);
    }
  });
}

}  // namespace

template <typename T>
bool CropVolume(const kivImageDataT<T>& whole, const kivFusionCrop& crop, kivImageDataT<T>* part) {
  if (whole.GetNumberOfPixels() != crop.iWhole[0] * crop.iWhole[1] * crop.iWhole[2]) return false;
  kivImageInfo info;
  whole.GetImageInfo(&info);
  const int lower[4] = {-crop.iFirst[0], -crop.iFirst[1], -crop.iFirst[2], 0};
  int upper[4] = {0, 0, 0, 0};
  for (int d = 0; d < 3; ++d) upper[d] = crop.iFirst[d] + crop.iSize[d] - crop.iWhole[d];
  if (!info.ExtendROI(lower, upper) || !part->NewImage(&info)) return false;
  part->SetImageInfo(&info);  // keeps type code, file name, slope and intercept
  CopyBoxRows(crop, const_cast<T*>(whole.GetImageData()), part->GetImageData(), false);
  return true;
}

template <typename T>
bool PasteVolume(const kivImageDataT<T>& part, const kivFusionCrop& crop, const kivImageInfo* header, T outside,
                 kivImageDataT<T>* whole) {
  if (part.GetNumberOfPixels() != crop.iSize[0] * crop.iSize[1] * crop.iSize[2] || !whole->NewImage(header))
    return false;
  T* p = whole->GetImageData();
  const int n = whole->GetNumberOfPixels();
  if (n != crop.iWhole[0] * crop.iWhole[1] * crop.iWhole[2]) return false;
  std::fill(p, p + n, outside);
  CopyBoxRows(crop, p, const_cast<T*>(part.GetImageData()), true);
  return true;
}

template bool CropVolume(const kivImageDataT<short>&, const kivFusionCrop&, kivImageDataT<short>*);
template bool CropVolume(const kivImageDataT<bool>&, const kivFusionCrop&, kivImageDataT<bool>*);
template bool PasteVolume(const kivImageDataT<short>&, const kivFusionCrop&, const kivImageInfo*, short,
                          kivImageDataT<short>*);
template bool PasteVolume(const kivImageDataT<float>&, const kivFusionCrop&, const kivImageInfo*, float,
                          kivImageDataT<float>*);
