#include "qc/kivQCPicture.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "image/kivImageDataT.h"
#include "io/kivImageFileIO.h"
#include "io/kivLabelNameTable.h"
#include "kivQCTestImages.h"
#include "support/kivTestSupport.h"
#include "support/kivVolumeFixtures.h"
#include "util/kivMessage.h"

namespace {

using kivqctest::Picture;
using kivqctest::Rgb;

// Grey level of target value 100 in the window 0 to 200: 127.5, rounded half up to 128.
constexpr int kGrey = 128;

// Colour of a label's fill over grey kGrey: cairo's OVER with the fill's 8-bit premultiplied
// colour, worked out here from the fill opacity and the label colour.
Rgb FillOverGrey(const kivQCColour& c) {
  const double alpha = std::round(255.0 * kivQCPicture::kFillAlpha) / 255.0;
  const auto channel = [&](double v) {
    return static_cast<int>(std::lround(std::round(255.0 * kivQCPicture::kFillAlpha * v) + (1 - alpha) * kGrey));
  };
  return Rgb{channel(c.r), channel(c.g), channel(c.b)};
}

struct Loaded {
  kivImageDataT<short> target, labels;
};

bool LoadCase(const kivtest::TempDir& dir, const std::string& caseName, Loaded* loaded) {
  kivVerbosityGuard quiet(0);
  return kivqctest::WriteFixtureCase(dir.Path(), caseName) && OpenImageFile(&loaded->target, dir.File("target.nii.gz")) &&
         OpenImageFile(&loaded->labels, dir.File("labels.nii.gz"));
}

Picture RenderAndDecode(kivQCPicture* picture, const kivtest::TempDir& dir) {
  kivVerbosityGuard quiet(0);
  if (!picture->Render() || !picture->WritePNG(dir.File("picture.png"))) return Picture();
  return kivqctest::ReadPng(dir.File("picture.png"));
}

// Centre of picture voxel (column, row) of a panel, in pixels.
double PixelX(const kivQCPanel& p, int column) { return p.x + (column + 0.5) * p.pixelsPerColumn; }
double PixelY(const kivQCPanel& p, int row) { return p.y + (row + 0.5) * p.pixelsPerRow; }

TEST(kivQCPicture, LabelVoxelShowsItsColourInEachPlaneAndBackgroundIsGrey) {
  kivtest::TempDir dir;
  Loaded in;
  ASSERT_TRUE(LoadCase(dir, "ras", &in)) << "nibabel fixture";
  kivQCPicture picture;
  picture.SetTarget(&in.target, dir.File("target.nii.gz"));
  picture.SetLabels(&in.labels, dir.File("labels.nii.gz"));
  picture.SetWindow(0.f, 200.f);
  const Picture png = RenderAndDecode(&picture, dir);
  ASSERT_TRUE(png.ok);
  ASSERT_EQ(3, picture.GetNumberOfPanels());
  ASSERT_EQ(std::vector<short>{7}, picture.GetLabels());
  const Rgb fill = FillOverGrey(picture.GetColours()[0]);

  // Grid 12 x 10 x 8, 1 mm, x toward the right, y anterior, z superior; label 7 fills x 2..3,
  // y 6..7, z 5..6, so its centre (2.5, 6.5, 5.5) rounds up to the voxel (3, 7, 6). By hand:
  // axial column 11 - x, row 9 - y; coronal column 11 - x, row 7 - z; sagittal column 9 - y,
  // row 7 - z. The voxel probed is (2, 6, 5); its mirror images across the picture are grey.
  struct PlaneCase {
    const char* name;
    int slice;
    int column, row;
    int mirrorColumn, mirrorRow;
  };
  const PlaneCase planes[] = {
      {"axial", 6, 9, 3, 2, 6},
      {"coronal", 7, 9, 2, 2, 5},
      {"sagittal", 3, 3, 2, 6, 5},
  };
  // The longest side over all planes is 12 mm, drawn over 300 pixels.
  const double pixelsPerMm = kivQCPicture::kDefaultPanelSize / 12.0;
  for (int p = 0; p < 3; ++p) {
    const PlaneCase& c = planes[p];
    SCOPED_TRACE(c.name);
    const kivQCPanel& panel = picture.GetPanel(p);
    EXPECT_EQ(p, panel.plane.GetPlane());
    EXPECT_EQ(c.slice, panel.slice);
    EXPECT_DOUBLE_EQ(pixelsPerMm, panel.pixelsPerColumn);
    EXPECT_DOUBLE_EQ(pixelsPerMm, panel.pixelsPerRow);
    const Rgb at = png.At(PixelX(panel, c.column), PixelY(panel, c.row));
    // One level for cairo's rounding of the blend.
    EXPECT_TRUE(kivqctest::Near(fill, at, 1)) << at.r << " " << at.g << " " << at.b;
    const Rgb grey{kGrey, kGrey, kGrey};
    EXPECT_TRUE(kivqctest::Near(grey, png.At(PixelX(panel, c.mirrorColumn), PixelY(panel, c.row)), 0));
    EXPECT_TRUE(kivqctest::Near(grey, png.At(PixelX(panel, c.column), PixelY(panel, c.mirrorRow)), 0));
  }
}

// Two labels on the same slices: each fills in its own colour (not its neighbour's in the table).
TEST(kivQCPicture, EachLabelFillsInItsOwnColour) {
  kivtest::TempDir dir;
  Loaded in;
  ASSERT_TRUE(LoadCase(dir, "ras", &in)) << "nibabel fixture";
  // Label 9 at x 8..9 over label 7's y 6..7 and z 5..6: the axial and coronal planes show both.
  for (int z = 5; z <= 6; ++z)
    for (int y = 6; y <= 7; ++y)
      for (int x = 8; x <= 9; ++x) in.labels.GetImageData()[(z * 10 + y) * 12 + x] = 9;
  kivQCPicture picture;
  picture.SetTarget(&in.target, dir.File("target.nii.gz"));
  picture.SetLabels(&in.labels, dir.File("labels.nii.gz"));
  picture.SetWindow(0.f, 200.f);
  const Picture png = RenderAndDecode(&picture, dir);
  ASSERT_TRUE(png.ok);
  ASSERT_EQ((std::vector<short>{7, 9}), picture.GetLabels());
  const Rgb fill7 = FillOverGrey(picture.GetColours()[0]), fill9 = FillOverGrey(picture.GetColours()[1]);
  ASSERT_FALSE(kivqctest::Near(fill7, fill9, 2)) << "the palette must tell the two labels apart";
  // Axial: column 11 - x, row 9 - y; coronal: column 11 - x, row 7 - z (x 2 and 8, y 6, z 5).
  struct Probe { int panel, column, row; Rgb fill; const char* name; };
  const Probe probes[] = {{0, 9, 3, fill7, "axial 7"}, {0, 3, 3, fill9, "axial 9"},
                          {1, 9, 2, fill7, "coronal 7"}, {1, 3, 2, fill9, "coronal 9"}};
  for (const Probe& p : probes) {
    SCOPED_TRACE(p.name);
    const kivQCPanel& panel = picture.GetPanel(p.panel);
    const Rgb at = png.At(PixelX(panel, p.column), PixelY(panel, p.row));
    EXPECT_TRUE(kivqctest::Near(p.fill, at, 1)) << at.r << " " << at.g << " " << at.b;
  }
}

// The letters of the patient directions at the panel edges (radiological: the patient's right on
// the left) and the caption naming the slice's world axis and position (the ras case: origin
// (-20, 5, 30) mm, 1 mm voxels; slices z 6, y 7, x 3).
TEST(kivQCPicture, PanelTextsNameTheEdgesAndTheSliceWorldPosition) {
  kivtest::TempDir dir;
  Loaded in;
  ASSERT_TRUE(LoadCase(dir, "ras", &in)) << "nibabel fixture";
  kivQCPicture picture;
  picture.SetTarget(&in.target, dir.File("target.nii.gz"));
  picture.SetLabels(&in.labels, dir.File("labels.nii.gz"));
  ASSERT_TRUE(RenderAndDecode(&picture, dir).ok);
  struct Case { const char* letters[4]; const char* caption; };
  const Case cases[3] = {{{"R", "L", "A", "P"}, "axial, z 36.0 mm"},
                         {{"R", "L", "S", "I"}, "coronal, y 12.0 mm"},
                         {{"A", "P", "S", "I"}, "sagittal, x -17.0 mm"}};
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(cases[p].caption);
    std::string letters[4], caption;
    picture.GetPanelTexts(picture.GetPanel(p), letters, &caption);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(cases[p].letters[k], letters[k]) << "edge " << k;
    EXPECT_EQ(cases[p].caption, caption);
  }
}

