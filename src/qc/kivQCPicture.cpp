#include "qc/kivQCPicture.h"

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include "image/kivImageDataT.h"
#include "image/kivImageInfo.h"
#include "io/kivAtomicFileWrite.h"
#include "io/kivLabelNameTable.h"
#include "metrics/kivDiceScore.h"
#include "util/kivMessage.h"

namespace {

constexpr double kMargin = 16;      // px around each image area, holding the direction letters
constexpr double kCaption = 20;     // px below each panel for its plane name and slice
constexpr double kTitle = 30;       // px of the title line
constexpr double kLegendWidth = 250;  // px at least; wider for long structure names
constexpr double kLegendNameColumn = 62;  // px from the legend's left edge
constexpr double kLegendDiceColumn = 182;
constexpr double kLegendRow = 18;   // px per legend line
constexpr double kFontSize = 12;
constexpr double kOutlineWidth = 1.5;  // px
const char* const kPlaneNames[3] = {"axial", "coronal", "sagittal"};

// Same grid, and grid-to-world matrices equal up to float noise of files written by other tools.
bool OnSameGrid(const kivImageInfo* a, const kivImageInfo* b) {
  if (!a->IsSameGrid(b)) return false;
  for (int i = 0; i < 12; ++i) {
    // Entries 3, 7 and 11 are the translation and may differ by 0.01 mm. The others get a limit
    // that grows with their size: an entry of 0.5 may differ by 0.00015.
    const float tolerance = (i % 4 == 3) ? 1e-2f : 1e-4f * (1.f + std::fabs(a->m_fImageToWorldMatrix[i]));
    if (std::fabs(a->m_fImageToWorldMatrix[i] - b->m_fImageToWorldMatrix[i]) > tolerance) return false;
  }
  return true;
}

// x runs fastest, then y, then z: in a 10 x 20 x 5 grid voxel (3, 2, 1) has index 3 + 10 * (2 + 20
// * 1) = 223. There is no range check, so g must lie inside the grid.
int VoxelIndex(const kivImageInfo* info, const int g[3]) {
  return g[0] + info->m_iSize[0] * (g[1] + info->m_iSize[1] * g[2]);
}

// Cairo's ARGB32 format expects colour channels already multiplied by alpha, with alpha in the top
// byte. Alpha 0.4 is stored as 102, and a channel of 0.5 then as 51, not 128.
uint32_t Premultiplied(const kivQCColour& c, double alpha) {
  const auto channel = [alpha](double v) { return static_cast<uint32_t>(std::lround(255.0 * alpha * v)); };
  return static_cast<uint32_t>(std::lround(255.0 * alpha)) << 24 | channel(c.r) << 16 | channel(c.g) << 8 |
         channel(c.b);
}

// An ARGB32 surface of one slice, column c and row r at pixel (c, r), from a per-pixel function.
template <typename F>
cairo_surface_t* SliceSurface(const kivQCPlane& plane, F pixel) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, plane.GetColumns(), plane.GetRows());
  // Cairo requires a flush before its pixel memory is written directly and a mark-dirty call
  // afterwards; otherwise it may go on using stale contents.
  cairo_surface_flush(s);
  unsigned char* data = cairo_image_surface_get_data(s);
  const int stride = cairo_image_surface_get_stride(s);
  for (int r = 0; r < plane.GetRows(); ++r) {
    // The stride counts bytes and may be larger than four times the width, so the row offset is
    // added before the cast to 32-bit pixels.
    uint32_t* row = reinterpret_cast<uint32_t*>(data + r * stride);
    for (int c = 0; c < plane.GetColumns(); ++c) row[c] = pixel(c, r);
  }
  cairo_surface_mark_dirty(s);
  // The caller owns the surface and has to destroy it.
  return s;
}

// Paints a voxel-sized surface into the panel, one voxel a block of pixels (no smoothing).
void PaintSlice(cairo_t* cr, const kivQCPanel& panel, cairo_surface_t* slice) {
  cairo_save(cr);
  // With the translation set before the scale, the corner of column c and row r lands at panel.x +
  // c * pixelsPerColumn, panel.y + r * pixelsPerRow.
  cairo_translate(cr, panel.x, panel.y);
  cairo_scale(cr, panel.pixelsPerColumn, panel.pixelsPerRow);
  // Cairo ties a source to the transformation in force when it is set, so this must follow the
  // scale. The filter belongs to the source pattern and can only be changed after that.
  cairo_set_source_surface(cr, slice, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  // Covers the whole plane even when the panel is cropped; the clip set in DrawPanel hides the
  // rest.
  cairo_rectangle(cr, 0, 0, panel.plane.GetColumns(), panel.plane.GetRows());
  cairo_fill(cr);
  cairo_restore(cr);
}

// y is the text's baseline, not its top. The grey stays behind as the current source, so callers
// must set their own colour again before they draw shapes.
void ShowText(cairo_t* cr, double x, double y, const std::string& text, double grey = 0.92) {
  cairo_set_source_rgb(cr, grey, grey, grey);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text.c_str());
}

