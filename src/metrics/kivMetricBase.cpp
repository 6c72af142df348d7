/*
 * Keeps the inputs shared by image metrics: a test and a reference image with masks, interpolation
 * models, sampling interval, region of interest and up to two transforms. It maps points from test
 * to reference space, directly or through precomputed coordinate fields, and can resample and crop
 * the test image before an evaluation. Images, masks and transforms are borrowed and must outlive
 * the metric, while the models are clones deleted here. Sampling steps and region corners are kept
 * in world units and converted to voxels of the test image, so that conversion is repeated when
 * the image changes.
 */
#include "metrics/kivMetricBase.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "image/kivImageROI.h"
#include "modelling/kivImageModelingLinearT.h"
#include "util/kivMathUtils.h"
#include "util/kivMessage.h"
#include "util/kivStringUtils.h"

namespace {

// One value per content line; the whole line must be the number.
template <typename V>
bool ReadNumberLine(std::istream& in, V* value) {
  std::string text;
  if (!ReadContentLine(in, text)) return false;
  std::istringstream parse(text);
  V v{};
  if (!(parse >> v)) return false;
  // Skips trailing blanks, after which the line has to be used up. For an int, "2 " passes, while
  // "1.5" stops at the point and is refused; *value then keeps its old content.
  parse >> std::ws;
  if (!parse.eof()) return false;
  *value = v;
  return true;
}

}  // namespace

bool kivMetricBase::ReadSettingValue(std::istream& in, int* value) {
  return ReadNumberLine(in, value);
}

bool kivMetricBase::ReadSettingValue(std::istream& in, float* value) {
  return ReadNumberLine(in, value);
}

// Bare lines without the "error: " prefix: scripts reading the settings match them as they are.
void kivMetricBase::PrintStreamError(const char* text) {
  PrintErrorText(text, '\n');
}

// Dimension 0 means not chosen yet: SetImages then takes it from the images.
kivMetricBase::kivMetricBase()
    : m_iDimension(0),
      m_pTestImage(nullptr),
      m_pRefImage(nullptr),
      m_pTestMask(nullptr),
      m_pRefMask(nullptr),
      m_pTestModeling(nullptr),
      m_pRefModeling(nullptr),
      m_pTransform(nullptr),
      m_pPreTransform(nullptr),
      m_bROI(false),
      m_bTransformationFields(false) {
  for (int i = 0; i < 4; ++i) {
    m_fSamplingIntervalPixel[i] = 1.f;
    m_fSamplingInterval[i] = 1.f;
    m_fROIFromWorld[i] = 0.f;
    m_fROIToWorld[i] = 0.f;
    m_fROIFrom[i] = 0.f;
    m_fROITo[i] = 0.f;
  }
}

kivMetricBase::~kivMetricBase() {
  delete m_pTestModeling;
  delete m_pRefModeling;
}

// SetDimension stores whatever it is given, so loops over the four-element arrays use this clamped
// count instead.
int kivMetricBase::Axes() const {
  return std::clamp(m_iDimension, 0, 4);
}

