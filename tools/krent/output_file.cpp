#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Paths the signal handler removes; fixed storage, so that the handler touches no allocator.
constexpr int kSlots = 8;
constexpr size_t kPathMax = 4096;
char g_pending[kSlots][kPathMax];
volatile sig_atomic_t g_used[kSlots];

int Register(const std::string& path) {
  if (path.size() >= kPathMax) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (!g_used[i]) {
      std::memcpy(g_pending[i], path.c_str(), path.size() + 1);
      g_used[i] = 1;
      return i;
    }
  }
  return -1;
}

void Unregister(int slot) {
  if (slot >= 0) g_used[slot] = 0;
}

extern "C" void OnInterrupt(int number) {
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i]) unlink(g_pending[i]);
  }
  ::signal(number, SIG_DFL);
  raise(number);
}

std::string Folder(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

PendingOutput::~PendingOutput() {
  Discard();
}

bool PendingOutput::Create(const std::string& finalPath, std::string& error) {
  Discard();
  finalPath_ = finalPath;
  std::string pattern = Folder(finalPath) + "/." + finalPath.substr(finalPath.rfind('/') + 1) + ".XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  fd_ = mkstemp(name.data());
  if (fd_ < 0) {
    error = std::strerror(errno);
    return false;
  }
  tempPath_ = name.data();
  slot_ = Register(tempPath_);
  // mkstemp makes the file private; give it what any newly created file would get.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
  return true;
}

std::FILE* PendingOutput::Stream(std::string& error) {
  if (!stream_ && fd_ >= 0) {
    stream_ = fdopen(fd_, "wb");
    if (!stream_) error = std::strerror(errno);
  }
  return stream_;
}

bool PendingOutput::Commit(std::string& error) {
  bool ok = true;
  if (stream_) {
    ok = std::fclose(stream_) == 0;
    stream_ = nullptr;
    fd_ = -1;
  } else if (fd_ >= 0) {
    ok = close(fd_) == 0;
    fd_ = -1;
  }
  if (!ok) error = std::strerror(errno);
  if (ok && std::rename(tempPath_.c_str(), finalPath_.c_str()) != 0) {
    error = std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    Discard();
    return false;
  }
  Unregister(slot_);
  slot_ = -1;
  tempPath_.clear();
  return true;
}

void PendingOutput::Discard() {
  if (stream_)
    std::fclose(stream_);
  else if (fd_ >= 0)
    close(fd_);
  stream_ = nullptr;
  fd_ = -1;
  if (!tempPath_.empty()) unlink(tempPath_.c_str());
  tempPath_.clear();
  Unregister(slot_);
  slot_ = -1;
}

void PendingOutput::InstallSignalCleanup() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
