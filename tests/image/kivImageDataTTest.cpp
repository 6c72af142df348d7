#include "image/kivImageDataT.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/kivVolumeFixtures.h"
#include "util/kivMessage.h"

using kivtest::MakeRampVolume;
using kivtest::MakeVolume;

namespace {

// Reads the cached slice sizes, which only derived classes can see.
template <typename T>
class Probe : public kivImageDataT<T> {
 public:
  // The base class depends on T, so without this-> the compiler would not look the member up
  // there.
  int SizeXY() const { return this->m_iSizeXY; }
  int SizeXYZ() const { return this->m_iSizeXYZ; }
};

// Naive reflection, one bounce at a time, as a reference for the mirrored reads.
int ReflectNaively(int i, int n) {
  // Each pass folds at the lower edge first, then at the upper one, without repeating the edge
  // voxel. With n = 3, index 7 becomes 4 - 7 = -3, then 3, then 4 - 3 = 1, which is in range. Each
  // round trip shortens the distance by 2n - 2, so index 100 with n = 3 needs 25 passes, within
  // the limit of 100.
  for (int bounce = 0; bounce < 100; ++bounce) {
    if (i < 0) i = -i;
    if (i > n - 1) i = 2 * n - 2 - i;
    if (i >= 0 && i <= n - 1) return i;
  }
  // An axis of one voxel ends here for any index but 0, since 2 flips to -2 and back without
  // settling. The mirror test calls this only for axes of 3 and 4 voxels.
  return -1;
}

}  // namespace

// The fixture holds no state; it only lets each typed test body run once per voxel type, with
// TypeParam set to that type.
template <typename T>
class kivImageDataTTyped : public testing::Test {};
using VoxelTypes = testing::Types<short, float, double, bool>;
// The type list must be registered before the first TYPED_TEST that uses the fixture.
TYPED_TEST_SUITE(kivImageDataTTyped, VoxelTypes);

// A default-constructed volume already knows its voxel size in bytes and reports dimension 1,
// although it holds no voxels.
TYPED_TEST(kivImageDataTTyped, ConstructedVolumeIsEmpty) {
  kivImageDataT<TypeParam> volume;
  kivImageInfo info;
  ASSERT_TRUE(volume.GetImageInfo(&info));
  EXPECT_EQ(volume.GetDimension(), 1);
  EXPECT_EQ(info.m_iByteOfType, int(sizeof(TypeParam)));
  EXPECT_EQ(volume.GetNumberOfPixels(), 0);
  EXPECT_TRUE(volume.IsEmpty());
  EXPECT_EQ(volume.GetGiplUserValue(), 815);
  EXPECT_EQ(volume.GetGiplFlags(), 0);
  // The centre starts at 1e20, whereas an all-zero image computes to 0 (see GreyscaleCentre), so
  // the two states can be told apart.
  float c[4];
  volume.GetGreyscaleCentre(c[0], c[1], c[2], c[3]);
  EXPECT_EQ(c[0], 1e20f);
}

// The code for double is 0, which is also the data type a fresh kivImageInfo prints, so 0 alone
// does not prove that voxels are double.
TEST(kivImageDataT, TypeCodesOfTheInstantiations) {
  EXPECT_EQ(kivImageDataT<short>().GetDataType(), 15);
  EXPECT_EQ(kivImageDataT<float>().GetDataType(), 64);
  EXPECT_EQ(kivImageDataT<double>().GetDataType(), 0);
  EXPECT_EQ(kivImageDataT<bool>().GetDataType(), 7);
}

TYPED_TEST(kivImageDataTTyped, NewImageLinearIndexAndCopies) {
  // The probe is needed for the cached sizes: 4 * 3 = 12 voxels per slice and 12 * 2 = 24 per
  // volume. They must follow every change of grid, because they are stored apart from the sizes.
  Probe<TypeParam> volume;
  const int size[4] = {4, 3, 2, 1};
  const float spacing[4] = {1.f, 1.f, 2.f, 1.f};
  const kivImageInfo orientation;
  ASSERT_TRUE(volume.NewImage(3, size, spacing, &orientation));
  ASSERT_EQ(volume.GetNumberOfPixels(), 24);
  EXPECT_EQ(volume.SizeXY(), 12);
  EXPECT_EQ(volume.SizeXYZ(), 24);
  // A new buffer starts out zeroed, so callers may set just the voxels they need.
  for (int i = 0; i < 24; ++i) EXPECT_EQ(volume.GetPixelGreyscaleByIndex(i), TypeParam(0));

  const TypeParam one = TypeParam(1);
  // x runs fastest, then y, then z: voxel (1, 2, 1) lies at 1 + 2 * 4 + 1 * 12 = 21, the index
  // read directly below.
  ASSERT_TRUE(volume.SetPixelByGreyscale(1, 2, 1, 0, one));
  EXPECT_EQ(volume.GetImageData()[21], one);
  EXPECT_EQ(volume.GetPixelGreyscale(1, 2, 1), one);
  const int idx[4] = {1, 2, 1, 0};
  EXPECT_EQ(volume.GetPixelGreyscale(idx), one);
  EXPECT_EQ(volume.GetMaxGreyscale(), one);
  EXPECT_EQ(volume.GetMinGreyscale(), TypeParam(0));

  // A clone owns its own voxels.
  kivImageDataT<TypeParam>* clone = nullptr;
  // CloneTo is handed the address of a null pointer and stores a new volume there. The caller owns
  // it, so a unique_ptr takes it over straight away.
  ASSERT_NE(volume.CloneTo(&clone), nullptr);
  std::unique_ptr<kivImageDataT<TypeParam>> owned(clone);
  EXPECT_NE(clone->GetImageData(), volume.GetImageData());
  EXPECT_EQ(clone->GetPixelGreyscale(1, 2, 1, 0), one);
  EXPECT_TRUE(clone->IsSameGrid(&volume));
  // Clearing voxel 21 in the source after cloning would also change the clone if the two shared a
  // buffer.
  volume.SetPixelByIndex(21, TypeParam(0));
  EXPECT_EQ(clone->GetPixelGreyscale(1, 2, 1, 0), one);
}

