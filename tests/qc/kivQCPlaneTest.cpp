#include "qc/kivQCPlane.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "image/kivImageInfo.h"

namespace {

// A 6 x 5 x 4 grid with the given 3 x 3 grid-to-world part (row-major, mm per voxel).
kivImageInfo GridWithDirections(const float m[9]) {
  kivImageInfo info;
  info.m_iDimension = 3;
  const int size[4] = {6, 5, 4, 1};
  std::memcpy(info.m_iSize, size, sizeof(size));
  float matrix[16] = {m[0], m[1], m[2], 0, m[3], m[4], m[5], 0, m[6], m[7], m[8], 0, 0, 0, 0, 1};
  std::memcpy(info.m_fImageToWorldMatrix, matrix, sizeof(matrix));
  for (int g = 0; g < 3; ++g) info.m_fSpacing[g] = std::sqrt(m[g] * m[g] + m[3 + g] * m[3 + g] + m[6 + g] * m[6 + g]);
  info.UpdateOrientation(3);
  return info;
}

// Picture corner (column 0, row 0) and the grid axes along columns, rows and slices, worked out by
// hand: columns run toward the patient's left (axial, coronal) or posterior (sagittal), rows
// toward posterior (axial) or inferior.
TEST(kivQCPlane, AxesFollowTheWorldWhateverTheVoxelOrder) {
  struct Case {
    const char* name;
    float m[9];
    int plane;
    int columnAxis, rowAxis, sliceAxis;
    int corner[3];  // grid voxel at column 0, row 0 of slice 1
    float columnSpacing, rowSpacing;
  };
  const float c20 = std::cos(0.35f), s20 = std::sin(0.35f);
  const Case cases[] = {
      {"RAS axial", {1, 0, 0, 0, 2, 0, 0, 0, 3}, 0, 0, 1, 2, {5, 4, 1}, 1, 2},
      {"RAS coronal", {1, 0, 0, 0, 2, 0, 0, 0, 3}, 1, 0, 2, 1, {5, 1, 3}, 1, 3},
      {"RAS sagittal", {1, 0, 0, 0, 2, 0, 0, 0, 3}, 2, 1, 2, 0, {1, 4, 3}, 2, 3},
      {"LAS axial (x stored right to left)", {-1, 0, 0, 0, 2, 0, 0, 0, 3}, 0, 0, 1, 2, {0, 4, 1}, 1, 2},
      // As the head-and-neck scans: grid x toward posterior, y toward the left, z toward the feet.
      {"PLI axial", {0, -2, 0, -1, 0, 0, 0, 0, -3}, 0, 1, 0, 2, {0, 0, 1}, 2, 1},
      {"PLI coronal", {0, -2, 0, -1, 0, 0, 0, 0, -3}, 1, 1, 2, 0, {1, 0, 0}, 2, 3},
      {"PLI sagittal", {0, -2, 0, -1, 0, 0, 0, 0, -3}, 2, 0, 2, 1, {0, 1, 0}, 1, 3},
      {"RAS turned 20 degrees about z", {c20, -s20, 0, s20, c20, 0, 0, 0, 1}, 0, 0, 1, 2, {5, 4, 1}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kivImageInfo info = GridWithDirections(c.m);
    kivQCPlane plane;
    ASSERT_TRUE(plane.Configure(&info, static_cast<kivQCPlane::Plane>(c.plane)));
    EXPECT_EQ(c.columnAxis, plane.GetColumnAxis());
    EXPECT_EQ(c.rowAxis, plane.GetRowAxis());
    EXPECT_EQ(c.sliceAxis, plane.GetSliceAxis());
    EXPECT_EQ(info.m_iSize[c.columnAxis], plane.GetColumns());
    EXPECT_EQ(info.m_iSize[c.rowAxis], plane.GetRows());
    // Spacings come from the matrix columns: exact for these small whole numbers and the rotation.
    EXPECT_NEAR(c.columnSpacing, plane.GetColumnSpacing(), 1e-6);
    EXPECT_NEAR(c.rowSpacing, plane.GetRowSpacing(), 1e-6);
    int g[3];
    plane.GridIndex(0, 0, 1, g);
    EXPECT_EQ(c.corner[0], g[0]);
    EXPECT_EQ(c.corner[1], g[1]);
    EXPECT_EQ(c.corner[2], g[2]);
    int col, row, slice;
    plane.PictureIndex(g, &col, &row, &slice);
    EXPECT_EQ(0, col);
    EXPECT_EQ(0, row);
    EXPECT_EQ(1, slice);
  }
}

TEST(kivQCPlane, RefusesAMatrixWithoutDirections) {
  const float zero[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  kivImageInfo info = GridWithDirections(zero);
  std::memset(info.m_fImageToWorldMatrix, 0, sizeof(info.m_fImageToWorldMatrix));
  kivQCPlane plane;
  EXPECT_FALSE(plane.Configure(&info, kivQCPlane::kAxial));
}

}  // namespace
