/*
 * Computes grids, cell boxes, sheet layouts and scaled copies for png_io::Picture values, whose
 * rows are width × channels bytes and which are mostly RGBA. A join's grid comes from JoinGrid,
 * which falls back to ChooseJoinGrid. The join itself is measured with MeasureJoin, then
 * JoinPictures allocates the sheet and places each picture with CellBox, CentreInCell and Paste.
 * Scale either repeats pixels or calls the resampler, premultiplying alpha around reductions and
 * splitting a scaling that grows one axis and shrinks the other into two passes. Helpers that step
 * 4 bytes a pixel need RGBA input.
 */
#include "picture/cells.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

#include "common/limits.h"
#include "image/image.h"
#include "image/resample.h"

namespace cells {
namespace {

// Count(1, "picture") gives "1 picture"; Count(3, "picture") gives "3 pictures".
std::string Count(size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Byte offset y × RowBytes + x × channels, done in size_t so large pictures don't overflow 32-bit
// products; nothing checks bounds, so callers pass coordinates inside the picture.
uint8_t* PixelAt(png_io::Picture& picture, int32_t x, int32_t y) {
  return picture.pixels.data() + static_cast<size_t>(y) * picture.RowBytes() +
         static_cast<size_t>(x) * static_cast<size_t>(picture.channels);
}

const uint8_t* PixelAt(const png_io::Picture& picture, int32_t x, int32_t y) {
  return picture.pixels.data() + static_cast<size_t>(y) * picture.RowBytes() +
         static_cast<size_t>(x) * static_cast<size_t>(picture.channels);
}

// Zero-filled RGBA, so every pixel starts transparent black; sheets and scaled copies rely on that
// background.
png_io::Picture Blank(int32_t width, int32_t height) {
  png_io::Picture picture;
  picture.width = static_cast<uint32_t>(width);
  picture.height = static_cast<uint32_t>(height);
  picture.channels = 4;
  picture.pixels.assign(picture.RowBytes() * picture.height, 0);
  return picture;
}

// Colour times alpha, rounded: what a pixel contributes to an average of covered area.
void Premultiply(png_io::Picture& picture) {
  // The i + 3 bound skips a trailing partial pixel. Colour 200 with alpha 128 gives (25600 + 127)
  // / 255 = 100.
  for (size_t i = 0; i + 3 < picture.pixels.size(); i += 4) {
    uint8_t* p = &picture.pixels[i];
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>((p[c] * p[3] + 127) / 255);
  }
}

// Inverse of Premultiply with rounding: 100 at alpha 128 gives (25500 + 64) / 128 = 199, so a
// round trip can lose a step. Alpha 0 leaves black, and the min clamps a colour that exceeds its
// alpha.
void Unpremultiply(png_io::Picture& picture) {
  for (size_t i = 0; i + 3 < picture.pixels.size(); i += 4) {
    uint8_t* p = &picture.pixels[i];
    const int a = p[3];
    for (int c = 0; c < 3; ++c)
      p[c] = a == 0 ? 0 : static_cast<uint8_t>(std::min(255, (p[c] * 255 + a / 2) / a));
  }
}

// Both images wrap existing buffers, so `to` must already have its pixels allocated. There is no
// abort tester or progress sink, and every failing status is thrown as std::bad_alloc.
void Resampled(const png_io::Picture& from, png_io::Picture& to) {
  // The resampler only reads the source, but its images take the buffer unqualified.
  Image<unsigned char> source(kRGBAlphaFormat,
                              Rect(0, 0, static_cast<int32_t>(from.width), static_cast<int32_t>(from.height)),
                              const_cast<uint8_t*>(from.pixels.data()));
  Image<unsigned char> destination(
      kRGBAlphaFormat, Rect(0, 0, static_cast<int32_t>(to.width), static_cast<int32_t>(to.height)),
      to.pixels.data());
  QvResult result;
  Resample(result, source, destination, nullptr, nullptr, 0.0, 1.0);
  if (!result.Ok()) throw std::bad_alloc();
}

// Nearest-neighbour by integer division: with factor 3, output x = 7 reads source x = 2. Copies 4
// bytes a pixel, so the source must be RGBA.
png_io::Picture Repeated(const png_io::Picture& picture, int32_t factor) {
  png_io::Picture out =
      Blank(static_cast<int32_t>(picture.width) * factor, static_cast<int32_t>(picture.height) * factor);
  for (uint32_t y = 0; y < out.height; ++y)
    for (uint32_t x = 0; x < out.width; ++x)
      std::memcpy(PixelAt(out, static_cast<int32_t>(x), static_cast<int32_t>(y)),
                  PixelAt(picture, static_cast<int32_t>(x) / factor, static_cast<int32_t>(y) / factor), 4);
  return out;
}

}  // namespace

std::optional<Grid> ChooseJoinGrid(size_t count, int32_t columns, int32_t rows, std::string& error) {
  using limits::kMaxGrid;
  using limits::kMinGrid;
  if (count == 0) {
    error = "no pictures to join";
    return std::nullopt;
  }
  // A side of 0 means not given and skips the range check.
  for (int32_t side : {columns, rows}) {
    if (side != 0 && (side < kMinGrid || side > kMaxGrid)) {
      error = "the grid must be 1 to 50 columns and rows";
      return std::nullopt;
    }
  }
  // Rounds up: 7 pictures over 3 columns need 3 rows.
  auto ceilDiv = [count](int32_t side) { return static_cast<size_t>((count + side - 1) / side); };
  if (columns != 0 && rows != 0) {
    if (static_cast<size_t>(columns) * static_cast<size_t>(rows) >= count) return Grid{columns, rows};
    error = Count(count, "picture") + " do not fit " + std::to_string(columns) + " x " +
            std::to_string(rows) + " cells";
    return std::nullopt;
  }
  if (columns != 0 || rows != 0) {
    // With one side given, the other is the fewest that hold every picture: 120 pictures in 2
    // columns need 60 rows, which exceeds kMaxGrid and fails.
    const int32_t given = columns != 0 ? columns : rows;
    const size_t other = ceilDiv(given);
    if (other <= static_cast<size_t>(kMaxGrid)) {
      const auto otherSide = static_cast<int32_t>(other);
      return columns != 0 ? Grid{columns, otherSide} : Grid{otherSide, rows};
    }
    error = Count(count, "picture") + " need more than 50 " + (columns != 0 ? "rows" : "columns") + " with " +
            std::to_string(given) + (columns != 0 ? " columns" : " rows");
    return std::nullopt;
  }
  // Fewest empty cells first (none when the count has a factor pair within the limits), then closest to
  // square; for one product, the pair with the smallest difference is also the one with the smallest ratio.
  std::optional<Grid> best;
  size_t bestEmpty = 0;
  // For each row count, only the narrowest width that holds the count (starting at c = r, so
  // columns ≥ rows) is tried. For 12 pictures: 12 × 1, 6 × 2 and 4 × 3 leave no empty cell, and 4
  // × 3 wins with the smallest difference. Rows from 4 up leave empty cells.
  for (int32_t r = kMinGrid; r <= kMaxGrid; ++r) {
    for (int32_t c = r; c <= kMaxGrid; ++c) {
      const size_t cellCount = static_cast<size_t>(c) * static_cast<size_t>(r);
      if (cellCount < count) continue;
      const size_t empty = cellCount - count;
      // On equal empties and equal difference the earlier pair stays.
      if (!best || empty < bestEmpty || (empty == bestEmpty && c - r < best->columns - best->rows)) {
        best = Grid{c, r};
        bestEmpty = empty;
      }
      // Wider grids of this row count only add empty cells.
      break;
    }
  }
  // `best` stays empty only when no kMaxGrid × kMaxGrid grid holds the count.
  if (!best) error = Count(count, "picture") + " are more than a tube of 50 x 50 cells holds";
  return best;
}

// The given side fixes one cell length (at least 1). Each candidate count for the other axis is
// scored by |log(cell / givenCell)|. A candidate whose cell is at least kMinCellSide beats one
// that isn't, then lower skew wins, and on a tie the earlier, smaller count stays. For 800 × 100
// with 8 columns, givenCell = 100, and one row gives cell 100 with skew 0, so the result is 8 × 1.
Grid SquarestGrid(int32_t width, int32_t height, int32_t columns, int32_t rows) {
  const bool columnsGiven = columns != 0;
  const int32_t given = columnsGiven ? columns : rows;
  const int32_t givenCell = std::max(int32_t{1}, (columnsGiven ? width : height) / given);
  const int32_t length = columnsGiven ? height : width;
  int32_t best = limits::kMinGrid;
  double bestSkew = 0;
  bool bestBigEnough = false;
  for (int32_t side = limits::kMinGrid; side <= limits::kMaxGrid; ++side) {
    // Cells only shrink as the side grows, so once one is below a pixel no later side can be used.
    const int32_t cell = length / side;
    if (cell < 1) break;
    // How far from square, the same either way round.
    const double skew = std::abs(std::log(static_cast<double>(cell) / givenCell));
    const bool bigEnough = cell >= limits::kMinCellSide;
    // The first side always initialises `best`, so a result exists even if no side qualifies.
    if (side == limits::kMinGrid || (bigEnough && !bestBigEnough) ||
        (bigEnough == bestBigEnough && skew < bestSkew)) {
      best = side;
      bestSkew = skew;
      bestBigEnough = bigEnough;
    }
  }
  return columnsGiven ? Grid{columns, best} : Grid{best, rows};
}

std::optional<Grid> JoinGrid(std::span<const png_io::TubeGrid> recorded, int32_t columns, int32_t rows,
                             std::string& error) {
  // A recorded grid is trusted only when no side is given, every picture records the same grid, it
  // is in range and it has enough cells. An empty span goes straight to ChooseJoinGrid, which
  // reports no pictures.
  if (columns == 0 && rows == 0 && !recorded.empty()) {
    const png_io::TubeGrid first = recorded.front();
    const bool agreed = std::all_of(recorded.begin(), recorded.end(),
                                    [&](const png_io::TubeGrid& grid) { return grid == first; });
    if (agreed && limits::GridInRange(first.columns, first.rows) &&
        static_cast<size_t>(first.columns) * static_cast<size_t>(first.rows) >= recorded.size())
      return Grid{first.columns, first.rows};
  }
  return ChooseJoinGrid(recorded.size(), columns, rows, error);
}

std::optional<Grid> JoinGrid(const std::vector<png_io::Picture>& pictures, int32_t columns, int32_t rows,
                             std::string& error) {
  // Gathers each picture's recorded grid in picture order for the span overload.
  std::vector<png_io::TubeGrid> recorded;
  recorded.reserve(pictures.size());
  for (const auto& picture : pictures) recorded.push_back(picture.tubeGrid);
  return JoinGrid(recorded, columns, rows, error);
}

// The clamp means a side shorter than one kMinCellSide still yields kMinGrid, and a long side is
// capped at kMaxGrid.
int32_t LargestGridSide(int64_t pixels) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(pixels / limits::kMinCellSide, limits::kMinGrid, limits::kMaxGrid));
}

