#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>

#include "host/module_memory.h"

namespace {

TEST(ModuleMemory, CallerAreaIsRoundedToWholeWords) {
  for (auto [requested, area] : {std::pair<size_t, size_t>{0, 4}, {1, 4}, {4, 4}, {5, 8}, {8, 8}, {9, 12}}) {
    EXPECT_EQ(module_memory::CallerAreaBytes(requested), area) << requested;
  }
  // operator new(0) gives a distinct pointer that the heap knows as its own.
  void* p = ::operator new(0);
  void* other = ::operator new(0);
  ASSERT_NE(p, nullptr);
  EXPECT_NE(p, other);
  EXPECT_TRUE(module_memory::IsOwnBlock(p));
  ::operator delete(other);
  // As aligned as the compiler takes operator new's memory to be.
  for (size_t size : {0, 1, 12, 100, 4096}) {
    void* q = ::operator new(size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % __STDCPP_DEFAULT_NEW_ALIGNMENT__, 0u) << size;
    ::operator delete(q);
  }
  ::operator delete(p);
}

TEST(ModuleMemory, UntaggedPointersAreLeftAlone) {
  alignas(16) unsigned char foreign[32] = {};
  std::memset(foreign, 0x5A, sizeof foreign);
  auto before = module_memory::GetStats();
  void* volatile notOurs = foreign + 16;
  ::operator delete(notOurs);
  EXPECT_EQ(module_memory::GetStats().currentBytes, before.currentBytes);
  for (unsigned char byte : foreign) EXPECT_EQ(byte, 0x5A);
}

TEST(ModuleMemory, CountsBytesAndPeak) {
  module_memory::ResetPeak();
  auto base = module_memory::GetStats();
  {
    auto a = std::make_unique<unsigned char[]>(1000);
    auto b = std::make_unique<unsigned char[]>(500);
    EXPECT_GE(module_memory::GetStats().currentBytes, base.currentBytes + 1500);
  }
  auto after = module_memory::GetStats();
  EXPECT_EQ(after.currentBytes, base.currentBytes);
  EXPECT_GE(after.peakBytes, base.currentBytes + 1500);
}

TEST(ModuleMemory, InjectedFailuresThrowBadAlloc) {
  // Calls of the operator itself: the optimiser may leave out a new-expression whose result goes unused.
  {
    module_memory::ScopedAllocationFailure fail(2);
    void* first = ::operator new(4);
    EXPECT_THROW((void)::operator new(4), std::bad_alloc);
    void* third = ::operator new(4);
    EXPECT_NE(third, nullptr);
    ::operator delete(first);
    ::operator delete(third);
  }
  {
    module_memory::ScopedAllocationFailure fail(1, true);
    EXPECT_EQ(::operator new(4, std::nothrow), nullptr);
    EXPECT_EQ(::operator new(4, std::nothrow), nullptr);
  }
  void* fine = ::operator new(4);
  EXPECT_NE(fine, nullptr);
  ::operator delete(fine);
}

#if defined(__SANITIZE_ADDRESS__)
#define KRENT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KRENT_TEST_ASAN 1
#endif
#endif

#ifdef KRENT_TEST_ASAN
// The runtime's block is rounded up beyond the caller's bytes; the sanitizer must still see the first byte
// past them, and the header before them.
TEST(ModuleMemoryDeathTest, SanitizerSeesOverrunsOfOneByte) {
  auto touch = [](std::ptrdiff_t offset) {
    auto* bytes = new unsigned char[1];
    volatile unsigned char* at = bytes + offset;
    *at = 1;
    delete[] bytes;
  };
  touch(0);
  EXPECT_DEATH(touch(1), "AddressSanitizer");
  EXPECT_DEATH(touch(-1), "AddressSanitizer");
}
#endif

}  // namespace
