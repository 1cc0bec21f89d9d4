#include "psp/tube_reader.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "common/checked_math.h"
#include "common/limits.h"
#include "psp/background_task.h"
#include "psp/block_cursor.h"
#include "psp/channel_decode.h"
#include "psp/codecs.h"
#include "psp/tube_blocks.h"

using namespace tube_blocks;
using Refusal = TubeFileReader::Refusal;

namespace {

// Thumbnails are small (ours have 80 pixels on the longer side); a larger one is not decoded, and the file
// then opens without a thumbnail.
constexpr int32_t kMaxThumbnailSide = 1024;
// Tube files hold a handful of top-level blocks; a directory far beyond that is a crafted file.
constexpr size_t kMaxDirectoryEntries = 65536;
// Stands for the 36 bytes of signature and version where a block id is expected.
constexpr uint32_t kFileHeader = kWholeFile + 1;

// A refusal other than a block's bounds: what is wrong, in which block, with up to two numbers for the text.
struct Refused {
  Refusal kind;
  uint32_t block = kWholeFile;
  int64_t first = 0;
  int64_t second = 0;
};

[[noreturn]] void Damaged(uint32_t block) {
  throw BlockFormatError{block};
}

const char* BlockName(uint32_t id, uint16_t major) {
  switch (id) {
    case kGeneralImageAttributesId:
      return "General Image Attributes";
    case kCreatorId:
      return "Creator";
    case kColourPaletteId:
      return "Colour Palette";
    case kLayerBankId:
      return "Layer Bank";
    case kLayerId:
      return "Layer";
    case kChannelId:
      return "Channel";
    case kSelectionId:
      return "Selection";
    case kAlphaBankId:
      return "Alpha Bank";
    case kAlphaChannelId:
      return "Alpha Channel";
    case kThumbnailOrCompositeImageId:
      return Chunked(major) ? "Composite Image" : "Thumbnail";
    case kExtendedDataId:
      return "Extended Data";
    case kTubeId:
      return "Tube";
    case kCompositeImageBankId:
      return "Composite Image Bank";
    case kCompositeImageAttributesId:
      return "Composite Image Attributes";
    case kJpegImageId:
      return "JPEG Image";
    default:
      return nullptr;
  }
}

// The one place where a refusal becomes words.
void Describe(const Refused& r, uint16_t major, char* text, size_t size) {
  const char* name = r.block < kWholeFile ? BlockName(r.block, major) : nullptr;
  char block[48];
  if (r.block == kWholeFile)
    std::snprintf(block, sizeof block, "a block header");
  else if (r.block == kFileHeader)
    std::snprintf(block, sizeof block, "its PSP file header");
  else if (name)
    std::snprintf(block, sizeof block, "its %s block", name);
  else
    std::snprintf(block, sizeof block, "its block of id %" PRIu32, r.block);
  switch (r.kind) {
    case Refusal::kNone:
      text[0] = 0;
      return;
    case Refusal::kNotPsp:
      std::snprintf(text, size, "not a PSP file");
      return;
    case Refusal::kTooOld:
      std::snprintf(text, size,
                    "PSP format %" PRId64 ".%" PRId64 " is older than 3.0, the oldest that is read", r.first,
                    r.second);
      return;
    case Refusal::kTruncated:
      std::snprintf(text, size, "truncated: the file ends inside %s", block);
      return;
    case Refusal::kMissingBlock:
      std::snprintf(text, size, "has no %s block", name ? name : "needed");
      return;
    case Refusal::kDamaged:
      std::snprintf(text, size, "damaged: %s makes no sense", block);
      return;
    case Refusal::kUnsupportedCoding:
      std::snprintf(text, size, "unsupported channel coding %" PRId64 " (none, RLE and LZ77 are read)",
                    r.first);
      return;
    case Refusal::kUnsupportedDepth:
      std::snprintf(text, size, "unsupported bit depth %" PRId64 " (8 and 24 are read)", r.first);
      return;
    case Refusal::kUnsupportedSize:
      std::snprintf(text, size, "a picture of %" PRId64 " x %" PRId64 " is larger than %" PRId32 " on a side",
                    r.first, r.second, limits::kMaxSide);
      return;
    case Refusal::kShortChannel:
      std::snprintf(text, size,
                    "damaged: a channel of %" PRId64 " bytes cannot fill its layer of %" PRId64 " pixels",
                    r.first, r.second);
      return;
    case Refusal::kNotRaster:
      std::snprintf(text, size, "its layer (of type %" PRId64 ") holds no pixels", r.first);
      return;
    case Refusal::kNoLayer:
      std::snprintf(text, size, "holds no layer");
      return;
    case Refusal::kSeveralLayers:
      std::snprintf(text, size, "holds %" PRId64 " layers; a picture tube has one", r.first);
      return;
    case Refusal::kUnreadable:
      std::snprintf(text, size, "cannot be read: the system refused a read or a move");
      return;
    case Refusal::kOutOfMemory:
      std::snprintf(text, size, "not enough memory to read it");
      return;
  }
}

// How a channel's bytes become pixels.
enum class Role { kRed, kGreen, kBlue, kGrey, kIndex, kAlpha, kSkipped };

const char* RoleName(Role role) {
  static const char* const kNames[] = {"red", "green", "blue", "grey", "index", "transparency", "other"};
  return kNames[static_cast<int>(role)];
}

// Where a channel's stored data lies and what it is.
struct ChannelPlan {
  uint64_t begin = 0;
  uint64_t end = 0;
  Role role = Role::kSkipped;
};

// How the colour of a bitmap is stored: 24-bit RGB, or 8-bit greyscale or palette indices.
struct ColourForm {
  uint16_t bitDepth = 24;
  bool greyscale = false;
  uint16_t compression = kCompressionLz77;
  std::array<unsigned char, 256 * 3> palette{};
};

// The role of one channel block of a bitmap in `form`, or damage when its types do not fit the form. A
// layer's colour is its image bitmap and its transparency the transparency mask; a thumbnail's colour is any
// bitmap but a transparency mask, and it keeps no transparency.
Role RoleOf(const ChannelInfo& channel, const ColourForm& form, bool thumbnail) {
  const bool eight = form.bitDepth == 8;
  const bool colour = thumbnail ? channel.bitmapType != ChannelInfo::kTransparencyBitmap &&
                                      channel.bitmapType != ChannelInfo::kThumbnailTransparencyBitmap &&
                                      channel.bitmapType != ChannelInfo::kCompositeTransparencyBitmap
                                : channel.bitmapType == ChannelInfo::kImageBitmap;
  if (colour) {
    if (eight && channel.channelType == 0) return form.greyscale ? Role::kGrey : Role::kIndex;
    if (!eight && channel.channelType >= 1 && channel.channelType <= 3)
      return static_cast<Role>(channel.channelType - 1);
    Damaged(kChannelId);
  }
  if (!thumbnail && channel.bitmapType == ChannelInfo::kTransparencyBitmap) {
    if (channel.channelType != 0) Damaged(kChannelId);
    return Role::kAlpha;
  }
  // Other bitmaps (user masks and the like) are passed over.
  return Role::kSkipped;
}

// Reads the channel block at the cursor; its data follows the record and must lie within the block.
ChannelPlan PlanChannel(BlockCursor& channel, uint16_t major, const ColourForm& form, bool thumbnail,
                        uint32_t* length) {
  ChannelInfo info = Get<ChannelInfo>(channel, major);
  if (info.compressedLength > channel.Remaining()) Damaged(kChannelId);
  *length = info.compressedLength;
  ChannelPlan plan;
  plan.begin = channel.Position();
  plan.end = plan.begin + info.compressedLength;
  plan.role = RoleOf(info, form, thumbnail);
  return plan;
}

// The entries of a Colour Palette block, as red, green, blue; indices past the last entry stay black.
void ReadPalette(BlockCursor& block, uint16_t major, ColourForm& form) {
  ColourPaletteInfo info = Get<ColourPaletteInfo>(block, major);
  if (info.entryCount > block.Remaining() / 4) Damaged(kColourPaletteId);
  form.palette.fill(0);
  for (uint32_t i = 0; i < info.entryCount && i < 256; ++i) {
    unsigned char entry[4];
    block.Bytes(entry, 4);
    // Blue first, as in a Windows palette quad and as GIMP reads it, though the format's table lists red
    // first.
    form.palette[i * 3] = entry[2];
    form.palette[i * 3 + 1] = entry[1];
    form.palette[i * 3 + 2] = entry[0];
  }
}

// The most pixels one stored byte can become: deflate expands at most about 1032 to 1, a run of RLE gives
// 127 pixels from two bytes, stored bytes are one pixel each.
uint64_t MostPixelsPerByte(uint16_t compression) {
  if (compression == kCompressionLz77) return 1032;
  if (compression == kCompressionRle) return 64;
  return 1;
}

bool SupportedDepth(uint16_t depth) {
  return depth == 8 || depth == 24;
}

bool SupportedCoding(uint16_t compression) {
  return compression == kCompressionNone || compression == kCompressionRle || compression == kCompressionLz77;
}

// Pixels of a decoded plane placed on an image: the plane is `width` x `height` bytes whose top-left pixel
// lands on (left, top) of the image, which may be partly or wholly outside the image's bounds.
class Placement {
 public:
  Placement(const Image<unsigned char>& image, int64_t left, int64_t top, int64_t width, int64_t height)
      : left_(left), top_(top), width_(width) {
    const Rect& b = image.Bounds();
    int64_t l = std::max<int64_t>(left, b.left), t = std::max<int64_t>(top, b.top);
    int64_t r = std::min<int64_t>(left + width, b.right), bottom = std::min<int64_t>(top + height, b.bottom);
    if (r > l && bottom > t)
      visible_ = Rect(static_cast<int32_t>(l), static_cast<int32_t>(t), static_cast<int32_t>(r),
                      static_cast<int32_t>(bottom));
  }

