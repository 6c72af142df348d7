// The fusion tool on the formats registration tools and scanners write: the block case rewritten
// by ITK's own writers (MetaImage, NRRD, header-and-data pairs), by nibabel (NIfTI-2), and as an
// oblique DICOM series with a rescale slope, against the same case in NIfTI-1.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <vector>

#include <zlib.h>

#include "image/kivImageDataT.h"
#include "io/kivImageFileIO.h"
#include "kivFusionCaseFixture.h"
#include "kivToolRunner.h"
#include "support/kivImageFileFixtures.h"
#include "support/kivTestSupport.h"
#include "util/kivMessage.h"

namespace {

const std::array<short, 3> kLabels = {1, 2, 3};
constexpr int kAtlases = 4;

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

bool Helper(const std::string& args, const std::string& out = "/dev/null") {
  return std::system((std::string(KIV_ITK_FILES_PATH) + " " + args + " > " + Quoted(out) + " 2>&1").c_str()) == 0;
}

// What ITK reads of a file's size, spacing, origin and direction.
std::string ItkGeometry(const std::string& file, const std::string& scratch) {
  if (!Helper("info " + Quoted(file), scratch)) return "unreadable: " + kivtest::ReadTextFile(scratch);
  return kivtest::ReadTextFile(scratch);
}

std::vector<short> Voxels(const std::string& name) {
  kivImageDataT<short> image;
  kivVerbosityGuard quiet(0);
  if (!OpenImageFile(&image, name)) return {};
  return std::vector<short>(image.GetImageData(), image.GetImageData() + image.GetNumberOfPixels());
}

// The case's target and atlases in another form: to(file, stem) writes one file and names it.
struct Converted {
  std::string target, imageList, labelList;
};
template <typename To>
Converted Convert(const kivtest::TempDir& dir, const kivtest::FusionCaseFiles& c, const std::string& tag, To to) {
  Converted r;
  r.target = to(c.target, tag + "_target");
  std::string images, labels;
  for (int a = 0; a < kAtlases; ++a) {
    images += to(c.atlasImages[a], tag + "_image" + std::to_string(a)) + "\n";
    labels += to(c.atlasLabels[a], tag + "_label" + std::to_string(a)) + "\n";
  }
  r.imageList = dir.File(tag + "_images.txt");
  r.labelList = dir.File(tag + "_labels.txt");
  EXPECT_TRUE(kivtest::WriteTextFile(r.imageList, images) && kivtest::WriteTextFile(r.labelList, labels));
  return r;
}

kivtest::ToolResult Fuse(const kivtest::TempDir& dir, const Converted& in, const std::string& prefix) {
  return kivtest::RunTool(dir.Path(), {in.target, dir.File(prefix), std::to_string(kAtlases), in.imageList, in.labelList,
                                       "-method5", "1", "1", "-seed", "3"});
}

TEST(kivImageFormats, EveryFormatFusesAsNiftiAndOutputsKeepTheTargetsGeometry) {
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles c;
  {
    kivVerbosityGuard quiet(0);
    ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), kAtlases, kLabels, &c));
  }
  const Converted nifti = {c.target, c.imageList, c.labelList};
  ASSERT_EQ(Fuse(dir, nifti, "nifti").exitCode, 0);
  const std::vector<short> expected = Voxels(dir.File("nifti.nii.gz"));
  ASSERT_FALSE(expected.empty());

  struct Case {
    const char* tag;
    const char* extension;  // of the files ITK writes
    const char* output;     // of the label file the run writes
  };
  const Case kCases[] = {{"mha", "mha", "mha"}, {"mhd", "mhd", "mha"}, {"nrrd", "nrrd", "nrrd"}, {"nhdr", "nhdr", "nrrd"}};
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.tag);
    const Converted in = Convert(dir, c, k.tag, [&](const std::string& from, const std::string& stem) {
      const std::string to = dir.File(stem + "." + k.extension);
      EXPECT_TRUE(Helper("convert " + Quoted(from) + " " + Quoted(to)));
      return to;
    });
    const kivtest::ToolResult r = Fuse(dir, in, std::string("out_") + k.tag);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string output = dir.File(std::string("out_") + k.tag + "." + k.output);
    EXPECT_EQ(Voxels(output), expected);
    EXPECT_EQ(ItkGeometry(output, dir.File("geometry.txt")), ItkGeometry(in.target, dir.File("geometry.txt")));
  }

  // Lists may mix formats: MetaImage intensities beside NRRD labels, a NIfTI target.
  const Converted mixed = {c.target, dir.File("mha_images.txt"), dir.File("nrrd_labels.txt")};
  ASSERT_EQ(Fuse(dir, mixed, "mixed").exitCode, 0);
  EXPECT_EQ(Voxels(dir.File("mixed.nii.gz")), expected);

  // NIfTI-2 from nibabel: read as its NIfTI-1 twin, and the outputs written as NIfTI-2 again.
  const Converted nifti2 = Convert(dir, c, "n2", [&](const std::string& from, const std::string& stem) {
    const std::string to = dir.File(stem + ".nii.gz");
    const std::string py = "import sys, numpy as np, nibabel as nib; a = nib.load(sys.argv[1]); "
                           "nib.save(nib.Nifti2Image(np.asanyarray(a.dataobj), a.affine), sys.argv[2])";
    EXPECT_EQ(std::system(("/usr/bin/python3 -c " + Quoted(py) + " " + Quoted(from) + " " + Quoted(to)).c_str()), 0);
    return to;
  });
  const kivtest::ToolResult r2 = Fuse(dir, nifti2, "out_n2");
  ASSERT_EQ(r2.exitCode, 0) << r2.err;
  EXPECT_EQ(Voxels(dir.File("out_n2.nii.gz")), expected);
  const std::string check = "import sys, numpy as np, nibabel as nib; o = nib.load(sys.argv[1]); t = nib.load(sys.argv[2]); "
                            "sys.exit(0 if o.header.sizeof_hdr == 540 and np.allclose(o.affine, t.affine, atol=1e-6) else 1)";
  EXPECT_EQ(std::system(("/usr/bin/python3 -c " + Quoted(check) + " " + Quoted(dir.File("out_n2.nii.gz")) + " " +
                         Quoted(nifti2.target)).c_str()),
            0);
}

