#include "metrics/kivMetricBase.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "metrics/kivMetricMI.h"
#include "metrics/kivMetricMIBase.h"
#include "modelling/kivImageModelingBaseT.h"
#include "modelling/kivImageModelingLinearT.h"
#include "support/kivVolumeFixtures.h"
#include "util/kivMessage.h"

namespace {

// The smallest concrete metric: exposes the protected state the framework fills.
class ProbeMetric : public kivMetricBase {
 public:
  std::string GetMetricName() const override { return "_PROBE_"; }
  int Evaluate(double* value) override {
    *value = 0.0;
    return 0;
  }
  kivMetricBase* CloneTo(kivMetricBase** target) override {
    if (*target == nullptr) *target = new ProbeMetric();
    return kivMetricBase::CloneTo(target);
  }
  const float* RoiFrom() const { return m_fROIFrom; }
  const float* RoiTo() const { return m_fROITo; }
  const float* RoiFromWorld() const { return m_fROIFromWorld; }
  const float* RoiToWorld() const { return m_fROIToWorld; }
  bool HasRoi() const { return m_bROI; }
};

}  // namespace

TEST(kivMetricBase, SamplingIntervalInMmAndVoxels) {
  auto test = kivtest::MakeVolume<short>(8, 8, 8, 2.f);
  auto ref = kivtest::MakeVolume<short>(8, 8, 8, 2.f);
  ProbeMetric metric;
  metric.SetSamplingInterval(4.f, 0.f, -3.f, 5.f);
  const float* mm = metric.GetSamplingInterval();
  EXPECT_FLOAT_EQ(mm[0], 4.f);
  EXPECT_FLOAT_EQ(mm[1], 1.f);  // non-positive values become 1 mm
  EXPECT_FLOAT_EQ(mm[2], 1.f);
  EXPECT_FLOAT_EQ(mm[3], 5.f);
  EXPECT_FLOAT_EQ(metric.GetSamplingIntervalPixel()[0], 1.f);  // no test image yet

  // SetImages takes the dimension from the images and re-derives the voxel intervals.
  ASSERT_TRUE(metric.SetImages(test.get(), ref.get()));
  EXPECT_EQ(metric.GetDimension(), 3);
  const float* voxels = metric.GetSamplingIntervalPixel();
  EXPECT_FLOAT_EQ(voxels[0], 2.f);
  EXPECT_FLOAT_EQ(voxels[1], 0.5f);
  EXPECT_FLOAT_EQ(voxels[2], 0.5f);

  EXPECT_FALSE(metric.SetImages(nullptr, ref.get()));
  EXPECT_EQ(metric.GetTestImage(), test.get());
}

TEST(kivMetricBase, RoiCornersFromTestGeometry) {
  auto test = kivtest::MakeVolume<short>(10, 10, 10, 2.f);
  ProbeMetric metric;
  metric.SetDimension(3);
  // Set before the images: kept in world coordinates and converted once the test image arrives.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(metric.SetROI(8.f, 2.f, 6.f, 4.f, 2.f, 10.f, 0.f, 0.f));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(metric.HasRoi());

  testing::internal::CaptureStderr();
  ASSERT_TRUE(metric.SetImages(test.get(), test.get()));
  const std::string warning = "warning: roi test from should not greater than roi test to, hence swap to and from\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warning + warning);  // x and y swapped, z in order
  EXPECT_FLOAT_EQ(metric.RoiFrom()[0], 1.f);
  EXPECT_FLOAT_EQ(metric.RoiTo()[0], 4.f);
  EXPECT_FLOAT_EQ(metric.RoiFrom()[1], 2.f);
  EXPECT_FLOAT_EQ(metric.RoiTo()[1], 3.f);
  EXPECT_FLOAT_EQ(metric.RoiFrom()[2], 1.f);
  EXPECT_FLOAT_EQ(metric.RoiTo()[2], 5.f);
  // The world corners keep the order they were given in.
  EXPECT_FLOAT_EQ(metric.RoiFromWorld()[0], 8.f);
  EXPECT_FLOAT_EQ(metric.RoiToWorld()[0], 2.f);
}

