/*
 * Reads and writes the PNG and tube files krent works on, reports every failure through Complain
 * or a FailureTally, and sorts paths by kind for OutputGuard. A PNG from a regular file is decoded
 * straight from the stream, with the file's size as a bound. Pipes, devices and standard input are
 * first gathered into memory and decoded from there. Writes to files go through PendingOutput in a
 * fixed order: Create, Stream, Write, then Commit. ContentKind judges a path by its first bytes,
 * and KindOf uses the extension only when the content names neither kind.
 */
#include "files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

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

bool TerminalOutput(const std::string& path) {
  return path == kStandardStream && isatty(STDOUT_FILENO) == 1;
}

bool IsExistingFile(const std::string& path) {
  struct stat status {};
  // stat follows symbolic links, so a link to a folder is also refused.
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
  // The --max-pixels hint is added only to a refusal for too many pixels.
  return refusal.kind == png_io::Refusal::Kind::kTooManyPixels ? text + " (--max-pixels raises it)" : text;
}

namespace {

std::string FailureText(const png_io::ReadFailure& failure) {
  // A refusal from png_io takes precedence over the plain reason text.
  return failure.refusal.kind != png_io::Refusal::Kind::kNone ? RefusalText(failure.refusal) : failure.reason;
}

// The bytes of a PNG that arrive through a pipe, gathered before it is decoded, so that what its header
// claims is measured against the bytes really sent, as for a file. A stream larger than any PNG within the
// pixel cap could be is refused as it arrives.
bool Gather(std::FILE* stream, uint64_t maxPixels, std::vector<uint8_t>& bytes, std::string& error) {
  // 16-bit RGBA stored uncompressed, a filter byte per row, and room for the chunks around the pixels.
  const uint64_t most = maxPixels * 8 + (uint64_t{limits::kMaxSide} + 1) * 2 + (uint64_t{128} << 20);
  std::vector<uint8_t> chunk(1 << 16);
  for (;;) {
    // A return of 0 means end of stream or an error; ferror after the loop tells which.
    const size_t got = std::fread(chunk.data(), 1, chunk.size(), stream);
    if (got == 0) break;
    // The limit is checked before appending, so bytes never grows past most. For example, with
    // maxPixels of 1000000 the pixel term alone allows 8000000 bytes.
    if (bytes.size() + got > most) {
      error = "more bytes than any PNG within the limit of " + std::to_string(maxPixels) +
              " pixels holds (--max-pixels raises it)";
      return false;
    }
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + static_cast<ptrdiff_t>(got));
  }
  if (std::ferror(stream)) {
    error = "cannot read: " + SystemReason();
    return false;
  }
  return true;
}

bool ReadGathered(std::FILE* stream, png_io::ReadLimits bounds, png_io::Picture& picture,
                  png_io::ReadFailure& failure, ProgressUpdateSink* progress) {
  std::vector<uint8_t> bytes;
  if (!Gather(stream, bounds.maxPixels, bytes, failure.reason)) return false;
  // An empty stream is refused here rather than handed to the decoder.
  if (bytes.empty()) {
    failure.reason = "not a PNG file: nothing was sent";
    return false;
  }
  // The memory stream reads from bytes, which stays alive until after fclose.
  std::FILE* memory = fmemopen(bytes.data(), bytes.size(), "rb");
  if (!memory) {
    failure.reason = "out of memory";
    return false;
  }
  // The gathered size takes the place of a file size, so header claims are measured against the
  // bytes actually sent.
  bounds.fileBytes = bytes.size();
  const bool ok = png_io::Read(memory, bounds, picture, failure, progress);
  std::fclose(memory);
  return ok;
}

}  // namespace

