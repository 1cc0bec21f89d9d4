#include "psp/tube_reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

#include "common/limits.h"
#include "psp/block_cursor.h"
#include "psp/codecs.h"
#include "psp/tube_blocks.h"

using namespace tube_blocks;

namespace {

// Thumbnails are small (ours have 80 pixels on the longer side); anything larger is not a tube's thumbnail.
constexpr int32_t kMaxThumbnailSide = 1024;
// Tube files hold a handful of top-level blocks; a directory far beyond that is a crafted file.
constexpr size_t kMaxDirectoryEntries = 65536;
// Compressed channel data is read in pieces of this size; the channels are inflated side by side in strips of
// this many pixels and interleaved into the image in one pass.
constexpr size_t kInputPiece = 64 * 1024;
constexpr size_t kStripPixels = 64 * 1024;

// One channel's zlib stream, inflated on demand. The stream must yield exactly one byte per pixel of the
// layer: a shorter or a longer stream is refused.
class ChannelStream {
 public:
  ChannelStream(BlockCursor data, size_t byteIndex, size_t stripBytes)
      : data_(data),
        byteIndex_(byteIndex),
        input_(std::make_unique_for_overwrite<unsigned char[]>(kInputPiece)),
        strip_(std::make_unique_for_overwrite<unsigned char[]>(stripBytes)) {
    if (!inflater_.Start()) throw std::bad_alloc();
  }

  size_t ByteIndex() const { return byteIndex_; }
  const unsigned char* Strip() const { return strip_.get(); }

  // Inflates exactly `n` bytes into the strip buffer.
  void Fill(size_t n) {
    unsigned char* out = strip_.get();
    size_t room = n;
    while (room > 0) {
      if (ended_) throw BlockFormatError();
      Step(out, room);
    }
  }

  // The stream must end here: with one more byte of room, a stream that goes on is told from one that ends.
  void Finish() {
    while (!ended_) {
      unsigned char spare;
      unsigned char* out = &spare;
      size_t room = 1;
      Step(out, room);
      if (room == 0) throw BlockFormatError();
    }
  }

 private:
  void Step(unsigned char*& out, size_t& room) {
    if (inLength_ == 0 && !data_.AtEnd()) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(kInputPiece, data_.Remaining()));
      data_.Bytes(input_.get(), n);
      in_ = input_.get();
      inLength_ = n;
    }
    size_t inBefore = inLength_;
    size_t roomBefore = room;
    switch (inflater_.Inflate(in_, inLength_, out, room)) {
      case ChannelInflater::Status::kEnd:
        ended_ = true;
        return;
      case ChannelInflater::Status::kCorrupt:
        throw BlockFormatError();
      case ChannelInflater::Status::kOutOfMemory:
        throw std::bad_alloc();
      case ChannelInflater::Status::kNeedInput:
      case ChannelInflater::Status::kProgress:
        // A stream that stops short of its end with no input left is cut off.
        if (room == roomBefore && inLength_ == inBefore && inLength_ == 0 && data_.AtEnd())
          throw BlockFormatError();
        return;
    }
  }

  BlockCursor data_;
  size_t byteIndex_;
  std::unique_ptr<unsigned char[]> input_;
  std::unique_ptr<unsigned char[]> strip_;
  const unsigned char* in_ = nullptr;
  size_t inLength_ = 0;
  bool ended_ = false;
  ChannelInflater inflater_;
};

// Interleaves `n` pixels of every stream's strip into consecutive pixels of a layer row run, starting at
// `column` of the row at `rowOffset`; later streams overwrite earlier ones that name the same byte.
class StripInterleaver {
 public:
  StripInterleaver(Image<unsigned char>& image, const Rect& rect)
      : base_(image.Data()),
        width_(static_cast<size_t>(rect.Width())),
        rowStride_(static_cast<size_t>(image.RowStride())),
        rowOffset_(static_cast<size_t>(image.PixelAddress(rect.TopLeft()) - image.Data())) {}

