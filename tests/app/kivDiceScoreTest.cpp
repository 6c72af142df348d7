#include "metrics/kivDiceScore.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"
#include "io/kivImageFileIO.h"
#include "kivToolRunner.h"
#include "support/kivTestSupport.h"
#include "support/kivVolumeFixtures.h"

namespace {

using kivtest::MakeRowVolume;

TEST(kivDiceScore, PerLabelAndMean) {
  struct Case {
    const char* name;
    std::vector<short> reference, test;
    // Nonzero labels found in either image, in ascending order; dice runs parallel to it.
    std::vector<short> labels;
    std::vector<double> dice;
    // Average of dice, and 0 when there is no label, where a bare division would give 0 / 0.
    double mean;
  };
  const Case cases[] = {
      {"identical", {0, 5, 5, 7}, {0, 5, 5, 7}, {5, 7}, {1.0, 1.0}, 1.0},
      // label 1: 2 x 1 / (2 + 1); label 2: 2 x 1 / (1 + 1).
      {"partial overlap", {1, 1, 0, 2}, {1, 0, 0, 2}, {1, 2}, {2.0 / 3.0, 1.0}, 5.0 / 6.0},
      {"label only in the test", {0, 0, 3, 3}, {4, 0, 3, 3}, {3, 4}, {1.0, 0.0}, 0.5},
      {"background only", {0, 0}, {0, 0}, {}, {}, 0.0},
      {"negative label", {-2, 0}, {-2, -2}, {-2}, {2.0 / 3.0}, 2.0 / 3.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivDiceScore score;
    ASSERT_TRUE(ComputeDiceScore(MakeRowVolume(c.reference).get(), MakeRowVolume(c.test).get(), &score));
    EXPECT_EQ(c.labels, score.labels);
    // Stops on a mismatch, because the loop below indexes score.dice up to the expected size.
    ASSERT_EQ(c.dice.size(), score.dice.size());
    for (size_t k = 0; k < c.dice.size(); ++k) EXPECT_NEAR(c.dice[k], score.dice[k], 1e-12);
    EXPECT_NEAR(c.mean, score.mean, 1e-12);
  }
}

TEST(kivDiceScore, RefusesOtherGeometry) {
  auto reference = kivtest::MakeVolume<short>(4, 4, 4, 1.f, 1);
  auto otherSpacing = kivtest::MakeVolume<short>(4, 4, 4, 2.f, 1);
  auto otherSize = kivtest::MakeVolume<short>(4, 4, 2, 1.f, 1);
  auto rotated = kivtest::MakeVolume<short>(4, 4, 4, 1.f, 1);
  kivImageInfo info;
  rotated->GetImageInfo(&info);
  // info is a local object, so the new orientation reaches the volume only through SetImageInfo
  // below. Size and spacing stay those of the reference.
  info.m_fQuaternion[3] = 1.f;
  info.UpdateOrientation(-2);
  rotated->SetImageInfo(&info);
  kivImageDataT<short> empty;
  const kivImageDataT<short>* tests[] = {otherSpacing.get(), otherSize.get(), rotated.get(), &empty};
  for (const kivImageDataT<short>* test : tests) {
    kivDiceScore score;
    // GoogleTest allows one stderr capture at a time, so each pass starts its own and ends it with
    // GetCapturedStderr.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ComputeDiceScore(reference.get(), test, &score));
    EXPECT_EQ(0u, testing::internal::GetCapturedStderr().rfind("error: ", 0));
  }
}

TEST(kivDiceScore, ProgramPrintsTableAndVote) {
  kivtest::TempDir dir;
  ASSERT_TRUE(SaveImageFile(MakeRowVolume({0, 1, 1, 2}).get(), dir.File("ref.nii.gz")));
  ASSERT_TRUE(SaveImageFile(MakeRowVolume({0, 1, 0, 2}).get(), dir.File("a.nii.gz")));
  ASSERT_TRUE(SaveImageFile(MakeRowVolume({0, 1, 0, 0}).get(), dir.File("b.nii.gz")));
  ASSERT_TRUE(SaveImageFile(MakeRowVolume({0, 1, 0, 2}).get(), dir.File("c.nii.gz")));
  ASSERT_TRUE(SaveImageFile(kivtest::MakeVolume<short>(2, 2, 1).get(), dir.File("other.nii.gz")));
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("list.txt"), dir.File("a.nii.gz") + "\n" +
                                                          dir.File("b.nii.gz") + "\n" +
                                                          dir.File("c.nii.gz") + "\n"));
  kivtest::ToolResult r =
      kivtest::RunTool(dir.Path(), {dir.File("ref.nii.gz"), dir.File("a.nii.gz")}, "", KIV_DICE_PATH);
  EXPECT_EQ(0, r.exitCode) << r.err;
  // Label 1 has 2 voxels in the reference, 1 in the test and 1 in common: 2 x 1 / (2 + 1) =
  // 0.6667. The mean is (0.6667 + 1) / 2 = 0.8333.
  EXPECT_EQ("label 1: dice 0.6667\nlabel 2: dice 1.0000\nmean dice 0.8333 over 2 labels\n", r.out);

