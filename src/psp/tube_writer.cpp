#include "psp/tube_writer.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "psp/background_task.h"
#include "psp/codecs.h"
#include "psp/tube_blocks.h"

using namespace tube_blocks;

namespace {

constexpr uint16_t kMajor = kWrittenMajorVersion;
constexpr uint16_t kMinor = 0;
constexpr double kThird = 0.3333333333333333;
// Room beyond half a channel in each attempt buffer: a tiny channel's stream is larger than the channel.
constexpr size_t kAttemptSlack = 64;
// A channel whose sampled stream takes at most this share of its size goes into an attempt buffer of half a
// channel; the margin keeps second attempts rare.
constexpr double kAttemptRatio = 0.4;

// The sink of the writer: counts what it hands to the file, so that the file's length can be checked
// against the length the layout predicts.
class Output {
 public:
  explicit Output(QvFile& file) : file_(file) {}

  void Bytes(const unsigned char* data, size_t n) {
    while (n > 0) {
      uint32_t piece = static_cast<uint32_t>(n < 0x40000000u ? n : 0x40000000u);
      file_.WriteBytes(data, piece);
      data += piece;
      n -= piece;
      written_ += piece;
    }
  }
  void Flush(FieldWriter& fields) {
    Bytes(fields.Data(), fields.Size());
    fields.Clear();
  }
  uint64_t Written() const { return written_; }

 private:
  QvFile& file_;
  uint64_t written_ = 0;
};

// One plane's compression, run on the second thread: it touches only these fields and the two buffers.
struct CompressJob {
  const unsigned char* plane = nullptr;
  size_t pixels = 0;
  unsigned char* destination = nullptr;
  size_t length = 0;
  QvResult result;

  void operator()() { result = CompressChannel(plane, pixels, destination, length); }
};

// One thread's output buffer: an attempt buffer of half a channel for a channel that promises to compress
// well, or one of the worst-case size. Asking for one kind gives up the other.
class OutputBuffer {
 public:
  unsigned char* Get(size_t capacity) {
    if (!bytes_ || capacity_ != capacity) {
      bytes_.reset();
      bytes_ = std::make_unique_for_overwrite<unsigned char[]>(capacity);
      capacity_ = capacity;
    }
    return bytes_.get();
  }
  unsigned char* Data() const { return bytes_.get(); }
  size_t Capacity() const { return capacity_; }
  // Hands the buffer over, leaving this one empty.
  std::unique_ptr<unsigned char[]> Release() {
    capacity_ = 0;
    return std::move(bytes_);
  }

 private:
  std::unique_ptr<unsigned char[]> bytes_;
  size_t capacity_ = 0;
};

// A compressed channel: its stream and the stream's length.
struct CompressedChannel {
  std::unique_ptr<unsigned char[]> bytes;
  size_t length = 0;
};

class TubeWriter {
 public:
  TubeWriter(QvFile& file, const Image<unsigned char>& thumbnail, const Rect& canvas, int32_t columns,
             int32_t rows, TubeChannelSource& source, ProgressUpdateSink* progress, double start, double end,
             const TubeSettings& settings)
      : out_(file),
        thumbnail_(thumbnail),
        canvas_(canvas),
        columns_(columns),
        rows_(rows),
        settings_(settings),
        source_(source),
        progress_(progress),
        start_(start),
        end_(end),
        mid_(start + (end - start) * 0.3) {}

  QvResult Write() {
    if (canvas_.IsEmpty() || thumbnail_.Format().channelCount != 3 || thumbnail_.Bounds().IsEmpty() ||
        !thumbnail_.Data())
      return QvResult::Failure();
    auto pixels = CheckedMul(static_cast<size_t>(canvas_.Width()), static_cast<size_t>(canvas_.Height()));
    auto thumbnailBytes = thumbnail_.ByteCount();
    // Sizes that the 32-bit fields of the file cannot state are refused before anything is written.
    if (!pixels || *pixels > UINT32_MAX / 4 || !thumbnailBytes || *thumbnailBytes > UINT32_MAX)
      return QvResult::Failure();
    pixels_ = *pixels;

    WriteHeaderBlocks();
    QvResult result = WriteCompositeImageBank(*thumbnailBytes);
    if (!result.Ok()) return result;
    result = CompressChannels();
    if (!result.Ok()) return result;
    WriteLayerBank();
    assert(out_.Written() == 36 + 56 + 40 + 76 + jpegLength_ + 253 + CompressedTotal());
    return QvResult::Success();
  }

 private:
  void Report(double value) {
    if (progress_) progress_->UpdateProgress(value);
  }

