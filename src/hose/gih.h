#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

// GIMP image hoses (.gih): a text header of two lines, the hose's name and its brush count followed by the
// pipe's parameters ("12 ncells:12 cellwidth:96 ... sel0:random"), then that many GIMP brushes, each a
// big-endian header (version 1: 20 bytes, version 2: 28 bytes with the magic "GIMP" and a spacing), the
// brush's name, and its pixels (1 byte a pixel, grey, or 4, RGBA). Everything a hose says is checked
// against the bytes really there before it costs anything.
namespace gih {

// A tube has at most 50 x 50 cells, so a hose of more brushes cannot become one.
inline constexpr int32_t kMaxBrushes = 2500;
// Header lines longer than this are no hose's.
inline constexpr size_t kMaxLine = 4096;

struct Brush {
  int32_t width = 0;
  int32_t height = 0;
  int32_t bytesPerPixel = 0;  // 1 or 4
  size_t pixelOffset = 0;     // of its pixels in the hose's bytes
};

// What a hose's header says; each value is there only when it was stated and well formed.
struct Hose {
  std::string name;
  std::vector<Brush> brushes;
  // The cells in use, the first ones: GIMP writes every cell of its grid and counts those in use here.
  std::optional<int32_t> cells;
  std::optional<int32_t> cols;
  std::optional<int32_t> rows;
  std::optional<int32_t> step;
  std::optional<int32_t> dimensions;
  std::string placement;  // as written: "random", "constant", "default" ...
  std::string selection;  // of the first dimension: "incremental", "angular" ...
  int32_t maxWidth = 0;
  int32_t maxHeight = 0;
};

// Reads the header and every brush's header from a whole hose; false, with why in `reason`, when the bytes
// are no hose, or claim more than they hold. The brushes' pixels are not touched.
bool ReadHose(std::span<const uint8_t> bytes, Hose& hose, std::string& reason);

// A brush's pixels as RGBA into `rgba` (width x height x 4 bytes): RGBA as stored, and a grey brush as black
// ink whose transparency is the brush's value. `bytes` is the hose ReadHose read `brush` from.
void DecodeBrush(std::span<const uint8_t> bytes, const Brush& brush, uint8_t* rgba);

// What a hose is written from: its name, the cells (RGBA, each cellWidth x cellHeight, row after row) and the
// pipe's parameters. Every cell becomes a brush; the first `cellsInUse` are the pipe's (ncells and rank0).
struct HoseParameters {
  std::string name;
  int32_t cellsInUse = 0;
  int32_t cellWidth = 0;
  int32_t cellHeight = 0;
  int32_t cols = 1;
  int32_t rows = 1;
  int32_t step = 100;
  std::string placement;
  std::string selection;
};
// The bytes of a one-dimensional hose of `cells` RGBA cells, one version 2 brush each; nothing when its size
// does not fit in memory's addresses.
std::optional<std::vector<uint8_t>> WriteHose(const HoseParameters& parameters,
                                              const std::vector<const uint8_t*>& cells, size_t cellStride);

}  // namespace gih
