/*
 * Fills a tube's RGB thumbnail with pixels pulled from the host through the format record,
 * composited over white. BuildThumbnail recomputes the thumbnail rule and picks a path. A source
 * at least as large as the thumbnail is point-sampled, one host transfer per thumbnail row. A
 * smaller source is fetched in one transfer, resampled up, then composited. On return the record's
 * data still points at a local buffer that is freed, so the caller must clear it.
 */
#include "tube/thumbnail.h"

#include <new>

#include "image/resample.h"
#include "tube/host_transfer.h"

namespace {

constexpr unsigned char kWhite = 255;

void CompositePixel(const unsigned char* rgba, unsigned char* rgb) {
  for (int c = 0; c < 3; ++c) rgb[c] = CompositeChannel(rgba[c], rgba[3], kWhite);
}

// Each thumbnail row takes the source row at source.top + y * sh / th. For sh = 160 and th = 80,
// row y = 1 reads source.top + 2. Columns are picked the same way, with 64-bit products so they
// cannot overflow.
QvResult ReduceByPointSampling(FormatRecord* record, const Rect& source, Image<unsigned char>& thumbnail) {
  const int64_t sw = source.Width();
  const int64_t sh = source.Height();
  const int64_t tw = thumbnail.Width();
  const int64_t th = thumbnail.Height();
  // Only one source row is held at a time, so its width, not the whole image, sets rowBytes.
  Image<unsigned char> row(kRGBAlphaFormat, Rect(source.left, 0, source.right, 1), nullptr);
  try {
    row.AllocatePixels();
  } catch (const std::bad_alloc&) {
    return QvResult::OutOfMemory();
  }
  record->data = row.Data();
  record->loPlane = 0;
  record->hiPlane = 3;
  record->colBytes = 4;
  record->rowBytes = static_cast<int32_t>(sw * 4);
  record->planeBytes = 1;
  const Rect& bounds = thumbnail.Bounds();
  for (int64_t y = 0; y < th; ++y) {
    const int32_t r = static_cast<int32_t>(source.top + y * sh / th);
    SetTransferRect(record, Rect(source.left, r, source.right, r + 1));
    if (AdvanceState(record) != 0) return QvResult::Failure();
    for (int64_t x = 0; x < tw; ++x) {
      const int64_t k = x * sw / tw;
      CompositePixel(row.Data() + k * 4, thumbnail.PixelAddress({static_cast<int32_t>(bounds.left + x),
                                                                 static_cast<int32_t>(bounds.top + y)}));
    }
  }
  return QvResult::Success();
}

QvResult EnlargeByResampling(FormatRecord* record, const Rect& source, Image<unsigned char>& thumbnail) {
  Image<unsigned char> whole(kRGBAlphaFormat, source, nullptr);
  try {
    whole.AllocatePixels();
  } catch (const std::bad_alloc&) {
    return QvResult::OutOfMemory();
  }
  record->data = whole.Data();
  SetTransferRect(record, source);
  record->loPlane = 0;
  record->hiPlane = 3;
  record->colBytes = 4;
  record->rowBytes = static_cast<int32_t>(source.Width() * 4);
  record->planeBytes = 1;
  // An identity plane map delivers the planes in RGBA order, as CompositePixel expects.
  for (int16_t p = 0; p < 4; ++p) record->planeMap[p] = p;
  if (AdvanceState(record) != 0) return QvResult::Failure();

  Image<unsigned char> scaled(kRGBAlphaFormat, thumbnail.Bounds(), nullptr);
  try {
    scaled.AllocatePixels();
  } catch (const std::bad_alloc&) {
    return QvResult::Failure();
  }
  QvResult resampled;
  Resample(resampled, whole, scaled, nullptr, nullptr, 0.0, 1.0);
  if (!resampled.Ok()) return QvResult::Failure();

  Image<unsigned char>::LeftToRightTopToBottomIterator it(thumbnail);
  for (it.Begin(nullptr, 0.0, 1.0); it.IsValid(); it.Next()) {
    CompositePixel(scaled.PixelAddress(it.Position()), it.Current().Channels());
  }
  return QvResult::Success();
}

}  // namespace

// Blends with truncation toward zero. For source 200, alpha 128 over 255: 255 + (-55 * 128) / 255
// = 255 - 27 = 228.
uint8_t CompositeChannel(uint8_t source, uint8_t alpha, uint8_t background) {
  if (alpha == 255) return source;
  if (alpha == 0) return background;
  const int difference = static_cast<int>(source) - static_cast<int>(background);
  return static_cast<uint8_t>(background + difference * alpha / 255);
}

QvResult BuildThumbnail(const Rect& image, int32_t columns, int32_t rows, int32_t cells, FormatRecord* record,
                        Image<unsigned char>& thumbnail) {
  const ThumbnailRects rects = ComputeThumbnailRects(image, columns, rows, kThumbnailSide, cells);
  // Both paths write by the thumbnail's bounds, so a buffer sized by another rule is refused
  // rather than overrun.
  if (thumbnail.Bounds() != rects.thumbnail) return QvResult::Failure();
  const Rect& source = rects.source;
  if (source.Width() >= thumbnail.Width() && source.Height() >= thumbnail.Height())
    return ReduceByPointSampling(record, source, thumbnail);
  return EnlargeByResampling(record, source, thumbnail);
}
