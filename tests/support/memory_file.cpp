/*
 * Provides a file kept in a byte vector and a wrapper that fails chosen calls. The wrapper counts
 * read and write calls, fails the one whose count matches, and stops reads at a byte limit.
 */
#include "support/memory_file.h"

#include <algorithm>
#include <cstring>

bool MemoryFileHandle::Read(void* buffer, uint32_t size, uint32_t* moved) {
  // A position at or past the end reads zero bytes and still returns true.
  uint64_t available = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
  uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(size, available));
  if (n) std::memcpy(buffer, bytes_.data() + position_, n);
  position_ += n;
  *moved = n;
  return true;
}

bool MemoryFileHandle::Write(const void* buffer, uint32_t size, uint32_t* moved) {
  uint64_t end = position_ + size;
  // Writing past the end grows the vector, zero-filling any gap: at position 10 of a 4-byte file,
  // bytes 4 to 9 become 0.
  if (end > bytes_.size()) bytes_.resize(end);
  if (size) std::memcpy(bytes_.data() + position_, buffer, size);
  position_ = end;
  *moved = size;
  return true;
}

bool MemoryFileHandle::Seek(int64_t offset, Origin origin, uint64_t* position) {
  int64_t base = origin == Origin::kBegin     ? 0
                 : origin == Origin::kCurrent ? static_cast<int64_t>(position_)
                                              : static_cast<int64_t>(bytes_.size());
  int64_t target;
  // Fails on overflow or a negative target and leaves the position unchanged; seeking past the end
  // is allowed.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return false;
  position_ = static_cast<uint64_t>(target);
  *position = position_;
  return true;
}

bool MemoryFileHandle::Size(uint64_t* size) {
  *size = bytes_.size();
  return true;
}

bool FaultyFileHandle::Read(void* buffer, uint32_t size, uint32_t* moved) {
  // The count starts at 1, so the default failRead_ of 0 never matches.
  if (++reads_ == failRead_) return false;
  uint64_t position;
  if (!inner_.Seek(0, Origin::kCurrent, &position)) return false;
  // Bytes at or past readLimit_ are never delivered.
  uint64_t allowed = position < readLimit_ ? readLimit_ - position : 0;
  return inner_.Read(buffer, static_cast<uint32_t>(std::min<uint64_t>(size, allowed)), moved);
}

bool FaultyFileHandle::Write(const void* buffer, uint32_t size, uint32_t* moved) {
  if (++writes_ == failWrite_) return false;
  return inner_.Write(buffer, size, moved);
}

bool FaultyFileHandle::Seek(int64_t offset, Origin origin, uint64_t* position) {
  if (failSeek_) return false;
  return inner_.Seek(offset, origin, position);
}

bool FaultyFileHandle::Size(uint64_t* size) {
  return inner_.Size(size);
}
