#include "fusion/kivPatchSearchWorkspace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>

#include "fusion/kivMapsLabelFusionPatchSearch.h"
#include "image/kivImageInfo.h"
#include "support/kivFusionFixtures.h"

// Every allocation of this test program passes here, so a test can count those of a few calls.
namespace {
std::atomic<bool> g_bCounting{false};
std::atomic<long> g_nAllocations{0};
}  // namespace

void* operator new(std::size_t size) {
  if (g_bCounting) ++g_nAllocations;
  if (void* p = std::malloc(size > 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Symmetric K x K systems shaped like the joint label fusion's: squared Gram entries of error rows
// plus a regularised diagonal, from a fixed linear congruential stream.
std::vector<float> GramSystem(int K, int L, unsigned seed, float lambda, bool duplicateRow) {
  std::vector<float> rows(static_cast<size_t>(K) * L);
  unsigned state = seed;
  for (float& v : rows) {
    state = state * 1664525u + 1013904223u;
    v = static_cast<float>(state >> 8) / 16777216.f * 3.f;
  }
  if (duplicateRow && K > 1) std::memcpy(&rows[L], &rows[0], sizeof(float) * L);
  std::vector<float> A(static_cast<size_t>(K) * K);
  for (int p = 0; p < K; ++p)
    for (int q = 0; q <= p; ++q) {
      float s = 0.f;
      for (int k = 0; k < L; ++k) s += rows[p * L + k] * rows[q * L + k];
      s /= static_cast<float>(L - 1);
      A[p * K + q] = A[q * K + p] = s * s;
    }
  for (int p = 0; p < K; ++p) A[p * K + p] += lambda;
  return A;
}

TEST(kivPatchSearchWorkspace, SolveGivesTheBitsOfTheLibraryDecomposition) {
  struct Case { const char* name; int K; int L; unsigned seed; float lambda; bool duplicate; };
  const Case kCases[] = {
      {"one atlas", 1, 7, 1, 0.1f, false},
      {"five atlases, method 5 regularisation", 5, 33, 2, 0.1f, false},
      {"twenty atlases, method 3 regularisation", 20, 125, 3, 2.f, false},
      {"two equal rows without regularisation (a zero singular value)", 6, 7, 4, 0.f, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<float> A = GramSystem(c.K, c.L, c.seed, c.lambda, c.duplicate);
    kivPatchSearchWorkspace ws;
    ws.Allocate(c.K + 3, 1, 1);  // larger than the system, as when only some atlases are selected
    std::copy(A.begin(), A.end(), ws.System());
    std::vector<float> w(c.K, -1.f);
    ws.SolveUnitSystem(c.K, w.data());
    const vnl_svd<float> svd(vnl_matrix<float>(A.data(), c.K, c.K), 0.0);
    const vnl_vector<float> expected = svd.solve(vnl_vector<float>(c.K, 1.f));
    for (int p = 0; p < c.K; ++p) {
      ASSERT_TRUE(std::isfinite(w[p]));
      EXPECT_EQ(w[p], expected[p]) << "weight " << p;
    }
  }
}

// The weights of intensity patches against a plain reference: rows of |atlas - target| of the
// normalised patches, the system summed entry by entry, the library's decomposition, the weights
// over their float sum. Seven atlases, so that the system's rows fill no whole block of four.
TEST(kivPatchSearchWorkspace, WeightsAreTheBitsOfThePlainSystem) {
  kivtest::FusionCaseSettings settings;
  settings.nx = settings.ny = settings.nz = 12;
  settings.nAtlas = 7;
  kivtest::FusionCase fc = kivtest::MakeFusionCase(settings);
  kivMapsLabelFusionPatchSearch fusion;
  fusion.SetPatchParameters(2, 0, 1.f, 1.f);
  fusion.SetTargetImage(fc.target.get());
  fusion.SetAtlasImages(fc.nAtlas, fc.atlasImages.get());
  fusion.m_fRegularization = 0.1f;
  kivImageInfo info;
  fc.target->GetImageInfo(&info);
  const int L = fusion.CountBallOffsets(3, 2.f);
  std::vector<int> offsets(L);
  fusion.ComputePatchAndSearchOffsets(&info, 0, offsets.data(), 0.f, nullptr, nullptr, nullptr);
  kivPatchSearchRun run;
  fusion.FillSearchRun(1, &run);
  run.SetPatch(L, offsets.data());
  kivPatchSearchWorkspace ws;
  ws.Allocate(fc.nAtlas, L, 1);
  const int K = fc.nAtlas;
  for (int voxel : {(6 * 12 + 6) * 12 + 6, (5 * 12 + 7) * 12 + 4, (7 * 12 + 3) * 12 + 8}) {
    SCOPED_TRACE(testing::Message() << "voxel " << voxel);
    std::vector<float> target(L);
    std::vector<std::vector<float>> errors(K, std::vector<float>(L));
    fusion.ExtractNormalizedPatch(target.data(), L, fc.target.get(), voxel, offsets.data());
    for (int a = 0; a < K; ++a) {
      const int location = voxel + (a % 3) - 1;
      ws.m_pSelected[a] = true;
      ws.m_pBestLocation[a] = location;
      fusion.ExtractNormalizedPatch(errors[a].data(), L, &fc.atlasImages[a], location, offsets.data());
      for (int k = 0; k < L; ++k) errors[a][k] = std::fabs(errors[a][k] - target[k]);
    }
    vnl_matrix<float> A(K, K);
    for (int p = 0; p < K; ++p)
      for (int q = 0; q < K; ++q) {
        float s = 0.f;
        for (int k = 0; k < L; ++k) s += errors[p][k] * errors[q][k];
        s /= static_cast<float>(L - 1);
        A(p, q) = s * s + (p == q ? 0.1f : 0.f);
      }
    const vnl_vector<float> w = vnl_svd<float>(A, 0.0).solve(vnl_vector<float>(K, 1.f));
    float sum = 0.f;
    for (int p = 0; p < K; ++p) sum += w[p];
    const float reciprocal = static_cast<float>(1.0 / sum);

    std::copy(target.begin(), target.end(), ws.TargetPatch());
    ASSERT_TRUE(fusion.ComputeJointLabelFusionWeights(run, voxel, K, ws));
    for (int a = 0; a < K; ++a) EXPECT_EQ(w[a] * reciprocal, ws.m_pWeights[a]) << "atlas " << a;
  }
}

// A voxel's whole path (selection, search, weights) on buffers allocated once per worker.
TEST(kivPatchSearchWorkspace, VoxelPathAllocatesNothing) {
  kivtest::FusionCaseSettings settings;
  settings.nx = settings.ny = settings.nz = 12;
  settings.nAtlas = 6;
  kivtest::FusionCase fc = kivtest::MakeFusionCase(settings);
  kivMapsLabelFusionPatchSearch fusion;
  fusion.SetPatchParameters(1, 1, 1.f, 1.f);
  fusion.SetTargetImage(fc.target.get());
  fusion.SetAtlasImages(fc.nAtlas, fc.atlasImages.get());
  kivImageInfo info;
  fc.target->GetImageInfo(&info);
  const int nPatch = fusion.CountBallOffsets(3, 1.f), nSearch = fusion.CountBallOffsets(3, 1.f);
  std::vector<int> patchOffsets(nPatch), searchOffsets(nSearch);
  std::vector<float> searchWeights(nSearch);
  fusion.ComputePatchAndSearchOffsets(&info, 0, patchOffsets.data(), 0.f, nullptr, searchOffsets.data(),
                                      searchWeights.data());
  // A joint-PDF table that is neither flat nor certain, so the weights need the decomposition.
  kivJointPdfLookup lookup;
  lookup.m_pTargetCell.resize(65536);
  lookup.m_pAtlasCell.resize(65536);
  for (int g = 0; g < 65536; ++g) {
    lookup.m_pTargetCell[g] = g % 4;
    lookup.m_pAtlasCell[g] = 4 * (g % 3);
  }
  for (int cell = 0; cell < 12; ++cell) {
    lookup.m_pConditional.push_back(0.05f + 0.07f * cell);
    lookup.m_pLogRegularised.push_back(std::log(lookup.m_pConditional.back() + 0.0001f));
  }
  const std::vector<kivJointPdfLookup> lookups(fc.nAtlas, lookup);
  const float atlasWeights[6] = {1.f, 1.f, 1.f, 1.f, 1.f, 1.f};

  for (int mode : {1, 2, 3, 4}) {
    SCOPED_TRACE(testing::Message() << "mode " << mode);
    kivPatchSearchRun run;
    fusion.FillSearchRun(mode, &run);
    run.SetPatch(nPatch, patchOffsets.data());
    run.SetSearch(nSearch, searchOffsets.data(), searchWeights.data());
    run.m_pLookups = lookups.data();
    run.m_pAtlasEntropy = fc.atlasImages.get();
    run.m_pTargetEntropy = fc.target.get();
    run.m_pAtlasWeights = atlasWeights;
    kivPatchSearchWorkspace ws;
    ws.Allocate(fc.nAtlas, nPatch, nSearch);
    const int N = fc.target->GetNumberOfPixels();
    int voxels = 0;
    double weightSum = 0.0;
    g_nAllocations = 0;
    g_bCounting = true;
    // Every voxel, the volume's first and last ones (patches cut by the edge) included.
    for (int n = 0; n < N; ++n) {
      const int nSelected = kivMapsLabelFusionPatchSearch::SelectVotingAtlases(run, n, ws.m_pSelected);
      fusion.SearchBestAtlasMatches(run, n, ws);
      fusion.ComputeJointLabelFusionWeights(run, n, nSelected, ws);
      for (int a = 0; a < fc.nAtlas; ++a) weightSum += ws.m_pWeights[a];
      ++voxels;
    }
    g_bCounting = false;
    EXPECT_EQ(0, g_nAllocations.load());
    EXPECT_NEAR(weightSum, voxels, 1e-3 * voxels);  // weights sum to 1 at every voxel (float rounding)
  }
}

}  // namespace
