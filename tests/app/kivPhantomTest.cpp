#include "app/kivPhantom.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "metrics/kivDiceScore.h"
#include "image/kivImageDataT.h"
#include "io/kivImageFileIO.h"
#include "kivToolRunner.h"
#include "support/kivTestSupport.h"

namespace {

// Gives 40 x 40 x 30 = 48,000 voxels at 2.5 mm, an extent of 100 x 100 x 75 mm. Settings not
// assigned here keep their defaults.
kivPhantomSettings Small(unsigned int seed) {
  kivPhantomSettings s;
  s.uSeed = seed;
  s.nAtlas = 3;
  s.iSize[0] = 40;
  s.iSize[1] = 40;
  s.iSize[2] = 30;
  s.fSpacing = 2.5f;
  return s;
}

// Compares the voxel count and then the values by flat index, not the dimensions or the spacing.
// Two empty images count as equal, so callers assert that both volumes were made before they
// compare them.
bool SameVoxels(const kivImageDataT<short>& a, const kivImageDataT<short>& b) {
  if (a.GetNumberOfPixels() != b.GetNumberOfPixels()) return false;
  for (int i = 0; i < a.GetNumberOfPixels(); ++i)
    if (a.GetPixelGreyscaleByIndex(i) != b.GetPixelGreyscaleByIndex(i)) return false;
  return true;
}

TEST(kivPhantom, TargetHoldsHeartStructuresWithCtValues) {
  kivImageDataT<short> image, labels;
  ASSERT_TRUE(MakePhantomVolumes(Small(1), -1, &image, &labels));
  std::set<short> present;
  // Both arrays are indexed directly by label value, so labels must lie in 0 to 999; the largest
  // one expected is 850.
  double sum[1000] = {};
  int count[1000] = {};
  for (int i = 0; i < labels.GetNumberOfPixels(); ++i) {
    const short l = labels.GetPixelGreyscaleByIndex(i);
    present.insert(l);
    sum[l] += image.GetPixelGreyscaleByIndex(i);
    ++count[l];
  }
  // A failed expectation does not stop the test. If a label is absent, its mean below becomes 0.0
  // / 0, which is not a number, and that check fails as well.
  EXPECT_EQ((std::set<short>{0, 205, 420, 500, 550, 600, 820, 850}), present);
  // Blood pools are bright and the myocardium darker; partial volume and noise keep the means
  // near, not at, the structure values.
  EXPECT_NEAR(350.0, sum[500] / count[500], 40.0);
  EXPECT_NEAR(130.0, sum[205] / count[205], 60.0);
  EXPECT_LT(sum[0] / count[0], 0.0) << "air and lungs dominate the background";
}

TEST(kivPhantom, AtlasesAreRepeatableDeformedCopies) {
  kivImageDataT<short> truthImage, truth;
  ASSERT_TRUE(MakePhantomVolumes(Small(1), -1, &truthImage, &truth));
  kivImageDataT<short> image1, labels1, image2, labels2, other, otherLabels;
  ASSERT_TRUE(MakePhantomVolumes(Small(1), 0, &image1, &labels1));
  ASSERT_TRUE(MakePhantomVolumes(Small(1), 0, &image2, &labels2));
  ASSERT_TRUE(MakePhantomVolumes(Small(2), 0, &other, &otherLabels));
  EXPECT_TRUE(SameVoxels(image1, image2));
  EXPECT_TRUE(SameVoxels(labels1, labels2));
  // Guards against a generator that ignores its seed; the next check guards against an atlas that
  // is just the target again.
  EXPECT_FALSE(SameVoxels(labels1, otherLabels)) << "another seed, another deformation";
  EXPECT_FALSE(SameVoxels(labels1, truth));
  kivDiceScore score;
  ASSERT_TRUE(ComputeDiceScore(&truth, &labels1, &score));
  // The volumes hold eight values including 0, and the score lists seven: the background is left
  // out.
  EXPECT_EQ(7u, score.labels.size());
  // Smooth deformations of a few mm: clearly imperfect, still the same anatomy.
  EXPECT_GT(score.mean, 0.6);
  // The two bounds work together: 0.6 catches a deformation that tears the anatomy apart, 0.99 one
  // so weak that atlas and target nearly coincide.
  EXPECT_LT(score.mean, 0.99);
}

TEST(kivPhantom, ProgramWritesCase) {
  kivtest::TempDir dir;
  const std::string folder = dir.File("case");
  const kivtest::ToolResult r =
      kivtest::RunTool(dir.Path(), {folder, "-atlases", "2", "-seed", "5"}, "", KIV_PHANTOM_PATH);
  ASSERT_EQ(0, r.exitCode) << r.err;
  for (const char* name : {"target_image.nii.gz", "target_truth.nii.gz", "atlas01_image.nii.gz",
                           "atlas02_label.nii.gz"}) {
    kivImageDataT<short> v;
    EXPECT_TRUE(OpenImageFile(&v, folder + "/" + name)) << name;
  }
  EXPECT_EQ("# atlas label images, in the same order\n1 " + folder + "/atlas01_label.nii.gz\n2 " +
                folder + "/atlas02_label.nii.gz\n",
            kivtest::ReadTextFile(folder + "/atlas_labels.txt"));

  // -size and -spacing set every volume's grid, as an independent reader sees it.
  const std::string sized = dir.File("sized");
  const kivtest::ToolResult s = kivtest::RunTool(
      dir.Path(), {sized, "-atlases", "3", "-v", "0", "-size", "20", "16", "12", "-spacing", "2.5", "-v"}, "",
      KIV_PHANTOM_PATH);
  ASSERT_EQ(0, s.exitCode) << s.err;
  // -v with and without a value: the last one (level 1) wins, and its value is no option.
  EXPECT_NE(std::string::npos, s.out.find("success: phantom case with 3 atlases")) << s.out;
  const std::string script = dir.File("check.py");
  ASSERT_TRUE(kivtest::WriteTextFile(script, R"(
import sys, glob, numpy as np, nibabel as nib
names = sorted(glob.glob(sys.argv[1] + '/*.nii.gz'))
assert len(names) == 8, names
for n in names:
    v = nib.load(n)
    assert v.shape == (20, 16, 12), (n, v.shape)
    assert np.allclose(v.header.get_zooms(), (2.5, 2.5, 2.5)), (n, v.header.get_zooms())
labels = np.asarray(nib.load(sys.argv[1] + '/atlas03_label.nii.gz').dataobj)
assert set(np.unique(labels)) <= {0, 205, 420, 500, 550, 600, 820, 850}, np.unique(labels)
assert (labels > 0).mean() > 0.05, (labels > 0).mean()
)"));
  EXPECT_EQ(0, std::system(("/usr/bin/python3 '" + script + "' '" + sized + "'").c_str()));
  struct BadCall { const char* name; std::vector<std::string> args; const char* err; };
  const BadCall kBad[] = {{"no atlases", {folder, "-atlases", "0"}, "error: -atlases must be 1 to 99\n"},
                          {"value missing", {folder, "-seed"}, "error: option -seed needs a value\n"},
                          {"size short of values", {folder, "-size", "8", "8"}, "error: option -size needs three values\n"},
                          {"empty size", {folder, "-size", "8", "0", "8"},
                           "error: -size needs three voxel counts of at least 1 (at most 2147483647 voxels in all)\n"},
                          {"too many voxels", {folder, "-size", "2000", "2000", "1000"},
                           "error: -size needs three voxel counts of at least 1 (at most 2147483647 voxels in all)\n"},
                          {"zero spacing", {folder, "-spacing", "0"}, "error: -spacing must be above 0 mm\n"},
                          {"atlases not a number", {folder, "-atlases", "3x"},
                           "error: option -atlases 3x: the value must be a whole number from 1 to 99\n"},
                          {"size not a number", {folder, "-size", "8", "8", "4q"},
                           "error: option -size 4q: each value must be a whole number of voxels\n"},
                          {"spacing not a number", {folder, "-spacing", "1.5mm"},
                           "error: option -spacing 1.5mm: the value must be a number of mm above 0\n"},
                          {"unknown option", {folder, "-x", "1"}, "error: unknown option -x (vozPhantom --help lists the options)\n"},
                          {"misspelt option", {folder, "-atlas", "3"}, "error: unknown option -atlas (did you mean -atlases?)\n"}};
  for (const BadCall& c : kBad) {
    SCOPED_TRACE(c.name);
    const kivtest::ToolResult bad = kivtest::RunTool(dir.Path(), c.args, "", KIV_PHANTOM_PATH);
    EXPECT_EQ(1, bad.exitCode);
    EXPECT_EQ(c.err, bad.err);
  }
}

}  // namespace