  uint64_t CompressedTotal() const {
    uint64_t total = 0;
    for (const auto& channel : channels_) total += channel.length;
    return total;
  }

  void WriteHeaderBlocks() {
    FileHeader header;
    header.major = kMajor;
    header.minor = kMinor;
    Put(fields_, header, kMajor);

    GeneralImageAttributes attributes;
    attributes.width = static_cast<int32_t>(canvas_.Width());
    attributes.height = static_cast<int32_t>(canvas_.Height());
    attributes.totalImageSize = static_cast<uint32_t>(pixels_ * 4);
    PutHeader(fields_, GeneralImageAttributes::kId, static_cast<uint32_t>(SizeOf(attributes, kMajor)),
              kMajor);
    Put(fields_, attributes, kMajor);

    TubeAttributes tube;
    tube.columns = columns_;
    tube.rows = rows_;
    tube.cells = settings_.CellsOf(columns_, rows_);
    tube.stepSize = settings_.step;
    tube.placementMode = settings_.placement;
    tube.selectionMode = settings_.selection;
    PutHeader(fields_, TubeAttributes::kId, static_cast<uint32_t>(SizeOf(tube, kMajor)), kMajor);
    Put(fields_, tube, kMajor);
    out_.Flush(fields_);
  }

  QvResult WriteCompositeImageBank(size_t thumbnailBytes) {
    std::vector<unsigned char> jpeg(thumbnailBytes);
    size_t length = 0;
    QvResult result = CompressJPEGToMemory(jpeg, length, thumbnail_, nullptr, 0.0, 1.0);
    if (!result.Ok()) return result;
    if (length > UINT32_MAX - 66) return QvResult::Failure();
    jpegLength_ = length;

    CompositeImageBankInfo bank;
    CompositeImageAttributes attributes;
    attributes.width = thumbnail_.Width();
    attributes.height = thumbnail_.Height();
    JpegImageInfo image;
    image.compressedSize = static_cast<uint32_t>(length);
    image.uncompressedSize = static_cast<uint32_t>(thumbnailBytes);

    size_t attributesBlock = HeaderSize(kMajor) + SizeOf(attributes, kMajor);
    size_t imageData = SizeOf(image, kMajor) + length;
    size_t bankData = SizeOf(bank, kMajor) + attributesBlock + HeaderSize(kMajor) + imageData;
    PutHeader(fields_, CompositeImageBankInfo::kId, static_cast<uint32_t>(bankData), kMajor);
    Put(fields_, bank, kMajor);
    PutHeader(fields_, CompositeImageAttributes::kId, static_cast<uint32_t>(SizeOf(attributes, kMajor)),
              kMajor);
    Put(fields_, attributes, kMajor);
    PutHeader(fields_, JpegImageInfo::kId, static_cast<uint32_t>(imageData), kMajor);
    Put(fields_, image, kMajor);
    out_.Flush(fields_);
    out_.Bytes(jpeg.data(), length);
    return QvResult::Success();
  }

  // The host delivers the channels into two planes in turn; two channels at a time are compressed side by
  // side, the first on the second thread while the host delivers the second and this thread compresses it.
  // A channel that promises to compress well (sprite sheets, transparency) goes into an attempt buffer of
  // half a channel, any other (photographs, noise) into one of the worst-case size, so planes and output
  // buffers hold at most about 4 x W x H bytes. A stream that does not fit its attempt buffer is
  // compressed again; every allocation happens on this thread.
  QvResult CompressChannels() {
    auto full = ChannelCompressCapacity(pixels_);
    if (!full) throw std::bad_alloc();
    const size_t attempt = std::min(pixels_ / 2 + kAttemptSlack, *full);
    std::array<std::unique_ptr<SingleChannelImage<unsigned char>>, 2> planes;
    for (auto& plane : planes) {
      plane = std::make_unique<SingleChannelImage<unsigned char>>(canvas_, nullptr);
      plane->AllocatePixels();
    }
    std::array<OutputBuffer, 2> buffers;
    std::array<CompressJob, 2> jobs;
    // Declared after the buffers it works on, so that it is waited for before they go.
    BackgroundTask worker;
    for (int16_t first = 0; first < 4; first += 2) {
      std::array<bool, 2> attempted{};
      for (size_t k = 0; k < 2; ++k) {
        int16_t i = static_cast<int16_t>(first + k);
        Report(start_ + (mid_ - start_) * (i * kThird));
        QvResult result = QvResult::Success();
        source_.FetchChannel(result, i, *planes[k]);
        if (result.status != kQvOk) return result;
        const unsigned char* plane = planes[k]->Data();
        const size_t capacity = EstimateChannelRatio(plane, pixels_) <= kAttemptRatio ? attempt : *full;
        jobs[k] = CompressJob{plane, pixels_, buffers[k].Get(capacity), capacity, QvResult::Success()};
        attempted[k] = capacity != *full;
        if (k == 0)
          worker.Start(jobs[0]);
        else
          jobs[1]();
      }
      worker.Wait();
      for (size_t k = 0; k < 2; ++k) {
        const size_t i = static_cast<size_t>(first) + k;
        if (jobs[k].result.status == kQvOutOfMemory) return jobs[k].result;
        if (!jobs[k].result.Ok()) {
          // Only a misjudged attempt buffer overflows; a worst-case buffer cannot.
          if (!attempted[k]) return jobs[k].result;
          jobs[k].length = *full;
          QvResult result =
              CompressChannel(planes[k]->Data(), pixels_, buffers[k].Get(*full), jobs[k].length);
          if (!result.Ok()) return result;
        }
        Keep(i, buffers[k], jobs[k].length);
      }
    }
    return QvResult::Success();
  }

