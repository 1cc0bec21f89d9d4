/*
 * Tests Resample between images of various sizes and origins: equal sizes copy, enlargement is
 * bilinear with alpha weighting, reduction averages, and axes that change in opposite directions
 * take two passes through one intermediate. OwnedImage allocates and fills test images,
 * RecordingSink captures progress, and AbortAfter stops the work after a given number of checks.
 * Memory failures come from module_memory's injected allocation failures, and each test reads the
 * status from the QvResult it passes in.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "host/module_memory.h"
#include "image/resample.h"

namespace {

struct OwnedImage {
  // Allocates the pixels and sets every byte to fill, so pixels Resample leaves alone can be
  // recognised afterwards.
  OwnedImage(PixelFormat format, Rect bounds, unsigned char fill = 0) : image(format, bounds, nullptr) {
    image.AllocatePixels();
    std::memset(image.Data(), fill, *image.ByteCount());
  }
  // Visits every pixel in bounds by absolute coordinates and copies the callback's channels in.
  void Fill(const std::function<std::vector<unsigned char>(int x, int y)>& colour) {
    for (int y = image.Bounds().top; y < image.Bounds().bottom; ++y)
      for (int x = image.Bounds().left; x < image.Bounds().right; ++x) {
        auto c = colour(x, y);
        std::memcpy(image.PixelAddress({x, y}), c.data(), c.size());
      }
  }
  std::vector<unsigned char> At(int x, int y) const {
    const unsigned char* p = image.PixelAddress({x, y});
    return {p, p + image.Format().channelCount};
  }
  unsigned char Channel(int x, int y, int channel) const { return image.PixelAddress({x, y})[channel]; }
  Image<unsigned char> image;
};

struct RecordingSink : ProgressUpdateSink {
  std::vector<double> values;
  void UpdateProgress(double value) override { values.push_back(value); }
};

struct AbortAfter : Abort_Tester {
  int left;
  explicit AbortAfter(int n) : left(n) {}
  // Answers false for the first n calls and true from then on: with n = 3 the fourth call aborts.
  bool ShouldAbort() override { return left-- <= 0; }
};

TEST(Resample, EqualSizesCopyAcrossDifferentOrigins) {
  OwnedImage source(kRGBAlphaFormat, Rect(5, 7, 9, 10));
  source.Fill([](int x, int y) { return std::vector<unsigned char>{uint8_t(x), uint8_t(y), 3, 200}; });
  OwnedImage destination(kRGBAlphaFormat, Rect(-2, 0, 2, 3));
  // Starting from Failure shows that Resample sets the result itself on success.
  QvResult result = QvResult::Failure();
  Resample(result, source.image, destination.image, nullptr, nullptr, 0, 1);
  EXPECT_TRUE(result.Ok());
  // Equal sizes copy by offset from each origin: (-2, 0) takes source (5, 7) and (1, 2) takes (8,
  // 9).
  EXPECT_EQ(destination.At(-2, 0), (std::vector<unsigned char>{5, 7, 3, 200}));
  EXPECT_EQ(destination.At(1, 2), (std::vector<unsigned char>{8, 9, 3, 200}));
}

TEST(Resample, BilinearEnlargementWithoutAlpha) {
  OwnedImage source(kRGBFormat, Rect(0, 0, 2, 2));
  // P00 = 0, P10 = 100 (right), P01 = 200 (below), P11 = 50.
  source.Fill([](int x, int y) {
    unsigned char v = x == 0 ? (y == 0 ? 0 : 200) : (y == 0 ? 100 : 50);
    return std::vector<unsigned char>{v, v, v};
  });
  OwnedImage destination(kRGBFormat, Rect(0, 0, 3, 3));
  QvResult result;
  Resample(result, source.image, destination.image, nullptr, nullptr, 0, 1);
  ASSERT_TRUE(result.Ok());
  EXPECT_EQ(destination.Channel(0, 0, 0), 0);
  // Middle: a = 0 + trunc(200 x 0.5) = 100, b = 100 + trunc(-50 x 0.5) = 75, 100 + trunc(-25 x 0.5) = 88.
  EXPECT_EQ(destination.Channel(1, 1, 0), 88);
  // Bottom-right sits at 0.999: a = trunc(200 x 0.999) = 199, b = 100 + trunc(-50 x 0.999) = 51,
  // 199 + trunc(-148 x 0.999) = 52; the clamp keeps it 2 away from P11.
  EXPECT_EQ(destination.Channel(2, 2, 0), 52);
}

TEST(Resample, AlphaWeightedEnlargement) {
  OwnedImage source(kRGBAlphaFormat, Rect(0, 0, 2, 2));
  source.Fill([](int x, int y) {
    if (x == 1 && y == 1) return std::vector<unsigned char>{10, 20, 30, 255};
    return std::vector<unsigned char>{250, 250, 250, 0};
  });
  OwnedImage destination(kRGBAlphaFormat, Rect(0, 0, 3, 3), 0xEE);
  QvResult result;
  Resample(result, source.image, destination.image, nullptr, nullptr, 0, 1);
  ASSERT_TRUE(result.Ok());
  // Only the opaque neighbour contributes colour; alpha is its bilinear weight.
  EXPECT_EQ(destination.At(1, 1), (std::vector<unsigned char>{10, 20, 30, 63}));
  // Top-left: all but a 0.001 x 0.001 share is transparent.
  EXPECT_EQ(destination.Channel(0, 0, 3), 0);
  // Though nearly transparent, the pixel takes the opaque neighbour's colour, not the 250 of the
  // transparent ones.
  EXPECT_EQ(destination.Channel(0, 0, 0), 10);

  OwnedImage clear(kRGBAlphaFormat, Rect(0, 0, 2, 2), 0);
  OwnedImage out(kRGBAlphaFormat, Rect(0, 0, 4, 4), 0x77);
  // With every source alpha zero, the colour channels keep the destination's 0x77 and only alpha
  // is written, as 0.
  Resample(result, clear.image, out.image, nullptr, nullptr, 0, 1);
  EXPECT_EQ(out.At(2, 2), (std::vector<unsigned char>{0x77, 0x77, 0x77, 0}));
}

TEST(Resample, OnePixelSourcesAreRepeated) {
  OwnedImage column(kRGBAlphaFormat, Rect(0, 0, 1, 2));
  column.Fill([](int, int y) { return std::vector<unsigned char>{uint8_t(y ? 200 : 0), 1, 2, 255}; });
  OwnedImage destination(kRGBAlphaFormat, Rect(0, 0, 80, 3), 0xEE);
  QvResult result;
  // The 1-pixel width is repeated across 80 columns, while 2 rows become 3 and the middle row
  // lands halfway, 100 between 0 and 200.
  Resample(result, column.image, destination.image, nullptr, nullptr, 0, 1);
  ASSERT_TRUE(result.Ok());
  for (int x = 0; x < 80; ++x) {
    EXPECT_EQ(destination.Channel(x, 0, 0), 0);
    EXPECT_EQ(destination.Channel(x, 1, 0), 100);
    EXPECT_EQ(destination.Channel(x, 2, 3), 255);
  }
  OwnedImage dot(kRGBFormat, Rect(0, 0, 1, 1));
  dot.Fill([](int, int) { return std::vector<unsigned char>{9, 8, 7}; });
  OwnedImage big(kRGBFormat, Rect(0, 0, 5, 5), 0xEE);
  Resample(result, dot.image, big.image, nullptr, nullptr, 0, 1);
  EXPECT_EQ(big.At(4, 4), (std::vector<unsigned char>{9, 8, 7}));
}

TEST(Resample, GaussianReductionMapsCornersAndAverages) {
  OwnedImage source(kRGBFormat, Rect(0, 0, 100, 1));
  source.Fill([](int x, int) {
    return std::vector<unsigned char>{uint8_t(x), uint8_t(x % 2 ? 255 : 0), 77};
  });
  OwnedImage destination(kRGBFormat, Rect(0, 0, 50, 1));
  QvResult result;
  Resample(result, source.image, destination.image, nullptr, nullptr, 0, 1);
  ASSERT_TRUE(result.Ok());
  // Reduction maps the end pixels to the source ends, 0 to 0 and 49 to 99, and the constant 77
  // channel survives the averaging.
  EXPECT_EQ(destination.Channel(0, 0, 0), 0);
  EXPECT_EQ(destination.Channel(49, 0, 0), 99);
  for (int x = 0; x < 50; ++x) EXPECT_EQ(destination.Channel(x, 0, 2), 77) << x;
  // Alternating columns average to something strictly between black and white.
  EXPECT_GT(destination.Channel(25, 0, 1), 40);
  EXPECT_LT(destination.Channel(25, 0, 1), 215);

  // A destination of length 1 stands for the whole source instead of dividing by zero.
  OwnedImage flat(kRGBFormat, Rect(0, 0, 5, 3), 200);
  OwnedImage one(kRGBFormat, Rect(0, 0, 1, 1));
  Resample(result, flat.image, one.image, nullptr, nullptr, 0, 1);
  ASSERT_TRUE(result.Ok());
  EXPECT_EQ(one.At(0, 0), (std::vector<unsigned char>{200, 200, 200}));
}

TEST(Resample, TwoPassesUseOneIntermediateAndSplitTheRange) {
  OwnedImage source(kRGBAlphaFormat, Rect(0, 0, 100, 100), 128);
  OwnedImage destination(kRGBAlphaFormat, Rect(0, 0, 150, 50));
  RecordingSink sink;
  QvResult result;
  // 100 by 100 to 150 by 50 widens one axis and narrows the other, so two passes run, each over
  // half the progress range.
  Resample(result, source.image, destination.image, nullptr, &sink, 0.0, 1.0);
  ASSERT_TRUE(result.Ok());
  EXPECT_EQ(destination.At(149, 49), (std::vector<unsigned char>{128, 128, 128, 128}));
  // Horizontal enlargement first (100 rows ending at the midpoint), then 150 vertical lines.
  ASSERT_EQ(sink.values.size(), 100u + 150u);
  EXPECT_DOUBLE_EQ(sink.values[99], 0.5);
  EXPECT_DOUBLE_EQ(sink.values[100], 0.5);
  EXPECT_LT(sink.values.back(), 1.0);

  OwnedImage untouched(kRGBAlphaFormat, Rect(0, 0, 50, 50), 0x11);
  {
    // The first allocation, the intermediate, fails: the result is OutOfMemory and the destination
    // keeps its 0x11 fill.
    module_memory::ScopedAllocationFailure fail(1);
    Resample(result, source.image, untouched.image, nullptr, nullptr, 0, 1);
  }
  EXPECT_EQ(result, QvResult::OutOfMemory());
  EXPECT_EQ(untouched.At(10, 10), (std::vector<unsigned char>{0x11, 0x11, 0x11, 0x11}));
  // A one-pass enlargement needs no intermediate.
  OwnedImage small(kRGBAlphaFormat, Rect(0, 0, 40, 30), 9);
  OwnedImage thumb(kRGBAlphaFormat, Rect(0, 0, 80, 60));
  {
    // Allocations fail from the first onward, yet the result is Ok, so this path allocates
    // nothing.
    module_memory::ScopedAllocationFailure fail(1, true);
    Resample(result, small.image, thumb.image, nullptr, nullptr, 0, 1);
  }
  EXPECT_TRUE(result.Ok());
}

TEST(Resample, AbortStopsBeforeTheCurrentRow) {
  OwnedImage source(kRGBFormat, Rect(0, 0, 4, 4), 50);
  OwnedImage destination(kRGBFormat, Rect(0, 0, 8, 8), 0xEE);
  AbortAfter abort(3);
  QvResult result;
  // The 8 by 8 enlargement checks for abort once per row: rows 0 to 2 are written with 50 and row
  // 3 stays 0xEE.
  Resample(result, source.image, destination.image, &abort, nullptr, 0, 1);
  EXPECT_EQ(result.status, kQvAborted);
  EXPECT_EQ(destination.Channel(7, 2, 0), 50);
  EXPECT_EQ(destination.Channel(0, 3, 0), 0xEE);

  OwnedImage wide(kRGBFormat, Rect(0, 0, 40, 40), 50);
  OwnedImage reduced(kRGBFormat, Rect(0, 0, 10, 10), 0xEE);
  AbortAfter early(0);
  // With AbortAfter(0) the reduction aborts at its first check.
  Resample(result, wide.image, reduced.image, &early, nullptr, 0, 1);
  EXPECT_EQ(result.status, kQvAborted);
}

}  // namespace
