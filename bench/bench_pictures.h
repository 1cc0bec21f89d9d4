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

// A small generator for the pictures below: the same picture on every run and every machine.
class Dice {
 public:
  explicit Dice(uint64_t seed) : state_(seed) {}
  uint32_t Next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return static_cast<uint32_t>(state_ >> 32);
  }
  // A whole number from 0 to n - 1.
  int32_t Below(int32_t n) { return static_cast<int32_t>(Next() % static_cast<uint32_t>(n)); }

 private:
  uint64_t state_;
};

inline uint8_t* PixelOf(std::vector<uint8_t>& rgba, int32_t side, int32_t x, int32_t y) {
  return &rgba[(static_cast<size_t>(y) * static_cast<size_t>(side) + static_cast<size_t>(x)) * 4];
}

// Flat-coloured circles, squares and diamonds in eight colours on transparency, without smoothed edges: the
// art that shares few colours, whose rows repeat far apart.
inline std::vector<uint8_t> FlatShapes(int32_t side) {
  std::vector<uint8_t> rgba(static_cast<size_t>(side) * static_cast<size_t>(side) * 4, 0);
  static constexpr uint8_t kColours[8][3] = {{230, 25, 75},  {60, 180, 75},  {255, 225, 25}, {0, 130, 200},
                                             {245, 130, 48}, {145, 30, 180}, {70, 240, 240}, {20, 20, 20}};
  Dice dice(7);
  const int32_t count = side * side / 6000;
  for (int32_t n = 0; n < count; ++n) {
    const int32_t r = 8 + dice.Below(56), cx = dice.Below(side), cy = dice.Below(side), shape = dice.Below(3);
    const uint8_t* colour = kColours[dice.Below(8)];
    for (int32_t y = std::max(0, cy - r); y < std::min(side, cy + r); ++y)
      for (int32_t x = std::max(0, cx - r); x < std::min(side, cx + r); ++x) {
        const int32_t dx = std::abs(x - cx), dy = std::abs(y - cy);
        const bool inside = shape == 0 ? dx * dx + dy * dy < r * r : shape == 1 ? true : dx + dy < r;
        if (!inside) continue;
        uint8_t* px = PixelOf(rgba, side, x, y);
        px[0] = colour[0], px[1] = colour[1], px[2] = colour[2], px[3] = 255;
      }
  }
  return rgba;
}

// Darkens the pixels near a round pen's path from (x0, y0) to (x1, y1), with smoothed edges.
inline void StrokeLine(std::vector<uint8_t>& rgba, int32_t side, double x0, double y0, double x1, double y1,
                       double width) {
  const double length = std::hypot(x1 - x0, y1 - y0), reach = width / 2 + 1;
  for (int32_t y = static_cast<int32_t>(std::max(0.0, std::min(y0, y1) - reach));
       y <= static_cast<int32_t>(std::min(side - 1.0, std::max(y0, y1) + reach)); ++y) {
    // Only the span of columns the pen covers in this row is visited.
    double left = std::min(x0, x1) - reach, right = std::max(x0, x1) + reach;
    if (std::abs(y1 - y0) > 1e-9) {
      const double t0 = (y - reach - y0) / (y1 - y0), t1 = (y + reach - y0) / (y1 - y0);
      const double a = x0 + (x1 - x0) * std::clamp(std::min(t0, t1), 0.0, 1.0);
      const double b = x0 + (x1 - x0) * std::clamp(std::max(t0, t1), 0.0, 1.0);
      left = std::max(left, std::min(a, b) - reach * length / std::abs(y1 - y0) - 1);
      right = std::min(right, std::max(a, b) + reach * length / std::abs(y1 - y0) + 1);
    }
    for (int32_t x = static_cast<int32_t>(std::max(0.0, left));
         x <= static_cast<int32_t>(std::min(side - 1.0, right)); ++x) {
      double t = length > 0 ? ((x - x0) * (x1 - x0) + (y - y0) * (y1 - y0)) / (length * length) : 0;
      t = std::clamp(t, 0.0, 1.0);
      const double d = std::hypot(x - (x0 + t * (x1 - x0)), y - (y0 + t * (y1 - y0)));
      const double ink = std::clamp(width / 2 + 0.5 - d, 0.0, 1.0);
      uint8_t* px = PixelOf(rgba, side, x, y);
      const auto grey = static_cast<uint8_t>(std::lround(255 * (1 - ink)));
      if (grey < px[0]) px[0] = px[1] = px[2] = grey;
    }
  }
}

// A line drawing: black strokes with smoothed edges on opaque white paper, a few hundred grey levels at most.
inline std::vector<uint8_t> LineDrawing(int32_t side) {
  std::vector<uint8_t> rgba(static_cast<size_t>(side) * static_cast<size_t>(side) * 4, 255);
  Dice dice(11);
  const int32_t count = side / 4;
  for (int32_t n = 0; n < count; ++n) {
    // Short curves of a few straight pieces, as a pen draws them.
    double x = dice.Below(side), y = dice.Below(side), angle = dice.Below(628) / 100.0;
    const double width = 1 + dice.Below(4);
    for (int32_t piece = 0; piece < 8; ++piece) {
      const double step = 10 + dice.Below(60);
      angle += (dice.Below(100) - 50) / 150.0;
      const double nx = x + step * std::cos(angle), ny = y + step * std::sin(angle);
      StrokeLine(rgba, side, x, y, nx, ny, width);
      x = nx, y = ny;
    }
  }
  return rgba;
}

