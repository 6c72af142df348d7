#include "metrics/kivImageHistogramT.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "metrics/kivGreyBinTable.h"
#include "util/kivMathUtils.h"
#include "util/kivMessage.h"

namespace {

// Parzen window: three extra bins hold the support of the cubic B-spline around each sample.
constexpr int kParzenMargin = 3;

// An empty mask counts as no mask, so the voxel loops can use a null pointer as the one sign that
// nothing is excluded.
template <typename T>
bool IsMasked(const kivImageDataT<T>* mask) {
  return mask != nullptr && !mask->IsEmpty();
}

// Entropy of counts whose total is n: log n - sum(v log v) / n, natural logarithms.
double EntropyOfCounts(const std::vector<double>& counts, double n) {
  // With p = v / n, -sum(p log p) rearranges to this form, which spares a division per cell.
  // Counts 5 and 5 with n = 10 give 2.303 - 16.094 / 10 = 0.693, which is log 2.
  double sum = 0.0;
  for (double v : counts) {
    // An empty cell contributes nothing in the limit, but 0 * log 0 would evaluate to NaN and
    // spoil the sum.
    if (v > 0.0) sum += v * std::log(v);
  }
  return std::log(n) - sum / n;
}

}  // namespace

// The equal limits 0 and 0 make PrepareAxes take the range from the image. The 64 bins are a real
// count, so automatic sizing has to be requested with a count below 1.
template <typename T>
kivImageHistogramT<T>::kivImageHistogramT() : m_iPDFType(1), m_pMask(nullptr) {
  for (int i = 0; i < kMaxAxes; ++i) {
    m_pImages[i] = nullptr;
    m_iNumberOfBins[i] = 64;
    m_sGreyMax[i] = 0;
    m_sGreyMin[i] = 0;
  }
}

template <typename T>
kivImageHistogramT<T>::~kivImageHistogramT() = default;

// Copies the table and the marginals, but shares the image and mask pointers, which must therefore
// outlive the copy too. A null *dst receives a new histogram that the caller has to delete.
template <typename T>
kivImageDataT<float>* kivImageHistogramT<T>::CloneTo(kivImageDataT<float>** dst) const {
  if (dst == nullptr) return nullptr;
  if (*dst == nullptr) *dst = new kivImageHistogramT<T>();
  kivImageDataT<float>::CloneTo(dst);
  auto* target = dynamic_cast<kivImageHistogramT<T>*>(*dst);
  if (target == nullptr) return *dst;  // a plain float volume receives the table only
  for (int i = 0; i < kMaxAxes; ++i) {
    target->m_pImages[i] = m_pImages[i];
    target->m_iNumberOfBins[i] = m_iNumberOfBins[i];
    target->m_sGreyMax[i] = m_sGreyMax[i];
    target->m_sGreyMin[i] = m_sGreyMin[i];
    // The pointer is preset to the target's own member, so CloneTo has an object to fill in place.
    kivImageDataT<float>* marginal = &target->m_Marginal[i];
    m_Marginal[i].CloneTo(&marginal);
  }
  target->m_pMask = m_pMask;
  target->m_iPDFType = m_iPDFType;
  return *dst;
}

template <typename T>
void kivImageHistogramT<T>::SetPDFType(int type) {
  m_iPDFType = type;
}

template <typename T>
int kivImageHistogramT<T>::GetPDFType() {
  return m_iPDFType;
}

// The number of images also becomes the dimension of the table. Slots from n upwards keep their
// old pointers, which the evaluation does not read; a null entry below n is refused later by
// PrepareAxes.
template <typename T>
void kivImageHistogramT<T>::SetImages(int n, const kivImageDataT<T>** images) {
  n = std::clamp(n, 0, static_cast<int>(kMaxAxes));
  SetDimension(n);
  for (int i = 0; i < n; ++i) m_pImages[i] = images != nullptr ? images[i] : nullptr;
}

