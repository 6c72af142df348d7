/*
 * Builds synthetic fusion cases, a noisy target with its true labels and several deformed atlases,
 * and scores label images by Dice. Shapes are kept as ellipsoids and evaluated at each voxel, so
 * an atlas is made by looking up displaced positions, not by resampling an image. One seeded
 * generator supplies the noise and the deformations in a fixed order, which makes a case
 * repeatable. MajorityVote fuses the atlas labels into a result that DiceOverlap and MeanDice can
 * compare with the truth.
 */
#include "support/kivFusionFixtures.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include "support/kivVolumeFixtures.h"

namespace kivtest {
namespace {

// 64-bit linear congruential generator: identical sequences on every platform and library.
class Generator {
 public:
  explicit Generator(uint64_t seed) : m_state(seed * 6364136223846793005ULL + 1442695040888963407ULL) {}
  double Uniform() {  // [0, 1)
    m_state = m_state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top 53 bits times 2^-53 fit a double exactly, so the largest value stays below 1.
    return static_cast<double>(m_state >> 11) * (1.0 / 9007199254740992.0);
  }
  double Normal() {  // Box-Muller
    // 1 - Uniform() lies in (0, 1], which keeps log away from zero. Each call uses two draws.
    const double u = 1.0 - Uniform();
    const double v = Uniform();
    return std::sqrt(-2.0 * std::log(u)) * std::cos(6.283185307179586 * v);
  }

