#pragma once

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include <nifti1_io.h>

#include "image/kivImageDataT.h"
#include "support/kivImageFileFixtures.h"
#include "support/kivVolumeFixtures.h"

// Volumes and raw NIfTI headers shared by the io test files.

namespace kiviotest {

// Rotated by 30 degrees about z, z flipped (left-handed), spacings 0.8, 1.5, 2.5 mm. The same
// affine is built by the nibabel helper script.
inline void FillObliqueMatrix(float m[16]) {
  const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6);
  const float values[16] = {float(0.8 * c), float(-1.5 * s), 0.f, -12.5f, float(0.8 * s), float(1.5 * c), 0.f, 30.25f,
                            0.f, 0.f, -2.5f, 7.f, 0.f, 0.f, 0.f, 1.f};
  std::memcpy(m, values, sizeof(values));
}

// 5 x 4 x 3 volume with value x + 10 y + 100 z - 50 and the oblique geometry above.
template <typename T>
std::unique_ptr<kivImageDataT<T>> MakeObliqueVolume() {
  auto volume = kivtest::MakeVolume<T>(5, 4, 3);
  T* data = volume->GetImageData();
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 5; ++x) data[x + 5 * y + 20 * z] = T(x + 10 * y + 100 * z - 50);
  kivImageInfo info;
  volume->GetImageInfo(&info);
  info.m_fSpacing[0] = 0.8f;
  info.m_fSpacing[1] = 1.5f;
  info.m_fSpacing[2] = 2.5f;
  FillObliqueMatrix(info.m_fImageToWorldMatrix);
  info.UpdateOrientation(3);
  volume->SetImageInfo(&info);
  return volume;
}

// A signed 16-bit NIfTI-1 header from the library's defaults, as the 348 raw bytes.
inline nifti_1_header MakeNiftiHeader(int nx, int ny, int nz, int datatype = DT_INT16) {
  const int dims[8] = {3, nx, ny, nz, 1, 1, 1, 1};
  nifti_1_header* made = nifti_make_new_header(dims, datatype);
  nifti_1_header hdr = *made;
  std::free(made);
  hdr.vox_offset = 352;
  return hdr;
}

inline std::string HeaderBytes(const nifti_1_header& hdr) {
  return std::string(reinterpret_cast<const char*>(&hdr), sizeof(hdr));
}

// A whole single-file NIfTI image for the header, with voxel bytes from offset 352.
inline std::string NiftiFileBytes(const nifti_1_header& hdr, const std::string& voxels) {
  return kivtest::BuildNiftiFile(HeaderBytes(hdr), 352, voxels);
}

}  // namespace kiviotest
