#include "output_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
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

// Signals whose default is to end the process and that arrive from outside it; the faults a program
// raises on itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP) belong to the sanitizers and debuggers.
bool EndsProcessFromOutside(int number) {
  switch (number) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGSEGV:
    case SIGBUS:
    case SIGFPE:
    case SIGILL:
    case SIGTRAP:
      return false;
    default:
      return true;
  }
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

// A temporary name in `folder` short enough that an output named up to the system's limit still has one.
std::string TemporaryPattern(const std::string& folder) {
  return folder + "/.krent.XXXXXX";
}

// Puts what was written on the disk, so that a crash after the rename cannot leave an empty file.
void SyncFolder(const std::string& folder) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  // Some file systems cannot sync a folder; the file itself is already on the disk.
  fsync(fd);
  close(fd);
}

bool CopyFile(int from, int to) {
  if (lseek(from, 0, SEEK_SET) != 0) return false;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t got = read(from, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return got == 0;
    for (ssize_t done = 0; done < got;) {
      ssize_t put = write(to, buffer.data() + done, static_cast<size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      if (put <= 0) return false;
      done += put;
    }
  }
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
  const std::string folder = Folder(target);
  // An unnamed file gets the mode any new file gets (the umask applies); nothing of it survives a kill.
  fd_ = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  if (fd_ >= 0) {
    unnamed_ = true;
    return true;
  }
  unnamed_ = false;
  // Only a file system without unnamed files takes the named road; any other failure is the folder's.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    error = SystemError();
    return false;
  }
  fd_ = MakeTemporary(TemporaryPattern(folder), tempPath_);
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
  int closed = 0;
  if (stream_)
    closed = std::fclose(stream_);
  else if (fd_ >= 0)
    closed = close(fd_);
  if (closed != 0) {
    error = SystemError();
    ok = false;
  }
  stream_ = nullptr;
  fd_ = -1;
  return ok;
}

bool PendingOutput::CopyInPlace(std::string& error) {
  int out = open(target_.c_str(), O_WRONLY | O_CLOEXEC);
  if (out < 0) {
    error = SystemError();
    return false;
  }
  bool ok = CopyFile(fd_, out);
  if (!ok) error = SystemError();
  if (close(out) != 0 && ok) {
    error = SystemError();
    ok = false;
  }
  return ok;
}

bool PendingOutput::LinkUnnamed(std::string& error) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd_);
  const std::string folder = Folder(target_);
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, target_.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) {
    // A link cannot replace a file: the unnamed file gets a hidden name for the instant of the rename.
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = TemporaryPattern(folder);
      static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
      for (size_t i = name.size() - 6; i < name.size(); ++i)
        name[i] = kLetters[static_cast<size_t>(random()) % (sizeof kLetters - 1)];
      const int slot = Register(name);
      if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
        Unregister(slot);
        if (errno == EEXIST) continue;
        break;
      }
      const bool renamed = std::rename(name.c_str(), target_.c_str()) == 0;
      if (!renamed) {
        error = SystemError();
        unlink(name.c_str());
      }
      Unregister(slot);
      return renamed;
    }
  }
  // Without /proc the unnamed file cannot be linked: its bytes go through a named temporary file.
  std::string path;
  const int copy = MakeTemporary(TemporaryPattern(folder), path);
  if (copy < 0) {
    error = SystemError();
    return false;
  }
  const int slot = Register(path);
  struct stat status {};
  bool ok = fstat(fd_, &status) == 0 && fchmod(copy, status.st_mode & 07777) == 0 && CopyFile(fd_, copy) &&
            fsync(copy) == 0;
  if (ok && geteuid() == 0 && fchown(copy, status.st_uid, status.st_gid) != 0) errno = 0;
  if (close(copy) != 0) ok = false;
  if (ok) ok = std::rename(path.c_str(), target_.c_str()) == 0;
  if (!ok) {
    error = SystemError();
    unlink(path.c_str());
  }
  Unregister(slot);
  return ok;
}

bool PendingOutput::Commit(std::string& error) {
  bool ok = true;
  if (stream_ && std::fflush(stream_) != 0) {
    error = SystemError();
    ok = false;
  }
  if (ok && inPlace_) ok = CopyInPlace(error);
  // The bytes reach the disk before the name does.
  if (ok && !inPlace_ && fsync(fd_) != 0) {
    error = SystemError();
    ok = false;
  }
  if (ok && unnamed_) ok = LinkUnnamed(error);
  std::string closing;
  if (!CloseTemporary(closing) && ok) {
    error = closing;
    ok = false;
  }
  if (ok && !inPlace_ && !unnamed_ && std::rename(tempPath_.c_str(), target_.c_str()) != 0) {
    error = SystemError();
    ok = false;
  }
  if (!ok) {
    Discard();
    return false;
  }
  if (!inPlace_) SyncFolder(Folder(target_));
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
  unnamed_ = false;
  Unregister(slot_);
  slot_ = -1;
}

void PendingOutput::InstallSignalCleanup() {
  struct sigaction action {};
  action.sa_handler = OnInterrupt;
  sigemptyset(&action.sa_mask);
  for (int number = 1; number < NSIG; ++number) {
    if (!EndsProcessFromOutside(number)) continue;
    struct sigaction current {};
    // A signal the caller chose to ignore (nohup's SIGHUP) stays ignored.
    if (sigaction(number, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    sigaction(number, &action, nullptr);
  }
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
