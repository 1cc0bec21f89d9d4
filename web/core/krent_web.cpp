// The page's core: the native build's tube reader and writer, the thumbnail rule, the substitute host's pixel
// transfers and krent's PNG coding behind a small C interface that the page's Web Worker calls. Every call
// answers a KrentResult: a reason when it refused, else sizes and buffers that the worker copies out.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.h"
#include "common/text_ids.h"
#include "host/host_interface.h"
#include "picture/cells.h"
#include "picture/png_io.h"
#include "platform/page/page_files.h"
#include "psp/qv_file.h"
#include "psp/tube_reader.h"
#include "psp/tube_writer.h"
#include "subhost/document.h"
#include "tube/thumbnail.h"

namespace {

// The module's own texts, by their string-table ids.
std::string ModuleText(uint32_t id) {
#define KRENT_STRING(number, text) \
  if (id == (number)) return text;
#include "strings.inc"
#undef KRENT_STRING
  return {};
}

}  // namespace

// Field order of the numbers the worker reads with one view: keep in step with web/worker.js.
enum KrentField : int32_t {
  kFieldVersion,
  kFieldWidth,
  kFieldHeight,
  kFieldColumns,
  kFieldRows,
  kFieldChannels,
  kFieldThumbnailWidth,
  kFieldThumbnailHeight,
  kFieldMinorVersion,
  kFieldHasTube,
  kFieldCount
};

struct KrentResult {
  std::string error;
  int32_t fields[kFieldCount] = {};
  // A picture's pixels (RGBA, or RGB for a PNG without transparency) or a file's bytes.
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> thumbnail;
};

namespace {

// Sends a long job's progress to the page as a fraction from 0 to 1.
EM_JS(void, ReportProgress, (double value), {
  if (Module.onProgress) Module.onProgress(value);
});

class PageProgress : public ProgressUpdateSink {
 public:
  void UpdateProgress(double value) override { ReportProgress(value); }
};

KrentResult* Refused(KrentResult* result, std::string reason) {
  result->error = std::move(reason);
  return result;
}

std::string TooLarge(uint64_t width, uint64_t height, uint64_t maxPixels) {
  return "picture too large: " + std::to_string(width) + " x " + std::to_string(height) +
         " pixels is more than the limit of " + std::to_string(maxPixels) + " pixels";
}

// The reader's own words for a refusal.
std::string RefusalOf(const TubeFileReader& reader) {
  const char* reason = reader.Reason();
  return reason && *reason ? reason : "not a tube file";
}

// The substitute host's document stands in for the host while the module's thumbnail rule pulls pixels: the
// rule speaks to a host only through the record and its parameterless advanceState callback.
subhost::Document* gTransferDocument = nullptr;
FormatRecord* gTransferRecord = nullptr;

int16_t TransferToModule() {
  if (!gTransferDocument || !gTransferRecord) return -1;
  return subhost::TransferPixels(*gTransferDocument, *gTransferRecord, subhost::TransferDirection::kToModule)
             ? 0
             : -1;
}

class TransferScope {
 public:
  TransferScope(subhost::Document& document, FormatRecord& record) {
    gTransferDocument = &document;
    gTransferRecord = &record;
  }
  ~TransferScope() {
    gTransferDocument = nullptr;
    gTransferRecord = nullptr;
  }
  TransferScope(const TransferScope&) = delete;
  TransferScope& operator=(const TransferScope&) = delete;
};

// The writer's channel source: each plane straight from the document, as the module takes it from a host.
class DocumentChannels : public TubeChannelSource {
 public:
  explicit DocumentChannels(const subhost::Document& document) : document_(document) {}

  void FetchChannel(QvResult& result, int16_t channel, SingleChannelImage<unsigned char>& target) override {
    const Rect& bounds = target.Bounds();
    const size_t planes = static_cast<size_t>(document_.planes);
    for (int32_t y = bounds.top; y < bounds.bottom; ++y) {
      const uint8_t* from =
          document_.pixels.data() +
          (static_cast<size_t>(y) * static_cast<size_t>(document_.width) + static_cast<size_t>(bounds.left)) *
              planes +
          static_cast<size_t>(channel);
      unsigned char* to = target.PixelAddress({bounds.left, y});
      for (int32_t x = bounds.left; x < bounds.right; ++x, from += planes) *to++ = *from;
    }
    result = QvResult::Success();
  }

