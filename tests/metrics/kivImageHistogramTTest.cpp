#include "metrics/kivImageHistogramT.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cmath>
#include <memory>
#include <vector>

#include "support/kivVolumeFixtures.h"

namespace {

using kivtest::MakeRowVolume;

using Volume = std::unique_ptr<kivImageDataT<short>>;

// Two-axis histogram on a and b with the given PDF type and bins.
void Bind(kivImageHistogramT<short>& h, const kivImageDataT<short>* a, const kivImageDataT<short>* b, int pdfType,
          int bins0 = 64, int bins1 = 64) {
  const kivImageDataT<short>* images[2] = {a, b};
  const int bins[2] = {bins0, bins1};
  h.SetImages(2, images);
  h.SetNumberOfBins(2, bins);
  h.SetPDFType(pdfType);
}

// The table is itself an image: the bin of axis 0 is its x and the bin of axis 1 its y.
float Cell(kivImageHistogramT<short>& h, int b0, int b1) {
  return h.GetPixelGreyscale(b0, b1);
}

}  // namespace

// The range covers max - min + 1 = 1000 grey levels. Parzen keeps 3 of the 64 bins as margin, so
// 61 share the range; plain counting uses all 64. A bin count of 0 is replaced by one bin per
// level, plus the 3 margin bins for Parzen.
TEST(kivImageHistogramT, BinWidthsFollowRangeAndPdfType) {
  // Grey values 0..999 on both axes.
  Volume ramp = kivtest::MakeRampVolume<short>(10, 10, 10);
  struct Case {
    const char* name;
    int pdfType;
    int bins;
    float width;
    int binsAfter;
  };
  const Case kCases[] = {
      {"parzen keeps three margin bins", 1, 64, 1000.f / 61.f, 64},
      {"plain histogram", 2, 64, 1000.f / 64.f, 64},
      {"zero bins: one per grey level", 2, 0, 1.f, 1000},
      {"zero bins with parzen adds the margin", 1, 0, 1.f, 1003},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kivImageHistogramT<short> h;
    Bind(h, ramp.get(), ramp.get(), c.pdfType, c.bins, c.bins);
    ASSERT_TRUE(h.EvaluateHistogram());
    EXPECT_FLOAT_EQ(h.GetBinWidths()[0], c.width);
    EXPECT_FLOAT_EQ(h.GetBinWidths()[1], c.width);
    EXPECT_EQ(h.GetNumberOfBins(0), c.binsAfter);
    EXPECT_EQ(h.GetGreyMin()[0], 0);
    EXPECT_EQ(h.GetGreyMax()[0], 999);
    // Every voxel lands somewhere: the cells add up to the voxel count.
    double sum = 0.0;
    // Parzen passes this too, because the weights of one voxel add up to 1.
    ASSERT_TRUE(SumFloatArray(h.GetImageData(), h.GetNumberOfPixels(), &sum));
    EXPECT_NEAR(sum, 1000.0, 1e-2);  // float cells, 16 weights per voxel
  }
}

TEST(kivImageHistogramT, ParzenSpreadsSampleAtRangeMinimum) {
  // Only voxel 0 (grey 0 on both axes, the range minimum) is counted.
  Volume a = MakeRowVolume({0, 61});
  Volume b = MakeRowVolume({0, 61});
  Volume mask = MakeRowVolume({1, 0});
  kivImageHistogramT<short> h;
  Bind(h, a.get(), b.get(), 1);
  h.SetMask(mask.get());
  ASSERT_TRUE(h.EvaluateHistogram());
  // Fraction 0: knot weights 1/6, 2/3, 1/6, 0 in cells 0..3 of each axis.
  const float w[4] = {1.f / 6.f, 2.f / 3.f, 1.f / 6.f, 0.f};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) {
      SCOPED_TRACE(testing::Message() << "cell " << i << "," << j);
      // The joint weight is the product of the two axis weights: 4/9 in cell (1,1) and 1/36 in
      // cell (0,0). All 16 add up to the one voxel counted.
      EXPECT_NEAR(Cell(h, i, j), w[i] * w[j], 1e-6);
    }
  }
  // One margin bin lies below the range, so the minimum grey value belongs to bin 1, where its
  // weight peaks, and not to bin 0.
  EXPECT_EQ(h.GetBinIndex(0, 0), 1);
  EXPECT_EQ(h.GetBinIndex(1, 0), 1);
}

