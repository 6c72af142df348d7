#include "fusion/kivBandMask.h"

#include <algorithm>
#include <cmath>

#include "fusion/kivLabelImageUtils.h"

namespace {

bool SingleFrame(const kivImageDataT<short>* labels, int n[3]) {
  int t = 1;
  if (labels == nullptr || labels->IsEmpty()) return false;
  labels->GetImageSize(n[0], n[1], n[2], t);
  return labels->GetDimension() == 3 && t == 1;
}

// Sets bits from..to (inclusive) of a row.
inline void SetBits(std::uint64_t* row, int from, int to) {
  const int a = from >> 6, b = to >> 6;
  const std::uint64_t low = ~std::uint64_t{0} << (from & 63);
  const std::uint64_t high = ~std::uint64_t{0} >> (63 - (to & 63));
  if (a == b) {
    row[a] |= low & high;
    return;
  }
  row[a] |= low;
  for (int w = a + 1; w < b; ++w) row[w] = ~std::uint64_t{0};
  row[b] |= high;
}

// One row (dy, dz) of the ball: offsets -halfWidth..halfWidth along x.
struct BallRun {
  int dy, dz, halfWidth;
};

// The ball DilateLabelImage paints: integer offsets whose squared length, in single precision, is
// at most radius^2. Along x each row of it is one run around 0.
std::vector<BallRun> BallRuns(float radius) {
  const int m = static_cast<int>(radius);
  const float r2 = radius * radius;
  std::vector<BallRun> runs;
  for (int dz = -m; dz <= m; ++dz)
    for (int dy = -m; dy <= m; ++dy) {
      int w = -1;
      for (int dx = 0; dx <= m; ++dx)
        if (static_cast<float>(dx * dx + dy * dy + dz * dz) <= r2) w = dx;
      if (w >= 0) runs.push_back({dy, dz, w});
    }
  return runs;
}

}  // namespace

// In z the box may end at the grid's first or last slice, whose voxels the boundary scan skips in
// both, and a ball offset past them leaves the grid as it leaves the box.
bool FindBandBox(const int n[3], const int lo[3], const int hi[3], float radius, int first[3], int size[3]) {
  if (!(radius >= 0.0f) || !std::isfinite(radius)) return false;
  const int margin = static_cast<int>(radius) + 1;
  for (int d = 0; d < 3; ++d) {
    if (lo[d] > hi[d]) return false;
    int from = lo[d] - margin, to = hi[d] + margin;
    if (d == 2) from = std::max(from, 0), to = std::min(to, n[2] - 1);
    if (from < (d == 2 ? 0 : 1) || to > n[d] - (d == 2 ? 1 : 2)) return false;
    first[d] = from;
    size[d] = to - from + 1;
  }
  return true;
}

long long kivBandMask::BoxVoxels(const kivImageDataT<short>* labels, const int lo[3], const int hi[3], float radius) {
  int n[3], first[3], size[3];
  if (!SingleFrame(labels, n) || !FindBandBox(n, lo, hi, radius, first, size)) return 0;
  return static_cast<long long>(size[0]) * size[1] * size[2];
}

bool kivBandMask::TakeBox(const kivImageDataT<short>* labels, const int lo[3], const int hi[3], float radius) {
  int n[3];
  m_iSize[0] = m_iSize[1] = m_iSize[2] = 0;
  if (!SingleFrame(labels, n) || !FindBandBox(n, lo, hi, radius, m_iFirst, m_iSize)) {
    m_iSize[0] = m_iSize[1] = m_iSize[2] = 0;
    return false;
  }
  m_nRowWords = (m_iSize[0] + 63) / 64;
  // assign keeps the capacity: a worker's later bands reuse the memory of its largest one.
  m_vBoundary.assign(static_cast<size_t>(m_nRowWords) * m_iSize[1] * m_iSize[2], 0);
  return true;
}

