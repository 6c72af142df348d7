#include "qc/kivQCProgram.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "image/kivImageDataT.h"
#include "kivQCTestImages.h"
#include "kivToolRunner.h"
#include "support/kivTestSupport.h"

namespace {

// Counts newline characters, so a message counts as one line only when it ends in a newline; text
// without one gives 0.
int CountLines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// The same scene stored three ways (as written, reversed along x with the affine to match, and with
// x and y swapped) must give the same picture: the folders differ, the file names do not.
TEST(kivQCProgram, SamePictureWhateverTheVoxelOrder) {
  kivtest::TempDir dir;
  // The empty variant is the default picture. The other two choose slices and a visible region,
  // which would differ between the stored orders if they were worked out along grid axes instead
  // of world directions.
  const std::vector<std::vector<std::string>> variants = {{}, {"-slices", "2"}, {"-crop", "1"}};
  // Filled case by case with the variants innermost: 0 to 2 are ras, 3 to 5 flipped, 6 to 8
  // permuted. The comparison below depends on this order, and the ASSERTs stop the test before a
  // gap could shift it.
  std::vector<kivqctest::Picture> pictures;
  for (const char* c : {"ras", "flipped", "permuted"}) {
    SCOPED_TRACE(c);
    const std::string folder = dir.File(c);
    ASSERT_TRUE(kivqctest::WriteFixtureCase(folder, c)) << "nibabel fixture";
    for (size_t v = 0; v < variants.size(); ++v) {
      const std::string png = folder + "/qc" + std::to_string(v) + ".png";
      std::vector<std::string> args = {folder + "/target.nii.gz", folder + "/labels.nii.gz", png};
      args.insert(args.end(), variants[v].begin(), variants[v].end());
      const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), args);
      ASSERT_EQ(0, r.exitCode) << r.err;
      // The whole of stdout is compared, so an extra progress line would fail here as well.
      EXPECT_EQ("success: Save picture " + png + "\n", r.out);
      pictures.push_back(kivqctest::ReadPng(png));
      ASSERT_TRUE(pictures.back().ok);
    }
  }
  const size_t n = variants.size();
  // k % n picks the ras picture of the same variant: k = 5, flipped with -crop, is compared with
  // picture 5 % 3 = 2, ras with -crop.
  for (size_t k = n; k < pictures.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(pictures[k % n].width, pictures[k].width);
    EXPECT_EQ(pictures[k % n].height, pictures[k].height);
    // Pixels must agree exactly, alpha included. No tolerance is given, so even a rounding
    // difference of one level between the stored orders fails.
    EXPECT_TRUE(pictures[k % n].pixels == pictures[k].pixels);
  }
}

