#include "app/kivFusionOutputs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "image/kivImageDataT.h"
#include "io/kivImageFileIO.h"
#include "kivFusionCaseFixture.h"
#include "kivToolRunner.h"
#include "support/kivTestSupport.h"

namespace {

using kivtest::FilesIn;

// Puts the positional arguments in the order the tool takes them, with options after them. n is
// passed on unchecked, so callers repeat the atlas count they gave to WriteFusionCase.
std::vector<std::string> RunArgs(const kivtest::FusionCaseFiles& c, const std::string& prefix, int n,
                                 const std::vector<std::string>& options) {
  std::vector<std::string> args = {c.target, prefix, std::to_string(n), c.imageList, c.labelList};
  args.insert(args.end(), options.begin(), options.end());
  return args;
}

// A file that cannot be opened gives an empty set. A loop over that set would pass without
// checking anything, so callers must first require it to be non-empty or compare it with a full
// set.
std::set<short> ValuesOf(const std::string& file) {
  kivImageDataT<short> image;
  std::set<short> values;
  if (!OpenImageFile(&image, file)) return values;
  for (int i = 0; i < image.GetNumberOfPixels(); ++i) values.insert(image.GetPixelGreyscaleByIndex(i));
  return values;
}

// An independent reader checks the written files: every posterior is float32 with the target's
// affine and shape, the posteriors sum to 1 wherever any vote was cast, and the label image is
// int16 on the target's affine.
const char kCheckScript[] = R"(
import sys, numpy as np, nibabel as nib
target, prefix = sys.argv[1], sys.argv[2]
values = sys.argv[3:]
t = nib.load(target)
lab = nib.load(prefix + '.nii.gz')
assert lab.get_data_dtype() == np.int16, lab.get_data_dtype()
assert lab.shape == t.shape and np.allclose(lab.affine, t.affine, atol=1e-4), (lab.affine, t.affine)
total = np.zeros(t.shape)
for v in values:
    p = nib.load(prefix + '_' + v + '.nii.gz')
    assert p.get_data_dtype() == np.float32, p.get_data_dtype()
    assert p.shape == t.shape and np.allclose(p.affine, t.affine, atol=1e-4)
    d = np.asarray(p.dataobj, dtype=np.float64)
    assert d.min() >= 0 and d.max() <= 1 + 1e-6
    total += d
voted = total > 0
assert voted.mean() > 0.99, voted.mean()
assert np.abs(total[voted] - 1).max() < 1e-5, np.abs(total[voted] - 1).max()
)";

// Returns the raw status of std::system: 0 only when each assertion in the script held, since a
// failed one ends Python with an error. The paths are quoted for the shell but the label values
// are not, so those must stay plain numbers.
int RunChecks(const std::string& dir, const std::string& target, const std::string& prefix,
              const std::vector<std::string>& values) {
  const std::string script = dir + "/check.py";
  kivtest::WriteTextFile(script, kCheckScript);
  std::string cmd = "/usr/bin/python3 '" + script + "' '" + target + "' '" + prefix + "'";
  for (const std::string& v : values) cmd += " " + v;
  return std::system(cmd.c_str());
}

