#pragma once

#include <cstdint>

#include "image/rect.h"

// The longer side of the thumbnail every saved tube carries.
inline constexpr int32_t kThumbnailSide = 80;

struct ThumbnailRects {
  Rect source;
  Rect thumbnail;
};
// What a thumbnail of `side` pixels shows (the top-left cell, or the whole image when a cell is under `side`
// pixels on a side) and its size (`side` on the longer side, at least 1 on the other). The saved thumbnail
// uses 80; the tool renders other sizes by the same rule. The grid must be valid. A tube that uses only its
// first `cells` cells shows, instead of the whole image, the rows that hold them (only those cells when they
// fit in the first row); 0, or a count that does not fit the grid, stands for every cell.
ThumbnailRects ComputeThumbnailRects(const Rect& image, int32_t columns, int32_t rows,
                                     int32_t side = kThumbnailSide, int32_t cells = 0);