template <typename T>
const kivImageDataT<T>* kivImageHistogramT<T>::GetImage(int axis) {
  if (axis < 0 || axis >= kMaxAxes) return nullptr;
  return m_pImages[axis];
}

template <typename T>
void kivImageHistogramT<T>::SetGreyMax(int axis, T value) {
  if (axis >= 0 && axis < kMaxAxes) m_sGreyMax[axis] = value;
}

// GetBinIndex uses a new minimum at once, while the table and its bin width still follow the old
// one, so evaluate again after a change.
template <typename T>
void kivImageHistogramT<T>::SetGreyMin(int axis, T value) {
  if (axis >= 0 && axis < kMaxAxes) m_sGreyMin[axis] = value;
}

// Hands out the member array itself: writing through the pointer changes the limits without the
// axis check of the setter.
template <typename T>
T* kivImageHistogramT<T>::GetGreyMax() {
  return m_sGreyMax;
}

template <typename T>
T* kivImageHistogramT<T>::GetGreyMin() {
  return m_sGreyMin;
}

template <typename T>
void kivImageHistogramT<T>::SetMask(const kivImageDataT<T>* mask) {
  m_pMask = mask;
}

template <typename T>
const kivImageDataT<T>* kivImageHistogramT<T>::GetMask() {
  return m_pMask;
}

// Sets the dimension as well, just like SetImages, so both calls have to agree on n. Axes without
// a given count get one bin, which the Parzen type refuses on an axis it uses because it needs
// more than three.
template <typename T>
void kivImageHistogramT<T>::SetNumberOfBins(int n, const int* bins) {
  n = std::clamp(n, 0, static_cast<int>(kMaxAxes));
  SetDimension(n);
  for (int i = 0; i < kMaxAxes; ++i) m_iNumberOfBins[i] = (i < n && bins != nullptr) ? bins[i] : 1;
}

template <typename T>
int kivImageHistogramT<T>::GetNumberOfBins(int axis) {
  if (axis < 0 || axis >= kMaxAxes) return 0;
  return m_iNumberOfBins[axis];
}

template <typename T>
const float* kivImageHistogramT<T>::GetBinWidths() {
  return m_ImageInfo.m_fSpacing;
}

// Fills missing grey ranges and bin counts, then re-creates the table with all cells 0.
// Checks every input the evaluation loops rely on, so those loops can run unchecked.
template <typename T>
bool kivImageHistogramT<T>::PrepareAxes(int nAxes, int margin) {
  if (nAxes < 1 || nAxes > kMaxAxes) return PrintError("histogram dimension ", nAxes, " is not 1 to 4");
  if (m_pImages[0] == nullptr || m_pImages[0]->IsEmpty()) return PrintError("histogram image 0 is not set");
  const int nVoxels = m_pImages[0]->GetNumberOfPixels();
  for (int i = 1; i < nAxes; ++i) {
    if (m_pImages[i] == nullptr || m_pImages[i]->IsEmpty()) return PrintError("histogram image ", i, " is not set");
    if (m_pImages[i]->GetNumberOfPixels() != nVoxels)
      return PrintError("histogram image ", i, " has a different number of voxels than image 0");
  }
  // The evaluation loops read mask and images with one linear index, so equal voxel counts are
  // what keeps those reads in bounds.
  if (IsMasked(m_pMask) && m_pMask->GetNumberOfPixels() != nVoxels)
    return PrintError("histogram mask has a different number of voxels than image 0");

  int size[kMaxAxes] = {1, 1, 1, 1};
  float width[kMaxAxes] = {1.f, 1.f, 1.f, 1.f};
  for (int i = 0; i < nAxes; ++i) {
    // A range filled in here stays in the object. To follow the greys of a new image, the caller
    // has to set min >= max again.
    if (m_sGreyMin[i] >= m_sGreyMax[i]) {
      m_sGreyMin[i] = m_pImages[i]->GetMinGreyscale();
      m_sGreyMax[i] = m_pImages[i]->GetMaxGreyscale();
    }
    // Both limits are inclusive, hence the + 1: 0 to 99 are 100 levels.
    const int levels = static_cast<int>(m_sGreyMax[i]) - static_cast<int>(m_sGreyMin[i]) + 1;
    if (m_iNumberOfBins[i] < 1) m_iNumberOfBins[i] = margin + levels;
    // Fewer bins than the spline margin would give a zero or negative bin width.
    if (m_iNumberOfBins[i] <= margin)
      return PrintError("histogram axis ", i, " needs more than ", margin, " bins, got ", m_iNumberOfBins[i]);
    size[i] = m_iNumberOfBins[i];
    // The margin bins carry no grey levels of their own. 100 levels in 23 Parzen bins give 100 /
    // (23 - 3) = 5 levels per bin; the plain type would spread them over all 23.
    width[i] = static_cast<float>(levels) / static_cast<float>(m_iNumberOfBins[i] - margin);
  }
  kivImageInfo defaultGeometry;
  return NewImage(nAxes, size, width, &defaultGeometry);
}

