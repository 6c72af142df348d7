#include "image/kivImageDataT.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace {

// Sentinel held in component 0 of the centre while no centre has been computed. It is compared
// with exact equality, which works because the very same constant is stored and tested.
constexpr float kCentreNotComputed = 1e20f;
constexpr int kDefaultGiplUserValue = 815;
// Voxels per chunk of the parallel zero fill of a new volume.
constexpr int kFillGrain = 1 << 18;

// Type code and bytes per voxel set by the constructor; the double volume keeps code 0 because no
// writer stores it.
template <typename T>
struct VoxelTraits;
template <>
struct VoxelTraits<short> {
  static constexpr unsigned short kCode = kivImageInfo::kTypeShort;
  static constexpr int kBytes = 2;
};
template <>
struct VoxelTraits<float> {
  static constexpr unsigned short kCode = kivImageInfo::kTypeFloat;
  static constexpr int kBytes = 4;
};
template <>
struct VoxelTraits<double> {
  static constexpr unsigned short kCode = 0;
  static constexpr int kBytes = 8;
};
template <>
struct VoxelTraits<bool> {
  // The buffer holds bool elements, but the volume reports itself as char data of one byte per
  // voxel.
  static constexpr unsigned short kCode = kivImageInfo::kTypeChar;
  static constexpr int kBytes = 1;
};

// Moves an outside index to the nearest border voxel: with size 5, -3 gives 0 and 7 gives 4.
int ClampIndex(int i, int size) { return i < 0 ? 0 : (i > size - 1 ? size - 1 : i); }

// Reflection without repeating the border voxel: a triangle wave of period 2(n - 1), the closed
// form of reflecting again and again until the index is inside. A single-voxel axis maps to 0.
int MirrorIndex(int i, int size) {
  // Also keeps the modulo below from dividing by a period of 0.
  if (size <= 1) return 0;
  const long long period = 2LL * (size - 1);
  // Widened before the sign change, since negating the smallest int would overflow. Dropping the
  // sign is enough for negative indices because the wave is symmetric about 0.
  long long r = i < 0 ? -static_cast<long long>(i) : i;
  r %= period;
  // The second half of the period runs backwards. With size 5 the period is 8, so index 6 becomes
  // 8 - 6 = 2, index 5 becomes 3, and index 9 first reduces to 1 and stays there.
  if (r > size - 1) r = period - r;
  return static_cast<int>(r);
}

int RoundHalfAway(float v) { return v >= 0.f ? int(v + 0.5f) : int(v - 0.5f); }

// (x, y, z, t) mapped in place through one of the geometry's point mappings.
void MapPoint(const kivImageInfo& info, void (kivImageInfo::*map)(float[4]) const, float& x, float& y, float& z,
              float& t) {
  float v[4] = {x, y, z, t};
  (info.*map)(v);
  x = v[0];
  y = v[1];
  z = v[2];
  t = v[3];
}

// Every one of the four coordinates within [0, n_i - 1], for integer and continuous coordinates alike.
template <typename V>
bool InsideGrid(const int n[4], V x, V y, V z, V t) {
  // Written as conditions that must hold, so a NaN coordinate counts as outside. With size 5, 4.0
  // is inside and 4.2 is not; an axis of size 0 has the upper limit -1 and admits nothing.
  return x >= V(0) && x <= n[0] - 1 && y >= V(0) && y <= n[1] - 1 && z >= V(0) && z <= n[2] - 1 && t >= V(0) &&
         t <= n[3] - 1;
}

}  // namespace

template <typename T>
kivImageDataT<T>::kivImageDataT()
    : m_pImageData(nullptr),
      m_iSizeXY(1),
      m_iSizeXYZ(1),
      m_fGreyscaleCentre{kCentreNotComputed, 0.f, 0.f, 0.f},
      m_usGiplFlags(0),
      m_iGiplUserValue(kDefaultGiplUserValue) {
  m_ImageInfo.m_iDimension = 1;
  m_ImageInfo.m_usDataType = VoxelTraits<T>::kCode;
  m_ImageInfo.m_iByteOfType = VoxelTraits<T>::kBytes;
}

template <typename T>
kivImageDataT<T>::~kivImageDataT() {
  FreeVoxels();
}

