#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "app/FusionRunSettings.h"
#include "app/kivRunLabelFusion.h"
#include "fusion/kivMapsLabelFusionPatchSearch.h"
#include "image/kivImageInfo.h"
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

// One voxel's path through the engine (select, search, joint label fusion weights) on one
// thread, patch and search radii 2: mode 1 (method 5) or 2 (method 3, on a synthetic joint-PDF
// table), with 10 or 20 atlases voting; items are voxels.
void BM_VoxelPath(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  const int nAtlas = static_cast<int>(state.range(1));
  static kivtest::FusionCase fc = [] {
    kivtest::FusionCaseSettings s;
    s.nx = s.ny = 48, s.nz = 32;
    s.nAtlas = 20;
    s.nLabels = 6;
    s.maxDisplacement = 3.f;
    return kivtest::MakeFusionCase(s);
  }();
  kivMapsLabelFusionPatchSearch fusion;
  fusion.SetPatchParameters(2, 2, 1.f, 1.f);
  fusion.SetTargetImage(fc.target.get());
  fusion.SetAtlasImages(nAtlas, fc.atlasImages.get());
  kivImageInfo info;
  fc.target->GetImageInfo(&info);
  const int nPatch = fusion.CountBallOffsets(3, 2.f), nSearch = fusion.CountBallOffsets(3, 2.f);
  std::vector<int> patchOffsets(nPatch), searchOffsets(nSearch);
  std::vector<float> searchWeights(nSearch);
  fusion.ComputePatchAndSearchOffsets(&info, 0, patchOffsets.data(), 0.f, nullptr, searchOffsets.data(),
                                      searchWeights.data());
  kivJointPdfLookup lookup;
  lookup.m_pTargetCell.resize(65536);
  lookup.m_pAtlasCell.resize(65536);
  for (int g = 0; g < 65536; ++g) {
    lookup.m_pTargetCell[g] = (g / 16) % 64;
    lookup.m_pAtlasCell[g] = 64 * ((g / 16) % 64);
  }
  for (int cell = 0; cell < 64 * 64; ++cell) {
    lookup.m_pConditional.push_back(0.001f + 0.9f * static_cast<float>((cell * 37) % 101) / 101.f);
    lookup.m_pLogRegularised.push_back(std::log(lookup.m_pConditional.back() + 0.0001f));
  }
  const std::vector<kivJointPdfLookup> lookups(nAtlas, lookup);
  const std::vector<float> atlasWeights(nAtlas, 1.f);
  kivPatchSearchRun run;
  fusion.FillSearchRun(mode, &run);
  run.SetPatch(nPatch, patchOffsets.data());
  run.SetSearch(nSearch, searchOffsets.data(), searchWeights.data());
  run.m_pLookups = lookups.data();
  run.m_pAtlasWeights = atlasWeights.data();
  kivPatchSearchWorkspace ws;
  ws.Allocate(nAtlas, nPatch, nSearch);
  // The central slab, where the search works on whole blocks of candidates as on most voxels.
  const int slice = 48 * 48, first = 8 * slice, last = 24 * slice;
  double weightSum = 0.0;
  for (auto _ : state) {
    for (int n = first; n < last; ++n) {
      const int nSelected = kivMapsLabelFusionPatchSearch::SelectVotingAtlases(run, n, ws.m_pSelected);
      fusion.SearchBestAtlasMatches(run, n, ws);
      fusion.ComputeJointLabelFusionWeights(run, n, nSelected, ws);
      weightSum += ws.m_pWeights[0];
    }
  }
  benchmark::DoNotOptimize(weightSum);
  state.SetItemsProcessed(state.iterations() * (last - first));
}

}  // namespace

BENCHMARK(BM_VoxelPath)->Args({1, 10})->Args({1, 20})->Args({2, 10})->Args({2, 20})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelFusionMethod)->Arg(1)->Arg(3)->Arg(4)->Arg(5)->Unit(benchmark::kSecond)->Iterations(1);
