#include "app/kivRunLabelFusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "image/kivImageDataT.h"
#include "io/kivImageFileIO.h"
#include "metrics/kivDiceScore.h"
#include "app/kivPhantom.h"
#include "fusion/kivMapsLabelFusion.h"
#include "kivFusionCaseFixture.h"
#include "kivToolRunner.h"
#include "support/kivImageFileFixtures.h"
#include "support/kivTestSupport.h"
#include "support/kivVolumeFixtures.h"

namespace {

using kivtest::FilesIn;

TEST(kivRunLabelFusion, FailuresExitOneAndWriteNothing) {
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles fc;
  ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), 2, {205, 500, 850}, &fc));
  const std::string oneImage = dir.File("one_image.txt");
  const std::string oneLabel = dir.File("one_label.txt");
  ASSERT_TRUE(kivtest::WriteTextFile(oneImage, "# first atlas only\n" + fc.atlasImages[0] + "\n\n"));
  ASSERT_TRUE(kivtest::WriteTextFile(oneLabel, fc.atlasLabels[0] + "\n"));
  const std::string missingAtlas = dir.File("missing_atlas.txt");
  ASSERT_TRUE(kivtest::WriteTextFile(missingAtlas, "1 " + fc.atlasImages[0] + "\n2 " + dir.File("gone.nii.gz") + "\n"));

  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // exact standard error, or how it ends when suffixOnly
    bool suffixOnly;
  };
  const std::string out = dir.File("out");
  const Case cases[] = {
      {"one usable image line for two atlases",
       {fc.target, out, "2", oneImage, fc.labelList},
       "error: \t read line 2 Failed! (" + oneImage + " has 1 usable line for 2 atlases)\n"
       "error: atlas intensity image open failed\n", false},
      {"one usable label line for two atlases",
       {fc.target, out, "2", fc.imageList, oneLabel},
       "error: \t read line 2 Failed! (" + oneLabel + " has 1 usable line for 2 atlases)\n"
       "error: atlas label image open failed\n", false},
      {"missing label list",
       {fc.target, out, "2", fc.imageList, dir.File("nolist.txt")},
       "error: list file " + dir.File("nolist.txt") + " cannot be opened\nerror: atlas label image open failed\n", false},
      {"missing atlas image", {fc.target, out, "2", missingAtlas, fc.labelList},
       "error: \t open image at 2th Failed! (" + missingAtlas + " line 2: " + dir.File("gone.nii.gz") +
           ")\nerror: atlas intensity image open failed\n", true},
      {"missing target: one line, the role and the reason", {dir.File("none.nii.gz"), out, "2", fc.imageList, fc.labelList},
       "error: target image open failed: Open image " + dir.File("none.nii.gz") + " failed: the file does not exist\n",
       false},
      {"one atlas", {fc.target, out, "1", fc.imageList, fc.labelList},
       "error: num of atlases (1) should be more than 1\n", false},
      {"picture folder missing", {fc.target, out, "2", fc.imageList, fc.labelList, "-qc", dir.File("no/qc.png")},
       "error: cannot write picture " + dir.File("no/qc.png") + ": folder " + dir.File("no") +
           " is missing or not writable\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), c.args);
    EXPECT_EQ(1, r.exitCode);
    if (c.suffixOnly) {
      ASSERT_GE(r.err.size(), c.err.size());
      EXPECT_EQ(c.err, r.err.substr(r.err.size() - c.err.size())) << r.err;
      EXPECT_GE(std::count(r.err.begin(), r.err.end(), '\n'), 2) << "the cause comes first";
    } else {
      EXPECT_EQ(c.err, r.err);
    }
    EXPECT_TRUE(FilesIn(dir.Path(), "out").empty());
  }
}

