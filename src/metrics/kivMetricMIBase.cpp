#include "metrics/kivMetricMIBase.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <vector>

#include "metrics/kivGreyBinTable.h"
#include "util/kivMathUtils.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace {

template <typename V>
struct Entropies {
  V rows;   // entropy of the row marginal (test, imageA)
  V cols;   // entropy of the column marginal (reference, imageB)
  V joint;
};

// Entropies of a side x side histogram with total n > 0: log n - sum(s log s) / n, summed in the
// histogram's own precision.
template <typename V>
Entropies<V> ComputeEntropies(const V* histogram, int side, V n) {
  // The histogram is stored row by row, so a row sum is complete after its inner loop, while the
  // column sums have to be gathered in an array until the end.
  std::vector<V> cols(side, V(0));
  V rowSum = 0;
  V jointSum = 0;
  for (int i = 0; i < side; ++i) {
    const V* row = histogram + static_cast<size_t>(i) * side;
    V r = 0;
    for (int j = 0; j < side; ++j) {
      const V v = row[j];
      r += v;
      cols[j] += v;
      // Empty cells are skipped because log 0 is minus infinity, whereas s log s tends to 0 for s
      // towards 0.
      if (v > V(0)) jointSum += v * std::log(v);
    }
    if (r > V(0)) rowSum += r * std::log(r);
  }
  V colSum = 0;
  for (V c : cols) {
    if (c > V(0)) colSum += c * std::log(c);
  }
  // Natural logarithms throughout. Two samples on the diagonal of a 2 x 2 histogram give log 2 for
  // all three entropies, so MI is 0.69 and NMI 2. Four samples spread evenly over the four cells
  // give a joint entropy of 2 log 2, so MI is 0 and NMI 1.
  const V logN = std::log(n);
  return {logN - rowSum / n, logN - colSum / n, logN - jointSum / n};
}

void WarnEmptyTotal(double total) {
  if (GetVerbosity() > 0) PrintWarning("GetMIValue Total Frequence ", total);
}

}  // namespace

// Starts with 64 Parzen bins and normalized MI. The bin widths of 0 make AddSampleToHistogram
// ignore samples until UpdateBinWidths has run, and m_nConstantSide 0 forces the first allocation
// of the gradient arrays.
kivMetricMIBase::kivMetricMIBase()
    : m_iPDFType(1),
      m_iMIType(2),
      m_iNumberOfBins(64),
      m_sTestGreyMin(0),
      m_sTestGreyMax(4095),
      m_sRefGreyMin(0),
      m_sRefGreyMax(4095),
      m_bGreyLevelsReady(false),
      m_iGreyLevelMode(1),
      m_fTestBinWidth(0.f),
      m_fRefBinWidth(0.f),
      m_dEntropyTest(0.0),
      m_dEntropyRef(0.0),
      m_dEntropyJoint(0.0),
      m_dMI(0.0),
      m_dNMI(0.0),
      m_pdTestMarginal(nullptr),
      m_pdRefMarginal(nullptr),
      m_pdJointPDF(nullptr),
      m_pdGlobalHistogram(nullptr),
      m_dTotalFrequency(0.0),
      m_pdTestGradientConstant(nullptr),
      m_pdRefGradientConstant(nullptr),
      m_pdJointGradientConstant(nullptr),
      m_nConstantSide(0) {}

kivMetricMIBase::~kivMetricMIBase() {
  delete[] m_pdTestMarginal;
  delete[] m_pdRefMarginal;
  delete[] m_pdJointPDF;
  delete[] m_pdGlobalHistogram;
  delete[] m_pdTestGradientConstant;
  delete[] m_pdRefGradientConstant;
  delete[] m_pdJointGradientConstant;
}

// A Parzen sample reaches over four bins, so its histogram has four extra rows and columns: 64
// bins give a side of 68 and 4624 cells. Every histogram passed to this class must have this side,
// so changing the bin count or PDF type makes existing buffers unusable.
int kivMetricMIBase::HistogramSide() const {
  return m_iPDFType == 1 ? m_iNumberOfBins + 4 : m_iNumberOfBins;
}

void kivMetricMIBase::CopyMIBaseTo(kivMetricMIBase* target) {
  kivMetricBase* base = target;
  // The class-qualified call bypasses virtual dispatch. A virtual CloneTo would come back to this
  // method and recurse without end.
  kivMetricBase::CloneTo(&base);
  target->m_iPDFType = m_iPDFType;
  target->m_iMIType = m_iMIType;
  target->m_iNumberOfBins = m_iNumberOfBins;
  target->m_iGreyLevelMode = m_iGreyLevelMode;
  // Set after the base copy, so that nothing done there can reset it. Bin widths are not copied,
  // since UpdateBinWidths derives them again before a histogram is filled; histograms, entropies
  // and gradient constants are not copied either.
  target->m_bGreyLevelsReady = m_bGreyLevelsReady;
  target->m_sTestGreyMin = m_sTestGreyMin;
  target->m_sTestGreyMax = m_sTestGreyMax;
  target->m_sRefGreyMin = m_sRefGreyMin;
  target->m_sRefGreyMax = m_sRefGreyMax;
}

kivMetricBase* kivMetricMIBase::CloneTo(kivMetricBase** target) {
  if (target == nullptr) return nullptr;
  if (*target == nullptr) *target = new kivMetricMIBase();
  auto* mi = dynamic_cast<kivMetricMIBase*>(*target);
  // A target that is not an MI metric can still take the images, models and sampling settings of
  // the common base.
  if (mi == nullptr) return kivMetricBase::CloneTo(target);
  CopyMIBaseTo(mi);
  return *target;
}

std::string kivMetricMIBase::GetMetricName() const {
  return "_MIBase_MI_";
}

bool kivMetricMIBase::SetImages(kivImageDataT<short>* test, kivImageDataT<short>* ref) {
  // Ranges belong to the images, so new images make them stale. In mode 5 the next
  // ComputeGreyLevelRange takes the fixed range from the members again.
  m_bGreyLevelsReady = false;
  return kivMetricBase::SetImages(test, ref);
}

double kivMetricMIBase::GetMIValueAndStoreEntropies(const double* histogram, double total) {
  // Written as a negated comparison so that a NaN total is refused too. The stored entropies then
  // keep their former values.
  if (!(total > 0.0) || histogram == nullptr) {
    WarnEmptyTotal(total);
    return 0.0;
  }
  const Entropies<double> h = ComputeEntropies(histogram, HistogramSide(), total);
  // The derivative method reads m_dEntropyJoint and m_dNMI as well, so calling this with another
  // histogram between Evaluate and the derivative changes the derivative of the normalized metric.
  m_dEntropyTest = h.rows;
  m_dEntropyRef = h.cols;
  m_dEntropyJoint = h.joint;
  m_dMI = h.rows + h.cols - h.joint;
  // The joint entropy is 0 when all samples fall into one cell, as with two constant images and
  // plain bins; the ratio is then defined as 0 instead of dividing by zero.
  m_dNMI = h.joint == 0.0 ? 0.0 : (h.rows + h.cols) / h.joint;
  if (m_iMIType == 1) return m_dMI;
  if (m_iMIType == 2) return m_dNMI;
  PrintError("unrecognized MITYPE");
  return 0.0;
}

