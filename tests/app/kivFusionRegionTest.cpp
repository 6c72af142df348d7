// The fusion restricted to a region (-mask) and to chosen labels (-labels, -exclude), through the
// executable on the tiny block case: against the unmasked run and against runs on atlases whose
// other labels were set to background beforehand.

#include "app/kivFusionRegion.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"
#include "io/kivImageFileIO.h"
#include "kivFusionCaseFixture.h"
#include "kivToolRunner.h"
#include "support/kivImageFileFixtures.h"
#include "support/kivTestSupport.h"
#include "support/kivVolumeFixtures.h"
#include "util/kivMessage.h"

namespace {

const std::array<short, 3> kLabels = {1, 2, 3};
constexpr int kAtlases = 4;

struct Outputs {
  kivtest::ToolResult tool;
  std::string labels;                 // file bytes of the label image
  std::vector<std::string> posteriors;  // file bytes of _0 .. _3
};

Outputs Fuse(const kivtest::TempDir& dir, const kivtest::FusionCaseFiles& c, const std::string& prefix,
            std::vector<std::string> extra, const std::string& labelList = "") {
  std::vector<std::string> args = {c.target, dir.File(prefix), std::to_string(kAtlases), c.imageList,
                                   labelList.empty() ? c.labelList : labelList, "-method5", "1", "1", "-seed", "3",
                                   "-saveprob"};
  args.insert(args.end(), extra.begin(), extra.end());
  Outputs o;
  o.tool = kivtest::RunTool(dir.Path(), args);
  o.labels = kivtest::ReadBinaryFile(dir.File(prefix + ".nii.gz"));
  for (int v = 0; v <= 3; ++v) o.posteriors.push_back(kivtest::ReadBinaryFile(dir.File(prefix + "_" + std::to_string(v) + ".nii.gz")));
  return o;
}

// A mask on the target's grid (14 x 12 x 10, 1.5 mm) that is 1 in the box [lo, hi] (voxels).
bool WriteBoxMask(const std::string& name, std::array<int, 3> lo, std::array<int, 3> hi, short inside = 1) {
  auto mask = kivtest::MakeLabelBlockVolume(14, 12, 10, {{lo[0], lo[1], lo[2], hi[0], hi[1], hi[2], inside}}, 1.5f);
  return SaveImageFile(mask.get(), name);
}

std::unique_ptr<kivImageDataT<short>> Read(const std::string& name) {
  std::unique_ptr<kivImageDataT<short>> image(new kivImageDataT<short>);
  EXPECT_TRUE(OpenImageFile(image.get(), name)) << name;
  return image;
}

TEST(kivFusionRegion, MaskDecidesInsideOnlyAndRefusesMasksThatMarkNothing) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles c;
  ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), kAtlases, kLabels, &c));
  const Outputs plain = Fuse(dir, c, "plain", {});
  ASSERT_EQ(plain.tool.exitCode, 0) << plain.tool.err;

  // Every voxel; the box of every atlas label (the atlases' blocks, shifted by one voxel); a mask
  // of another value; and one on a grid twice as coarse reaching past the target on every side.
  ASSERT_TRUE(WriteBoxMask(dir.File("all.nii.gz"), {0, 0, 0}, {13, 11, 9}));
  ASSERT_TRUE(WriteBoxMask(dir.File("labelbox.nii.gz"), {1, 1, 1}, {12, 11, 8}, 7));
  auto coarse = kivtest::MakeLabelBlockVolume(8, 7, 6, {{0, 0, 0, 7, 6, 5, 1}}, 3.0f);
  ASSERT_TRUE(SaveImageFile(coarse.get(), dir.File("coarse.nii.gz")));
  struct Same {
    const char* mask;
    const char* warning;
  };
  const Same kSame[] = {{"all.nii.gz", ""}, {"labelbox.nii.gz", ""}, {"coarse.nii.gz", "lies on another grid"}};
  int k = 0;
  for (const Same& m : kSame) {
    SCOPED_TRACE(m.mask);
    const Outputs o = Fuse(dir, c, "same" + std::to_string(k++), {"-mask", dir.File(m.mask)});
    ASSERT_EQ(o.tool.exitCode, 0) << o.tool.err;
    EXPECT_TRUE(o.labels == plain.labels);
    for (int v = 0; v <= 3; ++v) EXPECT_TRUE(o.posteriors[v] == plain.posteriors[v]) << "posterior " << v;
    if (*m.warning == '\0') EXPECT_EQ(o.tool.err, "");
    else EXPECT_NE(o.tool.err.find(m.warning), std::string::npos) << o.tool.err;
  }

  // A box around the first block only: 0 (background posterior 1) outside, the plain run inside.
  const std::array<int, 3> lo = {0, 0, 0}, hi = {6, 6, 9};
  ASSERT_TRUE(WriteBoxMask(dir.File("box.nii.gz"), lo, hi));
  const Outputs boxed = Fuse(dir, c, "boxed", {"-mask", dir.File("box.nii.gz")});
  ASSERT_EQ(boxed.tool.exitCode, 0) << boxed.tool.err;
  const auto expected = Read(dir.File("plain.nii.gz"));
  const auto got = Read(dir.File("boxed.nii.gz"));
  int inside = 0, outsideLabelled = 0;
  for (int z = 0; z < 10; ++z)
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 14; ++x) {
        const int i = x + 14 * (y + 12 * z);
        const bool in = x >= lo[0] && x <= hi[0] && y >= lo[1] && y <= hi[1] && z >= lo[2] && z <= hi[2];
        if (in) {
          EXPECT_EQ(got->GetImageData()[i], expected->GetImageData()[i]) << x << " " << y << " " << z;
          inside += expected->GetImageData()[i] != 0;
        } else {
          EXPECT_EQ(got->GetImageData()[i], 0) << x << " " << y << " " << z;
          outsideLabelled += expected->GetImageData()[i] != 0;
        }
      }
  EXPECT_GT(inside, 0);
  EXPECT_GT(outsideLabelled, 0) << "the box must leave labels of the plain run out";

  // Refusals: one reason line, then nothing written.
  ASSERT_TRUE(WriteBoxMask(dir.File("empty.nii.gz"), {0, 0, 0}, {13, 11, 9}, 0));
  auto far = kivtest::MakeLabelBlockVolume(14, 12, 10, {{0, 0, 0, 13, 11, 9, 1}}, 1.5f);
  kivImageInfo moved = *far->GetInfo();
  float matrix[16];
  for (int k = 0; k < 16; ++k) matrix[k] = moved.m_fImageToWorldMatrix[k];
  matrix[3] += 500.f;
  moved.SetGridToWorldMatrix(matrix);
  far->SetImageInfo(&moved);
  ASSERT_TRUE(SaveImageFile(far.get(), dir.File("far.nii.gz")));
  struct Refusal {
    std::string mask;
    std::string err;
  };
  const Refusal kRefusals[] = {
      {"empty.nii.gz", "error: mask " + dir.File("empty.nii.gz") + " is empty: no voxel of it is non-zero\n"},
      {"far.nii.gz", "warning: mask " + dir.File("far.nii.gz") + " lies on another grid: resampled onto the target's "
                     "by the nearest voxel in world coordinates\nerror: mask " + dir.File("far.nii.gz") +
                     " does not overlap the target: none of its voxels lies in the target's extent\n"},
      {"none.nii.gz", "error: mask image open failed: Open image " + dir.File("none.nii.gz") +
                          " failed: the file does not exist\n"},
  };
  for (const Refusal& r : kRefusals) {
    SCOPED_TRACE(r.mask);
    const std::string prefix = "refused_" + r.mask.substr(0, r.mask.find('.'));
    const Outputs o = Fuse(dir, c, prefix, {"-mask", dir.File(r.mask), "-v", "0"});
    EXPECT_EQ(o.tool.exitCode, 1);
    EXPECT_EQ(o.tool.err, r.err);
    EXPECT_TRUE(kivtest::FilesIn(dir.Path(), prefix).empty());
  }
}

