#pragma once

#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/rect.h"
#include "psp/block_cursor.h"

// The blocks of a PSP file that a tube needs, one record per block type. Each record lists its fields once,
// in file order, for both layouts; that one list is used to measure, to write and to read the record, so the
// three can never disagree. Major version 3 has its own layout; from major version 4 on, records open with a
// chunk size, which counts the chunk's own bytes, and later versions only add fields at the ends of chunks.
namespace tube_blocks {

inline constexpr uint16_t kMajorVersion3 = 3;
// The major version the writer writes; its layout is the chunked one that every version from 4 on shares.
inline constexpr uint16_t kWrittenMajorVersion = 5;

// Major version 4 and every later one share the chunked layout; 3 is the oldest version that is read.
constexpr bool Chunked(uint16_t major) {
  return major > kMajorVersion3;
}

enum BlockId : uint16_t {
  kGeneralImageAttributesId = 0,
  kCreatorId = 1,
  kColourPaletteId = 2,
  kLayerBankId = 3,
  kLayerId = 4,
  kChannelId = 5,
  kSelectionId = 6,
  kAlphaBankId = 7,
  kAlphaChannelId = 8,
  // Major version 3: the thumbnail (top level); later versions: a composite image inside the bank.
  kThumbnailOrCompositeImageId = 9,
  kExtendedDataId = 10,
  kTubeId = 11,
  kCompositeImageBankId = 16,
  kCompositeImageAttributesId = 17,
  kJpegImageId = 18,
};

// Channel codings, named by the General Image Attributes (layers) or the composite image's attributes.
enum Compression : uint16_t {
  kCompressionNone = 0,
  kCompressionRle = 1,
  kCompressionLz77 = 2,
  kCompressionJpeg = 3,
};

inline constexpr std::array<unsigned char, 32> kSignature = {
    'P', 'a', 'i', 'n', 't', ' ', 'S', 'h', 'o', 'p',  ' ',  'P', 'r', 'o', ' ', 'I',
    'm', 'a', 'g', 'e', ' ', 'F', 'i', 'l', 'e', 0x0A, 0x1A, 0,   0,   0,   0,   0};
inline constexpr std::array<unsigned char, 4> kBlockMarker = {0x7E, 0x42, 0x4B, 0x00};

// Field visitors. FieldSize counts bytes, FieldWriter emits them into a small buffer, FieldReader takes them
// from a bounded cursor. `Zeros` stands for bytes the system neither keeps nor fills: written as zeros,
// skipped when read.
struct FieldSize {
  size_t bytes = 0;
  constexpr void Raw(const unsigned char*, size_t n) { bytes += n; }
  constexpr void U8(uint8_t) { bytes += 1; }
  constexpr void U16(uint16_t) { bytes += 2; }
  constexpr void U32(uint32_t) { bytes += 4; }
  constexpr void I32(int32_t) { bytes += 4; }
  constexpr void F64(double) { bytes += 8; }
  constexpr void R(const Rect&) { bytes += 16; }
  constexpr void Zeros(size_t n) { bytes += n; }
};

class FieldWriter {
 public:
  static constexpr size_t kCapacity = 1024;

  void Raw(const unsigned char* p, size_t n) {
    assert(n <= kCapacity - size_);
    std::memcpy(bytes_.data() + size_, p, n);
    size_ += n;
  }
  void U8(uint8_t v) { Put(v); }
  void U16(uint16_t v) { Put(v); }
  void U32(uint32_t v) { Put(v); }
  void I32(int32_t v) { Put(v); }
  void F64(double v) { Put(std::bit_cast<uint64_t>(v)); }
  void R(const Rect& r) {
    I32(r.left);
    I32(r.top);
    I32(r.right);
    I32(r.bottom);
  }
  void Zeros(size_t n) {
    assert(n <= kCapacity - size_);
    std::memset(bytes_.data() + size_, 0, n);
    size_ += n;
  }

