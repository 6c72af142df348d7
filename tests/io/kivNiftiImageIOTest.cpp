#include "io/kivNiftiImageIO.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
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
  // Compression is recognised by the two gzip magic bytes 1f 8b and not by the file name, so the
  // callers can pass either kind of file. The size check comes first because a shorter file has no
  // second byte to look at.
  const std::string raw = kivtest::ReadBinaryFile(path);
  if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0x1f && static_cast<unsigned char>(raw[1]) == 0x8b)
    return kivtest::ReadGzipFile(path);
  return raw;
}

template <typename V>
V ValueAt(const std::string& bytes, size_t offset) {
  // The value is copied out because bytes at an arbitrary offset need not be aligned for V. It is
  // taken in machine order and the offset is not checked, so callers must know that offset +
  // sizeof(V) lies within the content.
  V v;
  std::memcpy(&v, bytes.data() + offset, sizeof(V));
  return v;
}

// The content must hold at least the 348 header bytes, already uncompressed. No byte swapping
// happens here, so it suits headers stored in machine order.
nifti_1_header HeaderOf(const std::string& content) {
  nifti_1_header hdr;
  std::memcpy(&hdr, content.data(), sizeof(hdr));
  return hdr;
}

// Reads a file with a volume that already holds a marker voxel, to show a failure leaves it alone.
struct ReadResult {
  bool ok;
  // Everything written to stderr during the read, newlines included, so a test can compare the
  // whole output and notice an extra line.
  std::string err;
};
// One element of a NIfTI datatype holding v, in machine order.
std::string ElementBytes(int datatype, double v) {
  // Returns the object representation of its argument, so the cast at each call decides how many
  // bytes an element takes: 300 as int16_t gives two bytes, as int32_t four.
  auto bytes = [](auto e) { return std::string(reinterpret_cast<const char*>(&e), sizeof(e)); };
  switch (datatype) {
    case DT_UINT8: return bytes(static_cast<uint8_t>(v));
    case DT_INT8: return bytes(static_cast<int8_t>(v));
    case DT_INT16: return bytes(static_cast<int16_t>(v));
    case DT_UINT16: return bytes(static_cast<uint16_t>(v));
    case DT_INT32: return bytes(static_cast<int32_t>(v));
    case DT_UINT32: return bytes(static_cast<uint32_t>(v));
    case DT_INT64: return bytes(static_cast<int64_t>(v));
    case DT_UINT64: return bytes(static_cast<uint64_t>(v));
    case DT_FLOAT32: return bytes(static_cast<float>(v));
    // Stands for DT_FLOAT64, the one remaining type used here; any other code would also yield the
    // eight bytes of a double.
    default: return bytes(v);
  }
}

ReadResult ReadCapturing(kivImageDataT<short>* image, const std::string& path) {
  // GoogleTest allows one stderr capture at a time, so a caller must not have one open. The
  // capture is ended by GetCapturedStderr, which therefore has to run after the read, whether it
  // succeeded or not.
  testing::internal::CaptureStderr();
  const bool ok = ReadNiftiImage(image, path);
  return {ok, testing::internal::GetCapturedStderr()};
}

}  // namespace

// Writes and rereads a rotated, left-handed volume with three different spacings, so that swapped
// axes, a lost flip or a transposed matrix would show up in the comparison.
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
    // The reader reports -2 when the geometry came from the qform, the form the writer produces
    // for a volume that was not read from a file. An sform or the default geometry gives 3.
    EXPECT_EQ(out->m_iOrientationMethod, -2);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out->m_iSize[i], in->m_iSize[i]);
    // Spacings and matrix pass through the quaternion form in single precision.
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out->m_fSpacing[i], in->m_fSpacing[i], 1e-6);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(out->m_fImageToWorldMatrix[i], in->m_fImageToWorldMatrix[i], 1e-5) << i;
    // The handedness factor. The volume's z column is (0, 0, -2.5), so its matrix has a negative
    // determinant, which a pure rotation cannot express; the sign has to be kept beside the
    // quaternion.
    EXPECT_FLOAT_EQ(out->m_fQuaternion[0], -1.f);
    // All 5 * 4 * 3 = 60 voxels are compared. ASSERT leaves the test at the first mismatch, so a
    // wholly wrong buffer does not print 60 failures.
    for (int i = 0; i < 60; ++i) ASSERT_EQ(back.GetImageData()[i], volume->GetImageData()[i]) << i;
  }
}

