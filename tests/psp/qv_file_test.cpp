/*
 * Checks QvFile over in-memory, fault-injecting and real file handles. Reads and writes that move
 * fewer bytes than asked throw QvFile::FileError, and so do calls the handle refuses, while Seek
 * and Open report failure through a result object instead. The tests also cover size and position.
 * A handle given to the constructor stays usable after the QvFile wrapping it is destroyed.
 */
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "psp/qv_file.h"
#include "support/memory_file.h"

namespace {

// A read that finds fewer bytes than asked for fails: no caller has to notice the end of the file itself.
TEST(QvFile, ShortReadIsAFailure) {
  MemoryFileHandle memory(std::vector<uint8_t>{0x11, 0x22});
  QvFile file(&memory, true);
  uint8_t bytes[4] = {};
  // Two bytes exist but four are asked for, so the read throws instead of returning a partial
  // count; the next step seeks back to 0 rather than depend on where the failed read left the
  // position.
  EXPECT_THROW(file.ReadBytes(bytes, 4), QvFile::FileError);
  ASSERT_TRUE(file.Seek(0).Ok());
  EXPECT_NO_THROW(file.ReadBytes(bytes, 2));
  EXPECT_EQ(bytes[1], 0x22);
  // Reading zero bytes is not a short read and does not throw.
  EXPECT_NO_THROW(file.ReadBytes(bytes, 0));
}

TEST(QvFile, PositioningAndSize) {
  MemoryFileHandle empty;
  QvFile emptyFile(&empty, true);
  EXPECT_EQ(emptyFile.Size(), 0);

  MemoryFileHandle memory(std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9});
  QvFile file(&memory, true);
  EXPECT_EQ(file.Size(), 10);
  EXPECT_TRUE(file.Seek(8).Ok());
  uint8_t byte = 0;
  file.ReadBytes(&byte, 1);
  EXPECT_EQ(byte, 8);
  // A seek before the start fails through its result; unlike ReadBytes and WriteBytes, Seek does
  // not throw.
  EXPECT_FALSE(file.Seek(-1).Ok());
}

TEST(QvFile, WritesAndReadsBackByteRuns) {
  MemoryFileHandle memory;
  QvFile file(&memory, true);
  const uint8_t run[] = {1, 2, 3, 4, 5};
  file.WriteBytes(run, sizeof run);
  // Writes continue from the current position, so five bytes and then the first two again leave
  // seven bytes: 1,2,3,4,5,1,2.
  file.WriteBytes(run, 2);
  EXPECT_EQ(memory.Bytes(), (std::vector<uint8_t>{1, 2, 3, 4, 5, 1, 2}));
  ASSERT_TRUE(file.Seek(3).Ok());
  uint8_t back[4] = {};
  // From position 3 of 1,2,3,4,5,1,2 the four bytes read are 4,5,1,2, so the first is 4 and the
  // last is 2.
  file.ReadBytes(back, 4);
  EXPECT_EQ(back[0], 4);
  EXPECT_EQ(back[3], 2);
}

TEST(QvFile, RefusedCallsThrowFileError) {
  MemoryFileHandle memory(std::vector<uint8_t>(8, 0));
  FaultyFileHandle faulty(memory);
  // The second read call and the first write call are set to fail, so one read succeeds before the
  // next read and the write both throw.
  faulty.FailReadCall(2);
  faulty.FailWriteCall(1);
  QvFile file(&faulty, true);
  uint8_t byte;
  EXPECT_NO_THROW(file.ReadBytes(&byte, 1));
  EXPECT_THROW(file.ReadBytes(&byte, 1), QvFile::FileError);
  EXPECT_THROW(file.WriteBytes(&byte, 1), QvFile::FileError);
  faulty.FailSeeks(true);
  EXPECT_FALSE(file.Seek(0).Ok());
}

// A write that moves fewer bytes than asked (a full disk) must not pass for success.
TEST(QvFile, ShortWriteIsAFailure) {
  struct FullDisk : MemoryFileHandle {
    bool Write(const void*, uint32_t size, uint32_t* moved) override {
      *moved = size / 2;
      return true;
    }
  } disk;
  QvFile file(&disk, true);
  const uint8_t value[4] = {7, 0, 0, 0};
  EXPECT_THROW(file.WriteBytes(value, 4), QvFile::FileError);
}

TEST(QvFile, OpenReadsARealFileAndBorrowedHandlesStayOpen) {
  char path[] = "/tmp/qvfileXXXXXX";
  // mkstemp replaces the XXXXXX with a unique name and creates the file, returning a descriptor
  // that is negative on failure.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  {
    QvFile file;
    // A failed Open leaves the object closed, and the same object can then open another path.
    EXPECT_FALSE(file.Open("/nonexistent/for/sure").Ok());
    EXPECT_FALSE(file.IsOpen());
    ASSERT_TRUE(file.Open(path).Ok());
    // The buffer holds four zeroed bytes, so reading three leaves a terminator for the string
    // comparison.
    char text[4] = {};
    file.ReadBytes(text, 3);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(file.Size(), 3);
  }
  // The file is removed only after the inner scope has destroyed the QvFile that opened it.
  std::remove(path);

  MemoryFileHandle memory;
  {
    QvFile borrowed(&memory, true);
    const uint8_t nine = 9;
    borrowed.WriteBytes(&nine, 1);
  }
  uint8_t byte = 0;
  uint32_t moved;
  uint64_t pos;
  // After the QvFile is gone, the handle it was given can still be seeked and read and holds the
  // byte written through it.
  memory.Seek(0, FileHandle::Origin::kBegin, &pos);
  EXPECT_TRUE(memory.Read(&byte, 1, &moved));
  EXPECT_EQ(byte, 9);
}

}  // namespace
