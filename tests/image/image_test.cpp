/*
 * Tests Image and SingleChannelImage addressing, their row-major iterators and progress reports,
 * standalone Pixel copies, and byte counts and offsets near integer limits. Rect takes left, top,
 * right and bottom, so Rect(10, 20, 15, 23) is 5 by 3 pixels.
 */
#include <gtest/gtest.h>

#include <vector>

#include "image/image.h"

namespace {

struct RecordingSink : ProgressUpdateSink {
  std::vector<double> values;
  void UpdateProgress(double value) override { values.push_back(value); }
};

TEST(ImageIterator, VisitsRowMajorAndReportsOncePerRow) {
  Image<unsigned char> image(kRGBFormat, Rect(0, 0, 3, 2), nullptr);
  image.AllocatePixels();
  RecordingSink sink;
  std::vector<Point> visited;
  Image<unsigned char>::LeftToRightTopToBottomIterator it(image);
  for (it.Begin(&sink, 0.0, 1.0); it.IsValid(); it.Next()) {
    EXPECT_EQ(it.Current().Channels(), image.PixelAddress(it.Position()));
    visited.push_back(it.Position());
  }
  EXPECT_EQ(visited, (std::vector<Point>{{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}}));
  // Progress is reported after each row as its share of the range: row 1 of 2 gives 0.5, row 2
  // gives 1.0.
  EXPECT_EQ(sink.values, (std::vector<double>{0.5, 1.0}));
}

TEST(ImageIterator, EmptyRectanglesVisitNothing) {
  unsigned char byte = 0;
  Image<unsigned char> image(kRGBAlphaFormat, Rect(0, 0, 4, 4), &byte);
  SingleChannelImage<unsigned char> plane(Rect(0, 0, 4, 4), &byte);
  // Zero width, zero height and an inverted rectangle all visit nothing, which is why one byte of
  // storage suffices.
  for (Rect empty : {Rect(0, 0, 0, 4), Rect(0, 0, 4, 0), Rect(2, 2, 1, 1)}) {
    Image<unsigned char>::LeftToRightTopToBottomIterator it(image);
    it.Begin(empty, nullptr, 0, 1);
    EXPECT_FALSE(it.IsValid());
    Image<unsigned char>::LeftToRightTopToBottomConstIterator cit(image);
    cit.Begin(empty, nullptr, 0, 1);
    EXPECT_FALSE(cit.IsValid());
    SingleChannelImage<unsigned char>::LeftToRightTopToBottomIterator sit(plane);
    sit.Begin(empty, nullptr, 0, 1);
    EXPECT_FALSE(sit.IsValid());
  }
}

TEST(Image, AddressesAreRelativeToBounds) {
  std::vector<unsigned char> buffer(5 * 3 * 4);
  Image<unsigned char> image(kRGBAlphaFormat, Rect(10, 20, 15, 23), buffer.data());
  EXPECT_EQ(image.PixelAddress({10, 20}), buffer.data());
  // Point (12, 22) is row 2, column 2 of bounds starting at (10, 20): (2 x 5 + 2) x 4 bytes in.
  EXPECT_EQ(image.PixelAddress({12, 22}), buffer.data() + ((2 * 5) + 2) * 4);
  image.PixelAt({12, 22})[3] = 77;
  EXPECT_EQ(buffer[((2 * 5) + 2) * 4 + 3], 77);
  SingleChannelImage<unsigned char> plane(Rect(-2, -1, 3, 2), buffer.data());
  // One byte a pixel: (0, 1) is column 2, row 2 of the 5-wide plane, 12 bytes in, and 5 x 3 = 15
  // pixels are visited.
  EXPECT_EQ(plane.PixelAddress({0, 1}), buffer.data() + 2 * 5 + 2);
  SingleChannelImage<unsigned char>::LeftToRightTopToBottomIterator it(plane);
  int count = 0;
  for (it.Begin(nullptr, 0, 1); it.IsValid(); it.Next()) ++count;
  EXPECT_EQ(count, 15);
}

TEST(Image, StandalonePixelKeepsItsOwnStorageWhenCopied) {
  Pixel white(kRGBFormat);
  white[0] = white[1] = white[2] = 255;
  // The copy owns its channels, so changing the original leaves it at 255.
  Pixel copy(white);
  white[0] = 0;
  EXPECT_EQ(copy[0], 255);
  EXPECT_EQ(copy.Format().channelCount, 3);
}

TEST(Image, AllocationThatCannotFitIsBadAlloc) {
  // INT32_MAX squared times 4 bytes cannot fit a 32-bit size_t, so allocation throws; with 64 bits
  // the count has a value. The second rectangle's width near 2^32 already overflows 32 bits,
  // leaving ByteCount empty.
  Image<unsigned char> image(kRGBAlphaFormat, Rect(0, 0, INT32_MAX, INT32_MAX), nullptr);
  if (sizeof(size_t) == 4) {
    EXPECT_THROW(image.AllocatePixels(), std::bad_alloc);
  } else {
    EXPECT_FALSE(!image.ByteCount());
  }
  Image<unsigned char> huge(kRGBAlphaFormat, Rect(INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX), nullptr);
  if (sizeof(size_t) == 4) {
    EXPECT_FALSE(huge.ByteCount().has_value());
  }
}

// Offsets of the largest picture the host takes pass 2^31 bytes, which a 32-bit ptrdiff_t cannot hold.
TEST(Image, OffsetsOfTheLargestPictureDoNotOverflow) {
  constexpr int32_t side = 32767;
  const Rect bounds(0, 0, side, side);
  EXPECT_EQ(Image<unsigned char>::OffsetOf({side - 1, side - 1}, bounds, side * 4, 4),
            uint64_t{side - 1} * side * 4 + uint64_t{side - 1} * 4);
  // Left 5 makes x 5 column 0; row 16385 times 131068 bytes is 2,147,549,180, just over 2^31.
  EXPECT_EQ(Image<unsigned char>::OffsetOf({5, 16385}, Rect(5, 0, side + 5, side), side * 4, 4),
            uint64_t{16385} * side * 4);
}

}  // namespace