// A window is given in the file's intensities: a target whose voxels hold them doubled (as the
// conversion stores a float image) shows intensity 100 in the window 0 to 200 at the same grey.
TEST(kivQCPicture, WindowIsInTheFileIntensitiesWhateverTheStorage) {
  kivtest::TempDir dir;
  Loaded in;
  ASSERT_TRUE(LoadCase(dir, "ras", &in)) << "nibabel fixture";
  kivImageInfo info;
  in.target.GetImageInfo(&info);
  info.m_dIntensityScale = 2.0;
  in.target.SetImageInfo(&info);
  for (int i = 0; i < in.target.GetNumberOfPixels(); ++i) in.target.GetImageData()[i] *= 2;
  kivQCPicture picture;
  picture.SetTarget(&in.target, dir.File("target.nii.gz"));
  picture.SetLabels(&in.labels, dir.File("labels.nii.gz"));
  picture.SetWindow(0.f, 200.f);
  const Picture png = RenderAndDecode(&picture, dir);
  ASSERT_TRUE(png.ok);
  // Axial column 2, row 3 is a grey voxel (the label's mirror image).
  const Rgb at = png.At(PixelX(picture.GetPanel(0), 2), PixelY(picture.GetPanel(0), 3));
  EXPECT_TRUE(kivqctest::Near(Rgb{kGrey, kGrey, kGrey}, at, 0)) << at.r << " " << at.g << " " << at.b;
}

