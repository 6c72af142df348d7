#include "app/kivAtlasPreparation.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fusion/kivLabelImageUtils.h"
#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"
#include "io/kivImageFileIO.h"
#include "support/kivTestSupport.h"
#include "support/kivVolumeFixtures.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace {

using kivtest::MakeRowVolume;
using kivtest::VoxelValues;

// Two 2x2x2 files whose constant values (1 and 2) show which one was opened.
struct ListFixture {
  kivtest::TempDir dir;
  std::string a, b;
  ListFixture() {
    a = dir.File("a.nii.gz");
    b = dir.File("b.nii.gz");
    SaveImageFile(kivtest::MakeVolume<short>(2, 2, 2, 1.f, 1).get(), a);
    SaveImageFile(kivtest::MakeVolume<short>(2, 2, 2, 1.f, 2).get(), b);
  }
};

// However the list is written, the first file must land in images[0] and the second in images[1];
// the constants 1 and 2 give a swap away.
TEST(kivAtlasPreparation, ReadImageListLineFormats) {
  ListFixture f;
  struct Case {
    const char* name;
    std::string text;
  };
  // The longest-line row pads the first name with blanks to exactly 1023 characters, the most that
  // is accepted; the failure test uses 1024. In the row before it a third name points to no file,
  // so opening it would fail the call.
  const Case cases[] = {
      {"plain names", f.a + "\n" + f.b + "\n"},
      {"running numbers", "1 " + f.a + "\n2\t" + f.b + "\n"},
      {"comments and blank lines", "# atlases\n\n" + f.a + " # first\n   \n% note\n" + f.b + "?x\n"},
      {"carriage returns and blanks", "  " + f.a + " \r\n\t" + f.b + "\r\n"},
      {"last line without line break", f.a + "\n" + f.b},
      {"lines after the last atlas are not read", f.a + "\n" + f.b + "\nnot-a-file.nii.gz\n"},
      {"longest line", f.a + std::string(1023 - f.a.size(), ' ') + "\n" + f.b + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kivtest::WriteTextFile(f.dir.File("list.txt"), c.text));
    kivImageDataT<short> images[2];
    testing::internal::CaptureStderr();
    EXPECT_TRUE(ReadImageList(2, images, f.dir.File("list.txt")));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    // Asserted because index 7 is read below, which exists only in a volume of eight voxels.
    ASSERT_EQ(8, images[1].GetNumberOfPixels());
    EXPECT_EQ(1, images[0].GetPixelGreyscaleByIndex(0));
    EXPECT_EQ(2, images[1].GetPixelGreyscaleByIndex(7));
  }
}

TEST(kivAtlasPreparation, ReadImageListFailures) {
  ListFixture f;
  struct Case {
    const char* name;
    std::string text;
    std::string err;
    bool readerLineFirst;  // the image reader reports the file before the list's own line
  };
  const std::string list = f.dir.File("list.txt");
  const Case cases[] = {
      {"one usable line for two atlases", f.a + "\n# " + f.b + "\n\n",
       "error: \t read line 2 Failed! (" + list + " has 1 usable line for 2 atlases)\n", false},
      {"empty list", "", "error: \t read line 1 Failed! (" + list + " has 0 usable lines for 2 atlases)\n", false},
      {"line too long", "# header\n" + f.a + std::string(1024 - f.a.size(), ' ') + "\n" + f.b + "\n",
       "error: \t read line 1 Failed! (" + list + " line 2 is longer than 1023 characters)\n", false},
      {"a lone number is a name", "1\n" + f.b + "\n",
       "error: Open image 1 failed: the file does not exist\nerror: \t open image at 1th Failed! (" + list +
           " line 1: 1)\n",
       false},
      {"missing file", f.a + "\n\n" + f.dir.File("c.nii.gz") + "\n",
       "error: \t open image at 2th Failed! (" + list + " line 3: " + f.dir.File("c.nii.gz") + ")\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kivtest::WriteTextFile(list, c.text));
    kivImageDataT<short> images[2];
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadImageList(2, images, list));
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.readerLineFirst) {
      ASSERT_GT(err.size(), c.err.size());
      EXPECT_EQ(c.err, err.substr(err.size() - c.err.size())) << err;
      EXPECT_EQ(0u, err.rfind("error: ", 0)) << err;
    } else {
      EXPECT_EQ(c.err, err);
    }
  }
  kivImageDataT<short> images[2];
  testing::internal::CaptureStderr();
  EXPECT_FALSE(ReadImageList(2, images, f.dir.File("no-such-list.txt")));
  EXPECT_EQ("error: list file " + f.dir.File("no-such-list.txt") + " cannot be opened\n",
            testing::internal::GetCapturedStderr());
}

