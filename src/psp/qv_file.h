#pragma once

#include <cstdint>
#include <memory>

#include "common/qv_result.h"
#include "psp/file_handle.h"

// The one byte layer over a FileHandle: exact reads and writes of byte runs, absolute positioning and the
// file's size. A read or write that moves fewer bytes than asked for fails like a refused one, so no caller
// has to notice a short transfer itself. Values and records are laid out above this layer (tube_blocks.h).
// A borrowed handle (the host's) is never closed here.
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

  QvResult Seek(int64_t offset);
  // The file's size, or -1 when the system cannot tell it.
  int64_t Size();

  // Both throw FileError unless exactly `size` bytes moved.
  void ReadBytes(void* buffer, uint32_t size);
  void WriteBytes(const void* buffer, uint32_t size);

 private:
  FileHandle* handle_ = nullptr;
  std::unique_ptr<FileHandle> owned_;
  bool open_ = false;
  bool borrowed_ = false;
};
