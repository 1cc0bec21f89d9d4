#include "psp/tube_reader.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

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
  // Which layer, and what it is, for a layer that cannot be merged.
  std::string detail = {};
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
      // `second` is 1 where a layer's own pixels were asked for, 2 where the file's composite is damaged.
      std::snprintf(text, size, "%s, %s", r.detail.c_str(),
                    r.second == 1   ? "which holds no pixels of its own"
                    : r.second == 2 ? "and the file's composite of the picture makes no sense"
                                    : "and the file holds no composite of the picture to show instead");
      return;
    case Refusal::kNoLayer:
      std::snprintf(text, size, "holds no layer");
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
enum class Role { kRed, kGreen, kBlue, kGrey, kIndex, kAlpha, kSkipped, kMask };

const char* RoleName(Role role) {
  static const char* const kNames[] = {"red",   "green",        "blue",  "grey",
                                       "index", "transparency", "other", "mask"};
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

// Which bitmap a channel belongs to.
enum class Use { kLayer, kThumbnail, kComposite };

// The role of one channel block of a bitmap in `form`, or damage when its types do not fit the form. A
// layer's colour is its image bitmap, its transparency the transparency mask and its mask the user mask; a
// thumbnail's colour is any bitmap but a transparency mask, and it keeps no transparency; a composite's
// colour is the same, and its transparency the composite's transparency mask.
Role RoleOf(const ChannelInfo& channel, const ColourForm& form, Use use) {
  const bool eight = form.bitDepth == 8;
  const bool transparency = channel.bitmapType == ChannelInfo::kTransparencyBitmap ||
                            channel.bitmapType == ChannelInfo::kThumbnailTransparencyBitmap ||
                            channel.bitmapType == ChannelInfo::kCompositeTransparencyBitmap;
  const bool colour = use == Use::kLayer ? channel.bitmapType == ChannelInfo::kImageBitmap : !transparency;
  if (colour) {
    if (eight && channel.channelType == 0) return form.greyscale ? Role::kGrey : Role::kIndex;
    if (!eight && channel.channelType >= 1 && channel.channelType <= 3)
      return static_cast<Role>(channel.channelType - 1);
    Damaged(kChannelId);
  }
  if (use == Use::kLayer && channel.bitmapType == ChannelInfo::kTransparencyBitmap) {
    if (channel.channelType != 0) Damaged(kChannelId);
    return Role::kAlpha;
  }
  if (use == Use::kComposite && transparency && channel.channelType == 0) return Role::kAlpha;
  if (use == Use::kLayer && channel.bitmapType == ChannelInfo::kUserMaskBitmap && channel.channelType == 0)
    return Role::kMask;
  // Other bitmaps are passed over.
  return Role::kSkipped;
}

// Reads the channel block at the cursor; its data follows the record and must lie within the block.
ChannelPlan PlanChannel(BlockCursor& channel, uint16_t major, const ColourForm& form, Use use,
                        uint32_t* length) {
  ChannelInfo info = Get<ChannelInfo>(channel, major);
  if (info.compressedLength > channel.Remaining()) Damaged(kChannelId);
  *length = info.compressedLength;
  ChannelPlan plan;
  plan.begin = channel.Position();
  plan.end = plan.begin + info.compressedLength;
  plan.role = RoleOf(info, form, use);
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

// A stored plane of `width` x `height` pixels whose top-left pixel lands on (left, top) of an image, which it
// may cover partly or not at all: the part of the image it covers, and the window of the plane that holds it.
class Placement {
 public:
  Placement(const Rect& bounds, int64_t left, int64_t top, int64_t width, int64_t height) {
    const int64_t l = std::max<int64_t>(left, bounds.left), t = std::max<int64_t>(top, bounds.top);
    const int64_t r = std::min<int64_t>(left + width, bounds.right);
    const int64_t bottom = std::min<int64_t>(top + height, bounds.bottom);
    if (r <= l || bottom <= t) return;
    visible_ = Rect(static_cast<int32_t>(l), static_cast<int32_t>(t), static_cast<int32_t>(r),
                    static_cast<int32_t>(bottom));
    window_ = {static_cast<size_t>(width),   static_cast<size_t>(height), static_cast<size_t>(l - left),
               static_cast<size_t>(t - top), static_cast<size_t>(r - l),  static_cast<size_t>(bottom - t)};
  }

  // The part of the image that the plane covers (empty when none).
  const Rect& Visible() const { return visible_; }
  // The plane's bytes that are decoded: those under Visible(), one row after another.
  const PlaneWindow& Window() const { return window_; }

  // Calls `row(source, destination, n)` for each visible row of a decoded window.
  template <typename RowFunction>
  void ForEachRow(Image<unsigned char>& image, const unsigned char* window, RowFunction row) const {
    if (visible_.IsEmpty()) return;
    const size_t n = static_cast<size_t>(visible_.Width());
    for (int32_t y = visible_.top; y < visible_.bottom; ++y)
      row(window + static_cast<size_t>(y - visible_.top) * n, image.PixelAddress({visible_.left, y}), n);
  }

 private:
  Rect visible_;
  PlaneWindow window_;
};

// Writes a decoded window into the bytes of the image's pixels that `role` stands for.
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

// Decodes the channels of one bitmap, each into the `window` of its stored plane (the whole plane, or the
// part a picture shows), and hands each decoded window with its role to `place` in file order, so that a
// later channel that names the same bytes as an earlier one wins. Two channels at a time are decoded side by
// side: the first on a second thread while this one reads and decodes the second.
template <typename Place>
void DecodePlanes(BlockInput& input, const std::vector<ChannelPlan>& channels, const ColourForm& form,
                  const PlaneWindow& window, ProgressUpdateSink* progress, double start, double end,
                  Place place) {
  const size_t area = window.Size();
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
    if (channel.role == Role::kSkipped || channel.role == Role::kMask) continue;
    const size_t slot = pending ? 1 : 0;
    if (!planes[slot]) planes[slot] = std::make_unique_for_overwrite<unsigned char[]>(area ? area : 1);
    roles[slot] = channel.role;
    decodings[slot].Load(form.compression, BlockCursor(input, channel.begin, channel.end, kChannelId),
                         planes[slot].get(), window, stored[slot]);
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
// supplied: colour with 0, transparency with 255 (a bitmap without a mask is opaque). Only the window of each
// plane that the image shows is decoded.
void DecodeBitmap(BlockInput& input, const std::vector<ChannelPlan>& channels, const ColourForm& form,
                  Image<unsigned char>& image, const Placement& placement, ProgressUpdateSink* progress,
                  double start, double end) {
  if (placement.Visible().IsEmpty()) {
    if (progress) progress->UpdateProgress(end);
    return;
  }
  std::array<bool, 4> missing = {true, true, true, true};
  DecodePlanes(input, channels, form, placement.Window(), progress, start, end,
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

// Every pixel of `rect` (within the image) outside `inner` set to transparent black.
void ClearAround(Image<unsigned char>& image, const Rect& rect, const Rect& inner) {
  const std::array<bool, 4> all = {true, true, true, true};
  if (inner.IsEmpty()) {
    FillBytes(image, rect, all, 0);
    return;
  }
  FillBytes(image, Rect(rect.left, rect.top, inner.right, inner.top), all, 0);
  FillBytes(image, Rect(inner.right, rect.top, rect.right, inner.bottom), all, 0);
  FillBytes(image, Rect(inner.left, inner.bottom, rect.right, rect.bottom), all, 0);
  FillBytes(image, Rect(rect.left, inner.top, inner.left, rect.bottom), all, 0);
}

// Draws `layer` (RGBA, its alpha already scaled by opacity and mask) over the pixels of `image` it covers,
// as normal blending does: alpha a + d (1 - a), colour weighted by each one's alpha, computed in floating
// point and rounded once. Where both are transparent the pixel is transparent black.
void DrawOver(Image<unsigned char>& image, const Image<unsigned char>& layer) {
  const Rect& r = layer.Bounds();
  const size_t n = static_cast<size_t>(r.Width());
  for (int32_t y = r.top; y < r.bottom; ++y) {
    const unsigned char* s = layer.PixelAddress({r.left, y});
    unsigned char* d = image.PixelAddress({r.left, y});
    for (size_t x = 0; x < n; ++x, s += 4, d += 4) {
      if (s[3] == 255 || d[3] == 0) {
        std::memcpy(d, s, 4);
        if (s[3] == 0) std::memset(d, 0, 4);
        continue;
      }
      if (s[3] == 0) continue;
      const float a = s[3] / 255.0f, below = d[3] / 255.0f * (1.0f - a), out = a + below;
      for (int c = 0; c < 3; ++c) d[c] = static_cast<unsigned char>((s[c] * a + d[c] * below) / out + 0.5f);
      d[3] = static_cast<unsigned char>(out * 255.0f + 0.5f);
    }
  }
}

// Files hold a few layers; a bank of far more is a crafted file.
constexpr size_t kMaxLayers = 65536;
// The longest layer name kept; the rest of a longer one is passed over.
constexpr size_t kMaxNameBytes = 256;

bool IsRasterLayer(uint8_t type, uint16_t major) {
  // Version 3 knows normal and floating layers (0, 1); later versions raster and floating raster (1, 2).
  return Chunked(major) ? type == 1 || type == 2 : type <= 1;
}

const char* LayerKind(uint8_t type, uint16_t major) {
  static const char* const kKinds[] = {"undefined", "raster", "floating raster", "vector", "adjustment",
                                       "group",     "mask",   "art media"};
  if (!Chunked(major)) return type == 0 ? "raster" : type == 1 ? "floating raster" : "undefined";
  return type < 8 ? kKinds[type] : "undefined";
}

const char* BlendName(uint8_t mode) {
  static const char* const kModes[] = {
      "normal",   "darken", "lighten",   "hue",      "saturation",      "colour",      "luminosity",
      "multiply", "screen", "dissolve",  "overlay",  "hard light",      "soft light",  "difference",
      "dodge",    "burn",   "exclusion", "true hue", "true saturation", "true colour", "true lightness"};
  if (mode < sizeof kModes / sizeof kModes[0]) return kModes[mode];
  return mode == 255 ? "adjust" : "unknown";
}

// A name from a file as text safe to show: printable ASCII as it is, other bytes as \xNN, cut at 40 bytes.
std::string Printable(const std::string& name) {
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    if (i == 40) return out + "...";
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
      out += escaped;
    }
  }
  return out;
}

// What drawing one layer needs.
struct LayerPlan {
  bool raster = false;
  uint8_t type = 0;
  uint8_t blend = 0;
  bool visible = true;
  uint8_t opacity = 255;
  // The stored pixels' rectangle on the canvas, in 64 bits since the file's rectangles may lie anywhere.
  int64_t left = 0;
  int64_t top = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::vector<ChannelPlan> channels;
  std::vector<TubeFileReader::Channel> described;
  std::vector<uint32_t> lengths;
  // The user mask that scales its transparency, where it has one that is enabled.
  bool masked = false;
  bool invertMask = false;
  int64_t maskLeft = 0;
  int64_t maskTop = 0;
  int64_t maskWidth = 0;
  int64_t maskHeight = 0;
  ChannelPlan mask;
};

// A picture stored in the composite image bank: channels in a form of its own, or a JPEG stream.
struct BankImage {
  int32_t width = 0;
  int32_t height = 0;
  bool jpeg = false;
  uint64_t jpegBegin = 0;
  uint32_t jpegLength = 0;
  ColourForm form;
  std::vector<ChannelPlan> channels;
  std::vector<TubeFileReader::Channel> described;
  std::vector<uint32_t> lengths;
};

// Decodes a JPEG stream of one (grey) or three components into an RGB image of the given size; null when it
// is damaged or of another size or kind.
std::unique_ptr<Image<unsigned char>> DecodeJpeg(const unsigned char* stream, size_t length, int32_t width,
                                                 int32_t height) {
  auto picture = std::make_unique<Image<unsigned char>>(kRGBFormat, Rect(0, 0, width, height), nullptr);
  picture->AllocatePixels();
  if (DecompressJPEGFromMemory(stream, length, *picture, nullptr, 0.0, 1.0).Ok()) return picture;
  Image<unsigned char> grey(PixelFormat(kColourModelGreyscale, 1, false), Rect(0, 0, width, height), nullptr);
  grey.AllocatePixels();
  if (!DecompressJPEGFromMemory(stream, length, grey, nullptr, 0.0, 1.0).Ok()) return nullptr;
  for (int32_t y = 0; y < height; ++y) {
    const unsigned char* in = grey.PixelAddress({0, y});
    unsigned char* out = picture->PixelAddress({0, y});
    for (int32_t x = 0; x < width; ++x) out[x * 3] = out[x * 3 + 1] = out[x * 3 + 2] = in[x];
  }
  return picture;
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
  TubeSettings settings;
  bool hasTube = false;
  bool infoRead = false;
  ColourForm form;
  std::vector<LayerPlan> plans;
  std::vector<Layer> layers;
  Source source = Source::kLayer;
  // The full-size composite, when the file holds one that can be planned.
  std::unique_ptr<BankImage> composite;
  bool compositeDamaged = false;
  std::unique_ptr<Image<unsigned char>> thumbnail;
  int32_t thumbnailWidth = 0;
  int32_t thumbnailHeight = 0;
  std::string thumbnailNote;
  std::vector<BlockEntry> directory;
  std::vector<Channel> channels;
  std::vector<uint32_t> channelLengths;
  Refusal refusal = Refusal::kNone;
  char reason[256] = {};

  void Refuse(const Refused& r) {
    refusal = r.kind;
    Describe(r, major, reason, sizeof reason);
  }

  void Clear() {
    infoRead = false;
    major = minor = 0;
    width = height = 0;
    columns = rows = 1;
    settings = TubeSettings{};
    hasTube = false;
    form = ColourForm{};
    plans.clear();
    layers.clear();
    source = Source::kLayer;
    composite.reset();
    compositeDamaged = false;
    directory.clear();
    channels.clear();
    channelLengths.clear();
    thumbnail.reset();
    thumbnailWidth = thumbnailHeight = 0;
    thumbnailNote.clear();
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
    settings = {tube.cells, tube.stepSize, tube.placementMode, tube.selectionMode};
    hasTube = true;
  }

  // Lists every layer of the layer bank, bottom first, and plans the channels of the raster ones.
  void PlanLayers(BlockInput& input) {
    const BlockEntry* entry = Entry(kLayerBankId);
    if (!entry) throw Refused{Refusal::kMissingBlock, kLayerBankId};
    BlockCursor bank = Open(input, *entry);
    while (!bank.AtEnd()) {
      BlockHeader header;
      BlockCursor block = EnterBlock(bank, major, &header);
      if (header.id != kLayerId) continue;
      if (plans.size() == kMaxLayers) Damaged(kLayerBankId);
      PlanLayer(block);
    }
    if (plans.empty()) throw Refused{Refusal::kNoLayer, kLayerBankId};
  }

  void PlanLayer(BlockCursor layer) {
    const uint64_t start = layer.Position();
    LayerInfo info = Get<LayerInfo>(layer, major);
    const uint64_t after = layer.Position();
    Layer summary;
    // The name: a counted string after the chunk size (version 4 on), or 256 bytes ended by a zero.
    layer.MoveTo(Chunked(major) ? start + 6 : start);
    summary.name.resize(Chunked(major) ? std::min<size_t>(info.nameLength, kMaxNameBytes) : kMaxNameBytes);
    layer.Bytes(summary.name.data(), summary.name.size());
    summary.name.resize(std::strlen(summary.name.c_str()));
    layer.MoveTo(after);

    LayerPlan plan;
    plan.type = info.layerType;
    plan.raster = IsRasterLayer(info.layerType, major);
    plan.blend = info.blendingMode;
    plan.visible = (info.layerFlags & 1) != 0;
    plan.opacity = info.opacity;
    summary.kind = LayerKind(info.layerType, major);
    summary.visible = plan.visible;
    summary.opacity = plan.opacity;
    if (!plan.raster) {
      layers.push_back(std::move(summary));
      plans.push_back(std::move(plan));
      return;
    }
    if (Chunked(major)) {
      // Extension sub-blocks stand between the information and the bitmap chunk.
      while (BlockFollows(layer)) EnterBlock(layer, major);
    }
    LayerBitmapInfo bitmap = Get<LayerBitmapInfo>(layer, major);

    // The file holds the pixels of the saved rectangle, which lies within the layer's rectangle and is given
    // relative to it; a mask likewise.
    auto place = [&](const Rect& r, const Rect& s, int64_t* left, int64_t* top, int64_t* w, int64_t* h) {
      if (r.Width() < 0 || r.Height() < 0 || s.left < 0 || s.top < 0 || s.Width() < 0 || s.Height() < 0 ||
          s.right > r.Width() || s.bottom > r.Height())
        Damaged(kLayerId);
      if (s.Width() > limits::kMaxSide || s.Height() > limits::kMaxSide)
        throw Refused{Refusal::kUnsupportedSize, kLayerId, s.Width(), s.Height()};
      *left = int64_t{r.left} + s.left;
      *top = int64_t{r.top} + s.top;
      *w = s.Width();
      *h = s.Height();
    };
    place(info.imageRect, info.savedImageRect, &plan.left, &plan.top, &plan.width, &plan.height);

    // Other sub-blocks among the channels are passed over; the layer must hold as many channels as it says.
    for (uint16_t found = 0; found < bitmap.channelCount;) {
      if (layer.AtEnd()) Damaged(kLayerId);
      BlockHeader header;
      BlockCursor channel = EnterBlock(layer, major, &header);
      if (header.id != kChannelId) continue;
      uint32_t length = 0;
      ChannelPlan channelPlan = PlanChannel(channel, major, form, Use::kLayer, &length);
      if (channelPlan.role == Role::kMask) plan.mask = channelPlan;
      plan.channels.push_back(channelPlan);
      plan.described.push_back({RoleName(channelPlan.role), length});
      plan.lengths.push_back(length);
      ++found;
    }
    if (plan.mask.role == Role::kMask && !info.maskDisabled) {
      place(info.maskRect, info.savedMaskRect, &plan.maskLeft, &plan.maskTop, &plan.maskWidth,
            &plan.maskHeight);
      plan.masked = true;
      plan.invertMask = info.invertMaskOnBlend != 0;
    }
    summary.left = plan.left;
    summary.top = plan.top;
    summary.width = plan.width;
    summary.height = plan.height;
    summary.masked = plan.masked;
    layers.push_back(std::move(summary));
    plans.push_back(std::move(plan));
  }

  // Streams that cannot fill what is decoded of their plane are refused here, before a caller is told the
  // picture's size and makes room for it: a file of a few hundred bytes must not make a host allocate
  // gigabytes. Only the part of a plane down to the canvas's last row is ever decoded, so only that is asked.
  void CheckRatio(const std::vector<ChannelPlan>& planned, uint16_t compression, const PlaneWindow& window,
                  bool withMask) const {
    for (const ChannelPlan& channel : planned) {
      if (channel.role == Role::kSkipped || (channel.role == Role::kMask && !withMask)) continue;
      const uint64_t stored = channel.end - channel.begin;
      const uint64_t decoded = window.DecodedBytes();
      if (stored * MostPixelsPerByte(compression) < decoded)
        throw Refused{Refusal::kShortChannel, kChannelId, static_cast<int64_t>(stored),
                      static_cast<int64_t>(decoded)};
    }
  }

  void CheckLayerRatio(const LayerPlan& plan) const {
    const Rect canvas(0, 0, width, height);
    CheckRatio(plan.channels, form.compression,
               Placement(canvas, plan.left, plan.top, plan.width, plan.height).Window(), false);
    if (plan.masked)
      CheckRatio({plan.mask}, form.compression,
                 Placement(canvas, plan.maskLeft, plan.maskTop, plan.maskWidth, plan.maskHeight).Window(),
                 true);
  }

  // Where the picture comes from: the one raster layer; every visible raster layer merged where nothing else
  // takes part (no group, and every visible layer a raster layer in the normal blend mode); else the file's
  // composite; else a refusal that names the first layer in the way.
  void ChoosePicture() {
    const LayerPlan* obstacle = nullptr;
    size_t at = 0;
    if (plans.size() == 1) {
      if (!plans[0].raster) obstacle = &plans[0];
    } else {
      for (size_t i = 0; i < plans.size() && !obstacle; ++i) {
        const LayerPlan& plan = plans[i];
        const bool group = Chunked(major) && plan.type == 5;
        if (group || (plan.visible && (!plan.raster || plan.blend != 0))) obstacle = &plan, at = i;
      }
    }
    // Where a shown layer has a mask, the editor's own composite is taken over our drawing of the mask when
    // the file has one: how the editor treats a mask beyond its saved rectangle is not written in the file.
    bool masked = false;
    for (const LayerPlan& plan : plans)
      masked = masked || (plan.masked && (plans.size() == 1 || plan.visible));
    if (!obstacle && !(masked && composite)) {
      source = plans.size() == 1 ? Source::kLayer : Source::kMerged;
      for (const LayerPlan& plan : plans)
        if (plan.raster && (plans.size() == 1 || plan.visible)) CheckLayerRatio(plan);
      if (source == Source::kLayer) {
        channels = plans[0].described;
        channelLengths = plans[0].lengths;
      }
      return;
    }
    if (composite) {
      source = Source::kComposite;
      CheckRatio(composite->channels, composite->form.compression,
                 PlaneWindow::Whole(static_cast<size_t>(width), static_cast<size_t>(height)), false);
      channels = composite->described;
      channelLengths = composite->lengths;
      return;
    }
    std::string detail = "layer " + std::to_string(at + 1) + " \"" + Printable(layers[at].name) + "\" ";
    if (!obstacle->raster)
      detail += std::string("is a ") + LayerKind(obstacle->type, major) + " layer";
    else
      detail += std::string("blends in ") + BlendName(obstacle->blend) + " mode";
    throw Refused{Refusal::kNotRaster, kLayerId, 0, compositeDamaged ? 2 : 0, detail};
  }

  // Plans a bitmap of the composite image bank stored as channels: `block` stands after the image's
  // information, at an optional palette sub-block and the channel sub-blocks.
  void PlanBankChannels(BlockCursor& block, uint16_t bitDepth, uint16_t compression, uint16_t channelCount,
                        Use use, BankImage& image) {
    if (!SupportedDepth(bitDepth) || !SupportedCoding(compression)) Damaged(block.Block());
    image.form.bitDepth = bitDepth;
    image.form.compression = compression;
    image.form.greyscale = true;
    for (uint16_t found = 0; found < channelCount;) {
      if (block.AtEnd()) Damaged(block.Block());
      BlockHeader header;
      BlockCursor sub = EnterBlock(block, major, &header);
      if (header.id == kColourPaletteId) {
        ReadPalette(sub, major, image.form);
        image.form.greyscale = false;
      } else if (header.id == kChannelId) {
        uint32_t length = 0;
        image.channels.push_back(PlanChannel(sub, major, image.form, use, &length));
        image.lengths.push_back(length);
        ++found;
      }
    }
    // Plans were made before the palette may have been seen: index or grey is settled now.
    for (ChannelPlan& plan : image.channels)
      if (plan.role == Role::kGrey || plan.role == Role::kIndex)
        plan.role = image.form.greyscale ? Role::kGrey : Role::kIndex;
    for (size_t i = 0; i < image.channels.size(); ++i)
      image.described.push_back({RoleName(image.channels[i].role), image.lengths[i]});
  }

  // Plans the image of the composite bank at the cursor, whose attributes are given.
  BankImage PlanBankImage(BlockCursor& bank, const CompositeImageAttributes& attributes, Use use) {
    BankImage image;
    image.width = attributes.width;
    image.height = attributes.height;
    BlockHeader header;
    BlockCursor block = EnterBlock(bank, major, &header);
    if (attributes.compression == kCompressionJpeg) {
      if (header.id != kJpegImageId) Damaged(kCompositeImageAttributesId);
      JpegImageInfo jpeg = Get<JpegImageInfo>(block, major);
      if (jpeg.compressedSize > block.Remaining()) Damaged(kJpegImageId);
      image.jpeg = true;
      image.jpegBegin = block.Position();
      image.jpegLength = jpeg.compressedSize;
      image.described.push_back({"JPEG", jpeg.compressedSize});
      image.lengths.push_back(jpeg.compressedSize);
      return image;
    }
    if (header.id != kThumbnailOrCompositeImageId) Damaged(kCompositeImageAttributesId);
    CompositeImageInfo info = Get<CompositeImageInfo>(block, major);
    PlanBankChannels(block, attributes.bitDepth, attributes.compression, info.channelCount, use, image);
    return image;
  }

  // Decodes a planned thumbnail into an RGB image.
  std::unique_ptr<Image<unsigned char>> DecodeThumbnail(BlockInput& input, const BankImage& image) {
    if (image.jpeg) {
      auto stream = std::make_unique_for_overwrite<unsigned char[]>(image.jpegLength ? image.jpegLength : 1);
      input.ReadAt(image.jpegBegin, stream.get(), image.jpegLength);
      return DecodeJpeg(stream.get(), image.jpegLength, image.width, image.height);
    }
    auto picture =
        std::make_unique<Image<unsigned char>>(kRGBFormat, Rect(0, 0, image.width, image.height), nullptr);
    picture->AllocatePixels();
    Placement placement(picture->Bounds(), 0, 0, image.width, image.height);
    DecodeBitmap(input, image.channels, image.form, *picture, placement, nullptr, 0.0, 1.0);
    return picture;
  }

  void TakeThumbnail(BlockInput& input, const BankImage& image, bool pixels) {
    thumbnailWidth = image.width;
    thumbnailHeight = image.height;
    if (!pixels) return;
    if (image.width > kMaxThumbnailSide || image.height > kMaxThumbnailSide) {
      thumbnailNote = "its thumbnail is larger than 1024 on a side and is not decoded";
      return;
    }
    try {
      thumbnail = DecodeThumbnail(input, image);
      if (!thumbnail) thumbnailNote = "its thumbnail's JPEG stream cannot be decoded";
    } catch (const BlockFormatError&) {
      thumbnailNote = "its thumbnail's channels are damaged";
    }
  }

  // Major version 4 and later: the composite image bank lists the attributes of every image first, then the
  // images in the same order. The last one of thumbnail type is the thumbnail, the last full-size one of
  // composite type the picture's composite. Neither is needed to read the file: a bank that makes no sense
  // leaves the file without them, with a note.
  void ReadBank(BlockInput& input, bool thumbnailPixels) {
    const BlockEntry* entry = Entry(kCompositeImageBankId);
    if (!entry) return;
    BankImage thumb;
    bool hasThumb = false;
    try {
      BlockCursor bank = Open(input, *entry);
      CompositeImageBankInfo info = Get<CompositeImageBankInfo>(bank, major);
      std::vector<CompositeImageAttributes> list;
      for (uint32_t k = 0; k < info.imageCount; ++k) {
        BlockHeader header;
        BlockCursor block = EnterBlock(bank, major, &header);
        if (header.id != kCompositeImageAttributesId) Damaged(kCompositeImageBankId);
        list.push_back(Get<CompositeImageAttributes>(block, major));
      }
      size_t thumbIndex = list.size(), compositeIndex = list.size();
      for (size_t k = 0; k < list.size(); ++k) {
        if (list[k].imageType == CompositeImageAttributes::kThumbnailType) thumbIndex = k;
        if (list[k].imageType == 0 && list[k].width == width && list[k].height == height) compositeIndex = k;
      }
      for (size_t k = 0; k < list.size(); ++k) {
        if (k != thumbIndex && k != compositeIndex) {
          EnterBlock(bank, major);
          continue;
        }
        // An image is of one type: thumbnail or composite.
        if (k == thumbIndex) {
          if (list[k].width < 1 || list[k].height < 1) Damaged(kCompositeImageAttributesId);
          thumb = PlanBankImage(bank, list[k], Use::kThumbnail);
          hasThumb = true;
        } else {
          try {
            composite = std::make_unique<BankImage>(PlanBankImage(bank, list[k], Use::kComposite));
          } catch (const BlockFormatError&) {
            composite.reset();
            compositeDamaged = true;
          }
        }
      }
    } catch (const BlockFormatError&) {
      thumbnailNote = "its Composite Image Bank block makes no sense";
    }
    if (hasThumb) TakeThumbnail(input, thumb, thumbnailPixels);
  }

  void ReadVersion3Thumbnail(BlockInput& input, bool thumbnailPixels) {
    const BlockEntry* entry = Entry(kThumbnailOrCompositeImageId);
    if (!entry) return;
    try {
      BlockCursor block = Open(input, *entry);
      auto attributes = Get<Version3ThumbnailAttributes>(block, major);
      if (attributes.width < 1 || attributes.height < 1) Damaged(kThumbnailOrCompositeImageId);
      BankImage thumb;
      thumb.width = attributes.width;
      thumb.height = attributes.height;
      PlanBankChannels(block, attributes.bitDepth, attributes.compression, attributes.channelCount,
                       Use::kThumbnail, thumb);
      TakeThumbnail(input, thumb, thumbnailPixels);
    } catch (const BlockFormatError&) {
      thumbnailNote = "its Thumbnail block makes no sense";
    }
  }

  // Scales the transparency of the layer's pixels in `b` (a part of the image) by the layer's opacity and
  // mask. Pixels outside the mask's stored rectangle are not hidden by it.
  void ApplyOpacityAndMask(BlockInput& input, const LayerPlan& plan, Image<unsigned char>& image,
                           const Rect& b) {
    if (!plan.masked && plan.opacity == 255) return;
    std::unique_ptr<unsigned char[]> mask;
    Placement placement(b, plan.maskLeft, plan.maskTop, plan.maskWidth, plan.maskHeight);
    if (plan.masked && !placement.Visible().IsEmpty()) {
      mask = std::make_unique_for_overwrite<unsigned char[]>(placement.Window().Size());
      StoredBytes stored;
      DecodeChannel(form.compression, BlockCursor(input, plan.mask.begin, plan.mask.end, kChannelId),
                    mask.get(), placement.Window(), stored);
    }
    const Rect& v = placement.Visible();
    for (int32_t y = b.top; y < b.bottom; ++y) {
      unsigned char* pixel = image.PixelAddress({b.left, y});
      for (int32_t x = b.left; x < b.right; ++x, pixel += 4) {
        unsigned m = 255;
        if (mask && v.Contains({x, y}))
          m = mask[static_cast<size_t>(y - v.top) * static_cast<size_t>(v.Width()) +
                   static_cast<size_t>(x - v.left)];
        if (plan.masked && plan.invertMask) m = 255 - m;
        const uint32_t scaled = uint32_t{pixel[3]} * m * plan.opacity;
        pixel[3] = static_cast<unsigned char>((scaled + 65025 / 2) / 65025);
      }
    }
  }

  // Decodes a layer's stored pixels into `image` where they fall within its bounds; the rest is left alone.
  // Returns the part covered.
  Rect DrawLayerPixels(BlockInput& input, const LayerPlan& plan, Image<unsigned char>& image,
                       ProgressUpdateSink* progress, double start, double end) {
    Placement placement(image.Bounds(), plan.left, plan.top, plan.width, plan.height);
    DecodeBitmap(input, plan.channels, form, image, placement, progress, start, end);
    return placement.Visible();
  }

  void ReadSingle(BlockInput& input, Image<unsigned char>& image, ProgressUpdateSink* progress, double start,
                  double end) {
    const LayerPlan& plan = plans[0];
    const Rect covered = DrawLayerPixels(input, plan, image, progress, start, end);
    // Pixels that the layer does not cover are transparent black.
    ClearAround(image, image.Bounds(), covered);
    ApplyOpacityAndMask(input, plan, image, covered);
  }

  void ReadMerged(BlockInput& input, Image<unsigned char>& image, ProgressUpdateSink* progress, double start,
                  double end) {
    FillBytes(image, image.Bounds(), {true, true, true, true}, 0);
    const double step = (end - start) / static_cast<double>(plans.size());
    for (size_t i = 0; i < plans.size(); ++i) {
      const LayerPlan& plan = plans[i];
      const double from = start + step * static_cast<double>(i);
      if (progress) progress->UpdateProgress(from);
      if (!plan.raster || !plan.visible) continue;
      const Rect covered = Placement(image.Bounds(), plan.left, plan.top, plan.width, plan.height).Visible();
      // A layer that the picture does not show costs nothing.
      if (covered.IsEmpty()) continue;
      Image<unsigned char> layer(kRGBAlphaFormat, covered, nullptr);
      layer.AllocatePixels();
      DrawLayerPixels(input, plan, layer, nullptr, from, from + step);
      ApplyOpacityAndMask(input, plan, layer, covered);
      DrawOver(image, layer);
    }
    if (progress) progress->UpdateProgress(end);
  }

  void ReadComposite(BlockInput& input, Image<unsigned char>& image, ProgressUpdateSink* progress,
                     double start, double end) {
    const BankImage& c = *composite;
    const Rect& b = image.Bounds();
    if (!c.jpeg) {
      Placement placement(b, 0, 0, c.width, c.height);
      DecodeBitmap(input, c.channels, c.form, image, placement, progress, start, end);
      ClearAround(image, b, placement.Visible());
      return;
    }
    auto stream = std::make_unique_for_overwrite<unsigned char[]>(c.jpegLength ? c.jpegLength : 1);
    input.ReadAt(c.jpegBegin, stream.get(), c.jpegLength);
    std::unique_ptr<Image<unsigned char>> picture = DecodeJpeg(stream.get(), c.jpegLength, c.width, c.height);
    if (!picture) Damaged(kJpegImageId);
    const Rect covered = Placement(b, 0, 0, c.width, c.height).Visible();
    ClearAround(image, b, covered);
    for (int32_t y = covered.top; y < covered.bottom; ++y) {
      const unsigned char* in = picture->PixelAddress({covered.left, y});
      unsigned char* out = image.PixelAddress({covered.left, y});
      for (int32_t x = covered.left; x < covered.right; ++x, in += 3, out += 4) {
        std::memcpy(out, in, 3);
        out[3] = 255;
      }
    }
    if (progress) progress->UpdateProgress(end);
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

QvResult TubeFileReader::ReadInfo(bool thumbnailPixels) {
  State& s = *state_;
  s.Clear();
  QvResult result = s.Guarded([&s, thumbnailPixels] {
    BlockInput input(s.file);
    s.ReadDirectory(input);
    s.ReadAttributes(input);
    s.ReadTube(input);
    s.PlanLayers(input);
    if (Chunked(s.major))
      s.ReadBank(input, thumbnailPixels);
    else
      s.ReadVersion3Thumbnail(input, thumbnailPixels);
    s.ChoosePicture();
  });
  if (!result.Ok()) {
    s.thumbnail.reset();
    return result;
  }
  s.infoRead = true;
  return result;
}

namespace {

bool IsRgbaBuffer(const Image<unsigned char>& image) {
  return image.Format().channelCount == 4 && image.PixelStride() == 4 && image.Data() &&
         (image.Bounds().IsEmpty() || static_cast<int64_t>(image.RowStride()) >= image.Bounds().Width() * 4);
}

}  // namespace

QvResult TubeFileReader::ReadLayer(Image<unsigned char>& image, ProgressUpdateSink* progress,
                                   double progressStart, double progressEnd) {
  State& s = *state_;
  if (!s.infoRead) return QvResult::NotTubeFile();
  if (!IsRgbaBuffer(image)) return QvResult::Failure();
  s.refusal = Refusal::kNone;
  s.reason[0] = 0;
  return s.Guarded([&] {
    BlockInput input(s.file);
    switch (s.source) {
      case Source::kLayer:
        s.ReadSingle(input, image, progress, progressStart, progressEnd);
        return;
      case Source::kMerged:
        s.ReadMerged(input, image, progress, progressStart, progressEnd);
        return;
      case Source::kComposite:
        s.ReadComposite(input, image, progress, progressStart, progressEnd);
        return;
    }
  });
}

QvResult TubeFileReader::ReadLayerPixels(size_t index, Image<unsigned char>& image) {
  State& s = *state_;
  if (!s.infoRead || index >= s.plans.size()) return QvResult::NotTubeFile();
  if (!IsRgbaBuffer(image)) return QvResult::Failure();
  s.refusal = Refusal::kNone;
  s.reason[0] = 0;
  return s.Guarded([&] {
    BlockInput input(s.file);
    LayerPlan plan = s.plans[index];
    if (!plan.raster) {
      const std::string detail = "layer " + std::to_string(index + 1) + " \"" +
                                 Printable(s.layers[index].name) + "\" is a " +
                                 LayerKind(plan.type, s.major) + " layer";
      throw Refused{Refusal::kNotRaster, kLayerId, 0, 1, detail};
    }
    const Rect& b = image.Bounds();
    plan.left = b.left;
    plan.top = b.top;
    // The same bound on what a stream may claim as for the picture, over the part asked for.
    s.CheckRatio(plan.channels, s.form.compression,
                 Placement(b, plan.left, plan.top, plan.width, plan.height).Window(), false);
    const Rect covered = s.DrawLayerPixels(input, plan, image, nullptr, 0.0, 1.0);
    ClearAround(image, b, covered);
  });
}

bool TubeFileReader::PlanesCoverCanvas() const {
  const State& s = *state_;
  if (!s.infoRead || s.source != Source::kLayer || s.form.bitDepth != 24) return false;
  // Opacity and a mask are drawn into an image; a plain layer's planes are the picture as they are.
  const LayerPlan& plan = s.plans[0];
  return plan.opacity == 255 && !plan.masked && plan.left == 0 && plan.top == 0 && plan.width == s.width &&
         plan.height == s.height;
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
    const LayerPlan& plan = s.plans[0];
    DecodePlanes(input, plan.channels, s.form,
                 PlaneWindow::Whole(static_cast<size_t>(plan.width), static_cast<size_t>(plan.height)),
                 progress, progressStart, progressEnd, [&](const unsigned char* plane, Role role) {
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
const TubeSettings& TubeFileReader::Settings() const {
  return state_->settings;
}
bool TubeFileReader::HasTube() const {
  return state_->hasTube;
}
const Image<unsigned char>* TubeFileReader::Thumbnail() const {
  return state_->thumbnail.get();
}
int32_t TubeFileReader::ThumbnailWidth() const {
  return state_->thumbnailWidth;
}
int32_t TubeFileReader::ThumbnailHeight() const {
  return state_->thumbnailHeight;
}
const char* TubeFileReader::ThumbnailNote() const {
  return state_->thumbnailNote.c_str();
}
const std::vector<TubeFileReader::Layer>& TubeFileReader::Layers() const {
  return state_->layers;
}
TubeFileReader::Source TubeFileReader::PictureSource() const {
  return state_->source;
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
