#pragma once

#include <initializer_list>

#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"

// Small label and intensity volumes for the fusion suites, axis-aligned at the world origin.
namespace kivfusiontest {

template <typename T>
void MakeGrid(kivImageDataT<T>* image, int nx, int ny, int nz, float spacing = 1.0f) {
  const int dimension = nz > 1 ? 3 : 2;
  const int size[4] = {nx, ny, nz, 1};
  const float spacings[4] = {spacing, spacing, spacing, 1.0f};
  kivImageInfo orientation;
  image->NewImage(dimension, size, spacings, &orientation);
}

// Voxels in linear order (x fastest); the list must hold nx * ny * nz values.
inline void MakeVoxels(kivImageDataT<short>* image, int nx, int ny, int nz,
                       std::initializer_list<short> values, float spacing = 1.0f) {
  MakeGrid(image, nx, ny, nz, spacing);
  short* p = image->GetImageData();
  for (short v : values) *p++ = v;
}

inline void Fill(kivImageDataT<short>* image, short value) {
  short* p = image->GetImageData();
  for (int i = 0; i < image->GetNumberOfPixels(); ++i) p[i] = value;
}

// Sets the box [x0, x1] x [y0, y1] x [z0, z1] (inclusive) to value.
inline void FillBox(kivImageDataT<short>* image, int x0, int x1, int y0, int y1, int z0, int z1,
                    short value) {
  int nx, ny, nz, nt;
  image->GetImageSize(nx, ny, nz, nt);
  short* p = image->GetImageData();
  for (int z = z0; z <= z1; ++z)
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) p[(z * ny + y) * nx + x] = value;
}

}  // namespace kivfusiontest