TEST(kivNiftiImageIO, FileLayoutPutsVoxelsAtByte352) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  // The ramp starts at -3 and climbs by 2: -3, -1, 1, 3, 5, 7. All six values differ, so a shifted
  // or reordered voxel is visible in the last loop of the test.
  auto volume = kivtest::MakeRampVolume<short>(3, 2, 1, 1.f, short(-3), short(2));
  volume->SetDimension(2);
  for (const char* name : {"flat.nii", "flat.nii.gz"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.File(name);
    ASSERT_TRUE(WriteNiftiImage(volume.get(), 15, path));
    const std::string raw = kivtest::ReadBinaryFile(path);
    const bool gz = std::string(name).find(".gz") != std::string::npos;
    ASSERT_GE(raw.size(), 2u);
    // Ties the compression to the file name in both directions: the .gz name must give a gzip
    // stream and the plain name must not.
    EXPECT_EQ(static_cast<unsigned char>(raw[0]) == 0x1f && static_cast<unsigned char>(raw[1]) == 0x8b, gz);
    const std::string content = FileContent(path);
    // Six 16-bit voxels after offset 352 make exactly 364 bytes. This also guards the unchecked
    // reads by HeaderOf and ValueAt below.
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

// The volume holds physical values while the file holds stored ones, so the writer has to apply
// the inverse of the header's slope and intercept. The same four values go out as 16-bit integers,
// 32-bit integers and floats.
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
  // A bare info object serves only to carry the pair into both volumes; their voxels stay as
  // filled in above, because they are physical values already.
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
  // A float volume may be saved with code 32, which gives 32-bit integers. The values are divided
  // and rounded as for the short volume, so the same stored array applies.
  ASSERT_TRUE(WriteNiftiImage(floatVolume.get(), 32, intPath));
  content = FileContent(intPath);
  EXPECT_EQ(HeaderOf(content).datatype, DT_INT32);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ValueAt<int32_t>(content, 352 + 4 * i), stored[i]) << i;

  const std::string floatPath = dir.File("f.nii.gz");
  ASSERT_TRUE(WriteNiftiImage(floatVolume.get(), 64, floatPath));
  content = FileContent(floatPath);
  EXPECT_EQ(HeaderOf(content).datatype, DT_FLOAT32);
  // Float output is divided but not rounded: (31 - 10) / 2 stays 10.5 and (9 - 10) / 2 stays -0.5,
  // where the integer files hold 11 and -1.
  const float expected[4] = {10.f, 10.5f, -20.5f, -0.5f};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(ValueAt<float>(content, 352 + 4 * i), expected[i]) << i;

  // Reading applies the pair again: stored * 2 + 10.
  kivImageDataT<short> back;
  ASSERT_TRUE(ReadNiftiImage(&back, shortPath));
  // Rounding on the way out is not undone: 31 was stored as 11 and comes back as 11 * 2 + 10 = 32,
  // and 9 was stored as -1 and comes back as 8. Only 30 survives, since (30 - 10) / 2 is whole.
  const short physical[4] = {30, 32, -32, 8};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(back.GetImageData()[i], physical[i]) << i;
  // The volume holds physical values, so a rewrite must not divide the pair out again.
  EXPECT_EQ(back.GetInfo()->m_fSlope, 1.f);
  EXPECT_EQ(back.GetInfo()->m_fIntercept, 0.f);
}

TEST(kivNiftiImageIO, ReadingMapsHeaderFields) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table cannot capture anything; each changes
    // just the header it is given.
    void (*edit)(nifti_1_header&);
    std::vector<short> stored;
    // Physical values after slope and intercept. With slope 2 and intercept -3, the stored -2
    // becomes -2 * 2 - 3 = -7.
    std::vector<short> expected;
    int dimension;
    // Four extents, with unused ones expected to be 1. In the folding case the file's fourth and
    // fifth dimensions, 2 and 3, become one fourth extent of 6, which keeps all 1 * 2 * 1 * 6 = 12
    // voxels.
    int size[4];
    unsigned short type;
    // Expected to be 1 even when the header says 2, because the reader has already applied the
    // scaling to the voxels.
    float slope;
  };
  const Case kCases[] = {
      {"slope 0 reads as 1", [](nifti_1_header& h) { h.scl_slope = 0; h.scl_inter = 0; },
       {1, -2, 3, 4}, {1, -2, 3, 4}, 3, {2, 2, 1, 1}, 15, 1.f},
      {"slope 2 intercept -3", [](nifti_1_header& h) { h.scl_slope = 2; h.scl_inter = -3; },
       {1, -2, 3, 4}, {-1, -7, 3, 5}, 3, {2, 2, 1, 1}, 15, 1.f},
      // Above 32767: shifted by the integer nearest the middle of 0..40000 instead of wrapping.
      {"unsigned 16-bit beyond the signed range", [](nifti_1_header& h) { h.datatype = DT_UINT16; },
       {static_cast<short>(40000), 7, 0, 1}, {20000, -19993, -20000, -19999}, 3, {2, 2, 1, 1}, 15, 1.f},
      {"dimensions above 4 fold into the fourth",
       [](nifti_1_header& h) { h.dim[0] = 5; h.dim[1] = 1; h.dim[2] = 2; h.dim[3] = 1; h.dim[4] = 2; h.dim[5] = 3; },
       std::vector<short>(12, 5), std::vector<short>(12, 5), 4, {1, 2, 1, 6}, 15, 1.f},
      {"4-D with one frame is 3-D", [](nifti_1_header& h) { h.dim[0] = 4; h.dim[4] = 1; },
       {1, 2, 3, 4}, {1, 2, 3, 4}, 3, {2, 2, 1, 1}, 15, 1.f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a fresh 2 x 2 x 1 header, so an edit cannot leak into the next one.
    // The unsigned case need not touch bitpix, as its elements are still 16 bits wide.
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
    // Must be an ASSERT: the loop below indexes the image by the expected count and would run past
    // a smaller buffer.
    ASSERT_EQ(image.GetNumberOfPixels(), static_cast<int>(c.expected.size()));
    for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(image.GetImageData()[i], c.expected[i]) << i;
  }
}