template <typename T>
void kivImageHistogramT<T>::BuildBinTables(std::unique_ptr<kivGreyBinTable>* tables) {
  const bool parzen = m_iPDFType == 1;
  for (int a = 0; a < 2; ++a) {
    // The Parzen support reaches three bins past a sample's own: its bin stays below bins - 3.
    const int lastBin = m_iNumberOfBins[a] - 1 - (parzen ? kParzenMargin : 0);
    // Needs the spacing that PrepareAxes has just set. Bin and weights are worked out once per
    // grey level, so the voxel loop merely looks them up.
    tables[a] = std::make_unique<kivGreyBinTable>(m_sGreyMin[a], m_sGreyMax[a], m_ImageInfo.m_fSpacing[a], lastBin,
                                                  parzen);
  }
}

// One sample of a two-axis table: a count in its cell, or the 4 x 4 spline weights around it.
template <typename T>
void kivImageHistogramT<T>::AddSample2D(float* cells, const kivGreyBinTable& axis0, const kivGreyBinTable& axis1,
                                        T g0, T g1) {
  const int nBins0 = m_iNumberOfBins[0];
  // Greys outside the range are not dropped but counted at the nearest limit. This also keeps the
  // level a valid index into the tables.
  const int level0 = std::clamp(g0, m_sGreyMin[0], m_sGreyMax[0]) - m_sGreyMin[0];
  const int level1 = std::clamp(g1, m_sGreyMin[1], m_sGreyMax[1]) - m_sGreyMin[1];
  const int b0 = axis0.bin[level0];
  const int b1 = axis1.bin[level1];
  if (m_iPDFType != 1) {
    // Axis 0 runs fastest: with 10 bins on axis 0, b0 = 3 and b1 = 2 address cell 2 * 10 + 3 = 23.
    cells[b1 * nBins0 + b0] += 1.f;
    return;
  }
  const float* w0 = &axis0.weight[4 * static_cast<size_t>(level0)];
  const float* w1 = &axis1.weight[4 * static_cast<size_t>(level1)];
  // Knot j - 1 of the spline lands in cell b + j: the margin keeps b + 3 below the bin count.
  for (int k = 0; k < 4; ++k) {
    float* row = cells + (b1 + k) * nBins0 + b0;
    for (int j = 0; j < 4; ++j) row[j] += w0[j] * w1[k];
  }
}

