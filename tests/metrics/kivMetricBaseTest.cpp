/*
 * Checks the state and helpers a metric inherits from kivMetricBase, using a small probe subclass
 * and volumes whose expected values can be worked out by hand. Images, masks, sampling intervals
 * and ROI corners are given in one space and derived in another, so the cases vary whether the
 * test image is bound before or after them and then read the derived voxel values. The volumes
 * stay owned by the test while the metric holds raw pointers, which lets the resampling and
 * cropping cases watch the same objects change in place. Console messages are compared literally,
 * so their wording belongs to the tested behaviour.
 */
#include "metrics/kivMetricBase.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "metrics/kivMetricMI.h"
#include "metrics/kivMetricMIBase.h"
#include "modelling/kivImageModelingBaseT.h"
#include "modelling/kivImageModelingLinearT.h"
#include "support/kivVolumeFixtures.h"
#include "metrics/kivMetricTestHelpers.h"
#include "util/kivMessage.h"

namespace {

// The smallest concrete metric: exposes the protected state the framework fills.
class ProbeMetric : public kivMetricBase {
 public:
  std::string GetMetricName() const override { return "_PROBE_"; }
  int Evaluate(double* value) override {
    *value = 0.5;
    // The running call count doubles as the sample count, so a caller can tell a skipped
    // evaluation from one that ran: the first call returns 1.
    return ++evaluations;
  }
  // Allocates only when the target is still null, then lets the base copy its state into whatever
  // object is there. The caller owns a newly created clone, and the evaluation counter is not
  // carried over here.
  kivMetricBase* CloneTo(kivMetricBase** target) override {
    if (*target == nullptr) *target = new ProbeMetric();
    return kivMetricBase::CloneTo(target);
  }
  // These two give voxel corners, the World pair below the corners in millimetres. They expose
  // live storage, so read them after the SetImages or SetROI call whose effect is wanted.
  const float* RoiFrom() const { return m_fROIFrom; }
  const float* RoiTo() const { return m_fROITo; }
  const float* RoiFromWorld() const { return m_fROIFromWorld; }
  const float* RoiToWorld() const { return m_fROIToWorld; }
  bool HasRoi() const { return m_bROI; }
  int evaluations = 0;
};

using kivmetrictest::MakeFilled;
using kivmetrictest::Translation;
using kivmetrictest::Volume;

// A metric on test and reference images with linear models; spacing and size per side.
struct Bound {
  // Both volumes are declared before the metric, so they are destroyed after it and its raw image
  // pointers stay valid for its whole lifetime.
  Volume test;
  Volume ref;
  ProbeMetric metric;
  Bound(Volume t, Volume r) : test(std::move(t)), ref(std::move(r)) {
    // A local model is enough here because SetModelings stores clones, so nothing refers to it
    // once the constructor returns.
    kivImageModelingLinearT<short, float> linear;
    metric.SetModelings(&linear, &linear);
    metric.SetImages(test.get(), ref.get());
  }
};

float WorldX(const kivImageDataT<short>& image, int x, int y, int z) {
  // ImageToWorld converts this array in place: the voxel index goes in and the world position
  // comes out.
  float p[4] = {static_cast<float>(x), static_cast<float>(y), static_cast<float>(z), 0.f};
  image.ImageToWorld(p);
  return p[0];
}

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
  // The voxel interval is the millimetre interval divided by the spacing: 4 / 2 = 2, and the
  // substituted 1 mm gives 1 / 2 = 0.5. Steps below one voxel are therefore possible.
  EXPECT_FLOAT_EQ(voxels[0], 2.f);
  EXPECT_FLOAT_EQ(voxels[1], 0.5f);
  EXPECT_FLOAT_EQ(voxels[2], 0.5f);

  // A null image makes the call fail and leaves the earlier binding in place.
  EXPECT_FALSE(metric.SetImages(nullptr, ref.get()));
  EXPECT_EQ(metric.GetTestImage(), test.get());
}

