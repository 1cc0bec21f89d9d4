/*
 * BlockInput reads byte ranges from a QvFile whose size is taken once at construction. It also
 * tracks where the handle stands, so reads that follow one another skip the seek. BlockCursor is a
 * window from begin to end, with a position, that reads little-endian values. Enter cuts a child
 * window of a given length and moves the parent past it, which keeps nested blocks inside their
 * parents. BlockFormatError carries the block's id and a flag that is set where the broken bound
 * is the file's end.
 */
#include "psp/block_cursor.h"

#include <bit>
#include <cstring>
#include <limits>

static_assert(std::endian::native == std::endian::little, "values are taken in file byte order");

BlockInput::BlockInput(QvFile& file) : file_(file) {
  int64_t size = file.Size();
  // A negative size is the file's failure.
  if (size < 0) throw QvFile::FileError();
  size_ = static_cast<uint64_t>(size);
}

void BlockInput::ReadAt(uint64_t position, void* buffer, size_t n) {
  if (n == 0) return;
  // The test is written as a subtraction so that position plus n cannot overflow. For example,
  // with size 100, position 90 and n 20, 20 is more than 10 and the read throws.
  if (position > size_ || n > size_ - position) throw BlockFormatError{kWholeFile, true};
  if (handlePosition_ != position) {
    if (position > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ||
        !file_.Seek(static_cast<int64_t>(position)).Ok()) {
      // UINT64_MAX marks the position as unknown, so the next read always seeks.
      handlePosition_ = UINT64_MAX;
      throw BlockSeekError();
    }
    handlePosition_ = position;
  }
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t left = n;
  while (left > 0) {
    // Each piece is at most 1 GiB so that it fits the 32-bit count; a 3 GiB read takes three
    // pieces.
    uint32_t piece = static_cast<uint32_t>(left < 0x40000000u ? left : 0x40000000u);
    // A file that shrinks under us fails the read: its size was taken at the start.
    try {
      file_.ReadBytes(bytes, piece);
    } catch (const QvFile::FileError&) {
      handlePosition_ = UINT64_MAX;
      throw;
    }
    handlePosition_ += piece;
    bytes += piece;
    left -= piece;
  }
}

BlockCursor::BlockCursor(BlockInput& input, uint64_t begin, uint64_t end, uint32_t block)
    : input_(&input), begin_(begin), position_(begin), end_(end), block_(block) {
  if (begin > end) throw BlockFormatError{block};
  // A window that runs past the file is refused here, before any read.
  if (end > input.Size()) throw BlockFormatError{block, true};
}

void BlockCursor::Bytes(void* buffer, size_t n) {
  if (n > Remaining()) throw BlockFormatError{block_, block_ == kWholeFile};
  input_->ReadAt(position_, buffer, n);
  position_ += n;
}

void BlockCursor::Skip(uint64_t n) {
  if (n > Remaining()) throw BlockFormatError{block_, block_ == kWholeFile};
  position_ += n;
}

void BlockCursor::MoveTo(uint64_t position) {
  // The end itself is allowed, which leaves nothing to read, but no point before begin is.
  if (position < begin_ || position > end_) throw BlockFormatError{block_};
  position_ = position;
}

uint8_t BlockCursor::U8() {
  uint8_t v;
  Bytes(&v, 1);
  return v;
}

uint16_t BlockCursor::U16() {
  uint16_t v;
  Bytes(&v, 2);
  return v;
}

uint32_t BlockCursor::U32() {
  uint32_t v;
  Bytes(&v, 4);
  return v;
}

double BlockCursor::F64() {
  uint64_t bits;
  Bytes(&bits, 8);
  // The eight bytes are reinterpreted as a double, not converted.
  return std::bit_cast<double>(bits);
}

Rect BlockCursor::ReadRect() {
  int32_t l = I32();
  int32_t t = I32();
  int32_t r = I32();
  int32_t b = I32();
  return Rect(l, t, r, b);
}

BlockCursor BlockCursor::Enter(uint64_t length, uint32_t id) {
  // A top-level cursor reports the child's id, and a nested one reports its own block.
  if (length > Remaining()) throw BlockFormatError{block_ == kWholeFile ? id : block_, block_ == kWholeFile};
  BlockCursor child(*input_, position_, position_ + length, id);
  // The parent moves past the whole child, so its next read follows the child however much of it
  // was read.
  position_ += length;
  return child;
}