TEST(kivQCPicture, CropShowsTheLabelledRegionWithItsMargin) {
  kivtest::TempDir dir;
  Loaded in;
  ASSERT_TRUE(LoadCase(dir, "ras", &in)) << "nibabel fixture";
  kivQCPicture picture;
  picture.SetTarget(&in.target, "target.nii.gz");
  picture.SetLabels(&in.labels, "labels.nii.gz");
  picture.SetWindow(0.f, 200.f);
  picture.SetCropMargin(1.f);
  const Picture png = RenderAndDecode(&picture, dir);
  ASSERT_TRUE(png.ok);
  // The block x 2..3, y 6..7, z 5..6 grown by one 1-mm voxel: x 1..4, y 5..8, z 4..7, which the
  // mappings of the first test put at axial columns 7..10 and rows 1..4, coronal columns 7..10 and
  // rows 0..3, sagittal columns 1..4 and rows 0..3. Every plane shows 4 x 4 mm: 75 pixels per mm.
  const int expected[3][4] = {{7, 1, 4, 4}, {7, 0, 4, 4}, {1, 0, 4, 4}};
  const Rgb fill = FillOverGrey(picture.GetColours()[0]);
  const int probe[3][2] = {{9, 3}, {9, 2}, {3, 2}};
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    const kivQCPanel& panel = picture.GetPanel(p);
    EXPECT_EQ(expected[p][0], panel.firstColumn);
    EXPECT_EQ(expected[p][1], panel.firstRow);
    EXPECT_EQ(expected[p][2], panel.columns);
    EXPECT_EQ(expected[p][3], panel.rows);
    EXPECT_DOUBLE_EQ(75.0, panel.pixelsPerColumn);
    EXPECT_TRUE(kivqctest::Near(fill, png.At(PixelX(panel, probe[p][0]), PixelY(panel, probe[p][1])), 1));
    // Inside the margin: grey; three pixels beyond the visible area: not drawn.
    const double x = PixelX(panel, panel.firstColumn), y = PixelY(panel, panel.firstRow);
    EXPECT_TRUE(kivqctest::Near(Rgb{kGrey, kGrey, kGrey}, png.At(x, y), 0));
    EXPECT_NE(kGrey, png.At(x, panel.VisibleY() - 3).r);
    EXPECT_NE(kGrey, png.At(panel.VisibleX() - 3, y).r);
  }
}

