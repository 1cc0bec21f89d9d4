#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Paths the signal handler removes; fixed storage, so that the handler touches no allocator.
constexpr int kSlots = 8;
constexpr size_t kPathMax = 4096;
char g_pending[kSlots][kPathMax];
volatile sig_atomic_t g_used[kSlots];

// As many links as the system itself follows before it gives up.
constexpr int kMaxLinks = 40;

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

std::string SystemError() {
  return std::strerror(errno);
}

// A new private file named after `pattern` (ending in XXXXXX); its descriptor, or -1 with errno set.
int MakeTemporary(const std::string& pattern, std::string& path) {
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd >= 0) path = name.data();
  return fd;
}

// The file a chain of symbolic links ends at, which need not exist yet (a dangling link names the file to
// create). False when the chain loops or a link cannot be read.
bool FollowLinks(std::string path, std::string& target, std::string& error) {
  for (int hops = 0; hops <= kMaxLinks; ++hops) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) {
      target = path;
      return true;
    }
    std::vector<char> buffer(static_cast<size_t>(status.st_size > 0 ? status.st_size : 255) + 1);
    ssize_t length = readlink(path.c_str(), buffer.data(), buffer.size() - 1);
    if (length < 0) {
      error = SystemError();
      return false;
    }
    std::string next(buffer.data(), static_cast<size_t>(length));
    path = next.front() == '/' ? next : Folder(path) + "/" + next;
  }
  error = std::strerror(ELOOP);
  return false;
}

}  // namespace

PendingOutput::~PendingOutput() {
  Discard();
}

bool PendingOutput::Create(const std::string& path, std::string& error) {
  Discard();
  if (!FollowLinks(path, target_, error)) return false;
  struct stat status {};
  if (stat(target_.c_str(), &status) != 0) {
    if (errno != ENOENT) {
      error = SystemError();
      return false;
    }
    inPlace_ = false;
    return CreateBeside(target_, error);
  }
  if (S_ISDIR(status.st_mode)) {
    error = "is a folder";
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    // Opened now, so that a device or pipe that cannot be written is found before any work is done.
    if (access(target_.c_str(), W_OK) != 0) {
      error = SystemError();
      return false;
    }
    inPlace_ = true;
    return CreateForCopy(error);
  }
  // Write protection is the owner's word that the file stays as it is; even root does not replace it.
  if ((status.st_mode & 0222) == 0 || access(target_.c_str(), W_OK) != 0) {
    error = "is write-protected; not replaced";
    return false;
  }
  inPlace_ = false;
  if (!CreateBeside(target_, error)) return false;
  fchmod(fd_, status.st_mode & 07777);
  // Only root may give the file back to its owner (anyone else's replacement is theirs, as with cp); a
  // failure leaves the replacement root's, which still holds the bytes asked for.
  if (geteuid() == 0 && fchown(fd_, status.st_uid, status.st_gid) != 0) errno = 0;
  return true;
}

bool PendingOutput::CreateBeside(const std::string& target, std::string& error) {
  fd_ = MakeTemporary(Folder(target) + "/." + target.substr(target.rfind('/') + 1) + ".XXXXXX", tempPath_);
  if (fd_ < 0) {
    error = SystemError();
    return false;
  }
  slot_ = Register(tempPath_);
  // mkstemp makes the file private; give it what any newly created file would get.
  mode_t mask = umask(0);
  umask(mask);
  fchmod(fd_, 0666 & ~mask);
  return true;
}

bool PendingOutput::CreateForCopy(std::string& error) {
  const char* folder = std::getenv("TMPDIR");
  std::string path;
  fd_ = MakeTemporary(std::string(folder && *folder ? folder : "/tmp") + "/krent.XXXXXX", path);
  if (fd_ < 0) {
    error = SystemError();
    return false;
  }
  // Unlinked at once: the bytes live only as long as the descriptor.
  unlink(path.c_str());
  return true;
}

std::FILE* PendingOutput::Stream(std::string& error) {
  if (!stream_ && fd_ >= 0) {
    stream_ = fdopen(fd_, inPlace_ ? "w+b" : "wb");
    if (!stream_) error = SystemError();
  }
  return stream_;
}

bool PendingOutput::CloseTemporary(std::string& error) {
  bool ok = true;
  if (stream_) {
    ok = std::fflush(stream_) == 0;
    if (!ok) error = SystemError();
  }
  if (ok && inPlace_ && !CopyInPlace(error)) ok = false;
  int closed = 0;
  if (stream_)
    closed = std::fclose(stream_);
  else if (fd_ >= 0)
    closed = close(fd_);
  if (ok && closed != 0) {
    error = SystemError();
    ok = false;
  }
  stream_ = nullptr;
  fd_ = -1;
  return ok;
}

bool PendingOutput::CopyInPlace(std::string& error) {
  if (lseek(fd_, 0, SEEK_SET) != 0) {
    error = SystemError();
    return false;
  }
  int out = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
  if (out < 0) {
    error = SystemError();
    return false;
  }
  std::vector<char> buffer(1 << 16);
  bool ok = true;
  for (;;) {
    ssize_t got = read(fd_, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ok = got == 0;
      break;
    }
    for (ssize_t done = 0; ok && done < got;) {
      ssize_t put = write(out, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) ok = false;
      done += put > 0 ? put : 0;
    }
    if (!ok) break;
  }
  if (!ok) error = SystemError();
  if (close(out) != 0 && ok) {
    error = SystemError();
    ok = false;
  }
  return ok;
}

bool PendingOutput::Commit(std::string& error) {
  bool ok = CloseTemporary(error);
  if (ok && !inPlace_ && std::rename(tempPath_.c_str(), target_.c_str()) != 0) {
    error = SystemError();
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
