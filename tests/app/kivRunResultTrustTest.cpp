// Results users can trust: label sets the vote alone would lose, single-label answers, and the
// hostile calls that must either succeed with the right result or stop before the run, each with
// its exit code, its first error line, the inputs unchanged and nothing left behind.

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/kivPhantom.h"
#include "image/kivImageDataT.h"
#include "io/kivImageFileIO.h"
#include "kivFusionCaseFixture.h"
#include "kivToolRunner.h"
#include "support/kivImageFileFixtures.h"
#include "support/kivTestSupport.h"
#include "support/kivVolumeFixtures.h"

namespace {

using kivtest::FilesIn;

// The first "error:" line of a run's stderr, empty when there is none.
std::string FirstErrorLine(const std::string& text) {
  const size_t start = text.rfind("error: ", 0) == 0 ? 0 : text.find("\nerror: ");
  if (start == std::string::npos) return "";
  const size_t from = start == 0 ? 0 : start + 1;
  return text.substr(from, text.find('\n', from) - from);
}

// Every file of folder (not below it) with its bytes: compared before and after a run.
std::map<std::string, std::string> FolderBytes(const std::string& folder) {
  std::map<std::string, std::string> files;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_type == DT_REG) files[e->d_name] = kivtest::ReadBinaryFile(folder + "/" + e->d_name);
    closedir(d);
  }
  return files;
}

// Label 850 of the phantom is kept by two exact copies of the target and painted over with air and
// background by three other atlases: the majority vote never picks it, while the two copies match
// the target best at every voxel. Every method must still find it and write its posterior.
TEST(kivRunResultTrust, LabelTheVoteNeverPicksIsFusedAndGetsItsPosterior) {
  kivtest::TempDir dir;
  kivPhantomSettings settings;
  settings.nAtlas = 2;
  settings.iSize[0] = 40;
  settings.iSize[1] = 40;
  settings.iSize[2] = 30;
  ASSERT_TRUE(WritePhantomCase(dir.File("case"), settings));
  kivImageDataT<short> target, truth;
  ASSERT_TRUE(OpenImageFile(&target, dir.File("case/target_image.nii.gz")));
  ASSERT_TRUE(OpenImageFile(&truth, dir.File("case/target_truth.nii.gz")));
  const int n = target.GetNumberOfPixels();
  int n850 = 0;
  short air = 32767;
  for (int i = 0; i < n; ++i) {
    n850 += truth.GetImageData()[i] == 850;
    if (truth.GetImageData()[i] == 0) air = std::min(air, target.GetImageData()[i]);
  }
  ASSERT_GT(n850, 100);
  std::string images, labels;
  for (int a = 0; a < 5; ++a) {
    kivImageDataT<short> image, label;
    image.CopyFrom(&target);
    label.CopyFrom(&truth);
    for (int i = 0; a >= 2 && i < n; ++i)
      if (truth.GetImageData()[i] == 850) {
        image.GetImageData()[i] = air;
        label.GetImageData()[i] = 0;
      }
    const std::string stem = dir.File("atlas" + std::to_string(a));
    ASSERT_TRUE(SaveImageFile(&image, stem + "_image.nii.gz"));
    ASSERT_TRUE(SaveImageFile(&label, stem + "_label.nii.gz"));
    images += stem + "_image.nii.gz\n";
    labels += stem + "_label.nii.gz\n";
  }
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("images.txt"), images));
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("labels.txt"), labels));
  const std::vector<std::string> methods[] = {
      {"-method1"}, {"-method2", "1", "1"}, {"-method3", "1", "1"}, {"-method4", "1", "1"}, {"-method5", "1", "1"}};
  for (const std::vector<std::string>& m : methods) {
    SCOPED_TRACE(m[0]);
    std::vector<std::string> args = {dir.File("case/target_image.nii.gz"), dir.File("out"), "5", dir.File("images.txt"),
                                     dir.File("labels.txt"), "-saveprob", "-v", "0"};
    args.insert(args.end(), m.begin(), m.end());
    const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), args);
    ASSERT_EQ(0, r.exitCode) << r.err;
    kivImageDataT<short> fused;
    ASSERT_TRUE(OpenImageFile(&fused, dir.File("out.nii.gz")));
    int found = 0;
    for (int i = 0; i < n; ++i) found += fused.GetImageData()[i] == 850 && truth.GetImageData()[i] == 850;
    // Method 4 compares entropy images, which the painted air disturbs around the structure too.
    EXPECT_GE(found, m[0] == "-method4" ? n850 / 3 : n850 * 9 / 10) << "of " << n850;
    EXPECT_EQ(1u, FilesIn(dir.Path(), "out_850.").size());
    for (const std::string& name : FilesIn(dir.Path(), "out")) std::remove(dir.File(name).c_str());
  }
}

