#include "picture/png_io.h"

#include <png.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <memory>
#include <new>
#include <utility>

#include "psp/background_task.h"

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

// The grid of the tube a cell was cut from, as a text chunk; libpng copies the text.
void SetTubeGridText(WriteGuard& guard, const Picture& picture) {
  if (picture.tubeGrid.columns <= 0 || picture.tubeGrid.rows <= 0) return;
  char gridText[24];
  std::snprintf(gridText, sizeof gridText, "%dx%d", static_cast<int>(picture.tubeGrid.columns),
                static_cast<int>(picture.tubeGrid.rows));
  png_text text{};
  text.compression = PNG_TEXT_COMPRESSION_NONE;
  text.key = const_cast<char*>(kTubeGridKeyword);
  text.text = gridText;
  png_set_text(guard.png, guard.info, &text, 1);
}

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
// times as long as needed on photographs, so the writer picks a coding from the whole picture's statistics
// and, within a kind, by trying a few on a sample of its rows.
struct Settings {
  int filters;
  int strategy;
  int level;
};

// Measured on 4096 x 4096 pictures against libpng's defaults (bench/krent_speed). Noise comes out the same
// size with any coding, so the fastest serves it.
constexpr Settings kNoise = {PNG_FILTER_UP, Z_RLE, 6};
// Noise of nearly 8 bits a byte gains less from Huffman codes than their tables cost (deflate then falls
// back to stored blocks itself), so it is stored unfiltered at once: the smallest and by far the fastest.
constexpr Settings kUncompressible = {PNG_FILTER_NONE, Z_DEFAULT_STRATEGY, 0};
// Photographs and paintings: run lengths alone are 3 % smaller than the defaults at a tenth of their time
// on smooth pictures with fine grain; a painting's texture needs matches, which level 4 finds 4 % smaller
// at a fifth of the time.
constexpr Settings kPhotographic[] = {{PNG_ALL_FILTERS, Z_RLE, 6}, {PNG_FILTER_UP, Z_DEFAULT_STRATEGY, 4}};
// Flat art with many colours (sprite sheets, screenshots): the full match search, after the filter that
// suits it. The first is kept when it comes within kVerticalTolerance of the smallest on the sample: bands
// of rows cut the vertical repeats it thrives on (a sprite sheet's cells), which the whole picture has.
constexpr Settings kFlat[] = {{PNG_FILTER_UP, Z_DEFAULT_STRATEGY, 6},
                              {PNG_FILTER_SUB, Z_DEFAULT_STRATEGY, 6},
                              {PNG_FILTER_NONE, Z_DEFAULT_STRATEGY, 6}};
constexpr double kVerticalTolerance = 1.10;
// The kinds by the differences of each byte from the one above, over the whole picture: noise has about 8
// bits of entropy in them; flat art has most of them zero.
constexpr double kNoiseEntropy = 7.5;
constexpr double kUncompressibleEntropy = 7.99;
constexpr double kFlatZeroShare = 0.5;
// The sample: bands of whole rows spread evenly over the picture; tall bands keep what deflate's window
// would see.
constexpr uint32_t kSampleBands = 4;
constexpr uint32_t kSampleBandRows = 32;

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
    png_set_compression_level(guard.png, settings->level);
  }
  SetTubeGridText(guard, picture);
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

// The entropy (in bits) of the differences of each byte from the byte above, and the share of them that
// are zero, over every fourth row of the picture.
struct VerticalStatistics {
  double entropy = 0;
  double zeroShare = 0;
};

VerticalStatistics MeasureVertical(const Picture& picture) {
  uint64_t counts[256] = {};
  uint64_t total = 0;
  const size_t rowBytes = picture.RowBytes();
  for (uint32_t y = 1; y < picture.height; y += 4) {
    const uint8_t* row = picture.pixels.data() + rowBytes * y;
    const uint8_t* above = row - rowBytes;
    for (size_t x = 0; x < rowBytes; ++x) ++counts[static_cast<uint8_t>(row[x] - above[x])];
    total += rowBytes;
  }
  VerticalStatistics statistics;
  if (total == 0) return statistics;
  for (uint64_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / static_cast<double>(total);
    statistics.entropy -= p * std::log2(p);
  }
  statistics.zeroShare = static_cast<double>(counts[0]) / static_cast<double>(total);
  return statistics;
}

