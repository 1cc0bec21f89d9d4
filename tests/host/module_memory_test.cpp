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
  // operator new(0) gives a usable pointer with the tag just before it.
  void* p = ::operator new(0);
  ASSERT_NE(p, nullptr);
  std::memset(p, 0xAB, 4);
  uint32_t tag;
  std::memcpy(&tag, static_cast<unsigned char*>(p) - 4, 4);
  EXPECT_EQ(tag, module_memory::kBlockTag);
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
  {
    module_memory::ScopedAllocationFailure fail(2);
    auto first = std::make_unique<int>(1);
    EXPECT_THROW((void)std::make_unique<int>(2), std::bad_alloc);
    auto third = std::make_unique<int>(3);
    EXPECT_EQ(*third, 3);
  }
  {
    module_memory::ScopedAllocationFailure fail(1, true);
    EXPECT_EQ(new (std::nothrow) int(1), nullptr);
    EXPECT_EQ(new (std::nothrow) int(2), nullptr);
  }
  auto fine = std::make_unique<int>(4);
  EXPECT_EQ(*fine, 4);
}

}  // namespace
