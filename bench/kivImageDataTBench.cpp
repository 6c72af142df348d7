#include <benchmark/benchmark.h>

#include <memory>

#include "image/kivImageDataT.h"
#include "support/kivVolumeFixtures.h"

namespace {

// One full pass through the virtual (x, y, z, t) accessor, as the per-voxel callers read.
void BM_VirtualAccessorScan(benchmark::State& state) {
  const int n = int(state.range(0));
  auto volume = kivtest::MakeRampVolume<short>(n, n, n);
  for (auto _ : state) {
    long long sum = 0;
    for (int z = 0; z < n; ++z)
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) sum += volume->GetPixelGreyscale(x, y, z, 0);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n * n * n);
}
BENCHMARK(BM_VirtualAccessorScan)->Arg(64)->Arg(128);

// The same pass on the raw buffer, the reference the accessor cost is compared with.
void BM_RawBufferScan(benchmark::State& state) {
  const int n = int(state.range(0));
  auto volume = kivtest::MakeRampVolume<short>(n, n, n);
  const short* data = volume->GetImageData();
  const int count = volume->GetNumberOfPixels();
  for (auto _ : state) {
    long long sum = 0;
    for (int i = 0; i < count; ++i) sum += data[i];
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_RawBufferScan)->Arg(64)->Arg(128);

// Clamped reads at random-ish positions partly outside the grid, as border handling does.
void BM_ClampedReads(benchmark::State& state) {
  const int n = int(state.range(0));
  auto volume = kivtest::MakeRampVolume<short>(n, n, n);
  for (auto _ : state) {
    long long sum = 0;
    for (int i = 0; i < n * n * n; ++i)
      sum += volume->GetPixelGreyscaleClamped((i * 7) % (n + 4) - 2, (i * 13) % (n + 4) - 2,
                                              (i * 3) % (n + 4) - 2);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * n * n * n);
}
BENCHMARK(BM_ClampedReads)->Arg(64);

// NewImage on an unchanged voxel count: buffer reused, only the zero fill remains.
void BM_NewImageReuse(benchmark::State& state) {
  const int n = int(state.range(0));
  auto volume = kivtest::MakeVolume<double>(n, n, n);
  const int size[4] = {n, n, n, 1};
  const float spacing[4] = {1.f, 1.f, 1.f, 1.f};
  const kivImageInfo orientation;
  for (auto _ : state) {
    volume->NewImage(3, size, spacing, &orientation);
    benchmark::DoNotOptimize(volume->GetImageData());
  }
  state.SetItemsProcessed(state.iterations() * n * n * n);
}
BENCHMARK(BM_NewImageReuse)->Arg(128);

void BM_CloneTo(benchmark::State& state) {
  const int n = int(state.range(0));
  auto source = kivtest::MakeRampVolume<short>(n, n, n);
  kivImageDataT<short> target;
  for (auto _ : state) {
    kivImageDataT<short>* p = &target;
    benchmark::DoNotOptimize(source->CloneTo(&p));
  }
  state.SetItemsProcessed(state.iterations() * n * n * n);
}
BENCHMARK(BM_CloneTo)->Arg(128);

}  // namespace