// The same formulas in single precision throughout. Unlike the storing variant, it leaves the
// member entropies alone.
float kivMetricMIBase::GetMIValueFloat(const float* histogram, float total) {
  if (!(total > 0.f) || histogram == nullptr) {
    WarnEmptyTotal(total);
    return 0.f;
  }
  const Entropies<float> h = ComputeEntropies(histogram, HistogramSide(), total);
  if (m_iMIType == 1) return h.rows + h.cols - h.joint;
  if (m_iMIType == 2) return h.joint == 0.f ? 0.f : (h.rows + h.cols) / h.joint;
  PrintError("unrecognized MITYPE");
  return 0.f;
}

// Stores nothing, so it can rate any histogram without disturbing the state of the last
// evaluation. Type 4, the negated conditional entropy, is accepted here but not by the other two
// variants.
double kivMetricMIBase::GetMIValue(const double* histogram, double total) {
  if (!(total > 0.0) || histogram == nullptr) {
    WarnEmptyTotal(total);
    return 0.0;
  }
  const Entropies<double> h = ComputeEntropies(histogram, HistogramSide(), total);
  switch (m_iMIType) {
    case 1: return h.rows + h.cols - h.joint;
    case 2: return h.joint == 0.0 ? 0.0 : (h.rows + h.cols) / h.joint;
    // H(B) - H(A, B) = -H(A | B): negated so that larger means more similar.
    case 4: return h.cols - h.joint;
    default: PrintError("unrecognized MITYPE"); return 0.0;
  }
}

// Modes other than 5 only mark the ranges as stale, and the next histogram computes them. Mode 5
// takes its ranges at once and is ready straight away. The mode is not checked here: an unknown
// one is reported by ComputeGreyLevelRange.
bool kivMetricMIBase::SetGreyLevelMode(int mode, const short testRange[2], const short refRange[2]) {
  m_iGreyLevelMode = mode;
  m_bGreyLevelsReady = false;
  if (mode != 5) return true;
  if (testRange == nullptr || refRange == nullptr)
    return PrintError("grey level mode 5 needs both a test and a reference range");
  m_sTestGreyMin = testRange[0];
  m_sTestGreyMax = testRange[1];
  m_sRefGreyMin = refRange[0];
  m_sRefGreyMax = refRange[1];
  UpdateBinWidths();
  m_bGreyLevelsReady = true;
  return true;
}

int kivMetricMIBase::GetGreyLevelMode() {
  return m_iGreyLevelMode;
}

namespace {
// Voxels per chunk of the similarity sampling: fixed, so that sums do not depend on the workers.
constexpr int kChunk = 1 << 18;

// Smallest and largest grey of a and of b over n voxels (minA, maxA, minB, maxB), from per-chunk
// ranges: exact in any order.
void GreyRanges(const short* pA, const short* pB, int nVoxels, short range[4]) {
  const int nChunks = (nVoxels + kChunk - 1) / kChunk;
  std::vector<short> parts(static_cast<size_t>(nChunks) * 4);
  ParallelFor(nChunks, 1, [&](int begin, int end, int) {
    for (int c = begin; c < end; ++c) {
      short lowA = SHRT_MAX, highA = SHRT_MIN, lowB = SHRT_MAX, highB = SHRT_MIN;
      for (int i = c * kChunk, last = std::min(nVoxels, (c + 1) * kChunk); i < last; ++i) {
        lowA = std::min(lowA, pA[i]);
        highA = std::max(highA, pA[i]);
        lowB = std::min(lowB, pB[i]);
        highB = std::max(highB, pB[i]);
      }
      short* r = &parts[static_cast<size_t>(c) * 4];
      r[0] = lowA, r[1] = highA, r[2] = lowB, r[3] = highB;
    }
  });
  range[0] = SHRT_MAX, range[1] = SHRT_MIN, range[2] = SHRT_MAX, range[3] = SHRT_MIN;
  for (int c = 0; c < nChunks; ++c) {
    const short* r = &parts[static_cast<size_t>(c) * 4];
    range[0] = std::min(range[0], r[0]), range[1] = std::max(range[1], r[1]);
    range[2] = std::min(range[2], r[2]), range[3] = std::max(range[3], r[3]);
  }
}

// Joint histogram (side x side cells) and sample count of the voxels visit(c, add) hands to add(i),
// chunk by chunk in ascending voxel order. Each chunk fills a table of its own and the tables are
// summed in chunk order, so the value is the same for any number of workers; a chunk visit skips
// (chunkHasVoxels false) adds exact zeros only and is left out.
template <typename ChunkHasVoxels, typename VisitChunk>
double ChunkedJointHistogram(const short* pA, const short* pB, int nVoxels, const short range[4], int nBins,
                             bool parzen, int side, std::vector<double>& histogram,
                             const ChunkHasVoxels& chunkHasVoxels, const VisitChunk& visit) {
  const short minA = range[0], maxA = range[1], minB = range[2], maxB = range[3];
  // Bin width (max + 1 - min) / bins, so the maximum stays below the last bin's upper edge.
  const float widthA = static_cast<float>(static_cast<double>(maxA + 1 - minA) / nBins);
  const float widthB = static_cast<float>(static_cast<double>(maxB + 1 - minB) / nBins);
  const kivGreyBinTable binsA(minA, maxA, widthA, nBins - 1, parzen);
  const kivGreyBinTable binsB(minB, maxB, widthB, nBins - 1, parzen);
  const size_t nCells = static_cast<size_t>(side) * side;
  histogram.assign(nCells, 0.0);
  const int nChunks = (nVoxels + kChunk - 1) / kChunk;
  // One small table per chunk ((bins + 4)^2 doubles), summed into the histogram in chunk order below.
  std::vector<std::vector<double>> chunkCells(nChunks);
  std::vector<double> chunkCount(nChunks, 0.0);
  ParallelFor(nChunks, 1, [&](int begin, int end, int) {
    for (int c = begin; c < end; ++c) {
      if (!chunkHasVoxels(c)) continue;
      std::vector<double>& own = chunkCells[c];
      own.assign(nCells, 0.0);
      double* part = own.data();
      double n = 0.0;
      // Raw buffers on purpose: skips the virtual accessor per voxel; sizes checked by the callers.
      visit(c, [&](int i) {
        const int levelA = std::clamp(pA[i], minA, maxA) - minA;
        const int levelB = std::clamp(pB[i], minB, maxB) - minB;
        n += 1.0;
        const int iA = binsA.bin[levelA];
        const int iB = binsB.bin[levelB];
        if (!parzen) {
          part[iA * side + iB] += 1.0;
          return;
        }
        const float* wA = &binsA.weight[4 * levelA];
        const float* wB = &binsB.weight[4 * levelB];
        // Knot j - 1 lands in bin i + j; the four extra bins keep i + 3 inside the side.
        for (int j = 0; j < 4; ++j) {
          double* row = part + (iA + j) * side + iB;
          for (int k = 0; k < 4; ++k) row[k] += static_cast<double>(wA[j] * wB[k]);
        }
      });
      chunkCount[c] = n;
    }
  });
  double count = 0.0;
  double* cells = histogram.data();
  for (int c = 0; c < nChunks; ++c) {
    if (chunkCells[c].empty()) continue;
    const double* part = chunkCells[c].data();
    for (size_t k = 0; k < nCells; ++k) cells[k] += part[k];
    count += chunkCount[c];
  }
  return count;
}
}  // namespace