// Spacings 1, 1, 3 mm on a 12 x 10 x 8 grid: planes of 12 x 10, 12 x 24 and 10 x 24 mm, so 24 mm
// take the 300 pixels (12.5 per mm); label 4 fills 4 x 4 x 2 voxels, that is 4 x 4 x 6 mm.
TEST(kivQCPicture, AnisotropicSpacingKeepsTheAspectRatio) {
  kivtest::TempDir dir;
  Loaded in;
  ASSERT_TRUE(LoadCase(dir, "aniso", &in)) << "nibabel fixture";
  kivQCPicture picture;
  picture.SetTarget(&in.target, "target.nii.gz");
  picture.SetLabels(&in.labels, "labels.nii.gz");
  picture.SetWindow(0.f, 200.f);
  const Picture png = RenderAndDecode(&picture, dir);
  ASSERT_TRUE(png.ok);
  struct Extent {
    const char* name;
    int seedColumn, seedRow;         // a picture voxel inside the block, by hand as in the test above
    double imageWidth, imageHeight;  // pixels of the grey image area
    double labelWidth, labelHeight;  // pixels of the label block
  };
  const Extent expected[] = {{"axial", 5, 4, 150, 125, 50, 50},
                             {"coronal", 5, 3, 150, 300, 50, 75},
                             {"sagittal", 4, 3, 125, 300, 50, 75}};
  const auto isImage = [](const Rgb& c) { return c.r >= 0 && ((c.r == kGrey && c.g == kGrey && c.b == kGrey) || c.r != c.g || c.g != c.b); };
  const auto isLabel = [](const Rgb& c) { return c.r >= 0 && (c.r != c.g || c.g != c.b); };
  for (int p = 0; p < 3; ++p) {
    const Extent& e = expected[p];
    SCOPED_TRACE(e.name);
    const kivQCPanel& panel = picture.GetPanel(p);
    const double x0 = PixelX(panel, e.seedColumn), y0 = PixelY(panel, e.seedRow);
    ASSERT_TRUE(isLabel(png.At(x0, y0)));
    // Pixels in a line through the seed that keep the property, the seed included.
    const auto run = [&](auto property, int dx, int dy) {
      int n = 1;
      for (int a = -1; property(png.At(x0 + a * dx, y0 + a * dy)); --a) ++n;
      for (int a = 1; property(png.At(x0 + a * dx, y0 + a * dy)); ++a) ++n;
      return n;
    };
    EXPECT_NEAR(e.imageWidth, run(isImage, 1, 0), 1.0);
    EXPECT_NEAR(e.imageHeight, run(isImage, 0, 1), 1.0);
    // The outline reaches 0.75 pixel beyond the block, touching up to two more pixels on each side.
    EXPECT_NEAR(e.labelWidth, run(isLabel, 1, 0), 4.0);
    EXPECT_NEAR(e.labelHeight, run(isLabel, 0, 1), 4.0);
  }
}