TEST(kivMetricBase, MaskTestsInWorldAndIndex) {
  // Spacing 2: world x = 2 * index.
  auto mask = kivtest::MakeVolume<short>(4, 1, 1, 2.f);
  short* m = mask->GetImageData();
  m[0] = 1;
  m[1] = -1;
  m[2] = 0;
  m[3] = 7;
  kivImageDataT<short> empty;
  ProbeMetric metric;
  struct Case {
    const char* name;
    const kivImageDataT<short>* mask;
    float worldX;
    bool inside;
  };
  const Case kCases[] = {
      {"no mask", nullptr, 100.f, true},
      {"empty mask", &empty, -50.f, true},
      {"positive value", mask.get(), 0.f, true},
      {"-1 counts as outside", mask.get(), 2.f, false},
      {"zero", mask.get(), 4.f, false},
      {"rounds half away from zero to index 3", mask.get(), 5.f, true},
      {"outside the grid", mask.get(), 8.f, false},
      {"below the grid", mask.get(), -1.2f, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(metric.IsInMaskWorld(c.mask, c.worldX, 0.f, 0.f, 0.f), c.inside);
  }
  EXPECT_TRUE(metric.IsInMaskIndex(mask.get(), 3, 0, 0, 0));
  EXPECT_FALSE(metric.IsInMaskIndex(mask.get(), 4, 0, 0, 0));

  // An empty mask is stored as none.
  ASSERT_TRUE(metric.SetMasks(&empty, mask.get()));
  EXPECT_EQ(metric.GetTestMask(), nullptr);
  EXPECT_EQ(metric.GetRefMask(), mask.get());
}

TEST(kivMetricBase, IsTypeByNameAndByMetric) {
  kivMetricMIBase base;
  kivMetricMI mi;
  EXPECT_EQ(base.GetMetricName(), "_MIBase_MI_");
  EXPECT_EQ(mi.GetMetricName(), "_MIBase_MI__MI_");
  mi.m_iSemiType = 3;
  EXPECT_EQ(mi.GetMetricName(), "_MIBase_MI__SEMI_MI_");
  mi.m_iSemiType = 2;

  EXPECT_TRUE(base.IsType(std::string("_MIBase_MI__MI_")));
  EXPECT_FALSE(mi.IsType(std::string("_MIBase_MI_")));
  EXPECT_TRUE(base.IsType(&mi));
  EXPECT_FALSE(mi.IsType(&base));
  EXPECT_TRUE(mi.IsType(&mi));
  EXPECT_FALSE(mi.IsType(static_cast<const kivMetricBase*>(nullptr)));
}

TEST(kivMetricBase, ModelsAreClonedOwnedAndCleared) {
  auto test = kivtest::MakeVolume<short>(4, 4, 4);
  auto ref = kivtest::MakeVolume<short>(4, 4, 4);
  kivImageModelingLinearT<short, float> linear;
  kivImageModelingBaseT<short, float> nearest;
  ProbeMetric metric;
  EXPECT_FALSE(metric.SetModelings(&linear, nullptr));
  EXPECT_EQ(metric.GetTestModeling(), nullptr);
  ASSERT_TRUE(metric.SetModelings(&linear, &nearest));
  ASSERT_NE(metric.GetTestModeling(), nullptr);
  EXPECT_NE(metric.GetTestModeling(), &linear);
  using Linear = kivImageModelingLinearT<short, float>;
  EXPECT_NE(dynamic_cast<Linear*>(metric.GetTestModeling()), nullptr);
  EXPECT_EQ(dynamic_cast<Linear*>(metric.GetRefModeling()), nullptr);

  // Models set first receive the images later.
  ASSERT_TRUE(metric.SetImages(test.get(), ref.get()));
  EXPECT_EQ(metric.GetTestModeling()->GetImage(), test.get());
  EXPECT_EQ(metric.GetRefModeling()->GetImage(), ref.get());
  EXPECT_EQ(linear.GetImage(), nullptr);

  EXPECT_EQ(metric.ClearImages(), 0);
  EXPECT_EQ(metric.GetTestImage(), nullptr);
  EXPECT_EQ(metric.GetTestModeling(), nullptr);
  EXPECT_EQ(metric.GetRefModeling(), nullptr);
}

TEST(kivMetricBase, CloneCopiesFrameworkState) {
  auto test = kivtest::MakeVolume<short>(6, 6, 6, 2.f);
  auto mask = kivtest::MakeVolume<short>(6, 6, 6, 2.f, short(1));
  kivImageModelingLinearT<short, float> linear;
  ProbeMetric metric;
  ASSERT_TRUE(metric.SetModelings(&linear, &linear));
  ASSERT_TRUE(metric.SetImages(test.get(), test.get()));
  ASSERT_TRUE(metric.SetMasks(mask.get(), nullptr));
  metric.SetSamplingInterval(4.f, 4.f, 4.f, 1.f);
  ASSERT_TRUE(metric.SetROI(0.f, 6.f, 0.f, 6.f, 0.f, 6.f, 0.f, 0.f));

  kivMetricBase* target = nullptr;
  ASSERT_NE(metric.CloneTo(&target), nullptr);
  std::unique_ptr<kivMetricBase> owned(target);
  auto* clone = static_cast<ProbeMetric*>(target);
  EXPECT_EQ(clone->GetDimension(), 3);
  EXPECT_EQ(clone->GetTestImage(), test.get());
  EXPECT_EQ(clone->GetTestMask(), mask.get());
  EXPECT_FLOAT_EQ(clone->GetSamplingIntervalPixel()[0], 2.f);
  EXPECT_TRUE(clone->HasRoi());
  EXPECT_FLOAT_EQ(clone->RoiTo()[2], 3.f);
  // Its own models, on the same images.
  ASSERT_NE(clone->GetTestModeling(), nullptr);
  EXPECT_NE(clone->GetTestModeling(), metric.GetTestModeling());
  EXPECT_EQ(clone->GetTestModeling()->GetImage(), test.get());
}

TEST(kivMetricBase, WeightAtWorldDefaultsToOne) {
  ProbeMetric metric;
  kivImageModelingBaseT<float, float> noImage;
  EXPECT_FLOAT_EQ(metric.GetWeightAtWorld(nullptr, 0.f, 0.f, 0.f, 0.f), 1.f);
  EXPECT_FLOAT_EQ(metric.GetWeightAtWorld(&noImage, 0.f, 0.f, 0.f, 0.f), 1.f);
  auto weights = kivtest::MakeVolume<float>(3, 3, 3, 1.f, 0.25f);
  kivImageModelingBaseT<float, float> model;
  model.SetImage(weights.get());
  EXPECT_FLOAT_EQ(metric.GetWeightAtWorld(&model, 1.f, 1.f, 1.f, 0.f), 0.25f);
  EXPECT_FLOAT_EQ(metric.GetWeightAtWorld(&model, 30.f, 1.f, 1.f, 0.f), 0.f);  // outside
}

TEST(kivMetricBase, DerivativeWithoutImplementationReportsIt) {
  ProbeMetric metric;
  double derivative[4] = {0, 0, 0, 0};
  const float point[4] = {0, 0, 0, 0};
  testing::internal::CaptureStderr();
  EXPECT_FALSE(metric.EvaluateOnPixelTargetToSourceDerivative(derivative, 64, point, point, nullptr, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: _PROBE_ has not implemented EvaluateOnPixelTargetToSourceDerivative\n");
}
