/*
 * Owns a file made by mkstemp in /tmp; the descriptor opens with the object, and destruction
 * closes it and unlinks the path.
 */
#include "support/temp_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

TempFile::TempFile() {
  char name[] = "/tmp/krent_temp_XXXXXX";
  fd_ = mkstemp(name);
  path_ = name;
}

TempFile::~TempFile() {
  if (fd_ >= 0) close(fd_);
  unlink(path_.c_str());
}

bool TempFile::StillOpen() const {
  // F_GETFD fails once the descriptor is closed, so -1 means closed.
  return fcntl(fd_, F_GETFD) != -1;
}

off_t TempFile::Size() const {
  return lseek(fd_, 0, SEEK_END);
}

void TempFile::Reset() const {
  if (ftruncate(fd_, 0) != 0 || lseek(fd_, 0, SEEK_SET) != 0) std::abort();
}