// A leading number is a running number only when a name follows it, so patient ids and names
// with blanks survive; the line numbers count every line of the file, from 1.
// Files are read largest first (on one worker: one after another), each into its own list's volume.
TEST(kivAtlasPreparation, OpenAtlasListsReadsTheLargestFilesFirst) {
  kivtest::TempDir dir;
  const int sides[4] = {2, 6, 4, 8};
  std::vector<kivAtlasListEntry> first, second;
  for (int k = 0; k < 4; ++k) {
    const std::string name = dir.File("v" + std::to_string(k) + ".nii");
    SaveImageFile(kivtest::MakeVolume<short>(sides[k], sides[k], sides[k], 1.f, short(k + 1)).get(), name);
    (k < 2 ? first : second).push_back({name, k % 2 + 1});
  }
  kivImageDataT<short> a[2], b[2];
  std::vector<int> order;
  const auto note = [&order](int base) {
    return [&order, base](int i, kivImageDataT<short>*) { order.push_back(base + i); };
  };
  SetThreadCount(1);
  const int failed = OpenAtlasLists({{&first, "first.txt", a, kivVoxelRole::Intensity, false, "", note(0)},
                                     {&second, "second.txt", b, kivVoxelRole::Label, false, "", note(2)}});
  SetThreadCount(0);
  EXPECT_EQ(failed, -1);
  EXPECT_EQ(order, (std::vector<int>{3, 1, 2, 0}));
  for (int k = 0; k < 4; ++k) {
    const kivImageDataT<short>& v = k < 2 ? a[k] : b[k - 2];
    EXPECT_EQ(v.GetNumberOfPixels(), sides[k] * sides[k] * sides[k]) << k;
    EXPECT_EQ(v.GetPixelGreyscaleByIndex(0), k + 1) << k;
  }
}

// A leading number is a running number only when a name follows it, so patient ids and names
// with blanks survive; the line numbers count every line of the file, from 1.
TEST(kivAtlasPreparation, ListNamesAndTheirLines) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<kivAtlasListEntry> expected;
  };
  const Case cases[] = {
      {"patient ids are names", "1_ct.nii.gz\n0012.nii.gz\n", {{"1_ct.nii.gz", 1}, {"0012.nii.gz", 2}}},
      {"running numbers before ids", "1 0012.nii.gz\n2\t1_ct.nii.gz\n", {{"0012.nii.gz", 1}, {"1_ct.nii.gz", 2}}},
      {"a name with blanks", "my atlas 1.nii.gz\n  2 other atlas.nii.gz # c\n",
       {{"my atlas 1.nii.gz", 1}, {"other atlas.nii.gz", 2}}},
      {"lines counted through comments", "# list\n\n% x\na.nii\n\nb.nii\n", {{"a.nii", 4}, {"b.nii", 6}}},
      {"reading stops at the n-th name", "a.nii\nb.nii\n" + std::string(2000, 'x') + "\n", {{"a.nii", 1}, {"b.nii", 2}}},
  };
  kivtest::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kivtest::WriteTextFile(dir.File("list.txt"), c.text));
    std::vector<kivAtlasListEntry> entries;
    testing::internal::CaptureStderr();
    // The names are not opened as images at this stage, so the files in the table need not exist.
    EXPECT_TRUE(ReadAtlasListNames(2, dir.File("list.txt"), &entries));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
    ASSERT_EQ(2u, entries.size());
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(c.expected[k].name, entries[k].name);
      EXPECT_EQ(c.expected[k].line, entries[k].line);
    }
  }
}