// Atlases that agree on one label everywhere (all background, or a 1-voxel image) have a plain
// answer: that label, posterior 1. Only sizes the user typed are checked against a tiny target.
TEST(kivRunResultTrust, SingleLabelAtlasesGiveThatLabelAndDefaultsFitAnyTarget) {
  kivtest::TempDir dir;
  struct Grid { const char* name; int size; };
  for (const Grid& g : {Grid{"cube", 8}, Grid{"voxel", 1}}) {
    auto image = kivtest::MakeRampVolume<short>(g.size, g.size, g.size, 1.f, short(5), short(3));
    auto background = kivtest::MakeVolume<short>(g.size, g.size, g.size);
    ASSERT_TRUE(image && background);
    const std::string stem = dir.File(g.name);
    ASSERT_TRUE(SaveImageFile(image.get(), stem + "_image.nii.gz"));
    ASSERT_TRUE(SaveImageFile(background.get(), stem + "_label.nii.gz"));
    ASSERT_TRUE(kivtest::WriteTextFile(stem + "_images.txt", stem + "_image.nii.gz\n" + stem + "_image.nii.gz\n" +
                                                                 stem + "_image.nii.gz\n"));
    ASSERT_TRUE(kivtest::WriteTextFile(stem + "_labels.txt", stem + "_label.nii.gz\n" + stem + "_label.nii.gz\n" +
                                                                 stem + "_label.nii.gz\n"));
  }
  const std::string work = dir.File("work");  // the runner's own files go there
  ASSERT_EQ(0, mkdir(work.c_str(), 0755));
  struct Case {
    const char* grid;
    std::vector<std::string> options;
    int exitCode;
    std::string firstError;
  };
  const Case cases[] = {
      {"cube", {}, 0, ""},
      {"cube", {"-method2", "1", "1"}, 0, ""},
      {"cube", {"-method5", "1", "1"}, 0, ""},
      {"voxel", {}, 0, ""},
      {"voxel", {"-method1"}, 0, ""},
      {"voxel", {"-method5", "0", "0"}, 0, ""},
      {"voxel", {"-preset", "ct"}, 0, ""},
      {"voxel", {"-diglb", "5"}, 1, "error: option -diglb 5: the band is wider than the target (1 mm), so at most 1 mm"},
      {"voxel", {"-method5", "1", "0"}, 1,
       "error: patch radius 1 and search radius 0 voxels: a window must fit inside the target (1 x 1 x 1 voxels), so at most 0"},
  };
  for (const Case& c : cases) {
    std::string trace = c.grid;
    for (const std::string& o : c.options) trace += " " + o;
    SCOPED_TRACE(trace);
    const std::map<std::string, std::string> before = FolderBytes(dir.Path());
    const std::string stem = dir.File(c.grid);
    std::vector<std::string> args = {stem + "_image.nii.gz", dir.File("out"), "3", stem + "_images.txt",
                                     stem + "_labels.txt", "-saveprob"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const kivtest::ToolResult r = kivtest::RunTool(work, args);
    EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
    EXPECT_EQ(c.firstError, FirstErrorLine(r.err));
    std::map<std::string, std::string> after = FolderBytes(dir.Path());
    if (c.exitCode == 0) {
      EXPECT_EQ((std::set<std::string>{"out.nii.gz", "out_0.nii.gz"}), FilesIn(dir.Path(), "out"));
      kivImageDataT<short> fused;
      kivImageDataT<short> posterior;  // float 1.0 everywhere reads back exactly
      ASSERT_TRUE(OpenImageFile(&fused, dir.File("out.nii.gz")));
      ASSERT_TRUE(OpenImageFile(&posterior, dir.File("out_0.nii.gz")));
      for (short v : kivtest::VoxelValues(fused)) EXPECT_EQ(0, v);
      for (short v : kivtest::VoxelValues(posterior)) EXPECT_EQ(1, v);
      for (const std::string& name : FilesIn(dir.Path(), "out")) {
        std::remove(dir.File(name).c_str());
        after.erase(name);
      }
    }
    EXPECT_TRUE(before == after) << "inputs changed or files left behind";
    EXPECT_EQ(0, kivtest::CountTemporaryFiles(dir.Path()));
  }
}

// Runs a python3-nibabel snippet that writes fixture files into folder (its first argument).
bool WriteWithNibabel(const std::string& folder, const std::string& code) {
  const std::string script = folder + "/make.py";
  if (!kivtest::WriteTextFile(script, "import sys, numpy as np, nibabel as nib\nd = sys.argv[1]\n" + code)) return false;
  const std::string command = "/usr/bin/python3 '" + script + "' '" + folder + "' > '" + folder + "/make.txt' 2>&1";
  const bool ok = std::system(command.c_str()) == 0;
  std::remove(script.c_str());
  std::remove((folder + "/make.txt").c_str());
  return ok;
}

// Hostile calls of the tools, each checked for its exit code and first error line, inputs left
// unchanged and no output or temporary left behind; the calls that must work are compared with
// what the plain call gives.
TEST(kivRunResultTrust, HostileCallsFailBeforeTheRunOrGiveTheRightResult) {
  kivtest::TempDir dir;
  const std::string in = dir.File("in");
  ASSERT_EQ(0, mkdir(in.c_str(), 0755));
  ASSERT_TRUE(WriteWithNibabel(in, R"(
rng = np.random.default_rng(3)
# CT-like values 0 to 4000: stored doubled when written as float32 with a quarter added.
t = (rng.random((10, 10, 8)) * 4000).astype(np.int16)
l = np.zeros(t.shape, np.int16); l[3:7, 3:7, 2:6] = 5
a = t.copy(); a[2:8, 2:8, 1:7] += 30
la = np.zeros(t.shape, np.int16); la[3:8, 3:7, 2:6] = 5
def save(v, name): nib.save(nib.Nifti1Image(v, np.eye(4)), d + '/' + name)
save(t, 't3.nii.gz'); save(a, 'a3.nii.gz'); save(l, 'l3.nii.gz'); save(la, 'la3.nii.gz')
save(np.zeros(t.shape, np.int16), 'empty.nii.gz')
save(np.stack([t, a, t], -1), 't4.nii.gz'); save(np.stack([a, a, a], -1), 'a4.nii.gz'); save(np.stack([la, la, la], -1), 'l4.nii.gz')
# The int16 target as float32 + 0.25 (the conversion stores it doubled) and the window shifted alike.
save(t.astype(np.float32) + 0.25, 'tf.nii.gz')
open(d + '/i3.txt', 'w').write(d + '/t3.nii.gz\n' + d + '/a3.nii.gz\n')
open(d + '/l3.txt', 'w').write(d + '/l3.nii.gz\n' + d + '/la3.nii.gz\n')
open(d + '/i4.txt', 'w').write(d + '/a4.nii.gz\n' + d + '/a4.nii.gz\n')
open(d + '/l4.txt', 'w').write(d + '/l4.nii.gz\n' + d + '/l4.nii.gz\n')
open(d + '/bom.txt', 'w', encoding='utf-8-sig').write(d + '/t3.nii.gz\n' + d + '/a3.nii.gz\n')
)")) << "nibabel fixture";
  const std::string out = dir.File("out");
  ASSERT_EQ(0, mkdir(out.c_str(), 0755));
  const std::string work = dir.File("work");
  ASSERT_EQ(0, mkdir(work.c_str(), 0755));
  auto I = [&](const std::string& name) { return in + "/" + name; };
  const std::string prefix = out + "/fused";
  const std::vector<std::string> method = {"-method5", "1", "1", "-seed", "1"};
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    std::string firstError;
    const char* program;
  };
  const Case cases[] = {
      {"4-D target", {I("t4.nii.gz"), prefix, "2", I("i4.txt"), I("l4.txt")}, 1,
       "error: target image " + I("t4.nii.gz") +
           " holds 3 volumes (10 x 10 x 8 x 3): the fusion takes one 3-D volume; split the volumes and fuse each on "
           "its own", KIV_TOOL_PATH},
      {"4-D target with a picture", {I("t4.nii.gz"), prefix, "2", I("i4.txt"), I("l4.txt"), "-qc", out + "/qc.png"}, 1,
       "error: target image " + I("t4.nii.gz") +
           " holds 3 volumes (10 x 10 x 8 x 3): the fusion takes one 3-D volume; split the volumes and fuse each on "
           "its own", KIV_TOOL_PATH},
      {"4-D atlases, 3-D target", {I("t3.nii.gz"), prefix, "2", I("i4.txt"), I("l4.txt")}, 1,
       "error: atlas " + I("a4.nii.gz") + " (list line 1) holds 3 volumes (4-D), the target one: each atlas must be a "
       "single 3-D volume", KIV_TOOL_PATH},
      {"prefix ending in a folder", {I("t3.nii.gz"), out + "/", "2", I("i3.txt"), I("l3.txt")}, 1,
       "error: output prefix '" + out + "/' names no file: give a file name after the folder (" + out + "/fused, say)",
       KIV_TOOL_PATH},
      {"picture named as an option", {I("t3.nii.gz"), prefix, "2", I("i3.txt"), I("l3.txt"), "-qc", "-saveprob"}, 1,
       "error: option -qc -saveprob: the value must be a picture file name, not an option (write ./-saveprob for a "
       "file of that name)", KIV_TOOL_PATH},
      {"seed beyond 64 bits", {I("t3.nii.gz"), prefix, "2", I("i3.txt"), I("l3.txt"), "-seed", "18446744073709551616"},
       1, "error: option -seed 18446744073709551616: the value must be a whole number from -2147483648 to 2147483647",
       KIV_TOOL_PATH},
      {"Dice of two empty images", {I("empty.nii.gz"), I("empty.nii.gz")}, 1,
       "error: neither label image holds a label other than 0: there is no Dice to compute", KIV_DICE_PATH},
      {"phantom seed not a number", {out + "/ph", "-seed", "abc"}, 1,
       "error: option -seed abc: the value must be a whole number from 0 to 4294967295", KIV_PHANTOM_PATH},
      {"phantom seed negative", {out + "/ph", "-seed", "-1"}, 1,
       "error: option -seed -1: the value must be a whole number from 0 to 4294967295", KIV_PHANTOM_PATH},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, std::string> before = FolderBytes(in);
    const kivtest::ToolResult r = kivtest::RunTool(work, c.args, nullptr, c.program);
    EXPECT_EQ(c.exitCode, r.exitCode) << r.err;
    EXPECT_EQ(c.firstError, FirstErrorLine(r.err));
    EXPECT_EQ(std::string::npos, r.out.find("label fusion complete")) << "refused before the run";
    EXPECT_TRUE(before == FolderBytes(in)) << "an input changed";
    EXPECT_TRUE(std::filesystem::is_empty(out)) << "something was left in the output folder";
  }

  // The calls that must work: a list file starting with a byte-order mark reads as without it, and
  // a window given in a float target's intensities clamps it as the same window clamps the int16
  // target (its values shifted by the 0.25 the float file adds; stored doubled, the clamped voxels
  // are 2 v + 1 of the int16 ones, which the normalised patches of method 5 do not see).
  auto fuse = [&](const std::vector<std::string>& args, const std::string& stem) {
    std::vector<std::string> all = args;
    all[1] = out + "/" + stem;
    all.insert(all.end(), method.begin(), method.end());
    const kivtest::ToolResult r = kivtest::RunTool(work, all);
    EXPECT_EQ(0, r.exitCode) << r.err;
    return kivtest::ReadBinaryFile(out + "/" + stem + ".nii.gz");
  };
  const std::string plain = fuse({I("t3.nii.gz"), "", "2", I("i3.txt"), I("l3.txt")}, "plain");
  ASSERT_FALSE(plain.empty());
  EXPECT_TRUE(plain == fuse({I("t3.nii.gz"), "", "2", I("bom.txt"), I("l3.txt")}, "bom"));
  // A list given as a pipe (a shell's <(...)) cannot seek: the byte-order-mark check must not need it.
  const std::string pipe = dir.File("list.pipe");
  ASSERT_EQ(0, mkfifo(pipe.c_str(), 0600));
  std::thread writer([&] {
    const std::string text = I("t3.nii.gz") + "\n" + I("a3.nii.gz") + "\n";
    for (int tries = 0; tries < 3000; ++tries) {  // no reader yet: ENXIO; give up after 30 s
      const int fd = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) {
        usleep(10000);
        continue;
      }
      EXPECT_EQ(static_cast<ssize_t>(text.size()), write(fd, text.data(), text.size()));
      close(fd);
      return;
    }
  });
  EXPECT_TRUE(plain == fuse({I("t3.nii.gz"), "", "2", pipe, I("l3.txt")}, "pipe"));
  writer.join();
  const std::string windowed = fuse({I("t3.nii.gz"), "", "2", I("i3.txt"), I("l3.txt"), "-window", "3500", "4000"}, "w16");
  kivImageDataT<short> a, b;
  ASSERT_TRUE(OpenImageFile(&a, out + "/w16.nii.gz"));
  fuse({I("tf.nii.gz"), "", "2", I("i3.txt"), I("l3.txt"), "-window", "3500.25", "4000.25"}, "wfloat");
  ASSERT_TRUE(OpenImageFile(&b, out + "/wfloat.nii.gz"));
  EXPECT_EQ(kivtest::VoxelValues(a), kivtest::VoxelValues(b));
  EXPECT_FALSE(plain == windowed) << "the window must change the fusion for the comparison to mean anything";
}

