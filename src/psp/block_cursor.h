#pragma once

#include <cstddef>
#include <cstdint>

#include "image/rect.h"
#include "psp/qv_file.h"

// Thrown by a BlockCursor when the file does not hold what a read, a skip or a child block needs; the reader
// answers it with its format error.
class BlockFormatError {};
// Thrown when the system refuses to move the file; the reader answers it with a positioning failure.
class BlockSeekError {};

// The file being read: its size, taken once, and where the handle now stands, so that cursors move the handle
// only when they must.
class BlockInput {
 public:
  // Throws BlockFormatError when the system cannot tell the file's size.
  explicit BlockInput(QvFile& file);

  uint64_t Size() const { return size_; }
  // Reads exactly `n` bytes at `position`, which the caller has checked against the bounds it is in.
  void ReadAt(uint64_t position, void* buffer, size_t n);

 private:
  QvFile& file_;
  uint64_t size_ = 0;
  uint64_t handlePosition_ = UINT64_MAX;
};

// A position within one block (or the whole file) that knows where that block ends. Every read, skip and
// child block is checked against what remains before the file is touched.
class BlockCursor {
 public:
  BlockCursor(BlockInput& input, uint64_t begin, uint64_t end);

  uint64_t Position() const { return position_; }
  uint64_t End() const { return end_; }
  uint64_t Remaining() const { return end_ - position_; }
  bool AtEnd() const { return position_ == end_; }

  void Bytes(void* buffer, size_t n);
  void Skip(uint64_t n);
  // Anywhere within the block, its start and its end included.
  void MoveTo(uint64_t position);
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  int32_t I32() { return static_cast<int32_t>(U32()); }
  double F64();
  Rect ReadRect();

  // The next `length` bytes as a block of their own; this cursor continues after them.
  BlockCursor Enter(uint64_t length);

 private:
  BlockInput* input_;
  uint64_t begin_;
  uint64_t position_;
  uint64_t end_;
};