TEST(kivImageHistogramT, PlainCountsMarginalsAndLookups) {
  // Axis 0 grey 0..3 (4 bins, width 1); axis 1 grey 10 or 13.
  Volume a = MakeRowVolume({0, 0, 1, 3, 3, 3});
  Volume b = MakeRowVolume({10, 10, 13, 13, 10, 13});
  kivImageHistogramT<short> h;
  Bind(h, a.get(), b.get(), 2, 4, 4);
  ASSERT_TRUE(h.EvaluateHistogram());
  // The pairs are (0,10) twice, (1,13), (3,10) and (3,13) twice. Axis 1 starts at 10 with width 1,
  // so grey 13 falls in bin 3.
  EXPECT_FLOAT_EQ(Cell(h, 0, 0), 2.f);
  EXPECT_FLOAT_EQ(Cell(h, 1, 3), 1.f);
  EXPECT_FLOAT_EQ(Cell(h, 3, 0), 1.f);
  EXPECT_FLOAT_EQ(Cell(h, 3, 3), 2.f);
  EXPECT_FLOAT_EQ(Cell(h, 2, 0) + Cell(h, 2, 3), 0.f);

  ASSERT_TRUE(h.ComputeMarginal());
  // Each entry sums a row over axis 1; for bin 3 that is 1 + 2 = 3.
  const float marginal0[4] = {2.f, 1.f, 0.f, 3.f};
  for (int bin = 0; bin < 4; ++bin) EXPECT_FLOAT_EQ(h.GetMarginalValue(0, bin), marginal0[bin]);
  EXPECT_FLOAT_EQ(h.GetMarginalValue(1, 0), 3.f);
  EXPECT_FLOAT_EQ(h.GetMarginalValue(1, 3), 3.f);
  EXPECT_FLOAT_EQ(h.GetMarginalValue(1, 4), 0.f);  // past the last bin
  EXPECT_FLOAT_EQ(h.GetMarginalValue(2, 0), 0.f);  // axis beyond the dimension

  int bin = -1;
  // Grey 3 on axis 0: the row (3, *) peaks at axis-1 bin 3.
  EXPECT_FLOAT_EQ(h.GetMaxConditionalBin(3, 0, &bin), 2.f);
  EXPECT_EQ(bin, 3);
  // Grey 2 on axis 0 has an all-zero row.
  EXPECT_FLOAT_EQ(h.GetMaxConditionalBin(2, 0, &bin), 0.f);
  // The index is written even when nothing was found: it goes back to 0 and does not keep the 3
  // from the call before.
  EXPECT_EQ(bin, 0);
  // Grey 13 on axis 1: the column peaks at axis-0 bin 3.
  EXPECT_FLOAT_EQ(h.GetMaxConditionalBin(13, 1, &bin), 2.f);
  EXPECT_EQ(bin, 3);

  const short greys[4] = {3, 13, 0, 0};
  int bins[4] = {0, 0, 0, 0};
  // Greys 3 and 13 both map to bin 3 of their axis, so this reads cell (3,3) and hands back the
  // two bins as well.
  EXPECT_FLOAT_EQ(h.GetHistogramValueOfGreys(greys, bins), 2.f);
  EXPECT_EQ(bins[0], 3);
  EXPECT_EQ(bins[1], 3);

  // Grey values outside the range clamp to the end bins.
  EXPECT_EQ(h.GetBinIndex(0, -50), 0);
  EXPECT_EQ(h.GetBinIndex(0, 500), 3);
  // The position is (12 - 10) / 1, with no margin added for plain counting.
  EXPECT_FLOAT_EQ(h.GetBinPosition(1, 12), 2.f);

  short low = 0;
  short high = 0;
  // Bin 2 runs from 10 + 2 * 1 to one width further. Unlike grey lookups, which clamp, a bin
  // number outside the table is refused.
  ASSERT_TRUE(h.GetBinGreyRange(1, 2, &low, &high));
  EXPECT_EQ(low, 12);
  EXPECT_EQ(high, 13);
  EXPECT_FALSE(h.GetBinGreyRange(1, 4, &low, &high));
  EXPECT_FALSE(h.GetBinGreyRange(1, -1, &low, &high));
}

