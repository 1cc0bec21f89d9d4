#pragma once

#include <cstdint>

#include "common/qv_result.h"
#include "host/host_interface.h"
#include "image/image.h"
#include "image/rect.h"

inline constexpr int32_t kThumbnailSide = 80;

struct ThumbnailRects {
  Rect source;
  Rect thumbnail;
};
// What the thumbnail shows (the top-left cell, or the whole image when a cell is under 80 pixels on a side)
// and its size (80 on the longer side, at least 1 on the other). The grid must be valid.
ThumbnailRects ComputeThumbnailRects(const Rect& image, int32_t columns, int32_t rows);
// One colour channel of a pixel composited over the background.
uint8_t CompositeChannel(uint8_t source, uint8_t alpha, uint8_t background);
// Fills the RGB thumbnail from the pixels the host delivers through `record`.
QvResult BuildThumbnail(const Rect& image, int32_t columns, int32_t rows, FormatRecord* record,
                        Image<unsigned char>& thumbnail);
