#pragma once

#include <cstdint>

// Ids of the module's texts in its string table (resources/strings.inc holds the texts themselves).
namespace text_ids {

inline constexpr uint32_t kNotRgbAlpha = 4800;
inline constexpr uint32_t kGridRange = 4801;
inline constexpr uint32_t kRows = 4802;
inline constexpr uint32_t kColumns = 4803;
inline constexpr uint32_t kOptionsTitle = 4804;
inline constexpr uint32_t kUnsupportedHost = 4805;
inline constexpr uint32_t kImageTooSmall = 4806;
inline constexpr uint32_t kFrameTooSmall = 4807;
inline constexpr uint32_t kCancel = 10751;
inline constexpr uint32_t kOk = 10752;

}  // namespace text_ids
