/*
 * Checks voxel lookups, resampling and gradients on small ramp volumes, where the value at a voxel
 * encodes its position and each expected number can be worked out by hand. A modelling object is
 * first bound to an image with SetImage; lookups then take index coordinates, while resampling
 * goes from an output voxel through world space, and an optional transformation, back into the
 * source. The geometry calls replace the bound image's own content, whereas the ResampleIntoImage
 * family fills a separate output. Nearest and linear variants share this interface, so the tests
 * pick whichever makes the expected values exact.
 */
#include "modelling/kivImageModelingBaseT.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "modelling/kivImageModelingLinearT.h"
#include "support/kivVolumeFixtures.h"

namespace {

using Nearest = kivImageModelingBaseT<short, float>;
using Linear = kivImageModelingLinearT<short, float>;

// Geometry of volume moved by (dx, dy, dz) mm in world space.
kivImageInfo Shifted(const kivImageDataT<short>& volume, float dx, float dy, float dz) {
  // Works on a copy, so the volume keeps its geometry. Elements 4 to 6 take the translation, and
  // UpdateOrientation has to come after the edit so that the orientation derived from them
  // follows.
  kivImageInfo g = *volume.GetInfo();
  g.m_fQuaternion[4] += dx;
  g.m_fQuaternion[5] += dy;
  g.m_fQuaternion[6] += dz;
  g.UpdateOrientation(-2);
  return g;
}

// Geometry of volume rotated by angle (radians) about the z axis through its first voxel.
kivImageInfo RotatedAboutZ(const kivImageDataT<short>& volume, float angle) {
  kivImageInfo g = *volume.GetInfo();
  // Sets the z part of a unit quaternion, sin(angle / 2), which is about 0.247 for 0.5 rad. This
  // is a pure z rotation only if the volume has no rotation of its own, since the x and y parts
  // are left as they are.
  g.m_fQuaternion[3] = std::sin(angle / 2.f);
  g.UpdateOrientation(-2);
  return g;
}

// Shifts every world point by a fixed vector; the inverse mapping shifts back.
class ShiftX : public kivTransformation {
 public:
  explicit ShiftX(float dx) : m_fDx(dx) {}
  // Changes the point in place and touches x alone, so a chain of shifts simply adds up.
  void Transform(float p[4]) const override { p[0] += m_fDx; }
  void TransformInverse(float p[4]) const override { p[0] -= m_fDx; }

 private:
  float m_fDx;
};

// Reduces the voxels to their distinct values; an unexpected blended or background value then
// shows up wherever it occurs.
std::set<short> Values(const kivImageDataT<short>& v) {
  std::set<short> s;
  const short* d = v.GetImageData();
  for (int i = 0; i < v.GetNumberOfPixels(); ++i) s.insert(d[i]);
  return s;
}

TEST(kivImageModelingBaseT, NearestLookupsRoundClampAndMirror) {
  auto v = kivtest::MakeRampVolume<short>(4, 3, 2);  // value = x + 4 y + 12 z
  Nearest m;
  m.SetImage(v.get());
  struct Case {
    const char* name;
    float x, y, z, t;
    float expected;
  };
  // The ramp makes each result traceable: the far corner (4, 3, 2) clamps to (3, 2, 1), which
  // reads 3 + 8 + 12 = 23. The rows with -0.5, -500 and NaN must end on index 0 and not before the
  // buffer.
  const Case checked[] = {
      {"on a voxel", 1, 2, 1, 0, 21},
      {"halves round away from zero", 1.5f, 0.49f, 0, 0, 2},
      {"minus a half rounds to -1, clamped to 0", -0.5f, 0, 0, 0, 0},
      {"far below the grid", -500, -7, -1, 0, 0},
      {"past the far corner", 4, 3, 2, 3, 23},
      {"not a number reads the first voxel", NAN, 1, 0, 0, 4},
  };
  for (const Case& c : checked) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.GetPixelFloatValueWithCheck(c.x, c.y, c.z, c.t), c.expected);
    EXPECT_EQ(m.GetPixelFloatValueAt(c.x, c.y, c.z, c.t), c.expected);
  }
  // Reflection turns at the border voxel without repeating it, so for n = 4 the pattern has period
  // 6. Index 7 folds to 2 * 3 - 7 = -1 and then to 1.
  const Case mirrored[] = {
      {"-1 reads 1", -1, 0, 0, 0, 1},
      {"n reads n - 2 on every axis; the single t voxel absorbs any t", 4, 3, 2, 5, 2 + 4 + 0},
      {"reflected twice", 7, 0, 0, 0, 1},
      {"negative far point", -3, 0, 0, 0, 3},
  };
  for (const Case& c : mirrored) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.GetPixelFloatValueMirror(c.x, c.y, c.z, c.t), c.expected);
  }
  // The plain lookups are given points whose rounded index lies inside the grid. 1.5 rounds to 2,
  // so the first one reads 2 + 12 = 14; the shorter overloads leave out t, or z and t.
  EXPECT_EQ(m.GetPixelFloatValue(1.5f, 0.f, 1.f, 0.f), 14);
  EXPECT_EQ(m.GetPixelFloatValue(2.f, 1.4f, 1.f), 18);
  EXPECT_EQ(m.GetPixelFloatValue(2.f, 1.f), 6);
}

