#pragma once

#include <string>
#include <vector>

template <typename T>
class kivImageDataT;

// Where and for which labels a run decides: the "-mask" image brought onto the target's grid, and
// the "-labels" / "-exclude" selection applied to the atlas label images. Used by the run only.

// The label values of a "-labels" or "-exclude" word ("1,3,5"); false after an error line naming
// the option when the word is not a comma-separated list of whole numbers from -32768 to 32767.
bool ReadLabelSelection(const std::string& word, const char* option, std::vector<short>* values);

// Sets every atlas label that the selection leaves out to 0 (background): with exclude false the
// labels not listed, else the listed ones. One warning line per listed label that no atlas holds.
void ApplyLabelSelection(int nAtlas, kivImageDataT<short>* labels, const std::vector<short>& values, bool exclude,
                         const char* option);

// The voxels of the target's grid where the mask file is non-zero. A mask on another grid is
// brought over by the nearest voxel in world coordinates, with one line saying so. False after an
// error line when the file cannot be read, marks no voxel, or lies outside the target's extent.
bool ReadDecisionMask(const std::string& fileName, const kivImageDataT<short>& target, kivImageDataT<bool>* mask);
