/*
 * Times the ranking of ten synthetic atlases against one target, both globally and per label. A
 * fixture derived from the fusion class builds the images, label list and weight tables in its
 * constructor, outside the timing, and then passes them to the inherited ranking call in each
 * iteration.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "fusion/kivMapsLabelFusion.h"
#include "support/kivVolumeFixtures.h"
#include "util/kivMessage.h"

namespace {

constexpr int kAtlases = 10;
constexpr int kLabels = 8;  // background and seven structures

// Seven ellipsoids around the volume centre, moved a little per atlas so that ranks differ.
short LabelAt(int x, int y, int z, int nx, int ny, int nz, int atlas) {
  // Runs from -1.6 to 1.6 voxels and repeats every five atlases: atlas 0 gives -1.6, atlas 2 gives
  // 0, atlas 5 gives -1.6 again.
  const double shift = 0.8 * (atlas % 5) - 1.6;
  // Counting down lets the highest label win where ellipsoids overlap.
  for (int k = kLabels - 1; k >= 1; --k) {
    const double angle = 0.9 * k;
    const double cx = nx / 2.0 + 0.22 * nx * std::cos(angle) + shift;
    const double cy = ny / 2.0 + 0.22 * ny * std::sin(angle) - 0.5 * shift;
    const double cz = nz / 2.0 + 0.1 * nz * std::sin(2.0 * angle);
    const double rx = 0.09 * nx + 1.5 * k, ry = 0.08 * ny + k, rz = 0.12 * nz;
    const double dx = (x - cx) / rx, dy = (y - cy) / ry, dz = (z - cz) / rz;
    if (dx * dx + dy * dy + dz * dz <= 1.0) return static_cast<short>(100 * k);
  }
  return 0;
}

// Ranking of 10 atlases, globally and per structure, with the default settings (NMI, 5 mm bands,
// 1 mm sampling, so the per-structure masks are built at 2 mm).
class RankingFixture : public kivMapsLabelFusion {
 public:
  RankingFixture(int nx, int ny, int nz) : m_images(kAtlases), m_labels(kAtlases) {
    m_target = kivtest::MakeVolume<short>(nx, ny, nz);
    for (int a = 0; a < kAtlases; ++a) {
      // The copies give each atlas volumes of the target's size; the loop below overwrites every
      // voxel.
      m_images[a].CopyFrom(m_target.get());
      m_labels[a].CopyFrom(m_target.get());
      short* pImage = m_images[a].GetImageData();
      short* pLabel = m_labels[a].GetImageData();
      short* pTarget = m_target->GetImageData();
      for (int z = 0, i = 0; z < nz; ++z)
        for (int y = 0; y < ny; ++y)
          for (int x = 0; x < nx; ++x, ++i) {
            const short label = LabelAt(x, y, z, nx, ny, nz, a);
            const short texture = static_cast<short>((x * 7 + y * 13 + z * 3 + a * 5) % 41);
            pLabel[i] = label;
            pImage[i] = static_cast<short>(200 + 3 * label + texture);
            // The target is filled once, during the first atlas's pass. Its labels use index 7,
            // whose shift is 0.8 * 2 - 1.6 = 0, so atlases 2 and 7 match its anatomy exactly.
            // Inside label 100 the target is 510 plus texture, an atlas 500 plus texture.
            if (a == 0) pTarget[i] = static_cast<short>(210 + 3 * LabelAt(x, y, z, nx, ny, nz, 7) + texture);
          }
    }
    m_nLabels = kLabels;
    m_pLabels = new short[kLabels];
    // These must be the values LabelAt returns: 0, 100, up to 700.
    for (int l = 0; l < kLabels; ++l) m_pLabels[l] = static_cast<short>(100 * l);
    m_weights.assign(kAtlases, 0.0f);
    m_labelWeights.assign(static_cast<size_t>(kLabels) * kAtlases, 0.0f);
    // Each row points into the flat table, label 2 starting at element 20, so m_labelWeights must
    // have its final size before this and must not be resized later.
    for (int l = 0; l < kLabels; ++l) m_rows.push_back(&m_labelWeights[static_cast<size_t>(l) * kAtlases]);
  }

  bool Rank() {
    return ComputeAtlasRanks(kAtlases, m_images.data(), m_labels.data(), m_target.get(), m_weights.data(),
                             true, m_nLabels, m_pLabels, m_rows.data());
  }
  float Weight(int a) const { return m_weights[a]; }

 private:
  std::unique_ptr<kivImageDataT<short>> m_target;
  std::vector<kivImageDataT<short>> m_images, m_labels;
  std::vector<float> m_weights, m_labelWeights;
  std::vector<float*> m_rows;
};

void BM_ComputeAtlasRanks(benchmark::State& state) {
  const int nx = static_cast<int>(state.range(0)), ny = static_cast<int>(state.range(1)),
            nz = static_cast<int>(state.range(2));
  kivVerbosityGuard quiet(0);
  RankingFixture fixture(nx, ny, nz);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fixture.Rank());
    benchmark::DoNotOptimize(fixture.Weight(0));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(nx) * ny * nz * kAtlases);
}

}  // namespace

// One iteration per size is fixed here, instead of letting the library choose a count.
BENCHMARK(BM_ComputeAtlasRanks)->Args({128, 128, 80})->Args({256, 256, 160})->Unit(benchmark::kSecond)->Iterations(1);
