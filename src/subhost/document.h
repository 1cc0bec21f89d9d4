#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "host/host_interface.h"

namespace subhost {

// An 8-bit document, planes interleaved per pixel: greyscale (imageMode 1, 1 plane), RGB (3, 3 planes) or
// RGB with transparency (3, 4 planes; plane 3 is the transparency).
struct Document {
  int32_t width = 0;
  int32_t height = 0;
  int16_t imageMode = kPlugInModeRGBColor;
  int16_t planes = 4;
  std::vector<uint8_t> pixels;

  static Document Make(int32_t width, int32_t height, int16_t imageMode, int16_t planes);
  uint8_t* PixelAt(int32_t x, int32_t y) {
    return pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                               static_cast<size_t>(planes);
  }
  friend bool operator==(const Document&, const Document&) = default;
};

enum class TransferDirection { kToModule, kFromModule };

// Moves the pixels of one advanceState request between the document and the module's buffer, as the record
// describes them (rectangle, planes, plane map, column, row and plane strides). False, with nothing moved,
// when the request does not fit the document or the buffer's layout.
bool TransferPixels(Document& document, const FormatRecord& record, TransferDirection direction);

}  // namespace subhost
