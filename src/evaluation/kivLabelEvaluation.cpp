#include "evaluation/kivLabelEvaluation.h"

#include <itkBinaryContourImageFilter.h>
#include <itkImage.h>
#include <itkImportImageFilter.h>
#include <itkLabelOverlapMeasuresImageFilter.h>
#include <itkSignedMaurerDistanceMapImageFilter.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"
#include "util/kivMessage.h"

namespace {

constexpr double kNA = std::numeric_limits<double>::quiet_NaN();
// A distance equal to the tolerance counts as within it, whatever float rounding did to it (mm).
constexpr double kToleranceSlack = 1e-4;

using LabelImage = itk::Image<short, 3>;

// Voxel box of one label over both images (inclusive).
struct LabelBox {
  int lower[3] = {std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), std::numeric_limits<int>::max()};
  int upper[3] = {-1, -1, -1};
  bool IsEmpty() const { return upper[0] < 0; }
};

// Both buffers seen as ITK images without a copy; ITK's importer takes a non-const pointer, and the
// overlap filter only reads it.
LabelImage::Pointer ImportLabels(const kivImageDataT<short>* image) {
  using Importer = itk::ImportImageFilter<short, 3>;
  const int* size = image->GetInfo()->m_iSize;
  Importer::SizeType itkSize;
  for (int d = 0; d < 3; ++d) itkSize[d] = size[d];
  Importer::Pointer importer = Importer::New();
  importer->SetRegion(Importer::RegionType(itkSize));
  importer->SetImportPointer(const_cast<short*>(image->GetImageData()), image->GetNumberOfPixels(), false);
  importer->Update();
  LabelImage::Pointer result = importer->GetOutput();
  result->DisconnectPipeline();
  return result;
}

// Dice, Jaccard, FNR and FPR by ITK's LabelOverlapMeasuresImageFilter (source = test, target =
// reference): its mean overlap, union overlap, false negative and false positive errors are exactly
// the definitions above, and its counts give the volumes.
void MeasureOverlap(const kivImageDataT<short>* reference, const kivImageDataT<short>* test,
                    std::vector<kivLabelMeasures>* measures) {
  using Overlap = itk::LabelOverlapMeasuresImageFilter<LabelImage>;
  LabelImage::Pointer referenceImage = ImportLabels(reference);
  LabelImage::Pointer testImage = ImportLabels(test);
  Overlap::Pointer overlap = Overlap::New();
  overlap->SetSourceImage(testImage);
  overlap->SetTargetImage(referenceImage);
  overlap->Update();
  const double voxelMl = reference->GetInfo()->GetPixelVolume() / 1000.0;
  const Overlap::MapType& counts = overlap->GetLabelSetMeasures();
  for (kivLabelMeasures& m : *measures) {
    const auto found = counts.find(m.label);
    if (found == counts.end()) continue;
    const Overlap::LabelSetMeasures& c = found->second;
    m.referenceVoxels = static_cast<long long>(c.m_Target);
    m.testVoxels = static_cast<long long>(c.m_Source);
    m.dice = overlap->GetDiceCoefficient(m.label);
    m.jaccard = overlap->GetJaccardCoefficient(m.label);
    m.referenceMl = m.referenceVoxels * voxelMl;
    m.testMl = m.testVoxels * voxelMl;
    m.fnr = m.referenceVoxels > 0 ? overlap->GetFalseNegativeError(m.label) : kNA;
    m.fpr = m.testVoxels > 0 ? overlap->GetFalsePositiveError(m.label) : kNA;
    m.volumeDiff = m.referenceVoxels > 0 ? (m.testMl - m.referenceMl) / m.referenceMl : kNA;
  }
}

// Every non-zero label of either image, ascending, with its voxel box over both.
std::vector<short> FindLabels(const kivImageDataT<short>* reference, const kivImageDataT<short>* test,
                              std::vector<LabelBox>* boxes) {
  boxes->assign(65536, LabelBox());
  const int* size = reference->GetInfo()->m_iSize;
  const short* images[2] = {reference->GetImageData(), test->GetImageData()};
  // Raw buffers on purpose: one pass per image over the same grid, checked by the caller.
  for (const short* v : images) {
    int i = 0;
    for (int z = 0; z < size[2]; ++z)
      for (int y = 0; y < size[1]; ++y)
        for (int x = 0; x < size[0]; ++x, ++i) {
          if (v[i] == 0) continue;
          LabelBox& b = (*boxes)[v[i] + 32768];
          const int p[3] = {x, y, z};
          for (int d = 0; d < 3; ++d) {
            b.lower[d] = std::min(b.lower[d], p[d]);
            b.upper[d] = std::max(b.upper[d], p[d]);
          }
        }
  }
  std::vector<short> labels;
  for (int k = 0; k < 65536; ++k)
    if (!(*boxes)[k].IsEmpty()) labels.push_back(static_cast<short>(k - 32768));
  return labels;
}

