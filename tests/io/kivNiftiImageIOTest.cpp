#include "io/kivNiftiImageIO.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "image/kivImageDataT.h"
#include "io/kivFileNameUtils.h"
#include "kivIoTestVolumes.h"
#include "support/kivImageFileFixtures.h"
#include "support/kivTestSupport.h"
#include "util/kivMessage.h"

namespace {

using kiviotest::HeaderBytes;
using kiviotest::MakeNiftiHeader;
using kiviotest::NiftiFileBytes;

// The uncompressed content of a written file.
std::string FileContent(const std::string& path) {
  const std::string raw = kivtest::ReadBinaryFile(path);
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0x1f && static_cast<unsigned char>(raw[1]) == 0x8b)
    return kivtest::ReadGzipFile(path);
  return raw;
}

template <typename V>
V ValueAt(const std::string& bytes, size_t offset) {
  V v;
  std::memcpy(&v, bytes.data() + offset, sizeof(V));
  return v;
}

nifti_1_header HeaderOf(const std::string& content) {
  nifti_1_header hdr;
  std::memcpy(&hdr, content.data(), sizeof(hdr));
  return hdr;
}

// Reads a file with a volume that already holds a marker voxel, to show a failure leaves it alone.
struct ReadResult {
  bool ok;
  std::string err;
};
ReadResult ReadCapturing(kivImageDataT<short>* image, const std::string& path) {
  testing::internal::CaptureStderr();
  const bool ok = ReadNiftiImage(image, path);
  return {ok, testing::internal::GetCapturedStderr()};
}

}  // namespace

TEST(kivNiftiImageIO, RoundTripKeepsGeometryAndValues) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  auto volume = kiviotest::MakeObliqueVolume<short>();
  for (const char* name : {"oblique.nii", "oblique.nii.gz"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.File(name);
    ASSERT_TRUE(WriteNiftiImage(volume.get(), 15, path));
    kivImageDataT<short> back;
    ASSERT_TRUE(ReadNiftiImage(&back, path));
    const kivImageInfo* in = volume->GetInfo();
    const kivImageInfo* out = back.GetInfo();
    EXPECT_EQ(out->m_iDimension, 3);
    EXPECT_EQ(out->m_strFileType, "nii");
    EXPECT_EQ(out->m_usDataType, 15);
    EXPECT_EQ(out->m_iOrientationMethod, -2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out->m_iSize[i], in->m_iSize[i]);
    // Spacings and matrix pass through the quaternion form in single precision.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out->m_fSpacing[i], in->m_fSpacing[i], 1e-6);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(out->m_fImageToWorldMatrix[i], in->m_fImageToWorldMatrix[i], 1e-5) << i;
    EXPECT_FLOAT_EQ(out->m_fQuaternion[0], -1.f);
    for (int i = 0; i < 60; ++i) ASSERT_EQ(back.GetImageData()[i], volume->GetImageData()[i]) << i;
  }
}

TEST(kivNiftiImageIO, FileLayoutPutsVoxelsAtByte352) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  auto volume = kivtest::MakeRampVolume<short>(3, 2, 1, 1.f, short(-3), short(2));
  volume->SetDimension(2);
  for (const char* name : {"flat.nii", "flat.nii.gz"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.File(name);
    ASSERT_TRUE(WriteNiftiImage(volume.get(), 15, path));
    const std::string raw = kivtest::ReadBinaryFile(path);
    const bool gz = std::string(name).find(".gz") != std::string::npos;
    ASSERT_GE(raw.size(), 2u);
    EXPECT_EQ(static_cast<unsigned char>(raw[0]) == 0x1f && static_cast<unsigned char>(raw[1]) == 0x8b, gz);
    const std::string content = FileContent(path);
    ASSERT_EQ(content.size(), 352u + 6 * 2);
    const nifti_1_header hdr = HeaderOf(content);
    EXPECT_STREQ(hdr.magic, "n+1");
    EXPECT_EQ(hdr.vox_offset, 352.f);
    EXPECT_EQ(hdr.dim[0], 3);  // a 2-D volume is written as 3-D
    EXPECT_EQ(hdr.dim[3], 1);
    EXPECT_EQ(hdr.datatype, DT_INT16);
    EXPECT_EQ(hdr.qform_code, 1);
    EXPECT_EQ(hdr.sform_code, 0);
    EXPECT_EQ(hdr.xyzt_units, NIFTI_UNITS_MM | NIFTI_UNITS_SEC);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ValueAt<short>(content, 352 + 2 * i), -3 + 2 * i);
  }
}

