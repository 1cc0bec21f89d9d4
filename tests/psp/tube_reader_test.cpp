/*
 * Exercises TubeFileReader on tube files made by the writer (WriteTube), by a recipe-driven
 * builder (BuildTube), and from real sample files. Most checks go through the ReadTube helper,
 * which reports the result, the reason, the refusal kind, pixels, grid and thumbnail. Other checks
 * drive QvFile over a MemoryFileHandle and the reader directly. ReadInfo must come before
 * ReadLayer, and it may be called more than once. Bad file contents give the not-a-tube result
 * with a reason and a Refusal kind. A failed seek gives a plain failure, a failed allocation gives
 * out-of-memory, and exceptions thrown by the caller's progress sink pass through.
 */
#include "psp/tube_reader.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <vector>

#include "host/module_memory.h"
#include "tube_test_support.h"

namespace {

using namespace tube_test;

// Shared expected result for every refusal caused by a file's contents, including ReadLayer called
// before ReadInfo.
const QvResult kNotTube = QvResult::NotTubeFile();

// Uses ASSERT so the first mismatch ends the loop; the message turns a flat index into a pixel and
// channel, so byte 9 is pixel 2, byte 1.
void ExpectSamePixels(const std::vector<uint8_t>& got, const Picture& expected) {
  ASSERT_EQ(got.size(), expected.rgba.size());
  for (size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(got[i], expected.rgba[i]) << "pixel " << i / 4 << " byte " << i % 4;
}

TEST(TubeReader, RoundTripsEveryPixelAtSizesThatMatter) {
  // Sides of one pixel on either axis, small odd sizes and large sizes on each axis.
  const std::pair<int32_t, int32_t> sizes[] = {{1, 1},    {2, 1},   {1, 2},     {3, 5},      {7, 3},
                                               {1000, 1}, {1, 700}, {333, 257}, {1537, 1031}};
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    // The seed depends on the size, so each size gets a different picture; 3x5, for example, uses
    // seed 3*31+5 = 98.
    Picture picture = MakePicture(w, h, static_cast<uint32_t>(w * 31 + h));
    std::vector<uint8_t> bytes;
    // A grid of 5 columns by 2 rows and a 7 by 3 thumbnail, the same argument order that gives the
    // 9 by 5 thumbnail checked further down.
    ASSERT_TRUE(WriteTube(picture, bytes, 5, 2, 7, 3).Ok());
    ReadOutcome out = ReadTube(bytes);
    ASSERT_EQ(out.Result(), QvResult::Success()) << out.reason;
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    EXPECT_EQ(out.columns, 5);
    EXPECT_EQ(out.rows, 2);
    EXPECT_TRUE(out.thumbnail);
    ExpectSamePixels(out.rgba, picture);
  }
}

TEST(TubeReader, ReportsItsDirectoryChannelLengthsAndThumbnail) {
  Picture picture = MakePicture(20, 10);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(WriteTube(picture, bytes, 4, 2, 9, 5).Ok());
  MemoryFileHandle handle(bytes);
  QvFile file(&handle, true);
  TubeFileReader reader(file);
  // Reading the information twice with one reader gives the same answer.
  ASSERT_TRUE(reader.ReadInfo().Ok());
  ASSERT_TRUE(reader.ReadInfo().Ok());
  EXPECT_EQ(reader.MajorVersion(), 5);
  ASSERT_EQ(reader.Directory().size(), 4u);
  EXPECT_EQ(reader.Directory()[0].id, 0);
  EXPECT_EQ(reader.Directory()[0].dataPosition, 46u);
  EXPECT_EQ(reader.Directory()[0].totalLength, 46u);
  EXPECT_EQ(reader.Directory()[1].id, 11);
  EXPECT_EQ(reader.Directory()[2].id, 16);
  EXPECT_EQ(reader.Directory()[3].id, 3);
  ASSERT_NE(reader.Thumbnail(), nullptr);
  // The thumbnail's size is the last pair given to WriteTube, 9 by 5, and it has three channels.
  EXPECT_EQ(reader.Thumbnail()->Bounds(), Rect(0, 0, 9, 5));
  EXPECT_EQ(reader.Thumbnail()->Format().channelCount, 3);

  std::vector<uint8_t> rgba(20 * 10 * 4);
  Image<unsigned char> image(kRGBAlphaFormat, Rect(0, 0, 20, 10), rgba.data());
  RecordingSink sink;
  // The sink receives values stepping evenly from the start to the end given, here 1, 2, 3 and 4.
  ASSERT_TRUE(reader.ReadLayer(image, &sink, 1.0, 4.0).Ok());
  EXPECT_EQ(sink.values, (std::vector<double>{1.0, 2.0, 3.0, 4.0}));
  uint64_t sum = 0;
  for (uint32_t length : reader.ChannelLengths()) sum += length;
  EXPECT_EQ(reader.ChannelLengths().size(), 4u);
  // The file size is rebuilt from constant parts, a part that grows with the third directory
  // block's length, and every channel's stored length; this shows the reported lengths account for
  // every byte.
  EXPECT_EQ(bytes.size(), 36 + 56 + 40 + 76 + (reader.Directory()[2].totalLength - 66) + 253 + sum);
}

TEST(TubeReader, ReadLayerNeedsReadInfoFirst) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(WriteTube(MakePicture(2, 2), bytes).Ok());
  MemoryFileHandle handle(bytes);
  QvFile file(&handle, true);
  TubeFileReader reader(file);
  std::vector<uint8_t> rgba(16);
  Image<unsigned char> image(kRGBAlphaFormat, Rect(0, 0, 2, 2), rgba.data());
  // Without a prior ReadInfo, ReadLayer reads nothing and returns the not-a-tube result.
  EXPECT_EQ(reader.ReadLayer(image, nullptr, 0, 1), kNotTube);
}

TEST(TubeReader, ReadsVersion3Files) {
  // Version 3 files built this way report no thumbnail, with or without unknown blocks mixed in,
  // but give the same pixels and grid.
  for (bool unknownBlocks : {false, true}) {
    TubeRecipe recipe;
    recipe.major = 3;
    recipe.width = 13;
    recipe.height = 6;
    recipe.columns = 3;
    recipe.rows = 3;
    recipe.unknownBlocks = unknownBlocks;
    Bytes file = BuildTube(recipe);
    ReadOutcome out = ReadTube(file.data);
    ASSERT_EQ(out.Result(), QvResult::Success());
    EXPECT_FALSE(out.thumbnail);
    EXPECT_EQ(out.columns, 3);
    EXPECT_EQ(out.rows, 3);
    ExpectSamePixels(out.rgba, MakePicture(13, 6));
  }
}

