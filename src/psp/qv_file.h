#pragma once

#include <cstdint>
#include <memory>

#include "common/qv_result.h"
#include "image/rect.h"
#include "psp/file_handle.h"

// Little-endian values, rectangles and byte runs over one FileHandle. Reads and writes throw FileError when
// the system refuses them; positioning reports through its result. A borrowed handle (the host's) is never
// closed here.
class QvFile {
 public:
  class FileError {};

  QvFile() = default;
  QvFile(FileHandle* handle, bool borrowed);
  explicit QvFile(std::unique_ptr<FileHandle> owned);
  QvFile(const QvFile&) = delete;
  QvFile& operator=(const QvFile&) = delete;
  ~QvFile();

  QvResult Open(const char* path);
  void Close();
  bool IsOpen() const { return open_; }
  bool IsBorrowed() const { return borrowed_; }

  void Rewind();
  void SeekToEnd();
  QvResult Seek(int64_t offset);
  QvResult Skip(int64_t delta);
  // The current position, or -1 when the system cannot tell it.
  int64_t Tell();
  bool AtEnd();
  // The file's size, or -1 when the system cannot tell it.
  int64_t Size();

  // A read past the end of the file is no error: the bytes that exist are delivered and the rest of the
  // destination keeps its contents. The count delivered is returned for callers that care.
  uint32_t ReadU8(uint8_t& value);
  uint32_t ReadU16(uint16_t& value);
  uint32_t ReadU32(uint32_t& value);
  uint32_t ReadU64(uint64_t& value);
  uint32_t ReadRect(Rect& rect);
  uint32_t ReadBytes(void* buffer, uint32_t size);

  // A write that moves fewer bytes than asked for (a full disk) fails like a refused one.
  void WriteU8(uint8_t value);
  void WriteU16(uint16_t value);
  void WriteU32(uint32_t value);
  void WriteDouble(double value);
  void WriteRect(const Rect& rect);
  void WriteBytes(const void* buffer, uint32_t size);

 private:
  FileHandle* handle_ = nullptr;
  std::unique_ptr<FileHandle> owned_;
  bool open_ = false;
  bool borrowed_ = false;
};
