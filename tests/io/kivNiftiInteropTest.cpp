// Our NIfTI files checked with an independent reader and writer (Debian's nibabel), so that a
// shared misunderstanding of the format between our reader and writer cannot pass unnoticed.

#include "io/kivNiftiImageIO.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <vector>

#include "image/kivImageDataT.h"
#include "io/kivFileNameUtils.h"
#include "kivIoTestVolumes.h"
#include "support/kivTestSupport.h"
#include "util/kivMessage.h"

namespace {

// An absolute path takes the system interpreter, the one Debian's nibabel package installs for,
// and not whichever python3 comes first on PATH.
const char* const kPython = "/usr/bin/python3";

// One file as nibabel sees it.
struct Described {
  std::string path;
  // Set when the script's "file" line opens the record and cleared again if an "unreadable" line
  // follows.
  bool readable = false;
  int datatype = 0;
  std::vector<int> shape;
  std::vector<double> zooms;
  int qformCode = 0;
  int sformCode = 0;
  // Both matrices hold 16 numbers row by row, so entry i belongs to column i % 4 and the
  // translation sits at 3, 7 and 11. They stay empty when the script prints no such line.
  std::vector<double> qform;
  std::vector<double> sform;
  std::vector<double> data;
};

// Collects standard output until end of file and drops the exit status. A command that cannot
// start gives an empty string, so callers notice a failure by what is lacking: too few records
// from Describe, or no file to read.
std::string RunCommand(const std::string& command) {
  std::string out;
  std::FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  pclose(pipe);
  return out;
}

std::string Quoted(const std::string& s) { return "'" + s + "'"; }

// Exit status 0 means both modules could be imported. The import messages are discarded, so a
// machine without them just shows the skip.
bool NibabelAvailable() {
  return std::system((std::string(kPython) + " -c 'import nibabel, numpy' >/dev/null 2>&1").c_str()) == 0;
}

template <typename V>
std::vector<V> Numbers(std::istringstream& line) {
  // Reads to the end of the line or the first token that is not a number. That leaves the stream
  // failed, so this has to be the last read from a line.
  std::vector<V> values;
  V v;
  while (line >> v) values.push_back(v);
  return values;
}

// Asks the script about all paths in one run, so Python and nibabel load only once. Each output
// line is a key followed by its values: "file" opens a new record and the lines after it fill that
// record. Callers compare the number of records with the number of paths, because a script that
// stops early simply yields fewer.
std::vector<Described> Describe(const std::vector<std::string>& paths, bool withData) {
  std::string command = std::string(kPython) + " " + Quoted(KIV_NIFTI_INTEROP_SCRIPT) + " describe";
  if (withData) command += " --data";
  for (const std::string& p : paths) command += " " + Quoted(p);
  std::istringstream out(RunCommand(command));
  std::vector<Described> files;
  std::string text;
  while (std::getline(out, text)) {
    std::istringstream line(text);
    std::string key;
    line >> key;
    if (key == "file") {
      files.emplace_back();
      line >> files.back().path;
      files.back().readable = true;
      continue;
    }
    // Values ahead of the first "file" line have no record to go into.
    if (files.empty()) continue;
    Described& d = files.back();
    if (key == "unreadable") d.readable = false;
    else if (key == "datatype") line >> d.datatype;
    else if (key == "shape") d.shape = Numbers<int>(line);
    else if (key == "zooms") d.zooms = Numbers<double>(line);
    else if (key == "qform_code") line >> d.qformCode;
    else if (key == "sform_code") line >> d.sformCode;
    else if (key == "qform") d.qform = Numbers<double>(line);
    else if (key == "sform") d.sform = Numbers<double>(line);
    else if (key == "data") d.data = Numbers<double>(line);
  }
  return files;
}

// Matrices agree within single-precision rounding of values of their size (mm). axisSlack widens
// the rotation columns by that fraction of their spacing: for rotations near 180 degrees the first
// quaternion component is below 3.2e-4 and nibabel keeps it where nifticlib takes it as 0, which
// moves each direction by up to twice that.
void ExpectSameMatrix(const float* ours, const std::vector<double>& theirs, const std::vector<double>& zooms = {},
                      double axisSlack = 0) {
  // A fatal failure leaves only this helper; it keeps the loop below from reading past the end of
  // a matrix the script did not print.
  ASSERT_EQ(theirs.size(), 16u);
  for (int i = 0; i < 16; ++i) {
    const int column = i % 4;
    // Small entries get 2e-5 absolute and large ones the same fraction of their size: a
    // translation of 150 mm may differ by 3e-3.
    double tolerance = 2e-5 * std::fmax(1.0, std::fabs(theirs[i]));
    // Column 3 is the translation and gets no slack, and the default empty zooms switch the slack
    // off. With 6.4e-4 and a 2.5 mm spacing, a rotation entry gains 1.6e-3.
    if (column < 3 && column < static_cast<int>(zooms.size())) tolerance += axisSlack * std::fabs(zooms[column]);
    EXPECT_NEAR(ours[i], theirs[i], tolerance) << "entry " << i;
  }
}

}  // namespace