TEST(kivNiftiImageIO, WritingDividesOutSlopeAndIntercept) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  // Stored = round((v - 10) / 2), half away from zero: 30 -> 10, 31 -> 11, -31 -> -21, 9 -> -0.5 -> -1.
  const short values[4] = {30, 31, -31, 9};
  const short stored[4] = {10, 11, -21, -1};
  auto shortVolume = kivtest::MakeVolume<short>(4, 1, 1);
  auto floatVolume = kivtest::MakeVolume<float>(4, 1, 1);
  for (int i = 0; i < 4; ++i) {
    shortVolume->GetImageData()[i] = values[i];
    floatVolume->GetImageData()[i] = values[i];
  }
  kivImageInfo scaling;
  scaling.m_fSlope = 2.f;
  scaling.m_fIntercept = 10.f;
  shortVolume->CopySlopeInterceptFrom(&scaling);
  floatVolume->CopySlopeInterceptFrom(&scaling);

  const std::string shortPath = dir.File("s.nii");
  ASSERT_TRUE(WriteNiftiImage(shortVolume.get(), 15, shortPath));
  std::string content = FileContent(shortPath);
  EXPECT_EQ(HeaderOf(content).scl_slope, 2.f);
  EXPECT_EQ(HeaderOf(content).scl_inter, 10.f);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ValueAt<short>(content, 352 + 2 * i), stored[i]) << i;

  const std::string intPath = dir.File("i.nii");
  ASSERT_TRUE(WriteNiftiImage(floatVolume.get(), 32, intPath));
  content = FileContent(intPath);
  EXPECT_EQ(HeaderOf(content).datatype, DT_INT32);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ValueAt<int32_t>(content, 352 + 4 * i), stored[i]) << i;

  const std::string floatPath = dir.File("f.nii.gz");
  ASSERT_TRUE(WriteNiftiImage(floatVolume.get(), 64, floatPath));
  content = FileContent(floatPath);
  EXPECT_EQ(HeaderOf(content).datatype, DT_FLOAT32);
  const float expected[4] = {10.f, 10.5f, -20.5f, -0.5f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ValueAt<float>(content, 352 + 4 * i), expected[i]) << i;

  // Reading applies the pair again: stored * 2 + 10.
  kivImageDataT<short> back;
  ASSERT_TRUE(ReadNiftiImage(&back, shortPath));
  const short physical[4] = {30, 32, -32, 8};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back.GetImageData()[i], physical[i]) << i;
  EXPECT_EQ(back.GetInfo()->m_fSlope, 2.f);
  EXPECT_EQ(back.GetInfo()->m_fIntercept, 10.f);
}

