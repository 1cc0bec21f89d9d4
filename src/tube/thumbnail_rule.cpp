#include "tube/thumbnail_rule.h"

#include <algorithm>

#include "common/tube_settings.h"

namespace {

// The part of the image that the first `cells` cells occupy, row by row.
Rect UsedCells(const Rect& image, int32_t columns, int32_t rows, int32_t cells, int64_t cellWidth,
               int64_t cellHeight) {
  if (!tube_settings::CellsFit(cells, columns, rows) || cells == columns * rows) return image;
  const int64_t usedRows = (cells + columns - 1) / columns;
  const int64_t right = cells < columns ? image.left + cells * cellWidth : image.right;
  return Rect(image.left, image.top, static_cast<int32_t>(right),
              static_cast<int32_t>(image.top + usedRows * cellHeight));
}

}  // namespace

ThumbnailRects ComputeThumbnailRects(const Rect& image, int32_t columns, int32_t rows, int32_t side,
                                     int32_t cells) {
  const int64_t cellWidth = image.Width() / columns;
  const int64_t cellHeight = image.Height() / rows;
  Rect source(image.left, image.top, static_cast<int32_t>(image.left + cellWidth),
              static_cast<int32_t>(image.top + cellHeight));
  if (cellWidth < side || cellHeight < side)
    source = UsedCells(image, columns, rows, cells, cellWidth, cellHeight);
  const int64_t sw = source.Width();
  const int64_t sh = source.Height();
  int64_t tw = side;
  int64_t th = side;
  if (sw > sh)
    th = sh * side / sw;
  else if (sh > 0)
    tw = sw * side / sh;
  // A strip more than `side` times longer than wide would give an empty side, which no thumbnail coder takes.
  tw = std::max<int64_t>(tw, 1);
  th = std::max<int64_t>(th, 1);
  return {source, Rect(0, 0, static_cast<int32_t>(tw), static_cast<int32_t>(th))};
}
