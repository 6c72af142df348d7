/*
 * Checks GIPL writing and reading from both ends: volumes are written and read back, written files
 * are inspected at fixed byte offsets, and files built field by field are given to the reader. The
 * helpers below decode big-endian fields without the reader and supply volumes of known geometry
 * and voxel values. Each test works in its own temporary folder and sets the verbosity first,
 * because several of them compare the printed messages character by character.
 */
#include "io/kivGiplImageIO.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "image/kivImageDataT.h"
#include "kivIoTestVolumes.h"
#include "support/kivImageFileFixtures.h"
#include "support/kivTestSupport.h"
#include "util/kivMessage.h"

namespace {

// Big-endian field of a written file.
template <typename V>
V BigEndianAt(const std::string& bytes, size_t offset) {
  // Copying through a byte array allows offsets that are not aligned for V, such as the floats
  // from 106 on. The offset is not checked: offset + sizeof(V) must lie within bytes.
  unsigned char raw[sizeof(V)];
  std::memcpy(raw, bytes.data() + offset, sizeof(V));
  const uint16_t probe = 1;
  // The first byte of the 16-bit value 1 is 1 on a little-endian host, and there the bytes are
  // reversed: 00 03 in the file becomes 03 00 in memory, which reads as 3.
  if (*reinterpret_cast<const unsigned char*>(&probe) == 1)
    for (size_t i = 0; i < sizeof(V) / 2; ++i) std::swap(raw[i], raw[sizeof(V) - 1 - i]);
  V v;
  std::memcpy(&v, raw, sizeof(V));
  return v;
}

// A right-handed rotation about x by 90 degrees with spacing (2, 1, 3) and a shifted centre.
std::unique_ptr<kivImageDataT<short>> MakeRightHandedVolume() {
  // Voxel i is -1000 + 37 * i, so the 24 voxels run from -1000 to -149. WrittenHeaderIsBigEndian
  // relies on these numbers and on the size 3 x 4 x 2.
  auto volume = kivtest::MakeRampVolume<short>(3, 4, 2, 1.f, short(-1000), short(37));
  kivImageInfo info;
  volume->GetImageInfo(&info);
  const float spacing[3] = {2.f, 1.f, 3.f};
  for (int i = 0; i < 3; ++i) info.m_fSpacing[i] = spacing[i];
  // Stored row by row, so the columns are (1, 0, 0), (0, 0, 1) and (0, -1, 0). The third is the
  // cross product of the first two, which makes the matrix right-handed.
  const float rotation[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};
  std::memcpy(info.m_fOrientationRotationMatrix, rotation, sizeof(rotation));
  info.m_fOrigin[0] = 5.f;
  info.m_fOrigin[1] = -6.f;
  info.m_fOrigin[2] = 7.5f;
  // Method 2 is the rotation form, the same value HeaderGeometryRules expects for a file with
  // rotation columns. Spacing, rotation and centre are filled in before the call.
  info.UpdateOrientation(2);
  volume->SetImageInfo(&info);
  return volume;
}

// One slice 3 mm thick, rotated like the volume above, with its centre away from the origin.
std::unique_ptr<kivImageDataT<short>> MakeSingleSliceVolume() {
  auto volume = kivtest::MakeRampVolume<short>(3, 4, 1, 1.f, short(5), short(-2));
  kivImageInfo info;
  volume->GetImageInfo(&info);
  // With one slice there is no neighbour whose distance could give the 3 mm, so the thickness
  // survives a round trip only if the spacing itself is stored.
  const float spacing[3] = {0.5f, 0.75f, 3.f};
  for (int i = 0; i < 3; ++i) info.m_fSpacing[i] = spacing[i];
  const float rotation[9] = {1, 0, 0, 0, 0, -1, 0, 1, 0};
  std::memcpy(info.m_fOrientationRotationMatrix, rotation, sizeof(rotation));
  info.m_fOrigin[0] = -2.f;
  info.m_fOrigin[1] = 4.f;
  info.m_fOrigin[2] = 11.5f;
  info.UpdateOrientation(2);
  volume->SetImageInfo(&info);
  return volume;
}

}  // namespace