// A mask that excludes every voxel is no error for the counting, which leaves all cells at 0.
// Turning the table into probabilities does fail, since there is no total to divide by.
TEST(kivImageHistogramT, AllZeroMaskLeavesHistogramEmpty) {
  Volume a = MakeRowVolume({0, 5, 9});
  Volume mask = MakeRowVolume({0, 0, 0});
  kivImageHistogramT<short> h;
  Bind(h, a.get(), a.get(), 1);
  h.SetMask(mask.get());
  ASSERT_TRUE(h.EvaluateHistogram());
  for (int i = 0; i < h.GetNumberOfPixels(); ++i) ASSERT_EQ(h.GetImageData()[i], 0.f);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(h.EvaluatePDF());
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
}

TEST(kivImageHistogramT, PdfEntropyAndMutualInformation) {
  // Four grey levels, equally often, identical on both axes: H = log 4 per axis and jointly.
  Volume a = MakeRowVolume({0, 1, 2, 3, 0, 1, 2, 3});
  kivImageHistogramT<short> h;
  // Zero bins give one per grey level, here 4, so the 8 voxels fill the diagonal with 2 each.
  Bind(h, a.get(), a.get(), 2, 0, 0);
  ASSERT_TRUE(h.EvaluateHistogram());
  double entropy = 0.0;
  ASSERT_TRUE(h.GetEntropy(&entropy));
  EXPECT_NEAR(entropy, std::log(4.0), 1e-6);

  double value = 0.0;
  double total = 0.0;
  // Type 1 is the plain mutual information, H(a) + H(b) - H(a,b) = log 4. The total is the voxel
  // count, which shows the table still holds counts after GetEntropy.
  ASSERT_TRUE(h.GetMIValue(&value, &total, 1));
  EXPECT_DOUBLE_EQ(total, 8.0);
  EXPECT_NEAR(value, std::log(4.0), 1e-6);
  ASSERT_TRUE(h.GetMIValue(&value, &total, 2));
  // Type 2 is the normalised form, (H(a) + H(b)) / H(a,b), which reaches 2 for identical images.
  EXPECT_NEAR(value, 2.0, 1e-6);

  // An odd starting value shows that a refused type leaves the output untouched.
  value = -7.0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(h.GetMIValue(&value, &total, 3));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: unrecognized MITYPE\n");
  EXPECT_EQ(value, -7.0);

  ASSERT_TRUE(h.EvaluatePDF());
  double sum = 0.0;
  ASSERT_TRUE(SumFloatArray(h.GetImageData(), h.GetNumberOfPixels(), &sum));
  EXPECT_NEAR(sum, 1.0, 1e-6);
  // 2 of the 8 voxels lie in this cell, giving 0.25 once the counts have been divided.
  EXPECT_NEAR(h.GetPixelGreyscale(2, 2), 0.25f, 1e-7);
}

TEST(kivImageHistogramT, MarginalNeedsEvaluatedHistogram) {
  kivImageHistogramT<short> h;
  // The error is expected, so it is captured both to compare its text and to keep it out of the
  // test log.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(h.ComputeMarginal());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: evaluate histogram before computing marginal\n");
}

TEST(kivImageHistogramT, SampledUsesEveryStepthVoxel) {
  // Steps of 2 along x visit voxels 0, 2, 4 only.
  Volume a = MakeRowVolume({0, 1, 0, 1, 0, 1});
  kivImageHistogramT<short> h;
  Bind(h, a.get(), a.get(), 2, 2, 2);
  ASSERT_TRUE(h.EvaluateHistogramSampled(2, 1, 1, 1));
  // The visited voxels all have grey 0, so the cell for grey 1 stays empty.
  EXPECT_FLOAT_EQ(Cell(h, 0, 0), 3.f);
  EXPECT_FLOAT_EQ(Cell(h, 1, 1), 0.f);
  // A step of 0 is taken as 1 instead of never advancing.
  ASSERT_TRUE(h.EvaluateHistogramSampled(0, 0, 0, 0));
  // All six voxels are visited now, three of them with grey 1.
  EXPECT_FLOAT_EQ(Cell(h, 1, 1), 3.f);
}

