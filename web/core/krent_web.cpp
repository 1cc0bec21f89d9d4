// The page's core: the native build's tube reader and writer, the thumbnail rule, the substitute host's pixel
// transfers, krent's PNG coding and cell arithmetic behind a small C interface that the page's Web Worker
// calls. Every rule and limit the page shows or enforces is answered here, so that its scripts only display.
// Every buffer comes with its length, checked before use. Every call answers a KrentResult: a reason when it
// refused, else sizes, texts and buffers that the worker copies out.
#include <emscripten/emscripten.h>

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/limits.h"
#include "common/tube_formats.h"
#include "common/tube_settings.h"
#include "hose/gih.h"
#include "hose/hose_tube.h"
#include "host/host_interface.h"
#include "picture/cells.h"
#include "picture/png_io.h"
#include "platform/page/page_files.h"
#include "psp/qv_file.h"
#include "psp/tube_reader.h"
#include "psp/tube_writer.h"
#include "subhost/document.h"
#include "tube/thumbnail.h"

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
  // A PNG rather than a tube.
  kFieldIsPng,
  // The size of each cell, and how many there are; 0 when the picture is not cut by its grid.
  kFieldCellWidth,
  kFieldCellHeight,
  kFieldCellCount,
  // The make form's columns and rows are the grid used (one picture made into a stamp file).
  kFieldGridGiven,
  kFieldMinGrid,
  kFieldMaxGrid,
  kFieldDefaultGrid,
  kFieldFrameGrid,
  // A PSP file's layers, and how many of them are visible raster layers that a tube can be made of.
  kFieldLayers,
  kFieldLayerPictures,
  // Where the picture comes from: 0 its one layer, 1 its layers merged, 2 the file's composite.
  kFieldPictureSource,
  // A tube's cells in use (also kFieldCellCount), step, placement and selection, as stored.
  kFieldCells,
  kFieldStep,
  kFieldPlacement,
  kFieldSelection,
  // The make form's tube values: their range and defaults, and whether it asks for them (a stamp file).
  kFieldMinStep,
  kFieldMaxStep,
  kFieldDefaultStep,
  kFieldDefaultPlacement,
  kFieldDefaultSelection,
  kFieldValuesAsked,
  // The grid of the tube a PNG was cut from, as the PNG records it; 0 x 0 when it records none.
  kFieldTubeColumns,
  kFieldTubeRows,
  kFieldCount
};

