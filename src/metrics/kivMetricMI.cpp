#include "metrics/kivMetricMI.h"

#include <cmath>

#include "util/kivMathUtils.h"
#include "util/kivMessage.h"

kivMetricMI::kivMetricMI()
    : m_iSemiType(2), m_fSemiRatio(1.f), m_fSemiSpacing{4.f, 4.f, 4.f, 4.f}, m_fSemiRadius{1e20f, 1e20f, 1e20f},
      m_iSemiWeightType(-1) {}

kivMetricMI::~kivMetricMI() = default;

kivMetricBase* kivMetricMI::CloneTo(kivMetricBase** target) {
  if (target == nullptr) return nullptr;
  if (*target == nullptr) *target = new kivMetricMI();
  auto* mi = dynamic_cast<kivMetricMI*>(*target);
  if (mi == nullptr) return kivMetricMIBase::CloneTo(target);
  CopyMIBaseTo(mi);
  mi->m_iSemiType = m_iSemiType;
  mi->m_fSemiRatio = m_fSemiRatio;
  for (int i = 0; i < Axes(); ++i) mi->m_fSemiSpacing[i] = m_fSemiSpacing[i];
  for (int i = 0; i < 3; ++i) mi->m_fSemiRadius[i] = m_fSemiRadius[i];
  mi->m_iSemiWeightType = m_iSemiWeightType;
  return *target;
}

std::string kivMetricMI::GetMetricName() const {
  return kivMetricMIBase::GetMetricName() + (m_iSemiType == 3 ? "_SEMI_MI_" : "_MI_");
}

bool kivMetricMI::IsSemiLocal() const {
  return m_iSemiType == 3 && m_fSemiRatio >= -1.f && m_fSemiRatio < 0.f;
}

int kivMetricMI::ComputeJointHistogramInMask(kivImageDataT<short>* mask, double** histogram, double* total) {
  if (!IsSemiLocal()) return kivMetricMIBase::ComputeJointHistogramInMask(mask, histogram, total);
  if (total != nullptr) *total = 0.0;
  PrintError("semi-local ComputeJointHistogramInMask is not available in this build");
  return 0;
}

int kivMetricMI::ComputeGlobalPDF() {
  if (!IsSemiLocal()) return kivMetricMIBase::ComputeGlobalPDF();
  PrintError("semi-local ComputeGlobalPDF is not available in this build");
  return 0;
}

float kivMetricMI::SemiWeight(float d) {
  const float radius = m_fSemiRadius[0];
  if (2.f * d >= radius) return 0.f;
  switch (m_iSemiWeightType) {
    case -1: {
      const float r = 6.f * d / radius;
      return std::exp(-0.5f * r * r);
    }
    case 0: return 1.f;
    case 3: return BSpline3(4.f * d / radius);
    default: PrintError("wrong entry calling semi distance to weight"); return 0.f;
  }
}
