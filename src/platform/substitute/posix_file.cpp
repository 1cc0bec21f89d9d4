/*
 * Implements PosixFileHandle on a raw descriptor. Reads and writes loop until the whole count has
 * moved, and they retry calls that a signal interrupted. OpenFileForReading wraps a freshly opened
 * descriptor, which the handle then owns and closes.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/substitute/posix_file.h"

PosixFileHandle::~PosixFileHandle() {
  // A borrowed descriptor, such as BorrowHostFile makes, stays open for its owner.
  if (owned_ && fd_ >= 0) ::close(fd_);
}

bool PosixFileHandle::Read(void* buffer, uint32_t size, uint32_t* moved) {
  auto* out = static_cast<unsigned char*>(buffer);
  uint32_t done = 0;
  // One logical read: the system may deliver a large request in pieces.
  while (done < size) {
    ssize_t n = ::read(fd_, out + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *moved = done;
      return false;
    }
    // A zero read is the end of the file: the shorter count is answered with success, so callers
    // compare `moved` with `size`.
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  *moved = done;
  return true;
}

bool PosixFileHandle::Write(const void* buffer, uint32_t size, uint32_t* moved) {
  auto* in = static_cast<const unsigned char*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd_, in + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *moved = done;
      return false;
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  *moved = done;
  return true;
}

bool PosixFileHandle::Seek(int64_t offset, Origin origin, uint64_t* position) {
  int whence = origin == Origin::kBegin ? SEEK_SET : origin == Origin::kCurrent ? SEEK_CUR : SEEK_END;
  off_t at = ::lseek(fd_, static_cast<off_t>(offset), whence);
  if (at < 0) return false;
  *position = static_cast<uint64_t>(at);
  return true;
}

bool PosixFileHandle::Size(uint64_t* size) {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

std::unique_ptr<FileHandle> OpenFileForReading(const char* path) {
  if (!path) return nullptr;
  // O_CLOEXEC keeps the descriptor from passing into programs this process later executes.
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixFileHandle>(fd, true);
}
