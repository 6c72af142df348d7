/*
 * Checks that growing and shrinking labels gives exact pixel patterns, in place, on a 2-D path and
 * on a volume path. Small cases are drawn as text: FromPicture turns rows into an image, the
 * operation runs on it, and ToPicture turns the result back for comparison. Volumes are checked by
 * counting a label and probing single voxels. Pseudo-random images are compared with
 * ReferenceDilation, a plain second implementation that has to see the image before the real call
 * overwrites it. The image's dimension, not its number of slices, selects the path.
 */
#include "filters/kivLabelMorphology.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "support/kivVolumeFixtures.h"
#include "util/kivParallel.h"

namespace {

// A 2-D label image (dimension 2) from rows of text: '.' is background 0, a digit is that label.
std::unique_ptr<kivImageDataT<short>> FromPicture(const std::vector<std::string>& rows) {
  // The width comes from the first row, so the list must not be empty and the other rows must be
  // at least as long.
  auto image = std::make_unique<kivImageDataT<short>>();
  const int size[4] = {static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), 1, 1};
  const float spacing[4] = {1.f, 1.f, 1.f, 1.f};
  const kivImageInfo identity;
  image->NewImage(2, size, spacing, &identity);
  for (int y = 0; y < size[1]; ++y)
    for (int x = 0; x < size[0]; ++x)
      image->GetImageData()[y * size[0] + x] = rows[y][x] == '.' ? 0 : static_cast<short>(rows[y][x] - '0');
  return image;
}

// Reads only the first slice of the first frame. A label becomes one character, so this suits
// 0..9; a background of -1 would come out as '/'.
std::vector<std::string> ToPicture(const kivImageDataT<short>& image) {
  int nx, ny, nz, nt;
  image.GetImageSize(nx, ny, nz, nt);
  std::vector<std::string> rows(ny, std::string(nx, '.'));
  for (int y = 0; y < ny; ++y)
    for (int x = 0; x < nx; ++x) {
      const short v = image.GetImageData()[y * nx + x];
      if (v != 0) rows[y][x] = static_cast<char>('0' + v);
    }
  return rows;
}

int CountLabel(const kivImageDataT<short>& image, short label) {
  int n = 0;
  for (int i = 0; i < image.GetNumberOfPixels(); ++i) n += image.GetImageData()[i] == label;
  return n;
}