const Settings& ChooseSettings(const Picture& picture, const std::vector<png_bytep>& rows) {
  const VerticalStatistics statistics = MeasureVertical(picture);
  if (statistics.entropy >= kUncompressibleEntropy) return kUncompressible;
  if (statistics.entropy >= kNoiseEntropy) return kNoise;
  std::vector<png_bytep> sample;
  if (picture.height <= kSampleBands * kSampleBandRows * 4) {
    sample = rows;
  } else {
    for (uint32_t band = 0; band < kSampleBands; ++band) {
      uint32_t first = static_cast<uint32_t>(uint64_t{picture.height} * (2 * band + 1) / (2 * kSampleBands));
      for (uint32_t y = first; y < first + kSampleBandRows; ++y) sample.push_back(rows[y]);
    }
  }
  const auto rowCount = static_cast<uint32_t>(sample.size());
  const bool flat = statistics.zeroShare >= kFlatZeroShare;
  const Settings* candidates = flat ? kFlat : kPhotographic;
  const size_t count = flat ? std::size(kFlat) : std::size(kPhotographic);
  size_t sizes[std::size(kFlat)] = {};
  // The last candidate is tried on the second thread while this one tries the others.
  auto trial = [&](size_t i) { sizes[i] = SampleSize(picture, sample.data(), rowCount, candidates[i]); };
  auto last = [&]() noexcept { trial(count - 1); };
  {
    BackgroundTask second;
    second.Start(last);
    for (size_t i = 0; i + 1 < count; ++i) trial(i);
  }
  size_t best = 0;
  for (size_t i = 0; i < count; ++i)
    if (sizes[i] != 0 && (sizes[best] == 0 || sizes[i] < sizes[best])) best = i;
  if (flat && sizes[0] != 0 &&
      static_cast<double>(sizes[0]) <= static_cast<double>(sizes[best]) * kVerticalTolerance)
    return candidates[0];
  // Of the photographic codings the first, much the quicker, is kept unless the second is smaller.
  return candidates[best];
}

// The colours of a picture that has at most 256 of them, each with its index: an open-addressed table
// of packed pixels, filled from the whole picture and given up at the 257th colour.
class Palette {
 public:
  Palette() { std::fill(std::begin(slots_), std::end(slots_), kEmpty); }

  // False when the picture has more than 256 colours.
  bool Collect(const Picture& picture) {
    const uint8_t* p = picture.pixels.data();
    const size_t count = static_cast<size_t>(picture.width) * picture.height;
    const size_t step = static_cast<size_t>(picture.channels);
    uint32_t previous = 0;
    bool any = false;
    for (size_t i = 0; i < count; ++i, p += step) {
      const uint32_t colour = Pack(p, picture.channels);
      // Flat art repeats the pixel before it most of the time.
      if (any && colour == previous) continue;
      any = true;
      previous = colour;
      if (Find(colour) < 0) {
        if (size_ == 256) return false;
        Insert(colour);
      }
    }
    return true;
  }

  // Orders the entries so that those with transparency come first (the tRNS chunk then stops at the last
  // of them) and fills the chunks' tables; returns the bit depth the indices need.
  int Arrange(png_color* colours, png_byte* alphas, int& alphaCount) {
    std::stable_partition(entries_, entries_ + size_, [](uint32_t c) { return (c >> 24) != 255; });
    std::fill(std::begin(slots_), std::end(slots_), kEmpty);
    const size_t size = size_;
    size_ = 0;
    alphaCount = 0;
    for (size_t i = 0; i < size; ++i) {
      const uint32_t c = entries_[i];
      Insert(c);
      colours[i] = {static_cast<png_byte>(c), static_cast<png_byte>(c >> 8), static_cast<png_byte>(c >> 16)};
      alphas[i] = static_cast<png_byte>(c >> 24);
      if (alphas[i] != 255) alphaCount = static_cast<int>(i) + 1;
    }
    return size_ <= 2 ? 1 : size_ <= 4 ? 2 : size_ <= 16 ? 4 : 8;
  }

  size_t Size() const { return size_; }

