#pragma once

#include <memory>
#include <vector>

#include "image/kivImageDataT.h"

// Tiny synthetic volumes for every test suite. All are 3-D (dimension 3, also when nz is 1) with
// isotropic spacing in mm, identity orientation and the first voxel at world (0, 0, 0), so expected
// values can be worked out by hand.

namespace kivtest {

// An nx x ny x nz volume of T with every voxel set to fill.
template <typename T>
std::unique_ptr<kivImageDataT<T>> MakeVolume(int nx, int ny, int nz, float spacing = 1.f,
                                             T fill = T(0)) {
  auto volume = std::make_unique<kivImageDataT<T>>();
  const int size[4] = {nx, ny, nz, 1};
  const float spacings[4] = {spacing, spacing, spacing, 1.f};
  const kivImageInfo identity;
  if (!volume->NewImage(3, size, spacings, &identity)) return nullptr;
  if (fill != T(0)) {
    T* data = volume->GetImageData();
    for (int i = 0, n = volume->GetNumberOfPixels(); i < n; ++i) data[i] = fill;
  }
  return volume;
}

// Voxel value = base + step * linear index (x + y nx + z nx ny), so every voxel is distinct.
template <typename T>
std::unique_ptr<kivImageDataT<T>> MakeRampVolume(int nx, int ny, int nz, float spacing = 1.f,
                                                 T base = T(0), T step = T(1)) {
  auto volume = MakeVolume<T>(nx, ny, nz, spacing);
  if (!volume) return nullptr;
  T* data = volume->GetImageData();
  for (int i = 0, n = volume->GetNumberOfPixels(); i < n; ++i) data[i] = T(base + step * i);
  return volume;
}

// A 1-row volume (nx = values.size(), ny = nz = 1) holding values in order.
std::unique_ptr<kivImageDataT<short>> MakeRowVolume(const std::vector<short>& values);

// Every voxel of image in linear order (x fastest).
std::vector<short> VoxelValues(const kivImageDataT<short>& image);

// An axis-aligned box of voxels [x0, x1] x [y0, y1] x [z0, z1] (inclusive) carrying one label.
struct LabelBlock {
  int x0, y0, z0;
  int x1, y1, z1;
  short label;
};

// Background 0; blocks are painted in order, later ones over earlier ones, clipped to the grid.
std::unique_ptr<kivImageDataT<short>> MakeLabelBlockVolume(int nx, int ny, int nz,
                                                           const std::vector<LabelBlock>& blocks,
                                                           float spacing = 1.f);

// Background 0; label at every voxel whose distance from centre (voxels) is at most radius (voxels).
std::unique_ptr<kivImageDataT<short>> MakeSphereLabelVolume(int nx, int ny, int nz, float cx,
                                                            float cy, float cz, float radius,
                                                            short label, float spacing = 1.f);

}  // namespace kivtest
