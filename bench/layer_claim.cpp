// Writes the file of bench/krent_bounds' layer claim: a 1 x 1 canvas whose one layer claims 30000 x 30000,
// each channel a zlib stream that really holds that many zeros (about 900 KB each).
// Usage: layer_claim OUT
#include <cstdio>
#include <vector>

#include "psp/tube_test_support.h"
#include "support/zlib_channel.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: layer_claim OUT\n");
    return 2;
  }
  constexpr int32_t kSide = 30000;
  const std::vector<uint8_t> zeros = ZeroStream(uint64_t{kSide} * kSide, 3000000);
  if (zeros.empty()) return 1;
  tube_test::TubeRecipe recipe;
  recipe.width = 1;
  recipe.height = 1;
  recipe.layerRect = Rect(0, 0, kSide, kSide);
  // Red, green and blue, then the transparency channel.
  for (uint16_t c = 0; c < 4; ++c)
    recipe.channels.push_back(
        {static_cast<uint16_t>(c < 3 ? 0 : 1), static_cast<uint16_t>(c < 3 ? c + 1 : 0), zeros, 0});
  const std::vector<uint8_t> file = tube_test::BuildTube(recipe).data;
  std::FILE* out = std::fopen(argv[1], "wb");
  const bool ok = out && std::fwrite(file.data(), 1, file.size(), out) == file.size();
  if (out && std::fclose(out) != 0) return 1;
  return ok ? 0 : 1;
}
