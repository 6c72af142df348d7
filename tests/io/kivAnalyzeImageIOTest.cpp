/*
 * Writes small Analyze header and image files to a temporary folder and reads them back through
 * ReadAnalyzeImage and the GIPL entry points. The helpers describe one 4 x 3 x 2 volume whose
 * voxel values tell their position in the file, so a wrong axis order or flip shows up as a wrong
 * number. The tests cover the three results of the reader: 0 with voxels read, 1 for the header
 * alone and -1 for a refusal, whose message is compared word for word.
 */
#include "io/kivAnalyzeImageIO.h"

#include <gtest/gtest.h>

#include <vector>

#include "image/kivImageDataT.h"
#include "io/kivGiplImageIO.h"
#include "support/kivImageFileFixtures.h"
#include "support/kivTestSupport.h"
#include "util/kivMessage.h"

namespace {

// dim (3; 4, 3, 2, 1), pixdim (1.5, 1.5, 3, 0), voxel value = file position.
kivtest::AnalyzeFields PairFields(int16_t datatype = 4) {
  kivtest::AnalyzeFields f;
  // The first entry is the number of dimensions, the sizes follow. The first pixdim entry is
  // unused padding here, so spacing also starts at index 1.
  const int16_t dims[8] = {3, 4, 3, 2, 1, 0, 0, 0};
  const float pixdim[8] = {0, 1.5f, 1.5f, 3.f, 0, 0, 0, 0};
  std::copy(dims, dims + 8, f.dims);
  std::copy(pixdim, pixdim + 8, f.pixdim);
  f.datatype = datatype;
  return f;
}

std::vector<short> FilePositions(int n) {
  std::vector<short> v(n);
  for (int i = 0; i < n; ++i) v[i] = static_cast<short>(100 + i);
  return v;
}

// An ASSERT that fails in here returns from this helper only; the calling test records the failure
// but runs on.
void WritePair(const kivtest::TempDir& dir, const kivtest::AnalyzeFields& f, bool bigEndian, const std::string& img) {
  ASSERT_TRUE(kivtest::WriteBinaryFile(dir.File("pair.hdr"), kivtest::BuildAnalyzeHeader(f, bigEndian)));
  ASSERT_TRUE(kivtest::WriteBinaryFile(dir.File("pair.img"), img));
}

}  // namespace

TEST(kivAnalyzeImageIO, ReadsBigEndianPairFlippedInY) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  WritePair(dir, PairFields(), true, kivtest::ShortsToBytes(FilePositions(24), true));
  // Either name of the pair must lead to the same volume, with the header and the voxels each
  // taken from their own file.
  for (const char* name : {"pair.hdr", "pair.img"}) {
    SCOPED_TRACE(name);
    kivImageDataT<short> image;
    ASSERT_EQ(ReadAnalyzeImage(dir.File(name), &image, true), 0);
    const kivImageInfo* info = image.GetInfo();
    EXPECT_EQ(image.GetDimension(), 3);
    const int size[4] = {4, 3, 2, 1};
    // The header gives 0 as the fourth spacing, and the reader is expected to turn it into 1.
    const float spacing[4] = {1.5f, 1.5f, 3.f, 1.f};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(info->m_iSize[i], size[i]);
      EXPECT_EQ(info->m_fSpacing[i], spacing[i]);
    }
    EXPECT_EQ(image.GetDataType(), 15);
    // First voxel at the world origin, axis-aligned.
    EXPECT_EQ(info->m_fImageToWorldMatrix[3], 0.f);
    EXPECT_EQ(info->m_fImageToWorldMatrix[0], 1.5f);
    // x, y and z count in file order, and the row is mirrored on lookup. The first voxel in the
    // file, 100, lands at (0, 2, 0); file position 5 (x = 1, y = 1) holds 105 and stays in the
    // middle row.
    for (int z = 0; z < 2; ++z)
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x)
          EXPECT_EQ(image.GetPixelGreyscale(x, 2 - y, z), 100 + x + 4 * y + 12 * z) << x << y << z;
  }
  // The GIPL entry hands both names of the pair to this reader.
  kivImageDataT<short> viaGipl;
  EXPECT_TRUE(ReadGiplImage(&viaGipl, dir.File("pair.img")));
  EXPECT_EQ(viaGipl.GetPixelGreyscale(0, 2, 0), 100);
}

