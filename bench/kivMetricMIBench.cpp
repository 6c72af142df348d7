/*
 * Times one similarity value between two synthetic CT-like volumes, over the whole grid or with a
 * thin shell as mask. The volumes and the mask are built before the loop, so only the metric's own
 * work is measured.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "metrics/kivMetricMI.h"
#include "support/kivVolumeFixtures.h"

namespace {

// CT-like grey values: smooth structures plus a deterministic texture, so many bins are used.
std::unique_ptr<kivImageDataT<short>> MakeIntensity(int nx, int ny, int nz, int shift) {
  auto v = kivtest::MakeVolume<short>(nx, ny, nz);
  short* p = v->GetImageData();
  for (int z = 0, i = 0; z < nz; ++z) {
    for (int y = 0; y < ny; ++y) {
      for (int x = 0; x < nx; ++x, ++i) {
        // Distance from the volume's central axis along z, so the sine below draws concentric
        // rings.
        const double r = std::sqrt((x - nx / 2.0) * (x - nx / 2.0) + (y - ny / 2.0) * (y - ny / 2.0));
        // The shift is a phase in radians: a shift of 1 moves the rings inward by 9 voxels. Values
        // stay between 320 and 1720, well within short.
        p[i] = static_cast<short>(1000.0 + 600.0 * std::sin(r / 9.0 + shift) + 80.0 * std::cos(0.37 * z) +
                                  ((x * 7 + y * 13 + z * 3) % 41));
      }
    }
  }
  return v;
}

// A shell 10 voxels thick around a sphere, as the ranking's band around label boundaries.
std::unique_ptr<kivImageDataT<short>> MakeBand(int nx, int ny, int nz) {
  auto v = kivtest::MakeVolume<short>(nx, ny, nz);
  short* p = v->GetImageData();
  // For nx = 256 the radius is 76.8, so the shell covers distances from 71.8 to 81.8 voxels.
  const double radius = 0.3 * nx;
  for (int z = 0, i = 0; z < nz; ++z) {
    for (int y = 0; y < ny; ++y) {
      for (int x = 0; x < nx; ++x, ++i) {
        const double dx = x - nx / 2.0, dy = y - ny / 2.0, dz = z - nz / 2.0;
        const double d = std::sqrt(dx * dx + dy * dy + dz * dz);
        p[i] = std::fabs(d - radius) <= 5.0 ? 1 : 0;
      }
    }
  }
  return v;
}

// The ranking's whole-volume similarity: one call per atlas and per label.
void BM_GetMIValueFromImages(benchmark::State& state) {
  const int nx = static_cast<int>(state.range(0));
  const int ny = static_cast<int>(state.range(1));
  const int nz = static_cast<int>(state.range(2));
  const bool masked = state.range(3) != 0;
  auto target = MakeIntensity(nx, ny, nz, 0);
  auto atlas = MakeIntensity(nx, ny, nz, 1);
  // Without a band the metric is handed a null mask.
  auto band = masked ? MakeBand(nx, ny, nz) : nullptr;
  for (auto _ : state) {
    kivMetricMI metric;
    metric.m_iMIType = 2;
    benchmark::DoNotOptimize(metric.GetMIValueFromImages(target.get(), atlas.get(), band.get()));
  }
  // Counts the full grid even when masked, so the rates of both cases refer to the same number of
  // voxels.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nx) * ny * nz);
}
BENCHMARK(BM_GetMIValueFromImages)
    ->ArgNames({"nx", "ny", "nz", "band"})
    ->Args({256, 256, 160, 1})
    ->Args({256, 256, 160, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
