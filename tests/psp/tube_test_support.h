#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "image/image.h"
#include "psp/codecs.h"
#include "psp/qv_file.h"
#include "psp/tube_reader.h"
#include "psp/tube_writer.h"
#include "support/memory_file.h"
#include "support/zlib_channel.h"

namespace tube_test {

// An RGBA picture in a plain vector, rows packed.
struct Picture {
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> rgba;
};

// Deterministic content: smooth gradients with some noise, every fourth pixel fully transparent (its colour
// must still survive), the rest with varying alpha.
inline Picture MakePicture(int32_t width, int32_t height, uint32_t seed = 1) {
  Picture p{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  uint32_t state = seed * 2654435761u + 1;
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width; ++x) {
      state = state * 1664525u + 1013904223u;
      uint8_t* px = &p.rgba[(static_cast<size_t>(y) * width + x) * 4];
      px[0] = static_cast<uint8_t>(x * 3 + (state >> 28));
      px[1] = static_cast<uint8_t>(y * 5 + (state >> 26));
      px[2] = static_cast<uint8_t>((x ^ y) + seed);
      px[3] = (x + y) % 4 == 0 ? 0 : static_cast<uint8_t>(state >> 24);
    }
  return p;
}

// Delivers the channels of a Picture; can fail at a chosen channel.
class PictureSource : public TubeChannelSource {
 public:
  explicit PictureSource(const Picture& picture, int failAt = -1, QvResult failure = {kQvFailure, 7})
      : picture_(picture), failAt_(failAt), failure_(failure) {}
  void FetchChannel(QvResult& result, int16_t channel, SingleChannelImage<unsigned char>& target) override {
    if (channel == failAt_) {
      result = failure_;
      return;
    }
    size_t n = static_cast<size_t>(picture_.width) * picture_.height;
    for (size_t i = 0; i < n; ++i) target.Data()[i] = picture_.rgba[i * 4 + static_cast<size_t>(channel)];
    result = QvResult::Success();
  }

 private:
  const Picture& picture_;
  int failAt_;
  QvResult failure_;
};

struct RecordingSink : ProgressUpdateSink {
  std::vector<double> values;
  void UpdateProgress(double value) override { values.push_back(value); }
};

// A small RGB thumbnail with its own buffer.
class Thumbnail {
 public:
  Thumbnail(int32_t width, int32_t height)
      : data_(static_cast<size_t>(width) * height * 3),
        image_(kRGBFormat, Rect(0, 0, width, height), data_.data()) {
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<uint8_t>(i * 7);
  }
  const Image<unsigned char>& Get() const { return image_; }

 private:
  std::vector<uint8_t> data_;
  Image<unsigned char> image_;
};

inline QvResult WriteTube(const Picture& picture, std::vector<uint8_t>& bytes, int32_t columns = 2,
                          int32_t rows = 3, int32_t thumbnailWidth = 8, int32_t thumbnailHeight = 6,
                          ProgressUpdateSink* sink = nullptr, const TubeSettings& settings = {}) {
  MemoryFileHandle handle;
  QvFile file(&handle, true);
  Thumbnail thumbnail(thumbnailWidth, thumbnailHeight);
  PictureSource source(picture);
  QvResult r = WriteTubeFile(file, thumbnail.Get(), Rect(0, 0, picture.width, picture.height), columns, rows,
                             source, sink, 0.0, 1.0, settings);
  bytes = handle.Bytes();
  return r;
}

struct ReadOutcome {
  QvResult info;
  QvResult layer;
  int32_t width = 0;
  int32_t height = 0;
  int32_t columns = 0;
  int32_t rows = 0;
  TubeSettings settings;
  bool thumbnail = false;
  std::vector<uint8_t> rgba;
  // Why the file was refused (kNone and empty when it was not).
  TubeFileReader::Refusal refusal = TubeFileReader::Refusal::kNone;
  std::string reason;
  bool hasTube = false;
  std::vector<uint8_t> thumbnailPixels;
  std::string thumbnailNote;

