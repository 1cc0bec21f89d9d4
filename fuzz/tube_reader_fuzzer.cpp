// The whole-file read: ReadInfo, then ReadLayer into an image of the size the file states when that size is
// small enough to allocate here. Bad input is an ordinary result; a result outside the closed set, or
// information that breaks the reader's promises, is a crash.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "support/memory_file.h"
#include "psp/qv_file.h"
#include "psp/tube_reader.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool Expected(const QvResult& r) {
  return r == QvResult::Success() || r == QvResult::NotTubeFile() || r == QvResult::OutOfMemory();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryFileHandle handle(data, size);
  QvFile file(&handle, true);
  TubeFileReader reader(file);
  QvResult info = reader.ReadInfo();
  Require(Expected(info));
  if (!info.Ok()) return 0;
  Require(reader.Width() >= 1 && reader.Width() <= 32767 && reader.Height() >= 1 && reader.Height() <= 32767);
  Require(reader.Columns() >= 1 && reader.Rows() >= 1);
  Require((reader.MajorVersion() == 5) == (reader.Thumbnail() != nullptr));
  uint64_t total = 0;
  for (const auto& entry : reader.Directory()) {
    Require(entry.dataPosition + entry.totalLength <= size);
    total += entry.totalLength;
  }
  Require(total <= size);

  size_t pixels = static_cast<size_t>(reader.Width()) * static_cast<size_t>(reader.Height());
  if (pixels > (size_t{1} << 22)) return 0;
  std::vector<unsigned char> rgba(pixels * 4, 0xA5);
  Image<unsigned char> image(kRGBAlphaFormat, Rect(0, 0, reader.Width(), reader.Height()), rgba.data(), 0);
  QvResult layer = reader.ReadLayer(image, nullptr, 0.0, 1.0);
  Require(Expected(layer));
  if (layer.Ok()) Require(reader.ChannelLengths().size() == 4);
  return 0;
}