  // The part of the image that the plane covers (empty when none).
  const Rect& Visible() const { return visible_; }

  // Calls `row(source, destination, n)` for each visible row of the plane.
  template <typename RowFunction>
  void ForEachRow(Image<unsigned char>& image, const unsigned char* plane, RowFunction row) const {
    if (visible_.IsEmpty()) return;
    const size_t n = static_cast<size_t>(visible_.Width());
    for (int32_t y = visible_.top; y < visible_.bottom; ++y) {
      const unsigned char* source = plane + static_cast<size_t>(y - top_) * static_cast<size_t>(width_) +
                                    static_cast<size_t>(visible_.left - left_);
      row(source, image.PixelAddress({visible_.left, y}), n);
    }
  }

 private:
  int64_t left_;
  int64_t top_;
  int64_t width_;
  Rect visible_;
};

// Writes a decoded plane into the bytes of the image's pixels that `role` stands for.
void Scatter(Image<unsigned char>& image, const Placement& placement, const unsigned char* plane, Role role,
             const ColourForm& form) {
  const size_t stride = static_cast<size_t>(image.PixelStride());
  placement.ForEachRow(image, plane, [&](const unsigned char* source, unsigned char* pixel, size_t n) {
    switch (role) {
      case Role::kGrey:
        for (size_t i = 0; i < n; ++i, pixel += stride) pixel[0] = pixel[1] = pixel[2] = source[i];
        return;
      case Role::kIndex:
        for (size_t i = 0; i < n; ++i, pixel += stride) std::memcpy(pixel, &form.palette[source[i] * 3u], 3);
        return;
      default: {
        const size_t byte = role == Role::kAlpha ? 3 : static_cast<size_t>(role);
        // The layer's pixels are four bytes; a constant stride lets the compiler widen the loop.
        if (stride == 4) {
          for (size_t i = 0; i < n; ++i) pixel[i * 4 + byte] = source[i];
        } else {
          for (size_t i = 0; i < n; ++i) pixel[i * stride + byte] = source[i];
        }
        return;
      }
    }
  });
}

// Sets the bytes `mask` names of every pixel of `rect` (within the image) to `value`.
void FillBytes(Image<unsigned char>& image, const Rect& rect, std::array<bool, 4> mask, unsigned char value) {
  if (rect.IsEmpty() || !(mask[0] || mask[1] || mask[2] || mask[3])) return;
  const size_t stride = static_cast<size_t>(image.PixelStride());
  const bool all = mask[0] && mask[1] && mask[2] && mask[3] && stride == 4;
  const size_t width = static_cast<size_t>(rect.Width());
  for (int32_t y = rect.top; y < rect.bottom; ++y) {
    unsigned char* row = image.PixelAddress({rect.left, y});
    if (all) {
      std::memset(row, value, width * 4);
      continue;
    }
    for (size_t x = 0; x < width; ++x)
      for (size_t b = 0; b < stride && b < 4; ++b)
        if (mask[b]) row[x * stride + b] = value;
  }
}

// Decodes the channels of one bitmap, each into a plane of `width` x `height` bytes, and hands each plane
// with its role to `place` in file order, so that a later channel that names the same bytes as an earlier one
// wins. Two channels at a time are decoded side by side: the first on a second thread while this one reads
// and decodes the second.
template <typename Place>
void DecodePlanes(BlockInput& input, const std::vector<ChannelPlan>& channels, const ColourForm& form,
                  int64_t width, int64_t height, ProgressUpdateSink* progress, double start, double end,
                  Place place) {
  auto area = CheckedMul(static_cast<size_t>(width), static_cast<size_t>(height));
  if (!area) throw std::bad_alloc();
  std::array<std::unique_ptr<unsigned char[]>, 2> planes;
  std::array<StoredBytes, 2> stored;
  std::array<ChannelDecoding, 2> decodings;
  std::array<Role, 2> roles{};
  auto finish = [&](size_t slot) {
    decodings[slot].Finish();
    place(planes[slot].get(), roles[slot]);
  };
  // Declared after what it works on, so that it is waited for before they go.
  BackgroundTask worker;
  bool pending = false;
  const size_t last = channels.size() > 1 ? channels.size() - 1 : 1;
  for (size_t i = 0; i < channels.size(); ++i) {
    if (progress) progress->UpdateProgress(start + (end - start) * (static_cast<double>(i) / last));
    const ChannelPlan& channel = channels[i];
    if (channel.role == Role::kSkipped) continue;
    const size_t slot = pending ? 1 : 0;
    if (!planes[slot]) planes[slot] = std::make_unique_for_overwrite<unsigned char[]>(*area ? *area : 1);
    roles[slot] = channel.role;
    decodings[slot].Load(form.compression, BlockCursor(input, channel.begin, channel.end, kChannelId),
                         planes[slot].get(), *area, stored[slot]);
    if (!pending) {
      worker.Start(decodings[0]);
      pending = true;
      continue;
    }
    decodings[1]();
    worker.Wait();
    finish(0);
    finish(1);
    pending = false;
  }
  if (pending) {
    worker.Wait();
    finish(0);
  }
  if (progress && channels.size() < 2) progress->UpdateProgress(end);
}

// Decodes the channels of one bitmap into `image` at `placement`, and fills the bytes that no channel
// supplied: colour with 0, transparency with 255 (a bitmap without a mask is opaque).
void DecodeBitmap(BlockInput& input, const std::vector<ChannelPlan>& channels, const ColourForm& form,
                  int64_t width, int64_t height, Image<unsigned char>& image, const Placement& placement,
                  ProgressUpdateSink* progress, double start, double end) {
  std::array<bool, 4> missing = {true, true, true, true};
  DecodePlanes(input, channels, form, width, height, progress, start, end,
               [&](const unsigned char* plane, Role role) {
                 Scatter(image, placement, plane, role, form);
                 if (role == Role::kGrey || role == Role::kIndex)
                   missing[0] = missing[1] = missing[2] = false;
                 else
                   missing[role == Role::kAlpha ? 3 : static_cast<size_t>(role)] = false;
               });
  FillBytes(image, placement.Visible(), {missing[0], missing[1], missing[2], false}, 0);
  FillBytes(image, placement.Visible(), {false, false, false, missing[3]}, 255);
}

}  // namespace

