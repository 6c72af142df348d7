#include "io/kivImageFileIO.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "image/kivImageDataT.h"
#include "io/kivAnalyzeImageIO.h"
#include "io/kivFileNameUtils.h"
#include "io/kivGiplImageIO.h"
#include "kivIoTestVolumes.h"
#include "support/kivImageFileFixtures.h"
#include "support/kivTestSupport.h"
#include "util/kivMessage.h"

namespace {

// kMissing also stands for a file that exists but is too short or carries none of the known
// magics.
enum class Format { kMissing, kNifti, kNiftiGz, kGipl };

Format FormatOf(const std::string& path) {
  const std::string bytes = kivtest::ReadBinaryFile(path);
  // The bytes 1f 8b open a gzip file. The casts matter where char is signed: 0x8b would then be
  // negative and never equal the constant. The NIfTI magic is looked for in the unpacked bytes.
  if (bytes.size() > 2 && static_cast<unsigned char>(bytes[0]) == 0x1f && static_cast<unsigned char>(bytes[1]) == 0x8b)
    return kivtest::ReadGzipFile(path).compare(344, 4, std::string("n+1\0", 4)) == 0 ? Format::kNiftiGz : Format::kMissing;
  // The GIPL magic fills bytes 252 to 255, so a shorter file cannot be one.
  if (bytes.size() < 256) return Format::kMissing;
  // The explicit length of 4 keeps the closing zero byte, which belongs to the magic; a plain
  // literal would end before it.
  if (bytes.compare(344, 4, std::string("n+1\0", 4)) == 0) return Format::kNifti;
  if (bytes.compare(252, 4, "\x2A\xE3\x89\xB8") == 0) return Format::kGipl;
  return Format::kMissing;
}

// Runs body with the working directory set to dir, for names without a folder.
void InDirectory(const std::string& dir, const std::function<void()>& body) {
  // The working directory belongs to the whole process, so it must be restored for the tests that
  // follow. A failed assertion inside body returns from body alone, and the way back below still
  // runs.
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  body();
  ASSERT_EQ(chdir(previous), 0);
}

// Flips bits in every third byte from the given position on. XOR with a nonzero value changes each
// byte it meets, and the bytes before from stay intact, so a gzip header can survive while its
// stream is damaged.
std::string Corrupted(std::string bytes, size_t from) {
  for (size_t i = from; i < bytes.size(); i += 3) bytes[i] = static_cast<char>(bytes[i] ^ 0x5A);
  return bytes;
}

}  // namespace

TEST(kivImageFileIO, SaveCompletesOrKeepsTheName) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  auto volume = kivtest::MakeRampVolume<short>(4, 4, 4);
  struct Case {
    const char* name;
    const char* written;
    Format format;
  };
  const Case kCases[] = {
      {"result", "result.nii.gz", Format::kNiftiGz},
      {"result.", "result.nii.gz", Format::kNiftiGz},
      {"result.img", "result.img.nii.gz", Format::kNiftiGz},
      {"out.GIPL", "out.GIPL", Format::kGipl},
      {"out.gipl", "out.gipl", Format::kGipl},
      {"out.NII.GZ", "out.NII.GZ", Format::kNiftiGz},
      {"out.NII", "out.NII", Format::kNifti},
      {"plain.nii", "plain.nii", Format::kNifti},
      {"packed.nii.gz", "packed.nii.gz", Format::kNiftiGz},
      {".", "..nii.gz", Format::kNiftiGz},
  };
  InDirectory(dir.Path(), [&] {
    for (const Case& c : kCases) {
      SCOPED_TRACE(c.name);
      EXPECT_TRUE(SaveImageFile(volume.get(), c.name));
      EXPECT_EQ(FormatOf(c.written), c.format);
      std::remove(c.written);
    }
  });
}