TEST(kivAtlasPreparation, ScaleDecidedByFirstAtlas) {
  struct Case {
    const char* name;
    std::vector<short> first, second;
    int scale;
    std::vector<short> firstAfter, secondAfter;
  };
  const Case cases[] = {
      {"labels 0 to 7", {0, 3, 7}, {0, 9}, 100, {0, 300, 700}, {0, 900}},
      {"labels 0 to 50", {0, 10, 50}, {0, 90}, 10, {0, 100, 500}, {0, 900}},
      {"labels 0 to 850", {0, 205, 850}, {0, 7}, 1, {0, 205, 850}, {0, 7}},
      {"negative labels, largest counted from 0", {-3, -1}, {2, 0}, 100, {-300, -100}, {200, 0}},
      {"only the first decides", {0, 500}, {0, 3}, 1, {0, 500}, {0, 3}},
      // The first atlas asks for 100, but 500 x 100 would wrap: lowered to 10 (5000 fits).
      {"empty first atlas, large labels elsewhere", {0, 0}, {0, 500}, 10, {0, 0}, {0, 5000}},
      {"first asks 10, 3277 x 10 would wrap", {0, 50}, {0, 3277}, 1, {0, 50}, {0, 3277}},
      {"first asks 100, 327 x 100 just fits", {0, 5}, {0, -327}, 100, {0, 500}, {0, -32700}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivImageDataT<short> labels[2];
    labels[0].CopyFrom(MakeRowVolume(c.first).get());
    labels[1].CopyFrom(MakeRowVolume(c.second).get());
    // The same from each atlas's distinct values, which are scaled along.
    kivImageDataT<short> listed[2];
    std::vector<std::vector<short>> lists(2);
    for (int a = 0; a < 2; ++a) {
      listed[a].CopyFrom(&labels[a]);
      GetLabelList(&listed[a], lists[a]);
    }
    int scale = 1;
    ScaleAtlasLabels(2, labels, &scale);
    EXPECT_EQ(c.scale, scale);
    EXPECT_EQ(c.firstAfter, VoxelValues(labels[0]));
    EXPECT_EQ(c.secondAfter, VoxelValues(labels[1]));
    int listedScale = 1;
    ScaleAtlasLabels(2, listed, &listedScale, &lists);
    EXPECT_EQ(c.scale, listedScale);
    for (int a = 0; a < 2; ++a) {
      EXPECT_EQ(VoxelValues(labels[a]), VoxelValues(listed[a]));
      std::vector<short> after;
      GetLabelList(&listed[a], after);
      EXPECT_EQ(after, lists[a]);
    }
  }
}

TEST(kivAtlasPreparation, MultiplyAtlasLabelsReachesEveryVoxelOfAtlasesOfAnySize) {
  // Sizes across the pass's chunks of 2^18 voxels: one chunk and a bit, part of one, a single voxel.
  const int sides[3][3] = {{70, 70, 54}, {9, 7, 5}, {1, 1, 1}};
  kivImageDataT<short> labels[3];
  for (int a = 0; a < 3; ++a) {
    labels[a].CopyFrom(kivtest::MakeVolume<short>(sides[a][0], sides[a][1], sides[a][2]).get());
    short* p = labels[a].GetImageData();
    for (int i = 0; i < labels[a].GetNumberOfPixels(); ++i) p[i] = static_cast<short>((i * 7 + a) % 11 - 5);
  }
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    kivImageDataT<short> scaled[3];
    for (int a = 0; a < 3; ++a) scaled[a].CopyFrom(&labels[a]);
    SetThreadCount(threads);
    MultiplyAtlasLabels(3, scaled, 100);
    SetThreadCount(0);
    for (int a = 0; a < 3; ++a) {
      const short* in = labels[a].GetImageData();
      const short* out = scaled[a].GetImageData();
      int wrong = 0;
      for (int i = 0; i < labels[a].GetNumberOfPixels(); ++i) wrong += out[i] != in[i] * 100;
      EXPECT_EQ(0, wrong) << "atlas " << a;
    }
  }
}