  // Keeps channel `i`'s stream, which lies at the start of `buffer`: a stream that fills most of the buffer
  // takes the buffer itself, a shorter one is copied out at its exact length.
  void Keep(size_t i, OutputBuffer& buffer, size_t length) {
    CompressedChannel& channel = channels_[i];
    if (length >= buffer.Capacity() / 2) {
      channel.bytes = buffer.Release();
    } else {
      channel.bytes = std::make_unique_for_overwrite<unsigned char[]>(length);
      std::memcpy(channel.bytes.get(), buffer.Data(), length);
    }
    channel.length = length;
  }

  void WriteLayerBank() {
    uint64_t compressed = CompressedTotal();
    LayerInfo info;
    info.imageRect = canvas_;
    info.savedImageRect = canvas_;
    LayerBitmapInfo bitmap;
    size_t channelOverhead = HeaderSize(kMajor) + SizeOf(ChannelInfo{}, kMajor);
    uint64_t layerData = SizeOf(info, kMajor) + SizeOf(bitmap, kMajor) + 4 * channelOverhead + compressed;
    uint64_t bankData = HeaderSize(kMajor) + layerData;
    if (bankData > UINT32_MAX) throw QvResult::Failure();

    PutHeader(fields_, kLayerBankId, static_cast<uint32_t>(bankData), kMajor);
    PutHeader(fields_, LayerInfo::kId, static_cast<uint32_t>(layerData), kMajor);
    Put(fields_, info, kMajor);
    Put(fields_, bitmap, kMajor);
    out_.Flush(fields_);

    for (size_t i = 0; i < 4; ++i) {
      Report(mid_ + (end_ - mid_) * (static_cast<double>(i) * kThird));
      ChannelInfo channel;
      channel.compressedLength = static_cast<uint32_t>(channels_[i].length);
      channel.uncompressedLength = static_cast<uint32_t>(pixels_);
      channel.bitmapType = i < 3 ? ChannelInfo::kImageBitmap : ChannelInfo::kTransparencyBitmap;
      channel.channelType = static_cast<uint16_t>(i < 3 ? i + 1 : 0);
      PutHeader(fields_, ChannelInfo::kId,
                static_cast<uint32_t>(SizeOf(channel, kMajor) + channels_[i].length), kMajor);
      Put(fields_, channel, kMajor);
      out_.Flush(fields_);
      out_.Bytes(channels_[i].bytes.get(), channels_[i].length);
    }
  }

  Output out_;
  FieldWriter fields_;
  const Image<unsigned char>& thumbnail_;
  Rect canvas_;
  int32_t columns_;
  int32_t rows_;
  TubeSettings settings_;
  TubeChannelSource& source_;
  ProgressUpdateSink* progress_;
  double start_;
  double end_;
  double mid_;
  size_t pixels_ = 0;
  size_t jpegLength_ = 0;
  std::array<CompressedChannel, 4> channels_;
};

}  // namespace

QvResult WriteTubeFile(QvFile& file, const Image<unsigned char>& thumbnail, const Rect& canvas,
                       int32_t columns, int32_t rows, TubeChannelSource& source, ProgressUpdateSink* progress,
                       double progressStart, double progressEnd, const TubeSettings& settings) {
  try {
    TubeWriter writer(file, thumbnail, canvas, columns, rows, source, progress, progressStart, progressEnd,
                      settings);
    return writer.Write();
  } catch (const QvFile::FileError&) {
    return QvResult::Failure();
  } catch (const std::bad_alloc&) {
    return QvResult::OutOfMemory();
  } catch (const QvResult& result) {
    return result;
  }
}
