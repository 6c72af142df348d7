#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "app/FusionRunSettings.h"
#include "app/kivRunLabelFusion.h"
#include "fusion/kivMapsLabelFusionPatchSearch.h"
#include "support/kivFusionFixtures.h"
#include "util/kivMessage.h"

// The tool's methods 1, 3, 4 and 5 (radii 2 2), through its own dispatch, on a 128x128x96 target with 8 atlases and 6 labels, the atlases
// being smooth random deformations of the target's label map. Peak memory is the process's
// high-water mark, so run one method per process for a clean figure:
//   kiv_bench --benchmark_filter='BM_LabelFusionMethod/3/'

namespace {

kivtest::FusionCase& SharedCase() {
  static kivtest::FusionCase fc = [] {
    kivtest::FusionCaseSettings s;
    s.nx = 128, s.ny = 128, s.nz = 96;
    s.nAtlas = 8;
    s.nLabels = 6;
    s.maxDisplacement = 5.f;
    return kivtest::MakeFusionCase(s);
  }();
  return fc;
}

double PeakResidentMegabytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;  // kilobytes on Linux
}

void BM_LabelFusionMethod(benchmark::State& state) {
  kivtest::FusionCase& fc = SharedCase();
  const int method = static_cast<int>(state.range(0));
  const std::string name = "-method" + std::to_string(method);
  std::vector<const char*> argv = {"vozOdudoVudi", "t", "out", "8", "i", "l", name.c_str()};
  if (method != 1) argv.insert(argv.end(), {"2", "2"});
  const float spacing[4] = {1.f, 1.f, 1.f, 1.f};
  const std::vector<short> structures = {100, 200, 300, 400, 500};
  double dice = 0.0;
  for (auto _ : state) {
    kivVerbosityGuard quiet(0);
    kivImageDataT<short> result;
    FusionRunSettings settings;
    kivMapsLabelFusionPatchSearch fusion;
    const bool read = ReadFusionRunOptions(static_cast<int>(argv.size()), argv.data(), spacing, &settings);
    if (read) ConfigureFusion(&fusion, settings, fc.nAtlas, fc.target.get(), fc.atlasImages.get(), fc.atlasLabels.get());
    if (!read || !RunFusionMethod(&fusion, settings) || !fusion.GetResultLabelImage(&result)) {
      state.SkipWithError("fusion failed");
      return;
    }
    dice = kivtest::MeanDice(result, *fc.truth, structures);
    benchmark::DoNotOptimize(result.GetImageData());
  }
  state.SetItemsProcessed(state.iterations() * fc.target->GetNumberOfPixels());
  state.counters["mean_dice"] = dice;
  state.counters["majority_dice"] = kivtest::MeanDice(*kivtest::MajorityVote(fc), *fc.truth, structures);
  state.counters["peak_rss_MB"] = PeakResidentMegabytes();
}

}  // namespace

BENCHMARK(BM_LabelFusionMethod)->Arg(1)->Arg(3)->Arg(4)->Arg(5)->Unit(benchmark::kSecond)->Iterations(1);
