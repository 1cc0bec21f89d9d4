// The thumbnail decode: the first two bytes give the width and height of the RGB image (1 to 256 each), the
// rest is the JPEG stream. Any stream must end in success or {-1, 0}.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "psp/codecs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  int32_t width = data[0] + 1;
  int32_t height = data[1] + 1;
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
  Image<unsigned char> image(kRGBFormat, Rect(0, 0, width, height), rgb.data());
  QvResult r = DecompressJPEGFromMemory(data + 2, size - 2, image, nullptr, 0.0, 1.0);
  if (!(r == QvResult::Success() || r == QvResult::Failure())) std::abort();
  return 0;
}