  void Put(const std::vector<std::unique_ptr<ChannelStream>>& streams, size_t n) {
    size_t done = 0;
    while (done < n) {
      size_t run = std::min(n - done, width_ - column_);
      unsigned char* row = base_ + rowOffset_ + column_ * 4;
      if (Complete(streams)) {
        const unsigned char* r = streams[0]->Strip() + done;
        const unsigned char* g = streams[1]->Strip() + done;
        const unsigned char* b = streams[2]->Strip() + done;
        const unsigned char* a = streams[3]->Strip() + done;
        for (size_t i = 0; i < run; ++i) {
          row[i * 4] = r[i];
          row[i * 4 + 1] = g[i];
          row[i * 4 + 2] = b[i];
          row[i * 4 + 3] = a[i];
        }
      } else {
        for (const auto& stream : streams) {
          const unsigned char* source = stream->Strip() + done;
          unsigned char* destination = row + stream->ByteIndex();
          for (size_t i = 0; i < run; ++i) destination[i * 4] = source[i];
        }
      }
      done += run;
      column_ += run;
      if (column_ == width_) {
        column_ = 0;
        rowOffset_ += rowStride_;
      }
    }
  }

 private:
  // The usual layout: red, green, blue and transparency, once each, in that order.
  static bool Complete(const std::vector<std::unique_ptr<ChannelStream>>& streams) {
    if (streams.size() != 4) return false;
    for (size_t i = 0; i < 4; ++i)
      if (streams[i]->ByteIndex() != i) return false;
    return true;
  }

  unsigned char* base_;
  size_t width_;
  size_t rowStride_;
  size_t rowOffset_;
  size_t column_ = 0;
};

// Sets every byte of the pixels of `rect` (within the image) whose byte index is in `mask` to zero.
void ClearBytes(Image<unsigned char>& image, const Rect& rect, std::array<bool, 4> mask) {
  if (rect.IsEmpty()) return;
  bool all = mask[0] && mask[1] && mask[2] && mask[3];
  size_t width = static_cast<size_t>(rect.Width());
  for (int32_t y = rect.top; y < rect.bottom; ++y) {
    unsigned char* row = image.PixelAddress({rect.left, y});
    if (all) {
      std::memset(row, 0, width * 4);
      continue;
    }
    for (size_t x = 0; x < width; ++x)
      for (size_t b = 0; b < 4; ++b)
        if (mask[b]) row[x * 4 + b] = 0;
  }
}

}  // namespace

struct TubeFileReader::State {
  explicit State(QvFile& f) : file(f) {}

  QvFile& file;
  uint16_t major = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t columns = 0;
  int32_t rows = 0;
  bool infoRead = false;
  std::unique_ptr<Image<unsigned char>> thumbnail;
  std::vector<BlockEntry> directory;
  std::vector<uint32_t> channelLengths;

  // The data of the first top-level block with this id.
  BlockCursor Find(BlockInput& input, uint16_t id) const {
    for (const BlockEntry& entry : directory)
      if (entry.id == id)
        return BlockCursor(input, entry.dataPosition, entry.dataPosition + entry.totalLength);
    throw BlockFormatError();
  }

  void ReadDirectory(BlockInput& input) {
    BlockCursor whole(input, 0, input.Size());
    FileHeader header = Get<FileHeader>(whole, kMajorVersion5);
    if (header.signature != kSignature) throw BlockFormatError();
    if (header.major != kMajorVersion3 && header.major != kMajorVersion5) throw BlockFormatError();
    major = header.major;
    // Every block header is checked against the end of the file before it is listed, so the walk ends
    // exactly at the end of the file or refuses it.
    while (!whole.AtEnd()) {
      if (directory.size() == kMaxDirectoryEntries) throw BlockFormatError();
      BlockHeader block;
      BlockCursor data = EnterBlock(whole, major, &block);
      directory.push_back({data.Position(), block.id, block.initialLength, block.totalLength});
    }
  }

  void ReadTube(BlockInput& input) {
    BlockCursor block = Find(input, kTubeId);
    TubeAttributes tube = Get<TubeAttributes>(block, major);
    // A tube without cells cannot be cut into stamps; its counts would also divide the picture.
    if (tube.columns < 1 || tube.rows < 1) throw BlockFormatError();
    columns = tube.columns;
    rows = tube.rows;
  }

  void ReadAttributes(BlockInput& input) {
    BlockCursor block = Find(input, kGeneralImageAttributesId);
    GeneralImageAttributes attributes = Get<GeneralImageAttributes>(block, major);
    if (attributes.width < 1 || attributes.width > limits::kMaxSide || attributes.height < 1 ||
        attributes.height > limits::kMaxSide)
      throw BlockFormatError();
    width = attributes.width;
    height = attributes.height;
  }