TEST(kivNiftiImageIO, ReadingMapsHeaderFields) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  struct Case {
    const char* name;
    void (*edit)(nifti_1_header&);
    std::vector<short> stored;
    std::vector<short> expected;
    int dimension;
    int size[4];
    unsigned short type;
    float slope;
  };
  const Case kCases[] = {
      {"slope 0 reads as 1", [](nifti_1_header& h) { h.scl_slope = 0; h.scl_inter = 0; },
       {1, -2, 3, 4}, {1, -2, 3, 4}, 3, {2, 2, 1, 1}, 15, 1.f},
      {"slope 2 intercept -3", [](nifti_1_header& h) { h.scl_slope = 2; h.scl_inter = -3; },
       {1, -2, 3, 4}, {-1, -7, 3, 5}, 3, {2, 2, 1, 1}, 15, 2.f},
      {"unsigned 16-bit keeps its bits", [](nifti_1_header& h) { h.datatype = DT_UINT16; },
       {static_cast<short>(40000), 7, 0, 1}, {-25536, 7, 0, 1}, 3, {2, 2, 1, 1}, 16, 1.f},
      {"dimensions above 4 fold into the fourth",
       [](nifti_1_header& h) { h.dim[0] = 5; h.dim[1] = 1; h.dim[2] = 2; h.dim[3] = 1; h.dim[4] = 2; h.dim[5] = 3; },
       std::vector<short>(12, 5), std::vector<short>(12, 5), 4, {1, 2, 1, 6}, 15, 1.f},
      {"4-D with one frame is 3-D", [](nifti_1_header& h) { h.dim[0] = 4; h.dim[4] = 1; },
       {1, 2, 3, 4}, {1, 2, 3, 4}, 3, {2, 2, 1, 1}, 15, 1.f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    nifti_1_header hdr = MakeNiftiHeader(2, 2, 1);
    c.edit(hdr);
    const std::string path = dir.File("case.nii");
    ASSERT_TRUE(kivtest::WriteBinaryFile(path, NiftiFileBytes(hdr, kivtest::ShortsToBytes(c.stored, false))));
    kivImageDataT<short> image;
    ASSERT_TRUE(ReadNiftiImage(&image, path));
    EXPECT_EQ(image.GetDimension(), c.dimension);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(image.GetInfo()->m_iSize[i], c.size[i]) << i;
    EXPECT_EQ(image.GetDataType(), c.type);
    EXPECT_EQ(image.GetInfo()->m_fSlope, c.slope);
    ASSERT_EQ(image.GetNumberOfPixels(), static_cast<int>(c.expected.size()));
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(image.GetImageData()[i], c.expected[i]) << i;
  }
}