template <typename T>
void kivImageDataT<T>::FreeVoxels() {
  if (m_pBlock != nullptr)
    delete[] m_pBlock;
  else
    delete[] m_pImageData;
  m_pBlock = nullptr;
  m_pImageData = nullptr;
}

// Puts sizes and spacing back to 1 and forgets the centre and the Gipl fields. The buffer, the
// dimension and the cached slice products are not touched, so the callers set the dimension and
// the real sizes next and then call UpdateSliceSizes. Axes beyond the dimension keep size 1, which
// leaves the voxel product unchanged.
template <typename T>
void kivImageDataT<T>::ResetVolume() {
  for (int i = 0; i < 4; ++i) {
    m_ImageInfo.m_fSpacing[i] = 1.f;
    m_ImageInfo.m_iSize[i] = 1;
  }
  m_fGreyscaleCentre[0] = kCentreNotComputed;
  m_fGreyscaleCentre[1] = m_fGreyscaleCentre[2] = m_fGreyscaleCentre[3] = 0.f;
  m_usGiplFlags = 0;
  m_iGiplUserValue = kDefaultGiplUserValue;
}

// Must follow each change of the first three sizes, as the voxel count and the three-index read
// use these products instead of the sizes.
template <typename T>
void kivImageDataT<T>::UpdateSliceSizes() {
  m_iSizeXY = m_ImageInfo.m_iSize[0] * m_ImageInfo.m_iSize[1];
  m_iSizeXYZ = m_iSizeXY * m_ImageInfo.m_iSize[2];
}

template <typename T>
bool kivImageDataT<T>::SetImage(T* buffer, const kivImageInfo* info) {
  if (buffer != m_pImageData) {
    FreeVoxels();
    m_pImageData = buffer;
  }
  if (info == nullptr) {
    // The buffer was handed over either way; without a geometry it cannot be described.
    FreeVoxels();
    return PrintError("image info source is null in SetImage");
  }
  AdoptGeometry(info);
  return true;
}

template <typename T>
bool kivImageDataT<T>::SetImageInBlock(T* block, std::size_t first, const kivImageInfo* info) {
  FreeVoxels();
  if (info == nullptr) {
    delete[] block;
    return PrintError("image info source is null in SetImage");
  }
  m_pBlock = block;
  m_pImageData = block + first;
  AdoptGeometry(info);
  return true;
}

template <typename T>
void kivImageDataT<T>::AdoptGeometry(const kivImageInfo* info) {
  const kivImageInfo source = *info;  // info may be this volume's own geometry
  ResetVolume();
  m_ImageInfo.m_iDimension = source.m_iDimension;
  for (int i = 0; i < source.m_iDimension && i < 4; ++i) {
    m_ImageInfo.m_fSpacing[i] = source.m_fSpacing[i];
    m_ImageInfo.m_iSize[i] = source.m_iSize[i];
  }
  UpdateSliceSizes();
  m_ImageInfo.CopyOrientationFrom(&source);
  m_ImageInfo.UpdateOrientation(-2);
}

template <typename T>
bool kivImageDataT<T>::NewImage(const kivImageInfo* info) {
  if (info == nullptr) return PrintError("image info source is null in NewImage");
  // A local copy, so that the size and spacing arrays passed on remain intact when info is this
  // volume's own geometry and gets reset on the way.
  const kivImageInfo source = *info;
  return NewImage(source.m_iDimension, source.m_iSize, source.m_fSpacing, &source);
}