// An oblique twin of the case in NIfTI-1, and its target as a DICOM series stored (v + 100) / 0.5
// in slices named out of order: the series fuses to the labels of its twin, with its geometry.
TEST(kivImageFormats, DicomSeriesFusesAsItsNiftiTwin) {
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles c;
  {
    kivVerbosityGuard quiet(0);
    ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), kAtlases, kLabels, &c));
  }
  const Converted twin = Convert(dir, c, "oblique", [&](const std::string& from, const std::string& stem) {
    const std::string to = dir.File(stem + ".nii.gz");
    EXPECT_TRUE(Helper("oblique " + Quoted(from) + " " + Quoted(to) + " 20"));
    return to;
  });
  ASSERT_EQ(Fuse(dir, twin, "twin").exitCode, 0);
  const std::string series = dir.File("series");
  ASSERT_EQ(std::system(("mkdir " + Quoted(series)).c_str()), 0);
  ASSERT_TRUE(Helper("dicom " + Quoted(twin.target) + " " + Quoted(series) + " 0.5 -100"));
  const Converted dicom = {series, twin.imageList, twin.labelList};
  const kivtest::ToolResult r = Fuse(dir, dicom, "from_dicom");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(Voxels(dir.File("from_dicom.nii.gz")), Voxels(dir.File("twin.nii.gz")));
  // The series' world, as the slices' positions give it, is the twin's within their printed digits.
  const std::string py = "import sys, numpy as np, nibabel as nib; a = nib.load(sys.argv[1]).affine; "
                         "b = nib.load(sys.argv[2]).affine; sys.exit(0 if np.allclose(a, b, atol=1e-4) else 1)";
  EXPECT_EQ(std::system(("/usr/bin/python3 -c " + Quoted(py) + " " + Quoted(dir.File("from_dicom.nii.gz")) + " " +
                         Quoted(dir.File("twin.nii.gz"))).c_str()),
            0);
}