TEST(kivNiftiImageIO, OrientationComesFromQformThenSformThenDefault) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  const std::string path = dir.File("geom.nii.gz");

  // Neither form: x flipped, translations in voxel units; negative pixdim read as its size.
  nifti_1_header hdr = MakeNiftiHeader(10, 20, 30);
  hdr.qform_code = 0;
  hdr.sform_code = 0;
  hdr.pixdim[1] = -1.f;
  ASSERT_TRUE(kivtest::WriteGzipFile(path, NiftiFileBytes(hdr, std::string(10 * 20 * 30 * 2, '\0'))));
  kivImageDataT<short> image;
  ASSERT_TRUE(ReadNiftiImage(&image, path));
  const float expectedDefault[16] = {-1, 0, 0, 4.5f, 0, 1, 0, -9.5f, 0, 0, 1, -14.5f, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(image.GetInfo()->m_fImageToWorldMatrix[i], expectedDefault[i]) << i;
  EXPECT_EQ(image.GetInfo()->m_fSpacing[0], 1.f);
  EXPECT_EQ(image.GetInfo()->m_iOrientationMethod, 3);

  // Only an sform (a shear the quaternion could not hold): taken as it is.
  hdr = MakeNiftiHeader(2, 2, 2);
  hdr.qform_code = 0;
  hdr.sform_code = 2;
  const float srow[3][4] = {{2, 0.5f, 0, 10}, {0, 3, 0, -4}, {0, 0, -1, 1}};
  std::memcpy(hdr.srow_x, srow[0], sizeof(srow[0]));
  std::memcpy(hdr.srow_y, srow[1], sizeof(srow[1]));
  std::memcpy(hdr.srow_z, srow[2], sizeof(srow[2]));
  ASSERT_TRUE(kivtest::WriteGzipFile(path, NiftiFileBytes(hdr, std::string(16, '\0'))));
  ASSERT_TRUE(ReadNiftiImage(&image, path));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(image.GetInfo()->m_fImageToWorldMatrix[4 * r + c], srow[r][c]);
  EXPECT_EQ(image.GetInfo()->m_iOrientationMethod, 3);

  // Both forms: the qform wins (here a pure translation).
  hdr.qform_code = 1;
  hdr.quatern_b = hdr.quatern_c = hdr.quatern_d = 0;
  hdr.qoffset_x = 7;
  hdr.qoffset_y = 8;
  hdr.qoffset_z = 9;
  hdr.pixdim[0] = 1;
  ASSERT_TRUE(kivtest::WriteGzipFile(path, NiftiFileBytes(hdr, std::string(16, '\0'))));
  ASSERT_TRUE(ReadNiftiImage(&image, path));
  const float expectedQ[16] = {1, 0, 0, 7, 0, 1, 0, 8, 0, 0, 1, 9, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(image.GetInfo()->m_fImageToWorldMatrix[i], expectedQ[i]) << i;
  EXPECT_EQ(image.GetInfo()->m_iOrientationMethod, -2);
}

TEST(kivNiftiImageIO, BigEndianFilesAreSwappedByTheLibrary) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  nifti_1_header hdr = MakeNiftiHeader(3, 1, 1);
  hdr.vox_offset = 352;
  // Swap every header field the way a big-endian writer would have stored it.
  swap_nifti_header(&hdr, 1);
  const std::string path = dir.File("be.nii");
  ASSERT_TRUE(kivtest::WriteBinaryFile(path, kivtest::BuildNiftiFile(HeaderBytes(hdr), 352,
                                                                     kivtest::ShortsToBytes({-2, 300, 7}, true))));
  kivImageDataT<short> image;
  ASSERT_TRUE(ReadNiftiImage(&image, path));
  ASSERT_EQ(image.GetNumberOfPixels(), 3);
  EXPECT_EQ(image.GetImageData()[0], -2);
  EXPECT_EQ(image.GetImageData()[1], 300);
  EXPECT_EQ(image.GetImageData()[2], 7);
}

TEST(kivNiftiImageIO, OtherVoxelTypesFailWithOneLineNamingTheType) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  struct Case {
    const char* name;
    int datatype;
    int bytes;
    const char* expected;
  };
  const Case kCases[] = {
      {"float", DT_FLOAT32, 4, " failed because its voxels are 32-bit floats (NIfTI datatype 16); only 16-bit volumes are read\n"},
      {"uint8", DT_UINT8, 1, " failed because its voxels are unsigned 8-bit integers (NIfTI datatype 2); only 16-bit volumes are read\n"},
      {"double", DT_FLOAT64, 8, " failed because its voxels are 64-bit floats (NIfTI datatype 64); only 16-bit volumes are read\n"},
      {"rgb", DT_RGB24, 3, " failed because un-recognized data type !\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(std::string(c.name) + ".nii");
    nifti_1_header hdr = MakeNiftiHeader(2, 2, 2);
    hdr.datatype = static_cast<short>(c.datatype);
    hdr.bitpix = static_cast<short>(8 * c.bytes);
    ASSERT_TRUE(kivtest::WriteBinaryFile(path, NiftiFileBytes(hdr, std::string(8 * c.bytes, '\0'))));
    auto image = kivtest::MakeVolume<short>(1, 1, 1, 1.f, short(77));
    const ReadResult r = ReadCapturing(image.get(), path);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, "error: open image:" + path + c.expected);
    EXPECT_EQ(image->GetNumberOfPixels(), 1);
    EXPECT_EQ(image->GetImageData()[0], 77);
  }
  // The library itself refuses binary files and says why before our line.
  const std::string path = dir.File("binary.nii");
  nifti_1_header hdr = MakeNiftiHeader(2, 2, 2);
  hdr.datatype = DT_BINARY;
  hdr.bitpix = 1;
  ASSERT_TRUE(kivtest::WriteBinaryFile(path, NiftiFileBytes(hdr, std::string(8, '\0'))));
  kivImageDataT<short> image;
  const ReadResult r = ReadCapturing(&image, path);
  EXPECT_FALSE(r.ok);
  const std::string last = "error: Open nifti image " + path + " failed\n";
  ASSERT_GE(r.err.size(), last.size());
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
  EXPECT_TRUE(image.IsEmpty());
}