  // Majority of three atlases without ties: 0, 1, 0, 2.
  r = kivtest::RunTool(dir.Path(), {dir.File("ref.nii.gz"), "-vote", "3", dir.File("list.txt")}, "",
                       KIV_DICE_PATH);
  EXPECT_EQ(0, r.exitCode) << r.err;
  // At the last voxel the atlases say 2, 0, 2, so the vote gives 2 and equals a.nii.gz; hence the
  // same table as above.
  EXPECT_EQ("label 1: dice 0.6667\nlabel 2: dice 1.0000\nmean dice 0.8333 over 2 labels\n", r.out);

  // other.nii.gz also has four voxels, so comparing voxel counts alone would let it through.
  // Reading only the leading digits of 3abc would give 3, which fits the list.
  const std::vector<std::string> refused[] = {
      {dir.File("ref.nii.gz"), dir.File("other.nii.gz")},
      {dir.File("ref.nii.gz"), "-vote", "1", dir.File("list.txt")},
      {dir.File("ref.nii.gz"), "-vote", "3abc", dir.File("list.txt")},
      // A count far beyond the list fails at the list, before anything is sized by it.
      {dir.File("ref.nii.gz"), "-vote", "100000000", dir.File("list.txt")},
  };
  for (const std::vector<std::string>& args : refused) {
    SCOPED_TRACE(args[1] + " " + (args.size() > 2 ? args[2] : ""));
    r = kivtest::RunTool(dir.Path(), args, "", KIV_DICE_PATH);
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ(0u, r.err.rfind("error: ", 0));
    EXPECT_EQ("", r.out);
  }
}

// Two atlases that disagree everywhere tie at every voxel: -seed makes the vote repeat exactly,
// and different seeds break the ties differently.
TEST(kivDiceScore, SeededVoteRepeats) {
  kivtest::TempDir dir;
  const std::vector<short> ones(64, 1);
  const std::vector<short> twos(64, 2);
  ASSERT_TRUE(SaveImageFile(MakeRowVolume(ones).get(), dir.File("ref.nii.gz")));
  ASSERT_TRUE(SaveImageFile(MakeRowVolume(ones).get(), dir.File("a.nii.gz")));
  ASSERT_TRUE(SaveImageFile(MakeRowVolume(twos).get(), dir.File("b.nii.gz")));
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("list.txt"), dir.File("a.nii.gz") + "\n" + dir.File("b.nii.gz") + "\n"));
  auto vote = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {dir.File("ref.nii.gz"), "-vote", "2", dir.File("list.txt")};
    args.insert(args.end(), extra.begin(), extra.end());
    const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), args, "", KIV_DICE_PATH);
    EXPECT_EQ(0, r.exitCode) << r.err;
    return r.out;
  };
  std::set<std::string> tables;
  for (const char* seed : {"1", "2", "3", "-4"}) {
    SCOPED_TRACE(seed);
    const std::string first = vote({"-seed", seed});
    EXPECT_EQ(first, vote({"-v", "0", "-seed", seed}));
    EXPECT_NE(std::string::npos, first.find("mean dice")) << first;
    tables.insert(first);
  }
  EXPECT_GT(tables.size(), 1u);
}

