#pragma once

#include <memory>

#include "filters/kivImageProcessBaseT.h"

// Separable Gaussian smoothing, one pass per axis with its own sigma (in voxels), reading clamped
// within the kernel radius of the ends. The multi-scale patch fusion builds its scale images with it.
// The output is given the input's grid when it differs.
template <typename InputPixelType, typename OutputPixelType>
class kivImageProcessGaussianT : public kivImageProcessBaseT<InputPixelType, OutputPixelType> {
 public:
  bool Run() override;
  // Smooths inputs[i] into outputs[i] for i < n with the same sigmas, the volumes side by side: the
  // voxels that Run gives for each pair in turn. The debug lines of the kernels are printed once.
  // Fails, as Run would, when any pair fails; outputs of the other pairs are then undefined.
  bool RunBatch(int n, const kivImageDataT<InputPixelType>* const* inputs,
                kivImageDataT<OutputPixelType>* const* outputs);

  // Sigma per axis (x, y, z, t) in voxels; 0 or less leaves that axis unsmoothed.
  void SetSigma(const float sigma[4]);
  void SetSigma(float x, float y, float z, float t);
  void SetKernelExtent(float extent) { m_fKernelExtent = extent; }

 protected:
  // Axis after axis over whole float work volumes: for a volume smoothed along t, or into itself.
  bool RunWholeVolumes(const kivImageDataT<InputPixelType>* input, kivImageDataT<OutputPixelType>* output,
                       const int radius[4]);

  float m_fSigma[4] = {0.f, 0.f, 0.f, 0.f};  // voxels; kernel radius r = floor(sigma * extent)
  float m_fKernelExtent = 2.f;               // half-width of the kernel in sigmas
  // Owned float work volumes of RunWholeVolumes, kept for the next run of the same voxel count: a
  // filter that smooths many volumes in turn faults their pages in once.
  std::unique_ptr<float[]> m_pWorkA, m_pWorkB;
  int m_nWorkVoxels = 0;
};
