#pragma once

#include <cstdint>
#include <vector>

// The picture that the Windows and the native builds both save, so that their files can be compared: RGBA,
// interleaved, with smooth ramps, hard edges, every alpha level and colour under full transparency.
namespace test_picture {

struct Size {
  int32_t width;
  int32_t height;
  int32_t columns;
  int32_t rows;
};

// A stamp file whose cells are under 80 pixels (the thumbnail shows the whole picture, reduced) and a frame
// file smaller than the thumbnail (enlarged).
inline constexpr Size kStamp = {120, 90, 4, 3};
inline constexpr Size kFrame = {48, 36, 3, 3};

inline std::vector<uint8_t> Make(int32_t width, int32_t height) {
  std::vector<uint8_t> pixels(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  size_t at = 0;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      pixels[at++] = static_cast<uint8_t>(x * 255 / (width - 1));
      pixels[at++] = static_cast<uint8_t>(y * 255 / (height - 1));
      pixels[at++] = static_cast<uint8_t>(((x / 6 + y / 6) % 2) ? 40 + (x * y) % 160 : 230);
      pixels[at++] = static_cast<uint8_t>((x + y) % 17 == 0 ? 0 : (x * 7 + y * 3) % 256);
    }
  }
  return pixels;
}

}  // namespace test_picture
