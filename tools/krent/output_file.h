#pragma once

#include <cstdio>
#include <string>

// An output that appears under its final name only when it is complete: the bytes go to a temporary file in
// the same folder, which Commit renames over the final name. Until then an interruption (destruction, an
// error, SIGINT or SIGTERM) removes the temporary file, so no partial output is ever left behind.
class PendingOutput {
 public:
  PendingOutput() = default;
  PendingOutput(const PendingOutput&) = delete;
  PendingOutput& operator=(const PendingOutput&) = delete;
  ~PendingOutput();

  // Creates the temporary file beside `finalPath`, with the permissions a new file would get.
  bool Create(const std::string& finalPath, std::string& error);
  int Descriptor() const { return fd_; }
  // A stdio stream over the descriptor, made on first use and closed by Commit or Discard.
  std::FILE* Stream(std::string& error);
  // Flushes, closes and renames; on failure the temporary file is removed.
  bool Commit(std::string& error);
  void Discard();

  // Removes the temporary files of every pending output when the process is interrupted.
  static void InstallSignalCleanup();

 private:
  std::string finalPath_;
  std::string tempPath_;
  int fd_ = -1;
  std::FILE* stream_ = nullptr;
  int slot_ = -1;
};

// True when both paths name the same existing file (the same device and inode).
bool SameFile(const std::string& a, const std::string& b);