template <typename T>
bool kivImageDataT<T>::NewImage(int dimension, const int size[4], const float spacing[4],
                                const kivImageInfo* orientation) {
  if (dimension < 1 || dimension > 4)
    return PrintError("image dimension ", dimension, " is outside 1 to 4 in NewImage");
  // 64-bit product: a grid whose voxel count overflows int must fail, not wrap to a small buffer.
  long long count = 1;
  bool negative = false;
  for (int i = 0; i < dimension && !negative && count <= INT_MAX; ++i) {
    count *= size[i];
    negative = size[i] < 0;
  }
  if (negative || count > INT_MAX) {
    ReleaseImageData();
    return PrintError("cannot allocate ", count, " voxels in NewImage");
  }
  const bool singleVoxel = size[0] == 1 && size[1] == 1 && size[2] == 1 && size[3] == 1;
  const bool fresh = count != GetNumberOfPixels() || singleVoxel;
  if (fresh) {
    FreeVoxels();
    m_pImageData = new (std::nothrow) T[count];
    if (m_pImageData == nullptr) {
      ReleaseImageData();
      return PrintError("cannot allocate ", count, " voxels in NewImage");
    }
  }
  int newSize[4];
  float newSpacing[4];
  for (int i = 0; i < dimension; ++i) {
    newSize[i] = size[i];
    newSpacing[i] = spacing[i];
  }
  const kivImageInfo source = orientation ? *orientation : m_ImageInfo;
  ResetVolume();
  m_ImageInfo.m_iDimension = dimension;
  for (int i = 0; i < dimension; ++i) {
    m_ImageInfo.m_fSpacing[i] = newSpacing[i];
    m_ImageInfo.m_iSize[i] = newSize[i];
  }
  UpdateSliceSizes();
  // Raw buffer on purpose: one bulk fill instead of a virtual call per voxel. In parallel, since a
  // fresh buffer takes its page faults here.
  T* data = m_pImageData;
  if (fresh) TouchPagesSideBySide(data, sizeof(T) * count);
  ParallelFor(static_cast<int>(count), kFillGrain, [data](int begin, int end, int) { std::fill(data + begin, data + end, T(0)); });
  m_ImageInfo.CopyOrientationFrom(orientation ? &source : nullptr);
  m_ImageInfo.UpdateOrientation(-2);
  return true;
}

// Changes the stored code only; the bytes per voxel and the buffer stay as they are.
template <typename T>
void kivImageDataT<T>::SetDataType(short code) {
  m_ImageInfo.m_usDataType = static_cast<unsigned short>(code);
}

template <typename T>
unsigned short kivImageDataT<T>::GetDataType() const {
  return m_ImageInfo.m_usDataType;
}

template <typename T>
kivImageDataT<T>* kivImageDataT<T>::CloneTo(kivImageDataT<T>** dst) const {
  if (dst == nullptr) {
    PrintError("image destination is null in CloneTo");
    return nullptr;
  }
  const bool created = *dst == nullptr;
  if (created) *dst = new kivImageDataT<T>();
  kivImageDataT<T>* target = *dst;
  if (target == this) return target;
  if (m_pImageData != nullptr) {
    const int count = GetNumberOfPixels();
    if (count != target->GetNumberOfPixels()) target->FreeVoxels();
    if (target->m_pImageData == nullptr) {
      target->m_pImageData = new (std::nothrow) T[count];
      if (target->m_pImageData == nullptr) {
        PrintError("cannot allocate ", count, " voxels in CloneTo");
        if (created) {
          delete target;
          *dst = nullptr;
        } else {
          target->ReleaseImageData();
        }
        return nullptr;
      }
      TouchPagesSideBySide(target->m_pImageData, sizeof(T) * static_cast<std::size_t>(count));
    }
    // In parallel, as NewImage's fill: a fresh buffer takes its page faults here.
    const T* from = m_pImageData;
    T* to = target->m_pImageData;
    ParallelFor(count, kFillGrain, [from, to](int begin, int end, int) { std::copy(from + begin, from + end, to + begin); });
  } else {
    // An empty source leaves an empty copy: a kept buffer would no longer match the copied sizes.
    target->FreeVoxels();
  }
  kivImageInfo* info = &target->m_ImageInfo;
  m_ImageInfo.CloneTo(&info);
  target->m_iSizeXY = m_iSizeXY;
  target->m_iSizeXYZ = m_iSizeXYZ;
  for (int i = 0; i < 4; ++i) target->m_fGreyscaleCentre[i] = m_fGreyscaleCentre[i];
  target->m_usGiplFlags = m_usGiplFlags;
  target->m_iGiplUserValue = m_iGiplUserValue;
  return target;
}

