#pragma once

#include <cstdint>
#include <memory>

// The operating-system file beneath a QvFile. Implementations: the host's handle on Windows, a POSIX
// descriptor, memory (tests, fuzzing) and a fault-injecting wrapper.
class FileHandle {
 public:
  enum class Origin { kBegin, kCurrent, kEnd };

  virtual ~FileHandle() = default;
  // Moves up to `size` bytes at the current position. False only when the system refuses the call; fewer
  // bytes than asked for (the end of the file) is no failure and is told through `moved`.
  virtual bool Read(void* buffer, uint32_t size, uint32_t* moved) = 0;
  virtual bool Write(const void* buffer, uint32_t size, uint32_t* moved) = 0;
  // Positions are 64-bit byte offsets from the start of the file; `position` receives the new one.
  virtual bool Seek(int64_t offset, Origin origin, uint64_t* position) = 0;
  virtual bool Size(uint64_t* size) = 0;
};

// Opens an existing file (a UTF-8 path) for reading only; null when the system gives no handle.
std::unique_ptr<FileHandle> OpenFileForReading(const char* path);