// The steps build on one another: the header of the sform step is edited again for the two after
// it, and one image object receives all the reads, so geometry left over from an earlier read
// would be noticed too.
TEST(kivNiftiImageIO, OrientationComesFromSformThenQformThenDefault) {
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
  // The default puts the middle of the grid at the origin, with offsets of (n - 1) / 2: 4.5, 9.5
  // and 14.5 for 10, 20 and 30 voxels. On the flipped x axis the middle index 4.5 gives -4.5 + 4.5
  // = 0, which is why that offset is positive and the others are negative.
  const float expectedDefault[16] = {-1, 0, 0, 4.5f, 0, 1, 0, -9.5f, 0, 0, 1, -14.5f, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(image.GetInfo()->m_fImageToWorldMatrix[i], expectedDefault[i]) << i;
  EXPECT_EQ(image.GetInfo()->m_fSpacing[0], 1.f);
  EXPECT_EQ(image.GetInfo()->m_iOrientationMethod, 3);

  // An sform (here with a shear the quaternion cannot hold) and pixdim 1 that disagrees with it:
  // the matrix is taken as it is, and the spacings are the lengths of its columns.
  hdr = MakeNiftiHeader(2, 2, 2);
  hdr.qform_code = 0;
  hdr.sform_code = 2;
  // The 0.5 in the first row tilts the second column against the first, so the columns are not at
  // right angles. A reader that went through a quaternion would lose this entry.
  const float srow[3][4] = {{2, 0.5f, 0, 10}, {0, 3, 0, -4}, {0, 0, -1, 1}};
  std::memcpy(hdr.srow_x, srow[0], sizeof(srow[0]));
  std::memcpy(hdr.srow_y, srow[1], sizeof(srow[1]));
  std::memcpy(hdr.srow_z, srow[2], sizeof(srow[2]));
  ASSERT_TRUE(kivtest::WriteGzipFile(path, NiftiFileBytes(hdr, std::string(16, '\0'))));
  ASSERT_TRUE(ReadNiftiImage(&image, path));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(image.GetInfo()->m_fImageToWorldMatrix[4 * r + c], srow[r][c]);
  // The second column is (0.5, 3, 0), with length sqrt(0.25 + 9) = sqrt(9.25). The spacing is thus
  // not simply the diagonal entry 3, nor the pixdim 1.
  const float columnLengths[3] = {2.f, std::sqrt(9.25f), 1.f};
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(image.GetInfo()->m_fSpacing[i], columnLengths[i]) << i;
  EXPECT_EQ(image.GetInfo()->m_iOrientationMethod, 3);

  // Both forms: the sform wins over a qform that says something else.
  hdr.qform_code = 1;
  // A zero vector part means no rotation, and pixdim[0] = 1 means no flip, so this qform is a
  // plain shift by 7, 8, 9. It differs clearly from the sform, which makes it evident which of the
  // two was used.
  hdr.quatern_b = hdr.quatern_c = hdr.quatern_d = 0;
  hdr.qoffset_x = 7;
  hdr.qoffset_y = 8;
  hdr.qoffset_z = 9;
  hdr.pixdim[0] = 1;
  ASSERT_TRUE(kivtest::WriteGzipFile(path, NiftiFileBytes(hdr, std::string(16, '\0'))));
  ASSERT_TRUE(ReadNiftiImage(&image, path));
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 4; ++c) EXPECT_FLOAT_EQ(image.GetInfo()->m_fImageToWorldMatrix[4 * r + c], srow[r][c]);

  // The qform alone, with a negative pixdim: built from its size (the library would use 1 mm).
  hdr.sform_code = 0;
  hdr.pixdim[1] = -1.6f;
  hdr.pixdim[2] = 1.6f;
  hdr.pixdim[3] = 1.6f;
  ASSERT_TRUE(kivtest::WriteGzipFile(path, NiftiFileBytes(hdr, std::string(16, '\0'))));
  ASSERT_TRUE(ReadNiftiImage(&image, path));
  // The offsets 7, 8, 9 are those set in the previous step. The negative pixdim[1] contributes its
  // size only, so x keeps the scale +1.6 and is not mirrored.
  const float expectedQ[16] = {1.6f, 0, 0, 7, 0, 1.6f, 0, 8, 0, 0, 1.6f, 9, 0, 0, 0, 1};
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(image.GetInfo()->m_fImageToWorldMatrix[i], expectedQ[i]) << i;
  for (int i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(image.GetInfo()->m_fSpacing[i], 1.6f) << i;
  EXPECT_EQ(image.GetInfo()->m_iOrientationMethod, -2);
}

// Geometry that came from a file has to return to a file bit for bit, including fields that are
// redundant or contradict each other. Recomputing them from the matrix would lose, for example, a
// shear or the sign of a pixdim.
TEST(kivNiftiImageIO, WritingPutsBackTheHeaderGeometryAsRead) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  struct Case {
    const char* name;
    void (*edit)(nifti_1_header&);
  };
  const Case kCases[] = {
      {"sform only, pixdim disagreeing",
       [](nifti_1_header& h) { h.qform_code = 0; h.sform_code = 2; h.srow_x[0] = h.srow_y[1] = h.srow_z[2] = 1.6f; }},
      {"qform only, rotated", [](nifti_1_header& h) { h.qform_code = 1; h.sform_code = 0; h.quatern_b = 0.6f; h.quatern_d = 0.8f; }},
      {"both, differing",
       [](nifti_1_header& h) { h.qform_code = 1; h.sform_code = 1; h.qoffset_x = 10; h.srow_x[0] = 1.0013f; h.srow_x[1] = 1.3e-3f; }},
      {"sheared sform", [](nifti_1_header& h) { h.sform_code = 1; h.srow_x[1] = 0.5f; h.srow_y[2] = -0.25f; }},
      {"negative pixdim", [](nifti_1_header& h) { h.qform_code = 1; h.pixdim[1] = -1.6f; h.pixdim[0] = -1; }},
      {"2-D with slice thickness", [](nifti_1_header& h) { h.dim[0] = 2; h.dim[3] = 1; h.pixdim[3] = 2.5f; }},
      {"4-D, one frame, mm only", [](nifti_1_header& h) { h.dim[0] = 4; h.dim[4] = 1; h.xyzt_units = NIFTI_UNITS_MM; }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    nifti_1_header hdr = MakeNiftiHeader(3, 2, 2);
    hdr.xyzt_units = NIFTI_UNITS_MM | NIFTI_UNITS_SEC;
    // The rows are filled in for every case, even where sform_code is 0, so the test also covers
    // values that the header marks as unused.
    hdr.srow_x[0] = hdr.srow_y[1] = hdr.srow_z[2] = 1;
    hdr.srow_z[3] = -4;
    c.edit(hdr);
    const std::string in = dir.File("in.nii");
    const std::string out = dir.File("out.nii.gz");
    ASSERT_TRUE(kivtest::WriteBinaryFile(in, NiftiFileBytes(hdr, std::string(12 * 2, '\0'))));
    kivImageDataT<short> image;
    ASSERT_TRUE(ReadNiftiImage(&image, in));
    // A volume derived on the same grid, as the fusion's outputs are.
    kivImageDataT<short> derived;
    // The new volume gets nothing but the info object, so the kept header fields have to travel
    // inside it and not in the image that was read.
    ASSERT_TRUE(derived.NewImage(image.GetInfo()));
    ASSERT_TRUE(WriteNiftiImage(&derived, 15, out));
    const nifti_1_header back = HeaderOf(FileContent(out));
    // Includes dim[0]: a file that was 2-D, or 4-D with one frame, keeps that number, although the
    // reader reports a single frame as 3-D and the writer turns a fresh 2-D volume into a 3-D one.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(back.dim[i], hdr.dim[i]) << i;
    // Compared as bytes because the fields must be identical, not just close. EXPECT_EQ on floats
    // would, for instance, accept -0 for 0.
    EXPECT_EQ(std::memcmp(back.pixdim, hdr.pixdim, sizeof(hdr.pixdim)), 0);
    EXPECT_EQ(back.qform_code, hdr.qform_code);
    EXPECT_EQ(back.sform_code, hdr.sform_code);
    const float qin[6] = {hdr.quatern_b, hdr.quatern_c, hdr.quatern_d, hdr.qoffset_x, hdr.qoffset_y, hdr.qoffset_z};
    const float qout[6] = {back.quatern_b, back.quatern_c, back.quatern_d, back.qoffset_x, back.qoffset_y, back.qoffset_z};
    EXPECT_EQ(std::memcmp(qin, qout, sizeof(qin)), 0);
    // srow_x, srow_y and srow_z lie next to each other in the header, so one comparison of 3 * 16
    // = 48 bytes starting at the first covers all three.
    EXPECT_EQ(std::memcmp(back.srow_x, hdr.srow_x, 3 * sizeof(hdr.srow_x)), 0);
    EXPECT_EQ(back.xyzt_units, hdr.xyzt_units);
  }
  // On another grid the kept fields no longer describe the volume: the geometry is derived again.
  nifti_1_header hdr = MakeNiftiHeader(3, 2, 2);
  hdr.sform_code = 1;
  hdr.srow_x[0] = hdr.srow_y[1] = hdr.srow_z[2] = 1;
  const std::string in = dir.File("in.nii");
  ASSERT_TRUE(kivtest::WriteBinaryFile(in, NiftiFileBytes(hdr, std::string(12 * 2, '\0'))));
  kivImageDataT<short> image;
  ASSERT_TRUE(ReadNiftiImage(&image, in));
  kivImageInfo coarser = *image.GetInfo();
  const float spacing[4] = {2, 2, 2, 1};
  // Changes the spacing from 1 to 2 mm, and with it the grid, while the copied info still comes
  // from a file that had an sform. The writer has to notice the mismatch and fall back to a qform
  // of its own with the new pixdim.
  coarser.SetSpacingAndResize(spacing);
  kivImageDataT<short> derived;
  ASSERT_TRUE(derived.NewImage(&coarser));
  const std::string out = dir.File("coarse.nii");
  ASSERT_TRUE(WriteNiftiImage(&derived, 15, out));
  const nifti_1_header back = HeaderOf(FileContent(out));
  EXPECT_EQ(back.sform_code, 0);
  EXPECT_EQ(back.qform_code, 1);
  EXPECT_EQ(back.pixdim[1], 2.f);
}

TEST(kivNiftiImageIO, BigEndianFilesAreSwappedByTheLibrary) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  nifti_1_header hdr = MakeNiftiHeader(3, 1, 1);
  hdr.vox_offset = 352;
  // Swap every header field the way a big-endian writer would have stored it.
  swap_nifti_header(&hdr, 1);
  const std::string file =
      kivtest::BuildNiftiFile(HeaderBytes(hdr), 352, kivtest::ShortsToBytes({-2, 300, 7}, true));
  // A compressed file is inflated whole, its voxels swapped where they land after the header.
  for (const char* name : {"be.nii", "be.nii.gz"}) {
    SCOPED_TRACE(name);
    const std::string path = dir.File(name);
    const bool gz = std::strstr(name, ".gz") != nullptr;
    ASSERT_TRUE(gz ? kivtest::WriteGzipFile(path, file) : kivtest::WriteBinaryFile(path, file));
    kivImageDataT<short> image;
    ASSERT_TRUE(ReadNiftiImage(&image, path));
    ASSERT_EQ(image.GetNumberOfPixels(), 3);
    EXPECT_EQ(image.GetImageData()[0], -2);
    EXPECT_EQ(image.GetImageData()[1], 300);
    EXPECT_EQ(image.GetImageData()[2], 7);
  }
}