template <typename T>
bool kivImageHistogramT<T>::EvaluateHistogram() {
  // With one, three or four axes the call ends in the plain histogram, whatever type was set.
  if (GetDimension() != 2) return EvaluateHistogramND();
  if (m_iPDFType != 1 && m_iPDFType != 2) return PrintError("unrecognized histogram pdf type ", m_iPDFType);
  if (!PrepareAxes(2, m_iPDFType == 1 ? kParzenMargin : 0)) return false;

  std::unique_ptr<kivGreyBinTable> tables[2];
  BuildBinTables(tables);
  float* cells = GetImageData();
  const T* p0 = m_pImages[0]->GetImageData();
  const T* p1 = m_pImages[1]->GetImageData();
  const T* pMask = IsMasked(m_pMask) ? m_pMask->GetImageData() : nullptr;
  const int nVoxels = m_pImages[0]->GetNumberOfPixels();
  // Raw buffers on purpose: skips the virtual accessor per voxel; sizes checked in PrepareAxes.
  for (int i = 0; i < nVoxels; ++i) {
    // Mask value 0 excludes the voxel; a nonzero one, negative included, lets it count.
    if (pMask != nullptr && pMask[i] == 0) continue;
    AddSample2D(cells, *tables[0], *tables[1], p0[i], p1[i]);
  }
  return true;
}

template <typename T>
template <typename RowSamples>
bool kivImageHistogramT<T>::FillBoxHistogram(bool hasMask, const int first[3], const int size[3],
                                             const RowSamples& rowSamples) {
  if (GetDimension() != 2) return PrintError("boxed histogram needs two axes, has ", GetDimension());
  if (m_iPDFType != 1 && m_iPDFType != 2) return PrintError("unrecognized histogram pdf type ", m_iPDFType);
  if (!hasMask || IsMasked(m_pMask)) return PrintError("boxed histogram takes its mask as the box's voxels");
  if (!PrepareAxes(2, m_iPDFType == 1 ? kParzenMargin : 0)) return false;
  int n[4];
  m_pImages[0]->GetImageSize(n[0], n[1], n[2], n[3]);
  for (int d = 0; d < 3; ++d)
    if (first[d] < 0 || size[d] < 0 || first[d] + size[d] > n[d] || n[3] != 1)
      return PrintError("histogram box lies outside the images");
  std::unique_ptr<kivGreyBinTable> tables[2];
  BuildBinTables(tables);
  float* cells = GetImageData();
  const T* p0 = m_pImages[0]->GetImageData();
  const T* p1 = m_pImages[1]->GetImageData();
  const auto add = [&](size_t i) { AddSample2D(cells, *tables[0], *tables[1], p0[i], p1[i]); };
  // Raw buffers on purpose: the box lies inside the grid (checked above); voxels in buffer order.
  for (int z = 0; z < size[2]; ++z)
    for (int y = 0; y < size[1]; ++y)
      rowSamples(z, y, (static_cast<size_t>(first[2] + z) * n[1] + first[1] + y) * n[0] + first[0], add);
  return true;
}

template <typename T>
bool kivImageHistogramT<T>::EvaluateHistogramInBox(const T* boxMask, const int first[3], const int size[3]) {
  return FillBoxHistogram(boxMask != nullptr, first, size, [&](int z, int y, size_t row, const auto& add) {
    const T* mask = boxMask + (static_cast<size_t>(z) * size[1] + y) * size[0];
    for (int x = 0; x < size[0]; ++x)
      if (mask[x] != 0) add(row + x);
  });
}

template <typename T>
bool kivImageHistogramT<T>::EvaluateHistogramInBoxBits(const std::uint64_t* bits, int rowWords, const int first[3],
                                                       const int size[3]) {
  return FillBoxHistogram(bits != nullptr, first, size, [&](int z, int y, size_t row, const auto& add) {
    const std::uint64_t* mask = bits + (static_cast<size_t>(z) * size[1] + y) * rowWords;
    for (int w = 0; w < rowWords; ++w)
      for (std::uint64_t word = mask[w]; word != 0; word &= word - 1) add(row + w * 64 + __builtin_ctzll(word));
  });
}

