#include "fusion/kivLabelImageUtils.h"

#include <algorithm>
#include <cmath>

#include "util/kivParallel.h"

namespace {

// Voxels per run of GetLabelList's one-value test.
constexpr int kValueRun = 32;

bool HasVoxels(const kivImageDataT<short>* image) {
  return image != nullptr && !image->IsEmpty() && image->GetNumberOfPixels() > 0;
}

// Interior scan shared by both boundary markers: calls mark(index, label, differs) for every voxel
// off the outer layer, where differs() tells whether a 4- (2-D) or 6-neighbour (3-D, 4-D per frame)
// holds another label; it is evaluated only when mark asks, since most voxels need no neighbour.
// Neighbour offsets are computed once per call. Rows (2-D) or slices go to the workers; mark must
// write only voxel index.
template <typename Mark>
void ScanInterior(const kivImageDataT<short>* labels, Mark mark) {
  int nx = 0, ny = 0, nz = 0, nt = 0;
  labels->GetImageSize(nx, ny, nz, nt);
  const short* pIn = labels->GetImageData();
  const int dim = labels->GetDimension();
  const int sx = 1, sy = nx, sz = nx * ny;
  if (dim == 2) {
    ParallelFor(std::max(ny - 2, 0), 16, [&](int begin, int end, int) {
      for (int y = begin + 1; y < end + 1; ++y) {
        for (int x = 1; x < nx - 1; ++x) {
          const int i = y * sy + x;
          const short c = pIn[i];
          mark(i, c, [&] { return pIn[i + sx] != c || pIn[i - sx] != c || pIn[i + sy] != c || pIn[i - sy] != c; });
        }
      }
    });
  } else if (dim == 3 || dim == 4) {
    const int inner = std::max(nz - 2, 0);
    ParallelFor(nt * inner, 1, [&](int begin, int end, int) {
      for (int slice = begin; slice < end; ++slice) {
        const int t = slice / inner, z = slice % inner + 1;
        for (int y = 1; y < ny - 1; ++y) {
          const int row = ((t * nz + z) * ny + y) * nx;
          for (int x = 1; x < nx - 1; ++x) {
            const int i = row + x;
            const short c = pIn[i];
            mark(i, c, [&] {
              return pIn[i + sx] != c || pIn[i - sx] != c || pIn[i + sy] != c || pIn[i - sy] != c ||
                     pIn[i + sz] != c || pIn[i - sz] != c;
            });
          }
        }
      }
    });
  }
}

// Sums of values and of their squares in double for a mean and sample deviation. The partial sums
// restart every 10000 values so that no single running sum grows over a long run; fewer values
// than that form one block.
class kivBlockedMoments {
 public:
  void Add(double v) {
    if (m_nCount % kBlock == 0) {
      m_dSum += m_dPartSum;
      m_dSumSquares += m_dPartSquares;
      m_dPartSum = m_dPartSquares = 0.0;
    }
    m_dPartSum += v;
    m_dPartSquares += v * v;
    ++m_nCount;
  }
  int Count() const { return m_nCount; }
  // Needs two values or more.
  void Finish(float* mean, float* deviation) const {
    const int n = m_nCount;
    const double sum = m_dSum + m_dPartSum;
    const double sumSquares = m_dSumSquares + m_dPartSquares;
    const double m = sum / n;
    // Rounding can leave a hair below zero for constant values; that is a deviation of 0, not NaN.
    const double variance = (sumSquares - n * m * m) / (n - 1);
    if (mean != nullptr) *mean = static_cast<float>(m);
    if (deviation != nullptr) *deviation = static_cast<float>(std::sqrt(variance > 0.0 ? variance : 0.0));
  }

 private:
  static constexpr int kBlock = 10000;
  int m_nCount = 0;
  double m_dSum = 0.0;
  double m_dSumSquares = 0.0;
  double m_dPartSum = 0.0;
  double m_dPartSquares = 0.0;
};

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
  // A presence table over all 16-bit values per fixed chunk of voxels, merged in value order: one
  // pass, no sort, the same list for any thread count.
  constexpr int kGrain = 1 << 20;
  constexpr int kValues = 1 << 16;
  const short* p = image->GetImageData();
  const int n = image->GetNumberOfPixels();
  const int nChunks = (n + kGrain - 1) / kGrain;
  std::vector<unsigned char> present(static_cast<size_t>(nChunks) * kValues, 0);
  ParallelFor(n, kGrain, [&](int begin, int end, int) {
    unsigned char* own = present.data() + static_cast<size_t>(begin / kGrain) * kValues;
    // Raw buffer on purpose: a run of one value (most of a label volume) is one vectorised test
    // and one mark.
    int i = begin;
    for (; i + kValueRun <= end; i += kValueRun) {
      const short first = p[i];
      int differ = 0;
      for (int k = 1; k < kValueRun; ++k) differ |= p[i + k] ^ first;
      if (differ == 0) {
        own[first + 32768] = 1;
      } else {
        for (int k = 0; k < kValueRun; ++k) own[p[i + k] + 32768] = 1;
      }
    }
    for (; i < end; ++i) own[p[i] + 32768] = 1;
  });
  for (int v = 0; v < kValues; ++v) {
    for (int c = 0; c < nChunks; ++c) {
      if (present[static_cast<size_t>(c) * kValues + v]) {
        labels.push_back(static_cast<short>(v - 32768));
        break;
      }
    }
  }
  return static_cast<int>(labels.size());
}

int GetLabelUnion(int n, const kivImageDataT<short>* images, std::vector<short>& labels) {
  labels.clear();
  std::vector<unsigned char> present(1 << 16, 0);
  std::vector<short> own;
  for (int a = 0; images != nullptr && a < n; ++a) {
    GetLabelList(&images[a], own);
    for (short v : own) present[v + 32768] = 1;
  }
  for (int v = 0; v < (1 << 16); ++v)
    if (present[v]) labels.push_back(static_cast<short>(v - 32768));
  return static_cast<int>(labels.size());
}

bool MarkLabelBoundary(const kivImageDataT<short>* labels, kivImageDataT<short>* out,
                       short boundaryValue, short backgroundValue, short interiorValue) {
  if (!HasVoxels(labels) || !HasVoxels(out) || !labels->IsSameGrid(out)) return false;
  short* pOut = out->GetImageData();
  ScanInterior(labels, [&](int i, short c, const auto& differs) {
    if (c == 0)
      pOut[i] = backgroundValue;
    else if (!differs())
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
  ScanInterior(labels, [&](int i, short c, const auto& differs) {
    pOut[i] = (c == label && differs()) ? 1 : 0;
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
  kivBlockedMoments moments;
  // Raw buffers on purpose: skips the virtual accessor per voxel; grids checked above.
  for (int i = 0; i < n; ++i) {
    if (pMask != nullptr && pMask[i] == 0) continue;
    if (pLabel != nullptr && pLabel[i] != label) continue;
    moments.Add(pImage[i]);
  }
  if (moments.Count() >= 2) moments.Finish(mean, deviation);
  return moments.Count();
}

bool ComputeMeanAndDeviation(const short* values, int n, float* mean, float* deviation) {
  if (values == nullptr || n < 2) return false;
  kivBlockedMoments moments;
  for (int i = 0; i < n; ++i) moments.Add(values[i]);
  moments.Finish(mean, deviation);
  return true;
}