TEST(kivImageDataT, FourDimensionalLinearIndex) {
  kivImageDataT<short> volume;
  const int size[4] = {2, 3, 4, 5};
  const float spacing[4] = {1.f, 1.f, 1.f, 1.f};
  const kivImageInfo orientation;
  ASSERT_TRUE(volume.NewImage(4, size, spacing, &orientation));
  ASSERT_EQ(volume.GetNumberOfPixels(), 120);
  volume.SetPixelByGreyscale(1, 2, 3, 4, 9);
  // The strides are 1, 2, 2 * 3 = 6 and 6 * 4 = 24, so this is 1 + 4 + 18 + 96 = 119, the last of
  // the 120 voxels. A wrong stride for t would land elsewhere or past the end.
  EXPECT_EQ(volume.GetImageData()[1 + 2 * 2 + 3 * 6 + 4 * 24], 9);
  const int idx[4] = {1, 2, 3, 4};
  EXPECT_EQ(volume.GetPixelGreyscale(idx), 9);
}

TEST(kivImageDataT, NewImageReusesBufferOfSameCount) {
  auto volume = MakeRampVolume<short>(4, 3, 2);
  // 4 * 3 * 2 and 6 * 4 * 1 both make 24 voxels, so the second grid keeps the buffer and this
  // pointer stays valid. The ramp values must still be wiped, or old voxels would appear in the
  // new grid.
  const short* before = volume->GetImageData();
  const int size[4] = {6, 4, 1, 1};
  const float spacing[4] = {2.f, 2.f, 2.f, 1.f};
  const kivImageInfo orientation;
  ASSERT_TRUE(volume->NewImage(3, size, spacing, &orientation));
  EXPECT_EQ(volume->GetImageData(), before);
  for (int i = 0; i < 24; ++i) EXPECT_EQ(volume->GetPixelGreyscaleByIndex(i), 0) << i;
  int n[4];
  volume->GetImageSize(n[0], n[1], n[2], n[3]);
  EXPECT_EQ(n[0], 6);
  EXPECT_EQ(n[2], 1);

  // A single-voxel grid is always allocated afresh and zeroed.
  const int one[4] = {1, 1, 1, 1};
  ASSERT_TRUE(volume->NewImage(3, one, spacing, &orientation));
  // This 5 would show up in the last check if the next NewImage kept the old content.
  volume->SetPixelByIndex(0, 5);
  ASSERT_TRUE(volume->NewImage(3, one, spacing, &orientation));
  EXPECT_EQ(volume->GetNumberOfPixels(), 1);
  EXPECT_EQ(volume->GetPixelGreyscaleByIndex(0), 0);
}