// CloneTo with this volume as the existing destination, so on a failed allocation this volume ends
// up empty. A null src changes nothing.
template <typename T>
bool kivImageDataT<T>::CopyFrom(const kivImageDataT<T>* src) {
  if (src == nullptr) return false;
  kivImageDataT<T>* self = this;
  return src->CloneTo(&self) != nullptr;
}

// A missing buffer ends the whole process. The coordinates are not range-checked here.
template <typename T>
bool kivImageDataT<T>::SetPixelByGreyscale(int x, int y, int z, int t, T value) {
  if (m_pImageData == nullptr) {
    PrintError("kivImageData does not have m_pImageData for SetPixelByGreyscale ");
    std::exit(1);
  }
  m_pImageData[LinearIndex(x, y, z, t)] = value;
  return true;
}

template <typename T>
T kivImageDataT<T>::GetPixelGreyscaleClamped(int x, int y) const {
  return GetPixelGreyscaleClamped(x, y, 0);
}

// Reads the first time step, whatever the size of the fourth axis.
template <typename T>
T kivImageDataT<T>::GetPixelGreyscaleClamped(int x, int y, int z) const {
  const int* n = m_ImageInfo.m_iSize;
  return m_pImageData[LinearIndex(ClampIndex(x, n[0]), ClampIndex(y, n[1]), ClampIndex(z, n[2]), 0)];
}

template <typename T>
T kivImageDataT<T>::GetPixelGreyscaleClamped(int x, int y, int z, int t) const {
  const int* n = m_ImageInfo.m_iSize;
  return m_pImageData[LinearIndex(ClampIndex(x, n[0]), ClampIndex(y, n[1]), ClampIndex(z, n[2]),
                                  ClampIndex(t, n[3]))];
}

// Unlike the clamped reads, this one returns 0 when there is no buffer.
template <typename T>
T kivImageDataT<T>::GetPixelGreyscaleMirror(int x, int y, int z, int t) const {
  if (m_pImageData == nullptr) return T(0);
  const int* n = m_ImageInfo.m_iSize;
  return m_pImageData[LinearIndex(MirrorIndex(x, n[0]), MirrorIndex(y, n[1]), MirrorIndex(z, n[2]),
                                  MirrorIndex(t, n[3]))];
}

// The dimension decides how many entries of idx are read. Any dimension other than 2, 3 or 4,
// including the 1 set by the constructor, prints an error and yields 0.
template <typename T>
T kivImageDataT<T>::GetPixelGreyscale(const int idx[]) const {
  switch (m_ImageInfo.m_iDimension) {
    case 2:
      return GetPixelGreyscale(idx[0], idx[1]);
    case 3:
      return GetPixelGreyscale(idx[0], idx[1], idx[2]);
    case 4:
      return GetPixelGreyscale(idx[0], idx[1], idx[2], idx[3]);
    default:
      PrintErrorText("dimension error:", m_ImageInfo.m_iDimension, "\n");
      return T(0);
  }
}

// Nearest-voxel read without interpolation: x = 2.5 reads voxel 3. The rounded position is not
// checked against the grid.
template <typename T>
T kivImageDataT<T>::GetPixelGreyscale(float x, float y, float z, float t) const {
  return GetPixelGreyscale(RoundHalfAway(x), RoundHalfAway(y), RoundHalfAway(z), RoundHalfAway(t));
}

template <typename T>
T kivImageDataT<T>::GetPixelGreyscale(int x, int y, int z, int t) const {
  return m_pImageData[LinearIndex(x, y, z, t)];
}

template <typename T>
T kivImageDataT<T>::GetPixelGreyscale(int x, int y, int z) const {
  // For a 10 x 20 slice, voxel (3, 2, 1) lies at 3 + 2 * 10 + 1 * 200 = 223. With t left out, this
  // is the first time step.
  return m_pImageData[x + y * m_ImageInfo.m_iSize[0] + z * m_iSizeXY];
}

template <typename T>
T kivImageDataT<T>::GetPixelGreyscale(int x, int y) const {
  return m_pImageData[x + y * m_ImageInfo.m_iSize[0]];
}

// The volume still owns the buffer. The pointer goes stale once the buffer is replaced or
// released, and writes through it do not reset the cached centre.
template <typename T>
T* kivImageDataT<T>::GetImageData() {
  return m_pImageData;
}

