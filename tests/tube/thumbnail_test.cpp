#include <gtest/gtest.h>

#include "tube/estimate.h"
#include "tube/thumbnail.h"

namespace {

TEST(ComputeThumbnailRects, PicksTheCellOrTheWholeImage) {
  struct Case {
    int32_t width, height, columns, rows;
    Rect source;
    Rect thumbnail;
  };
  const Case cases[] = {
      {800, 800, 10, 10, {0, 0, 80, 80}, {0, 0, 80, 80}},
      {800, 800, 11, 11, {0, 0, 800, 800}, {0, 0, 80, 80}},
      {100, 50, 1, 1, {0, 0, 100, 50}, {0, 0, 80, 40}},
      {60, 100, 1, 1, {0, 0, 60, 100}, {0, 0, 48, 80}},
      {60, 100, 5, 7, {0, 0, 60, 100}, {0, 0, 48, 80}},
      {40, 30, 2, 3, {0, 0, 40, 30}, {0, 0, 80, 60}},
      {50, 50, 1, 1, {0, 0, 50, 50}, {0, 0, 80, 80}},
      {250, 250, 3, 3, {0, 0, 83, 83}, {0, 0, 80, 80}},
      {1000, 400, 5, 2, {0, 0, 200, 200}, {0, 0, 80, 80}},
      {1000, 400, 2, 4, {0, 0, 500, 100}, {0, 0, 80, 16}},
      // Strips more than 80 times longer than wide keep one pixel on the short side.
      {2, 200, 1, 1, {0, 0, 2, 200}, {0, 0, 1, 80}},
      {32767, 2, 1, 1, {0, 0, 32767, 2}, {0, 0, 80, 1}},
      {1, 1, 1, 1, {0, 0, 1, 1}, {0, 0, 80, 80}},
  };
  for (const Case& c : cases) {
    ThumbnailRects r = ComputeThumbnailRects(Rect(0, 0, c.width, c.height), c.columns, c.rows);
    EXPECT_EQ(r.source, c.source) << c.width << "x" << c.height << " grid " << c.columns << "x" << c.rows;
    EXPECT_EQ(r.thumbnail, c.thumbnail)
        << c.width << "x" << c.height << " grid " << c.columns << "x" << c.rows;
  }
}

// The tool renders larger thumbnails by the same rule: the cell only when it is at least that large.
TEST(ComputeThumbnailRects, OtherSidesFollowTheSameRule) {
  struct Case {
    int32_t width, height, columns, rows, side;
    Rect source;
    Rect thumbnail;
  };
  const Case cases[] = {
      {4096, 4096, 4, 4, 256, {0, 0, 1024, 1024}, {0, 0, 256, 256}},
      {384, 288, 4, 3, 128, {0, 0, 384, 288}, {0, 0, 128, 96}},
      {384, 288, 4, 3, 96, {0, 0, 96, 96}, {0, 0, 96, 96}},
      {1000, 400, 2, 4, 32, {0, 0, 500, 100}, {0, 0, 32, 6}},
      {300, 20, 1, 1, 512, {0, 0, 300, 20}, {0, 0, 512, 34}},
  };
  for (const Case& c : cases) {
    ThumbnailRects r = ComputeThumbnailRects(Rect(0, 0, c.width, c.height), c.columns, c.rows, c.side);
    EXPECT_EQ(r.source, c.source) << c.width << "x" << c.height << " side " << c.side;
    EXPECT_EQ(r.thumbnail, c.thumbnail) << c.width << "x" << c.height << " side " << c.side;
  }
}

// A tube that uses fewer cells than its grid shows the rows that hold them instead of the whole image;
// a count of 0 or beyond the grid stands for every cell.
TEST(ComputeThumbnailRects, FewerCellsShowOnlyTheirRows) {
  struct Case {
    int32_t width, height, columns, rows, cells;
    Rect source;
  };
  const Case cases[] = {
      {202, 152, 4, 3, 3, {0, 0, 150, 50}},  {202, 152, 4, 3, 4, {0, 0, 202, 50}},
      {202, 152, 4, 3, 7, {0, 0, 202, 100}}, {202, 152, 4, 3, 12, {0, 0, 202, 152}},
      {202, 152, 4, 3, 0, {0, 0, 202, 152}}, {202, 152, 4, 3, 13, {0, 0, 202, 152}},
      {800, 800, 10, 10, 3, {0, 0, 80, 80}},
  };
  for (const Case& c : cases) {
    ThumbnailRects r =
        ComputeThumbnailRects(Rect(0, 0, c.width, c.height), c.columns, c.rows, kThumbnailSide, c.cells);
    EXPECT_EQ(r.source, c.source) << c.cells << " cells";
  }
}

TEST(CompositeChannel, OverWhite) {
  struct Case {
    uint8_t source, alpha, expected;
  };
  const Case cases[] = {{0, 128, 127}, {200, 100, 234}, {0, 1, 254}, {17, 255, 17},
                        {17, 0, 255},  {255, 128, 255}, {0, 254, 1}, {100, 0, 255}};
  for (const Case& c : cases)
    EXPECT_EQ(CompositeChannel(c.source, c.alpha, 255), c.expected) << int{c.source} << "/" << int{c.alpha};
  // Over black the formula still truncates toward zero.
  EXPECT_EQ(CompositeChannel(255, 128, 0), 128);
}

TEST(EstimateSaveSize, SixTenthsToTheWholeImage) {
  struct Case {
    int32_t height, width, planes, minimum, maximum;
  };
  const Case cases[] = {
      {100, 100, 4, 24000, 40000},
      {480, 640, 4, 737280, 1228800},
      {1, 1, 4, 2, 4},
      {3, 3, 4, 22, 36},
      // Beyond 2^31 - 1 bytes the estimate saturates instead of wrapping negative.
      {23171, 23171, 4, 1288490188, 2147483647},
      {32767, 32767, 4, 1288490188, 2147483647},
  };
  for (const Case& c : cases) {
    SizeEstimate e = EstimateSaveSize(c.height, c.width, c.planes);
    EXPECT_EQ(e.minimum, c.minimum) << c.width << "x" << c.height;
    EXPECT_EQ(e.maximum, c.maximum) << c.width << "x" << c.height;
  }
}

}  // namespace
