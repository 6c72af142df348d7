#pragma once

#include "image/kivImageDataT.h"

// Grows (positive) or crops (negative) image by lower[i] voxels before and upper[i] after axis i,
// keeping the world position of the kept voxels. New voxels take fillValue when useFill, else the
// nearest border value. A single-slice image first gets sliceSpacing (mm) as z spacing.
// False, image unchanged, when an axis would be left empty.
bool ExtendROI(kivImageDataT<short>* image, const int lower[4], const int upper[4], bool useFill, short fillValue,
               float sliceSpacing);