// The tube block's values come back as stored, in every layout, whatever they are: judging them is the
// caller's part. The writer stores a cell count beyond the grid as every cell.
TEST(TubeReader, ReadsTheTubeBlockValuesOfEveryVersion) {
  const TubeSettings set{7, 37, 0, 2};
  // Negative and zero values are stored and must come back unchanged, since the reader does not
  // judge them.
  const TubeSettings odd{-3, 0, 7, -1};
  // Version 12 lies beyond the others listed and must still be read with the same block values.
  for (uint16_t major : {3, 4, 5, 12}) {
    for (const TubeSettings& settings : {set, odd}) {
      TubeRecipe recipe;
      recipe.major = major;
      recipe.width = 8;
      recipe.height = 6;
      recipe.columns = 4;
      recipe.rows = 2;
      recipe.settings = settings;
      ReadOutcome out = ReadTube(BuildTube(recipe).data);
      ASSERT_EQ(out.Result(), QvResult::Success()) << major;
      EXPECT_EQ(out.settings, settings) << major;
    }
  }
  struct Written {
    TubeSettings given;
    TubeSettings stored;
  };
  // Defaults given to the writer are stored as 8, 100, 1, 1. On a 4 by 2 grid of 8 cells, a
  // request for 9 cells is stored as 8, and the other values are kept.
  for (const Written& c : {Written{{}, {8, 100, 1, 1}}, Written{set, set},
                           Written{{9, 500, 0, 4}, {8, 500, 0, 4}}, Written{{1, 1, 1, 0}, {1, 1, 1, 0}}}) {
    std::vector<uint8_t> bytes;
    // Grid of 4 by 2, thumbnail of 8 by 6, no sink, then the settings to store.
    ASSERT_TRUE(WriteTube(MakePicture(8, 6), bytes, 4, 2, 8, 6, nullptr, c.given).Ok());
    ReadOutcome out = ReadTube(bytes);
    ASSERT_EQ(out.Result(), QvResult::Success());
    EXPECT_EQ(out.settings, c.stored) << c.given.cells;
  }
}

TEST(TubeReader, ReadsIndependentlyBuiltVersion5FilesWithUnknownBlocks) {
  TubeRecipe recipe;
  recipe.unknownBlocks = true;
  recipe.width = 9;
  recipe.height = 4;
  Bytes file = BuildTube(recipe);
  ReadOutcome out = ReadTube(file.data);
  ASSERT_EQ(out.Result(), QvResult::Success());
  ExpectSamePixels(out.rgba, MakePicture(9, 4));
}

// Every layout, coding and colour form the reader knows, with unknown blocks and sub-blocks around.
TEST(TubeReader, ReadsEveryLayoutCodingAndColourForm) {
  struct Form {
    uint16_t bitDepth;
    bool greyscale;
    bool transparency;
  };
  const Form forms[] = {
      {24, false, true}, {24, false, false}, {8, true, true}, {8, false, false}, {8, false, true}};
  // 8 versions × 3 codings × 5 forms give 120 files, each compared pixel for pixel with what the
  // recipe predicts.
  for (uint16_t major : {3, 4, 5, 6, 8, 10, 12, 13}) {
    for (uint16_t compression : {0, 1, 2}) {
      for (const Form& form : forms) {
        TubeRecipe recipe;
        recipe.major = major;
        recipe.width = 37;
        recipe.height = 11;
        recipe.columns = 2;
        recipe.rows = 3;
        recipe.compression = compression;
        recipe.bitDepth = form.bitDepth;
        recipe.greyscale = form.greyscale;
        recipe.transparency = form.transparency;
        recipe.unknownBlocks = true;
        SCOPED_TRACE(testing::Message()
                     << "version " << major << " coding " << compression << " depth " << form.bitDepth
                     << (form.greyscale ? " grey" : "") << (form.transparency ? " with transparency" : ""));
        ReadOutcome out = ReadTube(BuildTube(recipe).data);
        ASSERT_EQ(out.Result(), QvResult::Success()) << out.reason;
        EXPECT_EQ(out.columns, 2);
        EXPECT_EQ(out.rows, 3);
        EXPECT_TRUE(out.hasTube);
        EXPECT_EQ(out.rgba, ExpectedPixels(recipe));
      }
    }
  }
}

// The file holds the pixels of the layer's saved rectangle (relative to the layer); they land there on the
// canvas, clipped to it, and everything else is transparent black.
TEST(TubeReader, PlacesTheSavedRectangleOfTheLayerOnTheCanvas) {
  // Pairs of layer rectangle and saved rectangle. The saved one is relative to the layer, so layer
  // (3,2,8,7) with saved (1,1,4,2) covers canvas (4,3) to (7,4). The layer at x 20..30 lies wholly
  // right of the 10-wide canvas, and saved (4,4,4,4) is empty.
  const std::pair<Rect, Rect> cases[] = {
      {Rect(0, 0, 10, 8), Rect(2, 1, 9, 5)},    {Rect(3, 2, 8, 7), Rect(0, 0, 5, 5)},
      {Rect(3, 2, 8, 7), Rect(1, 1, 4, 2)},     {Rect(-4, -3, 6, 4), Rect(1, 1, 10, 7)},
      {Rect(6, 5, 30, 20), Rect(0, 0, 24, 15)}, {Rect(0, 0, 10, 8), Rect(4, 4, 4, 4)},
      {Rect(20, 0, 30, 8), Rect(0, 0, 10, 8)},
  };
  // Versions 3 and 8 use different layouts, and both must place the rectangle the same way.
  for (uint16_t major : {3, 8}) {
    for (const auto& [layer, saved] : cases) {
      TubeRecipe recipe;
      recipe.major = major;
      recipe.width = 10;
      recipe.height = 8;
      recipe.layerRect = layer;
      recipe.savedRect = saved;
      recipe.compression = 1;
      SCOPED_TRACE(testing::Message()
                   << "version " << major << " layer " << layer.left << "," << layer.top << " saved "
                   << saved.left << "," << saved.top << "," << saved.right << "," << saved.bottom);
      ReadOutcome out = ReadTube(BuildTube(recipe).data, 0xEE);
      ASSERT_EQ(out.Result(), QvResult::Success()) << out.reason;
      EXPECT_EQ(out.rgba, ExpectedPixels(recipe));
    }
  }
}

