#pragma once

#include <cstdint>

// Facts about picture sizes that the module, the reader, the substitute host and the tool all share.
namespace limits {

// The host's image record holds each side in a signed 16-bit value.
inline constexpr int32_t kMaxSide = 32767;

// The largest picture the tools decode unless told otherwise: 16384 x 16384 pixels covers every real tube,
// and a header that claims more is far more often damage or a decompression bomb than a picture.
inline constexpr uint64_t kDefaultMaxPixels = uint64_t{16384} * 16384;

// The grid of a stamp file: 1 to 50 columns and rows.
inline constexpr int32_t kMinGrid = 1;
inline constexpr int32_t kMaxGrid = 50;

constexpr bool GridInRange(int32_t columns, int32_t rows) {
  return columns >= kMinGrid && columns <= kMaxGrid && rows >= kMinGrid && rows <= kMaxGrid;
}

// The grid a stamp save offers before any other is known.
inline constexpr int32_t kDefaultGrid = 3;

// A frame file is always cut 3 x 3.
inline constexpr int32_t kFrameGrid = 3;

// Each cell must be at least this many pixels on a side.
inline constexpr int32_t kMinCellSide = 2;

}  // namespace limits