// Nearest grid index to t, halves rounded toward the world axis's positive end, so a file stored
// in another voxel order picks the same voxel.
int RoundTowardWorld(double t, bool positive) {
  // For six voxels with a mean of 2.5, a positive axis gives 3. Stored in reverse, the same data
  // again has mean 2.5 but a negative axis, which gives 2, and index 2 there is the same voxel as
  // index 3 here.
  return static_cast<int>(positive ? std::floor(t + 0.5) : std::ceil(t - 0.5));
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

kivQCPicture::kivQCPicture() = default;

kivQCPicture::~kivQCPicture() {
  if (m_pSurface) cairo_surface_destroy(m_pSurface);
}

void kivQCPicture::SetTarget(const kivImageDataT<short>* target, const std::string& name) {
  m_pTarget = target;
  m_strTargetName = BaseName(name);
}

void kivQCPicture::SetLabels(const kivImageDataT<short>* labels, const std::string& name) {
  m_pLabels = labels;
  m_strLabelName = BaseName(name);
}

void kivQCPicture::SetReference(const kivImageDataT<short>* reference, const std::string& name) {
  m_pReference = reference;
  m_strReferenceName = BaseName(name);
}

void kivQCPicture::SetPosterior(const kivImageDataT<float>* posterior, const std::string& name) {
  m_pPosterior = posterior;
  m_strPosteriorName = BaseName(name);
}

void kivQCPicture::SetWindow(float low, float high) {
  // The flag makes Render keep these limits instead of computing its own.
  m_bWindowSet = true;
  m_fWindow[0] = low;
  m_fWindow[1] = high;
}

void kivQCPicture::SetCentreVoxel(int x, int y, int z) {
  // The voxel is not checked here but in CheckInputs, when the target's size is known.
  m_bCentreSet = true;
  m_iCentre[0] = x;
  m_iCentre[1] = y;
  m_iCentre[2] = z;
}

void kivQCPicture::GetWindow(float* low, float* high) const {
  *low = m_fWindow[0];
  *high = m_fWindow[1];
}

bool kivQCPicture::FindCTOffset(const std::vector<long long>& histogram, int* offset) {
  // Counts of the values below each 16-bit slot, so any range's count is one difference.
  std::vector<long long> below(65537, 0);
  for (int k = 0; k < 65536; ++k) below[k + 1] = below[k] + histogram[k];
  const long long n = below[65536];
  const auto count = [&](int first, int last) {  // slots first..last, clipped to the histogram
    first = std::max(first, 0);
    last = std::min(last, 65535);
    return first > last ? 0LL : below[last + 1] - below[first];
  };
  int lowest = 0;
  while (lowest < 65535 && histogram[lowest] == 0) ++lowest;
  int peak = lowest;
  for (int k = lowest; k <= std::min(lowest + 100, 65535); ++k)
    if (count(k - 15, k + 15) > count(peak - 15, peak + 15)) peak = k;
  int highest = 65535;
  while (highest > 0 && histogram[highest] == 0) --highest;
  if (n == 0 || 10 * count(peak - 15, peak + 15) < n || 20 * count(peak + 900, peak + 1150) < n ||
      highest < peak + 1200)
    return false;
  const int air = peak - 32768;
  *offset = air >= -60 && air <= 84 ? 1024 : air + 1000;
  return true;
}

std::string kivQCPicture::ComputeDefaultWindow(const kivImageDataT<short>* target, float* low, float* high) {
  std::vector<long long> histogram(65536, 0);
  const int n = target->GetNumberOfPixels();
  // Raw buffer on purpose: one counting pass over the 16-bit values.
  const short* v = target->GetImageData();
  for (int i = 0; i < n; ++i) ++histogram[v[i] + 32768];
  // In the file's intensities: the voxels may hold them scaled (a float image, say).
  const kivImageInfo* info = target->GetInfo();
  const auto intensity = [info](int voxel) {
    return static_cast<float>(voxel / info->m_dIntensityScale + info->m_dIntensityOffset);
  };
  const auto percentile = [&](double fraction) {
    const long long wanted = static_cast<long long>(std::ceil(fraction * n));
    long long seen = 0;
    for (int k = 0; k < 65536; ++k)
      if ((seen += histogram[k]) >= std::max(1LL, wanted)) return intensity(k - 32768);
    return intensity(32767);
  };
  *low = percentile(0.01);
  *high = percentile(0.99);
  std::string source = "1st to 99th percentile";
  int offset = 0;
  if (*low <= -500.f) {
    *low = -200.f;
    *high = 600.f;
    source = "CT in HU";
  } else if (FindCTOffset(histogram, &offset)) {
    const float base = intensity(offset);
    *low = base - 200.f;
    *high = base + 600.f;
    source = "CT as HU + " + std::to_string(std::lround(base)) + ": -200 to 600 HU";
  }
  if (*high <= *low) *high = *low + 1.f;
  return source;
}

bool kivQCPicture::CheckDrawableTarget(const kivImageDataT<short>* target, const std::string& name) {
  if (target == nullptr || target->IsEmpty()) return PrintError("no target image to draw");
  if (target->GetDimension() < 2 || target->GetInfo()->m_iSize[3] > 1)
    return PrintError("target image ", name, " is not a 2-D or 3-D volume");
  return true;
}

bool kivQCPicture::CheckInputs() const {
  if (!CheckDrawableTarget(m_pTarget, m_strTargetName)) return false;
  const struct {
    const kivImageInfo* info;
    const char* role;
    const std::string& name;
  } others[] = {
      {m_pLabels ? m_pLabels->GetInfo() : nullptr, "label image", m_strLabelName},
      {m_pReference ? m_pReference->GetInfo() : nullptr, "reference label image", m_strReferenceName},
      {m_pPosterior ? m_pPosterior->GetInfo() : nullptr, "posterior image", m_strPosteriorName},
  };
  for (const auto& o : others)
    if (o.info && !OnSameGrid(m_pTarget->GetInfo(), o.info))
      return PrintError(o.role, " ", o.name, " is not on the grid of target image ", m_strTargetName);
  // Dice compares voxels only of label images with exactly the same orientation.
  if (m_pReference && m_pLabels && !m_pReference->GetInfo()->IsSameOrientation(m_pLabels->GetInfo()))
    return PrintError("reference label image ", m_strReferenceName, " differs in orientation from label image ",
                      m_strLabelName, "; Dice needs both on one grid");
  if (m_pLabels == nullptr) return PrintError("no label image to draw");
  if (m_bCentreSet)
    for (int a = 0; a < 3; ++a)
      if (m_iCentre[a] < 0 || m_iCentre[a] >= m_pTarget->GetInfo()->m_iSize[a])
        return PrintError("voxel ", m_iCentre[0], " ", m_iCentre[1], " ", m_iCentre[2], " lies outside the target grid ",
                          m_pTarget->GetInfo()->m_iSize[0], " x ", m_pTarget->GetInfo()->m_iSize[1], " x ",
                          m_pTarget->GetInfo()->m_iSize[2]);
  if (m_nSlicesPerPlane < 1 || m_iPanelSize < 32)
    return PrintError("a picture needs at least 1 slice per plane and panels of 32 pixels or more");
  return true;
}

bool kivQCPicture::CollectLabels() {
  std::vector<bool> present(65536, false);
  for (const kivImageDataT<short>* img : {m_pLabels, m_pReference}) {
    if (img == nullptr) continue;
    const int n = img->GetNumberOfPixels();
    // Raw buffer on purpose: one pass marking the values present.
    const short* v = img->GetImageData();
    for (int i = 0; i < n; ++i) present[v[i] + 32768] = true;
  }
  m_Labels.clear();
  for (int k = 0; k < 65536; ++k)
    if (present[k] && k != 32768) m_Labels.push_back(static_cast<short>(k - 32768));
  if (m_Labels.size() > kMaxLabels)
    return PrintError("label images hold ", m_Labels.size(), " labels; a picture shows at most ", kMaxLabels,
                      " (is an intensity image given as labels?)");
  m_Colours = AssignLabelColours(m_Labels);
  const bool heart = IsWholeHeartLabelSet(m_Labels);
  m_Names.clear();
  for (size_t k = 0; k < m_Labels.size(); ++k) {
    const kivLabelDescription* d = m_pNames ? m_pNames->Find(m_Labels[k]) : nullptr;
    m_Names.push_back(d ? d->name : heart ? WholeHeartStructureName(m_Labels[k]) : "");
    if (d && d->hasColour) m_Colours[k] = kivQCColour{d->rgb[0] / 255.0, d->rgb[1] / 255.0, d->rgb[2] / 255.0};
  }
  m_Dice.clear();
  kivDiceScore score;
  if (m_pReference && ComputeDiceScore(m_pReference, m_pLabels, &score))
    for (short label : m_Labels) {
      const auto it = std::find(score.labels.begin(), score.labels.end(), label);
      m_Dice.push_back(it == score.labels.end() ? 0.0 : score.dice[it - score.labels.begin()]);
    }
  return true;
}

// Centre: the given voxel, else the mean position of the labelled voxels, else the grid centre;
// lower and upper bound the labelled voxels (the whole grid without any).
void kivQCPicture::ChooseSlices(int centre[3], int lower[3], int upper[3]) const {
  const int* n = m_pTarget->GetInfo()->m_iSize;
  double sum[3] = {0, 0, 0};
  long long count = 0;
  // The bounds start inside out, so the first labelled voxel sets both of them.
  for (int a = 0; a < 3; ++a) {
    lower[a] = n[a];
    upper[a] = -1;
  }
  // Raw buffer on purpose: one pass over the labels, the index split once per row.
  const short* v = m_pLabels->GetImageData();
  for (int z = 0; z < n[2]; ++z)
    for (int y = 0; y < n[1]; ++y) {
      const short* row = v + static_cast<long long>(n[0]) * (y + static_cast<long long>(n[1]) * z);
      for (int x = 0; x < n[0]; ++x) {
        // Only the label image counts; voxels labelled in the reference alone neither move the
        // centre nor widen the bounds.
        if (row[x] == 0) continue;
        const int g[3] = {x, y, z};
        for (int a = 0; a < 3; ++a) {
          sum[a] += g[a];
          lower[a] = std::min(lower[a], g[a]);
          upper[a] = std::max(upper[a], g[a]);
        }
        ++count;
      }
    }
  int gridOfWorld[3];
  bool positive[3];
  // Turns the direction per world axis into one per grid axis. Where no match between the axes is
  // found, every grid axis counts as positive.
  bool gridPositive[3] = {true, true, true};
  if (MatchGridToWorld(m_pTarget->GetInfo(), gridOfWorld, positive))
    for (int w = 0; w < 3; ++w) gridPositive[gridOfWorld[w]] = positive[w];
  for (int a = 0; a < 3; ++a) {
    // Without a labelled voxel the bounds are still inside out and are replaced by the whole grid.
    if (count == 0) {
      lower[a] = 0;
      upper[a] = n[a] - 1;
    }
    centre[a] = m_bCentreSet ? m_iCentre[a]
                : count > 0  ? RoundTowardWorld(sum[a] / static_cast<double>(count), gridPositive[a])
                             : RoundTowardWorld((n[a] - 1) / 2.0, gridPositive[a]);
  }
}

void kivQCPicture::LayOutPanels(const int centre[3], const int lower[3], const int upper[3], int* width,
                                int* height) {
  kivQCPlane planes[3];
  int range[3][4];  // per plane: first column, first row, columns, rows shown
  double longest = 0;  // mm
  for (int p = 0; p < 3; ++p) {
    kivQCPlane& plane = planes[p];
    plane.Configure(m_pTarget->GetInfo(), static_cast<kivQCPlane::Plane>(p));
    int* r = range[p];
    r[0] = r[1] = 0;
    r[2] = plane.GetColumns();
    r[3] = plane.GetRows();
    if (m_fCropMargin >= 0.f) {
      int lo[3], hi[3];
      for (int a = 0; a < 3; ++a) {
        const int grow = static_cast<int>(std::ceil(m_fCropMargin / m_pTarget->GetInfo()->m_fSpacing[a]));
        lo[a] = std::max(0, lower[a] - grow);
        hi[a] = std::min(m_pTarget->GetInfo()->m_iSize[a] - 1, upper[a] + grow);
      }
      int c0, r0, c1, r1, s;
      plane.PictureIndex(lo, &c0, &r0, &s);
      plane.PictureIndex(hi, &c1, &r1, &s);
      r[0] = std::min(c0, c1);
      r[1] = std::min(r0, r1);
      r[2] = std::abs(c1 - c0) + 1;
      r[3] = std::abs(r1 - r0) + 1;
    }
    longest = std::max({longest, r[2] * static_cast<double>(plane.GetColumnSpacing()),
                        r[3] * static_cast<double>(plane.GetRowSpacing())});
  }
  const double pixelsPerMm = m_iPanelSize / longest;
  const double cellWidth = m_iPanelSize + 2 * kMargin;
  const double cellHeight = m_iPanelSize + 2 * kMargin + kCaption;
  m_Panels.clear();
  for (int p = 0; p < 3; ++p) {
    const kivQCPlane& plane = planes[p];
    const int axis = plane.GetSliceAxis();
    for (int k = 0; k < m_nSlicesPerPlane; ++k) {
      kivQCPanel panel;
      panel.plane = plane;
      // Evenly inside the labelled range, ordered toward the world axis's positive end.
      const double step = (upper[axis] - lower[axis]) * (k + 1.0) / (m_nSlicesPerPlane + 1.0);
      const bool positive = plane.IsSliceAxisPositive();
      panel.slice = m_nSlicesPerPlane == 1 ? centre[axis]
                    : positive             ? RoundTowardWorld(lower[axis] + step, true)
                                           : RoundTowardWorld(upper[axis] - step, false);
      panel.pixelsPerColumn = plane.GetColumnSpacing() * pixelsPerMm;
      panel.pixelsPerRow = plane.GetRowSpacing() * pixelsPerMm;
      // One row of three planes for single slices, else one row per plane.
      const int column = m_nSlicesPerPlane == 1 ? p : k;
      const int row = m_nSlicesPerPlane == 1 ? 0 : p;
      panel.firstColumn = range[p][0];
      panel.firstRow = range[p][1];
      panel.columns = range[p][2];
      panel.rows = range[p][3];
      // Whole pixels, so that voxel blocks start on pixel edges wherever the scale allows.
      panel.x = std::floor(column * cellWidth + kMargin + (m_iPanelSize - panel.VisibleWidth()) / 2) -
                panel.firstColumn * panel.pixelsPerColumn;
      panel.y = std::floor(kTitle + row * cellHeight + kMargin + (m_iPanelSize - panel.VisibleHeight()) / 2) -
                panel.firstRow * panel.pixelsPerRow;
      m_Panels.push_back(panel);
    }
  }
  const int columns = m_nSlicesPerPlane == 1 ? 3 : m_nSlicesPerPlane;
  const int rows = m_nSlicesPerPlane == 1 ? 1 : 3;
  m_fLegendX = columns * cellWidth + 8;
  m_fLegendY = kTitle + kMargin;
  const double legendHeight = (m_Labels.size() + 6) * kLegendRow;
  m_fLegendDiceColumn = std::max(kLegendDiceColumn, kLegendNameColumn + LongestNameWidth() + 12);
  *width = static_cast<int>(m_fLegendX + std::max(kLegendWidth, m_fLegendDiceColumn + 68));
  *height = static_cast<int>(std::ceil(std::max(kTitle + rows * cellHeight, m_fLegendY + legendHeight)));
}

bool kivQCPicture::Render() {
  if (!CheckInputs()) return false;
  m_strWindowSource = m_bWindowSet ? "given" : ComputeDefaultWindow(m_pTarget, &m_fWindow[0], &m_fWindow[1]);
  if (!CollectLabels()) return false;
  int centre[3], lower[3], upper[3];
  ChooseSlices(centre, lower, upper);
  int width = 0, height = 0;
  LayOutPanels(centre, lower, upper, &width, &height);

  if (m_pSurface) cairo_surface_destroy(m_pSurface);
  m_pSurface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  if (cairo_surface_status(m_pSurface) != CAIRO_STATUS_SUCCESS)
    return PrintError("cannot create a picture of ", width, " x ", height, " pixels");
  cairo_t* cr = cairo_create(m_pSurface);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kFontSize);
  DrawTitle(cr);
  for (const kivQCPanel& panel : m_Panels) DrawPanel(cr, panel);
  DrawLegend(cr, m_fLegendX, m_fLegendY);
  const cairo_status_t status = cairo_status(cr);
  cairo_destroy(cr);
  if (status != CAIRO_STATUS_SUCCESS) return PrintError("drawing the picture failed: ", cairo_status_to_string(status));
  return true;
}

