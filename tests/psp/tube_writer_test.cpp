/*
 * Checks the tube writer against the bytes it produces in memory. It checks the exact offsets and
 * values of the version 5 layout, that each block chain runs exactly to the end of its parent, and
 * that each compressed channel inflates back to its picture plane. It also checks the progress
 * values and that failing channel sources, writes, short writes and allocations return the
 * expected result without changing module memory use. The helpers copy raw bytes in host order, so
 * the expected numbers assume a little-endian host.
 */
#include "psp/tube_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/module_memory.h"
#include "psp/codecs.h"
#include "tube_test_support.h"

namespace {

using namespace tube_test;

uint32_t U32At(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  // Calling at() on the last byte makes a read past the end throw before memcpy runs; stepping
  // back 3 then gives the first byte.
  std::memcpy(&v, &b.at(at + 3) - 3, 4);
  return v;
}

uint16_t U16At(const std::vector<uint8_t>& b, size_t at) {
  uint16_t v;
  // Same bounds check as U32At, for two bytes.
  std::memcpy(&v, &b.at(at + 1) - 1, 2);
  return v;
}

// Checks that the blocks in [begin, end) follow each other exactly to `end`, and descends into the blocks
// that hold sub-blocks. Returns the ids seen in file order, sub-blocks after their parent.
void CheckChain(const std::vector<uint8_t>& b, size_t begin, size_t end, std::vector<uint16_t>& ids) {
  size_t at = begin;
  while (at < end) {
    // A block header is 10 bytes: a 4-byte marker, a 2-byte id and a 4-byte length counting only
    // the data after the header.
    ASSERT_LE(at + 10, end);
    ASSERT_EQ(U32At(b, at), 0x004B427Eu) << "marker at " << at;
    uint16_t id = U16At(b, at + 4);
    size_t data = at + 10;
    size_t blockEnd = data + U32At(b, at + 6);
    ASSERT_LE(blockEnd, end) << "block " << id << " at " << at;
    ids.push_back(id);
    // Data of block 16 starts with its own length field, and sub-blocks follow that many bytes in;
    // in the main test that field at 142 is 8, so block 17's id sits at 154.
    if (id == 16) CheckChain(b, data + U32At(b, data), blockEnd, ids);
    // Block 3 holds nothing but sub-blocks.
    if (id == 3) CheckChain(b, data, blockEnd, ids);
    if (id == 4) {
      // Block 4 starts with a chunk whose first field is its length (121 in the main test), then a
      // second such chunk (8), and only then the channel blocks.
      size_t info = U32At(b, data);
      CheckChain(b, data + info + U32At(b, data + info), blockEnd, ids);
    }
    at = blockEnd;
  }
  // Landing exactly on `end` rules out trailing bytes and blocks that overlap their parent's end.
  ASSERT_EQ(at, end);
}

// zlib itself reads the channels: they must stay standard zlib streams.
std::vector<uint8_t> Inflate(const std::vector<uint8_t>& b, size_t at, size_t length, size_t plain) {
  std::vector<uint8_t> out(plain);
  uLongf outLength = static_cast<uLongf>(plain);
  EXPECT_EQ(uncompress(out.data(), &outLength, b.data() + at, static_cast<uLong>(length)), Z_OK);
  // The stream must inflate to exactly the plane size, not merely decode.
  EXPECT_EQ(outLength, plain);
  return out;
}

TEST(TubeWriter, WritesTheVersion5LayoutByteForByte) {
  Picture picture = MakePicture(7, 5);
  std::vector<uint8_t> b;
  // The 4 and 3 show up as the tube fields at 112 and 116 with their product 12 at 120; the 8 and
  // 6 show up as the thumbnail size in the composite attributes.
  ASSERT_TRUE(WriteTube(picture, b, 4, 3, 8, 6).Ok());

  const char signature[] = "Paint Shop Pro Image File\n\x1a\0\0\0\0\0";
  EXPECT_EQ(std::memcmp(b.data(), signature, 32), 0);
  EXPECT_EQ(U16At(b, 32), 5);
  EXPECT_EQ(U16At(b, 34), 0);

  // General Image Attributes.
  EXPECT_EQ(U16At(b, 40), 0);
  // The first block's marker is at 36, so its id is at 40 and its 46-byte length at 42.
  EXPECT_EQ(U32At(b, 42), 46u);
  EXPECT_EQ(U32At(b, 46), 46u);
  EXPECT_EQ(U32At(b, 50), 7u);
  EXPECT_EQ(U32At(b, 54), 5u);
  const uint8_t resolution[] = {0, 0, 0, 0, 0, 0, 0x52, 0x40};
  EXPECT_EQ(std::memcmp(&b[58], resolution, 8), 0);
  EXPECT_EQ(b[66], 1);
  EXPECT_EQ(U16At(b, 67), 2);
  EXPECT_EQ(U16At(b, 69), 24);
  EXPECT_EQ(U16At(b, 71), 1);
  EXPECT_EQ(U32At(b, 73), 16777216u);
  EXPECT_EQ(b[77], 0);
  // 7 x 5 pixels x 4 bytes = 140.
  EXPECT_EQ(U32At(b, 78), 7u * 5 * 4);
  EXPECT_EQ(U32At(b, 82), 0u);
  EXPECT_EQ(U16At(b, 86), 1);
  EXPECT_EQ(U32At(b, 88), 0x81000001u);

  // Tube.
  EXPECT_EQ(U16At(b, 96), 11);
  EXPECT_EQ(U32At(b, 98), 30u);
  EXPECT_EQ(U32At(b, 102), 30u);
  EXPECT_EQ(U16At(b, 106), 5);
  EXPECT_EQ(U32At(b, 108), 100u);
  EXPECT_EQ(U32At(b, 112), 4u);
  EXPECT_EQ(U32At(b, 116), 3u);
  EXPECT_EQ(U32At(b, 120), 12u);
  EXPECT_EQ(U32At(b, 124), 1u);
  EXPECT_EQ(U32At(b, 128), 1u);

  // Composite Image Bank with its attributes and the JPEG stream.
  EXPECT_EQ(U16At(b, 136), 16);
  // J is the JPEG stream length read back from the file, because the compressed size is not fixed;
  // every later offset shifts by J.
  const size_t J = U32At(b, 198);
  EXPECT_EQ(U32At(b, 138), 66 + J);
  EXPECT_EQ(U32At(b, 142), 8u);
  EXPECT_EQ(U32At(b, 146), 1u);
  EXPECT_EQ(U16At(b, 154), 17);
  EXPECT_EQ(U32At(b, 156), 24u);
  const uint32_t cia[] = {24, 8, 6};
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(U32At(b, 160 + 4 * i), cia[i]);
  EXPECT_EQ(U16At(b, 172), 24);
  EXPECT_EQ(U16At(b, 174), 3);
  EXPECT_EQ(U16At(b, 176), 1);
  EXPECT_EQ(U32At(b, 178), 16777216u);
  EXPECT_EQ(U16At(b, 182), 1);
  EXPECT_EQ(U16At(b, 188), 18);
  // The stream starts at 208 = 194 + 14, so block 18's data is 14 bytes of fields plus the stream.
  EXPECT_EQ(U32At(b, 190), 14 + J);
  EXPECT_EQ(U32At(b, 194), 14u);
  EXPECT_EQ(U32At(b, 202), 8u * 6 * 3);
  EXPECT_EQ(U16At(b, 206), 5);
  EXPECT_EQ(b[208], 0xFF);
  EXPECT_EQ(b[209], 0xD8);

  // Layer Bank, Layer, information and bitmap chunks.
  const size_t bank = 208 + J;
  EXPECT_EQ(U16At(b, bank + 4), 3);
  EXPECT_EQ(U16At(b, bank + 14), 4);
  const size_t info = bank + 20;
  EXPECT_EQ(U32At(b, info), 121u);
  EXPECT_EQ(U16At(b, info + 4), 0);
  EXPECT_EQ(b[info + 6], 1);
  const uint32_t rects[] = {0, 0, 7, 5, 0, 0, 7, 5};
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(U32At(b, info + 7 + 4 * i), rects[i]);
  const uint8_t flags[] = {255, 0, 1, 0, 0};
  EXPECT_EQ(std::memcmp(&b[info + 39], flags, 5), 0);
  for (size_t i = info + 44; i < info + 76; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(b[info + 76], 0);
  EXPECT_EQ(b[info + 77], 1);
  EXPECT_EQ(b[info + 78], 0);
  for (size_t i = info + 79; i < info + 121; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(U32At(b, info + 121), 8u);
  EXPECT_EQ(U16At(b, info + 125), 2);
  EXPECT_EQ(U16At(b, info + 127), 4);

  // Four channels: red, green, blue, then transparency; each inflates to its plane.
  size_t at = info + 129;
  size_t total = 0;
  const uint16_t bitmapTypes[] = {0, 0, 0, 1};
  const uint16_t channelTypes[] = {1, 2, 3, 0};
  for (size_t c = 0; c < 4; ++c) {
    EXPECT_EQ(U16At(b, at + 4), 5);
    size_t C = U32At(b, at + 14);
    // The 26-byte channel block is a 10-byte header plus 16 bytes of fields, so the length is 16
    // plus the compressed size C.
    EXPECT_EQ(U32At(b, at + 6), 16 + C);
    EXPECT_EQ(U32At(b, at + 10), 16u);
    EXPECT_EQ(U32At(b, at + 18), 35u);
    EXPECT_EQ(U16At(b, at + 22), bitmapTypes[c]);
    EXPECT_EQ(U16At(b, at + 24), channelTypes[c]);
    std::vector<uint8_t> plane = Inflate(b, at + 26, C, 35);
    // Channel c is byte c of every RGBA pixel, so the transparency channel comes from the fourth
    // byte.
    for (size_t i = 0; i < 35; ++i) ASSERT_EQ(plane[i], picture.rgba[i * 4 + c]);
    total += C;
    at += 26 + C;
  }
  // The bank data starts at bank + 10 and ends at bank + 20 + 129 + 4 x 26 + total = bank + 253 +
  // total, which gives 243 + total.
  EXPECT_EQ(U32At(b, bank + 6), 243 + total);
  // Block 4's data starts at bank + 20, so it is 10 bytes shorter than the bank's.
  EXPECT_EQ(U32At(b, bank + 16), 233 + total);
  // Nothing after the transparency channel's data.
  EXPECT_EQ(b.size(), at);
  // 36 + 56 + 40 = 132, plus 76 bytes up to the start of the JPEG stream gives 208, then J, then
  // 253 bytes of layer headers and the compressed data.
  EXPECT_EQ(b.size(), 36 + 56 + 40 + 76 + J + 253 + total);

  std::vector<uint16_t> ids;
  CheckChain(b, 36, b.size(), ids);
  // Sub-blocks come right after their parent: 17 and 18 inside 16, then 4 inside 3, then the four
  // channels inside 4.
  EXPECT_EQ(ids, (std::vector<uint16_t>{0, 11, 16, 17, 18, 3, 4, 5, 5, 5, 5}));
}

TEST(TubeWriter, FileLengthAndChainsHoldAtManySizes) {
  // The sizes include a single pixel, single rows and columns, and odd sizes.
  for (auto [w, h] : {std::pair{1, 1}, {2, 1}, {1, 3}, {33, 17}, {640, 1}, {257, 129}}) {
    Picture picture = MakePicture(w, h, static_cast<uint32_t>(w));
    std::vector<uint8_t> b;
    ASSERT_TRUE(WriteTube(picture, b, 1, 1, 1, 1).Ok());
    size_t J = U32At(b, 198);
    // Every header before the channels has a fixed size, so only J moves the first channel block.
    size_t at = 208 + J + 20 + 129;
    size_t total = 0;
    for (int c = 0; c < 4; ++c) {
      // Each channel's plane size is w x h, whatever the channel.
      EXPECT_EQ(U32At(b, at + 18), static_cast<uint32_t>(w * h));
      size_t C = U32At(b, at + 14);
      total += C;
      at += 26 + C;
    }
    EXPECT_EQ(b.size(), 36 + 56 + 40 + 76 + J + 253 + total) << w << "x" << h;
    std::vector<uint16_t> ids;
    CheckChain(b, 36, b.size(), ids);
  }
}

TEST(TubeWriter, ReportsEightProgressValues) {
  Picture picture = MakePicture(4, 4);
  std::vector<uint8_t> b;
  RecordingSink sink;
  ASSERT_TRUE(WriteTube(picture, b, 1, 1, 4, 4, &sink).Ok());
  // Three steps of 0.1 lead to 0.3, which repeats once. The remaining 0.7 is then split into
  // thirds, ending at 1.0.
  const double expected[] = {0.0, 0.1, 0.2, 0.3, 0.3, 0.3 + 0.7 / 3, 0.3 + 1.4 / 3, 1.0};
  ASSERT_EQ(sink.values.size(), 8u);
  for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(sink.values[i], expected[i], 1e-9) << i;

  MemoryFileHandle handle;
  QvFile file(&handle, true);
  Thumbnail thumbnail(2, 2);
  PictureSource source(picture);
  RecordingSink ranged;
  // The last two arguments set the range: the values run from 2.0 to 4.0 and never go down.
  ASSERT_TRUE(WriteTubeFile(file, thumbnail.Get(), Rect(0, 0, 4, 4), 1, 1, source, &ranged, 2.0, 4.0).Ok());
  ASSERT_EQ(ranged.values.size(), 8u);
  EXPECT_EQ(ranged.values.front(), 2.0);
  EXPECT_NEAR(ranged.values.back(), 4.0, 1e-9);
  for (size_t i = 1; i < 8; ++i) EXPECT_GE(ranged.values[i], ranged.values[i - 1]);
}

TEST(TubeWriter, ChannelSourceFailureIsPassedOnAndStopsBeforeTheLayerBank) {
  Picture picture = MakePicture(6, 6);
  // Channels 0, 2 and 3 are each made to fail in turn.
  for (int channel : {0, 2, 3}) {
    size_t before = module_memory::GetStats().currentBytes;
    {
      MemoryFileHandle handle;
      QvFile file(&handle, true);
      Thumbnail thumbnail(3, 3);
      QvResult failure{kQvFailure, 1234};
      PictureSource source(picture, channel, failure);
      // The source's own result, code 1234 included, comes back unchanged.
      EXPECT_EQ(WriteTubeFile(file, thumbnail.Get(), Rect(0, 0, 6, 6), 2, 2, source, nullptr, 0, 1), failure);
      const std::vector<uint8_t>& b = handle.Bytes();
      size_t J = U32At(b, 198);
      // Header, attributes, tube and the composite bank, nothing of the layers.
      EXPECT_EQ(b.size(), 208 + J);
    }
    // Checked after the inner scope ends, so the handle and thumbnail are destroyed first.
    EXPECT_EQ(module_memory::GetStats().currentBytes, before) << "channel " << channel;
  }
}

TEST(TubeWriter, RefusesEmptyCanvasesAndBadThumbnailsBeforeWriting) {
  Picture picture = MakePicture(2, 2);
  PictureSource source(picture);
  Thumbnail thumbnail(2, 2);
  // The four canvases have zero width, zero height, a non-zero origin, and 70000 x 70000; each is
  // refused with nothing written.
  for (Rect canvas : {Rect(0, 0, 0, 2), Rect(0, 0, 2, 0), Rect(5, 5, 2, 2), Rect(0, 0, 70000, 70000)}) {
    MemoryFileHandle handle;
    QvFile file(&handle, true);
    EXPECT_EQ(WriteTubeFile(file, thumbnail.Get(), canvas, 1, 1, source, nullptr, 0, 1), QvResult::Failure());
    EXPECT_TRUE(handle.Bytes().empty());
  }
  std::vector<uint8_t> rgba(16);
  // A thumbnail with four channels is refused as well.
  Image<unsigned char> fourChannels(kRGBAlphaFormat, Rect(0, 0, 2, 2), rgba.data());
  MemoryFileHandle handle;
  QvFile file(&handle, true);
  EXPECT_EQ(WriteTubeFile(file, fourChannels, Rect(0, 0, 2, 2), 1, 1, source, nullptr, 0, 1),
            QvResult::Failure());
}

TEST(TubeWriter, EveryFailedWriteGivesFailureAndLeaksNothing) {
  Picture picture = MakePicture(9, 4);
  Thumbnail thumbnail(5, 4);
  PictureSource source(picture);
  MemoryFileHandle counting;
  FaultyFileHandle counter(counting);
  {
    QvFile file(&counter, true);
    // This run only counts the write calls that a complete file needs.
    ASSERT_TRUE(WriteTubeFile(file, thumbnail.Get(), Rect(0, 0, 9, 4), 3, 2, source, nullptr, 0, 1).Ok());
  }
  const uint64_t writes = counter.WriteCalls();
  ASSERT_GE(writes, 5u);
  for (uint64_t n = 1; n <= writes; ++n) {
    MemoryFileHandle memory;
    memory.Bytes().reserve(counting.Bytes().size());
    FaultyFileHandle faulty(memory);
    // Call n fails, for each n up to the counted total.
    faulty.FailWriteCall(n);
    QvFile file(&faulty, true);
    size_t before = module_memory::GetStats().currentBytes;
    EXPECT_EQ(WriteTubeFile(file, thumbnail.Get(), Rect(0, 0, 9, 4), 3, 2, source, nullptr, 0, 1),
              QvResult::Failure())
        << "write " << n;
    EXPECT_EQ(module_memory::GetStats().currentBytes, before) << "write " << n;
    // What was written before the failure stays, exactly as in the complete file.
    EXPECT_TRUE(std::equal(memory.Bytes().begin(), memory.Bytes().end(), counting.Bytes().begin()));
  }
}

// A handle that takes fewer bytes than it is given, as a full disk does.
class ShortWriteHandle : public MemoryFileHandle {
 public:
  // Each write is capped at 100 bytes and still returns true; only `moved` shows the shortfall.
  bool Write(const void* buffer, uint32_t size, uint32_t* moved) override {
    bool ok = MemoryFileHandle::Write(buffer, size > 100 ? 100 : size, moved);
    return ok;
  }
};

TEST(TubeWriter, ShortWriteIsAFailure) {
  Picture picture = MakePicture(30, 30);
  Thumbnail thumbnail(8, 8);
  PictureSource source(picture);
  ShortWriteHandle handle;
  QvFile file(&handle, true);
  // The writer must compare `moved` with the requested size, since the handle never returns false.
  EXPECT_EQ(WriteTubeFile(file, thumbnail.Get(), Rect(0, 0, 30, 30), 1, 1, source, nullptr, 0, 1),
            QvResult::Failure());
}

TEST(TubeWriter, EveryFailedAllocationGivesOutOfMemoryAndLeaksNothing) {
  // Large enough that the random transparency does not fit in half a channel: its second attempt allocates
  // a buffer of its own.
  Picture picture = MakePicture(40, 30);
  Thumbnail thumbnail(6, 4);
  PictureSource source(picture);
  bool succeeded = false;
  // Allocation n fails, for rising n, until a run succeeds; the cap is 200 tries.
  for (uint64_t n = 1; n < 200 && !succeeded; ++n) {
    MemoryFileHandle memory;
    memory.Bytes().reserve(1 << 16);
    QvFile file(&memory, true);
    size_t before = module_memory::GetStats().currentBytes;
    QvResult r;
    {
      // The scope limits the injected failure to this one call.
      module_memory::ScopedAllocationFailure fail(n);
      r = WriteTubeFile(file, thumbnail.Get(), Rect(0, 0, 40, 30), 2, 2, source, nullptr, 0, 1);
    }
    EXPECT_EQ(module_memory::GetStats().currentBytes, before) << "allocation " << n;
    if (r.Ok()) {
      succeeded = true;
      std::vector<uint8_t> reference;
      ASSERT_TRUE(WriteTube(picture, reference, 2, 2, 6, 4).Ok());
      // The run that succeeds must match WriteTube called with the same tube size and thumbnail
      // size.
      EXPECT_EQ(memory.Bytes(), reference);
    } else {
      EXPECT_EQ(r, QvResult::OutOfMemory()) << "allocation " << n;
    }
  }
  EXPECT_TRUE(succeeded);
}

}  // namespace

// A channel of noise does not fit in an attempt buffer of half a channel and is compressed again; whichever
// channels of a pair that happens to, every channel arrives whole.
TEST(TubeWriter, ChannelsOfNoiseAreCompressedAgainAndArriveWhole) {
  // Each pattern picks which of red, green, blue and transparency get noise; the last pattern has
  // none.
  const std::vector<std::array<bool, 4>> noisy = {{true, false, false, false}, {false, true, false, false},
                                                  {true, false, true, false},  {false, false, false, true},
                                                  {true, true, true, true},    {false, false, false, false}};
  for (const auto& pattern : noisy) {
    Picture picture{64, 48, std::vector<uint8_t>(64 * 48 * 4)};
    uint32_t state = 77;
    for (size_t i = 0; i < picture.rgba.size(); ++i) {
      // The top byte of this linear congruential step is the noise; channels without noise get i /
      // 256, which repeats over long runs.
      state = state * 1664525u + 1013904223u;
      picture.rgba[i] = pattern[i % 4] ? static_cast<uint8_t>(state >> 24) : static_cast<uint8_t>(i / 256);
    }
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(WriteTube(picture, bytes).Ok());
    tube_test::ReadOutcome out = tube_test::ReadTube(bytes);
    ASSERT_TRUE(out.Result().Ok());
    EXPECT_EQ(out.rgba, picture.rgba) << pattern[0] << pattern[1] << pattern[2] << pattern[3];
  }
}