// The whole pipeline on the synthetic heart: a fault in loading, label scaling, the method dispatch or
// the write-back (labels mixed up, posteriors of the wrong label) drops far below the plain vote.
// -window clamps the target and every atlas image before the fusion: its labels equal those of a
// run without it on copies clamped here by hand, and a window over all intensities changes nothing.
TEST(kivRunLabelFusion, WindowFusesTheClampedIntensities) {
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles fc;
  ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), 3, {205, 500, 850}, &fc));
  // Blocks lie at 100, 200 and 300 (+-3), background at 10: [99, 101] leaves noise in the first
  // block and flat values everywhere else.
  const short low = 99, high = 101;
  // Loads its own copy, clamps it in place and saves it under a new name, so the unclamped file
  // stays as it is for the other runs. Gives false if reading or saving fails.
  auto clampedCopy = [&](const std::string& from, const std::string& to) {
    kivImageDataT<short> image;
    if (!OpenImageFile(&image, from)) return false;
    short* v = image.GetImageData();
    // With the window [99, 101] a background voxel of 10 becomes 99, 100 stays, and 203 becomes
    // 101.
    for (int i = 0; i < image.GetNumberOfPixels(); ++i) v[i] = v[i] < low ? low : (v[i] > high ? high : v[i]);
    return SaveImageFile(&image, to);
  };
  // The lines are added in the order of fc.atlasImages, because the clamped images are fused with
  // the unchanged fc.labelList and atlas a must keep its own labels.
  std::string clampedList;
  for (size_t a = 0; a < fc.atlasImages.size(); ++a) {
    const std::string name = dir.File("clamped" + std::to_string(a) + ".nii.gz");
    ASSERT_TRUE(clampedCopy(fc.atlasImages[a], name));
    clampedList += name + "\n";
  }
  ASSERT_TRUE(clampedCopy(fc.target, dir.File("clamped_target.nii.gz")));
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("clamped.txt"), clampedList));

  // Labels come back through a pointer because the ASSERT macros need a function that returns
  // void. Target, image list and options are the only inputs that vary; the label list, atlas
  // count and method are fixed, so differing labels can be traced to the intensities.
  auto fuse = [&](const std::string& target, const std::string& images, std::vector<std::string> options,
                  const std::string& out, kivImageDataT<short>* labels) {
    std::vector<std::string> args = {target, dir.File(out), "3", images, fc.labelList, "-method5", "1", "1"};
    args.insert(args.end(), options.begin(), options.end());
    const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), args);
    ASSERT_EQ(0, r.exitCode) << r.err;
    ASSERT_TRUE(OpenImageFile(labels, dir.File(out + ".nii.gz")));
  };
  kivImageDataT<short> plain, full, windowed, byHand;
  fuse(fc.target, fc.imageList, {}, "plain", &plain);
  // These limits are the whole range of a 16-bit short, so the clamp can alter no voxel and the
  // run must match the plain one.
  fuse(fc.target, fc.imageList, {"-window", "-32768", "32767"}, "full", &full);
  fuse(fc.target, fc.imageList, {"-window", "99", "101"}, "windowed", &windowed);
  fuse(dir.File("clamped_target.nii.gz"), dir.File("clamped.txt"), {}, "byhand", &byHand);
  const int n = plain.GetNumberOfPixels();
  // Adds 1 for each unequal voxel, so a failure tells how many labels differ and not merely that
  // some do.
  auto differing = [n](const kivImageDataT<short>& a, const kivImageDataT<short>& b) {
    int count = 0;
    for (int i = 0; i < n; ++i) count += a.GetImageData()[i] != b.GetImageData()[i];
    return count;
  };
  EXPECT_EQ(differing(plain, full), 0);
  EXPECT_EQ(differing(windowed, byHand), 0);
  // Shows that clamping matters on this data. If plain and windowed agreed, the equality with the
  // hand-clamped run would hold even for an ignored option.
  EXPECT_GT(differing(plain, windowed), 0);
}