TEST(kivGiplImageIO, RoundTripKeepsGeometryFlagsAndValues) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  struct Case {
    const char* name;
    std::unique_ptr<kivImageDataT<short>> volume;
    unsigned short code;
  };
  // The rotation form keeps two columns and rebuilds the third as their cross product, which is
  // right-handed by nature. A left-handed volume would come back mirrored that way, so both forms
  // need a case.
  Case cases[] = {{"left-handed matrix form", kiviotest::MakeObliqueVolume<short>(), 15},
                  {"right-handed rotation form", MakeRightHandedVolume(), 15},
                  {"single slice keeps its thickness and position", MakeSingleSliceVolume(), 15}};
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two bytes differ, so flags written or read in the wrong byte order would come back as
    // 0x0201. The negative user value likewise shows whether the sign is kept.
    c.volume->SetGiplFlags(0x0102);
    c.volume->SetGiplUserValue(-4242);
    const std::string path = dir.File("round.gipl");
    ASSERT_TRUE(WriteGiplImage(c.volume.get(), c.code, path));
    kivImageDataT<short> back;
    ASSERT_TRUE(ReadGiplImage(&back, path));
    const kivImageInfo* in = c.volume->GetInfo();
    const kivImageInfo* out = back.GetInfo();
    EXPECT_EQ(out->m_strFileType, "gipl");
    EXPECT_EQ(back.GetDataType(), c.code);
    EXPECT_EQ(back.GetGiplFlags(), 0x0102);
    EXPECT_EQ(back.GetGiplUserValue(), -4242);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out->m_iSize[i], in->m_iSize[i]);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(out->m_fSpacing[i], in->m_fSpacing[i]);
    // The rotation form rebuilds the matrix from columns and centre in single precision.
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(out->m_fImageToWorldMatrix[i], in->m_fImageToWorldMatrix[i], 1e-4) << i;
    const int n = c.volume->GetNumberOfPixels();
    // Stops the test on a wrong count, since the loop below indexes both volumes up to n.
    ASSERT_EQ(back.GetNumberOfPixels(), n);
    for (int i = 0; i < n; ++i) ASSERT_EQ(back.GetImageData()[i], c.volume->GetImageData()[i]) << i;
  }
}

TEST(kivGiplImageIO, WrittenHeaderIsBigEndian) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  auto volume = MakeRightHandedVolume();
  const std::string path = dir.File("be.gipl");
  ASSERT_TRUE(WriteGiplImage(volume.get(), 15, path));
  const std::string bytes = kivtest::ReadBinaryFile(path);
  // 3 * 4 * 2 voxels of 2 bytes follow the 256-byte header, 304 bytes in all. The assertion also
  // keeps the BigEndianAt reads below within the string.
  ASSERT_EQ(bytes.size(), 256u + 24 * 2);
  // These four bytes are 719555000 in big-endian order, the first of the two magics used in
  // ReadsEitherByteOrderAndBothMagics.
  EXPECT_EQ(bytes.substr(252, 4), std::string("\x2A\xE3\x89\xB8", 4));
  EXPECT_EQ(BigEndianAt<uint16_t>(bytes, 0), 3);
  EXPECT_EQ(BigEndianAt<uint16_t>(bytes, 2), 4);
  EXPECT_EQ(BigEndianAt<uint16_t>(bytes, 8), 15);
  EXPECT_EQ(BigEndianAt<float>(bytes, 10), 2.f);
  // The smallest and largest voxel are stored as doubles at 188 and 196: -1000 and -1000 + 851 =
  // -149.
  EXPECT_EQ(BigEndianAt<double>(bytes, 188), -1000.0);
  EXPECT_EQ(BigEndianAt<double>(bytes, 196), -1000.0 + 23 * 37);
  EXPECT_NEAR(BigEndianAt<double>(bytes, 204), 5.0, 1e-5);
  EXPECT_EQ(BigEndianAt<int32_t>(bytes, 244), 815);
  // Right-handed: the first two rotation columns, then zeros.
  const float expected[12] = {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0};
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(BigEndianAt<float>(bytes, 106 + 4 * i), expected[i], 1e-6) << i;
  // Voxel 5 starts 10 bytes after the header and holds -1000 + 185 = -815.
  EXPECT_EQ(BigEndianAt<short>(bytes, 256 + 2 * 5), -1000 + 5 * 37);
}