TEST(kivQCPicture, ReferenceGivesDicePerLabelAndHeartNames) {
  // Labels: 205 in x 0..3, 500 in x 4..5 of an 8 x 4 x 4 grid; the reference moves 205 one
  // column (x 1..4) and drops 500, adding 850 at x 6..7.
  auto labels = kivtest::MakeLabelBlockVolume(8, 4, 4, {{0, 0, 0, 3, 3, 3, 205}, {4, 0, 0, 5, 3, 3, 500}});
  auto reference = kivtest::MakeLabelBlockVolume(8, 4, 4, {{1, 0, 0, 4, 3, 3, 205}, {6, 0, 0, 7, 3, 3, 850}});
  auto target = kivtest::MakeVolume<short>(8, 4, 4, 1.f, 100);
  kivQCPicture picture;
  picture.SetTarget(target.get(), "t.nii.gz");
  picture.SetLabels(labels.get(), "l.nii.gz");
  picture.SetReference(reference.get(), "r.nii.gz");
  ASSERT_TRUE(picture.Render());
  EXPECT_EQ((std::vector<short>{205, 500, 850}), picture.GetLabels());
  // 205: 2 x 48 / (64 + 64); 500 and 850 never overlap.
  ASSERT_EQ(3u, picture.GetDice().size());
  EXPECT_NEAR(0.75, picture.GetDice()[0], 1e-12);
  EXPECT_EQ(0.0, picture.GetDice()[1]);
  EXPECT_EQ(0.0, picture.GetDice()[2]);
  EXPECT_TRUE(IsWholeHeartLabelSet(picture.GetLabels()));
  EXPECT_FALSE(IsWholeHeartLabelSet({205, 3}));
  const std::string names[] = {"LV myocardium", "left atrium", "left ventricle", "right atrium",
                               "right ventricle", "ascending aorta", "pulmonary artery"};
  const short heart[] = {205, 420, 500, 550, 600, 820, 850};
  for (int k = 0; k < 7; ++k) EXPECT_EQ(names[k], WholeHeartStructureName(heart[k]));
  EXPECT_EQ("", WholeHeartStructureName(1));

  // A given voxel replaces the labels' centre: axial through its z, coronal its y, sagittal its x.
  picture.SetCentreVoxel(6, 1, 2);
  ASSERT_TRUE(picture.Render());
  EXPECT_EQ(2, picture.GetPanel(0).slice);
  EXPECT_EQ(1, picture.GetPanel(1).slice);
  EXPECT_EQ(6, picture.GetPanel(2).slice);
}

// The text as the legend draws it, rendered here on the picture's background: the name's pixels
// must match it exactly.
Picture RenderText(const std::string& text, int width, int height, double x, double y) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.1, 0.1, 0.1);
  cairo_paint(cr);
  cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 12);
  cairo_set_source_rgb(cr, 0.92, 0.92, 0.92);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, text.c_str());
  cairo_destroy(cr);
  Picture p;
  p.ok = true;
  p.width = width;
  p.height = height;
  cairo_surface_flush(surface);
  const unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int r = 0; r < height; ++r)
    for (int c = 0; c < width; ++c) p.pixels.push_back(reinterpret_cast<const uint32_t*>(data + r * stride)[c]);
  cairo_surface_destroy(surface);
  return p;
}

TEST(kivQCPicture, LegendShowsNamesAndColoursOfTheLabelFile) {
  kivtest::TempDir dir;
  // Label 3 named and coloured by the file; 205 not in it, and with 3 the set is not the heart's.
  auto labels = kivtest::MakeLabelBlockVolume(8, 4, 4, {{0, 0, 0, 3, 3, 3, 3}, {4, 0, 0, 5, 3, 3, 205}});
  auto target = kivtest::MakeVolume<short>(8, 4, 4, 1.f, 100);
  ASSERT_TRUE(kivtest::WriteTextFile(dir.File("names.csv"), "3,Right Parotid gland (long name),200,40,10\n"));
  kivLabelNameTable names;
  ASSERT_TRUE(names.ReadFile(dir.File("names.csv")));
  kivQCPicture picture;
  picture.SetTarget(target.get(), "t.nii.gz");
  picture.SetLabels(labels.get(), "l.nii.gz");
  picture.SetLabelNames(&names);
  const Picture png = RenderAndDecode(&picture, dir);
  ASSERT_TRUE(png.ok);
  EXPECT_EQ((std::vector<std::string>{"Right Parotid gland (long name)", ""}), picture.GetNames());

  double x = 0, y = 0;
  picture.GetLegendNameOrigin(0, &x, &y);
  const Picture text = RenderText(picture.GetNames()[0], png.width, png.height, x, y);
  int inked = 0;
  for (int py = static_cast<int>(y) - 12; py <= y + 4; ++py)
    for (int px = static_cast<int>(x); px < png.width; ++px) {
      ASSERT_EQ(text.pixels[py * png.width + px], png.pixels[py * png.width + px]) << px << " " << py;
      inked += text.pixels[py * png.width + px] != text.pixels[0];
    }
  EXPECT_GT(inked, 100);  // the whole name fits in the (widened) legend
  // Label 205's row has no name.
  picture.GetLegendNameOrigin(1, &x, &y);
  for (int py = static_cast<int>(y) - 12; py <= y + 4; ++py)
    for (int px = static_cast<int>(x); px < png.width; ++px) ASSERT_TRUE(png.IsGrey(px, py)) << px << " " << py;

  // The swatch left of row 0's name: the file's colour at 60 % over the background (0.1 grey).
  const Rgb swatch{static_cast<int>(std::lround(0.6 * 200 + 0.4 * 25.5)), static_cast<int>(std::lround(0.6 * 40 + 10.2)),
                   static_cast<int>(std::lround(0.6 * 10 + 10.2))};
  const auto rowHasSwatch = [&](size_t k) {
    double nx = 0, ny = 0;
    picture.GetLegendNameOrigin(k, &nx, &ny);
    for (int py = static_cast<int>(ny) - 12; py <= ny + 2; ++py)
      for (int px = static_cast<int>(nx) - 62; px < nx; ++px)
        if (kivqctest::Near(swatch, png.At(px, py), 2)) return true;
    return false;
  };
  EXPECT_TRUE(rowHasSwatch(0));
  EXPECT_FALSE(rowHasSwatch(1));
  EXPECT_NEAR(200 / 255.0, picture.GetColours()[0].r, 1e-12);
  EXPECT_NEAR(10 / 255.0, picture.GetColours()[0].b, 1e-12);
}

