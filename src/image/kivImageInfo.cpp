#include "image/kivImageInfo.h"

#include <nifti1_io.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "util/kivMathUtils.h"
#include "util/kivMessage.h"
#include "util/kivStringUtils.h"

namespace {

constexpr const char* kNullSource = "image info source is null in ";

mat44 ToMat44(const float* m) {
  mat44 out;
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) out.m[r][c] = m[4 * r + c];
  return out;
}

void FromMat44(const mat44& in, float* m) {
  for (int r = 0; r < 4; ++r)
    for (int c = 0; c < 4; ++c) m[4 * r + c] = in.m[r][c];
}

// printf-style formatting into a std::string; every caller's text is short.
template <typename... Args>
std::string Format(const char* format, Args... args) {
  // snprintf cuts longer output at 511 characters, so text of unbounded length must be appended by
  // the caller instead.
  char buffer[512];
  std::snprintf(buffer, sizeof(buffer), format, args...);
  return buffer;
}

std::string FormatMatrixRows(const float* m) {
  std::string text;
  for (int r = 0; r < 3; ++r)
    text += Format("(%f\t%f\t%f\t%f)\n", double(m[4 * r]), double(m[4 * r + 1]),
                   double(m[4 * r + 2]), double(m[4 * r + 3]));
  return text;
}

}  // namespace

// With every size 1 the grid centre (n - 1) / 2 is voxel 0, so a zero origin agrees with the
// identity matrices. Dimension 0 makes the loops bounded by the dimension do nothing until it is
// set.
kivImageInfo::kivImageInfo()
    : m_iDimension(0),
      m_usDataType(0),
      m_iByteOfType(0),
      m_iOrientationMethod(0),
      m_fSpacing{1.f, 1.f, 1.f, 1.f / 60.f},
      m_iSize{1, 1, 1, 1},
      m_fOrigin{0.f, 0.f, 0.f, 0.f},
      m_fQuaternion{1.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f},
      m_fSlope(1.f),
      m_fIntercept(0.f) {
  SetIdentityMatrix(m_fOrientationRotationMatrix, 3);
  SetIdentityMatrix(m_fImageToWorldMatrix, 4);
  SetIdentityMatrix(m_fWorldToImageMatrix, 4);
}

kivImageInfo::~kivImageInfo() = default;

kivImageInfo* kivImageInfo::CloneTo(kivImageInfo** dst) const {
  if (dst == nullptr) {
    PrintError("image info destination is null in CloneTo");
    return nullptr;
  }
  // An object allocated here belongs to the caller.
  if (*dst == nullptr) *dst = new kivImageInfo();
  if (*dst != this) **dst = *this;
  return *dst;
}

void kivImageInfo::ResetOrientation() {
  m_fQuaternion[0] = 1.f;
  for (int i = 1; i < 7; ++i) m_fQuaternion[i] = 0.f;
  // Zero offsets put the first voxel, not the centre, at world 0. The origin is recomputed to
  // match: 11 voxels of 2 mm give 10 mm on that axis.
  UpdateOrientation(-2);
  // Must follow UpdateOrientation, which has just stored -2. The 0 lets a later
  // CopyOrientationFrom take over its source's method.
  m_iOrientationMethod = 0;
}

bool kivImageInfo::CopyOrientationFrom(const kivImageInfo* src) {
  if (src == nullptr) return PrintError(kNullSource);
  if (src == this) return true;
  // Method and dimension are taken from src only while this object has none of its own; a
  // dimension from 1 to 4 is kept.
  if (m_iOrientationMethod == 0) m_iOrientationMethod = src->m_iOrientationMethod;
  if (m_iDimension < 1 || m_iDimension > 4) m_iDimension = src->m_iDimension;
  for (int i = 0; i < 4; ++i) m_fOrigin[i] = src->m_fOrigin[i];
  CopyMatrix(m_fOrientationRotationMatrix, src->m_fOrientationRotationMatrix, 3);
  for (int i = 0; i < 7; ++i) m_fQuaternion[i] = src->m_fQuaternion[i];
  // These matrices have src's spacing built in. When this grid has another spacing or size,
  // UpdateOrientation must follow, as in CopyOrientationAndUpdate.
  CopyMatrix(m_fImageToWorldMatrix, src->m_fImageToWorldMatrix, 4);
  CopyMatrix(m_fWorldToImageMatrix, src->m_fWorldToImageMatrix, 4);
  m_FileGeometry = src->m_FileGeometry;
  return true;
}

