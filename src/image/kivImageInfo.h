#pragma once

#include <istream>
#include <string>

// Geometry of one volume: dimension, sizes, spacings in mm, orientation in three equivalent forms
// (rotation plus centre, NIfTI-style quaternion, grid-to-world matrix and its inverse), voxel type
// code, slope and intercept. Filled by the io readers and held by value in every kivImageDataT;
// modelling, metrics and the tool map points through it. Owns no voxel data; copyable by value.
//
// Matrices are row-major (element (r, c) of a 4x4 matrix is entry 4r + c). Grid coordinates are
// (x, y, z, t) in voxels, x fastest in memory.
class kivImageInfo {
 public:
  // GIPL image-type numbers, used in memory for every file format.
  static constexpr unsigned short kTypeBinary = 1;
  static constexpr unsigned short kTypeChar = 7;
  static constexpr unsigned short kTypeUChar = 8;
  static constexpr unsigned short kTypeShort = 15;
  static constexpr unsigned short kTypeUShort = 16;
  static constexpr unsigned short kTypeUInt = 31;
  static constexpr unsigned short kTypeInt = 32;
  static constexpr unsigned short kTypeFloat = 64;
  static constexpr unsigned short kTypeDouble = 65;
  // The signed and unsigned 8-, 16- and 32-bit integer codes: values stored under them are rounded.
  static constexpr bool IsIntegerTypeCode(unsigned short code) {
    return code == kTypeChar || code == kTypeUChar || code == kTypeShort || code == kTypeUShort || code == kTypeUInt ||
           code == kTypeInt;
  }