TEST(kivAnalyzeImageIO, HeaderOnlyReadsNoImageFile) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  // No alone.img is written, so an attempt to open it would print an error and break the check for
  // empty stderr below.
  ASSERT_TRUE(kivtest::WriteBinaryFile(dir.File("alone.hdr"), kivtest::BuildAnalyzeHeader(PairFields(512), true)));
  kivImageDataT<short> image;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadAnalyzeImage(dir.File("alone.hdr"), &image, false), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The data type is set from the header although no voxels were allocated, so a caller can choose
  // a matching template type before the real read.
  EXPECT_EQ(image.GetDataType(), 16);
  EXPECT_TRUE(image.IsEmpty());

  // The GIPL header entry answers for an Analyze name with the header's geometry.
  kivImageInfo info;
  // The .img name is given although only the .hdr exists; the geometry still has to be found.
  ASSERT_TRUE(ReadGiplHeader(&info, dir.File("alone.img"), false));
  EXPECT_EQ(info.m_strFileType, "hdr");
  EXPECT_EQ(info.m_usDataType, 16);
  EXPECT_EQ(info.m_iDimension, 3);
  const int size[4] = {4, 3, 2, 1};
  const float spacing[3] = {1.5f, 1.5f, 3.f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(info.m_iSize[i], size[i]);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(info.m_fSpacing[i], spacing[i]);
}

TEST(kivAnalyzeImageIO, RejectionsAndTheirMessages) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  const std::string hdr = dir.File("pair.hdr");
  const std::string img = dir.File("pair.img");
  struct Case {
    const char* name;
    kivtest::AnalyzeFields fields;
    bool bigEndian;
    int imgBytes;
    std::string err;
    // True where the refusal comes after the image took its 4 * 3 * 2 = 24 voxels. A -1 therefore
    // does not mean that the image is empty.
    bool reshaped;
  };
  kivtest::AnalyzeFields unknown = PairFields(128);
  // A full file has 24 voxels: 48 bytes as shorts, 96 as floats and 3 at one bit each. The last
  // case has 46 bytes, which is 23 shorts. In the first case 348 is stored as 5C 01 00 00, which
  // reads as 1543569408 in big-endian order.
  const Case kCases[] = {
      {"little-endian header", PairFields(), false, 48,
       "error: magic number didn't match ANALYZE image (348, 1543569408)\n", false},
      {"float voxels", PairFields(16), true, 96,
       "error: Open Image:" + hdr + " failed because unmatched data type from image file and the template reader !\n", true},
      {"binary voxels", PairFields(1), true, 3,
       "error: open image:" + hdr + " failed because un-recognized data type !\n", true},
      {"unknown datatype", unknown, true, 48, "error: unknown image type from Analyze header \n", false},
      {"image file one voxel short", PairFields(), true, 46,
       "error: Open Image:" + hdr + " failed because " + img + " holds fewer voxels than its header says\n", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    WritePair(dir, c.fields, c.bigEndian, std::string(c.imgBytes, '\x01'));
    kivImageDataT<short> image;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ReadAnalyzeImage(hdr, &image, true), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(image.GetNumberOfPixels(), c.reshaped ? 24 : 0);
  }
  // The pair left by the last case has a valid header, so with the image file gone the reader gets
  // past the header and must name the .img file. Keep a case with a valid header last in the
  // table.
  std::remove(img.c_str());
  kivImageDataT<short> image;
  testing::internal::CaptureStderr();
  EXPECT_EQ(ReadAnalyzeImage(hdr, &image, true), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: couldn't open " + img + " for read \n");
  std::remove(hdr.c_str());
  testing::internal::CaptureStderr();
  // Both files are gone now. The message names the .hdr although the .img was asked for, which
  // shows that the header is opened first.
  EXPECT_EQ(ReadAnalyzeImage(img, &image, true), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: couldn't open " + hdr + " for read \n");
}
