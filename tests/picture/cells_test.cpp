/*
 * Unit tests for the cells helpers that choose grids for joining and splitting pictures, place,
 * crop and measure pictures, name cell files, lay out contact sheets and scale pictures. Each test
 * builds small pictures with the local helpers Transparent and SetPixel, or a table of cases, and
 * compares what one cells function returns with a value worked out by hand. Pictures are RGBA
 * unless a test sets three channels. PixelOf reads either layout through the picture's own channel
 * count.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "picture/cells.h"

namespace {

using cells::Box;
using cells::Grid;

// Builds a width x height RGBA picture whose every byte is 0, so each pixel starts with alpha 0
// over black. The buffer takes RowBytes() times height bytes.
png_io::Picture Transparent(uint32_t width, uint32_t height) {
  png_io::Picture picture;
  picture.width = width;
  picture.height = height;
  picture.channels = 4;
  picture.pixels.assign(picture.RowBytes() * height, 0);
  return picture;
}

// Writes one RGBA pixel at (x, y). It assumes four channels and indexes the buffer directly, so
// callers must keep x below the width and y below the height.
void SetPixel(png_io::Picture& picture, uint32_t x, uint32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  uint8_t* p = &picture.pixels[(y * picture.width + x) * 4];
  p[0] = r;
  p[1] = g;
  p[2] = b;
  p[3] = a;
}

// Points at pixel (x, y) by the picture's own channel count, so it serves RGB sources and RGBA
// results alike. For example, in a 3-wide RGB picture, (1, 1) starts at byte (1 * 3 + 1) * 3 = 12.
const uint8_t* PixelOf(const png_io::Picture& picture, uint32_t x, uint32_t y) {
  return &picture.pixels[(y * picture.width + x) * static_cast<uint32_t>(picture.channels)];
}

// With no side given, the grid is the pair whose product equals the count, nearest to square, with
// columns >= rows, so 12 gives 4 x 3 rather than 6 x 2. When no such pair has both sides within
// 1-50, the fewest empty cells win. 53 x 1 is too wide, so 9 x 6 holds the 53 pictures with one
// cell empty.
TEST(ChooseJoinGrid, CountsAndGivenSides) {
  struct Case {
    size_t count;
    int32_t columns, rows;
    std::optional<Grid> expected;
  };
  const Case cases[] = {
      // Columns x rows equal to the count, closest to square, columns >= rows.
      {1, 0, 0, Grid{1, 1}},
      {2, 0, 0, Grid{2, 1}},
      {6, 0, 0, Grid{3, 2}},
      {7, 0, 0, Grid{7, 1}},
      {9, 0, 0, Grid{3, 3}},
      {12, 0, 0, Grid{4, 3}},
      {47, 0, 0, Grid{47, 1}},
      {100, 0, 0, Grid{10, 10}},
      {2500, 0, 0, Grid{50, 50}},
      // No pair within 1-50: fewest empty cells, then closest to square.
      {53, 0, 0, Grid{9, 6}},
      {2499, 0, 0, Grid{50, 50}},
      {2501, 0, 0, std::nullopt},
      // One side given: the fewest of the other that hold every picture.
      {7, 3, 0, Grid{3, 3}},
      {7, 0, 2, Grid{4, 2}},
      {7, 10, 0, Grid{10, 1}},
      {200, 2, 0, std::nullopt},
      {200, 4, 0, Grid{4, 50}},
      // Both given: used when every picture fits, empty cells allowed.
      {6, 5, 5, Grid{5, 5}},
      {6, 2, 3, Grid{2, 3}},
      {7, 2, 3, std::nullopt},
      {3, 51, 1, std::nullopt},
      {3, 0, -1, std::nullopt},
      {0, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string error;
    auto grid = cells::ChooseJoinGrid(c.count, c.columns, c.rows, error);
    EXPECT_EQ(grid, c.expected) << c.count << " pictures, " << c.columns << " x " << c.rows;
    // A refusal must come with words and a chosen grid without them, so the error's emptiness has
    // to match has_value().
    EXPECT_EQ(error.empty(), grid.has_value()) << c.count << " pictures: " << error;
  }
}

// One side is given, and the other is chosen so that each cell is as near square as possible. 384
// x 288 in 4 columns has cells 96 wide, and 288 / 96 = 3 rows. For 100 x 3 with 50 columns, the
// cells are 2 wide, but 3 pixels hold only one row of 2.
TEST(SquarestGrid, TheOtherSideMakesTheSquarestCells) {
  struct Case {
    int32_t width, height, columns, rows;
    Grid expected;
  };
  const Case cases[] = {
      {800, 100, 8, 0, {8, 1}},
      {200, 400, 0, 2, {1, 2}},
      {800, 800, 0, 4, {4, 4}},
      {384, 288, 4, 0, {4, 3}},
      // Never more than 50, and cells of at least 2 pixels where the picture has room for them.
      {10, 10000, 1, 0, {1, 50}},
      {100, 3, 50, 0, {50, 1}},
      {3, 1, 1, 0, {1, 1}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cells::SquarestGrid(c.width, c.height, c.columns, c.rows), c.expected)
        << c.width << " x " << c.height << " with " << c.columns << " x " << c.rows;
}

// The cells of one split record their tube's grid; join honours it only when every picture agrees.
TEST(JoinGrid, TheGridThePicturesRecordWhenAllAgree) {
  // Makes pictures with no pixels, one per entry, each carrying only its recorded tube grid.
  auto pictures = [](std::vector<png_io::TubeGrid> grids) {
    std::vector<png_io::Picture> list(grids.size());
    for (size_t i = 0; i < grids.size(); ++i) list[i].tubeGrid = grids[i];
    return list;
  };
  struct Case {
    const char* name;
    std::vector<png_io::TubeGrid> recorded;
    int32_t columns, rows;
    Grid expected;
  };
  // A grid recorded by every picture is used when it lies within 1-50 and has a cell for each
  // picture, even with cells to spare. A disagreement, a missing record, a side out of range, too
  // few cells or a side given by the caller fall back to a grid chosen from the count, so six
  // pictures give 3 x 2 and five give 5 x 1.
  const Case cases[] = {
      {"all agree", {{2, 3}, {2, 3}, {2, 3}, {2, 3}, {2, 3}, {2, 3}}, 0, 0, {2, 3}},
      {"all agree, some cells left out", {{1, 5}, {1, 5}}, 0, 0, {1, 5}},
      {"one disagrees", {{2, 3}, {2, 3}, {3, 2}, {2, 3}, {2, 3}, {2, 3}}, 0, 0, {3, 2}},
      {"one records none", {{1, 5}, {}, {1, 5}, {1, 5}, {1, 5}}, 0, 0, {5, 1}},
      {"outside 1-50", {{51, 1}, {51, 1}}, 0, 0, {2, 1}},
      {"too few cells", {{2, 1}, {2, 1}, {2, 1}}, 0, 0, {3, 1}},
      {"a side given", {{1, 5}, {1, 5}, {1, 5}, {1, 5}, {1, 5}}, 0, 1, {5, 1}},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(cells::JoinGrid(pictures(c.recorded), c.columns, c.rows, error), c.expected) << c.name;
  }
}

// Cells of at least 2 x 2 pixels along a side, within 1-50: the figure krent's and the page's messages give.
TEST(LargestGridSide, SmallestCellsWithinTheRange) {
  // Half the pixels along a side, rounded down, kept within 1-50: 99 pixels give 49 cells of 2,
  // while 0 and 3 pixels still give 1. A side of 2^40 pixels is clamped to 50.
  const std::pair<int64_t, int32_t> cases[] = {{0, 1},   {3, 1},    {4, 2},
                                               {99, 49}, {100, 50}, {int64_t{1} << 40, 50}};
  for (const auto& [pixels, side] : cases) EXPECT_EQ(cells::LargestGridSide(pixels), side) << pixels;
}

// The spare space is halved and rounded down, so an odd spare pixel goes right and below. 5 x 4 in
// 10 x 10 spares 5 and 6, giving (2, 3). The box keeps the picture's own size.
TEST(CentreInCell, OddPixelToTheRightAndBelow) {
  struct Case {
    int32_t cellWidth, cellHeight, width, height;
    int32_t x, y;
  };
  const Case cases[] = {
      {10, 10, 10, 10, 0, 0}, {10, 10, 4, 4, 3, 3}, {10, 10, 5, 4, 2, 3},
      {7, 9, 2, 2, 2, 3},     {7, 9, 1, 9, 3, 0},   {64, 3, 63, 1, 0, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cells::CentreInCell(c.cellWidth, c.cellHeight, c.width, c.height),
              (Box{c.x, c.y, c.width, c.height}))
        << c.width << "x" << c.height << " in " << c.cellWidth << "x" << c.cellHeight;
  }
}

// Each cell is width / columns by height / rows, rounded down, and indices run left to right, then
// top to bottom, so index 5 of a 4 x 3 grid is column 1, row 1. The pixels left over by the
// rounding belong to no cell.
TEST(CellBox, ReadingOrderWithoutTheRemainder) {
  struct Case {
    int32_t width, height;
    Grid grid;
    int32_t index;
    Box expected;
  };
  const Case cases[] = {
      {384, 288, {4, 3}, 0, {0, 0, 96, 96}},
      {384, 288, {4, 3}, 5, {96, 96, 96, 96}},
      {384, 288, {4, 3}, 11, {288, 192, 96, 96}},
      // 13 x 7 in 3 x 2: cells of 4 x 3, the 13th column and 7th row are in none.
      {13, 7, {3, 2}, 2, {8, 0, 4, 3}},
      {13, 7, {3, 2}, 3, {0, 3, 4, 3}},
      {13, 7, {3, 2}, 5, {8, 3, 4, 3}},
      {5, 5, {1, 1}, 0, {0, 0, 5, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cells::CellBox(c.width, c.height, c.grid, c.index), c.expected)
        << c.width << "x" << c.height << " cell " << c.index;
  }
}

// Grids come from files: one with more cells than pixels must be refused before anything is divided by it.
TEST(GridFits, EveryCellAtLeastOnePixel) {
  struct Case {
    int32_t width, height;
    Grid grid;
    bool fits;
  };
  // A grid fits when both sides are positive and no side has more cells than pixels: 384 columns
  // fit with cells 1 pixel wide, and 385 do not. Zero and negative sides never fit.
  const Case cases[] = {
      {384, 288, {4, 3}, true},    {384, 288, {384, 288}, true}, {384, 288, {385, 3}, false},
      {384, 288, {4, 289}, false}, {384, 288, {0, 3}, false},    {384, 288, {4, -1}, false},
      {32767, 1, {1000, 1}, true}, {1, 1, {1, 1}, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cells::GridFits(c.width, c.height, c.grid), c.fits)
        << c.width << "x" << c.height << " grid " << c.grid.columns << "x" << c.grid.rows;
}

// Returns the bounding box of the pixels with alpha above 0 inside the area, or nullopt when it
// holds none. Over the whole picture, the pixels at (2,1), (5,4) and (7,5) give x 2-7 and y 1-5,
// which is Box{2, 1, 6, 5}.
TEST(OpaqueBounds, AnyAlphaAboveZeroCounts) {
  png_io::Picture picture = Transparent(8, 6);
  // Colour under alpha 0 is no content.
  SetPixel(picture, 0, 0, 255, 255, 255, 0);
  SetPixel(picture, 2, 1, 0, 0, 0, 1);
  SetPixel(picture, 5, 4, 9, 9, 9, 255);
  SetPixel(picture, 7, 5, 9, 9, 9, 7);
  struct Case {
    Box area;
    std::optional<Box> expected;
  };
  // The 1 x 1 area at the origin holds only the white pixel with alpha 0, so it must give nullopt.
  const Case cases[] = {
      {{0, 0, 8, 6}, Box{2, 1, 6, 5}}, {{0, 0, 4, 3}, Box{2, 1, 1, 1}}, {{4, 3, 4, 3}, Box{5, 4, 3, 2}},
      {{0, 2, 4, 4}, std::nullopt},    {{0, 0, 1, 1}, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cells::OpaqueBounds(picture, c.area), c.expected) << c.area.x << "," << c.area.y;
}

// The index is zero-padded to the number of digits in the count: 2500 has four digits, so 42
// becomes 0042. A count below 10 adds no padding.
TEST(CellFileName, PaddedToTheDigitsOfTheCount) {
  struct Case {
    int32_t k, count;
    const char* expected;
  };
  const Case cases[] = {{1, 1, "s-1.png"},       {1, 9, "s-1.png"},     {1, 15, "s-01.png"},
                        {15, 15, "s-15.png"},    {7, 100, "s-007.png"}, {100, 100, "s-100.png"},
                        {42, 2500, "s-0042.png"}};
  for (const Case& c : cases) EXPECT_EQ(cells::CellFileName("s", c.k, c.count), c.expected);
}

// An RGB picture pasted at (2, 3) on a transparent sheet and cropped back must return its colour
// bytes unchanged with alpha 255. The sheet's opaque bounds must be exactly the pasted box.
TEST(CropAndPaste, PlaceAPictureAndTakeItBackExactly) {
  png_io::Picture rgb;
  rgb.width = 3;
  rgb.height = 2;
  rgb.channels = 3;
  for (uint8_t i = 0; i < 18; ++i) rgb.pixels.push_back(static_cast<uint8_t>(i * 13));
  png_io::Picture sheet = Transparent(7, 5);
  cells::Paste(sheet, rgb, 2, 3);
  png_io::Picture back = cells::Crop(sheet, {2, 3, 3, 2});
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 3; ++x) {
      EXPECT_EQ(0, std::memcmp(PixelOf(back, x, y), PixelOf(rgb, x, y), 3));
      EXPECT_EQ(PixelOf(back, x, y)[3], 255) << "an RGB picture is opaque";
    }
  EXPECT_EQ(cells::OpaqueBounds(sheet, {0, 0, 7, 5}), (Box{2, 3, 3, 2}));
}

// Larger pictures are reduced to fit the square, keeping their aspect, with a factor of 1 and at
// least 1 pixel per side, so 4096 x 16 becomes 192 x 1. Smaller ones are enlarged by the largest
// whole factor that still fits: 13 x 7 takes 192 / 13 = 14, giving 182 x 98, while 100 x 40 stays
// as it is.
TEST(FitInSquare, ReduceLargeEnlargeSmallByWholeFactors) {
  struct Case {
    int32_t width, height, side;
    cells::Fit expected;
  };
  const Case cases[] = {
      {384, 288, 192, {192, 144, 1}}, {4096, 16, 192, {192, 1, 1}}, {192, 100, 192, {192, 100, 1}},
      {100, 40, 192, {100, 40, 1}},   {96, 50, 192, {192, 100, 2}}, {6, 6, 192, {192, 192, 32}},
      {13, 7, 192, {182, 98, 14}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(cells::FitInSquare(c.width, c.height, c.side), c.expected) << c.width << "x" << c.height;
}

// With tiles of 100, labels of 30 and a gap of 10, as the expected sizes bear out, a row is 10 +
// 110 per tile wide and each row of tiles adds 140 in height. 40 tiles at 6 a row make 7 rows: 7 *
// 140 + 10 = 990.
TEST(LayOutSheet, RowsOfTilesWithLabelsUnder) {
  const cells::SheetStyle style{100, 30, 10, 6};
  struct Case {
    size_t count;
    int32_t perRow, width, height;
  };
  const Case cases[] = {
      {1, 1, 120, 150}, {2, 2, 230, 150}, {4, 2, 230, 290}, {5, 3, 340, 290}, {40, 6, 670, 990},
  };
  for (const Case& c : cases) {
    cells::SheetLayout layout = cells::LayOutSheet(c.count, style);
    EXPECT_EQ(layout.tilesPerRow, c.perRow) << c.count;
    EXPECT_EQ(layout.width, c.width) << c.count;
    EXPECT_EQ(layout.height, c.height) << c.count;
    ASSERT_EQ(layout.tiles.size(), c.count);
    ASSERT_EQ(layout.labels.size(), c.count);
    // The last tile's place follows from its index: column (count - 1) % perRow and row (count -
    // 1) / perRow. Its label is the 100 x 30 box just below it, and the bottom gap must still fit
    // within the height.
    const Box& last = layout.tiles.back();
    EXPECT_EQ(last, (Box{10 + static_cast<int32_t>((c.count - 1) % c.perRow) * 110,
                         10 + static_cast<int32_t>((c.count - 1) / c.perRow) * 140, 100, 100}));
    EXPECT_EQ(layout.labels.back(), (Box{last.x, last.y + 100, 100, 30}));
    EXPECT_LE(last.y + 100 + 30 + 10, layout.height);
  }
}

// The colour under transparent pixels must not bleed into a reduction: an opaque red half beside a
// transparent half whose hidden colour is green stays pure red wherever it shows.
TEST(Scale, ReductionWeighsColourByAlpha) {
  png_io::Picture picture = Transparent(40, 20);
  for (uint32_t y = 0; y < 20; ++y)
    for (uint32_t x = 0; x < 40; ++x)
      SetPixel(picture, x, y, x < 20 ? 255 : 0, x < 20 ? 0 : 255, 0, x < 20 ? 255 : 0);
  // Reducing by 4 each way makes each small pixel from a 4 x 4 block. Columns 0-4 come from the
  // red half and columns 5-9 from the transparent half.
  png_io::Picture small = cells::Scale(picture, 10, 5);
  ASSERT_EQ(small.width, 10u);
  ASSERT_EQ(small.height, 5u);
  for (uint32_t y = 0; y < 5; ++y)
    for (uint32_t x = 0; x < 10; ++x) {
      const uint8_t* p = PixelOf(small, x, y);
      // Pixels with alpha 0 show no colour, so only the visible ones must be pure red.
      if (p[3] == 0) continue;
      EXPECT_EQ(p[0], 255) << x << "," << y;
      EXPECT_EQ(p[1], 0) << x << "," << y;
    }
  EXPECT_EQ(PixelOf(small, 0, 2)[3], 255);
  EXPECT_EQ(PixelOf(small, 9, 2)[3], 0);
}

TEST(Scale, WholeFactorEnlargementRepeatsPixels) {
  png_io::Picture picture = Transparent(2, 1);
  SetPixel(picture, 0, 0, 10, 20, 30, 40);
  SetPixel(picture, 1, 0, 50, 60, 70, 80);
  // 2 x 1 to 6 x 3 is a whole factor of 3, so each output pixel must equal source pixel (x / 3,
  // 0), alpha included, with no blending.
  png_io::Picture big = cells::Scale(picture, 6, 3);
  ASSERT_EQ(big.width, 6u);
  ASSERT_EQ(big.height, 3u);
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 6; ++x)
      EXPECT_EQ(0, std::memcmp(PixelOf(big, x, y), PixelOf(picture, x / 3, 0), 4)) << x << "," << y;
}

}  // namespace
