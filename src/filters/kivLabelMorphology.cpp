#include "filters/kivLabelMorphology.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "util/kivMessage.h"
#include "util/kivParallel.h"

namespace {

struct BallOffset {
  int dx, dy, dz;
  long long linear;  // dz sizeX sizeY + dy sizeX + dx
};

// Integer offsets of the ball of radius R: every component within trunc(R), squared length <= R^2
// compared in single precision. z stays 0 in the 2-D path.
std::vector<BallOffset> BuildBall(float radius, bool volume, int sizeX, int sizeY) {
  const int m = static_cast<int>(radius);
  const float r2 = radius * radius;
  const int mz = volume ? m : 0;
  std::vector<BallOffset> ball;
  for (int dz = -mz; dz <= mz; ++dz)
    for (int dy = -m; dy <= m; ++dy)
      for (int dx = -m; dx <= m; ++dx)
        if (static_cast<float>(dx * dx + dy * dy + dz * dz) <= r2)
          ball.push_back({dx, dy, dz, (static_cast<long long>(dz) * sizeY + dy) * sizeX + dx});
  return ball;
}

// Copy of the voxels that erosion's tests read while the image itself is changed.
std::unique_ptr<short[]> Snapshot(kivImageDataT<short>* image, int count) {
  std::unique_ptr<short[]> copy(new (std::nothrow) short[count]);
  if (copy) std::copy(image->GetImageData(), image->GetImageData() + count, copy.get());
  return copy;
}

// Dilation writes labels into background voxels only, so a voxel that is still background while
// the seeds paint was background before the call. The seeds are therefore found first, on the
// unchanged image, and then paint in reverse scan order into voxels that are still background: each
// voxel takes the label of the seed latest in scan order that reaches it, exactly as a forward pass
// over a copy of the image gives, without copying the image. One bit per voxel marks the seeds.
using SeedBits = std::unique_ptr<std::uint64_t[]>;

inline void MarkSeed(std::uint64_t* seeds, long long j) { seeds[j >> 6] |= std::uint64_t{1} << (j & 63); }

constexpr int kSkipBlock = 32;
// 64-voxel words per chunk of the parallel seed search, and the shortest range of the painting.
constexpr int kSeedWordGrain = 1 << 10;
constexpr long long kShortestPaintRange = 1 << 16;

inline bool IsBackgroundBlock(const short* v, short background) {
  int differ = 0;
  for (int k = 0; k < kSkipBlock; ++k) differ |= v[k] ^ background;
  return differ == 0;
}

// Calls paint(j) for every seed j of words [firstWord, endWord), from the last linear index to the first.
template <typename Paint>
void PaintSeedsLastFirst(const std::uint64_t* seeds, long long firstWord, long long endWord, Paint paint) {
  for (long long w = endWord - 1; w >= firstWord; --w)
    for (std::uint64_t bits = seeds[w]; bits != 0;) {
      const int b = 63 - __builtin_clzll(bits);
      bits &= ~(std::uint64_t{1} << b);
      paint(w * 64 + b);
    }
}

// A label pixel touching background in its 4-neighbourhood; (x, y) is an interior pixel.
inline bool TouchesBackground2D(const short* s, int j, int sizeX, short background) {
  return s[j + 1] == background || s[j - 1] == background || s[j + sizeX] == background ||
         s[j - sizeX] == background;
}

// Raw buffers on purpose in all four paths: every index is either interior by the loop bounds or
// tested against the grid (2-D and erosion) or against [0, N) (volume dilation) before use.
void Dilate2D(short* img, std::uint64_t* seeds, long long words, int sizeX, int sizeY,
              const std::vector<BallOffset>& ball, short background) {
  for (int y = 1; y < sizeY - 1; ++y)
    for (int x = 1; x < sizeX - 1; ++x) {
      const int j = y * sizeX + x;
      if (img[j] != background && TouchesBackground2D(img, j, sizeX, background)) MarkSeed(seeds, j);
    }
  PaintSeedsLastFirst(seeds, 0, words, [&](long long j) {
    const int x = static_cast<int>(j % sizeX), y = static_cast<int>(j / sizeX);
    const short u = img[j];
    for (const BallOffset& o : ball) {
      const int tx = x + o.dx, ty = y + o.dy;
      if (tx < 0 || tx >= sizeX || ty < 0 || ty >= sizeY) continue;
      const int t = ty * sizeX + tx;
      if (img[t] == background) img[t] = u;
    }
  });
}

// Linear indices throughout: offsets and face neighbours that cross a row or slice end reach into
// the neighbouring row or slice, and all frames form one run. That is intended; only [0, N) is checked.
// Both passes run in parallel with the result of the serial one. The seeds are found per chunk of
// whole 64-voxel words. The painting splits the voxels into ranges: each range takes, in reverse
// scan order, the seeds close enough to reach it and paints only inside itself, so it sees the
// writes a serial pass makes there, in the same order. A seed's own label is never painted over
// (only background is), so reading it beside another range's painting is safe.
void DilateVolume(short* img, std::uint64_t* seeds, long long words, long long count, long long sizeX,
                  long long sizeXY, const std::vector<BallOffset>& ball, short background) {
  const long long faces[6] = {1, -1, sizeX, -sizeX, sizeXY, -sizeXY};
  ParallelFor(static_cast<int>(words), kSeedWordGrain, [&](int firstWord, int endWord, int) {
    const long long end = std::min(count, static_cast<long long>(endWord) * 64);
    for (long long j = static_cast<long long>(firstWord) * 64; j < end; ++j) {
      // Most of a mask is background: blocks of it are skipped with one test that vectorises.
      if (j + kSkipBlock <= end && IsBackgroundBlock(img + j, background)) {
        j += kSkipBlock - 1;
        continue;
      }
      if (img[j] == background) continue;
      for (long long f : faces) {
        const long long k = j + f;
        if (k >= 0 && k < count && img[k] == background) {
          MarkSeed(seeds, j);
          break;
        }
      }
    }
  });
  long long reach = 0;  // the farthest any seed paints, in linear index
  for (const BallOffset& o : ball) reach = std::max(reach, std::abs(o.linear));
  // Ranges much shorter than the reach would mostly repeat their neighbours' seeds.
  const long long shortest = std::max<long long>(4 * reach, kShortestPaintRange);
  const int nRanges = static_cast<int>(std::max<long long>(1, std::min<long long>(4LL * GetThreadCount(), count / shortest)));
  ParallelFor(nRanges, 1, [&](int firstRange, int endRange, int) {
    for (int r = firstRange; r < endRange; ++r) {
      const long long lo = count * r / nRanges, hi = count * (r + 1) / nRanges;
      const long long from = std::max(0LL, lo - reach), to = std::min(count, hi + reach);
      PaintSeedsLastFirst(seeds, from >> 6, ((to - 1) >> 6) + 1, [&](long long j) {
        if (j < from || j >= to) return;
        const short h = img[j];
        for (const BallOffset& o : ball) {
          const long long t = j + o.linear;
          if (t >= lo && t < hi && img[t] == background) img[t] = h;
        }
      });
    }
  });
}

void Erode2D(short* img, const short* snap, int sizeX, int sizeY, const std::vector<BallOffset>& ball,
             short background) {
  for (int x = 0; x < sizeX; ++x) img[x] = img[(sizeY - 1) * sizeX + x] = background;
  for (int y = 0; y < sizeY; ++y) img[y * sizeX] = img[y * sizeX + sizeX - 1] = background;
  for (int y = 1; y < sizeY - 1; ++y)
    for (int x = 1; x < sizeX - 1; ++x) {
      const int j = y * sizeX + x;
      if (snap[j] == background || !TouchesBackground2D(snap, j, sizeX, background)) continue;
      for (const BallOffset& o : ball) {
        const int tx = x + o.dx, ty = y + o.dy;
        if (tx >= 0 && tx < sizeX && ty >= 0 && ty < sizeY) img[ty * sizeX + tx] = background;
      }
    }
}

// Frame by frame, in grid coordinates (no wrapping across rows, slices or frames).
void ErodeVolume(short* img, const short* snap, const int n[4], const std::vector<BallOffset>& ball,
                 short background) {
  const long long sizeX = n[0], sizeXY = static_cast<long long>(n[0]) * n[1];
  const long long frame = sizeXY * n[2];
  for (int t = 0; t < n[3]; ++t) {
    short* im = img + t * frame;
    const short* sn = snap + t * frame;
    for (int z = 0; z < n[2]; ++z)
      for (int y = 0; y < n[1]; ++y)
        for (int x = 0; x < n[0]; ++x)
          if (x == 0 || x == n[0] - 1 || y == 0 || y == n[1] - 1 || z == 0 || z == n[2] - 1)
            im[z * sizeXY + y * sizeX + x] = background;
    for (int z = 1; z < n[2] - 1; ++z)
      for (int y = 1; y < n[1] - 1; ++y)
        for (int x = 1; x < n[0] - 1; ++x) {
          const long long j = z * sizeXY + y * sizeX + x;
          if (sn[j] == background) continue;
          if (sn[j + 1] != background && sn[j - 1] != background && sn[j + sizeX] != background &&
              sn[j - sizeX] != background && sn[j + sizeXY] != background && sn[j - sizeXY] != background)
            continue;
          for (const BallOffset& o : ball) {
            const int tx = x + o.dx, ty = y + o.dy, tz = z + o.dz;
            if (tx >= 0 && tx < n[0] && ty >= 0 && ty < n[1] && tz >= 0 && tz < n[2])
              im[j + o.linear] = background;
          }
        }
  }
}

// Common checks of both entry points: an image with voxels and at least two dimensions.
bool Usable(kivImageDataT<short>* image) {
  return image != nullptr && !image->IsEmpty() && image->GetDimension() >= 2;
}

}  // namespace

