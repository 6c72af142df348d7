#pragma once

#include <algorithm>
#include <cstdlib>

#include "image/kivImageDataT.h"

class kivPosteriorStore;
struct kivJointPdfLookup;

// The constants of one run of the patch-search engine that every voxel reads: the method's mode,
// the images it compares, the neighbourhoods as linear offsets, the joint-PDF tables and the
// ranking's selection rule. Filled once before the voxel loop (kivMapsLabelFusionPatchSearch::
// FillSearchRun, then the caller's tables); every pointer is not owned.
struct kivPatchSearchRun {
  // 1 intensity patches, 2 conditional PDF, 3 entropy-image patches, 4 mean conditional probability.
  int m_iFusionMode = 2;
  float m_fRegularization = 0.1f;  // lambda on the joint label fusion diagonal
  int m_nVoxels = 0;
  int m_nAtlas = 0;
  const kivImageDataT<short>* m_pTarget = nullptr;
  const kivImageDataT<short>* m_pAtlasImages = nullptr;   // m_nAtlas
  const kivImageDataT<short>* m_pTargetEntropy = nullptr;  // mode 3
  const kivImageDataT<short>* m_pAtlasEntropy = nullptr;   // mode 3: m_nAtlas
  const kivJointPdfLookup* m_pLookups = nullptr;           // modes 2 and 4: m_nAtlas

  int m_nPatch = 0;
  const int* m_pPatchOffsets = nullptr;
  int m_iPatchReach = 0;  // largest patch offset in absolute value (linear voxels)
  bool m_bPatchAscending = false;  // offsets strictly ascending (not so when a patch wraps a row)
  int m_nSearch = 0;
  const int* m_pSearchOffsets = nullptr;
  const float* m_pSearchWeights = nullptr;
  int m_iSearchReach = 0;  // largest search offset in absolute value (linear voxels)

  // Who votes and with what weight: the ranking's weights, thresholds and label tables.
  const short* const* m_pAtlasLabels = nullptr;  // per atlas, its label buffer
  const int* m_pLabelToIndex = nullptr;          // label - m_iMinLabel to label index, or -1
  short m_iMinLabel = 0;
  short m_iMaxLabel = 0;
  const float* m_pAtlasWeights = nullptr;
  const float* const* m_pLabelAtlasWeights = nullptr;  // [label index][atlas]
  float m_fGlobalThreshold = 0.f;
  float m_fLocalThreshold = 0.f;
  bool m_bSubstructure = false;
  kivPosteriorStore* m_pStore = nullptr;  // votes at the undecided voxels

  void SetPatch(int nPatch, const int* patchOffsets) {
    m_nPatch = nPatch;
    m_pPatchOffsets = patchOffsets;
    m_iPatchReach = 0;
    m_bPatchAscending = true;
    for (int k = 0; k < nPatch; ++k) {
      m_iPatchReach = std::max(m_iPatchReach, std::abs(patchOffsets[k]));
      if (k > 0 && patchOffsets[k] <= patchOffsets[k - 1]) m_bPatchAscending = false;
    }
  }
  void SetSearch(int nSearch, const int* searchOffsets, const float* searchWeights) {
    m_nSearch = nSearch;
    m_pSearchOffsets = searchOffsets;
    m_pSearchWeights = searchWeights;
    m_iSearchReach = 0;
    for (int i = 0; i < nSearch; ++i) m_iSearchReach = std::max(m_iSearchReach, std::abs(searchOffsets[i]));
  }
  // Where the patch modes take their patches: the entropy images in mode 3, else the intensities.
  const kivImageDataT<short>* TargetPatchSource() const { return m_iFusionMode == 3 ? m_pTargetEntropy : m_pTarget; }
  const kivImageDataT<short>* AtlasPatchSource(int a) const {
    return m_iFusionMode == 3 ? &m_pAtlasEntropy[a] : &m_pAtlasImages[a];
  }
  bool IsPatchMode() const { return m_iFusionMode == 1 || m_iFusionMode == 3; }
};
