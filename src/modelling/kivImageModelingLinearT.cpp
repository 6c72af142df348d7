#include "modelling/kivImageModelingLinearT.h"

namespace {

// Lower corner, upper neighbour and fraction of a continuous index on one axis. Negative (and NaN)
// coordinates read the first voxel; on the last voxel the upper neighbour falls back to itself.
struct AxisSample {
  int lo;
  int hi;
  float f;
};

inline AxisSample SampleAxis(float v, int size) {
  if (!(v >= 0.f)) v = 0.f;
  AxisSample s;
  s.lo = static_cast<int>(v);
  s.hi = s.lo + 1 < size ? s.lo + 1 : s.lo;
  s.f = v - static_cast<float>(s.lo);
  return s;
}

inline float Lerp(float a, float b, float f) { return (1.f - f) * a + f * b; }

// Bilinear value in the x-y plane starting at plane: along x in both rows, then along y.
template <typename PixelType>
inline float PlaneValue(const PixelType* plane, int nx, const AxisSample& sx, const AxisSample& sy) {
  const PixelType* r0 = plane + sy.lo * nx;
  const PixelType* r1 = plane + sy.hi * nx;
  const float v0 = Lerp(static_cast<float>(r0[sx.lo]), static_cast<float>(r0[sx.hi]), sx.f);
  const float v1 = Lerp(static_cast<float>(r1[sx.lo]), static_cast<float>(r1[sx.hi]), sx.f);
  return Lerp(v0, v1, sy.f);
}

// Sizes and voxels through the non-virtual geometry and const buffer accessors: one lookup per
// output voxel of a resampling runs these, so the virtual getters would dominate.
template <typename PixelType>
inline const int* Sizes(const kivImageDataT<PixelType>* image) {
  return image->GetInfo()->m_iSize;
}
template <typename PixelType>
inline const PixelType* Voxels(const kivImageDataT<PixelType>* image) {
  return image->GetImageData();
}
template <typename PixelType>
inline int Dimension(const kivImageDataT<PixelType>* image) {
  return image->GetInfo()->m_iDimension;
}

}  // namespace

template <typename PixelType, typename ComputeType>
typename kivImageModelingLinearT<PixelType, ComputeType>::Base* kivImageModelingLinearT<PixelType, ComputeType>::CloneTo(
    Base** dst) const {
  if (dst == nullptr) return nullptr;
  *dst = new kivImageModelingLinearT<PixelType, ComputeType>();
  (*dst)->SetImage(this->m_pImage);
  return *dst;
}

// The lookups read the voxel buffer directly instead of the per-voxel virtual accessors: same
// values, and the indices are kept inside the grid by SampleAxis (checked lookup) or by the caller.
template <typename PixelType, typename ComputeType>
ComputeType kivImageModelingLinearT<PixelType, ComputeType>::GetPixelFloatValue(float x, float y) {
  const int* n = Sizes<PixelType>(this->m_pImage);
  const int nx = n[0], ny = n[1];
  const PixelType* data = Voxels<PixelType>(this->m_pImage);
  return static_cast<ComputeType>(PlaneValue(data, nx, SampleAxis(x, nx), SampleAxis(y, ny)));
}

template <typename PixelType, typename ComputeType>
ComputeType kivImageModelingLinearT<PixelType, ComputeType>::Trilinear(float x, float y, float z) {
  const int* n = Sizes<PixelType>(this->m_pImage);
  const int nx = n[0], ny = n[1], nz = n[2];
  const PixelType* data = Voxels<PixelType>(this->m_pImage);
  const AxisSample sx = SampleAxis(x, nx);
  const AxisSample sy = SampleAxis(y, ny);
  const AxisSample sz = SampleAxis(z, nz);
  const int slice = nx * ny;
  float plane[2];
  const int zs[2] = {sz.lo, sz.hi};
  for (int k = 0; k < 2; ++k) plane[k] = PlaneValue(data + zs[k] * slice, nx, sx, sy);
  return static_cast<ComputeType>(Lerp(plane[0], plane[1], sz.f));
}

template <typename PixelType, typename ComputeType>
ComputeType kivImageModelingLinearT<PixelType, ComputeType>::GetPixelFloatValue(float x, float y, float z) {
  if (Dimension<PixelType>(this->m_pImage) == 2) return GetPixelFloatValue(x, y);
  return Trilinear(x, y, z);
}

template <typename PixelType, typename ComputeType>
ComputeType kivImageModelingLinearT<PixelType, ComputeType>::GetPixelFloatValue(float x, float y, float z, float t) {
  const int dim = Dimension<PixelType>(this->m_pImage);
  if (dim == 3) return GetPixelFloatValue(x, y, z);
  if (dim == 2) return GetPixelFloatValue(x, y);
  const int* n = Sizes<PixelType>(this->m_pImage);
  const int nx = n[0], ny = n[1], nz = n[2];
  const AxisSample st = SampleAxis(t, n[3]);
  const int frame = nx * ny * nz;
  const PixelType* data = Voxels<PixelType>(this->m_pImage);
  const AxisSample sx = SampleAxis(x, nx);
  const AxisSample sy = SampleAxis(y, ny);
  const AxisSample sz = SampleAxis(z, nz);
  const int slice = nx * ny;
  const int ts[2] = {st.lo, st.hi};
  const int zs[2] = {sz.lo, sz.hi};
  float volume[2];
  for (int l = 0; l < 2; ++l) {
    float plane[2];
    for (int k = 0; k < 2; ++k) plane[k] = PlaneValue(data + ts[l] * frame + zs[k] * slice, nx, sx, sy);
    volume[l] = Lerp(plane[0], plane[1], sz.f);
  }
  return static_cast<ComputeType>(Lerp(volume[0], volume[1], st.f));
}

template <typename PixelType, typename ComputeType>
ComputeType kivImageModelingLinearT<PixelType, ComputeType>::GetPixelFloatValueWithCheck(float x, float y, float z,
                                                                                        float t) {
  this->m_pImage->ClampToImage(x, y, z, t);
  const int dim = Dimension<PixelType>(this->m_pImage);
  if (dim == 2) return GetPixelFloatValue(x, y);
  if (dim == 3) return Trilinear(x, y, z);
  return GetPixelFloatValue(x, y, z, t);
}

template class kivImageModelingLinearT<short, float>;
template class kivImageModelingLinearT<float, float>;