  void ReadThumbnail(BlockInput& input) {
    BlockCursor bank = Find(input, kCompositeImageBankId);
    CompositeImageBankInfo info = Get<CompositeImageBankInfo>(bank, major);
    // Attribute blocks come first, then the image blocks in the same order.
    bool found = false;
    uint32_t index = 0;
    int32_t thumbnailWidth = 0;
    int32_t thumbnailHeight = 0;
    for (uint32_t k = 0; k < info.imageCount; ++k) {
      BlockHeader header;
      BlockCursor block = EnterBlock(bank, major, &header);
      if (header.id != kCompositeImageAttributesId) throw BlockFormatError();
      auto attributes = Get<CompositeImageAttributes>(block, major);
      if (attributes.imageType != CompositeImageAttributes::kThumbnailType) continue;
      if (attributes.compression != CompositeImageAttributes::kJpegCompression || attributes.bitDepth != 24 ||
          attributes.planeCount != 1)
        throw BlockFormatError();
      found = true;
      index = k;
      thumbnailWidth = attributes.width;
      thumbnailHeight = attributes.height;
    }
    if (!found) throw BlockFormatError();
    for (uint32_t k = 0; k < index; ++k) EnterBlock(bank, major);

    BlockHeader header;
    BlockCursor block = EnterBlock(bank, major, &header);
    if (header.id != kJpegImageId) throw BlockFormatError();
    JpegImageInfo image = Get<JpegImageInfo>(block, major);
    if (image.imageType != JpegImageInfo::kThumbnailType) throw BlockFormatError();
    if (thumbnailWidth < 1 || thumbnailWidth > kMaxThumbnailSide || thumbnailHeight < 1 ||
        thumbnailHeight > kMaxThumbnailSide || image.compressedSize > block.Remaining())
      throw BlockFormatError();

    auto picture = std::make_unique<Image<unsigned char>>(
        kRGBFormat, Rect(0, 0, thumbnailWidth, thumbnailHeight), nullptr, 0);
    picture->AllocatePixels();
    auto stream =
        std::make_unique_for_overwrite<unsigned char[]>(image.compressedSize ? image.compressedSize : 1);
    block.Bytes(stream.get(), image.compressedSize);
    if (!DecompressJPEGFromMemory(stream.get(), image.compressedSize, *picture, nullptr, 0.0, 1.0).Ok())
      throw BlockFormatError();
    thumbnail = std::move(picture);
  }

  void ReadLayer(BlockInput& input, Image<unsigned char>& image, ProgressUpdateSink* progress, double start,
                 double end) {
    BlockCursor bank = Find(input, kLayerBankId);
    BlockHeader header;
    BlockCursor layer = EnterBlock(bank, major, &header);
    if (header.id != kLayerId) throw BlockFormatError();
    LayerInfo info = Get<LayerInfo>(layer, major);
    LayerBitmapInfo bitmap = Get<LayerBitmapInfo>(layer, major);
    if (bitmap.channelCount != 4) throw BlockFormatError();
    const Rect& r = info.imageRect;
    const Rect& bounds = image.Bounds();
    // The layer's pixels are written into the caller's image: a rectangle that is empty, inverted or not
    // wholly inside it is refused.
    if (!bounds.Encloses(r)) throw BlockFormatError();

    const std::array<bool, 4> all = {true, true, true, true};
    ClearBytes(image, Rect(bounds.left, bounds.top, r.right, r.top), all);
    ClearBytes(image, Rect(r.right, bounds.top, bounds.right, r.bottom), all);
    ClearBytes(image, Rect(r.left, r.bottom, bounds.right, bounds.bottom), all);
    ClearBytes(image, Rect(bounds.left, r.top, r.left, bounds.bottom), all);

    auto area = CheckedMul(static_cast<size_t>(r.Width()), static_cast<size_t>(r.Height()), 4);
    if (!area) throw BlockFormatError();
    const size_t pixels = *area / 4;
    const size_t stripPixels = std::max<size_t>(1, std::min(pixels, kStripPixels));

    // The channel blocks are read first; their data is then inflated side by side, so every pixel of the
    // image is written once instead of once per channel.
    std::vector<std::unique_ptr<ChannelStream>> streams;
    std::array<bool, 4> missing = all;
    for (int c = 0; c < 4; ++c) {
      BlockHeader channelHeader;
      BlockCursor channel = EnterBlock(layer, major, &channelHeader);
      if (channelHeader.id != kChannelId) throw BlockFormatError();
      ChannelInfo fields = Get<ChannelInfo>(channel, major);
      channelLengths.push_back(fields.compressedLength);
      size_t byteIndex;
      if (fields.bitmapType == ChannelInfo::kImageBitmap) {
        if (fields.channelType < 1 || fields.channelType > 3) throw BlockFormatError();
        byteIndex = fields.channelType - 1u;
      } else if (fields.bitmapType == ChannelInfo::kTransparencyBitmap) {
        if (fields.channelType != 0) throw BlockFormatError();
        byteIndex = 3;
      } else {
        // Other bitmaps (masks of other kinds) are passed over; they still count as one of the four.
        continue;
      }
      streams.push_back(
          std::make_unique<ChannelStream>(channel.Enter(fields.compressedLength), byteIndex, stripPixels));
      missing[byteIndex] = false;
    }

    // Four progress values: the start, one third, two thirds and the end of the range.
    int reported = 0;
    auto report = [&](size_t done) {
      while (progress && reported < 4 && (reported == 0 || done * 3 >= reported * pixels) &&
             (reported < 3 || done == pixels)) {
        progress->UpdateProgress(start + (end - start) * (reported / 3.0));
        ++reported;
      }
    };
    StripInterleaver interleaver(image, r);
    for (size_t done = 0; done < pixels;) {
      report(done);
      size_t n = std::min(stripPixels, pixels - done);
      for (auto& stream : streams) stream->Fill(n);
      interleaver.Put(streams, n);
      done += n;
    }
    for (auto& stream : streams) stream->Finish();
    report(pixels);
    // A byte that no channel of the file supplied is zero rather than whatever the buffer held.
    ClearBytes(image, r, missing);
  }
};

