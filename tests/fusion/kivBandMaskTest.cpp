#include "fusion/kivBandMask.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>

#include "filters/kivLabelMorphology.h"
#include "fusion/kivFusionFixtures.h"
#include "fusion/kivLabelImageUtils.h"
#include "util/kivMessage.h"

using kivfusiontest::FillBox;
using kivfusiontest::MakeGrid;

namespace {

// The box of the voxels off the outer layer with a 6-neighbour of another value, of label (every
// non-zero label with all): worked out voxel by voxel.
bool NaiveBoundaryBox(const kivImageDataT<short>& image, short label, bool all, int lo[3], int hi[3]) {
  int n[4];
  image.GetImageSize(n[0], n[1], n[2], n[3]);
  for (int d = 0; d < 3; ++d) lo[d] = INT_MAX, hi[d] = -1;
  auto at = [&](int x, int y, int z) { return image.GetImageData()[(z * n[1] + y) * n[0] + x]; };
  for (int z = 1; z < n[2] - 1; ++z)
    for (int y = 1; y < n[1] - 1; ++y)
      for (int x = 1; x < n[0] - 1; ++x) {
        const short c = at(x, y, z);
        if (all ? c == 0 : c != label) continue;
        if (at(x + 1, y, z) == c && at(x - 1, y, z) == c && at(x, y + 1, z) == c && at(x, y - 1, z) == c &&
            at(x, y, z + 1) == c && at(x, y, z - 1) == c)
          continue;
        const int p[3] = {x, y, z};
        for (int d = 0; d < 3; ++d) lo[d] = std::min(lo[d], p[d]), hi[d] = std::max(hi[d], p[d]);
      }
  return hi[0] >= 0;
}

}  // namespace

// The bits must hold exactly the voxels that marking the boundary and dilating the mark give on the
// whole grid: for balls of every size (radius 1 takes the offsets of length 1 exactly), for labels
// that reach the first or the last slice, for rows of more than one 64-bit word, and for boundary
// voxels whose six neighbours are all boundary voxels (label 9 inside label 3, every label's band).
TEST(kivBandMask, HoldsTheWholeGridBand) {
  const int nx = 80, ny = 22, nz = 24;
  kivImageDataT<short> labels;
  MakeGrid(&labels, nx, ny, nz);
  FillBox(&labels, 6, 70, 6, 15, 6, 17, 3);
  FillBox(&labels, 20, 30, 7, 8, 0, 9, 5);      // from the first slice, two voxels thick in y
  FillBox(&labels, 40, 52, 9, 13, 15, 23, 7);   // to the last slice
  FillBox(&labels, 10, 11, 10, 10, 10, 10, 9);  // two voxels, all boundary
  struct Case {
    const char* name;
    short label;
    bool all;
  };
  const Case kCases[] = {{"large block", 3, false}, {"from the first slice", 5, false}, {"to the last slice", 7, false},
                         {"two voxels", 9, false},  {"background", 0, false},          {"every label", 0, true}};
  for (float radius : {0.0f, 0.5f, 1.0f, 1.5f, 2.5f, 3.2f}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << c.name << ", radius " << radius);
      int lo[3], hi[3];
      ASSERT_TRUE(NaiveBoundaryBox(labels, c.label, c.all, lo, hi));
      kivImageDataT<short> whole;
      whole.NewImage(labels.GetInfo());
      if (c.all)
        MarkLabelBoundary(&labels, &whole, 1, 0, 0);
      else
        MarkSingleLabelBoundary(&labels, &whole, c.label);
      DilateLabelImage(&whole, radius, 0);
      kivBandMask band;
      ASSERT_TRUE(band.Build(&labels, lo, hi, radius, c.label, c.all));
      const int* first = band.First();
      const int* size = band.Size();
      long long mismatches = 0, inside = 0;
      for (int z = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
          for (int x = 0; x < nx; ++x) {
            const int bx = x - first[0], by = y - first[1], bz = z - first[2];
            bool bit = false;
            if (bx >= 0 && bx < size[0] && by >= 0 && by < size[1] && bz >= 0 && bz < size[2]) {
              const std::uint64_t word = band.Bits()[(static_cast<size_t>(bz) * size[1] + by) * band.RowWords() + bx / 64];
              bit = (word >> (bx % 64)) & 1;
            }
            const bool expected = whole.GetImageData()[(z * ny + y) * nx + x] != 0;
            mismatches += bit != expected;
            inside += expected;
          }
      EXPECT_EQ(mismatches, 0);
      EXPECT_EQ(band.CountVoxels(), inside);
      EXPECT_GT(inside, 0);
    }
  }
}

TEST(kivBandMask, RefusesWhatItCannotBox) {
  kivImageDataT<short> labels, flat;
  MakeGrid(&labels, 20, 20, 20);
  FillBox(&labels, 6, 12, 6, 12, 6, 12, 2);
  const int lo[3] = {6, 6, 6}, hi[3] = {12, 12, 12};
  const int nearX[3] = {2, 6, 6}, nearY[3] = {6, 6, 6}, nearYHigh[3] = {12, 17, 12};
  kivBandMask band;
  EXPECT_TRUE(band.Build(&labels, lo, hi, 2.0f, 2, false));
  struct Case {
    const char* name;
    const int* lo;
    const int* hi;
    float radius;
  };
  const Case kCases[] = {{"reach meets the low x edge", nearX, hi, 1.0f},
                         {"reach meets the high y edge", nearY, nearYHigh, 1.0f},
                         {"negative radius", lo, hi, -1.0f},
                         {"not a number", lo, hi, std::nanf("")},
                         {"empty box", hi, lo, 1.0f}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(band.Build(&labels, c.lo, c.hi, c.radius, 2, false));
    EXPECT_TRUE(band.IsEmpty());
    EXPECT_EQ(kivBandMask::BoxVoxels(&labels, c.lo, c.hi, c.radius), 0);
  }
  // One slice is no volume.
  MakeGrid(&flat, 20, 20, 1);
  flat.SetDimension(2);
  const int flatLo[3] = {6, 6, 0}, flatHi[3] = {12, 12, 0};
  EXPECT_FALSE(band.Build(&flat, flatLo, flatHi, 1.0f, 2, false));
  EXPECT_EQ(kivBandMask::BoxVoxels(&labels, lo, hi, 2.0f), 13LL * 13 * 13);
}