void kivQCPicture::DrawPanel(cairo_t* cr, const kivQCPanel& panel) const {
  const kivQCPlane& plane = panel.plane;
  const kivImageInfo* info = m_pTarget->GetInfo();
  const short* target = m_pTarget->GetImageData();
  // The window is in intensities; the voxels hold round((intensity - offset) * scale).
  const float low = static_cast<float>((m_fWindow[0] - info->m_dIntensityOffset) * info->m_dIntensityScale);
  const float scale = 255.f / ((m_fWindow[1] - m_fWindow[0]) * static_cast<float>(info->m_dIntensityScale));
  cairo_save(cr);
  cairo_rectangle(cr, panel.VisibleX(), panel.VisibleY(), panel.VisibleWidth(), panel.VisibleHeight());
  cairo_clip(cr);
  cairo_surface_t* grey = SliceSurface(plane, [&](int c, int r) {
    int g[3];
    plane.GridIndex(c, r, panel.slice, g);
    const float level = std::clamp((target[VoxelIndex(info, g)] - low) * scale, 0.f, 255.f);
    const uint32_t v = static_cast<uint32_t>(std::lround(level));
    return 0xFF000000u | v << 16 | v << 8 | v;
  });
  PaintSlice(cr, panel, grey);
  cairo_surface_destroy(grey);

  if (m_pPosterior) {
    const float* p = m_pPosterior->GetImageData();
    cairo_surface_t* heat = SliceSurface(plane, [&](int c, int r) {
      int g[3];
      plane.GridIndex(c, r, panel.slice, g);
      const double v = std::clamp(static_cast<double>(p[VoxelIndex(info, g)]), 0.0, 1.0);
      return v < 0.01 ? 0u : Premultiplied(HeatMapColour(v), kHeatMapAlpha * v);
    });
    PaintSlice(cr, panel, heat);
    cairo_surface_destroy(heat);
  } else {
    // Palette index per label value, so the per-pixel lookup is one array read.
    std::vector<uint32_t> fill(65536, 0u);
    for (size_t k = 0; k < m_Labels.size(); ++k) fill[m_Labels[k] + 32768] = Premultiplied(m_Colours[k], kFillAlpha);
    const short* labels = m_pLabels->GetImageData();
    cairo_surface_t* overlay = SliceSurface(plane, [&](int c, int r) {
      int g[3];
      plane.GridIndex(c, r, panel.slice, g);
      return fill[labels[VoxelIndex(info, g)] + 32768];
    });
    PaintSlice(cr, panel, overlay);
    cairo_surface_destroy(overlay);
    if (m_pReference) DrawOutlines(cr, panel, m_pReference, true);
    DrawOutlines(cr, panel, m_pLabels, false);
  }

  cairo_restore(cr);

  const double x = panel.VisibleX(), y = panel.VisibleY();
  const double w = panel.VisibleWidth(), h = panel.VisibleHeight();
  std::string letters[4], caption;
  GetPanelTexts(panel, letters, &caption);
  cairo_text_extents_t e;
  cairo_text_extents(cr, "M", &e);
  const double mid = e.height / 2;
  ShowText(cr, x - kMargin + 3, y + h / 2 + mid, letters[0], 0.7);
  ShowText(cr, x + w + 3, y + h / 2 + mid, letters[1], 0.7);
  ShowText(cr, x + w / 2 - 4, y - 3, letters[2], 0.7);
  ShowText(cr, x + w / 2 - 4, y + h + e.height + 3, letters[3], 0.7);
  cairo_text_extents(cr, caption.c_str(), &e);
  ShowText(cr, x + (w - e.x_advance) / 2, y + h + kMargin + kCaption - 3, caption);
}