// Scores each method against the known truth and compares it with a majority vote computed in this
// process from the same atlas labels. With a vote of 0.90, for example, a method needs a mean of
// at least 0.89.
TEST(kivRunLabelFusion, MethodsKeepUpWithMajorityVoteOnPhantom) {
  kivtest::TempDir dir;
  kivPhantomSettings settings;
  // The same 4 recurs in the label array, the vote and the tool's atlas count; they have to change
  // together.
  settings.nAtlas = 4;
  settings.uSeed = 3;
  settings.iSize[0] = 40;
  settings.iSize[1] = 40;
  settings.iSize[2] = 30;
  settings.fSpacing = 2.5f;
  const std::string folder = dir.File("case");
  ASSERT_TRUE(WritePhantomCase(folder, settings));

  kivImageDataT<short> truth;
  ASSERT_TRUE(OpenImageFile(&truth, folder + "/target_truth.nii.gz"));
  kivImageDataT<short> atlasLabels[4];
  // File numbers start at 1, so a = 0 reads atlas01_label.nii.gz. The literal 0 in front gives two
  // digits for up to 9 atlases.
  for (int a = 0; a < 4; ++a)
    ASSERT_TRUE(OpenImageFile(&atlasLabels[a], folder + "/atlas0" + std::to_string(a + 1) + "_label.nii.gz"));
  kivImageDataT<short> vote;
  // Copying the first atlas gives the voter an output image of the atlas size to write into.
  ASSERT_TRUE(vote.CopyFrom(&atlasLabels[0]));
  kivMapsLabelFusion voter;
  ASSERT_TRUE(voter.ComputeMajorityVoteLabel(&vote, 4, atlasLabels));
  kivDiceScore voteScore;
  ASSERT_TRUE(ComputeDiceScore(&truth, &vote, &voteScore));
  // Recorded in the test report, so scores can be compared between runs even when the test passes.
  RecordProperty("diceMajorityVote", std::to_string(voteScore.mean));

  const std::vector<std::string> methods[] = {
      {"-method1"}, {"-method2", "2", "2"}, {"-method3", "1", "1"}, {"-method4", "1", "1"},
      {"-method5", "1", "1"}};
  for (const std::vector<std::string>& m : methods) {
    SCOPED_TRACE(m[0]);
    // All methods write to the same stem; each result is read back and scored before the next run
    // replaces it.
    std::vector<std::string> args = {folder + "/target_image.nii.gz", dir.File("fused"), "4",
                                     folder + "/atlas_images.txt", folder + "/atlas_labels.txt"};
    args.insert(args.end(), m.begin(), m.end());
    const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), args);
    ASSERT_EQ(0, r.exitCode) << r.err;
    kivImageDataT<short> fused;
    ASSERT_TRUE(OpenImageFile(&fused, dir.File("fused.nii.gz")));
    kivDiceScore score;
    ASSERT_TRUE(ComputeDiceScore(&truth, &fused, &score));
    // The two means are comparable only if both were taken over the same labels. A label lost in
    // the fusion shows up here.
    EXPECT_EQ(voteScore.labels, score.labels);
    RecordProperty("dice" + m[0], std::to_string(score.mean));
    // 0.01 leaves room for the random tie-breaks of both votes.
    EXPECT_GE(score.mean, voteScore.mean - 0.01) << "majority vote " << voteScore.mean;
  }
}

// "-qc" draws the run's picture from the fused labels in memory; vozQC drawing the written label
// file over the same target must give the same PNG, pixel for pixel.
TEST(kivRunLabelFusion, PictureOptionDrawsTheFusedLabels) {
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles fc;
  ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), 3, {205, 500, 850}, &fc));
  // The full file name is given here, extension included, because the second program gets this
  // same path as its label input.
  const std::string out = dir.File("out.nii.gz");
  const kivtest::ToolResult run =
      kivtest::RunTool(dir.Path(), {fc.target, out, "3", fc.imageList, fc.labelList, "-qc", dir.File("run.png")});
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_NE(std::string::npos, run.out.find("success: Save picture " + dir.File("run.png") + "\n"));
  const kivtest::ToolResult qc =
      kivtest::RunTool(dir.Path(), {fc.target, out, dir.File("qc.png")}, nullptr, KIV_QC_PATH);
  ASSERT_EQ(0, qc.exitCode) << qc.err;
  // Binary mode keeps the bytes free of newline translation. A file that cannot be opened gives an
  // empty string, which the size check below catches.
  const auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string picture = bytes(dir.File("run.png"));
  ASSERT_GT(picture.size(), 8u);
  // The eight-byte PNG signature; the explicit length takes exactly these bytes.
  EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), picture.substr(0, 8));
  // A plain truth test, so a mismatch does not print two whole pictures into the log.
  EXPECT_TRUE(picture == bytes(dir.File("qc.png")));
}

// Runs the tool on the phantom case in folder with the method options and the extra options,
// writing the posteriors, and returns the bytes of every output file (labels first), or nothing.
std::vector<std::string> RunAndReadOutputs(const kivtest::TempDir& dir, const std::string& folder, int nAtlas,
                                           const std::vector<std::string>& options, const std::string& stem) {
  // The options follow the five positional arguments, and -saveprob makes the run write posteriors
  // beside the labels.
  std::vector<std::string> args = {folder + "/target_image.nii.gz", dir.File(stem), std::to_string(nAtlas),
                                   folder + "/atlas_images.txt", folder + "/atlas_labels.txt", "-saveprob"};
  args.insert(args.end(), options.begin(), options.end());
  const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), args);
  // A function that returns a value cannot use ASSERT, so a failed run is recorded and the
  // caller's count of files ends the test.
  EXPECT_EQ(0, r.exitCode) << r.err;
  std::vector<std::string> files;
  // Callers pair the files of two runs by position, so both stems must list their outputs in the
  // same order.
  for (const std::string& name : FilesIn(dir.Path(), stem)) files.push_back(kivtest::ReadBinaryFile(dir.File(name)));
  return files;
}

