#include "filters/kivImageProcessEntropyImage.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "image/kivImageInfo.h"
#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace {

constexpr int kBins = 64;
constexpr int kChunk = 1 << 16;  // voxels per chunk of the parallel passes

// Box counts of one voxel: 64 counters and a bit per non-empty bin, so the entropy sum visits only
// the occupied bins, still in ascending bin order.
struct BinCounts {
  int count[kBins];
  std::uint64_t occupied;

  void Clear() {
    for (int& c : count) c = 0;
    occupied = 0;
  }
  void Add(int bin) {
    if (count[bin]++ == 0) occupied |= std::uint64_t{1} << bin;
  }
  void Remove(int bin) {
    if (--count[bin] == 0) occupied &= ~(std::uint64_t{1} << bin);
  }
  // Sum of count * ln(count) over the occupied bins, in bin order, single precision.
  float Sum(const float* countLogCount) const {
    float s = 0.f;
    for (std::uint64_t bits = occupied; bits != 0; bits &= bits - 1) s += countLogCount[count[__builtin_ctzll(bits)]];
    return s;
  }
};

}  // namespace

bool kivImageProcessEntropyImage::Run() { return ComputeEntropyImage(2, 2, nullptr); }

bool kivImageProcessEntropyImage::ComputeEntropyImage(int radius, int step, const kivImageDataT<short>* mask) {
  if (m_pInput == nullptr || m_pOutput == nullptr || m_pInput->IsEmpty() || m_pOutput->IsEmpty()) return false;
  if (!m_pInput->IsSameGrid(m_pOutput)) return false;
  if (mask != nullptr && (mask->IsEmpty() || !m_pInput->IsSameGrid(mask))) return false;
  if (radius < 0) return false;  // no box
  float* out = m_pOutput->GetImageData();
  return Compute(radius, step, mask, [out](int i, float entropy) { out[i] = entropy; }, [](int) {});
}

kivImageProcessEntropyImage::~kivImageProcessEntropyImage() {
  if (m_pBins) ReleasePagesSideBySide({{m_pBins.get(), static_cast<std::size_t>(m_nBinVoxels)}});
}

bool kivImageProcessEntropyImage::ComputeScaledEntropyImage(int radius, int step, const kivImageDataT<short>* mask,
                                                            float factor, kivImageDataT<short>* output) {
  if (m_pInput == nullptr || output == nullptr || m_pInput->IsEmpty()) return false;
  if (mask != nullptr && (mask->IsEmpty() || !m_pInput->IsSameGrid(mask))) return false;
  if (radius < 0) return false;  // no box
  if (output != m_pInput && (output->IsEmpty() || !output->IsSameGrid(m_pInput))) {
    // Not cleared: every voxel is written below.
    const int count = m_pInput->GetNumberOfPixels();
    const bool fresh = output->GetNumberOfPixels() != count;
    short* buffer = fresh ? new (std::nothrow) short[count] : output->GetImageData();
    if (buffer == nullptr) return PrintError("not enough memory for the entropy image of ", count, " voxels");
    if (fresh) TouchPagesSideBySide(buffer, sizeof(short) * static_cast<std::size_t>(count));
    if (!output->SetImage(buffer, m_pInput->GetInfo())) return false;
  }
  short* out = output->GetImageData();
  return Compute(
      radius, step, mask, [out, factor](int i, float entropy) { out[i] = static_cast<short>(entropy * factor); },
      [out](int i) { out[i] = 0; });
}

