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

// Columns per task of a whole-volume pass along y, z or t: runs of the row-wise sums below.
constexpr int kColumnRun = 4096;

// Every smoothed voxel is the tap-ordered float sum over j = -r..r of w[j + r] times the voxel j
// steps away along the axis, starting from 0, the index clamped within r of the two ends. Interior
// sums run tap by tap over whole runs of voxels (along x over a row, along the other axes over
// rows): the same order of j per voxel, so the same values however the passes are arranged.

// One line of length voxels along x.
void SmoothLine(const float* s, float* d, int length, const float* w, int r) {
  const int top = length - 1;
  const int first = r, last = length - r;  // interior run, last exclusive
  auto edge = [&](int c) {
    float sum = 0.f;
    for (int j = -r; j <= r; ++j) sum += w[j + r] * s[ClampInt(c + j, top)];
    d[c] = sum;
  };
  if (first >= last) {
    for (int c = 0; c < length; ++c) edge(c);
    return;
  }
  for (int c = 0; c < first; ++c) edge(c);
  for (int c = last; c < length; ++c) edge(c);
  for (int c = first; c < last; ++c) d[c] = 0.f;
  for (int j = -r; j <= r; ++j) {
    const float tap = w[j + r];
    const float* in = s + j;
    for (int c = first; c < last; ++c) d[c] += tap * in[c];
  }
}

// d[x] for x < width over the rows rowAt(j), j = -r..r, of one voxel each per x.
template <typename RowAt>
void SumRows(float* d, int width, const float* w, int r, const RowAt& rowAt) {
  for (int x = 0; x < width; ++x) d[x] = 0.f;
  for (int j = -r; j <= r; ++j) {
    const float tap = w[j + r];
    const float* in = rowAt(j);
    for (int x = 0; x < width; ++x) d[x] += tap * in[x];
  }
}

// One whole-volume pass along an axis of `length` voxels and buffer stride `stride` over `lines`
// independent runs. Workers take whole lines along x, and runs of columns along the other axes:
// each writes its own voxels.
void SmoothAxis(const float* src, float* dst, int length, int stride, int lines, const std::vector<float>& w) {
  const int r = static_cast<int>(w.size() / 2);
  const int top = length - 1;
  const long long block = static_cast<long long>(length) * stride;
  if (stride != 1) {
    const int runs = (stride + kColumnRun - 1) / kColumnRun;
    ParallelFor(lines * runs, 1, [&](int begin, int end, int) {
      for (int task = begin; task < end; ++task) {
        const int line = task / runs;
        const int x0 = (task % runs) * kColumnRun, x1 = std::min(stride, x0 + kColumnRun);
        const float* s = src + line * block + x0;
        float* d = dst + line * block + x0;
        for (int c = 0; c < length; ++c)
          SumRows(d + static_cast<long long>(c) * stride, x1 - x0, w.data(), r,
                  [&](int j) { return s + static_cast<long long>(ClampInt(c + j, top)) * stride; });
      }
    });
    return;
  }
  ParallelFor(lines, std::max(1, kColumnRun / std::max(length, 1)), [&](int lineBegin, int lineEnd, int) {
    for (int line = lineBegin; line < lineEnd; ++line) SmoothLine(src + line * block, dst + line * block, length, w.data(), r);
  });
}

// Integer type codes round half away from zero; trunc(v + 0.5) would move every negative whole
// value up by one (a CT voxel of -1000 would come back as -999 even without smoothing).
template <typename OutputPixelType>
void StoreSmoothed(const float* v, OutputPixelType* out, int n, bool integerCode) {
  if (integerCode) {
    for (int i = 0; i < n; ++i) out[i] = static_cast<OutputPixelType>(Round(v[i]));
  } else {
    for (int i = 0; i < n; ++i) out[i] = static_cast<OutputPixelType>(static_cast<int>(v[i]));
  }
}

// One volume of a batch smoothed slice by slice: x and y within each slice of nx ny voxels, z (when
// rz > 0) over the xy-smoothed slices, which each worker keeps in a ring of 2 rz + 1 of the latest.
// A t axis, if any, only separates volumes of nz slices.
template <typename InputPixelType, typename OutputPixelType>
struct FusedVolume {
  const InputPixelType* in;  // not owned
  OutputPixelType* out;      // not owned
  int nx, ny, nz, nSlices;
  int rx, ry, rz;  // kernel radii, 0 for an axis left alone
  bool integerCode;
};

// A worker's slices: a converted row, the x-smoothed slice, the z sum and the ring with the volume
// and slice each of its places holds (-1: none yet).
struct SliceScratch {
  std::unique_ptr<float[]> row, xSlice, sum, ring;
  std::unique_ptr<int[]> ringVolume, ringSlice;
};