// Fills an existing metric and creates none: a null *target returns null. Images, masks and
// transforms are shared with the copy, while models, fields and precomputed images are duplicated.
kivMetricBase* kivMetricBase::CloneTo(kivMetricBase** target) {
  if (target == nullptr || *target == nullptr) return nullptr;
  kivMetricBase* dst = *target;
  if (dst == this) return dst;
  dst->m_iDimension = m_iDimension;
  dst->m_pTestImage = m_pTestImage;
  dst->m_pRefImage = m_pRefImage;
  // Has to follow the image pointers above, because SetModelings attaches the cloned models to the
  // images dst holds at that moment.
  dst->SetModelings(m_pTestModeling, m_pRefModeling);
  dst->m_pTransform = m_pTransform;
  dst->m_bROI = m_bROI;
  for (int i = 0; i < 4; ++i) {
    dst->m_fSamplingIntervalPixel[i] = m_fSamplingIntervalPixel[i];
    dst->m_fSamplingInterval[i] = m_fSamplingInterval[i];
    dst->m_fROIFromWorld[i] = m_fROIFromWorld[i];
    dst->m_fROIToWorld[i] = m_fROIToWorld[i];
    dst->m_fROIFrom[i] = m_fROIFrom[i];
    dst->m_fROITo[i] = m_fROITo[i];
  }
  dst->m_pTestMask = m_pTestMask;
  dst->m_pRefMask = m_pRefMask;
  dst->m_pPreTransform = m_pPreTransform;
  dst->m_bTransformationFields = m_bTransformationFields;
  for (int i = 0; i < 4; ++i) {
    // Preset to the member of dst, so that CloneTo fills that object.
    kivImageDataT<float>* field = &dst->m_imgTransformationField[i];
    m_imgTransformationField[i].CloneTo(&field);
  }
  for (int i = 0; i < 4; ++i) {
    kivImageDataT<float>* group = &dst->m_imgPrecomputedGroup[i];
    m_imgPrecomputedGroup[i].CloneTo(&group);
  }
  kivImageDataT<short>* precomputed = &dst->m_imgPrecomputedA;
  m_imgPrecomputedA.CloneTo(&precomputed);
  precomputed = &dst->m_imgPrecomputedB;
  m_imgPrecomputedB.CloneTo(&precomputed);
  return dst;
}

// Drops the borrowed pointers and deletes the models. Dimension, region, transforms and
// precomputed fields stay, so a dimension of 1 to 4 is not taken anew from the next images.
int kivMetricBase::ClearImages() {
  m_pTestImage = nullptr;
  m_pRefImage = nullptr;
  m_pTestMask = nullptr;
  m_pRefMask = nullptr;
  delete m_pTestModeling;
  delete m_pRefModeling;
  m_pTestModeling = nullptr;
  m_pRefModeling = nullptr;
  return 0;
}

bool kivMetricBase::IsType(const kivMetricBase* other) {
  if (other == nullptr) return false;
  return IsType(other->GetMetricName());
}

// True when this metric's own name occurs anywhere in the given one. The test is one-sided: a
// longer name containing it matches, a shorter part of it does not.
bool kivMetricBase::IsType(std::string name) {
  return name.find(GetMetricName()) != std::string::npos;
}

// The transform attaches itself to the metric first, so the evaluation runs with it. Success means
// that Evaluate returned a positive count; *value may have been written even when the result is
// false.
bool kivMetricBase::EvaluateWithTransform(kivMetricTransformation* t, double* value, int* count, void* extra) {
  if (t == nullptr || !t->AttachToMetric(this, extra)) return false;
  double localValue = 0.0;
  const int n = Evaluate(value != nullptr ? value : &localValue);
  if (count != nullptr) *count = n;
  return n > 0;
}

bool kivMetricBase::SetImages(kivImageDataT<short>* test, kivImageDataT<short>* ref) {
  if (test == nullptr || ref == nullptr) return false;
  m_pTestImage = test;
  m_pRefImage = ref;
  // A valid dimension set earlier wins. If the two images disagree, it stays as it was.
  if ((m_iDimension < 1 || m_iDimension > 4) && test->GetDimension() == ref->GetDimension())
    m_iDimension = test->GetDimension();
  if (m_pTestModeling != nullptr) m_pTestModeling->SetImage(m_pTestImage);
  if (m_pRefModeling != nullptr) m_pRefModeling->SetImage(m_pRefImage);
  // The step in voxels and the region's voxel corners depend on the test image, so both are
  // derived again from the stored world values.
  SetSamplingInterval(m_fSamplingInterval[0], m_fSamplingInterval[1], m_fSamplingInterval[2],
                      m_fSamplingInterval[3]);
  if (m_bROI) {
    SetROI(m_fROIFromWorld[0], m_fROIToWorld[0], m_fROIFromWorld[1], m_fROIToWorld[1], m_fROIFromWorld[2],
           m_fROIToWorld[2], m_fROIFromWorld[3], m_fROIToWorld[3]);
  }
  return true;
}