bool kivImageInfo::CopySlopeInterceptFrom(const kivImageInfo* src) {
  if (src == nullptr) return PrintError(kNullSource);
  m_fSlope = src->m_fSlope;
  m_fIntercept = src->m_fIntercept;
  return true;
}

bool kivImageInfo::CopyOrientationAndUpdate(const kivImageInfo* src) {
  const bool copied = CopyOrientationFrom(src);
  // Rebuilds the matrices from the copied quaternion with this object's own spacing and sizes: the
  // first voxel stays where src has it, while the centre moves with the grid.
  UpdateOrientation(-2);
  return copied;
}

void kivImageInfo::UpdateOrientation(int method) {
  switch (method) {
    case -2:
      OrientationFromQuaternion();
      break;
    case 1:
      SetIdentityMatrix(m_fImageToWorldMatrix, 4);
      // Entry 5i is the diagonal of a row-major 4x4 matrix. The translation stays 0, so the
      // previous origin and rotation are discarded.
      for (int i = 0; i < 3; ++i) m_fImageToWorldMatrix[5 * i] = m_fSpacing[i];
      OrientationFromMatrix();
      break;
    case 2:
      OrientationFromRotationAndOrigin();
      break;
    case 3:
      OrientationFromMatrix();
      break;
    default:
      PrintError("undefined orientation method");
      break;
  }
  m_iOrientationMethod = method;
}

// Leaves the quaternion itself untouched, which matters because IsSameOrientation and
// HasFileGeometryOfGrid compare it exactly. A negative q[0] makes the library flip the third grid
// axis. The matrix has to be filled before the two calls that read it.
void kivImageInfo::OrientationFromQuaternion() {
  const float* q = m_fQuaternion;
  const mat44 m = nifti_quatern_to_mat44(q[1], q[2], q[3], q[4], q[5], q[6], m_fSpacing[0],
                                         m_fSpacing[1], m_fSpacing[2], q[0]);
  FromMat44(m, m_fImageToWorldMatrix);
  InvertImageToWorld();
  RotationAndOriginFromMatrix();
}

// The origin is the world position of the grid centre, so the translation is the origin minus the
// rotated and scaled centre index. With 5 voxels of 2 mm, no rotation and origin 10, the shift is
// 2 * 2 = 4 and the first voxel lands at 6.
void kivImageInfo::OrientationFromRotationAndOrigin() {
  const float* rot = m_fOrientationRotationMatrix;
  const float centre[3] = {(m_iSize[0] - 1) / 2.f, (m_iSize[1] - 1) / 2.f, (m_iSize[2] - 1) / 2.f};
  SetIdentityMatrix(m_fImageToWorldMatrix, 4);
  for (int r = 0; r < 3; ++r) {
    float shift = 0.f;
    for (int j = 0; j < 3; ++j) {
      const float a = rot[3 * r + j] * m_fSpacing[j];
      m_fImageToWorldMatrix[4 * r + j] = a;
      shift += a * centre[j];
    }
    m_fImageToWorldMatrix[4 * r + 3] = m_fOrigin[r] - shift;
  }
  InvertImageToWorld();
  QuaternionFromMatrix();
}

void kivImageInfo::OrientationFromMatrix() {
  RotationAndOriginFromMatrix();
  QuaternionFromMatrix();
  InvertImageToWorld();
}

// Reverses OrientationFromRotationAndOrigin: each column is divided by its spacing, which must not
// be 0, and the centre index is mapped to world. A translation of 6 with 5 voxels of 2 mm gives
// origin 6 + 2 * 2 = 10.
void kivImageInfo::RotationAndOriginFromMatrix() {
  const float* a = m_fImageToWorldMatrix;
  const float centre[3] = {(m_iSize[0] - 1) / 2.f, (m_iSize[1] - 1) / 2.f, (m_iSize[2] - 1) / 2.f};
  for (int r = 0; r < 3; ++r) {
    float position = a[4 * r + 3];
    for (int j = 0; j < 3; ++j) {
      m_fOrientationRotationMatrix[3 * r + j] = a[4 * r + j] / m_fSpacing[j];
      position += a[4 * r + j] * centre[j];
    }
    m_fOrigin[r] = position;
  }
}

void kivImageInfo::QuaternionFromMatrix() {
  float* q = m_fQuaternion;
  float dx = 0.f, dy = 0.f, dz = 0.f;  // voxel sizes implied by the matrix; the spacing rules
  // The quaternion can only hold a rotation plus a flip in q[0]. Shear in the matrix is lost here,
  // so a later UpdateOrientation(-2) would rebuild the matrix without it.
  nifti_mat44_to_quatern(ToMat44(m_fImageToWorldMatrix), &q[1], &q[2], &q[3], &q[4], &q[5], &q[6],
                         &dx, &dy, &dz, &q[0]);
}

