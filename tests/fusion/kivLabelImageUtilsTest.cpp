#include "fusion/kivLabelImageUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fusion/kivFusionFixtures.h"

using kivfusiontest::FillBox;
using kivfusiontest::MakeGrid;
using kivfusiontest::MakeVoxels;

TEST(kivLabelImageUtils, GetLabelListReturnsPresentValuesAscending) {
  struct Case {
    const char* name;
    std::vector<short> voxels;
    std::vector<short> expected;
  };
  const Case kCases[] = {
      {"three labels, unsorted voxels", {500, 0, 205, 0, 500, 205, 0, 0}, {0, 205, 500}},
      {"only -1", {-1, -1, -1, -1, -1, -1, -1, -1}, {-1}},
      {"negative and positive, gaps", {3, -5, 3, 3, -5, 7, 3, 3}, {-5, 3, 7}},
      {"full short range ends", {-32768, 32767, 0, 0, 0, 0, 0, 0}, {-32768, 0, 32767}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kivImageDataT<short> image;
    MakeGrid(&image, 2, 2, 2);
    for (int i = 0; i < 8; ++i) image.GetImageData()[i] = c.voxels[i];
    // The stale 42 shows that the list is replaced and not appended to; the empty image below has
    // to clear it too.
    std::vector<short> labels = {42};
    EXPECT_EQ(GetLabelList(&image, labels), static_cast<int>(c.expected.size()));
    EXPECT_EQ(labels, c.expected);
  }
  kivImageDataT<short> empty;
  std::vector<short> labels = {42};
  EXPECT_EQ(GetLabelList(&empty, labels), 0);
  EXPECT_TRUE(labels.empty());
}

TEST(kivLabelImageUtils, GetLabelListFindsALoneValueAnywhereInALongVolume) {
  // 75 voxels: two runs of the one-value test and a tail of 11 voxels after them.
  struct Case {
    const char* name;
    std::vector<std::pair<int, short>> set;  // voxel, value on a background of 0
    std::vector<short> expected;
  };
  const Case kCases[] = {
      {"nothing but background", {}, {0}},
      {"first voxel of a run", {{0, 4}}, {0, 4}},
      {"last voxel of a run", {{31, 7}}, {0, 7}},
      {"first voxel of the second run", {{32, -2}}, {-2, 0}},
      {"only in the tail", {{74, 9}}, {0, 9}},
      {"a whole run of another value", {{32, 6}, {63, 6}}, {0, 6}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kivImageDataT<short> image;
    MakeGrid(&image, 5, 5, 3);
    short* p = image.GetImageData();
    for (int i = 0; i < 75; ++i) p[i] = 0;
    for (const auto& v : c.set) p[v.first] = v.second;
    if (c.set.size() == 2)
      for (int i = c.set[0].first; i <= c.set[1].first; ++i) p[i] = c.set[0].second;
    std::vector<short> labels;
    GetLabelList(&image, labels);
    EXPECT_EQ(labels, c.expected);
  }
}

TEST(kivLabelImageUtils, ReplaceValueRangeIsInclusive) {
  kivImageDataT<short> image;
  MakeVoxels(&image, 8, 1, 1, {819, 820, 821, 823, 825, 826, -9999, 9999});
  const short range[2] = {820, 825};
  // The replacement value lies inside the range itself: 820 stays, 821, 823 and 825 become 820,
  // and the outer neighbours 819 and 826 are kept.
  ASSERT_TRUE(ReplaceValueRange(&image, range, 820));
  const std::vector<short> expected = {819, 820, 820, 820, 820, 826, -9999, 9999};
  EXPECT_EQ(std::vector<short>(image.GetImageData(), image.GetImageData() + 8), expected);

  kivImageDataT<short> empty;
  EXPECT_FALSE(ReplaceValueRange(&empty, range, 820));
  EXPECT_FALSE(ReplaceValueRange(nullptr, range, 820));
}

TEST(kivLabelImageUtils, ReplaceLabelBinary) {
  kivImageDataT<short> image;
  MakeVoxels(&image, 6, 1, 1, {0, 5, 7, 5, -5, 500});
  // Voxels equal to 5 become 1000 and all others 0, so -5 and 500 must not match by sign or by
  // digits.
  ASSERT_TRUE(ReplaceLabelBinary(&image, 5, 1000, 0));
  const std::vector<short> expected = {0, 1000, 0, 1000, 0, 0};
  EXPECT_EQ(std::vector<short>(image.GetImageData(), image.GetImageData() + 6), expected);

  kivImageDataT<short> empty;
  EXPECT_FALSE(ReplaceLabelBinary(&empty, 5, 1000, 0));
}

// Naive reference: a cube voxel is on the surface when it touches the cube's faces.
TEST(kivLabelImageUtils, MarkLabelBoundaryMarksCubeSurfaceOnly) {
  const int n = 8;
  kivImageDataT<short> labels, out;
  MakeGrid(&labels, n, n, n);
  FillBox(&labels, 2, 5, 2, 5, 2, 5, 5);
  MakeGrid(&out, n, n, n);
  kivfusiontest::Fill(&out, 9);  // the outer layer must keep this
  // The last three arguments are the values for boundary, background and interior. With both
  // others at 0, only the cube's surface stands out.
  ASSERT_TRUE(MarkLabelBoundary(&labels, &out, 1, 0, 0));
  int nBoundary = 0;
  for (int z = 0; z < n; ++z)
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x) {
        const bool outer = x == 0 || y == 0 || z == 0 || x == n - 1 || y == n - 1 || z == n - 1;
        const bool inCube = x >= 2 && x <= 5 && y >= 2 && y <= 5 && z >= 2 && z <= 5;
        const bool surface = inCube && (x == 2 || x == 5 || y == 2 || y == 5 || z == 2 || z == 5);
        const short expected = outer ? 9 : (surface ? 1 : 0);
        nBoundary += surface;
        ASSERT_EQ(out.GetPixelGreyscale(x, y, z), expected) << x << "," << y << "," << z;
      }
  // The 4^3 cube without its 2^3 interior leaves 56 surface voxels, which guards against a loop
  // that compares nothing but zeros.
  EXPECT_EQ(nBoundary, 4 * 4 * 4 - 2 * 2 * 2);
}

TEST(kivLabelImageUtils, MarkLabelBoundary2DUsesLabelWhenBoundaryValueIsZero) {
  // 5 x 4 slice: label 3 block at x 1..3, y 1..2; background value 7, interior value 8.
  kivImageDataT<short> labels, out;
  MakeVoxels(&labels, 5, 4, 1, {0, 0, 0, 0, 0,  //
                                0, 3, 3, 3, 0,  //
                                0, 3, 3, 3, 4,  //
                                0, 0, 0, 0, 0});
  MakeGrid(&out, 5, 4, 1);
  kivfusiontest::Fill(&out, -1);
  // A boundary value of 0 means each boundary pixel receives its own label, here 3. All six inner
  // pixels touch a 0 above or below, so neither 7 nor 8 appears, and the 4 on the image border is
  // not copied.
  ASSERT_TRUE(MarkLabelBoundary(&labels, &out, 0, 7, 8));
  const std::vector<short> expected = {-1, -1, -1, -1, -1,  //
                                       -1, 3,  3,  3,  -1,  //
                                       -1, 3,  3,  3,  -1,  //
                                       -1, -1, -1, -1, -1};
  EXPECT_EQ(std::vector<short>(out.GetImageData(), out.GetImageData() + 20), expected);

  // An interior pixel needs all four neighbours equal; background pixels get 7.
  kivImageDataT<short> wide, wideOut;
  MakeGrid(&wide, 5, 5, 1);
  FillBox(&wide, 1, 3, 1, 3, 0, 0, 2);
  // Clearing this corner leaves (2, 2) with a background pixel on its diagonal only, so it still
  // counts as interior and gets 8.
  wide.GetImageData()[1 * 5 + 1] = 0;
  MakeGrid(&wideOut, 5, 5, 1);
  ASSERT_TRUE(MarkLabelBoundary(&wide, &wideOut, 0, 7, 8));
  EXPECT_EQ(wideOut.GetPixelGreyscale(1, 1), 7);
  EXPECT_EQ(wideOut.GetPixelGreyscale(2, 2), 8);
  EXPECT_EQ(wideOut.GetPixelGreyscale(3, 3), 2);
}

TEST(kivLabelImageUtils, MarkLabelBoundaryRefusesOtherGrid) {
  kivImageDataT<short> labels, out;
  MakeGrid(&labels, 4, 4, 4);
  MakeGrid(&out, 4, 4, 3);
  kivfusiontest::Fill(&out, 9);
  EXPECT_FALSE(MarkLabelBoundary(&labels, &out, 1, 0, 0));
  EXPECT_FALSE(MarkLabelBoundary(nullptr, &out, 1, 0, 0));
  // A refused call must leave the output as it was, not partly written.
  for (int i = 0; i < out.GetNumberOfPixels(); ++i) ASSERT_EQ(out.GetImageData()[i], 9);
}

TEST(kivLabelImageUtils, MarkSingleLabelBoundaryMatchesBinarisedMarking) {
  const int n = 9;
  kivImageDataT<short> labels;
  MakeGrid(&labels, n, n, n);
  FillBox(&labels, 1, 6, 1, 6, 1, 6, 2);
  // Boxes filled later overwrite earlier ones, so label 5 cuts into label 2 and the two share a
  // boundary.
  FillBox(&labels, 3, 7, 3, 7, 3, 7, 5);
  FillBox(&labels, 4, 4, 0, 8, 4, 4, 5);  // a thin rod reaching the outer layer
  // Label 0 takes the background as the region to outline, and 6 does not occur, so nothing may be
  // marked for it.
  for (short label : {short(0), short(2), short(5), short(6)}) {
    SCOPED_TRACE(label);
    kivImageDataT<short> binary, expected, actual;
    // ReplaceLabelBinary works in place, so it gets a copy; the original labels are still needed
    // for the direct call and for the next label.
    binary.CopyFrom(&labels);
    ReplaceLabelBinary(&binary, label, 1000, 0);
    MakeGrid(&expected, n, n, n);
    MakeGrid(&actual, n, n, n);
    ASSERT_TRUE(MarkLabelBoundary(&binary, &expected, 1, 0, 0));
    ASSERT_TRUE(MarkSingleLabelBoundary(&labels, &actual, label));
    for (int i = 0; i < n * n * n; ++i) ASSERT_EQ(actual.GetImageData()[i], expected.GetImageData()[i]) << i;
  }
}

TEST(kivLabelImageUtils, ComputeRegionStatistics) {
  kivImageDataT<short> image, labels, mask, otherGrid;
  MakeVoxels(&image, 4, 2, 1, {1, 3, 10, 20, 5, 7, 100, 9});
  MakeVoxels(&labels, 4, 2, 1, {2, 2, 4, 4, 2, 0, 4, 2});
  MakeVoxels(&mask, 4, 2, 1, {1, 1, 1, 1, 0, 1, -1, 1});
  MakeGrid(&otherGrid, 4, 3, 1);

  struct Case {
    const char* name;
    const kivImageDataT<short>* mask;
    const kivImageDataT<short>* labels;
    short label;
    int count;
    float mean, deviation;  // by hand; unchanged (-7) when fewer than two values
  };
  // A deviation cannot be negative, so finding -7 afterwards proves that the output was not
  // written.
  const float kUnset = -7.0f;
  // The deviation divides by n - 1. For 1, 3, 5, 9 the mean is 18 / 4 = 4.5 and the squared
  // differences sum to 116 - 81 = 35, giving sqrt(35 / 3). The mask drops the 5, because its mask
  // voxel is 0. A count of 0 means nothing matched, while -1 means unusable input.
  const Case kCases[] = {
      {"label only", nullptr, &labels, 2, 4, 4.5f, std::sqrt(35.0f / 3.0f)},  // 1 3 5 9
      {"mask and label", &mask, &labels, 2, 3, 13.0f / 3.0f, std::sqrt(52.0f / 3.0f)},  // 1 3 9
      {"negative mask counts as inside", &mask, &labels, 4, 3, 130.0f / 3.0f, std::sqrt(7300.0f / 3.0f)},  // 10 20 100
      {"mask only", &mask, nullptr, 0, 7, 150.0f / 7.0f, std::sqrt((10640.0f - 22500.0f / 7.0f) / 6.0f)},
      {"no voxel of the label", nullptr, &labels, 3, 0, kUnset, kUnset},
      {"one voxel", nullptr, &labels, 0, 1, kUnset, kUnset},
      {"mask on another grid", &otherGrid, &labels, 2, -1, kUnset, kUnset},
      {"label image on another grid", nullptr, &otherGrid, 2, -1, kUnset, kUnset},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    float mean = kUnset, deviation = kUnset;
    EXPECT_EQ(ComputeRegionStatistics(&mean, &deviation, &image, c.mask, c.labels, c.label), c.count);
    // Tolerance: hand values are rounded to about 6 digits.
    EXPECT_NEAR(mean, c.mean, 1e-4f);
    EXPECT_NEAR(deviation, c.deviation, 1e-4f);
  }
  float mean = kUnset, deviation = kUnset;
  kivImageDataT<short> empty;
  EXPECT_EQ(ComputeRegionStatistics(&mean, &deviation, &empty, nullptr, nullptr, 0), -1);
  EXPECT_EQ(ComputeRegionStatistics(&mean, &deviation, nullptr, nullptr, nullptr, 0), -1);
}

TEST(kivLabelImageUtils, ComputeMeanAndDeviation) {
  float mean = -7.0f, deviation = -7.0f;
  const short two[2] = {1, 3};
  ASSERT_TRUE(ComputeMeanAndDeviation(two, 2, &mean, &deviation));
  EXPECT_FLOAT_EQ(mean, 2.0f);
  EXPECT_FLOAT_EQ(deviation, std::sqrt(2.0f));

  mean = deviation = -7.0f;
  // One value would make the divisor n - 1 zero, so the call fails and both outputs keep -7.
  EXPECT_FALSE(ComputeMeanAndDeviation(two, 1, &mean, &deviation));
  EXPECT_FALSE(ComputeMeanAndDeviation(nullptr, 5, &mean, &deviation));
  EXPECT_EQ(mean, -7.0f);
  EXPECT_EQ(deviation, -7.0f);

  // Long runs go through the block sums: 1, 3 alternating over 25000 values has mean 2 and
  // deviation sqrt(n / (n - 1)); a constant run has deviation 0, never NaN.
  std::vector<short> alternating(25000), constant(30001, -1234);
  for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = (i % 2) ? 3 : 1;
  ASSERT_TRUE(ComputeMeanAndDeviation(alternating.data(), 25000, &mean, &deviation));
  EXPECT_FLOAT_EQ(mean, 2.0f);
  EXPECT_FLOAT_EQ(deviation, static_cast<float>(std::sqrt(25000.0 / 24999.0)));
  ASSERT_TRUE(ComputeMeanAndDeviation(constant.data(), 30001, &mean, &deviation));
  EXPECT_FLOAT_EQ(mean, -1234.0f);
  // An exact comparison also catches NaN, which equals nothing.
  EXPECT_EQ(deviation, 0.0f);
}
