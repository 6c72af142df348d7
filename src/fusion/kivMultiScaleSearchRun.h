#pragma once

#include "fusion/kivPatchSearchRun.h"
#include "image/kivImageDataT.h"

struct kivJointPdfLookup;

// The constants of one multi-scale patch fusion run that every voxel reads: per scale level the
// smoothed target and atlases, their joint-PDF tables and the weighted patch offsets, beside the
// search window and the ranking's selection rule of the single-scale engine (m_frame). Filled once
// before the voxel loop by kivMapsLabelFusionSvwsPatchSearch (or a test); every pointer is not owned.
struct kivMultiScaleSearchRun {
  kivPatchSearchRun m_frame;  // voxel and atlas counts, search window, selection and labels
  int m_nLevels = 0;
  const kivImageDataT<short>* m_pTargetScale = nullptr;  // m_nLevels
  kivImageDataT<short>* const* m_pAtlasScale = nullptr;  // [level], each m_frame.m_nAtlas images
  const kivJointPdfLookup* const* m_pLookups = nullptr;  // [level][atlas]
  int m_nPatch = 0;                                      // samples per level
  const int* const* m_pPatchOffsets = nullptr;           // [level]: offsets times 2^level
  const float* const* m_pPatchWeights = nullptr;         // [level]
};