float kivMetricMIBase::GetMIValueFromImages(const kivImageDataT<short>* imageA, const kivImageDataT<short>* imageB,
                                            const kivImageDataT<short>* mask) {
  if (imageA == nullptr || imageB == nullptr || imageA->IsEmpty() || imageB->IsEmpty()) {
    PrintError("similarity needs two images with voxels");
    return 0.f;
  }
  const int nVoxels = imageA->GetNumberOfPixels();
  // Voxel i of each input must be the same place; a smaller input would be read past its end.
  if (imageB->GetNumberOfPixels() != nVoxels || (mask != nullptr && mask->GetNumberOfPixels() != nVoxels)) {
    PrintError("similarity images and mask differ in their number of voxels");
    return 0.f;
  }
  short range[4];
  GreyRanges(imageA->GetImageData(), imageB->GetImageData(), nVoxels, range);
  return GetMIValueInRanges(imageA, imageB, mask, range);
}

bool kivMetricMIBase::ComputeGreyRanges(const kivImageDataT<short>* imageA, const kivImageDataT<short>* imageB,
                                        short range[4]) {
  if (imageA == nullptr || imageB == nullptr || imageA->IsEmpty() || imageB->IsEmpty() ||
      imageA->GetNumberOfPixels() != imageB->GetNumberOfPixels())
    return false;
  GreyRanges(imageA->GetImageData(), imageB->GetImageData(), imageA->GetNumberOfPixels(), range);
  return true;
}

float kivMetricMIBase::GetMIValueInRanges(const kivImageDataT<short>* imageA, const kivImageDataT<short>* imageB,
                                          const kivImageDataT<short>* mask, const short range[4]) {
  if (m_iNumberOfBins <= 0) return 0.f;
  const int nVoxels = imageA->GetNumberOfPixels();
  const short* pMask = mask != nullptr ? mask->GetImageData() : nullptr;
  std::vector<double> histogram;
  const double count = ChunkedJointHistogram(
      imageA->GetImageData(), imageB->GetImageData(), nVoxels, range, m_iNumberOfBins, m_iPDFType == 1,
      HistogramSide(), histogram, [](int) { return true; },
      [&](int c, const auto& add) {
        for (int i = c * kChunk, last = std::min(nVoxels, (c + 1) * kChunk); i < last; ++i)
          if (pMask == nullptr || pMask[i] != 0) add(i);
      });
  return static_cast<float>(GetMIValue(histogram.data(), count));
}

template <typename RowPart>
float kivMetricMIBase::GetMIValueOfBoxRows(const kivImageDataT<short>* imageA, const kivImageDataT<short>* imageB,
                                           const int first[3], const int size[3], const short range[4],
                                           const RowPart& rowPart) {
  if (m_iNumberOfBins <= 0) return 0.f;
  int n[4];
  imageA->GetImageSize(n[0], n[1], n[2], n[3]);
  const int nVoxels = imageA->GetNumberOfPixels();
  const int nx = n[0], ny = n[1];
  // The box's voxels in ascending index: rows (z, y) of the grid, each a run of size[0] voxels from x first[0].
  const long long boxFirst = (static_cast<long long>(first[2]) * ny + first[1]) * nx + first[0];
  const long long boxLast = (static_cast<long long>(first[2] + size[2] - 1) * ny + first[1] + size[1] - 1) * nx +
                            first[0] + size[0] - 1;
  std::vector<double> histogram;
  const double count = ChunkedJointHistogram(
      imageA->GetImageData(), imageB->GetImageData(), nVoxels, range, m_iNumberOfBins, m_iPDFType == 1,
      HistogramSide(), histogram,
      [&](int c) {
        return static_cast<long long>(c) * kChunk <= boxLast && (static_cast<long long>(c) + 1) * kChunk > boxFirst;
      },
      [&](int c, const auto& add) {
        const int lo = c * kChunk, hi = std::min(nVoxels, (c + 1) * kChunk);
        for (int row = lo / nx; row <= (hi - 1) / nx; ++row) {
          const int y = row % ny - first[1], z = row / ny - first[2];
          if (y < 0 || y >= size[1] || z < 0 || z >= size[2]) continue;
          const int rowStart = row * nx + first[0];
          const int from = std::max(lo, rowStart) - rowStart, to = std::min(hi, rowStart + size[0]) - rowStart;
          if (from < to) rowPart(y, z, rowStart, from, to, add);
        }
      });
  return static_cast<float>(GetMIValue(histogram.data(), count));
}

float kivMetricMIBase::GetMIValueInBox(const kivImageDataT<short>* imageA, const kivImageDataT<short>* imageB,
                                       const kivImageDataT<short>* boxMask, const int first[3],
                                       const short range[4]) {
  int b[4];
  boxMask->GetImageSize(b[0], b[1], b[2], b[3]);
  const short* pMask = boxMask->GetImageData();
  const auto rowPart = [&](int y, int z, int rowStart, int from, int to, const auto& add) {
    const short* maskRow = pMask + (static_cast<size_t>(z) * b[1] + y) * b[0];
    for (int x = from; x < to; ++x)
      if (maskRow[x] != 0) add(rowStart + x);
  };
  return GetMIValueOfBoxRows(imageA, imageB, first, b, range, rowPart);
}

float kivMetricMIBase::GetMIValueInBoxBits(const kivImageDataT<short>* imageA, const kivImageDataT<short>* imageB,
                                           const std::uint64_t* bits, int rowWords, const int first[3],
                                           const int size[3], const short range[4]) {
  const auto rowPart = [&](int y, int z, int rowStart, int from, int to, const auto& add) {
    const std::uint64_t* maskRow = bits + (static_cast<size_t>(z) * size[1] + y) * rowWords;
    // The set bits of x in [from, to), ascending.
    for (int w = from >> 6; w <= (to - 1) >> 6; ++w) {
      std::uint64_t word = maskRow[w];
      if (w == from >> 6) word &= ~std::uint64_t{0} << (from & 63);
      if (w == (to - 1) >> 6) word &= ~std::uint64_t{0} >> (63 - ((to - 1) & 63));
      for (; word != 0; word &= word - 1) add(rowStart + w * 64 + __builtin_ctzll(word));
    }
  };
  return GetMIValueOfBoxRows(imageA, imageB, first, size, range, rowPart);
}