// A thumbnail comes from the bank (a JPEG stream or channels, wherever it stands in the bank) or from version
// 3's Thumbnail block; a file without one has none.
TEST(TubeReader, FindsTheThumbnailWhereverTheVersionKeepsIt) {
  struct Case {
    const char* what;
    uint16_t major;
    bool raw;
    bool compositeFirst;
    uint16_t compression;
    bool present;
  };
  const Case cases[] = {
      {"JPEG", 5, false, false, 2, true},
      {"JPEG after a full composite image", 8, false, true, 0, true},
      {"channels, uncompressed", 8, true, false, 0, true},
      {"channels, RLE, after a full composite image", 10, true, true, 1, true},
      {"channels, LZ77", 4, true, false, 2, true},
      {"version 3 thumbnail block", 3, true, false, 1, true},
      {"version 3 without a thumbnail", 3, false, false, 2, false},
  };
  for (const Case& c : cases) {
    TubeRecipe recipe;
    recipe.major = c.major;
    recipe.rawThumbnail = c.raw;
    recipe.compositeFirst = c.compositeFirst;
    recipe.compression = c.compression;
    recipe.thumbnailWidth = 7;
    recipe.thumbnailHeight = 5;
    Bytes file = BuildTube(recipe);
    ReadOutcome out = ReadTube(file.data);
    ASSERT_EQ(out.Result(), QvResult::Success()) << c.what << ": " << out.reason;
    EXPECT_EQ(out.thumbnail, c.present) << c.what;
    if (!c.present) continue;
    // Three bytes per thumbnail pixel: 7 × 5 × 3 = 105.
    ASSERT_EQ(out.thumbnailPixels.size(), 7u * 5 * 3) << c.what;
    if (c.raw) {
      // Stored as channels, the thumbnail comes back exactly.
      std::vector<uint8_t> expected(7 * 5 * 3);
      // The recipe stores channel thumbnails as i*11+5 taken modulo 256, so byte 1 is 16 and byte
      // 23 is 2.
      for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<uint8_t>(i * 11 + 5);
      EXPECT_EQ(out.thumbnailPixels, expected) << c.what;
    }
  }
}

TEST(TubeReader, EveryRefusalSaysWhy) {
  // Each patch breaks one field of a default built file, and the reason must match the text
  // exactly.
  const std::pair<std::function<void(Bytes&)>, const char*> cases[] = {
      {[](Bytes& b) { b.data[3] = 'x'; }, "not a PSP file"},
      {[](Bytes& b) { b.Set16("major", 2); }, "PSP format 2.0 is older than 3.0, the oldest that is read"},
      {[](Bytes& b) { b.data.resize(b.data.size() - 1); },
       "truncated: the file ends inside its Layer Bank block"},
      {[](Bytes& b) { b.data.resize(30); }, "truncated: the file ends inside its PSP file header"},
      {[](Bytes& b) { b.data.resize(b.at["tube"] + 5); }, "truncated: the file ends inside a block header"},
      {[](Bytes& b) { b.Set32("tube.columns", 0); }, "damaged: its Tube block makes no sense"},
      {[](Bytes& b) { b.Set32("channel2.compressed", 1); }, "damaged: its Channel block makes no sense"},
      {[](Bytes& b) { b.Set16("gia.compression", 3); },
       "unsupported channel coding 3 (none, RLE and LZ77 are read)"},
      {[](Bytes& b) { b.Set16("gia.depth", 16); }, "unsupported bit depth 16 (8 and 24 are read)"},
      {[](Bytes& b) { b.Set32("gia.height", 40000); },
       "a picture of 5 x 40000 is larger than 32767 on a side"},
      {[](Bytes& b) { b.data[b.at["layer.type"]] = 5; },
       "layer 1 \"\" is a group layer, and the file holds no composite of the picture to show instead"},
      {[](Bytes& b) { b.Set16("layerbank.id", 30); }, "has no Layer Bank block"},
  };
  for (const auto& [patch, reason] : cases) {
    Bytes file = BuildTube(TubeRecipe{});
    patch(file);
    ReadOutcome out = ReadTube(file.data);
    EXPECT_FALSE(out.Result().Ok()) << reason;
    EXPECT_EQ(out.reason, reason);
  }
  // In a four-layer file the third layer (field layer.type2) becomes a vector layer; reasons count
  // layers from 1, so it is reported as layer 3.
  TubeRecipe several;
  several.layers = 4;
  Bytes layered = BuildTube(several);
  layered.data[layered.at["layer.type2"]] = 3;
  ReadOutcome out = ReadTube(layered.data);
  EXPECT_EQ(out.info, kNotTube);
  EXPECT_EQ(out.reason,
            "layer 3 \"\" is a vector layer, and the file holds no composite of the picture to show instead");
}

TEST(TubeReader, PixelsOutsideASmallerLayerAreTransparentBlack) {
  for (uint16_t major : {uint16_t{5}, uint16_t{3}}) {
    TubeRecipe recipe;
    recipe.major = major;
    recipe.width = 10;
    recipe.height = 8;
    // On a 10 by 8 canvas, only the 5 by 2 pixels inside the layer keep the picture; every other
    // byte must be zero.
    recipe.layerRect = Rect(2, 3, 7, 5);
    Bytes file = BuildTube(recipe);
    ReadOutcome out = ReadTube(file.data, 0xEE);
    ASSERT_EQ(out.Result(), QvResult::Success());
    Picture picture = MakePicture(10, 8);
    for (int32_t y = 0; y < 8; ++y)
      for (int32_t x = 0; x < 10; ++x)
        for (int b = 0; b < 4; ++b) {
          size_t i = (static_cast<size_t>(y) * 10 + x) * 4 + b;
          uint8_t expected = recipe.layerRect.Contains({x, y}) ? picture.rgba[i] : 0;
          ASSERT_EQ(out.rgba[i], expected) << x << "," << y << " byte " << b;
        }
  }
}

