#include "filters/kivImageProcessEntropyImage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>

#include "support/kivVolumeFixtures.h"
#include "util/kivParallel.h"

namespace {

// Direct evaluation for any radius and step: the (2r+1)^3 linear offsets, samples outside the
// index range dropped, 64 bins of width (max - min + 1) / 64, normaliser (2r+1)^3.
float NaiveEntropy(const kivImageDataT<short>& image, int i, int r, int step) {
  int nx, ny, nz, nt;
  image.GetImageSize(nx, ny, nz, nt);
  const int count = image.GetNumberOfPixels();
  const short* d = image.GetImageData();
  short lo = d[0], hi = d[0];
  for (int k = 0; k < count; ++k) lo = std::min(lo, d[k]), hi = std::max(hi, d[k]);
  const float width = (hi - lo + 1) / 64.f;
  std::map<int, int> bins;
  for (int z = -r; z <= r; ++z)
    for (int y = -r; y <= r; ++y)
      for (int x = -r; x <= r; ++x) {
        const long long j = i + x * step + (static_cast<long long>(y) * step + z * step * ny) * nx;
        if (j >= 0 && j < count) ++bins[static_cast<int>((d[j] - lo) / width)];
      }
  const double n = std::pow(2 * r + 1, 3);
  double s = 0;
  for (const auto& b : bins) s += b.second * std::log(static_cast<double>(b.second));
  return static_cast<float>(std::log(n) - s / n);
}

TEST(kivImageProcessEntropyImage, ConstantImageHasZeroEntropyInside) {
  auto in = kivtest::MakeVolume<short>(11, 11, 11, 1.f, short(-40));
  auto out = kivtest::MakeVolume<float>(11, 11, 11);
  kivImageProcessEntropyImage e;
  e.SetImages(in.get(), out.get());
  ASSERT_TRUE(e.Run());
  // Every voxel whose whole sparse box (linear offsets up to +-(4 + 44 + 484)) lies in the volume.
  const int reach = 4 + 4 * 11 + 4 * 121;
  for (int i = reach; i < 1331 - reach; ++i) ASSERT_NEAR(out->GetImageData()[i], 0.f, 2e-6f) << i;  // float rounding of ln 125
  // Near the ends fewer samples are counted but the normaliser stays 125, so the value is positive.
  EXPECT_GT(out->GetImageData()[0], 0.5f);
}

TEST(kivImageProcessEntropyImage, FlatImageKeepsTheNormaliserOf125) {
  // One slice: only the 25 samples with dz = 0 fall inside. Hand values at the centre pixel:
  // constant: ln 125 - 25 ln 25 / 125 = 4.184539.
  // rows y < 4 are 0 and the others 100: 10 and 15 samples, ln 125 - (10 ln 10 + 15 ln 15) / 125 = 4.319141.
  // values 0 and 1 with one 200 far away: the bin width 201/64 puts 0 and 1 in bin 0, as constant.
  struct Case {
    const char* name;
    int kind;
    float expected;
  };
  const Case cases[] = {{"constant", 0, 4.184539f}, {"two bands", 1, 4.319141f}, {"shared bin", 2, 4.184539f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto in = kivtest::MakeVolume<short>(9, 9, 1);
    short* d = in->GetImageData();
    for (int y = 0; y < 9; ++y)
      for (int x = 0; x < 9; ++x) {
        short v = 7;
        if (c.kind == 1) v = y < 4 ? 0 : 100;
        if (c.kind == 2) v = static_cast<short>((x / 2 + y / 2) % 2);  // the samples mix 0 and 1
        d[y * 9 + x] = v;
      }
    if (c.kind == 2) d[1] = 200;  // x = 1 is not sampled from x = 4 with step 2
    auto out = kivtest::MakeVolume<float>(9, 9, 1);
    kivImageProcessEntropyImage e;
    e.SetImages(in.get(), out.get());
    ASSERT_TRUE(e.Run());
    EXPECT_NEAR(out->GetPixelGreyscale(4, 4, 0), c.expected, 2e-6f);  // hand values to 7 digits
  }
}

TEST(kivImageProcessEntropyImage, MatchesDirectCountsForEveryRadiusAndStep) {
  auto in = kivtest::MakeVolume<short>(7, 6, 5);
  std::srand(7);
  for (int i = 0; i < in->GetNumberOfPixels(); ++i) in->GetImageData()[i] = static_cast<short>(std::rand() % 300 - 100);
  struct Case {
    const char* name;
    int radius, step;
  };
  const Case cases[] = {{"default box", 2, 2}, {"dense box", 1, 1}, {"negative step", 2, -2},
                        {"zero step", 2, 0},   {"radius 0", 0, 3},  {"step wider than a row", 1, 9}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = kivtest::MakeVolume<float>(7, 6, 5);
    kivImageProcessEntropyImage e;
    e.SetImages(in.get(), out.get());
    ASSERT_TRUE(e.ComputeEntropyImage(c.radius, c.step, nullptr));
    for (int i = 0; i < in->GetNumberOfPixels(); ++i)
      ASSERT_NEAR(out->GetImageData()[i], NaiveEntropy(*in, i, c.radius, c.step), 1e-5f) << i;  // float sums
  }
}

TEST(kivImageProcessEntropyImage, MaskSelectsVoxels) {
  auto in = kivtest::MakeRampVolume<short>(6, 5, 4);
  auto out = kivtest::MakeVolume<float>(6, 5, 4, 1.f, -9.f);
  auto mask = kivtest::MakeVolume<short>(6, 5, 4);
  kivImageProcessEntropyImage e;
  e.SetImages(in.get(), out.get());
  ASSERT_TRUE(e.ComputeEntropyImage(2, 2, mask.get()));  // all zero: nothing written
  for (int i = 0; i < 120; ++i) ASSERT_EQ(out->GetImageData()[i], -9.f);
  mask->GetImageData()[37] = 1;
  mask->GetImageData()[100] = -3;
  ASSERT_TRUE(e.ComputeEntropyImage(2, 2, mask.get()));
  for (int i = 0; i < 120; ++i) {
    if (i == 37 || i == 100)
      EXPECT_NEAR(out->GetImageData()[i], NaiveEntropy(*in, i, 2, 2), 1e-5f);
    else
      ASSERT_EQ(out->GetImageData()[i], -9.f) << i;
  }
}

TEST(kivImageProcessEntropyImage, MismatchedOrMissingImagesFail) {
  auto in = kivtest::MakeRampVolume<short>(4, 4, 4);
  auto out = kivtest::MakeVolume<float>(4, 4, 4, 1.f, 5.f);
  auto bigger = kivtest::MakeVolume<float>(4, 4, 5, 1.f, 5.f);
  auto finer = kivtest::MakeVolume<float>(4, 4, 4, 0.5f, 5.f);
  auto wrongMask = kivtest::MakeVolume<short>(4, 5, 4, 1.f, short(1));
  kivImageDataT<float> empty;
  struct Case {
    const char* name;
    const kivImageDataT<short>* input;
    kivImageDataT<float>* output;
    const kivImageDataT<short>* mask;
  };
  const Case cases[] = {
      {"no input", nullptr, out.get(), nullptr},       {"no output", in.get(), nullptr, nullptr},
      {"output of another size", in.get(), bigger.get(), nullptr},
      {"output of another spacing", in.get(), finer.get(), nullptr},
      {"output without voxels", in.get(), &empty, nullptr},
      {"mask of another size", in.get(), out.get(), wrongMask.get()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kivImageProcessEntropyImage e;
    e.SetImages(c.input, c.output);
    EXPECT_FALSE(e.ComputeEntropyImage(2, 2, c.mask));
    if (c.output != nullptr && !c.output->IsEmpty()) {
      for (int i = 0; i < c.output->GetNumberOfPixels(); ++i) ASSERT_EQ(c.output->GetImageData()[i], 5.f);
    }
  }
}

TEST(kivImageProcessEntropyImage, ScaledImageIsTheFloatImageTruncatedAtAnyThreadCount) {
  // The 16-bit form must hold exactly what the float form's values times the factor truncate to,
  // 0 outside the mask, whether the output is new, of another grid, or the input itself, for the
  // sliding count (dense mask) and the fresh one (sparse mask), at 1 and many threads. Three
  // chunks of the parallel passes, so the grey range and the mask count are combined from workers.
  auto in = kivtest::MakeVolume<short>(50, 40, 70);
  std::srand(11);
  for (int i = 0; i < in->GetNumberOfPixels(); ++i) in->GetImageData()[i] = static_cast<short>(std::rand() % 900 - 300);
  const int count = in->GetNumberOfPixels();
  // The extremes of the range lie in the first and the last chunk only.
  in->GetImageData()[5] = 3000;
  in->GetImageData()[count - 5] = -2000;
  auto dense = kivtest::MakeVolume<short>(50, 40, 70, 1.f, short(1));
  auto sparse = kivtest::MakeVolume<short>(50, 40, 70);
  for (int i = 0; i < count; i += 7) dense->GetImageData()[i] = 0, sparse->GetImageData()[i] = 1;
  struct Case {
    const char* name;
    const kivImageDataT<short>* mask;
    bool grey;  // bins over a given range instead of the input's
  };
  const Case cases[] = {{"no mask", nullptr, false}, {"dense mask", dense.get(), false},
                        {"sparse mask", sparse.get(), false},
                        {"given grey range, narrower than the values", dense.get(), true}};
  const int saved = GetThreadCount();
  kivImageProcessEntropyImage e;  // one filter for every run: its kept bins must not leak
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto expected = kivtest::MakeVolume<float>(50, 40, 70);
    if (c.grey)
      e.SetGreyRange(-1000, 2000);
    else
      e.UseInputGreyRange();
    SetThreadCount(1);
    e.SetImages(in.get(), expected.get());
    ASSERT_TRUE(e.ComputeEntropyImage(2, 2, c.mask));
    for (int threads : {1, 5}) {
      SCOPED_TRACE(threads);
      SetThreadCount(threads);
      kivImageDataT<short> fresh;
      auto otherGrid = kivtest::MakeVolume<short>(4, 4, 4, 1.f, short(3));
      kivImageDataT<short> inPlace;
      ASSERT_TRUE(inPlace.CopyFrom(in.get()));
      e.SetImages(in.get(), nullptr);
      ASSERT_TRUE(e.ComputeScaledEntropyImage(2, 2, c.mask, 1000.f, &fresh));
      ASSERT_TRUE(e.ComputeScaledEntropyImage(2, 2, c.mask, 1000.f, otherGrid.get()));
      e.SetImages(&inPlace, nullptr);
      ASSERT_TRUE(e.ComputeScaledEntropyImage(2, 2, c.mask, 1000.f, &inPlace));
      const kivImageDataT<short>* outputs[] = {&fresh, otherGrid.get(), &inPlace};
      for (const kivImageDataT<short>* out : outputs) {
        ASSERT_TRUE(out->IsSameGrid(in.get()));
        for (int i = 0; i < count; ++i) {
          const bool kept = c.mask == nullptr || c.mask->GetImageData()[i] != 0;
          const short want = kept ? static_cast<short>(expected->GetImageData()[i] * 1000.f) : 0;
          ASSERT_EQ(out->GetImageData()[i], want) << i;
        }
      }
    }
  }
  SetThreadCount(saved);
  auto wrongMask = kivtest::MakeVolume<short>(4, 5, 4, 1.f, short(1));
  kivImageDataT<short> out;
  e.SetImages(in.get(), nullptr);
  EXPECT_FALSE(e.ComputeScaledEntropyImage(2, 2, wrongMask.get(), 1000.f, &out));
  EXPECT_FALSE(e.ComputeScaledEntropyImage(2, 2, nullptr, 1000.f, nullptr));
}

}  // namespace