struct TubeFileReader::State {
  explicit State(QvFile& f) : file(f) {}

  QvFile& file;
  uint16_t major = 0;
  uint16_t minor = 0;
  int32_t width = 0;
  int32_t height = 0;
  int32_t columns = 1;
  int32_t rows = 1;
  bool hasTube = false;
  bool infoRead = false;
  ColourForm form;
  // The stored pixels of the layer: their rectangle on the canvas, in 64 bits since the file's rectangles
  // may lie anywhere.
  int64_t layerLeft = 0;
  int64_t layerTop = 0;
  int64_t layerWidth = 0;
  int64_t layerHeight = 0;
  std::vector<ChannelPlan> layerChannels;
  std::unique_ptr<Image<unsigned char>> thumbnail;
  std::vector<BlockEntry> directory;
  std::vector<Channel> channels;
  std::vector<uint32_t> channelLengths;
  Refusal refusal = Refusal::kNone;
  char reason[160] = {};

  void Refuse(const Refused& r) {
    refusal = r.kind;
    Describe(r, major, reason, sizeof reason);
  }

  void Clear() {
    infoRead = false;
    major = minor = 0;
    width = height = 0;
    columns = rows = 1;
    hasTube = false;
    form = ColourForm{};
    layerChannels.clear();
    directory.clear();
    channels.clear();
    channelLengths.clear();
    thumbnail.reset();
    refusal = Refusal::kNone;
    reason[0] = 0;
  }

