/*
 * Serves seekable in-memory files: ByteViewFile reads a borrowed span and refuses writes, while
 * GrowingFile reads and writes a vector it owns. Both share Target's seek arithmetic and CopyOut's
 * bounded copy.
 */
#include "platform/page/page_files.h"

#include <algorithm>
#include <cstring>

namespace {

// The new position for a seek within a file of `size` bytes; false when it would fall before the start.
bool Target(int64_t offset, FileHandle::Origin origin, uint64_t current, uint64_t size, uint64_t& target) {
  const int64_t base = origin == FileHandle::Origin::kBegin     ? 0
                       : origin == FileHandle::Origin::kCurrent ? static_cast<int64_t>(current)
                                                                : static_cast<int64_t>(size);
  int64_t result;
  // An overflowing sum or a negative result fails without touching `target`, so the position stays
  // where it was: kCurrent at 5 with offset -7 gives -2 and fails.
  if (__builtin_add_overflow(base, offset, &result) || result < 0) return false;
  target = static_cast<uint64_t>(result);
  return true;
}

// Copies only what lies between `position` and the end, and advances by that count: size 10,
// position 8, wanted 5 copies 2. At or past the end it copies 0, and Read still reports success.
uint32_t CopyOut(const uint8_t* data, uint64_t size, uint64_t& position, void* buffer, uint32_t wanted) {
  const uint64_t available = position < size ? size - position : 0;
  const auto n = static_cast<uint32_t>(std::min<uint64_t>(wanted, available));
  if (n) std::memcpy(buffer, data + position, n);
  position += n;
  return n;
}

}  // namespace

bool ByteViewFile::Read(void* buffer, uint32_t size, uint32_t* moved) {
  *moved = CopyOut(data_, size_, position_, buffer, size);
  return true;
}

bool ByteViewFile::Write(const void*, uint32_t, uint32_t* moved) {
  *moved = 0;
  return false;
}

bool ByteViewFile::Seek(int64_t offset, Origin origin, uint64_t* position) {
  if (!Target(offset, origin, position_, size_, position_)) return false;
  *position = position_;
  return true;
}

bool ByteViewFile::Size(uint64_t* size) {
  *size = size_;
  return true;
}

bool GrowingFile::Read(void* buffer, uint32_t size, uint32_t* moved) {
  *moved = CopyOut(bytes_.data(), bytes_.size(), position_, buffer, size);
  return true;
}

bool GrowingFile::Write(const void* buffer, uint32_t size, uint32_t* moved) {
  uint64_t end;
  if (__builtin_add_overflow(position_, uint64_t{size}, &end) || end > bytes_.max_size()) return false;
  // A write past the end grows the vector and value-initialises the gap to zero bytes: size 4,
  // position 10, 3 bytes written gives size 13.
  if (end > bytes_.size()) bytes_.resize(static_cast<size_t>(end));
  if (size) std::memcpy(bytes_.data() + position_, buffer, size);
  position_ = end;
  *moved = size;
  return true;
}

bool GrowingFile::Seek(int64_t offset, Origin origin, uint64_t* position) {
  if (!Target(offset, origin, position_, bytes_.size(), position_)) return false;
  *position = position_;
  return true;
}

bool GrowingFile::Size(uint64_t* size) {
  *size = bytes_.size();
  return true;
}
