#pragma once

#include <cstddef>
#include <cstdint>

// The module's own heap: every operator new of the module takes a tagged block from the runtime's heap, and
// operator delete gives back only blocks that carry the tag. The accounting and the failure injection below
// serve the tests and the benchmarks.
namespace module_memory {

inline constexpr uint32_t kBlockTag = 0x0A990A99;
// The header keeps the caller's area aligned for any type; its last word is the tag.
inline constexpr size_t kHeaderBytes = 16;

// The caller's area for a request: rounded up to a multiple of 4, at least 4 bytes.
constexpr size_t CallerAreaBytes(size_t requested) {
  return requested == 0 ? 4 : (requested + 3) & ~size_t{3};
}

void* Allocate(size_t size);  // throws std::bad_alloc
void* AllocateNoThrow(size_t size) noexcept;
void Free(void* pointer) noexcept;
// Whether `pointer` is the caller's area of a block of this heap that is still held.
bool IsOwnBlock(const void* pointer) noexcept;

struct Stats {
  size_t currentBytes;  // requested bytes now held
  size_t peakBytes;     // the most held at once since the last ResetPeak
  uint64_t allocations;
};
Stats GetStats();
void ResetPeak();

// Makes the nth allocation from now fail (n = 1: the next one); with `persistent`, every one after it too.
// n = 0 disarms.
void FailAllocation(uint64_t n, bool persistent = false);

class ScopedAllocationFailure {
 public:
  explicit ScopedAllocationFailure(uint64_t n, bool persistent = false) { FailAllocation(n, persistent); }
  ~ScopedAllocationFailure() { FailAllocation(0); }
  ScopedAllocationFailure(const ScopedAllocationFailure&) = delete;
  ScopedAllocationFailure& operator=(const ScopedAllocationFailure&) = delete;
};

}  // namespace module_memory