  const unsigned char* Data() const { return bytes_.data(); }
  size_t Size() const { return size_; }
  void Clear() { size_ = 0; }

 private:
  template <typename T>
  void Put(T v) {
    static_assert(std::endian::native == std::endian::little, "values are written in file byte order");
    Raw(reinterpret_cast<const unsigned char*>(&v), sizeof v);
  }

  std::array<unsigned char, kCapacity> bytes_{};
  size_t size_ = 0;
};

class FieldReader {
 public:
  explicit FieldReader(BlockCursor& cursor) : cursor_(cursor) {}
  void Raw(unsigned char* p, size_t n) { cursor_.Bytes(p, n); }
  void U8(uint8_t& v) { v = cursor_.U8(); }
  void U16(uint16_t& v) { v = cursor_.U16(); }
  void U32(uint32_t& v) { v = cursor_.U32(); }
  void I32(int32_t& v) { v = cursor_.I32(); }
  void F64(double& v) { v = cursor_.F64(); }
  void R(Rect& r) { r = cursor_.ReadRect(); }
  void Zeros(size_t n) { cursor_.Skip(n); }

 private:
  BlockCursor& cursor_;
};

struct FileHeader {
  std::array<unsigned char, 32> signature = kSignature;
  uint16_t major = kWrittenMajorVersion;
  uint16_t minor = 0;

  template <typename Io>
  constexpr void Fields(Io& io, uint16_t) {
    io.Raw(signature.data(), signature.size());
    io.U16(major);
    io.U16(minor);
  }
};

// Chunked layout: marker, id, total length (10 bytes). Version 3 adds the initial data length (14 bytes). The
// total length counts everything after the header up to the block's end, sub-blocks included.
struct BlockHeader {
  std::array<unsigned char, 4> marker = kBlockMarker;
  uint16_t id = 0;
  uint32_t initialLength = 0;
  uint32_t totalLength = 0;

  template <typename Io>
  constexpr void Fields(Io& io, uint16_t major) {
    io.Raw(marker.data(), marker.size());
    io.U16(id);
    if (!Chunked(major)) io.U32(initialLength);
    io.U32(totalLength);
  }
};

struct GeneralImageAttributes {
  static constexpr uint16_t kId = kGeneralImageAttributesId;
  uint32_t chunkSize = 0;
  int32_t width = 0;
  int32_t height = 0;
  double resolution = 72.0;
  uint8_t resolutionUnit = 1;
  uint16_t compression = kCompressionLz77;
  uint16_t bitDepth = 24;
  uint16_t planeCount = 1;
  uint32_t colourCount = 16777216;
  uint8_t greyscale = 0;
  uint32_t totalImageSize = 0;
  int32_t activeLayer = 0;
  uint16_t layerCount = 1;
  uint32_t graphicContents = 0x81000001;

  template <typename Io>
  constexpr void Fields(Io& io, uint16_t major) {
    if (Chunked(major)) io.U32(chunkSize);
    io.I32(width);
    io.I32(height);
    io.F64(resolution);
    io.U8(resolutionUnit);
    io.U16(compression);
    io.U16(bitDepth);
    io.U16(planeCount);
    io.U32(colourCount);
    io.U8(greyscale);
    io.U32(totalImageSize);
    io.I32(activeLayer);
    io.U16(layerCount);
    if (Chunked(major)) io.U32(graphicContents);
  }
};

struct TubeAttributes {
  static constexpr uint16_t kId = kTubeId;
  static constexpr size_t kVersion3NameBytes = 513;
  uint32_t chunkSize = 0;
  uint16_t tubeVersion = 5;
  int32_t stepSize = 100;
  int32_t columns = 0;
  int32_t rows = 0;
  int32_t cells = 0;
  int32_t placementMode = 1;
  int32_t selectionMode = 1;

