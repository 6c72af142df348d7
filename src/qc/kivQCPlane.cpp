/*
 * Turns a volume's grid-to-world matrix into the axis order and mirroring that show it in a fixed
 * orientation. MatchGridToWorld pairs the axes, Configure stores the pairing for one plane, and
 * GridIndex and PictureIndex translate with those stored axes, flips and sizes. Configure has to
 * succeed first: until then the sizes are zero.
 */
#include "qc/kivQCPlane.h"

#include <cmath>

#include "image/kivImageInfo.h"

bool MatchGridToWorld(const kivImageInfo* info, int gridOfWorld[3], bool positive[3]) {
  const float* m = info->m_fImageToWorldMatrix;
  float cosine[3][3];  // [world][grid]
  for (int g = 0; g < 3; ++g) {
    const float len = std::sqrt(m[g] * m[g] + m[4 + g] * m[4 + g] + m[8 + g] * m[8 + g]);
    // Written as a negated test so that a NaN length fails as well as a zero one.
    if (!(len > 0.f)) return false;
    for (int w = 0; w < 3; ++w) cosine[w][g] = m[4 * w + g] / len;
  }
  bool worldUsed[3] = {false, false, false};
  bool gridUsed[3] = {false, false, false};
  for (int k = 0; k < 3; ++k) {
    int bw = -1, bg = -1;
    // Starts below zero so that a pair with cosine 0 can still be taken when nothing better is
    // left.
    float best = -1.f;
    for (int w = 0; w < 3; ++w)
      for (int g = 0; g < 3; ++g)
        if (!worldUsed[w] && !gridUsed[g] && std::fabs(cosine[w][g]) > best) {
          best = std::fabs(cosine[w][g]);
          bw = w;
          bg = g;
        }
    worldUsed[bw] = gridUsed[bg] = true;
    gridOfWorld[bw] = bg;
    positive[bw] = cosine[bw][bg] > 0.f;
  }
  return true;
}

// On false no member has changed, so an earlier configuration stays in force.
bool kivQCPlane::Configure(const kivImageInfo* info, Plane plane) {
  int gridOfWorld[3];
  bool positive[3];
  if (info == nullptr || !MatchGridToWorld(info, gridOfWorld, positive)) return false;
  // World axes across, down and through the picture; columns and rows run toward the patient's
  // left (or posterior) and inferior, that is against the world axis.
  static constexpr int kWorld[3][3] = {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}};
  const int* w = kWorld[plane];
  m_Plane = plane;
  m_iColumnAxis = gridOfWorld[w[0]];
  m_iRowAxis = gridOfWorld[w[1]];
  m_iSliceAxis = gridOfWorld[w[2]];
  // A grid axis that runs with its world axis is mirrored: with 5 columns, picture column 0 then
  // reads grid index 4.
  m_bColumnFlip = positive[w[0]];
  m_bRowFlip = positive[w[1]];
  m_bSlicePositive = positive[w[2]];
  m_iColumns = info->m_iSize[m_iColumnAxis];
  m_iRows = info->m_iSize[m_iRowAxis];
  m_iSlices = info->m_iSize[m_iSliceAxis];
  m_fColumnSpacing = info->m_fSpacing[m_iColumnAxis];
  m_fRowSpacing = info->m_fSpacing[m_iRowAxis];
  return true;
}

void kivQCPlane::GridIndex(int c, int r, int s, int grid[3]) const {
  grid[m_iColumnAxis] = m_bColumnFlip ? m_iColumns - 1 - c : c;
  grid[m_iRowAxis] = m_bRowFlip ? m_iRows - 1 - r : r;
  grid[m_iSliceAxis] = s;
}

// Mirroring is its own inverse, so the flip formula is the one in GridIndex.
void kivQCPlane::PictureIndex(const int grid[3], int* c, int* r, int* s) const {
  *c = m_bColumnFlip ? m_iColumns - 1 - grid[m_iColumnAxis] : grid[m_iColumnAxis];
  *r = m_bRowFlip ? m_iRows - 1 - grid[m_iRowAxis] : grid[m_iRowAxis];
  *s = grid[m_iSliceAxis];
}

int kivQCPlane::GetSliceWorldAxis() const { return 2 - static_cast<int>(m_Plane); }

const char* kivQCPlane::EdgeLetters() const {
  static constexpr const char* kLetters[3] = {"RLAP", "RLSI", "APSI"};
  return kLetters[m_Plane];
}
