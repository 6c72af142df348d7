#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "qc/kivQCPalette.h"
#include "qc/kivQCPlane.h"

template <typename T>
class kivImageDataT;
class kivLabelNameTable;
struct _cairo;
struct _cairo_surface;

// Where one slice of one plane landed in the picture: the image area's top-left corner and the
// size of one voxel, in pixels (voxel spacing honoured, one scale for every panel).
struct kivQCPanel {
  kivQCPlane plane;
  int slice = 0;  // grid index along the plane's slice axis
  double x = 0, y = 0;
  double pixelsPerColumn = 1, pixelsPerRow = 1;
  // Picture voxels shown: all of the plane, or the labelled region and its margin when cropped.
  int firstColumn = 0, firstRow = 0, columns = 0, rows = 0;
  double VisibleX() const { return x + firstColumn * pixelsPerColumn; }
  double VisibleY() const { return y + firstRow * pixelsPerRow; }
  double VisibleWidth() const { return columns * pixelsPerColumn; }
  double VisibleHeight() const { return rows * pixelsPerRow; }
};

// One quality-control picture of a labelled target: the target in axial, coronal and sagittal
// planes (one row per plane when several slices are asked for), each label as a coloured outline
// over a light fill, optional reference outlines (dashed, with per-label Dice), or a posterior as
// a heat map; a legend and a title line with the file names. The panels show whole planes, or the
// labelled region with a margin when cropped. Drawn with cairo into a surface it
// owns; the volumes are not owned and must outlive Render.
class kivQCPicture {
 public:
  static constexpr double kFillAlpha = 0.3;     // opacity of the label fill
  static constexpr double kHeatMapAlpha = 0.65;  // opacity of the heat map at probability 1
  static constexpr int kDefaultPanelSize = 300;  // pixels of the longest side of the largest plane
  static constexpr size_t kMaxLabels = 255;      // non-zero labels a legend lists

  kivQCPicture();
  ~kivQCPicture();
  kivQCPicture(const kivQCPicture&) = delete;
  kivQCPicture& operator=(const kivQCPicture&) = delete;

  // False after one "error:" line when target cannot be drawn (not a 2-D or 3-D volume); the
  // fusion tool asks before its run, so that -qc never fails after the outputs are written.
  static bool CheckDrawableTarget(const kivImageDataT<short>* target, const std::string& name);

  // The names are shown in the title (file names without their folders).
  void SetTarget(const kivImageDataT<short>* target, const std::string& name);
  void SetLabels(const kivImageDataT<short>* labels, const std::string& name);
  void SetReference(const kivImageDataT<short>* reference, const std::string& name);
  // Probabilities in [0, 1]; drawn instead of the labels, which then only choose the centre.
  void SetPosterior(const kivImageDataT<float>* posterior, const std::string& name);
  // Names and colours of labels for the legend and the drawing (not owned; null: the defaults).
  // Labels the table does not describe keep the default name and colour.
  void SetLabelNames(const kivLabelNameTable* names) { m_pNames = names; }
  // Target intensities (as its file holds them, whatever the 16-bit storage) mapped to black and
  // white; unset: see ComputeDefaultWindow.
  void SetWindow(float low, float high);
  // Grid voxel the planes pass through; unset: centre of the labelled region.
  void SetCentreVoxel(int x, int y, int z);
  // Slices per plane, spread over the labelled region (1: the planes through the centre).
  void SetSlicesPerPlane(int n) { m_nSlicesPerPlane = n; }
  void SetPanelSize(int pixels) { m_iPanelSize = pixels; }
  // Shows only the labelled region grown by margin mm on every side; negative: whole planes.
  void SetCropMargin(float margin) { m_fCropMargin = margin; }

  // Checks that every image lies on the target's grid, then draws; one "error:" line on failure.
  bool Render();
  // Writes the rendered picture through a temporary file renamed over fileName.
  bool WritePNG(const std::string& fileName) const;

