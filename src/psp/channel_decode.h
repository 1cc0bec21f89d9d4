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

// Decodes the stored bytes of one channel (`data`, the channel block's content) into exactly `planeSize`
// bytes of `plane`, for the coding `compression` (none, RLE or LZ77). Data that cannot fill the plane exactly
// is a damaged channel (BlockFormatError of the cursor's block); bytes after a complete plane are ignored.
// Two steps, so that two channels can be decoded side by side: Load reads the stored bytes on the calling
// thread (a stored channel straight into the plane); calling the object then decodes them into the plane,
// touching nothing else, so that it may run on a second thread, and never throws; Finish throws what the
// decoding found.
class ChannelDecoding {
 public:
  void Load(uint16_t compression, BlockCursor data, unsigned char* plane, size_t planeSize,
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
  size_t planeSize_ = 0;
  Outcome outcome_ = Outcome::kDone;
};

// Both steps of ChannelDecoding at once, on the calling thread.
void DecodeChannel(uint16_t compression, BlockCursor data, unsigned char* plane, size_t planeSize,
                   StoredBytes& stored);