  template <typename Io>
  constexpr void Fields(Io& io, uint16_t major) {
    if (Chunked(major)) io.U32(chunkSize);
    io.U16(tubeVersion);
    if (!Chunked(major)) io.Zeros(kVersion3NameBytes);
    io.I32(stepSize);
    io.I32(columns);
    io.I32(rows);
    io.I32(cells);
    io.I32(placementMode);
    io.I32(selectionMode);
  }
};

// The information chunk at the start of the Composite Image Bank (major version 4 and later).
struct CompositeImageBankInfo {
  static constexpr uint16_t kId = kCompositeImageBankId;
  uint32_t chunkSize = 0;
  uint32_t imageCount = 1;

  template <typename Io>
  constexpr void Fields(Io& io, uint16_t) {
    io.U32(chunkSize);
    io.U32(imageCount);
  }
};

struct CompositeImageAttributes {
  static constexpr uint16_t kId = kCompositeImageAttributesId;
  static constexpr uint16_t kThumbnailType = 1;
  uint32_t chunkSize = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint16_t bitDepth = 24;
  uint16_t compression = kCompressionJpeg;
  uint16_t planeCount = 1;
  uint32_t colourCount = 16777216;
  uint16_t imageType = kThumbnailType;

  template <typename Io>
  constexpr void Fields(Io& io, uint16_t) {
    io.U32(chunkSize);
    io.I32(width);
    io.I32(height);
    io.U16(bitDepth);
    io.U16(compression);
    io.U16(planeCount);
    io.U32(colourCount);
    io.U16(imageType);
  }
};

// The chunk of a JPEG Image block; the stream of `compressedSize` bytes follows it.
struct JpegImageInfo {
  static constexpr uint16_t kId = kJpegImageId;
  static constexpr uint16_t kThumbnailType = 5;
  uint32_t chunkSize = 0;
  uint32_t compressedSize = 0;
  uint32_t uncompressedSize = 0;
  uint16_t imageType = kThumbnailType;

  template <typename Io>
  constexpr void Fields(Io& io, uint16_t) {
    io.U32(chunkSize);
    io.U32(compressedSize);
    io.U32(uncompressedSize);
    io.U16(imageType);
  }
};

// The information of a Colour Palette block (top level, or a sub-block of a paletted thumbnail); its entries
// follow, four bytes each in the order blue, green, red, unused.
struct ColourPaletteInfo {
  static constexpr uint16_t kId = kColourPaletteId;
  uint32_t chunkSize = 0;
  uint32_t entryCount = 0;

  template <typename Io>
  constexpr void Fields(Io& io, uint16_t major) {
    if (Chunked(major)) io.U32(chunkSize);
    io.U32(entryCount);
  }
};

// The chunk of a composite image stored as channels inside the bank (chunked layout); an optional palette
// sub-block and the channel sub-blocks follow.
struct CompositeImageInfo {
  static constexpr uint16_t kId = kThumbnailOrCompositeImageId;
  uint32_t chunkSize = 0;
  uint16_t bitmapCount = 0;
  uint16_t channelCount = 0;

  template <typename Io>
  constexpr void Fields(Io& io, uint16_t) {
    io.U32(chunkSize);
    io.U16(bitmapCount);
    io.U16(channelCount);
  }
};

// The attributes of the top-level Thumbnail block of major version 3; an optional palette sub-block and the
// channel sub-blocks follow.
struct Version3ThumbnailAttributes {
  static constexpr uint16_t kId = kThumbnailOrCompositeImageId;
  int32_t width = 0;
  int32_t height = 0;
  uint16_t bitDepth = 0;
  uint16_t compression = 0;
  uint16_t planeCount = 0;
  uint32_t colourCount = 0;
  uint32_t paletteEntryCount = 0;
  uint16_t channelCount = 0;