  const BlockEntry* Entry(uint16_t id) const {
    for (const BlockEntry& entry : directory)
      if (entry.id == id) return &entry;
    return nullptr;
  }

  BlockCursor Open(BlockInput& input, const BlockEntry& entry) const {
    return BlockCursor(input, entry.dataPosition, entry.dataPosition + entry.totalLength, entry.id);
  }

  void ReadDirectory(BlockInput& input) {
    BlockCursor whole(input, 0, input.Size());
    std::array<unsigned char, 32> signature{};
    const size_t present = static_cast<size_t>(std::min<uint64_t>(input.Size(), signature.size()));
    whole.Bytes(signature.data(), present);
    // A file that is the start of a PSP header and no more is a PSP file cut short.
    if (present == 0 || std::memcmp(signature.data(), kSignature.data(), present) != 0)
      throw Refused{Refusal::kNotPsp};
    if (input.Size() < SizeOf(FileHeader{}, kWrittenMajorVersion)) throw BlockFormatError{kFileHeader, true};
    whole.MoveTo(0);
    FileHeader header = Get<FileHeader>(whole, kWrittenMajorVersion);
    major = header.major;
    minor = header.minor;
    if (major < kMajorVersion3) throw Refused{Refusal::kTooOld, kWholeFile, major, minor};
    // Every block header is checked against the end of the file before it is listed, so the walk ends
    // exactly at the end of the file or refuses it.
    while (!whole.AtEnd()) {
      if (directory.size() == kMaxDirectoryEntries) Damaged(kWholeFile);
      BlockHeader block;
      BlockCursor data = EnterBlock(whole, major, &block);
      directory.push_back({data.Position(), block.id, block.initialLength, block.totalLength});
    }
  }

