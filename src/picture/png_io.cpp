#include "picture/png_io.h"

#include <png.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <iterator>
#include <limits>
#include <new>
#include <utility>

namespace png_io {
namespace {

// libpng reports errors through a longjmp back into the function that set it; only trivially destructible
// objects live between the setjmp and the libpng calls, and the buffers are owned by the caller.
struct ErrorState {
  std::jmp_buf jump;
  char message[200] = {};
  std::FILE* output = nullptr;
  ProgressUpdateSink* progress = nullptr;
  double rows = 1;
  int passes = 1;
  // The message is krent's own words, not libpng's: no "bad PNG file" goes before it.
  bool plain = false;
  // A side above libpng's limit, set to ours, with the figures of the header that broke it.
  Refusal sideRefusal;
  uint32_t maxSide = 0;
  // The first bytes libpng reads: the header chunk's length, type, width and height.
  unsigned char head[16] = {};
  size_t headBytes = 0;
};

// An interlaced picture is read in several passes over its rows; each pass is an equal share.
void ReportRow(png_structp png, png_uint_32 row, int pass) {
  auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
  if (state && state->progress && state->rows > 0)
    state->progress->UpdateProgress((pass + static_cast<double>(row) / state->rows) / state->passes);
}

void OnError(png_structp png, png_const_charp message) {
  auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
  if (!state->plain) std::snprintf(state->message, sizeof state->message, "%s", message);
  std::longjmp(state->jump, 1);
}

uint32_t BigEndian(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

// libpng warns of its side limit, set to ours, before it calls the header invalid: the refusal is the
// limit's, with the header's figures.
void OnWarning(png_structp png, png_const_charp message) {
  auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
  if (!state || std::strstr(message, "exceeds user limit") == nullptr ||
      state->headBytes < sizeof state->head)
    return;
  state->sideRefusal = {Refusal::Kind::kSideTooLarge, BigEndian(state->head + 8), BigEndian(state->head + 12),
                        state->maxSide};
}

// libpng's own reader calls a short read "Read Error"; what the user learns is that the file ends early.
void ReadBytes(png_structp png, png_bytep data, size_t length) {
  auto* file = static_cast<std::FILE*>(png_get_io_ptr(png));
  const size_t got = std::fread(data, 1, length, file);
  auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
  for (size_t i = 0; i < got && state->headBytes < sizeof state->head; ++i)
    state->head[state->headBytes++] = data[i];
  if (got == length) return;
  if (std::ferror(file))
    std::snprintf(state->message, sizeof state->message, "cannot read: %s", std::strerror(errno));
  else
    std::snprintf(state->message, sizeof state->message,
                  "the PNG file ends early: it was cut short, perhaps by an unfinished copy or download");
  state->plain = true;
  png_error(png, state->message);
}

// The largest ancillary chunk read, and how many are kept: a PNG's text is never what krent reads.
constexpr png_alloc_size_t kMaxChunkBytes = 64u << 20;
constexpr png_uint_32 kMaxCachedChunks = 32;
// Ancillary chunks that change nothing a picture is read as: passed over as unknown, their text never
// inflated.
constexpr png_byte kSkippedChunks[] =
    "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iCCP\0iTXt\0oFFs\0pCAL\0pHYs\0"
    "sBIT\0sCAL\0sPLT\0sRGB\0tEXt\0tIME\0zTXt";

// "<columns>x<rows>", each a plain number of at most 9 digits.
TubeGrid ParseTubeGrid(const char* text, size_t length) {
  TubeGrid grid;
  int32_t* side = &grid.columns;
  size_t digits = 0;
  for (size_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9' && digits < 9) {
      *side = *side * 10 + (c - '0');
      ++digits;
    } else if (c == 'x' && side == &grid.columns && digits > 0) {
      side = &grid.rows;
      digits = 0;
    } else {
      return {};
    }
  }
  if (side != &grid.rows || digits == 0 || grid.columns == 0 || grid.rows == 0) return {};
  return grid;
}

// Every skipped chunk comes here; only a tEXt chunk with the tube grid's keyword is looked at.
int OnSkippedChunk(png_structp png, png_unknown_chunkp chunk) {
  auto* grid = static_cast<TubeGrid*>(png_get_user_chunk_ptr(png));
  const size_t keyword = std::strlen(kTubeGridKeyword);
  if (std::memcmp(chunk->name, "tEXt", 4) == 0 && chunk->size > keyword &&
      std::memcmp(chunk->data, kTubeGridKeyword, keyword) == 0 && chunk->data[keyword] == 0)
    *grid =
        ParseTubeGrid(reinterpret_cast<const char*>(chunk->data) + keyword + 1, chunk->size - keyword - 1);
  // Handled: libpng keeps nothing of it.
  return 1;
}

// libpng's own writer reports a failed write as "Write Error"; the system's reason ("No space left on
// device") is what tells the user what to do.
void WriteBytes(png_structp png, png_bytep data, size_t length) {
  auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
  if (std::fwrite(data, 1, length, state->output) != length) png_error(png, std::strerror(errno));
}

void FlushBytes(png_structp png) {
  auto* state = static_cast<ErrorState*>(png_get_error_ptr(png));
  if (std::fflush(state->output) != 0) png_error(png, std::strerror(errno));
}

struct ReadGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~ReadGuard() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

struct WriteGuard {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~WriteGuard() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// Deflate expands at most about 1032 to 1; a PNG's rows carry one filter byte each.
constexpr uint64_t kMaxDeflateRatio = 1032;

// The header's claims against the limits: the first one broken, or kNone.
Refusal HeaderRefusal(png_structp png, png_infop info, const ReadLimits& limits) {
  const uint64_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  if (width > limits.maxSide || height > limits.maxSide)
    return {Refusal::Kind::kSideTooLarge, width, height, limits.maxSide};
  if (width * height > limits.maxPixels)
    return {Refusal::Kind::kTooManyPixels, width, height, limits.maxPixels};
  const uint64_t packedRow = (width * png_get_channels(png, info) * png_get_bit_depth(png, info) + 7) / 8;
  if (limits.fileBytes != 0 && (packedRow + 1) * height > limits.fileBytes * kMaxDeflateRatio)
    return {Refusal::Kind::kTooFewBytes, width, height, limits.fileBytes};
  return {};
}

bool SetUpRead(ReadGuard& guard, ErrorState& state, std::FILE* file, const ReadLimits& limits, TubeGrid& grid,
               uint32_t& width, uint32_t& height, int& channels, Refusal& refusal) {
  if (setjmp(state.jump)) {
    refusal = state.sideRefusal;
    return false;
  }
  png_set_read_fn(guard.png, file, ReadBytes);
  state.maxSide = limits.maxSide;
  png_set_user_limits(guard.png, limits.maxSide, limits.maxSide);
  png_set_chunk_malloc_max(guard.png, kMaxChunkBytes);
  png_set_chunk_cache_max(guard.png, kMaxCachedChunks);
  png_set_keep_unknown_chunks(guard.png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks,
                              static_cast<int>(sizeof kSkippedChunks / 5));
  png_set_read_user_chunk_fn(guard.png, &grid, OnSkippedChunk);
  png_read_info(guard.png, guard.info);
  // Refused from the header alone, before any row buffer exists.
  refusal = HeaderRefusal(guard.png, guard.info, limits);
  if (refusal.kind != Refusal::Kind::kNone) return false;

  int colourType = png_get_color_type(guard.png, guard.info);
  bool transparency =
      (colourType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(guard.png, guard.info, PNG_INFO_tRNS);
  // Palette to RGB, greyscale below 8 bits to 8, tRNS to an alpha channel.
  png_set_expand(guard.png);
  png_set_scale_16(guard.png);
  png_set_gray_to_rgb(guard.png);
  state.passes = png_set_interlace_handling(guard.png);
  png_read_update_info(guard.png, guard.info);

  width = png_get_image_width(guard.png, guard.info);
  height = png_get_image_height(guard.png, guard.info);
  channels = png_get_channels(guard.png, guard.info);
  if (png_get_bit_depth(guard.png, guard.info) != 8 || channels != (transparency ? 4 : 3)) {
    std::snprintf(state.message, sizeof state.message, "unexpected sample layout after conversion");
    return false;
  }
  return true;
}

bool ReadRows(ReadGuard& guard, ErrorState& state, png_bytepp rows) {
  if (setjmp(state.jump)) return false;
  png_set_read_status_fn(guard.png, ReportRow);
  png_read_image(guard.png, rows);
  png_read_end(guard.png, nullptr);
  return true;
}

// How the rows are filtered and deflated. libpng's defaults (every filter, level 6, Z_FILTERED) take ten
// times as long as needed on photographs, so the writer picks among these by trying them on a sample of rows.
struct Settings {
  int filters;
  int strategy;
};

// Fastest first. Measured on 4096 x 4096 pictures against libpng's defaults (bench/krent_speed): noise comes
// out the same size with any of them, so the first (a quarter of the default's time) serves it; on
// photo-like pictures the second is 1 % smaller at a tenth of the time; sprite sheets repeat their cells,
// which only the full match search of the third finds (1 % larger, half the time).
constexpr Settings kCandidates[] = {
    {PNG_FILTER_UP, Z_RLE},
    {PNG_ALL_FILTERS, Z_RLE},
    {PNG_FILTER_UP, Z_DEFAULT_STRATEGY},
};
// A candidate this much larger on the sample than the smallest is not taken for its speed.
constexpr double kSizeTolerance = 1.02;
// The sample: bands of rows spread over the picture.
constexpr uint32_t kSampleBands = 4;
constexpr uint32_t kSampleBandRows = 8;

bool WriteAll(WriteGuard& guard, ErrorState& state, const Picture& picture, png_bytepp rows,
              uint32_t rowCount, const Settings* settings) {
  if (setjmp(state.jump)) return false;
  png_set_write_status_fn(guard.png, ReportRow);
  png_set_IHDR(guard.png, guard.info, picture.width, rowCount, 8,
               picture.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (settings) {
    png_set_filter(guard.png, PNG_FILTER_TYPE_BASE, settings->filters);
    png_set_compression_strategy(guard.png, settings->strategy);
  }
  char gridText[24];
  png_text text{};
  if (picture.tubeGrid.columns > 0 && picture.tubeGrid.rows > 0) {
    std::snprintf(gridText, sizeof gridText, "%dx%d", static_cast<int>(picture.tubeGrid.columns),
                  static_cast<int>(picture.tubeGrid.rows));
    text.compression = PNG_TEXT_COMPRESSION_NONE;
    text.key = const_cast<char*>(kTubeGridKeyword);
    text.text = gridText;
    png_set_text(guard.png, guard.info, &text, 1);
  }
  png_write_info(guard.png, guard.info);
  png_write_image(guard.png, rows);
  png_write_end(guard.png, guard.info);
  return true;
}

void CountBytes(png_structp png, png_bytep, png_size_t n) {
  *static_cast<size_t*>(png_get_io_ptr(png)) += n;
}
void NoFlush(png_structp) {}

// The size of the sample rows coded with `settings`; 0 when libpng fails.
size_t SampleSize(const Picture& picture, png_bytepp rows, uint32_t rowCount, const Settings& settings) {
  ErrorState state;
  WriteGuard guard;
  guard.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
  if (guard.png) guard.info = png_create_info_struct(guard.png);
  if (!guard.png || !guard.info) return 0;
  size_t size = 0;
  png_set_write_fn(guard.png, &size, CountBytes, NoFlush);
  return WriteAll(guard, state, picture, rows, rowCount, &settings) ? size : 0;
}

const Settings& ChooseSettings(const Picture& picture, const std::vector<png_bytep>& rows) {
  std::vector<png_bytep> sample;
  if (picture.height <= kSampleBands * kSampleBandRows * 4) {
    sample = rows;
  } else {
    for (uint32_t band = 0; band < kSampleBands; ++band) {
      uint32_t first = static_cast<uint32_t>(uint64_t{picture.height} * (2 * band + 1) / (2 * kSampleBands));
      for (uint32_t y = first; y < first + kSampleBandRows; ++y) sample.push_back(rows[y]);
    }
  }
  size_t sizes[std::size(kCandidates)];
  size_t smallest = SIZE_MAX;
  for (size_t i = 0; i < std::size(kCandidates); ++i) {
    sizes[i] = SampleSize(picture, sample.data(), static_cast<uint32_t>(sample.size()), kCandidates[i]);
    if (sizes[i] != 0) smallest = std::min(smallest, sizes[i]);
  }
  for (size_t i = 0; i < std::size(kCandidates); ++i)
    if (sizes[i] != 0 && static_cast<double>(sizes[i]) <= static_cast<double>(smallest) * kSizeTolerance)
      return kCandidates[i];
  return kCandidates[std::size(kCandidates) - 1];
}

std::vector<png_bytep> RowPointers(uint8_t* base, size_t rowBytes, uint32_t height) {
  std::vector<png_bytep> rows(height);
  for (uint32_t y = 0; y < height; ++y) rows[y] = base + rowBytes * y;
  return rows;
}

}  // namespace

std::string Describe(const Refusal& refusal) {
  const std::string size = std::to_string(refusal.width) + " x " + std::to_string(refusal.height);
  const std::string limit = std::to_string(refusal.limit);
  switch (refusal.kind) {
    case Refusal::Kind::kSideTooLarge:
      return "picture too large: " + size + " pixels is larger than " + limit + " x " + limit;
    case Refusal::Kind::kTooManyPixels:
      return "picture too large: " + size + " pixels is more than the limit of " + limit + " pixels";
    case Refusal::Kind::kTooFewBytes:
      return "bad PNG file: its " + limit + " bytes cannot hold the " + size + " pixels its header claims";
    case Refusal::Kind::kNone:
      break;
  }
  return {};
}

bool Read(std::FILE* file, const ReadLimits& limits, Picture& picture, ReadFailure& failure,
          ProgressUpdateSink* progress) {
  unsigned char signature[8];
  if (std::fread(signature, 1, sizeof signature, file) != sizeof signature ||
      png_sig_cmp(signature, 0, 8) != 0) {
    failure.reason = "not a PNG file";
    return false;
  }
  ErrorState state;
  ReadGuard guard;
  guard.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
  if (guard.png) guard.info = png_create_info_struct(guard.png);
  if (!guard.png || !guard.info) {
    failure.reason = "out of memory";
    return false;
  }
  png_set_sig_bytes(guard.png, 8);

  uint32_t width = 0, height = 0;
  int channels = 0;
  TubeGrid grid;
  if (!SetUpRead(guard, state, file, limits, grid, width, height, channels, failure.refusal)) {
    if (failure.refusal.kind == Refusal::Kind::kNone)
      failure.reason = std::string(state.plain ? "" : "bad PNG file: ") + state.message;
    return false;
  }
  size_t rowBytes = static_cast<size_t>(width) * static_cast<size_t>(channels);
  if (height != 0 && rowBytes > std::numeric_limits<size_t>::max() / height) {
    failure.reason = "picture too large";
    return false;
  }
  picture.width = width;
  picture.height = height;
  picture.channels = channels;
  try {
    picture.pixels.assign(rowBytes * height, 0);
  } catch (const std::bad_alloc&) {
    failure.reason =
        "out of memory for its " + std::to_string(width) + " x " + std::to_string(height) + " pixels";
    return false;
  }
  std::vector<png_bytep> rows = RowPointers(picture.pixels.data(), rowBytes, height);
  state.progress = progress;
  state.rows = height;
  if (!ReadRows(guard, state, rows.data())) {
    failure.reason = std::string(state.plain ? "" : "bad PNG file: ") + state.message;
    return false;
  }
  picture.tubeGrid = grid;
  return true;
}

bool Write(std::FILE* file, const Picture& picture, std::string& error, ProgressUpdateSink* progress,
           Coding coding) {
  if ((picture.channels != 3 && picture.channels != 4) || picture.width == 0 || picture.height == 0 ||
      picture.pixels.size() != picture.RowBytes() * picture.height) {
    error = "nothing to write";
    return false;
  }
  ErrorState state;
  WriteGuard guard;
  guard.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
  if (guard.png) guard.info = png_create_info_struct(guard.png);
  if (!guard.png || !guard.info) {
    error = "out of memory";
    return false;
  }
  // libpng only reads the rows, but its interface takes them unqualified.
  std::vector<png_bytep> rows =
      RowPointers(const_cast<uint8_t*>(picture.pixels.data()), picture.RowBytes(), picture.height);
  const Settings* settings = coding == Coding::kChosen ? &ChooseSettings(picture, rows) : nullptr;
  state.output = file;
  state.progress = progress;
  state.rows = picture.height;
  png_set_write_fn(guard.png, nullptr, WriteBytes, FlushBytes);
  if (!WriteAll(guard, state, picture, rows.data(), picture.height, settings)) {
    error = state.message;
    return false;
  }
  if (std::fflush(file) != 0 || std::ferror(file)) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

void AddOpaqueAlpha(Picture& picture) {
  if (picture.channels != 3) return;
  size_t count = static_cast<size_t>(picture.width) * picture.height;
  std::vector<uint8_t> rgba(count * 4);
  const uint8_t* from = picture.pixels.data();
  uint8_t* to = rgba.data();
  for (size_t i = 0; i < count; ++i, from += 3, to += 4) {
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
    to[3] = 255;
  }
  picture.pixels = std::move(rgba);
  picture.channels = 4;
}

}  // namespace png_io
