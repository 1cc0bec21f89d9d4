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
// ceil(1.001 n + 12), or the newer library's own bound where that is larger. Nothing when it overflows.
std::optional<size_t> ChannelCompressCapacity(size_t n);

// zlib's one-call compress at the default level. `length` is the capacity on entry and the stream length on
// return. {-1, 0} when zlib refuses; {-108, 0} when it runs out of memory.
QvResult CompressChannel(const unsigned char* source, size_t n, unsigned char* destination, size_t& length);

// Inflates one zlib stream piece by piece, so that a channel can be decoded in strips straight into an
// interleaved image. Its working memory comes from the module's heap.
class ChannelInflater {
 public:
  enum class Status { kProgress, kEnd, kNeedInput, kCorrupt, kOutOfMemory };

  ChannelInflater();
  ~ChannelInflater();
  ChannelInflater(const ChannelInflater&) = delete;
  ChannelInflater& operator=(const ChannelInflater&) = delete;

  // Starts a fresh stream; false only when its state cannot be allocated.
  bool Start();
  // Moves what it can from `input` into `output`; both are advanced past what was consumed and produced.
  Status Inflate(const unsigned char*& input, size_t& inputLength, unsigned char*& output,
                 size_t& outputLength);

 private:
  struct Stream;
  Stream* stream_ = nullptr;
  bool started_ = false;
};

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