  template <typename Io>
  constexpr void Fields(Io& io, uint16_t) {
    io.I32(width);
    io.I32(height);
    io.U16(bitDepth);
    io.U16(compression);
    io.U16(planeCount);
    io.U32(colourCount);
    io.U32(paletteEntryCount);
    io.U16(channelCount);
  }
};

// The layer information chunk (major version 4 and later) or the information part up to the counts (version
// 3).
struct LayerInfo {
  static constexpr uint16_t kId = kLayerId;
  static constexpr size_t kVersion3NameBytes = 256;
  static constexpr size_t kBlendRangeBytes = 40;
  uint32_t chunkSize = 0;
  uint16_t nameLength = 0;
  uint8_t layerType = 1;
  Rect imageRect;
  Rect savedImageRect;
  uint8_t opacity = 255;
  uint8_t blendingMode = 0;
  uint8_t layerFlags = 1;
  uint8_t transparencyProtected = 0;
  uint8_t linkGroupId = 0;
  Rect maskRect;
  Rect savedMaskRect;
  uint8_t maskLinked = 0;
  uint8_t maskDisabled = 1;
  uint8_t invertMaskOnBlend = 0;
  uint16_t blendRangeCount = 0;

  template <typename Io>
  constexpr void Fields(Io& io, uint16_t major) {
    if (Chunked(major)) {
      io.U32(chunkSize);
      io.U16(nameLength);
      io.Zeros(nameLength);
    } else {
      io.Zeros(kVersion3NameBytes);
    }
    io.U8(layerType);
    io.R(imageRect);
    io.R(savedImageRect);
    io.U8(opacity);
    io.U8(blendingMode);
    io.U8(layerFlags);
    io.U8(transparencyProtected);
    io.U8(linkGroupId);
    io.R(maskRect);
    io.R(savedMaskRect);
    io.U8(maskLinked);
    io.U8(maskDisabled);
    io.U8(invertMaskOnBlend);
    io.U16(blendRangeCount);
    io.Zeros(kBlendRangeBytes);
  }
};

// The layer bitmap chunk (major version 4 and later) or the two counts that end the information part
// (version 3).
struct LayerBitmapInfo {
  uint32_t chunkSize = 0;
  uint16_t bitmapCount = 2;
  uint16_t channelCount = 4;

  template <typename Io>
  constexpr void Fields(Io& io, uint16_t major) {
    if (Chunked(major)) io.U32(chunkSize);
    io.U16(bitmapCount);
    io.U16(channelCount);
  }
};

// The chunk of a Channel block; the `compressedLength` bytes of its channel follow it, in the coding the
// attributes name (none, RLE or LZ77).
struct ChannelInfo {
  static constexpr uint16_t kId = kChannelId;
  static constexpr uint16_t kImageBitmap = 0;
  static constexpr uint16_t kTransparencyBitmap = 1;
  static constexpr uint16_t kUserMaskBitmap = 2;
  // The transparency masks of a thumbnail and of a composite image.
  static constexpr uint16_t kThumbnailTransparencyBitmap = 6;
  static constexpr uint16_t kCompositeTransparencyBitmap = 9;
  uint32_t chunkSize = 0;
  uint32_t compressedLength = 0;
  uint32_t uncompressedLength = 0;
  uint16_t bitmapType = kImageBitmap;
  uint16_t channelType = 0;

