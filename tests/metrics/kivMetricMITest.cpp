/*
 * Feeds one-row volumes with hand-countable grey values through the joint-histogram metric and
 * compares the scores with entropies worked out from the value counts. Most image tests go through
 * Similarity, which sets up a fresh metric per call; tests that need the table itself use
 * RecordingMI, which hooks the step between filling the histogram and scoring it. Other tests skip
 * the images and score a literal table, or check cloning, argument errors and the distance
 * weights. The last test runs the local histogram around a mask, where the global preparation call
 * has to come before the histogram call.
 */
#include "metrics/kivMetricMI.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "modelling/kivImageModelingLinearT.h"
#include "support/kivVolumeFixtures.h"
#include "util/kivMessage.h"

namespace {

using kivtest::MakeRowVolume;

using Volume = std::unique_ptr<kivImageDataT<short>>;

// Keeps the joint histogram that GetMIValueFromImages hands to GetMIValue.
class RecordingMI : public kivMetricMI {
 public:
  // Copies the table instead of keeping the pointer, so the cells can be read after
  // GetMIValueFromImages returns. Forwarding to the base class leaves the score as it would be
  // without the hook.
  double GetMIValue(const double* histogram, double total) override {
    const int side = HistogramSide();
    recorded.assign(histogram, histogram + static_cast<size_t>(side) * side);
    recordedTotal = total;
    return kivMetricMI::GetMIValue(histogram, total);
  }
  // Row-major lookup that uses the current HistogramSide(), so bin count and PDF type must not
  // change between the recorded call and the read; otherwise the index addresses the wrong cell.
  double Cell(int row, int col) const { return recorded[static_cast<size_t>(row) * HistogramSide() + col]; }
  std::vector<double> recorded;
  // No voxel count can be negative, so -1 left in place shows that the override was not reached.
  double recordedTotal = -1.0;
};

// Entropy (natural log) of a sample given by its value counts.
double EntropyOfCounts(const std::vector<double>& counts) {
  // Counts {3, 1} give n = 4 and h = -(0.75 ln 0.75 + 0.25 ln 0.25), about 0.562. An empty or
  // all-zero list gives 0, because no term passes the test below and nothing is divided by n.
  double n = 0.0;
  for (double c : counts) n += c;
  double h = 0.0;
  for (double c : counts) {
    // An empty cell adds nothing to an entropy; without the test, 0 * log(0) would turn the sum
    // into NaN.
    if (c > 0) h -= c / n * std::log(c / n);
  }
  return h;
}

// Each call builds its own metric, so no setting carries over from one expectation to the next.
// The bin count stays at the class default, and a null mask means that every voxel counts.
float Similarity(int miType, int pdfType, const kivImageDataT<short>* a, const kivImageDataT<short>* b,
                 const kivImageDataT<short>* mask = nullptr) {
  kivMetricMI metric;
  metric.m_iMIType = miType;
  metric.m_iPDFType = pdfType;
  return metric.GetMIValueFromImages(a, b, mask);
}

}  // namespace

TEST(kivMetricMI, IdenticalImagesScoreTheirEntropy) {
  // Grey levels 0, 10, 20, 30 occurring 1, 2, 3, 4 times: with 64 bins each level has its own bin.
  Volume a = MakeRowVolume({0, 10, 10, 20, 20, 20, 30, 30, 30, 30});
  // Shares 0.1, 0.2, 0.3 and 0.4 give h of about 1.280. An image paired with itself fills only
  // diagonal cells, so both marginal entropies and the joint entropy equal h.
  const double h = EntropyOfCounts({1, 2, 3, 4});
  // With all three entropies equal to h, type 1 is h + h - h, type 2 is (h + h) / h = 2 and type 4
  // is h - h = 0.
  EXPECT_NEAR(Similarity(1, 2, a.get(), a.get()), h, 1e-6);
  EXPECT_NEAR(Similarity(2, 2, a.get(), a.get()), 2.0, 1e-6);
  EXPECT_NEAR(Similarity(4, 2, a.get(), a.get()), 0.0, 1e-6);
  // The Parzen window blurs the table but identical images still give the maximal NMI of 2 only
  // approximately; it must stay the most similar pairing.
  Volume shuffled = MakeRowVolume({30, 0, 20, 10, 30, 20, 10, 30, 20, 30});
  // The shuffled row holds the same ten values, so both marginals are unchanged and only the
  // pairing of voxels can lower the score.
  EXPECT_GT(Similarity(2, 1, a.get(), a.get()), Similarity(2, 1, a.get(), shuffled.get()));
}