TEST(kivLabelMorphology, DilationBallsIn2D) {
  const std::vector<std::string> dot = {".......", ".......", ".......", "...4...", ".......", ".......", "......."};
  struct Case {
    const char* name;
    float radius;
    std::vector<std::string> expected;
  };
  // A pixel belongs to the ball when dx^2 + dy^2 <= radius^2. At 1.5 the limit is 2.25, so
  // diagonals (2) are in; at 2 it is 4, so (2, 1) with 5 is out; at 2.5 it is 6.25, which admits 5
  // but not the corners with 8.
  const Case cases[] = {
      {"radius 1: the 5-pixel cross", 1.f,
       {".......", ".......", "...4...", "..444..", "...4...", ".......", "......."}},
      {"radius 1.5: the 3 x 3 square", 1.5f,
       {".......", ".......", "..444..", "..444..", "..444..", ".......", "......."}},
      {"radius 2: distance 2 at most", 2.f,
       {".......", "...4...", "..444..", ".44444.", "..444..", "...4...", "......."}},
      {"radius 2.5: the 5 x 5 box without its corners", 2.5f,
       {".......", "..444..", ".44444.", ".44444.", ".44444.", "..444..", "......."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = FromPicture(dot);
    ASSERT_TRUE(DilateLabelImage(image.get(), c.radius, 0));
    EXPECT_EQ(ToPicture(*image), c.expected);
  }
}

TEST(kivLabelMorphology, DilationBallsInAVolume) {
  struct Case {
    const char* name;
    float radius;
    int grown;
  };
  // The counts add up by squared distance: the centre and 6 face neighbours make 7, 12 edge
  // neighbours (2) make 19, and 8 corners (3) plus 6 voxels two steps along an axis (4) make 33.
  const Case cases[] = {{"radius 1: 7-voxel cross", 1.f, 7}, {"radius 1.5: 19 voxels", 1.5f, 19},
                        {"radius 2: 33 voxels", 2.f, 33}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = kivtest::MakeLabelBlockVolume(7, 7, 7, {{3, 3, 3, 3, 3, 3, 2}});
    ASSERT_TRUE(DilateLabelImage(image.get(), c.radius, 0));
    EXPECT_EQ(CountLabel(*image, 2), c.grown);
    EXPECT_EQ(image->GetPixelGreyscale(3, 3, 3 + static_cast<int>(c.radius)), 2);
    // The corner's squared distance is 3: outside for radius 1.5 (2.25), inside for radius 2 (4).
    EXPECT_EQ(image->GetPixelGreyscale(4, 4, 4), c.radius >= 1.75f ? 2 : 0);  // distance sqrt(3)
  }
}

TEST(kivLabelMorphology, LaterSeedsWinOverlaps) {
  // Both seeds reach the middle pixel; the one visited later in the row-by-row scan paints last.
  struct Case {
    const char* name;
    bool volume;
    std::vector<std::string> in;
    char middle;
  };
  const Case cases[] = {
      {"2-D, same row", false, {".......", ".1...2.", "......."}, '2'},
      {"2-D, swapped", false, {".......", ".2...1.", "......."}, '1'},
      {"2-D, later row wins", false, {".......", "...2...", ".......", "...1...", "......."}, '1'},
      {"volume path", true, {".......", ".2...1.", "......."}, '1'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = FromPicture(c.in);
    // Changing only the dimension sends the same one-slice data through the volume path.
    if (c.volume) image->SetDimension(3);
    ASSERT_TRUE(DilateLabelImage(image.get(), 2.f, 0));
    const auto out = ToPicture(*image);
    const int midY = static_cast<int>(c.in.size()) / 2;
    EXPECT_EQ(out[midY][3], c.middle);
    // Seeds themselves are never overwritten.
    for (size_t y = 0; y < c.in.size(); ++y)
      for (size_t x = 0; x < c.in[y].size(); ++x)
        if (c.in[y][x] != '.') {
          // The case with seeds in two rows puts this to the test: they lie 2 apart, so the ball
          // of the later 1 covers the pixel of the 2, which must survive because only background
          // is painted.
          EXPECT_EQ(out[y][x], c.in[y][x]);
        }
  }
}

// Forward scan over a copy of the image, written out naively: seeds and targets are tested in the
// copy, writes go to the image, so a later seed overwrites an earlier one.
std::vector<short> ReferenceDilation(const kivImageDataT<short>& image, float radius, short bg) {
  int nx, ny, nz, nt;
  image.GetImageSize(nx, ny, nz, nt);
  const int n = image.GetNumberOfPixels();
  const std::vector<short> snap(image.GetImageData(), image.GetImageData() + n);
  std::vector<short> out = snap;
  // Truncating loses nothing, since offsets are whole numbers: with radius 2.5 an offset of 3 is
  // already outside the ball.
  const int m = static_cast<int>(radius);
  const bool volume = image.GetDimension() != 2;
  const int mz = volume ? m : 0;
  auto inBall = [&](int dx, int dy, int dz) { return static_cast<float>(dx * dx + dy * dy + dz * dz) <= radius * radius; };
  if (!volume) {
    // Starting at 1 and stopping before the last row and column keeps the four neighbour reads in
    // range. It also means border pixels never act as seeds, though they can still be painted as
    // targets.
    for (int y = 1; y < ny - 1; ++y)
      for (int x = 1; x < nx - 1; ++x) {
        const short u = snap[y * nx + x];
        if (u == bg) continue;
        // A pixel enclosed by labels on all four sides does not paint, even if its ball would
        // reach background. Letting it paint could change which label wins an overlap.
        if (snap[y * nx + x + 1] != bg && snap[y * nx + x - 1] != bg && snap[(y + 1) * nx + x] != bg &&
            snap[(y - 1) * nx + x] != bg)
          continue;
        for (int dy = -m; dy <= m; ++dy)
          for (int dx = -m; dx <= m; ++dx) {
            const int tx = x + dx, ty = y + dy;
            if (inBall(dx, dy, 0) && tx >= 0 && tx < nx && ty >= 0 && ty < ny && snap[ty * nx + tx] == bg)
              out[ty * nx + tx] = u;
          }
      }
    return out;
  }
  // Neighbours are plain index steps without a check of rows, slices or frames. In the 6 x 5 x 4 x
  // 2 case, index 90 in the last slice of frame 0 plus 30 is 120, the first voxel of frame 1, so
  // labels can grow across frames.
  const int faces[6] = {1, -1, nx, -nx, nx * ny, -nx * ny};
  for (int j = 0; j < n; ++j) {
    if (snap[j] == bg) continue;
    bool seed = false;
    for (int f : faces) seed = seed || (j + f >= 0 && j + f < n && snap[j + f] == bg);
    if (!seed) continue;
    for (int dz = -mz; dz <= mz; ++dz)
      for (int dy = -m; dy <= m; ++dy)
        for (int dx = -m; dx <= m; ++dx) {
          // The same arithmetic wraps: in a 5-wide volume, voxel (4, 1, 0) is index 9, and dx = 1
          // gives 10, which is (0, 2, 0). Only the ends of the whole buffer are guarded.
          const int t = j + (dz * ny + dy) * nx + dx;
          if (inBall(dx, dy, dz) && t >= 0 && t < n && snap[t] == bg) out[t] = snap[j];
        }
  }
  return out;
}

TEST(kivLabelMorphology, DilationMatchesAForwardPassOverACopy) {
  // Scattered labels 1..4 on one voxel in `oneIn`: dense ones make balls of different labels overlap
  // a lot; a sparse one leaves long background runs between the seeds.
  struct Case {
    const char* name;
    int dimension;
    int size[4];
    float radius;
    unsigned oneIn;
  };
  const Case cases[] = {{"2-D, radius 1.5", 2, {13, 11, 1, 1}, 1.5f, 3},
                        {"2-D, radius 3", 2, {13, 11, 1, 1}, 3.f, 3},
                        {"volume, radius 1", 3, {9, 8, 7, 1}, 1.f, 3},
                        {"volume, radius 2.5", 3, {9, 8, 7, 1}, 2.5f, 3},
                        {"sparse volume, radius 1.5", 3, {40, 9, 8, 1}, 1.5f, 40},
                        {"two frames, radius 2", 4, {6, 5, 4, 2}, 2.f, 3},
                        // Large enough to be painted in several ranges (at any thread count).
                        {"64^3, radius 1.5", 3, {64, 64, 64, 1}, 1.5f, 20},
                        {"sparse 64^3, radius 3", 3, {64, 64, 64, 1}, 3.f, 400}};
  // Puts the thread count back when the test ends, also when a failed ASSERT returns early, so
  // later tests are not affected.
  struct RestoreThreads {
    int saved = GetThreadCount();
    ~RestoreThreads() { SetThreadCount(saved); }
  } restore;
  for (const Case& c : cases)
    for (int threads : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", " << threads << " threads");
      SetThreadCount(threads);
      kivImageDataT<short> image;
      const float spacing[4] = {1.f, 1.f, 1.f, 1.f};
      const kivImageInfo identity;
      ASSERT_TRUE(image.NewImage(c.dimension, c.size, spacing, &identity));
      // Restarting from the same state gives both thread counts an identical image for each case.
      unsigned state = 12345u;
      for (int i = 0; i < image.GetNumberOfPixels(); ++i) {
        state = state * 1103515245u + 12345u;
        const unsigned r = (state >> 16) % (4 * c.oneIn);
        // The top four values of r become labels 1..4. With oneIn = 3, r runs over 0..11: 0..7
        // give background, 8 gives 8 - 12 + 5 = 1 and 11 gives 4. The subtraction may wrap, which
        // is well defined for unsigned and cancels out.
        image.GetImageData()[i] = r < 4 * c.oneIn - 4 ? 0 : static_cast<short>(r - 4 * c.oneIn + 5);
      }
      // Must be computed first, because the dilation changes the image in place.
      const std::vector<short> expected = ReferenceDilation(image, c.radius, 0);
      ASSERT_TRUE(DilateLabelImage(&image, c.radius, 0));
      EXPECT_EQ(std::vector<short>(image.GetImageData(), image.GetImageData() + image.GetNumberOfPixels()), expected);
    }
}

TEST(kivLabelMorphology, BorderSeedsAndRowWrapping) {
  // The 2-D scan skips the image border, so a label there does not grow.
  auto flat = FromPicture({".....", "3....", ".....", "....."});
  ASSERT_TRUE(DilateLabelImage(flat.get(), 1.f, 0));
  EXPECT_EQ(ToPicture(*flat), (std::vector<std::string>{".....", "3....", ".....", "....."}));
  // The volume path works on linear indices: a label at the end of a row grows into the start of
  // the next row (index + 1), and border voxels are seeds.
  auto volume = kivtest::MakeLabelBlockVolume(5, 4, 1, {{4, 1, 0, 4, 1, 0, 3}});
  ASSERT_TRUE(DilateLabelImage(volume.get(), 1.f, 0));
  EXPECT_EQ(volume->GetPixelGreyscale(0, 2, 0), 3);  // wrapped
  EXPECT_EQ(volume->GetPixelGreyscale(3, 1, 0), 3);
  EXPECT_EQ(volume->GetPixelGreyscale(4, 0, 0), 3);
  EXPECT_EQ(volume->GetPixelGreyscale(4, 2, 0), 3);
  // The seed at index 9 paints 8, 10, 4 and 14. The steps along z lead to -11 and 29, outside the
  // 20 voxels.
  EXPECT_EQ(CountLabel(*volume, 3), 5);
}

TEST(kivLabelMorphology, ErosionRemovesLayersAndPaintsTheBorder) {
  struct Case {
    const char* name;
    float radius;
    std::vector<std::string> in, expected;
  };
  // In the first case the hole at (3, 3) removes its four direct neighbours but not the diagonal
  // ones, so with the outer layer gone only (2, 2), (4, 2), (2, 4) and (4, 4) remain.
  const Case cases[] = {
      {"radius 1: pixels touching background (4-neighbours)", 1.f,
       {".......", ".55555.", ".55555.", ".55.55.", ".55555.", ".55555.", "......."},
       {".......", ".......", "..5.5..", ".......", "..5.5..", ".......", "......."}},
      {"radius 1: the image border is painted too", 1.f,
       {"22222", "22222", "22222", "22222"}, {".....", ".222.", ".222.", "....."}},
      {"radius 2: two layers", 2.f,
       {".........", ".7777777.", ".7777777.", ".7777777.", ".7777777.", ".7777777.", "........."},
       {".........", ".........", ".........", "...777...", ".........", ".........", "........."}},
      {"labels touching each other are not background", 1.f,
       {"......", ".1122.", ".1122.", ".1122.", ".1122.", "......"},
       {"......", "......", "..12..", "..12..", "......", "......"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = FromPicture(c.in);
    ASSERT_TRUE(ErodeLabelImage(image.get(), c.radius, 0));
    EXPECT_EQ(ToPicture(*image), c.expected);
    // A negative dilation radius means erosion by its absolute value; a fresh image is needed
    // because the first one has already been eroded.
    auto viaDilate = FromPicture(c.in);
    ASSERT_TRUE(DilateLabelImage(viaDilate.get(), -c.radius, 0));
    EXPECT_EQ(ToPicture(*viaDilate), c.expected);
  }
}

TEST(kivLabelMorphology, VolumeErosionWorksPerFrameInCoordinates) {
  // A 5 x 5 x 5 cube (1..5) in a 7^3 volume keeps its 3^3 core after erosion by 1.
  auto cube = kivtest::MakeLabelBlockVolume(7, 7, 7, {{1, 1, 1, 5, 5, 5, 6}});
  ASSERT_TRUE(ErodeLabelImage(cube.get(), 1.f, 0));
  EXPECT_EQ(CountLabel(*cube, 6), 27);
  EXPECT_EQ(cube->GetPixelGreyscale(2, 2, 2), 6);
  EXPECT_EQ(cube->GetPixelGreyscale(1, 3, 3), 0);

  // A one-slice volume is all border: everything becomes background.
  auto slab = kivtest::MakeVolume<short>(6, 6, 1, 1.f, short(4));
  // The only slice is both the first and the last one in z, so all 6 * 6 voxels count as border.
  ASSERT_TRUE(ErodeLabelImage(slab.get(), 1.f, 0));
  EXPECT_EQ(CountLabel(*slab, 0), 36);

  // 4-D: each frame is eroded on its own, and every frame's border is painted.
  auto frames = std::make_unique<kivImageDataT<short>>();
  const int size[4] = {5, 5, 5, 2};
  const float spacing[4] = {1.f, 1.f, 1.f, 1.f};
  const kivImageInfo identity;
  ASSERT_TRUE(frames->NewImage(4, size, spacing, &identity));
  // One frame has 5 * 5 * 5 = 125 voxels. Both are completely filled and hold no background, so it
  // is the painted border alone that reduces each to 3^3 = 27.
  for (int i = 0; i < frames->GetNumberOfPixels(); ++i) frames->GetImageData()[i] = i < 125 ? 1 : 2;
  ASSERT_TRUE(ErodeLabelImage(frames.get(), 1.f, 0));
  EXPECT_EQ(CountLabel(*frames, 1), 27);
  EXPECT_EQ(CountLabel(*frames, 2), 27);
  EXPECT_EQ(frames->GetPixelGreyscale(2, 2, 2, 1), 2);
}

TEST(kivLabelMorphology, NothingIsDoneForSmallRadiiOrUnusableImages) {
  const std::vector<std::string> in = {".....", ".111.", ".1.1.", ".111.", "....."};
  struct Case {
    const char* name;
    float radius;
  };
  // Comparisons with NaN are false, so a plain test for a radius that is too small would let it
  // through; it has to be refused as well.
  const Case cases[] = {{"0.5", 0.5f}, {"-0.5", -0.5f}, {"0", 0.f}, {"not a number", NAN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto image = FromPicture(in);
    EXPECT_FALSE(DilateLabelImage(image.get(), c.radius, 0));
    EXPECT_EQ(ToPicture(*image), in);
  }
  auto image = FromPicture(in);
  EXPECT_FALSE(ErodeLabelImage(image.get(), 0.5f, 0));
  EXPECT_EQ(ToPicture(*image), in);
  EXPECT_FALSE(DilateLabelImage(nullptr, 2.f, 0));
  EXPECT_FALSE(ErodeLabelImage(nullptr, 2.f, 0));
  kivImageDataT<short> empty;
  EXPECT_FALSE(DilateLabelImage(&empty, 2.f, 0));
  auto line = kivtest::MakeVolume<short>(5, 1, 1, 1.f, short(1));
  // The image has voxels, but its dimension of 1 fits neither path.
  line->SetDimension(1);
  EXPECT_FALSE(DilateLabelImage(line.get(), 2.f, 0));
}

TEST(kivLabelMorphology, AnotherBackgroundValue) {
  // Background -1: 0 is an ordinary label here.
  auto image = FromPicture({".....", ".....", ".....", ".....", "....."});
  for (int i = 0; i < 25; ++i) image->GetImageData()[i] = -1;
  image->GetImageData()[12] = 0;
  ASSERT_TRUE(DilateLabelImage(image.get(), 1.f, -1));
  // Index 12 is the centre of the 5 x 5 image, so label 0 grows into the 5-pixel cross. Counting
  // is used because -1 has no digit to draw.
  EXPECT_EQ(CountLabel(*image, 0), 5);
}

}  // namespace
