#pragma once

#include "modelling/kivTransformation.h"

class kivMetricBase;

// A point mapping that a registration-style caller hands to a metric: the world-to-world mapping of
// kivTransformation plus a direct test-index to reference-index mapping and a hook that binds the
// mapping to the metric before an evaluation. Metrics point to it and never own it.
class kivMetricTransformation : public kivTransformation {
 public:
  // Maps a continuous test-image index to a reference-image index; true when out lies outside the
  // reference image. extra is passed through from the caller unchanged.
  virtual bool MapTestIndexToRefIndex(const kivMetricBase* metric, const float in[4], float out[4],
                                      void* extra) = 0;
  // Binds this mapping to metric (e.g. reads its grids); false refuses the evaluation.
  virtual bool AttachToMetric(kivMetricBase* metric, void* extra) = 0;
};
