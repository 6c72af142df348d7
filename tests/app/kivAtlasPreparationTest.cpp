#include "app/kivAtlasPreparation.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"
#include "io/kivImageFileIO.h"
#include "support/kivTestSupport.h"
#include "support/kivVolumeFixtures.h"
#include "util/kivMessage.h"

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

TEST(kivAtlasPreparation, ReadImageListLineFormats) {
  ListFixture f;
  struct Case {
    const char* name;
    std::string text;
  };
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
  const Case cases[] = {
      {"one usable line for two atlases", f.a + "\n# " + f.b + "\n\n", "error: \t read line 2 Failed!\n", false},
      {"empty list", "", "error: \t read line 1 Failed!\n", false},
      {"line too long", f.a + std::string(1024 - f.a.size(), ' ') + "\n" + f.b + "\n",
       "error: \t read line 1 Failed!\n", false},
      {"number without a name", "1\n" + f.b + "\n", "error: \t open image at 1th Failed!\n", false},
      {"missing file", f.a + "\n" + f.dir.File("c.nii.gz") + "\n",
       "error: \t open image at 2th Failed!\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(kivtest::WriteTextFile(f.dir.File("list.txt"), c.text));
    kivImageDataT<short> images[2];
    testing::internal::CaptureStderr();
    EXPECT_FALSE(ReadImageList(2, images, f.dir.File("list.txt")));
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
  EXPECT_EQ("", testing::internal::GetCapturedStderr()) << "the caller reports an unreadable list";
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivImageDataT<short> labels[2];
    labels[0].CopyFrom(MakeRowVolume(c.first).get());
    labels[1].CopyFrom(MakeRowVolume(c.second).get());
    int scale = 1;
    ScaleAtlasLabels(2, labels, &scale);
    EXPECT_EQ(c.scale, scale);
    EXPECT_EQ(c.firstAfter, VoxelValues(labels[0]));
    EXPECT_EQ(c.secondAfter, VoxelValues(labels[1]));
  }
}

TEST(kivAtlasPreparation, RelabellingTables) {
  const std::vector<short> in = {0,   100, 199, 200, 210, 217, 218, 420, 421, 500, 550, 600,
                                 760, 790, 819, 820, 821, 822, 823, 825, 826, 850, 853, 855, 856};
  // Hand-written expected value of each input under each preparation.
  const std::vector<short> whs = {0,   0,   0,   205, 205, 205, 0,   420, 0,   500, 550, 600,
                                  0,   0,   0,   820, 820, 820, 820, 820, 0,   850, 850, 850, 0};
  const std::vector<short> whs2 = {0,   0,   0,   205, 205, 205, 0,   420, 0,   500, 550, 600,
                                   0,   0,   0,   820, 820, 822, 0,   0,   0,   850, 850, 850, 0};
  const std::vector<short> la = {0,   100, 199, 200, 210, 217, 218, 420, 420, 500, 550, 600,
                                 420, 420, 819, 820, 821, 822, 823, 825, 826, 850, 853, 855, 856};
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
    auto image = MakeRowVolume(in);
    EXPECT_TRUE(c.relabel(image.get()));
    EXPECT_EQ(*c.expected, VoxelValues(*image));
  }
  // Left atrium first, then whole heart, as "-whsla" prepares them.
  auto image = MakeRowVolume({760, 421, 823, 100});
  RelabelLeftAtrium(image.get());
  RelabelWholeHeart(image.get());
  EXPECT_EQ((std::vector<short>{420, 420, 820, 0}), VoxelValues(*image));

  kivImageDataT<short> empty;
  EXPECT_FALSE(RelabelWholeHeart(&empty));
  EXPECT_FALSE(KeepWholeHeartLabels(&empty));
}

TEST(kivAtlasPreparation, ClampIntensities) {
  auto image = MakeRowVolume({-10000, -9999, -500, -200, -199, 100, 1599, 1600, 2000, 9999, 10000});
  EXPECT_TRUE(ClampIntensities(image.get()));
  EXPECT_EQ((std::vector<short>{-10000, -200, -200, -200, -199, 100, 1599, 1600, 1600, 1600, 10000}),
            VoxelValues(*image));
}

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

TEST(kivAtlasPreparation, ResamplesOnlyAtlasesOnAnotherGrid) {
  auto target = kivtest::MakeVolume<short>(6, 6, 6, 1.f);
  kivImageDataT<short> images[2], labels[2];
  // Atlas 0: same grid, another orientation (rotated half a turn about z): left alone.
  images[0].CopyFrom(kivtest::MakeRampVolume<short>(6, 6, 6, 1.f, 0, 1).get());
  labels[0].CopyFrom(kivtest::MakeLabelBlockVolume(6, 6, 6, {{0, 0, 0, 2, 5, 5, 7}}).get());
  for (kivImageDataT<short>* v : {&images[0], &labels[0]}) {
    kivImageInfo info;
    v->GetImageInfo(&info);
    info.m_fQuaternion[3] = 1.f;  // qd
    info.UpdateOrientation(-2);
    v->SetImageInfo(&info);
  }
  // Atlas 1: half the resolution, covering the same extent around the same centre.
  images[1].CopyFrom(kivtest::MakeVolume<short>(3, 3, 3, 2.f, 40).get());
  labels[1].CopyFrom(kivtest::MakeLabelBlockVolume(3, 3, 3, {{0, 0, 0, 2, 2, 2, 5}}, 2.f).get());

  const std::vector<short> ramp = VoxelValues(images[0]);
  const std::vector<short> block = VoxelValues(labels[0]);
  EXPECT_TRUE(ResampleAtlasesToTarget(2, target.get(), images, labels));
  EXPECT_EQ(ramp, VoxelValues(images[0]));
  EXPECT_EQ(block, VoxelValues(labels[0]));
  for (kivImageDataT<short>* v : {&images[1], &labels[1]}) {
    EXPECT_TRUE(target->IsSameGrid(v));
    EXPECT_EQ(216, v->GetNumberOfPixels());
  }
  // The centre of the grid lies inside the source in both cases: linear keeps the constant,
  // nearest keeps the label.
  EXPECT_EQ(40, images[1].GetPixelGreyscale(2, 2, 2));
  EXPECT_EQ(5, labels[1].GetPixelGreyscale(3, 3, 3));
}

}  // namespace