TEST(kivImageHistogramT, NDimensionalCountsOnThreeAxes) {
  Volume a = MakeRowVolume({0, 1, 1});
  Volume b = MakeRowVolume({0, 0, 1});
  Volume c = MakeRowVolume({0, 1, 1});
  const kivImageDataT<short>* images[3] = {a.get(), b.get(), c.get()};
  const int bins[3] = {2, 2, 2};
  kivImageHistogramT<short> h;
  h.SetImages(3, images);
  h.SetNumberOfBins(3, bins);
  ASSERT_TRUE(h.EvaluateHistogram());  // dimension 3 goes to the N-D evaluation
  // No PDF type was set here; the evaluation for more than two axes reports plain counting.
  EXPECT_EQ(h.GetPDFType(), 2);
  // An index array with one bin per axis replaces the two-argument access. The voxels give
  // (0,0,0), (1,0,1) and (1,1,1), one count each.
  const int at000[3] = {0, 0, 0};
  const int at101[3] = {1, 0, 1};
  const int at111[3] = {1, 1, 1};
  EXPECT_FLOAT_EQ(h.GetPixelGreyscale(at000), 1.f);
  EXPECT_FLOAT_EQ(h.GetPixelGreyscale(at101), 1.f);
  EXPECT_FLOAT_EQ(h.GetPixelGreyscale(at111), 1.f);
  double sum = 0.0;
  ASSERT_TRUE(SumFloatArray(h.GetImageData(), h.GetNumberOfPixels(), &sum));
  EXPECT_DOUBLE_EQ(sum, 3.0);
}

