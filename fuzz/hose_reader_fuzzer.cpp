// The hose read: ReadHose on the whole input, then every brush decoded. Bad input is an ordinary refusal with
// a reason; a brush outside the input, a count beyond the limit, or a refusal without a reason is a crash.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "common/limits.h"
#include "hose/gih.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  gih::Hose hose;
  std::string reason;
  if (!gih::ReadHose(bytes, hose, reason)) {
    Require(!reason.empty() && hose.brushes.empty());
    return 0;
  }
  Require(!hose.brushes.empty() && hose.brushes.size() <= static_cast<size_t>(gih::kMaxBrushes));
  std::vector<uint8_t> rgba;
  for (const gih::Brush& brush : hose.brushes) {
    Require(brush.width >= 1 && brush.width <= limits::kMaxSide && brush.height >= 1 &&
            brush.height <= limits::kMaxSide && (brush.bytesPerPixel == 1 || brush.bytesPerPixel == 4));
    const uint64_t stored = uint64_t(brush.width) * uint64_t(brush.height) * uint64_t(brush.bytesPerPixel);
    Require(brush.pixelOffset <= size && stored <= size - brush.pixelOffset);
    Require(brush.width <= hose.maxWidth && brush.height <= hose.maxHeight);
    // Stored bytes are within the input, so this is at most four times its size.
    rgba.resize(static_cast<size_t>(brush.width) * static_cast<size_t>(brush.height) * 4);
    gih::DecodeBrush(bytes, brush, rgba.data());
  }
  return 0;
}
