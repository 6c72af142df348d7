/*
 * Times building a joint histogram of two textured volumes that differ only by a shift along x.
 * Both volumes are made once, before timing; the last argument selects the PDF type, so the two
 * registered runs compare types 1 and 2 on the same data.
 */
#include <benchmark/benchmark.h>

#include <memory>

#include "metrics/kivImageHistogramT.h"
#include "support/kivVolumeFixtures.h"

namespace {

// Grey values spread over ~1200 levels with a deterministic texture; the second image is shifted.
std::unique_ptr<kivImageDataT<short>> MakeTextured(int nx, int ny, int nz, int shift) {
  auto v = kivtest::MakeVolume<short>(nx, ny, nz);
  short* p = v->GetImageData();
  // The values run from -200 to 999. At the origin, shift 0 gives -200 and shift 3 gives 21 - 200
  // = -179.
  for (int z = 0, i = 0; z < nz; ++z)
    for (int y = 0; y < ny; ++y)
      for (int x = 0; x < nx; ++x, ++i) p[i] = static_cast<short>(((x + shift) * 7 + y * 5 + z * 3) % 1200 - 200);
  return v;
}

// The fusion's joint target/atlas table: one whole-volume pass per atlas.
void BM_EvaluateHistogram(benchmark::State& state) {
  const int nx = static_cast<int>(state.range(0));
  const int ny = static_cast<int>(state.range(1));
  const int nz = static_cast<int>(state.range(2));
  const int pdfType = static_cast<int>(state.range(3));
  auto target = MakeTextured(nx, ny, nz, 0);
  auto atlas = MakeTextured(nx, ny, nz, 3);
  // A new histogram each time keeps results from carrying over, so its setup is part of the
  // timing.
  for (auto _ : state) {
    kivImageHistogramT<short> histogram;
    const kivImageDataT<short>* images[2] = {target.get(), atlas.get()};
    histogram.SetImages(2, images);
    histogram.SetPDFType(pdfType);
    benchmark::DoNotOptimize(histogram.EvaluateHistogram());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nx) * ny * nz);
}
BENCHMARK(BM_EvaluateHistogram)
    ->ArgNames({"nx", "ny", "nz", "pdf"})
    ->Args({256, 256, 160, 1})
    ->Args({256, 256, 160, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