  template <typename Io>
  constexpr void Fields(Io& io, uint16_t major) {
    if (Chunked(major)) io.U32(chunkSize);
    io.U32(compressedLength);
    io.U32(uncompressedLength);
    io.U16(bitmapType);
    io.U16(channelType);
  }
};

// Bytes of a record as the given version lays it out.
template <typename Record>
constexpr size_t SizeOf(Record record, uint16_t major) {
  FieldSize size;
  record.Fields(size, major);
  return size.bytes;
}

constexpr size_t HeaderSize(uint16_t major) {
  return SizeOf(BlockHeader{}, major);
}

// Which records open with a chunk size in chunked files (all but the two headers).
template <typename Record>
constexpr bool kHasChunkSize = requires(Record r) {
  r.chunkSize;
};

// Appends a record; in a chunked file its chunk size is set to the record's own measured size first.
template <typename Record>
void Put(FieldWriter& out, Record record, uint16_t major) {
  size_t size = SizeOf(record, major);
  if constexpr (kHasChunkSize<Record>) record.chunkSize = static_cast<uint32_t>(size);
  [[maybe_unused]] size_t before = out.Size();
  record.Fields(out, major);
  assert(out.Size() - before == size);
}

inline void PutHeader(FieldWriter& out, uint16_t id, uint32_t totalLength, uint16_t major) {
  BlockHeader header;
  header.id = id;
  header.initialLength = totalLength;
  header.totalLength = totalLength;
  Put(out, header, major);
}

// Reads a record within the cursor's block. A chunk must hold at least the fields known here; any
// further bytes of a longer chunk are skipped.
template <typename Record>
Record Get(BlockCursor& cursor, uint16_t major) {
  Record record;
  uint64_t start = cursor.Position();
  FieldReader in(cursor);
  record.Fields(in, major);
  if constexpr (kHasChunkSize<Record>) {
    if (Chunked(major)) {
      uint64_t consumed = cursor.Position() - start;
      if (record.chunkSize < consumed) throw BlockFormatError{cursor.Block()};
      cursor.Skip(record.chunkSize - consumed);
    }
  }
  return record;
}

// Reads a block header (checking its marker) and returns the block's data as a cursor of its own; `cursor`
// continues at the block's declared end.
inline BlockCursor EnterBlock(BlockCursor& cursor, uint16_t major, BlockHeader* header = nullptr) {
  BlockHeader h = Get<BlockHeader>(cursor, major);
  if (h.marker != kBlockMarker) throw BlockFormatError{cursor.Block()};
  if (header) *header = h;
  return cursor.Enter(h.totalLength, h.id);
}

// True when a block header, rather than a chunk, starts at the cursor.
inline bool BlockFollows(BlockCursor& cursor) {
  if (cursor.Remaining() < kBlockMarker.size()) return false;
  std::array<unsigned char, 4> marker{};
  uint64_t start = cursor.Position();
  cursor.Bytes(marker.data(), marker.size());
  cursor.MoveTo(start);
  return marker == kBlockMarker;
}

static_assert(SizeOf(FileHeader{}, kWrittenMajorVersion) == 36);
static_assert(HeaderSize(kWrittenMajorVersion) == 10 && HeaderSize(kMajorVersion3) == 14);
static_assert(SizeOf(GeneralImageAttributes{}, kWrittenMajorVersion) == 46);
static_assert(SizeOf(GeneralImageAttributes{}, kMajorVersion3) == 38);
static_assert(SizeOf(TubeAttributes{}, kWrittenMajorVersion) == 30);
static_assert(SizeOf(TubeAttributes{}, kMajorVersion3) == 539);
static_assert(SizeOf(CompositeImageBankInfo{}, kWrittenMajorVersion) == 8);
static_assert(SizeOf(CompositeImageAttributes{}, kWrittenMajorVersion) == 24);
static_assert(SizeOf(JpegImageInfo{}, kWrittenMajorVersion) == 14);
static_assert(SizeOf(LayerInfo{}, kWrittenMajorVersion) == 121);
static_assert(SizeOf(LayerInfo{}, kMajorVersion3) + SizeOf(LayerBitmapInfo{}, kMajorVersion3) == 375);
static_assert(SizeOf(LayerBitmapInfo{}, kWrittenMajorVersion) == 8);
static_assert(SizeOf(ChannelInfo{}, kWrittenMajorVersion) == 16);
static_assert(SizeOf(ChannelInfo{}, kMajorVersion3) == 12);
static_assert(SizeOf(ColourPaletteInfo{}, kWrittenMajorVersion) == 8);
static_assert(SizeOf(CompositeImageInfo{}, kWrittenMajorVersion) == 8);
static_assert(SizeOf(Version3ThumbnailAttributes{}, kMajorVersion3) == 24);

}  // namespace tube_blocks
