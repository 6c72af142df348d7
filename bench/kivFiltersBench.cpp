#include <benchmark/benchmark.h>

#include "filters/kivImageProcessEntropyImage.h"
#include "filters/kivImageProcessGaussianT.h"
#include "filters/kivLabelMorphology.h"
#include "support/kivPhantomFixtures.h"
#include "support/kivVolumeFixtures.h"

namespace {

// Gaussian of sigma 2 voxels on every axis (9 taps per pass), as for the scale images.
void BM_GaussianSigma2(benchmark::State& state) {
  const int nx = static_cast<int>(state.range(0)), ny = static_cast<int>(state.range(1));
  const int nz = static_cast<int>(state.range(2));
  kivtest::Phantom phantom = kivtest::MakeHeartPhantom(nx, ny, nz);
  kivImageDataT<short> out;
  kivImageProcessGaussianT<short, short> gauss;
  gauss.SetImages(phantom.intensity.get(), &out);
  gauss.SetSigma(2.f, 2.f, 2.f, 0.f);
  for (auto _ : state) benchmark::DoNotOptimize(gauss.Run());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nx) * ny * nz);
}
BENCHMARK(BM_GaussianSigma2)->Args({256, 256, 160})->Unit(benchmark::kMillisecond);

// Times dilating a fresh copy of labels by radius voxels; the copy is made outside the timing.
void TimeDilation(benchmark::State& state, const kivImageDataT<short>& labels, float radius) {
  kivImageDataT<short> work;
  kivImageDataT<short>* workPtr = &work;
  for (auto _ : state) {
    state.PauseTiming();
    labels.CloneTo(&workPtr);
    state.ResumeTiming();
    benchmark::DoNotOptimize(DilateLabelImage(&work, radius, 0));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(labels.GetNumberOfPixels()));
}

// Growing all six phantom labels by 5 voxels (the volume path), from a fresh copy each time.
void BM_DilateLabelImage5(benchmark::State& state) {
  const int nx = static_cast<int>(state.range(0)), ny = static_cast<int>(state.range(1));
  const int nz = static_cast<int>(state.range(2));
  kivtest::Phantom phantom = kivtest::MakeHeartPhantom(nx, ny, nz);
  TimeDilation(state, *phantom.labels, 5.f);
}
BENCHMARK(BM_DilateLabelImage5)->Args({256, 256, 160})->Unit(benchmark::kMillisecond);

// One structure (label 500) grown by 5 voxels, as the ranking grows the mask of each structure:
// few seeds, so the work outside the seeds' balls shows.
void BM_DilateOneStructure5(benchmark::State& state) {
  const int nx = static_cast<int>(state.range(0)), ny = static_cast<int>(state.range(1));
  const int nz = static_cast<int>(state.range(2));
  kivtest::Phantom phantom = kivtest::MakeHeartPhantom(nx, ny, nz);
  short* labels = phantom.labels->GetImageData();
  for (int i = 0, n = phantom.labels->GetNumberOfPixels(); i < n; ++i) labels[i] = labels[i] == 500 ? 1 : 0;
  TimeDilation(state, *phantom.labels, 5.f);
}
BENCHMARK(BM_DilateOneStructure5)->Args({256, 256, 160})->Unit(benchmark::kMillisecond);

// The entropy image of the entropy-image fusion: radius 2, step 2, whole volume (arg 3 = 0) or
// inside the labels dilated by 5 voxels (arg 3 = 1), as the fusion's region mask.
void BM_EntropyImage(benchmark::State& state) {
  const int nx = static_cast<int>(state.range(0)), ny = static_cast<int>(state.range(1));
  const int nz = static_cast<int>(state.range(2));
  kivtest::Phantom phantom = kivtest::MakeHeartPhantom(nx, ny, nz);
  const bool masked = state.range(3) != 0;
  if (masked) DilateLabelImage(phantom.labels.get(), 5.f, 0);
  auto out = kivtest::MakeVolume<float>(nx, ny, nz);
  kivImageProcessEntropyImage entropy;
  entropy.SetImages(phantom.intensity.get(), out.get());
  for (auto _ : state)
    benchmark::DoNotOptimize(entropy.ComputeEntropyImage(2, 2, masked ? phantom.labels.get() : nullptr));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nx) * ny * nz);
}
BENCHMARK(BM_EntropyImage)->Args({256, 256, 160, 0})->Args({256, 256, 160, 1})->Unit(benchmark::kMillisecond);

}  // namespace