  void ReadAttributes(BlockInput& input) {
    const BlockEntry* entry = Entry(kGeneralImageAttributesId);
    if (!entry) throw Refused{Refusal::kMissingBlock, kGeneralImageAttributesId};
    BlockCursor block = Open(input, *entry);
    GeneralImageAttributes attributes = Get<GeneralImageAttributes>(block, major);
    if (attributes.width < 1 || attributes.height < 1) Damaged(kGeneralImageAttributesId);
    if (attributes.width > limits::kMaxSide || attributes.height > limits::kMaxSide)
      throw Refused{Refusal::kUnsupportedSize, kGeneralImageAttributesId, attributes.width,
                    attributes.height};
    if (!SupportedDepth(attributes.bitDepth))
      throw Refused{Refusal::kUnsupportedDepth, kGeneralImageAttributesId, attributes.bitDepth};
    if (!SupportedCoding(attributes.compression))
      throw Refused{Refusal::kUnsupportedCoding, kGeneralImageAttributesId, attributes.compression};
    width = attributes.width;
    height = attributes.height;
    form.bitDepth = attributes.bitDepth;
    form.greyscale = attributes.greyscale != 0;
    form.compression = attributes.compression;
    if (form.bitDepth == 8 && !form.greyscale) {
      const BlockEntry* palette = Entry(kColourPaletteId);
      if (!palette) throw Refused{Refusal::kMissingBlock, kColourPaletteId};
      BlockCursor paletteBlock = Open(input, *palette);
      ReadPalette(paletteBlock, major, form);
    }
  }

  void ReadTube(BlockInput& input) {
    const BlockEntry* entry = Entry(kTubeId);
    if (!entry) return;
    BlockCursor block = Open(input, *entry);
    TubeAttributes tube = Get<TubeAttributes>(block, major);
    // A tube without cells cannot be cut into stamps; its counts would also divide the picture.
    if (tube.columns < 1 || tube.rows < 1) Damaged(kTubeId);
    columns = tube.columns;
    rows = tube.rows;
    hasTube = true;
  }