// A screenshot: a desktop gradient, windows with shaded title bars, text in grey with smoothed edges on
// white, and icons repeated along toolbars.
inline std::vector<uint8_t> Screenshot(int32_t side) {
  std::vector<uint8_t> rgba(static_cast<size_t>(side) * static_cast<size_t>(side) * 4, 255);
  for (int32_t y = 0; y < side; ++y)
    for (int32_t x = 0; x < side; ++x) {
      uint8_t* px = PixelOf(rgba, side, x, y);
      px[0] = static_cast<uint8_t>(30 + 40 * y / side);
      px[1] = static_cast<uint8_t>(60 + 60 * y / side);
      px[2] = static_cast<uint8_t>(110 + 90 * x / side);
    }
  // Glyphs: 96 patterns of 7 x 12 pixels with a few grey levels, like smoothed text.
  Dice dice(23);
  std::vector<uint8_t> glyphs(96 * 7 * 12);
  for (uint8_t& level : glyphs) {
    const int32_t roll = dice.Below(10);
    level = roll < 6 ? 255 : roll < 8 ? static_cast<uint8_t>(40 + dice.Below(4) * 50) : 30;
  }
  std::vector<uint8_t> icons(8 * 24 * 24 * 3);
  for (size_t i = 0; i < icons.size(); i += 3) {
    const size_t icon = i / (24 * 24 * 3), p = (i / 3) % (24 * 24), ix = p % 24, iy = p / 24;
    icons[i] = static_cast<uint8_t>(40 * icon + 8 * ix);
    icons[i + 1] = static_cast<uint8_t>(200 - 8 * iy);
    icons[i + 2] = static_cast<uint8_t>(100 + 5 * (ix + iy) + 11 * icon);
  }
  for (int32_t w = 0; w < side * side / 600000 + 1; ++w) {
    const int32_t left = dice.Below(side * 3 / 4), top = dice.Below(side * 3 / 4);
    const int32_t right = std::min(side, left + side / 5 + dice.Below(side / 2)),
                  bottom = std::min(side, top + side / 5 + dice.Below(side / 2));
    for (int32_t y = top; y < bottom; ++y) {
      const int32_t row = y - top;
      for (int32_t x = left; x < right; ++x) {
        uint8_t* px = PixelOf(rgba, side, x, y);
        if (x == left || x == right - 1 || y == bottom - 1) {
          px[0] = px[1] = px[2] = 90;
        } else if (row < 28) {
          px[0] = static_cast<uint8_t>(40 + 3 * row), px[1] = static_cast<uint8_t>(80 + 3 * row), px[2] = 200;
        } else if (row < 58) {
          const int32_t ix = (x - left) % 32, icon = (x - left) / 32 % 8;
          if (ix < 24 && row >= 31 && row < 55) {
            const uint8_t* c = &icons[((icon * 24 + (row - 31)) * 24 + ix) * 3];
            px[0] = c[0], px[1] = c[1], px[2] = c[2];
          } else {
            px[0] = px[1] = px[2] = 236;
          }
        } else {
          const int32_t line = (row - 58) / 16, ly = (row - 58) % 16, column = (x - left - 6) / 7;
          const int32_t glyph = (line * 31 + column * 7 + w) % 97;
          const bool text = ly >= 2 && ly < 14 && x - left >= 6 && glyph < 96 && (column + line) % 9 != 0;
          px[0] = px[1] = px[2] = text ? glyphs[(glyph * 12 + ly - 2) * 7 + (x - left - 6) % 7] : 255;
        }
      }
    }
  }
  return rgba;
}

// A scanned painting: broad fields of colour, brush strokes running one way in each region, the weave of
// the canvas and the scanner's noise, all opaque.
inline std::vector<uint8_t> ScannedPainting(int32_t side) {
  std::vector<uint8_t> rgba(static_cast<size_t>(side) * static_cast<size_t>(side) * 4);
  // Brush texture: noise smeared along a direction that turns slowly across the picture.
  std::vector<float> strokes(static_cast<size_t>(side) + 64);
  Dice dice(31);
  for (float& s : strokes) s = static_cast<float>(dice.Below(1000)) / 1000.0f - 0.5f;
  auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); };
  for (int32_t y = 0; y < side; ++y)
    for (int32_t x = 0; x < side; ++x) {
      const double fx = x / 700.0, fy = y / 600.0;
      const double turn = std::sin(fx * 0.8 + fy * 1.1) * 1.2;
      const double along = x * std::cos(turn) + y * std::sin(turn);
      const double across = -x * std::sin(turn) + y * std::cos(turn);
      const auto lane = static_cast<size_t>(std::fmod(std::abs(across) / 3.0, static_cast<double>(side)));
      const double brush = strokes[lane] * 40 * (0.6 + 0.4 * std::sin(along / 90.0 + lane));
      const double weave = ((x % 4 < 2) != (y % 4 < 2) ? 5 : -5);
      const double grain = static_cast<double>(dice.Below(7)) - 3;
      uint8_t* px = PixelOf(rgba, side, x, y);
      px[0] = clamp(150 + 70 * std::sin(fx * 1.3) * std::cos(fy) + brush + weave + grain);
      px[1] = clamp(120 + 60 * std::cos(fx * 0.9 - fy * 1.4) + brush * 0.8 + weave + grain);
      px[2] = clamp(90 + 60 * std::sin(fy * 1.7 + fx * 0.3) + brush * 0.6 + weave + grain);
      px[3] = 255;
    }
  return rgba;
}

}  // namespace bench_pictures
