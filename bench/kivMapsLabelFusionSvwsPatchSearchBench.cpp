#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <vector>

#include "fusion/kivMapsLabelFusionSvwsPatchSearch.h"
#include "support/kivFusionFixtures.h"
#include "util/kivMessage.h"

// Method 2 of the tool ("-method2 2 2": patch and search radius 2, sigma 1.0, 3 scale levels,
// atlas-select ratio 0.4, substructure ranking) on the 128x128x96 case with 8 atlases and 6 labels
// that the other methods are measured on. Peak memory is the process's high-water mark, so run it
// in a process of its own: kiv_bench --benchmark_filter=BM_MultiScaleVaryWeightPatch

namespace {

void BM_MultiScaleVaryWeightPatch(benchmark::State& state) {
  kivtest::FusionCaseSettings s;
  s.nx = 128, s.ny = 128, s.nz = 96;
  s.nAtlas = 8;
  s.nLabels = 6;
  s.maxDisplacement = 3.f;
  kivtest::FusionCase fc = kivtest::MakeFusionCase(s);
  const int radius = static_cast<int>(state.range(0));
  const int levels = static_cast<int>(state.range(1));
  const std::vector<short> structures = {100, 200, 300, 400, 500};
  double dice = 0.0;
  for (auto _ : state) {
    kivVerbosityGuard quiet(0);
    kivMapsLabelFusionSvwsPatchSearch fusion;
    fusion.SetTargetImage(fc.target.get());
    fusion.SetAtlasImages(fc.nAtlas, fc.atlasImages.get());
    fusion.SetAtlasLabels(fc.nAtlas, fc.atlasLabels.get());
    fusion.SetPatchParameters(radius, radius, 1.f, 1.f);
    fusion.SetSubstructureRanking(true);
    fusion.m_fAtlasSelectRatio = 0.4f;
    kivImageDataT<short> result;
    if (!fusion.EvaluateMultiScaleVaryWeightPatch(0.5f * radius, levels) ||
        !fusion.GetResultLabelImage(&result)) {
      state.SkipWithError("fusion failed");
      return;
    }
    dice = kivtest::MeanDice(result, *fc.truth, structures);
    benchmark::DoNotOptimize(result.GetImageData());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.SetItemsProcessed(state.iterations() * fc.target->GetNumberOfPixels());
  state.counters["mean_dice"] = dice;
  state.counters["majority_dice"] = kivtest::MeanDice(*kivtest::MajorityVote(fc), *fc.truth, structures);
  state.counters["peak_rss_MB"] = usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

}  // namespace

BENCHMARK(BM_MultiScaleVaryWeightPatch)->Args({2, 3})->Unit(benchmark::kSecond)->Iterations(1);