// Label images as users have them: nibabel writes uint8 and float32 labels; a fraction is refused.
TEST(kivDiceScore, ProgramReadsLabelsOfEveryVoxelType) {
  kivtest::TempDir dir;
  const std::string script = dir.File("write.py");
  ASSERT_TRUE(kivtest::WriteTextFile(script, R"(
import sys, numpy as np, nibabel as nib
folder = sys.argv[1]
for name, values, dtype in (("ref_u8", [0, 1, 1, 2], np.uint8), ("test_f32", [0, 1, 0, 2], np.float32),
                            ("half_f32", [0, 1.5, 0, 2], np.float32)):
    nib.save(nib.Nifti1Image(np.array(values, dtype=dtype).reshape(4, 1, 1), np.eye(4)), folder + "/" + name + ".nii.gz")
)"));
  // Needs numpy and nibabel for /usr/bin/python3; without them the script exits nonzero and the
  // test fails instead of being skipped.
  ASSERT_EQ(0, std::system(("/usr/bin/python3 '" + script + "' '" + dir.Path() + "'").c_str()));
  kivtest::ToolResult r =
      kivtest::RunTool(dir.Path(), {dir.File("ref_u8.nii.gz"), dir.File("test_f32.nii.gz")}, "", KIV_DICE_PATH);
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("label 1: dice 0.6667\nlabel 2: dice 1.0000\nmean dice 0.8333 over 2 labels\n", r.out);
  r = kivtest::RunTool(dir.Path(), {dir.File("ref_u8.nii.gz"), dir.File("half_f32.nii.gz")}, "", KIV_DICE_PATH);
  EXPECT_EQ(1, r.exitCode);
  // Voxels count from 0: 1.5 is the second value of half_f32.
  EXPECT_EQ(0u, r.err.find("error: Open image " + dir.File("half_f32.nii.gz") + " failed: label value 1.5 at voxel 1"))
      << r.err;
}

std::string RunEvaluationScript(const std::string& args) {
  const std::string command = std::string("/usr/bin/python3 '") + KIV_EVALUATION_SCRIPT + "' " + args + " 2>&1";
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "cannot run " + command;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

// Every cell of the CSV and the JSON report against numpy/scipy (boundaries by erosion, distances
// by scipy's exact Euclidean transform with the voxel spacing), read back by Python's csv and json.
TEST(kivDiceScore, ReportAgreesWithIndependentComputation) {
  kivtest::TempDir dir;
  ASSERT_EQ("", RunEvaluationScript("write '" + dir.Path() + "'"));
  struct Case {
    const char* name;  // two cubes 2 voxels apart, a one-voxel and two empty structures, one at the edge;
                       // ellipsoids on a 0.7 x 1.3 x 2.5 mm grid with a permuted affine; a 2-D image
    const char* tolerance;
  };
  const Case cases[] = {{"cubes", "2"}, {"cubes", "1.5"}, {"anisotropic", "2"}, {"anisotropic", "0.9"}, {"slice", "1"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " at " + c.tolerance + " mm");
    const std::string stem = dir.File(c.name);
    kivtest::ToolResult r = kivtest::RunTool(
        dir.Path(), {stem + "_ref.nii.gz", stem + "_test.nii.gz", "-csv", stem + ".csv", "-json", stem + ".json",
                     "-tolerance", c.tolerance},
        "", KIV_DICE_PATH);
    EXPECT_EQ(0, r.exitCode) << r.err;
    // The Dice lines stay on stdout when the report goes to files.
    EXPECT_NE(std::string::npos, r.out.find("\nmean dice ")) << r.out;
    EXPECT_EQ("ok\n", RunEvaluationScript("check '" + dir.Path() + "' " + c.name + " " + c.tolerance));
  }
  // ITK's filters split their work over its threads; the report must not depend on how many.
  const std::string reference = kivtest::ReadTextFile(dir.File("anisotropic.csv"));
  for (const char* threads : {"1", "7"}) {
    SCOPED_TRACE(std::string("ITK threads ") + threads);
    setenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS", threads, 1);
    kivtest::ToolResult r = kivtest::RunTool(dir.Path(),
                                             {dir.File("anisotropic_ref.nii.gz"), dir.File("anisotropic_test.nii.gz"),
                                              "-csv", dir.File("threads.csv"), "-tolerance", "0.9"},
                                             "", KIV_DICE_PATH);
    unsetenv("ITK_GLOBAL_DEFAULT_NUMBER_OF_THREADS");
    EXPECT_EQ(0, r.exitCode) << r.err;
    EXPECT_EQ(reference, kivtest::ReadTextFile(dir.File("threads.csv")));
  }
}

TEST(kivDiceScore, ReportOnStandardOutputAndWhyNA) {
  kivtest::TempDir dir;
  ASSERT_EQ("", RunEvaluationScript("write '" + dir.Path() + "'"));
  const std::string ref = dir.File("cubes_ref.nii.gz"), test = dir.File("cubes_test.nii.gz");
  kivtest::ToolResult file = kivtest::RunTool(dir.Path(), {ref, test, "-csv", dir.File("r.csv")}, "", KIV_DICE_PATH);
  ASSERT_EQ(0, file.exitCode) << file.err;
  kivtest::ToolResult csv = kivtest::RunTool(dir.Path(), {ref, test, "-csv", "-"}, "", KIV_DICE_PATH);
  EXPECT_EQ(0, csv.exitCode);
  EXPECT_EQ(kivtest::ReadTextFile(dir.File("r.csv")), csv.out);
  // Label 3 lies only in the reference, label 4 only in the test.
  EXPECT_EQ("warning: label 3 is empty in the test image: its fpr, hd_mm, hd95_mm, msd_mm and surface_dice are NA\n"
            "warning: label 4 is empty in the reference image: its fnr, volume_diff, hd_mm, hd95_mm, msd_mm and "
            "surface_dice are NA\n",
            csv.err);
  EXPECT_NE(std::string::npos, csv.out.find("\nmean,over 5 labels: 1 2 3 4 5; NA of labels 3 4 left out,0.287179,"))
      << csv.out;
  kivtest::ToolResult json = kivtest::RunTool(dir.Path(), {ref, test, "-json", "-"}, "", KIV_DICE_PATH);
  EXPECT_EQ(0, json.exitCode);
  EXPECT_EQ(0u, json.out.find("[\n  {\n    \"label\": 1,\n    \"name\": \"\",\n    \"dice\": 0.666667,")) << json.out;

  // A link stays a link and its file gets the report; a pipe (as /dev/null would be) is written
  // into, never replaced by a renamed file.
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("kept.csv"), "old"));
  ASSERT_EQ(0, symlink(dir.File("kept.csv").c_str(), dir.File("link.csv").c_str()));
  ASSERT_EQ(0, mkfifo(dir.File("pipe.csv").c_str(), 0600));
  ASSERT_EQ(0, std::system(("cat '" + dir.File("pipe.csv") + "' > '" + dir.File("piped.csv") + "' &").c_str()));
  kivtest::ToolResult linked =
      kivtest::RunTool(dir.Path(), {ref, test, "-csv", dir.File("link.csv"), "-json", dir.File("pipe.csv")}, "",
                       KIV_DICE_PATH);
  EXPECT_EQ(0, linked.exitCode) << linked.err;
  struct stat link, pipe;
  ASSERT_EQ(0, lstat(dir.File("link.csv").c_str(), &link));
  EXPECT_TRUE(S_ISLNK(link.st_mode));
  EXPECT_EQ(kivtest::ReadTextFile(dir.File("r.csv")), kivtest::ReadTextFile(dir.File("kept.csv")));
  ASSERT_EQ(0, lstat(dir.File("pipe.csv").c_str(), &pipe));
  EXPECT_TRUE(S_ISFIFO(pipe.st_mode));
  for (int wait = 0; wait < 50 && kivtest::ReadTextFile(dir.File("piped.csv")).find("\n]\n") == std::string::npos; ++wait)
    usleep(100000);
  EXPECT_EQ(json.out, kivtest::ReadTextFile(dir.File("piped.csv")));

  const std::vector<std::string> refused[] = {
      {ref, test, "-tolerance", "-1"},
      {ref, test, "-tolerance", "2mm"},
      {ref, test, "-csv"},
      {ref, test, "-csv", "-", "-json", "-"},
      {ref, test, "-table", "x"},
      {ref, test, "-json", dir.File("missing/r.json")},
      {ref, test, "-csv", ref},
  };
  const std::string before = kivtest::ReadTextFile(ref);
  for (const std::vector<std::string>& args : refused) {
    SCOPED_TRACE(args[2] + " " + (args.size() > 3 ? args[3] : ""));
    kivtest::ToolResult r = kivtest::RunTool(dir.Path(), args, "", KIV_DICE_PATH);
    EXPECT_EQ(1, r.exitCode);
    EXPECT_EQ(0u, r.err.rfind("error: ", 0)) << r.err;
    EXPECT_EQ("", r.out);
  }
  EXPECT_EQ(before, kivtest::ReadTextFile(ref));
}