TEST(kivAtlasPreparation, RelabellingTables) {
  // The inputs sit in pairs on both sides of the range limits, such as 199 and 200, 217 and 218,
  // 825 and 826, 855 and 856, so a limit that is off by one changes an expected value. The tables
  // below list their results in the same order.
  const std::vector<short> in = {0,   100, 199, 200, 210, 217, 218, 420, 421, 500, 550, 600,
                                 760, 790, 819, 820, 821, 822, 823, 825, 826, 850, 853, 855, 856};
  // Hand-written expected value of each input under each preparation.
  const std::vector<short> whs = {0,   0,   0,   205, 205, 205, 0,   420, 0,   500, 550, 600,
                                  0,   0,   0,   820, 820, 820, 820, 820, 0,   850, 850, 850, 0};
  // Differs from the table above in the 820s alone: 820 and 821 become 820, 822 stays a label of
  // its own, and 823 to 825 are cleared.
  const std::vector<short> whs2 = {0,   0,   0,   205, 205, 205, 0,   420, 0,   500, 550, 600,
                                   0,   0,   0,   820, 820, 822, 0,   0,   0,   850, 850, 850, 0};
  // This step merges 421, 760 and 790 into 420 and leaves the other inputs as they are; unlike the
  // other three it clears nothing.
  const std::vector<short> la = {0,   100, 199, 200, 210, 217, 218, 420, 420, 500, 550, 600,
                                 420, 420, 819, 820, 821, 822, 823, 825, 826, 850, 853, 855, 856};
  // Here labels are filtered and not merged: 200, 210 and 217 keep their own values, while 821 and
  // 853, which the whole-heart step folds into 820 and 850, are cleared.
  const std::vector<short> keep = {0,   0,   0,   200, 210, 217, 0,   420, 0,   500, 550, 600,
                                   0,   0,   0,   820, 0,   0,   0,   0,   0,   850, 0,   0,   0};
  struct Case {
    const char* name;
    bool (*relabel)(kivImageDataT<short>*);
    const std::vector<short>* expected;
  };
  const Case cases[] = {{"whole heart", RelabelWholeHeart, &whs},
                        {"whole heart 2", RelabelWholeHeart2, &whs2},
                        {"left atrium", RelabelLeftAtrium, &la},
                        {"keep whole-heart labels", KeepWholeHeartLabels, &keep}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The functions change the image in place, so each one gets a fresh copy of the input.
    auto image = MakeRowVolume(in);
    EXPECT_TRUE(c.relabel(image.get()));
    EXPECT_EQ(*c.expected, VoxelValues(*image));
  }
  // Left atrium first, then whole heart, as "-whsla" prepares them.
  auto image = MakeRowVolume({760, 421, 823, 100});
  // The order matters. 760 and 421 first become 420, which the whole-heart step keeps; run the
  // other way round, that step would clear both to 0 before they could be merged.
  RelabelLeftAtrium(image.get());
  RelabelWholeHeart(image.get());
  EXPECT_EQ((std::vector<short>{420, 420, 820, 0}), VoxelValues(*image));

  // An image without voxels is reported by the return value.
  kivImageDataT<short> empty;
  EXPECT_FALSE(RelabelWholeHeart(&empty));
  EXPECT_FALSE(KeepWholeHeartLabels(&empty));
}