TubeFileReader::TubeFileReader(QvFile& file) : state_(std::make_unique<State>(file)) {}

TubeFileReader::~TubeFileReader() = default;

QvResult TubeFileReader::ReadInfo() {
  State& s = *state_;
  s.infoRead = false;
  s.directory.clear();
  s.channelLengths.clear();
  s.thumbnail.reset();
  try {
    BlockInput input(s.file);
    s.ReadDirectory(input);
    s.ReadTube(input);
    s.ReadAttributes(input);
    if (s.major == kMajorVersion5) s.ReadThumbnail(input);
    s.infoRead = true;
    return QvResult::Success();
  } catch (const BlockSeekError&) {
    return QvResult::Failure();
  } catch (const std::bad_alloc&) {
    s.thumbnail.reset();
    return QvResult::OutOfMemory();
  } catch (const BlockFormatError&) {
    return QvResult::NotTubeFile();
  } catch (const QvFile::FileError&) {
    return QvResult::NotTubeFile();
  }
}

QvResult TubeFileReader::ReadLayer(Image<unsigned char>& image, ProgressUpdateSink* progress,
                                   double progressStart, double progressEnd) {
  State& s = *state_;
  if (!s.infoRead) return QvResult::NotTubeFile();
  if (image.Format().channelCount != 4 || image.PixelStride() != 4 || !image.Data() ||
      static_cast<int64_t>(image.RowStride()) < image.Bounds().Width() * 4)
    return QvResult::Failure();
  s.channelLengths.clear();
  try {
    BlockInput input(s.file);
    s.ReadLayer(input, image, progress, progressStart, progressEnd);
    return QvResult::Success();
  } catch (const BlockSeekError&) {
    return QvResult::Failure();
  } catch (const std::bad_alloc&) {
    return QvResult::OutOfMemory();
  } catch (const BlockFormatError&) {
    return QvResult::NotTubeFile();
  } catch (const QvFile::FileError&) {
    return QvResult::NotTubeFile();
  }
}

int TubeFileReader::MajorVersion() const {
  return state_->major;
}
int32_t TubeFileReader::Width() const {
  return state_->width;
}
int32_t TubeFileReader::Height() const {
  return state_->height;
}
int32_t TubeFileReader::Columns() const {
  return state_->columns;
}
int32_t TubeFileReader::Rows() const {
  return state_->rows;
}
const Image<unsigned char>* TubeFileReader::Thumbnail() const {
  return state_->thumbnail.get();
}
const std::vector<TubeFileReader::BlockEntry>& TubeFileReader::Directory() const {
  return state_->directory;
}
const std::vector<uint32_t>& TubeFileReader::ChannelLengths() const {
  return state_->channelLengths;
}
