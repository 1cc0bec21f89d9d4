#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "psp/file_handle.h"

// The page's files live in memory: the reader reads the bytes the worker handed over, the writer fills a
// buffer that the worker takes out.

// Reads bytes it does not own (they must outlive it); it refuses writes.
class ByteViewFile : public FileHandle {
 public:
  ByteViewFile(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool Read(void* buffer, uint32_t size, uint32_t* moved) override;
  bool Write(const void* buffer, uint32_t size, uint32_t* moved) override;
  bool Seek(int64_t offset, Origin origin, uint64_t* position) override;
  bool Size(uint64_t* size) override;

 private:
  const uint8_t* data_;
  size_t size_;
  uint64_t position_ = 0;
};

// Starts empty; writes grow it.
class GrowingFile : public FileHandle {
 public:
  bool Read(void* buffer, uint32_t size, uint32_t* moved) override;
  bool Write(const void* buffer, uint32_t size, uint32_t* moved) override;
  bool Seek(int64_t offset, Origin origin, uint64_t* position) override;
  bool Size(uint64_t* size) override;

  std::vector<uint8_t>& Bytes() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t position_ = 0;
};