bool ReadPng(const std::string& path, uint64_t maxPixels, png_io::Picture& picture,
             ProgressUpdateSink* progress) {
  png_io::ReadFailure failure;
  // fileBytes stays 0 until the source's size is known.
  png_io::ReadLimits bounds{static_cast<uint32_t>(limits::kMaxSide), maxPixels, 0};
  if (path == kStandardStream) {
    if (ReadGathered(stdin, bounds, picture, failure, progress)) return true;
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
  bool ok = false;
  // Only a regular file's fstat size can be trusted; anything else is gathered first.
  if (fstat(fileno(file), &status) == 0 && S_ISREG(status.st_mode)) {
    bounds.fileBytes = static_cast<uint64_t>(status.st_size);
    ok = png_io::Read(file, bounds, picture, failure, progress);
  } else {
    ok = ReadGathered(file, bounds, picture, failure, progress);
  }
  std::fclose(file);
  if (!ok) Complain(path + ": " + FailureText(failure));
  return ok;
}

bool WritePng(const std::string& path, const png_io::Picture& picture, ProgressUpdateSink* progress,
              FailureTally* failures) {
  std::string error;
  // Standard output is written directly, without PendingOutput.
  if (path == kStandardStream) {
    if (!png_io::Write(stdout, picture, error, progress)) {
      Complain("standard output: cannot write: " + error);
      return false;
    }
    return true;
  }
  PendingOutput output;
  std::FILE* stream = nullptr;
  // The chain stops at the first failing step, and error holds that step's text.
  if (!output.Create(path, error) || !(stream = output.Stream(error)) ||
      !png_io::Write(stream, picture, error, progress) || !output.Commit(error)) {
    if (failures)
      failures->Add(path, "cannot write: " + error);
    else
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

bool ReadTubeInfo(const std::string& path, QvFile& file, TubeFileReader& reader, bool thumbnailPixels) {
  if (!OpenTube(path, file)) return false;
  // thumbnailPixels is passed on, so callers choose whether the thumbnail's pixels are decoded.
  if (reader.ReadInfo(thumbnailPixels).Ok()) return true;
  Complain(path + ": " + reader.Reason());
  return false;
}

png_io::Picture PictureOf(const Image<unsigned char>& image) {
  png_io::Picture picture;
  picture.width = static_cast<uint32_t>(image.Width());
  picture.height = static_cast<uint32_t>(image.Height());
  picture.channels = image.Format().channelCount;
  picture.pixels.resize(picture.RowBytes() * picture.height);
  // Rows are copied one at a time because the image's RowStride may be wider than the packed
  // RowBytes.
  for (uint32_t y = 0; y < picture.height; ++y)
    std::memcpy(picture.pixels.data() + y * picture.RowBytes(),
                image.Data() + static_cast<ptrdiff_t>(y) * image.RowStride(), picture.RowBytes());
  return picture;
}

Kind ContentKind(const std::string& path) {
  static constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  struct stat status {};
  // What cannot be looked at is left for the writer to refuse with the system's reason.
  if (stat(path.c_str(), &status) != 0) return Kind::kNone;
  // Anything that is not a regular file, folders included, counts as kDevice.
  if (!S_ISREG(status.st_mode)) return Kind::kDevice;
  if (status.st_size == 0) return Kind::kEmpty;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  // A file that exists but cannot be opened counts as kOther, so OutputGuard refuses it.
  if (!file) return Kind::kOther;
  unsigned char head[tube_blocks::kSignature.size()] = {};
  const size_t got = std::fread(head, 1, sizeof head, file);
  std::fclose(file);
  if (got >= sizeof kPngSignature && std::memcmp(head, kPngSignature, sizeof kPngSignature) == 0)
    return Kind::kPng;
  // Every version of the format starts with the same 27 bytes; the padding after them varies.
  constexpr size_t kSignatureText = 27;
  if (got >= kSignatureText && std::memcmp(head, tube_blocks::kSignature.data(), kSignatureText) == 0)
    return Kind::kTube;
  return Kind::kOther;
}

Kind KindOf(const std::string& path) {
  const Kind content = ContentKind(path);
  if (content == Kind::kPng || content == Kind::kTube) return content;
  const std::string extension = paths::Extension(path);
  if (extension == "png") return Kind::kPng;
  for (std::string_view tube : tube_formats::kReadableExtensions)
    if (extension == tube) return Kind::kTube;
  return Kind::kOther;
}

std::string KindName(Kind kind) {
  switch (kind) {
    case Kind::kPng:
      return "a PNG picture";
    case Kind::kTube:
      return "a tube file";
    case Kind::kOther:
      return "neither a PNG picture nor a tube file";
    case Kind::kNone:
      return "missing";
    case Kind::kEmpty:
      return "empty";
    case Kind::kDevice:
      return "a device, pipe or folder";
  }
  return {};
}

bool PrepareFolder(const std::string& folder) {
  // An empty folder name needs nothing made.
  if (folder.empty()) return true;
  struct stat status {};
  // lstat finds a link and stat fails, so the link points nowhere. The message names the target,
  // which create_directories would otherwise report less clearly.
  if (lstat(folder.c_str(), &status) == 0 && S_ISLNK(status.st_mode) && stat(folder.c_str(), &status) != 0) {
    std::error_code ignored;
    Complain(folder + ": cannot make the output folder: it is a symbolic link to " +
             std::filesystem::read_symlink(folder, ignored).string() + ", which does not exist");
    return false;
  }
  std::error_code failure;
  std::filesystem::create_directories(folder, failure);
  // create_directories succeeds without error when the path already exists. is_directory then
  // catches a path that is an existing file.
  if (!failure && std::filesystem::is_directory(folder, failure)) return true;
  Complain(folder +
           ": cannot make the output folder: " + (failure ? failure.message() : std::string("not a folder")));
  return false;
}

}  // namespace files