// Empty masks are stored as null, so later code can test the pointer alone. The masks may have a
// grid of their own, since IsInMaskWorld converts with the mask's geometry.
bool kivMetricBase::SetMasks(kivImageDataT<short>* testMask, kivImageDataT<short>* refMask) {
  m_pTestMask = (testMask != nullptr && !testMask->IsEmpty()) ? testMask : nullptr;
  m_pRefMask = (refMask != nullptr && !refMask->IsEmpty()) ? refMask : nullptr;
  return true;
}

kivImageDataT<short>* kivMetricBase::GetTestMask() {
  return m_pTestMask;
}

kivImageDataT<short>* kivMetricBase::GetRefMask() {
  return m_pRefMask;
}

// Takes the mask voxel nearest to the world point. Without a mask every point counts as inside.
bool kivMetricBase::IsInMaskWorld(const kivImageDataT<short>* mask, float x, float y, float z, float t) {
  if (mask == nullptr || mask->IsEmpty()) return true;
  float p[4] = {x, y, z, t};
  mask->WorldToImage(p);
  return IsInMaskIndex(mask, Round(p[0]), Round(p[1]), Round(p[2]), Round(p[3]));
}

bool kivMetricBase::IsInMaskIndex(const kivImageDataT<short>* mask, int x, int y, int z, int t) {
  if (mask == nullptr || mask->IsEmpty()) return true;
  // A point off the mask's grid is outside. The bounds test comes first, so no pixel beyond the
  // grid is read.
  return mask->InsideImage(x, y, z, t) && mask->GetPixelGreyscale(x, y, z, t) > 0;
}

// Without a usable weight image the result is 1, which leaves a product unchanged; otherwise 0 is
// passed as the default of the lookup.
float kivMetricBase::GetWeightAtWorld(kivImageModelingBaseT<float, float>* weightModel, float x, float y, float z,
                                      float t) {
  if (weightModel == nullptr || weightModel->GetImage() == nullptr || weightModel->GetImage()->GetNumberOfPixels() == 0)
    return 1.f;
  return weightModel->GetWorldFloatValueWithDefault(0.f, x, y, z, t);
}

kivImageDataT<short>* kivMetricBase::GetTestImage() {
  return m_pTestImage;
}

kivImageDataT<short>* kivMetricBase::GetRefImage() {
  return m_pRefImage;
}

kivMetricBase::Modeling* kivMetricBase::GetTestModeling() {
  return m_pTestModeling;
}

kivMetricBase::Modeling* kivMetricBase::GetRefModeling() {
  return m_pRefModeling;
}

// Stores clones, so the caller keeps its prototypes. A null prototype leaves both current models
// in place.
bool kivMetricBase::SetModelings(const Modeling* testPrototype, const Modeling* refPrototype) {
  if (testPrototype == nullptr || refPrototype == nullptr) return false;
  Modeling* testModel = nullptr;
  Modeling* refModel = nullptr;
  testPrototype->CloneTo(&testModel);
  refPrototype->CloneTo(&refModel);
  // Deleted after the cloning, so the metric's own models may be passed in as prototypes.
  delete m_pTestModeling;
  delete m_pRefModeling;
  m_pTestModeling = testModel;
  m_pRefModeling = refModel;
  if (m_pTestModeling != nullptr && m_pTestImage != nullptr) m_pTestModeling->SetImage(m_pTestImage);
  if (m_pRefModeling != nullptr && m_pRefImage != nullptr) m_pRefModeling->SetImage(m_pRefImage);
  return true;
}

bool kivMetricBase::SetTransform(kivMetricTransformation* t) {
  m_pTransform = t;
  return true;
}

bool kivMetricBase::SetPreTransform(kivMetricTransformation* t) {
  m_pPreTransform = t;
  return true;
}

kivMetricTransformation* kivMetricBase::GetPreTransform() {
  return m_pPreTransform;
}

kivMetricTransformation* kivMetricBase::GetTransform() {
  return m_pTransform;
}

void kivMetricBase::SetDimension(int dimension) {
  m_iDimension = dimension;
}

int kivMetricBase::GetDimension() {
  return m_iDimension;
}