TEST(kivAtlasPreparation, ClampIntensities) {
  auto image = MakeRowVolume({-10000, -9999, -500, -200, -199, 100, 1599, 1600, 2000, 9999, 10000});
  EXPECT_TRUE(ClampIntensities(image.get()));
  EXPECT_EQ((std::vector<short>{-10000, -200, -200, -200, -199, 100, 1599, 1600, 1600, 1600, 10000}),
            VoxelValues(*image));
  // Voxels holding HU + 1024 at twice the resolution: the bounds move with the mapping.
  auto shifted = MakeRowVolume({-32768, 1640, 1650, 5248, 5250, 21000, 23000});
  kivImageInfo info;
  shifted->GetImageInfo(&info);
  info.m_dIntensityOffset = -1024;
  info.m_dIntensityScale = 2;
  shifted->SetImageInfo(&info);
  EXPECT_TRUE(ClampIntensities(shifted.get()));
  EXPECT_EQ((std::vector<short>{-32768, 1648, 1650, 5248, 5248, 5248, 23000}), VoxelValues(*shifted));
}

// With an explicit window there are no such exceptions: -32768 and 32767 are clamped like the
// rest. The bounds themselves are kept, and a lower bound above the upper one is refused.
TEST(kivAtlasPreparation, ClampIntensitiesToWindow) {
  auto image = MakeRowVolume({-32768, -201, -200, 0, 1600, 1601, 32767});
  EXPECT_TRUE(ClampIntensitiesToWindow(image.get(), -200, 1600));
  EXPECT_EQ((std::vector<short>{-200, -200, -200, 0, 1600, 1600, 1600}), VoxelValues(*image));
  // A window over the whole 16-bit range changes nothing.
  auto full = MakeRowVolume({-32768, -1, 0, 32767});
  EXPECT_TRUE(ClampIntensitiesToWindow(full.get(), -32768, 32767));
  EXPECT_EQ((std::vector<short>{-32768, -1, 0, 32767}), VoxelValues(*full));
  EXPECT_FALSE(ClampIntensitiesToWindow(full.get(), 5, 4));
}