// Names from a label file in the report's name column (quoted when they hold a comma); without a
// file the whole-heart labels keep their structure names.
TEST(kivDiceScore, ReportNamesLabels) {
  kivtest::TempDir dir;
  ASSERT_TRUE(SaveImageFile(MakeRowVolume({0, 1, 1, 2}).get(), dir.File("ref.nii.gz")));
  ASSERT_TRUE(SaveImageFile(MakeRowVolume({0, 1, 0, 3}).get(), dir.File("test.nii.gz")));
  ASSERT_TRUE(SaveImageFile(MakeRowVolume({205, 500, 500, 0}).get(), dir.File("heart.nii.gz")));
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("names.csv"), "value,name\n1,Left Parotid\n2,\"Cord, spinal\"\n"));
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("bad.csv"), "1,Left Parotid\n2\n"));
  kivtest::ToolResult r = kivtest::RunTool(
      dir.Path(), {dir.File("ref.nii.gz"), dir.File("test.nii.gz"), "-names", dir.File("names.csv"), "-csv", "-"}, "",
      KIV_DICE_PATH);
  EXPECT_EQ(0, r.exitCode) << r.err;
  std::vector<std::string> starts;
  for (size_t at = 0; at < r.out.size();) {
    const size_t end = r.out.find('\n', at);
    const std::string line = r.out.substr(at, end - at);
    starts.push_back(line.substr(0, line.find(",0.") == std::string::npos ? line.size() : line.find(",0.")));
    at = end + 1;
  }
  const std::vector<std::string> expected = {
      "label,name,dice,jaccard,ref_ml,test_ml,volume_diff,fnr,fpr,hd_mm,hd95_mm,msd_mm,surface_dice",
      "1,Left Parotid", "2,\"Cord, spinal\"", "3,", "mean,over 3 labels: 1 2 3; NA of labels 2 3 left out"};
  EXPECT_EQ(expected, starts);

  r = kivtest::RunTool(dir.Path(), {dir.File("heart.nii.gz"), dir.File("heart.nii.gz"), "-csv", "-"}, "", KIV_DICE_PATH);
  EXPECT_EQ(0u, r.out.find(expected[0] + "\n205,LV myocardium,1.000000,")) << r.out;
  EXPECT_NE(std::string::npos, r.out.find("\n500,left ventricle,1.000000,")) << r.out;

  r = kivtest::RunTool(dir.Path(), {dir.File("ref.nii.gz"), dir.File("test.nii.gz"), "-names", dir.File("bad.csv")}, "",
                       KIV_DICE_PATH);
  EXPECT_EQ(1, r.exitCode);
  EXPECT_EQ("error: label file " + dir.File("bad.csv") +
                " line 2: cannot read \"2\"; expected value,name or value,name,R,G,B (CSV)\n",
            r.err);
  EXPECT_EQ("", r.out);
}

}  // namespace
