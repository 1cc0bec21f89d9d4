// The PNG input: krent's reading and conversion around libpng, over any bytes, with the limits krent sets.
// Bad input is an ordinary result; a result that breaks what Read promises (a picture of the size it states,
// 3 or 4 channels, a recorded grid of two positive sides or none, a reason for every refusal), or any
// allocation of ours beyond what the picture shows, is a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "common/limits.h"
#include "host/module_memory.h"
#include "picture/png_io.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// Pictures up to this many pixels are decoded; the rest are refused from their headers, as a lowered
// --max-pixels would.
constexpr uint64_t kMaxPixels = uint64_t{1} << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (!file) return 0;
  const png_io::ReadLimits limits{static_cast<uint32_t>(limits::kMaxSide), kMaxPixels, size};
  png_io::Picture picture;
  png_io::ReadFailure failure;
  module_memory::ResetPeak();
  const size_t before = module_memory::GetStats().currentBytes;
  const bool ok = png_io::Read(file, limits, picture, failure);
  std::fclose(file);
  const size_t used = module_memory::GetStats().peakBytes - before;
  if (!ok) {
    Require(failure.refusal.kind != png_io::Refusal::Kind::kNone || !failure.reason.empty());
    // At most the buffers of a picture within the cap, however far the read went.
    Require(used <= kMaxPixels * 4 + size_t{limits::kMaxSide} * sizeof(void*) + (size_t{64} << 10));
    return 0;
  }
  Require(picture.width >= 1 && picture.height >= 1);
  Require(uint64_t{picture.width} * picture.height <= kMaxPixels);
  Require(picture.channels == 3 || picture.channels == 4);
  Require(picture.pixels.size() == picture.RowBytes() * picture.height);
  const png_io::TubeGrid grid = picture.tubeGrid;
  Require((grid.columns == 0 && grid.rows == 0) || (grid.columns >= 1 && grid.rows >= 1));
  // Our own buffers: the pixels, a row pointer per row, and a little for the rest.
  Require(used <= picture.pixels.size() + size_t{picture.height} * sizeof(void*) + (size_t{64} << 10));
  return 0;
}