TEST(kivNiftiInterop, NibabelReadsOurFiles) {
  if (!NibabelAvailable()) GTEST_SKIP() << "Debian's python3-nibabel is not installed";
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  auto shortVolume = kiviotest::MakeObliqueVolume<short>();
  auto floatVolume = kiviotest::MakeObliqueVolume<float>();
  // A quarter is exact in binary, so the values can be compared with ==, and a writer that rounded
  // to whole numbers would be caught. 60 is 5 * 4 * 3 voxels.
  for (int i = 0; i < 60; ++i) floatVolume->GetImageData()[i] += 0.25f;
  std::vector<std::string> paths;
  for (const char* ext : {".nii", ".nii.gz"}) {
    paths.push_back(dir.File(std::string("short") + ext));
    ASSERT_TRUE(WriteNiftiImage(shortVolume.get(), 15, paths.back()));
    paths.push_back(dir.File(std::string("float") + ext));
    ASSERT_TRUE(WriteNiftiImage(floatVolume.get(), 64, paths.back()));
  }
  const std::vector<Described> files = Describe(paths, true);
  ASSERT_EQ(files.size(), paths.size());
  for (const Described& d : files) {
    SCOPED_TRACE(d.path);
    const bool isFloat = d.path.find("float") != std::string::npos;
    ASSERT_TRUE(d.readable);
    // The codes 15 and 64 given to the writer must arrive as these NIfTI types.
    EXPECT_EQ(d.datatype, isFloat ? DT_FLOAT32 : DT_INT16);
    EXPECT_EQ(d.shape, (std::vector<int>{5, 4, 3}));
    EXPECT_EQ(d.qformCode, 1);
    // Our writer stores the orientation in the qform alone, so the sform must be marked as not
    // coded.
    EXPECT_EQ(d.sformCode, 0);
    // Both volumes come from the same fixture, so the short volume's matrix serves for the float
    // files too.
    ExpectSameMatrix(shortVolume->GetInfo()->m_fImageToWorldMatrix, d.qform);
    ASSERT_EQ(d.data.size(), 60u);
    for (int i = 0; i < 60; ++i) {
      const double expected = isFloat ? floatVolume->GetImageData()[i] : shortVolume->GetImageData()[i];
      // Stops at the first difference, since one wrong byte order or axis order would otherwise
      // report nearly every voxel.
      ASSERT_EQ(d.data[i], expected) << i;
    }
  }
}

TEST(kivNiftiInterop, WeReadNibabelFiles) {
  if (!NibabelAvailable()) GTEST_SKIP() << "Debian's python3-nibabel is not installed";
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  struct Case {
    const char* file;
    const char* form;
    int method;
  };
  const Case kCases[] = {{"qform.nii", "qform", -2}, {"sform.nii.gz", "sform", 3}};
  float affine[16];
  // The script is told only the path, the form and the type. It has to produce this same matrix,
  // and the sizes, spacings and voxel values below, by itself, so a change to the fixture needs
  // the same change there.
  kiviotest::FillObliqueMatrix(affine);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.file);
    const std::string path = dir.File(c.file);
    // The result of the run is not looked at; if nothing was written, the read below fails and
    // ends the test.
    RunCommand(std::string(kPython) + " " + Quoted(KIV_NIFTI_INTEROP_SCRIPT) + " write " + Quoted(path) + " " +
               c.form + " int16");
    kivImageDataT<short> image;
    ASSERT_TRUE(ReadNiftiImage(&image, path));
    const kivImageInfo* info = image.GetInfo();
    EXPECT_EQ(image.GetDataType(), 15);
    EXPECT_EQ(info->m_iOrientationMethod, c.method);
    // A three-dimensional file must read as a single frame, hence the 1 at the end.
    const int size[4] = {5, 4, 3, 1};
    const float spacing[3] = {0.8f, 1.5f, 2.5f};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(info->m_iSize[i], size[i]);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(info->m_fSpacing[i], spacing[i], 1e-6);
    ExpectSameMatrix(info->m_fImageToWorldMatrix, std::vector<double>(affine, affine + 16));
    // The formula gives every voxel its own value, from -50 at (0,0,0) to 184 at (4,3,2), so
    // swapped or flipped axes cannot go unnoticed, and the negative ones check the sign.
    for (int z = 0; z < 3; ++z)
      for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x) ASSERT_EQ(image.GetPixelGreyscale(x, y, z), x + 10 * y + 100 * z - 50);
  }
}

