/*
 * POSIX versions of the os.h calls, mostly thin wrappers around stat, open, fstatvfs, isatty and
 * ioctl that report errno through strerror. Paths go to the system unchanged, since it takes the
 * UTF-8 bytes as they are.
 */
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "os.h"

namespace os {

const char kSeparator = '/';

bool IsSeparator(char c) {
  return c == '/';
}

// pointers_ is filled only after words_ is complete, so no reallocation moves the strings it
// points into; the trailing null mirrors argv[argc], which is why Count subtracts one.
Arguments::Arguments(int argc, char** argv) : words_(argv, argv + argc) {
  for (std::string& word : words_) pointers_.push_back(word.data());
  pointers_.push_back(nullptr);
}

void PrepareStandardStreams() {}

std::string LastError() {
  // Reads errno, so it must be called before any other call that could change it.
  return std::strerror(errno);
}

Status StatusOf(const std::string& path) {
  Status result;
  struct stat status {};
  // stat follows links, so a link to a folder reports kFolder; any failure, absence or otherwise,
  // leaves the type kMissing with the reason filled in.
  if (stat(path.c_str(), &status) != 0) {
    result.error = LastError();
    return result;
  }
  result.type = S_ISREG(status.st_mode)   ? Type::kRegular
                : S_ISDIR(status.st_mode) ? Type::kFolder
                                          : Type::kOther;
  result.size = static_cast<uint64_t>(status.st_size);
  return result;
}

std::FILE* OpenStream(const std::string& path, const char* mode) {
  return std::fopen(path.c_str(), mode);
}

bool RegularFileSize(std::FILE* stream, uint64_t& size) {
  struct stat status {};
  if (fstat(fileno(stream), &status) != 0 || !S_ISREG(status.st_mode)) return false;
  size = static_cast<uint64_t>(status.st_size);
  return true;
}

std::FILE* ReadingStream(std::vector<unsigned char>& bytes) {
  return fmemopen(bytes.data(), bytes.size(), "rb");
}

std::string DanglingLinkTarget(const std::string& path) {
  struct stat status {};
  // Dangling means lstat sees a link while stat through it fails; only then is the target read,
  // and a read failure yields an empty string.
  if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode) || stat(path.c_str(), &status) == 0)
    return {};
  std::error_code ignored;
  return std::filesystem::read_symlink(path, ignored).string();
}

int OpenForModule(const std::string& path, std::string& error) {
  // O_CLOEXEC keeps the descriptor out of any child process.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) error = LastError();
  return fd;
}

void CloseForModule(int file) {
  if (file >= 0) close(file);
}

bool DiskFull(int file) {
  struct statvfs space {};
  // Full means no blocks are left for unprivileged users; a failed query counts as not full.
  return file >= 0 && fstatvfs(file, &space) == 0 && space.f_bavail == 0;
}

bool IsTerminal(std::FILE* stream) {
  return isatty(fileno(stream)) == 1;
}

bool RedrawsLines() {
  return IsTerminal(stderr);
}

int TerminalColumns() {
  winsize size{};
  // A width of 0 means the terminal gave none, so the fallback applies.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

bool MakeFolders(const std::string& folder, std::string& error) {
  std::error_code failure;
  // create_directories reports no error for an existing path, so is_directory then catches a path
  // that is a file, giving "not a folder".
  std::filesystem::create_directories(folder, failure);
  if (!failure && std::filesystem::is_directory(folder, failure)) return true;
  error = failure ? failure.message() : std::string("not a folder");
  return false;
}

std::string DefaultFontPath() {
  return KRENT_SHEET_FONT;
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace os