// The label's voxels in its box as a 0/1 mask of dimension D, padded by one outside voxel on each
// side of the D axes, so that a structure touching the image's edge has its boundary there.
template <unsigned int D>
typename itk::Image<unsigned char, D>::Pointer CropMask(const kivImageDataT<short>* image, const LabelBox& box,
                                                        short label) {
  using Mask = itk::Image<unsigned char, D>;
  const kivImageInfo* info = image->GetInfo();
  typename Mask::SizeType size;
  typename Mask::SpacingType spacing;
  int pad[3] = {0, 0, 0}, extent[3] = {1, 1, 1};
  for (unsigned int d = 0; d < D; ++d) {
    pad[d] = 1;
    extent[d] = box.upper[d] - box.lower[d] + 3;
    size[d] = extent[d];
    spacing[d] = info->m_fSpacing[d];
  }
  typename Mask::Pointer mask = Mask::New();
  mask->SetRegions(typename Mask::RegionType(size));
  mask->SetSpacing(spacing);
  mask->Allocate();
  mask->FillBuffer(0);
  unsigned char* out = mask->GetBufferPointer();
  const short* in = image->GetImageData();
  const int* n = info->m_iSize;
  // Raw buffers on purpose: a row-by-row copy of the box, the box lying inside the grid.
  for (int z = box.lower[2]; z <= box.upper[2]; ++z)
    for (int y = box.lower[1]; y <= box.upper[1]; ++y) {
      const short* row = in + (static_cast<long long>(z) * n[1] + y) * n[0];
      unsigned char* target =
          out + (static_cast<long long>(z - box.lower[2] + pad[2]) * extent[1] + (y - box.lower[1] + pad[1])) * extent[0] -
          box.lower[0] + pad[0];
      for (int x = box.lower[0]; x <= box.upper[0]; ++x) target[x] = row[x] == label;
    }
  return mask;
}

// Boundary voxels by ITK's BinaryContourImageFilter: with FullyConnected off it marks exactly the
// voxels with a face neighbour outside the structure.
template <unsigned int D>
typename itk::Image<unsigned char, D>::Pointer Boundary(typename itk::Image<unsigned char, D>::Pointer mask) {
  using Mask = itk::Image<unsigned char, D>;
  using Contour = itk::BinaryContourImageFilter<Mask, Mask>;
  typename Contour::Pointer contour = Contour::New();
  contour->SetInput(mask);
  contour->SetForegroundValue(1);
  contour->SetBackgroundValue(0);
  contour->SetFullyConnected(false);
  contour->Update();
  return contour->GetOutput();
}

// Distance (mm) from every voxel to the nearest voxel of the boundary, by ITK's exact Euclidean
// SignedMaurerDistanceMapImageFilter on the boundary image. Outside the boundary its magnitude is
// the distance to the boundary's nearest voxel; on the boundary the caller takes 0.
template <unsigned int D>
typename itk::Image<float, D>::Pointer DistanceTo(typename itk::Image<unsigned char, D>::Pointer boundary) {
  using Mask = itk::Image<unsigned char, D>;
  using Map = itk::SignedMaurerDistanceMapImageFilter<Mask, itk::Image<float, D>>;
  typename Map::Pointer map = Map::New();
  map->SetInput(boundary);
  map->SetBackgroundValue(0);
  map->SetUseImageSpacing(true);
  map->SetSquaredDistance(false);
  map->SetInsideIsPositive(false);
  map->Update();
  return map->GetOutput();
}

// Distances (mm) from each boundary voxel of `from` to the boundary `to`.
std::vector<double> DirectedDistances(const unsigned char* from, const unsigned char* to, const float* mapOfTo,
                                      size_t n) {
  std::vector<double> d;
  for (size_t i = 0; i < n; ++i)
    if (from[i]) d.push_back(to[i] ? 0.0 : std::fabs(static_cast<double>(mapOfTo[i])));
  return d;
}

// Linear interpolation between the order statistics around p (numpy's default percentile).
double Percentile(std::vector<double> d, double p) {
  std::sort(d.begin(), d.end());
  const double position = p / 100.0 * (d.size() - 1);
  const size_t below = static_cast<size_t>(std::floor(position));
  if (below + 1 >= d.size()) return d.back();
  return d[below] + (position - below) * (d[below + 1] - d[below]);
}

