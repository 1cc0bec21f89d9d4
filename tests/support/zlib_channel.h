#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/qv_result.h"

// zlib's one-call uncompress, an independent check of what the writer's channel coding produced; succeeds
// only when the stream inflates to exactly `length` bytes.
QvResult UncompressChannel(const unsigned char* source, size_t n, unsigned char* destination, size_t length);

// A zlib stream of n zero bytes (n a multiple of `piece`), made of one flushed piece repeated, so that a
// stream that claims hundreds of megabytes costs its maker little: the hostile layers of the tests and
// benchmarks. Empty when zlib fails.
std::vector<uint8_t> ZeroStream(uint64_t n, uint64_t piece);