bool kivMetricMIBase::HasUsableBins() {
  if (m_iNumberOfBins > 0) return true;
  return PrintError("number of histogram bins must be positive, is ", m_iNumberOfBins);
}

// No + 1 here, unlike in GetMIValueFromImages, because mode 1 has already raised the maximum: an
// image with values 0 to 4095 has the range 0 to 4096, and 64 bins are each 64 wide.
void kivMetricMIBase::UpdateBinWidths() {
  if (m_iNumberOfBins <= 0) return;
  m_fTestBinWidth = static_cast<float>(static_cast<double>(m_sTestGreyMax - m_sTestGreyMin) / m_iNumberOfBins);
  m_fRefBinWidth = static_cast<float>(static_cast<double>(m_sRefGreyMax - m_sRefGreyMin) / m_iNumberOfBins);
}

// The one sampler behind both the grey ranges and the histograms, so both see the same points.
// Hands onSample the test and reference value of each accepted point and returns how many there
// were. A point is dropped if it lies outside the test mask, if its mapped position lies outside
// the reference mask, or if it falls outside the reference image.
template <typename OnSample>
int kivMetricMIBase::WalkSamplingGrid(const float fromIn[4], const float toIn[4], OnSample&& onSample) {
  if (m_pTestImage == nullptr || m_pRefImage == nullptr || m_pTestModeling == nullptr || m_pRefModeling == nullptr) {
    PrintError("sampling needs test and reference images with their models");
    return 0;
  }
  float from[4] = {fromIn[0], fromIn[1], fromIn[2], fromIn[3]};
  float to[4] = {toIn[0], toIn[1], toIn[2], toIn[3]};
  // Points at the member array: the step of 1 set below for unused axes stays in
  // m_fSamplingIntervalPixel after the walk.
  float* step = m_fSamplingIntervalPixel;
  // Axes the metric does not use are walked once, at index 0.
  for (int axis = 3; axis >= 2 && m_iDimension <= axis; --axis) {
    step[axis] = 1.f;
    from[axis] = to[axis] = 0.f;
  }
  for (int i = 0; i < 4; ++i) {
    // A step of 0 would keep the loops below from ending; the negated test also catches NaN.
    if (!(step[i] > 0.f)) {
      PrintError("sampling step ", step[i], " on axis ", i, " does not advance");
      return 0;
    }
  }
  int samples = 0;
  // Upper bounds are inclusive: from 0 to 9 with step 2 visits 0, 2, 4, 6 and 8. A box with to
  // below from yields no samples.
  for (float t = from[3]; t <= to[3]; t += step[3]) {
    for (float z = from[2]; z <= to[2]; z += step[2]) {
      for (float y = from[1]; y <= to[1]; y += step[1]) {
        for (float x = from[0]; x <= to[0]; x += step[0]) {
          float world[4] = {x, y, z, t};
          m_pTestImage->ImageToWorld(world);
          if (!IsInMaskWorld(m_pTestMask, world[0], world[1], world[2], world[3])) continue;
          float mapped[4];
          TransformPoint(world, mapped);
          if (!IsInMaskWorld(m_pRefMask, mapped[0], mapped[1], mapped[2], mapped[3])) continue;
          // Turns mapped from world to reference index in place, so the reference mask, which is
          // tested in world coordinates, has to be checked before this line.
          m_pRefImage->WorldToImage(mapped);
          if (!m_pRefImage->InsideImage(mapped[0], mapped[1], mapped[2], mapped[3])) continue;
          const float refValue = m_pRefModeling->GetPixelFloatValueAt(mapped[0], mapped[1], mapped[2], mapped[3]);
          // The loop variables already are test-image indices, so the test value needs no
          // conversion.
          const float testValue = m_pTestModeling->GetPixelFloatValueAt(x, y, z, t);
          onSample(testValue, refValue);
          ++samples;
        }
      }
    }
  }
  return samples;
}

namespace {

// Grey values between the 2% tails of counts (index k = grey minGrey + k), widened by two bins'
// worth on each side. False when no running count passes the threshold (no values at all).
bool RobustRange(const std::vector<int>& counts, int n, int minGrey, int nBins, const char* label, int* low,
                 int* high) {
  // The count must exceed the threshold: for 1000 values it is 20, so the low end is the grey
  // value at which the 21st smallest is reached. Below 50 values the threshold is 0 and the range
  // runs from the smallest to the largest value. Without values no end is found.
  const int threshold = static_cast<int>(n * 0.02);
  const int size = static_cast<int>(counts.size());
  int lowK = -1;
  for (int k = 0, run = 0; k < size; ++k) {
    run += counts[k];
    if (run > threshold) {
      lowK = k;
      break;
    }
  }
  int highK = -1;
  for (int k = size - 1, run = 0; k >= 0; --k) {
    run += counts[k];
    if (run > threshold) {
      highK = k;
      break;
    }
  }
  if (lowK < 0 || highK < 0) return false;
  const int lowGrey = minGrey + lowK;
  const int highGrey = minGrey + highK;
  PrintDebug(" \t 2% ", label, " image gray lever:", lowGrey, " to ", highGrey, " !");
  // Fewer than 5 bins would make the divisor below zero or negative, so the margin is then
  // computed as for 64 bins.
  const int bins = nBins >= 5 ? nBins : 64;
  // Dividing by bins - 4 makes the margin two bins of the widened range: tails at 100 and 700 with
  // 64 bins give 600 * 2 / 60 = 20, so the range is 80 to 720 and a bin is 10 wide.
  const double margin = (highGrey - lowGrey) * 2.0 / (bins - 4);
  *low = static_cast<int>(lowGrey - margin);
  *high = static_cast<int>(highGrey + margin);
  return true;
}

short ToShort(int v) {
  // The widened ranges can leave the range of short; saturating keeps them from wrapping to the
  // opposite sign.
  return static_cast<short>(std::clamp(v, -32768, 32767));
}

// Occurrences of each grey value of [minGrey, maxGrey - 1] (values clamped into it), one slot more
// for the top value that the clamp never reaches.
void CountGrey(std::vector<int>& counts, int minGrey, int maxGrey, int value) {
  // The inner max covers an image with a single grey value, where maxGrey - 1 would lie below
  // minGrey and std::clamp would get reversed bounds.
  counts[std::clamp(value, minGrey, std::max(maxGrey - 1, minGrey)) - minGrey] += 1;
}

}  // namespace