void kivQCPicture::GetPanelTexts(const kivQCPanel& panel, std::string letters[4], std::string* caption) const {
  const kivQCPlane& plane = panel.plane;
  const char* edges = plane.EdgeLetters();
  for (int k = 0; k < 4; ++k) letters[k] = std::string(1, edges[k]);
  // The slice's world position, as viewers show it: the same for any voxel order of the file.
  int g[3];
  plane.GridIndex(plane.GetColumns() / 2, plane.GetRows() / 2, panel.slice, g);
  float world[4] = {static_cast<float>(g[0]), static_cast<float>(g[1]), static_cast<float>(g[2]), 0.f};
  m_pTarget->GetInfo()->ImageToWorld(world);
  std::ostringstream text;
  text << kPlaneNames[plane.GetPlane()] << ", " << "xyz"[plane.GetSliceWorldAxis()] << " " << std::fixed
       << std::setprecision(1) << world[plane.GetSliceWorldAxis()] << " mm";
  *caption = text.str();
}

// Outlines along voxel edges where the label changes, found in one pass over the slice; collinear
// edges are joined into one line so that dashes run on along a straight border.
void kivQCPicture::DrawOutlines(cairo_t* cr, const kivQCPanel& panel, const kivImageDataT<short>* labels,
                                bool dashed) const {
  const kivQCPlane& plane = panel.plane;
  const int nc = plane.GetColumns();
  const int nr = plane.GetRows();
  const kivImageInfo* info = labels->GetInfo();
  const short* v = labels->GetImageData();
  // Legend index + 1 per label value (0: background), so edges are found with one lookup each.
  std::vector<int> index(65536, 0);
  for (size_t k = 0; k < m_Labels.size(); ++k) index[m_Labels[k] + 32768] = static_cast<int>(k) + 1;
  // The slice is copied once as legend positions, so the two edge scans below need not go back to
  // the volume.
  std::vector<int> slice(static_cast<size_t>(nc) * nr);
  for (int r = 0; r < nr; ++r)
    for (int c = 0; c < nc; ++c) {
      int g[3];
      plane.GridIndex(c, r, panel.slice, g);
      slice[static_cast<size_t>(r) * nc + c] = index[v[VoxelIndex(info, g)] + 32768];
    }
  // Everything outside the plane reads as background. Together with loops that run one step past
  // the last row and column, this closes the outline of a label that touches the border.
  const auto at = [&](int c, int r) { return c < 0 || r < 0 || c >= nc || r >= nr ? 0 : slice[static_cast<size_t>(r) * nc + c]; };

  struct Run {
    int line, from, to;  // voxel edge line and the span along it
  };
  std::vector<std::vector<Run>> across(m_Labels.size()), down(m_Labels.size());
  const auto add = [](std::vector<Run>& runs, int line, int position) {
    if (!runs.empty() && runs.back().line == line && runs.back().to == position)
      ++runs.back().to;
    else
      runs.push_back({line, position, position + 1});
  };
  // Horizontal edges above row r, row by row; vertical edges left of column c, column by column.
  for (int r = 0; r <= nr; ++r)
    for (int c = 0; c < nc; ++c) {
      // An edge between two labels is added to both. When solid outlines are stroked in list
      // order, the higher label covers the lower one there.
      const int above = at(c, r - 1), below = at(c, r);
      if (above == below) continue;
      if (above) add(across[above - 1], r, c);
      if (below) add(across[below - 1], r, c);
    }
  // The loops are swapped against the scan above so that neighbouring edges of one vertical line
  // follow each other. Row by row they would hardly ever join, and the dashes would restart at
  // nearly every voxel.
  for (int c = 0; c <= nc; ++c)
    for (int r = 0; r < nr; ++r) {
      const int left = at(c - 1, r), right = at(c, r);
      if (left == right) continue;
      if (left) add(down[left - 1], c, r);
      if (right) add(down[right - 1], c, r);
    }

  const double dash[2] = {4.0, 3.0};
  for (size_t k = 0; k < m_Labels.size(); ++k) {
    if (across[k].empty() && down[k].empty()) continue;
    cairo_save(cr);
    cairo_translate(cr, panel.x, panel.y);
    cairo_scale(cr, panel.pixelsPerColumn, panel.pixelsPerRow);
    // Each move starts a new subpath, and cairo begins the dash pattern anew on each one, which is
    // why the runs were joined beforehand.
    for (const Run& run : across[k]) {
      cairo_move_to(cr, run.from, run.line);
      cairo_line_to(cr, run.to, run.line);
    }
    for (const Run& run : down[k]) {
      cairo_move_to(cr, run.line, run.from);
      cairo_line_to(cr, run.line, run.to);
    }
    // Restoring brings back the pixel scale but leaves the path alone, since the path is not part
    // of the saved state.
    cairo_restore(cr);
    const kivQCColour& col = m_Colours[k];
    // The path is kept in device space; line width and dashes are in pixels.
    cairo_set_line_width(cr, dashed ? 1.2 : kOutlineWidth);
    cairo_set_dash(cr, dash, dashed ? 2 : 0, 0);
    // The reference colour is mixed half with white, so a channel of 0.2 becomes 0.6 and the
    // dashes stand out from the label's own outline.
    if (dashed)
      cairo_set_source_rgb(cr, 0.5 + 0.5 * col.r, 0.5 + 0.5 * col.g, 0.5 + 0.5 * col.b);
    else
      cairo_set_source_rgb(cr, col.r, col.g, col.b);
    // Stroking also clears the path, so the next label starts with an empty one.
    cairo_stroke(cr);
  }
  cairo_set_dash(cr, nullptr, 0, 0);
}