template <typename T>
T kivImageDataT<T>::GetPixelGreyscaleByIndex(int index) const {
  return m_pImageData[index];
}

template <typename T>
void kivImageDataT<T>::SetPixelByIndex(int index, T value) {
  m_pImageData[index] = value;
}

// An empty volume gives 0, which the caller cannot tell from a real maximum of 0 without asking
// IsEmpty.
template <typename T>
T kivImageDataT<T>::GetMaxGreyscale() const {
  const int count = GetNumberOfPixels();
  if (count <= 0) return T(0);
  return *std::max_element(m_pImageData, m_pImageData + count);
}

template <typename T>
T kivImageDataT<T>::GetMinGreyscale() const {
  const int count = GetNumberOfPixels();
  if (count <= 0) return T(0);
  return *std::min_element(m_pImageData, m_pImageData + count);
}

template <typename T>
int kivImageDataT<T>::GetDimension() const {
  return m_ImageInfo.m_iDimension;
}

// Leaves sizes and buffer alone, but changes how many axes the array-based reads and inside tests,
// the tolerance test and the centre computation look at.
template <typename T>
void kivImageDataT<T>::SetDimension(int dimension) {
  m_ImageInfo.m_iDimension = dimension;
}

template <typename T>
void kivImageDataT<T>::GetImageSize(int& x, int& y, int& z, int& t) const {
  x = m_ImageInfo.m_iSize[0];
  y = m_ImageInfo.m_iSize[1];
  z = m_ImageInfo.m_iSize[2];
  t = m_ImageInfo.m_iSize[3];
}

template <typename T>
int kivImageDataT<T>::GetNumberOfPixels() const {
  // Without a buffer the count is 0 whatever the sizes say. NewImage and CloneTo compare against
  // it to decide on reuse, and the minimum and maximum rely on it to avoid reading a null buffer.
  return m_pImageData ? m_ImageInfo.m_iSize[3] * m_iSizeXYZ : 0;
}

template <typename T>
void kivImageDataT<T>::GetImageSpacing(float& x, float& y, float& z, float& t) const {
  x = m_ImageInfo.m_fSpacing[0];
  y = m_ImageInfo.m_fSpacing[1];
  z = m_ImageInfo.m_fSpacing[2];
  t = m_ImageInfo.m_fSpacing[3];
}

template <typename T>
void kivImageDataT<T>::GetWorldBoundingBox(float minWorld[4], float maxWorld[4]) const {
  m_ImageInfo.GetWorldBoundingBox(minWorld, maxWorld);
}

template <typename T>
void kivImageDataT<T>::GetImageExtent(float extent[4]) const {
  m_ImageInfo.GetImageExtent(extent);
}

template <typename T>
void kivImageDataT<T>::ReleaseImageData() {
  FreeVoxels();
  for (int i = 0; i < 4; ++i) m_ImageInfo.m_iSize[i] = 0;
  m_iSizeXY = 0;
  m_iSizeXYZ = 0;
}

template <typename T>
T* kivImageDataT<T>::DetachImageData(bool keepValues) {
  T* voxels = m_pImageData;
  // Voxels inside a block move to its start, where array delete frees it (TakeImageData does not).
  if (m_pBlock != nullptr && voxels != nullptr) {
    if (keepValues)
      std::memmove(static_cast<void*>(m_pBlock), voxels, sizeof(T) * static_cast<std::size_t>(GetNumberOfPixels()));
    voxels = m_pBlock;
  }
  m_pBlock = nullptr;
  m_pImageData = nullptr;
  ReleaseImageData();
  return voxels;
}

template <typename T>
bool kivImageDataT<T>::TakeImageData(kivImageDataT<T>* from, const kivImageInfo* info) {
  if (from == nullptr || from == this || from->m_pImageData == nullptr || info == nullptr) return false;
  const kivImageInfo geometry = *info;  // info may be from's own, which its release resets
  T* voxels = from->m_pImageData;
  T* block = from->m_pBlock;
  from->m_pImageData = nullptr;
  from->m_pBlock = nullptr;
  from->ReleaseImageData();
  FreeVoxels();
  m_pImageData = voxels;
  m_pBlock = block;
  AdoptGeometry(&geometry);
  return true;
}