TEST(kivQCPicture, PosteriorShowsAsHeatMapOverGrey) {
  kivtest::TempDir dir;
  auto target = kivtest::MakeVolume<short>(10, 10, 10, 1.f, 100);
  auto labels = kivtest::MakeLabelBlockVolume(10, 10, 10, {{4, 4, 4, 5, 5, 5, 1}});
  auto posterior = kivtest::MakeVolume<float>(10, 10, 10, 1.f, 0.f);
  for (int z = 4; z <= 5; ++z)
    for (int y = 4; y <= 5; ++y)
      for (int x = 4; x <= 5; ++x) posterior->SetPixelByGreyscale(x, y, z, 0, 1.f);
  kivQCPicture picture;
  picture.SetTarget(target.get(), "t.nii.gz");
  picture.SetLabels(labels.get(), "l.nii.gz");
  picture.SetPosterior(posterior.get(), "p.nii.gz");
  picture.SetWindow(0.f, 200.f);
  const Picture png = RenderAndDecode(&picture, dir);
  ASSERT_TRUE(png.ok);
  const kivQCColour hot = HeatMapColour(1.0);
  const double alpha = std::round(255.0 * kivQCPicture::kHeatMapAlpha) / 255.0;
  const auto channel = [&](double v) {
    return static_cast<int>(std::lround(std::round(255.0 * kivQCPicture::kHeatMapAlpha * v) + (1 - alpha) * kGrey));
  };
  const Rgb expected{channel(hot.r), channel(hot.g), channel(hot.b)};
  for (int p = 0; p < 3; ++p) {
    SCOPED_TRACE(p);
    const kivQCPanel& panel = picture.GetPanel(p);
    // Columns and rows 4 and 5 hold the block in every plane of this symmetric case.
    EXPECT_TRUE(kivqctest::Near(expected, png.At(PixelX(panel, 4), PixelY(panel, 5)), 1));
    EXPECT_TRUE(png.IsGrey(PixelX(panel, 1), PixelY(panel, 1)));
  }
}

TEST(kivQCPicture, SlicesSpreadOverTheLabelledRange) {
  // Label in z 2..6 only: three axial slices at 2 + 4 k / 4, that is z 3, 4 and 5.
  auto target = kivtest::MakeVolume<short>(8, 8, 10, 1.f, 100);
  auto labels = kivtest::MakeLabelBlockVolume(8, 8, 10, {{1, 1, 2, 6, 6, 6, 3}});
  kivQCPicture picture;
  picture.SetTarget(target.get(), "t.nii.gz");
  picture.SetLabels(labels.get(), "l.nii.gz");
  picture.SetSlicesPerPlane(3);
  ASSERT_TRUE(picture.Render());
  ASSERT_EQ(9, picture.GetNumberOfPanels());
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(kivQCPlane::kAxial, picture.GetPanel(k).plane.GetPlane());
    EXPECT_EQ(3 + k, picture.GetPanel(k).slice);
  }
  // One row per plane: the first coronal panel sits below the first axial one.
  EXPECT_GT(picture.GetPanel(3).y, picture.GetPanel(0).y + 100);
}