void kivImageInfo::InvertImageToWorld() {
  FromMat44(nifti_mat44_inverse(ToMat44(m_fImageToWorldMatrix)), m_fWorldToImageMatrix);
}

bool kivImageInfo::SetSpacingAndResize(const float newSpacing[4]) {
  if (newSpacing == nullptr) return false;
  // ComputeSizeForSpacing writes only the entries below the dimension; the others keep this 1.
  int newSize[4] = {1, 1, 1, 1};
  // Has to run before the loop, because it needs the old sizes and spacing. Ten voxels of 2 mm at
  // a new 3 mm give 9 * 2 / 3 + 1 = 7.
  ComputeSizeForSpacing(newSpacing, newSize);
  for (int i = 0; i < 4; ++i) {
    m_iSize[i] = newSize[i];
    m_fSpacing[i] = newSpacing[i];
  }
  UpdateOrientation(-2);
  return true;
}

bool kivImageInfo::ExtendROI(const int lower[4], const int upper[4]) {
  if (lower == nullptr || upper == nullptr) return false;
  int newSize[4];
  for (int i = 0; i < 4; ++i) {
    // All four sizes are checked before any field changes, so a refused request leaves the
    // geometry as it was.
    newSize[i] = upper[i] + m_iSize[i] + lower[i];
    if (newSize[i] < 1) {
      PrintWarning("size of dimension ", i,
                   " will be less than 1 if extend ROI, hence not action be applied");
      return false;
    }
  }
  // The new voxel 0 is the old index -lower, and its world position becomes the new translation.
  // With lower 2, 3 mm voxels and an unrotated grid starting at 0, the new grid starts at -6.
  float corner[4] = {float(-lower[0]), float(-lower[1]), float(-lower[2]), float(-lower[3])};
  ImageToWorld(corner);
  for (int r = 0; r < 3; ++r) m_fImageToWorldMatrix[4 * r + 3] = corner[r];
  // The new size goes in first so that the recomputed origin is the centre of the new grid.
  for (int i = 0; i < 4; ++i) m_iSize[i] = newSize[i];
  UpdateOrientation(3);
  // The dimension follows the new sizes and never drops below 2: a 4-D volume cut to one frame
  // becomes 3-D.
  m_iDimension = newSize[3] != 1 ? 4 : (newSize[2] != 1 ? 3 : 2);
  return true;
}

bool kivImageInfo::IsSameGrid(const kivImageInfo* other) const {
  if (other == nullptr || other->m_iDimension != m_iDimension) return false;
  for (int i = 0; i < m_iDimension && i < 4; ++i)
    if (other->m_fSpacing[i] != m_fSpacing[i] || other->m_iSize[i] != m_iSize[i]) return false;
  return true;
}

bool kivImageInfo::IsSameWorldGrid(const kivImageInfo* other, float tolMm) const {
  if (other == nullptr) return false;
  for (int i = 0; i < 4; ++i)
    if (other->m_iSize[i] != m_iSize[i]) return false;
  // Corners of the grid: an affine map that agrees there within tolMm agrees everywhere inside.
  for (int corner = 0; corner < 8; ++corner) {
    // Bits 0, 1 and 2 of corner choose the far end in x, y and z; corner 5 is (n_0 - 1, 0, n_2 -
    // 1). Time is compared by size only.
    float a[4] = {corner & 1 ? float(m_iSize[0] - 1) : 0.f, corner & 2 ? float(m_iSize[1] - 1) : 0.f,
                  corner & 4 ? float(m_iSize[2] - 1) : 0.f, 0.f};
    float b[4] = {a[0], a[1], a[2], 0.f};
    ImageToWorld(a);
    other->ImageToWorld(b);
    for (int r = 0; r < 3; ++r)
      if (!(std::fabs(a[r] - b[r]) <= tolMm)) return false;
  }
  return true;
}

bool kivImageInfo::HasFileGeometryOfGrid() const {
  const FileGeometry& g = m_FileGeometry;
  if (!g.bValid && !g.bWorld) return false;
  for (int i = 0; i < 4; ++i)
    if (g.iSize[i] != m_iSize[i]) return false;
  for (int i = 0; i < 3 && i < m_iDimension; ++i)
    if (g.fSpacing[i] != m_fSpacing[i]) return false;
  for (int i = 0; i < 7; ++i)
    if (g.fQuaternion[i] != m_fQuaternion[i]) return false;
  return true;
}