 private:
  const subhost::Document& document_;
};

bool DecodePng(const uint8_t* bytes, uint32_t size, uint64_t maxPixels, png_io::Picture& picture,
               std::string& error) {
  std::FILE* file = fmemopen(const_cast<uint8_t*>(bytes), size, "rb");
  if (!file) {
    error = "out of memory";
    return false;
  }
  png_io::ReadLimits bounds{static_cast<uint32_t>(limits::kMaxSide), maxPixels, size};
  PageProgress progress;
  png_io::ReadFailure failure;
  const bool ok = png_io::Read(file, bounds, picture, failure, &progress);
  std::fclose(file);
  if (ok) return true;
  const png_io::Refusal& refusal = failure.refusal;
  if (refusal.kind == png_io::Refusal::Kind::kTooManyPixels)
    error = TooLarge(refusal.width, refusal.height, refusal.limit);
  else
    error = refusal.kind != png_io::Refusal::Kind::kNone ? png_io::Describe(refusal) : failure.reason;
  return false;
}

bool EncodePng(const png_io::Picture& picture, std::vector<uint8_t>& out, std::string& error) {
  char* buffer = nullptr;
  size_t length = 0;
  std::FILE* file = open_memstream(&buffer, &length);
  if (!file) {
    error = "out of memory";
    return false;
  }
  const bool ok = png_io::Write(file, picture, error);
  std::fclose(file);
  if (ok) out.assign(buffer, buffer + length);
  std::free(buffer);
  return ok;
}

void SetPictureFields(KrentResult* result, uint32_t width, uint32_t height, int channels) {
  result->fields[kFieldWidth] = static_cast<int32_t>(width);
  result->fields[kFieldHeight] = static_cast<int32_t>(height);
  result->fields[kFieldChannels] = channels;
}

// The options step's rules, in the module's words, with krent's hint of what to do.
std::string GridRefusal(const png_io::Picture& picture, int32_t columns, int32_t rows, bool frame) {
  if (picture.channels != 4)
    return ModuleText(text_ids::kNotRgbAlpha) + " This picture has no transparency; ask for an opaque one.";
  const int64_t width = picture.width, height = picture.height;
  if (frame) {
    if (width < limits::kFrameGrid || height < limits::kFrameGrid)
      return ModuleText(text_ids::kFrameTooSmall);
    return {};
  }
  if (!limits::GridInRange(columns, rows)) return ModuleText(text_ids::kGridRange);
  if (width < int64_t{limits::kMinCellSide} * columns || height < int64_t{limits::kMinCellSide} * rows)
    return ModuleText(text_ids::kImageTooSmall) + " Each cell needs at least " +
           std::to_string(limits::kMinCellSide) + " x " + std::to_string(limits::kMinCellSide) + " pixels.";
  return {};
}

// What the module's save writes for this picture and grid.
bool WriteTube(png_io::Picture picture, int32_t columns, int32_t rows, std::vector<uint8_t>& out,
               std::string& error) {
  subhost::Document document;
  document.width = static_cast<int32_t>(picture.width);
  document.height = static_cast<int32_t>(picture.height);
  document.imageMode = kPlugInModeRGBColor;
  document.planes = 4;
  document.pixels = std::move(picture.pixels);

  const Rect image(0, 0, document.width, document.height);
  const ThumbnailRects rects = ComputeThumbnailRects(image, columns, rows);
  Image<unsigned char> thumbnail(kRGBFormat, rects.thumbnail, nullptr);
  thumbnail.AllocatePixels();
  auto record = std::make_unique<FormatRecord>();
  record->imageMode = kPlugInModeRGBColor;
  record->imageSize.h = static_cast<int16_t>(document.width);
  record->imageSize.v = static_cast<int16_t>(document.height);
  record->depth = 8;
  record->planes = 4;
  for (int16_t p = 0; p < 16; ++p) record->planeMap[p] = p;
  record->advanceState = TransferToModule;
  {
    TransferScope scope(document, *record);
    if (!BuildThumbnail(image, columns, rows, record.get(), thumbnail).Ok()) {
      error = "the thumbnail could not be made";
      return false;
    }
  }

  auto handle = std::make_unique<GrowingFile>();
  GrowingFile& memory = *handle;
  QvFile file(std::move(handle));
  DocumentChannels channels(document);
  PageProgress progress;
  const QvResult written =
      WriteTubeFile(file, thumbnail, image, columns, rows, channels, &progress, 0.0, 1.0);
  if (!written.Ok()) {
    error = written.status == kQvOutOfMemory ? "out of memory" : "the tube could not be written";
    return false;
  }
  out = std::move(memory.Bytes());
  return true;
}

// Lays the pictures row by row into cells of the widest by the tallest, each centred, on the grid krent's
// join chooses (3 x 3 for a frame, which takes exactly 9), as `krent join` does before it saves.
bool Join(std::vector<png_io::Picture>& pictures, bool frame, png_io::Picture& sheet, cells::Grid& grid,
          std::string& error) {
  constexpr size_t kFrameCells = size_t{limits::kFrameGrid} * limits::kFrameGrid;
  grid = {limits::kFrameGrid, limits::kFrameGrid};
  if (frame && pictures.size() != kFrameCells) {
    error = "a frame file is joined from exactly 9 pictures, not " + std::to_string(pictures.size());
    return false;
  }
  if (!frame) {
    auto chosen = cells::ChooseJoinGrid(pictures.size(), 0, 0, error);
    if (!chosen) return false;
    grid = *chosen;
  }
  return cells::JoinPictures(pictures, grid, sheet, error);
}

// A copy of the page's pixels: `channels` 3 or 4, rows packed.
png_io::Picture PictureFrom(const uint8_t* pixels, int32_t width, int32_t height, int32_t channels) {
  png_io::Picture picture;
  picture.width = static_cast<uint32_t>(width);
  picture.height = static_cast<uint32_t>(height);
  picture.channels = channels;
  picture.pixels.assign(pixels, pixels + picture.RowBytes() * picture.height);
  return picture;
}

template <typename Job>
KrentResult* Guarded(Job job) {
  auto* result = new (std::nothrow) KrentResult;
  if (!result) return nullptr;
  try {
    return job(result);
  } catch (const std::bad_alloc&) {
    return Refused(result, "out of memory");
  } catch (const QvFile::FileError&) {
    return Refused(result, "the file could not be read");
  } catch (const std::exception& error) {
    // Whatever else the shared code throws (a thread the page cannot start) ends the job, not the worker.
    return Refused(result, error.what());
  }
}

}  // namespace