// SIGINT while the picture is written (a large one, so that the signal comes mid-write): the process
// ends by the signal and leaves neither the picture nor its temporary file.
TEST(kivQCProgram, InterruptedWriteLeavesNoFile) {
  kivtest::TempDir dir;
  const std::string folder = dir.File("case");
  ASSERT_TRUE(kivqctest::WriteFixtureCase(folder, "ras")) << "nibabel fixture";
  const std::string out = dir.File("out");
  ASSERT_EQ(0, mkdir(out.c_str(), 0755));
  const std::string target = folder + "/target.nii.gz", labels = folder + "/labels.nii.gz", png = out + "/qc.png";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    execl(KIV_TOOL_PATH, KIV_TOOL_PATH, target.c_str(), labels.c_str(), png.c_str(), "-size", "4000",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // The temporary appears once drawing is done and writing starts.
  bool writing = false;
  for (int k = 0; k < 3000 && !writing; ++k) {
    for (const auto& entry : std::filesystem::directory_iterator(out)) writing = writing || entry.path().filename().string() != "qc.png";
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(child, SIGINT);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(writing) << "the write never started";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the write ended before the signal: make the picture larger";
  EXPECT_EQ(SIGINT, WTERMSIG(status));
  EXPECT_TRUE(std::filesystem::is_empty(out));
}

TEST(kivQCProgram, BadInputsGiveOneErrorLineAndExit1) {
  kivtest::TempDir dir;
  ASSERT_TRUE(kivqctest::WriteFixtureCase(dir.File("ras"), "ras"));
  ASSERT_TRUE(kivqctest::WriteFixtureCase(dir.File("other"), "othergrid"));
  ASSERT_TRUE(kivqctest::WriteFixtureCase(dir.File("ramp"), "ramp"));
  ASSERT_TRUE(kivqctest::WriteFixtureCase(dir.File("nudged"), "nudged"));
  std::filesystem::create_directory(dir.File("taken.png"));
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("bad.label"), "# IDX R G B A VIS MSH LABEL\n7 1 2 3 1 1 1 seven\n"));
  const std::string target = dir.File("ras/target.nii.gz");
  const std::string labels = dir.File("ras/labels.nii.gz");
  const std::string picture = dir.File("qc.png");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string message;  // the whole stderr
  };
  const Case cases[] = {
      {"missing target", {dir.File("none.nii.gz"), labels, picture},
       "error: cannot open target image " + dir.File("none.nii.gz") + ": no such readable file\n"},
      {"missing labels", {target, dir.File("none.nii.gz"), picture},
       "error: cannot open label image " + dir.File("none.nii.gz") + ": no such readable file\n"},
      {"labels on another grid", {target, dir.File("other/labels.nii.gz"), picture},
       "error: label image labels.nii.gz is not on the grid of target image target.nii.gz\n"},
      {"reference on another grid", {target, labels, picture, "-ref", dir.File("other/labels.nii.gz")},
       "error: reference label image labels.nii.gz is not on the grid of target image target.nii.gz\n"},
      {"intensities given as labels", {target, dir.File("ramp/target.nii.gz"), picture},
       "error: label images hold 959 labels; a picture shows at most 255 (is an intensity image given as labels?)\n"},
      {"reference orientation nudged", {target, labels, picture, "-ref", dir.File("nudged/labels.nii.gz")},
       "error: reference label image labels.nii.gz differs in orientation from label image labels.nii.gz; Dice "
       "needs both on one grid\n"},
      {"picture folder missing", {target, labels, dir.File("no/such/qc.png")},
       "error: cannot write picture " + dir.File("no/such/qc.png") + ": folder " + dir.File("no/such") +
           " is missing or not writable\n"},
      {"picture name is a folder", {target, labels, dir.File("taken.png")},
       "error: output " + dir.File("taken.png") + " is a directory: give the name of a file to write\n"},
      {"window upside down", {target, labels, picture, "-window", "5", "1"},
       "error: option -window needs two finite numbers, low below high\n"},
      {"window not a number", {target, labels, picture, "-window", "a", "9"},
       "error: option -window needs two finite numbers, low below high\n"},
      {"window infinite", {target, labels, picture, "-window", "-inf", "inf"},
       "error: option -window needs two finite numbers, low below high\n"},
      {"voxel outside", {target, labels, picture, "-voxel", "0", "10", "0"},
       "error: voxel 0 10 0 lies outside the target grid 12 x 10 x 8\n"},
      {"slices without value", {target, labels, picture, "-slices"}, "error: option -slices needs 1 value\n"},
      {"crop margin negative", {target, labels, picture, "-crop", "-1"},
       "error: option -crop needs a margin from 0 to 10000 mm\n"},
      {"unknown option", {target, labels, picture, "-zoom", "2"}, "error: unknown option -zoom (vozQC --help lists the options)\n"},
      {"names file missing", {target, labels, picture, "-names", dir.File("none.label")},
       "error: cannot read label file " + dir.File("none.label") + ": No such file or directory\n"},
      {"names file malformed", {target, labels, picture, "-names", dir.File("bad.label")},
       "error: label file " + dir.File("bad.label") + " line 2: cannot read \"7 1 2 3 1 1 1 seven\"; expected value R G B A "
       "VIS MSH \"name\" (ITK-SNAP label description)\n"},
      {"picture named as the target", {target, labels, target},
       "error: picture " + target + " is the input " + target + ": choose another picture name\n"},
      {"picture named as the reference, spelled otherwise", {target, labels, dir.File("ras/./labels.nii.gz"), "-ref", labels},
       "error: picture " + dir.File("ras/./labels.nii.gz") + " is the input " + labels + ": choose another picture name\n"},
  };
  const std::string targetBytes = kivtest::ReadTextFile(target);
  const std::string labelBytes = kivtest::ReadTextFile(labels);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), c.args);
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ(c.message, r.err);
    EXPECT_EQ(1, CountLines(r.err));
    EXPECT_FALSE(std::filesystem::exists(picture));
    EXPECT_EQ(targetBytes, kivtest::ReadTextFile(target));
    EXPECT_EQ(labelBytes, kivtest::ReadTextFile(labels));
  }
  // Float noise in the geometry of the labels alone is no reason to refuse them.
  const kivtest::ToolResult nudged = kivtest::RunTool(dir.Path(), {target, dir.File("nudged/labels.nii.gz"), picture});
  EXPECT_EQ(0, nudged.exitCode) << nudged.err;
  std::filesystem::remove(picture);
  // No temporary file is left beside the pictures that could not be written.
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".tmp")) << entry.path();
}