TEST(kivMetricMI, ConstantImageCarriesNoInformation) {
  Volume constant = MakeRowVolume({7, 7, 7, 7, 7, 7});
  // This image has to vary: the joint entropy then equals its own entropy H, giving 0 + H - H = 0
  // and (0 + H) / H = 1. Two constant images in the plain histogram would make the ratio 0 / 0.
  Volume varying = MakeRowVolume({0, 3, 9, 12, 40, 41});
  struct Case {
    const char* name;
    int pdfType;
  };
  // The window spreads the constant image over several bins, yet with the same weights for every
  // voxel. The table is then a product of its marginals, so the joint entropy is their sum and the
  // same two scores hold.
  const Case kCases[] = {{"plain histogram", 2}, {"parzen window", 1}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_NEAR(Similarity(1, c.pdfType, constant.get(), varying.get()), 0.0, 1e-6);
    EXPECT_NEAR(Similarity(2, c.pdfType, constant.get(), varying.get()), 1.0, 1e-6);
  }
}

TEST(kivMetricMI, EmptyMaskGivesZeroWithWarning) {
  Volume a = MakeRowVolume({0, 5, 9, 12});
  Volume mask = MakeRowVolume({0, 0, 0, 0});
  kivVerbosityGuard verbosity(1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Similarity(2, 1, a.get(), a.get(), mask.get()), 0.f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: GetMIValue Total Frequence 0\n");
  // The same call is repeated at verbosity 0: the score is still 0, but the warning is no longer
  // printed.
  SetVerbosity(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Similarity(2, 1, a.get(), a.get(), mask.get()), 0.f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(kivMetricMI, MaskSelectsVoxels) {
  // Outside the mask the images disagree completely; inside they are identical.
  Volume a = MakeRowVolume({0, 10, 20, 30, 0, 10, 20, 30});
  Volume b = MakeRowVolume({0, 10, 20, 30, 30, 30, 0, 0});
  Volume mask = MakeRowVolume({1, 1, 1, 1, 0, 0, 0, 0});
  RecordingMI metric;
  metric.m_iMIType = 2;
  metric.m_iPDFType = 2;
  // Four different pairs remain inside the mask, so each entropy is ln 4 and the ratio is 2 ln 4 /
  // ln 4.
  EXPECT_NEAR(metric.GetMIValueFromImages(a.get(), b.get(), mask.get()), 2.0, 1e-6);
  // A total of 4 rather than 8 shows that the masked-out voxels were not counted, not merely that
  // the score came out right.
  EXPECT_DOUBLE_EQ(metric.recordedTotal, 4.0);
}

TEST(kivMetricMI, BinsOfTheExtremeValues) {
  // Two grey values 0 and 1: width 2 / 64, so the maximum lands in bin 32, never past bin 63.
  Volume a = MakeRowVolume({0, 1, 1});
  RecordingMI metric;
  metric.m_iPDFType = 2;
  // The score is ignored here; the call is made for the table that the hook records.
  metric.GetMIValueFromImages(a.get(), a.get(), nullptr);
  ASSERT_EQ(metric.recorded.size(), 64u * 64u);
  EXPECT_DOUBLE_EQ(metric.Cell(0, 0), 1.0);
  EXPECT_DOUBLE_EQ(metric.Cell(32, 32), 2.0);
  EXPECT_DOUBLE_EQ(metric.recordedTotal, 3.0);

  // Range 0..999 with 64 bins: 999 goes to (int)(64 * 999 / 1000) = 63.
  Volume wide = MakeRowVolume({0, 999});
  // The recorder is reused: assign replaces the earlier table, so no counts from the first volume
  // remain.
  metric.GetMIValueFromImages(wide.get(), wide.get(), nullptr);
  EXPECT_DOUBLE_EQ(metric.Cell(63, 63), 1.0);
}

TEST(kivMetricMI, ParzenWeightsSumToOnePerVoxel) {
  Volume a = MakeRowVolume({0, 17, 250, 999, 431});
  Volume b = MakeRowVolume({5, 5, 800, 12, 64});
  RecordingMI metric;
  metric.m_iPDFType = 1;
  metric.GetMIValueFromImages(a.get(), b.get(), nullptr);
  // The side grows from 64 to 68. A voxel at the minimum writes from bin 0 upwards, so the extra
  // bins leave room for the four-bin window at the top end.
  ASSERT_EQ(metric.recorded.size(), 68u * 68u);
  EXPECT_DOUBLE_EQ(metric.recordedTotal, 5.0);
  double sum = 0.0;
  // The four weights of one axis sum to 1, so the 4 x 4 products of a voxel do too, and five
  // voxels give 5 wherever their windows overlap.
  for (double v : metric.recorded) sum += v;
  EXPECT_NEAR(sum, 5.0, 1e-5);  // float weights, 16 per voxel

  // Voxel 0 sits at the minimum of both axes (fraction 0): weights 1/6, 2/3, 1/6, 0 from bin 0.
  Volume one = MakeRowVolume({0, 68});
  // The mask leaves voxel 0 alone, so the cells show the weights of a single voxel with nothing
  // added on top.
  Volume mask = MakeRowVolume({1, 0});
  metric.GetMIValueFromImages(one.get(), one.get(), mask.get());
  // Each cell is the product of a row and a column weight: cell (1, 1) holds 4/9, cell (0, 1)
  // holds 1/9, and row and column 3 stay 0.
  const double w[4] = {1.0 / 6.0, 2.0 / 3.0, 1.0 / 6.0, 0.0};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) EXPECT_NEAR(metric.Cell(i, j), w[i] * w[j], 1e-7);
  }
}

TEST(kivMetricMI, UnknownTypesAndBadInputGiveZero) {
  Volume a = MakeRowVolume({0, 10, 20, 30});
  Volume shorter = MakeRowVolume({0, 10});
  struct Case {
    const char* name;
    int miType;
    const kivImageDataT<short>* b;
    const kivImageDataT<short>* mask;
    const char* stderrText;
  };
  // A null stderrText means the exact wording is left open; for those rows the output only has to
  // begin with "error: ".
  const Case kCases[] = {
      {"type 3", 3, a.get(), nullptr, "error: unrecognized MITYPE\n"},
      {"type 5", 5, a.get(), nullptr, "error: unrecognized MITYPE\n"},
      {"images of different sizes", 2, shorter.get(), nullptr, nullptr},
      {"mask of a different size", 2, a.get(), shorter.get(), nullptr},
      {"missing image", 2, nullptr, nullptr, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Similarity(c.miType, 2, a.get(), c.b, c.mask), 0.f);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.stderrText != nullptr) EXPECT_EQ(err, c.stderrText);
    else EXPECT_EQ(err.rfind("error: ", 0), 0u);
  }
  kivMetricMI noBins;
  // A histogram without bins has nothing to score; the result must be 0 rather than a failure.
  noBins.m_iNumberOfBins = 0;
  EXPECT_EQ(noBins.GetMIValueFromImages(a.get(), a.get(), nullptr), 0.f);
}