// Chooses the grey range of each image and derives the bin widths. Mode 1 takes the full image
// range, 2 the range of the sampled values, 3 the range between the 2% tails of all voxels, 4 the
// same for the sampled values, and 5 the range set by the caller. The ready flag is set only at
// the end, so a failed call does not mark the ranges as usable.
bool kivMetricMIBase::ComputeGreyLevelRange() {
  if (m_pTestImage == nullptr || m_pRefImage == nullptr || m_pTestModeling == nullptr || m_pRefModeling == nullptr ||
      m_pTestImage->IsEmpty() || m_pRefImage->IsEmpty())
    return PrintError("grey level range needs test and reference images with their models");
  if (!HasUsableBins()) return false;
  PrintDebug("type ", m_iGreyLevelMode, " pre compute image gray lever !");
  const int testMin = m_pTestImage->GetMinGreyscale();
  const int testMax = m_pTestImage->GetMaxGreyscale();
  const int refMin = m_pRefImage->GetMinGreyscale();
  const int refMax = m_pRefImage->GetMaxGreyscale();
  int range[4] = {testMin, testMax, refMin, refMax};  // test min, max, reference min, max
  switch (m_iGreyLevelMode) {
    case 1:
      // The upper end is exclusive, since BinSample clamps to the maximum minus 1. With an image
      // maximum of 1023 the range ends at 1024, and the brightest voxels keep their own value.
      range[1] = testMax + 1;
      range[3] = refMax + 1;
      break;
    case 2: SampledGreyRange(range); break;
    case 3:
    case 4: RobustGreyRange(m_iGreyLevelMode, range); break;
    case 5:
      range[0] = m_sTestGreyMin;
      range[1] = m_sTestGreyMax;
      range[2] = m_sRefGreyMin;
      range[3] = m_sRefGreyMax;
      break;
    default: return PrintError("unrecognized grey level mode ", m_iGreyLevelMode);
  }
  // A range without width would give bins of width 0.
  for (int i = 0; i < 4; i += 2) {
    if (range[i + 1] <= range[i]) range[i + 1] = range[i] + 1;
    // The upper end must fit into a short: a mode 1 image with maximum 32767 asks for 32768 and
    // gets 32767. Lowering the minimum to at most 32766 keeps the range at least 1 wide.
    if (range[i + 1] > 32767) {
      range[i + 1] = 32767;
      range[i] = std::min(range[i], 32766);
    }
  }
  m_sTestGreyMin = ToShort(range[0]);
  m_sTestGreyMax = ToShort(range[1]);
  m_sRefGreyMin = ToShort(range[2]);
  m_sRefGreyMax = ToShort(range[3]);
  PrintDebug(" pre compute test image gray lever:", m_sTestGreyMin, " to ", m_sTestGreyMax, " !");
  PrintDebug(" pre compute ref image gray lever:", m_sRefGreyMin, " to ", m_sRefGreyMax, " !");
  UpdateBinWidths();
  m_bGreyLevelsReady = true;
  return true;
}

// Expects range to hold the plain image ranges on entry and replaces them with the extremes of the
// sampled values, cut to whole numbers towards zero. The walk needs no bin widths, so it can run
// before they exist.
void kivMetricMIBase::SampledGreyRange(int range[4]) {
  float from[4] = {0.f, 0.f, 0.f, 0.f};
  float to[4] = {0.f, 0.f, 0.f, 0.f};
  GetROIIndex(from, to);
  float lowest[2] = {0.f, 0.f};
  float highest[2] = {0.f, 0.f};
  bool any = false;
  const int samples = WalkSamplingGrid(from, to, [&](float testValue, float refValue) {
    const float v[2] = {testValue, refValue};
    for (int i = 0; i < 2; ++i) {
      // The first sample sets both ends; starting from 0 would pull 0 into the range of an image
      // that does not contain it.
      lowest[i] = any ? std::min(lowest[i], v[i]) : v[i];
      highest[i] = any ? std::max(highest[i], v[i]) : v[i];
    }
    any = true;
  });
  // Without samples the plain image ranges stay.
  if (samples == 0) return;
  range[0] = static_cast<int>(lowest[0]);
  range[1] = static_cast<int>(highest[0]);
  range[2] = static_cast<int>(lowest[1]);
  range[3] = static_cast<int>(highest[1]);
}

void kivMetricMIBase::RobustGreyRange(int mode, int range[4]) {
  std::vector<int> counts[2];
  // One slot per grey value including both ends, so an image with values 0 to 4095 gets 4096
  // slots. This relies on range still holding the image minimum and maximum.
  for (int i = 0; i < 2; ++i) counts[i].assign(range[2 * i + 1] - range[2 * i] + 1, 0);
  int n[2] = {0, 0};
  // Mode 3 counts every voxel of both images, without masks, ROI or mapping. Mode 4 counts only
  // the accepted sample pairs, so both images then have the same number of values.
  if (mode == 3) {
    const kivImageDataT<short>* images[2] = {m_pTestImage, m_pRefImage};
    for (int i = 0; i < 2; ++i) {
      const short* p = images[i]->GetImageData();
      n[i] = images[i]->GetNumberOfPixels();
      for (int k = 0; k < n[i]; ++k) CountGrey(counts[i], range[2 * i], range[2 * i + 1], p[k]);
    }
  } else {
    float from[4] = {0.f, 0.f, 0.f, 0.f};
    float to[4] = {0.f, 0.f, 0.f, 0.f};
    GetROIIndex(from, to);
    const int samples = WalkSamplingGrid(from, to, [&](float testValue, float refValue) {
      // Interpolated values may lie beyond the image's own extremes; CountGrey clamps them into
      // the table.
      CountGrey(counts[0], range[0], range[1], static_cast<int>(testValue));
      CountGrey(counts[1], range[2], range[3], static_cast<int>(refValue));
    });
    n[0] = n[1] = samples;
  }
  const char* labels[2] = {"test", "ref"};
  for (int i = 0; i < 2; ++i) {
    int low = 0;
    int high = 0;
    // Nothing to count: the plain [min, max] of the image stays.
    if (RobustRange(counts[i], n[i], range[2 * i], m_iNumberOfBins, labels[i], &low, &high)) {
      range[2 * i] = low;
      range[2 * i + 1] = high;
    }
  }
}

