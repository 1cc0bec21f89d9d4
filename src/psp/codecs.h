#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/progress.h"
#include "common/qv_result.h"
#include "image/image.h"

// Thrown by libjpeg's error exit instead of ending the process. The Windows build compiles libjpeg with
// -fexceptions so that this exception can unwind through the library's C frames; without unwind tables there
// the process would end instead.
class Qv_JPEG_Error {};

// Capacity of a compressed-channel buffer for n input bytes: zlib 1.1.3's documented worst case
// ceil(1.001 n + 12), or libdeflate's own bound where that is larger. Nothing when it overflows.
std::optional<size_t> ChannelCompressCapacity(size_t n);

// Compresses one plane of n bytes into a zlib stream (libdeflate, at the level where channels come out no
// larger than zlib's default level made them). `length` is the capacity on entry and the stream length on
// return. {-1, 0} when the stream does not fit; {-108, 0} when the coder's state cannot be allocated.
// Safe to call from any thread: it touches nothing but its arguments and its own state.
QvResult CompressChannel(const unsigned char* source, size_t n, unsigned char* destination, size_t& length);

// A guess at the share of its size that a plane of n bytes will take once compressed, from compressing a
// few slices of it as CompressChannel would: a small part of the work of compressing the plane. 0 for planes
// too small to sample; 1 when the coder's state cannot be allocated.
double EstimateChannelRatio(const unsigned char* source, size_t n);

// Inflates one channel's zlib stream of n bytes into a plane of exactly `length` bytes: a stream that is
// corrupt, or that inflates to fewer or more bytes, gives {-1, 0}. Bytes after the stream's end are ignored.
// Safe to call from any thread, as above.
QvResult InflateChannel(const unsigned char* source, size_t n, unsigned char* destination, size_t length);

// Codes a three-channel RGB image as a baseline JPEG with the library's defaults (quality 75). `buffer` holds
// the stream: its size on entry is the first capacity, and it grows when the stream needs more (the stream is
// always kept whole). `codedLength` receives the stream's length. The progress arguments are not used.
// {-1, 0} on any library failure; {-108, 0} when the buffer cannot grow.
QvResult CompressJPEGToMemory(std::vector<unsigned char>& buffer, size_t& codedLength,
                              const Image<unsigned char>& image, ProgressUpdateSink* progress,
                              double progressStart, double progressEnd);

// Decodes a whole JPEG stream into `image`, which the caller allocated with bounds starting at (0, 0) and
// whose size, colour model and channel count must match the stream's. A stream that ends early, is corrupt,
// or does not match gives {-1, 0}; the image is untouched when the header does not match.
QvResult DecompressJPEGFromMemory(const unsigned char* buffer, size_t length, Image<unsigned char>& image,
                                  ProgressUpdateSink* progress, double progressStart, double progressEnd);