extern "C" {

// Reads a tube file: its facts, its picture (RGBA) and its thumbnail (RGB). A picture of more than
// `maxPixels` pixels is refused from its header, before anything is decoded.
EMSCRIPTEN_KEEPALIVE KrentResult* krent_tube_open(const uint8_t* bytes, uint32_t size, double maxPixels) {
  return Guarded([&](KrentResult* result) {
    QvFile file(std::make_unique<ByteViewFile>(bytes, size));
    TubeFileReader reader(file);
    if (!reader.ReadInfo().Ok()) return Refused(result, RefusalOf(reader));
    const auto limit = static_cast<uint64_t>(maxPixels);
    const uint64_t width = static_cast<uint64_t>(reader.Width()),
                   height = static_cast<uint64_t>(reader.Height());
    if (width * height > limit) return Refused(result, TooLarge(width, height, limit));
    result->fields[kFieldVersion] = reader.MajorVersion();
    result->fields[kFieldMinorVersion] = reader.MinorVersion();
    result->fields[kFieldHasTube] = reader.HasTube() ? 1 : 0;
    result->fields[kFieldColumns] = reader.Columns();
    result->fields[kFieldRows] = reader.Rows();
    SetPictureFields(result, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 4);
    if (const Image<unsigned char>* thumbnail = reader.Thumbnail()) {
      result->fields[kFieldThumbnailWidth] = thumbnail->Width();
      result->fields[kFieldThumbnailHeight] = thumbnail->Height();
      if (auto count = thumbnail->ByteCount())
        result->thumbnail.assign(thumbnail->Data(), thumbnail->Data() + *count);
    }
    // Decoded straight into the result's buffer, the one copy the worker takes out.
    const Rect bounds(0, 0, reader.Width(), reader.Height());
    const auto count = Image<unsigned char>(kRGBAlphaFormat, bounds, nullptr).ByteCount();
    if (!count) throw std::bad_alloc();
    result->bytes.resize(*count);
    Image<unsigned char> into(kRGBAlphaFormat, bounds, result->bytes.data());
    PageProgress progress;
    if (!reader.ReadLayer(into, &progress, 0.0, 1.0).Ok()) return Refused(result, RefusalOf(reader));
    return result;
  });
}

// Decodes a PNG as krent does: 8-bit RGB, with a fourth channel when it has any transparency.
EMSCRIPTEN_KEEPALIVE KrentResult* krent_png_open(const uint8_t* bytes, uint32_t size, double maxPixels) {
  return Guarded([&](KrentResult* result) {
    png_io::Picture picture;
    if (!DecodePng(bytes, size, static_cast<uint64_t>(maxPixels), picture, result->error)) return result;
    SetPictureFields(result, picture.width, picture.height, picture.channels);
    result->bytes = std::move(picture.pixels);
    return result;
  });
}

// Encodes RGBA (4 channels) or RGB (3) pixels as a PNG, colour under transparency kept.
EMSCRIPTEN_KEEPALIVE KrentResult* krent_png_encode(const uint8_t* pixels, int32_t width, int32_t height,
                                                   int32_t channels) {
  return Guarded([&](KrentResult* result) {
    png_io::Picture picture = PictureFrom(pixels, width, height, channels);
    EncodePng(picture, result->bytes, result->error);
    return result;
  });
}

// The grid `count` pictures are joined into; columns and rows 0 when none fits.
EMSCRIPTEN_KEEPALIVE KrentResult* krent_join_grid(int32_t count) {
  return Guarded([&](KrentResult* result) {
    auto grid = cells::ChooseJoinGrid(static_cast<size_t>(count), 0, 0, result->error);
    if (grid) {
      result->fields[kFieldColumns] = grid->columns;
      result->fields[kFieldRows] = grid->rows;
    }
    return result;
  });
}

// Writes a tube of one PNG's pixels (`channels` 3 or 4), as `krent save` with this grid writes it;
// `addAlpha` gives a picture without transparency an opaque channel first.
EMSCRIPTEN_KEEPALIVE KrentResult* krent_tube_save(const uint8_t* pixels, int32_t width, int32_t height,
                                                  int32_t channels, int32_t columns, int32_t rows,
                                                  int32_t frame, int32_t addAlpha) {
  return Guarded([&](KrentResult* result) {
    png_io::Picture picture = PictureFrom(pixels, width, height, channels);
    if (addAlpha) png_io::AddOpaqueAlpha(picture);
    if (frame) columns = rows = limits::kFrameGrid;
    result->error = GridRefusal(picture, columns, rows, frame != 0);
    if (!result->error.empty()) return result;
    result->fields[kFieldColumns] = columns;
    result->fields[kFieldRows] = rows;
    WriteTube(std::move(picture), columns, rows, result->bytes, result->error);
    return result;
  });
}

// Joins pictures (pointers, sizes and channel counts in parallel arrays) into one, each centred in a cell of
// the widest by the tallest, on the grid the join rule chooses (3 x 3 for a frame, which takes exactly 9).
EMSCRIPTEN_KEEPALIVE KrentResult* krent_join(const uint8_t* const* pixels, const int32_t* widths,
                                             const int32_t* heights, const int32_t* channels, int32_t count,
                                             int32_t frame) {
  return Guarded([&](KrentResult* result) {
    std::vector<png_io::Picture> pictures;
    for (int32_t i = 0; i < count; ++i) {
      pictures.push_back(PictureFrom(pixels[i], widths[i], heights[i], channels[i]));
    }
    png_io::Picture sheet;
    cells::Grid grid;
    if (!Join(pictures, frame != 0, sheet, grid, result->error)) return result;
    result->fields[kFieldColumns] = grid.columns;
    result->fields[kFieldRows] = grid.rows;
    SetPictureFields(result, sheet.width, sheet.height, sheet.channels);
    result->bytes = std::move(sheet.pixels);
    return result;
  });
}

EMSCRIPTEN_KEEPALIVE const char* krent_error(const KrentResult* result) {
  return result && !result->error.empty() ? result->error.c_str() : nullptr;
}
EMSCRIPTEN_KEEPALIVE const int32_t* krent_fields(const KrentResult* result) {
  return result->fields;
}
EMSCRIPTEN_KEEPALIVE const uint8_t* krent_bytes(const KrentResult* result) {
  return result->bytes.data();
}
EMSCRIPTEN_KEEPALIVE uint32_t krent_bytes_size(const KrentResult* result) {
  return static_cast<uint32_t>(result->bytes.size());
}
EMSCRIPTEN_KEEPALIVE const uint8_t* krent_thumbnail(const KrentResult* result) {
  return result->thumbnail.data();
}
EMSCRIPTEN_KEEPALIVE uint32_t krent_thumbnail_size(const KrentResult* result) {
  return static_cast<uint32_t>(result->thumbnail.size());
}
EMSCRIPTEN_KEEPALIVE void krent_free(KrentResult* result) {
  delete result;
}

}  // extern "C"