// The rule the table follows: whole values that fit 16 bits stay as they are. Otherwise the scale
// is a power of two, raised for short spans until they cover 4095 steps and halved for spans too
// wide for 16 bits, and an offset is used only if the values do not fit around 0. For uint64 0 to
// 70000 that is scale 1/2 and offset 35000, so 2 becomes -17499. Labels are never rescaled; they
// fit exactly or the read fails.
TEST(kivNiftiImageIO, EveryScalarTypeFollowsTheConversionRule) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    int datatype;
    std::vector<double> stored;  // four elements, converted to the datatype's element type
    float slope;
    float intercept;
    kivVoxelRole role;
    std::vector<short> expected;  // empty: the read fails with the error below
    const char* error;            // after "error: Open image PATH failed: "
  };
  const kivVoxelRole I = kivVoxelRole::Intensity;
  const kivVoxelRole L = kivVoxelRole::Label;
  // Expected values worked out by hand from the rule: exact, or round((v - offset) * 2^k).
  const Case kCases[] = {
      {"uint8 exact", DT_UINT8, {0, 255, 7, 128}, 1, 0, I, {0, 255, 7, 128}, ""},
      {"int8 exact", DT_INT8, {-128, 127, 0, -1}, 1, 0, I, {-128, 127, 0, -1}, ""},
      {"int32 within 16 bits exact", DT_INT32, {-32768, 32767, 5, 0}, 1, 0, I, {-32768, 32767, 5, 0}, ""},
      // Span 40005 at scale 1, shifted by round(19997.5) = 19998.
      {"int32 beyond 16 bits shifted", DT_INT32, {40000, -5, 0, 1}, 1, 0, I, {20002, -20003, -19998, -19997}, ""},
      // Span 100000: scale 1/2; 50000 does not fit at 0, so the offset is 50000; -24999.5 rounds away.
      {"uint32 halved and shifted", DT_UINT32, {0, 100000, 50000, 1}, 1, 0, I, {-25000, 25000, 0, -25000}, ""},
      {"int64 exact", DT_INT64, {-3, 4, 2, 0}, 1, 0, I, {-3, 4, 2, 0}, ""},
      {"uint64 halved and shifted", DT_UINT64, {0, 70000, 1, 2}, 1, 0, I, {-17500, 17500, -17500, -17499}, ""},
      {"uint16 above 32767 shifted", DT_UINT16, {40000, 7, 0, 1}, 1, 0, I, {20000, -19993, -20000, -19999}, ""},
      {"float32 whole values exact", DT_FLOAT32, {-1000, 2000, 0, 5}, 1, 0, I, {-1000, 2000, 0, 5}, ""},
      // CT in HU spanning 4095: scale 1, offset 0, only rounded (half away from zero).
      {"float32 HU rounded", DT_FLOAT32, {-1024, 3071, 0.5, -100.5}, 1, 0, I, {-1024, 3071, 1, -101}, ""},
      // Span 1: scaled by 4096, the first power of two reaching 4095 steps.
      {"float64 unit range", DT_FLOAT64, {0, 1, 0.5, 0.25}, 1, 0, I, {0, 4096, 2048, 1024}, ""},
      {"uint16 with intercept exact", DT_UINT16, {0, 4095, 1024, 2048}, 1, -1024, I, {-1024, 3071, 0, 1024}, ""},
      // 20000 and 30000 with slope 2 are 40000 and 60000: span 60002, offset round(29999).
      {"int16 slope 2 beyond 16 bits", DT_INT16, {20000, 30000, -1, 0}, 2, 0, I, {10001, 30001, -30001, -29999}, ""},
      // Slope 1e-3: physical -1 to 2.5 (span 3.5), scale 2048; 1.7 * 2048 = 3481.6 rounds up.
      {"int16 slope 1e-3 fractional", DT_INT16, {1000, -1000, 1700, 2500}, 1e-3f, 0, I, {2048, -2048, 3482, 5120}, ""},
      // Slope 0.5 on +-100003: +-50001.5, span 100003, scale 1/2: 25000.75 rounds to 25001, 0.75 to 1.
      {"int32 slope 0.5 fractional beyond 16 bits", DT_INT32, {100003, -100003, 3, 0}, 0.5f, 0, I,
       {25001, -25001, 1, 0}, ""},
      {"uint8 labels exact", DT_UINT8, {0, 1, 200, 255}, 1, 0, L, {0, 1, 200, 255}, ""},
      {"float labels whole exact", DT_FLOAT32, {0, 205, 850, 1}, 1, 0, L, {0, 205, 850, 1}, ""},
      {"float label fraction", DT_FLOAT32, {0, 1, 2.5, 3}, 1, 0, L, {},
       "label value 2.5 at voxel 2 is not an integer within -32768 to 32767"},
      {"int32 label beyond 16 bits", DT_INT32, {0, 40000, 1, 2}, 1, 0, L, {},
       "label value 40000 at voxel 1 is not an integer within -32768 to 32767"},
      {"uint16 label beyond 16 bits", DT_UINT16, {1, 2, 40000, 0}, 1, 0, L, {},
       "label value 40000 at voxel 2 is not an integer within -32768 to 32767"},
      {"label scaled to a fraction", DT_INT16, {2, 3, 4, 6}, 0.5f, 0, L, {},
       "label value 1.5 at voxel 1 is not an integer within -32768 to 32767"},
      {"NaN intensity", DT_FLOAT32, {0, nan, 1, 2}, 1, 0, I, {}, "voxel 1 is not a finite number (nan)"},
      {"infinite label", DT_FLOAT64, {inf, 0, 1, 2}, 1, 0, L, {}, "voxel 0 is not a finite number (inf)"},
  };
  // Compressed files take another way into the buffer (16-bit ones straight into the volume's).
  for (const char* extension : {".nii", ".nii.gz"})
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + extension);
    nifti_1_header hdr = MakeNiftiHeader(2, 2, 1);
    hdr.datatype = static_cast<short>(c.datatype);
    std::string elements;
    for (double v : c.stored) elements += ElementBytes(c.datatype, v);
    // Bits per element: with four elements, total bytes / 4 * 8 equals 2 * bytes. Four int32
    // values take 16 bytes and give 32, four uint8 values give 8. It must agree with the datatype
    // set above, since the header was made for 16-bit voxels.
    hdr.bitpix = static_cast<short>(2 * elements.size());
    hdr.scl_slope = c.slope;
    hdr.scl_inter = c.intercept;
    const std::string path = dir.File(std::string("case") + extension);
    const std::string file = NiftiFileBytes(hdr, elements);
    const bool gz = std::strcmp(extension, ".nii.gz") == 0;
    ASSERT_TRUE(gz ? kivtest::WriteGzipFile(path, file) : kivtest::WriteBinaryFile(path, file));
    // The one-voxel volume with the marker 77 shows both outcomes: a failed read leaves it in
    // place, and a successful one replaces it with four voxels.
    auto image = kivtest::MakeVolume<short>(1, 1, 1, 1.f, short(77));
    testing::internal::CaptureStderr();
    const bool ok = ReadNiftiImage(image.get(), path, c.role);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.expected.empty()) {
      EXPECT_FALSE(ok);
      // The comparison is with the complete output, so a failure has to produce this one line and
      // nothing else, naming the voxel index and the value.
      EXPECT_EQ(err, "error: Open image " + path + " failed: " + c.error + "\n");
      EXPECT_EQ(image->GetImageData()[0], 77);  // nothing replaced
      continue;
    }
    ASSERT_TRUE(ok) << err;
    ASSERT_EQ(image->GetNumberOfPixels(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(image->GetImageData()[i], c.expected[i]) << i;
    // Values are physical now and the volume is a plain signed 16-bit one.
    EXPECT_EQ(image->GetDataType(), 15);
    EXPECT_EQ(image->GetInfo()->m_fSlope, 1.f);
    EXPECT_EQ(image->GetInfo()->m_fIntercept, 0.f);
    // Stored values that come back unchanged with slope 1 and intercept 0 have not been mapped,
    // and such a read must print nothing. For the other cases the output is not checked here.
    const bool exact = c.expected == std::vector<short>(c.stored.begin(), c.stored.end()) && c.slope == 1 && c.intercept == 0;
    if (exact) {
      EXPECT_EQ(err, "");
    }
  }
  // The one line of a mapped image names file, source range and mapping.
  nifti_1_header hdr = MakeNiftiHeader(2, 1, 1);
  hdr.datatype = DT_FLOAT32;
  hdr.bitpix = 32;
  const std::string path = dir.File("line.nii");
  ASSERT_TRUE(kivtest::WriteBinaryFile(path, NiftiFileBytes(hdr, ElementBytes(DT_FLOAT32, 0.25) + ElementBytes(DT_FLOAT32, 1))));
  kivImageDataT<short> image;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ReadNiftiImage(&image, path));
  // The span is 0.75: times 4096 it gives 3072 steps, still below 4095, so the next power of two,
  // 8192, is used and gives 6144. Both values fit around 0, hence the offset 0 in the text.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: image " + path + " holds 32-bit floats from 0.25 to 1; stored in 16 bits as round((value - 0) * 8192)\n");
}

