#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/tube_settings.h"

namespace CLI {
class App;
}  // namespace CLI

// The tube block's values that save and join take from the command line: --cells, --step, --placement and
// --selection. Each option given reaches the module as a scripting parameter; none given leaves the tube as
// the module makes it without them.
class TubeOptions {
 public:
  // Adds the four options to `command`; their values are checked as they are parsed.
  void AddTo(CLI::App& command);

  struct Values {
    std::optional<int32_t> cells;
    std::optional<int32_t> step;
    std::optional<int32_t> placement;
    std::optional<int32_t> selection;
    bool Any() const { return cells || step || placement || selection; }
  };
  // The parsed values. Empty when all is well, else the usage mistake: any option for a frame file, or a
  // cell count beyond a grid of `gridCells` (0: the grid is not known yet, so --cells is a mistake).
  std::string Check(bool frame, int32_t gridCells, Values& values) const;

 private:
  std::string cells_;
  std::string step_;
  std::string placement_;
  std::string selection_;
};

// A whole number as a user types it: plain decimal digits, from `min` to `max`.
std::optional<int32_t> ParseWholeNumber(const std::string& text, int32_t min, int32_t max);