  // Finds the one layer, checks that it is a raster layer that fits, and plans its channels.
  void PlanLayer(BlockInput& input) {
    const BlockEntry* entry = Entry(kLayerBankId);
    if (!entry) throw Refused{Refusal::kMissingBlock, kLayerBankId};
    BlockCursor bank = Open(input, *entry);
    int64_t count = 0;
    uint64_t first = 0;
    while (!bank.AtEnd()) {
      BlockHeader header;
      BlockCursor block = EnterBlock(bank, major, &header);
      if (header.id != kLayerId) continue;
      if (count++ == 0) first = block.Position();
    }
    if (count == 0) throw Refused{Refusal::kNoLayer, kLayerBankId};
    if (count > 1) throw Refused{Refusal::kSeveralLayers, kLayerBankId, count};

    bank.MoveTo(first - HeaderSize(major));
    BlockCursor layer = EnterBlock(bank, major);
    LayerInfo info = Get<LayerInfo>(layer, major);
    // Version 3 knows normal and floating layers (0, 1); later versions raster and floating raster (1, 2).
    const bool raster = Chunked(major) ? info.layerType == 1 || info.layerType == 2 : info.layerType <= 1;
    if (!raster) throw Refused{Refusal::kNotRaster, kLayerId, info.layerType};
    if (Chunked(major)) {
      // Extension sub-blocks stand between the information and the bitmap chunk.
      while (BlockFollows(layer)) EnterBlock(layer, major);
    }
    LayerBitmapInfo bitmap = Get<LayerBitmapInfo>(layer, major);

    // The file holds the pixels of the saved rectangle, which lies within the layer's rectangle and is given
    // relative to it.
    const Rect& r = info.imageRect;
    const Rect& s = info.savedImageRect;
    if (r.Width() < 0 || r.Height() < 0 || s.left < 0 || s.top < 0 || s.Width() < 0 || s.Height() < 0 ||
        s.right > r.Width() || s.bottom > r.Height())
      Damaged(kLayerId);
    if (s.Width() > limits::kMaxSide || s.Height() > limits::kMaxSide)
      throw Refused{Refusal::kUnsupportedSize, kLayerId, s.Width(), s.Height()};
    layerLeft = int64_t{r.left} + s.left;
    layerTop = int64_t{r.top} + s.top;
    layerWidth = s.Width();
    layerHeight = s.Height();

    // Other sub-blocks among the channels are passed over; the layer must hold as many channels as it says.
    for (uint16_t found = 0; found < bitmap.channelCount;) {
      if (layer.AtEnd()) Damaged(kLayerId);
      BlockHeader header;
      BlockCursor channel = EnterBlock(layer, major, &header);
      if (header.id != kChannelId) continue;
      uint32_t length = 0;
      layerChannels.push_back(PlanChannel(channel, major, form, false, &length));
      channels.push_back({RoleName(layerChannels.back().role), length});
      channelLengths.push_back(length);
      ++found;
    }
    // Streams that cannot fill the layer are refused here, before a caller is told the picture's size and
    // makes room for it: a file of a few hundred bytes must not make a host allocate gigabytes.
    const uint64_t pixels = static_cast<uint64_t>(layerWidth) * static_cast<uint64_t>(layerHeight);
    for (size_t i = 0; i < layerChannels.size(); ++i) {
      if (layerChannels[i].role == Role::kSkipped) continue;
      const uint64_t stored = layerChannels[i].end - layerChannels[i].begin;
      if (stored * MostPixelsPerByte(form.compression) < pixels)
        throw Refused{Refusal::kShortChannel, kChannelId, static_cast<int64_t>(stored),
                      static_cast<int64_t>(pixels)};
    }
  }

  // Decodes a thumbnail stored as channels: `block` stands after the attributes, at an optional palette
  // sub-block and the channel sub-blocks. An unsupported form leaves the file without a thumbnail.
  void ReadChannelThumbnail(BlockInput& input, BlockCursor& block, int32_t w, int32_t h, uint16_t bitDepth,
                            uint16_t compression, uint16_t channelCount) {
    if (!SupportedDepth(bitDepth) || !SupportedCoding(compression)) return;
    ColourForm thumbnailForm;
    thumbnailForm.bitDepth = bitDepth;
    thumbnailForm.compression = compression;
    thumbnailForm.greyscale = true;
    std::vector<ChannelPlan> plans;
    for (uint16_t found = 0; found < channelCount;) {
      if (block.AtEnd()) Damaged(block.Block());
      BlockHeader header;
      BlockCursor sub = EnterBlock(block, major, &header);
      if (header.id == kColourPaletteId) {
        ReadPalette(sub, major, thumbnailForm);
        thumbnailForm.greyscale = false;
      } else if (header.id == kChannelId) {
        uint32_t length = 0;
        plans.push_back(PlanChannel(sub, major, thumbnailForm, true, &length));
        ++found;
      }
    }
    // Plans were made before the palette may have been seen: index or grey is settled now.
    for (ChannelPlan& plan : plans)
      if (plan.role == Role::kGrey || plan.role == Role::kIndex)
        plan.role = thumbnailForm.greyscale ? Role::kGrey : Role::kIndex;
    auto picture = std::make_unique<Image<unsigned char>>(kRGBFormat, Rect(0, 0, w, h), nullptr);
    picture->AllocatePixels();
    Placement placement(*picture, 0, 0, w, h);
    DecodeBitmap(input, plans, thumbnailForm, w, h, *picture, placement, nullptr, 0.0, 1.0);
    thumbnail = std::move(picture);
  }