template <typename T>
bool kivImageDataT<T>::IsEmpty() const {
  return m_pImageData == nullptr;
}

template <typename T>
void kivImageDataT<T>::GetWorldCoordinate(float v[4]) const {
  ImageToWorld(v);
}

template <typename T>
void kivImageDataT<T>::GetImageCoordinate(float v[4]) const {
  WorldToImage(v);
}

template <typename T>
void kivImageDataT<T>::ImageToWorld(float& x, float& y, float& z, float& t) const {
  MapPoint(m_ImageInfo, &kivImageInfo::ImageToWorld, x, y, z, t);
}

template <typename T>
void kivImageDataT<T>::ImageToWorld(float v[4]) const {
  m_ImageInfo.ImageToWorld(v);
}

template <typename T>
void kivImageDataT<T>::WorldToImage(float& x, float& y, float& z, float& t) const {
  MapPoint(m_ImageInfo, &kivImageInfo::WorldToImage, x, y, z, t);
}

template <typename T>
void kivImageDataT<T>::WorldToImage(float v[4]) const {
  m_ImageInfo.WorldToImage(v);
}

template <typename T>
void kivImageDataT<T>::ComputeSizeForExtent(const float extent[], int size[]) const {
  m_ImageInfo.ComputeSizeForExtent(extent, size);
}

// Same result as ComputeSizeForExtent; both forward to the same geometry call.
template <typename T>
void kivImageDataT<T>::GetSizeForExtent(const float extent[], int size[]) const {
  m_ImageInfo.ComputeSizeForExtent(extent, size);
}

template <typename T>
void kivImageDataT<T>::ComputeSizeForSpacing(const float newSpacing[], int size[]) const {
  m_ImageInfo.ComputeSizeForSpacing(newSpacing, size);
}

// Tests only the axes within the dimension and ignores further entries. The four-coordinate forms
// below test every axis, so there an unused axis of size 1 accepts nothing but 0.
template <typename T>
bool kivImageDataT<T>::InsideImage(const float idx[]) const {
  for (int i = 0; i < m_ImageInfo.m_iDimension && i < 4; ++i)
    if (idx[i] < 0.f || idx[i] > m_ImageInfo.m_iSize[i] - 1) return false;
  return true;
}

template <typename T>
bool kivImageDataT<T>::InsideImage(int x, int y, int z, int t) const {
  return m_pImageData != nullptr && InsideGrid(m_ImageInfo.m_iSize, x, y, z, t);
}

template <typename T>
bool kivImageDataT<T>::InsideImage(float x, float y, float z, float t) const {
  return m_pImageData != nullptr && InsideGrid(m_ImageInfo.m_iSize, x, y, z, t);
}

template <typename T>
bool kivImageDataT<T>::InsideImageWithTolerance(float x, float y, float z, float t) const {
  if (m_pImageData == nullptr) return false;
  const int dimension = m_ImageInfo.m_iDimension;
  if (dimension < 2 || dimension > 4) return true;
  const float v[4] = {x, y, z, t};
  for (int i = 0; i < dimension; ++i) {
    // The slack grows with the spacing of the axis: with spacing 2 and size 10, values from about
    // -0.002 to 9.002 pass. The negated condition makes NaN fail.
    const float tolerance = 0.001f * m_ImageInfo.m_fSpacing[i];
    if (!(v[i] >= -tolerance && v[i] - tolerance <= m_ImageInfo.m_iSize[i] - 1)) return false;
  }
  return true;
}

// Limits all four coordinates in place, whatever the dimension: with size 5, -0.5 becomes 0 and
// 4.7 becomes 4, and an axis of size 1 always ends at 0.
template <typename T>
void kivImageDataT<T>::ClampToImage(float& x, float& y, float& z, float& t) const {
  float* v[4] = {&x, &y, &z, &t};
  for (int i = 0; i < 4; ++i) {
    const float upper = float(m_ImageInfo.m_iSize[i] - 1);
    if (*v[i] < 0.f) *v[i] = 0.f;
    if (*v[i] > upper) *v[i] = upper;
  }
}

