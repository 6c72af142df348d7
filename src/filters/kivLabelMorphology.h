#pragma once

#include "image/kivImageDataT.h"

// In-place dilation and erosion of all labels of a label image at once; every value other than
// background is a label. Radii are in voxels. Used for the masks and bands of fusion and ranking.

// Every label grows into the background within radius of its boundary; a radius of -1 or less
// erodes by -radius instead. False (image untouched) for no image, dimension below 2 or
// -1 < radius < 1.
bool DilateLabelImage(kivImageDataT<short>* image, float radius, short background);

// Removes a layer of `radius` voxels (at least 1) from every label and paints the image border with
// background.
bool ErodeLabelImage(kivImageDataT<short>* image, float radius, short background);
