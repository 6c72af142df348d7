/*
 * Checks the mutual-information metric from its settings text through grey-level ranges and joint
 * histograms to the final value and its derivative at one pixel. A typical case binds images
 * through the probe class, adjusts bins, ROI, mask or transform, evaluates, and then reads the
 * probe's view of the stored state. Expected numbers come from three sources: hand-counted small
 * grids, the whole-image similarity, and a separately written spline histogram. Evaluate returns
 * the number of samples used, which the tests check apart from the similarity value. The
 * derivative uses the state of the preceding evaluation, so Evaluate has to run first.
 */
#include "metrics/kivMetricMIBase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/kivMetricMI.h"
#include "metrics/kivMetricTestHelpers.h"
#include "modelling/kivImageModelingLinearT.h"
#include "util/kivMessage.h"

namespace {

using kivmetrictest::MakeFilled;
using kivmetrictest::Translation;
using kivmetrictest::Volume;

// Exposes the evaluation state the sampled path fills.
class ProbeMI : public kivMetricMIBase {
 public:
  // The local model may go out of scope because the metric keeps clones of it; the images are held
  // by pointer and must outlive the probe.
  void Bind(kivImageDataT<short>* test, kivImageDataT<short>* ref) {
    kivImageModelingLinearT<short, float> linear;
    SetModelings(&linear, &linear);
    SetImages(test, ref);
  }
  // Ordered as test minimum, test maximum, reference minimum, reference maximum, the layout of the
  // expected lists in the range test.
  std::vector<int> Ranges() const { return {m_sTestGreyMin, m_sTestGreyMax, m_sRefGreyMin, m_sRefGreyMax}; }
  float TestBinWidth() const { return m_fTestBinWidth; }
  double TotalFrequency() const { return m_dTotalFrequency; }
};

// Cubic B-spline and its derivative, written out independently of the production helpers.
double B3(double x) {
  const double a = std::fabs(x);
  // The two pieces meet at 1 with value 1/6 and the curve reaches 0 at 2. Four neighbouring bins,
  // offsets -1 to 2, therefore catch the full weight of a sample.
  if (a <= 1) return 0.5 * a * a * a - a * a + 2.0 / 3.0;
  if (a <= 2) return (2 - a) * (2 - a) * (2 - a) / 6.0;
  return 0;
}

double B3Derivative(double x) {
  const double a = std::fabs(x);
  // The spline is even, so its derivative is odd: the slope is computed from the absolute value
  // and the sign restored here. Both pieces give -0.5 at x = 1.
  const double s = x < 0 ? -1 : 1;
  if (a <= 1) return (1.5 * a * a - 2 * a) * s;
  if (a <= 2) return -0.5 * (2 - a) * (2 - a) * s;
  return 0;
}

std::string Settings(int dimension, const std::vector<const char*>& values) {
  // Builds a header, the dimension and then one value per line. The reader expects the intervals
  // first, one per dimension, followed by bins, pdf type and mi type.
  std::string text = "#dimension#\n" + std::to_string(dimension) + "\n";
  for (const char* v : values) text += std::string(v) + "\n";
  return text;
}

}  // namespace