TEST(TubeReader, ASkippedBitmapCountsAsAChannelAndItsByteIsZero) {
  TubeRecipe recipe;
  recipe.width = 4;
  recipe.height = 4;
  Bytes file = BuildTube(recipe);
  // The green channel becomes a bitmap of another kind.
  file.Set16("channel1.bitmap", 2);
  ReadOutcome out = ReadTube(file.data, 0xEE);
  ASSERT_EQ(out.Result(), QvResult::Success());
  Picture picture = MakePicture(4, 4);
  // Byte 1 of each pixel (green) is zero while red, blue and alpha keep their values, so the
  // skipped bitmap still takes its place in the channel order.
  for (size_t i = 0; i < out.rgba.size(); ++i) ASSERT_EQ(out.rgba[i], i % 4 == 1 ? 0 : picture.rgba[i]) << i;
}

using Refusal = TubeFileReader::Refusal;

// One row of the hostile tables: a change to the recipe before building, a patch to the built
// bytes, the expected result and, optionally, the expected refusal kind.
struct Hostile {
  const char* what;
  std::function<void(TubeRecipe&)> recipe;
  std::function<void(Bytes&)> patch;
  QvResult expected;
  // When given, the kind of refusal; every refusal must carry a reason.
  Refusal kind = Refusal::kNone;
};

// Applies the row's recipe change and then its patch to a file of the given version. A failure
// must carry a reason and a refusal kind. Rows named as ending in "no thumbnail" must read without
// one.
void CheckHostile(const Hostile& row, uint16_t major) {
  TubeRecipe recipe;
  recipe.major = major;
  row.recipe(recipe);
  Bytes file = BuildTube(recipe);
  row.patch(file);
  ReadOutcome out = ReadTube(file.data);
  EXPECT_EQ(out.Result(), row.expected) << row.what << ": " << out.reason;
  if (!out.Result().Ok()) {
    EXPECT_FALSE(out.reason.empty()) << row.what;
    EXPECT_NE(out.refusal, Refusal::kNone) << row.what;
  }
  if (row.kind != Refusal::kNone) {
    EXPECT_EQ(out.refusal, row.kind) << row.what << ": " << out.reason;
  }
  // A thumbnail that cannot be had never refuses the file: it is passed over, with a note when it is there
  // but cannot be read.
  if (std::string(row.what).ends_with("no thumbnail")) {
    EXPECT_FALSE(out.thumbnail) << row.what;
  }
}

// A zlib stream of n bytes of value 9, used to give channels the wrong inflated length.
std::vector<uint8_t> Deflated(size_t n) {
  return Deflate(std::vector<uint8_t>(n, 9));
}

