#pragma once

#include <algorithm>
#include <optional>
#include <string>

#include "common/limits.h"

// A grid value as a user types it: a plain decimal number from 1 to 50. "0x10", "+5", "5.0", " 5" or "3x"
// are slips, not numbers.
inline std::optional<int> ParseGridValue(const std::string& text) {
  if (text.empty() || text.size() > 3 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const int value = std::stoi(text);
  if (value < limits::kMinGrid || value > limits::kMaxGrid) return std::nullopt;
  return value;
}

inline std::string GridValueProblem(const std::string& text) {
  return "'" + text + "' is not a whole number from " + std::to_string(limits::kMinGrid) + " to " +
         std::to_string(limits::kMaxGrid);
}