TEST(kivImageFileIO, OpenChoosesTheReaderByExtensionAndNamesWhyNot) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  auto volume = kivtest::MakeRampVolume<short>(3, 3, 3, 1.f, short(5));
  ASSERT_TRUE(SaveImageFile(volume.get(), dir.File("gz.nii.gz")));
  ASSERT_TRUE(SaveImageFile(volume.get(), dir.File("plain.nii")));
  ASSERT_TRUE(SaveImageFile(volume.get(), dir.File("vol.gipl")));
  ASSERT_TRUE(SaveImageFile(volume.get(), dir.File("upper.NII")));
  ASSERT_TRUE(SaveImageFile(volume.get(), dir.File("UPPER.NII.GZ")));
  ASSERT_TRUE(kivtest::WriteBinaryFile(dir.File("mixed.Nii"), kivtest::ReadTextFile(dir.File("plain.nii"))));
  ASSERT_TRUE(kivtest::WriteBinaryFile(dir.File("noext"), kivtest::ReadTextFile(dir.File("plain.nii"))));
  ASSERT_TRUE(kivtest::WriteBinaryFile(dir.File("scan.tif"), "II*"));
  ASSERT_TRUE(kivtest::WriteBinaryFile(dir.File("lonely.hdr"), kivtest::BuildAnalyzeHeader({}, true)));
  struct Case {
    std::string name;
    bool opens;
    std::string err;  // the whole error output of a refusal
  };
  const std::string known = std::string("; known: ") + kKnownImageFormats + "\n";
  const std::string open = "error: Open image " + dir.File("");
  const Case kCases[] = {
      {"gz.nii", true, ""},          // only the compressed sibling exists
      {"plain.nii.gz", true, ""},    // only the plain sibling exists
      {"gz.nii.gz", true, ""},       {"vol.gipl", true, ""},
      {"upper.NII", true, ""},       {"UPPER.NII.GZ", true, ""},
      {"vol.GIPL", false, open + "vol.GIPL failed: the file does not exist\n"},
      {"missing.tif", false, open + "missing.tif failed: the file does not exist\n"},
      {"scan.tif", false, open + "scan.tif failed: unknown image format '.tif'" + known},
      {"noext", false, open + "noext failed: the name has no extension to tell its format" + known},
      {"mixed.Nii", false,
       open + "mixed.Nii failed: the mixed-case extension '.Nii' is refused by NIfTI readers; write it in lower or "
              "upper case\n"},
      {"lonely.hdr", false,
       "error: Open nifti image " + dir.File("lonely.hdr") + " failed: its image file " + dir.File("lonely.img") +
           " is missing\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kivImageDataT<short> image;
    testing::internal::CaptureStderr();
    EXPECT_EQ(OpenImageFile(&image, dir.File(c.name)), c.opens);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.opens) {
      ASSERT_EQ(image.GetNumberOfPixels(), 27);
      EXPECT_EQ(image.GetImageData()[26], 5 + 26);
    } else {
      EXPECT_TRUE(image.IsEmpty());
      EXPECT_EQ(err, c.err);
    }
  }
}

TEST(kivImageFileIO, DefaultDataTypeComesFromTheVolume) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  auto shortVolume = kivtest::MakeVolume<short>(2, 2, 2);
  auto floatVolume = kivtest::MakeVolume<float>(2, 2, 2);
  struct Case {
    const char* name;
    bool floatVolume;
    short code;
    unsigned short written;
  };
  // A code that names a GIPL type is written as it is, like 16 or 32. For 0 and 300 the volume's
  // own voxel type decides: 15 for short, 64 for float.
  const Case kCases[] = {
      {"short code 0", false, 0, 15},   {"short code 16", false, 16, 16},
      {"float code 300", true, 300, 64}, {"float code 32", true, 32, 32},
      {"float code 0", true, 0, 64},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File("typed.gipl");
    if (c.floatVolume) {
      floatVolume->SetDataType(c.code);
      ASSERT_TRUE(SaveImageFile(floatVolume.get(), path));
    } else {
      shortVolume->SetDataType(c.code);
      ASSERT_TRUE(SaveImageFile(shortVolume.get(), path));
    }
    kivImageInfo info;
    ASSERT_TRUE(ReadGiplHeader(&info, path, false));
    EXPECT_EQ(info.m_usDataType, c.written);
  }
  testing::internal::CaptureStderr();
  // A bare nullptr carries no voxel type, so the casts select the short and the float version. The
  // second call also passes a type code, which covers the other way of calling.
  EXPECT_FALSE(SaveImageFile(static_cast<const kivImageDataT<short>*>(nullptr), dir.File("x.nii")));
  EXPECT_FALSE(SaveImageFile(static_cast<const kivImageDataT<float>*>(nullptr), 64, dir.File("x.nii")));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: try to save zero pointer image\nerror: try to save zero pointer image\n");
}

