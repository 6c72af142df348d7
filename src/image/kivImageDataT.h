#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "image/kivImageInfo.h"

// Dense 1- to 4-D volume of T (x fastest, then y, z, t) with its geometry. Owns its voxel array
// (released with array delete); instantiated for short (intensities, labels), float, double
// (posteriors) and bool (masks). Copying is disabled: copies go through CloneTo / CopyFrom.
//
// The per-voxel accessors without "Clamped", "Mirror" or "Inside" in their name do no bounds
// checking: callers keep indices inside the grid (and hot loops use GetImageData directly).
template <typename T>
class kivImageDataT {
 public:
  kivImageDataT();
  virtual ~kivImageDataT();
  kivImageDataT(const kivImageDataT&) = delete;
  kivImageDataT& operator=(const kivImageDataT&) = delete;

  // Adopts buffer (allocated with new[]; owned from now on) and takes dimension, sizes, spacings
  // and orientation from info. The buffer must hold info's n_0 n_1 n_2 n_3 elements.
  virtual bool SetImage(T* buffer, const kivImageInfo* info);
  // The same for voxels that start first elements into block (allocated with new[]; owned from now
  // on, released whole): a reader that filled the block with a file's bytes, a header before the
  // voxels, need not move them.
  bool SetImageInBlock(T* block, std::size_t first, const kivImageInfo* info);
  virtual bool NewImage(const kivImageInfo* info);
  // Zero-filled volume; the buffer is reused when the voxel count is unchanged (and not 1).
  virtual bool NewImage(int dimension, const int size[4], const float spacing[4],
                        const kivImageInfo* orientation);
  virtual void SetDataType(short code);
  virtual unsigned short GetDataType() const;

  // Allocates *dst when null; copies voxels (when this volume has any), geometry and bookkeeping.
  // Returns *dst, or null when the voxel array cannot be allocated.
  virtual kivImageDataT<T>* CloneTo(kivImageDataT<T>** dst) const;
  virtual bool CopyFrom(const kivImageDataT<T>* src);
  // Ends the process with exit status 1 when there is no voxel array.
  virtual bool SetPixelByGreyscale(int x, int y, int z, int t, T value);
  virtual T GetPixelGreyscaleClamped(int x, int y) const;
  virtual T GetPixelGreyscaleClamped(int x, int y, int z) const;
  virtual T GetPixelGreyscaleClamped(int x, int y, int z, int t) const;
  // Reflects at the borders without repeating the border voxel (-1 reads 1, n reads n - 2).
  virtual T GetPixelGreyscaleMirror(int x, int y, int z, int t) const;
  virtual T GetPixelGreyscale(const int idx[]) const;
  // Nearest voxel, rounding half away from zero.
  virtual T GetPixelGreyscale(float x, float y, float z, float t) const;
  virtual T GetPixelGreyscale(int x, int y, int z, int t) const;
  virtual T GetPixelGreyscale(int x, int y, int z) const;
  virtual T GetPixelGreyscale(int x, int y) const;
  virtual T* GetImageData();
  virtual T GetPixelGreyscaleByIndex(int index) const;
  virtual void SetPixelByIndex(int index, T value);
  virtual T GetMaxGreyscale() const;
  virtual T GetMinGreyscale() const;
  virtual int GetDimension() const;
  // Sets the dimension only; sizes and buffer are left alone.
  virtual void SetDimension(int dimension);
  virtual void GetImageSize(int& x, int& y, int& z, int& t) const;
  // n_3 n_0 n_1 n_2 when there is a voxel array, 0 otherwise.
  virtual int GetNumberOfPixels() const;
  virtual void GetImageSpacing(float& x, float& y, float& z, float& t) const;
  virtual void GetWorldBoundingBox(float minWorld[4], float maxWorld[4]) const;
  virtual void GetImageExtent(float extent[4]) const;
  // Frees the voxel array and sets the sizes to 0; the dimension stays.
  virtual void ReleaseImageData();
  // Hands the voxel array over (null when there is none; the caller owns it from now on, to free
  // with array delete) and leaves the volume as ReleaseImageData does: a volume that is done with
  // can lend its pages to one of the same size.
  // keepValues false: the array is wanted for its room only (its values may be anything then).
  virtual T* DetachImageData(bool keepValues = true);
  // Takes over from's voxel array (as it lies, inside a block or not) with info's geometry, which
  // must describe as many voxels; from is left as ReleaseImageData leaves it. False, nothing
  // changed, when from holds no voxels or info is null.
  bool TakeImageData(kivImageDataT<T>* from, const kivImageInfo* info);
  virtual bool IsEmpty() const;
  virtual void GetWorldCoordinate(float v[4]) const;
  virtual void GetImageCoordinate(float v[4]) const;
  virtual void ImageToWorld(float& x, float& y, float& z, float& t) const;
  virtual void ImageToWorld(float v[4]) const;
  virtual void WorldToImage(float& x, float& y, float& z, float& t) const;
  virtual void WorldToImage(float v[4]) const;
  virtual void ComputeSizeForExtent(const float extent[], int size[]) const;
  virtual void GetSizeForExtent(const float extent[], int size[]) const;
  virtual void ComputeSizeForSpacing(const float newSpacing[], int size[]) const;
  // Grid coordinates within [0, n_i - 1] for i below the dimension; the buffer is not checked.
  virtual bool InsideImage(const float idx[]) const;
  // A voxel array exists and every one of the four indices lies in [0, n_i - 1].
  virtual bool InsideImage(int x, int y, int z, int t) const;
  virtual bool InsideImage(float x, float y, float z, float t) const;
  // As InsideImage, with a margin of 0.001 voxel spacing (mm) per dimension.
  virtual bool InsideImageWithTolerance(float x, float y, float z, float t) const;
  virtual void ClampToImage(float& x, float& y, float& z, float& t) const;
  virtual bool InsideImageWorld(const float world[4]) const;
  virtual bool InsideImageWorld(float x, float y, float z, float t) const;
  // Grey-level weighted centre in grid coordinates; computed once unless force is set.
  virtual bool ComputeGreyscaleCentre(bool force);
  virtual void GetGreyscaleCentre(float& x, float& y, float& z, float& t) const;
  // Takes reference's orientation and shifts so that the chosen point (mode 1: grid centres,
  // 2: far corners, otherwise the first voxels) lies where reference's does.
  virtual void AlignImageInfoTo(const kivImageInfo* reference, int alignMode);
  virtual bool CopySlopeInterceptFrom(const kivImageInfo* src);
  virtual bool CopyOrientationTo(kivImageInfo* dst) const;
  // Works across voxel types, so it cannot be virtual.
  template <typename U>
  bool IsSameGrid(const kivImageDataT<U>* other) const {
    return other != nullptr && m_ImageInfo.IsSameGrid(other->GetInfo());
  }
  virtual void SetGiplUserValue(int value);
  virtual int GetGiplUserValue() const;
  virtual unsigned short GetGiplFlags() const;
  virtual void SetGiplFlags(unsigned short flags);
  virtual void SetFileName(std::string name);
  virtual std::string GetFileName() const;
  // Copies the whole geometry into *out.
  virtual bool GetImageInfo(kivImageInfo* out) const;
  // Replaces every geometry field (sizes, dimension, type code, file name included); the buffer and
  // the cached slice sizes are not touched, so src must describe the same number of voxels.
  virtual void SetImageInfo(const kivImageInfo* src);
  virtual void SetTimeSpacing(float spacing);
  // Entries with |value| > 1e-20 replace the spacing (mm); the matrices are not recomputed.
  virtual bool SetImageSpacing(const float spacing[4]);