TEST(kivNiftiImageIO, WriterRefusesCodesThatDoNotFitTheBuffer) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  auto shortVolume = kivtest::MakeVolume<short>(2, 2, 2);
  auto floatVolume = kivtest::MakeVolume<float>(2, 2, 2);
  struct Case {
    const char* name;
    bool floatVolume;
    unsigned short code;
    const char* reason;
  };
  const Case kCases[] = {
      {"short as float", false, 64, "data type code 64 does not match the 16-bit voxels of the volume"},
      {"short as int", false, 32, "data type code 32 does not match the 16-bit voxels of the volume"},
      {"short as uchar", false, 8, "data type code 8 does not match the 16-bit voxels of the volume"},
      {"float as short", true, 15, "data type code 15 does not match the 32-bit voxels of the volume"},
      {"float as double", true, 65, "data type code 65 does not match the 32-bit voxels of the volume"},
      {"code 0", false, 0, "data type code 0 has no NIfTI datatype"},
      {"binary", true, 1, "data type code 1 has no NIfTI datatype"},
      {"unknown", true, 20, "data type code 20 has no NIfTI datatype"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("refused.nii");
    testing::internal::CaptureStderr();
    const bool ok = c.floatVolume ? WriteNiftiImage(floatVolume.get(), c.code, path)
                                  : WriteNiftiImage(shortVolume.get(), c.code, path);
    EXPECT_FALSE(ok);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: Save image " + path + " failed: " + c.reason + "\n");
    EXPECT_FALSE(FileExists(path));
  }
}

TEST(kivNiftiImageIO, FailedWritesAreReported) {
  kivVerbosityGuard level(1);
  kivtest::TempDir dir;
  auto volume = kivtest::MakeRampVolume<short>(8, 8, 8);
  ASSERT_EQ(0, mkdir(dir.File("taken.nii").c_str(), 0755));
  ASSERT_EQ(0, symlink("/dev/full", dir.File("full.nii").c_str()));
  ASSERT_EQ(0, symlink("/dev/full", dir.File("full.nii.gz").c_str()));
  struct Case {
    const char* name;
    const char* reason;
  };
  const Case kCases[] = {
      {"missing/out.nii", "the file cannot be created"},
      {"missing/out.nii.gz", "the file cannot be created"},
      {"taken.nii", "the file cannot be created"},
      {"full.nii", "the file could not be written completely"},
      {"full.nii.gz", "the file could not be written completely"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_FALSE(WriteNiftiImage(volume.get(), 15, path));
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("error: Save image " + path + " failed: " + c.reason + "\n"), std::string::npos) << err;
    EXPECT_EQ(out.find("success"), std::string::npos);
  }
  // Without write permission (root ignores it, so the case only runs for other users).
  if (geteuid() != 0) {
    ASSERT_EQ(0, mkdir(dir.File("locked").c_str(), 0555));
    const std::string path = dir.File("locked/out.nii");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteNiftiImage(volume.get(), 15, path));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: Save image " + path + " failed: the file cannot be created\n"),
              std::string::npos);
  }
  testing::internal::CaptureStdout();
  EXPECT_TRUE(WriteNiftiImage(volume.get(), 15, dir.File("fine.nii")));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "success: Save image " + dir.File("fine.nii") + "\n");
}