// Visits a subset of the voxels of image 0, with steps in voxels. The counts are not scaled up for
// the skipped ones: steps 2, 2, 1, 1 on even sizes leave a quarter of the full total.
template <typename T>
bool kivImageHistogramT<T>::EvaluateHistogramSampled(int stepX, int stepY, int stepZ, int stepT) {
  if (GetDimension() != 2) return PrintError("sampled histogram needs two axes, has ", GetDimension());
  if (m_iPDFType != 1 && m_iPDFType != 2) return PrintError("unrecognized histogram pdf type ", m_iPDFType);
  if (!PrepareAxes(2, m_iPDFType == 1 ? kParzenMargin : 0)) return false;

  // A step below 1 would never advance.
  const int step[4] = {std::max(stepX, 1), std::max(stepY, 1), std::max(stepZ, 1), std::max(stepT, 1)};
  int n[4];
  m_pImages[0]->GetImageSize(n[0], n[1], n[2], n[3]);
  std::unique_ptr<kivGreyBinTable> tables[2];
  BuildBinTables(tables);
  float* cells = GetImageData();
  const T* p0 = m_pImages[0]->GetImageData();
  const T* p1 = m_pImages[1]->GetImageData();
  const T* pMask = IsMasked(m_pMask) ? m_pMask->GetImageData() : nullptr;
  // Linear index of image 0's grid for all three buffers: they hold the same voxel count.
  for (int t = 0; t < n[3]; t += step[3]) {
    for (int z = 0; z < n[2]; z += step[2]) {
      for (int y = 0; y < n[1]; y += step[1]) {
        // For a grid of 10 x 5 x 3, y = 1 and z = 2 start at (2 * 5 + 1) * 10 = 110.
        const int row = ((t * n[2] + z) * n[1] + y) * n[0];
        for (int x = 0; x < n[0]; x += step[0]) {
          const int i = row + x;
          if (pMask != nullptr && pMask[i] == 0) continue;
          AddSample2D(cells, *tables[0], *tables[1], p0[i], p1[i]);
        }
      }
    }
  }
  return true;
}

template <typename T>
bool kivImageHistogramT<T>::EvaluateHistogramND() {
  // The type stays 2 afterwards, so GetBinIndex leaves out the Parzen shift and matches this
  // table. A later Parzen evaluation needs SetPDFType(1) again.
  m_iPDFType = 2;
  const int nAxes = GetDimension();
  if (!PrepareAxes(nAxes, 0)) return false;

  const T* pImage[kMaxAxes] = {nullptr, nullptr, nullptr, nullptr};
  float width[kMaxAxes] = {1.f, 1.f, 1.f, 1.f};
  int stride[kMaxAxes] = {0, 0, 0, 0};
  int cellStride = 1;
  for (int a = 0; a < nAxes; ++a) {
    pImage[a] = m_pImages[a]->GetImageData();
    width[a] = m_ImageInfo.m_fSpacing[a];
    // Bins 4, 5 and 6 give strides 1, 4 and 20, so the cell is b0 + 4 * b1 + 20 * b2.
    stride[a] = cellStride;
    cellStride *= m_iNumberOfBins[a];
  }
  float* cells = GetImageData();
  const T* pMask = IsMasked(m_pMask) ? m_pMask->GetImageData() : nullptr;
  const int nVoxels = m_pImages[0]->GetNumberOfPixels();
  for (int i = 0; i < nVoxels; ++i) {
    if (pMask != nullptr && pMask[i] == 0) continue;
    int cell = 0;
    for (int a = 0; a < nAxes; ++a) {
      const T g = std::clamp(pImage[a][i], m_sGreyMin[a], m_sGreyMax[a]);
      // The clamped difference is not negative, so the cast rounds down. With 100 levels in 10
      // bins the width is 10, and the top level 99 gives 9.9, hence the last bin 9.
      cell += stride[a] * static_cast<int>(static_cast<float>(g - m_sGreyMin[a]) / width[a]);
    }
    cells[cell] += 1.f;
  }
  return true;
}

