// Helper of the command-line tests: makes PNG fixtures and compares pictures the way the tests need.
//   test_png make W H CHANNELS SEED OUT.png   noise with every alpha value, colour kept under alpha 0
//   test_png same A.png B.png                  exit 0 when both decode to the same RGBA pixels (3 channels
//                                              count as opaque)
//   test_png near A.png B.png N                exit 0 when no channel differs by more than N, colour
//                                              compared only where alpha is above 0; prints the largest
//                                              difference
//   test_png size A.png                        prints "W H CHANNELS"
//   test_png crop A.png X Y W H OUT.png        the box of A (as RGBA) at (X, Y), W x H, into OUT.png
//   test_png clear A.png X Y W H               exit 0 when every pixel of the box has alpha 0
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "picture/png_io.h"

namespace {

bool Load(const char* path, png_io::Picture& picture) {
  std::FILE* file = std::fopen(path, "rb");
  png_io::ReadFailure failure;
  bool ok = file && png_io::Read(file, {32767, UINT64_MAX, 0}, picture, failure);
  if (file) std::fclose(file);
  if (!ok) std::fprintf(stderr, "test_png: %s: %s\n", path, file ? failure.reason.c_str() : "cannot open");
  return ok;
}

int Make(int width, int height, int channels, unsigned seed, const char* out) {
  png_io::Picture picture;
  picture.width = static_cast<uint32_t>(width);
  picture.height = static_cast<uint32_t>(height);
  picture.channels = channels;
  picture.pixels.resize(picture.RowBytes() * picture.height);
  std::mt19937 random(seed);
  // Smooth areas and noise, so that both compress differently; alpha 0 over a third of the picture.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &picture.pixels[(static_cast<size_t>(y) * picture.width + x) * channels];
      bool noisy = ((x / 16 + y / 16) % 2) == 0;
      uint32_t r = random();
      p[0] = noisy ? static_cast<uint8_t>(r) : static_cast<uint8_t>(x * 3 + y);
      p[1] = noisy ? static_cast<uint8_t>(r >> 8) : static_cast<uint8_t>(y * 5);
      p[2] = noisy ? static_cast<uint8_t>(r >> 16) : static_cast<uint8_t>(x ^ y);
      if (channels == 4) p[3] = (r >> 24) % 3 == 0 ? 0 : static_cast<uint8_t>(r >> 24);
    }
  std::FILE* file = std::fopen(out, "wb");
  std::string error;
  if (!file || !png_io::Write(file, picture, error) || std::fclose(file) != 0) {
    std::fprintf(stderr, "test_png: %s: cannot write %s\n", out, error.c_str());
    return 1;
  }
  return 0;
}

// Both pictures as RGBA, for a comparison: 0 when they are of one size, else the exit status to give.
int LoadPair(const char* a, const char* b, png_io::Picture& first, png_io::Picture& second) {
  if (!Load(a, first) || !Load(b, second)) return 2;
  png_io::AddOpaqueAlpha(first);
  png_io::AddOpaqueAlpha(second);
  if (first.width != second.width || first.height != second.height) {
    std::fprintf(stderr, "test_png: %s is %ux%u, %s is %ux%u\n", a, first.width, first.height, b,
                 second.width, second.height);
    return 1;
  }
  return 0;
}

int Same(const char* a, const char* b) {
  png_io::Picture first, second;
  if (const int status = LoadPair(a, b, first, second)) return status;
  for (size_t i = 0; i < first.pixels.size(); ++i) {
    if (first.pixels[i] != second.pixels[i]) {
      size_t pixel = i / 4;
      std::fprintf(stderr, "test_png: %s and %s differ at (%zu, %zu) channel %zu: %d != %d\n", a, b,
                   pixel % first.width, pixel / first.width, i % 4, first.pixels[i], second.pixels[i]);
      return 1;
    }
  }
  return 0;
}