TEST(kivMetricMIBase, SettingsTextRoundTrip) {
  kivMetricMIBase written;
  written.SetDimension(3);
  written.SetSamplingInterval(2.f, 2.5f, 3.f, 1.f);
  written.m_iNumberOfBins = 32;
  written.m_iPDFType = 2;
  written.m_iMIType = 1;
  const std::string text = written.GetSettingsText();
  // The literal fixes the text format, header spelling included. Only as many intervals as
  // dimensions are written, so the fourth one does not appear.
  EXPECT_EQ(text,
            "#dimension#\n3\n#physical sampling interval#\n2.000000\n2.500000\n3.000000\n"
            "#number of histogtrambin#\n32\n#pdf type# ParzenWindow=1,Histogram=2 \n2\n"
            "#mi type# mutual information=1,normalized mutual information=2\n1\n");

  kivMetricMIBase read;
  std::istringstream in(text);
  ASSERT_TRUE(read.ReadSettings(in));
  EXPECT_EQ(read.GetDimension(), 3);
  EXPECT_FLOAT_EQ(read.GetSamplingInterval()[0], 2.f);
  EXPECT_FLOAT_EQ(read.GetSamplingInterval()[1], 2.5f);
  EXPECT_FLOAT_EQ(read.GetSamplingInterval()[2], 3.f);
  EXPECT_EQ(read.m_iNumberOfBins, 32);
  EXPECT_EQ(read.m_iPDFType, 2);
  EXPECT_EQ(read.m_iMIType, 1);

  // Trailing comments, "%" comments and surrounding blanks are tolerated.
  std::istringstream loose("% settings\n\t2 # dimension\n\n 1.5\n2 ?y\n  16\n1\n2 \r\n");
  // Reading into the same object shows that old values are replaced: dimension 2 takes just the
  // intervals 1.5 and 2, followed by 16 bins, pdf type 1 and mi type 2.
  ASSERT_TRUE(read.ReadSettings(loose));
  EXPECT_EQ(read.GetDimension(), 2);
  EXPECT_FLOAT_EQ(read.GetSamplingInterval()[1], 2.f);
  EXPECT_EQ(read.m_iNumberOfBins, 16);
  EXPECT_EQ(read.m_iMIType, 2);
}

TEST(kivMetricMIBase, MalformedSettingsFail) {
  // A failure in the inherited part is reported by both readers, base first; a failure in the
  // later fields gives only the second line. The captured text thus shows how far reading got.
  const std::string baseFails = "read kivMetricBase stream error!\nread kivMetricMIBase stream error!\n";
  const std::string miFails = "read kivMetricMIBase stream error!\n";
  const std::string longComment = "#" + std::string(3000, 'x') + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::string stderrText;
  };
  // The first group stops at the dimension or the intervals, and the last four have a valid
  // one-dimensional start and fail later. In the long-comment case the 2 is read as the dimension
  // and the intervals are then missing. "1x" is refused, although a comment set off by a blank
  // after a number is accepted in the round-trip test.
  const Case kCases[] = {
      {"empty stream", "", baseFails},
      {"comments only", "# dimension\n% nothing\n? here\n\n", baseFails},
      {"dimension 0", Settings(0, {"1", "64", "1", "2"}), baseFails},
      {"dimension 5", Settings(5, {"1", "1", "1", "1", "1", "64", "1", "2"}), baseFails},
      {"dimension not a number", "three\n1\n1\n1\n64\n1\n2\n", baseFails},
      {"interval not a number", Settings(2, {"1.0", "wide", "64", "1", "2"}), baseFails},
      {"interval missing", Settings(3, {"1.0", "1.0"}), baseFails},
      {"a very long comment line, then nothing", longComment + "2\n", baseFails},
      {"bins missing", Settings(1, {"1.0"}), miFails},
      {"bins zero", Settings(1, {"1.0", "0", "1", "2"}), miFails},
      {"pdf type not a number", Settings(1, {"1.0", "64", "1x", "2"}), miFails},
      {"mi type missing", Settings(1, {"1.0", "64", "1"}), miFails},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kivMetricMIBase metric;
    std::istringstream in(c.text);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(metric.ReadSettings(in));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderrText);
  }
}

