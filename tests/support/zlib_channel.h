#pragma once

#include <cstddef>

#include "common/qv_result.h"

// zlib's one-call uncompress, an independent check of what the writer's channel coding produced; succeeds
// only when the stream inflates to exactly `length` bytes.
QvResult UncompressChannel(const unsigned char* source, size_t n, unsigned char* destination, size_t length);
