#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "picture/png_io.h"

// The arithmetic of the cell commands (krent's split, join, sheet, thumbnail; the page's): which grid, which
// cell, where a picture sits, what a sheet looks like. Pure functions over sizes and pixels, free of files
// and the module.
namespace cells {

struct Grid {
  int32_t columns = 0;
  int32_t rows = 0;
  friend bool operator==(const Grid&, const Grid&) = default;
};

// A rectangle by its top-left corner and size.
struct Box {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const Box&, const Box&) = default;
};

// The grid of a tube joined from `count` pictures. Both sides given: used when every picture fits. One side
// given: the other is the fewest that hold every picture. None given: columns x rows equal to the count,
// closest to square with columns >= rows; failing that, the grid with the fewest empty cells, closest to
// square. A side given as 0 is not given. Nothing, with a reason in `error`, when no grid of 1-50 fits.
std::optional<Grid> ChooseJoinGrid(size_t count, int32_t columns, int32_t rows, std::string& error);

// A width x height picture cut with one side given (the other 0): the other side, 1-50, that makes the
// squarest cells, preferring fewer cells on a tie and cells of at least 2 x 2 pixels where any side allows
// them (800 x 100 with 8 columns: 8 x 1; 200 x 400 with 2 rows: 1 x 2).
Grid SquarestGrid(int32_t width, int32_t height, int32_t columns, int32_t rows);

// The grid of a join when none is given: the grid the pictures record (the cells of one split, png_io's
// TubeGrid), one for each picture, when every picture records the same one, it lies within 1-50 and holds
// them all; else the grid ChooseJoinGrid picks for their count. A given side overrides what they record.
std::optional<Grid> JoinGrid(std::span<const png_io::TubeGrid> recorded, int32_t columns, int32_t rows,
                             std::string& error);
// The same, with the grids these pictures record.
std::optional<Grid> JoinGrid(const std::vector<png_io::Picture>& pictures, int32_t columns, int32_t rows,
                             std::string& error);

// The most cells of the smallest size that fit along a side of `pixels`, within the grid's range: the
// largest grid a picture takes.
int32_t LargestGridSide(int64_t pixels);

// Whether a width x height picture can be cut into `grid`: at least one cell, and every cell at least one
// pixel.
bool GridFits(int32_t width, int32_t height, const Grid& grid);

// Where a picture of width x height sits in its cell: centred, the odd pixel to the right and below.
Box CentreInCell(int32_t cellWidth, int32_t cellHeight, int32_t width, int32_t height);

// Cell `index` (0-based, row by row) of a width x height picture cut into `grid`; the remainder column and
// row that no cell covers belong to no cell.
Box CellBox(int32_t width, int32_t height, const Grid& grid, int32_t index);

// The size of the picture JoinPictures makes: cells as wide as the widest picture and as tall as the
// tallest, `grid` of them. Measured before anything is allocated, so that a caller can hold it against its
// pixel cap.
struct JoinedSize {
  int32_t cellWidth = 0;
  int32_t cellHeight = 0;
  int64_t width = 0;
  int64_t height = 0;
};
JoinedSize MeasureJoin(const std::vector<png_io::Picture>& pictures, const Grid& grid);

// The pictures of a join laid out in `grid`, row by row: cells as wide as the widest picture and as tall as
// the tallest, each picture centred in its cell on transparent pixels. The pictures are released as they are
// placed. False, with a reason in `error` and nothing laid out, when the result would be larger than a host
// takes. Throws std::bad_alloc when memory runs out.
bool JoinPictures(std::vector<png_io::Picture>& pictures, const Grid& grid, png_io::Picture& sheet,
                  std::string& error);

// The smallest box of `area` holding every pixel with alpha > 0 of an RGBA picture; nothing when none has.
std::optional<Box> OpaqueBounds(const png_io::Picture& picture, const Box& area);

// "<stem>-<k>.png", k zero-padded to the digits of `count` (sheet-01.png ... sheet-15.png).
std::string CellFileName(const std::string& stem, int32_t k, int32_t count);

// A copy of `area` of an RGBA picture.
png_io::Picture Crop(const png_io::Picture& picture, const Box& area);

// Copies `from` (RGB or RGBA; RGB counts as opaque) into the RGBA picture `into` at (x, y); it must fit.
void Paste(png_io::Picture& into, const png_io::Picture& from, int32_t x, int32_t y);

// The size a picture is drawn at to fit a square of `side`: reduced when larger, enlarged by the largest
// whole factor that fits when at most half as large (pixels stay square and sharp), else as it is.
struct Fit {
  int32_t width = 0;
  int32_t height = 0;
  // The whole factor of an enlargement; 1 when the picture is reduced or kept.
  int32_t factor = 1;
  friend bool operator==(const Fit&, const Fit&) = default;
};
Fit FitInSquare(int32_t width, int32_t height, int32_t side);

// A contact sheet: tiles of `tileSide` pixels in rows, each with `labelHeight` pixels of text under it,
// separated and surrounded by `gap` pixels.
struct SheetStyle {
  int32_t tileSide = 192;
  int32_t labelHeight = 38;
  int32_t gap = 16;
  int32_t maxTilesPerRow = 6;
};
struct SheetLayout {
  int32_t width = 0;
  int32_t height = 0;
  int32_t tilesPerRow = 0;
  // Each tile's square (the picture is centred in it) and the text's box under it.
  std::vector<Box> tiles;
  std::vector<Box> labels;
};
// Tiles row by row, as many per row as the square root of the count rounds up to, at most maxTilesPerRow.
SheetLayout LayOutSheet(size_t count, const SheetStyle& style = {});

// Scales an RGBA picture to width x height with the resampler. A reduction averages colour weighted by alpha,
// so that the colour under transparent pixels cannot bleed into the edges; an enlargement by a whole factor
// repeats pixels. Throws std::bad_alloc when memory runs out.
png_io::Picture Scale(png_io::Picture picture, int32_t width, int32_t height);

}  // namespace cells