// Every bad file fails with false and an "error:" line, never crashes, and leaves the volume
// holding its old voxel or nothing.
TEST(kivImageFileIO, BadFilesFailCleanly) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();

  auto valid = kivtest::MakeRampVolume<short>(8, 8, 8);
  ASSERT_TRUE(SaveImageFile(valid.get(), dir.File("valid.nii.gz")));
  const std::string validGz = kivtest::ReadBinaryFile(dir.File("valid.nii.gz"));
  // The cases below cut this file in half, keep 12 bytes of it, or corrupt it from byte 40 on; it
  // must be long enough for each to hit compressed data.
  ASSERT_GT(validGz.size(), 100u);

  // The 4 x 4 x 4 shorts need 128 bytes, so a case that passes 128 has its defect in the header,
  // and 126 leaves out exactly one voxel. The edit runs last and can override any field.
  auto nifti = [](std::function<void(nifti_1_header&)> edit, size_t voxelBytes) {
    nifti_1_header hdr = kiviotest::MakeNiftiHeader(4, 4, 4);
    edit(hdr);
    return kiviotest::NiftiFileBytes(hdr, std::string(voxelBytes, '\0'));
  };
  auto gipl = [](std::function<void(kivtest::GiplFields&)> edit, size_t voxelBytes) {
    kivtest::GiplFields f;
    f.dims[0] = f.dims[1] = f.dims[2] = 4;
    edit(f);
    return kivtest::BuildGiplFile(f, true, std::string(voxelBytes, '\0'), 1);
  };
  auto analyze = [](std::function<void(kivtest::AnalyzeFields&)> edit) {
    kivtest::AnalyzeFields f;
    f.dims[1] = f.dims[2] = f.dims[3] = 4;
    edit(f);
    return kivtest::BuildAnalyzeHeader(f, true);
  };

  struct Case {
    const char* name;
    const char* file;
    std::string bytes;
    std::string imgBytes;  // Analyze only: the ".img" partner
    // Text expected after the last "error: " of the captured output.
    const char* message;
  };
  // Sizes of 32767 cubed overflow an int, while 1000 * 1000 * 500 fits in one but needs far more
  // than the 128 bytes present, so the two checks are tested apart. The magic 959447040 in the
  // first GIPL case is 12345, or 0x00003039, with its four bytes reversed to 0x39300000.
  const Case kCases[] = {
      {"truncated gzip stream", "a.nii.gz", validGz.substr(0, validGz.size() / 2), "", "failed"},
      {"corrupt gzip stream", "b.nii.gz", Corrupted(validGz, 40), "", "failed"},
      {"gzip of a few bytes", "c.nii.gz", validGz.substr(0, 12), "", "failed"},
      {"empty nifti file", "d.nii", "", "", "failed"},
      {"nifti shorter than its header", "e.nii", nifti([](nifti_1_header&) {}, 128).substr(0, 200), "", "failed"},
      {"nifti zero size", "f.nii", nifti([](nifti_1_header& h) { h.dim[2] = 0; }, 128), "", "is below 1"},
      {"nifti negative size", "g.nii", nifti([](nifti_1_header& h) { h.dim[1] = -4; }, 128), "", "failed"},
      {"nifti count beyond int", "h.nii",
       nifti([](nifti_1_header& h) { h.dim[1] = h.dim[2] = h.dim[3] = 32767; }, 128), "", "exceed the supported maximum"},
      {"nifti count beyond the file", "i.nii",
       nifti([](nifti_1_header& h) { h.dim[1] = h.dim[2] = 1000; h.dim[3] = 500; }, 128), "", "shorter than its header says"},
      {"nifti gzip count beyond the file", "j.nii.gz",
       nifti([](nifti_1_header& h) { h.dim[1] = h.dim[2] = 1000; h.dim[3] = 500; }, 128), "", "shorter than its header says"},
      {"nifti voxels one short", "k.nii", nifti([](nifti_1_header&) {}, 126), "", "shorter than its header says"},
      {"nifti NaN spacing", "l.nii", nifti([nan](nifti_1_header& h) { h.pixdim[2] = nan; }, 128), "", "not finite"},
      {"nifti infinite spacing", "m.nii", nifti([inf](nifti_1_header& h) { h.pixdim[1] = inf; }, 128), "", "not finite"},
      {"nifti NaN quaternion", "n.nii",
       nifti([nan](nifti_1_header& h) { h.qform_code = 1; h.quatern_b = nan; }, 128), "", "not finite"},
      {"nifti wrong magic", "o.nii", nifti([](nifti_1_header& h) { std::memcpy(h.magic, "xyz", 4); }, 128), "", "failed"},
      {"nifti pair magic", "p.nii", nifti([](nifti_1_header& h) { std::memcpy(h.magic, "ni1", 4); }, 128), "", "magic"},
      {"nifti absurd voxel offset", "q.nii", nifti([](nifti_1_header& h) { h.vox_offset = 3e9f; }, 128), "", "voxel offset"},
      {"nifti singular sform", "r.nii",
       nifti([](nifti_1_header& h) {
         // With the quaternion form switched off, the sform rows alone define the geometry. A
         // first row of zeros makes that matrix singular.
         h.qform_code = 0;
         h.sform_code = 1;
         std::memset(h.srow_x, 0, sizeof(h.srow_x));
       }, 128), "", "not invertible"},
      {"gipl wrong magic", "a.gipl", gipl([](kivtest::GiplFields& f) { f.magic = 12345; }, 128), "", "magic 959447040"},
      {"gipl shorter than its header", "b.gipl", std::string(100, '\0'), "", "shorter than 256 bytes"},
      {"gipl count beyond int", "c.gipl",
       gipl([](kivtest::GiplFields& f) { f.dims[0] = f.dims[1] = f.dims[2] = f.dims[3] = 65535; }, 128), "",
       "inconsistent with Header"},
      {"gipl count beyond the file", "d.gipl",
       gipl([](kivtest::GiplFields& f) { f.dims[0] = f.dims[1] = 1000; f.dims[2] = 500; }, 128), "",
       "inconsistent with Header"},
      {"gipl voxels one short", "e.gipl", gipl([](kivtest::GiplFields&) {}, 127), "", "inconsistent with Header"},
      {"gipl NaN spacing", "f.gipl", gipl([nan](kivtest::GiplFields& f) { f.pixdim[1] = nan; }, 128), "", "not finite"},
      {"gipl infinite spacing", "g.gipl", gipl([inf](kivtest::GiplFields& f) { f.pixdim[0] = inf; }, 128), "", "not finite"},
      {"gipl origin beyond float", "h.gipl", gipl([](kivtest::GiplFields& f) { f.origin[0] = 1e300; }, 128), "", "origin"},
      {"gipl NaN matrix", "i.gipl", gipl([nan](kivtest::GiplFields& f) { f.matrix[4] = nan; }, 128), "", "not finite"},
      {"gipl unknown type", "j.gipl", gipl([](kivtest::GiplFields& f) { f.type = 99; }, 128), "", "unrecoginised"},
      {"analyze image short", "a.hdr", analyze([](kivtest::AnalyzeFields&) {}), std::string(127, '\0'), "fewer voxels"},
      {"analyze header short", "b.hdr", analyze([](kivtest::AnalyzeFields&) {}).substr(0, 100), std::string(128, '\0'),
       "header"},
      {"analyze wrong magic", "c.hdr", analyze([](kivtest::AnalyzeFields& f) { f.sizeofHdr = 540; }),
       std::string(128, '\0'), "magic number"},
      {"analyze count beyond int", "d.hdr",
       analyze([](kivtest::AnalyzeFields& f) { f.dims[1] = f.dims[2] = f.dims[3] = 32767; }), std::string(128, '\0'),
       "exceed the supported maximum"},
      {"analyze count beyond the file", "e.hdr",
       analyze([](kivtest::AnalyzeFields& f) { f.dims[1] = f.dims[2] = 1000; f.dims[3] = 500; }), std::string(128, '\0'),
       "fewer voxels"},
      {"analyze NaN spacing", "f.hdr", analyze([nan](kivtest::AnalyzeFields& f) { f.pixdim[2] = nan; }),
       std::string(128, '\0'), "not finite"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.File(c.file);
    const bool analyzePair = GetFileExtension(c.file) == "hdr";
    if (analyzePair) {
      ASSERT_TRUE(kivtest::WriteBinaryFile(path, c.bytes));
      ASSERT_TRUE(kivtest::WriteBinaryFile(GetFileNameWithoutExtension(path) + ".img", c.imgBytes));
    } else {
      ASSERT_TRUE(kivtest::WriteBinaryFile(path, c.bytes));
    }
    // One voxel of 77 marks the old content, so a reader that fails halfway and leaves a partly
    // filled volume is noticed below.
    auto image = kivtest::MakeVolume<short>(1, 1, 1, 1.f, short(77));
    testing::internal::CaptureStderr();
    // OpenImageFile refuses .hdr without a message, as tested above, so the Analyze pairs go
    // straight to the reader that handles them.
    const bool ok = analyzePair ? ReadGiplImage(image.get(), path) : OpenImageFile(image.get(), path);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    const size_t at = err.rfind("error: ");
    // Has to stop the test here: at is the start of the search below, and err.back() is undefined
    // on an empty string.
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find(c.message, at), std::string::npos) << err;
    EXPECT_EQ(err.back(), '\n');
    // The order matters: the voxel is read only after the count shows that there is one.
    EXPECT_TRUE(image->IsEmpty() || (image->GetNumberOfPixels() == 1 && image->GetImageData()[0] == 77))
        << image->GetNumberOfPixels();
  }
}
