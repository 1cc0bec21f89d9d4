#pragma once

#include <sys/types.h>

#include <string>

// A file of its own in /tmp, open for reading and writing while the object lives, and removed with it.
class TempFile {
 public:
  TempFile();
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }
  // Whether the descriptor is still open: nobody closed it behind the owner's back.
  bool StillOpen() const;
  off_t Size() const;
  // Empties the file and moves back to its start; aborts when the system refuses.
  void Reset() const;

 private:
  int fd_ = -1;
  std::string path_;
};