// The atlas label files with every label that keep() refuses set to 0, and their list.
std::string WriteFilteredAtlases(const kivtest::TempDir& dir, const kivtest::FusionCaseFiles& c, const std::string& stem,
                                 bool (*keep)(short)) {
  std::string list;
  for (std::size_t a = 0; a < c.atlasLabels.size(); ++a) {
    const auto labels = Read(c.atlasLabels[a]);
    short* p = labels->GetImageData();
    for (int i = 0; i < labels->GetNumberOfPixels(); ++i)
      if (!keep(p[i])) p[i] = 0;
    const std::string name = dir.File(stem + std::to_string(a) + ".nii.gz");
    EXPECT_TRUE(SaveImageFile(labels.get(), name));
    list += name + "\n";
  }
  EXPECT_TRUE(kivtest::WriteTextFile(dir.File(stem + ".txt"), list));
  return dir.File(stem + ".txt");
}

TEST(kivFusionRegion, LabelSelectionFusesAsAtlasesWithoutTheOtherLabels) {
  kivVerbosityGuard quiet(0);
  kivtest::TempDir dir;
  kivtest::FusionCaseFiles c;
  ASSERT_TRUE(kivtest::WriteFusionCase(dir.Path(), kAtlases, kLabels, &c));
  const std::string without2 = WriteFilteredAtlases(dir, c, "no2_", [](short v) { return v != 2; });
  const std::string only2 = WriteFilteredAtlases(dir, c, "only2_", [](short v) { return v == 2; });
  const Outputs refWithout2 = Fuse(dir, c, "ref_no2", {}, without2);
  const Outputs refOnly2 = Fuse(dir, c, "ref_only2", {}, only2);
  ASSERT_EQ(refWithout2.tool.exitCode, 0) << refWithout2.tool.err;
  ASSERT_EQ(refOnly2.tool.exitCode, 0) << refOnly2.tool.err;
  struct Case {
    std::vector<std::string> options;
    const Outputs* reference;
    std::string err;
  };
  const Case kCases[] = {
      {{"-labels", "1,3"}, &refWithout2, ""},
      {{"-labels", "3,0,1"}, &refWithout2, ""},
      {{"-exclude", "2"}, &refWithout2, ""},
      {{"-labels", "2"}, &refOnly2, ""},
      {{"-exclude", "1,3,9"}, &refOnly2, "warning: label 9 of -exclude is in no atlas\n"},
      {{"-labels", "2,40"}, &refOnly2, "warning: label 40 of -labels is in no atlas\n"},
  };
  int k = 0;
  for (const Case& t : kCases) {
    SCOPED_TRACE(t.options[0] + " " + t.options[1]);
    const Outputs o = Fuse(dir, c, "chosen" + std::to_string(k++), t.options);
    ASSERT_EQ(o.tool.exitCode, 0) << o.tool.err;
    EXPECT_EQ(o.tool.err, t.err);
    EXPECT_TRUE(o.labels == t.reference->labels);
    for (int v = 0; v <= 3; ++v) EXPECT_TRUE(o.posteriors[v] == t.reference->posteriors[v]) << "posterior " << v;
  }
  for (const char* bad : {"1,,3", "a", "1,70000", "", "1,"}) {
    SCOPED_TRACE(bad);
    const Outputs o = Fuse(dir, c, "bad", {"-labels", bad});
    EXPECT_EQ(o.tool.exitCode, 1);
    EXPECT_EQ(o.tool.err, std::string("error: option -labels ") + bad +
                              ": give the labels as comma-separated whole numbers from -32768 to 32767 (1,3,5)\n");
  }
}