  int GetNumberOfPanels() const { return static_cast<int>(m_Panels.size()); }
  const kivQCPanel& GetPanel(int i) const { return m_Panels[i]; }
  // The texts drawn around a panel: the patient directions at its left, right, top and bottom
  // edges, and the caption below it (plane, world axis and position of the slice).
  void GetPanelTexts(const kivQCPanel& panel, std::string letters[4], std::string* caption) const;
  void GetWindow(float* low, float* high) const;
  // How the window was chosen: "given", "CT in HU", "CT as HU + 1024: -200 to 600 HU" or
  // "1st to 99th percentile"; set by Render.
  const std::string& GetWindowSource() const { return m_strWindowSource; }
  // Labels of the legend, ascending, with their colours and (with a reference) their Dice.
  const std::vector<short>& GetLabels() const { return m_Labels; }
  const std::vector<kivQCColour>& GetColours() const { return m_Colours; }
  const std::vector<double>& GetDice() const { return m_Dice; }
  // Structure name of each legend label (empty when it has none), and where legend row k's name
  // is drawn (text origin in pixels).
  const std::vector<std::string>& GetNames() const { return m_Names; }
  void GetLegendNameOrigin(size_t k, double* x, double* y) const;

  // The CT window -200 to 600 HU when the values look like Hounsfield units (1st percentile at or
  // below -500, air around the patient) or like CT stored with an offset (see FindCTOffset), else
  // the 1st and 99th percentile of the values. Returns how the window was chosen, for the caption.
  static std::string ComputeDefaultWindow(const kivImageDataT<short>* target, float* low, float* high);
  // The stored value of 0 HU when the histogram is that of CT stored as HU + offset: an air peak
  // (at least 10 % of the voxels within 15 of one value) within 100 of the lowest value, at least
  // 5 % of the voxels at soft tissue (900 to 1150 above the peak) and values beyond 1200 above it.
  // The offset is 1024 when the peak lies within 60 of 0 to 24 (air and padding of the common
  // HU + 1024 storage), else the peak + 1000. False when the histogram is not such CT.
  static bool FindCTOffset(const std::vector<long long>& histogram, int* offset);

 private:
  bool CheckInputs() const;
  bool CollectLabels();
  void ChooseSlices(int centre[3], int lower[3], int upper[3]) const;
  void LayOutPanels(const int centre[3], const int lower[3], const int upper[3], int* width, int* height);
  void DrawPanel(_cairo* cr, const kivQCPanel& panel) const;
  void DrawOutlines(_cairo* cr, const kivQCPanel& panel, const kivImageDataT<short>* labels, bool dashed) const;
  void DrawLegend(_cairo* cr, double x, double y) const;
  double LongestNameWidth() const;  // px in the legend's font
  void DrawTitle(_cairo* cr) const;

  const kivImageDataT<short>* m_pTarget = nullptr;     // not owned
  const kivImageDataT<short>* m_pLabels = nullptr;     // not owned
  const kivImageDataT<short>* m_pReference = nullptr;  // not owned; may stay null
  const kivImageDataT<float>* m_pPosterior = nullptr;  // not owned; may stay null
  const kivLabelNameTable* m_pNames = nullptr;         // not owned; may stay null
  std::string m_strTargetName, m_strLabelName, m_strReferenceName, m_strPosteriorName;
  bool m_bWindowSet = false;
  std::string m_strWindowSource;  // how the window was chosen, shown under it in the legend
  float m_fWindow[2] = {0.f, 1.f};
  bool m_bCentreSet = false;
  int m_iCentre[3] = {0, 0, 0};  // voxels
  int m_nSlicesPerPlane = 1;
  int m_iPanelSize = kDefaultPanelSize;
  float m_fCropMargin = -1.f;  // mm; negative: no cropping

  std::vector<short> m_Labels;
  std::vector<kivQCColour> m_Colours;
  std::vector<double> m_Dice;
  std::vector<std::string> m_Names;
  double m_fLegendDiceColumn = 0;  // px from the legend's left edge
  std::vector<kivQCPanel> m_Panels;
  double m_fLegendX = 0, m_fLegendY = 0;
  _cairo_surface* m_pSurface = nullptr;  // owned
};