bool DilateLabelImage(kivImageDataT<short>* image, float radius, short background) {
  // NaN compares false everywhere; it must not reach the int conversion of the ball radius.
  if (!Usable(image) || !std::isfinite(radius) || (radius > -1.f && radius < 1.f)) return false;
  if (radius <= -1.f) return ErodeLabelImage(image, -radius, background);
  int n[4];
  image->GetImageSize(n[0], n[1], n[2], n[3]);
  const int count = image->GetNumberOfPixels();
  const long long words = (static_cast<long long>(count) + 63) / 64;
  SeedBits seeds(new (std::nothrow) std::uint64_t[words]());
  if (!seeds) return PrintError("not enough memory to dilate ", count, " voxels");
  const bool volume = image->GetDimension() != 2;
  const std::vector<BallOffset> ball = BuildBall(radius, volume, n[0], n[1]);
  if (volume)
    DilateVolume(image->GetImageData(), seeds.get(), words, count, n[0], static_cast<long long>(n[0]) * n[1], ball,
                 background);
  else
    Dilate2D(image->GetImageData(), seeds.get(), words, n[0], n[1], ball, background);
  return true;
}

bool ErodeLabelImage(kivImageDataT<short>* image, float radius, short background) {
  if (!Usable(image) || !std::isfinite(radius) || radius < 1.f) return false;
  int n[4];
  image->GetImageSize(n[0], n[1], n[2], n[3]);
  const int count = image->GetNumberOfPixels();
  std::unique_ptr<short[]> snap = Snapshot(image, count);
  if (!snap) return PrintError("not enough memory to erode ", count, " voxels");
  const bool volume = image->GetDimension() != 2;
  const std::vector<BallOffset> ball = BuildBall(radius - 1.f, volume, n[0], n[1]);
  if (volume)
    ErodeVolume(image->GetImageData(), snap.get(), n, ball, background);
  else
    Erode2D(image->GetImageData(), snap.get(), n[0], n[1], ball, background);
  return true;
}
