/*
 * Tests the channel codec and the JPEG codec. The channel codec compresses and inflates zlib
 * streams into buffers sized by ChannelCompressCapacity, and EstimateChannelRatio guesses how well
 * a plane will compress. Its tests check round trips, that output has an exact length, that zlib
 * reads our streams and we read zlib's, and that cut or altered streams are refused. The JPEG
 * tests encode and decode Image buffers in memory. They check that the output vector grows as
 * needed, that images whose bounds start away from the origin encode, and how mismatched images,
 * corrupt or truncated streams and skipped markers are handled. They also check that allocation
 * failure comes back as OutOfMemory and that exceptions from a progress sink pass through
 * unchanged.
 */
#include "psp/codecs.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <jpeglib.h>
#include <zlib.h>

#include "host/module_memory.h"
#include "tube_test_support.h"

namespace {

using tube_test::EncodeJpeg;
using tube_test::GreyJpeg;

TEST(ChannelCodec, CapacityIsTheOldWorstCaseOrTheLibraryBound) {
  // libdeflate's bound lies above the old worst case ceil(1.001 n + 12): 14, 1013 and 1001012 bytes here.
  EXPECT_EQ(*ChannelCompressCapacity(1), 21u);
  EXPECT_EQ(*ChannelCompressCapacity(1000), 1020u);
  EXPECT_EQ(*ChannelCompressCapacity(1000000), 1001015u);
  // A size whose bound cannot fit in size_t gives no capacity instead of a wrapped value.
  EXPECT_FALSE(ChannelCompressCapacity(SIZE_MAX).has_value());
}

TEST(ChannelCodec, ZeroChannelRoundTripsAndIncompressibleDataFits) {
  std::vector<uint8_t> zeros(100 * 100, 0);
  std::vector<uint8_t> packed(*ChannelCompressCapacity(zeros.size()));
  // length goes in as the buffer's size and comes back as the stream's length, which the inflate
  // calls then use.
  size_t length = packed.size();
  ASSERT_TRUE(CompressChannel(zeros.data(), zeros.size(), packed.data(), length).Ok());
  // Filled with 1, so only the inflate can make it all zeros.
  std::vector<uint8_t> back(zeros.size(), 1);
  EXPECT_TRUE(InflateChannel(packed.data(), length, back.data(), back.size()).Ok());
  EXPECT_EQ(back, zeros);
  // The stream must inflate to exactly the expected length.
  EXPECT_FALSE(InflateChannel(packed.data(), length, back.data(), back.size() - 1).Ok());
  // One byte more than the stream holds is refused too, so a stream cannot pass for complete
  // without filling the whole output.
  std::vector<uint8_t> larger(back.size() + 1);
  EXPECT_FALSE(InflateChannel(packed.data(), length, larger.data(), larger.size()).Ok());

  std::vector<uint8_t> noise(65536);
  uint32_t s = 9;
  // The top byte of a linear congruential generator gives bytes that deflate cannot shrink, and
  // their stream must still fit in the capacity buffer.
  for (auto& b : noise) b = static_cast<uint8_t>((s = s * 1103515245u + 12345u) >> 24);
  packed.assign(*ChannelCompressCapacity(noise.size()), 0);
  length = packed.size();
  EXPECT_TRUE(CompressChannel(noise.data(), noise.size(), packed.data(), length).Ok());
}

// Channels stay standard zlib streams both ways: zlib reads what we write, and we read what zlib wrote.
TEST(ChannelCodec, StreamsAreZlibStreamsBothWays) {
  std::vector<uint8_t> plain(300000);
  // Values climb by one every 7 bytes, with a ripple that repeats every 13 bytes, so the data
  // compresses without being one flat run.
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i / 7 + (i % 13));
  std::vector<uint8_t> packed(*ChannelCompressCapacity(plain.size()));
  size_t length = packed.size();
  ASSERT_TRUE(CompressChannel(plain.data(), plain.size(), packed.data(), length).Ok());
  std::vector<uint8_t> back(plain.size());
  // zlib's own uncompress must read our stream and give back the plane.
  uLongf backLength = static_cast<uLongf>(back.size());
  ASSERT_EQ(uncompress(back.data(), &backLength, packed.data(), static_cast<uLong>(length)), Z_OK);
  EXPECT_EQ(back, plain);
  // No larger than zlib's default level makes it.
  EXPECT_LE(length, tube_test::Deflate(plain).size());