// What an existing output name is: "file", "link", "dir", "fifo" or "" when there is nothing.
std::string KindOf(const std::string& name) {
  struct stat st;
  if (lstat(name.c_str(), &st) != 0) return "";
  if (S_ISLNK(st.st_mode)) return "link";
  if (S_ISDIR(st.st_mode)) return "dir";
  if (S_ISFIFO(st.st_mode)) return "fifo";
  return S_ISREG(st.st_mode) ? "file" : "other";
}

// Outputs are written to a temporary renamed over the name: over a device (a FIFO stands in for
// /dev/null here) or a directory that would replace it or fail after the work, so every tool
// refuses such a name before reading an image; a symbolic link is written through to its final
// target and stays a link.
TEST(kivRunResultTrust, OutputsThatAreNoRegularFilesAreRefusedAndLinksWrittenThrough) {
  kivtest::TempDir dir;
  kivPhantomSettings settings;
  settings.nAtlas = 2;
  settings.iSize[0] = 20;
  settings.iSize[1] = 20;
  settings.iSize[2] = 12;
  ASSERT_TRUE(WritePhantomCase(dir.File("case"), settings));
  const std::string target = dir.File("case/target_image.nii.gz"), truth = dir.File("case/target_truth.nii.gz");
  const std::vector<std::string> fusion = {target, "", "2", dir.File("case/atlas_images.txt"),
                                           dir.File("case/atlas_labels.txt"), "-method1"};
  auto Fuse = [&](const std::string& prefix, std::vector<std::string> more) {
    std::vector<std::string> args = fusion;
    args[1] = prefix;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  const std::string out = dir.File("out");
  ASSERT_EQ(0, mkdir(out.c_str(), 0755));
  ASSERT_EQ(0, mkfifo((out + "/pipe.nii.gz").c_str(), 0600));
  ASSERT_EQ(0, mkfifo((out + "/post_205.nii.gz").c_str(), 0600));
  ASSERT_EQ(0, mkfifo((out + "/pipe.png").c_str(), 0600));
  ASSERT_EQ(0, mkdir((out + "/dir.nii.gz").c_str(), 0755));
  ASSERT_EQ(0, mkdir((out + "/dir.png").c_str(), 0755));
  ASSERT_EQ(0, symlink("dir.png", (out + "/dir.csv").c_str()));
  ASSERT_EQ(0, symlink("pipe.png", (out + "/linked-pipe.png").c_str()));
  const std::string phantom = dir.File("phantom");
  ASSERT_EQ(0, mkdir(phantom.c_str(), 0755));
  ASSERT_EQ(0, mkfifo((phantom + "/target_truth.nii.gz").c_str(), 0600));

  const std::string why = ": outputs are written as whole files renamed into place, which would replace it; give the "
                          "name of a regular file";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string firstError;
    const char* program;
  };
  const Case cases[] = {
      {"label file a pipe", Fuse(out + "/pipe", {}), "error: output " + out + "/pipe.nii.gz is a pipe (FIFO)" + why,
       KIV_TOOL_PATH},
      {"label file a directory", Fuse(out + "/dir", {}),
       "error: output " + out + "/dir.nii.gz is a directory: give the name of a file to write", KIV_TOOL_PATH},
      {"posterior a pipe", Fuse(out + "/post", {"-saveprob"}),
       "error: output " + out + "/post_205.nii.gz is a pipe (FIFO)" + why, KIV_TOOL_PATH},
      {"-qc picture a pipe", Fuse(out + "/fused", {"-qc", out + "/pipe.png"}),
       "error: output " + out + "/pipe.png is a pipe (FIFO)" + why, KIV_TOOL_PATH},
      {"vozQC picture a pipe", {target, truth, out + "/pipe.png"},
       "error: output " + out + "/pipe.png is a pipe (FIFO)" + why, KIV_QC_PATH},
      {"vozQC picture a link to a pipe", {target, truth, out + "/linked-pipe.png"},
       "error: output " + out + "/linked-pipe.png is a pipe (FIFO)" + why, KIV_QC_PATH},
      {"vozQC picture a directory", {target, truth, out + "/dir.png"},
       "error: output " + out + "/dir.png is a directory: give the name of a file to write", KIV_QC_PATH},
      {"vozDice report a link to a directory", {truth, truth, "-csv", out + "/dir.csv"},
       "error: output " + out + "/dir.csv is a directory: give the name of a file to write", KIV_DICE_PATH},
      {"vozPhantom file a pipe", {phantom, "-atlases", "2", "-size", "8", "8", "8"},
       "error: output " + phantom + "/target_truth.nii.gz is a pipe (FIFO)" + why, KIV_PHANTOM_PATH},
  };
  const std::map<std::string, std::string> inputs = FolderBytes(dir.File("case"));
  const std::set<std::string> present = {"pipe.nii.gz", "post_205.nii.gz", "pipe.png", "dir.nii.gz",
                                         "dir.png",     "dir.csv",         "linked-pipe.png"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), c.args, nullptr, c.program);
    EXPECT_EQ(1, r.exitCode) << r.err;
    EXPECT_EQ(c.firstError, FirstErrorLine(r.err));
    EXPECT_EQ(std::string::npos, r.out.find("label fusion complete")) << "refused before the run";
    EXPECT_TRUE(inputs == FolderBytes(dir.File("case"))) << "an input changed";
    EXPECT_EQ(present, FilesIn(out, "")) << "a file was added or removed";
    EXPECT_EQ(std::set<std::string>{"target_truth.nii.gz"}, FilesIn(phantom, ""));
  }
  EXPECT_EQ("fifo", KindOf(out + "/pipe.nii.gz"));
  EXPECT_EQ("fifo", KindOf(out + "/post_205.nii.gz"));
  EXPECT_EQ("fifo", KindOf(out + "/pipe.png"));
  EXPECT_EQ("fifo", KindOf(phantom + "/target_truth.nii.gz"));
  EXPECT_EQ("dir", KindOf(out + "/dir.nii.gz"));
  EXPECT_EQ("link", KindOf(out + "/dir.csv"));
  EXPECT_EQ("link", KindOf(out + "/linked-pipe.png"));

  // Through links: a chain of two onto a file not yet written (in another folder) for the labels,
  // a link onto an older picture. The links stay; their targets get what the plain call writes.
  const std::string linked = dir.File("linked");
  ASSERT_EQ(0, mkdir(linked.c_str(), 0755));
  ASSERT_EQ(0, symlink("../linked/final.nii.gz", (out + "/step.nii.gz").c_str()));
  ASSERT_EQ(0, symlink("step.nii.gz", (out + "/l.nii.gz").c_str()));
  ASSERT_TRUE(kivtest::WriteTextFile(linked + "/old.png", "old"));
  ASSERT_EQ(0, symlink((linked + "/old.png").c_str(), (out + "/l.png").c_str()));
  kivtest::ToolResult r = kivtest::RunTool(dir.Path(), Fuse(out + "/plain", {"-v", "0"}));
  ASSERT_EQ(0, r.exitCode) << r.err;
  r = kivtest::RunTool(dir.Path(), Fuse(out + "/l", {"-v", "0", "-qc", out + "/l.png"}));
  ASSERT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("link", KindOf(out + "/l.nii.gz"));
  EXPECT_EQ("link", KindOf(out + "/step.nii.gz"));
  EXPECT_EQ("link", KindOf(out + "/l.png"));
  EXPECT_EQ(kivtest::ReadBinaryFile(out + "/plain.nii.gz"), kivtest::ReadBinaryFile(linked + "/final.nii.gz"));
  EXPECT_EQ(0u, kivtest::ReadBinaryFile(linked + "/old.png").find("\x89PNG"));
  r = kivtest::RunTool(dir.Path(), {target, truth, out + "/l.png"}, nullptr, KIV_QC_PATH);
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ("link", KindOf(out + "/l.png"));
  EXPECT_EQ(std::set<std::string>({"final.nii.gz", "old.png"}), FilesIn(linked, ""));
}

}  // namespace