TEST(kivGiplImageIO, ReadsEitherByteOrderAndBothMagics) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  // Unsigned 16-bit elements up to 40000: beyond the signed range, so shifted by the integer nearest
  // the middle of 1..40000 (20000.5 rounds to 20001); differences stay exact.
  const std::vector<short> values = {1, 2, 300, static_cast<short>(40000), 5, 6};
  const short shifted[6] = {-20000, -19999, -19701, 19999, -19996, -19995};
  struct Case {
    const char* name;
    bool bigEndian;
    uint32_t magic;
  };
  const Case kCases[] = {{"big-endian", true, 719555000u},
                         {"little-endian", false, 719555000u},
                         {"alternative magic", true, 4026526128u},
                         {"alternative magic little-endian", false, 4026526128u}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kivtest::GiplFields f;
    f.dims[0] = 3;
    f.dims[1] = 2;
    f.type = 16;
    f.pixdim[0] = 0.5f;
    f.pixdim[1] = 2.f;
    f.flags = 0xABCD;
    f.userWord = 99;
    f.magic = c.magic;
    const std::string path = dir.File("order.gipl");
    ASSERT_TRUE(kivtest::WriteBinaryFile(
        path, kivtest::BuildGiplFile(f, c.bigEndian, kivtest::ShortsToBytes(values, c.bigEndian), 1)));
    kivImageDataT<short> image;
    // The warning is expected although the verbosity is 0: a change of the stored values is
    // reported even when progress messages are off.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(ReadGiplImage(&image, path));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: image " + path + " holds unsigned 16-bit integers from 1 to 40000; stored in 16 bits as "
              "round((value - 20001) * 1)\n");
    // The volume now holds shifted signed values, so it reports 15 and not the 16 of the file.
    EXPECT_EQ(image.GetDataType(), 15);
    EXPECT_EQ(image.GetGiplFlags(), 0xABCD);
    EXPECT_EQ(image.GetGiplUserValue(), 99);
    EXPECT_EQ(image.GetInfo()->m_fSpacing[0], 0.5f);
    EXPECT_EQ(image.GetInfo()->m_fSpacing[1], 2.f);
    ASSERT_EQ(image.GetNumberOfPixels(), 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(image.GetImageData()[i], shifted[i]) << i;
  }
}