void kivQCPicture::GetLegendNameOrigin(size_t k, double* x, double* y) const {
  *x = m_fLegendX + kLegendNameColumn;
  *y = m_fLegendY + (k + 1) * kLegendRow + 13;
}

double kivQCPicture::LongestNameWidth() const {
  cairo_surface_t* scratch = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(scratch);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, kFontSize);
  double widest = 0;
  for (const std::string& name : m_Names) {
    cairo_text_extents_t extents;
    cairo_text_extents(cr, name.c_str(), &extents);
    widest = std::max(widest, extents.x_advance);
  }
  cairo_destroy(cr);
  cairo_surface_destroy(scratch);
  return widest;
}

void kivQCPicture::DrawLegend(cairo_t* cr, double x, double y) const {
  std::ostringstream dice;
  dice << std::fixed << std::setprecision(3);
  if (m_pPosterior) {
    ShowText(cr, x, y + 12, "posterior probability");
    for (int i = 0; i < 100; ++i) {
      const kivQCColour c = HeatMapColour(i / 99.0);
      cairo_set_source_rgb(cr, c.r, c.g, c.b);
      cairo_rectangle(cr, x + 1.8 * i, y + kLegendRow, 1.8, 12);
      cairo_fill(cr);
    }
    ShowText(cr, x, y + 2 * kLegendRow + 12, "0");
    ShowText(cr, x + 172, y + 2 * kLegendRow + 12, "1");
    return;
  }
  ShowText(cr, x, y + 12, "label   structure");
  if (m_pReference) ShowText(cr, x + m_fLegendDiceColumn, y + 12, "Dice");
  for (size_t k = 0; k < m_Labels.size(); ++k) {
    const double row = y + (k + 1) * kLegendRow;
    const kivQCColour& c = m_Colours[k];
    cairo_set_source_rgba(cr, c.r, c.g, c.b, kFillAlpha + 0.3);
    cairo_rectangle(cr, x + 0.5, row + 2.5, 12, 12);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, c.r, c.g, c.b);
    cairo_set_line_width(cr, kOutlineWidth);
    cairo_stroke(cr);
    ShowText(cr, x + 20, row + 13, std::to_string(m_Labels[k]));
    ShowText(cr, x + kLegendNameColumn, row + 13, m_Names[k]);
    if (!m_Dice.empty()) {
      dice.str("");
      dice << m_Dice[k];
      ShowText(cr, x + m_fLegendDiceColumn, row + 13, dice.str());
    }
  }
  if (m_pReference) {
    const double row = y + (m_Labels.size() + 1.5) * kLegendRow;
    const double dash[2] = {4.0, 3.0};
    cairo_set_source_rgb(cr, 0.92, 0.92, 0.92);
    cairo_set_line_width(cr, kOutlineWidth);
    cairo_move_to(cr, x, row + 8.5);
    cairo_line_to(cr, x + 24, row + 8.5);
    cairo_stroke(cr);
    ShowText(cr, x + 30, row + 13, "labels");
    cairo_set_dash(cr, dash, 2, 0);
    cairo_set_line_width(cr, 1.2);
    cairo_move_to(cr, x, row + kLegendRow + 8.5);
    cairo_line_to(cr, x + 24, row + kLegendRow + 8.5);
    cairo_stroke(cr);
    cairo_set_dash(cr, nullptr, 0, 0);
    ShowText(cr, x + 30, row + kLegendRow + 13, "reference (dashed)");
  }
  std::ostringstream window;
  window << "window " << m_fWindow[0] << " to " << m_fWindow[1];
  const double row = y + (m_Labels.size() + (m_pReference ? 4 : 1.5)) * kLegendRow + 13;
  ShowText(cr, x, row, window.str(), 0.7);
  ShowText(cr, x, row + kLegendRow, m_strWindowSource, 0.7);
}

