#include "psp/channel_decode.h"

#include <cstring>
#include <memory>
#include <new>

#include "psp/codecs.h"
#include "psp/tube_blocks.h"

QvResult InflateChannel(const unsigned char* stream, size_t streamLength, unsigned char* plane,
                        size_t planeSize) {
  ChannelInflater inflater;
  if (!inflater.Start()) return QvResult::OutOfMemory();
  // One spare byte of room tells a stream that goes on past the plane from one that ends with it.
  unsigned char spare = 0;
  unsigned char* out = planeSize ? plane : &spare;
  size_t room = planeSize ? planeSize : 1;
  bool inSpare = planeSize == 0;
  while (true) {
    size_t roomBefore = room;
    size_t inputBefore = streamLength;
    switch (inflater.Inflate(stream, streamLength, out, room)) {
      case ChannelInflater::Status::kEnd:
        // The plane is full and the spare byte untouched.
        return (inSpare ? room == 1 : room == 0) ? QvResult::Success() : QvResult::Failure();
      case ChannelInflater::Status::kCorrupt:
        return QvResult::Failure();
      case ChannelInflater::Status::kOutOfMemory:
        return QvResult::OutOfMemory();
      case ChannelInflater::Status::kNeedInput:
      case ChannelInflater::Status::kProgress:
        break;
    }
    if (room == 0) {
      if (inSpare) return QvResult::Failure();
      out = &spare;
      room = 1;
      inSpare = true;
    } else if (room == roomBefore && streamLength == inputBefore) {
      // Neither input taken nor output made: the stream is cut off.
      return QvResult::Failure();
    }
  }
}

namespace {

// Run-length packets: a count above 128 repeats the next byte (count - 128) times; any other count copies
// that many following bytes as they are. A packet that reaches past the plane is damage, not something to
// clip.
void DecodeRle(const unsigned char* in, size_t length, unsigned char* plane, size_t planeSize,
               uint32_t block) {
  size_t done = 0;
  size_t at = 0;
  while (done < planeSize) {
    if (at >= length) throw BlockFormatError{block};
    unsigned count = in[at++];
    if (count > 128) {
      size_t run = count - 128;
      if (at >= length || run > planeSize - done) throw BlockFormatError{block};
      std::memset(plane + done, in[at++], run);
      done += run;
    } else {
      if (count > length - at || count > planeSize - done) throw BlockFormatError{block};
      std::memcpy(plane + done, in + at, count);
      at += count;
      done += count;
    }
  }
}

}  // namespace

unsigned char* StoredBytes::Take(size_t n) {
  if (n > capacity_ || !bytes_) {
    bytes_.reset();
    bytes_ = std::make_unique_for_overwrite<unsigned char[]>(n ? n : 1);
    capacity_ = n;
  }
  return bytes_.get();
}

void DecodeChannel(uint16_t compression, BlockCursor data, unsigned char* plane, size_t planeSize,
                   StoredBytes& stored) {
  const uint32_t block = data.Block();
  if (compression == tube_blocks::kCompressionNone) {
    if (data.Remaining() < planeSize) throw BlockFormatError{block};
    data.Bytes(plane, planeSize);
    return;
  }
  size_t length = static_cast<size_t>(data.Remaining());
  if (length != data.Remaining()) throw std::bad_alloc();
  unsigned char* bytes = stored.Take(length);
  data.Bytes(bytes, length);
  if (compression == tube_blocks::kCompressionRle) {
    DecodeRle(bytes, length, plane, planeSize, block);
    return;
  }
  QvResult inflated = InflateChannel(bytes, length, plane, planeSize);
  if (inflated.status == kQvOutOfMemory) throw std::bad_alloc();
  if (!inflated.Ok()) throw BlockFormatError{block};
}
