#pragma once

#include <cstdint>

// The host's estimate of a save of an image of that size: {minimum, maximum} bytes, saturated at the
// largest 32-bit value.
struct SizeEstimate {
  int32_t minimum;
  int32_t maximum;
};
SizeEstimate EstimateSaveSize(int32_t height, int32_t width, int32_t planes);
