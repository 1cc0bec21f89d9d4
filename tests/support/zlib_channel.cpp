/*
 * Test helpers around zlib. One inflates a buffer and insists on an exact output length. The other
 * builds a large all-zero zlib stream cheaply by repeating one compressed piece between a
 * hand-built header and trailer.
 */
#include "support/zlib_channel.h"

#include <zlib.h>

#include <limits>
#include <vector>

QvResult UncompressChannel(const unsigned char* source, size_t n, unsigned char* destination, size_t length) {
  // uLong can be narrower than size_t, so sizes the casts below would truncate fail outright.
  if (n > std::numeric_limits<uLong>::max() || length > std::numeric_limits<uLong>::max())
    return QvResult::Failure();
  uLongf out = static_cast<uLongf>(length);
  int status = uncompress(destination, &out, source, static_cast<uLong>(n));
  if (status == Z_MEM_ERROR) return QvResult::OutOfMemory();
  if (status != Z_OK || out != length) return QvResult::Failure();
  return QvResult::Success();
}

std::vector<uint8_t> ZeroStream(uint64_t n, uint64_t piece) {
  z_stream z{};
  if (deflateInit(&z, 9) != Z_OK) return {};
  std::vector<uint8_t> zeros(static_cast<size_t>(piece), 0), chunk(piece / 100 + 1024);
  z.next_in = zeros.data();
  z.avail_in = static_cast<uInt>(piece);
  z.next_out = chunk.data();
  z.avail_out = static_cast<uInt>(chunk.size());
  // Z_FULL_FLUSH ends the piece on a byte boundary and clears the match history, so its bytes can
  // be repeated verbatim after the header.
  const int flushed = deflate(&z, Z_FULL_FLUSH);
  deflateEnd(&z);
  if (flushed != Z_OK) return {};
  chunk.resize(chunk.size() - z.avail_out);
  // The first piece carries the two bytes of the zlib header.
  std::vector<uint8_t> out(chunk.begin(), chunk.begin() + 2);
  for (uint64_t i = 0; i < n / piece; ++i) out.insert(out.end(), chunk.begin() + 2, chunk.end());
  // An empty final block with fixed codes, then the Adler-32 of n zeros.
  out.insert(out.end(), {0x03, 0x00});
  // Each zero byte leaves Adler's A at 1 and adds 1 to B, so B is n mod 65521; for example, n =
  // 70000 gives B = 4479.
  const uint32_t adler = static_cast<uint32_t>((n % 65521) << 16 | 1);
  out.insert(out.end(), {static_cast<uint8_t>(adler >> 24), static_cast<uint8_t>(adler >> 16),
                         static_cast<uint8_t>(adler >> 8), static_cast<uint8_t>(adler)});
  return out;
}
