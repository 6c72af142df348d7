#include "app/kivRunLabelFusion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "image/kivImageDataT.h"
#include "io/kivImageFileIO.h"
#include "app/kivDiceScore.h"
#include "app/kivPhantom.h"
#include "fusion/kivMapsLabelFusion.h"
#include "kivFusionCaseFixture.h"
#include "kivToolRunner.h"
#include "support/kivTestSupport.h"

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
       "error: \t read line 2 Failed!\nerror: atlas intensity image open failed\n", false},
      {"one usable label line for two atlases",
       {fc.target, out, "2", fc.imageList, oneLabel},
       "error: \t read line 2 Failed!\nerror: atlas label image open failed\n", false},
      {"missing label list",
       {fc.target, out, "2", fc.imageList, dir.File("nolist.txt")},
       "error: atlas label image open failed\n", false},
      {"missing atlas image", {fc.target, out, "2", missingAtlas, fc.labelList},
       "error: \t open image at 2th Failed!\nerror: atlas intensity image open failed\n", true},
      {"missing target", {dir.File("none.nii.gz"), out, "2", fc.imageList, fc.labelList},
       "error: target image open failed\n", true},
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
  auto clampedCopy = [&](const std::string& from, const std::string& to) {
    kivImageDataT<short> image;
    if (!OpenImageFile(&image, from)) return false;
    short* v = image.GetImageData();
    for (int i = 0; i < image.GetNumberOfPixels(); ++i) v[i] = v[i] < low ? low : (v[i] > high ? high : v[i]);
    return SaveImageFile(&image, to);
  };
  std::string clampedList;
  for (size_t a = 0; a < fc.atlasImages.size(); ++a) {
    const std::string name = dir.File("clamped" + std::to_string(a) + ".nii.gz");
    ASSERT_TRUE(clampedCopy(fc.atlasImages[a], name));
    clampedList += name + "\n";
  }
  ASSERT_TRUE(clampedCopy(fc.target, dir.File("clamped_target.nii.gz")));
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("clamped.txt"), clampedList));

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
  fuse(fc.target, fc.imageList, {"-window", "-32768", "32767"}, "full", &full);
  fuse(fc.target, fc.imageList, {"-window", "99", "101"}, "windowed", &windowed);
  fuse(dir.File("clamped_target.nii.gz"), dir.File("clamped.txt"), {}, "byhand", &byHand);
  const int n = plain.GetNumberOfPixels();
  auto differing = [n](const kivImageDataT<short>& a, const kivImageDataT<short>& b) {
    int count = 0;
    for (int i = 0; i < n; ++i) count += a.GetImageData()[i] != b.GetImageData()[i];
    return count;
  };
  EXPECT_EQ(differing(plain, full), 0);
  EXPECT_EQ(differing(windowed, byHand), 0);
  EXPECT_GT(differing(plain, windowed), 0);
}

TEST(kivRunLabelFusion, MethodsKeepUpWithMajorityVoteOnPhantom) {
  kivtest::TempDir dir;
  kivPhantomSettings settings;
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
  for (int a = 0; a < 4; ++a)
    ASSERT_TRUE(OpenImageFile(&atlasLabels[a], folder + "/atlas0" + std::to_string(a + 1) + "_label.nii.gz"));
  kivImageDataT<short> vote;
  ASSERT_TRUE(vote.CopyFrom(&atlasLabels[0]));
  kivMapsLabelFusion voter;
  ASSERT_TRUE(voter.ComputeMajorityVoteLabel(&vote, 4, atlasLabels));
  kivDiceScore voteScore;
  ASSERT_TRUE(ComputeDiceScore(&truth, &vote, &voteScore));
  RecordProperty("diceMajorityVote", std::to_string(voteScore.mean));

  const std::vector<std::string> methods[] = {
      {"-method1"}, {"-method2", "2", "2"}, {"-method3", "1", "1"}, {"-method4", "1", "1"},
      {"-method5", "1", "1"}};
  for (const std::vector<std::string>& m : methods) {
    SCOPED_TRACE(m[0]);
    std::vector<std::string> args = {folder + "/target_image.nii.gz", dir.File("fused"), "4",
                                     folder + "/atlas_images.txt", folder + "/atlas_labels.txt"};
    args.insert(args.end(), m.begin(), m.end());
    const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), args);
    ASSERT_EQ(0, r.exitCode) << r.err;
    kivImageDataT<short> fused;
    ASSERT_TRUE(OpenImageFile(&fused, dir.File("fused.nii.gz")));
    kivDiceScore score;
    ASSERT_TRUE(ComputeDiceScore(&truth, &fused, &score));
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
  const std::string out = dir.File("out.nii.gz");
  const kivtest::ToolResult run =
      kivtest::RunTool(dir.Path(), {fc.target, out, "3", fc.imageList, fc.labelList, "-qc", dir.File("run.png")});
  ASSERT_EQ(0, run.exitCode) << run.err;
  EXPECT_NE(std::string::npos, run.out.find("success: Save picture " + dir.File("run.png") + "\n"));
  const kivtest::ToolResult qc =
      kivtest::RunTool(dir.Path(), {fc.target, out, dir.File("qc.png")}, nullptr, KIV_QC_PATH);
  ASSERT_EQ(0, qc.exitCode) << qc.err;
  const auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  const std::string picture = bytes(dir.File("run.png"));
  ASSERT_GT(picture.size(), 8u);
  EXPECT_EQ(std::string("\x89PNG\r\n\x1a\n", 8), picture.substr(0, 8));
  EXPECT_TRUE(picture == bytes(dir.File("qc.png")));
}

}  // namespace
