#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/progress.h"

namespace png_io {

// The grid of the tube a picture was cut from, as a cell's PNG records it; 0 x 0 when none is recorded.
struct TubeGrid {
  int32_t columns = 0;
  int32_t rows = 0;
  friend bool operator==(const TubeGrid&, const TubeGrid&) = default;
};

// The text chunk's keyword under which a cell's PNG records its tube's grid, written "<columns>x<rows>".
inline constexpr const char* kTubeGridKeyword = "Tube grid";

// An 8-bit RGB picture, interleaved, packed rows; with alpha it has 4 channels (R, G, B, A), without 3.
struct Picture {
  uint32_t width = 0;
  uint32_t height = 0;
  int channels = 4;
  std::vector<uint8_t> pixels;
  // Read from and written to the PNG's text, so that the cells of a split join back into their grid.
  TubeGrid tubeGrid;

  size_t RowBytes() const { return static_cast<size_t>(width) * static_cast<size_t>(channels); }
};

// What the header claims is checked before anything is allocated: a side above `maxSide`, more than
// `maxPixels` pixels, or (when the file's size is known) more pixels than its compressed bytes could ever
// hold are refused. Ancillary chunks other than transparency are passed over unread (their text is never
// inflated), except the one text chunk that records a cell's tube grid.
struct ReadLimits {
  uint32_t maxSide = 0;
  uint64_t maxPixels = 0;
  uint64_t fileBytes = 0;  // 0: unknown (a pipe)
};

// A header that one of the limits refused, with the figures its message needs. The program that set the
// limits words it, since only it knows how its user raises them.
struct Refusal {
  enum class Kind { kNone, kSideTooLarge, kTooManyPixels, kTooFewBytes };
  Kind kind = Kind::kNone;
  uint64_t width = 0;
  uint64_t height = 0;
  // The limit broken: the largest side, the pixel cap or the file's bytes.
  uint64_t limit = 0;
};

// Why a PNG was not read: a refusal by the limits, or else a reason in words.
struct ReadFailure {
  Refusal refusal;
  std::string reason;
};

// The plain words for a refusal, naming no way around it ("picture too large: 4 x 2 pixels is more than the
// limit of 7 pixels").
std::string Describe(const Refusal& refusal);

// Decodes any PNG into 8-bit RGB as an image editor's mode conversion would: palette and greyscale become
// RGB, low depths are expanded, 16-bit samples are scaled with rounding, and any transparency (an alpha
// channel or a tRNS chunk) becomes a fourth channel. Colour under alpha 0 is kept exactly; gamma and colour
// profiles are not applied. Returns false with the cause in `failure`.
// `progress`, when given, hears the rows decoded as a fraction from 0 to 1.
bool Read(std::FILE* file, const ReadLimits& limits, Picture& picture, ReadFailure& failure,
          ProgressUpdateSink* progress = nullptr);

enum class Coding {
  // Filters and deflate strategy chosen for the picture, by trying a few on a sample of its rows.
  kChosen,
  // libpng's defaults, what other programs write: the measure of the chosen coding's size.
  kLibraryDefaults,
};

// Encodes 3 or 4 channels as an 8-bit RGB or RGBA PNG; samples are written as they are (no
// premultiplication).
// `progress`, when given, hears the rows encoded as a fraction from 0 to 1.
bool Write(std::FILE* file, const Picture& picture, std::string& error,
           ProgressUpdateSink* progress = nullptr, Coding coding = Coding::kChosen);

// Adds an opaque alpha channel to a 3-channel picture.
void AddOpaqueAlpha(Picture& picture);

}  // namespace png_io
