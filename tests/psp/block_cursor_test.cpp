/*
 * Checks that a BlockCursor over a ten-byte in-memory file moves and reads only within its own
 * absolute range, that Enter hands part of the parent's bytes to a child cursor, and that every
 * out-of-range move, read or construction throws BlockFormatError.
 */
#include "psp/block_cursor.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/memory_file.h"

namespace {

TEST(BlockCursor, MovesOnlyWithinItsBlock) {
  MemoryFileHandle memory(std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  QvFile file(&memory, true);
  BlockInput input(file);
  BlockCursor whole(input, 0, 10);
  whole.Skip(2);
  // The parent moves from 2 past the 5 entered bytes to 7, and the child covers absolute positions
  // 2 to 7.
  BlockCursor block = whole.Enter(5, 3);
  EXPECT_EQ(whole.Position(), 7u);
  EXPECT_EQ(block.Position(), 2u);

  block.MoveTo(7);
  EXPECT_TRUE(block.AtEnd());
  block.MoveTo(2);
  EXPECT_EQ(block.U8(), 2);
  EXPECT_THROW(block.MoveTo(1), BlockFormatError);
  EXPECT_THROW(block.MoveTo(8), BlockFormatError);
  EXPECT_THROW(block.MoveTo(UINT64_MAX), BlockFormatError);
  EXPECT_EQ(block.Position(), 3u);

  EXPECT_THROW(block.Enter(5, 4), BlockFormatError);
  EXPECT_THROW(block.Skip(5), BlockFormatError);
  EXPECT_EQ(block.U32(), 0x06050403u);
  EXPECT_THROW(block.U8(), BlockFormatError);
  EXPECT_THROW(BlockCursor(input, 4, 11), BlockFormatError);
  EXPECT_THROW(BlockCursor(input, 5, 4), BlockFormatError);
}

}  // namespace