TEST(kivImageModelingBaseT, ResampleIntoOwnGeometryChangesNothing) {
  auto v = kivtest::MakeRampVolume<short>(5, 4, 3, 1.5f);
  const short* before = v->GetImageData();
  // A copy of the geometry, so the target does not alias the info of the image being resampled.
  const kivImageInfo own = *v->GetInfo();
  Linear linear;
  linear.SetImage(v.get());
  EXPECT_TRUE(linear.ResampleIntoGeometry(&own));
  EXPECT_TRUE(linear.ResampleIntoGeometryClamped(&own));
  // Comparing the pointer, not just the values, shows that the request was recognised as a no-op
  // and the buffer was not replaced.
  EXPECT_EQ(v->GetImageData(), before);
  for (int i = 0; i < v->GetNumberOfPixels(); ++i) ASSERT_EQ(v->GetImageData()[i], i);
}

TEST(kivImageModelingBaseT, NearestResamplingKeepsLabelValues) {
  auto labels = kivtest::MakeLabelBlockVolume(16, 16, 3, {{2, 2, 0, 9, 7, 2, 3}, {6, 8, 0, 13, 14, 2, 7}});
  const kivImageInfo rotated = RotatedAboutZ(*labels, 0.5f);
  Nearest m;
  m.SetImage(labels.get());
  ASSERT_TRUE(m.ResampleIntoGeometry(&rotated));
  // The bound image takes over the target geometry together with the new voxels, so later
  // index-to-world conversions match its content.
  EXPECT_TRUE(labels->GetInfo()->IsSameOrientation(&rotated));
  // Interpolated in-between values such as 5 must not appear; 0 fills what falls outside.
  EXPECT_EQ(Values(*labels), (std::set<short>{0, 3, 7}));
  // Grid point (0, 15) is rotated to world x = -15 sin(0.5) < 0: outside the source.
  EXPECT_EQ(labels->GetPixelGreyscale(0, 15, 1), 0);
}