  QvResult Result() const { return info.Ok() ? layer : info; }
};

// Interleaves the planes a reader hands over into RGBA pixels.
class InterleavingSink : public LayerPlaneSink {
 public:
  explicit InterleavingSink(std::vector<uint8_t>& rgba) : rgba_(rgba) {}
  bool Plane(int channel, const unsigned char* plane) override {
    for (size_t i = 0; i < rgba_.size() / 4; ++i) rgba_[i * 4 + static_cast<size_t>(channel)] = plane[i];
    return true;
  }
  bool Fill(int channel, unsigned char value) override {
    for (size_t i = 0; i < rgba_.size() / 4; ++i) rgba_[i * 4 + static_cast<size_t>(channel)] = value;
    return true;
  }

 private:
  std::vector<uint8_t>& rgba_;
};

// ReadInfo, then ReadLayer into an image of the file's size whose buffer starts filled with `fill`. Where
// the layer's planes cover the canvas, reading them one by one must give the same result and pixels.
inline ReadOutcome ReadTube(const std::vector<uint8_t>& bytes, uint8_t fill = 0xCD,
                            ProgressUpdateSink* sink = nullptr) {
  MemoryFileHandle handle(bytes);
  QvFile file(&handle, true);
  TubeFileReader reader(file);
  ReadOutcome out;
  out.info = reader.ReadInfo();
  out.refusal = reader.RefusalKind();
  out.reason = reader.Reason();
  if (!out.info.Ok()) return out;
  out.hasTube = reader.HasTube();
  if (const Image<unsigned char>* t = reader.Thumbnail())
    out.thumbnailPixels.assign(t->Data(), t->Data() + static_cast<size_t>(t->Width()) * t->Height() * 3);
  out.width = reader.Width();
  out.height = reader.Height();
  out.columns = reader.Columns();
  out.rows = reader.Rows();
  out.settings = reader.Settings();
  out.thumbnail = reader.Thumbnail() != nullptr;
  out.thumbnailNote = reader.ThumbnailNote();
  out.rgba.assign(static_cast<size_t>(out.width) * out.height * 4, fill);
  Image<unsigned char> image(kRGBAlphaFormat, Rect(0, 0, out.width, out.height), out.rgba.data());
  out.layer = reader.ReadLayer(image, sink, 0.0, 1.0);
  out.refusal = reader.RefusalKind();
  out.reason = reader.Reason();
  if (reader.PlanesCoverCanvas()) {
    std::vector<uint8_t> planes(out.rgba.size(), fill);
    InterleavingSink interleaving(planes);
    EXPECT_EQ(reader.ReadLayerPlanes(interleaving, nullptr, 0.0, 1.0), out.layer);
    EXPECT_EQ(reader.Reason(), out.reason);
    if (out.layer.Ok()) {
      EXPECT_EQ(planes, out.rgba);
    }
  }
  return out;
}

inline std::vector<uint8_t> Deflate(const std::vector<uint8_t>& plain) {
  uLongf length = compressBound(static_cast<uLong>(plain.size()));
  std::vector<uint8_t> out(length);
  if (compress(out.data(), &length, plain.data(), static_cast<uLong>(plain.size())) != Z_OK) return {};
  out.resize(length);
  return out;
}

// Little-endian bytes, with named offsets so that tests can find and change single fields.
class Bytes {
 public:
  std::vector<uint8_t> data;
  std::map<std::string, size_t> at;

  size_t Size() const { return data.size(); }
  void Mark(const std::string& name) { at[name] = data.size(); }
  void U8(uint8_t v, const char* name = nullptr) { Put(&v, 1, name); }
  void U16(uint16_t v, const char* name = nullptr) { Put(&v, 2, name); }
  void U32(uint32_t v, const char* name = nullptr) { Put(&v, 4, name); }
  void F64(double v) { Put(&v, 8, nullptr); }
  void R(const Rect& r, const char* name = nullptr) {
    if (name) Mark(name);
    U32(static_cast<uint32_t>(r.left));
    U32(static_cast<uint32_t>(r.top));
    U32(static_cast<uint32_t>(r.right));
    U32(static_cast<uint32_t>(r.bottom));
  }
  void Raw(const std::vector<uint8_t>& v) { data.insert(data.end(), v.begin(), v.end()); }
  void Zeros(size_t n) { data.insert(data.end(), n, 0); }

