#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/qv_result.h"
#include "psp/block_cursor.h"

// A buffer for the stored bytes of one channel at a time, kept from channel to channel and grown to the
// longest, so that a picture's channels cost one allocation.
class StoredBytes {
 public:
  unsigned char* Take(size_t n);

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  size_t capacity_ = 0;
};

// The part of a stored plane of `width` x `height` bytes that is wanted: `rows` rows from `top`, `columns`
// bytes of each from `left`, placed one after another. A window of the whole plane decodes it all; any other
// decodes the stored rows only down to the window's last one, through a row buffer, so that a plane that lies
// mostly outside the picture costs no more memory than the part inside.
struct PlaneWindow {
  size_t width = 0;
  size_t height = 0;
  size_t left = 0;
  size_t top = 0;
  size_t columns = 0;
  size_t rows = 0;

  static PlaneWindow Whole(size_t width, size_t height) { return {width, height, 0, 0, width, height}; }
  bool IsWhole() const { return left == 0 && top == 0 && columns == width && rows == height; }
  size_t Size() const { return columns * rows; }
  // The stored bytes that must be decoded to reach the window's last byte.
  size_t DecodedBytes() const { return rows == 0 ? 0 : (top + rows - 1) * width + left + columns; }
};

// Decodes the stored bytes of one channel (`data`, the channel block's content) into the `window.Size()`
// bytes of `plane`, for the coding `compression` (none, RLE or LZ77). Data that cannot fill the whole plane
// exactly is a damaged channel (BlockFormatError of the cursor's block); bytes after a complete plane are
// ignored. For a part of the plane, data that cannot reach the window's last byte is damaged, and what
// follows it is not looked at. Two steps, so that two channels can be decoded side by side: Load reads the
// stored bytes on the calling thread (a stored channel straight into the plane); calling the object then
// decodes them into the plane, touching nothing else, so that it may run on a second thread, and never
// throws; Finish throws what the decoding found.
class ChannelDecoding {
 public:
  void Load(uint16_t compression, BlockCursor data, unsigned char* plane, const PlaneWindow& window,
            StoredBytes& stored);
  void operator()() noexcept;
  void Finish() const;

 private:
  enum class Outcome { kDone, kDamaged, kOutOfMemory };

  uint16_t compression_ = 0;
  uint32_t block_ = 0;
  const unsigned char* bytes_ = nullptr;
  size_t length_ = 0;
  unsigned char* plane_ = nullptr;
  PlaneWindow window_;
  Outcome outcome_ = Outcome::kDone;
};

// Both steps of ChannelDecoding at once, on the calling thread.
void DecodeChannel(uint16_t compression, BlockCursor data, unsigned char* plane, const PlaneWindow& window,
                   StoredBytes& stored);