TEST(kivMetricBase, RoiCornersFromTestGeometry) {
  auto test = kivtest::MakeVolume<short>(10, 10, 10, 2.f);
  ProbeMetric metric;
  // No image has supplied a dimension yet, so it is given by hand.
  metric.SetDimension(3);
  // Set before the images: kept in world coordinates and converted once the test image arrives.
  testing::internal::CaptureStderr();
  // The arguments are from/to pairs per axis: x 8 to 2, y 6 to 4, z 2 to 10. No warning is due
  // yet, because the order is only judged when voxel corners are computed.
  ASSERT_TRUE(metric.SetROI(8.f, 2.f, 6.f, 4.f, 2.f, 10.f, 0.f, 0.f));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(metric.HasRoi());

  testing::internal::CaptureStderr();
  ASSERT_TRUE(metric.SetImages(test.get(), test.get()));
  const std::string warning = "warning: roi test from should not greater than roi test to, hence swap to and from\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), warning + warning);  // x and y swapped, z in order
  // Dividing by the spacing of 2 gives x 4 to 1, y 3 to 2 and z 1 to 5; swapping the first two
  // leaves 1..4 and 2..3.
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
  // World x is halved and rounded to an index: 2 gives 1, 4 gives 2, 5 gives 2.5 and so 3, and 8
  // gives 4, one past the last voxel. -1.2 gives -0.6 and so -1; plain truncation would make it 0
  // and accept it, as voxel 0 is positive. A null or empty mask restricts nothing.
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
  // The index variant takes the voxel directly, without any spacing; 3 is the last of the four
  // voxels.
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
  // Names are chained: the derived metric appends its own tag to the base tag, which is what
  // IsType relies on.
  EXPECT_EQ(base.GetMetricName(), "_MIBase_MI_");
  EXPECT_EQ(mi.GetMetricName(), "_MIBase_MI__MI_");
  // The name is built from the current settings, not fixed per class, so this changes the tag
  // while the inherited prefix stays.
  mi.m_iSemiType = 3;
  EXPECT_EQ(mi.GetMetricName(), "_MIBase_MI__SEMI_MI_");
  mi.m_iSemiType = 2;

  // The match runs from general to specific: "_MIBase_MI_" begins "_MIBase_MI__MI_", so the base
  // accepts the derived name, while the longer name cannot be found in the shorter one. The metric
  // overload below follows the same rule.
  EXPECT_TRUE(base.IsType(std::string("_MIBase_MI__MI_")));
  EXPECT_FALSE(mi.IsType(std::string("_MIBase_MI_")));
  EXPECT_TRUE(base.IsType(&mi));
  EXPECT_FALSE(mi.IsType(&base));
  EXPECT_TRUE(mi.IsType(&mi));
  // The cast names the pointer overload explicitly; a null metric matches nothing and is not
  // dereferenced.
  EXPECT_FALSE(mi.IsType(static_cast<const kivMetricBase*>(nullptr)));
}

TEST(kivMetricBase, ModelsAreClonedOwnedAndCleared) {
  auto test = kivtest::MakeVolume<short>(4, 4, 4);
  auto ref = kivtest::MakeVolume<short>(4, 4, 4);
  kivImageModelingLinearT<short, float> linear;
  kivImageModelingBaseT<short, float> nearest;
  ProbeMetric metric;
  // One null model rejects the pair as a whole: the valid test model is not stored either, so the
  // metric never ends up with half a pair.
  EXPECT_FALSE(metric.SetModelings(&linear, nullptr));
  EXPECT_EQ(metric.GetTestModeling(), nullptr);
  ASSERT_TRUE(metric.SetModelings(&linear, &nearest));
  ASSERT_NE(metric.GetTestModeling(), nullptr);
  EXPECT_NE(metric.GetTestModeling(), &linear);
  using Linear = kivImageModelingLinearT<short, float>;
  // The dynamic types show that cloning keeps the concrete class on each side: linear for the test
  // image, the plain base model for the reference.
  EXPECT_NE(dynamic_cast<Linear*>(metric.GetTestModeling()), nullptr);
  EXPECT_EQ(dynamic_cast<Linear*>(metric.GetRefModeling()), nullptr);

  // Models set first receive the images later.
  ASSERT_TRUE(metric.SetImages(test.get(), ref.get()));
  EXPECT_EQ(metric.GetTestModeling()->GetImage(), test.get());
  EXPECT_EQ(metric.GetRefModeling()->GetImage(), ref.get());
  // Only the clones were bound, so the caller's model is unchanged and can be handed to further
  // metrics.
  EXPECT_EQ(linear.GetImage(), nullptr);

  // Clearing the images drops the models as well, so both have to be set again before the metric
  // is reused.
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
  // The null target makes CloneTo allocate the object; the next line takes ownership at once, so a
  // later fatal assertion cannot leak it.
  ASSERT_NE(metric.CloneTo(&target), nullptr);
  std::unique_ptr<kivMetricBase> owned(target);
  // The downcast is valid because ProbeMetric::CloneTo created the object.
  auto* clone = static_cast<ProbeMetric*>(target);
  EXPECT_EQ(clone->GetDimension(), 3);
  // Images and masks are shared by pointer, so they must outlive the clone as well as the source.
  EXPECT_EQ(clone->GetTestImage(), test.get());
  EXPECT_EQ(clone->GetTestMask(), mask.get());
  // 4 mm at 2 mm spacing is a step of 2 voxels; likewise the ROI end of 6 mm becomes index 3
  // below.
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
  // A missing model and a model without an image both give the neutral weight 1, so unweighted
  // metrics need no special case.
  EXPECT_FLOAT_EQ(metric.GetWeightAtWorld(nullptr, 0.f, 0.f, 0.f, 0.f), 1.f);
  EXPECT_FLOAT_EQ(metric.GetWeightAtWorld(&noImage, 0.f, 0.f, 0.f, 0.f), 1.f);
  auto weights = kivtest::MakeVolume<float>(3, 3, 3, 1.f, 0.25f);
  kivImageModelingBaseT<float, float> model;
  model.SetImage(weights.get());
  // At unit spacing this is voxel (1, 1, 1). Once a weight image exists the neutral default no
  // longer applies, and points beyond the grid weigh 0.
  EXPECT_FLOAT_EQ(metric.GetWeightAtWorld(&model, 1.f, 1.f, 1.f, 0.f), 0.25f);
  EXPECT_FLOAT_EQ(metric.GetWeightAtWorld(&model, 30.f, 1.f, 1.f, 0.f), 0.f);  // outside
}