// Real scans beside the repository, read only; the test skips when the folder is absent.
TEST(kivNiftiInterop, SharedDataFilesReadWithNibabelGeometry) {
  if (!NibabelAvailable()) GTEST_SKIP() << "Debian's python3-nibabel is not installed";
  namespace fs = std::filesystem;
  std::vector<fs::path> roots;
  // KIV_DATA_DIR comes first, then two places relative to the source tree; the first one that is a
  // directory is used.
  if (const char* env = std::getenv("KIV_DATA_DIR")) roots.emplace_back(env);
  roots.emplace_back(fs::path(KIV_SOURCE_DIR) / ".." / "shared" / "data");
  roots.emplace_back(fs::path(KIV_SOURCE_DIR) / ".." / ".." / "shared" / "data");
  fs::path root;
  for (const fs::path& r : roots) {
    std::error_code ec;
    // With the error code, a folder that cannot be examined counts as absent and does not throw.
    if (fs::is_directory(r, ec)) {
      root = r;
      break;
    }
  }
  if (root.empty()) GTEST_SKIP() << "no shared data folder";
  std::vector<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string ext = GetFileExtension(entry.path().string());
    if (entry.is_regular_file() && (ext == "nii" || ext == "nii.gz")) paths.push_back(entry.path().string());
  }
  if (paths.empty()) GTEST_SKIP() << "no NIfTI files under " << root;
  kivVerbosityGuard quiet(0);
  // Without the voxel data the script prints only header values, which keeps the output small for
  // large scans.
  const std::vector<Described> files = Describe(paths, false);
  ASSERT_EQ(files.size(), paths.size());
  int read = 0, refused = 0;
  for (const Described& d : files) {
    SCOPED_TRACE(d.path);
    // A file nibabel cannot read offers nothing to compare with, and is in neither count.
    if (!d.readable) continue;
    kivImageDataT<short> image;
    testing::internal::CaptureStderr();
    const bool ok = ReadNiftiImage(&image, d.path);
    const std::string err = testing::internal::GetCapturedStderr();
    const int scalar[] = {DT_UINT8, DT_INT8, DT_INT16, DT_UINT16, DT_INT32, DT_UINT32, DT_INT64, DT_UINT64, DT_FLOAT32, DT_FLOAT64};
    // Voxel types outside the list, such as RGB or complex, must be refused by our reader and not
    // converted somehow.
    if (std::find(std::begin(scalar), std::end(scalar), d.datatype) == std::end(scalar)) {
      ++refused;
      EXPECT_FALSE(ok);
      continue;
    }
    ++read;
    ASSERT_TRUE(ok) << err;
    const kivImageInfo* info = image.GetInfo();
    // Axes the file does not have count as 1, so a 2D image expects one slice.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(info->m_iSize[i], i < static_cast<int>(d.shape.size()) ? d.shape[i] : 1);
    int frames = 1;
    // Everything past the third axis is folded into frames: a shape of 64 64 30 2 3 gives 6.
    for (size_t i = 3; i < d.shape.size(); ++i) frames *= d.shape[i];
    EXPECT_EQ(info->m_iSize[3], frames);
    // The world comes from the sform when it is coded, else the qform (as nibabel's affine), and the
    // spacings are the lengths of that matrix's columns.
    const std::vector<double>* world = d.sformCode > 0 ? &d.sform : (d.qformCode > 0 ? &d.qform : nullptr);
    for (int i = 0; i < 3 && i < static_cast<int>(d.zooms.size()); ++i) {
      double z = std::fabs(d.zooms[i]);
      if (world != nullptr)
        z = std::sqrt((*world)[i] * (*world)[i] + (*world)[4 + i] * (*world)[4 + i] + (*world)[8 + i] * (*world)[8 + i]);
      // When neither form is coded, z is the header's own spacing without its sign, and a spacing
      // of 0 is read as 1.
      EXPECT_NEAR(info->m_fSpacing[i], z == 0 ? 1.0 : z, 1e-6 * std::fmax(1.0, z));
    }
    // The sform stores its rows directly and needs no slack, while the qform is rebuilt from a
    // quaternion. With neither coded there is no reference matrix, so none is compared.
    if (d.sformCode > 0) ExpectSameMatrix(info->m_fImageToWorldMatrix, d.sform);
    else if (d.qformCode > 0) ExpectSameMatrix(info->m_fImageToWorldMatrix, d.qform, d.zooms, 6.4e-4);
  }
  std::printf("shared data: %d files read, %d refused for their voxel type\n", read, refused);
}