  // One row of pixels as indices, one byte each.
  void Index(const uint8_t* row, uint32_t width, int channels, uint8_t* indices) const {
    uint32_t previous = Pack(row, channels);
    uint8_t index = static_cast<uint8_t>(Find(previous));
    for (uint32_t x = 0; x < width; ++x, row += channels) {
      const uint32_t colour = Pack(row, channels);
      if (colour != previous) {
        previous = colour;
        index = static_cast<uint8_t>(Find(colour));
      }
      indices[x] = index;
    }
  }

 private:
  // Twice the most entries keeps the probe sequences short.
  static constexpr size_t kSlots = 512;
  static constexpr uint64_t kEmpty = UINT64_MAX;

  static uint32_t Pack(const uint8_t* p, int channels) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
           (channels == 4 ? uint32_t{p[3]} : 255u) << 24;
  }
  static size_t Hash(uint32_t colour) { return (colour * 2654435761u) >> 23; }

  int Find(uint32_t colour) const {
    for (size_t slot = Hash(colour);; slot = (slot + 1) % kSlots) {
      if (slots_[slot] == kEmpty) return -1;
      if (static_cast<uint32_t>(slots_[slot]) == colour) return static_cast<int>(slots_[slot] >> 32);
    }
  }
  void Insert(uint32_t colour) {
    size_t slot = Hash(colour);
    while (slots_[slot] != kEmpty) slot = (slot + 1) % kSlots;
    slots_[slot] = uint64_t{colour} | uint64_t{size_} << 32;
    entries_[size_++] = colour;
  }

  uint64_t slots_[kSlots] = {};
  uint32_t entries_[256] = {};
  size_t size_ = 0;
};

// The palette's chunks as they are written.
struct PaletteChunks {
  png_color colours[256];
  png_byte alphas[256];
  int alphaCount = 0;
  int depth = 8;
  size_t size = 0;
};

std::vector<png_bytep> RowPointers(uint8_t* base, size_t rowBytes, uint32_t height) {
  std::vector<png_bytep> rows(height);
  for (uint32_t y = 0; y < height; ++y) rows[y] = base + rowBytes * y;
  return rows;
}