TEST(kivMetricBase, DerivativeWithoutImplementationReportsIt) {
  ProbeMetric metric;
  double derivative[4] = {0, 0, 0, 0};
  const float point[4] = {0, 0, 0, 0};
  testing::internal::CaptureStderr();
  // The inherited version computes nothing: it returns false and reports the name from
  // GetMetricName, so a metric lacking its own derivative can be identified from the message.
  EXPECT_FALSE(metric.EvaluateOnPixelTargetToSourceDerivative(derivative, 64, point, point, nullptr, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "error: _PROBE_ has not implemented EvaluateOnPixelTargetToSourceDerivative\n");
}

TEST(kivMetricBase, RoiQueriesWithAndWithoutRoi) {
  Bound b(kivtest::MakeVolume<short>(5, 4, 3, 2.f), kivtest::MakeVolume<short>(5, 4, 3, 2.f));
  ProbeMetric& m = b.metric;
  float from[4];
  float to[4];
  // With an image but no ROI the index query succeeds and yields the whole grid, from 0 to size -
  // 1 on each axis: 4, 3 and 2 here.
  ASSERT_TRUE(m.GetROIIndex(from, to));
  EXPECT_FLOAT_EQ(to[0], 4.f);
  EXPECT_FLOAT_EQ(to[1], 3.f);
  EXPECT_FLOAT_EQ(to[2], 2.f);
  EXPECT_FLOAT_EQ(from[0], 0.f);
  // Without an ROI the world corners are the grid's own, and the answer is "no ROI".
  EXPECT_FALSE(m.GetROIFromWorld(from));
  // The corners are written even though the call answered false, so the return value tells whether
  // an ROI exists, not whether the output is usable.
  EXPECT_FLOAT_EQ(from[0], 0.f);
  EXPECT_FALSE(m.GetROIToWorld(to));
  // The last index times the spacing: 4 * 2 = 8 in x and 2 * 2 = 4 in z.
  EXPECT_FLOAT_EQ(to[0], 8.f);
  EXPECT_FLOAT_EQ(to[2], 4.f);
  EXPECT_TRUE(m.IsInROIIndex(4.f, 3.f, 2.f, 0.f));
  // Bounds are compared with the fractional index, without rounding: 4.5 lies past the last voxel
  // 4.
  EXPECT_FALSE(m.IsInROIIndex(4.5f, 0.f, 0.f, 0.f));

  ASSERT_TRUE(m.SetROI(2.f, 6.f, 0.f, 4.f, 0.f, 4.f, 0.f, 0.f));
  ASSERT_TRUE(m.GetROIIndex(from, to));
  EXPECT_FLOAT_EQ(from[0], 1.f);
  EXPECT_FLOAT_EQ(to[0], 3.f);
  EXPECT_TRUE(m.GetROIToWorld(to));
  EXPECT_FLOAT_EQ(to[0], 6.f);
  struct Case {
    const char* name;
    float x;
    bool inside;
  };
  const Case kCases[] = {{"lower bound inclusive", 1.f, true}, {"upper bound inclusive", 3.f, true},
                         {"below", 0.99f, false}, {"above", 3.01f, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(m.IsInROIIndex(c.x, 1.f, 1.f, 0.f), c.inside);
    // At 2 mm spacing the doubled index is the same point in world space, so both queries have to
    // agree.
    EXPECT_EQ(m.IsInROIWorld(2.f * c.x, 2.f, 2.f, 0.f), c.inside);
  }

  // With neither an image nor an ROI there is no box to derive, so the query fails and each tested
  // point counts as outside.
  ProbeMetric empty;
  EXPECT_FALSE(empty.GetROIIndex(from, to));
  EXPECT_FALSE(empty.IsInROIIndex(0.f, 0.f, 0.f, 0.f));
  EXPECT_FALSE(empty.IsInROIWorld(0.f, 0.f, 0.f, 0.f));
}

TEST(kivMetricBase, PointMappingThroughTransformations) {
  // Reference voxels are twice as large: world x = 2 * reference index.
  Bound b(kivtest::MakeVolume<short>(8, 4, 4, 1.f), kivtest::MakeVolume<short>(6, 4, 4, 2.f));
  ProbeMetric& m = b.metric;
  const float in[4] = {4.f, 2.f, 0.f, 0.f};
  float out[4];
  // The result is true when the point falls outside the reference, so false is the good case.
  // Index (4, 2) lies at (4, 2) mm, which is reference index (2, 1).
  EXPECT_FALSE(m.MapTestIndexToRefIndex(in, out, nullptr));  // inside the reference
  EXPECT_FLOAT_EQ(out[0], 2.f);
  EXPECT_FLOAT_EQ(out[1], 1.f);

  Translation inner(2.f);
  Translation outer(8.f);
  m.SetPreTransform(&inner);
  EXPECT_FALSE(m.MapTestIndexToRefIndex(in, out, nullptr));  // 4 + 2 = 6 mm: index 3
  EXPECT_FLOAT_EQ(out[0], 3.f);
  float world[4];
  // TransformPoint works in millimetres on both ends; the numbers match the index case because the
  // test spacing is 1.
  m.TransformPoint(in, world);
  EXPECT_FLOAT_EQ(world[0], 6.f);
  // Both mappings now apply together. The reference has 6 voxels in x, so index 7 is outside, yet
  // the output is still written.
  m.SetTransform(&outer);
  EXPECT_TRUE(m.MapTestIndexToRefIndex(in, out, nullptr));  // 4 + 2 + 8 = 14 mm: index 7, outside
  EXPECT_FLOAT_EQ(out[0], 7.f);
  m.TransformPoint(in, world);
  EXPECT_FLOAT_EQ(world[0], 14.f);
  EXPECT_FLOAT_EQ(world[1], 2.f);

  // Only the outer mapping: its own index mapping answers, given the caller's extra argument.
  m.SetPreTransform(nullptr);
  int extra = 0;
  // 104 can only come from the transform's own index mapping: going through world space would give
  // (4 + 8) / 2 = 6.
  EXPECT_FALSE(m.MapTestIndexToRefIndex(in, out, &extra));
  EXPECT_FLOAT_EQ(out[0], 104.f);
  EXPECT_EQ(outer.lastExtra, &extra);
}

TEST(kivMetricBase, EvaluateWithTransformAttachesFirst) {
  Bound b(kivtest::MakeVolume<short>(4, 4, 4), kivtest::MakeVolume<short>(4, 4, 4));
  Translation refusing(0.f, false);
  Translation accepting(0.f, true);
  double value = 0.0;
  int count = -1;
  int extra = 0;
  // Without a transform the call fails before anything is evaluated.
  EXPECT_FALSE(b.metric.EvaluateWithTransform(nullptr, &value, &count, nullptr));
  EXPECT_FALSE(b.metric.EvaluateWithTransform(&refusing, &value, &count, &extra));
  // The transform was offered the metric and turned it down; the zero count below shows that a
  // refused attachment stops the evaluation.
  EXPECT_EQ(refusing.attached, &b.metric);
  EXPECT_EQ(b.metric.evaluations, 0);
  EXPECT_TRUE(b.metric.EvaluateWithTransform(&accepting, &value, &count, &extra));
  // The count is what Evaluate returned, here 1 for its first run.
  EXPECT_EQ(count, 1);
  EXPECT_DOUBLE_EQ(value, 0.5);
  EXPECT_EQ(accepting.lastExtra, &extra);
}

TEST(kivMetricBase, TransformationFieldsSampleTheMapping) {
  // Test grid 5 x 3 x 3 at 1 mm, sampled every 2 mm: fields of 3 x 2 x 2 voxels.
  Bound b(kivtest::MakeVolume<short>(5, 3, 3), kivtest::MakeVolume<short>(5, 3, 3));
  ProbeMetric& m = b.metric;
  // The mask covers world x 0 to 2, while the field samples x at 0, 2 and 4, so the last column
  // falls outside it.
  Volume mask = MakeFilled(5, 3, 3, 1.f, [](int x, int, int) { return x < 3 ? 1 : 0; });
  m.SetMasks(mask.get(), nullptr);
  Translation shift(0.5f);
  m.SetTransform(&shift);
  m.SetSamplingInterval(2.f, 2.f, 2.f, 1.f);
  // Transform, mask and sampling interval must be set before this call, since the fields are
  // sampled from them.
  m.PrecomputeTransformationFields();
  ASSERT_TRUE(m.HasTransformationFields());
  float v[4] = {0, 0, 0, 0};
  ASSERT_TRUE(m.GetTransformationFieldValues(1, 1, 1, 0, v));  // world (2, 2, 2), inside the mask
  EXPECT_FLOAT_EQ(v[0], 2.5f);
  EXPECT_FLOAT_EQ(v[1], 2.f);
  EXPECT_FLOAT_EQ(v[2], 2.f);
  // A sample outside the mask stores its own position: 4, not the shifted 4.5.
  ASSERT_TRUE(m.GetTransformationFieldValues(2, 0, 0, 0, v));  // world x 4: outside the mask, kept
  EXPECT_FLOAT_EQ(v[0], 4.f);
  // The field is 3 voxels wide, so index 3 is refused.
  EXPECT_FALSE(m.GetTransformationFieldValues(3, 0, 0, 0, v));

  // The fields now answer TransformPoint, interpolated between their voxels.
  m.SetTransform(nullptr);
  const float in[4] = {1.f, 0.f, 0.f, 0.f};
  float out[4];
  // World x 1 lies halfway between the field voxels at 0 and 2, which hold 0.5 and 2.5, hence 1.5.
  m.TransformPoint(in, out);
  EXPECT_FLOAT_EQ(out[0], 1.5f);
  const float outside[4] = {10.f, 0.f, 0.f, 0.f};
  // Beyond the field the point comes back unchanged.
  m.TransformPoint(outside, out);
  EXPECT_FLOAT_EQ(out[0], 10.f);

  EXPECT_FALSE(m.SetTransformationFields(3, nullptr));
  // One field per output coordinate, so a 3D mapping needs three.
  kivImageDataT<float> given[3];
  const int size[4] = {2, 2, 2, 1};
  const float spacing[4] = {1, 1, 1, 1};
  const kivImageInfo identity;
  for (auto& f : given) f.NewImage(3, size, spacing, &identity);
  // A marker in the first voxel of the x field shows that lookups read the supplied data.
  given[0].GetImageData()[0] = 42.f;
  ProbeMetric other;
  other.SetDimension(3);
  ASSERT_TRUE(other.SetTransformationFields(3, given));
  ASSERT_TRUE(other.GetTransformationFieldValues(0, 0, 0, 0, v));
  EXPECT_FLOAT_EQ(v[0], 42.f);
}

TEST(kivMetricBase, ResampleTestToSamplingSpacing) {
  ProbeMetric bare;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(bare.ResampleTestToSamplingSpacing());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "error: system error 1\n");

  // Each voxel encodes its own index as x + 10y + 100z, so a resampled value reveals which source
  // voxel it came from.
  Bound b(MakeFilled(8, 8, 8, 1.f, [](int x, int y, int z) { return x + 10 * y + 100 * z; }),
          kivtest::MakeVolume<short>(8, 8, 8));
  Volume mask = MakeFilled(8, 8, 8, 1.f, [](int x, int, int) { return x >= 4 ? 1 : 0; });
  b.metric.SetMasks(mask.get(), nullptr);
  // Same spacing and the mask on the test grid: nothing to do.
  EXPECT_FALSE(b.metric.ResampleTestToSamplingSpacing());

  b.metric.SetSamplingInterval(2.f, 2.f, 2.f, 1.f);
  ASSERT_TRUE(b.metric.SetROI(0.f, 4.f, 0.f, 4.f, 0.f, 4.f, 0.f, 0.f));
  // Verbosity 1 is in force while the success lines below are captured.
  kivVerbosityGuard verbosity(1);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(b.metric.ResampleTestToSamplingSpacing());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "success: \t resample the test image into sampling spacing \n"
            "success: \t resample the mask test image into sampling spacing \n");
  int n[4];
  b.test->GetImageSize(n[0], n[1], n[2], n[3]);
  EXPECT_EQ(n[0], 5);  // ceil(7 / 2 + 1)
  // New voxel (1, 2, 3) at 2 mm is old voxel (2, 4, 6).
  EXPECT_EQ(b.test->GetPixelGreyscale(1, 2, 3), 2 + 40 + 600);
  // The mask is resampled in place along with the image, so the two can still be compared index by
  // index.
  EXPECT_TRUE(mask->IsSameGrid(b.test.get()));
  // New x 1 is old x 2, outside the mask, and new x 2 is old x 4, its first inside column.
  EXPECT_EQ(mask->GetPixelGreyscale(1, 0, 0), 0);
  EXPECT_EQ(mask->GetPixelGreyscale(2, 0, 0), 1);
  // Pixel interval and ROI follow the new grid.
  EXPECT_FLOAT_EQ(b.metric.GetSamplingIntervalPixel()[0], 1.f);
  // The ROI end stays at 4 mm, which is now index 4 / 2 = 2 instead of 4.
  EXPECT_FLOAT_EQ(b.metric.RoiTo()[0], 2.f);
}

