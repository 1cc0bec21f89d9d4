#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "psp/memory_file.h"
#include "psp/qv_file.h"

namespace {

TEST(QvFile, ShortReadDeliversWhatExistsWithoutError) {
  MemoryFileHandle memory(std::vector<uint8_t>{0x11, 0x22});
  QvFile file(&memory, true);
  uint32_t value = 0xAABBCCDD;
  EXPECT_EQ(file.ReadU32(value), 2u);
  EXPECT_EQ(value, 0xAABB2211u);
  EXPECT_TRUE(file.AtEnd());
}

TEST(QvFile, PositioningAndEnd) {
  MemoryFileHandle empty;
  QvFile emptyFile(&empty, true);
  EXPECT_TRUE(emptyFile.AtEnd());

  MemoryFileHandle memory(std::vector<uint8_t>(10, 0));
  QvFile file(&memory, true);
  EXPECT_TRUE(file.Seek(8).Ok());
  EXPECT_TRUE(file.Skip(-5).Ok());
  EXPECT_EQ(file.Tell(), 3);
  EXPECT_FALSE(file.Skip(-4).Ok());
  EXPECT_FALSE(file.AtEnd());
  file.SeekToEnd();
  EXPECT_TRUE(file.AtEnd());
  file.Rewind();
  EXPECT_EQ(file.Tell(), 0);
}

TEST(QvFile, WritesLittleEndianValues) {
  MemoryFileHandle memory;
  QvFile file(&memory, true);
  file.WriteDouble(72.0);
  file.WriteU16(0x0102);
  file.WriteRect(Rect(1, -1, 0x01020304, 0));
  std::vector<uint8_t> expected = {0, 0,    0,    0,    0,    0, 0x52, 0x40, 0x02, 0x01, 1, 0, 0,
                                   0, 0xFF, 0xFF, 0xFF, 0xFF, 4, 3,    2,    1,    0,    0, 0, 0};
  EXPECT_EQ(memory.Bytes(), expected);
  file.Rewind();
  Rect rect;
  uint64_t skip;
  uint16_t skip16;
  file.ReadU64(skip);
  file.ReadU16(skip16);
  file.ReadRect(rect);
  EXPECT_EQ(rect, Rect(1, -1, 0x01020304, 0));
}

TEST(QvFile, RefusedCallsThrowFileError) {
  MemoryFileHandle memory(std::vector<uint8_t>(8, 0));
  FaultyFileHandle faulty(memory);
  faulty.FailReadCall(2);
  faulty.FailWriteCall(1);
  QvFile file(&faulty, true);
  uint8_t byte;
  EXPECT_NO_THROW(file.ReadU8(byte));
  EXPECT_THROW(file.ReadU8(byte), QvFile::FileError);
  EXPECT_THROW(file.WriteU8(1), QvFile::FileError);
  faulty.FailSeeks(true);
  EXPECT_FALSE(file.Seek(0).Ok());
  EXPECT_EQ(file.Tell(), -1);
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
  EXPECT_THROW(file.WriteU32(7), QvFile::FileError);
}

TEST(QvFile, OpenReadsARealFileAndBorrowedHandlesStayOpen) {
  char path[] = "/tmp/qvfileXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "abc", 3), 3);
  close(fd);
  {
    QvFile file;
    EXPECT_FALSE(file.Open("/nonexistent/for/sure").Ok());
    EXPECT_FALSE(file.IsOpen());
    ASSERT_TRUE(file.Open(path).Ok());
    char text[4] = {};
    EXPECT_EQ(file.ReadBytes(text, 3), 3u);
    EXPECT_STREQ(text, "abc");
    EXPECT_TRUE(file.AtEnd());
  }
  std::remove(path);

  MemoryFileHandle memory;
  {
    QvFile borrowed(&memory, true);
    borrowed.WriteU8(9);
  }
  uint8_t byte = 0;
  uint32_t moved;
  uint64_t pos;
  memory.Seek(0, FileHandle::Origin::kBegin, &pos);
  EXPECT_TRUE(memory.Read(&byte, 1, &moved));
  EXPECT_EQ(byte, 9);
}

}  // namespace