// The suffix of a posterior file must be the label value as the atlases hold it, not an internal
// index or a scaled value.
TEST(kivFusionOutputs, PosteriorsNamedByLabelValue) {
  struct Case {
    const char* name;
    std::array<short, 3> labels;
    std::vector<std::string> suffixes;
  };
  // A label may repeat: {1, 2, 1} yields two foreground values, so with the background the
  // suffixes are 0, 1 and 2. The suffixes must be kept in step with the labels by hand.
  const Case cases[] = {
      {"heart labels stay as they are", {205, 500, 850}, {"0", "205", "500", "850"}},
      {"small labels come back unscaled", {1, 2, 1}, {"0", "1", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivtest::TempDir dir;
    kivtest::FusionCaseFiles fc;
    ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), 4, c.labels, &fc));
    const std::string prefix = dir.File("out");
    const kivtest::ToolResult r =
        kivtest::RunTool(dir.Path(), RunArgs(fc, prefix, 4, {"-method1", "-saveprob"}));
    ASSERT_EQ(0, r.exitCode) << r.err;
    // Standard error must be completely empty here, so even a warning fails the test.
    EXPECT_EQ("", r.err);
    // For the first case the set grows to five names: out.nii.gz, out_0.nii.gz, out_205.nii.gz,
    // out_500.nii.gz and out_850.nii.gz.
    std::set<std::string> expected = {"out.nii.gz"};
    std::set<short> values;
    for (const std::string& s : c.suffixes) {
      expected.insert("out_" + s + ".nii.gz");
      values.insert(static_cast<short>(std::stoi(s)));
    }
    EXPECT_EQ(expected, FilesIn(dir.Path(), "out"));
    // The fused values need only be a subset of the input labels, so the emptiness check has to
    // come with the loop.
    const std::set<short> written = ValuesOf(prefix + ".nii.gz");
    EXPECT_FALSE(written.empty());
    for (short v : written) EXPECT_EQ(1u, values.count(v)) << "unexpected label " << v;
    EXPECT_NE(std::string::npos, r.out.find("success: label fusion complete !\n"));
    EXPECT_EQ(0, RunChecks(dir.Path(), fc.target, prefix, c.suffixes));
  }
}

// All runs share one case on disk. Each run gets its own stem, so the listing for that stem shows
// what this run wrote and not the files of earlier ones.
TEST(kivFusionOutputs, EveryMethodWritesOnlyWhatWasAsked) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool posteriors;
  };
  // The two rows that combine options fix their order rule: the later one decides. -saveprob
  // followed by -notsaveprob writes no posteriors, while -notsaveprob followed by -savefloat does
  // write them.
  const Case cases[] = {
      {"default writes no posteriors", {}, false},
      {"method1 notsaveprob", {"-method1", "-notsaveprob"}, false},
      {"saveprob then notsaveprob", {"-saveprob", "-notsaveprob"}, false},
      {"notsaveprob then savefloat", {"-notsaveprob", "-savefloat"}, true},
      {"method2", {"-method2", "2", "2", "-saveprob"}, true},
      {"method2 without patch falls back", {"-method2", "0", "2", "-saveprob"}, true},
      {"method3", {"-method3", "1", "1", "-saveprob"}, true},
      {"method4", {"-method4", "1", "1", "-saveprob"}, true},
      {"method5", {"-method5", "1", "1", "-saveprob"}, true},
  };
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles fc;
  ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), 4, {205, 500, 850}, &fc));
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string stem = "run" + std::to_string(run++);
    const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), RunArgs(fc, dir.File(stem), 4, c.options));
    ASSERT_EQ(0, r.exitCode) << r.err;
    std::set<std::string> expected = {stem + ".nii.gz"};
    // These suffixes repeat the labels given to WriteFusionCase above, plus 0 for the background;
    // change both together.
    if (c.posteriors)
      for (const char* s : {"_0", "_205", "_500", "_850"}) expected.insert(stem + s + ".nii.gz");
    EXPECT_EQ(expected, FilesIn(dir.Path(), stem));
    const std::set<short> written = ValuesOf(dir.File(stem + ".nii.gz"));
    // Equality is stricter than the subset check in the first test: under each method every label
    // must win at least one voxel.
    EXPECT_EQ((std::set<short>{0, 205, 500, 850}), written);
  }
}

