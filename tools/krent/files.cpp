#include "files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "commands.h"
#include "common/limits.h"
#include "output_file.h"

namespace files {
namespace {

std::string SystemReason() {
  return std::strerror(errno);
}

}  // namespace

bool CheckReadable(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) {
    Complain(path + ": cannot read: " + SystemReason());
    return false;
  }
  if (S_ISDIR(status.st_mode)) {
    Complain(path + ": cannot read: is a folder");
    return false;
  }
  return true;
}

bool ReadPng(const std::string& path, png_io::Picture& picture) {
  std::string error;
  if (path == kStandardStream) {
    if (png_io::Read(stdin, limits::kMaxSide, picture, error)) return true;
    Complain("standard input: " + error);
    return false;
  }
  if (!CheckReadable(path)) return false;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    Complain(path + ": cannot read: " + SystemReason());
    return false;
  }
  bool ok = png_io::Read(file, limits::kMaxSide, picture, error);
  std::fclose(file);
  if (!ok) Complain(path + ": " + error);
  return ok;
}

bool WritePng(const std::string& path, const png_io::Picture& picture) {
  std::string error;
  if (path == kStandardStream) {
    if (!png_io::Write(stdout, picture, error)) {
      Complain("standard output: cannot write: " + error);
      return false;
    }
    return true;
  }
  PendingOutput output;
  std::FILE* stream = nullptr;
  if (!output.Create(path, error) || !(stream = output.Stream(error)) ||
      !png_io::Write(stream, picture, error) || !output.Commit(error)) {
    Complain(path + ": cannot write: " + error);
    return false;
  }
  return true;
}

bool OpenTube(const std::string& path, QvFile& file) {
  if (!CheckReadable(path)) return false;
  if (!file.Open(path.c_str()).Ok()) {
    Complain(path + ": cannot read: " + SystemReason());
    return false;
  }
  return true;
}

png_io::Picture PictureOf(const Image<unsigned char>& image) {
  png_io::Picture picture;
  picture.width = static_cast<uint32_t>(image.Width());
  picture.height = static_cast<uint32_t>(image.Height());
  picture.channels = image.Format().channelCount;
  picture.pixels.resize(picture.RowBytes() * picture.height);
  for (uint32_t y = 0; y < picture.height; ++y)
    std::memcpy(picture.pixels.data() + y * picture.RowBytes(),
                image.Data() + static_cast<ptrdiff_t>(y) * image.RowStride(), picture.RowBytes());
  return picture;
}

}  // namespace files
