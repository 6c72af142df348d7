#include "fusion/kivPatchSearchWorkspace.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <v3p_netlib.h>
#include <vnl/algo/vnl_svd.h>
#include <vnl/vnl_matrix.h>
#include <vnl/vnl_vector.h>

void kivPatchSearchWorkspace::Allocate(int nAtlas, int nPatch, int nSearch) {
  m_nAtlas = std::max(nAtlas, 0);
  const size_t L = static_cast<size_t>(std::max(nPatch, 1));
  const size_t n = static_cast<size_t>(std::max(m_nAtlas, 1));
  m_pTargetPatch.assign(L, 0.f);
  m_pAtlasPatchStore.assign(n * L, 0.f);
  m_pAtlasPatchRows.resize(n);
  for (size_t a = 0; a < n; ++a) m_pAtlasPatchRows[a] = m_pAtlasPatchStore.data() + a * L;
  m_pOwnSelected.reset(kivCacheLineAllocator<bool>().allocate(n));
  std::uninitialized_fill_n(m_pOwnSelected.get(), n, false);
  m_pOwnLocation.assign(n, 0);
  m_pOwnWeights.assign(n, 0.f);
  m_pBestSimilarity.assign(n, 0.f);
  m_pScores.assign(static_cast<size_t>(std::max(nSearch, 1)), 0.f);
  m_pTargetCells.assign(L, 0);
  m_pBlockValues.assign(L * kBlockCandidates, 0.f);
  m_pRows.assign(n, nullptr);
  m_pSystem.assign(n * n, 0.f);
  m_pSolution.assign(n, 0.f);
  m_pFortranCopy.assign(n * n, 0.f);
  m_pU.assign(n * n, 0.f);
  m_pV.assign(n * n, 0.f);
  m_pSingular.assign(n + 1, 0.f);
  m_pErrors.assign(n, 0.f);
  m_pWork.assign(n, 0.f);
  m_pProjected.assign(n, 0.f);
  UseCells(nullptr, nullptr, nullptr);
}

void kivPatchSearchWorkspace::UseCells(bool* selected, int* bestLocation, float* weights) {
  m_pSelected = selected != nullptr ? selected : m_pOwnSelected.get();
  m_pBestLocation = bestLocation != nullptr ? bestLocation : m_pOwnLocation.data();
  m_pWeights = weights != nullptr ? weights : m_pOwnWeights.data();
}

void kivPatchSearchWorkspace::SolveUnitSystem(int K, float* w) {
  // The steps and the summation order of vnl_svd's decomposition and solve, on buffers sized once:
  // the library routine decomposes a column-major copy (economy size U), singular values of 0 are
  // dropped, and w = V diag(1/s) U^T 1 is summed left to right in single precision.
  const size_t KK = static_cast<size_t>(K) * K;
  const float* A = m_pSystem.data();
  float* X = m_pFortranCopy.data();
  for (int j = 0; j < K; ++j)
    for (int i = 0; i < K; ++i) X[static_cast<size_t>(j) * K + i] = A[static_cast<size_t>(i) * K + j];
  std::fill(m_pU.begin(), m_pU.begin() + KK, 0.f);
  std::fill(m_pV.begin(), m_pV.begin() + KK, 0.f);
  std::fill(m_pSingular.begin(), m_pSingular.begin() + K, 0.f);
  std::fill(m_pErrors.begin(), m_pErrors.begin() + K, 0.f);
  std::fill(m_pWork.begin(), m_pWork.begin() + K, 0.f);
  const v3p_netlib_integer n = K, job = 21;
  v3p_netlib_integer info = 0;
  v3p_netlib_ssvdc_(X, &n, &n, &n, m_pSingular.data(), m_pErrors.data(), m_pU.data(), &n, m_pV.data(), &n,
                    m_pWork.data(), &job, &info);
  if (info != 0) {
    // The decomposition did not converge: the library's own class, which reports it, decides the result.
    vnl_matrix<float> system(A, K, K);
    vnl_svd<float> svd(system, 0.0);
    const vnl_vector<float> solution = svd.solve(vnl_vector<float>(K, 1.f));
    for (int p = 0; p < K; ++p) w[p] = solution[p];
    return;
  }
  // U and V are column-major: U(i, j) = U[j K + i].
  const float* U = m_pU.data();
  const float* V = m_pV.data();
  float* x = m_pProjected.data();
  for (int i = 0; i < K; ++i) {
    float sum = 0.f;
    for (int j = 0; j < K; ++j) sum += U[static_cast<size_t>(i) * K + j] * 1.f;
    const float s = std::abs(m_pSingular[i]);
    x[i] = s != 0.f ? sum / s : 0.f;
  }
  for (int i = 0; i < K; ++i) {
    float sum = 0.f;
    for (int j = 0; j < K; ++j) sum += V[static_cast<size_t>(j) * K + i] * x[j];
    w[i] = sum;
  }
}
