// Draws the sample sprite sheet of the demo and the tests: a spinning star in 4 x 3 frames of 96 x 96 pixels,
// with soft edges and a glow of partial transparency. The fully transparent pixels carry a colour gradient,
// so that a reader that loses the colour under alpha 0 shows it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>

#include "picture/png_io.h"

namespace {

constexpr int kColumns = 4;
constexpr int kRows = 3;
constexpr int kCell = 96;
constexpr int kSamples = 4;

struct Colour {
  double r, g, b;
};

Colour Hue(double h) {
  auto channel = [h](double offset) {
    double k = std::fmod(h * 6.0 + offset, 6.0);
    return 1.0 - std::fmax(0.0, std::fmin(std::fmin(k, 4.0 - k), 1.0));
  };
  return {channel(5.0), channel(3.0), channel(1.0)};
}

// Distance-like test: is the point inside a five-pointed star of outer radius `outer` turned by `angle`?
bool InStar(double x, double y, double outer, double angle) {
  double a = std::atan2(y, x) - angle;
  double r = std::hypot(x, y);
  double sector = 2.0 * std::numbers::pi / 5.0;
  double t = std::fabs(std::remainder(a, sector)) / (sector / 2.0);
  double edge = outer * (0.45 + 0.55 * (1.0 - t));
  return r <= edge;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  png_io::Picture sheet;
  sheet.width = kColumns * kCell;
  sheet.height = kRows * kCell;
  sheet.channels = 4;
  sheet.pixels.resize(sheet.RowBytes() * sheet.height);
  for (int row = 0; row < kRows; ++row) {
    for (int column = 0; column < kColumns; ++column) {
      int frame = row * kColumns + column;
      double angle = frame * (2.0 * std::numbers::pi / 5.0) / (kColumns * kRows);
      Colour star = Hue(frame / static_cast<double>(kColumns * kRows));
      for (int y = 0; y < kCell; ++y) {
        for (int x = 0; x < kCell; ++x) {
          double coverage = 0.0;
          for (int sy = 0; sy < kSamples; ++sy)
            for (int sx = 0; sx < kSamples; ++sx) {
              double px = x + (sx + 0.5) / kSamples - kCell / 2.0;
              double py = y + (sy + 0.5) / kSamples - kCell / 2.0;
              coverage += InStar(px, py, kCell * 0.42, angle - std::numbers::pi / 2.0) ? 1.0 : 0.0;
            }
          coverage /= kSamples * kSamples;
          double cx = x + 0.5 - kCell / 2.0, cy = y + 0.5 - kCell / 2.0;
          double distance = std::hypot(cx, cy) / (kCell / 2.0);
          double glow = distance < 1.0 ? 0.45 * std::pow(1.0 - distance, 1.5) : 0.0;
          // Light from the top left on the star, white glow behind it.
          double shade = 0.75 + 0.25 * (-(cx + cy) / kCell);
          double alpha = coverage + glow * (1.0 - coverage);
          int gx = column * kCell + x, gy = row * kCell + y;
          uint8_t* p = &sheet.pixels[(static_cast<size_t>(gy) * sheet.width + gx) * 4];
          if (alpha <= 0.0) {
            p[0] = static_cast<uint8_t>(gx * 255 / (sheet.width - 1));
            p[1] = static_cast<uint8_t>(gy * 255 / (sheet.height - 1));
            p[2] = 0x5A;
            p[3] = 0;
            continue;
          }
          auto mix = [&](double s) {
            double lit = std::fmin(1.0, s * shade);
            double v = (lit * coverage + 1.0 * glow * (1.0 - coverage)) / alpha;
            return static_cast<uint8_t>(std::lround(std::fmin(1.0, v) * 255.0));
          };
          p[0] = mix(star.r);
          p[1] = mix(star.g);
          p[2] = mix(star.b);
          p[3] = static_cast<uint8_t>(std::lround(alpha * 255.0));
        }
      }
    }
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  std::string error;
  if (!out || !png_io::Write(out, sheet, error)) {
    std::fprintf(stderr, "%s: cannot write: %s\n", argv[1], error.c_str());
    return 1;
  }
  return std::fclose(out) == 0 ? 0 : 1;
}