// However the file's gzip stream is laid out, the reader sees the bytes a gzip reader sees, and
// refuses it with the reason named when any member's checks fail or the voxels are not all there.
TEST(kivNiftiImageIO, GzipLayoutsGiveTheVoxelsOrTheirFault) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  // Noise, so that the stream is too long to be inflated whole while the header is read.
  auto volume = kivtest::MakeVolume<short>(48, 40, 32);
  // A fixed seed makes the noise the same on every run. The generator relies on unsigned
  // arithmetic wrapping at 2^32, and the upper 16 bits are taken because the low bits of such a
  // generator repeat after short periods. The first voxel is 1025555898 >> 16 = 15648.
  uint32_t state = 7;
  for (int i = 0; i < volume->GetNumberOfPixels(); ++i) {
    state = state * 1664525u + 1013904223u;
    volume->GetImageData()[i] = static_cast<short>(state >> 16);
  }
  const std::string good = dir.File("good.nii.gz");
  ASSERT_TRUE(WriteNiftiImage(volume.get(), 15, good));
  const std::string content = kivtest::ReadGzipFile(good);
  // 352 header bytes plus 61440 voxels of two bytes: 123232. The cases below cut and extend this
  // content at fixed positions, so its size has to be right first.
  ASSERT_EQ(352u + 2 * 48 * 40 * 32, content.size());
  // Returns the given bytes as one complete gzip member, going through a scratch file that each
  // call overwrites. EXPECT is used because the ASSERT macros need a function that returns void.
  const auto member = [&](const std::string& bytes) {
    EXPECT_TRUE(kivtest::WriteGzipFile(dir.File("member.gz"), bytes));
    return kivtest::ReadBinaryFile(dir.File("member.gz"));
  };
  const std::string whole = member(content);
  // The optional header checksum (FHCRC): the low 16 bits of the CRC-32 of the 10 header bytes.
  const auto withHeaderCrc = [](const std::string& m, bool right) {
    // Takes the member's header to be just the ten fixed bytes, without a stored name or other
    // optional field; otherwise the checksum would be inserted in the wrong place.
    std::string header = m.substr(0, 10);
    // The flag has to be set before the CRC is computed, because the flag byte is one of the ten
    // bytes it covers.
    header[3] = static_cast<char>(header[3] | 0x02);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(header.data()), 10);
    // Flipping the lowest bit is sure to change the stored checksum, since only the low 16 bits
    // are kept.
    if (!right) crc ^= 1;
    return header + std::string{static_cast<char>(crc & 0xff), static_cast<char>((crc >> 8) & 0xff)} + m.substr(10);
  };
  std::string longer = whole;
  // The last four bytes of a member hold its uncompressed length, low byte first, so this turns
  // 123232 into 123233. Data and CRC-32 stay right, and only a reader that goes on to check the
  // length can find the fault.
  longer[longer.size() - 4] = static_cast<char>(longer[longer.size() - 4] ^ 1);  // ISIZE
  // The first 5000 bytes hold the whole header and (5000 - 352) / 2 = 2324 voxels, so the boundary
  // between the members falls inside the voxel data and the reader has to carry on across it.
  const std::string split = content.substr(0, 5000);
  struct Case {
    const char* name;
    std::string file;
    const char* reason;  // empty: the volume is read
  };
  // The faults lie at different depths: a wrong length appears only after all voxels have been
  // delivered, while the stream two bytes short passes every gzip check and is refused only
  // because voxels are missing. Extra bytes are no fault, whether inside the stream or as zeros
  // behind it.
  const Case kCases[] = {
      {"two members", member(split) + member(content.substr(5000)), ""},
      {"three members, the last one empty", member(split) + member(content.substr(5000)) + member(""), ""},
      {"bytes after the voxels inside the stream", member(content + std::string(300, '\7')), ""},
      {"zero padding after the member", whole + std::string(64, '\0'), ""},
      {"a long tail after the member", whole + std::string(200000, '\0'), ""},
      {"a right header checksum", withHeaderCrc(whole, true), ""},
      // (On the first member the header read itself would refuse it.)
      {"a wrong header checksum on the second member", member(split) + withHeaderCrc(member(content.substr(5000)), false),
       "the gzip stream is corrupt (checksum or data error)"},
      {"a wrong length", longer, "the gzip stream is corrupt (checksum or data error)"},
      {"the second member cut off", member(split) + member(content.substr(5000)).substr(0, 300),
       "the gzip stream is truncated"},
      {"a stream two bytes short of the voxels", member(content.substr(0, content.size() - 2)),
       "the stream ends before the voxel data"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("case.nii.gz");
    ASSERT_TRUE(kivtest::WriteBinaryFile(path, c.file));
    kivImageDataT<short> image;
    const ReadResult r = ReadCapturing(&image, path);
    if (*c.reason != '\0') {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ("error: Open nifti image " + path + " failed: voxel data missing or corrupt (" + c.reason + ")\n", r.err);
      continue;
    }
    ASSERT_TRUE(r.ok) << r.err;
    // Comparing all voxels against the source volume catches bytes lost or repeated at a member
    // boundary, which a size check would miss.
    EXPECT_EQ(kivtest::VoxelValues(*volume), kivtest::VoxelValues(image));
  }
}

