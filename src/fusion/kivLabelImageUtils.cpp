#include "fusion/kivLabelImageUtils.h"

#include <cmath>

namespace {

bool HasVoxels(const kivImageDataT<short>* image) {
  return image != nullptr && !image->IsEmpty() && image->GetNumberOfPixels() > 0;
}

// Interior scan shared by both boundary markers: calls mark(index, isBoundary) for every voxel off
// the outer layer, where isBoundary tells whether a 4- (2-D) or 6-neighbour (3-D, 4-D per frame)
// differs from the voxel. Neighbour offsets are computed once per call.
template <typename Mark>
void ScanInterior(const kivImageDataT<short>* labels, Mark mark) {
  int nx = 0, ny = 0, nz = 0, nt = 0;
  labels->GetImageSize(nx, ny, nz, nt);
  const short* pIn = labels->GetImageData();
  const int dim = labels->GetDimension();
  const int sx = 1, sy = nx, sz = nx * ny;
  if (dim == 2) {
    for (int y = 1; y < ny - 1; ++y) {
      for (int x = 1; x < nx - 1; ++x) {
        const int i = y * sy + x;
        const short c = pIn[i];
        const bool differs = pIn[i + sx] != c || pIn[i - sx] != c || pIn[i + sy] != c || pIn[i - sy] != c;
        mark(i, c, differs);
      }
    }
  } else if (dim == 3 || dim == 4) {
    for (int t = 0; t < nt; ++t) {
      for (int z = 1; z < nz - 1; ++z) {
        for (int y = 1; y < ny - 1; ++y) {
          const int row = ((t * nz + z) * ny + y) * nx;
          for (int x = 1; x < nx - 1; ++x) {
            const int i = row + x;
            const short c = pIn[i];
            const bool differs = pIn[i + sx] != c || pIn[i - sx] != c || pIn[i + sy] != c ||
                                 pIn[i - sy] != c || pIn[i + sz] != c || pIn[i - sz] != c;
            mark(i, c, differs);
          }
        }
      }
    }
  }
}

}  // namespace

bool ReplaceLabelBinary(kivImageDataT<short>* image, short label, short inValue, short outValue) {
  if (!HasVoxels(image)) return false;
  short* p = image->GetImageData();
  const int n = image->GetNumberOfPixels();
  // Raw buffer on purpose: skips the virtual accessor per voxel; same values.
  for (int i = 0; i < n; ++i) p[i] = (p[i] == label) ? inValue : outValue;
  return true;
}

bool ReplaceValueRange(kivImageDataT<short>* image, const short range[2], short newValue) {
  if (!HasVoxels(image) || range == nullptr) return false;
  short* p = image->GetImageData();
  const int n = image->GetNumberOfPixels();
  for (int i = 0; i < n; ++i) {
    if (p[i] >= range[0] && p[i] <= range[1]) p[i] = newValue;
  }
  return true;
}

int GetLabelList(const kivImageDataT<short>* image, std::vector<short>& labels) {
  labels.clear();
  if (!HasVoxels(image)) return 0;
  const int minValue = image->GetMinGreyscale();
  const int maxValue = image->GetMaxGreyscale();
  // A presence table over the value range: two passes, no sort.
  std::vector<unsigned char> present(static_cast<size_t>(maxValue - minValue + 1), 0);
  const short* p = image->GetImageData();
  const int n = image->GetNumberOfPixels();
  for (int i = 0; i < n; ++i) present[p[i] - minValue] = 1;
  for (int v = minValue; v <= maxValue; ++v) {
    if (present[v - minValue]) labels.push_back(static_cast<short>(v));
  }
  return static_cast<int>(labels.size());
}

bool MarkLabelBoundary(const kivImageDataT<short>* labels, kivImageDataT<short>* out,
                       short boundaryValue, short backgroundValue, short interiorValue) {
  if (!HasVoxels(labels) || !HasVoxels(out) || !labels->IsSameGrid(out)) return false;
  short* pOut = out->GetImageData();
  ScanInterior(labels, [&](int i, short c, bool differs) {
    if (c == 0)
      pOut[i] = backgroundValue;
    else if (!differs)
      pOut[i] = interiorValue;
    else
      pOut[i] = boundaryValue != 0 ? boundaryValue : c;
  });
  return true;
}

bool MarkSingleLabelBoundary(const kivImageDataT<short>* labels, kivImageDataT<short>* out,
                             short label) {
  if (!HasVoxels(labels) || !HasVoxels(out) || !labels->IsSameGrid(out)) return false;
  short* pOut = out->GetImageData();
  // Same as binarising to label / not label and marking boundaries with 1 on a background of 0:
  // a voxel of the label is interior exactly when no neighbour differs from it.
  ScanInterior(labels, [&](int i, short c, bool differs) {
    pOut[i] = (c == label && differs) ? 1 : 0;
  });
  return true;
}

int ComputeRegionStatistics(float* mean, float* deviation, const kivImageDataT<short>* image,
                            const kivImageDataT<short>* mask, const kivImageDataT<short>* labelImage,
                            short label) {
  if (!HasVoxels(image)) return -1;
  if (mask != nullptr && (!HasVoxels(mask) || !image->IsSameGrid(mask))) return -1;
  if (labelImage != nullptr && (!HasVoxels(labelImage) || !image->IsSameGrid(labelImage))) return -1;
  const short* pImage = image->GetImageData();
  const short* pMask = mask != nullptr ? mask->GetImageData() : nullptr;
  const short* pLabel = labelImage != nullptr ? labelImage->GetImageData() : nullptr;
  const int n = image->GetNumberOfPixels();
  std::vector<short> values;
  for (int i = 0; i < n; ++i) {
    if (pMask != nullptr && pMask[i] == 0) continue;
    if (pLabel != nullptr && pLabel[i] != label) continue;
    values.push_back(pImage[i]);
  }
  const int count = static_cast<int>(values.size());
  if (count >= 2) ComputeMeanAndDeviation(values.data(), count, mean, deviation);
  return count;
}

bool ComputeMeanAndDeviation(const short* values, int n, float* mean, float* deviation) {
  if (values == nullptr || n < 2) return false;
  // Partial sums restart every 10000 values so that no single running sum grows over a long run.
  constexpr int kBlock = 10000;
  const bool blocked = n > 9999;
  double sum = 0.0, sumSquares = 0.0, partSum = 0.0, partSquares = 0.0;
  for (int i = 0; i < n; ++i) {
    if (blocked && i % kBlock == 0) {
      sum += partSum;
      sumSquares += partSquares;
      partSum = partSquares = 0.0;
    }
    const double v = values[i];
    partSum += v;
    partSquares += v * v;
  }
  sum += partSum;
  sumSquares += partSquares;
  const double m = sum / n;
  // Rounding can leave a hair below zero for constant values; that is a deviation of 0, not NaN.
  const double variance = (sumSquares - n * m * m) / (n - 1);
  if (mean != nullptr) *mean = static_cast<float>(m);
  if (deviation != nullptr) *deviation = static_cast<float>(std::sqrt(variance > 0.0 ? variance : 0.0));
  return true;
}