// Fuses the same case with and without -siglabprob and compares the label images voxel by voxel.
// Neither run asks for posteriors, so only the labels are covered.
TEST(kivFusionOutputs, SigmaLabelProbChangesNothing) {
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles fc;
  // Three atlases whose blocks never meet: no tie in the vote or the decision.
  ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), 3, {205, 500, 850}, &fc));
  const kivtest::ToolResult plain = kivtest::RunTool(dir.Path(), RunArgs(fc, dir.File("plain"), 3, {}));
  const kivtest::ToolResult sigma =
      kivtest::RunTool(dir.Path(), RunArgs(fc, dir.File("sigma"), 3, {"-siglabprob", "2.5"}));
  ASSERT_EQ(0, plain.exitCode) << plain.err;
  ASSERT_EQ(0, sigma.exitCode) << sigma.err;
  kivImageDataT<short> a, b;
  ASSERT_TRUE(OpenImageFile(&a, dir.File("plain.nii.gz")));
  ASSERT_TRUE(OpenImageFile(&b, dir.File("sigma.nii.gz")));
  // The loop indexes both images over the range of a, so the sizes must agree before it starts.
  ASSERT_EQ(a.GetNumberOfPixels(), b.GetNumberOfPixels());
  int differ = 0;
  for (int i = 0; i < a.GetNumberOfPixels(); ++i)
    differ += a.GetPixelGreyscaleByIndex(i) != b.GetPixelGreyscaleByIndex(i);
  EXPECT_EQ(0, differ);
}

TEST(kivFusionOutputs, AtlasesThatLabelNothingGiveTheBackgroundAnswer) {
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles fc;
  ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), 2, {205, 500, 850}, &fc));
  // Atlases that label nothing agree everywhere: background, with posterior 1 (this once stopped
  // with "num of labels 1").
  const std::string emptyLabels = dir.File("empty_labels.txt");
  {
    kivImageDataT<short> image;
    ASSERT_TRUE(OpenImageFile(&image, fc.atlasImages[0]));
    for (int i = 0; i < image.GetNumberOfPixels(); ++i) image.SetPixelByIndex(i, 0);
    ASSERT_TRUE(SaveImageFile(&image, dir.File("zero.nii.gz")));
    ASSERT_TRUE(kivtest::WriteTextFile(emptyLabels, dir.File("zero.nii.gz") + "\n" +
                                                       dir.File("zero.nii.gz") + "\n"));
  }
  const kivtest::ToolResult r = kivtest::RunTool(
      dir.Path(), {fc.target, dir.File("out"), "2", fc.imageList, emptyLabels, "-saveprob"});
  EXPECT_EQ(0, r.exitCode) << r.err;
  EXPECT_EQ(std::string::npos, r.err.find("error: ")) << r.err;
  EXPECT_EQ((std::set<std::string>{"out.nii.gz", "out_0.nii.gz"}), FilesIn(dir.Path(), "out"));
  kivImageDataT<short> fused;
  ASSERT_TRUE(OpenImageFile(&fused, dir.File("out.nii.gz")));
  for (int i = 0; i < fused.GetNumberOfPixels(); ++i) ASSERT_EQ(0, fused.GetImageData()[i]) << i;
}

// The output folder does not exist. Both options are tried because -saveprob adds further files to
// write, and neither path may report success.
TEST(kivFusionOutputs, UnwritableOutputExitsOne) {
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles fc;
  ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), 3, {205, 500, 850}, &fc));
  for (const char* option : {"-notsaveprob", "-saveprob"}) {
    SCOPED_TRACE(option);
    const kivtest::ToolResult r =
        kivtest::RunTool(dir.Path(), RunArgs(fc, dir.File("missing/dir/out"), 3, {option}));
    EXPECT_EQ(1, r.exitCode);
    EXPECT_NE(std::string::npos, r.err.find("error:")) << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("label fusion complete")) << r.out;
  }
}

TEST(kivFusionOutputs, VerbosityZeroSilencesSuccessLines) {
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles fc;
  ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), 3, {205, 500, 850}, &fc));
  const kivtest::ToolResult r = kivtest::RunTool(dir.Path(), RunArgs(fc, dir.File("out"), 3, {"-v", "0"}));
  EXPECT_EQ(0, r.exitCode) << r.err;
  // Nothing but warnings and errors: no banner, no command echo, no progress.
  EXPECT_EQ("", r.out);
  EXPECT_EQ("", r.err);
  EXPECT_EQ((std::set<std::string>{"out.nii.gz"}), FilesIn(dir.Path(), "out"));
}

}  // namespace
