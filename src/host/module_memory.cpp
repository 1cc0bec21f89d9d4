#include "host/module_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#ifdef _WIN32
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define KRENT_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KRENT_ASAN 1
#endif
#endif
#ifdef KRENT_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace module_memory {
namespace {

std::atomic<size_t> g_current{0};
std::atomic<size_t> g_peak{0};
std::atomic<uint64_t> g_allocations{0};
std::atomic<uint64_t> g_failCountdown{0};
std::atomic<bool> g_failPersistent{false};
std::atomic<bool> g_failing{false};

// Header words: the size asked for at 0, the low 32 bits of the block's own address at 8, the tag at 12, just
// before the caller's area.
constexpr size_t kSizeOffset = 0;
constexpr size_t kAddressOffset = 8;
constexpr size_t kTagOffset = kHeaderBytes - 4;
static_assert(sizeof(size_t) <= kAddressOffset);

size_t BlockBytes(size_t area) {
  return (kHeaderBytes + area + kHeaderBytes - 1) & ~(kHeaderBytes - 1);
}

// Blocks start on a 16-byte boundary, so the caller's area after the 16-byte header is as aligned as the
// compiler takes operator new's memory to be (16 bytes on both targets); the 32-bit Windows runtime's malloc
// gives only 8.
unsigned char* AllocateBlock(size_t area) {
#ifdef _WIN32
  return static_cast<unsigned char*>(_aligned_malloc(BlockBytes(area), kHeaderBytes));
#else
  return static_cast<unsigned char*>(std::aligned_alloc(kHeaderBytes, BlockBytes(area)));
#endif
}

void FreeBlock(unsigned char* block) {
#ifdef _WIN32
  _aligned_free(block);
#else
  std::free(block);
#endif
}

// Under AddressSanitizer the header and the padding after the requested bytes are poisoned, so that an
// overrun by one byte or a read of the header is reported like any other; the runtime's own block is larger
// than what the caller asked for and would hide both.
void PoisonBlock([[maybe_unused]] unsigned char* block, [[maybe_unused]] size_t requested,
                 [[maybe_unused]] size_t area) {
#ifdef KRENT_ASAN
  ASAN_POISON_MEMORY_REGION(block, kHeaderBytes);
  ASAN_POISON_MEMORY_REGION(block + kHeaderBytes + requested, BlockBytes(area) - kHeaderBytes - requested);
#endif
}

void UnpoisonBlock([[maybe_unused]] unsigned char* block, [[maybe_unused]] size_t area) {
#ifdef KRENT_ASAN
  ASAN_UNPOISON_MEMORY_REGION(block, BlockBytes(area));
#endif
}

// The tag word before a pointer, read past the sanitizer: the header is poisoned, and a foreign pointer's
// neighbourhood may be another allocation's guard zone.
#ifdef KRENT_ASAN
__attribute__((no_sanitize("address")))
#endif
uint32_t
TagBefore(const unsigned char* area) {
  const volatile unsigned char* bytes = area - 4;
  unsigned char copy[4] = {bytes[0], bytes[1], bytes[2], bytes[3]};
  uint32_t tag;
  std::memcpy(&tag, copy, sizeof tag);
  return tag;
}

bool ShouldFail() {
  if (g_failing.load(std::memory_order_relaxed)) return true;
  uint64_t left = g_failCountdown.load(std::memory_order_relaxed);
  if (left == 0) return false;
  g_failCountdown.store(left - 1, std::memory_order_relaxed);
  if (left != 1) return false;
  if (g_failPersistent.load(std::memory_order_relaxed)) g_failing.store(true, std::memory_order_relaxed);
  return true;
}

}  // namespace

void* AllocateNoThrow(size_t size) noexcept {
  if (ShouldFail()) return nullptr;
  size_t area = CallerAreaBytes(size);
  if (area < size || area > SIZE_MAX - 2 * kHeaderBytes) return nullptr;
  unsigned char* block = AllocateBlock(area);
  if (!block) return nullptr;
  uint32_t address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(block));
  std::memset(block, 0, kHeaderBytes);
  std::memcpy(block + kSizeOffset, &size, sizeof size);
  std::memcpy(block + kAddressOffset, &address, sizeof address);
  std::memcpy(block + kTagOffset, &kBlockTag, sizeof kBlockTag);
  size_t now = g_current.fetch_add(size, std::memory_order_relaxed) + size;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  PoisonBlock(block, size, area);
  return block + kHeaderBytes;
}

void* Allocate(size_t size) {
  void* p = AllocateNoThrow(size);
  if (!p) throw std::bad_alloc();
  return p;
}

void Free(void* pointer) noexcept {
  if (!pointer) return;
  // A pointer that this heap did not hand out is left alone.
  if (!IsOwnBlock(pointer)) return;
  unsigned char* block = static_cast<unsigned char*>(pointer) - kHeaderBytes;
  UnpoisonBlock(block, 0);
  size_t requested;
  std::memcpy(&requested, block + kSizeOffset, sizeof requested);
  UnpoisonBlock(block, CallerAreaBytes(requested));
  g_current.fetch_sub(requested, std::memory_order_relaxed);
  // A block freed twice no longer carries the tag.
  std::memset(block + kTagOffset, 0, 4);
  FreeBlock(block);
}

bool IsOwnBlock(const void* pointer) noexcept {
  return pointer && TagBefore(static_cast<const unsigned char*>(pointer)) == kBlockTag;
}

Stats GetStats() {
  return {g_current.load(std::memory_order_relaxed), g_peak.load(std::memory_order_relaxed),
          g_allocations.load(std::memory_order_relaxed)};
}

void ResetPeak() {
  g_peak.store(g_current.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

void FailAllocation(uint64_t n, bool persistent) {
  g_failing.store(false, std::memory_order_relaxed);
  g_failPersistent.store(persistent, std::memory_order_relaxed);
  g_failCountdown.store(n, std::memory_order_relaxed);
}

}  // namespace module_memory

// The module's operator new and delete. A shared module exports only its entry points (its version script
// makes every other symbol local), so these serve the module's own code and never replace the allocator of
// the program that loads it.
void* operator new(size_t size) {
  return module_memory::Allocate(size);
}
void* operator new[](size_t size) {
  return module_memory::Allocate(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return module_memory::AllocateNoThrow(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return module_memory::AllocateNoThrow(size);
}
void operator delete(void* p) noexcept {
  module_memory::Free(p);
}
void operator delete[](void* p) noexcept {
  module_memory::Free(p);
}
void operator delete(void* p, size_t) noexcept {
  module_memory::Free(p);
}
void operator delete[](void* p, size_t) noexcept {
  module_memory::Free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  module_memory::Free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  module_memory::Free(p);
}
