#pragma once

#include <string_view>

// The file name extensions of the two formats, as the host lists them (upper case) and as file names
// carry them (any case).
namespace tube_formats {

inline constexpr std::string_view kStampExtension = "tub";
inline constexpr std::string_view kFrameExtension = "rfr";

// Names that files of the format carry, ours and the editor's own: a tool never writes a picture over one.
inline constexpr std::string_view kReadableExtensions[] = {kStampExtension, kFrameExtension, "psptube",
                                                           "pspimage",      "psp",           "pspframe"};

}  // namespace tube_formats
