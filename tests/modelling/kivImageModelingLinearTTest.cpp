#include "modelling/kivImageModelingLinearT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "support/kivVolumeFixtures.h"
#include "util/kivParallel.h"

namespace {

using Linear = kivImageModelingLinearT<short, float>;

// Any multilinear interpolation reproduces an affine function exactly (up to float rounding).
float Affine(float x, float y, float z, float t = 0.f) { return 1.f + 2.f * x + 3.f * y + 5.f * z + 7.f * t; }

// Fills with x running fastest, matching the buffer order. Whole indices give whole values, so the
// cast to short loses nothing. Returns null if the image cannot be allocated for the given
// dimension and sizes.
std::unique_ptr<kivImageDataT<short>> MakeAffineVolume(int dimension, int nx, int ny, int nz, int nt) {
  auto v = std::make_unique<kivImageDataT<short>>();
  const int size[4] = {nx, ny, nz, nt};
  const float spacing[4] = {1.f, 1.f, 1.f, 1.f};
  const kivImageInfo identity;
  if (!v->NewImage(dimension, size, spacing, &identity)) return nullptr;
  short* d = v->GetImageData();
  for (int t = 0, i = 0; t < nt; ++t)
    for (int z = 0; z < nz; ++z)
      for (int y = 0; y < ny; ++y)
        for (int x = 0; x < nx; ++x, ++i) d[i] = static_cast<short>(Affine(x, y, z, t));
  return v;
}

TEST(kivImageModelingLinearT, InterpolatesAffineValuesInEveryDimension) {
  struct Case {
    const char* name;
    int dimension, nx, ny, nz, nt;
    float x, y, z, t;
  };
  // The centre row expects 1 + 1 + 1.5 + 2.5 = 6, and the 4-D row 1 + 1 + 0.75 + 3.75 + 3.5 = 10.
  // Different slopes per axis expose swapped fractions.
  const Case cases[] = {
      {"3-D centre of a cell", 3, 4, 3, 3, 1, 0.5f, 0.5f, 0.5f, 0},
      {"3-D uneven fractions", 3, 4, 3, 3, 1, 2.25f, 1.75f, 0.1f, 0},
      {"3-D far corner", 3, 4, 3, 3, 1, 3, 2, 2, 0},
      {"2-D bilinear", 2, 4, 3, 1, 1, 1.5f, 0.25f, 0, 0},
      {"4-D quadrilinear", 4, 2, 2, 2, 2, 0.5f, 0.25f, 0.75f, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = MakeAffineVolume(c.dimension, c.nx, c.ny, c.nz, c.nt);
    Linear m;
    m.SetImage(v.get());
    const float expected = Affine(c.x, c.y, c.z, c.t);
    // Tolerance: a few float roundings of values below 40.
    EXPECT_NEAR(m.GetPixelFloatValue(c.x, c.y, c.z, c.t), expected, 1e-4f);
    EXPECT_NEAR(m.GetPixelFloatValueWithCheck(c.x, c.y, c.z, c.t), expected, 1e-4f);
    EXPECT_NEAR(m.GetPixelFloatValueAt(c.x, c.y, c.z, c.t), expected, 1e-4f);
    // The three-argument overload has no t, so it can only match when the image has fewer than
    // four dimensions.
    if (c.dimension < 4) {
      EXPECT_NEAR(m.GetPixelFloatValue(c.x, c.y, c.z), expected, 1e-4f);
    }
  }
}

TEST(kivImageModelingLinearT, LastVoxelOfAnAxisReadsOnlyItself) {
  // Reading past the end of a row would pick up the next row's first value (x + 10 y, so 10).
  auto v = kivtest::MakeVolume<short>(4, 3, 2);
  // Rows are numbered on through the slices: the first voxel of z = 1 is i = 12, row 3, value 30.
  for (int i = 0; i < 24; ++i) v->GetImageData()[i] = static_cast<short>(i % 4 + 10 * (i / 4));
  Linear m;
  m.SetImage(v.get());
  struct Case {
    const char* name;
    float x, y, z;
    float expected;
  };
  const Case cases[] = {
      {"exactly on the last x", 3, 0, 0, 3},
      {"between the last x and the size", 3.5f, 0, 0, 3},
      {"last x and last y", 3.5f, 2.5f, 0, 23},
      {"last z", 0, 0, 1.5f, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.GetPixelFloatValue(c.x, c.y, c.z), c.expected);
    EXPECT_EQ(m.GetPixelFloatValue(c.x, c.y, c.z, 0.f), c.expected);
  }
  EXPECT_EQ(m.GetPixelFloatValue(3.5f, 2.5f), 23.f);
}

TEST(kivImageModelingLinearT, CheckedLookupClampsIntoTheGrid) {
  auto v = MakeAffineVolume(3, 4, 3, 3, 1);
  Linear m;
  m.SetImage(v.get());
  EXPECT_EQ(m.GetPixelFloatValueWithCheck(-3, 0, 0, 0), m.GetPixelFloatValueWithCheck(0, 0, 0, 0));
  EXPECT_EQ(m.GetPixelFloatValueWithCheck(-3, 0, 0, 0), Affine(0, 0, 0));
  // Each axis clamps on its own: (3, 2, 2) gives 1 + 6 + 6 + 10 = 23, and t has just one voxel.
  EXPECT_EQ(m.GetPixelFloatValueWithCheck(9, 9, 9, 9), Affine(3, 2, 2));
  EXPECT_EQ(m.GetPixelFloatValueWithCheck(NAN, 1, 1, 0), Affine(0, 1, 1));
  // 2-D image: z and t do not matter.
  auto flat = MakeAffineVolume(2, 4, 3, 1, 1);
  // Rebinding the same object to a 2-D image must also switch the dimension it interpolates in.
  m.SetImage(flat.get());
  EXPECT_EQ(m.GetPixelFloatValueWithCheck(1, 2, 5, 5), Affine(1, 2, 0));
  EXPECT_EQ(m.GetPixelFloatValue(1.f, 2.f, 5.f), Affine(1, 2, 0));
}

TEST(kivImageModelingLinearT, ResamplingInterpolates) {
  // A 0.5 mm shift reads f(x + 0.5) = f(x) + 1; the last column falls outside: background 0.
  auto v = MakeAffineVolume(3, 4, 3, 2, 1);
  kivImageInfo target = *v->GetInfo();
  target.m_fQuaternion[4] = 0.5f;
  target.UpdateOrientation(-2);
  Linear m;
  m.SetImage(v.get());
  ASSERT_TRUE(m.ResampleIntoGeometry(&target));
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) {
        SCOPED_TRACE(testing::Message() << x << "," << y << "," << z);
        // Output x = 3 maps to 3.5, past the last voxel centre. A direct lookup there would still
        // return the border voxel, but resampling counts it as outside.
        EXPECT_EQ(v->GetPixelGreyscale(x, y, z), x < 3 ? Affine(x, y, z) + 1.f : 0.f);
      }
}

// Rows are split over the workers: every thread count gives the bits of one thread, on a 4-D
// grid with more rows than one chunk holds, so that the row-to-(y, z, t) mapping is exercised.
TEST(kivImageModelingLinearT, ResamplingGivesTheSameVoxelsOnAnyThreadCount) {
  const int saved = GetThreadCount();
  std::vector<short> first;
  for (int threads : {1, 3, 8}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    SetThreadCount(threads);
    auto v = MakeAffineVolume(4, 16, 16, 20, 4);
    kivImageInfo target = *v->GetInfo();
    target.m_fQuaternion[4] = 0.3f;
    target.m_fQuaternion[6] = -0.6f;
    target.UpdateOrientation(-2);
    Linear m;
    m.SetImage(v.get());
    ASSERT_TRUE(m.ResampleIntoGeometry(&target));
    const short* d = v->GetImageData();
    std::vector<short> voxels(d, d + v->GetNumberOfPixels());
    if (first.empty()) {
      first = voxels;
      // Spot checks against the affine function: shifted by 0.3 in x and -0.6 in z.
      EXPECT_EQ(v->GetPixelGreyscale(2, 3, 4, 1), static_cast<short>(std::lround(Affine(2.3f, 3, 3.4f, 1))));
      EXPECT_EQ(v->GetPixelGreyscale(5, 0, 19, 3), static_cast<short>(std::lround(Affine(5.3f, 0, 18.4f, 3))));
    }
    EXPECT_EQ(voxels, first);
  }
  SetThreadCount(saved);
}

}  // namespace