  void ReadJpegThumbnail(BlockCursor& block, int32_t w, int32_t h) {
    JpegImageInfo image = Get<JpegImageInfo>(block, major);
    if (image.imageType != JpegImageInfo::kThumbnailType || image.compressedSize > block.Remaining())
      Damaged(kJpegImageId);
    auto picture = std::make_unique<Image<unsigned char>>(kRGBFormat, Rect(0, 0, w, h), nullptr);
    picture->AllocatePixels();
    auto stream =
        std::make_unique_for_overwrite<unsigned char[]>(image.compressedSize ? image.compressedSize : 1);
    block.Bytes(stream.get(), image.compressedSize);
    if (!DecompressJPEGFromMemory(stream.get(), image.compressedSize, *picture, nullptr, 0.0, 1.0).Ok())
      Damaged(kJpegImageId);
    thumbnail = std::move(picture);
  }

  // Major version 4 and later: the composite image bank lists the attributes of every image first, then the
  // images in the same order. The last one of thumbnail type is taken, JPEG or channels.
  void ReadBankThumbnail(BlockInput& input) {
    const BlockEntry* entry = Entry(kCompositeImageBankId);
    if (!entry) return;
    BlockCursor bank = Open(input, *entry);
    CompositeImageBankInfo info = Get<CompositeImageBankInfo>(bank, major);
    bool found = false;
    uint32_t index = 0;
    CompositeImageAttributes chosen;
    for (uint32_t k = 0; k < info.imageCount; ++k) {
      BlockHeader header;
      BlockCursor block = EnterBlock(bank, major, &header);
      if (header.id != kCompositeImageAttributesId) Damaged(kCompositeImageBankId);
      auto attributes = Get<CompositeImageAttributes>(block, major);
      if (attributes.imageType != CompositeImageAttributes::kThumbnailType) continue;
      found = true;
      index = k;
      chosen = attributes;
    }
    if (!found) return;
    if (chosen.width < 1 || chosen.height < 1) Damaged(kCompositeImageAttributesId);
    if (chosen.width > kMaxThumbnailSide || chosen.height > kMaxThumbnailSide) return;
    for (uint32_t k = 0; k < index; ++k) EnterBlock(bank, major);

    BlockHeader header;
    BlockCursor block = EnterBlock(bank, major, &header);
    if (chosen.compression == kCompressionJpeg) {
      if (header.id != kJpegImageId || chosen.bitDepth != 24 || chosen.planeCount != 1)
        Damaged(kCompositeImageAttributesId);
      ReadJpegThumbnail(block, chosen.width, chosen.height);
      return;
    }
    if (header.id != kThumbnailOrCompositeImageId) Damaged(kCompositeImageAttributesId);
    CompositeImageInfo image = Get<CompositeImageInfo>(block, major);
    ReadChannelThumbnail(input, block, chosen.width, chosen.height, chosen.bitDepth, chosen.compression,
                         image.channelCount);
  }

  void ReadVersion3Thumbnail(BlockInput& input) {
    const BlockEntry* entry = Entry(kThumbnailOrCompositeImageId);
    if (!entry) return;
    BlockCursor block = Open(input, *entry);
    auto attributes = Get<Version3ThumbnailAttributes>(block, major);
    if (attributes.width < 1 || attributes.height < 1) Damaged(kThumbnailOrCompositeImageId);
    if (attributes.width > kMaxThumbnailSide || attributes.height > kMaxThumbnailSide) return;
    ReadChannelThumbnail(input, block, attributes.width, attributes.height, attributes.bitDepth,
                         attributes.compression, attributes.channelCount);
  }

  // Runs one step of reading, turning every way it can fail into its result and its reason.
  template <typename Step>
  QvResult Guarded(Step step) {
    try {
      step();
      return QvResult::Success();
    } catch (const Refused& r) {
      Refuse(r);
      return QvResult::NotTubeFile();
    } catch (const BlockFormatError& e) {
      Refuse({e.truncated ? Refusal::kTruncated : Refusal::kDamaged, e.block});
      return QvResult::NotTubeFile();
    } catch (const QvFile::FileError&) {
      Refuse({Refusal::kUnreadable});
      return QvResult::NotTubeFile();
    } catch (const BlockSeekError&) {
      Refuse({Refusal::kUnreadable});
      return QvResult::Failure();
    } catch (const std::bad_alloc&) {
      Refuse({Refusal::kOutOfMemory});
      return QvResult::OutOfMemory();
    }
  }
};

TubeFileReader::TubeFileReader(QvFile& file) : state_(std::make_unique<State>(file)) {}

TubeFileReader::~TubeFileReader() = default;

