#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "picture/cells.h"
#include "picture/png_io.h"

// A GIMP image hose made into the picture of a tube, as krent save and the page make one: the brushes are the
// cells in order, centred in cells of the largest as a join centres pictures, on the hose's own grid when it
// holds every brush and fits 1-50 a side, else on the grid the join rule chooses from what is given.
namespace gih {

struct HoseTube {
  cells::Grid grid;
  png_io::Picture picture;
  // The cells in use (the hose's ncells, or every brush) when fewer than the grid holds.
  std::optional<int32_t> cells;
  // The hose's values where a tube can hold them.
  std::optional<int32_t> step;
  std::optional<int32_t> placement;
  std::optional<int32_t> selection;
};

// `columns` and `rows` are those given (0: not given); a frame takes exactly 9 brushes on its 3 x 3 grid.
// Refused, with why in `reason`, when the hose is damaged or hostile, or the tube would be larger than
// `maxPixels`, which is checked before any brush is decoded; `overPixelCap`, when given, says whether that
// cap was the reason, so that a caller can name its own way of raising it. Throws std::bad_alloc when memory
// runs out.
bool MakeTubeOfHose(std::span<const uint8_t> bytes, uint64_t maxPixels, int32_t columns, int32_t rows,
                    bool frame, HoseTube& tube, std::string& reason, bool* overPixelCap = nullptr);

}  // namespace gih
