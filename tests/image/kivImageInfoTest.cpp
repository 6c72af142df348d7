/*
 * Checks kivImageInfo, which holds a grid's geometry in several forms at once: a quaternion with
 * offsets, a rotation with the grid centre, and matrices from grid to world and back. Tests write
 * one form into the public fields and then call UpdateOrientation with the method that names it as
 * the source; until then the other forms are stale. RotatedGrid supplies hand-derived values of
 * all the forms and is shared by many of the tests. The remaining tests cover sizes derived from
 * spacing or extent, comparison, copying, the text formats and neighbour offsets.
 */
#include "image/kivImageInfo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

namespace {

// Float results of nifticlib and the matrix products; hand values are exact to about 1e-6
// relative, so 1e-4 absolute leaves room on coordinates up to ~100 mm.
constexpr float kTol = 1e-4f;

// Uses EXPECT, so all deviating entries are listed, not just the first. The tolerance is absolute,
// and 0 demands exact equality. Nothing checks n, so both arrays must have at least n entries.
void ExpectArrayNear(const float* actual, const float* expected, int n, float tol = kTol) {
  for (int i = 0; i < n; ++i) EXPECT_NEAR(actual[i], expected[i], tol) << "entry " << i;
}

// A 5x5x5 grid of spacing (2, 3, 4) mm turned by 90 degrees about z, with its first voxel at
// (10, 20, 30) mm. Grid x runs along world y, grid y along world -x.
struct RotatedGrid {
  // The order is handedness factor, b, c, d, then the offsets. A turn of 90 degrees about z has d
  // = sin(45 degrees) = 0.7071; the scalar part is not stored, as it follows from the unit length.
  static constexpr float kQuaternion[7] = {1.f, 0.f, 0.f, 0.70710678f, 10.f, 20.f, 30.f};
  // Row by row, so the columns are the grid axes in world space: the first, (0, 1, 0), sends grid
  // x along world y.
  static constexpr float kRotation[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  // Each rotation column is multiplied by the spacing of its own axis, so the second becomes (-3,
  // 0, 0). The offsets fill entries 3, 7 and 11.
  static constexpr float kImageToWorld[16] = {0, -3, 0, 10, 2, 0, 0, 20, 0, 0, 4, 30, 0, 0, 0, 1};
  // Solved by hand from the matrix above: grid x = (Y - 20) / 2 = 0.5 Y - 10, grid y = (10 - X) /
  // 3, grid z = Z / 4 - 7.5.
  static constexpr float kWorldToImage[16] = {0,      0.5f, 0, -10, -1.f / 3, 0, 0, 10.f / 3,
                                              0,      0,    0.25f, -7.5f, 0, 0, 0, 1};
  // Grid centre (2, 2, 2): A c + b.
  static constexpr float kOrigin[3] = {4.f, 24.f, 38.f};

  // Sets only dimension, spacing and size. A caller still has to fill one orientation form and
  // call UpdateOrientation before the matrices mean anything.
  static void Shape(kivImageInfo& info) {
    info.m_iDimension = 3;
    const float spacing[3] = {2.f, 3.f, 4.f};
    for (int i = 0; i < 3; ++i) {
      info.m_fSpacing[i] = spacing[i];
      info.m_iSize[i] = 5;
    }
  }
};

void ExpectRotatedGrid(const kivImageInfo& info) {
  ExpectArrayNear(info.m_fImageToWorldMatrix, RotatedGrid::kImageToWorld, 16);
  ExpectArrayNear(info.m_fWorldToImageMatrix, RotatedGrid::kWorldToImage, 16);
  ExpectArrayNear(info.m_fOrientationRotationMatrix, RotatedGrid::kRotation, 9);
  // The origin is the world position of the grid centre, not of the first voxel: 10 - 3 * 2 = 4,
  // 20 + 2 * 2 = 24 and 30 + 4 * 2 = 38.
  ExpectArrayNear(info.m_fOrigin, RotatedGrid::kOrigin, 3);
  ExpectArrayNear(info.m_fQuaternion, RotatedGrid::kQuaternion, 7);
}

}  // namespace

TEST(kivImageInfo, FreshInstanceInfoString) {
  const kivImageInfo info;
  const std::string identity3 = "(1.000000\t0.000000\t0.000000)\n(0.000000\t1.000000\t0.000000)\n"
                                "(0.000000\t0.000000\t1.000000)\n";
  const std::string identity4 =
      "(1.000000\t0.000000\t0.000000\t0.000000)\n(0.000000\t1.000000\t0.000000\t0.000000)\n"
      "(0.000000\t0.000000\t1.000000\t0.000000)\n";
  // Both 4x4 matrices are printed without their last row, and the default time step appears
  // rounded to three decimals.
  const std::string expected =
      "filename:\nproblem of dimension: 0\n"
      "data type:0 ; byte of type: 0 ; slope/intercept: 1.000000/0.000000\n"
      "orientation method: 0; Right hand coordinate \n"
      "spacing: (1.000,1.000,1.000,0.017); size: (1,1,1,1); origin: (0.000,0.000,0.000,0.000)\n"
      "orientation rotation matrix:\n" +
      identity3 +
      "quatern parameters (qf, qb, qc, qd, qoffset[3]): 1.000000; 0.000000,0.000000,0.000000; "
      "0.000000,0.000000,0.000000. \n"
      "image grid to world coordinate matrix:\n" +
      identity4 + "world coordinate to image grid matrix:\n" + identity4;
  // Other tests compare whole objects through this string, so a field dropped from it would
  // silently drop out of those comparisons too.
  EXPECT_EQ(info.GetInfoString(), expected);
}

TEST(kivImageInfo, NegativeQfacFlipsZAndIsLeftHanded) {
  kivImageInfo info;
  RotatedGrid::Shape(info);
  // b, c and d stay 0, so there is no rotation; the factor of -1 alone negates the third column
  // and turns the z scale from 4 into -4.
  info.m_fQuaternion[0] = -1.f;
  info.UpdateOrientation(-2);
  const float expected[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, -4, 0, 0, 0, 0, 1};
  ExpectArrayNear(info.m_fImageToWorldMatrix, expected, 16);
  EXPECT_NE(info.GetInfoString().find("orientation method: -2; Left hand coordinate \n"),
            std::string::npos);

  float minWorld[4], maxWorld[4];
  // The box spans voxel centres: x ends at 4 * 2 = 8, not 10. As z runs downwards, the last slice
  // at 4 * -4 = -16 is the minimum and the first slice the maximum, so the corners have to be
  // sorted per axis.
  info.GetWorldBoundingBox(minWorld, maxWorld);
  const float expectedMin[3] = {0.f, 0.f, -16.f};
  const float expectedMax[3] = {8.f, 12.f, 0.f};
  ExpectArrayNear(minWorld, expectedMin, 3);
  ExpectArrayNear(maxWorld, expectedMax, 3);
}

// Each method starts from its own form of the same rotated grid and must derive all the others.
TEST(kivImageInfo, EveryOrientationMethodDerivesTheSameGeometry) {
  struct Case {
    const char* name;
    int method;
    std::function<void(kivImageInfo&)> setForm;
  };
  // Each setter fills just the form its method reads, so everything else ExpectRotatedGrid finds
  // must have been derived by UpdateOrientation.
  const Case cases[] = {
      {"quaternion", -2,
       [](kivImageInfo& info) {
         for (int i = 0; i < 7; ++i) info.m_fQuaternion[i] = RotatedGrid::kQuaternion[i];
       }},
      {"rotation and centre", 2,
       [](kivImageInfo& info) {
         for (int i = 0; i < 9; ++i)
           info.m_fOrientationRotationMatrix[i] = RotatedGrid::kRotation[i];
         // Method 2 starts from the centre and has to work back to the first voxel: x offset = 4 +
         // 3 * 2 = 10.
         for (int i = 0; i < 3; ++i) info.m_fOrigin[i] = RotatedGrid::kOrigin[i];
       }},
      {"grid-to-world matrix", 3,
       [](kivImageInfo& info) {
         // The column lengths 2, 3 and 4 agree with the spacing from Shape, so the rotation is
         // what remains once the spacing is divided out.
         for (int i = 0; i < 16; ++i) info.m_fImageToWorldMatrix[i] = RotatedGrid::kImageToWorld[i];
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivImageInfo info;
    // Spacing and size must be in place before the update, because the scale of the matrices and
    // the grid centre depend on them.
    RotatedGrid::Shape(info);
    c.setForm(info);
    info.UpdateOrientation(c.method);
    EXPECT_EQ(info.m_iOrientationMethod, c.method);
    ExpectRotatedGrid(info);
    // Going back through the quaternion reproduces the same matrices and centre.
    info.UpdateOrientation(-2);
    ExpectRotatedGrid(info);
  }
}

TEST(kivImageInfo, SpacingOnlyMethodCentresAxisAlignedGrid) {
  kivImageInfo info;
  info.m_iDimension = 3;
  const float spacing[3] = {2.f, 3.f, 4.f};
  const int size[3] = {10, 20, 30};
  for (int i = 0; i < 3; ++i) {
    info.m_fSpacing[i] = spacing[i];
    info.m_iSize[i] = size[i];
  }
  info.m_fQuaternion[4] = 99.f;  // stale offsets must not survive
  info.UpdateOrientation(1);
  EXPECT_EQ(info.m_iOrientationMethod, 1);
  // With the first voxel at world 0 the centre is (size - 1) * spacing / 2: 9 * 2 / 2 = 9, 19 * 3
  // / 2 = 28.5 and 29 * 4 / 2 = 58.
  const float origin[3] = {9.f, 28.5f, 58.f};
  ExpectArrayNear(info.m_fOrigin, origin, 3);
  const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  ExpectArrayNear(info.m_fOrientationRotationMatrix, identity, 9);
  const float quaternion[7] = {1, 0, 0, 0, 0, 0, 0};
  ExpectArrayNear(info.m_fQuaternion, quaternion, 7);
  // Without rotation or offset the inverse is just 1 / spacing on the diagonal.
  const float inverse[16] = {0.5f, 0, 0, 0, 0, 1.f / 3, 0, 0, 0, 0, 0.25f, 0, 0, 0, 0, 1};
  ExpectArrayNear(info.m_fWorldToImageMatrix, inverse, 16);
}

TEST(kivImageInfo, UnknownOrientationMethodChangesNothingButTheMethod) {
  kivImageInfo info;
  RotatedGrid::Shape(info);
  for (int i = 0; i < 7; ++i) info.m_fQuaternion[i] = RotatedGrid::kQuaternion[i];
  info.UpdateOrientation(-2);
  const kivImageInfo before = info;
  testing::internal::CaptureStderr();
  info.UpdateOrientation(7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: undefined orientation method\n");
  // The unknown method number is stored even though nothing is derived from it, so a later reader
  // of this field sees 7.
  EXPECT_EQ(info.m_iOrientationMethod, 7);
  // The method is part of the info string, so it is put back first; the comparison then covers all
  // the other printed fields.
  info.m_iOrientationMethod = before.m_iOrientationMethod;
  EXPECT_EQ(info.GetInfoString(), before.GetInfoString());
}

TEST(kivImageInfo, ResetOrientationRestoresIdentity) {
  kivImageInfo info;
  RotatedGrid::Shape(info);
  for (int i = 0; i < 7; ++i) info.m_fQuaternion[i] = RotatedGrid::kQuaternion[i];
  info.UpdateOrientation(-2);
  info.ResetOrientation();
  EXPECT_EQ(info.m_iOrientationMethod, 0);
  // Spacing and size survive the reset: the matrix keeps 2, 3, 4 on its diagonal and loses
  // rotation and offset. The centre becomes 4 * 2 / 2 = 4, and likewise 6 and 8.
  const float expected[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1};
  ExpectArrayNear(info.m_fImageToWorldMatrix, expected, 16);
  const float origin[3] = {4.f, 6.f, 8.f};
  ExpectArrayNear(info.m_fOrigin, origin, 3);
}

TEST(kivImageInfo, ImageToWorldAndBack) {
  struct Case {
    const char* name;
    int dimension;
    float timeSpacing;
    float grid[4];
    float world[4];  // by hand: A x + b on the rotated grid; t scaled only for 4-D, s_3 != 0
  };
  // For the fractional point, x = 10 - 3 * 2.25 = 3.25, y = 20 + 2 * 1.5 = 23 and z = 30 - 4 = 26.
  // In 4-D, t = 3 * 0.5 + 2 = 3.5. A time step of 0 skips the shift as well as the scale, since
  // the way back would otherwise divide by zero.
  const Case cases[] = {
      {"first voxel", 3, 0.5f, {0, 0, 0, 3}, {10, 20, 30, 3}},
      {"grid x goes to world y", 3, 0.5f, {1, 0, 0, 0}, {10, 22, 30, 0}},
      {"grid y goes to world -x", 3, 0.5f, {0, 1, 0, 0}, {7, 20, 30, 0}},
      {"fractional point", 3, 0.5f, {1.5f, 2.25f, -1, 7}, {3.25f, 23, 26, 7}},
      {"4-D scales and shifts t", 4, 0.5f, {0, 0, 1, 3}, {10, 20, 34, 3.5f}},
      {"4-D zero time step keeps t", 4, 0.f, {0, 0, 1, 3}, {10, 20, 34, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivImageInfo info;
    RotatedGrid::Shape(info);
    info.m_iDimension = c.dimension;
    info.m_fSpacing[3] = c.timeSpacing;
    // This entry is the time shift. UpdateOrientation recomputes the three spatial entries but
    // must leave this one alone, or the 4-D case would give 1.5.
    info.m_fOrigin[3] = 2.f;
    for (int i = 0; i < 7; ++i) info.m_fQuaternion[i] = RotatedGrid::kQuaternion[i];
    info.UpdateOrientation(-2);
    float v[4] = {c.grid[0], c.grid[1], c.grid[2], c.grid[3]};
    info.ImageToWorld(v);
    ExpectArrayNear(v, c.world, 4);
    // The vector is converted in place both times, so this call has to undo the previous one and
    // restore the grid point.
    info.WorldToImage(v);
    ExpectArrayNear(v, c.grid, 4);
  }
}

TEST(kivImageInfo, ComputeSizeForSpacingAndResize) {
  struct Case {
    const char* name;
    float newSpacing;
    int expectedSize;
  };
  // 10 voxels of 1 mm span 9 mm: ceil(9 / s + 1).
  const Case cases[] = {{"coarser, exact", 3.f, 4}, {"coarser, rounded up", 2.f, 6},
                        {"same spacing", 1.f, 10},   {"finer", 0.5f, 19},
                        {"wider than extent", 20.f, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivImageInfo info;
    info.m_iDimension = 3;
    for (int i = 0; i < 3; ++i) info.m_iSize[i] = 10;
    info.m_fQuaternion[4] = 5.f;
    info.UpdateOrientation(-2);
    const float spacing[4] = {c.newSpacing, c.newSpacing, 1.f, 0.25f};
    int size[4] = {0, 0, 0, 0};
    // Only the caller's array is filled here; the grid itself changes in SetSpacingAndResize
    // below, which works from the old spacing and size and so must still find them intact.
    info.ComputeSizeForSpacing(spacing, size);
    EXPECT_EQ(size[0], c.expectedSize);
    EXPECT_EQ(size[2], 10);
    EXPECT_EQ(size[3], 0);  // beyond the dimension: untouched

    ASSERT_TRUE(info.SetSpacingAndResize(spacing));
    EXPECT_EQ(info.m_iSize[0], c.expectedSize);
    EXPECT_EQ(info.m_iSize[1], c.expectedSize);
    // Beyond the dimension the size is left at 1, yet the spacing is taken over, as the next check
    // shows.
    EXPECT_EQ(info.m_iSize[3], 1);
    EXPECT_EQ(info.m_fSpacing[3], 0.25f);
    // The first voxel keeps its world position; the next one is one new spacing away.
    float v[4] = {1.f, 0.f, 0.f, 0.f};
    // No UpdateOrientation comes in between, so SetSpacingAndResize must have refreshed the
    // matrices itself.
    info.ImageToWorld(v);
    EXPECT_NEAR(v[0], 5.f + c.newSpacing, kTol);
  }
  kivImageInfo info;
  EXPECT_FALSE(info.SetSpacingAndResize(nullptr));
}

TEST(kivImageInfo, ComputeSizeForExtent) {
  kivImageInfo info;
  info.m_iDimension = 2;
  info.m_fSpacing[0] = 2.f;
  info.m_fSpacing[1] = 0.5f;
  const float extent[4] = {9.f, 3.f, 100.f, 100.f};
  // The -1 entries reveal writes beyond the dimension: with dimension 2 the extents of 100 must be
  // ignored.
  int size[4] = {-1, -1, -1, -1};
  info.ComputeSizeForExtent(extent, size);
  EXPECT_EQ(size[0], 6);  // ceil(4.5 + 1)
  EXPECT_EQ(size[1], 7);  // 6 + 1
  EXPECT_EQ(size[2], -1);
}

TEST(kivImageInfo, ExtendROI) {
  struct Case {
    const char* name;
    int lower[4];
    int upper[4];
    int size[4];
    int dimension;
  };
  // The new size is old + lower + upper on each axis, and negative margins crop: 10 - 3 = 7 and 10
  // - 1 = 9. The dimension rises to the highest axis that has grown, so 1 + 0 + 2 = 3 time points
  // turn a 2-D grid into a 4-D one.
  const Case cases[] = {
      {"grow in plane", {2, 2, 0, 0}, {2, 2, 0, 0}, {14, 14, 1, 1}, 2},
      {"grow into 3-D", {0, 0, 1, 0}, {0, 0, 1, 0}, {10, 10, 3, 1}, 3},
      {"shrink one side", {-3, 0, 0, 0}, {0, -1, 0, 0}, {7, 9, 1, 1}, 2},
      {"grow in time", {0, 0, 0, 0}, {0, 0, 0, 2}, {10, 10, 1, 3}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivImageInfo info;
    info.m_iDimension = 2;
    info.m_iSize[0] = info.m_iSize[1] = 10;
    info.m_fSpacing[0] = 2.f;
    // Unequal spacings together with the rotation expose an axis mix-up that an axis-aligned,
    // isotropic grid would hide.
    info.m_fSpacing[1] = 3.f;
    for (int i = 0; i < 7; ++i) info.m_fQuaternion[i] = RotatedGrid::kQuaternion[i];
    info.UpdateOrientation(-2);
    float oldFirst[4] = {0.f, 0.f, 0.f, 0.f};
    // Taken before the extension, because ExtendROI moves the first voxel.
    info.ImageToWorld(oldFirst);

    ASSERT_TRUE(info.ExtendROI(c.lower, c.upper));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(info.m_iSize[i], c.size[i]) << "dimension " << i;
    EXPECT_EQ(info.m_iDimension, c.dimension);
    // The old first voxel sits at new grid point (lower[0], lower[1], lower[2]).
    float moved[4] = {float(c.lower[0]), float(c.lower[1]), float(c.lower[2]), 0.f};
    // In the first case the new first voxel is the old point (-2, -2), at x = 10 + 6 = 16 and y =
    // 20 - 4 = 16. New point (2, 2) then lies at 16 - 6 = 10 and 16 + 4 = 20, the old first voxel.
    info.ImageToWorld(moved);
    ExpectArrayNear(moved, oldFirst, 3);
    // The stored origin is the centre of the new grid.
    float centre[4] = {(c.size[0] - 1) / 2.f, (c.size[1] - 1) / 2.f, (c.size[2] - 1) / 2.f, 0.f};
    info.ImageToWorld(centre);
    ExpectArrayNear(info.m_fOrigin, centre, 3);
  }
}

TEST(kivImageInfo, ExtendROIRefusesEmptyDimension) {
  kivImageInfo info;
  info.m_iDimension = 2;
  info.m_iSize[0] = info.m_iSize[1] = 10;
  info.UpdateOrientation(1);
  const std::string before = info.GetInfoString();
  // Cropping 10 of 10 voxels leaves 0, below the minimum of 1. The request is refused as a whole,
  // so nothing may have been altered when the check fails.
  const int lower[4] = {-10, 0, 0, 0};
  const int upper[4] = {0, 0, 0, 0};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(info.ExtendROI(lower, upper));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: size of dimension 0 will be less than 1 if extend ROI, hence not action be "
            "applied\n");
  EXPECT_EQ(info.GetInfoString(), before);
  EXPECT_FALSE(info.ExtendROI(nullptr, upper));
}

TEST(kivImageInfo, GridAndOrientationComparison) {
  kivImageInfo a;
  a.m_iDimension = 3;
  a.m_fSpacing[0] = 0.7f;
  a.m_iSize[0] = 8;
  struct Case {
    const char* name;
    std::function<void(kivImageInfo&)> change;
    bool sameGrid;
  };
  // Sizes and spacings are compared exactly and only up to the dimension: the smallest possible
  // change of 0.7 counts as a different grid, while the time step of a 3-D grid does not.
  // Orientation plays no part, so equal grids may still lie elsewhere in the world.
  const Case cases[] = {
      {"copy", [](kivImageInfo&) {}, true},
      {"spacing one ulp apart",
       [](kivImageInfo& b) {
         b.m_fSpacing[0] = std::nextafter(b.m_fSpacing[0], 1.f);
       },
       false},
      {"size differs", [](kivImageInfo& b) { b.m_iSize[2] = 2; }, false},
      {"dimension differs", [](kivImageInfo& b) { b.m_iDimension = 4; }, false},
      {"time step beyond the dimension", [](kivImageInfo& b) { b.m_fSpacing[3] = 9.f; }, true},
      {"orientation differs", [](kivImageInfo& b) { b.m_fQuaternion[4] = 1.f; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivImageInfo b = a;
    c.change(b);
    EXPECT_EQ(a.IsSameGrid(&b), c.sameGrid);
  }
  kivImageInfo shifted = a;
  EXPECT_TRUE(a.IsSameOrientation(&shifted));
  // Minus zero has other bits than zero, so comparing raw memory would fail here; the entries must
  // be compared as numbers.
  shifted.m_fQuaternion[6] = -0.f;  // equal as a float
  EXPECT_TRUE(a.IsSameOrientation(&shifted));
  // There is no tolerance for orientation either, so values that went through a rounding
  // conversion may no longer match.
  shifted.m_fQuaternion[1] = 1e-7f;
  EXPECT_FALSE(a.IsSameOrientation(&shifted));
  EXPECT_FALSE(a.IsSameOrientation(nullptr));
  EXPECT_FALSE(a.IsSameGrid(nullptr));
}

TEST(kivImageInfo, CopyOrientationFrom) {
  kivImageInfo src;
  RotatedGrid::Shape(src);
  src.m_iDimension = 4;
  for (int i = 0; i < 7; ++i) src.m_fQuaternion[i] = RotatedGrid::kQuaternion[i];
  src.UpdateOrientation(-2);
  src.m_fOrigin[3] = 6.f;
  src.m_fSlope = 2.f;

  kivImageInfo dst;  // method 0 and dimension 0: both taken from src
  dst.m_fSpacing[0] = 9.f;
  ASSERT_TRUE(dst.CopyOrientationFrom(&src));
  EXPECT_EQ(dst.m_iOrientationMethod, -2);
  EXPECT_EQ(dst.m_iDimension, 4);
  EXPECT_EQ(dst.m_fOrigin[3], 6.f);
  // The matrices are copied as they stand, not rebuilt from dst's spacing of 9 and size of 1. They
  // describe the grid of src until dst is updated.
  ExpectRotatedGrid(dst);
  EXPECT_EQ(dst.m_fSpacing[0], 9.f);
  EXPECT_EQ(dst.m_iSize[0], 1);
  EXPECT_EQ(dst.m_fSlope, 1.f);

  // Here method and dimension are already set, so the copy keeps both and takes just the geometry.
  kivImageInfo own;
  own.m_iDimension = 2;
  own.UpdateOrientation(1);
  ASSERT_TRUE(own.CopyOrientationFrom(&src));
  EXPECT_EQ(own.m_iOrientationMethod, 1);
  EXPECT_EQ(own.m_iDimension, 2);

  // Slope and intercept are not part of the orientation and need this separate call; the earlier
  // copy left dst's slope at 1.
  ASSERT_TRUE(own.CopySlopeInterceptFrom(&src));
  EXPECT_EQ(own.m_fSlope, 2.f);

  testing::internal::CaptureStderr();
  EXPECT_FALSE(own.CopyOrientationFrom(nullptr));
  EXPECT_FALSE(own.CopySlopeInterceptFrom(nullptr));
  EXPECT_FALSE(own.CopyOrientationAndUpdate(nullptr));
  // One capture spans all three calls, so each must report exactly once and in this order.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: image info source is null in \nerror: image info source is null in \n"
            "error: image info source is null in \n");
}

TEST(kivImageInfo, CloneToCopiesEveryField) {
  kivImageInfo src;
  RotatedGrid::Shape(src);
  src.m_strFileName = "a.nii";
  src.m_strFileType = "nii";
  src.m_usDataType = 15;
  src.m_iByteOfType = 2;
  src.m_fIntercept = -3.f;
  for (int i = 0; i < 7; ++i) src.m_fQuaternion[i] = RotatedGrid::kQuaternion[i];
  src.UpdateOrientation(-2);

  kivImageInfo* created = nullptr;
  // A null pointer makes CloneTo allocate, and the caller has to delete the result. The macro
  // holds created by reference, so it is compared after CloneTo has set it.
  ASSERT_EQ(src.CloneTo(&created), created);
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(created->GetInfoString(), src.GetInfoString());
  // The info string has no entry for the file type, so it needs its own check.
  EXPECT_EQ(created->m_strFileType, "nii");
  delete created;

  kivImageInfo existing;
  // A pointer that is already set makes CloneTo overwrite that object and return it; nothing is
  // allocated, so nothing is deleted here.
  kivImageInfo* target = &existing;
  EXPECT_EQ(src.CloneTo(&target), &existing);
  EXPECT_EQ(existing.GetInfoString(), src.GetInfoString());
}

TEST(kivImageInfo, ReadQuaternion) {
  struct Case {
    const char* name;
    std::string text;
    float expected[7];
  };
  // Only the first line with data counts: lines starting with %, ? or # and blank lines are
  // skipped, text after the numbers is ignored, and the 9s on the next line are not read. Numbers
  // not given become 0. Input with comments alone still succeeds and sets all seven to 0.
  const Case cases[] = {
      {"written block", "", {-1.f, 0.5f, 0.5f, 0.5f, 1.25f, -2.5f, 3.f}},
      {"three numbers", "1 0.6 0.8\n", {1.f, 0.6f, 0.8f, 0, 0, 0, 0}},
      {"comments and blanks first", "% note\n  \t\r\n? x\n -1 0 0 1 4 5 6 # tail\n9 9 9\n",
       {-1, 0, 0, 1, 4, 5, 6}},
      {"only comments", "#a\n#b\n", {0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivImageInfo info;
    info.m_iDimension = 3;
    std::string text = c.text;
    // Empty text marks the round trip: the block is produced by GetQuaternionString, so the
    // writer's format and the reader must stay in step.
    if (text.empty()) {
      kivImageInfo writer;
      for (int i = 0; i < 7; ++i) writer.m_fQuaternion[i] = c.expected[i];
      text = writer.GetQuaternionString();
    }
    std::istringstream in(text);
    ASSERT_TRUE(info.ReadQuaternion(in));
    ExpectArrayNear(info.m_fQuaternion, c.expected, 7, 1e-6f);
    EXPECT_EQ(info.m_iOrientationMethod, -2);
    // The matrix follows the quaternion offsets.
    EXPECT_NEAR(info.m_fImageToWorldMatrix[3], c.expected[4], 1e-6f);
  }
  kivImageInfo info;
  info.m_fQuaternion[4] = 7.f;
  std::istringstream ended("");
  // A fresh stream over an empty string does not report its end until a read has failed, so this
  // read puts it there.
  ended.get();  // at end on entry
  // Unlike input that holds only comments, a stream already at its end is refused, and quaternion
  // and method keep their values.
  EXPECT_FALSE(info.ReadQuaternion(ended));
  EXPECT_EQ(info.m_fQuaternion[4], 7.f);
  EXPECT_EQ(info.m_iOrientationMethod, 0);
}

TEST(kivImageInfo, GetNeighbourOffsets) {
  kivImageInfo info;
  info.m_iSize[0] = info.m_iSize[1] = 10;
  info.m_iSize[2] = 4;
  int offsets[125];
  // The first three arguments are radii, the last three steps. Strides are 1, 10 and 100 with x
  // fastest, so the list starts at -100 - 10 - 1 = -111, entry 3 begins the next row, entry 9 the
  // next slice, and entry 13 is the voxel itself. The caller must provide room for (2r + 1)
  // entries per axis multiplied together, here 27.
  ASSERT_EQ(info.GetNeighbourOffsets(1, 1, 1, 1, 1, 1, offsets), 27);
  EXPECT_EQ(offsets[0], -111);
  EXPECT_EQ(offsets[1], -110);
  EXPECT_EQ(offsets[3], -101);
  EXPECT_EQ(offsets[9], -11);
  EXPECT_EQ(offsets[13], 0);
  EXPECT_EQ(offsets[26], 111);

  // Radius counts steps, not voxels: radius 2 with step 2 reaches 4 voxels each way but yields
  // just 5 offsets.
  ASSERT_EQ(info.GetNeighbourOffsets(2, 0, 0, 2, 2, 2, offsets), 5);
  const int steps[5] = {-4, -2, 0, 2, 4};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(offsets[i], steps[i]);
  EXPECT_EQ(info.GetNeighbourOffsets(0, 1, 1, 1, 1, 2, offsets), 9);
  EXPECT_EQ(offsets[0], -210);  // z step 2: two slices of 100, one row of 10 back
  // A negative radius gives an empty neighbourhood, 0, whereas a null array gives -1, so callers
  // can tell the two apart.
  EXPECT_EQ(info.GetNeighbourOffsets(-1, 1, 1, 1, 1, 1, offsets), 0);
  EXPECT_EQ(info.GetNeighbourOffsets(1, 1, 1, 1, 1, 1, nullptr), -1);
}

TEST(kivImageInfo, SpacingAndDirectionMatrices) {
  kivImageInfo info;
  RotatedGrid::Shape(info);
  for (int i = 0; i < 7; ++i) info.m_fQuaternion[i] = RotatedGrid::kQuaternion[i];
  info.UpdateOrientation(-2);
  float m[16];
  info.GetSpacingMatrix(m);
  const float spacing[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 4, 0, 0, 0, 0, 1};
  ExpectArrayNear(m, spacing, 16, 0.f);
  info.GetDirectionMatrix(m);
  // Here the columns have unit length; scaling each by its spacing gives back the grid-to-world
  // matrix, for example -1 * 3 = -3. The offsets stay in mm.
  const float direction[16] = {0, -1, 0, 10, 1, 0, 0, 20, 0, 0, 1, 30, 0, 0, 0, 1};
  ExpectArrayNear(m, direction, 16);

  // No update is needed after this change, because both matrices are put together at the time of
  // the call from the current dimension.
  info.m_iDimension = 2;  // the third axis drops out of both
  info.GetSpacingMatrix(m);
  EXPECT_EQ(m[10], 0.f);
  info.GetDirectionMatrix(m);
  EXPECT_EQ(m[10], 0.f);
  EXPECT_NEAR(m[4], 1.f, kTol);

  // The volume multiplies the spacings of the axes in use: 2 * 3 = 6 in 2-D and 2 * 3 * 4 = 24 in
  // 3-D.
  EXPECT_FLOAT_EQ(info.GetPixelVolume(), 6.f);
  info.m_iDimension = 3;
  EXPECT_FLOAT_EQ(info.GetPixelVolume(), 24.f);
  info.m_iSize[3] = 2;
  // The pixel count takes in all four sizes whatever the dimension: 125 * 2 = 250 although the
  // dimension is 3.
  EXPECT_EQ(info.GetNumberOfPixels(), 250);
  float extent[4] = {-1, -1, -1, -1};
  info.GetImageExtent(extent);
  // The extent runs between the first and last voxel centres, (5 - 1) * spacing. The fourth entry
  // lies beyond the dimension and keeps its -1.
  const float expectedExtent[4] = {8, 12, 16, -1};
  ExpectArrayNear(extent, expectedExtent, 4, 0.f);
}