TEST(kivMetricMI, HistogramValueVariants) {
  // 2 x 2 table (plain histogram, 2 bins): rows 3, 1; columns 2, 2; cells 2, 1, 0, 1.
  kivMetricMI metric;
  metric.m_iPDFType = 2;
  metric.m_iNumberOfBins = 2;
  const double table[4] = {2, 1, 0, 1};
  // The entropies are about 0.562 for the rows, 0.693 for the columns and 1.040 for the cells,
  // which gives mi of about 0.216 and nmi of about 1.208.
  const double hRows = EntropyOfCounts({3, 1});
  const double hCols = EntropyOfCounts({2, 2});
  const double hJoint = EntropyOfCounts({2, 1, 1});
  const double mi = hRows + hCols - hJoint;
  const double nmi = (hRows + hCols) / hJoint;

  metric.m_iMIType = 1;
  EXPECT_NEAR(metric.GetMIValue(table, 4.0), mi, 1e-12);
  EXPECT_NEAR(metric.GetMIValueAndStoreEntropies(table, 4.0), mi, 1e-12);
  const float tableF[4] = {2, 1, 0, 1};
  EXPECT_NEAR(metric.GetMIValueFloat(tableF, 4.f), mi, 1e-6);
  metric.m_iMIType = 2;
  EXPECT_NEAR(metric.GetMIValue(table, 4.0), nmi, 1e-12);
  EXPECT_NEAR(metric.GetMIValueAndStoreEntropies(table, 4.0), nmi, 1e-12);
  EXPECT_NEAR(metric.GetMIValueFloat(tableF, 4.f), nmi, 1e-6);
  metric.m_iMIType = 4;
  // This variant is not symmetric: it takes the column entropy only, and the result here is
  // negative, about 0.693 - 1.040 = -0.347.
  EXPECT_NEAR(metric.GetMIValue(table, 4.0), hCols - hJoint, 1e-12);
  // Conditional entropy exists only for the ranking path.
  testing::internal::CaptureStderr();
  EXPECT_EQ(metric.GetMIValueAndStoreEntropies(table, 4.0), 0.0);
  EXPECT_EQ(metric.GetMIValueFloat(tableF, 4.f), 0.f);
  // Two calls were made, so the message appears twice, once for each rejected path.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: unrecognized MITYPE\nerror: unrecognized MITYPE\n");

  kivVerbosityGuard verbosity(1);
  testing::internal::CaptureStderr();
  // A negative total takes the same route as an empty one: score 0 and a warning that prints the
  // total.
  EXPECT_EQ(metric.GetMIValueFloat(tableF, -2.f), 0.f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: GetMIValue Total Frequence -2\n");
}

TEST(kivMetricMI, CloneAllocatesSameClassWithSettings) {
  kivMetricMI metric;
  metric.m_iMIType = 1;
  metric.m_iPDFType = 2;
  metric.m_iNumberOfBins = 32;
  metric.m_iSemiType = 3;
  metric.m_fSemiRadius[1] = 12.f;
  metric.m_iSemiWeightType = 0;
  const short testRange[2] = {-100, 900};
  const short refRange[2] = {0, 50};
  ASSERT_TRUE(metric.SetGreyLevelMode(5, testRange, refRange));

  kivMetricBase* target = nullptr;
  ASSERT_NE(metric.CloneTo(&target), nullptr);
  // Ownership passes to the caller. Wrapping the clone at once frees it even when a later ASSERT
  // leaves the test early.
  std::unique_ptr<kivMetricBase> owned(target);
  // The cast fails if CloneTo built only a base-class object, which the base pointer alone would
  // not reveal.
  auto* clone = dynamic_cast<kivMetricMI*>(target);
  ASSERT_NE(clone, nullptr);
  EXPECT_EQ(clone->m_iMIType, 1);
  EXPECT_EQ(clone->m_iPDFType, 2);
  EXPECT_EQ(clone->m_iNumberOfBins, 32);
  EXPECT_EQ(clone->GetGreyLevelMode(), 5);
  EXPECT_EQ(clone->m_iSemiType, 3);
  EXPECT_FLOAT_EQ(clone->m_fSemiRadius[1], 12.f);
  EXPECT_EQ(clone->m_iSemiWeightType, 0);
  EXPECT_EQ(clone->GetMetricName(), "_MIBase_MI__SEMI_MI_");

  kivMetricMIBase base;
  kivMetricBase* baseTarget = nullptr;
  ASSERT_NE(base.CloneTo(&baseTarget), nullptr);
  std::unique_ptr<kivMetricBase> ownedBase(baseTarget);
  EXPECT_EQ(baseTarget->GetMetricName(), "_MIBase_MI_");

  testing::internal::CaptureStderr();
  // Mode 5 needs both ranges and refuses a null one with an error, while mode 3 is accepted
  // without any.
  EXPECT_FALSE(metric.SetGreyLevelMode(5, nullptr, refRange));
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
  EXPECT_TRUE(metric.SetGreyLevelMode(3, nullptr, nullptr));
  EXPECT_EQ(metric.GetGreyLevelMode(), 3);
}

TEST(kivMetricMI, SemiWeightByType) {
  kivMetricMI metric;
  metric.m_fSemiRadius[0] = 4.f;
  struct Case {
    const char* name;
    int type;
    float d;
    float weight;
  };
  // With radius 4 the cut-off lies at 2 mm. It is tested with the constant type, whose weight
  // would otherwise be 1 at every distance.
  const Case kCases[] = {
      {"gaussian at the centre", -1, 0.f, 1.f},
      {"gaussian at 1 mm: exp(-0.5 (6/4)^2)", -1, 1.f, std::exp(-1.125f)},
      {"constant", 0, 1.5f, 1.f},
      {"b-spline at 1 mm: BSpline3(1)", 3, 1.f, 1.f / 6.f},
      {"half the radius and beyond is outside", 0, 2.f, 0.f},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    metric.m_iSemiWeightType = c.type;
    EXPECT_NEAR(metric.SemiWeight(c.d), c.weight, 1e-6);
  }
  metric.m_iSemiWeightType = 7;
  testing::internal::CaptureStderr();
  EXPECT_EQ(metric.SemiWeight(0.f), 0.f);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: wrong entry calling semi distance to weight\n");
}

TEST(kivMetricMI, SemiLocalHistogramAroundMaskCentre) {
  // 9 x 9 voxels of 1 mm; the mask's centre is voxel (4, 4). Radius 4 mm: the local box reaches
  // 0.3 * 4 = 1.2 voxels each way (3 x 3 voxels), all closer than half the radius.
  Volume image = kivtest::MakeRampVolume<short>(9, 9, 1);
  Volume mask = kivtest::MakeVolume<short>(9, 9, 1);
  mask->GetImageData()[4 * 9 + 4] = 1;
  kivImageModelingLinearT<short, float> linear;
  struct Case {
    const char* name;
    int weightType;
    double total;
  };
  // The box holds the centre, four voxels at 1 mm and four at sqrt(2) mm. The squared distance
  // doubles for the corners, so the exponent goes from -1.125 to -2.25 and the total is about
  // 2.72.
  const Case kCases[] = {
      {"constant weight counts the box", 0, 9.0},
      {"gaussian weight by distance", -1, 1.0 + 4.0 * std::exp(-1.125) + 4.0 * std::exp(-2.25)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    kivMetricMI metric;
    metric.m_iSemiType = 3;
    metric.m_fSemiRatio = -0.5f;
    metric.m_iSemiWeightType = c.weightType;
    for (float& r : metric.m_fSemiRadius) r = 4.f;
    for (float& s : metric.m_fSemiSpacing) s = 1.f;
    metric.SetModelings(&linear, &linear);
    metric.SetImages(image.get(), image.get());
    double* histogram = nullptr;
    double total = 0.0;
    testing::internal::CaptureStderr();
    // Called too early on purpose: before ComputeGlobalPDF the histogram call must return 0 and
    // report an error.
    EXPECT_EQ(metric.ComputeJointHistogramInMask(mask.get(), &histogram, &total), 0);  // no semi images yet
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("error: ", 0), 0u);
    ASSERT_EQ(metric.ComputeGlobalPDF(), 1);
    metric.ComputeJointHistogramInMask(mask.get(), &histogram, &total);
    // The histogram comes back as an array that the caller has to release with delete[].
    std::unique_ptr<double[]> owned(histogram);
    EXPECT_NEAR(total, c.total, 1e-5);
    double sum = 0.0;
    for (int i = 0; i < 68 * 68; ++i) sum += histogram[i];
    EXPECT_NEAR(sum, c.total, 1e-5);
    // The mask passed in must not stay attached to the metric after the call.
    EXPECT_EQ(metric.GetTestMask(), nullptr);
  }
}