  // Here zlib writes the stream and InflateChannel reads it.
  std::vector<uint8_t> zlibStream = tube_test::Deflate(plain);
  // Bytes after the stream's end are not part of it.
  zlibStream.push_back(0x55);
  std::fill(back.begin(), back.end(), 0);
  ASSERT_TRUE(InflateChannel(zlibStream.data(), zlibStream.size(), back.data(), back.size()).Ok());
  EXPECT_EQ(back, plain);
}

// The estimate decides how the writer holds a stream: it must tell flat planes from noise, and must not read
// outside the plane at any size.
TEST(ChannelCodec, EstimatedRatioTellsFlatPlanesFromNoise) {
  // These sizes lie below, just at, just above and well past 96 KiB. Below it the estimate is 0.0
  // for flat and noisy data alike. From 96 KiB up, a flat plane scores under 0.01 and noise over
  // 0.99. The odd lengths probe the reads near the plane's end.
  for (size_t n : {size_t{1000}, size_t{96 * 1024}, size_t{96 * 1024 + 5}, size_t{1000003}}) {
    std::vector<uint8_t> flat(n, 17);
    std::vector<uint8_t> noise(n);
    uint32_t state = 3;
    for (auto& b : noise) b = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    double flatRatio = EstimateChannelRatio(flat.data(), n);
    double noiseRatio = EstimateChannelRatio(noise.data(), n);
    if (n < 96 * 1024) {
      EXPECT_EQ(flatRatio, 0.0) << n;
      EXPECT_EQ(noiseRatio, 0.0) << n;
    } else {
      EXPECT_LT(flatRatio, 0.01) << n;
      EXPECT_GT(noiseRatio, 0.99) << n;
    }
  }
}

TEST(ChannelCodec, CorruptOrCutStreamsAreRefused) {
  std::vector<uint8_t> plain(5000, 7);
  // Every third byte varies, so the stream holds more than one run of 7.
  for (size_t i = 0; i < plain.size(); i += 3) plain[i] = static_cast<uint8_t>(i);
  std::vector<uint8_t> stream = tube_test::Deflate(plain);
  std::vector<uint8_t> back(plain.size());
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  std::vector<Case> cases = {
      {"empty", {}},
      {"cut in half",
       std::vector<uint8_t>(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(stream.size() / 2))},
      {"without its checksum", std::vector<uint8_t>(stream.begin(), stream.end() - 4)},
      {"bad header", stream},
      {"bad checksum", stream},
  };
  // Case 3 flips four bits of the zlib header's first byte, and case 4 flips one bit of the
  // trailing Adler-32 checksum.
  cases[3].bytes[0] ^= 0x0F;
  cases[4].bytes.back() ^= 0x01;
  // Each case must give exactly Failure, not some other result.
  for (const Case& c : cases)
    EXPECT_EQ(InflateChannel(c.bytes.data(), c.bytes.size(), back.data(), back.size()), QvResult::Failure())
        << c.what;
}

TEST(JpegCodec, OnePixelRoundTripsAndTheStreamIsKeptWholeBeyondTheCapacity) {
  std::vector<uint8_t> pixel = {200, 10, 60};
  Image<unsigned char> image(kRGBFormat, Rect(0, 0, 1, 1), pixel.data());
  // The first capacity is the thumbnail's raw size, 3 bytes: far less than any JPEG stream.
  std::vector<unsigned char> small(3);
  size_t smallLength = 0;
  ASSERT_TRUE(CompressJPEGToMemory(small, smallLength, image, nullptr, 0, 1).Ok());
  std::vector<unsigned char> large(100000);
  size_t largeLength = 0;
  ASSERT_TRUE(CompressJPEGToMemory(large, largeLength, image, nullptr, 0, 1).Ok());
  // The 3-byte buffer still gets the same whole stream that the 100000-byte buffer does, so the
  // buffer is grown and the stream is not cut.
  ASSERT_EQ(smallLength, largeLength);
  EXPECT_TRUE(std::equal(small.begin(), small.begin() + static_cast<ptrdiff_t>(smallLength), large.begin()));
  // The stream opens with the start-of-image marker FF D8 and ends with the end-of-image marker FF
  // D9.
  EXPECT_EQ(small[0], 0xFF);
  EXPECT_EQ(small[1], 0xD8);
  EXPECT_EQ(small[smallLength - 2], 0xFF);
  EXPECT_EQ(small[smallLength - 1], 0xD9);

  std::vector<uint8_t> back(3, 0);
  Image<unsigned char> decoded(kRGBFormat, Rect(0, 0, 1, 1), back.data());
  ASSERT_TRUE(DecompressJPEGFromMemory(small.data(), smallLength, decoded, nullptr, 0, 1).Ok());
  // JPEG is lossy, so each channel need only come back within 8.
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(back[i], pixel[i], 8);
}