// Threads split the voxel loops, the patch votes and the file reading and writing; any race, any
// sum whose order follows the schedule, or a tie drawn from shared state would change some byte.
TEST(kivRunLabelFusion, ThreadCountLeavesEveryOutputByteIdentical) {
  kivtest::TempDir dir;
  kivPhantomSettings settings;
  settings.nAtlas = 5;
  settings.uSeed = 11;
  // Large enough for a label file of more than one compressed block.
  settings.iSize[0] = 60;
  settings.iSize[1] = 52;
  settings.iSize[2] = 44;
  settings.fSpacing = 1.7f;
  const std::string folder = dir.File("case");
  ASSERT_TRUE(WritePhantomCase(folder, settings));
  const std::vector<std::string> methods[] = {
      {"-method1"}, {"-method2", "2", "2"}, {"-method3", "1", "1"}, {"-method3", "2", "2"}, {"-method4", "1", "1"},
      {"-method5", "1", "1"}, {"-method5", "2", "2"}, {"-preset", "mri"},
      {"-method3", "1", "1", "-cube", "both", "-widen", "2"}};
  for (const std::vector<std::string>& m : methods) {
    SCOPED_TRACE(m[0] + (m.size() > 1 ? " " + m[1] : ""));
    std::vector<std::string> one = m, four = m;
    for (const char* extra : {"-seed", "5", "-threads"}) {
      one.push_back(extra);
      four.push_back(extra);
    }
    one.push_back("1");
    four.push_back("4");
    const std::vector<std::string> serial = RunAndReadOutputs(dir, folder, 5, one, "serial");
    const std::vector<std::string> threaded = RunAndReadOutputs(dir, folder, 5, four, "threaded");
    ASSERT_EQ(serial.size(), 9u) << "labels and 8 posteriors";
    ASSERT_EQ(threaded.size(), serial.size());
    for (size_t i = 0; i < serial.size(); ++i) EXPECT_TRUE(serial[i] == threaded[i]) << "output " << i;
  }
  // Written alone, the label file is compressed by all the run's threads, block by block.
  std::string files[2];
  for (int k = 0; k < 2; ++k) {
    const std::string stem = k == 0 ? "alone1" : "alone4";
    const kivtest::ToolResult r = kivtest::RunTool(
        dir.Path(), {folder + "/target_image.nii.gz", dir.File(stem), "5", folder + "/atlas_images.txt",
                     folder + "/atlas_labels.txt", "-method5", "1", "1", "-seed", "5", "-threads", k == 0 ? "1" : "4"});
    ASSERT_EQ(0, r.exitCode) << r.err;
    files[k] = kivtest::ReadBinaryFile(dir.File(stem + ".nii.gz"));
  }
  EXPECT_TRUE(files[0] == files[1]);
  // An independent reader sees the voxels ours sees.
  const std::string raw = dir.File("alone4.raw");
  const std::string command = "/usr/bin/python3 -c \"import sys, numpy as np, nibabel as nib; img = nib.load(sys.argv[1]); "
                              "open(sys.argv[2], 'wb').write(np.asarray(img.dataobj).astype('<i2').ravel(order='F')"
                              ".tobytes())\" '" + dir.File("alone4.nii.gz") + "' '" + raw + "'";
  ASSERT_EQ(0, std::system(command.c_str()));
  kivImageDataT<short> fused;
  ASSERT_TRUE(OpenImageFile(&fused, dir.File("alone4.nii.gz")));
  const std::vector<short> ours = kivtest::VoxelValues(fused);
  ASSERT_EQ(60u * 52 * 44, ours.size());
  EXPECT_TRUE(kivtest::ReadBinaryFile(raw) == std::string(reinterpret_cast<const char*>(ours.data()), 2 * ours.size()));
}

