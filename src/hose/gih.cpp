/*
 * Reads and writes GIMP image hose data: a name line, a line with the brush count and key:value
 * words, then that many brushes, each a big-endian header followed by raw pixels. ReadHose splits
 * off the two lines with TakeLine, parses the count with Number and passes each key:value word to
 * ReadParameter, then walks the brushes with ReadBrush. ReadBrush records where each brush's
 * pixels start rather than copying them, so DecodeBrush must later be given the same bytes.
 * WriteHose does the reverse: a header line with the grid and tube settings, then one version 2
 * brush of 4 bytes a pixel for each cell.
 */
#include "hose/gih.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

#include "common/checked_math.h"
#include "common/limits.h"

namespace gih {

namespace {

constexpr uint32_t kMagic = 0x47494D50;  // "GIMP"
// Version 1 has five 32-bit words: header size, version, width, height and depth; version 2 adds
// the signature at offset 20 and a spacing word, making 28.
constexpr size_t kVersion1Header = 20;
constexpr size_t kVersion2Header = 28;
// GIMP's own brushes carry short names; a header far beyond is a crafted one.
constexpr size_t kMaxBrushHeader = kVersion2Header + kMaxLine;
// A spacing is a percentage of the brush's width, from 1 to 1000.
constexpr int64_t kMinSpacing = 1;
constexpr int64_t kMaxSpacing = 1000;

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

void PutBigEndian32(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// The line that starts at `at`, without its end; `at` moves past it. False when no line end comes within
// kMaxLine bytes.
bool TakeLine(std::span<const uint8_t> bytes, size_t& at, std::string_view& line) {
  // The `+ 1` lets a line of exactly kMaxLine bytes be found with its newline at `at + kMaxLine`.
  const size_t limit = std::min(bytes.size(), at + kMaxLine + 1);
  for (size_t i = at; i < limit; ++i) {
    if (bytes[i] == '\n') {
      line = std::string_view(reinterpret_cast<const char*>(bytes.data() + at), i - at);
      // Dropping a trailing CR makes CRLF files read like LF files.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      at = i + 1;
      return true;
    }
  }
  // Also false when the bytes end before a newline, so the second header line must end in one too.
  return false;
}

// A plain decimal number of at most nine digits.
std::optional<int32_t> Number(std::string_view text) {
  // Nine digits keep the value at most 999999999, below the int32 maximum, so the loop cannot
  // overflow; a sign, a space or an empty text is refused.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Unknown keys are ignored, a repeated key overwrites the earlier value, and a value that is not a
// plain number is stored as Number's empty result.
void ReadParameter(std::string_view key, std::string_view value, Hose& hose) {
  if (key == "ncells")
    hose.cells = Number(value);
  else if (key == "cols")
    hose.cols = Number(value);
  else if (key == "rows")
    hose.rows = Number(value);
  else if (key == "step")
    hose.step = Number(value);
  else if (key == "dim")
    hose.dimensions = Number(value);
  else if (key == "placement")
    hose.placement = value;
  // The first dimension's selection; old hoses wrote it as "selection".
  else if (key == "sel0" || (key == "selection" && hose.selection.empty()))
    hose.selection = value;
}

// On refusal, `reason` is set and `at` is left unchanged; `at` moves past the brush only when
// every check passes.
bool ReadBrush(std::span<const uint8_t> bytes, size_t& at, Brush& brush, std::string& reason) {
  // `at` never exceeds the size, because it only ever moves to the end of a brush already checked
  // to lie within the bytes.
  const size_t left = bytes.size() - at;
  if (left < kVersion1Header) {
    reason = "ends inside a brush's header";
    return false;
  }
  const uint8_t* p = bytes.data() + at;
  const uint32_t headerSize = BigEndian32(p);
  const uint32_t version = BigEndian32(p + 4);
  size_t fixed = 0;
  if (version == 1) {
    fixed = kVersion1Header;
  } else if (version == 2) {
    fixed = kVersion2Header;
    // The 28 fixed bytes must be present before the signature at offset 20 is read.
    if (left < fixed || BigEndian32(p + 20) != kMagic) {
      reason = "a brush lacks the GIMP brush signature";
      return false;
    }
  } else {
    reason = "a brush of version " + std::to_string(version) + " (1 and 2 are read)";
    return false;
  }
  // Any bytes past the fixed fields hold the name, and that is capped at kMaxBrushHeader.
  if (headerSize < fixed || headerSize > kMaxBrushHeader) {
    reason = "a brush's header claims " + std::to_string(headerSize) + " bytes";
    return false;
  }
  if (headerSize > left) {
    reason = "ends inside a brush's header";
    return false;
  }
  const uint32_t width = BigEndian32(p + 8), height = BigEndian32(p + 12), depth = BigEndian32(p + 16);
  if (width < 1 || height < 1 || width > uint32_t{limits::kMaxSide} || height > uint32_t{limits::kMaxSide}) {
    reason = "a brush of " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
    return false;
  }
  if (depth != 1 && depth != 4) {
    reason = "a brush of " + std::to_string(depth) + " bytes a pixel (1 and 4 are read)";
    return false;
  }
  // At most 32767 x 32767 x 4: within 64 bits, and compared with what is left before it is used.
  const uint64_t pixelBytes = uint64_t{width} * height * depth;
  // `left - headerSize` cannot wrap, because the check above keeps headerSize no larger than left.
  if (pixelBytes > left - headerSize) {
    reason = "ends inside a brush's pixels";
    return false;
  }
  brush.width = static_cast<int32_t>(width);
  brush.height = static_cast<int32_t>(height);
  brush.bytesPerPixel = static_cast<int32_t>(depth);
  // The pixels start just after the whole header, name included.
  brush.pixelOffset = at + headerSize;
  at = brush.pixelOffset + static_cast<size_t>(pixelBytes);
  return true;
}

// Keeps at most 255 bytes and turns control bytes into spaces, so a newline in the name cannot
// split the header line.
std::string Printable(std::string_view name) {
  std::string text(name.substr(0, 255));
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  return text;
}

}  // namespace

bool ReadHose(std::span<const uint8_t> bytes, Hose& hose, std::string& reason) {
  // Starting from an empty Hose means a refusal at any point leaves no brushes behind.
  hose = Hose{};
  size_t at = 0;
  std::string_view name, parameters;
  if (!TakeLine(bytes, at, name) || !TakeLine(bytes, at, parameters)) {
    reason = "not a GIMP image hose: no header of two lines";
    return false;
  }
  hose.name = name;
  // Without a space, the whole line is taken as the count and there are no parameters.
  const size_t space = parameters.find(' ');
  const std::optional<int32_t> count = Number(parameters.substr(0, space));
  if (!count) {
    reason = "not a GIMP image hose: its second line does not start with the count of brushes";
    return false;
  }
  if (*count < 1 || *count > kMaxBrushes) {
    reason = "holds " + std::to_string(*count) + " brushes; a tube takes 1 to " + std::to_string(kMaxBrushes);
    return false;
  }
  std::string_view rest = space == std::string_view::npos ? std::string_view() : parameters.substr(space + 1);
  // Words are split on single spaces; the empty words that double spaces produce have no colon and
  // are skipped.
  while (!rest.empty()) {
    const size_t end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    const size_t colon = word.find(':');
    if (colon != std::string_view::npos) ReadParameter(word.substr(0, colon), word.substr(colon + 1), hose);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  hose.brushes.resize(static_cast<size_t>(*count));
  for (Brush& brush : hose.brushes) {
    if (!ReadBrush(bytes, at, brush, reason)) {
      // Clearing keeps the rule that a refused read holds no brushes, even when earlier brushes
      // read well.
      hose.brushes.clear();
      return false;
    }
    // The largest sides let a caller size one buffer that fits every brush.
    hose.maxWidth = std::max(hose.maxWidth, brush.width);
    hose.maxHeight = std::max(hose.maxHeight, brush.height);
  }
  return true;
}

// `rgba` must hold width x height x 4 bytes. 4-byte pixels are copied as they are; each 1-byte
// pixel becomes black, with that byte as its alpha.
void DecodeBrush(std::span<const uint8_t> bytes, const Brush& brush, uint8_t* rgba) {
  const size_t pixels = static_cast<size_t>(brush.width) * static_cast<size_t>(brush.height);
  const uint8_t* from = bytes.data() + brush.pixelOffset;
  if (brush.bytesPerPixel == 4) {
    std::memcpy(rgba, from, pixels * 4);
    return;
  }
  for (size_t i = 0; i < pixels; ++i) {
    rgba[i * 4 + 0] = rgba[i * 4 + 1] = rgba[i * 4 + 2] = 0;
    rgba[i * 4 + 3] = from[i];
  }
}

// Each cell pointer starts cellHeight rows of cellWidth x 4 bytes, with consecutive rows
// cellStride bytes apart.
std::optional<std::vector<uint8_t>> WriteHose(const HoseParameters& parameters,
                                              const std::vector<const uint8_t*>& cells, size_t cellStride) {
  if (parameters.cellWidth < 1 || parameters.cellHeight < 1) return std::nullopt;
  const std::string name = Printable(parameters.name);
  const auto count = static_cast<int64_t>(cells.size());
  // A count outside 1 to count - 1 means every cell: with 9 cells, a cellsInUse of 0 or of 12
  // gives 9.
  const int64_t inUse =
      parameters.cellsInUse >= 1 && parameters.cellsInUse < count ? parameters.cellsInUse : count;
  std::string header = name + "\n" + std::to_string(count) + " ncells:" + std::to_string(inUse) +
                       " cellwidth:" + std::to_string(parameters.cellWidth) +
                       " cellheight:" + std::to_string(parameters.cellHeight) +
                       " step:" + std::to_string(parameters.step) +
                       " dim:1 cols:" + std::to_string(parameters.cols) +
                       " rows:" + std::to_string(parameters.rows) + " placement:" + parameters.placement +
                       " rank0:" + std::to_string(inUse) + " sel0:" + parameters.selection + "\n";
  // The fixed version 2 fields, then the name and its terminating zero byte.
  const size_t brushHeader = kVersion2Header + name.size() + 1;
  const auto cellBytes =
      CheckedMul(static_cast<size_t>(parameters.cellWidth) * 4, static_cast<size_t>(parameters.cellHeight));
  const auto perBrush = cellBytes ? CheckedAdd(*cellBytes, brushHeader) : std::nullopt;
  const auto brushes = perBrush ? CheckedMul(*perBrush, cells.size()) : std::nullopt;
  const auto total = brushes ? CheckedAdd(*brushes, header.size()) : std::nullopt;
  // The full size is checked before the vector reserves it, so an oversized cell or cell count
  // gives no output rather than a wrapped size.
  if (!total || *total > std::numeric_limits<size_t>::max() / 2) return std::nullopt;

  // The tube's step is in pixels; a brush's spacing is a percentage of its width.
  const int64_t spacing =
      std::clamp<int64_t>((int64_t{parameters.step} * 100 + parameters.cellWidth / 2) / parameters.cellWidth,
                          kMinSpacing, kMaxSpacing);
  std::vector<uint8_t> out;
  out.reserve(*total);
  out.insert(out.end(), header.begin(), header.end());
  const size_t rowBytes = static_cast<size_t>(parameters.cellWidth) * 4;
  for (const uint8_t* cell : cells) {
    // The words follow the order ReadBrush expects: header size, version, width, height, depth,
    // signature and spacing.
    PutBigEndian32(out, static_cast<uint32_t>(brushHeader));
    PutBigEndian32(out, 2);
    PutBigEndian32(out, static_cast<uint32_t>(parameters.cellWidth));
    PutBigEndian32(out, static_cast<uint32_t>(parameters.cellHeight));
    PutBigEndian32(out, 4);
    PutBigEndian32(out, kMagic);
    // For example, a step of 100 pixels on 64-pixel-wide cells gives (10000 + 32) / 64 = 156
    // percent; this is then clamped to the range 1 to 1000.
    PutBigEndian32(out, static_cast<uint32_t>(spacing));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(0);
    for (int32_t y = 0; y < parameters.cellHeight; ++y) {
      // Only rowBytes of each row are copied, so any bytes between rowBytes and cellStride are
      // skipped.
      const uint8_t* row = cell + static_cast<size_t>(y) * cellStride;
      out.insert(out.end(), row, row + rowBytes);
    }
  }
  return out;
}

}  // namespace gih
