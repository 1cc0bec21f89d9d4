#pragma once

#include <cstddef>
#include <cstdint>

#include "image/rect.h"
#include "psp/qv_file.h"

// Stands for the whole file where a block id is expected: the cursor over the file's top level.
inline constexpr uint32_t kWholeFile = 0x10000;

// Thrown when the file does not hold what a read, a skip or a child block needs, and by the reader when a
// block's contents make no sense; the reader answers it with its format error. `block` is the id of the block
// at fault; `truncated` says that the file ends before that block does.
struct BlockFormatError {
  uint32_t block = kWholeFile;
  bool truncated = false;
};
// Thrown when the system refuses to move the file; the reader answers it with a positioning failure.
class BlockSeekError {};

// The file being read: its size, taken once, and where the handle now stands, so that cursors move the handle
// only when they must.
class BlockInput {
 public:
  // Throws QvFile::FileError when the system cannot tell the file's size.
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
  // `block` is the id of the block whose data this is (kWholeFile for the file's top level).
  BlockCursor(BlockInput& input, uint64_t begin, uint64_t end, uint32_t block = kWholeFile);

  uint64_t Position() const { return position_; }
  uint64_t End() const { return end_; }
  uint64_t Remaining() const { return end_ - position_; }
  bool AtEnd() const { return position_ == end_; }
  uint32_t Block() const { return block_; }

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

  // The next `length` bytes as the data of block `id`; this cursor continues after them. Past the end of the
  // file's top level that block is cut off (truncated); past the end of a block, that block is damaged.
  BlockCursor Enter(uint64_t length, uint32_t id);

 private:
  BlockInput* input_;
  uint64_t begin_;
  uint64_t position_;
  uint64_t end_;
  uint32_t block_;
};