int Near(const char* a, const char* b, int tolerance) {
  png_io::Picture first, second;
  if (const int status = LoadPair(a, b, first, second)) return status;
  int largest = 0;
  for (size_t i = 0; i < first.pixels.size(); i += 4) {
    const int channels = first.pixels[i + 3] == 0 && second.pixels[i + 3] == 0 ? 1 : 4;
    for (int c = 4 - channels; c < 4; ++c) {
      const int difference = std::abs(first.pixels[i + c] - second.pixels[i + c]);
      if (difference > largest) largest = difference;
      if (difference > tolerance) {
        std::fprintf(stderr, "test_png: %s and %s differ at (%zu, %zu) channel %d: %d != %d\n", a, b,
                     i / 4 % first.width, i / 4 / first.width, c, first.pixels[i + c], second.pixels[i + c]);
        return 1;
      }
    }
  }
  std::printf("%d\n", largest);
  return 0;
}

bool InsidePicture(const png_io::Picture& picture, int x, int y, int width, int height) {
  return x >= 0 && y >= 0 && width >= 0 && height >= 0 && x + width <= static_cast<int>(picture.width) &&
         y + height <= static_cast<int>(picture.height);
}

int Crop(const char* in, int x, int y, int width, int height, const char* out) {
  png_io::Picture picture;
  if (!Load(in, picture)) return 2;
  png_io::AddOpaqueAlpha(picture);
  if (!InsidePicture(picture, x, y, width, height) || width == 0 || height == 0) {
    std::fprintf(stderr, "test_png: the box is not inside %s\n", in);
    return 2;
  }
  png_io::Picture box;
  box.width = static_cast<uint32_t>(width);
  box.height = static_cast<uint32_t>(height);
  box.channels = 4;
  for (int row = 0; row < height; ++row) {
    const uint8_t* from = &picture.pixels[(static_cast<size_t>(y + row) * picture.width + x) * 4];
    box.pixels.insert(box.pixels.end(), from, from + static_cast<size_t>(width) * 4);
  }
  std::FILE* file = std::fopen(out, "wb");
  std::string error;
  if (!file || !png_io::Write(file, box, error) || std::fclose(file) != 0) {
    std::fprintf(stderr, "test_png: %s: cannot write %s\n", out, error.c_str());
    return 2;
  }
  return 0;
}

int Clear(const char* in, int x, int y, int width, int height) {
  png_io::Picture picture;
  if (!Load(in, picture)) return 2;
  png_io::AddOpaqueAlpha(picture);
  if (!InsidePicture(picture, x, y, width, height)) return 2;
  for (int row = y; row < y + height; ++row)
    for (int column = x; column < x + width; ++column)
      if (picture.pixels[(static_cast<size_t>(row) * picture.width + column) * 4 + 3] != 0) {
        std::fprintf(stderr, "test_png: %s has alpha at (%d, %d)\n", in, column, row);
        return 1;
      }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::strcmp(argv[1], "make") == 0)
    return Make(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                static_cast<unsigned>(std::atoi(argv[5])), argv[6]);
  if (argc == 4 && std::strcmp(argv[1], "same") == 0) return Same(argv[2], argv[3]);
  if (argc == 5 && std::strcmp(argv[1], "near") == 0) return Near(argv[2], argv[3], std::atoi(argv[4]));
  if (argc == 3 && std::strcmp(argv[1], "size") == 0) {
    png_io::Picture picture;
    if (!Load(argv[2], picture)) return 2;
    std::printf("%u %u %d\n", picture.width, picture.height, picture.channels);
    return 0;
  }
  if (argc == 8 && std::strcmp(argv[1], "crop") == 0)
    return Crop(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]),
                argv[7]);
  if (argc == 7 && std::strcmp(argv[1], "clear") == 0)
    return Clear(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  std::fprintf(
      stderr,
      "usage: test_png make W H CHANNELS SEED OUT | same A B | near A B N | size A | crop A X Y W H OUT | "
      "clear A X Y W H\n");
  return 2;
}