TEST(kivQCPicture, DefaultWindowFromPercentilesOrCT) {
  struct Case {
    const char* name;
    std::vector<short> values;
    float low, high;
    const char* source;
  };
  // 100 voxels of value v0, then (count, value) runs.
  const auto histogram = [](std::vector<std::pair<int, short>> runs) {
    std::vector<short> v;
    for (const auto& r : runs) v.insert(v.end(), r.first, r.second);
    return v;
  };
  std::vector<short> ramp(100);
  for (int i = 0; i < 100; ++i) ramp[i] = static_cast<short>(i);
  const std::string offset1024 = "CT as HU + 1024: -200 to 600 HU";
  const Case cases[] = {
      // 100 values: the 1st percentile is the 1st value, the 99th the 99th.
      {"ramp 0 to 99", ramp, 0.f, 98.f, "1st to 99th percentile"},
      {"air at -1000: Hounsfield units", histogram({{30, -1000}, {70, 40}}), -200.f, 600.f, "CT in HU"},
      {"constant", std::vector<short>(10, 5), 5.f, 6.f, "1st to 99th percentile"},
      // Padding at 0 (-1024 HU), air at 24, soft tissue at 1064 (40 HU), bone at 2300.
      {"HU + 1024, padding and air", histogram({{40, 0}, {10, 24}, {40, 1064}, {10, 2300}}), 824.f, 1624.f,
       offset1024.c_str()},
      {"HU + 1024, air only at 30 above the lowest value", histogram({{1, 0}, {40, 30}, {49, 1070}, {10, 2300}}), 824.f,
       1624.f, offset1024.c_str()},
      {"another offset: air at 500", histogram({{40, 500}, {50, 1540}, {10, 2900}}), 1300.f, 2100.f,
       "CT as HU + 1500: -200 to 600 HU"},
      {"air peak without soft tissue: an MRI", histogram({{40, 0}, {50, 300}, {10, 2300}}), 0.f, 2300.f,
       "1st to 99th percentile"},
      {"no values beyond the soft tissue", histogram({{40, 0}, {60, 1064}}), 0.f, 1064.f, "1st to 99th percentile"},
      {"peak too far above the lowest value", histogram({{1, -400}, {40, 0}, {49, 1064}, {10, 2300}}), -400.f, 2300.f,
       "1st to 99th percentile"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    float low = 0, high = 0;
    EXPECT_EQ(c.source, kivQCPicture::ComputeDefaultWindow(kivtest::MakeRowVolume(c.values).get(), &low, &high));
    EXPECT_EQ(c.low, low);
    EXPECT_EQ(c.high, high);
  }
  // The same ramp held doubled (a float file's storage): the window is still in its intensities.
  std::vector<short> doubled(ramp);
  for (short& v : doubled) v = static_cast<short>(2 * v);
  auto stored = kivtest::MakeRowVolume(doubled);
  kivImageInfo info;
  stored->GetImageInfo(&info);
  info.m_dIntensityScale = 2.0;
  stored->SetImageInfo(&info);
  float low = 0, high = 0;
  kivQCPicture::ComputeDefaultWindow(stored.get(), &low, &high);
  EXPECT_EQ(0.f, low);
  EXPECT_EQ(98.f, high);
  // The picture says which window it drew with.
  auto labels = kivtest::MakeLabelBlockVolume(4, 4, 4, {{0, 0, 0, 1, 1, 1, 1}});
  auto target = kivtest::MakeVolume<short>(4, 4, 4, 1.f, 100);
  kivQCPicture picture;
  picture.SetTarget(target.get(), "t.nii.gz");
  picture.SetLabels(labels.get(), "l.nii.gz");
  ASSERT_TRUE(picture.Render());
  EXPECT_EQ("1st to 99th percentile", picture.GetWindowSource());
  picture.SetWindow(0.f, 10.f);
  ASSERT_TRUE(picture.Render());
  EXPECT_EQ("given", picture.GetWindowSource());
}

}  // namespace
