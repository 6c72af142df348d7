#include "filters/kivImageProcessGaussianT.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "image/kivImageInfo.h"
#include "util/kivMathUtils.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace {

// Normalised taps w[j + r] for j = -r..r: sigma squared in single precision, the exponential in
// double, each tap rounded to float, the sum in float.
std::vector<float> BuildKernel(float sigma, int r) {
  std::vector<float> w(2 * r + 1);
  const float sigma2 = sigma * sigma;
  float sum = 0.f;
  for (int j = -r; j <= r; ++j) {
    const double jj = static_cast<double>(j) * j;
    w[j + r] = static_cast<float>((0.39894228 / sigma) * std::exp(-0.5 * jj / sigma2));
    sum += w[j + r];
  }
  if (sum > 0.f)
    for (float& tap : w) tap /= sum;
  return w;
}

inline int ClampInt(int v, int top) { return v < 0 ? 0 : (v > top ? top : v); }

// Columns per task of a pass along y, z or t: runs of the row-wise sums below.
constexpr int kColumnRun = 4096;

// One pass along an axis of `length` voxels and buffer stride `stride` over `lines` independent runs.
// Each destination voxel is the tap-ordered float sum over j = -r..r; the index is clamped only
// within r of the two ends. Interior sums run tap by tap over whole runs of voxels (along x over a
// row, along the other axes over rows): the same order of j per voxel, so the same values. Workers
// take whole lines along x, and runs of columns along the other axes: each writes its own voxels.
void SmoothAxis(const float* src, float* dst, int length, int stride, int lines, const std::vector<float>& w) {
  const int r = static_cast<int>(w.size() / 2);
  const int top = length - 1;
  const int block = length * stride;
  if (stride != 1) {
    const int runs = (stride + kColumnRun - 1) / kColumnRun;
    ParallelFor(lines * runs, 1, [&](int begin, int end, int) {
      for (int task = begin; task < end; ++task) {
        const int line = task / runs;
        const int x0 = (task % runs) * kColumnRun, x1 = std::min(stride, x0 + kColumnRun);
        const float* s = src + static_cast<long long>(line) * block;
        float* d = dst + static_cast<long long>(line) * block;
        for (int c = 0; c < length; ++c) {
          const bool edge = c < r || c > length - r - 1;
          float* out = d + static_cast<long long>(c) * stride;
          for (int x = x0; x < x1; ++x) out[x] = 0.f;
          for (int j = -r; j <= r; ++j) {
            const float* in = s + static_cast<long long>(edge ? ClampInt(c + j, top) : c + j) * stride;
            const float tap = w[j + r];
            for (int x = x0; x < x1; ++x) out[x] += tap * in[x];
          }
        }
      }
    });
    return;
  }
  ParallelFor(lines, std::max(1, kColumnRun / std::max(length, 1)), [&](int lineBegin, int lineEnd, int) {
    for (int line = lineBegin; line < lineEnd; ++line) {
      const float* s = src + static_cast<long long>(line) * block;
      float* d = dst + static_cast<long long>(line) * block;
      const int first = r, last = length - r;  // interior run, last exclusive
      for (int c = 0; c < length; ++c) {
        if (c >= first && c < last) continue;
        float sum = 0.f;
        for (int j = -r; j <= r; ++j) sum += w[j + r] * s[ClampInt(c + j, top)];
        d[c] = sum;
      }
      if (first < last) {
        for (int c = first; c < last; ++c) d[c] = 0.f;
        for (int j = -r; j <= r; ++j) {
          const float tap = w[j + r];
          const float* in = s + j;
          for (int c = first; c < last; ++c) d[c] += tap * in[c];
        }
      }
    }
  });
}

}  // namespace

template <typename InputPixelType, typename OutputPixelType>
void kivImageProcessGaussianT<InputPixelType, OutputPixelType>::SetSigma(const float sigma[4]) {
  for (int i = 0; i < 4; ++i) m_fSigma[i] = sigma[i];
}

template <typename InputPixelType, typename OutputPixelType>
void kivImageProcessGaussianT<InputPixelType, OutputPixelType>::SetSigma(float x, float y, float z, float t) {
  m_fSigma[0] = x;
  m_fSigma[1] = y;
  m_fSigma[2] = z;
  m_fSigma[3] = t;
}

template <typename InputPixelType, typename OutputPixelType>
bool kivImageProcessGaussianT<InputPixelType, OutputPixelType>::Run() {
  const kivImageDataT<InputPixelType>* input = this->m_pInput;
  kivImageDataT<OutputPixelType>* output = this->m_pOutput;
  // An input without voxels has nothing to smooth.
  if (input == nullptr || output == nullptr || input->IsEmpty()) return false;
  int n[4];
  float spacing[4];
  input->GetImageSize(n[0], n[1], n[2], n[3]);
  input->GetImageSpacing(spacing[0], spacing[1], spacing[2], spacing[3]);
  const kivImageInfo* geometry = input->GetInfo();
  const int dim = input->GetDimension();
  const int count = input->GetNumberOfPixels();

  if (m_nWorkVoxels != count || !m_pWorkA || !m_pWorkB) {
    m_pWorkA.reset();
    m_pWorkB.reset();
    m_nWorkVoxels = 0;
    m_pWorkA.reset(new (std::nothrow) float[count]);
    m_pWorkB.reset(new (std::nothrow) float[count]);
    if (!m_pWorkA || !m_pWorkB) {
      m_pWorkA.reset();
      m_pWorkB.reset();
      return PrintError("not enough memory to smooth ", count, " voxels");
    }
    m_nWorkVoxels = count;
  }
  // Raw buffers on purpose: whole-volume copies and passes, same values as the per-voxel accessors.
  // Every pass writes all of its output, so the kept buffers need no clearing.
  const InputPixelType* in = input->GetImageData();
  float* pA = m_pWorkA.get();
  ParallelFor(count, 1 << 16, [&](int begin, int end, int) {
    for (int i = begin; i < end; ++i) pA[i] = static_cast<float>(in[i]);
  });

  float* src = m_pWorkA.get();
  float* dst = m_pWorkB.get();
  int stride = 1;
  for (int d = 0; d < dim && d < 4; ++d) {
    const float extent = std::floor(m_fSigma[d] * m_fKernelExtent);
    if (!(extent < 1e7f)) return PrintError("gaussian kernel of dimension ", d, " is too large");
    const int r = static_cast<int>(extent);
    PrintDebug("dimension ", d, " kernal size ", 2 * r + 1);
    if (r > 0) {
      SmoothAxis(src, dst, n[d], stride, count / (stride * n[d]), BuildKernel(m_fSigma[d], r));
      std::swap(src, dst);
    }
    stride *= n[d];
  }

  if (output->IsEmpty() || !output->IsSameGrid(input)) {
    if (!output->NewImage(dim, n, spacing, geometry)) return false;
  }
  // Integer type codes round half away from zero; trunc(v + 0.5) would move every negative whole
  // value up by one (a CT voxel of -1000 would come back as -999 even without smoothing).
  const bool integerCode = kivImageInfo::IsIntegerTypeCode(output->GetDataType());
  OutputPixelType* out = output->GetImageData();
  const float* result = src;
  ParallelFor(count, 1 << 16, [&](int begin, int end, int) {
    for (int i = begin; i < end; ++i)
      out[i] = static_cast<OutputPixelType>(integerCode ? Round(result[i]) : static_cast<int>(result[i]));
  });
  return true;
}

template class kivImageProcessGaussianT<short, short>;
