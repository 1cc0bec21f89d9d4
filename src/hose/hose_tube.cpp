/*
 * Builds a tube picture from a GIMP image hose's bytes. ReadHose checks the header and every brush
 * header, a grid is chosen, and the joined size is checked against maxPixels. Only then is each
 * brush decoded to RGBA and joined by cells::JoinPictures. A frame needs exactly kFrameGrid
 * squared brushes and keeps nothing else. Any other tube also takes the hose's in-use count, step,
 * placement and selection where tube_settings accepts them.
 */
#include "hose/hose_tube.h"

#include <vector>

#include "common/limits.h"
#include "common/tube_settings.h"
#include "hose/gih.h"

namespace gih {

bool MakeTubeOfHose(std::span<const uint8_t> bytes, uint64_t maxPixels, int32_t columns, int32_t rows,
                    bool frame, HoseTube& tube, std::string& reason, bool* overPixelCap) {
  // Reset first, so each refusal leaves a default tube, and overPixelCap stays false unless the
  // cap refused.
  tube = HoseTube{};
  if (overPixelCap) *overPixelCap = false;
  Hose hose;
  if (!ReadHose(bytes, hose, reason)) return false;
  const auto count = static_cast<int32_t>(hose.brushes.size());
  constexpr int32_t kFrameCells = limits::kFrameGrid * limits::kFrameGrid;
  if (frame) {
    if (count != kFrameCells) {
      reason = "a frame file is made of exactly " + std::to_string(kFrameCells) + " brushes, not " +
               std::to_string(count);
      return false;
    }
    tube.grid = {limits::kFrameGrid, limits::kFrameGrid};
  } else if (columns == 0 && rows == 0 && hose.cols && hose.rows &&
             limits::GridInRange(*hose.cols, *hose.rows) && *hose.cols * *hose.rows >= count) {
    // The hose's grid is taken only when no size was given and it holds every brush. For example,
    // 12 brushes with cols 4 and rows 3 use 4 x 3, but with cols 3 and rows 3 (9 cells) they go to
    // ChooseJoinGrid.
    tube.grid = {*hose.cols, *hose.rows};
  } else {
    auto chosen = cells::ChooseJoinGrid(static_cast<size_t>(count), columns, rows, reason);
    if (!chosen) return false;
    tube.grid = *chosen;
  }
  // The joined picture is the cost: checked against the cap before any brush is decoded.
  const uint64_t pixels = uint64_t(tube.grid.columns) * uint64_t(hose.maxWidth) * uint64_t(tube.grid.rows) *
                          uint64_t(hose.maxHeight);
  // Every factor is widened to 64 bits before multiplying, so no product overflows. A 4 x 3 grid
  // of brushes up to 96 x 80 costs 4*96*3*80 = 92160 pixels.
  if (pixels > maxPixels) {
    reason = "its " + std::to_string(count) + " brushes of up to " + std::to_string(hose.maxWidth) + " x " +
             std::to_string(hose.maxHeight) + " make a tube of " + std::to_string(pixels) +
             " pixels, more than the limit of " + std::to_string(maxPixels) + " pixels";
    if (overPixelCap) *overPixelCap = true;
    return false;
  }
  std::vector<png_io::Picture> brushes(hose.brushes.size());
  for (size_t i = 0; i < brushes.size(); ++i) {
    const Brush& brush = hose.brushes[i];
    brushes[i].width = static_cast<uint32_t>(brush.width);
    brushes[i].height = static_cast<uint32_t>(brush.height);
    brushes[i].channels = 4;
    brushes[i].pixels.resize(brushes[i].RowBytes() * brushes[i].height);
    DecodeBrush(bytes, brush, brushes[i].pixels.data());
  }
  if (!cells::JoinPictures(brushes, tube.grid, tube.picture, reason)) return false;
  if (frame) return true;
  // ncells counts only from 1 to count - 1. Of 12 brushes, ncells 10 gives 10, while ncells 0 or
  // 12 gives 12.
  const int32_t inUse = hose.cells && *hose.cells >= 1 && *hose.cells < count ? *hose.cells : count;
  // The count is recorded only when the grid has spare cells: 10 in use on a 4 x 3 grid records
  // 10, and 12 records nothing.
  if (inUse < tube.grid.columns * tube.grid.rows) tube.cells = inUse;
  if (hose.step && tube_settings::StepInRange(*hose.step)) tube.step = hose.step;
  tube.placement = tube_settings::ValueOf(tube_settings::kPlacementNames, hose.placement);
  tube.selection = tube_settings::ValueOf(tube_settings::kSelectionNames, hose.selection);
  return true;
}

}  // namespace gih