void kivMetricBase::SetSamplingInterval(float x, float y, float z, float t) {
  const float interval[4] = {x, y, z, t};
  // Zero, negative and NaN intervals fail the comparison and become 1, so no loop gets a step that
  // stands still.
  for (int i = 0; i < 4; ++i) m_fSamplingInterval[i] = interval[i] > 0.f ? interval[i] : 1.f;
  if (m_pTestImage == nullptr) return;
  float spacing[4];
  m_pTestImage->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  // World interval to voxel step: interval 2 on spacing 0.5 is a step of 4 voxels. Without a test
  // image this waits until SetImages calls again.
  for (int i = 0; i < Axes(); ++i)
    m_fSamplingIntervalPixel[i] = spacing[i] > 0.f ? m_fSamplingInterval[i] / spacing[i] : m_fSamplingInterval[i];
}

const float* kivMetricBase::GetSamplingIntervalPixel() {
  return m_fSamplingIntervalPixel;
}

const float* kivMetricBase::GetSamplingInterval() {
  return m_fSamplingInterval;
}

std::string kivMetricBase::GetSettingsText() {
  char buffer[1024];
  int n = std::snprintf(buffer, sizeof(buffer), "#dimension#\n%i\n#physical sampling interval#\n", m_iDimension);
  // snprintf returns the length it wanted to write, which can exceed the space left. The bounds
  // test ends the loop then, before sizeof(buffer) - n could wrap around.
  for (int i = 0; i < Axes() && n > 0 && n < static_cast<int>(sizeof(buffer)); ++i)
    n += std::snprintf(buffer + n, sizeof(buffer) - n, "%f\n", static_cast<double>(m_fSamplingInterval[i]));
  return std::string(buffer);
}

// Reads the dimension, then one interval per axis, in the order GetSettingsText writes them. A
// failure at a later axis leaves the values read so far in place.
bool kivMetricBase::ReadSettings(std::istream& in) {
  int dimension = 0;
  if (!ReadSettingValue(in, &dimension) || dimension < 1 || dimension > 4) {
    PrintStreamError("read kivMetricBase stream error!");
    return false;
  }
  m_iDimension = dimension;
  for (int i = 0; i < dimension; ++i) {
    // Sets the world interval alone; the voxel steps follow with the next SetImages or
    // SetSamplingInterval.
    if (!ReadSettingValue(in, &m_fSamplingInterval[i])) {
      PrintStreamError("read kivMetricBase stream error!");
      return false;
    }
  }
  return true;
}

bool kivMetricBase::GetROIFromWorld(float out[4]) {
  return GetROICornerWorld(false, out);
}

bool kivMetricBase::GetROIToWorld(float out[4]) {
  return GetROICornerWorld(true, out);
}

// The return value tells whether a region was set, not whether out is usable: without one, out
// holds the corner of the test image and the result is still false. With neither region nor image,
// out is zero.
bool kivMetricBase::GetROICornerWorld(bool upper, float out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = 0.f;
  if (m_bROI) {
    const float* corner = upper ? m_fROIToWorld : m_fROIFromWorld;
    for (int i = 0; i < Axes(); ++i) out[i] = corner[i];
    return true;
  }
  if (m_pTestImage == nullptr) return false;
  float p[4] = {0.f, 0.f, 0.f, 0.f};
  if (upper) {
    int size[4];
    m_pTestImage->GetImageSize(size[0], size[1], size[2], size[3]);
    // Corners are voxel centres, so an axis of 100 voxels ends at index 99.
    for (int i = 0; i < Axes(); ++i) p[i] = static_cast<float>(size[i] - 1);
  }
  m_pTestImage->ImageToWorld(p);
  for (int i = 0; i < Axes(); ++i) out[i] = p[i];
  return false;
}

// Keeps the corners twice: in world units as given, and as test image voxels. Before an image is
// set the voxel corners hold plain world values, until SetImages repeats the call.
bool kivMetricBase::SetROI(float fromX, float toX, float fromY, float toY, float fromZ, float toZ, float fromT,
                           float toT) {
  m_bROI = true;
  const float from[4] = {fromX, fromY, fromZ, fromT};
  const float to[4] = {toX, toY, toZ, toT};
  for (int i = 0; i < 4; ++i) {
    m_fROIFromWorld[i] = from[i];
    m_fROIToWorld[i] = to[i];
    m_fROIFrom[i] = from[i];
    m_fROITo[i] = to[i];
  }
  if (m_pTestImage == nullptr) return true;
  m_pTestImage->WorldToImage(m_fROIFrom);
  m_pTestImage->WorldToImage(m_fROITo);
  for (int i = 0; i < Axes(); ++i) {
    // An image axis running against its world axis turns the order round: corners may come out as
    // 40 and 10, and no index could lie between them. The world corners keep the order given.
    if (m_fROIFrom[i] > m_fROITo[i]) {
      std::swap(m_fROIFrom[i], m_fROITo[i]);
      PrintWarning("roi test from should not greater than roi test to, hence swap to and from");
    }
  }
  return true;
}