template <typename Store, typename Skip>
bool kivImageProcessEntropyImage::Compute(int radius, int step, const kivImageDataT<short>* mask, const Store& store,
                                          const Skip& skip) {
  const int side = 2 * radius + 1;
  std::vector<int> offsets(static_cast<size_t>(side) * side * side);
  const int n = m_pInput->GetInfo()->GetNeighbourOffsets(radius, radius, radius, step, step, step, offsets.data());
  const int count = m_pInput->GetNumberOfPixels();

  // Raw buffers on purpose: the grids were checked equal by the callers and every index is tested
  // against [0, count) before it is read. The input is read in this and the next pass only.
  const short* in = m_pInput->GetImageData();
  const short* inMask = mask != nullptr ? mask->GetImageData() : nullptr;

  // The grey range and the masked voxels in one pass, per worker, then combined: exact either way.
  const int nWorkers = ParallelWorkerCount(count, kChunk);
  std::vector<short> lows(nWorkers, SHRT_MAX), highs(nWorkers, SHRT_MIN);
  std::vector<long long> masked(nWorkers, 0);
  if (!m_bGreyRange || inMask != nullptr) {
    ParallelFor(count, kChunk, [&](int begin, int end, int worker) {
      if (!m_bGreyRange) {
        short low = lows[worker], high = highs[worker];
        for (int i = begin; i < end; ++i) {
          low = std::min(low, in[i]);
          high = std::max(high, in[i]);
        }
        lows[worker] = low;
        highs[worker] = high;
      }
      if (inMask != nullptr) {
        long long selected = 0;
        for (int i = begin; i < end; ++i) selected += inMask[i] != 0;
        masked[worker] += selected;
      }
    });
  }
  short minValue = m_sGreyLow, maxValue = m_sGreyHigh;
  if (!m_bGreyRange) {
    minValue = *std::min_element(lows.begin(), lows.end());
    maxValue = *std::max_element(highs.begin(), highs.end());
  }
  long long selected = count;
  if (inMask != nullptr) {
    selected = 0;
    for (long long m : masked) selected += m;
  }

  const float width = static_cast<float>(maxValue - minValue + 1) / kBins;
  if (m_nBinVoxels != count || !m_pBins) {
    m_pBins.reset();
    m_nBinVoxels = 0;
    m_pBins.reset(new (std::nothrow) unsigned char[count]);
    if (!m_pBins) return PrintError("not enough memory for the entropy bins of ", count, " voxels");
    TouchPagesSideBySide(m_pBins.get(), static_cast<std::size_t>(count));
    m_nBinVoxels = count;
  }
  // The bin of every grey value, each by the same division a voxel's would take: one table look-up
  // per voxel instead of a division. A given range may be narrower than the input: values beyond
  // it count in the end bins.
  constexpr int kGreyOffset = 32768;
  std::vector<unsigned char> binOfGrey(65536);
  for (int v = SHRT_MIN; v <= SHRT_MAX; ++v) {
    const int bin = static_cast<int>(static_cast<float>(v - minValue) / width);
    binOfGrey[v + kGreyOffset] = static_cast<unsigned char>(bin < 0 ? 0 : (bin < kBins ? bin : kBins - 1));
  }
  const unsigned char* binOf = binOfGrey.data() + kGreyOffset;
  unsigned char* bins = m_pBins.get();
  ParallelFor(count, kChunk, [&](int begin, int end, int) {
    for (int i = begin; i < end; ++i) bins[i] = binOf[in[i]];
  });

  std::vector<float> countLogCount(n + 1, 0.f);
  for (int c = 1; c <= n; ++c) countLogCount[c] = static_cast<float>(c) * std::log(static_cast<float>(c));
  const float logN = std::log(static_cast<float>(n));
  const float scale = static_cast<float>(-1.0 / n);

  // Offsets run over the linear index, so near a row or slice end the box reaches into the
  // neighbouring row or slice; that is intended. Only [0, count) is checked.
  auto countBox = [&](int i, BinCounts& h) {
    h.Clear();
    for (int k = 0; k < n; ++k) {
      const long long d = static_cast<long long>(i) + offsets[k];
      if (d >= 0 && d < count) h.Add(bins[d]);
    }
  };

  // The box of voxel i + step is the box of i shifted by one step along x in linear index space:
  // drop its lowest x layer, add a new top one. That costs 2 (2r+1)^2 updates instead of (2r+1)^3,
  // and gives the same counts. For a sparse mask or a zero step, counting each box afresh is cheaper.
  const int stride = std::abs(step);
  const int planes = side * side;
  const bool slide = stride > 0 && selected * n > 2LL * count * planes;
  // Each worker writes the voxels of its own chunks only.
  if (!slide) {
    ParallelFor(count, kChunk, [&](int begin, int end, int) {
      BinCounts h;
      for (int i = begin; i < end; ++i) {
        if (inMask != nullptr && inMask[i] == 0) {
          skip(i);
          continue;
        }
        countBox(i, h);
        store(i, h.Sum(countLogCount.data()) * scale + logN);
      }
    });
    return true;
  }

  // A negative step gives the same set of samples as its absolute value, so the layers are built
  // from the absolute step. Layer offsets: (dy + dz sizeY) step sizeX for every (dy, dz) of the box.
  int size[4];
  m_pInput->GetImageSize(size[0], size[1], size[2], size[3]);
  std::vector<long long> layer;
  layer.reserve(planes);
  for (int dz = -radius; dz <= radius; ++dz)
    for (int dy = -radius; dy <= radius; ++dy)
      layer.push_back((static_cast<long long>(dy) * stride + static_cast<long long>(dz) * stride * size[1]) * size[0]);
  const long long dropShift = -static_cast<long long>(radius + 1) * stride;  // lowest layer of the previous box
  const long long addShift = static_cast<long long>(radius) * stride;         // highest layer of this box
  const int ringSize = stride < count ? stride : count;
  // Every chunk counts its first ringSize boxes afresh and slides from there: whole counts, so the
  // same as one slide over the whole volume.
  ParallelFor(count, std::max(kChunk, ringSize), [&](int begin, int end, int) {
    std::vector<BinCounts> ring(ringSize);
    for (int i = begin; i < end; ++i) {
      BinCounts& h = ring[(i - begin) % ringSize];
      if (i < begin + ringSize) {
        countBox(i, h);
      } else {
        for (int p = 0; p < planes; ++p) {
          const long long drop = i + layer[p] + dropShift;
          const long long add = i + layer[p] + addShift;
          if (drop >= 0 && drop < count) h.Remove(bins[drop]);
          if (add >= 0 && add < count) h.Add(bins[add]);
        }
      }
      if (inMask != nullptr && inMask[i] == 0) {
        skip(i);
        continue;
      }
      store(i, h.Sum(countLogCount.data()) * scale + logN);
    }
  });
  return true;
}