TEST(kivNiftiImageIO, UnsupportedVoxelTypesFailWithOneLine) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  const std::string rgbPath = dir.File("rgb.nii");
  nifti_1_header rgb = MakeNiftiHeader(2, 2, 2);
  rgb.datatype = DT_RGB24;
  rgb.bitpix = 24;
  // Eight voxels of three bytes make the 24 bytes complete, so the type is the only reason to
  // refuse the file.
  ASSERT_TRUE(kivtest::WriteBinaryFile(rgbPath, NiftiFileBytes(rgb, std::string(24, '\0'))));
  auto marked = kivtest::MakeVolume<short>(1, 1, 1, 1.f, short(77));
  const ReadResult rgbRead = ReadCapturing(marked.get(), rgbPath);
  EXPECT_FALSE(rgbRead.ok);
  EXPECT_EQ(rgbRead.err, "error: open image:" + rgbPath + " failed because un-recognized data type !\n");
  EXPECT_EQ(marked->GetImageData()[0], 77);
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
  // The library's own text comes first and is not fixed here, so only the end of the output is
  // compared. The size check must come before it, because the unsigned subtraction would wrap
  // around on shorter output.
  ASSERT_GE(r.err.size(), last.size());
  EXPECT_EQ(r.err.substr(r.err.size() - last.size()), last);
  EXPECT_TRUE(image.IsEmpty());
}