TEST(kivAtlasPreparation, ResamplesAtlasesOnAnotherWorldGrid) {
  auto target = kivtest::MakeVolume<short>(6, 6, 6, 1.f);
  kivImageDataT<short> images[3], labels[3];
  // Atlas 1: same sizes and spacing, rotated half a turn about z with the offsets that keep the
  // box in place: the same world grid read backwards in x and y, so it is resampled.
  images[0].CopyFrom(kivtest::MakeRampVolume<short>(6, 6, 6, 1.f, 0, 1).get());
  labels[0].CopyFrom(kivtest::MakeLabelBlockVolume(6, 6, 6, {{0, 0, 0, 2, 5, 5, 7}}).get());
  kivImageInfo flipped = *target->GetInfo();
  flipped.m_fQuaternion[3] = 1.f;  // qd
  flipped.m_fQuaternion[4] = target->GetInfo()->m_fImageToWorldMatrix[3] + 5.f;
  flipped.m_fQuaternion[5] = target->GetInfo()->m_fImageToWorldMatrix[7] + 5.f;
  flipped.m_fQuaternion[6] = target->GetInfo()->m_fImageToWorldMatrix[11];
  flipped.UpdateOrientation(-2);
  for (kivImageDataT<short>* v : {&images[0], &labels[0]}) v->SetImageInfo(&flipped);
  // Atlas 2: half the resolution, covering the same extent around the same centre.
  images[1].CopyFrom(kivtest::MakeVolume<short>(3, 3, 3, 2.f, 40).get());
  labels[1].CopyFrom(kivtest::MakeLabelBlockVolume(3, 3, 3, {{0, 0, 0, 2, 2, 2, 5}}, 2.f).get());
  // Atlas 3: on the target's grid up to a thousandth of a millimetre: left alone.
  images[2].CopyFrom(kivtest::MakeRampVolume<short>(6, 6, 6, 1.f, 0, 1).get());
  labels[2].CopyFrom(kivtest::MakeLabelBlockVolume(6, 6, 6, {{0, 0, 0, 2, 5, 5, 7}}).get());
  kivImageInfo nudged = *target->GetInfo();
  nudged.m_fQuaternion[4] += 1e-3f;
  nudged.UpdateOrientation(-2);
  for (kivImageDataT<short>* v : {&images[2], &labels[2]}) v->SetImageInfo(&nudged);

  const std::vector<short> ramp = VoxelValues(images[0]);
  const std::vector<short> block = VoxelValues(labels[0]);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ResampleAtlasesToTarget(3, target.get(), images, labels));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: atlas 1 resampled onto the target's grid in world coordinates (intensity and label images on "
            "another grid)\n"
            "warning: atlas 2 resampled onto the target's grid in world coordinates (intensity and label images on "
            "another grid)\n");
  // Voxel (x, y, z) of the target lies where the rotated atlas holds (5 - x, 5 - y, z).
  for (int z = 0; z < 6; ++z)
    for (int y = 0; y < 6; ++y)
      for (int x = 0; x < 6; ++x) {
        const int from = (5 - x) + 6 * (5 - y) + 36 * z;
        ASSERT_EQ(images[0].GetPixelGreyscale(x, y, z), ramp[from]) << x << y << z;
        ASSERT_EQ(labels[0].GetPixelGreyscale(x, y, z), block[from]) << x << y << z;
      }
  for (kivImageDataT<short>* v : {&images[0], &labels[0], &images[1], &labels[1]})
    EXPECT_TRUE(target->GetInfo()->IsSameWorldGrid(v->GetInfo(), 1e-4f));
  // The centre of the grid lies inside the source in both cases: linear keeps the constant,
  // nearest keeps the label.
  EXPECT_EQ(40, images[1].GetPixelGreyscale(2, 2, 2));
  EXPECT_EQ(5, labels[1].GetPixelGreyscale(3, 3, 3));
  EXPECT_EQ(ramp, VoxelValues(images[2]));
  EXPECT_EQ(block, VoxelValues(labels[2]));
  // Label and intensity image of one atlas on different grids: only the one off the grid moves.
  labels[2].SetImageInfo(&flipped);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ResampleAtlasesToTarget(3, target.get(), images, labels));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: atlas 3 resampled onto the target's grid in world coordinates (label image on another grid)\n");
  EXPECT_EQ(ramp, VoxelValues(images[2]));
  EXPECT_EQ(block[5 + 6 * 5], labels[2].GetPixelGreyscale(0, 0, 0));
  // Moved by a fiftieth of a voxel, twice the tolerance of a hundredth: resampled (a tolerance
  // wide enough to leave it, say half a voxel, would fuse such atlases voxel by voxel, misplaced).
  kivImageInfo moved = *target->GetInfo();
  moved.m_fQuaternion[4] += 0.02f;
  moved.UpdateOrientation(-2);
  images[2].CopyFrom(kivtest::MakeRampVolume<short>(6, 6, 6, 1.f, 0, 1).get());
  labels[2].CopyFrom(kivtest::MakeLabelBlockVolume(6, 6, 6, {{0, 0, 0, 2, 5, 5, 7}}).get());
  for (kivImageDataT<short>* v : {&images[2], &labels[2]}) v->SetImageInfo(&moved);
  testing::internal::CaptureStderr();
  EXPECT_TRUE(ResampleAtlasesToTarget(3, target.get(), images, labels));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: atlas 3 resampled onto the target's grid in world coordinates (intensity and label images on "
            "another grid)\n");
}

}  // namespace
