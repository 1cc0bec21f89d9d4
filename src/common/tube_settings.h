#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

// How a painting tool uses a tube's cells: how many of the grid's cells hold stamps (the first ones, row by
// row), how far apart stamps land, and how the next cell is chosen. The tube block stores the four values;
// the module, the reader, the tool and the page share their ranges and names from here.
namespace tube_settings {

// A step between stamps, in pixels.
inline constexpr int32_t kMinStep = 1;
inline constexpr int32_t kMaxStep = 500;
inline constexpr int32_t kDefaultStep = 100;

// Stored values are the index of each name.
inline constexpr std::string_view kPlacementNames[] = {"random", "constant"};
inline constexpr std::string_view kSelectionNames[] = {"random", "incremental", "angular", "pressure",
                                                       "velocity"};
inline constexpr int32_t kDefaultPlacement = 1;
inline constexpr int32_t kDefaultSelection = 1;

constexpr bool StepInRange(int32_t step) {
  return step >= kMinStep && step <= kMaxStep;
}
constexpr bool PlacementKnown(int32_t placement) {
  return placement >= 0 && placement < static_cast<int32_t>(std::size(kPlacementNames));
}
constexpr bool SelectionKnown(int32_t selection) {
  return selection >= 0 && selection < static_cast<int32_t>(std::size(kSelectionNames));
}
// A cell count means something only from 1 to the cells of the grid.
constexpr bool CellsFit(int64_t cells, int32_t columns, int32_t rows) {
  return cells >= 1 && cells <= int64_t{columns} * rows;
}

// The value a name stands for, or nothing when the name is none of `names`.
inline std::optional<int32_t> ValueOf(std::span<const std::string_view> names, std::string_view name) {
  for (size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<int32_t>(i);
  return std::nullopt;
}

}  // namespace tube_settings

// The four values as a tube block holds them. A cell count of 0 stands for every cell of the grid.
struct TubeSettings {
  int32_t cells = 0;
  int32_t step = tube_settings::kDefaultStep;
  int32_t placement = tube_settings::kDefaultPlacement;
  int32_t selection = tube_settings::kDefaultSelection;

  // The cells in use for a grid: the count when it fits the grid, else every cell.
  int32_t CellsOf(int32_t columns, int32_t rows) const {
    return tube_settings::CellsFit(cells, columns, rows) ? cells : columns * rows;
  }
  bool operator==(const TubeSettings&) const = default;
};
