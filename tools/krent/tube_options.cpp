/*
 * Defines the four tube options for a command. Each one is stored as raw text, and a validator
 * rejects bad text while the command line is parsed. Check later turns the stored strings into
 * Values with the same parsers and then applies the rules that depend on the file kind and the
 * grid size. Choices builds the list used in help and error messages, and ChoiceSet builds the
 * braced set that a validator shows as its description.
 */
#include "tube_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <span>
#include <string_view>

#include "common/limits.h"

namespace {

std::string Choices(std::span<const std::string_view> names) {
  std::string text;
  // The names are separated by a comma and a space, as in "random, constant".
  for (std::string_view name : names) text += (text.empty() ? "" : ", ") + std::string(name);
  return text;
}

// The choices as the help lists a set of values, "{random,constant}", which the shell completion offers.
std::string ChoiceSet(std::span<const std::string_view> names) {
  std::string text;
  for (std::string_view name : names) text += (text.empty() ? "" : ",") + std::string(name);
  return "{" + text + "}";
}

CLI::Validator NumberFrom(int32_t min, int32_t max) {
  const std::string range = std::to_string(min) + "-" + std::to_string(max);
  return CLI::Validator(
      [min, max](const std::string& text) {
        return ParseWholeNumber(text, min, max) ? std::string()
                                                : "'" + text + "' is not a whole number from " +
                                                      std::to_string(min) + " to " + std::to_string(max);
      },
      range);
}

CLI::Validator OneOf(std::span<const std::string_view> names) {
  return CLI::Validator(
      [names](const std::string& text) {
        return tube_settings::ValueOf(names, text) ? std::string()
                                                   : "'" + text + "' is not one of: " + Choices(names);
      },
      ChoiceSet(names));
}

}  // namespace

std::optional<int32_t> ParseWholeNumber(const std::string& text, int32_t min, int32_t max) {
  // Limiting the text to 9 digits keeps stoi within int32: 999999999 is below 2^31. Signs and
  // spaces are rejected, so "-1", "+5" and " 5" all fail, while leading zeros pass: "007" gives 7.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int32_t value = std::stoi(text);
  if (value < min || value > max) return std::nullopt;
  return value;
}

void TubeOptions::AddTo(CLI::App& command) {
  using namespace tube_settings;
  command
      .add_option("--cells", cells_,
                  "Cells in use, the first ones row by row (1 to columns x rows; default: every cell)")
      ->check(NumberFrom(1, limits::kMaxGrid * limits::kMaxGrid));
  command
      .add_option("--step", step_,
                  "Pixels between stamps (" + std::to_string(kMinStep) + "-" + std::to_string(kMaxStep) +
                      ", default " + std::to_string(kDefaultStep) + ")")
      ->check(NumberFrom(kMinStep, kMaxStep));
  command
      .add_option("--placement", placement_,
                  "How stamps are placed: " + Choices(kPlacementNames) + " (default " +
                      std::string(kPlacementNames[kDefaultPlacement]) + ")")
      ->check(OneOf(kPlacementNames));
  command
      .add_option("--selection", selection_,
                  "How the next cell is chosen: " + Choices(kSelectionNames) + " (default " +
                      std::string(kSelectionNames[kDefaultSelection]) + ")")
      ->check(OneOf(kSelectionNames));
}

std::string TubeOptions::Check(bool frame, int32_t gridCells, Values& values) const {
  using namespace tube_settings;
  // Values is reset first so that nothing from an earlier call remains. An empty string means that
  // option was not given.
  values = {};
  if (!cells_.empty()) values.cells = ParseWholeNumber(cells_, 1, limits::kMaxGrid * limits::kMaxGrid);
  if (!step_.empty()) values.step = ParseWholeNumber(step_, kMinStep, kMaxStep);
  if (!placement_.empty()) values.placement = ValueOf(kPlacementNames, placement_);
  if (!selection_.empty()) values.selection = ValueOf(kSelectionNames, selection_);
  // With no option given there is nothing to reject, even for a frame file.
  if (!values.Any()) return {};
  if (frame)
    return "--cells, --step, --placement and --selection apply to stamp files; a frame file keeps its fixed "
           "values";
  if (values.cells && gridCells == 0) return "--cells needs the grid: give --columns and --rows";
  // Example: --cells 13 on a 4 x 3 grid exceeds its 12 cells.
  if (values.cells && *values.cells > gridCells)
    return "--cells " + cells_ + " is more than the grid's " + std::to_string(gridCells) + " cells";
  return {};
}