TEST(TubeReader, HostileVariants) {
  auto none = [](TubeRecipe&) {};
  auto keep = [](Bytes&) {};
  auto set32 = [](const char* field, uint32_t v) { return [=](Bytes& b) { b.Set32(field, v); }; };
  auto set16 = [](const char* field, uint16_t v) { return [=](Bytes& b) { b.Set16(field, v); }; };
  // Writes the four signed fields of the layer rectangle: left through Set32 and the other three
  // bytewise, so negative and extreme values pass unchanged.
  auto rect = [](Rect r) {
    return [=](Bytes& b) {
      b.Set32("layer.rect", static_cast<uint32_t>(r.left));
      std::memcpy(&b.data[b.at["layer.rect"] + 4], &r.top, 4);
      std::memcpy(&b.data[b.at["layer.rect"] + 8], &r.right, 4);
      std::memcpy(&b.data[b.at["layer.rect"] + 12], &r.bottom, 4);
    };
  };
  auto saved = [](Rect r) {
    return [=](Bytes& b) {
      const int32_t fields[4] = {r.left, r.top, r.right, r.bottom};
      std::memcpy(&b.data[b.at["layer.saved"]], fields, sizeof fields);
    };
  };
  // Replaces the recipe's channels with four zlib channels of width × height bytes each. The first
  // two fields are 0 and 1..3 for the three colour channels and 1 and 0 for the fourth. Channel
  // 0's stream is then swapped for the given bytes.
  auto channel0 = [](std::vector<uint8_t> data) {
    return [=](TubeRecipe& s) {
      s.channels.resize(4);
      for (int c = 0; c < 4; ++c) {
        s.channels[c] = {static_cast<uint16_t>(c < 3 ? 0 : 1), static_cast<uint16_t>(c < 3 ? c + 1 : 0),
                         Deflated(static_cast<size_t>(s.width * s.height)),
                         static_cast<uint32_t>(s.width * s.height)};
      }
      s.channels[0].compressed = data;
    };
  };
  // The 15 pixels of the default 5 by 3 picture, which a channel must inflate to exactly.
  const size_t area = 5 * 3;

  // Every row is read as a version 5 file. Rows whose names end in "no thumbnail" or "the stream
  // decides" break only the thumbnail, and the file must still succeed. Other bad fields refuse
  // the file.
  const Hostile table[] = {
      {"valid file", none, keep, QvResult::Success()},
      {"unknown minor version", none, set16("minor", 99), QvResult::Success()},
      {"channel's uncompressed length field is not consulted", none, set32("channel2.uncompressed", 1),
       QvResult::Success()},
      {"first signature byte", none, [](Bytes& b) { b.data[0] = 'p'; }, kNotTube, Refusal::kNotPsp},
      {"signature byte after the text", none, [](Bytes& b) { b.data[27] = 1; }, kNotTube},
      {"last signature byte", none, [](Bytes& b) { b.data[31] = 1; }, kNotTube},
      {"major version 2", none, set16("major", 2), kNotTube, Refusal::kTooOld},
      {"major version 4 has the same chunked layout", none, set16("major", 4), QvResult::Success()},
      {"a major version newer than any known is read alike", none, set16("major", 40), QvResult::Success()},
      {"version 5 layout marked version 3", none, set16("major", 3), kNotTube},
      {"block marker", none, [](Bytes& b) { b.data[b.at["tube"] + 1] = 'X'; }, kNotTube},
      {"top-level length past the end", none, set32("gia.total", 1000000), kNotTube, Refusal::kTruncated},
      {"top-level length that wraps", none, set32("gia.total", 0xFFFFFFFF), kNotTube},
      {"last block one byte too long", none,
       [](Bytes& b) { b.Set32("layerbank.total", b.Get32("layerbank.total") + 1); }, kNotTube},
      {"last block one byte too short", none,
       [](Bytes& b) { b.Set32("layerbank.total", b.Get32("layerbank.total") - 1); }, kNotTube},
      {"trailing bytes after the last block", none, [](Bytes& b) { b.data.push_back(0); }, kNotTube},
      {"no tube block: one cell", [](TubeRecipe& s) { s.tube = false; }, keep, QvResult::Success()},
      {"no image attributes", [](TubeRecipe& s) { s.attributes = false; }, keep, kNotTube,
       Refusal::kMissingBlock},
      {"no composite bank: no thumbnail", [](TubeRecipe& s) { s.bank = false; }, keep, QvResult::Success()},
      {"no layer bank", [](TubeRecipe& s) { s.layerBank = false; }, keep, kNotTube, Refusal::kMissingBlock},
      {"no layer in the bank", [](TubeRecipe& s) { s.layers = 0; }, keep, kNotTube, Refusal::kNoLayer},
      {"two layers: merged", [](TubeRecipe& s) { s.layers = 2; }, keep, QvResult::Success()},
      {"a vector layer", none, [](Bytes& b) { b.data[b.at["layer.type"]] = 3; }, kNotTube, Refusal::kNotRaster},
      {"layer channels coded as JPEG", none, set16("gia.compression", 3), kNotTube,
       Refusal::kUnsupportedCoding},
      {"an unknown coding", none, set16("gia.compression", 9), kNotTube, Refusal::kUnsupportedCoding},
      {"48-bit colour", none, set16("gia.depth", 48), kNotTube, Refusal::kUnsupportedDepth},
      {"1-bit colour", none, set16("gia.depth", 1), kNotTube, Refusal::kUnsupportedDepth},
      {"8-bit palette picture without its palette", none, set16("gia.depth", 8), kNotTube,
       Refusal::kMissingBlock},
      {"8-bit greyscale picture with colour channels", none,
       [](Bytes& b) {
         // Depth 8 with the greyscale flag set, in a file that still has three colour channels,
         // counts as damage.
         b.Set16("gia.depth", 8);
         b.data[b.at["gia.greyscale"]] = 1;
       },
       kNotTube, Refusal::kDamaged},
      {"width zero", none, set32("gia.width", 0), kNotTube},
      {"width negative", none, set32("gia.width", 0xFFFFFFFF), kNotTube},
      {"width above the host's limit", none, set32("gia.width", 32768), kNotTube, Refusal::kUnsupportedSize},
      {"height zero", none, set32("gia.height", 0), kNotTube},
      {"height huge", none, set32("gia.height", 0x7FFFFFFF), kNotTube},
      {"no columns", none, set32("tube.columns", 0), kNotTube},
      {"negative rows", none, set32("tube.rows", 0xFFFFFFFF), kNotTube},
      {"attribute chunk shorter than its fields", none, set32("gia.chunk", 45), kNotTube},
      {"attribute chunk past its block", none, set32("gia.chunk", 47), kNotTube},
      {"tube chunk past its block", none, set32("tube.chunk", 0xFFFFFFF0), kNotTube},
      {"no composite images: no thumbnail", none, set32("bank.count", 0), QvResult::Success()},
      {"composite count past the bank: no thumbnail", none, set32("bank.count", 2), QvResult::Success()},
      {"composite count huge: no thumbnail", none, set32("bank.count", 0xFFFFFFFF), QvResult::Success()},
      {"bank chunk past the bank: no thumbnail", none, set32("bank.chunk", 0x10000), QvResult::Success()},
      {"composite image not a thumbnail: no thumbnail", none, set16("cia.type", 2), QvResult::Success()},
      {"thumbnail not JPEG: no thumbnail", none, set16("cia.compression", 2), QvResult::Success()},
      {"thumbnail bit depth 8 over a colour stream: the stream decides", none, set16("cia.depth", 8),
       QvResult::Success()},
      {"thumbnail planes: the stream decides", none, set16("cia.planes", 3), QvResult::Success()},
      {"thumbnail width zero: no thumbnail", none, set32("cia.width", 0), QvResult::Success()},
      {"thumbnail too large to decode: no thumbnail", none, set32("cia.width", 5000), QvResult::Success()},
      {"thumbnail size differs from its stream: no thumbnail", none, set32("cia.width", 5), QvResult::Success()},
      {"attributes block of a wrong id: no thumbnail", none, set16("cia.id", 18), QvResult::Success()},
      {"image block of a wrong id: no thumbnail", none, set16("jpeg.id", 17), QvResult::Success()},
      {"JPEG image of another type: the stream decides", none, set16("jpeg.type", 4), QvResult::Success()},
      {"JPEG length past its block: no thumbnail", none,
       [](Bytes& b) { b.Set32("jpeg.compressed", b.Get32("jpeg.compressed") + 1); }, QvResult::Success()},
      {"JPEG length zero: no thumbnail", none, set32("jpeg.compressed", 0), QvResult::Success()},
      {"corrupt JPEG header: no thumbnail", none, [](Bytes& b) { b.data[b.at["jpeg.stream"] + 1] = 0; },
       QvResult::Success()},
      {"JPEG stream cut short: no thumbnail", none,
       [](Bytes& b) { b.Set32("jpeg.compressed", b.Get32("jpeg.compressed") - 40); }, QvResult::Success()},
      {"layer bank holds no layer first", none, set16("layer.id", 5), kNotTube},
      {"layer chunk shorter than its fields", none, set32("layer.chunk", 4), kNotTube},
      {"layer name past the layer", none, set16("layer.namelength", 0xFFFF), kNotTube},
      {"three channels of four: no transparency, opaque", none, set16("bitmap.channels", 3),
       QvResult::Success()},
      {"five channels of four", none, set16("bitmap.channels", 5), kNotTube, Refusal::kDamaged},
      {"bitmap chunk past the layer", none, set32("bitmap.chunk", 0x7FFFFFFF), kNotTube},
      {"layer larger than the image: its saved pixels are placed", none, rect(Rect(0, 0, 6, 3)),
       QvResult::Success()},
      {"layer partly above the image: clipped", none, rect(Rect(0, -1, 5, 3)), QvResult::Success()},
      {"saved rectangle past the layer", none, saved(Rect(0, 0, 6, 3)), kNotTube, Refusal::kDamaged},
      {"saved rectangle before the layer", none, saved(Rect(-1, 0, 4, 3)), kNotTube, Refusal::kDamaged},
      {"saved rectangle inverted", none, saved(Rect(3, 0, 2, 3)), kNotTube, Refusal::kDamaged},
      {"layer empty", none, rect(Rect(2, 0, 2, 3)), kNotTube},
      {"layer inverted", none, rect(Rect(5, 3, 0, 0)), kNotTube},
      {"layer at the extremes: nothing of it on the canvas", none,
       rect(Rect(INT_MIN, INT_MIN, INT_MAX, INT_MAX)), QvResult::Success()},
      {"channel block of a wrong id", none, set16("channel1.id", 6), kNotTube},
      {"colour channel of a wrong type", none, set16("channel0.type", 4), kNotTube},
      {"transparency channel of a wrong type", none, set16("channel3.type", 1), kNotTube},
      {"channel data past its block", none,
       [](Bytes& b) { b.Set32("channel0.compressed", b.Get32("channel0.compressed") + 1); }, kNotTube},
      {"channel length that wraps", none, set32("channel3.compressed", 0xFFFFFFFF), kNotTube},
      {"channel block past the layer", none,
       [](Bytes& b) { b.Set32("channel3.total", b.Get32("channel3.total") + 1); }, kNotTube},
      {"layer past the layer bank", none,
       [](Bytes& b) { b.Set32("layer.total", b.Get32("layer.total") + 1); }, kNotTube},
      {"channel inflates one byte short", channel0(Deflated(area - 1)), keep, kNotTube},
      {"channel inflates one byte long", channel0(Deflated(area + 1)), keep, kNotTube},
      {"channel inflates to far more", channel0(Deflated(1 << 20)), keep, kNotTube},
      {"channel without data", channel0({}), keep, kNotTube},
      {"channel not zlib", channel0({1, 2, 3, 4, 5, 6, 7, 8}), keep, kNotTube},
      {"channel stream cut short",
       [&](TubeRecipe& s) {
         // Starts from the four-channel set-up and then gives channel 0 a full stream of 15 bytes
         // minus its last three.
         channel0({})(s);
         std::vector<uint8_t> full = Deflated(area);
         s.channels[0].compressed.assign(full.begin(), full.end() - 3);
       },
       keep, kNotTube},
      // A few hundred bytes that declare a 32767 x 32767 layer are refused before anyone makes room for it.
      {"a huge layer from streams that cannot fill it", none,
       [&](Bytes& b) {
         // A 32767-square layer whose tiny streams cannot fill it must be refused as a short
         // channel.
         b.Set32("gia.width", 32767);
         b.Set32("gia.height", 32767);
         rect(Rect(0, 0, 32767, 32767))(b);
         saved(Rect(0, 0, 32767, 32767))(b);
       },
       kNotTube, Refusal::kShortChannel},
      {"only three channel blocks",
       [&](TubeRecipe& s) {
         // Three channel blocks are written while the bitmap still claims four.
         channel0(Deflated(area))(s);
         s.channels.pop_back();
         s.channelCount = 4;
       },
       keep, kNotTube, Refusal::kDamaged},
  };
  // Every row here is run against the version 5 layout.
  for (const Hostile& row : table) CheckHostile(row, 5);
}