  // Read access to the geometry without copying it (for IsSameGrid, resampling targets, offsets).
  const kivImageInfo* GetInfo() const { return &m_ImageInfo; }
  const T* GetImageData() const { return m_pImageData; }

 protected:
  // Spacings and sizes 1, centre not computed, GIPL bookkeeping at its defaults.
  void ResetVolume();
  void UpdateSliceSizes();
  // Releases the voxel array (with the block it lies in, when adopted inside one).
  void FreeVoxels();
  // Dimension, sizes, spacings and orientation from info, as SetImage takes them.
  void AdoptGeometry(const kivImageInfo* info);
  // Linear index of (x, y, z, t) from the cached slice sizes.
  int LinearIndex(int x, int y, int z, int t) const {
    return x + y * m_ImageInfo.m_iSize[0] + z * m_iSizeXY + t * m_iSizeXYZ;
  }

  T* m_pImageData;  // owned (unless m_pBlock is set); null when the volume is empty
  T* m_pBlock = nullptr;  // owned when set: the array m_pImageData lies inside (SetImageInBlock)
  int m_iSizeXY;    // voxels per slice
  int m_iSizeXYZ;   // voxels per 3-D frame
  float m_fGreyscaleCentre[4];  // grid coordinates; entry 0 at 1e20 means not computed
  kivImageInfo m_ImageInfo;
  unsigned short m_usGiplFlags;  // GIPL header flag bytes, written back unchanged
  int m_iGiplUserValue;          // GIPL header word at byte 244, written back unchanged
};

// Empties every volume given (null entries are skipped), their pages first handed back to the
// system side by side (ReleasePagesSideBySide): freed one after another, hundreds of MB of volumes
// take tens of ms on one thread.
template <typename T>
void ReleaseVolumesSideBySide(const std::vector<kivImageDataT<T>*>& volumes);