// A case large enough for the mask's box plus the method's reach to leave most of the grid out:
// 48 x 44 x 40 voxels of 1.5 x 1.5 x 2 mm, three structures (one reaching the last slice), four
// atlases with them moved and their own noise, written by nibabel. Masks: the box of every atlas
// label with no margin (mask_box; mask_box_w with the 3 voxels -widen 3 adds), the same box stretched
// to the first row (mask_face, mask_face_w: the crop takes
// x and y whole), and a box that cuts through the structures (mask_cut); images_mixed.txt lists
// atlas 1's image on another grid.
const char* const kRegionCase = R"PY(
import sys, numpy as np, nibabel as nib
d = sys.argv[1]
aff = np.diag([1.5, 1.5, 2.0, 1.0]); aff[:3, 3] = [-30.0, -20.0, 5.0]
z, y, x = np.meshgrid(np.arange(40), np.arange(44), np.arange(48), indexing='ij')
def labels(s):
    v = np.zeros((40, 44, 48), np.int16)
    v[((x - 20 - s[0]) / 4.5) ** 2 + ((y - 19 - s[1]) / 3.5) ** 2 + ((z - 22 - s[2]) / 3.0) ** 2 <= 1] = 1
    v[(abs(x - 27 - s[0]) <= 2) & (abs(y - 24 - s[1]) <= 3) & (z >= 26 + s[2])] = 2
    v[((x - 23 - s[0]) / 2.5) ** 2 + ((y - 26 - s[1]) / 2.5) ** 2 + ((z - 18 - s[2]) / 2.0) ** 2 <= 1] = 3
    return v