void kivImageInfo::SetGridToWorldMatrix(const float matrix[16]) {
  for (int i = 0; i < 16; ++i) m_fImageToWorldMatrix[i] = matrix[i];
  const float* a = m_fImageToWorldMatrix;
  for (int c = 0; c < 3; ++c) m_fSpacing[c] = std::sqrt(a[c] * a[c] + a[4 + c] * a[4 + c] + a[8 + c] * a[8 + c]);
  UpdateOrientation(3);
}

bool kivImageInfo::IsSameOrientation(const kivImageInfo* other) const {
  if (other == nullptr) return false;
  for (int i = 0; i < 7; ++i)
    if (other->m_fQuaternion[i] != m_fQuaternion[i]) return false;
  return true;
}

void kivImageInfo::GetWorldBoundingBox(float minWorld[4], float maxWorld[4]) const {
  for (int i = 0; i < 4; ++i) {
    minWorld[i] = 0.f;
    maxWorld[i] = float(m_iSize[i] - 1);
  }
  ImageToWorld(minWorld);
  ImageToWorld(maxWorld);
  for (int i = 0; i < 4; ++i)
    if (minWorld[i] > maxWorld[i]) {
      const float swap = minWorld[i];
      minWorld[i] = maxWorld[i];
      maxWorld[i] = swap;
    }
}

void kivImageInfo::GetImageExtent(float extent[4]) const {
  // Measured between voxel centres, so a single voxel has extent 0.
  for (int i = 0; i < m_iDimension && i < 4; ++i) extent[i] = (m_iSize[i] - 1) * m_fSpacing[i];
}

float kivImageInfo::GetPixelVolume() const {
  float volume = m_fSpacing[0] * m_fSpacing[1];
  if (m_iDimension >= 3) volume *= m_fSpacing[2];
  return volume;
}

int kivImageInfo::GetNumberOfPixels() const {
  // The product is a plain int, so the sizes must multiply to less than 2^31.
  return m_iSize[0] * m_iSize[1] * m_iSize[2] * m_iSize[3];
}

void kivImageInfo::ComputeSizeForExtent(const float extent[], int size[]) const {
  // n voxels span n - 1 steps, hence the + 1: 18 mm at 2 mm spacing needs 10 voxels.
  for (int i = 0; i < m_iDimension && i < 4; ++i)
    size[i] = int(std::ceil(extent[i] / m_fSpacing[i] + 1.f));
}

void kivImageInfo::ComputeSizeForSpacing(const float newSpacing[], int size[]) const {
  // Rounds up so that the new grid reaches at least as far as the old one: 10 voxels of 2 mm at 4
  // mm give 18 / 4 + 1 = 5.5, so 6.
  for (int i = 0; i < m_iDimension && i < 4; ++i)
    size[i] = int(std::ceil((m_iSize[i] - 1) * m_fSpacing[i] / newSpacing[i] + 1.f));
}

std::string kivImageInfo::GetInfoString() const {
  const float* s = m_fSpacing;
  const float* o = m_fOrigin;
  const float* r = m_fOrientationRotationMatrix;
  const float* q = m_fQuaternion;
  const bool leftHanded = Determinant3x3(m_fImageToWorldMatrix, 4) < 0.f;
  // The file name is appended directly, so a long path is not cut by Format's buffer.
  std::string text = "filename:" + m_strFileName;
  text += Format("\nproblem of dimension: %d\n", m_iDimension);
  text += Format("data type:%d ; byte of type: %d ; slope/intercept: %f/%f\n", int(m_usDataType),
                 m_iByteOfType, double(m_fSlope), double(m_fIntercept));
  text += Format("orientation method: %d; %s \n", m_iOrientationMethod,
                 leftHanded ? "Left hand coordinate" : "Right hand coordinate");
  text += Format("spacing: (%.3f,%.3f,%.3f,%.3f); size: (%d,%d,%d,%d); origin: (%.3f,%.3f,%.3f,%.3f)\n",
                 double(s[0]), double(s[1]), double(s[2]), double(s[3]), m_iSize[0], m_iSize[1],
                 m_iSize[2], m_iSize[3], double(o[0]), double(o[1]), double(o[2]), double(o[3]));
  text += Format("orientation rotation matrix:\n(%f\t%f\t%f)\n(%f\t%f\t%f)\n(%f\t%f\t%f)\n",
                 double(r[0]), double(r[1]), double(r[2]), double(r[3]), double(r[4]),
                 double(r[5]), double(r[6]), double(r[7]), double(r[8]));
  text += Format("quatern parameters (qf, qb, qc, qd, qoffset[3]): %f; %f,%f,%f; %f,%f,%f. \n",
                 double(q[0]), double(q[1]), double(q[2]), double(q[3]), double(q[4]),
                 double(q[5]), double(q[6]));
  text += "image grid to world coordinate matrix:\n" + FormatMatrixRows(m_fImageToWorldMatrix);
  text += "world coordinate to image grid matrix:\n" + FormatMatrixRows(m_fWorldToImageMatrix);
  return text;
}