// The rows of a picture as a PNG's image data: filtered, deflated in bands of rows on two threads, joined
// into one zlib stream. zlib codes the bands: joining them needs a preset dictionary and a flush to a byte
// boundary, which libdeflate's whole-buffer interface does not offer.
namespace banded {

// The PNG row filters.
enum Filter : uint8_t { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

uint8_t PaethPredictor(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Filters `row` against `above` (zeros for the first row) into `out` (its bytes, without the filter byte).
void ApplyFilter(Filter filter, const uint8_t* row, const uint8_t* above, size_t bytes, size_t step,
                 uint8_t* out) {
  switch (filter) {
    case kNone:
      std::memcpy(out, row, bytes);
      return;
    case kSub:
      for (size_t x = 0; x < bytes; ++x)
        out[x] = static_cast<uint8_t>(row[x] - (x >= step ? row[x - step] : 0));
      return;
    case kUp:
      for (size_t x = 0; x < bytes; ++x) out[x] = static_cast<uint8_t>(row[x] - above[x]);
      return;
    case kAverage:
      for (size_t x = 0; x < bytes; ++x) {
        const int left = x >= step ? row[x - step] : 0;
        out[x] = static_cast<uint8_t>(row[x] - ((left + above[x]) >> 1));
      }
      return;
    case kPaeth:
      for (size_t x = 0; x < bytes; ++x) {
        const int left = x >= step ? row[x - step] : 0, corner = x >= step ? above[x - step] : 0;
        out[x] = static_cast<uint8_t>(row[x] - PaethPredictor(left, above[x], corner));
      }
      return;
  }
}

// The usual measure of a filtered row's cost: the sum of its bytes taken as signed magnitudes.
uint64_t SignedSum(const uint8_t* bytes, size_t count) {
  uint64_t sum = 0;
  for (size_t x = 0; x < count; ++x) sum += bytes[x] < 128 ? bytes[x] : 256 - bytes[x];
  return sum;
}

// What every band shares: the rows' source and how they are coded.
struct Plan {
  const Picture* picture = nullptr;
  // With a palette, rows are indices of `depth` bits, unfiltered.
  const Palette* palette = nullptr;
  int depth = 8;
  // One filter for every row, or the cheapest of the five per row (`adaptive`).
  Filter filter = kNone;
  bool adaptive = false;
  int level = 6;
  int strategy = Z_DEFAULT_STRATEGY;
  size_t lineBytes = 0;  // a coded row: its filter byte and its bytes
};

// One band of rows: deflated on its own with the 32 KiB of coded rows before it as its dictionary, ended on
// a byte boundary (a sync flush) so that the bands follow one another as one stream; the last is finished.
struct Band {
  const Plan* plan = nullptr;
  uint32_t first = 0;
  uint32_t count = 0;
  bool last = false;
  std::vector<uint8_t> lines;
  std::vector<uint8_t> deflated;
  // Working rows: palette indices before packing, the row above the first, a filter's trial.
  std::vector<uint8_t> scratch;
  std::vector<uint8_t> zeros;
  std::vector<uint8_t> trial;
  uLong adler = 1;
  bool ok = false;

  void operator()() noexcept {
    try {
      ok = Code();
    } catch (const std::bad_alloc&) {
      ok = false;
    }
  }

 private:
  // Coded row `y` into `out` (lineBytes).
  void CodeRow(uint32_t y, uint8_t* out) {
    const Plan& p = *plan;
    const Picture& picture = *p.picture;
    const size_t rowBytes = picture.RowBytes();
    const uint8_t* row = picture.pixels.data() + rowBytes * y;
    if (p.palette) {
      out[0] = kNone;
      uint8_t* indices = out + 1;
      if (p.depth == 8) {
        p.palette->Index(row, picture.width, picture.channels, indices);
        return;
      }
      // Indices below 8 bits are packed from the high bits of each byte down.
      scratch.resize(picture.width);
      p.palette->Index(row, picture.width, picture.channels, scratch.data());
      std::memset(indices, 0, p.lineBytes - 1);
      const int perByte = 8 / p.depth;
      for (uint32_t x = 0; x < picture.width; ++x)
        indices[x / perByte] |= static_cast<uint8_t>(scratch[x] << (8 - p.depth * (1 + x % perByte)));
      return;
    }
    const size_t step = static_cast<size_t>(picture.channels);
    if (y == 0) zeros.assign(rowBytes, 0);
    const uint8_t* above = y == 0 ? zeros.data() : row - rowBytes;
    if (!p.adaptive) {
      out[0] = p.filter;
      ApplyFilter(p.filter, row, above, rowBytes, step, out + 1);
      return;
    }
    // Each filter in turn into the spare row; the cheapest so far is kept in `out`.
    trial.resize(rowBytes);
    uint64_t best = UINT64_MAX;
    for (Filter filter : {kNone, kSub, kUp, kAverage, kPaeth}) {
      ApplyFilter(filter, row, above, rowBytes, step, trial.data());
      const uint64_t sum = SignedSum(trial.data(), rowBytes);
      if (sum < best) {
        best = sum;
        out[0] = filter;
        std::memcpy(out + 1, trial.data(), rowBytes);
      }
    }
  }

  bool Code() {
    const Plan& p = *plan;
    // The rows before the band whose coded bytes fill deflate's window: coded again here, since the band
    // before may be coded at the same time.
    const uint32_t primeRows =
        std::min<uint32_t>(first, static_cast<uint32_t>((kWindow + p.lineBytes - 1) / p.lineBytes));
    const uint32_t start = first - primeRows;
    lines.resize(p.lineBytes * (primeRows + count));
    for (uint32_t y = start; y < first + count; ++y) CodeRow(y, lines.data() + p.lineBytes * (y - start));
    const size_t primeBytes = p.lineBytes * primeRows;
    const size_t dictionary = std::min(primeBytes, kWindow);
    const size_t bytes = p.lineBytes * count;
    const uint8_t* data = lines.data() + primeBytes;
    adler = adler32(1, data, static_cast<uInt>(bytes));

    // Sized before the stream exists, so that a failed allocation leaks nothing; the margin covers the
    // sync flush's empty stored block.
    deflated.resize(compressBound(static_cast<uLong>(bytes)) + 64);
    z_stream stream{};
    if (deflateInit2(&stream, p.level, Z_DEFLATED, -15, 8, p.strategy) != Z_OK) return false;
    bool done = dictionary == 0 || deflateSetDictionary(&stream, lines.data() + primeBytes - dictionary,
                                                        static_cast<uInt>(dictionary)) == Z_OK;
    stream.next_in = const_cast<Bytef*>(data);
    stream.avail_in = static_cast<uInt>(bytes);
    stream.next_out = deflated.data();
    stream.avail_out = static_cast<uInt>(deflated.size());
    const int end = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
    done = done && (last ? end == Z_STREAM_END : end == Z_OK) && stream.avail_in == 0;
    const size_t written = stream.total_out;
    deflateEnd(&stream);
    deflated.resize(written);
    return done;
  }

  static constexpr size_t kWindow = 32768;
};

}  // namespace banded

// Writes one chunk from its parts, with its length and check.
bool WriteChunk(std::FILE* file, const char* type,
                std::initializer_list<std::pair<const uint8_t*, size_t>> parts, std::string& error) {
  size_t length = 0;
  for (const auto& part : parts) length += part.second;
  uint8_t head[8];
  for (int i = 0; i < 4; ++i) head[i] = static_cast<uint8_t>(length >> (24 - 8 * i));
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32(0, head + 4, 4);
  bool ok = std::fwrite(head, 1, sizeof head, file) == sizeof head;
  for (const auto& part : parts) {
    crc = crc32(crc, part.first, static_cast<uInt>(part.second));
    ok = ok && std::fwrite(part.first, 1, part.second, file) == part.second;
  }
  uint8_t tail[4];
  for (int i = 0; i < 4; ++i) tail[i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  ok = ok && std::fwrite(tail, 1, sizeof tail, file) == sizeof tail;
  if (!ok) error = std::strerror(errno);
  return ok;
}

// A band holds about this many bytes of coded rows: small enough that two bands in flight cost little memory,
// large enough that the window coded again before each is a small share of it.
constexpr size_t kBandBytes = 1u << 20;

// Writes the picture's header chunks, its rows coded by `plan` in bands, two at a time on two threads, and
// the end; `header` is IHDR's body, `palette` (when given) the palette and alphas written before the data.
bool WriteBanded(std::FILE* file, const banded::Plan& plan, const uint8_t (&header)[13],
                 const PaletteChunks* palette, ProgressUpdateSink* progress, std::string& error) {
  static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  if (std::fwrite(kSignature, 1, sizeof kSignature, file) != sizeof kSignature) {
    error = std::strerror(errno);
    return false;
  }
  if (!WriteChunk(file, "IHDR", {{header, sizeof header}}, error)) return false;
  if (palette) {
    uint8_t colours[256 * 3];
    for (size_t i = 0; i < palette->size; ++i) {
      colours[3 * i] = palette->colours[i].red;
      colours[3 * i + 1] = palette->colours[i].green;
      colours[3 * i + 2] = palette->colours[i].blue;
    }
    if (!WriteChunk(file, "PLTE", {{colours, 3 * palette->size}}, error)) return false;
    if (palette->alphaCount > 0 &&
        !WriteChunk(file, "tRNS", {{palette->alphas, static_cast<size_t>(palette->alphaCount)}}, error))
      return false;
  }
  // The grid of the tube a cell was cut from, as a text chunk: its keyword, a zero byte, the text.
  const TubeGrid& grid = plan.picture->tubeGrid;
  if (grid.columns > 0 && grid.rows > 0) {
    char text[48];
    const int length = std::snprintf(text, sizeof text, "%s%c%dx%d", kTubeGridKeyword, 0,
                                     static_cast<int>(grid.columns), static_cast<int>(grid.rows));
    if (!WriteChunk(file, "tEXt", {{reinterpret_cast<const uint8_t*>(text), static_cast<size_t>(length)}},
                    error))
      return false;
  }
  const uint32_t height = plan.picture->height;
  const auto bandRows = static_cast<uint32_t>(std::max<size_t>(1, kBandBytes / plan.lineBytes));
  // The zlib stream's header: deflate with a 32 KiB window, no dictionary, the level in its two flag bits.
  const unsigned levelFlags = plan.level < 2 || plan.strategy >= Z_HUFFMAN_ONLY ? 0
                              : plan.level < 6                                  ? 1
                              : plan.level == 6                                 ? 2
                                                                                : 3;
  unsigned zlibHeader = 0x78u << 8 | levelFlags << 6;
  zlibHeader += 31 - zlibHeader % 31;
  const uint8_t streamHead[2] = {static_cast<uint8_t>(zlibHeader >> 8), static_cast<uint8_t>(zlibHeader)};
  uLong adler = 1;
  uint64_t coded = 0;
  banded::Band bands[2];
  for (uint32_t first = 0; first < height;) {
    int inFlight = 0;
    for (banded::Band& band : bands) {
      if (first >= height) break;
      band.plan = &plan;
      band.first = first;
      band.count = std::min(bandRows, height - first);
      first += band.count;
      band.last = first == height;
      ++inFlight;
    }
    BackgroundTask second;
    if (inFlight == 2) second.Start(bands[1]);
    bands[0]();
    second.Wait();
    for (int i = 0; i < inFlight; ++i) {
      banded::Band& band = bands[i];
      if (!band.ok) {
        error = "out of memory";
        return false;
      }
      const size_t bytes = plan.lineBytes * band.count;
      adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(bytes));
      uint8_t trailer[4];
      for (int b = 0; b < 4; ++b) trailer[b] = static_cast<uint8_t>(adler >> (24 - 8 * b));
      const bool opening = band.first == 0;
      if (!WriteChunk(file, "IDAT",
                      {{streamHead, opening ? sizeof streamHead : 0},
                       {band.deflated.data(), band.deflated.size()},
                       {trailer, band.last ? sizeof trailer : 0}},
                      error))
        return false;
      coded += band.count;
    }
    if (progress) progress->UpdateProgress(static_cast<double>(coded) / height);
  }
  return WriteChunk(file, "IEND", {}, error);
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
  // libpng only reads the rows, but its interface takes them unqualified.
  std::vector<png_bytep> rows =
      RowPointers(const_cast<uint8_t*>(picture.pixels.data()), picture.RowBytes(), picture.height);
  bool written;
  if (coding == Coding::kLibraryDefaults) {
    ErrorState state;
    WriteGuard guard;
    guard.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
    if (guard.png) guard.info = png_create_info_struct(guard.png);
    if (!guard.png || !guard.info) {
      error = "out of memory";
      return false;
    }
    state.output = file;
    state.progress = progress;
    state.rows = picture.height;
    png_set_write_fn(guard.png, nullptr, WriteBytes, FlushBytes);
    written = WriteAll(guard, state, picture, rows.data(), picture.height, nullptr);
    if (!written) error = state.message;
  } else {
    uint8_t header[13] = {};
    for (int i = 0; i < 4; ++i) {
      header[i] = static_cast<uint8_t>(picture.width >> (24 - 8 * i));
      header[4 + i] = static_cast<uint8_t>(picture.height >> (24 - 8 * i));
    }
    banded::Plan plan;
    plan.picture = &picture;
    // A picture of at most 256 colours (flat-coloured art, line drawings) is smaller as a palette, and
    // quicker to code since each pixel is a byte or less; its rows go unfiltered at level 6, as other
    // programs write palettes.
    auto palette = std::make_unique<Palette>();
    PaletteChunks chunks;
    const bool indexed = palette->Collect(picture);
    if (indexed) {
      chunks.depth = palette->Arrange(chunks.colours, chunks.alphas, chunks.alphaCount);
      chunks.size = palette->Size();
      // A picture with transparency always gets a tRNS chunk, so that it is read back with its transparency
      // channel even when every pixel is opaque.
      if (picture.channels == 4 && chunks.alphaCount == 0) chunks.alphaCount = 1;
      plan.palette = palette.get();
      plan.depth = chunks.depth;
      plan.lineBytes = 1 + (size_t{picture.width} * static_cast<size_t>(chunks.depth) + 7) / 8;
      header[8] = static_cast<uint8_t>(chunks.depth);
      header[9] = PNG_COLOR_TYPE_PALETTE;
    } else {
      const Settings& settings = ChooseSettings(picture, rows);
      plan.adaptive = settings.filters == PNG_ALL_FILTERS;
      plan.filter = settings.filters == PNG_FILTER_UP    ? banded::kUp
                    : settings.filters == PNG_FILTER_SUB ? banded::kSub
                                                         : banded::kNone;
      plan.level = settings.level;
      plan.strategy = settings.strategy;
      plan.lineBytes = 1 + picture.RowBytes();
      header[8] = 8;
      header[9] = picture.channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    }
    written = WriteBanded(file, plan, header, indexed ? &chunks : nullptr, progress, error);
  }
  if (!written) return false;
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
