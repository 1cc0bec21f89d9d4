/*
 * Decodes one stored channel into a plane, or into a window of it. Load copies the stored bytes on
 * the calling thread, straight into the plane when the channel is uncompressed, otherwise into a
 * StoredBytes buffer. Calling the object then runs RLE or inflation on those bytes and records an
 * outcome instead of throwing, and Finish turns that outcome into bad_alloc or BlockFormatError.
 * Windowed decoding passes the decoded stream through WindowSink, which keeps only the bytes
 * inside the window and stops at its last byte.
 */
#include "psp/channel_decode.h"

#include <zlib.h>

#include <algorithm>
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
  // Example: the bytes 83 07 02 AA BB fill a 5-byte plane with 07 07 07 AA BB. The loop ends once
  // the plane is full, so any later bytes are ignored.
  while (done < planeSize) {
    if (at >= length) throw BlockFormatError{block};
    unsigned count = in[at++];
    if (count > 128) {
      size_t run = count - 128;
      if (at >= length || run > planeSize - done) throw BlockFormatError{block};
      std::memset(plane + done, in[at++], run);
      done += run;
    } else {
      // Both subtractions are safe here because at <= length and done < planeSize.
      if (count > length - at || count > planeSize - done) throw BlockFormatError{block};
      std::memcpy(plane + done, in + at, count);
      at += count;
      done += count;
    }
  }
}

// Takes a plane's bytes in stored order and keeps those that fall in the window.
class WindowSink {
 public:
  WindowSink(const PlaneWindow& window, unsigned char* out)
      : w_(window), out_(out), end_(window.DecodedBytes()) {}

  // How many more bytes the window needs before it is complete.
  size_t Needed() const { return end_ - at_; }

  // `n` (at most Needed()) bytes: copied from `bytes`, or `value` repeated when `bytes` is null.
  void Put(const unsigned char* bytes, unsigned char value, size_t n) {
    while (n > 0) {
      // at_ counts bytes in stored order, so it maps to a row and column of the whole plane; span
      // stops at the row's end so that each step touches one row. Example: width 10, at_ 7, n 8
      // gives a span of 3 in row 0, then 5 in row 1.
      const size_t row = at_ / w_.width, column = at_ % w_.width;
      const size_t span = std::min(n, w_.width - column);
      if (row >= w_.top && row < w_.top + w_.rows) {
        // Clips the span to the window's columns; from - column is the offset into the incoming
        // bytes.
        const size_t from = std::max(column, w_.left), to = std::min(column + span, w_.left + w_.columns);
        if (to > from) {
          unsigned char* target = out_ + (row - w_.top) * w_.columns + (from - w_.left);
          if (bytes)
            std::memcpy(target, bytes + (from - column), to - from);
          else
            std::memset(target, value, to - from);
        }
      }
      // Bytes outside the window are still counted, so at_ keeps its place in the stored order.
      if (bytes) bytes += span;
      at_ += span;
      n -= span;
    }
  }

 private:
  const PlaneWindow& w_;
  unsigned char* out_;
  size_t at_ = 0;
  size_t end_;
};

// Unlike DecodeRle, a packet that reaches past the window's last byte is cut to Needed() rather
// than rejected. A copy packet must still lie wholly within the input.
void DecodeRleWindow(const unsigned char* in, size_t length, const PlaneWindow& window, unsigned char* plane,
                     uint32_t block) {
  WindowSink sink(window, plane);
  size_t at = 0;
  while (sink.Needed() > 0) {
    if (at >= length) throw BlockFormatError{block};
    unsigned count = in[at++];
    if (count > 128) {
      if (at >= length) throw BlockFormatError{block};
      sink.Put(nullptr, in[at++], std::min<size_t>(count - 128, sink.Needed()));
    } else {
      if (count > length - at) throw BlockFormatError{block};
      sink.Put(in + at, 0, std::min<size_t>(count, sink.Needed()));
      at += count;
    }
  }
}

// zlib inflates a stream a piece at a time (libdeflate only whole), so that the decoding stops at the
// window's last byte and needs no buffer of the plane's size.
enum class Inflated { kDone, kDamaged, kOutOfMemory };