QvResult TubeFileReader::ReadInfo() {
  State& s = *state_;
  s.Clear();
  QvResult result = s.Guarded([&s] {
    BlockInput input(s.file);
    s.ReadDirectory(input);
    s.ReadAttributes(input);
    s.ReadTube(input);
    s.PlanLayer(input);
    if (Chunked(s.major))
      s.ReadBankThumbnail(input);
    else
      s.ReadVersion3Thumbnail(input);
  });
  if (!result.Ok()) {
    s.thumbnail.reset();
    return result;
  }
  s.infoRead = true;
  return result;
}

QvResult TubeFileReader::ReadLayer(Image<unsigned char>& image, ProgressUpdateSink* progress,
                                   double progressStart, double progressEnd) {
  State& s = *state_;
  if (!s.infoRead) return QvResult::NotTubeFile();
  if (image.Format().channelCount != 4 || image.PixelStride() != 4 || !image.Data() ||
      static_cast<int64_t>(image.RowStride()) < image.Bounds().Width() * 4)
    return QvResult::Failure();
  s.refusal = Refusal::kNone;
  s.reason[0] = 0;
  return s.Guarded([&] {
    BlockInput input(s.file);
    Placement placement(image, s.layerLeft, s.layerTop, s.layerWidth, s.layerHeight);
    DecodeBitmap(input, s.layerChannels, s.form, s.layerWidth, s.layerHeight, image, placement, progress,
                 progressStart, progressEnd);
    // Pixels that the layer does not cover are transparent black.
    const Rect& b = image.Bounds();
    const Rect& v = placement.Visible();
    const std::array<bool, 4> all = {true, true, true, true};
    if (v.IsEmpty()) {
      FillBytes(image, b, all, 0);
      return;
    }
    FillBytes(image, Rect(b.left, b.top, v.right, v.top), all, 0);
    FillBytes(image, Rect(v.right, b.top, b.right, v.bottom), all, 0);
    FillBytes(image, Rect(v.left, v.bottom, b.right, b.bottom), all, 0);
    FillBytes(image, Rect(b.left, v.top, v.left, b.bottom), all, 0);
  });
}

bool TubeFileReader::PlanesCoverCanvas() const {
  const State& s = *state_;
  return s.infoRead && s.form.bitDepth == 24 && s.layerLeft == 0 && s.layerTop == 0 &&
         s.layerWidth == s.width && s.layerHeight == s.height;
}

QvResult TubeFileReader::ReadLayerPlanes(LayerPlaneSink& sink, ProgressUpdateSink* progress,
                                         double progressStart, double progressEnd) {
  State& s = *state_;
  if (!PlanesCoverCanvas()) return QvResult::Failure();
  s.refusal = Refusal::kNone;
  s.reason[0] = 0;
  bool delivered = true;
  QvResult result = s.Guarded([&] {
    BlockInput input(s.file);
    std::array<bool, 4> missing = {true, true, true, true};
    DecodePlanes(input, s.layerChannels, s.form, s.layerWidth, s.layerHeight, progress, progressStart,
                 progressEnd, [&](const unsigned char* plane, Role role) {
                   const int channel = role == Role::kAlpha ? 3 : static_cast<int>(role);
                   missing[static_cast<size_t>(channel)] = false;
                   delivered = delivered && sink.Plane(channel, plane);
                 });
    // Colour that no channel supplied is 0; without a transparency channel the layer is opaque.
    for (int channel = 0; channel < 4; ++channel)
      if (missing[static_cast<size_t>(channel)])
        delivered = delivered && sink.Fill(channel, channel == 3 ? 255 : 0);
  });
  if (result.Ok() && !delivered) return QvResult::Failure();
  return result;
}

int TubeFileReader::MajorVersion() const {
  return state_->major;
}
int TubeFileReader::MinorVersion() const {
  return state_->minor;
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
bool TubeFileReader::HasTube() const {
  return state_->hasTube;
}
const Image<unsigned char>* TubeFileReader::Thumbnail() const {
  return state_->thumbnail.get();
}
const std::vector<TubeFileReader::BlockEntry>& TubeFileReader::Directory() const {
  return state_->directory;
}
const std::vector<TubeFileReader::Channel>& TubeFileReader::Channels() const {
  return state_->channels;
}
const std::vector<uint32_t>& TubeFileReader::ChannelLengths() const {
  return state_->channelLengths;
}
TubeFileReader::Refusal TubeFileReader::RefusalKind() const {
  return state_->refusal;
}
const char* TubeFileReader::Reason() const {
  return state_->reason;
}
