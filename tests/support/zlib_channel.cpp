#include "support/zlib_channel.h"

#include <zlib.h>

#include <limits>

QvResult UncompressChannel(const unsigned char* source, size_t n, unsigned char* destination, size_t length) {
  if (n > std::numeric_limits<uLong>::max() || length > std::numeric_limits<uLong>::max())
    return QvResult::Failure();
  uLongf out = static_cast<uLongf>(length);
  int status = uncompress(destination, &out, source, static_cast<uLong>(n));
  if (status == Z_MEM_ERROR) return QvResult::OutOfMemory();
  if (status != Z_OK || out != length) return QvResult::Failure();
  return QvResult::Success();
}