 private:
  uint64_t m_state;
};

// Indexed by label index, 0 being background. MakeBlobs gives nLabels - 1 blobs, so nLabels can be
// at most 6 unless both tables grow.
constexpr float kGrey[6] = {40.f, 300.f, 420.f, 560.f, 450.f, 700.f};
// Structures differ in texture as well as in grey level, as tissues do.
constexpr float kTexture[6] = {1.0f, 0.5f, 1.5f, 0.8f, 1.2f, 0.6f};

struct Blob {
  float cx, cy, cz, rx, ry, rz;
};

// A central ellipsoid (label 1) with smaller blobs around it that overlap it and each other, so
// that structures share boundaries; later blobs are painted over earlier ones.
std::vector<Blob> MakeBlobs(const FusionCaseSettings& s) {
  std::vector<Blob> blobs;
  const float cx = 0.5f * (s.nx - 1), cy = 0.5f * (s.ny - 1), cz = 0.5f * (s.nz - 1);
  blobs.push_back({cx, cy, cz, 0.28f * s.nx, 0.24f * s.ny, 0.26f * s.nz});
  for (int l = 2; l < s.nLabels; ++l) {
    const float angle = 6.2831853f * (l - 2) / std::max(1, s.nLabels - 2);
    // Along x a blob at angle 0 spans 0.07 to 0.37 nx from the middle and the central ellipsoid
    // reaches 0.28 nx, so they overlap. Odd and even labels shift to opposite sides in z.
    blobs.push_back({cx + 0.22f * s.nx * std::cos(angle), cy + 0.22f * s.ny * std::sin(angle),
                     cz + 0.08f * s.nz * (l % 2 ? 1.f : -1.f), 0.15f * s.nx, 0.14f * s.ny, 0.18f * s.nz});
  }
  return blobs;
}

int LabelIndexAt(const std::vector<Blob>& blobs, float x, float y, float z) {
  int index = 0;
  for (size_t b = 0; b < blobs.size(); ++b) {
    const float dx = (x - blobs[b].cx) / blobs[b].rx;
    const float dy = (y - blobs[b].cy) / blobs[b].ry;
    const float dz = (z - blobs[b].cz) / blobs[b].rz;
    // No early exit: the last blob containing the point wins, which is what paints later blobs
    // over earlier ones.
    if (dx * dx + dy * dy + dz * dz <= 1.f) index = static_cast<int>(b) + 1;
  }
  return index;
}

// Smooth displacement: three low-frequency sine waves per axis, bounded by maxDisplacement.
struct Deformation {
  float amplitude[3][3], phase[3][3], frequency[3][3][3];
  void Draw(Generator& g, float maxDisplacement) {
    for (int c = 0; c < 3; ++c)
      for (int j = 0; j < 3; ++j) {
        // Each wave stays within a third of maxDisplacement, so the three together stay within it
        // on each axis.
        amplitude[c][j] = static_cast<float>((2.0 * g.Uniform() - 1.0) * maxDisplacement / 3.0);
        phase[c][j] = static_cast<float>(6.283185307179586 * g.Uniform());
        // Between 0.5 and 2 cycles across the grid, as At divides the coordinates by the grid
        // size.
        for (int k = 0; k < 3; ++k) frequency[c][j][k] = static_cast<float>(0.5 + 1.5 * g.Uniform());
      }
  }
  float At(int c, float x, float y, float z, const FusionCaseSettings& s) const {
    float d = 0.f;
    for (int j = 0; j < 3; ++j) {
      const float arg = 6.2831853f * (frequency[c][j][0] * x / s.nx + frequency[c][j][1] * y / s.ny +
                                      frequency[c][j][2] * z / s.nz) + phase[c][j];
      d += amplitude[c][j] * std::sin(arg);
    }
    return d;
  }
};

short Noisy(Generator& g, int labelIndex, float noise) {
  const double v = kGrey[labelIndex] + kTexture[labelIndex] * noise * g.Normal();
  // Clamping to 0 to 4000 before rounding keeps strong noise inside the range of short.
  return static_cast<short>(std::lround(std::max(0.0, std::min(v, 4000.0))));
}

}  // namespace

FusionCase MakeFusionCase(const FusionCaseSettings& s) {
  FusionCase fc;
  fc.nAtlas = s.nAtlas;
  const std::vector<Blob> blobs = MakeBlobs(s);
  // Draws go to the target's noise first, then to each atlas's deformation and noise in turn. An
  // added or reordered draw changes everything generated after it, and so any score expected for a
  // given seed.
  Generator g(s.seed);
  fc.truth = MakeVolume<short>(s.nx, s.ny, s.nz);
  fc.target = MakeVolume<short>(s.nx, s.ny, s.nz);
  short* truth = fc.truth->GetImageData();
  short* target = fc.target->GetImageData();
  for (int z = 0, i = 0; z < s.nz; ++z)
    for (int y = 0; y < s.ny; ++y)
      for (int x = 0; x < s.nx; ++x, ++i) {
        const int l = LabelIndexAt(blobs, x, y, z);
        truth[i] = static_cast<short>(100 * l);
        target[i] = Noisy(g, l, s.noise);
      }
  fc.atlasImages.reset(new kivImageDataT<short>[s.nAtlas]);
  fc.atlasLabels.reset(new kivImageDataT<short>[s.nAtlas]);
  for (int a = 0; a < s.nAtlas; ++a) {
    // The copies provide size and geometry; every voxel is overwritten below.
    fc.atlasImages[a].CopyFrom(fc.target.get());
    fc.atlasLabels[a].CopyFrom(fc.truth.get());
    Deformation d;
    d.Draw(g, s.maxDisplacement);
    short* image = fc.atlasImages[a].GetImageData();
    short* labels = fc.atlasLabels[a].GetImageData();
    for (int z = 0, i = 0; z < s.nz; ++z)
      for (int y = 0; y < s.ny; ++y)
        for (int x = 0; x < s.nx; ++x, ++i) {
          const float fx = x, fy = y, fz = z;
          // The displaced point is tested against the undeformed shapes, so labels stay whole
          // values without interpolation, and image and labels of an atlas match exactly.
          const int l = LabelIndexAt(blobs, fx + d.At(0, fx, fy, fz, s), fy + d.At(1, fx, fy, fz, s),
                                     fz + d.At(2, fx, fy, fz, s));
          labels[i] = static_cast<short>(100 * l);
          image[i] = Noisy(g, l, s.noise);
        }
  }
  return fc;
}

double DiceOverlap(const kivImageDataT<short>& a, const kivImageDataT<short>& b, short label) {
  const short* pa = a.GetImageData();
  const short* pb = b.GetImageData();
  long both = 0, inA = 0, inB = 0;
  // The count comes from a, so b needs at least as many pixels, in the same order.
  for (int i = 0, n = a.GetNumberOfPixels(); i < n; ++i) {
    inA += pa[i] == label;
    inB += pb[i] == label;
    both += pa[i] == label && pb[i] == label;
  }
  // A label absent from both images scores 1. With 3 voxels in a, 5 in b and 2 shared, the result
  // is 4 / 8 = 0.5.
  return inA + inB == 0 ? 1.0 : 2.0 * both / (inA + inB);
}

double MeanDice(const kivImageDataT<short>& a, const kivImageDataT<short>& b, const std::vector<short>& labels) {
  double sum = 0.0;
  for (short l : labels) sum += DiceOverlap(a, b, l);
  // Labels absent from both images raise the mean, since each counts as 1.
  return labels.empty() ? 0.0 : sum / labels.size();
}

std::unique_ptr<kivImageDataT<short>> MajorityVote(const FusionCase& fc) {
  auto result = std::make_unique<kivImageDataT<short>>();
  // Only the grid of the truth is wanted; its labels are replaced voxel by voxel.
  result->CopyFrom(fc.truth.get());
  short* out = result->GetImageData();
  for (int i = 0, n = result->GetNumberOfPixels(); i < n; ++i) {
    std::map<short, int> counts;  // ordered: the smallest label wins a tie
    for (int a = 0; a < fc.nAtlas; ++a) ++counts[fc.atlasLabels[a].GetImageData()[i]];
    // Needs at least one atlas, or the map is empty. Votes 200, 100, 200, 100 give 100, since 200
    // does not exceed its count of 2.
    short best = counts.begin()->first;
    int bestCount = 0;
    for (const auto& [label, count] : counts)
      if (count > bestCount) best = label, bestCount = count;
    out[i] = best;
  }
  return result;
}

}  // namespace kivtest