TEST(kivImageModelingBaseT, ValuesOutsideTheSourceFollowTheBackgroundRule) {
  // Moving the grid 2 mm along x puts its last two columns outside the 4-wide source.
  struct Case {
    const char* name;
    short base;
    bool clamped;
    short outside;
  };
  // Without clamping, the fill depends on the content: an image with negative values uses its
  // minimum, one without uses 0 even when its minimum is 5.
  const Case cases[] = {
      {"CT: the image minimum", -1000, false, -1000},
      {"no negative values: 0", 5, false, 0},
      {"clamped: the border voxel", -1000, true, -1000 + 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = kivtest::MakeRampVolume<short>(4, 2, 2, 1.f, c.base);
    const kivImageInfo target = Shifted(*v, 2.f, 0.f, 0.f);
    Nearest m;
    m.SetImage(v.get());
    ASSERT_TRUE(c.clamped ? m.ResampleIntoGeometryClamped(&target) : m.ResampleIntoGeometry(&target));
    // Output x = 0 reads source x = 2, and y = z = 1 add 4 and 8 to the ramp.
    EXPECT_EQ(v->GetPixelGreyscale(0, 1, 1), c.base + 2 + 4 + 8);
    EXPECT_EQ(v->GetPixelGreyscale(1, 0, 0), c.base + 3);
    EXPECT_EQ(v->GetPixelGreyscale(2, 0, 0), c.outside);
    // Clamping moves x alone back to 3; y and z still count, which adds 4 + 8 = 12 to the border
    // value of the first row.
    EXPECT_EQ(v->GetPixelGreyscale(3, 1, 1), c.clamped ? c.outside + 12 : c.outside);
  }
}

TEST(kivImageModelingBaseT, StoredValuesFollowTheVoxelTypeRule) {
  // Source voxels (a, b) along x; the one output voxel sits at x = f, so the linear value is
  // (1 - f) a + f b.
  struct Case {
    const char* name;
    short a, b;
    float f;
    unsigned short code;
    short expected;
  };
  // At f = 0.17 the blend of 0 and -10 is -1.7, at f = 0.25 the blend of 0 and 10 is 2.5. The row
  // with -3 makes sure that rounding does not move a value that is already whole.
  const Case cases[] = {
      {"-1.7 rounds to -2", 0, -10, 0.17f, 15, -2},   {"2.5 rounds to 3", 0, 10, 0.25f, 15, 3},
      {"-3 stays -3", -3, 7, 0.f, 15, -3},            {"unsigned char code rounds too", 0, 10, 0.25f, 8, 3},
      {"non-integer code truncates -1.7", 0, -10, 0.17f, 64, -1}, {"non-integer code truncates 2.5", 0, 10, 0.25f, 64, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto source = kivtest::MakeVolume<short>(2, 1, 1);
    source->GetImageData()[0] = c.a;
    source->GetImageData()[1] = c.b;
    // The rule follows the type code set on the source, not the C++ voxel type: the storage is
    // short in all cases, yet code 64 truncates.
    source->SetDataType(c.code);
    auto out = kivtest::MakeVolume<short>(1, 1, 1);
    const kivImageInfo at = Shifted(*out, c.f, 0.f, 0.f);
    // Allocating with the shifted geometry is what places the single output voxel at x = f; the
    // null transformation below adds no further movement.
    ASSERT_TRUE(out->NewImage(&at));
    Linear m;
    m.SetImage(source.get());
    ASSERT_TRUE(m.ResampleIntoImage(out.get(), nullptr));
    EXPECT_EQ(out->GetImageData()[0], c.expected);
  }
}

TEST(kivImageModelingBaseT, FloatVoxelsKeepFractions) {
  auto source = kivtest::MakeVolume<float>(2, 1, 1);
  source->GetImageData()[1] = -10.f;
  auto out = kivtest::MakeVolume<float>(1, 1, 1);
  kivImageInfo at = *out->GetInfo();
  at.m_fQuaternion[4] = 0.17f;
  at.UpdateOrientation(-2);
  ASSERT_TRUE(out->NewImage(&at));
  kivImageModelingLinearT<float, float> m;
  m.SetImage(source.get());
  ASSERT_TRUE(m.ResampleIntoImage(out.get(), nullptr));
  EXPECT_NEAR(out->GetImageData()[0], -1.7f, 1e-5f);  // float interpolation error only
  // The same float buffers now go through rounding, because the source declares an integer code.
  source->SetDataType(15);
  ASSERT_TRUE(m.ResampleIntoImage(out.get(), nullptr));
  EXPECT_EQ(out->GetImageData()[0], -2.f);
}

TEST(kivImageModelingBaseT, ResampleToSpacingKeepsExtentOriginAndTypeCode) {
  auto v = kivtest::MakeRampVolume<short>(5, 3, 1, 1.f);  // value = x + 5 y
  v->SetDataType(16);
  v->SetFileName("atlas.nii");
  Linear m;
  m.SetImage(v.get());
  // Five voxels at 1 mm span 4 mm between first and last centre, and three voxels at 2 mm span the
  // same 4 mm.
  const float spacing[4] = {2.f, 1.f, 1.f, 1.f};
  ASSERT_TRUE(m.ResampleToSpacing(spacing));
  int nx, ny, nz, nt;
  v->GetImageSize(nx, ny, nz, nt);
  EXPECT_EQ(nx, 3);  // ceil(4 / 2 + 1)
  EXPECT_EQ(ny, 3);
  float sx, sy, sz, st;
  v->GetImageSpacing(sx, sy, sz, st);
  EXPECT_EQ(sx, 2.f);
  float p[4] = {0, 0, 0, 0};
  v->ImageToWorld(p);
  EXPECT_NEAR(p[0], 0.f, 1e-6f);  // first voxel stays in place
  // Output columns fall on source x = 0, 2 and 4, so no blending is involved and the values are
  // exact.
  const short expected[] = {0, 2, 4, 5, 7, 9, 10, 12, 14};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(v->GetImageData()[i], expected[i]) << i;
  EXPECT_EQ(v->GetDataType(), 16);
  EXPECT_EQ(v->GetFileName(), "atlas.nii");
  // Asking for the current grid is a no-op.
  const int size[4] = {3, 3, 1, 1};
  const short* before = v->GetImageData();
  EXPECT_TRUE(m.ResampleToSizeAndSpacing(size, spacing));
  EXPECT_EQ(v->GetImageData(), before);
}

TEST(kivImageModelingBaseT, ResamplingRejectsMissingTargets) {
  auto v = kivtest::MakeRampVolume<short>(3, 3, 3);
  auto tiny = kivtest::MakeVolume<short>(1, 1, 1, 1.f, short(4));
  // Default-constructed, with no NewImage call, so it has no voxels to fill.
  kivImageDataT<short> empty;
  const float spacing[4] = {2.f, 2.f, 2.f, 1.f};
  const int size[4] = {2, 2, 2, 1};
  // One axis without voxels is enough for the size to be refused.
  const int noVoxels[4] = {0, 2, 2, 1};
  Nearest m;
  m.SetImage(v.get());
  EXPECT_FALSE(m.ResampleIntoGeometry(nullptr));
  EXPECT_FALSE(m.ResampleIntoGeometryClamped(nullptr));
  EXPECT_FALSE(m.ResampleIntoImage(nullptr, nullptr));
  EXPECT_FALSE(m.ResampleIntoImage(&empty, nullptr));
  EXPECT_FALSE(m.ResampleIntoImageInverse(&empty, nullptr));
  EXPECT_FALSE(m.ResampleIntoImageInverseClamped(&empty, nullptr));
  EXPECT_FALSE(m.ResampleIntoImageClamped(&empty, nullptr));
  EXPECT_FALSE(m.ResampleIntoImageMirror(&empty, nullptr));
  EXPECT_FALSE(m.ResampleIntoImageByTransforms(&empty, nullptr, 0, false, 0));
  EXPECT_FALSE(m.ResampleToSizeAndSpacing(noVoxels, spacing));
  // After all the refused calls the source must still hold its ramp; a resampler that cleared or
  // replaced it before checking its arguments would fail here.
  for (int i = 0; i < 27; ++i) ASSERT_EQ(v->GetImageData()[i], i);
  Nearest onTiny;
  onTiny.SetImage(tiny.get());
  // A single-voxel source cannot be respaced either, even though it is a valid image.
  EXPECT_FALSE(onTiny.ResampleToSpacing(spacing));
  EXPECT_FALSE(onTiny.ResampleToSizeAndSpacing(size, spacing));
  Nearest unset;
  EXPECT_FALSE(unset.ResampleToSpacing(spacing));
  EXPECT_FALSE(unset.ResampleIntoImage(v.get(), nullptr));
}

TEST(kivImageModelingBaseT, TransformationsMapOutputPoints) {
  auto source = kivtest::MakeRampVolume<short>(6, 1, 1);  // value = x
  auto out = kivtest::MakeVolume<short>(3, 1, 1);
  ShiftX shift(2.f);
  Nearest m;
  m.SetImage(source.get());
  // Forward: output x reads source x + 2; the second mapping reads x - 2 (outside: background 0).
  ASSERT_TRUE(m.ResampleIntoImage(out.get(), &shift));
  EXPECT_EQ(Values(*out), (std::set<short>{2, 3, 4}));
  EXPECT_EQ(out->GetImageData()[0], 2);
  ASSERT_TRUE(m.ResampleIntoImageInverse(out.get(), &shift));
  // The outputs read x = -2, -1 and 0: the first falls outside and gets background 0, the last
  // reads the source value 0.
  EXPECT_EQ(out->GetImageData()[0], 0);
  EXPECT_EQ(out->GetImageData()[2], 0);
  ASSERT_TRUE(m.ResampleIntoImageInverseClamped(out.get(), &shift));
  EXPECT_EQ(out->GetImageData()[0], 0);  // clamped to the first column
  EXPECT_EQ(out->GetImageData()[2], 0);
  ASSERT_TRUE(m.ResampleIntoImageClamped(out.get(), &shift));
  EXPECT_EQ(out->GetImageData()[2], 4);
  ShiftX far(4.f);
  ASSERT_TRUE(m.ResampleIntoImageMirror(out.get(), &far));
  EXPECT_EQ(out->GetImageData()[1], 5);
  EXPECT_EQ(out->GetImageData()[2], 4);  // x = 6 mirrors to 2 * 5 - 6

  // A list of transformations is applied in order; null entries are skipped.
  ShiftX back(-5.f);
  kivTransformation* list[] = {&shift, nullptr, &shift};
  // The two shifts add up to 4, so the outputs read x = 4, 5 and 6. The flag decides what happens
  // at 6: true writes the fill value 99, false takes the nearest border voxel.
  ASSERT_TRUE(m.ResampleIntoImageByTransforms(out.get(), list, 3, true, 99));
  EXPECT_EQ(out->GetImageData()[0], 4);
  EXPECT_EQ(out->GetImageData()[1], 5);
  EXPECT_EQ(out->GetImageData()[2], 99);  // x = 6 is past the source: fill value
  ASSERT_TRUE(m.ResampleIntoImageByTransforms(out.get(), list, 3, false, 99));
  EXPECT_EQ(out->GetImageData()[2], 5);  // nearest voxel, clamped
  kivTransformation* toLeft[] = {&back};
  // Clamping has to work at the low end as well: output 2 reads x = 2 - 5 = -3, which becomes
  // voxel 0.
  ASSERT_TRUE(m.ResampleIntoImageByTransforms(out.get(), toLeft, 1, false, 99));
  EXPECT_EQ(out->GetImageData()[2], 0);
  ASSERT_TRUE(m.ResampleIntoImageByTransforms(out.get(), nullptr, 0, true, 99));  // none: identity
  EXPECT_EQ(out->GetImageData()[2], 2);

  // The 9s mark elements that must not be written.
  float mapped[4] = {9, 9, 9, 9};
  const float in[4] = {1, 2, 3, 4};
  // Without a list the call returns false but still copies the input for the given dimension, so
  // the caller gets a usable identity mapping.
  EXPECT_FALSE(m.ApplyTransforms(nullptr, 1, 3, in, mapped));
  EXPECT_EQ(mapped[2], 3.f);
  EXPECT_EQ(mapped[3], 9.f);  // above the dimension: untouched
  EXPECT_TRUE(m.ApplyTransforms(list, 3, 2, in, mapped));
  // 1 + 2 + 2 = 5; the null entry in the middle does not end the chain.
  EXPECT_EQ(mapped[0], 5.f);
}

TEST(kivImageModelingBaseT, GradientsAreCentralDifferencesPerMillimetre) {
  // Index-space ramp 2x + 3y + 5z on a 2 mm grid: per mm 1, 1.5, 2.5.
  auto v = kivtest::MakeVolume<short>(6, 6, 6, 2.f);
  for (int z = 0; z < 6; ++z)
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x) v->GetImageData()[x + 6 * y + 36 * z] = static_cast<short>(2 * x + 3 * y + 5 * z);
  Linear m;
  m.SetImage(v.get());
  // The -7 is a marker for the unused fourth component of a 3-D image.
  float g[4] = {0, 0, 0, -7};
  m.GetPixelGradient(g, 2.f, 2.5f, 3.f, 0.f);
  EXPECT_NEAR(g[0], 1.f, 1e-5f);  // float interpolation error only
  EXPECT_NEAR(g[1], 1.5f, 1e-5f);
  EXPECT_NEAR(g[2], 2.5f, 1e-5f);
  EXPECT_EQ(g[3], -7.f);  // above the dimension: not written
  EXPECT_NEAR(m.GetPixelGradientMagnitude(2.f, 2.5f, 3.f, 0.f), std::sqrt(1.f + 2.25f + 6.25f), 1e-5f);
  EXPECT_NEAR(m.GetPartialDifferential(2, 2.f, 2.f, 2.f, 0.f), 2.5f, 1e-5f);
  // At the corner the clamped lookups halve the difference along every axis.
  EXPECT_NEAR(m.GetMinGradientMagnitude(), std::sqrt(1.f + 2.25f + 6.25f) / 2.f, 1e-5f);
  EXPECT_NEAR(m.GetMaxGradientMagnitude(), std::sqrt(1.f + 2.25f + 6.25f), 1e-5f);
}

TEST(kivImageModelingBaseT, GradientErrorsNameTheProblem) {
  Linear unset;
  // The 5s show which components a failed call leaves unwritten.
  float g[4] = {5, 5, 5, 5};
  testing::internal::CaptureStderr();
  unset.GetPixelGradient(g, 1, 1, 1, 0);
  const float d = unset.GetPartialDifferential(0, 1, 1, 1, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: have not set image before getting gradient\n"
            "error: have not set image before getting partial differential\n");
  EXPECT_EQ(d, 0.f);
  EXPECT_EQ(g[0], 5.f);

  auto v = kivtest::MakeRampVolume<short>(3, 3, 3);
  // A negative spacing on axis 1 alone: the axes are handled in order, so axis 0 is finished
  // before the error and axis 2 is not reached.
  const float spacing[4] = {1.f, -0.5f, 1.f, 1.f};
  v->SetImageSpacing(spacing);
  Linear m;
  m.SetImage(v.get());
  testing::internal::CaptureStderr();
  m.GetPixelGradientWorld(g, 1, 1, 1, 0);
  const float dy = m.GetPartialDifferential(1, 1, 1, 1, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: get gradient of dimension 1 which has -0.5 mm spacing\n"
            "error: get differential of dimension 1 which has -0.5 mm spacing\n");
  EXPECT_NEAR(g[0], 1.f, 1e-5f);  // axis 0 was computed before the failing axis
  EXPECT_EQ(g[1], 5.f);
  EXPECT_EQ(g[2], 5.f);
  EXPECT_EQ(dy, 0.f);
}

TEST(kivImageModelingBaseT, CloneKeepsClassAndImage) {
  auto v = kivtest::MakeRampVolume<short>(2, 1, 1);  // 0, 1
  Nearest nearest;
  Linear linear;
  nearest.SetImage(v.get());
  linear.SetImage(v.get());
  Nearest* a = nullptr;
  Nearest* b = nullptr;
  // The new object is handed out twice, as the return value and through the pointer argument, and
  // both must agree.
  ASSERT_EQ(nearest.CloneTo(&a), a);
  ASSERT_EQ(linear.CloneTo(&b), b);
  // Clones share the image rather than copy it, so the volume has to outlive them.
  EXPECT_EQ(a->GetImage(), v.get());
  EXPECT_EQ(b->GetImage(), v.get());
  EXPECT_EQ(a->GetPixelFloatValueAt(0.25f, 0, 0, 0), 0.f);
  // Through the same base pointer type, 0.25 reads 0 from the nearest clone and 0.25 * 1 from the
  // linear one, which proves that the dynamic class was kept.
  EXPECT_EQ(b->GetPixelFloatValueAt(0.25f, 0, 0, 0), 0.25f);
  // The caller owns the clones; b is deleted through a base pointer.
  delete a;
  delete b;
  EXPECT_EQ(nearest.CloneTo(nullptr), nullptr);
}

}  // namespace