// Two separate refusals are covered: a code that has a NIfTI datatype but does not suit the
// volume's voxel type, and a code that has none. Float volumes do accept 32 and 64, as the slope
// test shows, so equal width is not the whole rule: 15 and 65 are refused for them.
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
    // The refusal has to come before the output is created. All cases use the same path, so a file
    // left behind by one of them would be found here.
    EXPECT_FALSE(FileExists(path));
  }
}

TEST(kivNiftiImageIO, FailedWritesAreReported) {
  // Level 1 and not 0 as in the other tests, because the success line on stdout is part of what is
  // checked: absent after a failure, present after the last write.
  kivVerbosityGuard level(1);
  kivtest::TempDir dir;
  auto volume = kivtest::MakeRampVolume<short>(8, 8, 8);
  // Compressed blocks of this one reach the file while others are still being compressed.
  auto large = kivtest::MakeRampVolume<short>(64, 64, 64);
  // A directory occupies the output name, so the data can be written but the finished file cannot
  // be renamed onto it. This reaches the last step of a save, after the voxels are done.
  ASSERT_EQ(0, mkdir(dir.File("taken.nii").c_str(), 0755));
  // A complete older file under the final name must survive a failed write unchanged.
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("full.nii"), "an older output"));
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("full.nii.gz"), "an older output"));
  struct Case {
    const char* name;
    const char* reason;
    // The plain 8 x 8 x 8 file needs 352 + 1024 = 1376 bytes, so 600 stops it in the middle of the
    // voxels and not at the header.
    long sizeLimit;  // bytes a file may grow to (a full disk); 0: no limit
    bool large = false;
  };
  const Case kCases[] = {
      {"missing/out.nii", "the file cannot be created", 0},
      {"missing/out.nii.gz", "the file cannot be created", 0},
      {"taken.nii", "the written file cannot take its name (Is a directory)", 0},
      {"full.nii", "the file could not be written completely", 600},
      {"full.nii.gz", "the file could not be written completely", 200},
      {"part.nii.gz", "the file could not be written completely", 100000, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.name);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    {
      // The limit object lives only in this inner block, and only for cases that ask for one. It
      // is gone before the captured output is collected and the older file is read back.
      std::unique_ptr<kivtest::FileSizeLimit> full;
      if (c.sizeLimit > 0) full.reset(new kivtest::FileSizeLimit(c.sizeLimit));
      EXPECT_FALSE(WriteNiftiImage(c.large ? large.get() : volume.get(), 15, path));
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("error: Save image " + path + " failed: " + c.reason + "\n", err);
    EXPECT_EQ(out.find("success"), std::string::npos);
    // The large case is left out because no older file was placed under its name; for that one the
    // check below expects no file at all.
    if (c.sizeLimit > 0 && !c.large) {
      EXPECT_EQ("an older output", kivtest::ReadTextFile(path));
    }
    if (c.large) {
      EXPECT_FALSE(FileExists(path));
    }
    // A failed save must also clean up the temporary file it was writing; one left in the
    // directory would be counted here, after whichever case left it.
    EXPECT_EQ(0, kivtest::CountTemporaryFiles(dir.Path()));
  }
  // Without write permission (root ignores it, so the case only runs for other users).
  if (geteuid() != 0) {
    ASSERT_EQ(0, mkdir(dir.File("locked").c_str(), 0555));
    const std::string path = dir.File("locked/out.nii");
    testing::internal::CaptureStderr();
    EXPECT_FALSE(WriteNiftiImage(volume.get(), 15, path));
    // Searches for the line instead of comparing the whole output, so other text on stderr would
    // not fail this case.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("error: Save image " + path + " failed: the file cannot be created\n"),
              std::string::npos);
  }
  testing::internal::CaptureStdout();
  // A normal save at the end, in the same directory and with the same volume, shows that the
  // failures before it left nothing behind that blocks later writes.
  EXPECT_TRUE(WriteNiftiImage(volume.get(), 15, dir.File("fine.nii")));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "success: Save image " + dir.File("fine.nii") + "\n");
}
