/*
 * Unit tests for png_io's reader and writer. RawPng builds PNG files byte by byte with zlib, so
 * the reader meets colour types, depths, tRNS and text chunks that the writer may not produce.
 * DecodeBytes passes those bytes through a temporary file to png_io::Read and gathers the success
 * flag, reason, refusal and picture into one Decoded value. Reader tests cover conversion to 8-bit
 * RGB or RGBA, refusals of bad or oversized input and the tube-grid text chunk. Writer tests
 * round-trip pictures through Write and Read and inspect the header bytes the writer chose.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "picture/png_io.h"

namespace {

// A minimal PNG encoder for the fixtures: any colour type and depth, rows given already packed.
struct RawPng {
  uint32_t width = 0;
  uint32_t height = 0;
  uint8_t depth = 8;
  uint8_t colourType = 0;
  // One vector per scanline, already packed at the chosen depth, without the filter byte that
  // Encode adds.
  std::vector<std::vector<uint8_t>> rows;
  // Raw PLTE bytes, three per entry; when empty, no PLTE chunk is written.
  std::vector<uint8_t> palette;
  // Raw tRNS bytes; when empty, no tRNS chunk is written.
  std::vector<uint8_t> trns;
  // Ancillary chunks (type, data) put before the pixels.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> ancillary;

  // Writes the signature, IHDR, the optional PLTE and tRNS chunks, the ancillary chunks, one IDAT
  // and IEND. Each row gets filter type 0, and the whole stream is deflated in one call. Rows are
  // not checked against width and depth, so a fixture may claim any size, as the bomb fixture does
  // with no rows at all.
  std::vector<uint8_t> Encode() const {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // PNG stores lengths and CRCs big-endian, so the highest byte goes first.
    auto be32 = [](std::vector<uint8_t>& v, uint32_t x) {
      for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<uint8_t>(x >> s));
    };
    // A chunk is its length, type, data and a CRC-32 taken over the type and data only; the length
    // counts the data alone.
    auto chunk = [&](const char* type, const std::vector<uint8_t>& data) {
      be32(out, static_cast<uint32_t>(data.size()));
      std::vector<uint8_t> body(type, type + 4);
      body.insert(body.end(), data.begin(), data.end());
      out.insert(out.end(), body.begin(), body.end());
      be32(out, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
    };
    std::vector<uint8_t> header;
    be32(header, width);
    be32(header, height);
    // Compression, filter and interlace methods are all 0, so the rows are stored in plain order.
    header.insert(header.end(), {depth, colourType, 0, 0, 0});
    chunk("IHDR", header);
    if (!palette.empty()) chunk("PLTE", palette);
    if (!trns.empty()) chunk("tRNS", trns);
    for (const auto& [type, data] : ancillary) chunk(type.c_str(), data);
    std::vector<uint8_t> raw;
    for (const auto& row : rows) {
      raw.push_back(0);
      raw.insert(raw.end(), row.begin(), row.end());
    }
    // compressBound leaves room for the worst case. compress then sets size to the bytes it used,
    // and packed is cut to that.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<uint8_t> packed(size);
    compress(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
    packed.resize(size);
    chunk("IDAT", packed);
    chunk("IEND", {});
    return out;
  }
};

// Shorthand for a RawPng with no ancillary chunks; palette and trns stay empty unless given.
RawPng Png(uint32_t width, uint32_t height, uint8_t depth, uint8_t colourType,
           std::vector<std::vector<uint8_t>> rows, std::vector<uint8_t> palette = {},
           std::vector<uint8_t> trns = {}) {
  RawPng png;
  png.width = width;
  png.height = height;
  png.depth = depth;
  png.colourType = colourType;
  png.rows = std::move(rows);
  png.palette = std::move(palette);
  png.trns = std::move(trns);
  return png;
}

struct Decoded {
  bool ok = false;
  std::string error;
  png_io::Refusal refusal;
  png_io::Picture picture;
};

// As the refusal cases use them, the fields are the largest side, the most pixels and the file's
// size in bytes; these values refuse none of the fixtures.
constexpr png_io::ReadLimits kNoLimits{32767, UINT64_MAX, 0};

// Read takes a FILE, so the bytes go through a rewound tmpfile. An empty vector leaves the file
// empty, which must fail. The reason and refusal are copied out whether or not the read succeeded.
Decoded DecodeBytes(const std::vector<uint8_t>& bytes, png_io::ReadLimits limits = kNoLimits) {
  Decoded result;
  std::FILE* file = tmpfile();
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::rewind(file);
  png_io::ReadFailure failure;
  result.ok = png_io::Read(file, limits, result.picture, failure);
  result.error = failure.reason;
  result.refusal = failure.refusal;
  std::fclose(file);
  return result;
}

struct ConversionCase {
  const char* name;
  RawPng png;
  int channels;
  std::vector<uint8_t> pixels;
};

// In the 4-bit grey case, nibble 5 times 255/15 = 17 gives 85. A tRNS of one entry makes only
// palette index 0 transparent. 16-bit samples keep their high byte, so 0x8000 becomes 128. A pixel
// matching the tRNS colour key exactly gets alpha 0 but keeps its colour.
TEST(PngRead, ConvertsEveryLayoutToEightBitRgbKeepingTransparency) {
  const std::vector<ConversionCase> cases = {
      {"grey 1-bit", Png(3, 1, 1, 0, {{0b01000000}}), 3, {0, 0, 0, 255, 255, 255, 0, 0, 0}},
      {"grey 4-bit", Png(2, 1, 4, 0, {{0x5F}}), 3, {85, 85, 85, 255, 255, 255}},
      {"grey 8-bit with tRNS", Png(2, 1, 8, 0, {{7, 8}}, {}, {0, 7}), 4, {7, 7, 7, 0, 8, 8, 8, 255}},
      {"palette 2-bit, tRNS shorter than the palette",
       Png(3, 1, 2, 3, {{0b00011000}}, {10, 20, 30, 40, 50, 60, 70, 80, 90}, {0}),
       4,
       {10, 20, 30, 0, 40, 50, 60, 255, 70, 80, 90, 255}},
      {"palette without tRNS", Png(2, 1, 8, 3, {{1, 0}}, {1, 2, 3, 4, 5, 6}), 3, {4, 5, 6, 1, 2, 3}},
      {"grey and alpha 16-bit", Png(1, 1, 16, 4, {{0x80, 0x00, 0x00, 0x00}}), 4, {128, 128, 128, 0}},
      {"RGB 16-bit with tRNS",
       Png(2, 1, 16, 2, {{0x12, 0x34, 0xFF, 0xFF, 0, 0, 0x01, 0x01, 0x02, 0x02, 0x03, 0x03}}, {},
           {0x12, 0x34, 0xFF, 0xFF, 0, 0}),
       4,
       {18, 255, 0, 0, 1, 2, 3, 255}},
      {"RGBA 8-bit, colour under alpha 0 kept", Png(1, 1, 8, 6, {{200, 100, 50, 0}}), 4, {200, 100, 50, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = DecodeBytes(c.png.Encode());
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.picture.width, c.png.width);
    EXPECT_EQ(d.picture.height, c.png.height);
    EXPECT_EQ(d.picture.channels, c.channels);
    EXPECT_EQ(d.picture.pixels, c.pixels);
  }
}

// The fixture is 4 x 2 RGBA; the unused truncated copy plays no part.
TEST(PngRead, RefusesBadInput) {
  RawPng good = Png(4, 2, 8, 6, {std::vector<uint8_t>(16, 9), std::vector<uint8_t>(16, 9)});
  std::vector<uint8_t> bytes = good.Encode();
  std::vector<uint8_t> truncated(bytes.begin(), bytes.end() - 20);
  std::vector<uint8_t> corrupt = bytes;
  // Byte 40 is the last letter of the IDAT chunk's type (8 signature bytes, 25 of IHDR, 4 of
  // IDAT's length), so flipping it leaves a chunk that is no longer IDAT.
  corrupt[40] ^= 0xFF;

  EXPECT_FALSE(DecodeBytes({'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0}).ok);
  EXPECT_FALSE(DecodeBytes({}).ok);
  EXPECT_FALSE(DecodeBytes(corrupt).ok);
  EXPECT_TRUE(DecodeBytes(bytes).ok);
  // libpng's "Read Error" tells a user nothing; a file cut short is called what it is.
  for (size_t keep : {size_t{20}, bytes.size() - 20, bytes.size() - 1}) {
    Decoded d =
        DecodeBytes(std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(keep)));
    EXPECT_FALSE(d.ok);
    EXPECT_NE(d.error.find("ends early"), std::string::npos) << keep << " bytes: " << d.error;
  }
}

// Copies a string's bytes into a vector, NULs inside the std::string included.
std::vector<uint8_t> Bytes(const std::string& text) {
  return {text.begin(), text.end()};
}

// A cell's PNG records its tube's grid in a text chunk; every other text is passed over unread, and a text
// that is not a plain "<columns>x<rows>" records nothing.
TEST(PngText, TheTubeGridIsWrittenAndReadBackAndOtherTextIgnored) {
  png_io::Picture cell;
  cell.width = 2;
  cell.height = 1;
  cell.channels = 4;
  cell.pixels = {1, 2, 3, 4, 5, 6, 7, 8};
  cell.tubeGrid = {7, 3};
  std::FILE* file = tmpfile();
  std::string error;
  ASSERT_TRUE(png_io::Write(file, cell, error)) << error;
  std::rewind(file);
  png_io::Picture back;
  png_io::ReadFailure failure;
  ASSERT_TRUE(png_io::Read(file, kNoLimits, back, failure)) << failure.reason;
  std::fclose(file);
  EXPECT_EQ(back.tubeGrid, (png_io::TubeGrid{7, 3}));
  EXPECT_EQ(back.pixels, cell.pixels);

  // A tEXt chunk is a keyword, one NUL and then the text, so the key carries its separator and
  // each case appends only the value.
  const std::string key = std::string(png_io::kTubeGridKeyword) + '\0';
  // A zTXt whose stream is no zlib at all: reading it would fail, passing it over does not.
  const std::vector<uint8_t> junkStream = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 0, 0xFF, 0xFF, 0xFF};
  // Only a plain tEXt carrying the keyword and a grid of unsigned digits counts. A refused grid
  // leaves tubeGrid at its default {}, and the read itself must still succeed.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> chunks;
    png_io::TubeGrid expected;
  } cases[] = {
      {"the grid among other texts",
       {{"zTXt", junkStream}, {"tEXt", Bytes("Comment\0hello")}, {"tEXt", Bytes(key + "12x50")}},
       {12, 50}},
      {"no grid", {{"tEXt", Bytes("Comment\0x")}, {"iTXt", Bytes("Title\0\0\0\0\0t")}}, {}},
      {"a grid with a sign", {{"tEXt", Bytes(key + "+3x2")}}, {}},
      {"a grid without rows", {{"tEXt", Bytes(key + "3x")}}, {}},
      {"a zero side", {{"tEXt", Bytes(key + "0x2")}}, {}},
      {"too many digits", {{"tEXt", Bytes(key + "1234567890x2")}}, {}},
      {"the keyword compressed", {{"zTXt", Bytes(key + "\x00" + "3x2")}}, {}},
  };
  for (const Case& c : cases) {
    RawPng png = Png(1, 1, 8, 6, {{1, 2, 3, 4}});
    png.ancillary = c.chunks;
    Decoded d = DecodeBytes(png.Encode());
    ASSERT_TRUE(d.ok) << c.name << ": " << d.error;
    EXPECT_EQ(d.picture.tubeGrid, c.expected) << c.name;
  }
}

// A header that claims more than a limit, or more than its bytes can hold, is refused before any row buffer
// is made. The refusal is a value for the caller to word; its plain words name no option of any program.
TEST(PngRead, RefusesWhatTheHeaderClaimsBeforeAllocating) {
  const std::vector<uint8_t> small =
      Png(4, 2, 8, 6, {std::vector<uint8_t>(16, 9), std::vector<uint8_t>(16, 9)}).Encode();
  // 30000 x 30000 RGBA pixels from a file of a few dozen bytes: a decompression bomb or a damaged header.
  const std::vector<uint8_t> bomb = Png(30000, 30000, 8, 6, {}).Encode();
  // bytes refers to the two vectors above, which outlive the loop. kind, width, height and limit
  // are the refusal's fields, and words is what Describe must make of them.
  struct Case {
    const char* name;
    const std::vector<uint8_t>& bytes;
    png_io::ReadLimits limits;
    png_io::Refusal::Kind kind;
    uint64_t width, height, limit;
    const char* words;
  } cases[] = {
      {"side",
       small,
       {3, UINT64_MAX, 0},
       png_io::Refusal::Kind::kSideTooLarge,
       4,
       2,
       3,
       "picture too large: 4 x 2 pixels is larger than 3 x 3"},
      {"pixels",
       small,
       {32767, 7, 0},
       png_io::Refusal::Kind::kTooManyPixels,
       4,
       2,
       7,
       "picture too large: 4 x 2 pixels is more than the limit of 7 pixels"},
      {"bytes",
       bomb,
       {32767, UINT64_MAX, bomb.size()},
       png_io::Refusal::Kind::kTooFewBytes,
       30000,
       30000,
       65,
       "bad PNG file: its 65 bytes cannot hold the 30000 x 30000 pixels its header claims"},
  };
  // A refusal must carry no reason text, so the caller words it through Describe, and the picture
  // must hold no pixels.
  for (const Case& c : cases) {
    Decoded d = DecodeBytes(c.bytes, c.limits);
    EXPECT_FALSE(d.ok) << c.name;
    EXPECT_EQ(d.refusal.kind, c.kind) << c.name;
    EXPECT_EQ(d.refusal.width, c.width) << c.name;
    EXPECT_EQ(d.refusal.height, c.height) << c.name;
    EXPECT_EQ(d.refusal.limit, c.limit) << c.name;
    EXPECT_EQ(png_io::Describe(d.refusal), c.words) << c.name;
    EXPECT_TRUE(d.error.empty()) << c.name;
    EXPECT_TRUE(d.picture.pixels.empty()) << c.name;
  }
  // At exactly its limits (side 4, 8 pixels, its own file size), the 4 x 2 file is read, so each
  // limit allows a value equal to it.
  EXPECT_TRUE(DecodeBytes(small, {4, 8, small.size()}).ok);
}

// Each kind of content leads the writer to another coding; tall pictures are judged on a sample of rows,
// and pictures of several megabytes are deflated in bands that must join into one stream (a narrow
// column takes thousands of rows before each band as its window).
TEST(PngWrite, RoundTripsRgbAndRgbaExactlyWhateverCodingIsChosen) {
  enum Content { kNoise, kGradient, kCellsOnTransparency };
  struct Size {
    uint32_t width, height;
  };
  for (int channels : {3, 4})
    for (Content content : {kNoise, kGradient, kCellsOnTransparency})
      for (Size size : {Size{37, 11}, Size{37, 300}, Size{37, 20000}, Size{16, 32000}})
        for (png_io::Coding coding : {png_io::Coding::kChosen, png_io::Coding::kLibraryDefaults}) {
          const uint32_t height = size.height;
          png_io::Picture picture;
          picture.width = size.width;
          picture.height = height;
          picture.channels = channels;
          // A linear congruential step gives repeatable bytes. Noise takes the top byte, the
          // gradient adds the top 2 bits as jitter, and the third content draws 4 x 3 blocks on a
          // 9 x 7 pitch over zero bytes.
          uint32_t state = 5;
          for (size_t i = 0; i < picture.RowBytes() * picture.height; ++i) {
            // x is the pixel's column and y its row, so all channel bytes of one pixel share a
            // position.
            size_t x = i % picture.RowBytes() / static_cast<size_t>(channels);
            size_t y = i / picture.RowBytes();
            state = state * 1664525u + 1013904223u;
            uint8_t value = content == kNoise          ? static_cast<uint8_t>(state >> 24)
                            : content == kGradient     ? static_cast<uint8_t>(x * 3 + y * 2 + (state >> 30))
                            : (x % 9 < 4 && y % 7 < 3) ? static_cast<uint8_t>(x % 9 * 50 + y % 7)
                                                       : 0;
            picture.pixels.push_back(value);
          }
          std::FILE* file = tmpfile();
          std::string error;
          // Each coding passed to Write must read back with the same channel count and the same
          // bytes.
          ASSERT_TRUE(png_io::Write(file, picture, error, nullptr, coding)) << error;
          std::rewind(file);
          png_io::Picture back;
          png_io::ReadFailure failure;
          ASSERT_TRUE(png_io::Read(file, kNoLimits, back, failure))
              << failure.reason << ", content " << content << ", " << size.width << " x " << height;
          std::fclose(file);
          EXPECT_EQ(back.channels, channels);
          EXPECT_EQ(back.pixels, picture.pixels)
              << "content " << content << ", " << size.width << " x " << height;
        }
}

// A picture of at most 256 colours is written as palette indices of the fewest bits that hold them, with a
// tRNS chunk whenever it has transparency (even all opaque), so that it reads back exactly, channels
// included.
TEST(PngWrite, FewColoursBecomeAPaletteThatReadsBackExactly) {
  struct Case {
    size_t colours;
    int channels;
    bool opaque;
    uint8_t colourType, depth;
    // Large pictures are deflated in several bands.
    uint32_t width = 61, height = 30;
  };
  // Colour type 3 is a palette, 2 is RGB and 6 is RGBA. Depth is the fewest index bits of 1, 2, 4
  // or 8 that count the colours, so 3 colours take 2 bits and 17 take 8. At 257 colours the
  // palette is dropped.
  const Case cases[] = {
      {1, 4, false, 3, 1},
      {2, 4, true, 3, 1},
      {3, 4, false, 3, 2},
      {16, 3, true, 3, 4},
      {17, 4, false, 3, 8},
      {256, 4, false, 3, 8},
      {256, 3, true, 3, 8},
      {257, 4, false, 6, 8},
      {257, 3, true, 2, 8},
      {2, 4, false, 3, 1, 4097, 2100},
      {16, 3, true, 3, 4, 2049, 1100},
      {200, 4, false, 3, 8, 1500, 800},
  };
  for (const Case& c : cases) {
    png_io::Picture picture;
    picture.width = c.width;
    picture.height = c.height;
    picture.channels = c.channels;
    // 7 shares no factor with any count here, so the runs of three pixels step through every
    // colour index, and even the smallest picture has more runs than colours.
    for (size_t i = 0; i < size_t{picture.width} * picture.height; ++i) {
      // Runs of a colour, and colours that differ in one byte only (transparency or hidden colour).
      const size_t colour = (i / 3) * 7 % c.colours;
      picture.pixels.push_back(static_cast<uint8_t>(colour));
      picture.pixels.push_back(static_cast<uint8_t>(colour >> 8));
      picture.pixels.push_back(static_cast<uint8_t>(colour * 3));
      if (c.channels == 4) picture.pixels.push_back(c.opaque ? 255 : static_cast<uint8_t>(colour % 3 * 100));
    }
    std::FILE* file = tmpfile();
    std::string error;
    ASSERT_TRUE(png_io::Write(file, picture, error)) << error;
    // IHDR's data start at byte 16 (8 signature, 4 length, 4 type) with width and height, so byte
    // 24 is the bit depth and byte 25 the colour type.
    unsigned char header[26];
    std::rewind(file);
    ASSERT_EQ(std::fread(header, 1, sizeof header, file), sizeof header);
    EXPECT_EQ(header[25], c.colourType) << c.colours << " colours";
    EXPECT_EQ(header[24], c.depth) << c.colours << " colours";
    std::rewind(file);
    png_io::Picture back;
    png_io::ReadFailure failure;
    ASSERT_TRUE(png_io::Read(file, kNoLimits, back, failure)) << failure.reason;
    std::fclose(file);
    EXPECT_EQ(back.channels, c.channels) << c.colours << " colours";
    EXPECT_EQ(back.pixels, picture.pixels) << c.colours << " colours";
  }
}

// Each RGB triple gains an alpha of 255 and keeps its colour bytes in order.
TEST(PngWrite, AddOpaqueAlphaKeepsColour) {
  png_io::Picture picture;
  picture.width = 2;
  picture.height = 1;
  picture.channels = 3;
  picture.pixels = {1, 2, 3, 4, 5, 6};
  png_io::AddOpaqueAlpha(picture);
  EXPECT_EQ(picture.channels, 4);
  EXPECT_EQ(picture.pixels, (std::vector<uint8_t>{1, 2, 3, 255, 4, 5, 6, 255}));
}

// /dev/full fails every write with ENOSPC, so Write must fail and report exactly strerror(ENOSPC).
// Where the device cannot be opened, the test is skipped.
TEST(PngWrite, AFullDiskIsNamedByTheSystemsReason) {
  png_io::Picture picture;
  picture.width = 300;
  picture.height = 200;
  picture.channels = 4;
  for (size_t i = 0; i < picture.RowBytes() * picture.height; ++i)
    picture.pixels.push_back(uint8_t(i * 31 % 251));
  std::FILE* full = std::fopen("/dev/full", "wb");
  if (!full) GTEST_SKIP() << "no /dev/full here";
  std::string error;
  EXPECT_FALSE(png_io::Write(full, picture, error));
  EXPECT_EQ(error, std::strerror(ENOSPC));
  std::fclose(full);
}

}  // namespace
