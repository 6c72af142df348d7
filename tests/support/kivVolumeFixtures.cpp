#include "support/kivVolumeFixtures.h"

#include <algorithm>

namespace kivtest {

std::unique_ptr<kivImageDataT<short>> MakeRowVolume(const std::vector<short>& values) {
  auto volume = MakeVolume<short>(static_cast<int>(values.size()), 1, 1);
  if (!volume) return nullptr;
  std::copy(values.begin(), values.end(), volume->GetImageData());
  return volume;
}

std::vector<short> VoxelValues(const kivImageDataT<short>& image) {
  const short* data = image.GetImageData();
  return std::vector<short>(data, data + image.GetNumberOfPixels());
}

std::unique_ptr<kivImageDataT<short>> MakeLabelBlockVolume(int nx, int ny, int nz,
                                                           const std::vector<LabelBlock>& blocks,
                                                           float spacing) {
  auto volume = MakeVolume<short>(nx, ny, nz, spacing);
  if (!volume) return nullptr;
  short* data = volume->GetImageData();
  for (const LabelBlock& b : blocks)
    for (int z = std::max(b.z0, 0); z <= std::min(b.z1, nz - 1); ++z)
      for (int y = std::max(b.y0, 0); y <= std::min(b.y1, ny - 1); ++y)
        for (int x = std::max(b.x0, 0); x <= std::min(b.x1, nx - 1); ++x)
          data[(z * ny + y) * nx + x] = b.label;
  return volume;
}

std::unique_ptr<kivImageDataT<short>> MakeSphereLabelVolume(int nx, int ny, int nz, float cx,
                                                            float cy, float cz, float radius,
                                                            short label, float spacing) {
  auto volume = MakeVolume<short>(nx, ny, nz, spacing);
  if (!volume) return nullptr;
  short* data = volume->GetImageData();
  const float r2 = radius * radius;
  for (int z = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x) {
        const float dx = x - cx, dy = y - cy, dz = z - cz;
        if (dx * dx + dy * dy + dz * dz <= r2) data[(z * ny + y) * nx + x] = label;
      }
  return volume;
}

}  // namespace kivtest
