/*
 * Builds zero-filled interleaved documents and copies one request's rectangle of planes between a
 * document and a module's buffer, in either direction. TransferPixels checks the whole request and
 * the plane map before any byte moves, then takes one of three row loops: a straight copy when the
 * buffer holds whole pixels in the document's own plane order, a strided gather or scatter for a
 * single plane, and a per-plane loop for anything else.
 */
#include "subhost/document.h"

#include <cstring>

namespace subhost {

// The buffer is width x height x planes bytes, all zero: 4 x 3 with 4 planes gives 48.
Document Document::Make(int32_t width, int32_t height, int16_t imageMode, int16_t planes) {
  Document d;
  d.width = width;
  d.height = height;
  d.imageMode = imageMode;
  d.planes = planes;
  d.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(planes), 0);
  return d;
}

bool TransferPixels(Document& document, const FormatRecord& r, TransferDirection direction) {
  const HostRect& rect = r.theRect;
  const int32_t planeCount = r.hiPlane - r.loPlane + 1;
  // One plane needs no plane stride; several must interleave within one column step.
  const int64_t planeStride = planeCount > 1 ? r.planeBytes : 0;
  // The plane test keeps every plane of one pixel inside its column step: 4 planes at stride 1
  // need colBytes of at least 4, since (4 - 1) x 1 < 4. The row test keeps a row's columns inside
  // rowBytes.
  const bool fits = r.data && rect.left >= 0 && rect.top >= 0 && rect.left < rect.right &&
                    rect.top < rect.bottom && rect.right <= document.width &&
                    rect.bottom <= document.height && r.loPlane >= 0 && planeCount >= 1 && r.colBytes >= 1 &&
                    planeStride >= 0 && (planeCount - 1) * planeStride < r.colBytes &&
                    int64_t{r.rowBytes} >= int64_t{rect.right - rect.left} * r.colBytes;
  if (!fits) return false;
  int16_t map[16];
  // Only the 16 map slots are read, and each requested plane must name an existing document plane:
  // loPlane 2 and hiPlane 3 read planeMap[2] and planeMap[3].
  for (int32_t k = 0; k < planeCount; ++k) {
    const int32_t index = r.loPlane + k;
    if (index >= 16) return false;
    map[k] = r.planeMap[index];
    if (map[k] < 0 || map[k] >= document.planes) return false;
  }

  const bool toModule = direction == TransferDirection::kToModule;
  auto* buffer = static_cast<uint8_t*>(r.data);
  const int32_t width = rect.right - rect.left;
  // Whole interleaved pixels in the document's own order are one run of bytes a row.
  bool wholePixels =
      planeCount == document.planes && r.colBytes == planeCount && (planeCount == 1 || planeStride == 1);
  // The plain copy also needs the map to be the identity, such as {0, 1, 2, 3} for 4 planes; any
  // reordering falls through to the other loops.
  for (int32_t k = 0; wholePixels && k < planeCount; ++k) wholePixels = map[k] == k;
  const size_t runBytes = static_cast<size_t>(width) * static_cast<size_t>(planeCount);
  for (int32_t y = rect.top; y < rect.bottom; ++y) {
    uint8_t* row = buffer + static_cast<ptrdiff_t>(y - rect.top) * r.rowBytes;
    uint8_t* pixels = document.PixelAt(rect.left, y);
    if (wholePixels) {
      if (toModule)
        std::memcpy(row, pixels, runBytes);
      else
        std::memcpy(pixels, row, runBytes);
      continue;
    }
    // One plane (each plane of a save) is a gather or scatter with constant strides the compiler can widen.
    if (planeCount == 1) {
      const size_t step = static_cast<size_t>(document.planes), columnStep = static_cast<size_t>(r.colBytes);
      uint8_t* plane = pixels + map[0];
      if (toModule)
        for (size_t x = 0; x < static_cast<size_t>(width); ++x) row[x * columnStep] = plane[x * step];
      else
        for (size_t x = 0; x < static_cast<size_t>(width); ++x) plane[x * step] = row[x * columnStep];
      continue;
    }
    // Each column starts colBytes apart and its planes planeStride apart, while the document's
    // pixel starts planes bytes apart and map[k] picks the plane.
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* column = row + static_cast<ptrdiff_t>(x) * r.colBytes;
      uint8_t* pixel = pixels + static_cast<ptrdiff_t>(x) * document.planes;
      for (int32_t k = 0; k < planeCount; ++k) {
        if (toModule)
          column[k * planeStride] = pixel[map[k]];
        else
          pixel[map[k]] = column[k * planeStride];
      }
    }
  }
  return true;
}

}  // namespace subhost
