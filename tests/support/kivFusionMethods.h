#pragma once

#include <memory>

#include "fusion/kivMapsLabelFusionPatchSearch.h"
#include "support/kivFusionFixtures.h"

// Header only, so that kiv_test_support does not depend on the fusion library: the tool's settings
// for methods 1, 3, 4 and 5, applied to a fresh patch-search object on a synthetic case.

namespace kivtest {

struct FusionMethodSettings {
  int iMethod = 1;
  int iPatchRadius = 2;  // methods 3 to 5; method 1 always uses radius 1 and search radius 0
  int iSearchRadius = 2;
};

// Configures and runs one method; the fused labels go to result. False when the evaluation fails.
inline bool RunFusionMethod(FusionCase& fc, const FusionMethodSettings& m, kivImageDataT<short>* result) {
  auto fusion = std::make_unique<kivMapsLabelFusionPatchSearch>();
  const bool method1 = m.iMethod != 3 && m.iMethod != 4 && m.iMethod != 5;
  fusion->SetPatchParameters(method1 ? 1 : m.iPatchRadius, method1 ? 0 : m.iSearchRadius, 1.f, 1.f);
  fusion->SetTargetImage(fc.target.get());
  fusion->SetAtlasImages(fc.nAtlas, fc.atlasImages.get());
  fusion->SetAtlasLabels(fc.nAtlas, fc.atlasLabels.get());
  fusion->m_fAtlasSelectRatio = m.iMethod == 5 ? 1.f : 0.4f;
  fusion->SetSubstructureRanking(method1);
  fusion->m_bNoMultiLevelRanking = m.iMethod == 5;
  bool ok = false;
  switch (m.iMethod) {
    case 3: fusion->m_fRegularization = 2.f; ok = fusion->EvaluateLabelFusion(2, 1, 1); break;
    case 4: fusion->m_fRegularization = 0.1f; ok = fusion->EvaluateLabelFusion(3, 1, 1); break;
    case 5: fusion->m_fRegularization = 0.1f; ok = fusion->EvaluateLabelFusion(1, 1, 1); break;
    default: ok = fusion->EvaluateLabelFusion(2, 2, 0); break;
  }
  return ok && fusion->GetResultLabelImage(result);
}

}  // namespace kivtest
