#include "metrics/kivMetricBase.h"

#include <algorithm>

#include "util/kivMathUtils.h"
#include "util/kivMessage.h"

namespace {

bool NotAvailable(const char* operation) {
  return PrintError(operation, " is not available in this build");
}

}  // namespace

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

int kivMetricBase::Axes() const {
  return std::clamp(m_iDimension, 0, 4);
}

kivMetricBase* kivMetricBase::CloneTo(kivMetricBase** target) {
  if (target == nullptr || *target == nullptr) return nullptr;
  kivMetricBase* dst = *target;
  if (dst == this) return dst;
  dst->m_iDimension = m_iDimension;
  dst->m_pTestImage = m_pTestImage;
  dst->m_pRefImage = m_pRefImage;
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

bool kivMetricBase::IsType(std::string name) {
  return name.find(GetMetricName()) != std::string::npos;
}

bool kivMetricBase::EvaluateWithTransform(kivMetricTransformation*, double*, int*, void*) {
  return NotAvailable("EvaluateWithTransform");
}

bool kivMetricBase::SetImages(kivImageDataT<short>* test, kivImageDataT<short>* ref) {
  if (test == nullptr || ref == nullptr) return false;
  m_pTestImage = test;
  m_pRefImage = ref;
  if ((m_iDimension < 1 || m_iDimension > 4) && test->GetDimension() == ref->GetDimension())
    m_iDimension = test->GetDimension();
  if (m_pTestModeling != nullptr) m_pTestModeling->SetImage(m_pTestImage);
  if (m_pRefModeling != nullptr) m_pRefModeling->SetImage(m_pRefImage);
  SetSamplingInterval(m_fSamplingInterval[0], m_fSamplingInterval[1], m_fSamplingInterval[2],
                      m_fSamplingInterval[3]);
  if (m_bROI) {
    SetROI(m_fROIFromWorld[0], m_fROIToWorld[0], m_fROIFromWorld[1], m_fROIToWorld[1], m_fROIFromWorld[2],
           m_fROIToWorld[2], m_fROIFromWorld[3], m_fROIToWorld[3]);
  }
  return true;
}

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

bool kivMetricBase::IsInMaskWorld(const kivImageDataT<short>* mask, float x, float y, float z, float t) {
  if (mask == nullptr || mask->IsEmpty()) return true;
  float p[4] = {x, y, z, t};
  mask->WorldToImage(p);
  return IsInMaskIndex(mask, Round(p[0]), Round(p[1]), Round(p[2]), Round(p[3]));
}

bool kivMetricBase::IsInMaskIndex(const kivImageDataT<short>* mask, int x, int y, int z, int t) {
  if (mask == nullptr || mask->IsEmpty()) return true;
  return mask->InsideImage(x, y, z, t) && mask->GetPixelGreyscale(x, y, z, t) > 0;
}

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

bool kivMetricBase::SetModelings(const Modeling* testPrototype, const Modeling* refPrototype) {
  if (testPrototype == nullptr || refPrototype == nullptr) return false;
  // Cloning only reads the prototype; the model interface just is not const-qualified.
  Modeling* testModel = nullptr;
  Modeling* refModel = nullptr;
  const_cast<Modeling*>(testPrototype)->CloneTo(&testModel);
  const_cast<Modeling*>(refPrototype)->CloneTo(&refModel);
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
  for (int i = 0; i < 4; ++i) m_fSamplingInterval[i] = interval[i] > 0.f ? interval[i] : 1.f;
  if (m_pTestImage == nullptr) return;
  float spacing[4];
  m_pTestImage->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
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
  NotAvailable("GetSettingsText");
  return std::string();
}

bool kivMetricBase::ReadSettings(std::istream&) {
  return NotAvailable("ReadSettings");
}

bool kivMetricBase::GetROIFromWorld(float out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = 0.f;
  return NotAvailable("GetROIFromWorld");
}

bool kivMetricBase::GetROIToWorld(float out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = 0.f;
  return NotAvailable("GetROIToWorld");
}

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
    if (m_fROIFrom[i] > m_fROITo[i]) {
      std::swap(m_fROIFrom[i], m_fROITo[i]);
      PrintWarning("roi test from should not greater than roi test to, hence swap to and from");
    }
  }
  return true;
}

bool kivMetricBase::GetROIIndex(float from[4], float to[4]) {
  for (int i = 0; i < 4; ++i) from[i] = to[i] = 0.f;
  return NotAvailable("GetROIIndex");
}

bool kivMetricBase::IsInROIWorld(float, float, float, float) {
  return NotAvailable("IsInROIWorld");
}

bool kivMetricBase::IsInROIIndex(float, float, float, float) {
  return NotAvailable("IsInROIIndex");
}

void kivMetricBase::PrecomputeTransformationFields() {
  m_bTransformationFields = false;
  NotAvailable("PrecomputeTransformationFields");
}

bool kivMetricBase::SetTransformationFields(int, const kivImageDataT<float>*) {
  return NotAvailable("SetTransformationFields");
}

bool kivMetricBase::ResampleTestToSamplingSpacing() {
  return NotAvailable("ResampleTestToSamplingSpacing");
}

bool kivMetricBase::ReROIToTestMask() {
  return NotAvailable("ReROIToTestMask");
}

bool kivMetricBase::EvaluateOnPixelTargetToSourceDerivative(double*, int, const float*, const float*, Modeling*,
                                                            Modeling*) {
  return PrintError(GetMetricName(), " has not implemented EvaluateOnPixelTargetToSourceDerivative");
}

bool kivMetricBase::MapTestIndexToRefIndex(const float in[4], float out[4], void*) {
  for (int i = 0; i < 4; ++i) out[i] = in[i];
  NotAvailable("MapTestIndexToRefIndex");
  return true;  // reported as outside the reference image
}

void kivMetricBase::TransformPoint(const float in[4], float out[4]) {
  for (int i = 0; i < 4; ++i) out[i] = in[i];
  NotAvailable("TransformPoint");
}

bool kivMetricBase::HasTransformationFields() {
  return m_bTransformationFields;
}

kivImageDataT<short>* kivMetricBase::GetPrecomputedImage() {
  return &m_imgPrecomputedB;
}

bool kivMetricBase::GetTransformationFieldValues(int, int, int, int, float*) {
  return NotAvailable("GetTransformationFieldValues");
}

bool ExtendROI(kivImageDataT<short>*, const int*, const int*, bool, short, float) {
  return NotAvailable("ExtendROI");
}