struct KrentResult {
  std::string error;
  int32_t fields[kFieldCount] = {};
  // A picture's pixels (RGBA, or RGB for a PNG without transparency) or a file's bytes.
  std::vector<uint8_t> bytes;
  std::vector<uint8_t> thumbnail;
  // A note about what the fields show: why a tube's grid is not cut, the extension of a tube made.
  std::string text;
  // Lines of a label and a value, a tab between: a tube's values in krent info's words, or the make form's
  // choices of placement and selection.
  std::string values;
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

// The layers of a file that join takes as pictures, as krent join takes them: visible raster layers with
// pixels, bottom first.
std::vector<size_t> LayerPictures(const TubeFileReader& reader) {
  std::vector<size_t> found;
  const auto& layers = reader.Layers();
  for (size_t i = 0; i < layers.size(); ++i)
    if (std::string_view(layers[i].kind).ends_with("raster") && layers[i].visible && layers[i].width > 0 &&
        layers[i].height > 0)
      found.push_back(i);
  return found;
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

// Sizes and counts the page shows, with the multiplication sign it prints.
std::string Times(int64_t a, int64_t b) {
  return std::to_string(a) + " \u00d7 " + std::to_string(b);
}

std::string Counted(int64_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string GridText(int64_t columns, int64_t rows) {
  return Counted(columns, "column") + " \u00d7 " + Counted(rows, "row");
}

// Why a picture of width x height is not cut into columns x rows (a grid read from a file), or nothing.
std::string CutRefusal(int64_t width, int64_t height, int32_t columns, int32_t rows) {
  if (!limits::GridInRange(columns, rows))
    return "its grid of " + Times(columns, rows) + " is outside the range of " +
           std::to_string(limits::kMinGrid) + " to " + std::to_string(limits::kMaxGrid) +
           " columns and rows, so it is not cut into cells";
  if (!cells::GridFits(static_cast<int32_t>(width), static_cast<int32_t>(height), {columns, rows}))
    return "its grid of " + Times(columns, rows) + " does not fit its " + Times(width, height) +
           " picture, so it is not cut into cells";
  return {};
}

// `used`: the cells in use, 0 for every cell.
void SetCellFields(KrentResult* result, int64_t width, int64_t height, const cells::Grid& grid,
                   int32_t used = 0) {
  const cells::Box cell = cells::CellBox(static_cast<int32_t>(width), static_cast<int32_t>(height), grid, 0);
  result->fields[kFieldCellWidth] = cell.width;
  result->fields[kFieldCellHeight] = cell.height;
  result->fields[kFieldCellCount] = TubeSettings{used}.CellsOf(grid.columns, grid.rows);
}

// A stored placement or selection by its name, or its number marked unknown, as krent info prints it.
std::string ModeName(int32_t value, std::span<const std::string_view> names) {
  if (value >= 0 && static_cast<size_t>(value) < names.size()) return std::string(names[value]);
  return std::to_string(value) + " (unknown)";
}

// A tube's values for its card, in krent info's words.
std::string ValuesText(const TubeSettings& stored, int32_t columns, int32_t rows) {
  const int64_t gridCells = int64_t{columns} * rows;
  std::string cellsText = std::to_string(stored.cells);
  if (!tube_settings::CellsFit(stored.cells, columns, rows))
    cellsText += ": damaged, not 1 to " + std::to_string(gridCells) + "; all " + std::to_string(gridCells) +
                 " are used";
  return "Cells\t" + cellsText + "\nStep\t" + std::to_string(stored.step) + "\nPlacement\t" +
         ModeName(stored.placement, tube_settings::kPlacementNames) + "\nSelection\t" +
         ModeName(stored.selection, tube_settings::kSelectionNames);
}

// The tube values as the make form holds them: cells and step as typed (NaN: cells not given, every cell, or
// for a join the count of pictures), placement and selection as chosen.
struct FormValues {
  double cells = std::nan("");
  double step = tube_settings::kDefaultStep;
  int32_t placement = tube_settings::kDefaultPlacement;
  int32_t selection = tube_settings::kDefaultSelection;
};

bool Whole(double value, int64_t low, int64_t high) {
  return value >= static_cast<double>(low) && value <= static_cast<double>(high) &&
         value == std::floor(value);
}

// The settings of a tube made with `values` on a grid of `gridCells` from `pictures` pictures, or why not, in
// the words krent's options use.
std::string SettingsOf(const FormValues& values, bool frame, int64_t gridCells, size_t pictures,
                       TubeSettings& settings) {
  using namespace tube_settings;
  settings = TubeSettings{};
  // A frame keeps its fixed values; the form does not ask for them.
  if (frame) return {};
  if (!std::isnan(values.cells) && !Whole(values.cells, 1, gridCells))
    return "the cells in use are a whole number from 1 to " + std::to_string(gridCells) +
           ", the grid's cells";
  if (!Whole(values.step, kMinStep, kMaxStep))
    return "the step is a whole number from " + std::to_string(kMinStep) + " to " + std::to_string(kMaxStep);
  if (!PlacementKnown(values.placement) || !SelectionKnown(values.selection))
    return "the page handed over a placement or selection that is none of the choices";
  if (!std::isnan(values.cells))
    settings.cells = static_cast<int32_t>(values.cells);
  else if (pictures > 1 && static_cast<int64_t>(pictures) < gridCells)
    // Cells left empty after the last picture are no stamps, as in krent join.
    settings.cells = static_cast<int32_t>(pictures);
  settings.step = static_cast<int32_t>(values.step);
  settings.placement = values.placement;
  settings.selection = values.selection;
  return {};
}

std::string TooLargeToMake(int64_t width, int64_t height) {
  const auto pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (width > limits::kMaxSide || height > limits::kMaxSide)
    return "the pictures joined make " + Times(width, height) + " pixels, larger than " +
           Times(limits::kMaxSide, limits::kMaxSide);
  if (pixels > limits::kDefaultMaxPixels)
    return "the pictures joined make " + Times(width, height) + " pixels, more than the limit of " +
           std::to_string(limits::kDefaultMaxPixels) + " pixels";
  return {};
}

// The size and channels of one picture of a tube to be made, and the grid of the tube it was cut from as
// its PNG records it.
struct PictureShape {
  int64_t width = 0;
  int64_t height = 0;
  int32_t channels = 4;
  png_io::TubeGrid tubeGrid;
};

// A tube made of these pictures: the grid it takes, the picture cut by it (the one picture, or the pictures
// joined), whether that grid is the one asked for, or why it cannot be made, in the page's words. The same
// rules as the module's options and krent's save and join, with what to do about each.
struct MakePlan {
  cells::Grid grid;
  TubeSettings settings;
  int64_t width = 0;
  int64_t height = 0;
  bool gridGiven = false;
  std::string problem;
};

// The tick box that gives a picture without transparency an opaque one, by its label on the page.
constexpr const char* kAddAlphaLabel = "Add an opaque transparency channel";

MakePlan PlanGrid(const std::vector<PictureShape>& pictures, bool frame, double columns, double rows,
                  bool addAlpha) {
  MakePlan plan;
  if (pictures.empty()) {
    plan.problem = "no pictures to make a tube of";
    return plan;
  }
  const int64_t minCell = limits::kMinCellSide;
  if (pictures.size() > 1) {
    // Joined pictures are always transparent: a picture without transparency is pasted in opaque.
    constexpr size_t kFrameCells = size_t{limits::kFrameGrid} * limits::kFrameGrid;
    if (frame) {
      plan.grid = {limits::kFrameGrid, limits::kFrameGrid};
      if (pictures.size() != kFrameCells) {
        plan.problem = "a frame file is joined from exactly " + std::to_string(kFrameCells) +
                       " pictures, not " + std::to_string(pictures.size());
        return plan;
      }
    } else {
      // Cells of one split join back into the grid they were cut from, as in krent join.
      std::vector<png_io::TubeGrid> recorded;
      for (const auto& picture : pictures) recorded.push_back(picture.tubeGrid);
      auto chosen = cells::JoinGrid(recorded, 0, 0, plan.problem);
      if (!chosen) return plan;
      plan.grid = *chosen;
    }
    int64_t cellWidth = 0, cellHeight = 0;
    for (const auto& picture : pictures) {
      cellWidth = std::max(cellWidth, picture.width);
      cellHeight = std::max(cellHeight, picture.height);
    }
    plan.width = cellWidth * plan.grid.columns;
    plan.height = cellHeight * plan.grid.rows;
    // A frame's cells have no least size: nine pictures of any size make a frame of at least 3 x 3.
    if (!frame && (cellWidth < minCell || cellHeight < minCell)) {
      plan.problem = "each cell needs at least " + Times(minCell, minCell) +
                     " pixels; the largest of these pictures is " + Times(cellWidth, cellHeight);
      return plan;
    }
    plan.problem = TooLargeToMake(plan.width, plan.height);
    return plan;
  }

  const PictureShape& picture = pictures.front();
  plan.width = picture.width;
  plan.height = picture.height;
  if (picture.channels != 4 && !addAlpha) {
    plan.problem = std::string("this picture has no transparency: tick \u201c") + kAddAlphaLabel +
                   "\u201d to give it an opaque one";
    return plan;
  }
  if (frame) {
    plan.grid = {limits::kFrameGrid, limits::kFrameGrid};
    if (picture.width < limits::kFrameGrid || picture.height < limits::kFrameGrid)
      plan.problem = "a frame needs at least " + Times(limits::kFrameGrid, limits::kFrameGrid) + " pixels";
    return plan;
  }
  plan.gridGiven = true;
  const auto inRange = [](double side) {
    return side >= limits::kMinGrid && side <= limits::kMaxGrid && side == std::floor(side);
  };
  if (!inRange(columns) || !inRange(rows)) {
    plan.problem = "columns and rows are whole numbers from " + std::to_string(limits::kMinGrid) + " to " +
                   std::to_string(limits::kMaxGrid);
    return plan;
  }
  plan.grid = {static_cast<int32_t>(columns), static_cast<int32_t>(rows)};
  if (picture.width < minCell || picture.height < minCell) {
    plan.problem = "a " + Times(picture.width, picture.height) +
                   " picture is too small for any tube: each cell needs at least " + Times(minCell, minCell) +
                   " pixels";
    return plan;
  }
  if (picture.width < minCell * plan.grid.columns || picture.height < minCell * plan.grid.rows)
    plan.problem = "each cell needs at least " + Times(minCell, minCell) + " pixels; a " +
                   Times(picture.width, picture.height) + " picture takes at most " +
                   GridText(cells::LargestGridSide(picture.width), cells::LargestGridSide(picture.height));
  return plan;
}

MakePlan PlanTube(const std::vector<PictureShape>& pictures, bool frame, double columns, double rows,
                  bool addAlpha, const FormValues& values) {
  MakePlan plan = PlanGrid(pictures, frame, columns, rows, addAlpha);
  if (plan.problem.empty())
    plan.problem = SettingsOf(values, frame, int64_t{plan.grid.columns} * plan.grid.rows, pictures.size(),
                              plan.settings);
  return plan;
}

void SetPlanFields(KrentResult* result, const MakePlan& plan) {
  result->fields[kFieldColumns] = plan.grid.columns;
  result->fields[kFieldRows] = plan.grid.rows;
  result->fields[kFieldWidth] = static_cast<int32_t>(std::min<int64_t>(plan.width, INT32_MAX));
  result->fields[kFieldHeight] = static_cast<int32_t>(std::min<int64_t>(plan.height, INT32_MAX));
  result->fields[kFieldGridGiven] = plan.gridGiven ? 1 : 0;
  if (plan.problem.empty()) SetCellFields(result, plan.width, plan.height, plan.grid, plan.settings.cells);
}

// What the module's save writes for this picture and grid.
bool WriteTube(png_io::Picture picture, int32_t columns, int32_t rows, const TubeSettings& settings,
               std::vector<uint8_t>& out, std::string& error) {
  subhost::Document document;
  document.width = static_cast<int32_t>(picture.width);
  document.height = static_cast<int32_t>(picture.height);
  document.imageMode = kPlugInModeRGBColor;
  document.planes = 4;
  document.pixels = std::move(picture.pixels);

  const Rect image(0, 0, document.width, document.height);
  const ThumbnailRects rects = ComputeThumbnailRects(image, columns, rows, kThumbnailSide, settings.cells);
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
    if (!BuildThumbnail(image, columns, rows, settings.cells, record.get(), thumbnail).Ok()) {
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
      WriteTubeFile(file, thumbnail, image, columns, rows, channels, &progress, 0.0, 1.0, settings);
  if (!written.Ok()) {
    error = written.status == kQvOutOfMemory ? "out of memory" : "the tube could not be written";
    return false;
  }
  out = std::move(memory.Bytes());
  return true;
}

// Whether the page's figures describe a picture the page can hold: sides of 1 to the largest a host takes,
// and 3 or 4 channels.
bool ShapeHolds(const PictureShape& shape) {
  return shape.width >= 1 && shape.width <= limits::kMaxSide && shape.height >= 1 &&
         shape.height <= limits::kMaxSide && (shape.channels == 3 || shape.channels == 4);
}

// A copy of the page's pixels: `channels` 3 or 4, rows packed, exactly `length` bytes. Nothing, with the
// reason in `error`, when the figures do not describe the buffer.
std::optional<png_io::Picture> PictureFrom(const uint8_t* pixels, uint32_t length, int32_t width,
                                           int32_t height, int32_t channels, std::string& error) {
  if (!ShapeHolds({width, height, channels, {}}) || !pixels ||
      uint64_t(width) * uint64_t(height) * uint64_t(channels) != uint64_t{length}) {
    error = "the page handed over " + std::to_string(length) + " bytes, not a " + std::to_string(width) +
            " x " + std::to_string(height) + " picture of " + std::to_string(channels) + " channels";
    return std::nullopt;
  }
  png_io::Picture picture;
  picture.width = static_cast<uint32_t>(width);
  picture.height = static_cast<uint32_t>(height);
  picture.channels = channels;
  picture.pixels.assign(pixels, pixels + length);
  return picture;
}

// The pictures of a join, handed over as a table of seven numbers each: where its pixels are, their length,
// width, height and channels, and the columns and rows of the tube grid its PNG records (0 when none).
constexpr uint32_t kJoinEntry = 7;

bool PicturesFrom(const uint32_t* table, uint32_t tableLength, std::vector<png_io::Picture>& pictures,
                  std::string& error) {
  if (!table || tableLength == 0 || tableLength % kJoinEntry != 0) {
    error = "the page handed over a table of " + std::to_string(tableLength) + " numbers for the pictures";
    return false;
  }
  for (uint32_t at = 0; at < tableLength; at += kJoinEntry) {
    const auto* pixels = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(table[at]));
    auto picture =
        PictureFrom(pixels, table[at + 1], static_cast<int32_t>(table[at + 2]),
                    static_cast<int32_t>(table[at + 3]), static_cast<int32_t>(table[at + 4]), error);
    if (!picture) return false;
    picture->tubeGrid = {static_cast<int32_t>(table[at + 5]), static_cast<int32_t>(table[at + 6])};
    pictures.push_back(std::move(*picture));
  }
  return true;
}

PictureShape ShapeOf(const png_io::Picture& picture) {
  return {picture.width, picture.height, picture.channels, picture.tubeGrid};
}

// Lays the pictures row by row into cells of the widest by the tallest, each centred, on the plan's grid, as
// `krent join` does before it saves.
bool Join(std::vector<png_io::Picture>& pictures, bool frame, const FormValues& values,
          png_io::Picture& sheet, MakePlan& plan, std::string& error) {
  std::vector<PictureShape> shapes;
  for (const auto& picture : pictures) shapes.push_back(ShapeOf(picture));
  plan = PlanTube(shapes, frame, 0, 0, false, values);
  if (!plan.problem.empty()) {
    error = plan.problem;
    return false;
  }
  return cells::JoinPictures(pictures, plan.grid, sheet, error);
}

// Whether a file opens as a GIMP image hose: by its name, as krent save takes one.
bool IsHoseName(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == "gih";
}

// The extension of a file of the kind made, which the page names its download with.
std::string ExtensionOf(bool frame) {
  return std::string(frame ? tube_formats::kFrameExtension : tube_formats::kStampExtension);
}

// Tells the page of each cell's PNG as it is made.
EM_JS(void, ReportCell, (const char* name, const uint8_t* bytes, uint32_t size), {
  if (Module.onCell) Module.onCell(UTF8ToString(name), HEAPU8.slice(bytes, bytes + size));
});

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

// The grid's range, the grid a stamp starts from and a frame's grid, for the make form.
EMSCRIPTEN_KEEPALIVE KrentResult* krent_rules() {
  return Guarded([&](KrentResult* result) {
    result->fields[kFieldMinGrid] = limits::kMinGrid;
    result->fields[kFieldMaxGrid] = limits::kMaxGrid;
    result->fields[kFieldDefaultGrid] = limits::kDefaultGrid;
    result->fields[kFieldFrameGrid] = limits::kFrameGrid;
    result->fields[kFieldMinStep] = tube_settings::kMinStep;
    result->fields[kFieldMaxStep] = tube_settings::kMaxStep;
    result->fields[kFieldDefaultStep] = tube_settings::kDefaultStep;
    result->fields[kFieldDefaultPlacement] = tube_settings::kDefaultPlacement;
    result->fields[kFieldDefaultSelection] = tube_settings::kDefaultSelection;
    result->text = kAddAlphaLabel;
    // The choices in the order of their stored values.
    for (std::string_view name : tube_settings::kPlacementNames)
      result->values += "placement\t" + std::string(name) + "\n";
    for (std::string_view name : tube_settings::kSelectionNames)
      result->values += "selection\t" + std::string(name) + "\n";
    return result;
  });
}

// Opens a tube or a PNG, told apart by the PNG signature. A tube gives its facts, its picture (RGBA), its
// thumbnail (RGB) and its cells' size; a picture of more than the page's cap is refused from its header,
// before anything is decoded. A PNG is decoded as krent does: 8-bit RGB, with a fourth channel when it has
// any transparency. A GIMP image hose (a file named .gih) opens as the tube krent save makes of it.
EMSCRIPTEN_KEEPALIVE KrentResult* krent_open(const uint8_t* bytes, uint32_t size, const char* name,
                                             uint32_t nameLength) {
  return Guarded([&](KrentResult* result) {
    if (!bytes && size > 0) return Refused(result, "the page handed over no bytes");
    const uint64_t limit = limits::kDefaultMaxPixels;
    std::vector<uint8_t> made;
    if (name && IsHoseName(std::string(name, nameLength))) {
      gih::HoseTube hose;
      if (!gih::MakeTubeOfHose({bytes, size}, limit, 0, 0, false, hose, result->error)) return result;
      TubeSettings settings;
      settings.cells = hose.cells.value_or(0);
      settings.step = hose.step.value_or(settings.step);
      settings.placement = hose.placement.value_or(settings.placement);
      settings.selection = hose.selection.value_or(settings.selection);
      // The module's own rule, as krent save applies it to the hose's picture.
      const MakePlan plan =
          PlanGrid({ShapeOf(hose.picture)}, false, hose.grid.columns, hose.grid.rows, false);
      if (!plan.problem.empty()) return Refused(result, plan.problem);
      if (!WriteTube(std::move(hose.picture), hose.grid.columns, hose.grid.rows, settings, made,
                     result->error))
        return result;
      bytes = made.data();
      size = static_cast<uint32_t>(made.size());
      result->values = "Made from\ta GIMP image hose\n";
    }
    if (size >= 8 && png_sig_cmp(bytes, 0, 8) == 0) {
      result->fields[kFieldIsPng] = 1;
      png_io::Picture picture;
      if (!DecodePng(bytes, size, limit, picture, result->error)) return result;
      SetPictureFields(result, picture.width, picture.height, picture.channels);
      result->fields[kFieldTubeColumns] = picture.tubeGrid.columns;
      result->fields[kFieldTubeRows] = picture.tubeGrid.rows;
      result->bytes = std::move(picture.pixels);
      return result;
    }
    QvFile file(std::make_unique<ByteViewFile>(bytes, size));
    TubeFileReader reader(file);
    if (!reader.ReadInfo().Ok()) return Refused(result, RefusalOf(reader));
    const uint64_t width = static_cast<uint64_t>(reader.Width()),
                   height = static_cast<uint64_t>(reader.Height());
    if (width * height > limit) return Refused(result, TooLarge(width, height, limit));
    result->fields[kFieldVersion] = reader.MajorVersion();
    result->fields[kFieldMinorVersion] = reader.MinorVersion();
    result->fields[kFieldHasTube] = reader.HasTube() ? 1 : 0;
    result->fields[kFieldColumns] = reader.Columns();
    result->fields[kFieldRows] = reader.Rows();
    result->fields[kFieldLayers] = static_cast<int32_t>(reader.Layers().size());
    result->fields[kFieldLayerPictures] = static_cast<int32_t>(LayerPictures(reader).size());
    result->fields[kFieldPictureSource] = static_cast<int32_t>(reader.PictureSource());
    const TubeSettings& stored = reader.Settings();
    if (reader.HasTube()) {
      result->fields[kFieldCells] = stored.CellsOf(reader.Columns(), reader.Rows());
      result->fields[kFieldStep] = stored.step;
      result->fields[kFieldPlacement] = stored.placement;
      result->fields[kFieldSelection] = stored.selection;
      result->values += ValuesText(stored, reader.Columns(), reader.Rows());
    }
    SetPictureFields(result, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 4);
    result->text = CutRefusal(reader.Width(), reader.Height(), reader.Columns(), reader.Rows());
    if (result->text.empty())
      SetCellFields(result, reader.Width(), reader.Height(), {reader.Columns(), reader.Rows()}, stored.cells);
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

// The pixels (RGBA) of the `index`th picture that a PSP file's layers give to a join (see LayerPictures), as
// they are stored; a layer of more than the page's cap is refused from its header.
EMSCRIPTEN_KEEPALIVE KrentResult* krent_layer(const uint8_t* bytes, uint32_t size, int32_t index) {
  return Guarded([&](KrentResult* result) {
    if (!bytes && size > 0) return Refused(result, "the page handed over no bytes");
    QvFile file(std::make_unique<ByteViewFile>(bytes, size));
    TubeFileReader reader(file);
    if (!reader.ReadInfo(false).Ok()) return Refused(result, RefusalOf(reader));
    const std::vector<size_t> pictures = LayerPictures(reader);
    if (index < 0 || static_cast<size_t>(index) >= pictures.size())
      return Refused(result, "the file has no such layer to make a tube of");
    const TubeFileReader::Layer& layer = reader.Layers()[pictures[static_cast<size_t>(index)]];
    const uint64_t width = static_cast<uint64_t>(layer.width), height = static_cast<uint64_t>(layer.height);
    if (width * height > limits::kDefaultMaxPixels)
      return Refused(result, TooLarge(width, height, limits::kDefaultMaxPixels));
    const Rect bounds(0, 0, static_cast<int32_t>(width), static_cast<int32_t>(height));
    const auto count = Image<unsigned char>(kRGBAlphaFormat, bounds, nullptr).ByteCount();
    if (!count) throw std::bad_alloc();
    result->bytes.resize(*count);
    Image<unsigned char> into(kRGBAlphaFormat, bounds, result->bytes.data());
    if (!reader.ReadLayerPixels(pictures[static_cast<size_t>(index)], into).Ok())
      return Refused(result, RefusalOf(reader));
    SetPictureFields(result, static_cast<uint32_t>(width), static_cast<uint32_t>(height), 4);
    return result;
  });
}

// Encodes RGBA (4 channels) or RGB (3) pixels as a PNG, colour under transparency kept.
EMSCRIPTEN_KEEPALIVE KrentResult* krent_png_encode(const uint8_t* pixels, uint32_t length, int32_t width,
                                                   int32_t height, int32_t channels) {
  return Guarded([&](KrentResult* result) {
    auto picture = PictureFrom(pixels, length, width, height, channels, result->error);
    if (picture) EncodePng(*picture, result->bytes, result->error);
    return result;
  });
}

// Cuts an RGBA picture into the first `used` cells of its grid (those a tube uses), row by row, and hands
// each to the page as a PNG named "<stem>-<k>.png" as it is made. A grid outside the range, one that leaves a
// cell without pixels, or a count beyond the grid's cells, is refused before anything is cut.
EMSCRIPTEN_KEEPALIVE KrentResult* krent_cells(const uint8_t* pixels, uint32_t length, int32_t width,
                                              int32_t height, int32_t columns, int32_t rows, int32_t used,
                                              const char* stem, uint32_t stemLength) {
  return Guarded([&](KrentResult* result) {
    auto picture = PictureFrom(pixels, length, width, height, 4, result->error);
    if (!picture) return result;
    if (!stem) return Refused(result, "the page handed over no name");
    result->error = CutRefusal(width, height, columns, rows);
    if (!result->error.empty()) return result;
    const cells::Grid grid{columns, rows};
    SetCellFields(result, width, height, grid);
    const std::string name(stem, stemLength);
    if (!tube_settings::CellsFit(used, columns, rows))
      return Refused(result, "the page handed over " + std::to_string(used) + " cells in use for a grid of " +
                                 Times(columns, rows));
    const int32_t count = used;
    for (int32_t k = 0; k < count; ++k) {
      std::vector<uint8_t> png;
      png_io::Picture cell = cells::Crop(*picture, cells::CellBox(width, height, grid, k));
      // The grid travels with each cell, as krent split writes it, so that a join puts the tube back
      // together.
      cell.tubeGrid = {columns, rows};
      if (!EncodePng(cell, png, result->error)) return result;
      ReportCell(cells::CellFileName(name, k + 1, count).c_str(), png.data(),
                 static_cast<uint32_t>(png.size()));
      ReportProgress(static_cast<double>(k + 1) / count);
    }
    return result;
  });
}

// What a tube made of these pictures would be (see PlanTube). `shapes` holds width, height, channels and the
// recorded tube grid's columns and rows of each picture, `length` numbers in all; columns and rows are what
// the form holds, whole or not.
EMSCRIPTEN_KEEPALIVE KrentResult* krent_make_plan(const int32_t* shapes, uint32_t length, int32_t frame,
                                                  double columns, double rows, int32_t addAlpha, double cells,
                                                  double step, int32_t placement, int32_t selection) {
  return Guarded([&](KrentResult* result) {
    constexpr uint32_t kShapeEntry = 5;
    if (!shapes || length % kShapeEntry != 0)
      return Refused(result, "the page handed over " + std::to_string(length) + " numbers for the pictures");
    std::vector<PictureShape> pictures;
    for (uint32_t at = 0; at < length; at += kShapeEntry) {
      pictures.push_back({shapes[at], shapes[at + 1], shapes[at + 2], {shapes[at + 3], shapes[at + 4]}});
      if (!ShapeHolds(pictures.back()))
        return Refused(result, "the page handed over a picture of " + std::to_string(shapes[at]) + " x " +
                                   std::to_string(shapes[at + 1]) + " pixels and " +
                                   std::to_string(shapes[at + 2]) + " channels");
    }
    const MakePlan plan =
        PlanTube(pictures, frame != 0, columns, rows, addAlpha != 0, {cells, step, placement, selection});
    SetPlanFields(result, plan);
    result->fields[kFieldValuesAsked] = frame ? 0 : 1;
    result->error = plan.problem;
    return result;
  });
}

// Writes a tube of one PNG's pixels (`channels` 3 or 4), as `krent save` with this grid writes it;
// `addAlpha` gives a picture without transparency an opaque channel first.
EMSCRIPTEN_KEEPALIVE KrentResult* krent_tube_save(const uint8_t* pixels, uint32_t length, int32_t width,
                                                  int32_t height, int32_t channels, double columns,
                                                  double rows, int32_t frame, int32_t addAlpha, double cells,
                                                  double step, int32_t placement, int32_t selection) {
  return Guarded([&](KrentResult* result) {
    auto picture = PictureFrom(pixels, length, width, height, channels, result->error);
    if (!picture) return result;
    const MakePlan plan = PlanTube({ShapeOf(*picture)}, frame != 0, columns, rows, addAlpha != 0,
                                   {cells, step, placement, selection});
    if (!plan.problem.empty()) return Refused(result, plan.problem);
    if (addAlpha) png_io::AddOpaqueAlpha(*picture);
    SetPlanFields(result, plan);
    result->text = ExtensionOf(frame != 0);
    WriteTube(std::move(*picture), plan.grid.columns, plan.grid.rows, plan.settings, result->bytes,
              result->error);
    return result;
  });
}

// Joins pictures (see PicturesFrom) into one, each centred in a cell of the widest by the tallest, on the
// grid the join rule chooses (3 x 3 for a frame, which takes exactly 9), as `krent join` does; with `save`,
// makes the tube of it.
EMSCRIPTEN_KEEPALIVE KrentResult* krent_join(const uint32_t* table, uint32_t tableLength, int32_t frame,
                                             int32_t save, double cells, double step, int32_t placement,
                                             int32_t selection) {
  return Guarded([&](KrentResult* result) {
    std::vector<png_io::Picture> pictures;
    if (!PicturesFrom(table, tableLength, pictures, result->error)) return result;
    png_io::Picture sheet;
    MakePlan plan;
    // The values matter only to the tube saved; the pictures joined are the same whatever they are.
    const FormValues values = save ? FormValues{cells, step, placement, selection} : FormValues{};
    if (!Join(pictures, frame != 0, values, sheet, plan, result->error)) return result;
    SetPlanFields(result, plan);
    if (save) {
      result->text = ExtensionOf(frame != 0);
      WriteTube(std::move(sheet), plan.grid.columns, plan.grid.rows, plan.settings, result->bytes,
                result->error);
      return result;
    }
    SetPictureFields(result, sheet.width, sheet.height, sheet.channels);
    result->bytes = std::move(sheet.pixels);
    return result;
  });
}

// Writes a tube's picture (RGBA) as a GIMP image hose, as krent gih does: every cell of the grid a brush, the
// first `used` in use, with the step, placement and selection the tube holds; `stem` names it.
EMSCRIPTEN_KEEPALIVE KrentResult* krent_gih(const uint8_t* pixels, uint32_t length, int32_t width,
                                            int32_t height, int32_t columns, int32_t rows, int32_t used,
                                            int32_t step, int32_t placement, int32_t selection,
                                            const char* stem, uint32_t stemLength) {
  return Guarded([&](KrentResult* result) {
    auto picture = PictureFrom(pixels, length, width, height, 4, result->error);
    if (!picture) return result;
    if (!stem) return Refused(result, "the page handed over no name");
    result->error = CutRefusal(width, height, columns, rows);
    if (!result->error.empty()) return result;
    const cells::Grid grid{columns, rows};
    gih::HoseParameters parameters;
    parameters.name = std::string(stem, stemLength);
    parameters.cellsInUse = TubeSettings{used}.CellsOf(columns, rows);
    const cells::Box first = cells::CellBox(width, height, grid, 0);
    parameters.cellWidth = first.width;
    parameters.cellHeight = first.height;
    parameters.cols = columns;
    parameters.rows = rows;
    // What a tube cannot hold is written as the module would save it.
    parameters.step = tube_settings::StepInRange(step) ? step : tube_settings::kDefaultStep;
    parameters.placement = tube_settings::kPlacementNames[tube_settings::PlacementKnown(placement)
                                                              ? placement
                                                              : tube_settings::kDefaultPlacement];
    parameters.selection = tube_settings::kSelectionNames[tube_settings::SelectionKnown(selection)
                                                              ? selection
                                                              : tube_settings::kDefaultSelection];
    std::vector<const uint8_t*> starts;
    for (int32_t k = 0; k < columns * rows; ++k) {
      const cells::Box box = cells::CellBox(width, height, grid, k);
      starts.push_back(picture->pixels.data() +
                       (static_cast<size_t>(box.y) * picture->width + static_cast<size_t>(box.x)) * 4);
    }
    auto bytes = gih::WriteHose(parameters, starts, picture->RowBytes());
    if (!bytes) return Refused(result, "out of memory");
    result->bytes = std::move(*bytes);
    return result;
  });
}

EMSCRIPTEN_KEEPALIVE const char* krent_values(const KrentResult* result) {
  return result->values.c_str();
}
EMSCRIPTEN_KEEPALIVE const char* krent_error(const KrentResult* result) {
  return result && !result->error.empty() ? result->error.c_str() : nullptr;
}
EMSCRIPTEN_KEEPALIVE const char* krent_text(const KrentResult* result) {
  return result->text.c_str();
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