TEST(kivGiplImageIO, HeaderGeometryRules) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  const std::string path = dir.File("geom.gipl");
  // dims (10, 10, 1, 1): dimension 3; the single slice keeps its thickness.
  kivtest::GiplFields f;
  f.dims[0] = 10;
  f.dims[1] = 10;
  f.dims[2] = 0;  // 0 reads as 1
  f.pixdim[0] = 2.f;
  f.pixdim[1] = -1.f;  // <= 0 reads as 1
  f.pixdim[2] = 5.f;
  // 10 * 10 * 1 voxels of 2 bytes make the 200 bytes, which counts the size of 0 as 1.
  ASSERT_TRUE(kivtest::WriteBinaryFile(path, kivtest::BuildGiplFile(f, true, std::string(200, '\0'), 2)));
  kivImageInfo info;
  ASSERT_TRUE(ReadGiplHeader(&info, path, false));
  EXPECT_EQ(info.m_iDimension, 3);
  const int size[4] = {10, 10, 1, 1};
  const float spacing[4] = {2.f, 1.f, 5.f, 1.f / 60};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(info.m_iSize[i], size[i]);
    EXPECT_FLOAT_EQ(info.m_fSpacing[i], spacing[i]);
  }
  // No orientation stored: axis-aligned, first voxel at the world origin.
  EXPECT_EQ(info.m_iOrientationMethod, 1);
  // The spacings 2, 1 and 5 stand on the diagonal, and the zeros in the last column put the first
  // voxel at the world origin.
  const float identity[16] = {2, 0, 0, 0, 0, 1, 0, 0, 0, 0, 5, 0, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(info.m_fImageToWorldMatrix[i], identity[i]) << i;

  // Rotation columns only: the third column is their cross product and the centre is the origin.
  f.dims[2] = 2;
  f.pixdim[2] = 5.f;
  // Each column takes four floats with a zero at the end: (0, 1, 0) and (-1, 0, 0). Their cross
  // product is (0, 0, 1), the third column of the rotation expected below.
  const float columns[12] = {0, 1, 0, 0, -1, 0, 0, 0, 0, 0, 0, 0};
  std::memcpy(f.matrix, columns, sizeof(columns));
  f.origin[0] = 1;
  f.origin[1] = 2;
  f.origin[2] = 3;
  // The fields not set again carry over from the first part, so the slices are still 10 x 10, and
  // two of them need 400 bytes.
  ASSERT_TRUE(kivtest::WriteBinaryFile(path, kivtest::BuildGiplFile(f, true, std::string(400, '\0'), 2)));
  ASSERT_TRUE(ReadGiplHeader(&info, path, false));
  const float rotation[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(info.m_fOrientationRotationMatrix[i], rotation[i]) << i;
  EXPECT_EQ(info.m_iOrientationMethod, 2);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(info.m_fOrigin[i], i + 1.f, 1e-5);
}

TEST(kivGiplImageIO, WriterTypeChecksAndMessages) {
  // The success lines compared below are printed from level 1 on; at level 0 the expected stdout
  // texts would not appear.
  kivVerbosityGuard level(1);
  kivtest::TempDir dir;
  auto shortVolume = kivtest::MakeVolume<short>(2, 2, 1);
  auto floatVolume = kivtest::MakeVolume<float>(2, 2, 1);
  struct Case {
    const char* name;
    bool floatVolume;
    unsigned short code;
    const char* out;
    const char* err;
  };
  // In the first three rows the type is announced on stdout before the mismatch with the volume is
  // refused, so a success line and an error appear together. The other codes name no type and
  // leave stdout empty.
  const Case kCases[] = {
      {"short as float", false, 64, "success: image data type GIPL_FLOAT\n",
       "error: unmatched data type from image and saving type !\n"},
      {"float as short", true, 15, "success: image data type GIPL_SHORT\n",
       "error: unmatched data type from image and saving type !\n"},
      {"float as double", true, 65, "success: image data type GIPL_DOUBLE (long double 64bits)\n",
       "error: unmatched data type from image and saving type !\n"},
      {"code 66", false, 66, "", "set idatatype before save image\n"},
      {"code 0", false, 0, "", "set idatatype before save image\n"},
      {"code 20", false, 20, "", "Error: unrecognized image data type\n"},
      {"code 1", true, 1, "", "Error: unrecognized image data type\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("typed.gipl");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = c.floatVolume ? WriteGiplImage(floatVolume.get(), c.code, path)
                                  : WriteGiplImage(shortVolume.get(), c.code, path);
    // Both captures must be collected in every round, because GoogleTest allows one open capture
    // per stream and the next row starts new ones.
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    EXPECT_EQ(err, c.err);
    // The rows share one file name, so this also shows that no earlier refused write left an
    // output behind.
    EXPECT_TRUE(kivtest::ReadBinaryFile(path).empty());
  }
}

TEST(kivGiplImageIO, FailedWritesAreReported) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  auto volume = kivtest::MakeRampVolume<short>(16, 16, 16);
  // Stands for a result from an earlier run. It must still be there at the end, which shows that a
  // failed save does not touch the existing file.
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("full.gipl"), "an older output"));
  const std::string kCases[][2] = {
      {dir.File("missing/out.gipl"), "error: Open File " + dir.File("missing/out.gipl") + " as gipl file name Failed!\n"},
      {dir.File("full.gipl"), "error: Save image " + dir.File("full.gipl") + " failed: the file could not be written completely\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c[0]);
    testing::internal::CaptureStderr();
    {
      // 16 * 16 * 16 shorts take 8192 bytes, far beyond the limit of 1000. The inner block keeps
      // the limit to the write itself, so it is gone before the captured messages are collected.
      kivtest::FileSizeLimit full(1000);  // the header fits, the voxels do not
      EXPECT_FALSE(WriteGiplImage(volume.get(), 15, c[0]));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c[1]);
    EXPECT_EQ(0, kivtest::CountTemporaryFiles(dir.Path()));
  }
  EXPECT_EQ("an older output", kivtest::ReadTextFile(dir.File("full.gipl")));
}

TEST(kivGiplImageIO, DebugOutputOfOneWrite) {
  kivVerbosityGuard level(2);
  kivtest::TempDir dir;
  auto volume = kivtest::MakeVolume<short>(4, 3, 2);
  const std::string path = dir.File("debug.gipl");
  testing::internal::CaptureStdout();
  ASSERT_TRUE(WriteGiplImage(volume.get(), 15, path));
  // The debug pieces carry no line break of their own, so they run together on one line. The 24 is
  // the voxel count 4 * 3 * 2.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "success: image data type GIPL_SHORT\n"
            "debug: save image volume24debug: starting check swap 24debug: starting writing to file\n"
            "success: Save image " + path + "\n");
}

