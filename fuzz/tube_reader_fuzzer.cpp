// The whole-file read: ReadInfo, then ReadLayer into an image of the size the file states, with a progress
// sink; then the header-only read, a read of the picture's lower right quarter, and each raster layer's own
// pixels. Images of up to 4 M pixels live in ordinary memory; larger ones, up to 64 M pixels, in address
// space that is reserved but backed only where written, so that a file stating a huge layer with short
// streams is read as far as the reader goes. Every allocation of the reader's own is held to what the file's
// bytes and its canvas show: a layer larger than its canvas, or a stream that inflates beyond it, costs no
// more than the canvas. Bad input is an ordinary result; a result outside the closed
// set, a refusal without a reason, or information that breaks the reader's promises, is a crash.
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/limits.h"
#include "host/module_memory.h"
#include "psp/qv_file.h"
#include "psp/tube_reader.h"
#include "support/memory_file.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool Expected(const QvResult& r) {
  return r == QvResult::Success() || r == QvResult::NotTubeFile() || r == QvResult::OutOfMemory();
}

void RequireReason(const TubeFileReader& reader, const QvResult& r) {
  if (r.Ok()) {
    Require(reader.RefusalKind() == TubeFileReader::Refusal::kNone && reader.Reason()[0] == 0);
  } else {
    Require(reader.RefusalKind() != TubeFileReader::Refusal::kNone && std::strlen(reader.Reason()) > 0);
  }
}

// Progress stays within the range it was given and never goes back.
class CheckingSink : public ProgressUpdateSink {
 public:
  void UpdateProgress(double value) override {
    Require(value >= 0.0 && value <= 1.0 && value >= last_);
    last_ = value;
  }

 private:
  double last_ = 0.0;
};

// Zeroed pixels of the given size, in reserved address space for large pictures.
class Pixels {
 public:
  explicit Pixels(size_t bytes) : size_(bytes) {
    if (bytes <= kSmall) {
      small_.assign(bytes, 0xA5);
      data_ = small_.data();
      return;
    }
    void* p =
        mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<unsigned char*>(p);
    mapped_ = data_ != nullptr;
  }
  ~Pixels() {
    if (mapped_) munmap(data_, size_);
  }
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;
  unsigned char* Data() const { return data_; }

 private:
  static constexpr size_t kSmall = size_t{4} << 22;
  size_t size_;
  std::vector<unsigned char> small_;
  unsigned char* data_ = nullptr;
  bool mapped_ = false;
};

// The largest thumbnail the reader decodes, as RGB.
constexpr size_t kThumbnailBytes = size_t{1024} * 1024 * 3;
// Room for the reader's small records, the directory and the codecs' state.
constexpr size_t kSlack = size_t{4} << 20;

// Bytes the reader allocated at its peak since `before` was taken.
size_t PeakSince(size_t before) {
  return module_memory::GetStats().peakBytes - before;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MemoryFileHandle handle(data, size);
  QvFile file(&handle, true);
  TubeFileReader reader(file);
  module_memory::ResetPeak();
  size_t before = module_memory::GetStats().currentBytes;
  QvResult info = reader.ReadInfo();
  // The headers cost their bytes and a thumbnail, never what the layer claims.
  Require(PeakSince(before) <= 2 * size + 2 * kThumbnailBytes + kSlack);
  Require(Expected(info));
  RequireReason(reader, info);
  if (!info.Ok()) {
    Require(reader.Thumbnail() == nullptr);
    return 0;
  }
  Require(reader.Width() >= 1 && reader.Width() <= limits::kMaxSide && reader.Height() >= 1 &&
          reader.Height() <= limits::kMaxSide);
  Require(reader.Columns() >= 1 && reader.Rows() >= 1);
  Require(reader.HasTube() || (reader.Columns() == 1 && reader.Rows() == 1));
  Require(reader.MajorVersion() >= 3);
  if (const Image<unsigned char>* thumbnail = reader.Thumbnail())
    Require(thumbnail->Format().channelCount == 3 && thumbnail->Width() >= 1 && thumbnail->Width() <= 1024 &&
            thumbnail->Height() >= 1 && thumbnail->Height() <= 1024);
  uint64_t total = 0;
  for (const auto& entry : reader.Directory()) {
    Require(entry.dataPosition + entry.totalLength <= size);
    total += entry.totalLength;
  }
  Require(total <= size);
  Require(reader.Channels().size() == reader.ChannelLengths().size());
  for (uint32_t length : reader.ChannelLengths()) Require(length <= size);

  size_t pixels = static_cast<size_t>(reader.Width()) * static_cast<size_t>(reader.Height());
  // A picture that reads whole is written whole; beyond this it would take more memory than a fuzzer has.
  if (pixels > (size_t{1} << 26)) return 0;
  Pixels rgba(pixels * 4);
  if (!rgba.Data()) return 0;
  Image<unsigned char> image(kRGBAlphaFormat, Rect(0, 0, reader.Width(), reader.Height()), rgba.Data());
  CheckingSink sink;
  module_memory::ResetPeak();
  before = module_memory::GetStats().currentBytes;
  QvResult layer = reader.ReadLayer(image, &sink, 0.0, 1.0);
  // A plane of the canvas for each channel, the stored bytes twice over, and the codecs' state.
  Require(PeakSince(before) <= 4 * pixels + 4 * size + kSlack);
  Require(Expected(layer));
  RequireReason(reader, layer);

  // The headers alone say the same, and a thumbnail's size without its pixels.
  const int32_t width = reader.Width(), height = reader.Height();
  const size_t layers = reader.Layers().size();
  const int32_t thumbnailWidth = reader.ThumbnailWidth();
  Require(reader.ReadInfo(false).Ok());
  Require(reader.Width() == width && reader.Height() == height && reader.Layers().size() == layers);
  Require(reader.ThumbnailWidth() == thumbnailWidth && reader.Thumbnail() == nullptr);

  const Rect quarter(width / 2, height / 2, width, height);
  Image<unsigned char> part(kRGBAlphaFormat, quarter, rgba.Data());
  Require(Expected(reader.ReadLayer(part, nullptr, 0.0, 1.0)));
  for (size_t i = 0; i < layers; ++i) {
    const TubeFileReader::Layer& one = reader.Layers()[i];
    Require(one.width >= 0 && one.width <= limits::kMaxSide && one.height >= 0 &&
            one.height <= limits::kMaxSide);
    if (one.width * one.height * 4 > static_cast<int64_t>(pixels * 4)) continue;
    Image<unsigned char> pixelsOfLayer(
        kRGBAlphaFormat, Rect(0, 0, static_cast<int32_t>(one.width), static_cast<int32_t>(one.height)),
        rgba.Data());
    QvResult own = reader.ReadLayerPixels(i, pixelsOfLayer);
    Require(Expected(own));
    RequireReason(reader, own);
  }
  return 0;
}
