#include "psp/codecs.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <memory>
#include <new>

#include <jpeglib.h>
#include <libdeflate.h>

static_assert(JPEG_LIB_VERSION == 62, "the thumbnail coder is written against the libjpeg 6b interface");

namespace {

// The lowest libdeflate level at which the channels of photo-like pictures, sprite sheets and noise all come
// out no larger than zlib's default level made them (level 6 is 11 % larger on sprite sheets).
constexpr int kChannelLevel = 7;

struct CompressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorFree {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

}  // namespace

std::optional<size_t> ChannelCompressCapacity(size_t n) {
  // ceil(1.001 n + 12) in whole numbers: n + ceil(n / 1000) + 12.
  auto legacy = CheckedAdd(n, n / 1000 + (n % 1000 != 0 ? 1 : 0) + 12);
  if (!legacy) return std::nullopt;
  // libdeflate's bound adds a few bytes per block to n; it cannot wrap where the legacy sum did not.
  size_t bound = libdeflate_zlib_compress_bound(nullptr, n);
  if (bound < n) return std::nullopt;
  return std::max(*legacy, bound);
}

QvResult CompressChannel(const unsigned char* source, size_t n, unsigned char* destination, size_t& length) {
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
      libdeflate_alloc_compressor(kChannelLevel));
  if (!compressor) return QvResult::OutOfMemory();
  size_t out = libdeflate_zlib_compress(compressor.get(), source, n, destination, length);
  if (out == 0) return QvResult::Failure();
  length = out;
  return QvResult::Success();
}

double EstimateChannelRatio(const unsigned char* source, size_t n) {
  constexpr size_t kSlice = 16 * 1024;
  constexpr size_t kSlices = 3;
  if (n < 2 * kSlices * kSlice) return 0.0;
  std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
      libdeflate_alloc_compressor(kChannelLevel));
  if (!compressor) return 1.0;
  unsigned char out[kSlice + kSlice / 8];
  size_t total = 0;
  for (size_t k = 0; k < kSlices; ++k) {
    // Slices at a sixth, a half and five sixths of the plane.
    const unsigned char* slice = source + n / (2 * kSlices) * (2 * k + 1) - kSlice / 2;
    size_t length = libdeflate_zlib_compress(compressor.get(), slice, kSlice, out, sizeof out);
    total += length != 0 ? length : kSlice;
  }
  return static_cast<double>(total) / static_cast<double>(kSlices * kSlice);
}

QvResult InflateChannel(const unsigned char* source, size_t n, unsigned char* destination, size_t length) {
  std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(libdeflate_alloc_decompressor());
  if (!decompressor) return QvResult::OutOfMemory();
  // Without a place for the actual size, libdeflate succeeds only when the stream fills `length` exactly.
  libdeflate_result status =
      libdeflate_zlib_decompress(decompressor.get(), source, n, destination, length, nullptr);
  return status == LIBDEFLATE_SUCCESS ? QvResult::Success() : QvResult::Failure();
}

namespace {

struct ThrowingErrorManager {
  jpeg_error_mgr manager;

  static void ErrorExit(j_common_ptr) { throw Qv_JPEG_Error(); }
  // The module writes no log: warnings are counted by the library and otherwise dropped.
  static void OutputMessage(j_common_ptr) {}

  jpeg_error_mgr* Install() {
    jpeg_std_error(&manager);
    manager.error_exit = ErrorExit;
    manager.output_message = OutputMessage;
    return &manager;
  }
};

// A stream that grows the caller's buffer when it is full, so that the coded stream is always kept whole.
struct MemoryDestination {
  jpeg_destination_mgr manager;
  std::vector<unsigned char>* buffer;
  size_t codedLength;

  static MemoryDestination& Of(j_compress_ptr cinfo) {
    return *reinterpret_cast<MemoryDestination*>(cinfo->dest);
  }

  // The library stores a byte before it looks at the free count, so the buffer is never empty here.
  static void Init(j_compress_ptr cinfo) {
    MemoryDestination& self = Of(cinfo);
    if (self.buffer->empty()) self.buffer->resize(4096);
    self.manager.next_output_byte = self.buffer->data();
    self.manager.free_in_buffer = self.buffer->size();
  }

  // Called when every byte of the buffer is used: the buffer grows, the bytes so far stay.
  static boolean Grow(j_compress_ptr cinfo) {
    MemoryDestination& self = Of(cinfo);
    size_t used = self.buffer->size();
    size_t grown = used < 2048 ? 4096 : used + used / 2;
    if (grown <= used) throw std::bad_alloc();
    self.buffer->resize(grown);
    self.manager.next_output_byte = self.buffer->data() + used;
    self.manager.free_in_buffer = grown - used;
    return TRUE;
  }

  static void Term(j_compress_ptr cinfo) {
    MemoryDestination& self = Of(cinfo);
    self.codedLength = self.buffer->size() - self.manager.free_in_buffer;
  }
};
static_assert(offsetof(MemoryDestination, manager) == 0);

// The whole stream is in hand from the start; asking for more means the stream ended early.
struct MemorySource {
  jpeg_source_mgr manager;