// HD: the larger of the two directed maxima; HD95: the larger of the two directed 95th percentiles;
// MSD: the mean over both boundaries' distances; surface Dice: the fraction of both boundaries'
// voxels within the tolerance. Definitions are not ITK's Hausdorff filters', which take every
// voxel of a structure rather than its boundary.
template <unsigned int D>
void MeasureDistances(const kivImageDataT<short>* reference, const kivImageDataT<short>* test, const LabelBox& box,
                      double tolerance, kivLabelMeasures* m) {
  auto referenceBoundary = Boundary<D>(CropMask<D>(reference, box, m->label));
  auto testBoundary = Boundary<D>(CropMask<D>(test, box, m->label));
  auto referenceMap = DistanceTo<D>(referenceBoundary);
  auto testMap = DistanceTo<D>(testBoundary);
  const size_t n = referenceBoundary->GetLargestPossibleRegion().GetNumberOfPixels();
  const std::vector<double> toTest = DirectedDistances(referenceBoundary->GetBufferPointer(),
                                                       testBoundary->GetBufferPointer(), testMap->GetBufferPointer(), n);
  const std::vector<double> toReference = DirectedDistances(
      testBoundary->GetBufferPointer(), referenceBoundary->GetBufferPointer(), referenceMap->GetBufferPointer(), n);
  double sum = 0.0, maximum = 0.0;
  long long within = 0;
  for (const std::vector<double>* d : {&toTest, &toReference})
    for (double v : *d) {
      sum += v;
      maximum = std::max(maximum, v);
      within += v <= tolerance + kToleranceSlack;
    }
  const double count = static_cast<double>(toTest.size() + toReference.size());
  m->hd = maximum;
  m->hd95 = std::max(Percentile(toTest, 95.0), Percentile(toReference, 95.0));
  m->msd = sum / count;
  m->surfaceDice = within / count;
}

}  // namespace

bool kivLabelEvaluation::Evaluate(const kivImageDataT<short>* reference, const kivImageDataT<short>* test) {
  m_Measures.clear();
  if (reference == nullptr || test == nullptr || reference->IsEmpty() || test->IsEmpty())
    return PrintError("the evaluation needs two label images with voxels");
  if (!reference->IsSameGrid(test) || !reference->GetInfo()->IsSameOrientation(test->GetInfo()))
    return PrintError("label images differ in geometry; the evaluation needs both on one grid");
  const kivImageInfo* info = reference->GetInfo();
  if (info->m_iDimension > 3 && info->m_iSize[3] > 1)
    return PrintError("label images have ", info->m_iSize[3], " volumes; the evaluation needs one 2-D or 3-D volume");

  std::vector<LabelBox> boxes;
  for (short label : FindLabels(reference, test, &boxes)) {
    kivLabelMeasures m;
    m.label = label;
    m_Measures.push_back(m);
  }
  MeasureOverlap(reference, test, &m_Measures);
  const bool flat = info->m_iSize[2] == 1;
  for (kivLabelMeasures& m : m_Measures) {
    if (m.referenceVoxels == 0 || m.testVoxels == 0) {
      m.hd = m.hd95 = m.msd = m.surfaceDice = kNA;
      m.reason = m.referenceVoxels == 0 ? "empty in the reference image" : "empty in the test image";
      continue;
    }
    const LabelBox& box = boxes[m.label + 32768];
    if (flat)
      MeasureDistances<2>(reference, test, box, m_fTolerance, &m);
    else
      MeasureDistances<3>(reference, test, box, m_fTolerance, &m);
  }
  return true;
}

kivLabelMeasures kivLabelEvaluation::GetMean() const {
  kivLabelMeasures mean;
  double kivLabelMeasures::*const columns[] = {
      &kivLabelMeasures::dice, &kivLabelMeasures::jaccard, &kivLabelMeasures::referenceMl,
      &kivLabelMeasures::testMl, &kivLabelMeasures::volumeDiff, &kivLabelMeasures::fnr, &kivLabelMeasures::fpr,
      &kivLabelMeasures::hd, &kivLabelMeasures::hd95, &kivLabelMeasures::msd, &kivLabelMeasures::surfaceDice};
  for (double kivLabelMeasures::*column : columns) {
    double sum = 0.0;
    int n = 0;
    for (const kivLabelMeasures& m : m_Measures)
      if (!std::isnan(m.*column)) {
        sum += m.*column;
        ++n;
      }
    mean.*column = n > 0 ? sum / n : kNA;
  }
  std::ostringstream leftOut;
  int nLeftOut = 0;
  for (const kivLabelMeasures& m : m_Measures)
    if (!m.reason.empty()) leftOut << (nLeftOut++ > 0 ? " " : "") << m.label;
  if (nLeftOut > 0) mean.reason = (nLeftOut == 1 ? "NA of label " : "NA of labels ") + leftOut.str() + " left out";
  return mean;
}