// Both ends are inclusive. Region corners are handed out unclamped and may lie beyond the grid or
// between voxels; without a region the box is the whole image.
bool kivMetricBase::GetROIIndex(float from[4], float to[4]) {
  if (m_pTestImage == nullptr) return false;
  if (m_bROI) {
    for (int i = 0; i < 4; ++i) {
      from[i] = m_fROIFrom[i];
      to[i] = m_fROITo[i];
    }
  } else {
    int size[4];
    m_pTestImage->GetImageSize(size[0], size[1], size[2], size[3]);
    for (int i = 0; i < 4; ++i) from[i] = to[i] = 0.f;
    for (int i = 0; i < Axes(); ++i) to[i] = static_cast<float>(size[i] - 1);
  }
  PrintDebug("\t\t test roi", from[0], " ", from[1], " ", from[2], " to ", to[0], " ", to[1], " ", to[2]);
  return true;
}

bool kivMetricBase::IsInROIWorld(float x, float y, float z, float t) {
  if (m_pTestImage == nullptr) return false;
  // Overwrites the local coordinates with voxel indices, which the next call expects.
  m_pTestImage->WorldToImage(x, y, z, t);
  return IsInROIIndex(x, y, z, t);
}

bool kivMetricBase::IsInROIIndex(float x, float y, float z, float t) {
  // Without a region the image bounds decide; with one, the box alone does.
  if (!m_bROI) return m_pTestImage != nullptr && m_pTestImage->InsideImage(x, y, z, t);
  const float p[4] = {x, y, z, t};
  for (int i = 0; i < Axes(); ++i) {
    if (p[i] < m_fROIFrom[i] || p[i] > m_fROITo[i]) return false;
  }
  return true;
}

// Maps a world point of the test image into reference space. Once fields are present they replace
// the live transforms, so a transform set later has no effect here until the fields are computed
// again.
void kivMetricBase::TransformPoint(const float in[4], float out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = in[i];
  if (m_bTransformationFields) {
    kivImageDataT<float>& field0 = m_imgTransformationField[0];
    float index[4] = {in[0], in[1], in[2], in[3]};
    field0.WorldToImage(index);
    // A point off the field grid keeps its own coordinates, as if there were no transform.
    if (!field0.InsideImage(index[0], index[1], index[2], index[3])) return;
    kivImageModelingLinearT<float, float> linear;
    for (int i = 0; i < Axes(); ++i) {
      if (m_imgTransformationField[i].IsEmpty()) continue;  // only x, y, z are ever precomputed
      linear.SetImage(&m_imgTransformationField[i]);
      // The fields hold mapped world coordinates rather than displacements, so the interpolated
      // value is the result itself.
      out[i] = linear.GetPixelFloatValueAt(index[0], index[1], index[2], index[3]);
    }
    return;
  }
  // The inner mapping runs first, then the outer one; none is the identity.
  if (m_pPreTransform != nullptr) m_pPreTransform->Transform(out);
  if (m_pTransform != nullptr) m_pTransform->Transform(out);
}

