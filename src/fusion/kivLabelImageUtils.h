#pragma once

#include <vector>

#include "image/kivImageDataT.h"

// Label image helpers shared by the atlas preparation and the fusion core: value replacement, the
// labels present in an image, label boundaries, and intensity statistics inside a region.

// Every voxel equal to label becomes inValue, every other voxel outValue; false when there are no voxels.
bool ReplaceLabelBinary(kivImageDataT<short>* image, short label, short inValue, short outValue);

// Every voxel v with range[0] <= v <= range[1] becomes newValue; false when there are no voxels.
bool ReplaceValueRange(kivImageDataT<short>* image, const short range[2], short newValue);

// Clears labels, appends every value present in the image once, ascending; returns the count.
int GetLabelList(const kivImageDataT<short>* image, std::vector<short>& labels);

// Clears labels, appends every value present in any of the n images once, ascending; returns the count.
int GetLabelUnion(int n, const kivImageDataT<short>* images, std::vector<short>& labels);

// Writes into out, at every voxel off the grid's outer layer: backgroundValue where the label is 0,
// interiorValue where all 4 (2-D) or 6 (3-D, 4-D per frame) neighbours share its label, otherwise
// boundaryValue (or the label itself when boundaryValue is 0). The outer layer keeps what out held.
// False, nothing written, when an image is missing or the grids differ.
bool MarkLabelBoundary(const kivImageDataT<short>* labels, kivImageDataT<short>* out,
                       short boundaryValue, short backgroundValue, short interiorValue);

// Mean and sample deviation of image over the voxels where mask (when given) is not 0 and
// labelImage (when given) equals label. Returns the number of those voxels (outputs untouched
// below two), or -1 when image is missing or empty or a given mask or label image lies on another grid.
int ComputeRegionStatistics(float* mean, float* deviation, const kivImageDataT<short>* image,
                            const kivImageDataT<short>* mask, const kivImageDataT<short>* labelImage,
                            short label);

// Mean and sample deviation (divided by n - 1), summed in double in blocks of 10000 values;
// false, outputs untouched, when values is null or n < 2.
bool ComputeMeanAndDeviation(const short* values, int n, float* mean, float* deviation);

// Marks with 1 the voxels of label that have a neighbour of another value, 0 at every other voxel
// off the outer layer: the result of binarising a copy to label / background and marking it with
// MarkLabelBoundary(copy, out, 1, 0, 0), without the copy. Used by the per-structure ranking masks.
bool MarkSingleLabelBoundary(const kivImageDataT<short>* labels, kivImageDataT<short>* out,
                             short label);

// Voxels per run of AtlasesAgreeOnRun: passes over every atlas label test whole runs first.
constexpr int kAgreementRun = 32;

// True when all n label buffers hold the same values at the kAgreementRun voxels from i: one test
// per run that vectorises, where most voxels of a volume are settled.
inline bool AtlasesAgreeOnRun(const short* const* atlas, int n, int i) {
  int differ = 0;
  const short* first = atlas[0] + i;
  for (int a = 1; a < n; ++a) {
    const short* other = atlas[a] + i;
    for (int k = 0; k < kAgreementRun; ++k) differ |= other[k] ^ first[k];
  }
  return differ == 0;
}

// Voxels per run of RunIsInterior: the boundary scans test whole runs first.
constexpr int kBoundaryRun = 16;

// True when each of the kBoundaryRun voxels from p shares its value with all six neighbours (rows sy
// and slices sz voxels apart, all inside the buffer): a run of no boundary voxel, passed with one
// test that vectorises, where most of a label volume lies inside one label.
inline bool RunIsInterior(const short* p, int sy, int sz) {
  int differ = 0;
  for (int k = 0; k < kBoundaryRun; ++k) {
    const short c = p[k];
    differ |= (p[k + 1] ^ c) | (p[k - 1] ^ c) | (p[k + sy] ^ c) | (p[k - sy] ^ c) | (p[k + sz] ^ c) | (p[k - sz] ^ c);
  }
  return differ == 0;
}