// Two atlases with the same intensities but different labels in a block: method 1 without ranking
// gives both exactly the same weight there, so every block voxel is an exact tie of 500 and 600.
TEST(kivRunLabelFusion, SeedRepeatsTiesAndOtherSeedsBreakThemOtherwise) {
  kivtest::TempDir dir;
  auto target = kivtest::MakeRampVolume<short>(12, 12, 12, 1.f, short(0), short(3));
  // The corners 3 and 8 are both inside the block: 6 voxels along each axis, 6 x 6 x 6 = 216 in
  // all.
  auto first = kivtest::MakeLabelBlockVolume(12, 12, 12, {{3, 3, 3, 8, 8, 8, 500}});
  auto second = kivtest::MakeLabelBlockVolume(12, 12, 12, {{3, 3, 3, 8, 8, 8, 600}});
  ASSERT_TRUE(target && first && second);
  ASSERT_TRUE(SaveImageFile(target.get(), dir.File("target.nii.gz")));
  ASSERT_TRUE(SaveImageFile(first.get(), dir.File("first.nii.gz")));
  ASSERT_TRUE(SaveImageFile(second.get(), dir.File("second.nii.gz")));
  const std::string images = dir.File("images.txt"), labels = dir.File("labels.txt");
  // The target itself serves as both atlas images, so neither atlas can match it better than the
  // other.
  ASSERT_TRUE(kivtest::WriteTextFile(images, dir.File("target.nii.gz") + "\n" + dir.File("target.nii.gz") + "\n"));
  ASSERT_TRUE(kivtest::WriteTextFile(labels, dir.File("first.nii.gz") + "\n" + dir.File("second.nii.gz") + "\n"));
  auto run = [&](const std::string& stem, const std::vector<std::string>& extra) {
    std::vector<std::string> args = {dir.File("target.nii.gz"), dir.File(stem), "2", images, labels, "-method1", "-nomlr"};
    args.insert(args.end(), extra.begin(), extra.end());
    const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), args);
    EXPECT_EQ(0, r.exitCode) << r.err;
    kivImageDataT<short> fused;
    EXPECT_TRUE(OpenImageFile(&fused, dir.File(stem + ".nii.gz")));
    return kivtest::VoxelValues(fused);
  };
  const std::vector<short> a = run("a", {"-seed", "1"});
  // Same seed but another thread count: a tie must depend on the seed and not on which thread
  // reaches the voxel.
  const std::vector<short> again = run("again", {"-seed", "1", "-threads", "3"});
  const std::vector<short> other = run("other", {"-seed", "2"});
  ASSERT_EQ(a.size(), 1728u);
  EXPECT_EQ(a, again);
  // Two fair, independent draws over 216 ties would agree by chance with a probability of 2 to the
  // power -216.
  EXPECT_NE(a, other);
  // Without a seed the 216 tied voxels are drawn anew for every run.
  EXPECT_NE(run("free", {}), run("free again", {}));
  // Ties are decided between the tied labels only, and both win somewhere.
  const std::set<short> blockLabels(a.begin(), a.end());
  // 0 is the label both atlases have outside the block. A value such as 550 would mean that labels
  // had been averaged instead of chosen.
  EXPECT_EQ(blockLabels, (std::set<short>{0, 500, 600}));
}

TEST(kivRunLabelFusion, RefusesThreadAndSeedValuesThatAreNoWholeNumbers) {
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles fc;
  ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), 2, {205, 500, 850}, &fc));
  struct Case {
    std::vector<std::string> option;
    std::string err;
  };
  // 0 and 4097 lie one step outside the allowed range on either side; "two" and "1.5" are no whole
  // numbers at all.
  const Case cases[] = {
      {{"-threads", "0"}, "error: option -threads 0: the value must be a whole number from 1 to 4096\n"},
      {{"-threads", "two"}, "error: option -threads two: the value must be a whole number from 1 to 4096\n"},
      {{"-threads", "4097"}, "error: option -threads 4097: the value must be a whole number from 1 to 4096\n"},
      {{"-seed", "1.5"}, "error: option -seed 1.5: the value must be a whole number\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option[0] + " " + c.option[1]);
    std::vector<std::string> args = {fc.target, dir.File("out"), "2", fc.imageList, fc.labelList};
    // Everything before the option is a valid command line, so the option alone can cause the
    // failure.
    args.insert(args.end(), c.option.begin(), c.option.end());
    const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), args);
    EXPECT_EQ(1, r.exitCode);
    // An exact match: the run may print no second error after refusing the value.
    EXPECT_EQ(c.err, r.err);
    EXPECT_TRUE(FilesIn(dir.Path(), "out").empty());
  }
}

}  // namespace
