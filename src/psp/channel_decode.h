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
void DecodeChannel(uint16_t compression, BlockCursor data, unsigned char* plane, size_t planeSize,
                   StoredBytes& stored);
