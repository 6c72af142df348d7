#pragma once

#include <string>
#include <vector>

template <typename T>
class kivImageDataT;
class kivImageInfo;

// Where and for which labels a run decides: the "-mask" image brought onto the target's grid, and
// the "-labels" / "-exclude" selection applied to the atlas label images. Used by the run only.

// The label values of a "-labels" or "-exclude" word ("1,3,5"); false after an error line naming
// the option when the word is not a comma-separated list of whole numbers from -32768 to 32767.
bool ReadLabelSelection(const std::string& word, const char* option, std::vector<short>* values);

// Sets every atlas label that the selection leaves out to 0 (background): with exclude false the
// labels not listed, else the listed ones. One warning line per listed label that no atlas holds.
// Without warn the warnings are left to a call on the whole images' labels.
void ApplyLabelSelection(int nAtlas, kivImageDataT<short>* labels, const std::vector<short>& values, bool exclude,
                         const char* option, bool warn = true);

// The voxels of the target's grid where the mask file is non-zero. A mask on another grid is
// brought over by the nearest voxel in world coordinates, with one line saying so. False after an
// error line when the file cannot be read, marks no voxel, or lies outside the target's extent.
bool ReadDecisionMask(const std::string& fileName, const kivImageDataT<short>& target, kivImageDataT<bool>* mask);

// The box of the target's grid that a masked run works on: the mask's bounding box grown by the
// reach of the method (voxels), within the grid. Sizes and the first voxel in voxels (x, y, z).
struct kivFusionCrop {
  int iWhole[3] = {1, 1, 1};
  int iFirst[3] = {0, 0, 0};
  int iSize[3] = {1, 1, 1};
  bool IsWhole() const;
};

// The box of the mask's voxels grown by margin voxels on every side. Where the grown box reaches a
// face of the grid in x or y, that axis and x take the whole grid's extent: neighbourhoods are
// linear offsets that wrap into the next row or slice there, and they then wrap into the same
// voxels in the crop. False when the mask marks no voxel.
bool FindFusionCrop(const kivImageDataT<bool>& mask, int margin, kivFusionCrop* crop);

// The crop of a volume on the whole grid (world geometry kept), and back: whole gets the grid
// and header of header (a volume of the whole grid), outside in every voxel the crop leaves out.
template <typename T>
bool CropVolume(const kivImageDataT<T>& whole, const kivFusionCrop& crop, kivImageDataT<T>* part);
template <typename T>
bool PasteVolume(const kivImageDataT<T>& part, const kivFusionCrop& crop, const kivImageInfo* header, T outside,
                 kivImageDataT<T>* whole);