// Fills a histogram that the caller has allocated with HistogramSide() squared cells. Despite the
// name it starts from zero, so earlier contents and the earlier total are lost. Returns the number
// of samples, and as each has weight 1, *total reaches the same number.
int kivMetricMIBase::AccumulateJointHistogram(double** histogram, double* total, float fromX, float toX,
                                              float fromY, float toY, float fromZ, float toZ, float fromT,
                                              float toT) {
  if (histogram == nullptr || *histogram == nullptr || total == nullptr) {
    PrintError("joint histogram array is missing");
    return 0;
  }
  if (!HasUsableBins()) return 0;
  if (!m_bGreyLevelsReady && !ComputeGreyLevelRange()) return 0;
  UpdateBinWidths();  // the bin count may have changed since the ranges were set
  *total = 0.0;
  const int side = HistogramSide();
  double* cells = *histogram;
  std::fill(cells, cells + static_cast<size_t>(side) * side, 0.0);
  const float from[4] = {fromX, fromY, fromZ, fromT};
  const float to[4] = {toX, toY, toZ, toT};
  return WalkSamplingGrid(from, to, [&](float testValue, float refValue) {
    AddSampleToHistogram(total, cells, side, testValue, refValue, 1.0);
  });
}

// Allocates the histogram when *histogram is null, and the caller then has to free it with
// delete[]. An existing buffer is reused without a size check, so it must fit the current bin
// count and PDF type. Clearing both outputs first means that a later failure leaves an empty
// histogram with total 0.
bool kivMetricMIBase::PrepareHistogram(double** histogram, double* total) {
  if (histogram == nullptr || total == nullptr) return PrintError("joint histogram output is missing");
  if (!HasUsableBins()) return false;
  const size_t cells = static_cast<size_t>(HistogramSide()) * HistogramSide();
  if (*histogram == nullptr) *histogram = new double[cells];
  std::fill(*histogram, *histogram + cells, 0.0);
  *total = 0.0;
  return true;
}

int kivMetricMIBase::ComputeJointHistogramInMask(kivImageDataT<short>* mask, double** histogram, double* total) {
  if (!PrepareHistogram(histogram, total)) return 0;
  // The sampler reads its mask from m_pTestMask, so the given mask takes that place for the
  // duration of the call.
  kivImageDataT<short>* savedMask = m_pTestMask;
  m_pTestMask = mask;
  float from[4] = {0.f, 0.f, 0.f, 0.f};
  float to[4] = {0.f, 0.f, 0.f, 0.f};
  GetROIIndex(from, to);
  int samples = 0;
  // No early return on failure here, because the former mask still has to be put back. Ranges
  // computed at this point in modes 2 and 4 come from samples inside this mask, and they stay
  // cached for later calls.
  if (m_bGreyLevelsReady || ComputeGreyLevelRange())
    samples = AccumulateJointHistogram(histogram, total, from[0], to[0], from[1], to[1], from[2], to[2], from[3],
                                       to[3]);
  m_pTestMask = savedMask;
  return samples;
}

// The same histogram with the metric's own test mask. The result goes to the caller's buffer; the
// global histogram and the gradient constants stay as they are.
int kivMetricMIBase::ComputeJointHistogram(double** histogram, double* total) {
  if (!PrepareHistogram(histogram, total)) return 0;
  float from[4] = {0.f, 0.f, 0.f, 0.f};
  float to[4] = {0.f, 0.f, 0.f, 0.f};
  GetROIIndex(from, to);
  if (!m_bGreyLevelsReady && !ComputeGreyLevelRange()) return 0;
  if (m_iDimension < 2 || m_iDimension > 4) {
    PrintError("Compute MI , unidentified dimension:", m_iDimension);
    return 0;
  }
  return AccumulateJointHistogram(histogram, total, from[0], to[0], from[1], to[1], from[2], to[2], from[3], to[3]);
}

// Adds to dst, so histograms of several regions can be summed one by one. Both arrays must have
// the current side.
void kivMetricMIBase::AddScaledHistogram(double* dst, const double* src, float weight) {
  if (dst == nullptr || src == nullptr) return;
  const size_t cells = static_cast<size_t>(HistogramSide()) * HistogramSide();
  for (size_t i = 0; i < cells; ++i) dst[i] += weight * src[i];
}

void kivMetricMIBase::CombineHistograms(double* dst, const double* a, const double* b, float weightA,
                                        float weightB) {
  if (dst == nullptr || a == nullptr || b == nullptr) return;
  const size_t cells = static_cast<size_t>(HistogramSide()) * HistogramSide();
  // Overwrites dst. Each cell is read before it is written, so dst may be the same array as a or
  // b.
  for (size_t i = 0; i < cells; ++i) dst[i] = weightA * a[i] + weightB * b[i];
}

int kivMetricMIBase::ComputeGlobalPDF() {
  return RunGlobalPDF(false);
}

// Shared by this class and the global mode of kivMetricMI; rangesFirst decides whether the grey
// ranges are computed before or after the ROI is checked. Returns the total frequency as an
// integer, -1 without a usable ROI and 0 on other failures or without samples.
int kivMetricMIBase::RunGlobalPDF(bool rangesFirst) {
  if (!HasUsableBins()) return 0;
  if (rangesFirst && !m_bGreyLevelsReady && !ComputeGreyLevelRange()) return 0;
  UpdateBinWidths();
  const size_t cells = static_cast<size_t>(HistogramSide()) * HistogramSide();
  // Allocated anew on each run, as the bin count may have changed, and zeroed by the trailing
  // parentheses. Since the total is reset as well, a return before the sampling leaves an empty
  // histogram, for which the derivative method yields zeros.
  delete[] m_pdGlobalHistogram;
  m_pdGlobalHistogram = new double[cells]();
  m_dTotalFrequency = 0.0;
  float from[4] = {0.f, 0.f, 0.f, 0.f};
  float to[4] = {0.f, 0.f, 0.f, 0.f};
  if (!GetROIIndex(from, to)) return -1;
  if (!rangesFirst && !m_bGreyLevelsReady && !ComputeGreyLevelRange()) return 0;
  PrintDebug(rangesFirst ? "roi on MI test is (" : "roi on test is (", from[0], ",", from[1], ",", from[2], ") to (",
             to[0], ",", to[1], ",", to[2], ")");
  if (m_iDimension < 2 || m_iDimension > 4) {
    PrintError("Compute MI , unidentified dimension:", m_iDimension);
    return 0;
  }
  AccumulateJointHistogram(&m_pdGlobalHistogram, &m_dTotalFrequency, from[0], to[0], from[1], to[1], from[2], to[2],
                           from[3], to[3]);
  PrintDebug("\t finish computing global PDF");
  if (rangesFirst) PrintDebug("\t compute constant now ");
  // The returned sample count is not used; whether anything was collected is read from the total.
  if (m_dTotalFrequency > 0.0) return ComputeConstanceForGradient(m_pdGlobalHistogram, m_dTotalFrequency);
  if (GetVerbosity() > 0) PrintWarning("Total Frequence ", m_dTotalFrequency);
  return 0;
}

