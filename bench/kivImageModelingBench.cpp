#include <benchmark/benchmark.h>

#include "modelling/kivImageModelingLinearT.h"
#include "support/kivPhantomFixtures.h"

namespace {

// Bringing one atlas onto a target grid rotated by 10 degrees: linear model for the intensity
// image (arg 3 = 1), nearest model for the label image (arg 3 = 0). Each iteration starts from
// an untouched copy, made outside the timed region.
void BM_ResampleIntoRotatedGeometry(benchmark::State& state) {
  const int nx = static_cast<int>(state.range(0)), ny = static_cast<int>(state.range(1));
  const int nz = static_cast<int>(state.range(2));
  const bool linear = state.range(3) != 0;
  kivtest::Phantom phantom = kivtest::MakeHeartPhantom(nx, ny, nz);
  const kivImageDataT<short>& source = linear ? *phantom.intensity : *phantom.labels;
  const kivImageInfo target = kivtest::RotatedAboutCentre(source, 0.17453292f);
  kivImageModelingBaseT<short, float> nearest;
  kivImageModelingLinearT<short, float> interpolating;
  kivImageModelingBaseT<short, float>& model = linear ? interpolating : nearest;
  kivImageDataT<short> work;
  kivImageDataT<short>* workPtr = &work;
  for (auto _ : state) {
    state.PauseTiming();
    source.CloneTo(&workPtr);
    model.SetImage(&work);
    state.ResumeTiming();
    benchmark::DoNotOptimize(model.ResampleIntoGeometry(&target));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nx) * ny * nz);
}
BENCHMARK(BM_ResampleIntoRotatedGeometry)->Args({256, 256, 160, 1})->Args({256, 256, 160, 0})->Unit(benchmark::kMillisecond);

}  // namespace