// Inflates 16 KiB at a time and hands each piece to the sink. Capping avail_out at Needed() means
// inflate never produces bytes past the window's last one.
Inflated InflateWindow(const unsigned char* in, size_t length, const PlaneWindow& window,
                       unsigned char* plane) {
  WindowSink sink(window, plane);
  // A window with no rows needs no stream at all, not even a valid header.
  if (sink.Needed() == 0) return Inflated::kDone;
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return Inflated::kOutOfMemory;
  // inflateEnd runs on every return once inflateInit has succeeded.
  std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&stream, inflateEnd);
  unsigned char piece[16384];
  size_t fed = 0;
  while (sink.Needed() > 0) {
    if (stream.avail_in == 0 && fed < length) {
      // avail_in is a uInt, so the input is handed over in pieces of at most 1 GiB.
      const size_t n = std::min<size_t>(length - fed, 1u << 30);
      stream.next_in = const_cast<unsigned char*>(in + fed);
      stream.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    stream.next_out = piece;
    stream.avail_out = static_cast<uInt>(std::min(sizeof piece, sink.Needed()));
    const int status = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = static_cast<size_t>(stream.next_out - piece);
    sink.Put(piece, 0, produced);
    if (status == Z_MEM_ERROR) return Inflated::kOutOfMemory;
    if (status == Z_STREAM_END) break;
    // Z_BUF_ERROR while output still came out is not treated as damage; any other status but Z_OK
    // is.
    if (status != Z_OK && !(status == Z_BUF_ERROR && produced > 0)) return Inflated::kDamaged;
  }
  // A stream that ends before the window is full is damaged.
  return sink.Needed() == 0 ? Inflated::kDone : Inflated::kDamaged;
}

}  // namespace

// Reallocates only when n exceeds the capacity, so the buffer keeps its largest size; old contents
// are dropped. A request for zero bytes still allocates one, so the pointer is non-null.
unsigned char* StoredBytes::Take(size_t n) {
  if (n > capacity_ || !bytes_) {
    // Releasing first keeps the old and new buffers from being held at the same time.
    bytes_.reset();
    bytes_ = std::make_unique_for_overwrite<unsigned char[]>(n ? n : 1);
    capacity_ = n;
  }
  return bytes_.get();
}

void ChannelDecoding::Load(uint16_t compression, BlockCursor data, unsigned char* plane,
                           const PlaneWindow& window, StoredBytes& stored) {
  compression_ = compression;
  block_ = data.Block();
  plane_ = plane;
  window_ = window;
  outcome_ = Outcome::kDone;
  if (compression == tube_blocks::kCompressionNone) {
    // Checked before any byte is read, so a short channel fails before the plane is touched.
    if (data.Remaining() < window.DecodedBytes()) throw BlockFormatError{block_};
    if (window.IsWhole()) {
      data.Bytes(plane, window.Size());
      return;
    }
    const uint64_t begin = data.Position();
    for (size_t row = 0; row < window.rows; ++row) {
      // Window row r starts at (top + r) * width + left; with width 100, top 2 and left 5, row 0
      // starts at byte 205.
      data.MoveTo(begin + static_cast<uint64_t>(window.top + row) * window.width + window.left);
      data.Bytes(plane + row * window.columns, window.columns);
    }
    return;
  }
  size_t length = static_cast<size_t>(data.Remaining());
  // Where size_t is narrower than 64 bits, a length that does not fit is reported as out of
  // memory.
  if (length != data.Remaining()) throw std::bad_alloc();
  unsigned char* bytes = stored.Take(length);
  data.Bytes(bytes, length);
  // bytes_ points into `stored`, which must stay unchanged until the call of the object returns.
  bytes_ = bytes;
  length_ = length;
}

void ChannelDecoding::operator()() noexcept {
  // Load already placed a stored channel in the plane.
  if (compression_ == tube_blocks::kCompressionNone) return;
  if (compression_ == tube_blocks::kCompressionRle) {
    try {
      if (window_.IsWhole())
        DecodeRle(bytes_, length_, plane_, window_.Size(), block_);
      else
        DecodeRleWindow(bytes_, length_, window_, plane_, block_);
    } catch (const BlockFormatError&) {
      outcome_ = Outcome::kDamaged;
    }
    return;
  }
  // libdeflate needs the whole output at once, so a partial window goes through zlib in pieces.
  if (!window_.IsWhole()) {
    const Inflated part = InflateWindow(bytes_, length_, window_, plane_);
    if (part == Inflated::kOutOfMemory) outcome_ = Outcome::kOutOfMemory;
    if (part == Inflated::kDamaged) outcome_ = Outcome::kDamaged;
    return;
  }
  QvResult inflated = InflateChannel(bytes_, length_, plane_, window_.Size());
  if (inflated.status == kQvOutOfMemory)
    outcome_ = Outcome::kOutOfMemory;
  else if (!inflated.Ok())
    outcome_ = Outcome::kDamaged;
}

void ChannelDecoding::Finish() const {
  // Out of memory is reported ahead of damage.
  if (outcome_ == Outcome::kOutOfMemory) throw std::bad_alloc();
  if (outcome_ == Outcome::kDamaged) throw BlockFormatError{block_};
}

void DecodeChannel(uint16_t compression, BlockCursor data, unsigned char* plane, const PlaneWindow& window,
                   StoredBytes& stored) {
  ChannelDecoding decoding;
  decoding.Load(compression, data, plane, window, stored);
  decoding();
  decoding.Finish();
}
