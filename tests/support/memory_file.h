#pragma once

#include <cstdint>
#include <vector>

#include "psp/file_handle.h"

// A file held in memory: reads deliver what exists, writes grow it.
class MemoryFileHandle : public FileHandle {
 public:
  MemoryFileHandle() = default;
  explicit MemoryFileHandle(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  MemoryFileHandle(const uint8_t* data, size_t size) : bytes_(data, data + size) {}

  bool Read(void* buffer, uint32_t size, uint32_t* moved) override;
  bool Write(const void* buffer, uint32_t size, uint32_t* moved) override;
  bool Seek(int64_t offset, Origin origin, uint64_t* position) override;
  bool Size(uint64_t* size) override;

  const std::vector<uint8_t>& Bytes() const { return bytes_; }
  std::vector<uint8_t>& Bytes() { return bytes_; }
  uint64_t Position() const { return position_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t position_ = 0;
};

// Wraps another handle and fails on request: the Nth read or write call (counted from 1), or every read
// that reaches past byte `readLimit`, which then delivers only the bytes before it.
class FaultyFileHandle : public FileHandle {
 public:
  explicit FaultyFileHandle(FileHandle& inner) : inner_(inner) {}

  void FailReadCall(uint64_t n) { failRead_ = n; }
  void FailWriteCall(uint64_t n) { failWrite_ = n; }
  void FailSeeks(bool fail) { failSeek_ = fail; }
  void ShortReadAt(uint64_t byte) { readLimit_ = byte; }

  uint64_t ReadCalls() const { return reads_; }
  uint64_t WriteCalls() const { return writes_; }

  bool Read(void* buffer, uint32_t size, uint32_t* moved) override;
  bool Write(const void* buffer, uint32_t size, uint32_t* moved) override;
  bool Seek(int64_t offset, Origin origin, uint64_t* position) override;
  bool Size(uint64_t* size) override;

 private:
  FileHandle& inner_;
  uint64_t failRead_ = 0;
  uint64_t failWrite_ = 0;
  bool failSeek_ = false;
  uint64_t readLimit_ = UINT64_MAX;
  uint64_t reads_ = 0;
  uint64_t writes_ = 0;
};
