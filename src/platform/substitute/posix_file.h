/*
 * Wraps a POSIX descriptor as a FileHandle, with its ownership fixed at construction.
 */
#pragma once

#include "psp/file_handle.h"

// A POSIX file descriptor; closed on destruction only when owned.
class PosixFileHandle : public FileHandle {
 public:
  PosixFileHandle(int fd, bool owned) : fd_(fd), owned_(owned) {}
  // Copying is deleted so that an owned descriptor is closed by exactly one handle.
  PosixFileHandle(const PosixFileHandle&) = delete;
  PosixFileHandle& operator=(const PosixFileHandle&) = delete;
  ~PosixFileHandle() override;

  bool Read(void* buffer, uint32_t size, uint32_t* moved) override;
  bool Write(const void* buffer, uint32_t size, uint32_t* moved) override;
  bool Seek(int64_t offset, Origin origin, uint64_t* position) override;
  bool Size(uint64_t* size) override;
  int Descriptor() const { return fd_; }

 private:
  int fd_;
  bool owned_;
};