def image(l, seed):
    r = np.random.RandomState(seed)
    return (np.choose(l, [40, 300, 520, 760]) + r.normal(0, 30, l.shape) + 4 * x - 2 * y).astype(np.int16)
def save(v, name):
    nib.save(nib.Nifti1Image(np.ascontiguousarray(v.transpose(2, 1, 0)), aff), d + '/' + name)
t = labels((0, 0, 0)); save(image(t, 1), 'target.nii.gz')
shifts = [(1, 0, 0), (0, -1, 1), (-1, 1, 0), (0, 0, -1)]
every = np.zeros_like(t)
with open(d + '/images.txt', 'w') as fi, open(d + '/labels.txt', 'w') as fl:
    for a, s in enumerate(shifts):
        l = labels(s); every |= l
        save(image(l, 10 + a), 'atlas%d_image.nii.gz' % a); save(l, 'atlas%d_label.nii.gz' % a)
        fi.write(d + '/atlas%d_image.nii.gz\n' % a); fl.write(d + '/atlas%d_label.nii.gz\n' % a)
# Atlas 1's image half a voxel off the grid in x: resampled onto the target's, not cut as it is read.
shifted = aff.copy(); shifted[0, 3] += 0.75
nib.save(nib.Nifti1Image(np.ascontiguousarray(image(labels(shifts[1]), 11).transpose(2, 1, 0)), shifted),
         d + '/atlas1_shifted.nii.gz')
open(d + '/images_mixed.txt', 'w').write(open(d + '/images.txt').read().replace('atlas1_image', 'atlas1_shifted'))
idx = np.argwhere(every); lo, hi = idx.min(0), idx.max(0)
w = 3  # the -widen radius of -preset mri: the voxels it adds are decided inside the mask only
wlo, whi = np.maximum(lo - w, 0), np.minimum(hi + w, np.array(t.shape) - 1)
for name, first, last in [('mask_box', lo, hi), ('mask_face', [lo[0], 0, lo[2]], hi), ('mask_cut', lo, [hi[0], hi[1], hi[2] - 3]),
                          ('mask_box_w', wlo, whi), ('mask_face_w', [wlo[0], 0, wlo[2]], whi)]:
    m = np.zeros_like(t); m[first[0]:last[0] + 1, first[1]:last[1] + 1, first[2]:last[2] + 1] = 1
    save(m, name + '.nii.gz')
)PY";