TEST(kivImageHistogramT, RejectsUnusableInput) {
  Volume a = MakeRowVolume({0, 1, 2});
  Volume shorter = MakeRowVolume({0, 1});
  struct Case {
    const char* name;
    const kivImageDataT<short>* second;
    const kivImageDataT<short>* mask;
    int pdfType;
    int bins;
  };
  const Case kCases[] = {
      {"pdf type 3", a.get(), nullptr, 3, 64},
      {"second image has fewer voxels", shorter.get(), nullptr, 2, 64},
      {"mask has fewer voxels", a.get(), shorter.get(), 2, 64},
      {"missing second image", nullptr, nullptr, 2, 64},
      {"parzen with no bin beyond the margin", a.get(), nullptr, 1, 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kivImageHistogramT<short> h;
    // Each row spoils one thing and keeps the rest valid. With 3 bins, Parzen's margin uses them
    // all and leaves none for the range.
    Bind(h, a.get(), c.second, c.pdfType, c.bins, c.bins);
    h.SetMask(c.mask);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(h.EvaluateHistogram());
    // rfind with position 0 tests only the start of the text, so the wording after the prefix may
    // change.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
  }
  kivImageHistogramT<short> threeAxes;
  const kivImageDataT<short>* images[3] = {a.get(), a.get(), a.get()};
  threeAxes.SetImages(3, images);
  testing::internal::CaptureStderr();
  // Sampling and mutual information work on exactly two axes, so both must refuse a third.
  EXPECT_FALSE(threeAxes.EvaluateHistogramSampled(1, 1, 1, 1));
  double value = 0.0;
  EXPECT_FALSE(threeAxes.GetMIValue(&value, nullptr, 1));
  // The text is not compared, but the capture has to end, as googletest allows only one at a time.
  testing::internal::GetCapturedStderr();
}

TEST(kivImageHistogramT, CloneCopiesTableAndSettings) {
  Volume a = MakeRowVolume({0, 1, 2, 3});
  Volume mask = MakeRowVolume({1, 1, 0, 1});
  kivImageHistogramT<short> h;
  Bind(h, a.get(), a.get(), 2, 4, 4);
  h.SetMask(mask.get());
  ASSERT_TRUE(h.EvaluateHistogram());
  ASSERT_TRUE(h.ComputeMarginal());
  kivImageDataT<float>* copy = nullptr;
  ASSERT_NE(h.CloneTo(&copy), nullptr);
  // The caller owns the clone, and taking it over here frees it even if a later assertion ends the
  // test.
  std::unique_ptr<kivImageDataT<float>> owned(copy);
  // The copy comes back through a pointer to the float image base, so the cast proves it is still
  // a full histogram.
  auto* clone = dynamic_cast<kivImageHistogramT<short>*>(copy);
  ASSERT_NE(clone, nullptr);
  // Images and mask are shared by address, not duplicated, so they must outlive the clone as well.
  EXPECT_EQ(clone->GetImage(1), a.get());
  EXPECT_EQ(clone->GetMask(), mask.get());
  EXPECT_EQ(clone->GetPDFType(), 2);
  EXPECT_EQ(clone->GetNumberOfBins(1), 4);
  EXPECT_EQ(clone->GetGreyMax()[1], 3);
  EXPECT_FLOAT_EQ(clone->GetPixelGreyscale(3, 3), 1.f);
  // The mask leaves out the voxel of grey 2, so an empty cell here means the masked counts were
  // copied.
  EXPECT_FLOAT_EQ(clone->GetPixelGreyscale(2, 2), 0.f);
  EXPECT_FLOAT_EQ(clone->GetMarginalValue(0, 1), 1.f);
}

TEST(SumFloatArray, SumsInBlocksAndRejectsTinyArrays) {
  const std::vector<float> ones(15000, 1.f);
  double sum = -1.0;
  ASSERT_TRUE(SumFloatArray(ones.data(), 15000, &sum));
  EXPECT_DOUBLE_EQ(sum, 15000.0);
  // A float running sum of 0.1 drifts visibly over a million terms; the double blocks do not.
  const std::vector<float> tenths(1000000, 0.1f);
  ASSERT_TRUE(SumFloatArray(tenths.data(), 1000000, &sum));
  // The reference is the float nearest 0.1, widened to double. It lies about 1.5e-9 above 0.1,
  // which over a million terms makes 1.5e-3, far more than the tolerance.
  EXPECT_NEAR(sum, 1000000 * static_cast<double>(0.1f), 1e-6);

  sum = -1.0;
  // One element is too few and a null array is refused too; the failed call on one element leaves
  // sum at its old value.
  EXPECT_FALSE(SumFloatArray(ones.data(), 1, &sum));
  EXPECT_EQ(sum, -1.0);
  EXPECT_FALSE(SumFloatArray(nullptr, 5, &sum));
}

TEST(kivImageHistogramT, BoxedHistogramEqualsTheMaskZeroOutsideTheBox) {
  // A box off every face of a 7 x 6 x 5 grid, a mask with holes inside it; intensities that are no
  // linear function of the index, so a sample taken at a wrong voxel moves a cell. Parzen sums in
  // float: only the same samples in the same order give the same bits.
  constexpr int kNx = 7, kNy = 6, kNz = 5;
  const int first[3] = {1, 2, 1}, size[3] = {4, 3, 3};
  auto a = kivtest::MakeVolume<short>(kNx, kNy, kNz), b = kivtest::MakeVolume<short>(kNx, kNy, kNz);
  auto whole = kivtest::MakeVolume<short>(kNx, kNy, kNz);
  std::vector<short> box(size[0] * size[1] * size[2]);
  for (int i = 0; i < kNx * kNy * kNz; ++i) {
    a->GetImageData()[i] = static_cast<short>((i * 37) % 101);
    b->GetImageData()[i] = static_cast<short>((i * i) % 89 - 20);
  }
  for (int z = 0; z < size[2]; ++z)
    for (int y = 0; y < size[1]; ++y)
      for (int x = 0; x < size[0]; ++x) {
        const int k = (z * size[1] + y) * size[0] + x;
        box[k] = static_cast<short>(k % 3 != 1);
        whole->GetImageData()[((first[2] + z) * kNy + first[1] + y) * kNx + first[0] + x] = box[k];
      }
  for (int pdfType : {1, 2}) {
    SCOPED_TRACE(pdfType);
    kivImageHistogramT<short> masked, boxed;
    Bind(masked, a.get(), b.get(), pdfType, 24, 20);
    Bind(boxed, a.get(), b.get(), pdfType, 24, 20);
    masked.SetMask(whole.get());
    ASSERT_TRUE(masked.EvaluateHistogram());
    ASSERT_TRUE(boxed.EvaluateHistogramInBox(box.data(), first, size));
    // The same mask as bits, one word per row of the box.
    std::vector<std::uint64_t> bits(size[1] * size[2], 0);
    for (size_t k = 0; k < box.size(); ++k)
      if (box[k] != 0) bits[k / size[0]] |= std::uint64_t{1} << (k % size[0]);
    kivImageHistogramT<short> fromBits;
    Bind(fromBits, a.get(), b.get(), pdfType, 24, 20);
    ASSERT_TRUE(fromBits.EvaluateHistogramInBoxBits(bits.data(), 1, first, size));
    ASSERT_EQ(boxed.GetNumberOfPixels(), masked.GetNumberOfPixels());
    ASSERT_EQ(fromBits.GetNumberOfPixels(), masked.GetNumberOfPixels());
    double total = 0.0;
    for (int i = 0; i < masked.GetNumberOfPixels(); ++i) {
      ASSERT_EQ(boxed.GetImageData()[i], masked.GetImageData()[i]) << "cell " << i;
      ASSERT_EQ(fromBits.GetImageData()[i], masked.GetImageData()[i]) << "cell " << i;
      total += masked.GetImageData()[i];
    }
    EXPECT_GT(total, 0.0);
  }
  {
    // Rows of two words: a box of 68 voxels along x.
    const int wideFirst[3] = {1, 1, 1}, wideSize[3] = {68, 2, 1};
    auto wa = kivtest::MakeVolume<short>(72, 4, 3), wb = kivtest::MakeVolume<short>(72, 4, 3);
    auto wideWhole = kivtest::MakeVolume<short>(72, 4, 3);
    std::vector<std::uint64_t> bits(2 * wideSize[1], 0);
    for (int i = 0; i < 72 * 4 * 3; ++i) {
      wa->GetImageData()[i] = static_cast<short>((i * 37) % 101);
      wb->GetImageData()[i] = static_cast<short>((i * i) % 89 - 20);
    }
    for (int y = 0; y < wideSize[1]; ++y)
      for (int x = 0; x < wideSize[0]; ++x)
        if ((x * 7 + y) % 5 != 2) {
          bits[y * 2 + x / 64] |= std::uint64_t{1} << (x % 64);
          wideWhole->GetImageData()[(1 * 4 + 1 + y) * 72 + 1 + x] = 1;
        }
    kivImageHistogramT<short> masked, fromBits;
    Bind(masked, wa.get(), wb.get(), 1, 24, 20);
    Bind(fromBits, wa.get(), wb.get(), 1, 24, 20);
    masked.SetMask(wideWhole.get());
    ASSERT_TRUE(masked.EvaluateHistogram());
    ASSERT_TRUE(fromBits.EvaluateHistogramInBoxBits(bits.data(), 2, wideFirst, wideSize));
    for (int i = 0; i < masked.GetNumberOfPixels(); ++i)
      ASSERT_EQ(fromBits.GetImageData()[i], masked.GetImageData()[i]) << "cell " << i;
  }
  // A box reaching past the grid, or a mask set beside the box, is refused.
  const int past[3] = {4, 2, 1};
  kivImageHistogramT<short> h;
  Bind(h, a.get(), b.get(), 2);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(h.EvaluateHistogramInBox(box.data(), past, size));
  h.SetMask(whole.get());
  EXPECT_FALSE(h.EvaluateHistogramInBox(box.data(), first, size));
  EXPECT_FALSE(testing::internal::GetCapturedStderr().empty());
}