std::string kivImageInfo::GetQuaternionString() const {
  const float* q = m_fQuaternion;
  // %f keeps six decimals, so values read back may fail the exact test in IsSameOrientation.
  return Format("#quaternion qf,qb,qc,qd,qx,qy,qz#\n%f\t %f\t%f\t%f\t %f\t%f\t%f\n", double(q[0]),
                double(q[1]), double(q[2]), double(q[3]), double(q[4]), double(q[5]),
                double(q[6]));
}

bool kivImageInfo::ReadQuaternion(std::istream& in) {
  if (!in.good()) return false;
  std::string text;
  ReadContentLine(in, text);  // none found: every value reads as 0
  float values[7] = {0.f, 0.f, 0.f, 0.f, 0.f, 0.f, 0.f};
  std::istringstream numbers(text);
  // Stops at the first missing or unreadable number and leaves the rest 0: "1 0 0.5" sets qfac, qb
  // and qc only. Spacing and sizes should already be set, since the update below uses them.
  for (float& v : values)
    if (!(numbers >> v)) {
      v = 0.f;
      break;
    }
  for (int i = 0; i < 7; ++i) m_fQuaternion[i] = values[i];
  UpdateOrientation(-2);
  return true;
}

void kivImageInfo::GetSpacingMatrix(float m[16]) const {
  for (int i = 0; i < 16; ++i) m[i] = 0.f;
  // Axes beyond the dimension keep 0 on the diagonal, so a 2-D volume gives diag(s_0, s_1, 0, 1).
  for (int i = 0; i < m_iDimension && i < 3; ++i) m[5 * i] = m_fSpacing[i];
  m[15] = 1.f;
}

void kivImageInfo::GetDirectionMatrix(float m[16]) const {
  float inverseSpacing[16] = {0.f};
  const int axes = m_iDimension >= 4 ? 3 : m_iDimension;
  for (int i = 0; i < axes; ++i) inverseSpacing[5 * i] = 1.f / m_fSpacing[i];
  // Keeps the translation column unscaled in the product; only the axis columns are divided by the
  // spacing.
  inverseSpacing[15] = 1.f;
  MultiplyMatrix(m, m_fImageToWorldMatrix, inverseSpacing, 4);
}

void kivImageInfo::ImageToWorld(float v[4]) const {
  const float* a = m_fImageToWorldMatrix;
  // Every row needs the original v, so the results are collected before v is overwritten.
  float world[3];
  for (int r = 0; r < 3; ++r)
    world[r] = a[4 * r] * v[0] + a[4 * r + 1] * v[1] + a[4 * r + 2] * v[2] + a[4 * r + 3];
  for (int r = 0; r < 3; ++r) v[r] = world[r];
  if (m_iDimension >= 4 && m_fSpacing[3] != 0.f) v[3] = m_fSpacing[3] * v[3] + m_fOrigin[3];
}

void kivImageInfo::WorldToImage(float v[4]) const {
  const float* a = m_fWorldToImageMatrix;
  float grid[3];
  for (int r = 0; r < 3; ++r)
    grid[r] = a[4 * r] * v[0] + a[4 * r + 1] * v[1] + a[4 * r + 2] * v[2] + a[4 * r + 3];
  for (int r = 0; r < 3; ++r) v[r] = grid[r];
  // Same condition as in ImageToWorld, so both directions treat time alike and a zero time step is
  // never divided by.
  if (m_iDimension >= 4 && m_fSpacing[3] != 0.f) v[3] = (v[3] - m_fOrigin[3]) / m_fSpacing[3];
}

int kivImageInfo::GetNeighbourOffsets(int rx, int ry, int rz, int stepX, int stepY, int stepZ,
                                      int offsets[]) const {
  if (offsets == nullptr) return -1;
  int count = 0;
  for (int z = -rz; z <= rz; ++z)
    for (int y = -ry; y <= ry; ++y)
      for (int x = -rx; x <= rx; ++x)
        offsets[count++] = x * stepX + (y * stepY + z * stepZ * m_iSize[1]) * m_iSize[0];
  return count;
}