// Adds up the cells along the other axes, in double because small floats would get lost in a large
// float sum. The results are counts or probabilities, depending on what the table holds at the
// time.
template <typename T>
bool kivImageHistogramT<T>::ComputeMarginal() {
  if (GetNumberOfPixels() <= 1) return PrintError("evaluate histogram before computing marginal");
  const int nAxes = std::clamp(GetDimension(), 1, static_cast<int>(kMaxAxes));
  int n[4];
  GetImageSize(n[0], n[1], n[2], n[3]);
  std::vector<double> sums[kMaxAxes];
  for (int a = 0; a < nAxes; ++a) sums[a].assign(n[a], 0.0);
  const float* cells = GetImageData();
  int i = 0;
  for (int t = 0; t < n[3]; ++t) {
    for (int z = 0; z < n[2]; ++z) {
      for (int y = 0; y < n[1]; ++y) {
        for (int x = 0; x < n[0]; ++x, ++i) {
          // Bin coordinates of cell i; axis a collects the cell under its own coordinate.
          const int idx[4] = {x, y, z, t};
          for (int a = 0; a < nAxes; ++a) sums[a][idx[a]] += cells[i];
        }
      }
    }
  }
  for (int a = 0; a < nAxes; ++a) {
    const int size[4] = {n[a], 1, 1, 1};
    const float spacing[4] = {m_ImageInfo.m_fSpacing[a], 1.f, 1.f, 1.f};
    if (!m_Marginal[a].NewImage(1, size, spacing, &m_ImageInfo)) return false;
    float* out = m_Marginal[a].GetImageData();
    for (int b = 0; b < n[a]; ++b) out[b] = static_cast<float>(sums[a][b]);
  }
  return true;
}

// Inverse of the binning for one grey, clamped to the existing bins. With minimum 0 and width 5,
// grey 42 gives 8.4, so bin 8 for the plain type and, after the shift by one, bin 9 for Parzen.
template <typename T>
int kivImageHistogramT<T>::GetBinIndex(int axis, T grey) {
  if (axis < 0 || axis >= kMaxAxes) return 0;
  float p = static_cast<float>(static_cast<int>(grey) - static_cast<int>(m_sGreyMin[axis])) / m_ImageInfo.m_fSpacing[axis];
  // The Parzen sample's own bin is the centre cell of its spline support.
  if (m_iPDFType == 1) p += 1.f;
  const int last = std::max(m_iNumberOfBins[axis] - 1, 0);
  if (!(p > 0.f)) return 0;  // also catches NaN from a zero width
  // Compared as float before the cast, because converting a value too large for int is undefined.
  if (p >= static_cast<float>(last)) return last;
  return static_cast<int>(p);
}

// Same mapping as GetBinIndex without the rounding down, for interpolating between bins: the
// Parzen example there gives 9.4.
template <typename T>
float kivImageHistogramT<T>::GetBinPosition(int axis, T grey) {
  if (axis < 0 || axis >= kMaxAxes) return 0.f;
  float p = static_cast<float>(static_cast<int>(grey) - static_cast<int>(m_sGreyMin[axis])) / m_ImageInfo.m_fSpacing[axis];
  if (m_iPDFType == 1) p += 1.f;
  const float last = static_cast<float>(std::max(m_iNumberOfBins[axis] - 1, 0));
  if (!(p > 0.f)) return 0.f;
  return std::min(p, last);
}