TEST(JpegCodec, EncodesRowsOfAnImageWhoseBoundsDoNotStartAtTheOrigin) {
  std::vector<uint8_t> rgb(16 * 8 * 3);
  // Here i / 3 is the pixel index, so each 16-pixel row is 8 dark pixels (30) followed by 8 light
  // ones (220).
  for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<uint8_t>((i / 3) % 16 < 8 ? 30 : 220);
  // The bounds run from (100, 50) to (116, 58), so rows must be read relative to the image's own
  // corner.
  Image<unsigned char> image(kRGBFormat, Rect(100, 50, 116, 58), rgb.data());
  std::vector<unsigned char> stream(64);
  size_t length = 0;
  ASSERT_TRUE(CompressJPEGToMemory(stream, length, image, nullptr, 0, 1).Ok());
  std::vector<uint8_t> back(rgb.size());
  Image<unsigned char> decoded(kRGBFormat, Rect(0, 0, 16, 8), back.data());
  ASSERT_TRUE(DecompressJPEGFromMemory(stream.data(), length, decoded, nullptr, 0, 1).Ok());
  // Pixel 0 lies in the dark half and pixel 15 in the light half, and 12 allows for JPEG loss near
  // the edge.
  EXPECT_NEAR(back[0], 30, 12);
  EXPECT_NEAR(back[15 * 3], 220, 12);
}

TEST(JpegCodec, MismatchedImagesAreRefusedAndLeftUntouched) {
  std::vector<uint8_t> stream = EncodeJpeg(40, 30);
  std::vector<uint8_t> buffer(40 * 30 * 3, 0x5A);
  // These are the same 1200 bytes laid out 30 wide and 40 high. The size must match the stream's
  // 40 x 30, not just the byte count.
  Image<unsigned char> swapped(kRGBFormat, Rect(0, 0, 30, 40), buffer.data());
  EXPECT_EQ(DecompressJPEGFromMemory(stream.data(), stream.size(), swapped, nullptr, 0, 1),
            QvResult::Failure());
  // This image is the right size but has four components per pixel against the stream's three.
  Image<unsigned char> rgba(kRGBAlphaFormat, Rect(0, 0, 40, 30), buffer.data());
  EXPECT_EQ(DecompressJPEGFromMemory(stream.data(), stream.size(), rgba, nullptr, 0, 1), QvResult::Failure());

  // A greyscale stream into an RGB image.
  std::vector<uint8_t> grey(8 * 8, 128);
  std::vector<unsigned char> greyStream = GreyJpeg(grey, 8, 8);
  size_t greyLength = greyStream.size();
  std::vector<uint8_t> target(8 * 8 * 3, 0x5A);
  Image<unsigned char> rgb(kRGBFormat, Rect(0, 0, 8, 8), target.data());
  EXPECT_EQ(DecompressJPEGFromMemory(greyStream.data(), greyLength, rgb, nullptr, 0, 1), QvResult::Failure());
  // A refused decode leaves the 0x5A fill untouched.
  EXPECT_EQ(target, std::vector<uint8_t>(8 * 8 * 3, 0x5A));
  Image<unsigned char> greyImage(PixelFormat(kColourModelGreyscale, 1, false), Rect(0, 0, 8, 8), grey.data());
  EXPECT_TRUE(DecompressJPEGFromMemory(greyStream.data(), greyLength, greyImage, nullptr, 0, 1).Ok());
}

