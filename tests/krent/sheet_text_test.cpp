#include "sheet_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// File names reach the sheet as they are: any bytes, valid UTF-8 or not.
TEST(SheetText, DrawsAnyFileNameWithinItsWidth) {
  SheetText text;
  std::string error;
  ASSERT_TRUE(text.Load(KRENT_SHEET_FONT, 12, error)) << error;
  const std::string names[] = {"sprites.tub", "\xC3\xA9t\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x90\x9F.tub",
                               "bad \xFF\xC3 bytes \xED\xA0\x80 \xC0\xAF.tub", std::string("nul\0in", 6), ""};
  for (const std::string& name : names) {
    const std::string fitted = text.Fitted(name + name + name + name, 100);
    EXPECT_LE(text.Width(fitted), 100) << name;
    png_io::Picture picture;
    picture.width = 100;
    picture.height = 20;
    picture.channels = 3;
    picture.pixels.assign(picture.RowBytes() * picture.height, 255);
    const uint8_t black[3] = {0, 0, 0};
    // Drawn partly outside the picture on every side: clipped, never written past the buffer.
    text.Draw(picture, -5, 3, fitted, black);
    text.Draw(picture, 90, 25, fitted, black);
    bool inked = false;
    for (uint8_t byte : picture.pixels) inked = inked || byte != 255;
    EXPECT_EQ(inked, !name.empty()) << name;
  }
  EXPECT_EQ(text.Fitted("short", 100), "short");
  const std::string cut = text.Fitted("a much longer name than fits.tub", 60);
  EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6") << "ends with an ellipsis";
  EXPECT_FALSE(SheetText().Load("/no/such/font.ttf", 12, error));
}

}  // namespace