// The fusion tool writes posteriors as floats; read through the 16-bit conversion they must come
// back as the probabilities, here with a maximum of 0.8 (so no voxel sets the scale at 1).
TEST(kivQCProgram, PosteriorFileReadAsProbabilities) {
  kivtest::TempDir dir;
  ASSERT_TRUE(kivqctest::WriteFixtureCase(dir.Path(), "posterior"));
  kivImageDataT<float> posterior;
  // Whatever the reader prints is captured and dropped, as this test judges only the values.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ReadPosteriorImage(dir.File("posterior.nii.gz"), &posterior));
  testing::internal::GetCapturedStderr();
  // 0.8 spans less than 4095 steps at 4096 per unit, so it is stored at 8192 per unit: one step.
  const double step = 1.0 / 8192;
  // Stored at 8192 per unit, 0.8 becomes 6553.6 and has to fall on a whole number, so it returns
  // within one step, about 0.00012. Had the maximum been stretched to 1, 0.8 would return as 1 and
  // 0.25 as 0.3125, far outside that tolerance.
  EXPECT_NEAR(0.8, posterior.GetPixelGreyscale(2, 6, 5), step);
  EXPECT_NEAR(0.8, posterior.GetPixelGreyscale(3, 7, 6), step);
  EXPECT_NEAR(0.25, posterior.GetPixelGreyscale(9, 1, 1), step);
  // Compared exactly: zero probability must come back without any offset from the conversion.
  EXPECT_EQ(0.f, posterior.GetPixelGreyscale(0, 0, 0));
  // The same file then goes through the -posterior option. Only success and a readable PNG are
  // checked here, not the colours.
  const kivtest::ToolResult r = kivtest::RunTool(
      dir.Path(), {dir.File("target.nii.gz"), dir.File("labels.nii.gz"), dir.File("p.png"), "-posterior",
                   dir.File("posterior.nii.gz")});
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_TRUE(kivqctest::ReadPng(dir.File("p.png")).ok);
}

TEST(kivQCProgram, UsageWithoutArguments) {
  kivtest::TempDir dir;
  const kivtest::ToolResult none = kivtest::RunTool(dir.Path(), {});
  EXPECT_EQ(0, none.exitCode);
  EXPECT_NE(std::string::npos, none.out.find("Usage: vozQC TargetImage LabelImage Picture.png [options]"));
  const kivtest::ToolResult tooFew = kivtest::RunTool(dir.Path(), {"a.nii.gz", "b.nii.gz"});
  EXPECT_EQ(1, tooFew.exitCode);
  EXPECT_EQ(0u, tooFew.err.find("error: vozQC needs the target, the label image and the picture's name, 2 given\n"));
}

TEST(kivQCProgram, PictureFolderCheck) {
  kivtest::TempDir dir;
  // Capture spans all three calls, so the exact comparison at the end also shows that the two
  // accepted paths print nothing.
  testing::internal::CaptureStderr();
  EXPECT_TRUE(CheckPictureFolder(dir.File("a.png")));
  // A name without a folder part stands for the current directory, so this line needs the tests to
  // run where they may write.
  EXPECT_TRUE(CheckPictureFolder("relative.png"));
  EXPECT_FALSE(CheckPictureFolder(dir.File("missing/a.png")));
  EXPECT_EQ("error: cannot write picture " + dir.File("missing/a.png") + ": folder " + dir.File("missing") +
                " is missing or not writable\n",
            testing::internal::GetCapturedStderr());
}

}  // namespace