void kivBandMask::MarkBoundary(const kivImageDataT<short>* labels, short label, bool allLabels) {
  int n[4];
  labels->GetImageSize(n[0], n[1], n[2], n[3]);
  const long long sy = n[0], sz = static_cast<long long>(n[0]) * n[1];
  const short* grid = labels->GetImageData();
  // Raw buffer on purpose: voxels off the box's outer layer only, so every neighbour lies in the box.
  for (int z = 1; z < m_iSize[2] - 1; ++z)
    for (int y = 1; y < m_iSize[1] - 1; ++y) {
      const short* p = grid + (m_iFirst[2] + z) * sz + (m_iFirst[1] + y) * sy + m_iFirst[0];
      std::uint64_t* out = &m_vBoundary[(static_cast<size_t>(z) * m_iSize[1] + y) * m_nRowWords];
      for (int x = 1; x < m_iSize[0] - 1;) {
        const int runEnd = std::min(x + kBoundaryRun, m_iSize[0] - 1);
        if (runEnd - x == kBoundaryRun && RunIsInterior(p + x, sy, sz)) {
          x = runEnd;
          continue;
        }
        for (; x < runEnd; ++x) {
          const short c = p[x];
          if (allLabels ? c == 0 : c != label) continue;
          if (p[x + 1] != c || p[x - 1] != c || p[x + sy] != c || p[x - sy] != c || p[x + sz] != c || p[x - sz] != c)
            out[x >> 6] |= std::uint64_t{1} << (x & 63);
        }
      }
    }
}

// The dilation paints the ball around each seed, a boundary voxel with a face neighbour outside the
// boundary (a ball of radius 1 or more around any other one lies inside its neighbours' balls);
// every value is 1, so the order of painting does not matter. The box's margins keep each offset
// inside its row and column; only z may leave the box, where the whole grid drops it too.
void kivBandMask::PaintBall(float radius) {
  m_vBits = m_vBoundary;
  if (radius < 1.0f) return;  // DilateLabelImage leaves such a mask as it is
  const std::vector<BallRun> runs = BallRuns(radius);
  const int rw = m_nRowWords, ny = m_iSize[1], nz = m_iSize[2];
  auto row = [&](std::vector<std::uint64_t>& v, int y, int z) { return &v[(static_cast<size_t>(z) * ny + y) * rw]; };
  for (int z = 1; z < nz - 1; ++z)
    for (int y = 1; y < ny - 1; ++y) {
      const std::uint64_t* b = row(m_vBoundary, y, z);
      const std::uint64_t* up = row(m_vBoundary, y + 1, z);
      const std::uint64_t* down = row(m_vBoundary, y - 1, z);
      const std::uint64_t* front = row(m_vBoundary, y, z + 1);
      const std::uint64_t* back = row(m_vBoundary, y, z - 1);
      for (int w = 0; w < rw; ++w) {
        if (b[w] == 0) continue;
        const std::uint64_t left = (b[w] << 1) | (w > 0 ? b[w - 1] >> 63 : 0);
        const std::uint64_t right = (b[w] >> 1) | (w + 1 < rw ? b[w + 1] << 63 : 0);
        for (std::uint64_t seeds = b[w] & ~(left & right & up[w] & down[w] & front[w] & back[w]); seeds != 0;
             seeds &= seeds - 1) {
          const int x = w * 64 + __builtin_ctzll(seeds);
          for (const BallRun& r : runs) {
            const int ty = y + r.dy, tz = z + r.dz;
            if (tz < 0 || tz >= nz || ty < 0 || ty >= ny) continue;
            SetBits(row(m_vBits, ty, tz), std::max(x - r.halfWidth, 0), std::min(x + r.halfWidth, m_iSize[0] - 1));
          }
        }
      }
    }
}

bool kivBandMask::Build(const kivImageDataT<short>* labels, const int lo[3], const int hi[3], float radius, short label,
                        bool allLabels) {
  if (!TakeBox(labels, lo, hi, radius)) return false;
  MarkBoundary(labels, label, allLabels);
  PaintBall(radius);
  return true;
}

long long kivBandMask::CountVoxels() const {
  long long n = 0;
  for (std::uint64_t w : m_vBits) n += __builtin_popcountll(w);
  return n;
}
