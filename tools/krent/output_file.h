#pragma once

#include <cstdio>
#include <string>

// An output that appears only when it is complete, and that never harms what stood under its name:
// - a new or regular file is written to an unnamed file in its folder (O_TMPFILE, so that not even kill -9
//   leaves anything behind), which Commit flushes to disk and links into place, keeping an existing file's
//   permissions; where the file system has no unnamed files, a hidden temporary file beside it is renamed
//   over it instead; a write-protected file is refused and left as it is;
// - a symbolic link is followed: its target is replaced as above and the link stays;
// - a device, a pipe or a socket is written in place (the bytes wait in an unlinked temporary file and are
//   copied into it by Commit), never replaced by a file.
// Until Commit an interruption (destruction, an error, or any signal that ends the process and can be caught)
// removes a named temporary file.
class PendingOutput {
 public:
  PendingOutput() = default;
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  ~PendingOutput();

  // False with a reason when `path` cannot be written (a folder, write-protected, no such folder...).
  bool Create(const std::string& path, std::string& error);
  int Descriptor() const { return fd_; }
  // A stdio stream over the descriptor, made on first use and closed by Commit or Discard.
  std::FILE* Stream(std::string& error);
  // Flushes and puts the bytes in place; on failure the temporary file is removed and the output untouched.
  bool Commit(std::string& error);
  void Discard();

  // Removes the temporary files of every pending output when the process is interrupted.
  static void InstallSignalCleanup();

 private:
  bool CreateBeside(const std::string& target, std::string& error);
  bool CreateForCopy(std::string& error);
  bool CloseTemporary(std::string& error);
  bool CopyInPlace(std::string& error);
  bool LinkUnnamed(std::string& error);

  std::string target_;
  std::string tempPath_;
  bool inPlace_ = false;
  // The file has no name until Commit links it into place.
  bool unnamed_ = false;
  int fd_ = -1;
  std::FILE* stream_ = nullptr;
  int slot_ = -1;
};

// True when both paths name the same existing file (the same device and inode).
bool SameFile(const std::string& a, const std::string& b);
