#pragma once

#include <string_view>

// The file name extensions of the two formats, as the host lists them (upper case) and as file names
// carry them (any case).
namespace tube_formats {

inline constexpr std::string_view kStampExtension = "tub";
inline constexpr std::string_view kFrameExtension = "rfr";

}  // namespace tube_formats