// Under a mask the fusion works on the mask's box plus the method's reach: with a mask that holds
// every atlas label (no margin of its own), labels and posteriors are those of the unmasked run bit
// for bit for every method that works on the box, also where the box reaches a face of the grid
// and on any number of threads; a box cutting through the structures decides inside it only.
TEST(kivFusionRegion, MaskBoxOfTheLabelsGivesTheUnmaskedRunOnItsCrop) {
  kivtest::TempDir dir;
  const std::string script = dir.File("make_case.py");
  ASSERT_TRUE(kivtest::WriteTextFile(script, kRegionCase));
  ASSERT_EQ(std::system(("/usr/bin/python3 '" + script + "' '" + dir.Path() + "'").c_str()), 0);
  auto fuse = [&](const std::string& prefix, const std::vector<std::string>& extra,
                  const char* images = "images.txt") {
    std::vector<std::string> args = {dir.File("target.nii.gz"), dir.File(prefix), "4", dir.File(images),
                                     dir.File("labels.txt"), "-seed", "5", "-saveprob"};
    args.insert(args.end(), extra.begin(), extra.end());
    Outputs o;
    o.tool = kivtest::RunTool(dir.Path(), args);
    o.labels = kivtest::ReadBinaryFile(dir.File(prefix + ".nii.gz"));
    for (int v = 0; v <= 3; ++v)
      o.posteriors.push_back(kivtest::ReadBinaryFile(dir.File(prefix + "_" + std::to_string(v) + ".nii.gz")));
    return o;
  };
  struct Method {
    const char* name;
    std::vector<std::string> options;
    const char* images;
    const char* masks = "";  // the suffix of the masks: "_w" for -widen
  };
  // The label selection and the window go through what the run keeps of each whole atlas.
  const Method kMethods[] = {{"method 5", {"-method5", "1", "2"}, "images.txt"},
                             {"preset ct", {"-preset", "ct"}, "images.txt"},
                             {"preset mri (-widen 3)", {"-preset", "mri"}, "images.txt", "_w"},
                             {"method 1", {"-method1"}, "images.txt"},
                             {"method 3", {"-method3", "1", "1"}, "images.txt"},
                             {"method 4", {"-method4", "1", "2"}, "images.txt"},
                             {"labels and window", {"-preset", "ct", "-labels", "1,3", "-window", "150", "700"}, "images.txt"},
                             {"an atlas on another grid", {"-method5", "1", "2"}, "images_mixed.txt"}};
  int k = 0;
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    const Outputs plain = fuse("plain" + std::to_string(k), m.options, m.images);
    ASSERT_EQ(plain.tool.exitCode, 0) << plain.tool.err;
    for (const char* mask : {"mask_box", "mask_face"})
      for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string(mask) + " on " + threads + " threads");
        std::vector<std::string> options = m.options;
        options.insert(options.end(), {"-mask", dir.File(std::string(mask) + m.masks + ".nii.gz"), "-threads", threads});
        const Outputs o = fuse("masked" + std::to_string(k++), options, m.images);
        ASSERT_EQ(o.tool.exitCode, 0) << o.tool.err;
        // The crop is smaller than the grid: the run did not fall back to the whole of it.
        EXPECT_NE(o.tool.out.find("success: mask: the fusion works on "), std::string::npos) << o.tool.out;
        if (std::string(m.images) == "images_mixed.txt") {
          EXPECT_NE(o.tool.err.find("warning: atlas 2 resampled onto the target's grid"), std::string::npos) << o.tool.err;
        }
        EXPECT_TRUE(o.labels == plain.labels);
        for (int v = 0; v <= 3; ++v) EXPECT_TRUE(o.posteriors[v] == plain.posteriors[v]) << "posterior " << v;
      }
  }

  // A box through the structures: background outside it, some of every structure inside it.
  const Outputs cut = fuse("cut", {"-preset", "ct", "-mask", dir.File("mask_cut.nii.gz")});
  ASSERT_EQ(cut.tool.exitCode, 0) << cut.tool.err;
  const auto mask = Read(dir.File("mask_cut.nii.gz"));
  const auto got = Read(dir.File("cut.nii.gz"));
  std::array<int, 4> inside = {0, 0, 0, 0};
  for (int i = 0; i < got->GetNumberOfPixels(); ++i) {
    const short label = got->GetImageData()[i];
    if (mask->GetImageData()[i] == 0) EXPECT_EQ(label, 0) << "voxel " << i;
    else if (label >= 0 && label <= 3) ++inside[label];
  }
  for (int v = 1; v <= 3; ++v) EXPECT_GT(inside[v], 0) << "label " << v;
}

}  // namespace
