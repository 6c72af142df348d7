#include "metrics/kivMetricMIBase.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "util/kivMathUtils.h"
#include "util/kivMessage.h"

namespace {

struct Entropies {
  double rows;   // entropy of the row marginal (test, imageA)
  double cols;   // entropy of the column marginal (reference, imageB)
  double joint;
};

// Entropies of a side x side histogram with total n > 0: log n - sum(s log s) / n.
Entropies ComputeEntropies(const double* histogram, int side, double n) {
  std::vector<double> cols(side, 0.0);
  double rowSum = 0.0;
  double jointSum = 0.0;
  for (int i = 0; i < side; ++i) {
    const double* row = histogram + static_cast<size_t>(i) * side;
    double r = 0.0;
    for (int j = 0; j < side; ++j) {
      const double v = row[j];
      r += v;
      cols[j] += v;
      if (v > 0.0) jointSum += v * std::log(v);
    }
    if (r > 0.0) rowSum += r * std::log(r);
  }
  double colSum = 0.0;
  for (double c : cols) {
    if (c > 0.0) colSum += c * std::log(c);
  }
  const double logN = std::log(n);
  return {logN - rowSum / n, logN - colSum / n, logN - jointSum / n};
}

// Bin and cubic B-spline knot weights of every grey level of [minGrey, maxGrey]: a sample's bin
// depends only on its grey value, so the per-voxel loop reads them instead of recomputing.
struct GreyBinTable {
  GreyBinTable(short minGrey, short maxGrey, int nBins) {
    const int levels = maxGrey - minGrey + 1;
    const float width = static_cast<float>(static_cast<double>(levels) / nBins);
    bin.resize(levels);
    weight.resize(4 * static_cast<size_t>(levels));
    for (int level = 0; level < levels; ++level) {
      const float pos = static_cast<float>(level) / width;
      // The clamp only guards against float rounding at the top bin; it never moves a normal sample.
      bin[level] = std::min(static_cast<int>(pos), nBins - 1);
      const float fraction = static_cast<float>(static_cast<double>(pos) - bin[level]);
      for (int j = 0; j < 4; ++j) weight[4 * level + j] = BSplineWeight(j - 1, fraction);
    }
  }
  std::vector<int> bin;
  std::vector<float> weight;  // four per level, knots -1 to 2
};

void WarnEmptyTotal(double total) {
  if (GetVerbosity() > 0) PrintWarning("GetMIValue Total Frequence ", total);
}

bool NotAvailable(const char* operation) {
  return PrintError(operation, " is not available in this build");
}

}  // namespace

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
      m_pdJointGradientConstant(nullptr) {}

kivMetricMIBase::~kivMetricMIBase() {
  delete[] m_pdTestMarginal;
  delete[] m_pdRefMarginal;
  delete[] m_pdJointPDF;
  delete[] m_pdGlobalHistogram;
  delete[] m_pdTestGradientConstant;
  delete[] m_pdRefGradientConstant;
  delete[] m_pdJointGradientConstant;
}

int kivMetricMIBase::HistogramSide() const {
  return m_iPDFType == 1 ? m_iNumberOfBins + 4 : m_iNumberOfBins;
}

void kivMetricMIBase::CopyMIBaseTo(kivMetricMIBase* target) {
  kivMetricBase* base = target;
  kivMetricBase::CloneTo(&base);
  target->m_iPDFType = m_iPDFType;
  target->m_iMIType = m_iMIType;
  target->m_iNumberOfBins = m_iNumberOfBins;
  target->m_iGreyLevelMode = m_iGreyLevelMode;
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
  if (mi == nullptr) return kivMetricBase::CloneTo(target);
  CopyMIBaseTo(mi);
  return *target;
}

std::string kivMetricMIBase::GetMetricName() const {
  return "_MIBase_MI_";
}

int kivMetricMIBase::Evaluate(double* value) {
  if (value != nullptr) *value = 0.0;
  NotAvailable("Evaluate");
  return 0;
}

bool kivMetricMIBase::SetImages(kivImageDataT<short>* test, kivImageDataT<short>* ref) {
  m_bGreyLevelsReady = false;
  return kivMetricBase::SetImages(test, ref);
}

std::string kivMetricMIBase::GetSettingsText() {
  NotAvailable("GetSettingsText");
  return std::string();
}

bool kivMetricMIBase::ReadSettings(std::istream&) {
  return NotAvailable("ReadSettings");
}

bool kivMetricMIBase::EvaluateOnPixelTargetToSourceDerivative(double* derivative, int, const float*, const float*,
                                                              Modeling*, Modeling*) {
  if (derivative != nullptr) {
    for (int d = 0; d < Axes(); ++d) derivative[d] = 0.0;
  }
  return NotAvailable("EvaluateOnPixelTargetToSourceDerivative");
}

double kivMetricMIBase::GetMIValueAndStoreEntropies(const double* histogram, double total) {
  if (!(total > 0.0) || histogram == nullptr) {
    WarnEmptyTotal(total);
    return 0.0;
  }
  const Entropies h = ComputeEntropies(histogram, HistogramSide(), total);
  m_dEntropyTest = h.rows;
  m_dEntropyRef = h.cols;
  m_dEntropyJoint = h.joint;
  m_dMI = h.rows + h.cols - h.joint;
  m_dNMI = h.joint == 0.0 ? 0.0 : (h.rows + h.cols) / h.joint;
  if (m_iMIType == 1) return m_dMI;
  if (m_iMIType == 2) return m_dNMI;
  PrintError("unrecognized MITYPE");
  return 0.0;
}

