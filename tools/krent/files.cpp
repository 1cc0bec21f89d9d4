#include "files.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/limits.h"
#include "common/tube_formats.h"
#include "diagnostics.h"
#include "output_file.h"
#include "paths.h"
#include "psp/tube_blocks.h"

namespace files {
namespace {

std::string SystemReason() {
  return std::strerror(errno);
}

}  // namespace

bool IsExistingFile(const std::string& path) {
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

std::string RefusalText(const png_io::Refusal& refusal) {
  const std::string text = png_io::Describe(refusal);
  return refusal.kind == png_io::Refusal::Kind::kTooManyPixels ? text + " (--max-pixels raises it)" : text;
}

namespace {

std::string FailureText(const png_io::ReadFailure& failure) {
  return failure.refusal.kind != png_io::Refusal::Kind::kNone ? RefusalText(failure.refusal) : failure.reason;
}

}  // namespace

bool ReadPng(const std::string& path, uint64_t maxPixels, png_io::Picture& picture,
             ProgressUpdateSink* progress) {
  png_io::ReadFailure failure;
  png_io::ReadLimits bounds{static_cast<uint32_t>(limits::kMaxSide), maxPixels, 0};
  if (path == kStandardStream) {
    if (png_io::Read(stdin, bounds, picture, failure, progress)) return true;
    Complain("standard input: " + FailureText(failure));
    return false;
  }
  if (!IsExistingFile(path)) return false;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    Complain(path + ": cannot read: " + SystemReason());
    return false;
  }
  struct stat status {};
  if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode))
    bounds.fileBytes = static_cast<uint64_t>(status.st_size);
  bool ok = png_io::Read(file, bounds, picture, failure, progress);
  std::fclose(file);
  if (!ok) Complain(path + ": " + FailureText(failure));
  return ok;
}

bool WritePng(const std::string& path, const png_io::Picture& picture, ProgressUpdateSink* progress) {
  std::string error;
  if (path == kStandardStream) {
    if (!png_io::Write(stdout, picture, error, progress)) {
      Complain("standard output: cannot write: " + error);
      return false;
    }
    return true;
  }
  PendingOutput output;
  std::FILE* stream = nullptr;
  if (!output.Create(path, error) || !(stream = output.Stream(error)) ||
      !png_io::Write(stream, picture, error, progress) || !output.Commit(error)) {
    Complain(path + ": cannot write: " + error);
    return false;
  }
  return true;
}

bool OpenTube(const std::string& path, QvFile& file) {
  if (!IsExistingFile(path)) return false;
  if (!file.Open(path.c_str()).Ok()) {
    Complain(path + ": cannot read: " + SystemReason());
    return false;
  }
  return true;
}

bool ReadTubeInfo(const std::string& path, QvFile& file, TubeFileReader& reader) {
  if (!OpenTube(path, file)) return false;
  if (reader.ReadInfo().Ok()) return true;
  Complain(path + ": " + reader.Reason());
  return false;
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

Kind KindOf(const std::string& path) {
  static constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  struct stat status {};
  if (stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
      unsigned char head[tube_blocks::kSignature.size()] = {};
      const size_t got = std::fread(head, 1, sizeof head, file);
      std::fclose(file);
      if (got >= sizeof kPngSignature && std::memcmp(head, kPngSignature, sizeof kPngSignature) == 0)
        return Kind::kPng;
      // Every version of the format starts with the same 27 bytes; the padding after them varies.
      constexpr size_t kSignatureText = 27;
      if (got >= kSignatureText && std::memcmp(head, tube_blocks::kSignature.data(), kSignatureText) == 0)
        return Kind::kTube;
    }
  }
  const std::string extension = paths::Extension(path);
  if (extension == "png") return Kind::kPng;
  for (std::string_view tube : tube_formats::kReadableExtensions)
    if (extension == tube) return Kind::kTube;
  return Kind::kOther;
}

bool PrepareFolder(const std::string& folder) {
  if (folder.empty()) return true;
  std::error_code failure;
  std::filesystem::create_directories(folder, failure);
  if (!failure && std::filesystem::is_directory(folder, failure)) return true;
  Complain(folder +
           ": cannot make the output folder: " + (failure ? failure.message() : std::string("not a folder")));
  return false;
}

}  // namespace files