void kivQCPicture::DrawTitle(cairo_t* cr) const {
  std::string title = "target: " + m_strTargetName;
  if (m_pPosterior)
    title += "    posterior: " + m_strPosteriorName;
  else
    title += "    labels: " + m_strLabelName;
  // The reference is named only when its outlines are drawn, which a posterior rules out.
  if (m_pReference && !m_pPosterior) title += "    reference: " + m_strReferenceName;
  // Saving and restoring keeps the larger font out of the panels and legend drawn afterwards.
  cairo_save(cr);
  cairo_set_font_size(cr, kFontSize + 2);
  ShowText(cr, 10, 20, title);
  cairo_restore(cr);
}

bool kivQCPicture::WritePNG(const std::string& fileName) const {
  if (m_pSurface == nullptr) return PrintError("no picture drawn to write to ", fileName);
  // A hidden temporary renamed into place: a failed write, or a signal during it, leaves neither
  // a partial picture nor the temporary.
  kivAtomicFileWrite file(fileName);
  if (file.Path().empty()) return PrintError("cannot write picture ", fileName, ": the file cannot be created");
  const cairo_status_t status = cairo_surface_write_to_png(m_pSurface, file.Path().c_str());
  if (status != CAIRO_STATUS_SUCCESS) return PrintError("cannot write picture ", fileName, ": ", cairo_status_to_string(status));
  if (!file.Commit()) return false;
  PrintSuccess("Save picture ", fileName);
  return true;
}