TEST(kivMetricMIBase, SampledEvaluationMatchesWholeImageSimilarity) {
  // Sampling interval = spacing and no ROI: the sampled table is the whole-image table.
  Volume a = MakeFilled(6, 5, 4, 1.5f, [](int x, int y, int z) { return (x * 37 + y * 11 + z * 5) % 23 + 100; });
  Volume b = MakeFilled(6, 5, 4, 1.5f, [](int x, int y, int z) { return (x * x + 3 * y + 7 * z) % 19; });
  struct Case {
    const char* name;
    kivImageDataT<short>* ref;
    int miType;
    int pdfType;
  };
  // Both similarity types and both histogram types appear, so a mismatch can be traced to one
  // combination.
  const Case kCases[] = {
      {"identical, NMI, parzen", a.get(), 2, 1}, {"identical, MI, parzen", a.get(), 1, 1},
      {"different, NMI, parzen", b.get(), 2, 1}, {"different, MI, histogram", b.get(), 1, 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kivMetricMI whole;
    whole.m_iMIType = c.miType;
    whole.m_iPDFType = c.pdfType;
    const float expected = whole.GetMIValueFromImages(a.get(), c.ref, nullptr);
    ProbeMI sampled;
    sampled.m_iMIType = c.miType;
    sampled.m_iPDFType = c.pdfType;
    sampled.Bind(a.get(), c.ref);
    // 1.5 mm at 1.5 mm spacing is a step of one voxel, so each of the 6 * 5 * 4 = 120 voxels is
    // sampled once.
    sampled.SetSamplingInterval(1.5f, 1.5f, 1.5f, 1.f);
    double value = 0.0;
    EXPECT_EQ(sampled.Evaluate(&value), 120);
    EXPECT_NEAR(value, expected, 1e-5);  // the whole-image value is single precision
  }
}

TEST(kivMetricMIBase, RoiAndTranslationShapeTheSamples) {
  Volume a = MakeFilled(8, 4, 2, 1.f, [](int x, int y, int) { return x + 8 * y; });
  ProbeMI metric;
  metric.Bind(a.get(), a.get());
  double value = 0.0;
  // 8 * 4 * 2 voxels, one sample each.
  EXPECT_EQ(metric.Evaluate(&value), 64);
  ASSERT_TRUE(metric.SetROI(0.f, 3.f, 0.f, 3.f, 0.f, 1.f, 0.f, 0.f));  // x 0..3 of 0..7
  // ROI bounds are inclusive: 4 columns, 4 rows and 2 slices make 32 samples.
  EXPECT_EQ(metric.Evaluate(&value), 32);
  EXPECT_DOUBLE_EQ(metric.TotalFrequency(), 32.0);

  // Plain histogram, 4 bins of width 1 over grey 0..3: the identity fills the diagonal; a shift of
  // 1 mm pairs grey g with g + 1 and drops the column that maps past the reference's last voxel.
  Volume ramp = MakeFilled(4, 2, 1, 1.f, [](int x, int, int) { return x; });
  ProbeMI shifted;
  shifted.m_iPDFType = 2;
  // The range is 0 to 4 with an exclusive top, so four bins have width 1 and each grey value gets
  // its own bin.
  shifted.m_iNumberOfBins = 4;
  shifted.Bind(ramp.get(), ramp.get());
  Translation shift(1.f);
  shifted.SetTransform(&shift);
  double* histogram = nullptr;
  double total = 0.0;
  // The column x = 3 maps to 4, past the last voxel, leaving 3 columns of 2 rows. Test grey
  // selects the row and reference grey the column, so the cells (0,1), (1,2) and (2,3) receive 2
  // each.
  EXPECT_EQ(shifted.ComputeJointHistogram(&histogram, &total), 6);
  // The histogram is allocated by the call and released by the caller as an array, hence the array
  // form of unique_ptr.
  std::unique_ptr<double[]> owned(histogram);
  EXPECT_DOUBLE_EQ(total, 6.0);
  for (int row = 0; row < 4; ++row) {
    for (int col = 0; col < 4; ++col) {
      SCOPED_TRACE(testing::Message() << "cell " << row << "," << col);
      EXPECT_DOUBLE_EQ(histogram[row * 4 + col], col == row + 1 ? 2.0 : 0.0);
    }
  }

  // Overrides the dimension taken from the images; a one-dimensional histogram is not supported,
  // so the call reports an error and counts no samples.
  shifted.SetDimension(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(shifted.ComputeJointHistogram(&histogram, &total), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: Compute MI , unidentified dimension:1\n");
}

TEST(kivMetricMIBase, HistogramInMaskAndCombinations) {
  Volume a = MakeFilled(4, 2, 1, 1.f, [](int x, int, int) { return x; });
  Volume mask = MakeFilled(4, 2, 1, 1.f, [](int x, int y, int) { return x == 1 && y == 0; });
  ProbeMI metric;
  metric.m_iPDFType = 2;
  metric.m_iNumberOfBins = 2;  // grey 0..3 in bins of width 2
  metric.Bind(a.get(), a.get());
  double* inMask = nullptr;
  double total = 0.0;
  // The mask admits just voxel (1, 0) with grey 1, which falls into bin 0 on both sides.
  EXPECT_EQ(metric.ComputeJointHistogramInMask(mask.get(), &inMask, &total), 1);
  std::unique_ptr<double[]> ownedMask(inMask);
  EXPECT_DOUBLE_EQ(inMask[0], 1.0);
  EXPECT_EQ(metric.GetTestMask(), nullptr);  // the given mask was only borrowed
  double* all = nullptr;
  // Greys 0 and 1 share bin 0, greys 2 and 3 share bin 1; with 2 rows each diagonal cell collects
  // 4.
  EXPECT_EQ(metric.ComputeJointHistogram(&all, &total), 8);
  std::unique_ptr<double[]> ownedAll(all);
  EXPECT_DOUBLE_EQ(all[0], 4.0);
  EXPECT_DOUBLE_EQ(all[3], 4.0);

  double sum[4] = {1, 1, 1, 1};
  // Adds onto the existing contents: 1 + 0.5 * 4 = 3 on the diagonal, while empty source cells
  // leave the 1 alone.
  metric.AddScaledHistogram(sum, all, 0.5f);
  EXPECT_DOUBLE_EQ(sum[0], 3.0);
  EXPECT_DOUBLE_EQ(sum[1], 1.0);
  double mix[4];
  // Overwrites the target, which is why it may start uninitialised: cell 0 is 0.25 * 4 + 2 * 1 = 3
  // and cell 3 is 0.25 * 4 + 2 * 0 = 1.
  metric.CombineHistograms(mix, all, inMask, 0.25f, 2.f);
  EXPECT_DOUBLE_EQ(mix[0], 3.0);
  EXPECT_DOUBLE_EQ(mix[3], 1.0);
}

TEST(kivMetricMIBase, GreyLevelRangeModes) {
  // 100 voxels: grey 200..247 twice, 248 and 249 once, and the outliers 0 and 1000.
  Volume robust = kivtest::MakeVolume<short>(10, 10, 1);
  for (int i = 0; i < 98; ++i) robust->GetImageData()[i] = static_cast<short>(200 + i % 50);
  robust->GetImageData()[98] = 0;
  robust->GetImageData()[99] = 1000;
  Volume small = MakeFilled(5, 5, 1, 1.f, [](int x, int y, int) { return x + 10 * y; });
  Volume noSamples = kivtest::MakeVolume<short>(10, 10, 1);
  const short given[2] = {-20, 80};

  struct Case {
    const char* name;
    kivImageDataT<short>* image;
    int mode;
    bool roi;
    kivImageDataT<short>* mask;
    std::vector<int> ranges;
  };
  // Mode 1 runs over greys 0 to 44 and adds one for the exclusive top, giving 45. Mode 2 sees the
  // four ROI voxels 0, 1, 10 and 11 and keeps 11 itself as the maximum. In mode 3 the margin of
  // 1.6 leads to 198.4 and 249.6, truncated to 198 and 249.
  const Case kCases[] = {
      {"1: all voxels, exclusive top", small.get(), 1, false, nullptr, {0, 45, 0, 45}},
      {"2: samples of the ROI", small.get(), 2, true, nullptr, {0, 11, 0, 11}},
      // 2% of 100 is 2: the first running count above 2 is at 200 from below and at 248 from
      // above (1000 counts as 999); margin (248 - 200) * 2 / 60 = 1.6.
      {"3: robust over all voxels", robust.get(), 3, false, nullptr, {198, 249, 198, 249}},
      {"4: no samples keeps the plain range", robust.get(), 4, false, noSamples.get(), {0, 1000, 0, 1000}},
      {"5: the given ranges", small.get(), 5, false, nullptr, {-20, 80, -20, 80}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ProbeMI metric;
    metric.Bind(c.image, c.image);
    metric.SetMasks(c.mask, nullptr);
    if (c.roi) metric.SetROI(0.f, 1.f, 0.f, 1.f, 0.f, 0.f, 0.f, 0.f);
    // The given ranges are passed for each mode, but just mode 5 is expected to return them.
    ASSERT_TRUE(metric.SetGreyLevelMode(c.mode, given, given));
    ASSERT_TRUE(metric.ComputeGreyLevelRange());
    EXPECT_EQ(metric.Ranges(), c.ranges);
    // The default is 64 bins, so mode 1 yields a width of 45 / 64.
    EXPECT_FLOAT_EQ(metric.TestBinWidth(), (c.ranges[1] - c.ranges[0]) / 64.f);
  }

  ProbeMI unknown;
  unknown.Bind(small.get(), small.get());
  // The unknown mode shows up when the range is computed, so that is where the failure is checked.
  unknown.SetGreyLevelMode(6, nullptr, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(unknown.ComputeGreyLevelRange());
  // rfind with start position 0 tests for a prefix, leaving the rest of the message open.
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
  ProbeMI unbound;
  testing::internal::CaptureStderr();
  // Without images there is nothing to take a range from. The message is captured only to keep it
  // out of the test output.
  EXPECT_FALSE(unbound.ComputeGreyLevelRange());
  testing::internal::GetCapturedStderr();
}

TEST(kivMetricMIBase, DerivativeOfOnePixel) {
  // Test grey t = x + 4y (0..15), reference r = x^2 + 3y (0..18) on 4 x 4 voxels of 1 mm.
  auto testGrey = [](int x, int y) { return x + 4 * y; };
  auto refGrey = [](int x, int y) { return x * x + 3 * y; };
  Volume test = MakeFilled(4, 4, 1, 1.f, [&](int x, int y, int) { return testGrey(x, y); });
  Volume ref = MakeFilled(4, 4, 1, 1.f, [&](int x, int y, int) { return refGrey(x, y); });

  // Naive reference: 4 bins plus the Parzen margin, ranges [0, 16) and [0, 19).
  const int side = 8;
  // The exclusive tops are one above the largest greys 15 and 18, so the widths are 16 / 4 = 4 and
  // 19 / 4 = 4.75.
  const double testWidth = 16.0 / 4.0;
  const double refWidth = 19.0 / 4.0;
  std::vector<double> h(side * side, 0.0);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const double tp = testGrey(x, y) / testWidth;
      const double rp = refGrey(x, y) / refWidth;
      // Truncation equals rounding down here because the greys are never negative.
      const int ti = static_cast<int>(tp);
      const int ri = static_cast<int>(rp);
      // The extra 1 in the cell index makes room for offset -1 at bin 0. Bin 3 with offset 2 lands
      // in cell 6, so writes stay within the 8 cells of a side.
      for (int j = -1; j <= 2; ++j)
        for (int k = -1; k <= 2; ++k) h[(ti + 1 + j) * side + ri + 1 + k] += B3(tp - ti - j) * B3(rp - ri - k);
    }
  }
  const double n = 16.0;
  std::vector<double> rows(side, 0.0);
  std::vector<double> cols(side, 0.0);
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j) {
      rows[i] += h[i * side + j];
      cols[j] += h[i * side + j];
    }
  // This is the slope of v * log(v), less log(n). Empty cells count as 0, since their logarithm is
  // undefined.
  auto constant = [&](double v) { return v > 0 ? std::log(v) + 1 - std::log(n) : 0.0; };
  auto entropy = [&](const std::vector<double>& v) {
    // Equal to -sum(p * log(p)) with p = c / n, because the weights of a table add up to n.
    double e = std::log(n);
    for (double c : v)
      if (c > 0) e -= c * std::log(c) / n;
    return e;
  };
  const double hTest = entropy(rows);
  const double hRef = entropy(cols);
  const double hJoint = entropy(h);
  const double nmi = (hTest + hRef) / hJoint;

  // Pixel (1, 1): t = 5, r = 4; linear central differences of r give the gradient (2, 3, 0).
  const double gradient[3] = {((4 + 7) / 2.0 - (3 + 4) / 2.0), ((4 + 7) / 2.0 - (1 + 4) / 2.0), 0.0};
  const double tp = 5 / testWidth;
  const double rp = 4 / refWidth;
  const int ti = static_cast<int>(tp);
  const int ri = static_cast<int>(rp);
  double sumJoint = 0;
  double sumTest = 0;
  double sumRef = 0;
  for (int j = -1; j <= 2; ++j) {
    for (int k = -1; k <= 2; ++k) {
      // Only the reference factor is differentiated: moving the mapped point changes the reference
      // grey, while the test grey of the pixel stays fixed.
      const double p = B3(tp - ti - j) * B3Derivative(rp - ri - k);
      sumJoint += constant(h[(ti + 1 + j) * side + ri + 1 + k]) * p;
      sumTest += constant(rows[ti + 1 + j]) * p;
      sumRef += constant(cols[ri + 1 + k]) * p;
    }
  }

  const float point[4] = {1.f, 1.f, 0.f, 0.f};
  for (int miType : {1, 2}) {
    SCOPED_TRACE(testing::Message() << "mi type " << miType);
    ProbeMI metric;
    metric.m_iMIType = miType;
    metric.m_iNumberOfBins = 4;
    metric.Bind(test.get(), ref.get());
    double value = 0.0;
    // Evaluation comes first, because the derivative is taken against the histogram and entropies
    // it leaves behind.
    ASSERT_EQ(metric.Evaluate(&value), 16);
    // Filled with 9 so that an axis left unwritten is noticed, above all z, where the expected
    // value is 0.
    double derivative[4] = {9, 9, 9, 9};
    ASSERT_TRUE(metric.EvaluateOnPixelTargetToSourceDerivative(derivative, side, point, point, nullptr, nullptr));
    for (int d = 0; d < 3; ++d) {
      // Chain rule: dividing the grey gradient by the bin width turns it into bins, and dividing
      // by n turns weights into probabilities. For the normalized type the quotient rule adds the
      // factor nmi and the division by the joint entropy.
      const double s = -gradient[d] / (refWidth * n);
      const double expected = miType == 1 ? s * (sumTest + sumRef - sumJoint)
                                          : (s * sumTest + s * sumRef - s * sumJoint * nmi) / hJoint;
      // Single-precision spline terms and sums in the metric.
      EXPECT_NEAR(derivative[d], expected, 1e-6 + 1e-4 * std::fabs(expected)) << "axis " << d;
    }
    // Rules out agreement by both sides being zero.
    EXPECT_NE(derivative[0], 0.0);
  }

  ProbeMI plain;
  plain.m_iPDFType = 2;
  plain.m_iNumberOfBins = 4;
  plain.Bind(test.get(), ref.get());
  double value = 0.0;
  ASSERT_EQ(plain.Evaluate(&value), 16);
  double derivative[4] = {9, 9, 9, 9};
  // A plain histogram has no spline to differentiate, so the call succeeds and sets all four
  // entries to 0. The width passed is 4, as this type has no margin cells.
  EXPECT_TRUE(plain.EvaluateOnPixelTargetToSourceDerivative(derivative, 4, point, point, nullptr, nullptr));
  for (double d : derivative) EXPECT_EQ(d, 0.0);
}

TEST(kivMetricMIBase, EvaluateWithoutSamplesGivesZero) {
  Volume a = MakeFilled(4, 4, 1, 1.f, [](int x, int y, int) { return x + 4 * y; });
  Volume empty = kivtest::MakeVolume<short>(4, 4, 1);
  ProbeMI metric;
  metric.Bind(a.get(), a.get());
  double value = 0.0;
  ASSERT_EQ(metric.Evaluate(&value), 16);
  // A clearly non-zero first result makes a stale value detectable in the masked run below.
  EXPECT_GT(value, 1.0);
  // An all-zero test mask rejects every sample: 0, not the previous evaluation's value.
  metric.SetMasks(empty.get(), nullptr);
  kivVerbosityGuard verbosity(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(metric.Evaluate(&value), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: Total Frequence 0\n");
  EXPECT_EQ(value, 0.0);
  // An unknown similarity type still counts its 16 samples but yields 0, so the returned count
  // alone does not show that the value is meaningful.
  metric.m_iMIType = 4;
  metric.SetMasks(nullptr, nullptr);
  testing::internal::CaptureStderr();
  EXPECT_EQ(metric.Evaluate(&value), 16);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: unrecognized MITYPE\n");
  EXPECT_EQ(value, 0.0);

  ProbeMI unbound;
  // The -1 separates a metric that cannot run from one that ran and accepted no samples, which
  // returns 0.
  EXPECT_EQ(unbound.Evaluate(&value), -1);  // no test image, no ROI
}