float kivMetricMIBase::GetMIValueFloat(const float* histogram, float total) {
  if (!(total > 0.f) || histogram == nullptr) {
    WarnEmptyTotal(total);
    return 0.f;
  }
  const int side = HistogramSide();
  std::vector<float> cols(side, 0.f);
  float rowSum = 0.f;
  float jointSum = 0.f;
  for (int i = 0; i < side; ++i) {
    const float* row = histogram + static_cast<size_t>(i) * side;
    float r = 0.f;
    for (int j = 0; j < side; ++j) {
      r += row[j];
      cols[j] += row[j];
      if (row[j] > 0.f) jointSum += row[j] * logf(row[j]);
    }
    if (r > 0.f) rowSum += r * logf(r);
  }
  float colSum = 0.f;
  for (float c : cols) {
    if (c > 0.f) colSum += c * logf(c);
  }
  const float logN = logf(total);
  const float hRows = logN - rowSum / total;
  const float hCols = logN - colSum / total;
  const float hJoint = logN - jointSum / total;
  if (m_iMIType == 1) return hRows + hCols - hJoint;
  if (m_iMIType == 2) return hJoint == 0.f ? 0.f : (hRows + hCols) / hJoint;
  PrintError("unrecognized MITYPE");
  return 0.f;
}

double kivMetricMIBase::GetMIValue(const double* histogram, double total) {
  if (!(total > 0.0) || histogram == nullptr) {
    WarnEmptyTotal(total);
    return 0.0;
  }
  const Entropies h = ComputeEntropies(histogram, HistogramSide(), total);
  switch (m_iMIType) {
    case 1: return h.rows + h.cols - h.joint;
    case 2: return h.joint == 0.0 ? 0.0 : (h.rows + h.cols) / h.joint;
    // H(B) - H(A, B) = -H(A | B): negated so that larger means more similar.
    case 4: return h.cols - h.joint;
    default: PrintError("unrecognized MITYPE"); return 0.0;
  }
}

bool kivMetricMIBase::ComputeGreyLevelRange() {
  return NotAvailable("ComputeGreyLevelRange");
}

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
  m_bGreyLevelsReady = true;
  return true;
}

int kivMetricMIBase::GetGreyLevelMode() {
  return m_iGreyLevelMode;
}

int kivMetricMIBase::AccumulateJointHistogram(double**, double* total, float, float, float, float, float, float,
                                              float, float) {
  if (total != nullptr) *total = 0.0;
  NotAvailable("AccumulateJointHistogram");
  return 0;
}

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
  const short minA = imageA->GetMinGreyscale();
  const short maxA = imageA->GetMaxGreyscale();
  const short minB = imageB->GetMinGreyscale();
  const short maxB = imageB->GetMaxGreyscale();
  if (m_iNumberOfBins <= 0) return 0.f;
  // Bin width (max + 1 - min) / bins, so the maximum stays below the last bin's upper edge.
  const GreyBinTable binsA(minA, maxA, m_iNumberOfBins);
  const GreyBinTable binsB(minB, maxB, m_iNumberOfBins);
  const int side = HistogramSide();
  std::vector<double> histogram(static_cast<size_t>(side) * side, 0.0);
  double* cells = histogram.data();
  const bool parzen = m_iPDFType == 1;
  const short* pA = imageA->GetImageData();
  const short* pB = imageB->GetImageData();
  const short* pMask = mask != nullptr ? mask->GetImageData() : nullptr;
  double count = 0.0;
  // Raw buffers on purpose: skips the virtual accessor per voxel; same values, sizes checked above.
  for (int i = 0; i < nVoxels; ++i) {
    if (pMask != nullptr && pMask[i] == 0) continue;
    const int levelA = std::clamp(pA[i], minA, maxA) - minA;
    const int levelB = std::clamp(pB[i], minB, maxB) - minB;
    count += 1.0;
    const int iA = binsA.bin[levelA];
    const int iB = binsB.bin[levelB];
    if (!parzen) {
      cells[iA * side + iB] += 1.0;
      continue;
    }
    const float* wA = &binsA.weight[4 * levelA];
    const float* wB = &binsB.weight[4 * levelB];
    // Knot j - 1 lands in bin i + j; the four extra bins keep i + 3 inside the side.
    for (int j = 0; j < 4; ++j) {
      double* row = cells + (iA + j) * side + iB;
      for (int k = 0; k < 4; ++k) row[k] += static_cast<double>(wA[j] * wB[k]);
    }
  }
  return static_cast<float>(GetMIValue(cells, count));
}

int kivMetricMIBase::ComputeJointHistogramInMask(kivImageDataT<short>*, double**, double* total) {
  if (total != nullptr) *total = 0.0;
  NotAvailable("ComputeJointHistogramInMask");
  return 0;
}

int kivMetricMIBase::ComputeJointHistogram(double**, double* total) {
  if (total != nullptr) *total = 0.0;
  NotAvailable("ComputeJointHistogram");
  return 0;
}

void kivMetricMIBase::AddScaledHistogram(double*, const double*, float) {
  NotAvailable("AddScaledHistogram");
}

void kivMetricMIBase::CombineHistograms(double*, const double*, const double*, float, float) {
  NotAvailable("CombineHistograms");
}

int kivMetricMIBase::ComputeGlobalPDF() {
  NotAvailable("ComputeGlobalPDF");
  return 0;
}

int kivMetricMIBase::ComputeConstanceForGradient(const double*, double) {
  NotAvailable("ComputeConstanceForGradient");
  return 0;
}

void kivMetricMIBase::AddSampleToHistogram(double*, double*, int, double, double, double) {
  NotAvailable("AddSampleToHistogram");
}