  void Set32(const std::string& name, uint32_t v) { std::memcpy(&data.at(at.at(name)), &v, 4); }
  void Set16(const std::string& name, uint16_t v) { std::memcpy(&data.at(at.at(name)), &v, 2); }
  uint32_t Get32(const std::string& name) const {
    uint32_t v;
    std::memcpy(&v, &data.at(at.at(name)), 4);
    return v;
  }

 private:
  void Put(const void* p, size_t n, const char* name) {
    if (name) Mark(name);
    auto b = static_cast<const uint8_t*>(p);
    data.insert(data.end(), b, b + n);
  }
};

struct ChannelRecipe {
  uint16_t bitmapType = 0;
  uint16_t channelType = 1;
  std::vector<uint8_t> compressed;
  uint32_t uncompressed = 0;
};

// Run-length packets as the format defines them: a count above 128 repeats the next byte, a count up to 128
// copies that many bytes.
inline std::vector<uint8_t> RunLengthEncode(const std::vector<uint8_t>& plain) {
  std::vector<uint8_t> out;
  size_t i = 0;
  while (i < plain.size()) {
    size_t run = 1;
    while (i + run < plain.size() && run < 127 && plain[i + run] == plain[i]) ++run;
    if (run >= 3) {
      out.push_back(static_cast<uint8_t>(128 + run));
      out.push_back(plain[i]);
      i += run;
      continue;
    }
    size_t literal = std::min<size_t>(plain.size() - i, 128);
    out.push_back(static_cast<uint8_t>(literal));
    out.insert(out.end(), plain.begin() + static_cast<ptrdiff_t>(i),
               plain.begin() + static_cast<ptrdiff_t>(i + literal));
    i += literal;
  }
  return out;
}

// A plane as the given channel coding stores it: 0 none, 1 RLE, 2 LZ77 (zlib).
inline std::vector<uint8_t> Code(const std::vector<uint8_t>& plain, uint16_t compression) {
  if (compression == 0) return plain;
  if (compression == 1) return RunLengthEncode(plain);
  return Deflate(plain);
}

// The colour of palette index i in the palettes these recipes write; red and blue differ, so that GIMP's load
// of a paletted layout in the peer test pins which byte of an entry is which.
inline std::array<uint8_t, 3> PaletteColour(uint8_t i) {
  return {i, static_cast<uint8_t>(255 - i), static_cast<uint8_t>(i * 7)};
}

// A tube file described field by field, laid out here from the published block layouts independently of the
// writer, for both layouts (major version 3, and 4 and later). Builds valid files by default; tests change
// what they need.
struct TubeRecipe {
  uint16_t major = 5;
  uint16_t minor = 0;
  int32_t width = 5;
  int32_t height = 3;
  int32_t columns = 1;
  int32_t rows = 1;
  // The tube block's further values; a cell count of 0 is written as columns x rows.
  TubeSettings settings;
  bool tube = true;
  bool attributes = true;
  bool bank = true;
  bool layerBank = true;
  uint32_t compositeCount = 1;
  uint16_t compositeType = 1;
  uint16_t compositeCompression = 3;
  int32_t thumbnailWidth = 0;
  int32_t thumbnailHeight = 0;
  std::vector<uint8_t> jpeg;
  // The thumbnail stored as channels coded like the layer (a Composite Image block, or version 3's Thumbnail
  // block) instead of a JPEG stream.
  bool rawThumbnail = false;
  // A full-size composite image of another type stands before the thumbnail in the bank.
  bool compositeFirst = false;
  // How that composite is coded (0 none, 1 RLE, 2 LZ77, 3 JPEG), and whether it has a transparency channel.
  // Its channels hold FullCompositePixel() everywhere.
  uint16_t fullCompression = 2;
  bool fullTransparency = false;
  // An 8-bit greyscale composite instead: one channel of grey 77.
  bool fullGrey = false;
  Rect layerRect;                       // empty: the whole canvas
  Rect savedRect;                       // relative to the layer; empty: the whole layer
  uint16_t channelCount = 0;            // 0: the number of channel blocks written
  std::vector<ChannelRecipe> channels;  // empty: the channels of `picture`
  Picture picture;
  uint16_t compression = 2;  // of the layer's channels: 0 none, 1 RLE, 2 LZ77
  uint16_t bitDepth = 24;    // 8: one channel of grey values or palette indices (the picture's red byte)
  bool greyscale = false;
  bool transparency = true;  // a transparency channel
  int layers = 1;            // further layers are copies of the first
  uint8_t layerType = 1;
  bool unknownBlocks =
      false;  // adds blocks of ids 1, 7 and 33 between the known ones, and sub-blocks in the layer

