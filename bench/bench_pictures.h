#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

// The synthetic pictures the benchmarks measure, RGBA with packed rows.
namespace bench_pictures {

// Smooth shapes with a little sensor noise and soft-edged transparency, like a cut-out photograph.
inline std::vector<uint8_t> PhotoLike(int32_t side) {
  std::vector<uint8_t> rgba(static_cast<size_t>(side) * static_cast<size_t>(side) * 4);
  uint64_t state = 12345;
  auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); };
  for (int32_t y = 0; y < side; ++y)
    for (int32_t x = 0; x < side; ++x) {
      uint8_t* px = &rgba[(static_cast<size_t>(y) * static_cast<size_t>(side) + static_cast<size_t>(x)) * 4];
      // Grain of its own in each channel, from a 64-bit xorshift (the top bits of a 32-bit congruential
      // generator repeat in step with the rows).
      int grain[3];
      for (int& g : grain) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        g = static_cast<int>(state >> 61) - 4;
      }
      double fx = x / 517.0;
      double fy = y / 389.0;
      px[0] = clamp(128 + 90 * std::sin(fx) * std::cos(fy * 1.3) + grain[0]);
      px[1] = clamp(120 + 80 * std::cos(fx * 0.7 + fy) + grain[1]);
      px[2] = clamp(100 + 70 * std::sin(fx * 1.9 - fy * 0.4) + grain[2]);
      double r = std::hypot(x % 1024 - 512.0, y % 1024 - 512.0);
      px[3] = r < 400 ? 255 : r > 480 ? 0 : clamp((480 - r) * 255 / 80);
    }
  return rgba;
}

// Every byte drawn at random: nothing to compress, the worst case for time and size.
inline std::vector<uint8_t> Noise(int32_t side) {
  std::vector<uint8_t> rgba(static_cast<size_t>(side) * static_cast<size_t>(side) * 4);
  uint32_t state = 12345;
  for (uint8_t& byte : rgba) {
    state = state * 1664525u + 1013904223u;
    byte = static_cast<uint8_t>(state >> 24);
  }
  return rgba;
}

}  // namespace bench_pictures
