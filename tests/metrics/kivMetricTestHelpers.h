#pragma once

#include <memory>
#include <vector>

#include "image/kivImageDataT.h"
#include "metrics/kivMetricBase.h"
#include "metrics/kivMetricTransformation.h"
#include "support/kivVolumeFixtures.h"

namespace kivmetrictest {

using Volume = std::unique_ptr<kivImageDataT<short>>;

// An nx x ny x nz volume (spacing in mm, first voxel at world 0) with value f(x, y, z).
template <typename F>
Volume MakeFilled(int nx, int ny, int nz, float spacing, F f) {
  Volume v = kivtest::MakeVolume<short>(nx, ny, nz, spacing);
  short* p = v->GetImageData();
  for (int z = 0, i = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x, ++i) p[i] = static_cast<short>(f(x, y, z));
  return v;
}

// Shifts world points along x by dx mm; records how the metric used it.
class Translation : public kivMetricTransformation {
 public:
  explicit Translation(float dx, bool accept = true) : m_dx(dx), m_accept(accept) {}
  void Transform(float point[4]) const override { point[0] += m_dx; }
  void TransformInverse(float point[4]) const override { point[0] -= m_dx; }
  bool MapTestIndexToRefIndex(const kivMetricBase*, const float in[4], float out[4], void* extra) override {
    for (int i = 0; i < 4; ++i) out[i] = in[i];
    out[0] += 100.f;  // recognisable: the direct mapping was used
    lastExtra = extra;
    return false;
  }
  bool AttachToMetric(kivMetricBase* metric, void* extra) override {
    attached = metric;
    lastExtra = extra;
    return m_accept;
  }
  kivMetricBase* attached = nullptr;
  void* lastExtra = nullptr;

 private:
  float m_dx;
  bool m_accept;
};

}  // namespace kivmetrictest