template <typename T>
bool kivImageHistogramT<T>::GetBinGreyRange(int axis, int bin, T* low, T* high) {
  if (axis < 0 || axis >= kMaxAxes || low == nullptr || high == nullptr) return false;
  if (bin < 0 || bin > m_iNumberOfBins[axis] - 1) return false;
  const float width = m_ImageInfo.m_fSpacing[axis];
  const int first = m_iPDFType == 1 ? bin - 1 : bin;
  // Parzen bin 0 starts one width below the minimum, so the next line lifts it to the minimum.
  T lo = static_cast<T>(static_cast<float>(first) * width + static_cast<float>(m_sGreyMin[axis]));
  lo = std::max(lo, m_sGreyMin[axis]);
  const int hi = std::min(static_cast<int>(lo) + static_cast<int>(width), static_cast<int>(m_sGreyMax[axis]));
  *low = lo;
  *high = static_cast<T>(hi);
  return true;
}

// Fixes the bin of grey on the given axis and searches the other axis for the largest cell. The
// result is the cell as stored, not divided by the sum of its row or column.
template <typename T>
float kivImageHistogramT<T>::GetMaxConditionalBin(T grey, int axis, int* bin) {
  if (bin != nullptr) *bin = 0;
  if (GetDimension() != 2 || IsEmpty() || (axis != 0 && axis != 1)) return 0.f;
  const int c = GetBinIndex(axis, grey);
  const int nBins0 = m_iNumberOfBins[0];
  const int other = 1 - axis;
  const float* cells = GetImageData();
  auto cellAt = [&](int k) { return axis == 0 ? cells[k * nBins0 + c] : cells[c * nBins0 + k]; };
  int best = 0;
  float bestValue = cellAt(0);
  for (int k = 1; k < m_iNumberOfBins[other]; ++k) {
    const float v = cellAt(k);
    // The strict comparison keeps the lowest bin when several cells tie.
    if (v > bestValue) {
      bestValue = v;
      best = k;
    }
  }
  if (bin != nullptr) *bin = best;
  return bestValue;
}

// The bins are written even when the table is empty. Entries past the dimension keep what the
// caller put there and are passed on with the rest.
template <typename T>
float kivImageHistogramT<T>::GetHistogramValueOfGreys(const T greys[4], int bins[4]) {
  const int nAxes = std::min(GetDimension(), static_cast<int>(kMaxAxes));
  for (int i = 0; i < nAxes; ++i) bins[i] = GetBinIndex(i, greys[i]);
  if (IsEmpty()) return 0.f;
  return GetPixelGreyscale(bins);
}

template <typename T>
float kivImageHistogramT<T>::GetMarginalValue(int axis, int bin) {
  if (axis < 0 || axis >= GetDimension() || axis >= kMaxAxes) return 0.f;
  if (bin < 0 || bin >= m_Marginal[axis].GetNumberOfPixels()) return 0.f;
  return m_Marginal[axis].GetPixelGreyscaleByIndex(bin);
}

template <typename T>
bool kivImageHistogramT<T>::EvaluatePDFInBox(const T* boxMask, const int first[3], const int size[3]) {
  if (!EvaluateHistogramInBox(boxMask, first, size)) return false;
  double sum = 0.0;
  if (!SumFloatArray(GetImageData(), GetNumberOfPixels(), &sum) || !(sum > 0.0))
    return PrintError("histogram is empty, no probability table");
  ScaleFloatArray(GetImageData(), static_cast<float>(1.0 / sum), GetImageData(), GetNumberOfPixels());
  return true;
}

template <typename T>
bool kivImageHistogramT<T>::EvaluatePDFInBoxBits(const std::uint64_t* bits, int rowWords, const int first[3],
                                                 const int size[3]) {
  if (!EvaluateHistogramInBoxBits(bits, rowWords, first, size)) return false;
  double sum = 0.0;
  if (!SumFloatArray(GetImageData(), GetNumberOfPixels(), &sum) || !(sum > 0.0))
    return PrintError("histogram is empty, no probability table");
  ScaleFloatArray(GetImageData(), static_cast<float>(1.0 / sum), GetImageData(), GetNumberOfPixels());
  return true;
}