// When the mapping is done here, true means that the point is of no use: it fell outside the
// reference image, or an image is missing. The precomputed fields play no part.
bool kivMetricBase::MapTestIndexToRefIndex(const float in[4], float out[4], void* extra) {
  for (int i = 0; i < 4; ++i) out[i] = in[i];
  // A single outer transform does the whole mapping itself, and its return value is passed
  // through.
  if (m_pPreTransform == nullptr && m_pTransform != nullptr)
    return m_pTransform->MapTestIndexToRefIndex(this, in, out, extra);
  if (m_pTestImage == nullptr || m_pRefImage == nullptr) {
    PrintError("map test index to reference index needs both images");
    return true;
  }
  // The path is test index, world, inner transform, outer transform, reference index. With no
  // transform set, the images' geometry alone relates the two indices.
  m_pTestImage->ImageToWorld(out);
  if (m_pPreTransform != nullptr) {
    m_pPreTransform->Transform(out);
    if (m_pTransform != nullptr) m_pTransform->Transform(out);
  }
  m_pRefImage->WorldToImage(out);
  return !m_pRefImage->InsideImage(out[0], out[1], out[2], out[3]);
}

void kivMetricBase::PrecomputeTransformationFields() {
  // Cleared first because the loop below fills the fields through TransformPoint, which would
  // otherwise read the half-filled fields instead of running the transforms. An early return also
  // leaves them switched off.
  m_bTransformationFields = false;
  if (m_pTestImage == nullptr) {
    PrintError("transformation fields need a test image");
    return;
  }
  int size[4] = {1, 1, 1, 1};
  // The fields get the sampling interval as spacing, not that of the test image, so their voxel
  // indices differ from test voxels.
  m_pTestImage->ComputeSizeForSpacing(m_fSamplingInterval, size);
  kivImageInfo orientation;
  m_pTestImage->GetImageInfo(&orientation);
  const int dimension = m_pTestImage->GetDimension();
  for (int i = 0; i < 3; ++i) {
    if (!m_imgTransformationField[i].NewImage(dimension, size, m_fSamplingInterval, &orientation)) {
      PrintError("cannot allocate transformation field ", i);
      return;
    }
  }
  float* fx = m_imgTransformationField[0].GetImageData();
  float* fy = m_imgTransformationField[1].GetImageData();
  float* fz = m_imgTransformationField[2].GetImageData();
  const kivImageDataT<float>& grid = m_imgTransformationField[0];
  int n[4];
  grid.GetImageSize(n[0], n[1], n[2], n[3]);
  // Runs along with the loops in storage order, x fastest, so the three buffers need no index
  // computation.
  int i = 0;
  for (int t = 0; t < n[3]; ++t) {
    for (int z = 0; z < n[2]; ++z) {
      for (int y = 0; y < n[1]; ++y) {
        for (int x = 0; x < n[0]; ++x, ++i) {
          float world[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), static_cast<float>(t)};
          grid.ImageToWorld(world);
          float mapped[4] = {world[0], world[1], world[2], world[3]};
          // Points outside the test mask skip the costly mapping and store their own position.
          if (IsInMaskWorld(m_pTestMask, world[0], world[1], world[2], world[3])) TransformPoint(world, mapped);
          fx[i] = mapped[0];
          fy[i] = mapped[1];
          fz[i] = mapped[2];
        }
      }
    }
  }
  PrintDebug("\t pre-compute transformation fields");
  m_bTransformationFields = true;
}

// Copies up to four fields. They have to share one grid, since TransformPoint computes the index
// from field 0 and uses it for the others.
bool kivMetricBase::SetTransformationFields(int n, const kivImageDataT<float>* fields) {
  if (fields == nullptr) return false;
  for (int i = 0; i < std::clamp(n, 0, 4); ++i) {
    kivImageDataT<float>* field = &m_imgTransformationField[i];
    if (fields[i].CloneTo(&field) == nullptr) return PrintError("cannot copy transformation field ", i);
  }
  m_bTransformationFields = true;
  return true;
}

// The indices refer to the field grid. An axis without a field leaves its entry of out untouched.
bool kivMetricBase::GetTransformationFieldValues(int x, int y, int z, int t, float* out) {
  if (!m_bTransformationFields || out == nullptr || !m_imgTransformationField[0].InsideImage(x, y, z, t)) return false;
  for (int i = 0; i < Axes(); ++i) {
    if (m_imgTransformationField[i].InsideImage(x, y, z, t))
      out[i] = m_imgTransformationField[i].GetPixelGreyscale(x, y, z, t);
  }
  return true;
}