bool GridFits(int32_t width, int32_t height, const Grid& grid) {
  // columns ≤ width is what keeps width / columns, the cell width in CellBox, at least 1.
  return grid.columns >= 1 && grid.rows >= 1 && grid.columns <= width && grid.rows <= height;
}

Box CentreInCell(int32_t cellWidth, int32_t cellHeight, int32_t width, int32_t height) {
  // Integer halving puts the odd pixel right and below: a 7-pixel picture in a 10-pixel cell sits
  // at offset 1.
  return {(cellWidth - width) / 2, (cellHeight - height) / 2, width, height};
}

Box CellBox(int32_t width, int32_t height, const Grid& grid, int32_t index) {
  // Cells are truncated: 10 pixels in 3 columns give 3-pixel cells at x = 0, 3, 6, and column 9
  // belongs to no cell. Index 4 of 3 columns is column 1, row 1.
  const int32_t cellWidth = width / grid.columns;
  const int32_t cellHeight = height / grid.rows;
  return {index % grid.columns * cellWidth, index / grid.columns * cellHeight, cellWidth, cellHeight};
}

std::optional<Box> OpaqueBounds(const png_io::Picture& picture, const Box& area) {
  // The bounds start inverted, so the first pixel with alpha sets all four. If none is found,
  // right stays below left.
  int32_t left = area.x + area.width, right = area.x - 1, top = area.y + area.height, bottom = area.y - 1;
  for (int32_t y = area.y; y < area.y + area.height; ++y) {
    const uint8_t* p = PixelAt(picture, area.x, y);
    // Steps 4 bytes, so the picture must be RGBA and `area` must lie inside it.
    for (int32_t x = area.x; x < area.x + area.width; ++x, p += 4) {
      if (p[3] == 0) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < left) return std::nullopt;
  return Box{left, top, right - left + 1, bottom - top + 1};
}

std::string CellFileName(const std::string& stem, int32_t k, int32_t count) {
  std::string number = std::to_string(k);
  // With count 15 the width is 2 digits, so k = 3 becomes "03". A k with more digits than count is
  // left as it is.
  const size_t digits = std::to_string(count).size();
  if (number.size() < digits) number.insert(0, digits - number.size(), '0');
  return stem + "-" + number + ".png";
}

png_io::Picture Crop(const png_io::Picture& picture, const Box& area) {
  png_io::Picture out = Blank(area.width, area.height);
  for (int32_t y = 0; y < area.height; ++y)
    std::memcpy(PixelAt(out, 0, y), PixelAt(picture, area.x, area.y + y), out.RowBytes());
  return out;
}

void Paste(png_io::Picture& into, const png_io::Picture& from, int32_t x, int32_t y) {
  for (uint32_t row = 0; row < from.height; ++row) {
    uint8_t* to = PixelAt(into, x, y + static_cast<int32_t>(row));
    const uint8_t* source = PixelAt(from, 0, static_cast<int32_t>(row));
    // An RGBA row is copied whole; any other channel count is read as RGB and given alpha 255.
    if (from.channels == 4) {
      std::memcpy(to, source, from.RowBytes());
      continue;
    }
    for (uint32_t column = 0; column < from.width; ++column, to += 4, source += 3) {
      std::memcpy(to, source, 3);
      to[3] = 255;
    }
  }
}

JoinedSize MeasureJoin(const std::vector<png_io::Picture>& pictures, const Grid& grid) {
  JoinedSize size;
  for (const auto& picture : pictures) {
    size.cellWidth = std::max(size.cellWidth, static_cast<int32_t>(picture.width));
    size.cellHeight = std::max(size.cellHeight, static_cast<int32_t>(picture.height));
  }
  // 64-bit products keep an oversized sheet measurable for the limit check instead of overflowing.
  size.width = int64_t{size.cellWidth} * grid.columns;
  size.height = int64_t{size.cellHeight} * grid.rows;
  return size;
}

bool JoinPictures(std::vector<png_io::Picture>& pictures, const Grid& grid, png_io::Picture& sheet,
                  std::string& error) {
  const auto [cellWidth, cellHeight, width, height] = MeasureJoin(pictures, grid);
  // Refused before the sheet is touched or allocated.
  if (width > limits::kMaxSide || height > limits::kMaxSide) {
    error = std::to_string(grid.columns) + " x " + std::to_string(grid.rows) + " cells of " +
            std::to_string(cellWidth) + " x " + std::to_string(cellHeight) + " make " +
            std::to_string(width) + " x " + std::to_string(height) + " pixels, larger than " +
            std::to_string(limits::kMaxSide) + " x " + std::to_string(limits::kMaxSide);
    return false;
  }
  // Resets every field of the sheet, including any recorded grid, before the transparent fill.
  sheet = {};
  sheet.width = static_cast<uint32_t>(width);
  sheet.height = static_cast<uint32_t>(height);
  sheet.channels = 4;
  sheet.pixels.assign(sheet.RowBytes() * sheet.height, 0);
  for (size_t i = 0; i < pictures.size(); ++i) {
    // The sheet is exactly cellWidth × columns wide, so CellBox finds no remainder and its cells
    // equal the measured cell size.
    const Box cell = CellBox(static_cast<int32_t>(sheet.width), static_cast<int32_t>(sheet.height), grid,
                             static_cast<int32_t>(i));
    const Box at = CentreInCell(cellWidth, cellHeight, static_cast<int32_t>(pictures[i].width),
                                static_cast<int32_t>(pictures[i].height));
    Paste(sheet, pictures[i], cell.x + at.x, cell.y + at.y);
    // Releasing each picture once pasted frees its memory as the sheet fills; the vector keeps its
    // length, with empty entries.
    pictures[i] = {};
  }
  return true;
}

Fit FitInSquare(int32_t width, int32_t height, int32_t side) {
  const int32_t longer = std::max(width, height);
  if (longer > side) {
    // The longer side becomes `side`; the shorter keeps the proportion, at least one pixel.
    auto scaled = [&](int32_t length) {
      // 300 × 100 into 128 gives 128 × 42 (12800 / 300, truncated). The 64-bit product avoids
      // overflow.
      return static_cast<int32_t>(std::max<int64_t>(1, int64_t{length} * side / longer));
    };
    return {scaled(width), scaled(height), 1};
  }
  // 40 × 20 into 128 gets factor 3, giving 120 × 60. 100 × 70 gets 128 / 100 = 1 and stays as it
  // is.
  const int32_t factor = std::max(1, side / longer);
  return {width * factor, height * factor, factor};
}

SheetLayout LayOutSheet(size_t count, const SheetStyle& style) {
  SheetLayout layout;
  if (count == 0) return layout;
  int32_t perRow = 1;
  // perRow is the smallest whose square holds the count, capped at maxTilesPerRow. With the
  // default style, 10 tiles give 4 per row and 3 rows, a sheet of 16 + 4 × 208 = 848 by 16 + 3 ×
  // 246 = 754 pixels.
  while (static_cast<size_t>(perRow) * static_cast<size_t>(perRow) < count && perRow < style.maxTilesPerRow)
    ++perRow;
  const auto rows =
      static_cast<int32_t>((count + static_cast<size_t>(perRow) - 1) / static_cast<size_t>(perRow));
  const int32_t pitchX = style.tileSide + style.gap;
  const int32_t pitchY = style.tileSide + style.labelHeight + style.gap;
  layout.tilesPerRow = perRow;
  layout.width = style.gap + perRow * pitchX;
  layout.height = style.gap + rows * pitchY;
  for (size_t i = 0; i < count; ++i) {
    const int32_t x = style.gap + static_cast<int32_t>(i % static_cast<size_t>(perRow)) * pitchX;
    const int32_t y = style.gap + static_cast<int32_t>(i / static_cast<size_t>(perRow)) * pitchY;
    layout.tiles.push_back({x, y, style.tileSide, style.tileSide});
    layout.labels.push_back({x, y + style.tileSide, style.tileSide, style.labelHeight});
  }
  return layout;
}

// Taken by value, so callers can move a picture in, and a same-size request returns it without
// copying.
png_io::Picture Scale(png_io::Picture picture, int32_t width, int32_t height) {
  const auto w = static_cast<int32_t>(picture.width);
  const auto h = static_cast<int32_t>(picture.height);
  if (width == w && height == h) return picture;
  if (width >= w && height >= h) {
    // Only an equal whole factor on both axes repeats pixels: 10 × 8 to 30 × 24 uses factor 3,
    // while 10 × 8 to 30 × 16 goes to the resampler.
    if (width % w == 0 && width / w == height / h && height % h == 0) return Repeated(picture, width / w);
    png_io::Picture out = Blank(width, height);
    Resampled(picture, out);
    return out;
  }
  // One axis grows and the other shrinks: one axis at a time, so each pass is a pure enlargement or
  // reduction.
  if (width > w || height > h) return Scale(Scale(std::move(picture), width, h), width, height);
  // Premultiplying before averaging stops the colour of transparent pixels from bleeding into
  // edges. The alpha is undone on the result afterwards.
  Premultiply(picture);
  png_io::Picture out = Blank(width, height);
  Resampled(picture, out);
  Unpremultiply(out);
  return out;
}

}  // namespace cells