// Rebuilds the table from all unmasked voxels, replacing a sampled one, and scales it to sum 1.
template <typename T>
bool kivImageHistogramT<T>::EvaluatePDF() {
  if (!EvaluateHistogram()) return false;
  double sum = 0.0;
  if (!SumFloatArray(GetImageData(), GetNumberOfPixels(), &sum) || !(sum > 0.0))
    return PrintError("histogram is empty, no probability table");
  ScaleFloatArray(GetImageData(), static_cast<float>(1.0 / sum), GetImageData(), GetNumberOfPixels());
  return true;
}

// Works on counts and probabilities alike, since it divides by the sum it finds: for a table of
// sum 1, log n is 0 and -sum(p log p) remains.
template <typename T>
bool kivImageHistogramT<T>::GetEntropy(double* entropy) {
  if (entropy == nullptr || IsEmpty()) return false;
  const float* cells = GetImageData();
  const int nCells = GetNumberOfPixels();
  double n = 0.0;
  double sum = 0.0;
  for (int i = 0; i < nCells; ++i) {
    n += cells[i];
    if (cells[i] > 0.f) sum += cells[i] * logf(cells[i]);
  }
  if (!(n > 0.0)) return PrintError("histogram is empty, no entropy");
  *entropy = std::log(n) - sum / n;
  return true;
}

// Type 1 is H0 + H1 - H01, type 2 the ratio (H0 + H1) / H01. Two equal counts on the diagonal make
// the three entropies log 2, giving 0.693 and 2; independent axes give 0 and 1.
template <typename T>
bool kivImageHistogramT<T>::GetMIValue(double* value, double* total, int type) {
  if (GetDimension() != 2 || IsEmpty()) return PrintError("mutual information needs a two-axis histogram");
  int n[4];
  GetImageSize(n[0], n[1], n[2], n[3]);
  std::vector<double> sum0(n[0], 0.0);
  std::vector<double> sum1(n[1], 0.0);
  std::vector<double> joint(static_cast<size_t>(n[0]) * n[1]);
  const float* cells = GetImageData();
  double sum = 0.0;
  for (int y = 0; y < n[1]; ++y) {
    for (int x = 0; x < n[0]; ++x) {
      const double v = cells[y * n[0] + x];
      joint[y * n[0] + x] = v;
      sum0[x] += v;
      sum1[y] += v;
      sum += v;
    }
  }
  // Written before the check below, so the caller learns the total even of an empty table.
  if (total != nullptr) *total = sum;
  if (!(sum > 1e-20)) return PrintError("histogram is empty, no mutual information");
  const double h0 = EntropyOfCounts(sum0, sum);
  const double h1 = EntropyOfCounts(sum1, sum);
  const double hj = EntropyOfCounts(joint, sum);
  // An unknown type fails rather than leaving *value unwritten behind a success.
  if (type != 1 && type != 2) return PrintError("unrecognized MITYPE");
  if (value == nullptr) return true;
  if (type == 1) *value = h0 + h1 - hj;
  else *value = hj == 0.0 ? 0.0 : (h0 + h1) / hj;
  return true;
}

template <typename T>
bool kivImageHistogramT<T>::ReservedQuery() {
  return false;
}

bool SumFloatArray(const float* values, int n, double* sum) {
  if (values == nullptr || n < 2 || sum == nullptr) return false;
  double total = 0.0;
  if (n < 10000) {
    for (int i = 0; i < n; ++i) total += values[i];
    *sum = total;
    return true;
  }
  double partial = 0.0;
  for (int i = 0; i < n; ++i) {
    partial += values[i];
    // Index 0 already closes a block of one value. For n = 25000 the flushes come at 0, 10000 and
    // 20000, and the last 4999 values are added after the loop.
    if (i % 10000 == 0) {
      total += partial;
      partial = 0.0;
    }
  }
  *sum = total + partial;
  return true;
}

// The member definitions live in this source file, so another pixel type needs its own line here
// or it will not link.
template class kivImageHistogramT<short>;