template <typename InputPixelType>
void SmoothSliceXY(const InputPixelType* in, int nx, int ny, const float* wx, int rx, const float* wy, int ry,
                   SliceScratch& scratch, float* dst) {
  float* xOut = ry > 0 ? scratch.xSlice.get() : dst;
  float* row = scratch.row.get();
  for (int y = 0; y < ny; ++y) {
    const InputPixelType* s = in + static_cast<long long>(y) * nx;
    float* d = xOut + static_cast<long long>(y) * nx;
    if (rx > 0) {
      for (int x = 0; x < nx; ++x) row[x] = static_cast<float>(s[x]);
      SmoothLine(row, d, nx, wx, rx);
    } else {
      for (int x = 0; x < nx; ++x) d[x] = static_cast<float>(s[x]);
    }
  }
  if (ry > 0) {
    const float* xs = xOut;
    for (int y = 0; y < ny; ++y)
      SumRows(dst + static_cast<long long>(y) * nx, nx, wy, ry,
              [&](int j) { return xs + static_cast<long long>(ClampInt(y + j, ny - 1)) * nx; });
  }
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
  return RunBatch(1, &this->m_pInput, &this->m_pOutput);
}

template <typename InputPixelType, typename OutputPixelType>
bool kivImageProcessGaussianT<InputPixelType, OutputPixelType>::RunBatch(
    int n, const kivImageDataT<InputPixelType>* const* inputs, kivImageDataT<OutputPixelType>* const* outputs) {
  if (n < 0 || (n > 0 && (inputs == nullptr || outputs == nullptr))) return false;
  // An input without voxels has nothing to smooth.
  int maxDim = 0;
  for (int i = 0; i < n; ++i) {
    if (inputs[i] == nullptr || outputs[i] == nullptr || inputs[i]->IsEmpty()) return false;
    maxDim = std::max(maxDim, inputs[i]->GetDimension());
  }
  int radius[4] = {0, 0, 0, 0};
  std::vector<float> kernel[4];
  for (int d = 0; d < maxDim && d < 4; ++d) {
    const float extent = std::floor(m_fSigma[d] * m_fKernelExtent);
    if (!(extent < 1e7f)) return PrintError("gaussian kernel of dimension ", d, " is too large");
    radius[d] = static_cast<int>(extent);
    PrintDebug("dimension ", d, " kernal size ", 2 * radius[d] + 1);
    if (radius[d] > 0) kernel[d] = BuildKernel(m_fSigma[d], radius[d]);
  }

  // Volumes smoothed along t, or into themselves, go axis after axis over whole volumes; the others
  // slice by slice, all side by side. Outputs take their input's grid first; a new voxel array is
  // not cleared, since every voxel is written.
  std::vector<FusedVolume<InputPixelType, OutputPixelType>> volumes;
  int maxNx = 0, maxPlane = 0, maxRz = 0, totalSlices = 0;
  bool anyRy = false;
  for (int i = 0; i < n; ++i) {
    const kivImageDataT<InputPixelType>* input = inputs[i];
    kivImageDataT<OutputPixelType>* output = outputs[i];
    const int dim = input->GetDimension();
    int size[4];
    input->GetImageSize(size[0], size[1], size[2], size[3]);
    int r[4];
    for (int d = 0; d < 4; ++d) r[d] = d < dim ? radius[d] : 0;
    const void* inData = input->GetImageData();
    if (r[3] > 0 || inData == static_cast<const void*>(output->GetImageData())) {
      if (!RunWholeVolumes(input, output, r)) return false;
      continue;
    }
    const int count = input->GetNumberOfPixels();
    if (output->IsEmpty() || !output->IsSameGrid(input)) {
      OutputPixelType* buffer =
          output->GetNumberOfPixels() == count ? output->GetImageData() : new (std::nothrow) OutputPixelType[count];
      if (buffer == nullptr) return PrintError("not enough memory to smooth ", count, " voxels");
      if (!output->SetImage(buffer, input->GetInfo())) return false;
    }
    FusedVolume<InputPixelType, OutputPixelType> v;
    v.in = input->GetImageData();
    v.out = output->GetImageData();
    v.nx = size[0];
    v.ny = size[1];
    v.nz = size[2];
    v.nSlices = count / (size[0] * size[1]);
    v.rx = r[0];
    v.ry = r[1];
    v.rz = r[2];
    v.integerCode = kivImageInfo::IsIntegerTypeCode(output->GetDataType());
    volumes.push_back(v);
    maxNx = std::max(maxNx, v.nx);
    maxPlane = std::max(maxPlane, v.nx * v.ny);
    maxRz = std::max(maxRz, v.rz);
    anyRy = anyRy || v.ry > 0;
    totalSlices += v.nSlices;
  }
  if (volumes.empty()) return true;

  // Tasks are runs of slices of one volume. A run starts with an empty ring unless its worker's
  // last run ended just before it, so runs are long against the 2 rz slices they may smooth twice,
  // and many against the workers, who take them on demand.
  const int chunk = std::max({1, 8 * maxRz, (totalSlices + 4 * GetThreadCount() - 1) / (4 * GetThreadCount())});
  struct SliceRun {
    int volume, begin, end;
  };
  std::vector<SliceRun> runs;
  for (int g = 0; g < static_cast<int>(volumes.size()); ++g)
    for (int s = 0; s < volumes[g].nSlices; s += chunk) runs.push_back({g, s, std::min(volumes[g].nSlices, s + chunk)});
  const int nRuns = static_cast<int>(runs.size());
  const int ringSize = 2 * maxRz + 1;
  const int nWorkers = ParallelWorkerCount(nRuns, 1);
  std::unique_ptr<SliceScratch[]> scratch(new (std::nothrow) SliceScratch[nWorkers]);
  if (!scratch) return PrintError("not enough memory to smooth ", maxPlane, " voxels per slice");
  for (int w = 0; w < nWorkers; ++w) {
    SliceScratch& s = scratch[w];
    s.row.reset(new (std::nothrow) float[maxNx]);
    s.sum.reset(new (std::nothrow) float[maxPlane]);
    if (anyRy) s.xSlice.reset(new (std::nothrow) float[maxPlane]);
    if (maxRz > 0) {
      s.ring.reset(new (std::nothrow) float[static_cast<size_t>(ringSize) * maxPlane]);
      s.ringVolume.reset(new (std::nothrow) int[ringSize]);
      s.ringSlice.reset(new (std::nothrow) int[ringSize]);
    }
    if (!s.row || !s.sum || (anyRy && !s.xSlice) || (maxRz > 0 && (!s.ring || !s.ringVolume || !s.ringSlice)))
      return PrintError("not enough memory to smooth ", maxPlane, " voxels per slice");
    for (int k = 0; maxRz > 0 && k < ringSize; ++k) s.ringVolume[k] = s.ringSlice[k] = -1;
  }
  const float* wx = kernel[0].data();
  const float* wy = kernel[1].data();
  const float* wz = kernel[2].data();
  // Raw buffers on purpose: whole slices per step, same values as the per-voxel accessors. Each
  // worker writes the slices of its own runs only.
  ParallelFor(nRuns, 1, [&](int begin, int end, int worker) {
    SliceScratch& s = scratch[worker];
    for (int t = begin; t < end; ++t) {
      const FusedVolume<InputPixelType, OutputPixelType>& v = volumes[runs[t].volume];
      const long long plane = static_cast<long long>(v.nx) * v.ny;
      for (int slice = runs[t].begin; slice < runs[t].end; ++slice) {
        if (v.rz == 0) {
          SmoothSliceXY(v.in + slice * plane, v.nx, v.ny, wx, v.rx, wy, v.ry, s, s.sum.get());
        } else {
          const int first = slice - slice % v.nz, z = slice % v.nz;
          auto smoothed = [&](int j) -> const float* {
            const int source = first + ClampInt(z + j, v.nz - 1);
            // Consecutive slices take consecutive places: a window of at most ringSize never
            // evicts a slice it still needs.
            const int place = source % ringSize;
            float* held = s.ring.get() + static_cast<size_t>(place) * maxPlane;
            if (s.ringVolume[place] != runs[t].volume || s.ringSlice[place] != source) {
              SmoothSliceXY(v.in + source * plane, v.nx, v.ny, wx, v.rx, wy, v.ry, s, held);
              s.ringVolume[place] = runs[t].volume;
              s.ringSlice[place] = source;
            }
            return held;
          };
          SumRows(s.sum.get(), static_cast<int>(plane), wz, v.rz, smoothed);
        }
        StoreSmoothed(s.sum.get(), v.out + slice * plane, static_cast<int>(plane), v.integerCode);
      }
    }
  });
  return true;
}

template <typename InputPixelType, typename OutputPixelType>
bool kivImageProcessGaussianT<InputPixelType, OutputPixelType>::RunWholeVolumes(
    const kivImageDataT<InputPixelType>* input, kivImageDataT<OutputPixelType>* output, const int radius[4]) {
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
    if (radius[d] > 0) {
      SmoothAxis(src, dst, n[d], stride, count / (stride * n[d]), BuildKernel(m_fSigma[d], radius[d]));
      std::swap(src, dst);
    }
    stride *= n[d];
  }

  if (output->IsEmpty() || !output->IsSameGrid(input)) {
    if (!output->NewImage(dim, n, spacing, geometry)) return false;
  }
  const bool integerCode = kivImageInfo::IsIntegerTypeCode(output->GetDataType());
  OutputPixelType* out = output->GetImageData();
  const float* result = src;
  ParallelFor(count, 1 << 16, [&](int begin, int end, int) { StoreSmoothed(result + begin, out + begin, end - begin, integerCode); });
  return true;
}

template class kivImageProcessGaussianT<short, short>;
