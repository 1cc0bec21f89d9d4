#include "psp/channel_decode.h"

#include <cstring>
#include <memory>
#include <new>

#include "psp/codecs.h"
#include "psp/tube_blocks.h"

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

void ChannelDecoding::Load(uint16_t compression, BlockCursor data, unsigned char* plane, size_t planeSize,
                           StoredBytes& stored) {
  compression_ = compression;
  block_ = data.Block();
  plane_ = plane;
  planeSize_ = planeSize;
  outcome_ = Outcome::kDone;
  if (compression == tube_blocks::kCompressionNone) {
    if (data.Remaining() < planeSize) throw BlockFormatError{block_};
    data.Bytes(plane, planeSize);
    return;
  }
  size_t length = static_cast<size_t>(data.Remaining());
  if (length != data.Remaining()) throw std::bad_alloc();
  unsigned char* bytes = stored.Take(length);
  data.Bytes(bytes, length);
  bytes_ = bytes;
  length_ = length;
}

void ChannelDecoding::operator()() noexcept {
  if (compression_ == tube_blocks::kCompressionNone) return;
  if (compression_ == tube_blocks::kCompressionRle) {
    try {
      DecodeRle(bytes_, length_, plane_, planeSize_, block_);
    } catch (const BlockFormatError&) {
      outcome_ = Outcome::kDamaged;
    }
    return;
  }
  QvResult inflated = InflateChannel(bytes_, length_, plane_, planeSize_);
  if (inflated.status == kQvOutOfMemory)
    outcome_ = Outcome::kOutOfMemory;
  else if (!inflated.Ok())
    outcome_ = Outcome::kDamaged;
}

void ChannelDecoding::Finish() const {
  if (outcome_ == Outcome::kOutOfMemory) throw std::bad_alloc();
  if (outcome_ == Outcome::kDamaged) throw BlockFormatError{block_};
}

void DecodeChannel(uint16_t compression, BlockCursor data, unsigned char* plane, size_t planeSize,
                   StoredBytes& stored) {
  ChannelDecoding decoding;
  decoding.Load(compression, data, plane, planeSize, stored);
  decoding();
  decoding.Finish();
}