void kivMetricMIBase::PrepareConstantArrays(int side) {
  const size_t cells = static_cast<size_t>(side) * side;
  // The bin count may change between evaluations: arrays follow the current side length.
  if (side != m_nConstantSide) {
    double** arrays[6] = {&m_pdTestMarginal,         &m_pdRefMarginal,         &m_pdJointPDF,
                          &m_pdTestGradientConstant, &m_pdRefGradientConstant, &m_pdJointGradientConstant};
    for (double** a : arrays) {
      delete[] *a;
      *a = nullptr;
    }
    m_pdTestMarginal = new double[side];
    m_pdRefMarginal = new double[side];
    m_pdJointPDF = new double[cells];
    m_pdTestGradientConstant = new double[side];
    m_pdRefGradientConstant = new double[side];
    m_pdJointGradientConstant = new double[cells];
    m_nConstantSide = side;
  }
  // The caller writes gradient constants only for nonempty cells, so without this clearing values
  // from the previous evaluation would remain in cells that are now empty.
  std::fill(m_pdTestMarginal, m_pdTestMarginal + side, 0.0);
  std::fill(m_pdRefMarginal, m_pdRefMarginal + side, 0.0);
  std::fill(m_pdTestGradientConstant, m_pdTestGradientConstant + side, 0.0);
  std::fill(m_pdRefGradientConstant, m_pdRefGradientConstant + side, 0.0);
  std::fill(m_pdJointPDF, m_pdJointPDF + cells, 0.0);
  std::fill(m_pdJointGradientConstant, m_pdJointGradientConstant + cells, 0.0);
}

// Derives from one histogram everything a gradient step needs: probabilities, entropies, MI, NMI
// and one constant per cell and marginal bin. It has to run again after each change of the
// histogram.
int kivMetricMIBase::ComputeConstanceForGradient(const double* histogram, double total) {
  if (!(total > 0.0)) {
    if (GetVerbosity() > 0) PrintWarning("Total Frequence ", total);
    return 0;
  }
  if (histogram == nullptr || !HasUsableBins()) return 0;
  const int side = HistogramSide();
  PrepareConstantArrays(side);
  // Reset first, so that m_dNMI stays 0 when the joint entropy is 0 and the division below is
  // skipped.
  m_dEntropyTest = m_dEntropyRef = m_dEntropyJoint = m_dMI = m_dNMI = 0.0;
  const double logN = std::log(total);
  std::vector<double> cols(side, 0.0);
  double rowSum = 0.0;
  double jointSum = 0.0;
  for (int i = 0; i < side; ++i) {
    double s = 0.0;
    for (int j = 0; j < side; ++j) {
      const size_t cell = static_cast<size_t>(i) * side + j;
      const double v = histogram[cell];
      s += v;
      cols[j] += v;
      if (v > 0.0) {
        // This is 1 + log p with p = v / total, the derivative of p log p with respect to p. A
        // cell holding 5 of 100 samples gets log 0.05 + 1, about -2.0.
        m_pdJointGradientConstant[cell] = std::log(v) + (1.0 - logN);
        jointSum += v * std::log(v);
      }
      m_pdJointPDF[cell] = v / total;
    }
    if (s > 0.0) {
      m_pdTestGradientConstant[i] = std::log(s) + (1.0 - logN);
      rowSum += s * std::log(s);
    }
    m_pdTestMarginal[i] = s / total;
  }
  double colSum = 0.0;
  for (int j = 0; j < side; ++j) {
    if (cols[j] > 0.0) {
      m_pdRefGradientConstant[j] = std::log(cols[j]) + (1.0 - logN);
      colSum += cols[j] * std::log(cols[j]);
    }
    m_pdRefMarginal[j] = cols[j] / total;
  }
  m_dEntropyTest = logN - rowSum / total;
  m_dEntropyRef = logN - colSum / total;
  m_dEntropyJoint = logN - jointSum / total;
  m_dMI = m_dEntropyTest + m_dEntropyRef - m_dEntropyJoint;
  if (m_dEntropyJoint != 0.0) m_dNMI = (m_dEntropyTest + m_dEntropyRef) / m_dEntropyJoint;
  PrintDebug("ComputeConstanceForGradient -- EntropyT :", m_dEntropyTest, " EntropyR:", m_dEntropyRef,
             " EntropyJ:", m_dEntropyJoint, " TotalFreq:", total);
  // The cast drops any fraction, so a total below 1 comes back as 0, which Evaluate treats as no
  // samples.
  return static_cast<int>(total);
}

void kivMetricMIBase::BinSample(double testValue, double refValue, SampleBins* bins) const {
  // The largest accepted value is the maximum minus 1, as the range is exclusive at the top. For a
  // range only 1 wide the max falls back to the minimum and keeps the clamp bounds in order.
  const double testHigh = std::max<double>(m_sTestGreyMax - 1, m_sTestGreyMin);
  const double refHigh = std::max<double>(m_sRefGreyMax - 1, m_sRefGreyMin);
  const double t = std::clamp(testValue, static_cast<double>(m_sTestGreyMin), testHigh);
  const double r = std::clamp(refValue, static_cast<double>(m_sRefGreyMin), refHigh);
  // With the range 0 to 4096 and 64 bins, a value of 100 gives 100 / 64 = 1.5625: bin 1 with
  // fraction 0.5625. The width must not be 0, which the callers have to ensure.
  const double testPos = (t - m_sTestGreyMin) / m_fTestBinWidth;
  const double refPos = (r - m_sRefGreyMin) / m_fRefBinWidth;
  // The clamp only guards against rounding at the top bin; it never moves a normal sample.
  bins->test = std::min(static_cast<int>(testPos), m_iNumberOfBins - 1);
  bins->ref = std::min(static_cast<int>(refPos), m_iNumberOfBins - 1);
  bins->testFraction = static_cast<float>(testPos - bins->test);
  bins->refFraction = static_cast<float>(refPos - bins->ref);
}

// Adds one sample with its weight to the histogram and to *total. A sample refused for lack of bin
// widths changes neither, so the two stay consistent.
void kivMetricMIBase::AddSampleToHistogram(double* total, double* histogram, int stride, double testValue,
                                           double refValue, double weight) {
  // Bins of width 0 (ranges not computed) cannot place a sample.
  if (!(m_fTestBinWidth > 0.f) || !(m_fRefBinWidth > 0.f) || m_iNumberOfBins <= 0) return;
  *total += weight;
  SampleBins bins;
  BinSample(testValue, refValue, &bins);
  if (m_iPDFType != 1) {
    histogram[static_cast<size_t>(stride) * bins.test + bins.ref] += weight;
    return;
  }
  float wTest[4];
  float wRef[4];
  // The four cubic B-spline weights of an axis sum to 1, so the 16 cells together receive exactly
  // weight. At fraction 0.5 they are about 0.021, 0.479, 0.479 and 0.021.
  for (int j = 0; j < 4; ++j) {
    wTest[j] = BSplineWeight(j - 1, bins.testFraction);
    wRef[j] = BSplineWeight(j - 1, bins.refFraction);
  }
  // Knot j - 1 lands in bin + j, inside the four extra bins of the Parzen side.
  for (int j = 0; j < 4; ++j) {
    double* row = histogram + static_cast<size_t>(stride) * (bins.test + j) + bins.ref;
    for (int k = 0; k < 4; ++k) row[k] += wTest[j] * wRef[k] * weight;
  }
}