TEST(kivMetricBase, ReRoiCropsToMaskBoundingBox) {
  Bound b(MakeFilled(6, 6, 6, 1.f, [](int x, int y, int z) { return x + 10 * y + 100 * z; }),
          kivtest::MakeVolume<short>(6, 6, 6));
  // The bounding box is x 2..3, y 1..4 and all of z, which gives the 2 x 4 x 6 size reported
  // below.
  Volume mask = MakeFilled(6, 6, 6, 1.f, [](int x, int y, int) { return x >= 2 && x <= 3 && y >= 1 && y <= 4; });
  b.metric.SetMasks(mask.get(), nullptr);
  // Read before cropping, because the image is changed in place: this voxel is due to become (0,
  // 0, 0).
  const float oldWorldX = WorldX(*b.test, 2, 1, 0);
  kivVerbosityGuard verbosity(1);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(b.metric.ReROIToTestMask());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "success: \t resample and re-roi to mask test image size [2,4,6]\n");
  int n[4];
  b.test->GetImageSize(n[0], n[1], n[2], n[3]);
  EXPECT_EQ(n[0], 2);
  EXPECT_EQ(n[1], 4);
  EXPECT_EQ(n[2], 6);
  EXPECT_EQ(b.test->GetPixelGreyscale(0, 0, 0), 2 + 10);
  // Adding the crop offset (2, 1, 0) leads back to old voxel (3, 4, 5).
  EXPECT_EQ(b.test->GetPixelGreyscale(1, 3, 5), 3 + 40 + 500);
  // The crop moves the grid origin too, so remaining voxels keep their world positions.
  EXPECT_FLOAT_EQ(WorldX(*b.test, 0, 0, 0), oldWorldX);
  EXPECT_TRUE(mask->IsSameGrid(b.test.get()));
  EXPECT_EQ(mask->GetPixelGreyscale(1, 3, 5), 1);
}

TEST(kivMetricBase, ReRoiWithMaskOutsideRoiCropsNothing) {
  Bound b(kivtest::MakeVolume<short>(6, 6, 6), kivtest::MakeVolume<short>(6, 6, 6));
  // The only mask voxel lies outside the ROI of indices 0..2, so the two have no voxel in common
  // to crop to.
  Volume mask = MakeFilled(6, 6, 6, 1.f, [](int x, int y, int z) { return x == 5 && y == 5 && z == 5; });
  b.metric.SetMasks(mask.get(), nullptr);
  ASSERT_TRUE(b.metric.SetROI(0.f, 2.f, 0.f, 2.f, 0.f, 2.f, 0.f, 0.f));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(b.metric.ReROIToTestMask());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: size of dimension 0 will be less than 1 if ExtendROI, hence not action be applied\n");
  int n[4];
  b.test->GetImageSize(n[0], n[1], n[2], n[3]);
  EXPECT_EQ(n[0], 6);
  EXPECT_EQ(n[2], 6);
  // The ROI is gone even though nothing was cropped, so a caller that still needs it must set it
  // again.
  EXPECT_FALSE(b.metric.HasRoi());
}