  // A NIfTI header's geometry fields exactly as read, with the grid they describe (sizes, spacings
  // in mm, quaternion of the volume after reading). The NIfTI writer puts the fields back unchanged
  // while a volume still lies on that grid, so outputs carry the input's header bit for bit.
  struct FileGeometry {
    bool bValid = false;
    short dim[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    float pixdim[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    short qformCode = 0;
    short sformCode = 0;
    float quatern[6] = {0, 0, 0, 0, 0, 0};  // b, c, d, then the offsets x, y, z (mm)
    float srow[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    char xyztUnits = 0;
    bool bNifti2 = false;  // read from a NIfTI-2 header: outputs are NIfTI-2 too
    int iSize[4] = {0, 0, 0, 0};
    float fSpacing[4] = {0, 0, 0, 0};
    float fQuaternion[7] = {0, 0, 0, 0, 0, 0, 0};
    // The world of a file read through ITK's image IO, in its own (LPS) terms and precision, for
    // the writers of those formats to put back unchanged. Valid when bWorld; the NIfTI fields above
    // are valid only when bValid.
    bool bWorld = false;
    double worldOrigin[3] = {0, 0, 0};      // mm
    double worldSpacing[3] = {0, 0, 0};     // mm
    double worldDirection[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};  // row-major, column j: axis j
  };

  kivImageInfo();
  virtual ~kivImageInfo();

  // Allocates *dst when it is null, then copies every field; returns *dst (null when dst is null).
  virtual kivImageInfo* CloneTo(kivImageInfo** dst) const;
  // Identity quaternion with zero offsets, matrices recomputed; the stored method becomes 0.
  virtual void ResetOrientation();
  // Copies origin, rotation, quaternion, both matrices and the file geometry (not spacing, size,
  // type or names).
  virtual bool CopyOrientationFrom(const kivImageInfo* src);
  virtual bool CopySlopeInterceptFrom(const kivImageInfo* src);
  // CopyOrientationFrom, then UpdateOrientation(-2) whatever the copy returned.
  virtual bool CopyOrientationAndUpdate(const kivImageInfo* src);
  // Makes the other orientation forms agree with the one named by method:
  // -2 quaternion, 1 spacing only (axis-aligned), 2 rotation plus centre, 3 grid-to-world matrix.
  virtual void UpdateOrientation(int method);
  // Re-grids to newSpacing (mm, four entries) keeping the physical extent and the first voxel's position.
  virtual bool SetSpacingAndResize(const float newSpacing[4]);
  // Grows (positive) or shrinks (negative) the grid by lower/upper voxels on each side.
  virtual bool ExtendROI(const int lower[4], const int upper[4]);
  // Same dimension and, below it, exactly the same spacings and sizes.
  virtual bool IsSameGrid(const kivImageInfo* other) const;
  // All seven quaternion parameters exactly equal.
  virtual bool IsSameOrientation(const kivImageInfo* other) const;
  // Same sizes and, within tol_mm at the grid's far corner, the same world position of every grid
  // point: spacing, origin and direction compared through the grid-to-world matrices.
  bool IsSameWorldGrid(const kivImageInfo* other, float tolMm) const;
  // The file geometry (either kind) was read for exactly this grid (sizes, spacings below the third
  // axis, quaternion).
  bool HasFileGeometryOfGrid() const;
  // The one geometry rule of the readers: the world is this grid-to-world matrix (RAS, mm), and
  // spacing and direction both come from it (the spacing from its columns).
  void SetGridToWorldMatrix(const float matrix[16]);
  // World positions of the first and last grid points, sorted per component.
  virtual void GetWorldBoundingBox(float minWorld[4], float maxWorld[4]) const;
  // extent[i] = (n_i - 1) s_i in mm for i below the dimension; other entries untouched.
  virtual void GetImageExtent(float extent[4]) const;
  // Voxel area (dimension 2) or volume (3 and more) in mm^2 or mm^3.
  virtual float GetPixelVolume() const;
  // n_0 n_1 n_2 n_3, whatever the dimension.
  virtual int GetNumberOfPixels() const;
  // size[i] = ceil(extent[i] / s_i + 1) for i below the dimension.
  virtual void ComputeSizeForExtent(const float extent[], int size[]) const;
  // size[i] = ceil((n_i - 1) s_i / newSpacing[i] + 1) for i below the dimension.
  virtual void ComputeSizeForSpacing(const float newSpacing[], int size[]) const;
  virtual std::string GetInfoString() const;
  // A comment line and one line of the seven quaternion parameters; ReadQuaternion reads it back.
  virtual std::string GetQuaternionString() const;
  // Reads qfac, qb, qc, qd, qx, qy, qz from the first non-comment line (missing values are 0).
  virtual bool ReadQuaternion(std::istream& in);
  // diag(s_0, s_1, s_2, 1) limited to the dimension.
  virtual void GetSpacingMatrix(float m[16]) const;
  // Grid-to-world matrix with the spacing divided out.
  virtual void GetDirectionMatrix(float m[16]) const;

  // In place: grid coordinate (voxels) to world (mm) and back. t is scaled by the time step and
  // shifted by the time origin only for 4-D volumes with a non-zero time step.
  void ImageToWorld(float v[4]) const;
  void WorldToImage(float v[4]) const;
  // Linear-index offsets of the (2rx+1)(2ry+1)(2rz+1) box with the given steps, z outermost and x
  // innermost; returns their count, -1 when offsets is null. Offsets wrap across rows and slices on
  // purpose: only the volume's index range is checked by the users.
  int GetNeighbourOffsets(int rx, int ry, int rz, int stepX, int stepY, int stepZ, int offsets[]) const;

  std::string m_strFileName;
  int m_iDimension;
  // "nii", "nii2", "gipl", "hdr", "mha", "nrrd" or "dicom": format the geometry was read from
  std::string m_strFileType;
  unsigned short m_usDataType;
  int m_iByteOfType;
  int m_iOrientationMethod;  // method of the last UpdateOrientation call
  float m_fSpacing[4];       // mm; index 3 is the time step (default 1/60)
  int m_iSize[4];            // voxels; dimensions beyond m_iDimension hold 1
  float m_fOrigin[4];        // 0..2: world position (mm) of the grid centre; 3: time origin
  float m_fOrientationRotationMatrix[9];  // column j: world direction of grid axis j
  float m_fQuaternion[7];                 // qfac, qb, qc, qd, qx, qy, qz
  float m_fImageToWorldMatrix[16];
  float m_fWorldToImageMatrix[16];
  float m_fSlope;  // physical value = stored value * slope + intercept
  float m_fIntercept;
  // How the 16-bit voxels hold the file's intensities: voxel = round((intensity - offset) * scale);
  // 1 and 0 when they hold them exactly. Set by the readers' conversion, never written to a file:
  // options given in intensities (-window) are brought into voxel values through it.
  double m_dIntensityScale = 1.0;
  double m_dIntensityOffset = 0.0;
  FileGeometry m_FileGeometry;  // invalid unless read from a NIfTI header

 private:
  void OrientationFromQuaternion();
  void OrientationFromRotationAndOrigin();
  void OrientationFromMatrix();
  // Rotation and centre position from m_fImageToWorldMatrix and the spacing.
  void RotationAndOriginFromMatrix();
  void QuaternionFromMatrix();
  void InvertImageToWorld();
};
