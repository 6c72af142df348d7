#include "filters/kivImageProcessGaussianT.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "support/kivVolumeFixtures.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace {

using Gaussian = kivImageProcessGaussianT<short, short>;

struct ThreadCountScope {
  int saved = GetThreadCount();
  ~ThreadCountScope() { SetThreadCount(saved); }
};

// A volume of 1 to 4 dimensions with pseudo-random voxels in [-1500, 1500].
std::unique_ptr<kivImageDataT<short>> MakeNoiseVolume(int dim, const int size[4], unsigned seed) {
  auto volume = std::make_unique<kivImageDataT<short>>();
  const float spacing[4] = {1.f, 1.f, 1.f, 1.f};
  const kivImageInfo identity;
  if (!volume->NewImage(dim, size, spacing, &identity)) return nullptr;
  std::srand(seed);
  for (int i = 0; i < volume->GetNumberOfPixels(); ++i) volume->GetImageData()[i] = static_cast<short>(std::rand() % 3001 - 1500);
  return volume;
}

TEST(kivImageProcessGaussianT, ImpulseResponseIsTheNormalisedKernel) {
  // Hand values: taps exp(-j^2 / (2 sigma^2)) divided by their sum, times the impulse 10000.
  // sigma 0.5: e^-2 : 1 : e^-2 -> 0.10651, 0.78699. sigma 1 (r = 2): 0.40262, 0.24420, 0.05449.
  // sigma 1.25 (r = floor(2.5) = 2): 0.33241, 0.24138, 0.09242. Nothing reaches 3 voxels away.
  // At x = 0 the clamped read counts the impulse twice: (0.78699 + 0.10651) * 10000.
  struct Case {
    const char* name;
    float sigma;
    int impulseAt;
    short expected[5];  // output at impulseAt + 0 .. + 4
  };
  const Case cases[] = {
      {"sigma 0.5, three taps", 0.5f, 4, {7870, 1065, 0, 0, 0}},
      {"sigma 1, five taps", 1.f, 4, {4026, 2442, 545, 0, 0}},
      {"sigma 1.25, still five taps", 1.25f, 4, {3324, 2414, 924, 0, 0}},
      {"sigma 0.5 at the border", 0.5f, 0, {8935, 1065, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = kivtest::MakeVolume<short>(9, 1, 1);
    in->GetImageData()[c.impulseAt] = 10000;
    auto out = kivtest::MakeVolume<short>(9, 1, 1);
    Gaussian g;
    g.SetImages(in.get(), out.get());
    g.SetSigma(c.sigma, 0.f, 0.f, 0.f);
    ASSERT_TRUE(g.Run());
    for (int k = 0; k < 5; ++k) EXPECT_EQ(out->GetImageData()[c.impulseAt + k], c.expected[k]) << k;
    // The mirrored half is compared only for the centred impulse: from 4, offsets up to 4 stay
    // inside 0..8, whereas from 0 they would read before the buffer.
    if (c.impulseAt == 4) {
      for (int k = 1; k < 5; ++k) EXPECT_EQ(out->GetImageData()[4 - k], c.expected[k]) << -k;
    }
  }
}

TEST(kivImageProcessGaussianT, AxesAreSmoothedOneAfterAnother) {
  // sigma 0.5 on all three axes: the 3-D response is the product of the 1-D taps.
  auto in = kivtest::MakeVolume<short>(5, 5, 5);
  in->SetPixelByGreyscale(2, 2, 2, 0, 10000);
  auto out = kivtest::MakeVolume<short>(5, 5, 5);
  Gaussian g;
  g.SetImages(in.get(), out.get());
  g.SetSigma(0.5f, 0.5f, 0.5f, 0.f);
  ASSERT_TRUE(g.Run());
  // This value fails if the passes round in between: rounding after each axis would give 7870,
  // 6194 and then 4874.6, which becomes 4875.
  EXPECT_EQ(out->GetPixelGreyscale(2, 2, 2), 4874);  // 0.78699^3 * 10000 = 4874.2
  EXPECT_EQ(out->GetPixelGreyscale(1, 2, 2), 660);   // 0.10651 * 0.78699^2 * 10000 = 659.7
  EXPECT_EQ(out->GetPixelGreyscale(2, 3, 1), 89);    // 0.10651^2 * 0.78699 * 10000 = 89.3
  EXPECT_EQ(out->GetPixelGreyscale(3, 1, 3), 12);    // 0.10651^3 * 10000 = 12.1
  EXPECT_EQ(out->GetPixelGreyscale(0, 2, 2), 0);

  // Only y smoothed: x and z neighbours stay 0.
  g.SetSigma(0.f, 0.5f, 0.f, 0.f);
  // The output is reused, and (1, 2, 2) held 660 after the first run, so the zeros below also show
  // that old results are replaced.
  ASSERT_TRUE(g.Run());
  EXPECT_EQ(out->GetPixelGreyscale(2, 1, 2), 1065);
  EXPECT_EQ(out->GetPixelGreyscale(1, 2, 2), 0);
  EXPECT_EQ(out->GetPixelGreyscale(2, 2, 1), 0);
}

TEST(kivImageProcessGaussianT, RoundingFollowsTheOutputTypeCode) {
  // Impulse +-16 with sigma 0.5: centre +-12.592, neighbours +-1.704. Integer codes round half
  // away from zero (-1.704 -> -2, symmetric with +1.704 -> 2); other codes truncate.
  struct Case {
    const char* name;
    short impulse;
    unsigned short code;
    short centre, side;
  };
  const Case cases[] = {
      {"short, positive", 16, 15, 13, 2},
      {"short, negative", -16, 15, -13, -2},
      {"float code, positive", 16, 64, 12, 1},
      {"float code, negative", -16, 64, -12, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = kivtest::MakeVolume<short>(5, 1, 1);
    in->GetImageData()[2] = c.impulse;
    auto out = kivtest::MakeVolume<short>(5, 1, 1);
    // Only the type code changes here; the voxels are still stored and read as short, so the code
    // alone decides between 13 and 12 for 12.592.
    out->SetDataType(c.code);
    Gaussian g;
    g.SetImages(in.get(), out.get());
    g.SetSigma(0.5f, 0.f, 0.f, 0.f);
    ASSERT_TRUE(g.Run());
    EXPECT_EQ(out->GetImageData()[2], c.centre);
    EXPECT_EQ(out->GetImageData()[1], c.side);
    EXPECT_EQ(out->GetImageData()[3], c.side);
  }
}

TEST(kivImageProcessGaussianT, SmallSigmaAndConstantImagesPassThrough) {
  auto ramp = kivtest::MakeRampVolume<short>(4, 3, 2, 1.f, short(-7));
  auto constant = kivtest::MakeVolume<short>(6, 5, 4, 1.f, short(-300));
  struct Case {
    const char* name;
    const kivImageDataT<short>* in;
    float sigma;
  };
  // The radius is floor(2 sigma): 0.98 gives 0, a single tap of 1, and 3.0 gives 3. Clamped reads
  // at the borders of the constant image see -300 too, and taps that sum to 1 keep it.
  const Case cases[] = {{"sigma below 0.5: r = 0", ramp.get(), 0.49f},
                        {"constant image with r = 3, borders included", constant.get(), 1.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivImageDataT<short> out;
    Gaussian g;
    g.SetImages(c.in, &out);
    g.SetSigma(c.sigma, c.sigma, c.sigma, c.sigma);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(g.Run());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no output at the default level
    // The output starts without a grid, so this check must come before the loop, which indexes
    // both buffers with the input's pixel count.
    ASSERT_TRUE(out.IsSameGrid(c.in));
    for (int i = 0; i < c.in->GetNumberOfPixels(); ++i) ASSERT_EQ(out.GetImageData()[i], c.in->GetImageData()[i]) << i;
  }
}

TEST(kivImageProcessGaussianT, DebugLinesNameEachAxisKernel) {
  auto in = kivtest::MakeRampVolume<short>(4, 3, 2);
  auto out = kivtest::MakeVolume<short>(4, 3, 2);
  Gaussian g;
  g.SetImages(in.get(), out.get());
  // Sizes are 2r + 1: sigma 1 gives 5, while 0 and 0.4 give r = 0 and size 1. The fourth sigma, 5,
  // adds no line for this volume.
  g.SetSigma(1.f, 0.f, 0.4f, 5.f);
  kivVerbosityGuard level(2);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(g.Run());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "debug: dimension 0 kernal size 5\ndebug: dimension 1 kernal size 1\n"
            "debug: dimension 2 kernal size 1\n");
}

TEST(kivImageProcessGaussianT, OutputTakesTheInputGridAndMissingImagesFail) {
  auto in = kivtest::MakeVolume<short>(4, 3, 2, 2.f, short(9));
  auto other = kivtest::MakeVolume<short>(2, 2, 2, 1.f, short(1));
  Gaussian g;
  g.SetImages(in.get(), other.get());
  g.SetSigma(1.f, 1.f, 1.f, 0.f);
  ASSERT_TRUE(g.Run());
  EXPECT_TRUE(other->IsSameGrid(in.get()));
  EXPECT_EQ(other->GetNumberOfPixels(), 24);
  // The last of the 24 new voxels, which the old 2 x 2 x 2 grid did not have.
  EXPECT_EQ(other->GetPixelGreyscale(3, 2, 1), 9);

  g.SetImages(nullptr, other.get());
  EXPECT_FALSE(g.Run());
  g.SetImages(in.get(), nullptr);
  EXPECT_FALSE(g.Run());
  // The pointers are kept as given even when Run refuses them, null included.
  EXPECT_EQ(g.GetInput(), in.get());
  EXPECT_EQ(g.GetOutput(), nullptr);
}

TEST(kivImageProcessGaussianT, OneFilterSmoothsVolumesInTurnAsFreshFilters) {
  // The filter keeps its work volumes between runs: a run after one of the same size, or of
  // another, must give what a fresh filter gives (nothing of the earlier volume may leak in).
  auto ramp = kivtest::MakeRampVolume<short>(6, 5, 4);
  auto impulse = kivtest::MakeVolume<short>(6, 5, 4);
  impulse->GetImageData()[2 * 30 + 2 * 6 + 3] = 9000;
  auto small = kivtest::MakeRampVolume<short>(3, 4, 5);
  const kivImageDataT<short>* inputs[] = {ramp.get(), impulse.get(), small.get(), ramp.get()};
  Gaussian kept;
  kept.SetSigma(1.f, 0.7f, 1.2f, 0.f);
  for (const kivImageDataT<short>* in : inputs) {
    auto fromKept = kivtest::MakeVolume<short>(1, 1, 1);
    auto fromFresh = kivtest::MakeVolume<short>(1, 1, 1);
    kept.SetImages(in, fromKept.get());
    ASSERT_TRUE(kept.Run());
    Gaussian fresh;
    fresh.SetSigma(1.f, 0.7f, 1.2f, 0.f);
    fresh.SetImages(in, fromFresh.get());
    ASSERT_TRUE(fresh.Run());
    ASSERT_EQ(fromKept->GetNumberOfPixels(), in->GetNumberOfPixels());
    for (int i = 0; i < in->GetNumberOfPixels(); ++i)
      ASSERT_EQ(fromKept->GetImageData()[i], fromFresh->GetImageData()[i]) << "voxel " << i;
  }
}

TEST(kivImageProcessGaussianT, SliceBySliceMatchesAxisAfterAxisAtAnyThreadCount) {
  // A volume smoothed into itself goes axis after axis over whole volumes; into another volume it
  // goes slice by slice with a ring of smoothed slices per worker. Both must give the same voxels,
  // at the borders, for kernels wider than the volume, and at 1 or many threads.
  struct Case {
    const char* name;
    int dim;
    int size[4];
    float sigma[4];
  };
  const Case cases[] = {
      {"3-D, every axis", 3, {9, 7, 23, 1}, {1.f, 0.7f, 1.2f, 0.f}},
      {"kernels wider than the volume", 3, {3, 2, 4, 1}, {1.6f, 1.6f, 1.6f, 0.f}},
      {"z only, long volume", 3, {5, 4, 61, 1}, {0.f, 0.f, 0.6f, 0.f}},
      {"x and z only", 3, {17, 3, 30, 1}, {0.8f, 0.f, 1.f, 0.f}},
      {"one slice", 3, {12, 11, 1, 1}, {0.9f, 0.9f, 0.9f, 0.f}},
      {"2-D: no z pass", 2, {13, 9, 1, 1}, {0.7f, 1.1f, 1.1f, 0.f}},
      {"4-D, t unsmoothed: frames apart", 4, {6, 5, 7, 3}, {0.7f, 0.7f, 1.1f, 0.f}},
  };
  ThreadCountScope restore;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = MakeNoiseVolume(c.dim, c.size, 7);
    ASSERT_NE(in, nullptr);
    kivImageDataT<short> inPlace;
    ASSERT_TRUE(inPlace.CopyFrom(in.get()));
    SetThreadCount(1);
    Gaussian g;
    g.SetSigma(c.sigma);
    g.SetImages(&inPlace, &inPlace);
    ASSERT_TRUE(g.Run());
    for (int threads : {1, 4, 16}) {
      SCOPED_TRACE(threads);
      SetThreadCount(threads);
      kivImageDataT<short> out;
      g.SetImages(in.get(), &out);
      ASSERT_TRUE(g.Run());
      ASSERT_TRUE(out.IsSameGrid(in.get()));
      for (int i = 0; i < in->GetNumberOfPixels(); ++i) ASSERT_EQ(out.GetImageData()[i], inPlace.GetImageData()[i]) << i;
    }
  }
}

TEST(kivImageProcessGaussianT, BatchGivesWhatRunGivesForEachVolume) {
  // Volumes of different sizes in one batch share the workers' rings (at one thread a single
  // ring sees them all in turn); none may read another's slices. An output of the wrong grid is
  // given the input's, one of the right grid is reused.
  const int sizeA[4] = {8, 6, 40, 1}, sizeB[4] = {11, 3, 5, 1};
  std::unique_ptr<kivImageDataT<short>> inputs[3] = {MakeNoiseVolume(3, sizeA, 1), MakeNoiseVolume(3, sizeB, 2),
                                                      MakeNoiseVolume(3, sizeA, 3)};
  const kivImageDataT<short>* in[3] = {inputs[0].get(), inputs[1].get(), inputs[2].get()};
  const float unit[4] = {1.f, 1.f, 1.f, 1.f};
  const kivImageInfo identity;
  ThreadCountScope restore;
  Gaussian g;
  g.SetSigma(0.8f, 0.6f, 1.3f, 0.f);
  for (int threads : {1, 6}) {
    SCOPED_TRACE(threads);
    SetThreadCount(threads);
    kivImageDataT<short> batch[3];
    ASSERT_TRUE(batch[0].NewImage(3, sizeA, unit, &identity));  // the right grid
    ASSERT_TRUE(batch[1].NewImage(3, sizeA, unit, &identity));  // the wrong one
    const short* kept = batch[0].GetImageData();
    kivImageDataT<short>* out[3] = {&batch[0], &batch[1], &batch[2]};
    ASSERT_TRUE(g.RunBatch(3, in, out));
    EXPECT_EQ(batch[0].GetImageData(), kept);
    for (int v = 0; v < 3; ++v) {
      SCOPED_TRACE(v);
      kivImageDataT<short> single;
      g.SetImages(in[v], &single);
      ASSERT_TRUE(g.Run());
      ASSERT_TRUE(batch[v].IsSameGrid(in[v]));
      for (int i = 0; i < in[v]->GetNumberOfPixels(); ++i) ASSERT_EQ(batch[v].GetImageData()[i], single.GetImageData()[i]) << i;
    }
  }
  // A missing image fails the batch; an empty batch has nothing to do.
  kivImageDataT<short> spare[3];
  kivImageDataT<short>* out[3] = {&spare[0], &spare[1], &spare[2]};
  in[1] = nullptr;
  EXPECT_FALSE(g.RunBatch(3, in, out));
  EXPECT_TRUE(g.RunBatch(0, nullptr, nullptr));
}

}  // namespace