// Brings the test image to the sampling interval and its mask onto the image's grid. True means
// that something changed; false covers both nothing to do and a failed step.
bool kivMetricBase::ResampleTestToSamplingSpacing() {
  if (m_pTestImage == nullptr || m_pRefImage == nullptr || m_pTestModeling == nullptr || m_pRefModeling == nullptr)
    return PrintError("system error ", 1);
  bool changed = false;
  int newSize[4] = {1, 1, 1, 1};
  m_pTestImage->ComputeSizeForSpacing(m_fSamplingInterval, newSize);
  float spacing[4];
  m_pTestImage->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  bool sameSpacing = true;
  // Exact comparison: even a tiny difference in spacing leads to resampling.
  for (int i = 0; i < Axes(); ++i) sameSpacing = sameSpacing && spacing[i] == m_fSamplingInterval[i];
  if (!sameSpacing) {
    m_pTestModeling->SetImage(m_pTestImage);
    if (m_pTestModeling->ResampleToSizeAndSpacing(newSize, m_fSamplingInterval)) {
      PrintSuccess("\t resample the test image into sampling spacing ");
      changed = true;
    }
  }
  if (m_pTestMask != nullptr && !m_pTestMask->IsSameGrid(m_pTestImage)) {
    kivImageInfo geometry;
    m_pTestImage->GetImageInfo(&geometry);
    kivImageDataT<short> resampled;
    int size[4];
    // Read again at this point, because the mask has to match the image as it is after the step
    // above.
    m_pTestImage->GetImageSize(size[0], size[1], size[2], size[3]);
    m_pTestImage->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
    kivImageModelingBaseT<short, float> nearest;
    nearest.SetImage(m_pTestMask);
    // Works in a temporary and copies back at the end, so a failed allocation or resampling leaves
    // the mask as it was. The copy goes into the caller's mask object, as the metric holds a mere
    // pointer to it.
    if (resampled.NewImage(m_pTestImage->GetDimension(), size, spacing, &geometry) &&
        nearest.ResampleIntoImage(&resampled, nullptr) && resampled.CloneTo(&m_pTestMask) != nullptr) {
      PrintSuccess("\t resample the mask test image into sampling spacing ");
      changed = true;
    }
  }
  if (!changed) return false;
  // The voxel steps were derived from the old spacing and are computed anew, as are the region
  // corners below.
  SetSamplingInterval(m_fSamplingInterval[0], m_fSamplingInterval[1], m_fSamplingInterval[2], m_fSamplingInterval[3]);
  if (m_bROI) {
    SetROI(m_fROIFromWorld[0], m_fROIToWorld[0], m_fROIFromWorld[1], m_fROIToWorld[1], m_fROIFromWorld[2],
           m_fROIToWorld[2], m_fROIFromWorld[3], m_fROIToWorld[3]);
  }
  return true;
}

bool kivMetricBase::SlabHasMask(int axis, int position, const int from[3], const int to[3]) {
  int lo[3] = {from[0], from[1], from[2]};
  int hi[3] = {to[0], to[1], to[2]};
  // Collapses the box to a slice one voxel thick: axis 2 at position 5 checks z = 5 over the full
  // x and y range. Just time frame 0 is looked at.
  lo[axis] = hi[axis] = position;
  for (int z = lo[2]; z <= hi[2]; ++z)
    for (int y = lo[1]; y <= hi[1]; ++y)
      for (int x = lo[0]; x <= hi[0]; ++x)
        if (IsInMaskIndex(m_pTestMask, x, y, z, 0)) return true;
  return false;
}

