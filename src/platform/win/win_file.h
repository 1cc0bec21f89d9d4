#pragma once

#include "psp/file_handle.h"

// A Windows file handle (a HANDLE, kept as void* so that this header needs no windows.h); closed on
// destruction only when owned. The host's data fork is borrowed.
class WinFileHandle : public FileHandle {
 public:
  WinFileHandle(void* handle, bool owned) : handle_(handle), owned_(owned) {}
  WinFileHandle(const WinFileHandle&) = delete;
  WinFileHandle& operator=(const WinFileHandle&) = delete;
  ~WinFileHandle() override;

  bool Read(void* buffer, uint32_t size, uint32_t* moved) override;
  bool Write(const void* buffer, uint32_t size, uint32_t* moved) override;
  bool Seek(int64_t offset, Origin origin, uint64_t* position) override;
  bool Size(uint64_t* size) override;
  void* Handle() const { return handle_; }

 private:
  void* handle_;
  bool owned_;
};