  static void Init(j_decompress_ptr) {}
  static boolean Fill(j_decompress_ptr) { throw Qv_JPEG_Error(); }
  // Markers the decoder does not interpret (comments, application data) are skipped for real.
  static void Skip(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    jpeg_source_mgr& source = *cinfo->src;
    if (static_cast<unsigned long>(count) > source.bytes_in_buffer) throw Qv_JPEG_Error();
    source.next_input_byte += count;
    source.bytes_in_buffer -= static_cast<size_t>(count);
  }
  static void Term(j_decompress_ptr) {}
};

// Progressive streams may hold any number of scans; a crafted one with thousands would take minutes.
constexpr int kMaxScans = 500;

void LimitScans(j_common_ptr cinfo) {
  if (cinfo->is_decompressor && reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaxScans)
    throw Qv_JPEG_Error();
}

struct CompressorGuard {
  jpeg_compress_struct* cinfo;
  ~CompressorGuard() { jpeg_destroy_compress(cinfo); }
};

struct DecompressorGuard {
  jpeg_decompress_struct* cinfo;
  ~DecompressorGuard() { jpeg_destroy_decompress(cinfo); }
};

}  // namespace

QvResult CompressJPEGToMemory(std::vector<unsigned char>& buffer, size_t& codedLength,
                              const Image<unsigned char>& image, ProgressUpdateSink*, double, double) {
  const Rect& bounds = image.Bounds();
  if (image.Format().channelCount != 3 || bounds.IsEmpty() || bounds.Width() > JPEG_MAX_DIMENSION ||
      bounds.Height() > JPEG_MAX_DIMENSION || !image.Data())
    return QvResult::Failure();
  jpeg_compress_struct cinfo{};
  ThrowingErrorManager errors;
  MemoryDestination destination{};
  try {
    cinfo.err = errors.Install();
    CompressorGuard guard{&cinfo};
    jpeg_create_compress(&cinfo);
    destination.manager.init_destination = MemoryDestination::Init;
    destination.manager.empty_output_buffer = MemoryDestination::Grow;
    destination.manager.term_destination = MemoryDestination::Term;
    destination.buffer = &buffer;
    cinfo.dest = &destination.manager;
    cinfo.image_width = static_cast<JDIMENSION>(bounds.Width());
    cinfo.image_height = static_cast<JDIMENSION>(bounds.Height());
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
      JSAMPROW row = image.Data() + static_cast<ptrdiff_t>(cinfo.next_scanline) * image.RowStride();
      jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    codedLength = destination.codedLength;
    return QvResult::Success();
  } catch (const std::bad_alloc&) {
    return QvResult::OutOfMemory();
  } catch (const Qv_JPEG_Error&) {
    return QvResult::Failure();
  }
}

QvResult DecompressJPEGFromMemory(const unsigned char* buffer, size_t length, Image<unsigned char>& image,
                                  ProgressUpdateSink* progress, double progressStart, double progressEnd) {
  jpeg_decompress_struct cinfo{};
  ThrowingErrorManager errors;
  MemorySource source{};
  jpeg_progress_mgr monitor{};
  try {
    cinfo.err = errors.Install();
    DecompressorGuard guard{&cinfo};
    jpeg_create_decompress(&cinfo);
    source.manager.init_source = MemorySource::Init;
    source.manager.fill_input_buffer = MemorySource::Fill;
    source.manager.skip_input_data = MemorySource::Skip;
    source.manager.resync_to_restart = jpeg_resync_to_restart;
    source.manager.term_source = MemorySource::Term;
    source.manager.next_input_byte = buffer;
    source.manager.bytes_in_buffer = length;
    cinfo.src = &source.manager;
    monitor.progress_monitor = LimitScans;
    cinfo.progress = &monitor;
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) return QvResult::Failure();

    uint32_t model = kColourModelNone;
    int minimum = 0;
    switch (cinfo.out_color_space) {
      case JCS_GRAYSCALE:
        model = kColourModelGreyscale;
        minimum = 1;
        break;
      case JCS_RGB:
        model = kColourModelRGB;
        minimum = 3;
        break;
      case JCS_CMYK:
        model = kColourModelCMYK;
        minimum = 4;
        break;
      default:
        break;
    }
    const PixelFormat& format = image.Format();
    if (cinfo.num_components < minimum || format.colourModel != model ||
        format.channelCount != cinfo.num_components ||
        image.Width() != static_cast<int64_t>(cinfo.image_width) ||
        image.Height() != static_cast<int64_t>(cinfo.image_height) || !image.Data())
      return QvResult::Failure();

    jpeg_start_decompress(&cinfo);
    if (cinfo.output_components != format.channelCount || cinfo.output_width != cinfo.image_width ||
        cinfo.output_height != cinfo.image_height)
      return QvResult::Failure();
    while (cinfo.output_scanline < cinfo.output_height) {
      if (progress)
        progress->UpdateProgress(progressStart +
                                 (progressEnd - progressStart) * (static_cast<double>(cinfo.output_scanline) /
                                                                  static_cast<double>(cinfo.output_height)));
      JSAMPROW row = image.Data() + static_cast<ptrdiff_t>(cinfo.output_scanline) * image.RowStride();
      if (jpeg_read_scanlines(&cinfo, &row, 1) != 1) return QvResult::Failure();
    }
    jpeg_finish_decompress(&cinfo);
    return QvResult::Success();
  } catch (const Qv_JPEG_Error&) {
    return QvResult::Failure();
  }
}