template <typename T>
bool kivImageDataT<T>::InsideImageWorld(const float world[4]) const {
  // The mapping overwrites its argument, so it works on a copy of the caller's point. The array
  // form of InsideImage then ignores any value left on axes beyond the dimension.
  float v[4] = {world[0], world[1], world[2], world[3]};
  WorldToImage(v);
  return InsideImage(static_cast<const float*>(v));
}

template <typename T>
bool kivImageDataT<T>::InsideImageWorld(float x, float y, float z, float t) const {
  const float world[4] = {x, y, z, t};
  return InsideImageWorld(world);
}

// Computes the mean voxel position weighted by grey value, in index coordinates rather than world
// ones. Values 1 and 3 at x = 0 and x = 1 give 3 / 4 = 0.75. The result is cached, and false comes
// back when a cached centre is kept. Pixel writes do not clear the cache, so after changing voxels
// pass force.
template <typename T>
bool kivImageDataT<T>::ComputeGreyscaleCentre(bool force) {
  if (m_fGreyscaleCentre[0] != kCentreNotComputed && !force) return false;
  if (m_pImageData == nullptr) return PrintError("no voxel data for ComputeGreyscaleCentre");
  const int* n = m_ImageInfo.m_iSize;
  const int dimension = std::min(std::max(m_ImageInfo.m_iDimension, 0), 4);
  double sum = 0.0;
  double acc[4] = {0.0, 0.0, 0.0, 0.0};
  int index = 0;
  // Raw buffer on purpose: the index runs in storage order, x fastest.
  for (int t = 0; t < n[3]; ++t)
    for (int z = 0; z < n[2]; ++z)
      for (int y = 0; y < n[1]; ++y)
        for (int x = 0; x < n[0]; ++x, ++index) {
          const T v = m_pImageData[index];
          const int grid[4] = {x, y, z, t};
          sum += v;
          for (int m = 0; m < dimension; ++m) {
            // Floating-point voxels are widened to double before the multiplication, so that float
            // products are not rounded to float precision before they are added up.
            if constexpr (std::is_integral_v<T>)
              acc[m] += int(v) * grid[m];
            else
              acc[m] += double(v) * grid[m];
          }
        }
  if (sum != 0.0) {
    for (int m = 0; m < dimension; ++m) m_fGreyscaleCentre[m] = float(acc[m] / sum);
    return true;
  }
  if (GetVerbosity() > 0)
    PrintWarning("sum of image ", m_ImageInfo.m_strFileName, "grey level is zero");
  // A zero sum has no weighted mean, so the centre is set to the origin. That replaces the
  // sentinel too, and later calls without force treat it as computed.
  for (int m = 0; m < dimension; ++m) m_fGreyscaleCentre[m] = 0.f;
  return true;
}

template <typename T>
void kivImageDataT<T>::GetGreyscaleCentre(float& x, float& y, float& z, float& t) const {
  x = m_fGreyscaleCentre[0];
  y = m_fGreyscaleCentre[1];
  z = m_fGreyscaleCentre[2];
  t = m_fGreyscaleCentre[3];
}

// Takes over the orientation of reference, then shifts this grid so that one anchor voxel of each
// falls on the same world point: the middle for mode 1, the last voxel for mode 2, voxel 0 for any
// other mode. With unit spacing, identity axes and sizes 5 and 9, mode 1 pairs index 2 with index
// 4 and shifts by 2.
template <typename T>
void kivImageDataT<T>::AlignImageInfoTo(const kivImageInfo* reference, int alignMode) {
  if (reference == nullptr) return;
  m_ImageInfo.CopyOrientationAndUpdate(reference);
  float own[4] = {0.f, 0.f, 0.f, 0.f};
  float other[4] = {0.f, 0.f, 0.f, 0.f};
  const int refDimension = std::min(reference->m_iDimension, 4);
  for (int i = 0; i < refDimension; ++i) {
    if (alignMode == 1) {
      own[i] = (m_ImageInfo.m_iSize[i] - 1) / 2.f;
      other[i] = (reference->m_iSize[i] - 1) / 2.f;
    } else if (alignMode == 2) {
      own[i] = float(m_ImageInfo.m_iSize[i] - 1);
      other[i] = float(reference->m_iSize[i] - 1);
    }
  }
  // Both anchors turn from voxel into world positions here, so this has to come after the
  // orientation was copied and before the matrix is changed.
  m_ImageInfo.ImageToWorld(own);
  reference->ImageToWorld(other);
  for (int i = 0; i < 3 && i < refDimension; ++i)
    m_ImageInfo.m_fImageToWorldMatrix[4 * i + 3] += other[i] - own[i];
  // Called after the translation entries 3, 7 and 11 were edited, so that it works from the
  // shifted matrix.
  m_ImageInfo.UpdateOrientation(3);
}