// Returns the count from ComputeGlobalPDF, including its -1 for an unusable ROI, and writes 0 to
// *value whenever there are no samples. The call is virtual, so a derived class can supply its own
// sampling.
int kivMetricMIBase::Evaluate(double* value) {
  double result = 0.0;
  const int count = ComputeGlobalPDF();
  // Without samples the entropies are those of an earlier evaluation: the value stays 0.
  if (count > 0) {
    if (m_iMIType == 1) result = m_dMI;
    else if (m_iMIType == 2) result = m_dNMI;
    else PrintError("unrecognized MITYPE");
  }
  PrintDebug("MI value ", result, " pixels and total frequency ", m_dTotalFrequency);
  if (value != nullptr) *value = result;
  return count;
}

// Each number follows a heading line in # signs. Order and count must match ReadSettings, which
// reads the base settings, then bins, PDF type and MI type.
std::string kivMetricMIBase::GetSettingsText() {
  char buffer[1024];
  std::snprintf(buffer, sizeof(buffer),
                "#number of histogtrambin#\n%i\n#pdf type# ParzenWindow=1,Histogram=2 \n%i\n"
                "#mi type# mutual information=1,normalized mutual information=2\n%i\n",
                m_iNumberOfBins, m_iPDFType, m_iMIType);
  return kivMetricBase::GetSettingsText() + buffer;
}

bool kivMetricMIBase::ReadSettings(std::istream& in) {
  int bins = 0;
  // A bin count below 1 would size the histograms at zero or less.
  bool ok = kivMetricBase::ReadSettings(in) && ReadSettingValue(in, &bins) && bins >= 1;
  if (ok) {
    // The count is read into a local first, so an unreadable or nonpositive one leaves the member
    // unchanged. A failure in the two reads that follow does not undo the new bin count or the
    // base settings.
    m_iNumberOfBins = bins;
    ok = ReadSettingValue(in, &m_iPDFType) && ReadSettingValue(in, &m_iMIType);
  }
  if (!ok) {
    PrintStreamError("read kivMetricMIBase stream error!");
    return false;
  }
  return true;
}

// Applies the chain rule for one sample: the reference gradient moves the reference value, this
// shifts the sample's spline weights, and the stored constants turn that into a change of the
// entropies. It therefore relies on the histogram state of an earlier ComputeGlobalPDF.
bool kivMetricMIBase::EvaluateOnPixelTargetToSourceDerivative(double* derivative, int stride,
                                                              const float testPoint[4], const float refPoint[4],
                                                              Modeling* testModel, Modeling* refModel) {
  if (derivative == nullptr) return PrintError("derivative output is missing");
  for (int d = 0; d < Axes(); ++d) derivative[d] = 0.0;
  if (!(m_dTotalFrequency > 0.0)) return true;
  // With plain bins a small shift of the value changes no count, so there is no usable slope and
  // the derivative is reported as zero.
  if (m_iPDFType != 1) {
    for (int d = 0; d < 4; ++d) derivative[d] = 0.0;
    return true;
  }
  if (testModel == nullptr) testModel = m_pTestModeling;
  if (refModel == nullptr) refModel = m_pRefModeling;
  if (testModel == nullptr || refModel == nullptr || testModel->GetImage() == nullptr ||
      refModel->GetImage() == nullptr || m_pdJointGradientConstant == nullptr || stride != m_nConstantSide)
    return PrintError("derivative needs both models with images and the gradient constants of this histogram");
  float testIndex[4] = {testPoint[0], testPoint[1], testPoint[2], testPoint[3]};
  float refIndex[4] = {refPoint[0], refPoint[1], refPoint[2], refPoint[3]};
  // Both points arrive in world coordinates, and each is converted with the image of its own
  // model, which may differ from the metric's images if the caller passes models.
  testModel->GetImage()->WorldToImage(testIndex);
  refModel->GetImage()->WorldToImage(refIndex);
  const float t = testModel->GetPixelFloatValueAt(testIndex[0], testIndex[1], testIndex[2], testIndex[3]);
  const float r = refModel->GetPixelFloatValueAt(refIndex[0], refIndex[1], refIndex[2], refIndex[3]);
  float gradient[4] = {0.f, 0.f, 0.f, 0.f};
  refModel->GetPixelGradient(gradient, refIndex[0], refIndex[1], refIndex[2], refIndex[3]);
  SampleBins bins;
  BinSample(t, r, &bins);
  float sumJoint = 0.f;
  float sumTest = 0.f;
  float sumRef = 0.f;
  for (int j = -1; j <= 2; ++j) {
    for (int k = -1; k <= 2; ++k) {
      // Only the reference value depends on the moving point, so the test factor is the plain
      // spline weight and the reference factor its derivative.
      const float p = BSpline3(bins.testFraction - j) * BSpline3Derivative(bins.refFraction - k);
      // The offset of 1 matches AddSampleToHistogram, where knot -1 lands in the row of the bin
      // itself. For bin 1 the knots -1 to 2 use rows 1 to 4.
      const int row = bins.test + 1 + j;
      const int col = bins.ref + 1 + k;
      sumJoint += static_cast<float>(m_pdJointGradientConstant[static_cast<size_t>(row) * stride + col] * p);
      // The row constant does not depend on k, and the spline derivatives over the four knots
      // cancel, so this sum is zero up to rounding: moving the reference value does not change the
      // test marginal.
      sumTest += static_cast<float>(m_pdTestGradientConstant[row] * p);
      sumRef += static_cast<float>(m_pdRefGradientConstant[col] * p);
    }
  }
  for (int d = 0; d < Axes(); ++d) {
    // Dividing by the bin width turns grey values into bins, and dividing by the total gives the
    // share of a single sample. The minus sign comes from the entropy, which is the negative sum
    // of p log p.
    const double s = -gradient[d] / (m_fRefBinWidth * m_dTotalFrequency);
    const double joint = s * sumJoint;
    const double test = s * sumTest;
    const double ref = s * sumRef;
    // For MI the entropy changes combine like the entropies themselves. For the normalized form
    // this is the quotient rule with NMI already factored out: (u' - NMI * v') / v, where u is the
    // sum of the marginal entropies and v the joint entropy. If v is 0, the zeros set at the start
    // remain.
    if (m_iMIType == 1) derivative[d] = test + ref - joint;
    else if (m_dEntropyJoint != 0.0) derivative[d] = (test + ref - joint * m_dNMI) / m_dEntropyJoint;
  }
  return true;
}