  std::vector<uint8_t> thumbnailPixels;
};

inline Bytes BuildTube(TubeRecipe recipe);

namespace detail {

// A block whose total length is patched once its data is in.
inline size_t OpenBlock(Bytes& b, uint16_t major, uint16_t id, const std::string& name) {
  b.Mark(name);
  b.data.insert(b.data.end(), {0x7E, 0x42, 0x4B, 0x00});
  b.U16(id, (name + ".id").c_str());
  if (major == 3) b.U32(0, (name + ".initial").c_str());
  b.U32(0, (name + ".total").c_str());
  return b.Size();
}

// Version 3's initial data length: the length of the block's first chunk, which ends here.
inline void InitialChunkEnds(Bytes& b, const std::string& name, size_t dataStart) {
  if (!b.at.count(name + ".initial")) return;
  b.Set32(name + ".initial", static_cast<uint32_t>(b.Size() - dataStart));
  b.Mark(name + ".initial.set");
}

// A block without sub-blocks is one chunk, unless InitialChunkEnds said otherwise.
inline void CloseBlock(Bytes& b, const std::string& name, size_t dataStart) {
  b.Set32(name + ".total", static_cast<uint32_t>(b.Size() - dataStart));
  if (b.at.count(name + ".initial") && !b.at.count(name + ".initial.set"))
    b.Set32(name + ".initial", static_cast<uint32_t>(b.Size() - dataStart));
}

inline void ChannelBlock(Bytes& b, uint16_t v, const ChannelRecipe& ch, const std::string& name) {
  size_t cd = OpenBlock(b, v, 5, name);
  if (v >= 4) b.U32(16, (name + ".chunk").c_str());
  b.U32(static_cast<uint32_t>(ch.compressed.size()), (name + ".compressed").c_str());
  b.U32(ch.uncompressed, (name + ".uncompressed").c_str());
  b.U16(ch.bitmapType, (name + ".bitmap").c_str());
  b.U16(ch.channelType, (name + ".type").c_str());
  InitialChunkEnds(b, name, cd);
  b.Mark(name + ".data");
  b.Raw(ch.compressed);
  CloseBlock(b, name, cd);
}

inline void PaletteBlock(Bytes& b, uint16_t v, const std::string& name) {
  size_t d = OpenBlock(b, v, 2, name);
  if (v >= 4) b.U32(8);
  b.U32(256, (name + ".count").c_str());
  InitialChunkEnds(b, name, d);
  for (int i = 0; i < 256; ++i) {
    auto c = PaletteColour(static_cast<uint8_t>(i));
    b.U8(c[2]);
    b.U8(c[1]);
    b.U8(c[0]);
    b.U8(0);
  }
  CloseBlock(b, name, d);
}

}  // namespace detail

inline std::vector<uint8_t> EncodeJpeg(int32_t width, int32_t height, std::vector<uint8_t>* pixels = nullptr);

// The pixel of a recipe's full-size composite stored as channels, with or without its transparency channel.
inline std::array<uint8_t, 4> FullCompositePixel(bool transparency) {
  return {0, 1, 2, static_cast<uint8_t>(transparency ? 200 : 255)};
}

// What a reader must make of a recipe's file: the picture where the layer's stored pixels lie, transparent
// black elsewhere; 8-bit pictures through their palette or as grey; opaque without a transparency channel.
inline std::vector<uint8_t> ExpectedPixels(const TubeRecipe& recipe) {
  Picture picture = recipe.picture.rgba.empty() ? MakePicture(recipe.width, recipe.height) : recipe.picture;
  Rect layer = recipe.layerRect == Rect() ? Rect(0, 0, recipe.width, recipe.height) : recipe.layerRect;
  Rect saved = recipe.savedRect == Rect() ? Rect(0, 0, layer.right - layer.left, layer.bottom - layer.top)
                                          : recipe.savedRect;
  Rect stored(layer.left + saved.left, layer.top + saved.top, layer.left + saved.right,
              layer.top + saved.bottom);
  std::vector<uint8_t> out(static_cast<size_t>(recipe.width) * recipe.height * 4, 0);
  for (int32_t y = 0; y < recipe.height; ++y)
    for (int32_t x = 0; x < recipe.width; ++x) {
      if (!stored.Contains({x, y})) continue;
      const uint8_t* in = &picture.rgba[(static_cast<size_t>(y) * picture.width + x) * 4];
      uint8_t* px = &out[(static_cast<size_t>(y) * recipe.width + x) * 4];
      if (recipe.bitDepth == 8 && recipe.greyscale) {
        px[0] = px[1] = px[2] = in[0];
      } else if (recipe.bitDepth == 8) {
        auto c = PaletteColour(in[0]);
        std::copy(c.begin(), c.end(), px);
      } else {
        std::copy(in, in + 3, px);
      }
      px[3] = recipe.transparency ? in[3] : 255;
    }
  return out;
}

inline Bytes BuildTube(TubeRecipe recipe) {
  using detail::ChannelBlock;
  using detail::CloseBlock;
  using detail::OpenBlock;
  const uint16_t v = recipe.major;
  const bool chunked = v >= 4;
  if (recipe.picture.rgba.empty()) recipe.picture = MakePicture(recipe.width, recipe.height);
  if (recipe.layerRect.IsEmpty() && recipe.layerRect == Rect())
    recipe.layerRect = Rect(0, 0, recipe.width, recipe.height);
  const Rect& r = recipe.layerRect;
  if (recipe.savedRect == Rect()) recipe.savedRect = Rect(0, 0, r.right - r.left, r.bottom - r.top);
  if (recipe.channels.empty()) {
    const Rect& s = recipe.savedRect;
    size_t area = static_cast<size_t>(std::max<int64_t>(0, s.Width() * s.Height()));
    auto plane = [&](int c) {
      std::vector<uint8_t> out(area);
      size_t i = 0;
      for (int32_t y = r.top + s.top; y < r.top + s.bottom; ++y)
        for (int32_t x = r.left + s.left; x < r.left + s.right; ++x) {
          bool inside = x >= 0 && y >= 0 && x < recipe.picture.width && y < recipe.picture.height;
          out[i++] =
              inside ? recipe.picture.rgba[(static_cast<size_t>(y) * recipe.picture.width + x) * 4 + c] : 0;
        }
      return out;
    };
    const int colours = recipe.bitDepth == 8 ? 1 : 3;
    for (int c = 0; c < colours; ++c)
      recipe.channels.push_back({0, static_cast<uint16_t>(colours == 1 ? 0 : c + 1),
                                 Code(plane(c), recipe.compression), static_cast<uint32_t>(area)});
    if (recipe.transparency)
      recipe.channels.push_back({1, 0, Code(plane(3), recipe.compression), static_cast<uint32_t>(area)});
  }
  if (recipe.channelCount == 0) recipe.channelCount = static_cast<uint16_t>(recipe.channels.size());
  if (recipe.thumbnailWidth == 0) recipe.thumbnailWidth = 4, recipe.thumbnailHeight = 3;
  if (recipe.rawThumbnail) {
    recipe.thumbnailPixels.resize(static_cast<size_t>(recipe.thumbnailWidth) * recipe.thumbnailHeight * 3);
    for (size_t i = 0; i < recipe.thumbnailPixels.size(); ++i)
      recipe.thumbnailPixels[i] = static_cast<uint8_t>(i * 11 + 5);
  } else if (recipe.jpeg.empty() && chunked) {
    recipe.jpeg = EncodeJpeg(recipe.thumbnailWidth, recipe.thumbnailHeight, &recipe.thumbnailPixels);
  }
  // The thumbnail's three planes, for thumbnails stored as channels.
  auto thumbnailChannels = [&](Bytes& b, const std::string& prefix, uint16_t bitmapType) {
    for (int c = 0; c < 3; ++c) {
      std::vector<uint8_t> plane(static_cast<size_t>(recipe.thumbnailWidth) * recipe.thumbnailHeight);
      for (size_t i = 0; i < plane.size(); ++i) plane[i] = recipe.thumbnailPixels[i * 3 + c];
      ChannelBlock(b, v, {bitmapType, static_cast<uint16_t>(c + 1), Code(plane, recipe.compression), 0},
                   prefix + std::to_string(c));
    }
  };

  Bytes b;
  const char signature[] = "Paint Shop Pro Image File\n\x1a";
  b.Mark("signature");
  b.data.insert(b.data.end(), signature, signature + 27);
  b.Zeros(5);
  b.U16(v, "major");
  b.U16(recipe.minor, "minor");

  auto unknown = [&](uint16_t id, const std::string& name) {
    if (!recipe.unknownBlocks) return;
    size_t d = OpenBlock(b, v, id, name);
    b.U32(0x12345678);
    b.Zeros(7);
    CloseBlock(b, name, d);
  };

  unknown(1, "unknown1");
  if (recipe.attributes) {
    size_t d = OpenBlock(b, v, 0, "gia");
    if (chunked) b.U32(46, "gia.chunk");
    b.U32(static_cast<uint32_t>(recipe.width), "gia.width");
    b.U32(static_cast<uint32_t>(recipe.height), "gia.height");
    b.F64(72.0);
    b.U8(1);
    b.U16(recipe.compression, "gia.compression");
    b.U16(recipe.bitDepth, "gia.depth");
    b.U16(1);
    b.U32(recipe.bitDepth == 8 ? 256 : 16777216);
    b.U8(recipe.greyscale ? 1 : 0, "gia.greyscale");
    b.U32(static_cast<uint32_t>(recipe.width * recipe.height * 4));
    b.U32(0);
    b.U16(static_cast<uint16_t>(recipe.layers), "gia.layers");
    if (chunked) b.U32(0x81000001);
    CloseBlock(b, "gia", d);
  }
  if (recipe.bitDepth == 8 && !recipe.greyscale) detail::PaletteBlock(b, v, "palette");
  unknown(7, "unknown7");
  if (recipe.tube) {
    size_t d = OpenBlock(b, v, 11, "tube");
    if (chunked) b.U32(30, "tube.chunk");
    b.U16(5);
    if (!chunked) b.Zeros(513);
    const TubeSettings& t = recipe.settings;
    b.U32(static_cast<uint32_t>(t.step));
    b.U32(static_cast<uint32_t>(recipe.columns), "tube.columns");
    b.U32(static_cast<uint32_t>(recipe.rows), "tube.rows");
    b.U32(static_cast<uint32_t>(t.cells != 0 ? t.cells : recipe.columns * recipe.rows), "tube.cells");
    b.U32(static_cast<uint32_t>(t.placement));
    b.U32(static_cast<uint32_t>(t.selection));
    CloseBlock(b, "tube", d);
  }
  if (recipe.bank && !chunked && recipe.rawThumbnail) {
    size_t d = OpenBlock(b, v, 9, "thumb");
    b.U32(static_cast<uint32_t>(recipe.thumbnailWidth), "thumb.width");
    b.U32(static_cast<uint32_t>(recipe.thumbnailHeight), "thumb.height");
    b.U16(24, "thumb.depth");
    b.U16(recipe.compression, "thumb.compression");
    b.U16(1);
    b.U32(16777216);
    b.U32(0);
    b.U16(3, "thumb.channels");
    detail::InitialChunkEnds(b, "thumb", d);
    thumbnailChannels(b, "thumb.channel", 5);
    CloseBlock(b, "thumb", d);
  }
  if (recipe.bank && chunked) {
    size_t d = OpenBlock(b, v, 16, "bank");
    b.U32(8, "bank.chunk");
    b.U32(recipe.compositeCount + (recipe.compositeFirst ? 1 : 0), "bank.count");
    auto attributes = [&](const std::string& name, int32_t w, int32_t h, uint16_t compression,
                          uint16_t type) {
      size_t a = OpenBlock(b, v, 17, name);
      b.U32(24, (name + ".chunk").c_str());
      b.U32(static_cast<uint32_t>(w), (name + ".width").c_str());
      b.U32(static_cast<uint32_t>(h), (name + ".height").c_str());
      b.U16(24, (name + ".depth").c_str());
      b.U16(compression, (name + ".compression").c_str());
      b.U16(1, (name + ".planes").c_str());
      b.U32(16777216);
      b.U16(type, (name + ".type").c_str());
      CloseBlock(b, name, a);
    };
    if (recipe.compositeFirst) attributes("full", recipe.width, recipe.height, recipe.fullCompression, 0);
    if (recipe.compositeFirst && recipe.fullGrey) b.Set16("full.depth", 8);
    attributes("cia", recipe.thumbnailWidth, recipe.thumbnailHeight,
               recipe.rawThumbnail ? recipe.compression : recipe.compositeCompression, recipe.compositeType);
    if (recipe.compositeFirst && recipe.fullCompression == 3) {
      std::vector<uint8_t> stream = EncodeJpeg(recipe.width, recipe.height);
      size_t j = OpenBlock(b, v, 18, "fulljpeg");
      b.U32(14);
      b.U32(static_cast<uint32_t>(stream.size()));
      b.U32(static_cast<uint32_t>(recipe.width * recipe.height * 3));
      b.U16(8);
      b.Raw(stream);
      CloseBlock(b, "fulljpeg", j);
    } else if (recipe.compositeFirst) {
      size_t f = OpenBlock(b, v, 9, "fullimage");
      b.U32(8);
      b.U16(recipe.fullTransparency ? 2 : 1);
      b.U16(static_cast<uint16_t>((recipe.fullGrey ? 1 : 3) + (recipe.fullTransparency ? 1 : 0)));
      const auto colour = FullCompositePixel(true);
      for (int c = recipe.fullGrey ? 2 : 0; c < (recipe.fullTransparency ? 4 : 3); ++c) {
        std::vector<uint8_t> plane(static_cast<size_t>(recipe.width) * recipe.height,
                                   recipe.fullGrey && c == 2 ? uint8_t{77} : colour[c]);
        const uint16_t type = recipe.fullGrey || c == 3 ? 0 : static_cast<uint16_t>(c + 1);
        ChannelBlock(b, v,
                     {static_cast<uint16_t>(c < 3 ? 8 : 9), type, Code(plane, recipe.fullCompression), 0},
                     "full" + std::to_string(c));
      }
      CloseBlock(b, "fullimage", f);
    }
    if (recipe.rawThumbnail) {
      size_t t = OpenBlock(b, v, 9, "rawthumb");
      b.U32(8, "rawthumb.chunk");
      b.U16(1);
      b.U16(3, "rawthumb.channels");
      thumbnailChannels(b, "rawthumb.channel", 5);
      CloseBlock(b, "rawthumb", t);
    } else {
      size_t j = OpenBlock(b, v, 18, "jpeg");
      b.U32(14, "jpeg.chunk");
      b.U32(static_cast<uint32_t>(recipe.jpeg.size()), "jpeg.compressed");
      b.U32(static_cast<uint32_t>(recipe.thumbnailWidth * recipe.thumbnailHeight * 3));
      b.U16(5, "jpeg.type");
      b.Mark("jpeg.stream");
      b.Raw(recipe.jpeg);
      CloseBlock(b, "jpeg", j);
    }
    CloseBlock(b, "bank", d);
  }
  unknown(33, "unknown33");
  if (recipe.layerBank) {
    size_t d = OpenBlock(b, v, 3, "layerbank");
    detail::InitialChunkEnds(b, "layerbank", d);
    for (int layerIndex = 0; layerIndex < recipe.layers; ++layerIndex) {
      // The first layer's fields carry plain names; further layers are copies of it.
      auto name = [&](const char* field) {
        return layerIndex == 0 ? std::string(field) : std::string(field) + std::to_string(layerIndex);
      };
      size_t l = OpenBlock(b, v, 4, name("layer"));
      if (chunked) {
        b.U32(121, name("layer.chunk").c_str());
        b.U16(0, name("layer.namelength").c_str());
      } else {
        b.Zeros(256);
      }
      b.U8(recipe.layerType, name("layer.type").c_str());
      b.R(r, name("layer.rect").c_str());
      b.R(recipe.savedRect, name("layer.saved").c_str());
      b.U8(255, name("layer.opacity").c_str());
      b.U8(0, name("layer.blend").c_str());
      b.U8(1, name("layer.flags").c_str());
      b.U8(0);
      b.U8(0);
      b.R(Rect(), name("layer.mask").c_str());
      b.R(Rect(), name("layer.savedmask").c_str());
      b.U8(0);
      b.U8(1, name("layer.maskdisabled").c_str());
      b.U8(0, name("layer.invertmask").c_str());
      b.U16(0);
      b.Zeros(40);
      if (chunked && recipe.unknownBlocks) {
        size_t x = OpenBlock(b, v, 33, name("extension"));
        b.Zeros(9);
        CloseBlock(b, name("extension"), x);
      }
      if (chunked) b.U32(8, name("bitmap.chunk").c_str());
      b.U16(recipe.transparency ? 2 : 1);
      b.U16(recipe.channelCount, name("bitmap.channels").c_str());
      detail::InitialChunkEnds(b, name("layer"), l);
      for (size_t c = 0; c < recipe.channels.size(); ++c) {
        if (recipe.unknownBlocks && c == 1) {
          size_t x = OpenBlock(b, v, 40, name("inner"));
          b.Zeros(3);
          CloseBlock(b, name("inner"), x);
        }
        ChannelBlock(b, v, recipe.channels[c], name("channel") + (layerIndex ? "_" : "") + std::to_string(c));
      }
      CloseBlock(b, name("layer"), l);
    }
    CloseBlock(b, "layerbank", d);
  }
  return b;
}

inline std::vector<uint8_t> EncodeJpeg(int32_t width, int32_t height, std::vector<uint8_t>* pixels) {
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>(i * 13);
  Image<unsigned char> image(kRGBFormat, Rect(0, 0, width, height), rgb.data());
  std::vector<unsigned char> buffer(rgb.size());
  size_t length = 0;
  if (!CompressJPEGToMemory(buffer, length, image, nullptr, 0.0, 1.0).Ok()) return {};
  buffer.resize(length);
  if (pixels) *pixels = rgb;
  return buffer;
}

// A one-component JPEG stream of `pixels` (width x height), made with the library directly.
inline std::vector<uint8_t> GreyJpeg(const std::vector<uint8_t>& pixels, int32_t width, int32_t height) {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr errors{};
  cinfo.err = jpeg_std_error(&errors);
  jpeg_create_compress(&cinfo);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &out, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width));
  while (cinfo.next_scanline < cinfo.image_height) {
    const auto first = pixels.begin() + static_cast<std::ptrdiff_t>(cinfo.next_scanline * row.size());
    std::copy(first, first + static_cast<std::ptrdiff_t>(row.size()), row.begin());
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  std::vector<uint8_t> stream(out, out + size);
  std::free(out);
  return stream;
}

}  // namespace tube_test
