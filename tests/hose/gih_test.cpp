/*
 * Exercises the hose reader and writer from both directions. Put32 and PutBrush build raw files
 * byte by byte, so ReadHose is tested against input the writer did not produce: version 1 and 2
 * brushes, grey and four-byte pixels, extra header keys and CR line ends. WriteHose output is read
 * back with ReadHose, and each brush is decoded with DecodeBrush into RGBA to compare with the
 * source cells. The last test feeds malformed and truncated files and expects every refusal to
 * carry a reason and leave no brushes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hose/gih.h"

namespace {

// Writes the value most significant byte first, the order the brush headers are read in: 25
// becomes 00 00 00 19.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A brush as GIMP stores it: version 1 (no signature, no spacing) or 2.
void PutBrush(std::vector<uint8_t>& out, uint32_t version, uint32_t width, uint32_t height, uint32_t depth,
              uint8_t fill, const std::string& name = "b") {
  // The header size counts five words in version 1 and seven in version 2, plus the name and its
  // terminating zero, so a version 2 brush named "b" claims 28 + 1 + 1 = 30 bytes.
  const uint32_t fixed = version == 1 ? 20 : 28;
  Put32(out, fixed + static_cast<uint32_t>(name.size()) + 1);
  Put32(out, version);
  Put32(out, width);
  Put32(out, height);
  Put32(out, depth);
  if (version == 2) {
    Put32(out, 0x47494D50);
    Put32(out, 25);
  }
  out.insert(out.end(), name.begin(), name.end());
  out.push_back(0);
  // Pixel bytes run fill, fill + 1, and so on, wrapping at 256, so neighbouring bytes differ and
  // misplaced data shows.
  for (uint32_t i = 0; i < width * height * depth; ++i) out.push_back(static_cast<uint8_t>(fill + i));
}

std::vector<uint8_t> Text(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Cells of a sheet written as a hose come back brush for brush, with the header GIMP reads: every cell a
// brush, the first four in use.
TEST(Gih, WrittenHosesReadBackCellForCell) {
  const int32_t width = 9, height = 4, cellWidth = 3, cellHeight = 2;
  std::vector<uint8_t> sheet(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < sheet.size(); ++i) sheet[i] = static_cast<uint8_t>(i * 7 + 1);
  std::vector<const uint8_t*> cells;
  // Cell k lies in sheet row k / 3 and column k % 3, so cell 4 starts at (1 x 2 x 9 + 3) x 4 = 84
  // bytes; five cells are written although ncells below says 4 are in use.
  for (int k = 0; k < 5; ++k)
    cells.push_back(sheet.data() +
                    (static_cast<size_t>(k / 3) * cellHeight * width + (k % 3) * cellWidth) * 4);
  gih::HoseParameters parameters{
      "leaves\nsecond line", 4, cellWidth, cellHeight, 3, 2, 37, "random", "angular"};
  // The stride of 36 bytes is one sheet row, letting WriteHose step from one row of a cell to the
  // next inside the shared sheet.
  auto bytes = gih::WriteHose(parameters, cells, static_cast<size_t>(width) * 4);
  ASSERT_TRUE(bytes);
  const std::string header =
      "leaves second line\n5 ncells:4 cellwidth:3 cellheight:2 step:37 dim:1 cols:3 "
      "rows:2 placement:random rank0:4 sel0:angular\n";
  // The newline in the name becomes a space so the name stays on the first header line; the
  // leading count is the 5 brushes written, while ncells carries the 4 in use.
  ASSERT_EQ(std::string(bytes->begin(), bytes->begin() + static_cast<long>(header.size())), header);

  gih::Hose hose;
  std::string reason;
  ASSERT_TRUE(gih::ReadHose(*bytes, hose, reason)) << reason;
  EXPECT_EQ(hose.name, "leaves second line");
  EXPECT_EQ(hose.cells, 4);
  EXPECT_EQ(hose.cols, 3);
  EXPECT_EQ(hose.rows, 2);
  EXPECT_EQ(hose.step, 37);
  EXPECT_EQ(hose.dimensions, 1);
  EXPECT_EQ(hose.placement, "random");
  EXPECT_EQ(hose.selection, "angular");
  ASSERT_EQ(hose.brushes.size(), 5u);
  for (size_t k = 0; k < cells.size(); ++k) {
    const gih::Brush& brush = hose.brushes[k];
    ASSERT_EQ(brush.width, cellWidth);
    ASSERT_EQ(brush.height, cellHeight);
    std::vector<uint8_t> rgba(static_cast<size_t>(cellWidth) * cellHeight * 4);
    gih::DecodeBrush(*bytes, brush, rgba.data());
    for (int32_t y = 0; y < cellHeight; ++y)
      for (int32_t x = 0; x < cellWidth * 4; ++x)
        ASSERT_EQ(rgba[static_cast<size_t>(y * cellWidth * 4 + x)], cells[k][y * width * 4 + x]) << k;
  }
  // Spacing: the step of 37 pixels as a percentage of the 3-pixel width, at most 1000.
  EXPECT_EQ((*bytes)[header.size() + 27], 1000 % 256);
}

// Version 1 and grey brushes of several sizes, several dimensions, old and unknown keys, CR line ends.
TEST(Gih, ReadsWhatGimpAndOlderToolsWrite) {
  // The CR before LF is dropped from the name, cols:x is not a number and leaves cols at zero,
  // sel0 is what selection reports although the selection key also appears, and future:1 is
  // ignored.
  std::vector<uint8_t> bytes = Text(
      "Fire\r\n3 ncells:3 step:20 dim:2 cols:x rows:1 rank0:3 rank1:1 selection:incremental sel0:pressure "
      "sel1:random future:1\n");
  PutBrush(bytes, 1, 2, 1, 1, 200);
  // maxWidth and maxHeight are taken over all brushes: the 3 comes from this brush's width and
  // from the next one's height.
  PutBrush(bytes, 2, 3, 2, 4, 10, "second brush");
  PutBrush(bytes, 2, 1, 3, 1, 0);
  gih::Hose hose;
  std::string reason;
  ASSERT_TRUE(gih::ReadHose(bytes, hose, reason)) << reason;
  EXPECT_EQ(hose.name, "Fire");
  EXPECT_FALSE(hose.cols);
  EXPECT_EQ(hose.rows, 1);
  EXPECT_EQ(hose.selection, "pressure");
  EXPECT_EQ(hose.maxWidth, 3);
  EXPECT_EQ(hose.maxHeight, 3);
  ASSERT_EQ(hose.brushes.size(), 3u);
  std::vector<uint8_t> rgba(8);
  gih::DecodeBrush(bytes, hose.brushes[0], rgba.data());
  // A one-byte grey pixel decodes to black with the grey value as alpha, 200 and 201 from
  // PutBrush's rising fill.
  EXPECT_EQ(rgba, (std::vector<uint8_t>{0, 0, 0, 200, 0, 0, 0, 201}));
}

// Every claim is checked against the bytes there; each refusal says why, and a hose cut anywhere is refused.
TEST(Gih, HostileHosesAreRefusedWithAReason) {
  auto brushed = [](const std::string& lines, uint32_t version, uint32_t width, uint32_t height,
                    uint32_t depth) {
    std::vector<uint8_t> bytes = Text(lines);
    PutBrush(bytes, version, width, height, depth, 0);
    return bytes;
  };
  std::vector<uint8_t> hugeHeader = brushed("h\n1\n", 2, 1, 1, 4);
  // The 4-byte text header "h\n1\n" precedes the brush, so byte 4 is the top byte of its
  // header-size word, making it claim far more than the file holds.
  hugeHeader[4] = 0xFF;
  std::vector<uint8_t> badMagic = brushed("h\n1\n", 2, 1, 1, 4);
  // Byte 24 is the first byte of the version 2 signature word.
  badMagic[4 + 20] = 'X';
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"empty", {}, "no header of two lines"},
      {"one line", Text("name\n"), "no header of two lines"},
      {"a line too long", Text(std::string(5000, 'a') + "\n1\n"), "no header of two lines"},
      {"no count", Text("h\nncells:1\n"), "does not start with the count"},
      {"no brushes", Text("h\n0 ncells:0\n"), "holds 0 brushes"},
      {"too many brushes", Text("h\n2501\n"), "holds 2501 brushes"},
      {"count beyond the brushes", brushed("h\n2\n", 2, 1, 1, 4), "ends inside a brush's header"},
      {"header beyond the file", hugeHeader, "header claims"},
      {"bad signature", badMagic, "signature"},
      {"version 3", brushed("h\n1\n", 3, 1, 1, 4), "version 3"},
      {"no width", brushed("h\n1\n", 2, 0, 1, 4), "brush of 0 x 1 pixels"},
      {"too wide", brushed("h\n1\n", 2, 40000, 1, 1), "brush of 40000 x 1 pixels"},
      {"three bytes a pixel", brushed("h\n1\n", 2, 1, 1, 3), "3 bytes a pixel"},
  };
  for (const Case& c : cases) {
    gih::Hose hose;
    std::string reason;
    EXPECT_FALSE(gih::ReadHose(c.bytes, hose, reason)) << c.what;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << c.what << ": " << reason;
    // A refused file leaves hose.brushes empty, never half filled.
    EXPECT_TRUE(hose.brushes.empty()) << c.what;
  }
  // Pixels that the file does not hold.
  std::vector<uint8_t> whole = brushed("h\n2\n", 2, 4, 3, 4);
  PutBrush(whole, 1, 2, 2, 1, 9);
  // Every strict prefix of a valid two-brush file, from zero bytes to one byte short, must be
  // refused with a reason.
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    gih::Hose hose;
    std::string reason;
    EXPECT_FALSE(gih::ReadHose(std::span(whole.data(), cut), hose, reason)) << cut;
    EXPECT_FALSE(reason.empty()) << cut;
  }
  gih::Hose hose;
  std::string reason;
  // The whole file reads, so the prefixes failed only for being cut.
  EXPECT_TRUE(gih::ReadHose(whole, hose, reason)) << reason;
}

}  // namespace