// The paths that real files of the newer versions take: other codings, palettes, thumbnails stored as
// channels, sub-blocks inside the layer.
TEST(TubeReader, HostileVariantsOfOtherCodingsAndForms) {
  auto keep = [](Bytes&) {};
  auto set32 = [](const char* field, uint32_t v) { return [=](Bytes& b) { b.Set32(field, v); }; };
  // Builds four channels in the given coding: channel 0 holds the bytes supplied, and the others
  // hold a plane of 9s coded by Code.
  auto coded = [](uint16_t compression, std::vector<uint8_t> channel0) {
    return [=](TubeRecipe& s) {
      s.compression = compression;
      std::vector<uint8_t> plane(static_cast<size_t>(s.width * s.height), 9);
      for (int c = 0; c < 4; ++c)
        s.channels.push_back({static_cast<uint16_t>(c < 3 ? 0 : 1), static_cast<uint16_t>(c < 3 ? c + 1 : 0),
                              c == 0 ? channel0 : Code(plane, compression), 0});
    };
  };
  auto rawThumbnail = [](uint16_t compression) {
    return [=](TubeRecipe& s) {
      s.rawThumbnail = true;
      s.compression = compression;
    };
  };
  // A control byte of 128+n repeats the next byte n times, so 128+15 fills the 15-byte plane and
  // 128+16 overruns it. A control byte n below 128 copies n bytes, so 15 followed by three bytes
  // runs past the data. Fourteen uncompressed bytes are one short of 15.
  const Hostile table[] = {
      {"RLE plane that fills exactly", coded(1, {128 + 15, 7}), keep, QvResult::Success()},
      {"RLE run past the plane", coded(1, {128 + 16, 7}), keep, kNotTube, Refusal::kDamaged},
      {"RLE stream short of the plane", coded(1, {128 + 14, 7}), keep, kNotTube, Refusal::kDamaged},
      {"RLE run without its byte", coded(1, {128 + 15}), keep, kNotTube, Refusal::kDamaged},
      {"RLE literal past the data", coded(1, {15, 1, 2, 3}), keep, kNotTube, Refusal::kDamaged},
      {"RLE literal past the plane", coded(1, {16, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
       keep, kNotTube, Refusal::kDamaged},
      {"uncompressed channel one byte short", coded(0, std::vector<uint8_t>(14, 1)), keep, kNotTube,
       Refusal::kShortChannel},
      {"palette count past its block", [](TubeRecipe& s) { s.bitDepth = 8; }, set32("palette.count", 1000),
       kNotTube, Refusal::kDamaged},
      {"palette of fewer entries: the rest black", [](TubeRecipe& s) { s.bitDepth = 8; },
       set32("palette.count", 3), QvResult::Success()},
      {"thumbnail channel short: no thumbnail", rawThumbnail(0), set32("rawthumb.channel0.compressed", 1),
       QvResult::Success()},
      {"thumbnail channels missing: no thumbnail", rawThumbnail(2),
       [](Bytes& b) { b.Set16("rawthumb.channels", 4); }, QvResult::Success()},
      {"thumbnail said to be JPEG but stored as channels: no thumbnail", rawThumbnail(2),
       set32("cia.compression", 3), QvResult::Success()},
      {"thumbnail of a bit depth not read: no thumbnail", rawThumbnail(2),
       [](Bytes& b) { b.Set16("cia.depth", 48); }, QvResult::Success()},
      {"extension sub-block past the layer", [](TubeRecipe& s) { s.unknownBlocks = true; },
       set32("extension.total", 100000), kNotTube, Refusal::kDamaged},
      {"tube chunk with a field added by a later version", [](TubeRecipe&) {},
       [](Bytes& b) {
         // A scale factor after the known fields, as later versions write; the chunk size covers it.
         size_t end = b.at["tube"] + 10 + 30;
         b.data.insert(b.data.begin() + static_cast<ptrdiff_t>(end), {100, 0, 0, 0});
         // Both size fields grow by four to cover the inserted bytes, so the block chain still
         // lines up.
         b.Set32("tube.chunk", 34);
         b.Set32("tube.total", 34);
       },
       QvResult::Success()},
  };
  // These rows use the version 8 layout; the next table uses version 3, whose thumbnail has its
  // own block.
  for (const Hostile& row : table) CheckHostile(row, 8);

  const Hostile version3[] = {
      {"thumbnail block of zero width: no thumbnail", rawThumbnail(1), set32("thumb.width", 0),
       QvResult::Success()},
      {"thumbnail block too large to decode: no thumbnail", rawThumbnail(1), set32("thumb.width", 2000),
       QvResult::Success()},
      {"thumbnail block of a coding not read: no thumbnail", rawThumbnail(1),
       [](Bytes& b) { b.Set16("thumb.compression", 7); }, QvResult::Success()},
  };
  for (const Hostile& row : version3) CheckHostile(row, 3);
}

TEST(TubeReader, HostileVersion3Variants) {
  const Hostile table[] = {
      {"valid", [](TubeRecipe&) {}, [](Bytes&) {}, QvResult::Success()},
      {"tube block shorter than its fields", [](TubeRecipe&) {},
       [](Bytes& b) {
         // The tube block loses its last four bytes; the lengths still chain.
         size_t end = b.at["tube"] + 14 + b.Get32("tube.total");
         b.data.erase(b.data.begin() + static_cast<ptrdiff_t>(end - 4),
                      b.data.begin() + static_cast<ptrdiff_t>(end));
         // The block's length shrinks with it, so only the missing fields, not a broken chain, can
         // cause the refusal.
         b.Set32("tube.total", b.Get32("tube.total") - 4);
       },
       kNotTube},
      {"wrap in a version 3 header", [](TubeRecipe&) {}, [](Bytes& b) { b.Set32("gia.total", 0xFFFFFFF2); },
       kNotTube},
      {"channel past the layer", [](TubeRecipe&) {},
       [](Bytes& b) { b.Set32("channel1.compressed", b.Get32("channel1.compressed") + 100); }, kNotTube},
      {"version 3 layout marked version 5", [](TubeRecipe&) {}, [](Bytes& b) { b.Set16("major", 5); },
       kNotTube},
  };
  for (const Hostile& row : table) CheckHostile(row, 3);
}

// Cut at every offset, a file of every layout and coding is refused as truncated or as missing a block (a cut
// at a block boundary leaves a shorter file that is whole in itself).
TEST(TubeReader, EveryTruncationIsRefused) {
  struct Case {
    uint16_t major;
    uint16_t compression;
    bool rawThumbnail;
  };
  for (const Case c :
       {Case{5, 2, false}, Case{3, 2, false}, Case{3, 1, true}, Case{8, 0, true}, Case{10, 1, false}}) {
    TubeRecipe recipe;
    recipe.major = c.major;
    recipe.compression = c.compression;
    recipe.rawThumbnail = c.rawThumbnail;
    recipe.width = 3;
    recipe.height = 2;
    std::vector<uint8_t> full = BuildTube(recipe).data;
    ASSERT_TRUE(ReadTube(full).Result().Ok());
    for (size_t cut = 0; cut < full.size(); ++cut) {
      std::vector<uint8_t> part(full.begin(), full.begin() + static_cast<ptrdiff_t>(cut));
      ReadOutcome out = ReadTube(part);
      ASSERT_EQ(out.Result(), kNotTube) << "version " << c.major << " cut at " << cut;
      // An empty file is not a PSP file at all. Any other cut is truncated, unless it falls on a
      // block boundary, in which case a block is missing.
      Refusal expected = cut == 0 ? Refusal::kNotPsp : Refusal::kTruncated;
      if (out.refusal != expected) {
        ASSERT_EQ(out.refusal, Refusal::kMissingBlock) << "version " << c.major << " cut at " << cut;
      }
    }
  }
}

// Reads a sample from the KRENT_SAMPLES directory. An absent file gives an empty vector, which the
// size check that follows catches.
std::vector<uint8_t> SampleBytes(const std::string& name) {
  std::ifstream in(std::string(KRENT_SAMPLES) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Real files written by the editor open, each from the source it needs: its one layer, its layers merged, or
// its own composite where layers of other kinds take part (their pixels are compared with GIMP's by the peer
// test).
TEST(TubeReader, RealFilesOfEveryVersion) {
  using Source = TubeFileReader::Source;
  struct Sample {
    const char* name;
    int major;
    int32_t width;
    int32_t height;
    int32_t thumbnailWidth;
    size_t layers;
    Source source;
  };
  // Expected version, size, thumbnail width, layer count and pixel source of each sample.
  const Sample samples[] = {
      {"exiftool_PSP.psp", 10, 8, 8, 8, 1, Source::kLayer},
      {"00_multi_colors.pspimage", 8, 64, 64, 64, 1, Source::kLayer},
      {"10_rle_comp.pspimage", 8, 64, 64, 64, 1, Source::kLayer},
      {"11_version_six.pspimage", 4, 64, 64, 64, 1, Source::kLayer},
      {"Image3.pspimage", 8, 64, 64, 64, 1, Source::kLayer},
      {"Image3_tube_4x3.pspimage", 8, 64, 64, 64, 1, Source::kLayer},
      {"01_quadrants.pspimage", 8, 64, 64, 64, 4, Source::kMerged},
      {"06_game_hex.pspimage", 8, 124, 107, 124, 2, Source::kMerged},
      {"256_layers_04.psp", 4, 256, 256, 256, 7, Source::kMerged},
      {"hexagons.pspimage", 8, 256, 256, 256, 5, Source::kComposite},
  };
  for (const Sample& sample : samples) {
    SCOPED_TRACE(sample.name);
    std::vector<uint8_t> bytes = SampleBytes(sample.name);
    ASSERT_GT(bytes.size(), 36u);
    MemoryFileHandle handle(bytes);
    QvFile file(&handle, true);
    TubeFileReader reader(file);
    ASSERT_TRUE(reader.ReadInfo().Ok()) << reader.Reason();
    EXPECT_EQ(reader.Layers().size(), sample.layers);
    EXPECT_EQ(reader.PictureSource(), sample.source);
    // These samples' thumbnails read without any note.
    EXPECT_STREQ(reader.ThumbnailNote(), "");
    ReadOutcome out = ReadTube(bytes);
    EXPECT_EQ(out.reason, "");
    ASSERT_EQ(out.Result(), QvResult::Success());
    EXPECT_EQ(out.width, sample.width);
    EXPECT_EQ(out.height, sample.height);
    EXPECT_TRUE(out.thumbnail);
    // Only the tube sample has a 4 by 3 grid; the others are one cell.
    const bool tube = std::string(sample.name) == "Image3_tube_4x3.pspimage";
    EXPECT_EQ(out.hasTube, tube);
    EXPECT_EQ(out.columns, tube ? 4 : 1);
    EXPECT_EQ(out.rows, tube ? 3 : 1);
  }
  // One picture saved three ways (formats 8.0 and 4.0, uncompressed and RLE) reads the same each time.
  ReadOutcome plain = ReadTube(SampleBytes("00_multi_colors.pspimage"));
  EXPECT_EQ(ReadTube(SampleBytes("10_rle_comp.pspimage")).rgba, plain.rgba);
  EXPECT_EQ(ReadTube(SampleBytes("11_version_six.pspimage")).rgba, plain.rgba);
  // A layer without a transparency channel is opaque.
  for (size_t i = 3; i < plain.rgba.size(); i += 4) ASSERT_EQ(plain.rgba[i], 255) << i;
}

TEST(TubeReader, FileFailuresAreFormatErrorsAndRefusedMovesArePositioningFailures) {
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(WriteTube(MakePicture(6, 5), bytes).Ok());
  MemoryFileHandle counting(bytes);
  FaultyFileHandle counter(counting);
  {
    // A clean run through ReadInfo and ReadLayer counts the read calls that a full read makes.
    QvFile file(&counter, true);
    TubeFileReader reader(file);
    ASSERT_TRUE(reader.ReadInfo().Ok());
    std::vector<uint8_t> rgba(6 * 5 * 4);
    Image<unsigned char> image(kRGBAlphaFormat, Rect(0, 0, 6, 5), rgba.data());
    ASSERT_TRUE(reader.ReadLayer(image, nullptr, 0, 1).Ok());
  }
  // Fails each of those read calls in turn. Whichever step it hits, the outcome must be the
  // not-a-tube result.
  for (uint64_t n = 1; n <= counter.ReadCalls(); ++n) {
    MemoryFileHandle memory(bytes);
    FaultyFileHandle faulty(memory);
    faulty.FailReadCall(n);
    QvFile file(&faulty, true);
    TubeFileReader reader(file);
    QvResult r = reader.ReadInfo();
    if (r.Ok()) {
      std::vector<uint8_t> rgba(6 * 5 * 4);
      Image<unsigned char> image(kRGBAlphaFormat, Rect(0, 0, 6, 5), rgba.data());
      r = reader.ReadLayer(image, nullptr, 0, 1);
    }
    EXPECT_EQ(r, kNotTube) << "read " << n;
  }
  MemoryFileHandle memory(bytes);
  FaultyFileHandle faulty(memory);
  // Refused seeks give the plain failure, not the not-a-tube result.
  faulty.FailSeeks(true);
  QvFile file(&faulty, true);
  TubeFileReader reader(file);
  EXPECT_EQ(reader.ReadInfo(), QvResult::Failure());
}

// A programming error is not a fault of the file: it reaches the caller instead of "not a tube file".
TEST(TubeReader, ProgrammingErrorsAreNotTurnedIntoFormatFailures) {
  struct ThrowingSink : ProgressUpdateSink {
    // The sink throws an exception from the standard library, which ReadLayer must let through.
    void UpdateProgress(double) override { throw std::length_error("a fault of the caller"); }
  } sink;
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(WriteTube(MakePicture(4, 3), bytes).Ok());
  MemoryFileHandle handle(bytes);
  QvFile file(&handle, true);
  TubeFileReader reader(file);
  ASSERT_TRUE(reader.ReadInfo().Ok());
  std::vector<uint8_t> rgba(4 * 3 * 4);
  Image<unsigned char> image(kRGBAlphaFormat, Rect(0, 0, 4, 3), rgba.data());
  EXPECT_THROW(reader.ReadLayer(image, &sink, 0.0, 1.0), std::length_error);
}

TEST(TubeReader, EveryFailedAllocationGivesOutOfMemoryAndLeaksNothing) {
  for (uint16_t major : {uint16_t{5}, uint16_t{3}}) {
    TubeRecipe recipe;
    recipe.major = major;
    recipe.width = 700;
    recipe.height = 3;
    std::vector<uint8_t> bytes = BuildTube(recipe).data;
    bool succeeded = false;
    // Fails the n-th allocation for n = 1, 2, … until a run succeeds, with at most 99 tries. Each
    // failed run must report out-of-memory and leave the memory count where it began.
    for (uint64_t n = 1; n < 100 && !succeeded; ++n) {
      MemoryFileHandle handle(bytes);
      std::vector<uint8_t> rgba(700 * 3 * 4);
      Image<unsigned char> image(kRGBAlphaFormat, Rect(0, 0, 700, 3), rgba.data());
      size_t before = module_memory::GetStats().currentBytes;
      QvResult r;
      {
        QvFile file(&handle, true);
        TubeFileReader reader(file);
        // The failure is scoped inside the block, so the reader and QvFile are destroyed before
        // the byte count is compared.
        module_memory::ScopedAllocationFailure fail(n);
        r = reader.ReadInfo();
        if (!r.Ok()) {
          // A failed ReadInfo must leave no thumbnail behind.
          EXPECT_EQ(reader.Thumbnail(), nullptr);
        }
        if (r.Ok()) r = reader.ReadLayer(image, nullptr, 0, 1);
      }
      EXPECT_EQ(module_memory::GetStats().currentBytes, before) << "allocation " << n;
      if (r.Ok()) {
        succeeded = true;
        ExpectSamePixels(rgba, MakePicture(700, 3));
      } else {
        EXPECT_EQ(r, QvResult::OutOfMemory()) << "version " << major << " allocation " << n;
      }
    }
    // The loop must reach an n beyond the last allocation and complete a whole read.
    EXPECT_TRUE(succeeded);
  }
}

}  // namespace