template <typename T>
bool kivImageDataT<T>::CopySlopeInterceptFrom(const kivImageInfo* src) {
  return m_ImageInfo.CopySlopeInterceptFrom(src);
}

template <typename T>
bool kivImageDataT<T>::CopyOrientationTo(kivImageInfo* dst) const {
  if (dst == nullptr) return PrintError("image info destination is null in CopyOrientationTo");
  return dst->CopyOrientationFrom(&m_ImageInfo);
}

template <typename T>
void kivImageDataT<T>::SetGiplUserValue(int value) {
  m_iGiplUserValue = value;
}

template <typename T>
int kivImageDataT<T>::GetGiplUserValue() const {
  return m_iGiplUserValue;
}

template <typename T>
unsigned short kivImageDataT<T>::GetGiplFlags() const {
  return m_usGiplFlags;
}

template <typename T>
void kivImageDataT<T>::SetGiplFlags(unsigned short flags) {
  m_usGiplFlags = flags;
}

template <typename T>
void kivImageDataT<T>::SetFileName(std::string name) {
  m_ImageInfo.m_strFileName = std::move(name);
}

template <typename T>
std::string kivImageDataT<T>::GetFileName() const {
  return m_ImageInfo.m_strFileName;
}

template <typename T>
bool kivImageDataT<T>::GetImageInfo(kivImageInfo* out) const {
  if (out == nullptr) return PrintError("get image info");
  m_ImageInfo.CloneTo(&out);
  return true;
}

// Replaces the geometry alone. The buffer and the cached slice products stay, so src has to
// describe a grid of the same sizes.
template <typename T>
void kivImageDataT<T>::SetImageInfo(const kivImageInfo* src) {
  if (src == nullptr) return;
  kivImageInfo* info = &m_ImageInfo;
  src->CloneTo(&info);
}

// Stores any value, zero included, whereas SetImageSpacing skips zeros.
template <typename T>
void kivImageDataT<T>::SetTimeSpacing(float spacing) {
  m_ImageInfo.m_fSpacing[3] = spacing;
}

// Entries that are practically zero mean "leave this axis alone": {0.5, 0.5, 2, 0} sets three axes
// and keeps the time spacing. Negative values are stored, and NaN is skipped because both
// comparisons fail.
template <typename T>
bool kivImageDataT<T>::SetImageSpacing(const float spacing[4]) {
  if (spacing == nullptr) return false;
  for (int i = 0; i < 4; ++i)
    if (spacing[i] > 1e-20f || spacing[i] < -1e-20f) m_ImageInfo.m_fSpacing[i] = spacing[i];
  return true;
}

template <typename T>
void ReleaseVolumesSideBySide(const std::vector<kivImageDataT<T>*>& volumes) {
  std::vector<kivMemoryRange> pages;
  for (kivImageDataT<T>* v : volumes)
    if (v != nullptr && v->GetImageData() != nullptr)
      pages.push_back({v->GetImageData(), sizeof(T) * static_cast<std::size_t>(v->GetNumberOfPixels())});
  ReleasePagesSideBySide(pages);
  for (kivImageDataT<T>* v : volumes)
    if (v != nullptr) v->ReleaseImageData();
}

template class kivImageDataT<short>;
template class kivImageDataT<float>;
template class kivImageDataT<double>;
template class kivImageDataT<bool>;
template void ReleaseVolumesSideBySide(const std::vector<kivImageDataT<short>*>&);
template void ReleaseVolumesSideBySide(const std::vector<kivImageDataT<float>*>&);
template void ReleaseVolumesSideBySide(const std::vector<kivImageDataT<bool>*>&);