TEST(kivGiplImageIO, FloatVolumesAreWrittenAndReadThroughTheConversionRule) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  auto volume = kivtest::MakeVolume<float>(3, 1, 1);
  const float values[3] = {1.25f, -7.5f, 31.f};
  for (int i = 0; i < 3; ++i) volume->GetImageData()[i] = values[i];
  // A voxel v is stored as (v - 1) / 0.5, so 1.25 becomes 0.5, -7.5 becomes -17 and 31 becomes 60.
  kivImageInfo scaling;
  scaling.m_fSlope = 0.5f;
  scaling.m_fIntercept = 1.f;
  volume->CopySlopeInterceptFrom(&scaling);

  // Integer codes round (v - 1) / 0.5 half away from zero; code 64 keeps the quotient.
  const std::string intPath = dir.File("int.gipl");
  ASSERT_TRUE(WriteGiplImage(volume.get(), 32, intPath));
  std::string bytes = kivtest::ReadBinaryFile(intPath);
  ASSERT_EQ(bytes.size(), 256u + 12);
  const int32_t rounded[3] = {1, -17, 60};  // 0.5 -> 1, -17 exactly, 60 exactly
  for (int i = 0; i < 3; ++i) EXPECT_EQ(BigEndianAt<int32_t>(bytes, 256 + 4 * i), rounded[i]) << i;

  const std::string floatPath = dir.File("float.gipl");
  ASSERT_TRUE(WriteGiplImage(volume.get(), 64, floatPath));
  bytes = kivtest::ReadBinaryFile(floatPath);
  const float quotients[3] = {0.5f, -17.f, 60.f};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(BigEndianAt<float>(bytes, 256 + 4 * i), quotients[i]) << i;

  // Fractional values spanning 77: scaled by 64, the first power of two reaching 4095 steps
  // (77 * 64 = 4928); at offset 0 they fit.
  kivImageDataT<short> image;
  ASSERT_TRUE(ReadGiplImage(&image, floatPath));
  // 0.5 * 64 = 32, -17 * 64 = -1088 and 60 * 64 = 3840. A factor of 32 would give only 77 * 32 =
  // 2464 steps, below the 4095 wanted.
  const short mapped[3] = {32, -1088, 3840};
  ASSERT_EQ(image.GetNumberOfPixels(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(image.GetImageData()[i], mapped[i]) << i;
  // The 32-bit integers are whole and in range: kept exactly, whatever the role.
  ASSERT_TRUE(ReadGiplImage(&image, intPath, kivVoxelRole::Label));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(image.GetImageData()[i], rounded[i]) << i;
  testing::internal::CaptureStderr();
  // The same file opened above in the default role, where 0.5 became 32. A label scaled like that
  // would turn into a different label, so this role refuses fractions.
  EXPECT_FALSE(ReadGiplImage(&image, floatPath, kivVoxelRole::Label));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: Open image " + floatPath + " failed: label value 0.5 at voxel 0 is not an integer within -32768 to 32767\n");
}

TEST(kivGiplImageIO, HeaderReportAtVerbosityOne) {
  kivVerbosityGuard level(1);
  kivtest::TempDir dir;
  const std::string path = dir.File("report.gipl");
  kivtest::GiplFields f;
  f.type = 65;
  ASSERT_TRUE(kivtest::WriteBinaryFile(path, kivtest::BuildGiplFile(f, true, std::string(8, '\0'), 8)));
  kivImageInfo info;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(ReadGiplHeader(&info, path, true));
  const std::string out = testing::internal::GetCapturedStdout();
  // The expected text takes the geometry from info itself, so the wording of GetInfoString can
  // change without breaking this test. The reader's type line has a space before the line break,
  // which the writer's line lacks.
  EXPECT_EQ(out, "success: image data type GIPL_DOUBLE (long double 64bits) \n" + info.GetInfoString() +
                     "success: check header over !\n");

  f.type = 20;
  ASSERT_TRUE(kivtest::WriteBinaryFile(path, kivtest::BuildGiplFile(f, true, std::string(8, '\0'), 8)));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadGiplHeader(&info, path, true));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: unrecognized data type !\n");
}