TEST(JpegCodec, CorruptTruncatedAndMarkerLadenStreams) {
  std::vector<uint8_t> stream = EncodeJpeg(16, 16);
  std::vector<uint8_t> out(16 * 16 * 3);
  Image<unsigned char> image(kRGBFormat, Rect(0, 0, 16, 16), out.data());
  auto decode = [&](const std::vector<uint8_t>& s) {
    return DecompressJPEGFromMemory(s.data(), s.size(), image, nullptr, 0, 1);
  };
  ASSERT_TRUE(decode(stream).Ok());

  std::vector<uint8_t> corrupt = stream;
  // Zeroing the first byte breaks the FF D8 start marker.
  corrupt[0] = 0x00;
  EXPECT_EQ(decode(corrupt), QvResult::Failure());
  EXPECT_EQ(decode({}), QvResult::Failure());
  // Every truncation fails without reading past the stream (the sanitizers watch the copy).
  for (size_t cut = 0; cut + 2 < stream.size(); cut += 7) {
    // Since cut + 2 < size, at least the last three bytes are always left off, so no piece keeps
    // its FF D9 end marker.
    std::vector<uint8_t> part(stream.begin(), stream.begin() + static_cast<ptrdiff_t>(cut));
    EXPECT_EQ(decode(part), QvResult::Failure()) << cut;
  }

  // A comment and an application marker after SOI are skipped for real.
  std::vector<uint8_t> marked = {0xFF, 0xD8};
  // The COM length 0x000A = 10 counts the two length bytes plus the 8 text bytes.
  std::vector<uint8_t> comment = {0xFF, 0xFE, 0x00, 0x0A, 'h', 'e', 'l', 'l', 'o', ' ', ':', ')'};
  // This APP5 segment has length 6: two length bytes and four payload bytes.
  std::vector<uint8_t> app = {0xFF, 0xE5, 0x00, 0x06, 1, 2, 3, 4};
  marked.insert(marked.end(), comment.begin(), comment.end());
  marked.insert(marked.end(), app.begin(), app.end());
  // The encoded stream follows without its own FF D8, so both markers sit between SOI and the
  // rest.
  marked.insert(marked.end(), stream.begin() + 2, stream.end());
  // These are the pixels of the plain decode; out is cleared so that the marked decode must write
  // them again.
  std::vector<uint8_t> expected = out;
  std::fill(out.begin(), out.end(), 0);
  ASSERT_TRUE(decode(marked).Ok());
  EXPECT_EQ(out, expected);
  // A marker whose length runs past the end of the stream fails.
  std::vector<uint8_t> overlong = {0xFF, 0xD8, 0xFF, 0xFE, 0x7F, 0xFF, 'x'};
  // The comment's length field claims 0x7FFF bytes, but only one follows.
  EXPECT_EQ(decode(overlong), QvResult::Failure());
}

TEST(JpegCodec, OutOfMemoryWhileGrowingIsReported) {
  std::vector<uint8_t> rgb(64 * 64 * 3, 77);
  Image<unsigned char> image(kRGBFormat, Rect(0, 0, 64, 64), rgb.data());
  std::vector<unsigned char> stream;
  size_t length = 0;
  // The allocation failure is armed while an empty output vector has to grow. The result must be
  // OutOfMemory, not plain Failure.
  module_memory::ScopedAllocationFailure fail(1);
  EXPECT_EQ(CompressJPEGToMemory(stream, length, image, nullptr, 0, 1), QvResult::OutOfMemory());
}

}  // namespace

namespace {

// A programming error inside a decoder is not a fault of the file: it must reach the caller unchanged.
struct ThrowingSink : ProgressUpdateSink {
  // Throws from inside the decode as soon as progress is reported.
  void UpdateProgress(double) override { throw std::length_error("a fault of the caller"); }
};

TEST(JpegCodec, ProgrammingErrorsAreNotTurnedIntoFormatFailures) {
  std::vector<uint8_t> pixels;
  std::vector<unsigned char> stream = EncodeJpeg(4, 3, &pixels);
  std::vector<uint8_t> rgb(4 * 3 * 3);
  Image<unsigned char> image(kRGBFormat, Rect(0, 0, 4, 3), rgb.data());
  ThrowingSink sink;
  // The length_error must come out of the call as itself, not be caught and returned as
  // QvResult::Failure.
  EXPECT_THROW(DecompressJPEGFromMemory(stream.data(), stream.size(), image, &sink, 0.0, 1.0),
               std::length_error);
}

}  // namespace