TEST(kivImageDataT, NewImageRejectsBadGrids) {
  struct Case {
    const char* name;
    int dimension;
    int size[4];
    std::string error;
  };
  // The counts in the messages show that multiplication stops at the first axis that makes the
  // product negative: 4 * -3 = -12 is reported, not -24. Two negative sizes are therefore caught
  // at -4, though -4 * -3 = 12 would pass for a valid count. The third case is 2^32, which would
  // wrap to 0 in a 32-bit int, so the product has to be formed in a wider type.
  const Case cases[] = {
      {"negative size", 3, {4, -3, 2, 1}, "error: cannot allocate -12 voxels in NewImage\n"},
      {"two negative sizes", 2, {-4, -3, 1, 1}, "error: cannot allocate -4 voxels in NewImage\n"},
      {"count beyond int", 3, {2048, 2048, 1024, 1},
       "error: cannot allocate 4294967296 voxels in NewImage\n"},
      {"dimension 0", 0, {4, 3, 2, 1}, "error: image dimension 0 is outside 1 to 4 in NewImage\n"},
      {"dimension 5", 5, {4, 3, 2, 1}, "error: image dimension 5 is outside 1 to 4 in NewImage\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto volume = MakeVolume<short>(2, 2, 2);
    const float spacing[4] = {1.f, 1.f, 1.f, 1.f};
    testing::internal::CaptureStderr();
    // The volume's own info serves as a valid orientation, so a refusal can only come from the
    // size or the dimension.
    EXPECT_FALSE(volume->NewImage(c.dimension, c.size, spacing, volume->GetInfo()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.error);
  }
}

TEST(kivImageDataT, NewImageTakesOrientationAndResetsBookkeeping) {
  kivImageInfo reference;
  reference.m_iDimension = 3;
  for (int i = 0; i < 3; ++i) reference.m_iSize[i] = 5;
  reference.m_fSpacing[0] = 2.f;
  reference.m_fQuaternion[4] = 10.f;
  // Writing the quaternion fields does not touch the matrices; this call derives them, and without
  // it the offset of 10 mm would not reach ImageToWorld.
  reference.UpdateOrientation(-2);

  kivImageDataT<float> volume;
  // These are set before NewImage to show what it discards: user value and flags return to 815 and
  // 0, while the file name survives.
  volume.SetGiplUserValue(3);
  volume.SetGiplFlags(7);
  volume.SetFileName("kept.gipl");
  ASSERT_TRUE(volume.NewImage(&reference));
  EXPECT_EQ(volume.GetGiplUserValue(), 815);
  EXPECT_EQ(volume.GetGiplFlags(), 0);
  EXPECT_EQ(volume.GetFileName(), "kept.gipl");
  EXPECT_EQ(volume.GetNumberOfPixels(), 125);
  float v[4] = {1.f, 0.f, 0.f, 0.f};
  // Voxel 1 at 2 mm spacing with an offset of 10 mm lies at 1 * 2 + 10 = 12 mm.
  volume.ImageToWorld(v);
  EXPECT_FLOAT_EQ(v[0], 12.f);

  // A null orientation reports and keeps the previous one.
  const int size[4] = {3, 1, 1, 1};
  const float spacing[4] = {2.f, 1.f, 1.f, 1.f};
  testing::internal::CaptureStderr();
  // The call still succeeds and allocates the new grid, so its return value does not tell the
  // caller that no orientation was given. Voxel 0 stays at the earlier offset of 10 mm.
  ASSERT_TRUE(volume.NewImage(1, size, spacing, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: image info source is null in \n");
  v[0] = 0.f;
  volume.ImageToWorld(v);
  EXPECT_FLOAT_EQ(v[0], 10.f);
}

TEST(kivImageDataT, SetImageAdoptsBuffer) {
  kivImageInfo info;
  info.m_iDimension = 2;
  info.m_iSize[0] = 3;
  info.m_iSize[1] = 2;
  info.m_iSize[2] = 7;  // beyond the dimension: not taken
  info.m_fSpacing[1] = 0.5f;
  // The buffer comes from new[] and passes to the volume, which uses this very memory instead of a
  // copy; the test must not delete it.
  short* buffer = new short[6]{0, 1, 2, 3, 4, 5};
  kivImageDataT<short> volume;
  ASSERT_TRUE(volume.SetImage(buffer, &info));
  EXPECT_EQ(volume.GetImageData(), buffer);
  EXPECT_EQ(volume.GetNumberOfPixels(), 6);
  // With 3 voxels per row, (2, 1) lies at 2 + 1 * 3 = 5, and the buffer holds its own indices.
  EXPECT_EQ(volume.GetPixelGreyscale(2, 1), 5);
  float s[4];
  volume.GetImageSpacing(s[0], s[1], s[2], s[3]);
  EXPECT_EQ(s[1], 0.5f);
  EXPECT_EQ(s[3], 1.f);

  testing::internal::CaptureStderr();
  // A failed call is not without effect: the volume also loses the six voxels it held before.
  EXPECT_FALSE(volume.SetImage(new short[6], nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: image info source is null in SetImage\n");
  EXPECT_TRUE(volume.IsEmpty());
}

// Voxels adopted inside a larger block (a reader's header bytes before them) are read in place and
// released with the whole block by every way a volume lets its voxels go.
TEST(kivImageDataT, VoxelsInsideABlockGoWithTheBlock) {
  kivImageInfo info;
  info.m_iDimension = 3;
  info.m_iSize[0] = 2, info.m_iSize[1] = 2, info.m_iSize[2] = 1;
  struct Case {
    const char* name;
    void (*release)(kivImageDataT<short>*);
  };
  const Case kCases[] = {
      {"released", [](kivImageDataT<short>* v) { v->ReleaseImageData(); }},
      {"new grid of another size",
       [](kivImageDataT<short>* v) {
         const int size[4] = {3, 1, 1, 1};
         const float spacing[4] = {1, 1, 1, 1};
         ASSERT_TRUE(v->NewImage(3, size, spacing, v->GetInfo()));
       }},
      {"another buffer adopted", [](kivImageDataT<short>* v) { v->SetImage(new short[4](), v->GetInfo()); }},
      {"copy of an empty volume",
       [](kivImageDataT<short>* v) {
         kivImageDataT<short> empty;
         v->CopyFrom(&empty);
       }},
      {"copy of another size", [](kivImageDataT<short>* v) { v->CopyFrom(kivtest::MakeVolume<short>(3, 3, 3).get()); }},
      {"detached to be freed by the caller",
       [](kivImageDataT<short>* v) {
         short* voxels = v->DetachImageData();
         EXPECT_EQ(std::vector<short>(voxels, voxels + 4), (std::vector<short>{4, 5, 6, 7}));
         delete[] voxels;
       }},
      {"detached for its room", [](kivImageDataT<short>* v) { delete[] v->DetachImageData(false); }},
      {"taken over by another volume",
       [](kivImageDataT<short>* v) {
         const short* voxels = v->GetImageData();
         kivImageDataT<short> taker;
         ASSERT_TRUE(taker.TakeImageData(v, v->GetInfo()));
         EXPECT_TRUE(v->IsEmpty());
         EXPECT_EQ(taker.GetImageData(), voxels);
         EXPECT_EQ(kivtest::VoxelValues(taker), (std::vector<short>{4, 5, 6, 7}));
       }},
      {"destroyed", [](kivImageDataT<short>*) {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    short* block = new short[7]{-1, -1, -1, 4, 5, 6, 7};
    kivImageDataT<short> volume;
    ASSERT_TRUE(volume.SetImageInBlock(block, 3, &info));
    EXPECT_EQ(volume.GetImageData(), block + 3);
    EXPECT_EQ(kivtest::VoxelValues(volume), (std::vector<short>{4, 5, 6, 7}));
    // The same voxels handed back in (as a resampling in place does) stay in their block.
    ASSERT_TRUE(volume.SetImage(volume.GetImageData(), &info));
    kivImageDataT<short> copy;
    ASSERT_TRUE(copy.CopyFrom(&volume));
    EXPECT_EQ(kivtest::VoxelValues(copy), (std::vector<short>{4, 5, 6, 7}));
    c.release(&volume);
  }
  testing::internal::CaptureStderr();
  kivImageDataT<short> volume;
  EXPECT_FALSE(volume.SetImageInBlock(new short[5], 1, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: image info source is null in SetImage\n");
  EXPECT_TRUE(volume.IsEmpty());
}

TEST(kivImageDataT, ClampedReads) {
  auto volume = MakeRampVolume<short>(4, 3, 2);  // value = x + 4y + 12z
  struct Case {
    const char* name;
    int x, y, z;
    short expected;
  };
  // Each axis is clamped on its own. (-5, 100, 0) becomes (0, 2, 0), value 8, and (10, -1, 1)
  // becomes (3, 0, 1), value 3 + 12 = 15.
  const Case cases[] = {
      {"inside", 1, 2, 1, 21},      {"x low, y high", -5, 100, 0, 8},
      {"x high, y low", 10, -1, 1, 15}, {"z below", 2, 1, -3, 6},
      {"z above", 0, 0, 9, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(volume->GetPixelGreyscaleClamped(c.x, c.y, c.z), c.expected);
    // The volume has a single time point, so t = 5 and t = -5 both fall back to it and the value
    // must not change.
    EXPECT_EQ(volume->GetPixelGreyscaleClamped(c.x, c.y, c.z, 5), c.expected);
    EXPECT_EQ(volume->GetPixelGreyscaleClamped(c.x, c.y, c.z, -5), c.expected);
  }
  // Without z and t the first slice is read: (-1, 7) clamps to (0, 2), value 8.
  EXPECT_EQ(volume->GetPixelGreyscaleClamped(-1, 7), 8);
}

TEST(kivImageDataT, MirroredReads) {
  auto volume = MakeRampVolume<short>(3, 4, 1);  // value = x + 3y
  struct Case {
    const char* name;
    int x, y;
  };
  const Case cases[] = {
      {"inside", 1, 2},         {"one before", -1, 0},  {"one after", 3, 3},
      {"reflects twice", 7, 0}, {"far negative", -9, -5}, {"far positive", 100, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reference folds x and y separately and then applies the ramp formula. For (100, 31) it
    // gives x = 0 and y = 1, so the value is 3.
    const short expected = short(ReflectNaively(c.x, 3) + 3 * ReflectNaively(c.y, 4));
    // z and t run over axes of one voxel: any index reads the only slice.
    EXPECT_EQ(volume->GetPixelGreyscaleMirror(c.x, c.y, 2, -1), expected);
  }
  // These fixed values do not depend on ReflectNaively, so an error shared by the reference and
  // the class would still show.
  EXPECT_EQ(volume->GetPixelGreyscaleMirror(-1, 0, 0, 0), 1);
  EXPECT_EQ(volume->GetPixelGreyscaleMirror(3, 0, 0, 0), 1);
  EXPECT_EQ(volume->GetPixelGreyscaleMirror(7, 0, 0, 0), 1);

  kivImageDataT<short> empty;
  // An empty volume has no voxel to mirror onto and yields 0 instead of reading the buffer.
  EXPECT_EQ(empty.GetPixelGreyscaleMirror(1, 0, 0, 0), 0);
}

TEST(kivImageDataT, FloatCoordinatesRoundHalfAwayFromZero) {
  auto volume = MakeRampVolume<float>(4, 3, 2);
  struct Case {
    float x, y, z;
    float expected;
  };
  // (2.5, 1.5, 0) rounds to (3, 2, 0), value 3 + 8 = 11; rounding halves to even would pick x = 2
  // and give 10. In the fourth case -0.4 and -0.49 go to 0 while z = 0.5 goes to slice 1, value
  // 12.
  const Case cases[] = {{1.5f, 0.f, 0.f, 2.f},     {1.49f, 0.f, 0.f, 1.f}, {2.5f, 1.5f, 0.f, 11.f},
                        {-0.4f, -0.49f, 0.5f, 12.f}, {0.f, 0.f, 0.49f, 0.f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y << "," << c.z);
    EXPECT_EQ(volume->GetPixelGreyscale(c.x, c.y, c.z, 0.f), c.expected);
  }
}

TEST(kivImageDataT, InsideTests) {
  auto volume = MakeVolume<short>(4, 3, 2, 2.f);  // tolerance 0.002 voxel units per axis
  struct Case {
    const char* name;
    float x, y, z;
    bool withTolerance;
    bool strict;
  };
  // With 4 voxels along x the strict range is 0 to 3. 3.001 exceeds it by less than the tolerance
  // of 0.002 and passes only the tolerant test; 3.003 fails both.
  const Case cases[] = {
      {"corner", 0.f, 0.f, 0.f, true, true},
      {"just below 0", -0.001f, 0.f, 0.f, true, false},
      {"just beyond last", 3.001f, 2.f, 1.f, true, false},
      {"below tolerance", -0.003f, 0.f, 0.f, false, false},
      {"beyond tolerance", 3.003f, 0.f, 0.f, false, false},
      {"z beyond tolerance", 1.f, 1.f, 1.003f, false, false},
      {"last voxel", 3.f, 2.f, 1.f, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(volume->InsideImageWithTolerance(c.x, c.y, c.z, 0.f), c.withTolerance);
    EXPECT_EQ(volume->InsideImage(c.x, c.y, c.z, 0.f), c.strict);
    const float idx[4] = {c.x, c.y, c.z, 0.f};
    EXPECT_EQ(volume->InsideImage(idx), c.strict);
  }
  EXPECT_TRUE(volume->InsideImage(3, 2, 1, 0));
  // A grid with one time point has t = 0 only, so t = 1 is outside even for a valid voxel.
  EXPECT_FALSE(volume->InsideImage(3, 2, 1, 1));
  EXPECT_FALSE(volume->InsideImage(-1, 0, 0, 0));

  // Only the dimension's axes count for the tolerance test.
  volume->SetDimension(2);
  EXPECT_TRUE(volume->InsideImageWithTolerance(1.f, 1.f, 50.f, 0.f));
  volume->SetDimension(1);
  // With dimension 1 not even x is limited by the tolerance test: -50 counts as inside.
  EXPECT_TRUE(volume->InsideImageWithTolerance(-50.f, 0.f, 0.f, 0.f));

  // No voxels: the integer, float and tolerance tests fail; the index array test looks at sizes only.
  kivImageDataT<short> empty;
  empty.SetDimension(3);
  EXPECT_FALSE(empty.InsideImage(0, 0, 0, 0));
  EXPECT_FALSE(empty.InsideImage(0.f, 0.f, 0.f, 0.f));
  EXPECT_FALSE(empty.InsideImageWithTolerance(0.f, 0.f, 0.f, 0.f));
  const float origin[4] = {0.f, 0.f, 0.f, 0.f};
  // A true result from the array form therefore does not mean that there is a voxel to read.
  EXPECT_TRUE(empty.InsideImage(origin));
}

TEST(kivImageDataT, WorldInsideTestAndClamp) {
  auto volume = MakeVolume<short>(4, 3, 2, 2.f);  // world x from 0 to 6 mm
  // The limits are voxel centres: the last of 4 voxels at 2 mm sits at 3 * 2 = 6 mm. 6.5 mm is
  // voxel 3.25 and already outside.
  EXPECT_TRUE(volume->InsideImageWorld(6.f, 4.f, 2.f, 0.f));
  EXPECT_FALSE(volume->InsideImageWorld(6.5f, 0.f, 0.f, 0.f));
  // ClampToImage changes its arguments in place and works in voxel units, not mm: y = 2.5 becomes
  // 2, the last row, although the spacing is 2 mm.
  float x = -1.f, y = 2.5f, z = 9.f, t = 3.f;
  volume->ClampToImage(x, y, z, t);
  EXPECT_EQ(x, 0.f);
  EXPECT_EQ(y, 2.f);
  EXPECT_EQ(z, 1.f);
  EXPECT_EQ(t, 0.f);
}

TEST(kivImageDataT, CopyFrom) {
  auto source = MakeRampVolume<short>(4, 3, 2, 1.5f);
  source->SetGiplUserValue(42);
  auto target = MakeVolume<short>(2, 2, 2);
  EXPECT_FALSE(target->CopyFrom(nullptr));
  // The target held 8 voxels and the source has 24, so the copy has to resize the buffer along
  // with the grid. The last voxel then reads 3 + 8 + 12 = 23.
  ASSERT_TRUE(target->CopyFrom(source.get()));
  EXPECT_EQ(target->GetNumberOfPixels(), 24);
  EXPECT_EQ(target->GetPixelGreyscale(3, 2, 1, 0), 23);
  EXPECT_EQ(target->GetGiplUserValue(), 42);
  EXPECT_TRUE(target->IsSameGrid(source.get()));
  EXPECT_NE(target->GetImageData(), source->GetImageData());
  // Copying a volume onto itself must neither release nor clear the buffer before reading it; the
  // 23 has to survive.
  EXPECT_TRUE(target->CopyFrom(target.get()));
  EXPECT_EQ(target->GetPixelGreyscale(3, 2, 1, 0), 23);
}

// An empty source must not leave the old voxels behind under the source's sizes: reading the new
// grid through a stale buffer of another size would run past its end.
TEST(kivImageDataT, CopyFromEmptySourceEmptiesTarget) {
  kivImageDataT<short> source;
  kivImageInfo big;
  big.m_iDimension = 3;
  for (int i = 0; i < 3; ++i) big.m_iSize[i] = 50;
  // Setting the info alone gives the source sizes of 50 without allocating, so it describes 125000
  // voxels and holds none. The target's old buffer has 8.
  source.SetImageInfo(&big);
  source.SetFileName("empty");

  auto target = MakeRampVolume<short>(2, 2, 2);
  ASSERT_TRUE(target->CopyFrom(&source));
  EXPECT_TRUE(target->IsEmpty());
  EXPECT_EQ(target->GetNumberOfPixels(), 0);
  EXPECT_EQ(target->GetFileName(), "empty");
  EXPECT_TRUE(target->IsSameGrid(&source));
  // (1, 1, 1) lies within both the old 2x2x2 grid and the copied sizes, so only the lack of a
  // buffer can make this false.
  EXPECT_FALSE(target->InsideImage(1, 1, 1, 0));
}

TEST(kivImageDataT, ReleaseImageData) {
  Probe<double> volume;
  const int size[4] = {4, 3, 2, 1};
  const float spacing[4] = {1.f, 1.f, 1.f, 1.f};
  const kivImageInfo orientation;
  ASSERT_TRUE(volume.NewImage(3, size, spacing, &orientation));
  volume.ReleaseImageData();
  EXPECT_TRUE(volume.IsEmpty());
  EXPECT_EQ(volume.GetNumberOfPixels(), 0);
  // Starting from -1 proves that GetImageSize writes the zeros itself.
  int n[4] = {-1, -1, -1, -1};
  volume.GetImageSize(n[0], n[1], n[2], n[3]);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(n[i], 0);
  // The cached slice sizes must drop to 0 as well, or index arithmetic would go on using the
  // released grid. The dimension is kept.
  EXPECT_EQ(volume.SizeXY(), 0);
  EXPECT_EQ(volume.SizeXYZ(), 0);
  EXPECT_EQ(volume.GetDimension(), 3);
  // A released volume can be filled again.
  ASSERT_TRUE(volume.NewImage(3, size, spacing, &orientation));
  EXPECT_EQ(volume.GetNumberOfPixels(), 24);
}

TEST(kivImageDataT, DetachImageDataHandsTheVoxelsToAnotherVolume) {
  auto source = MakeRampVolume<short>(4, 3, 2);
  const short* voxels = source->GetImageData();
  kivImageInfo info;
  ASSERT_TRUE(source->GetImageInfo(&info));
  kivImageDataT<short> taker;
  ASSERT_TRUE(taker.SetImage(source->DetachImageData(), &info));
  // The source is left as a released one; the taker holds the same array, values untouched.
  EXPECT_TRUE(source->IsEmpty());
  EXPECT_EQ(source->GetNumberOfPixels(), 0);
  EXPECT_EQ(source->GetDimension(), 3);
  EXPECT_EQ(taker.GetImageData(), voxels);
  EXPECT_TRUE(taker.IsSameGrid(kivtest::MakeVolume<short>(4, 3, 2).get()));
  EXPECT_EQ(taker.GetPixelGreyscale(3, 2, 1), 23);
  EXPECT_EQ(source->DetachImageData(), nullptr);  // nothing left to hand over
}

TEST(kivImageDataT, SettingVoxelWithoutBufferEndsProcess) {
  // In this style the child process starts the test program anew to run the statement, rather than
  // carrying on from a fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  kivImageDataT<short> volume;
  // Writing without a buffer ends the whole process with exit code 1 instead of returning false,
  // so callers must allocate first. The anchors in the pattern demand that nothing else is
  // printed.
  EXPECT_EXIT(volume.SetPixelByGreyscale(0, 0, 0, 0, 1), testing::ExitedWithCode(1),
              "^error: kivImageData does not have m_pImageData for SetPixelByGreyscale \n$");
}

TEST(kivImageDataT, IndexArrayReadNeedsDimensionTwoToFour) {
  auto volume = MakeRampVolume<short>(4, 1, 1);
  volume->SetDimension(1);
  const int idx[4] = {2, 0, 0, 0};
  testing::internal::CaptureStderr();
  // The array form picks its index formula by dimension and has none for 1, so it reports and
  // returns 0. The same index reads 2 once the dimension is 2, though the grid itself is
  // unchanged.
  EXPECT_EQ(volume->GetPixelGreyscale(idx), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "dimension error:1\n");
  volume->SetDimension(2);
  EXPECT_EQ(volume->GetPixelGreyscale(idx), 2);
}

TEST(kivImageDataT, GreyscaleCentre) {
  auto volume = MakeVolume<short>(3, 2, 1);
  volume->SetPixelByIndex(1, 1);  // (1, 0)
  volume->SetPixelByIndex(5, 3);  // (2, 1)
  float c[4];
  // The centre is the mean voxel index weighted by grey value. The weights are 1 at (1, 0) and 3
  // at (2, 1), so x = (1 + 2 * 3) / 4 = 7/4 and y = 3/4.
  ASSERT_TRUE(volume->ComputeGreyscaleCentre(false));
  volume->GetGreyscaleCentre(c[0], c[1], c[2], c[3]);
  EXPECT_FLOAT_EQ(c[0], 7.f / 4.f);
  EXPECT_FLOAT_EQ(c[1], 3.f / 4.f);
  EXPECT_FLOAT_EQ(c[2], 0.f);

  volume->SetPixelByIndex(5, 0);
  // With false, a centre that was already computed is kept and the call returns false, even though
  // the voxels have changed. After editing voxels, pass true: the single remaining weight at (1,
  // 0) then gives x = 1.
  EXPECT_FALSE(volume->ComputeGreyscaleCentre(false));
  volume->GetGreyscaleCentre(c[0], c[1], c[2], c[3]);
  EXPECT_FLOAT_EQ(c[0], 7.f / 4.f);
  ASSERT_TRUE(volume->ComputeGreyscaleCentre(true));
  volume->GetGreyscaleCentre(c[0], c[1], c[2], c[3]);
  EXPECT_FLOAT_EQ(c[0], 1.f);

  auto zero = MakeVolume<float>(2, 2, 2);
  zero->SetFileName("z.nii");
  testing::internal::CaptureStderr();
  // The weights sum to 0, so dividing by the sum is impossible; the centre becomes 0 with a
  // warning, and the call still succeeds.
  ASSERT_TRUE(zero->ComputeGreyscaleCentre(false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: sum of image z.niigrey level is zero\n");
  zero->GetGreyscaleCentre(c[0], c[1], c[2], c[3]);
  EXPECT_EQ(c[0], 0.f);
  // At verbosity 0 the same computation gives no warning, so the captured text must be empty.
  kivVerbosityGuard quiet(0);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(zero->ComputeGreyscaleCentre(true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(kivImageDataT, MaxAndMinPerType) {
  auto shorts = MakeRampVolume<short>(3, 1, 1, 1.f, short(-5), short(4));  // -5, -1, 3
  EXPECT_EQ(shorts->GetMaxGreyscale(), 3);
  EXPECT_EQ(shorts->GetMinGreyscale(), -5);
  // The step is negative, giving 0.25, -0.25, -0.75: the maximum comes first and the minimum last,
  // the reverse of the short ramp.
  auto doubles = MakeRampVolume<double>(3, 1, 1, 1.f, 0.25, -0.5);
  EXPECT_EQ(doubles->GetMaxGreyscale(), 0.25);
  EXPECT_EQ(doubles->GetMinGreyscale(), -0.75);
  auto mask = MakeVolume<bool>(2, 2, 1);
  EXPECT_FALSE(mask->GetMaxGreyscale());
  mask->SetPixelByIndex(3, true);
  EXPECT_TRUE(mask->GetMaxGreyscale());
  EXPECT_FALSE(mask->GetMinGreyscale());
  auto single = MakeVolume<float>(1, 1, 1, 1.f, -2.f);
  // A search that started from 0 instead of from a voxel would return 0 for this all-negative
  // volume.
  EXPECT_EQ(single->GetMaxGreyscale(), -2.f);
}

TEST(kivImageDataT, AlignImageInfoTo) {
  kivImageInfo reference;
  reference.m_iDimension = 3;
  for (int i = 0; i < 3; ++i) reference.m_iSize[i] = 9;
  reference.m_fSpacing[0] = reference.m_fSpacing[1] = reference.m_fSpacing[2] = 0.5f;
  reference.m_fQuaternion[4] = 100.f;
  reference.m_fQuaternion[5] = -20.f;
  reference.UpdateOrientation(-2);
  struct Case {
    const char* name;
    int mode;
    float ownPoint[3];
    float referencePoint[3];
  };
  // Each mode names the point that must coincide in both grids. Centres are (size - 1) / 2, so 4
  // voxels give 1.5 and 9 give 4; far corners are size - 1.
  const Case cases[] = {
      {"first voxels", 0, {0, 0, 0}, {0, 0, 0}},
      {"centres", 1, {1.5f, 1, 0.5f}, {4, 4, 4}},
      {"far corners", 2, {3, 2, 1}, {8, 8, 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto volume = MakeVolume<short>(4, 3, 2, 2.f);
    // In mode 1 the reference centre lies at x = 100 + 4 * 0.5 = 102 mm. The volume's centre is
    // 1.5 * 2 = 3 mm from its first voxel, so that voxel must move to 99 mm.
    volume->AlignImageInfoTo(&reference, c.mode);
    float own[4] = {c.ownPoint[0], c.ownPoint[1], c.ownPoint[2], 0.f};
    float ref[4] = {c.referencePoint[0], c.referencePoint[1], c.referencePoint[2], 0.f};
    volume->ImageToWorld(own);
    reference.ImageToWorld(ref);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(own[i], ref[i], 1e-4f);  // float mm near 100
    float s[4];
    volume->GetImageSpacing(s[0], s[1], s[2], s[3]);
    // Alignment moves the volume but must not take over the reference's spacing of 0.5 mm.
    EXPECT_EQ(s[0], 2.f);
  }
  auto untouched = MakeVolume<short>(2, 2, 2);
  untouched->AlignImageInfoTo(nullptr, 1);
  float v[4] = {1.f, 0.f, 0.f, 0.f};
  untouched->ImageToWorld(v);
  EXPECT_EQ(v[0], 1.f);
}

TEST(kivImageDataT, GeometryAccessors) {
  auto volume = MakeVolume<short>(4, 3, 2, 2.f);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(volume->GetImageInfo(nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: get image info\n");

  // Entries are judged one by one: those at or very near zero are ignored and the old 2 mm stays,
  // since a zero step would make the grid impossible to invert. A negative step is accepted.
  const float spacing[4] = {1e-21f, -3.f, 0.f, 0.5f};
  ASSERT_TRUE(volume->SetImageSpacing(spacing));
  EXPECT_FALSE(volume->SetImageSpacing(nullptr));
  float s[4];
  volume->GetImageSpacing(s[0], s[1], s[2], s[3]);
  EXPECT_EQ(s[0], 2.f);
  EXPECT_EQ(s[1], -3.f);
  EXPECT_EQ(s[2], 2.f);
  EXPECT_EQ(s[3], 0.5f);
  volume->SetTimeSpacing(0.25f);
  volume->GetImageSpacing(s[0], s[1], s[2], s[3]);
  EXPECT_EQ(s[3], 0.25f);

  kivImageInfo other;
  other.m_fQuaternion[4] = 3.f;
  other.m_fSlope = 4.f;
  other.UpdateOrientation(-2);
  // The two copies run in opposite directions: the slope goes from other into the volume, then the
  // volume's orientation overwrites other, whose offset of 3 becomes 0.
  EXPECT_TRUE(volume->CopySlopeInterceptFrom(&other));
  EXPECT_TRUE(volume->CopyOrientationTo(&other));
  EXPECT_EQ(other.m_fQuaternion[4], 0.f);
  kivImageInfo copy;
  volume->GetImageInfo(&copy);
  EXPECT_EQ(copy.m_fSlope, 4.f);

  // Grids compare across voxel types.
  auto mask = MakeVolume<bool>(4, 3, 2, 2.f);
  auto floats = MakeVolume<float>(4, 3, 2, 2.f);
  EXPECT_TRUE(mask->IsSameGrid(floats.get()));
  EXPECT_FALSE(mask->IsSameGrid(volume.get()));  // spacing changed above
  EXPECT_FALSE(mask->IsSameGrid(static_cast<kivImageDataT<short>*>(nullptr)));
}