void kivMetricBase::NarrowBoxToMask(float from[4], float to[4]) {
  int size[4];
  m_pTestImage->GetImageSize(size[0], size[1], size[2], size[3]);
  int lo[3];
  int hi[3];
  // Only voxels of the test grid can hold mask voxels: an ROI reaching beyond it is scanned inside.
  for (int i = 0; i < 3; ++i) {
    lo[i] = std::max(static_cast<int>(from[i]), 0);
    hi[i] = std::min(static_cast<int>(to[i]), size[i] - 1);
  }
  // z first, then y within the new z range, then x within both: each scan stops at the first
  // slab holding a mask voxel. Without any, from ends past to and the crop reports the empty axis.
  for (int axis = 2; axis >= 0; --axis) {
    int low = lo[axis];
    while (low <= hi[axis] && !SlabHasMask(axis, low, lo, hi)) ++low;
    // Mask voxels at z 4 to 7 in a box 0 to 9 stop the scans at 4 and 7. In a box without mask
    // voxels low has run to 10 and high stays at 9, so this loop ends at once.
    int high = hi[axis];
    while (high >= low && !SlabHasMask(axis, high, lo, hi)) --high;
    lo[axis] = low;
    hi[axis] = high;
  }
  for (int i = 0; i < 3; ++i) {
    from[i] = static_cast<float>(lo[i]);
    to[i] = static_cast<float>(hi[i]);
  }
}

// Cuts the test image and its mask down to the region, narrowed to the mask's bounding box where
// there is one. The caller's image objects are changed, and the result tells whether a crop took
// place.
bool kivMetricBase::ReROIToTestMask() {
  float from[4];
  float to[4];
  if (!GetROIIndex(from, to)) return false;
  // Precomputed images rule out both the resampling and the narrowing to the mask; the region box
  // is then used as it stands.
  if (m_pTestMask != nullptr && m_imgPrecomputedA.IsEmpty() && m_imgPrecomputedGroup[0].IsEmpty()) {
    // After resampling the ROI box is taken again on the new grid.
    if (!m_pTestMask->IsSameGrid(m_pTestImage) && ResampleTestToSamplingSpacing()) GetROIIndex(from, to);
    NarrowBoxToMask(from, to);
  }
  // Taken after a possible resampling, so the margins below refer to the current grid.
  int size[4];
  m_pTestImage->GetImageSize(size[0], size[1], size[2], size[3]);
  bool smaller = false;
  int lower[4] = {0, 0, 0, 0};
  int upper[4] = {0, 0, 0, 0};
  for (int i = 0; i < Axes(); ++i) {
    smaller = smaller || from[i] > 0.f || to[i] < static_cast<float>(size[i] - 1);
    // The amounts are extensions per side, so cropping needs negative ones. For size 100 and a box
    // from 10 to 79 they are -10 and -20, which leaves 70 voxels.
    lower[i] = -Round(from[i]);
    upper[i] = -Round(static_cast<float>(size[i] - 1) - to[i]);
  }
  bool cropped = false;
  if (smaller) {
    float spacing[4];
    m_pTestImage->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
    // The mask follows only a successful crop, so test image and mask stay on one grid.
    cropped = ExtendROI(m_pTestImage, lower, upper, false, 0, spacing[2] / 2.f);
    if (cropped && m_pTestMask != nullptr) ExtendROI(m_pTestMask, lower, upper, false, 0, spacing[2] / 2.f);
    if (cropped) {
      m_pTestImage->GetImageSize(size[0], size[1], size[2], size[3]);
      PrintSuccess("\t resample and re-roi to mask test image size [", size[0], ",", size[1], ",", size[2], "]");
    }
  }
  if (m_bROI) {
    SetROI(m_fROIFromWorld[0], m_fROIToWorld[0], m_fROIFromWorld[1], m_fROIToWorld[1], m_fROIFromWorld[2],
           m_fROIToWorld[2], m_fROIFromWorld[3], m_fROIToWorld[3]);
  }
  // Has to come after SetROI, which switches the flag on. From here on the whole test grid serves
  // as the region.
  m_bROI = false;
  return cropped;
}

// Fallback for metrics without a derivative of their own: it computes nothing and reports the
// metric by name.
bool kivMetricBase::EvaluateOnPixelTargetToSourceDerivative(double*, int, const float*, const float*, Modeling*,
                                                            Modeling*) {
  return PrintError(GetMetricName(), " has not implemented EvaluateOnPixelTargetToSourceDerivative");
}

bool kivMetricBase::HasTransformationFields() {
  return m_bTransformationFields;
}

// Points into the metric itself, so the caller must not delete it or use it after the metric is
// gone.
kivImageDataT<short>* kivMetricBase::GetPrecomputedImage() {
  return &m_imgPrecomputedB;
}