TEST(kivImageFormats, UnreadableTargetsAreRefusedWithTheirReason) {
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles c;
  {
    kivVerbosityGuard quiet(0);
    ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), kAtlases, kLabels, &c));
  }
  const std::string two = dir.File("two");
  ASSERT_EQ(std::system(("mkdir " + Quoted(two)).c_str()), 0);
  ASSERT_TRUE(Helper("dicom " + Quoted(c.target) + " " + Quoted(two) + " 1 0 1"));
  ASSERT_TRUE(Helper("dicom " + Quoted(c.target) + " " + Quoted(two) + " 1 0 2"));
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("scan.tif"), "II*"));
  ASSERT_TRUE(kivtest::WriteBinaryFile(dir.File("mixed.Nii"), kivtest::ReadBinaryFile(c.target)));
  ASSERT_TRUE(kivtest::WriteBinaryFile(dir.File("lonely.hdr"), kivtest::BuildAnalyzeHeader({}, false)));
  struct Case {
    std::string target;
    std::string reason;  // the first error line, up to its end or to a list of names
  };
  const Case kCases[] = {
      {dir.File("scan.tif"), "error: Open image " + dir.File("scan.tif") + " failed: unknown image format '.tif'; known: "},
      {two, "error: Open image " + two + " failed: the folder holds 2 DICOM series, give a folder with one: "},
      {dir.File("mixed.Nii"), "error: Open image " + dir.File("mixed.Nii") + " failed: the mixed-case extension '.Nii'"},
      {dir.File("lonely.hdr"), "error: Open nifti image " + dir.File("lonely.hdr") + " failed: its image file " +
                                   dir.File("lonely.img") + " is missing\n"},
      {dir.File("gone.mha"), "error: Open image " + dir.File("gone.mha") + " failed: the file does not exist\n"},
  };
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.target);
    const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), {k.target, dir.File("refused"), std::to_string(kAtlases),
                                                                c.imageList, c.labelList});
    EXPECT_EQ(r.exitCode, 1);
    // One line: the role, then the reader's reason.
    const std::string line = "error: target image open failed: " + k.reason.substr(std::string("error: ").size());
    EXPECT_EQ(r.err.substr(0, line.size()), line) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(kivtest::FilesIn(dir.Path(), "refused").empty());
  }
  // A prefix that the NIfTI readers would refuse is refused before the run.
  const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), {c.target, dir.File("R.Nii"), std::to_string(kAtlases),
                                                              c.imageList, c.labelList});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "error: Save image " + dir.File("R.Nii") +
                       " failed: the mixed-case extension '.Nii' is refused by NIfTI readers; write it in lower or upper "
                       "case\n");
  EXPECT_TRUE(kivtest::FilesIn(dir.Path(), "R.").empty());
}

}  // namespace

// A MetaImage file that ends before its voxels, stored raw or compressed, is refused: its reader
// fills what the file holds and says nothing of the rest, which would be fused as voxels.
TEST(kivImageFormats, MetaImageCutShortIsRefused) {
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles c;
  {
    kivVerbosityGuard quiet(0);
    ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), kAtlases, kLabels, &c));
  }
  std::string voxels(2000, '\0');
  for (std::size_t i = 0; i < voxels.size(); i += 2) voxels[i] = static_cast<char>(i % 50);
  uLongf packedSize = compressBound(voxels.size());
  std::string packed(packedSize, '\0');
  ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(&packed[0]), &packedSize,
                      reinterpret_cast<const Bytef*>(voxels.data()), voxels.size(), 6), Z_OK);
  packed.resize(packedSize);
  const std::string header = "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\n";
  const std::string grid = "DimSize = 10 10 10\nElementType = MET_SHORT\nElementDataFile = LOCAL\n";
  const std::string kFiles[][2] = {
      {"raw.mha", header + grid + voxels.substr(0, 500)},
      {"packed.mha", header + "CompressedData = True\nCompressedDataSize = " + std::to_string(packed.size()) + "\n" +
                         grid + packed.substr(0, packed.size() / 2)},
  };
  for (const auto& f : kFiles) {
    SCOPED_TRACE(f[0]);
    ASSERT_TRUE(kivtest::WriteBinaryFile(dir.File(f[0]), f[1]));
    const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), {dir.File(f[0]), dir.File("refused"),
                                                                std::to_string(kAtlases), c.imageList, c.labelList});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("error: target image open failed: Open image " + dir.File(f[0]) +
                         " failed: the file ends before its voxel data\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(kivtest::FilesIn(dir.Path(), "refused").empty());
  }
}
