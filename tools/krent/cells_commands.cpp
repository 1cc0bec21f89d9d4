// Which road each command takes to the format is said in commands.h. The sized thumbnail's road, the reader,
// also spares it the host's copy of the picture: a file manager runs it for every file in a folder.
#include "cells_commands.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "common/limits.h"
#include "files.h"
#include "grid_value.h"
#include "output_file.h"
#include "paths.h"
#include "picture/cells.h"
#include "progress_bar.h"
#include "psp/qv_file.h"
#include "psp/tube_reader.h"
#include "sheet_text.h"
#include "tube/thumbnail_rule.h"

namespace {

// Takes everything after the last '/'; with no '/' at all, rfind gives npos and npos + 1 wraps to
// 0, so "a/b.tub" gives "b.tub" and "b.tub" stays whole.
std::string FileName(const std::string& path) {
  return path.substr(path.rfind('/') + 1);
}

// The grid a tube's header states and the count of its cells in use, or nothing when the header cannot be
// read (the split names why later).
struct HeaderCells {
  // As the header states it, even when it lies outside the allowed range.
  cells::Grid grid;
  // Left at 0 when the grid is out of range, so no cell names are checked for such a tube.
  int32_t count = 0;
};
// Reads only the header, with no pixels decoded, so that RunSplit can list every cell name before
// any tube is split; an unopenable or unreadable tube gives nothing and is reported later by
// SplitOne.
std::optional<HeaderCells> HeaderGrid(const std::string& path) {
  QvFile file;
  if (!file.Open(path.c_str()).Ok()) return std::nullopt;
  TubeFileReader reader(file);
  if (!reader.ReadInfo(false).Ok()) return std::nullopt;
  const cells::Grid grid{reader.Columns(), reader.Rows()};
  // CellsOf is never asked about a grid outside the limits; the caller skips such a header through
  // GridOutsideRange as well.
  if (!limits::GridInRange(grid.columns, grid.rows)) return HeaderCells{grid, 0};
  return HeaderCells{grid, reader.Settings().CellsOf(grid.columns, grid.rows)};
}

// The folder must be empty or end in '/', as RunSplit makes it; k counts from 1, and count is
// passed along with it because the help text says the names are zero-padded.
std::string CellPath(const std::string& folder, const std::string& tube, int32_t k, int32_t count) {
  return folder + cells::CellFileName(paths::Stem(tube), k, count);
}

// Decodes the tube through the module, checks its grid against the limits and the picture, then
// writes one PNG per cell in use, row by row. A failed write sets the result to false but the
// remaining cells are still written. Under --trim an empty cell is reported, yet it leaves the
// result true.
bool SplitOne(ModuleSession& module, const std::string& path, bool trim, const std::string& folder,
              uint64_t maxPixels, FailureTally& failures) {
  png_io::Picture picture;
  ModuleSession::Grid grid;
  if (!OpenThroughModule(module, path, maxPixels, nullptr, picture, &grid)) return false;
  const cells::Grid cellGrid{grid.columns, grid.rows};
  if (auto outside = GridOutsideRange(cellGrid.columns, cellGrid.rows)) {
    Complain(path + ": " + *outside + "; not split");
    return false;
  }
  // The grid checks and the cell boxes work in signed 32-bit pixels.
  const auto width = static_cast<int32_t>(picture.width), height = static_cast<int32_t>(picture.height);
  if (!cells::GridFits(width, height, cellGrid)) {
    Complain(path + ": its grid of " + GridText(grid.columns, grid.rows) + " does not fit its " +
             std::to_string(width) + " x " + std::to_string(height) + " picture");
    return false;
  }
  // At most one cell per pixel, so the count fits; a tube that uses fewer cells gives only those.
  const int32_t count = grid.settings.CellsOf(cellGrid.columns, cellGrid.rows);
  const std::string stem = paths::Stem(path);
  bool ok = true;
  for (int32_t k = 0; k < count; ++k) {
    // k is 0-based here, while the file names count from 1.
    cells::Box box = cells::CellBox(width, height, cellGrid, k);
    if (trim) {
      // Holds nothing when no pixel in the box has alpha above 0.
      auto bounds = cells::OpaqueBounds(picture, box);
      if (!bounds) {
        Complain(path + ": cell " + std::to_string(k + 1) + " is empty; no file written for it");
        continue;
      }
      box = *bounds;
    }
    png_io::Picture cell = cells::Crop(picture, box);
    // The grid travels with each cell, so that join can put the tube back together as it was.
    cell.tubeGrid = {cellGrid.columns, cellGrid.rows};
    // k + 1 matches the names RunSplit checked in advance, which count k from 1 to count.
    if (!files::WritePng(CellPath(folder, path, k + 1, count), cell, nullptr, &failures)) ok = false;
  }
  return ok;
}

// Order matters: the folder is prepared and its name given a trailing '/', every cell name is
// checked against the output guard, and only then is any tube decoded and written.
int RunSplit(const std::vector<std::string>& tubes, bool trim, bool force, const std::string& outDir,
             uint64_t maxPixels) {
  if (!files::PrepareFolder(outDir)) return kExitFailed;
  // For example "out" becomes "out/"; an empty name stays empty, so the bare cell names land in
  // the current folder.
  const std::string folder = outDir.empty() || outDir.back() == '/' ? outDir : outDir + "/";
  // No cell replaces a tube, whether one of these or any other, nor (without --force) any file at all.
  std::vector<Job> inputs;
  // Splitting has no single output, so each input's output is left empty; the guard learns the
  // inputs so that it can protect them.
  for (const auto& path : tubes) inputs.push_back({path, {}});
  OutputGuard outputs(inputs, files::Kind::kPng, force);
  // Every name is checked before anything is written: a refused split leaves the folder as it was.
  std::string firstClash;
  size_t clashes = 0;
  for (const auto& path : tubes) {
    // A tube whose header cannot be read, or whose grid is out of range, is skipped here; SplitOne
    // meets it again and reports it.
    const auto header = HeaderGrid(path);
    if (!header || GridOutsideRange(header->grid.columns, header->grid.rows)) continue;
    const int32_t count = header->count;
    for (int32_t k = 1; k <= count; ++k) {
      std::string refusal = outputs.Refusal(CellPath(folder, path, k, count));
      if (refusal.empty()) continue;
      // Every clash is counted, but only the text of the first is kept for the message.
      if (clashes++ == 0) firstClash = refusal;
    }
  }
  if (clashes > 0) {
    Complain(firstClash);
    // Two clashes give "1 more cell file stands in the way as well; nothing was split"; three give
    // "2 more cell files stand ...". With a single clash only "nothing was split" follows the
    // first message.
    Complain((clashes > 1 ? std::to_string(clashes - 1) + " more cell file" +
                                (clashes == 2 ? " stands" : "s stand") + " in the way as well; "
                          : std::string()) +
             "nothing was split");
    return kExitFailed;
  }
  // One module session serves every tube in turn.
  ModuleSession module;
  FailureTally failures;
  int status = kExitSuccess;
  for (const auto& path : tubes) {
    // Running out of memory on one tube is reported, and the next tube is still tried.
    try {
      if (!SplitOne(module, path, trim, folder, maxPixels, failures)) status = kExitFailed;
    } catch (const std::bad_alloc&) {
      Complain(path + ": not enough memory to split it");
      status = kExitFailed;
    }
  }
  return status;
}

// One picture to join: a PNG, or one layer of a PSP file.
struct JoinPicture {
  std::string path;
  // SIZE_MAX also tells RunJoin to read the source as a PNG rather than as a layer.
  size_t layer = SIZE_MAX;  // the layer's index among the file's layers; SIZE_MAX for a PNG
};

// The pictures the inputs give, from their headers: a PNG is one, a PSP file one for each of its visible
// raster layers, bottom first.
bool ListJoinPictures(const std::vector<std::string>& inputs, std::vector<JoinPicture>& pictures) {
  // Goes through every input even after a failure, so each bad tube is reported in one run.
  bool ok = true;
  for (const auto& path : inputs) {
    // Standard input, and any path that is not of the tube kind, is taken as one PNG picture with
    // the default layer SIZE_MAX.
    if (path == files::kStandardStream || files::KindOf(path) != files::Kind::kTube) {
      pictures.push_back({path});
      continue;
    }
    QvFile file;
    if (!files::OpenTube(path, file)) {
      ok = false;
      continue;
    }
    TubeFileReader reader(file);
    if (!reader.ReadInfo(false).Ok()) {
      Complain(path + ": " + reader.Reason());
      ok = false;
      continue;
    }
    // Used to tell whether this tube added any layer at all.
    const size_t before = pictures.size();
    const auto& layers = reader.Layers();
    // Takes a layer only if its kind ends in "raster", it is visible and both its sides are above
    // 0, in the order the reader lists the layers.
    for (size_t i = 0; i < layers.size(); ++i)
      if (std::string_view(layers[i].kind).ends_with("raster") && layers[i].visible && layers[i].width > 0 &&
          layers[i].height > 0)
        pictures.push_back({path, i});
    if (pictures.size() == before) {
      Complain(path + ": has no visible raster layer to join");
      ok = false;
    }
  }
  return ok;
}

// One layer's stored pixels, as they are in the file.
bool ReadLayerPicture(const JoinPicture& source, uint64_t maxPixels, png_io::Picture& picture) {
  // Opens the file and reads its header again for each layer, so each layer costs one reread of
  // the header.
  QvFile file;
  if (!files::OpenTube(source.path, file)) return false;
  TubeFileReader reader(file);
  // The index is checked against the layers read now before it is used to index them.
  if (!reader.ReadInfo(false).Ok() || source.layer >= reader.Layers().size()) {
    Complain(source.path + ": " + reader.Reason());
    return false;
  }
  const TubeFileReader::Layer& layer = reader.Layers()[source.layer];
  const std::string name = source.path + ": layer " + std::to_string(source.layer + 1);
  // Multiplied in 64 bits, so that two large 32-bit sides such as 70000 x 70000 cannot wrap around
  // before the comparison.
  if (static_cast<uint64_t>(layer.width) * static_cast<uint64_t>(layer.height) > maxPixels) {
    Complain(name + ": too large: " + std::to_string(layer.width) + " x " + std::to_string(layer.height) +
             " pixels is more than the limit of " + std::to_string(maxPixels) +
             " pixels (--max-pixels raises it)");
    return false;
  }
  // Built without a buffer; AllocatePixels then gives it one of the layer's full size as RGBA.
  Image<unsigned char> image(
      kRGBAlphaFormat, Rect(0, 0, static_cast<int32_t>(layer.width), static_cast<int32_t>(layer.height)),
      nullptr);
  image.AllocatePixels();
  if (!reader.ReadLayerPixels(source.layer, image).Ok()) {
    Complain(name + ": " + reader.Reason());
    return false;
  }
  picture = files::PictureOf(image);
  return true;
}

// The last argument is the output and every other argument is an input; the parser asks for at
// least two. The steps are: check the output, list and read the pictures, choose the grid, check
// the cell and total sizes, join the pictures, and save through the module.
int RunJoin(const std::vector<std::string>& arguments, bool frame, int columns, int rows,
            const TubeOptions& tubeOptions, uint64_t maxPixels) {
  const std::string output = arguments.back();
  const std::vector<std::string> inputs(arguments.begin(), arguments.end() - 1);
  std::vector<Job> jobs;
  for (const auto& input : inputs) jobs.push_back({input, output});
  // The output is refused before any input is opened.
  OutputGuard guard(jobs, files::Kind::kTube);
  if (const std::string refusal = guard.Refusal(output); !refusal.empty()) {
    Complain(refusal);
    return kExitFailed;
  }
  std::vector<JoinPicture> sources;
  if (!ListJoinPictures(inputs, sources)) {
    Complain(output + ": not saved");
    return kExitFailed;
  }
  // A frame is chosen either by the flag or by the output's name.
  frame = frame || paths::IsFrameName(output);
  // The 3 x 3 frame grid, replaced below for stamp files.
  cells::Grid grid{limits::kFrameGrid, limits::kFrameGrid};
  if (frame) {
    if (columns != 0 || rows != 0)
      return Usage("--columns and --rows apply to stamp files; a frame file is always 3 x 3");
    // Counts the pictures after the PSP files are expanded into layers, not the arguments.
    if (sources.size() != static_cast<size_t>(limits::kFrameGrid * limits::kFrameGrid))
      return Usage("a frame file is joined from exactly 9 pictures, not " + std::to_string(sources.size()));
  } else {
    std::string error;
    // Per the help text, 6 pictures give 3 x 2 and 7 give 7 x 1 when no side is given.
    auto chosen = cells::ChooseJoinGrid(sources.size(), columns, rows, error);
    if (!chosen) return Usage(error);
    grid = *chosen;
  }
  TubeOptions::Values tube;
  // Checks the tube options against the kind of file and its cell count, and fills in tube.
  if (std::string problem = tubeOptions.Check(frame, grid.columns * grid.rows, tube); !problem.empty())
    return Usage(problem);
  // Cells left empty after the last picture are no stamps.
  if (!frame && !tube.cells && sources.size() < static_cast<size_t>(grid.columns * grid.rows))
    tube.cells = static_cast<int32_t>(sources.size());

  // Every source is read even after a failure, so all unreadable pictures are reported together.
  std::vector<png_io::Picture> pictures(sources.size());
  bool ok = true;
  for (size_t i = 0; i < sources.size(); ++i) {
    const bool read = sources[i].layer == SIZE_MAX ? files::ReadPng(sources[i].path, maxPixels, pictures[i])
                                                   : ReadLayerPicture(sources[i], maxPixels, pictures[i]);
    if (!read) ok = false;
  }
  if (!ok) {
    Complain(output + ": not saved");
    return kExitFailed;
  }
  // The joined picture is as large as its cells make it: said in the pictures' terms before it is made.
  const cells::JoinedSize cellSize = cells::MeasureJoin(pictures, grid);
  if (!frame && (cellSize.cellWidth < limits::kMinCellSide || cellSize.cellHeight < limits::kMinCellSide)) {
    Complain(output + ": not saved: each cell needs at least " + std::to_string(limits::kMinCellSide) +
             " x " + std::to_string(limits::kMinCellSide) +
             " pixels, and the largest of these pictures is only " + std::to_string(cellSize.cellWidth) +
             " x " + std::to_string(cellSize.cellHeight));
    return kExitFailed;
  }
  // Cells of one split join back into the grid they were cut from.
  if (!frame && columns == 0 && rows == 0) {
    std::string error;
    // When no grid was asked for, a grid recorded in the cells, such as the tubeGrid written by
    // split, replaces the chosen one; if none is found the error is dropped and the chosen grid
    // stays.
    if (auto recorded = cells::JoinGrid(pictures, 0, 0, error)) grid = *recorded;
  }
  // The joined picture counts against the pixel cap like any picture krent makes from what files claim.
  const cells::JoinedSize size = cells::MeasureJoin(pictures, grid);
  // The cap is clamped to INT64_MAX so that the cast to signed cannot wrap.
  if (size.width * size.height > static_cast<int64_t>(std::min<uint64_t>(maxPixels, INT64_MAX))) {
    Complain(output + ": not saved: " + GridText(grid.columns, grid.rows) + " of " +
             std::to_string(size.cellWidth) + " x " + std::to_string(size.cellHeight) + " make " +
             std::to_string(size.width) + " x " + std::to_string(size.height) +
             " pixels, more than the limit of " + std::to_string(maxPixels) +
             " pixels (--max-pixels raises it)");
    return kExitFailed;
  }
  png_io::Picture sheet;
  std::string error;
  if (!cells::JoinPictures(pictures, grid, sheet, error)) {
    Complain(output + ": not saved: " + error);
    return kExitFailed;
  }

  ModuleSession module;
  SaveOptions options;
  options.frame = frame;
  // Columns and rows are passed only for stamp files.
  options.hasColumns = options.hasRows = !frame;
  options.columns = grid.columns;
  options.rows = grid.rows;
  options.tube = tube;
  return SaveThroughModule(module, std::move(sheet), output, output, options, false, nullptr) ? kExitSuccess
                                                                                              : kExitFailed;
}

// The height in pixels asked of the font for both label lines.
constexpr int32_t kFontPixels = 12;
// The side in pixels of each checkerboard square behind the pictures.
constexpr int32_t kChecker = 8;
constexpr uint8_t kBackground[3] = {244, 244, 244};
constexpr uint8_t kCheckerLight[3] = {255, 255, 255};
constexpr uint8_t kCheckerDark[3] = {214, 214, 214};
constexpr uint8_t kGridLine[3] = {0, 112, 224};
// The weight out of 255 that Blend gives the grid line over what lies beneath.
constexpr int kGridLineAlpha = 176;
// A cell drawn narrower or shorter than this turns off the inner grid lines.
constexpr int32_t kMinCellOnSheet = 6;
constexpr uint8_t kNameColour[3] = {24, 24, 24};
constexpr uint8_t kGridTextColour[3] = {96, 96, 96};

// The font comes from the system's DejaVu package; KRENT_FONT names another TrueType file.
std::string SheetFontPath() {
  // An empty KRENT_FONT counts as unset.
  const char* chosen = std::getenv("KRENT_FONT");
  return chosen && *chosen ? chosen : KRENT_SHEET_FONT;
}

// Mixes colour over the RGB pixel p with weight alpha out of 255, rounding to the nearest value:
// alpha 0 keeps p, alpha 255 gives colour exactly, and black over 255 at alpha 128 gives (255 *
// 127 + 127) / 255 = 127.
void Blend(uint8_t* p, const uint8_t colour[3], int alpha) {
  for (int c = 0; c < 3; ++c)
    p[c] = static_cast<uint8_t>((colour[c] * alpha + p[c] * (255 - alpha) + 127) / 255);
}

// One tube as drawn on the sheet: a tile-sized RGB square, the picture in it over a checkerboard, the grid's
// lines over the cells.
struct Tile {
  // The file name without its folder, for the label's first line.
  std::string name;
  // The grid described in words, for the label's second line.
  std::string gridText;
  // Exactly side x side pixels with three channels, so RunSheet can copy it row by row.
  png_io::Picture square;
};

// `used` of the grid's cells hold stamps; the cells after them are left out of the tile.
Tile DrawTile(const std::string& path, png_io::Picture picture, const cells::Grid& grid, int32_t used,
              int32_t side) {
  const auto w = static_cast<int32_t>(picture.width);
  const auto h = static_cast<int32_t>(picture.height);
  const cells::Fit fit = cells::FitInSquare(w, h, side);
  const png_io::Picture scaled = cells::Scale(std::move(picture), fit.width, fit.height);
  Tile tile;
  tile.name = FileName(path);
  const bool allUsed = used == grid.columns * grid.rows;
  // A 120 x 90 tube in a 4 x 3 grid with 7 cells used gives "7 of 4 × 3 cells of 30 × 30"; with
  // all 12 used, the "7 of " part is left out.
  tile.gridText = (allUsed ? "" : std::to_string(used) + " of ") + std::to_string(grid.columns) + " \u00d7 " +
                  std::to_string(grid.rows) + " cells of " + std::to_string(w / grid.columns) + " \u00d7 " +
                  std::to_string(h / grid.rows);
  // Maps a tile pixel back to the source pixel, then to its cell. With w = 120, fit.width = 60 and
  // cells of 30, x = 50 gives 100 / 30 = column 3; with h = 90, fit.height = 45 and y = 20, it
  // gives row 1. Cell 1 * 4 + 3 = 7 is then unused when used is 7. Remainder pixels map past the
  // last column or row and are drawn.
  auto unused = [&](int32_t x, int32_t y) {
    if (allUsed) return false;
    const int64_t column = int64_t{x} * w / fit.width / (w / grid.columns);
    const int64_t row = int64_t{y} * h / fit.height / (h / grid.rows);
    return column < grid.columns && row < grid.rows && row * grid.columns + column >= used;
  };
  png_io::Picture& square = tile.square;
  square.width = square.height = static_cast<uint32_t>(side);
  square.channels = 3;
  // Three bytes per pixel, then filled with the background colour.
  square.pixels.resize(square.RowBytes() * square.height);
  for (size_t i = 0; i < square.pixels.size(); i += 3)
    std::copy(kBackground, kBackground + 3, &square.pixels[i]);

  // Centred across, standing on the tile's bottom edge, so that the text under it stays close.
  const cells::Box at{(side - fit.width) / 2, side - fit.height, fit.width, fit.height};
  auto pixel = [&square](int32_t x, int32_t y) {
    return square.pixels.data() + static_cast<size_t>(y) * square.RowBytes() + static_cast<size_t>(x) * 3;
  };
  for (int32_t y = 0; y < fit.height; ++y) {
    for (int32_t x = 0; x < fit.width; ++x) {
      if (unused(x, y)) continue;
      uint8_t* p = pixel(at.x + x, at.y + y);
      // The checker counts from the picture's own corner, not the tile's.
      const uint8_t* checker = ((x / kChecker + y / kChecker) % 2) == 0 ? kCheckerLight : kCheckerDark;
      std::copy(checker, checker + 3, p);
      // The scaled picture is read at four bytes per pixel, and its fourth byte weighs the colour
      // over the checker.
      const uint8_t* s =
          scaled.pixels.data() + (static_cast<size_t>(y) * scaled.width + static_cast<size_t>(x)) * 4;
      Blend(p, s, s[3]);
    }
  }
  // Lines on the cells' edges; the remainder that no cell covers lies outside the last ones.
  auto scaledX = [&](int32_t c) {
    return std::min(fit.width - 1, static_cast<int32_t>(int64_t{c} * (w / grid.columns) * fit.width / w));
  };
  auto scaledY = [&](int32_t r) {
    return std::min(fit.height - 1, static_cast<int32_t>(int64_t{r} * (h / grid.rows) * fit.height / h));
  };
  // The last cells' far edges, which fall short of the picture's edge when the grid leaves a
  // remainder.
  const int32_t right = scaledX(grid.columns), bottom = scaledY(grid.rows);
  // Cells drawn smaller than a few pixels would vanish under their lines: then only the grid's outline shows.
  const bool dense = int64_t{right} < int64_t{kMinCellOnSheet} * grid.columns ||
                     int64_t{bottom} < int64_t{kMinCellOnSheet} * grid.rows;
  // In a dense tile, only the first and the last line of each direction are drawn.
  auto drawn = [dense](int32_t line, int32_t last) { return !dense || line == 0 || line == last; };
  for (int32_t c = 0; c <= grid.columns; ++c) {
    if (!drawn(c, grid.columns)) continue;
    for (int32_t y = 0; y <= bottom; ++y)
      Blend(pixel(at.x + scaledX(c), at.y + y), kGridLine, kGridLineAlpha);
  }
  for (int32_t r = 0; r <= grid.rows; ++r) {
    if (!drawn(r, grid.rows)) continue;
    for (int32_t x = 0; x <= right; ++x) {
      // The crossings are drawn once, by the columns.
      bool crossing = false;
      // Skipping pixels that a drawn column line already covers keeps each crossing from being
      // blended twice and coming out darker.
      for (int32_t c = 0; c <= grid.columns && !crossing; ++c)
        crossing = drawn(c, grid.columns) && scaledX(c) == x;
      if (!crossing) Blend(pixel(at.x + x, at.y + scaledY(r)), kGridLine, kGridLineAlpha);
    }
  }
  return tile;
}

// The font is loaded before any tube is decoded, so a missing font fails at once. A tube that
// cannot be drawn is reported and left off the sheet, and the run fails if none can be drawn.
int RunSheet(const std::vector<std::string>& arguments, uint64_t maxPixels) {
  const std::string output = arguments.back();
  const std::vector<std::string> tubes(arguments.begin(), arguments.end() - 1);
  std::vector<Job> jobs;
  for (const auto& tube : tubes) jobs.push_back({tube, output});
  OutputGuard guard(jobs, files::Kind::kPng);
  if (const std::string refusal = guard.Refusal(output); !refusal.empty()) {
    Complain(refusal);
    return kExitFailed;
  }
  SheetText text;
  std::string error;
  if (!text.Load(SheetFontPath(), kFontPixels, error)) {
    Complain(error + " (set KRENT_FONT to a TrueType font file)");
    return kExitFailed;
  }
  const cells::SheetStyle style;
  ModuleSession module;
  std::vector<Tile> tiles;
  int status = kExitSuccess;
  for (const auto& path : tubes) {
    png_io::Picture picture;
    ModuleSession::Grid grid;
    if (!OpenThroughModule(module, path, maxPixels, nullptr, picture, &grid)) {
      status = kExitFailed;
      continue;
    }
    const cells::Grid cellGrid{grid.columns, grid.rows};
    if (auto outside = GridOutsideRange(grid.columns, grid.rows)) {
      Complain(path + ": " + *outside + "; not drawn");
      status = kExitFailed;
      continue;
    }
    if (!cells::GridFits(static_cast<int32_t>(picture.width), static_cast<int32_t>(picture.height),
                         cellGrid)) {
      Complain(path + ": its grid of " + GridText(grid.columns, grid.rows) + " does not fit its picture");
      status = kExitFailed;
      continue;
    }
    try {
      const int32_t used = grid.settings.CellsOf(cellGrid.columns, cellGrid.rows);
      tiles.push_back(DrawTile(path, std::move(picture), cellGrid, used, style.tileSide));
    } catch (const std::bad_alloc&) {
      Complain(path + ": not enough memory to draw it");
      status = kExitFailed;
    }
  }
  if (tiles.empty()) {
    Complain(output + ": not written: no tube could be drawn");
    return kExitFailed;
  }

  // Lays out one tile and one label box per drawn tube, in the order of the arguments.
  const cells::SheetLayout layout = cells::LayOutSheet(tiles.size(), style);
  png_io::Picture sheet;
  sheet.width = static_cast<uint32_t>(layout.width);
  sheet.height = static_cast<uint32_t>(layout.height);
  sheet.channels = 3;
  sheet.pixels.assign(sheet.RowBytes() * sheet.height, 0);
  for (size_t i = 0; i < sheet.pixels.size(); i += 3)
    std::copy(kBackground, kBackground + 3, &sheet.pixels[i]);
  // Each of the box's rows takes one whole row of the tile's square, so the copy relies on the box
  // being as wide as the square.
  for (size_t i = 0; i < tiles.size(); ++i) {
    const cells::Box& box = layout.tiles[i];
    for (int32_t y = 0; y < box.height; ++y)
      std::copy_n(tiles[i].square.pixels.data() + static_cast<size_t>(y) * tiles[i].square.RowBytes(),
                  tiles[i].square.RowBytes(),
                  sheet.pixels.data() + static_cast<size_t>(box.y + y) * sheet.RowBytes() +
                      static_cast<size_t>(box.x) * 3);
    const cells::Box& label = layout.labels[i];
    // The first baseline sits 4 pixels below the label's top plus the font's ascent, and the
    // second sits one line height lower; Fitted shapes each line to the label's width.
    const int32_t first = label.y + 4 + text.Ascent();
    text.Draw(sheet, label.x, first, text.Fitted(tiles[i].name, label.width), kNameColour);
    text.Draw(sheet, label.x, first + text.LineHeight(), text.Fitted(tiles[i].gridText, label.width),
              kGridTextColour);
  }
  // The sheet is written even when some tubes failed, and the status still reports them.
  if (!files::WritePng(output, sheet)) return kExitFailed;
  return status;
}

// A three-channel picture is returned unchanged; any other is read as four bytes per pixel, and
// its alpha is dropped without compositing.
png_io::Picture WithoutAlpha(const png_io::Picture& picture) {
  if (picture.channels == 3) return picture;
  png_io::Picture rgb;
  rgb.width = picture.width;
  rgb.height = picture.height;
  rgb.channels = 3;
  rgb.pixels.resize(rgb.RowBytes() * rgb.height);
  for (size_t i = 0, j = 0; i < picture.pixels.size(); i += 4, j += 3)
    std::copy_n(&picture.pixels[i], 3, &rgb.pixels[j]);
  return rgb;
}

png_io::Picture WithAlpha(png_io::Picture picture) {
  png_io::AddOpaqueAlpha(picture);
  return picture;
}

// A side no larger than the embedded thumbnail's uses that thumbnail. Otherwise only the part of
// the picture that will be shown is decoded and scaled down to the side.
bool SizedThumbnail(const Job& job, int32_t side, uint64_t maxPixels, FailureTally& failures) {
  QvFile file;
  TubeFileReader reader(file);
  // The embedded thumbnail's pixels are decoded only when it may be what is shown.
  const bool small = side <= kThumbnailSide;
  if (!files::ReadTubeInfo(job.input, file, reader, small)) return false;
  const Image<unsigned char>* embedded = reader.Thumbnail();
  try {
    // An empty embedded thumbnail, or none at all, falls through to decoding the picture.
    if (small && embedded && embedded->Width() > 0 && embedded->Height() > 0) {
      png_io::Picture thumbnail = files::PictureOf(*embedded);
      const auto longer = static_cast<int32_t>(std::max(thumbnail.width, thumbnail.height));
      if (longer > side) {
        const cells::Fit fit = cells::FitInSquare(static_cast<int32_t>(thumbnail.width),
                                                  static_cast<int32_t>(thumbnail.height), side);
        // Scaled with an opaque alpha added, then turned back to RGB; a thumbnail that already
        // fits is written at its own size.
        thumbnail = WithoutAlpha(cells::Scale(WithAlpha(std::move(thumbnail)), fit.width, fit.height));
      }
      return files::WritePng(job.output, thumbnail, nullptr, &failures);
    }

    // The thumbnail shows the top-left cell when it is large enough: a grid no cut follows picks no cell.
    if (auto outside = GridOutsideRange(reader.Columns(), reader.Rows())) {
      Complain(job.input + ": " + *outside + "; no thumbnail made");
      return false;
    }
    // The pixel cap is checked before any pixel buffer is allocated.
    if (!SizeFits(job.input, reader, maxPixels)) return false;
    // A grid that does not fit the picture shows the whole picture.
    int32_t columns = reader.Columns(), rows = reader.Rows(), cellCount = reader.Settings().cells;
    // Falls back to one cell covering the whole picture.
    if (!cells::GridFits(reader.Width(), reader.Height(), {columns, rows})) columns = rows = cellCount = 1;
    const ThumbnailRects rects =
        ComputeThumbnailRects(Rect(0, 0, reader.Width(), reader.Height()), columns, rows, side, cellCount);
    const Rect& source = rects.source;
    png_io::Picture picture;
    picture.width = static_cast<uint32_t>(source.Width());
    picture.height = static_cast<uint32_t>(source.Height());
    picture.channels = 4;
    picture.pixels.resize(picture.RowBytes() * picture.height);
    // Only the rows of what is shown are decoded, straight into the picture's buffer.
    Image<unsigned char> shown(kRGBAlphaFormat, source, picture.pixels.data());
    if (!reader.ReadLayer(shown, nullptr, 0.0, 1.0).Ok()) {
      Complain(job.input + ": " + reader.Reason());
      return false;
    }
    // A thumbnail never enlarges what it shows.
    const int32_t width = std::min(rects.thumbnail.right, static_cast<int32_t>(picture.width));
    const int32_t height = std::min(rects.thumbnail.bottom, static_cast<int32_t>(picture.height));
    return files::WritePng(job.output, cells::Scale(std::move(picture), width, height), nullptr, &failures);
  } catch (const std::bad_alloc&) {
    Complain(job.input + ": not enough memory for its " + std::to_string(reader.Width()) + " x " +
             std::to_string(reader.Height()) + " picture");
    return false;
  }
}

}  // namespace

// Each job claims its output before its thumbnail is made; a refused claim skips that job, and the
// remaining jobs still run.
int RunSizedThumbnail(const std::vector<Job>& jobs, int side, uint64_t maxPixels) {
  int status = kExitSuccess;
  OutputGuard outputs(jobs, files::Kind::kPng);
  FailureTally failures;
  for (const auto& job : jobs)
    if (!outputs.Claim(job) || !SizedThumbnail(job, side, maxPixels, failures)) status = kExitFailed;
  return status;
}

// Registers split, join and sheet on the app; all three --max-pixels options write into the same
// maxPixelsText.
CellCommands::CellCommands(CLI::App& app, const CLI::Validator& gridValue, const CLI::Validator& pixelCount,
                           const std::string& maxPixelsHelp, std::string& maxPixelsText) {
  split_ = app.add_subcommand("split", "Write each cell of stamp and frame files as a PNG, row by row");
  split_->add_flag("--trim", trim_,
                   "Crop each cell to its pixels with alpha above 0; an empty cell gives no file");
  split_->add_option("--out-dir", outDir_, "Write the cells into DIR (default: the current folder)");
  split_->add_flag("--force", force_, "Replace cell files that already exist (never a file of another kind)");
  split_->add_option("--max-pixels", maxPixelsText, maxPixelsHelp)->check(pixelCount);
  split_->add_option("files", splitPaths_, "TUBE...")->required();
  split_->footer(
      "Cells are named <name>-<k>.png, k from 1 and zero-padded: sprites-01.png ... sprites-12.png.\n"
      "The remainder column and row that no cell covers are left out.");

  join_ = app.add_subcommand("join", "Join PNG pictures, in the order given, into a stamp or frame file");
  join_->add_flag("--frame", frame_, "Join exactly 9 pictures into a frame file (3 x 3 cells)");
  // The option handles are kept so that Run can tell a side given from one left out.
  columns_ = join_->add_option("--columns", columnsText_, "Columns of the grid (1-50)")->check(gridValue);
  rows_ = join_->add_option("--rows", rowsText_, "Rows of the grid (1-50)")->check(gridValue);
  joinTube_.AddTo(*join_);
  join_->add_option("--max-pixels", maxPixelsText, maxPixelsHelp)->check(pixelCount);
  // At least one picture and the output.
  join_->add_option("files", joinPaths_, "PICTURE.png... OUT")->required()->expected(2, -1);
  join_->footer(
      "Each cell is as wide as the widest picture and as tall as the tallest; each picture is centred\n"
      "in its cell on transparent pixels. Without a grid, columns x rows is the count, closest to\n"
      "square (6 -> 3 x 2, 7 -> 7 x 1); when no such grid fits 50 x 50, the one with the fewest empty\n"
      "cells. The tube is saved through the module as `save` does; fewer pictures than cells are its\n"
      "cell count unless --cells says otherwise.");

  sheet_ = app.add_subcommand("sheet", "Draw a contact sheet of stamp and frame files into a PNG");
  sheet_->add_option("--max-pixels", maxPixelsText, maxPixelsHelp)->check(pixelCount);
  sheet_->add_option("files", sheetPaths_, "TUBE... OUT.png (- writes standard output)")
      ->required()
      ->expected(2, -1);
}

// Gives nothing when none of these three subcommands was chosen, so the caller can try others.
std::optional<int> CellCommands::Run(uint64_t maxPixels) const {
  if (*split_) return RunSplit(splitPaths_, trim_, force_, outDir_, maxPixels);
  if (*join_) {
    const std::string& output = joinPaths_.back();
    if (output == files::kStandardStream)
      return Usage("a tube file needs a real file to be written to, not standard output");
    // Refuses a .png output, which would otherwise be overwritten by a tube when the output was
    // left off the end.
    if (paths::Extension(output) == "png")
      return Usage(output + " would become a tube file; name the output last, for example joined.tub");
    try {
      // The validator has let only plain numbers of 1 to 50 through; 0 stands for a side not given.
      const int columns = columns_->count() > 0 ? ParseGridValue(columnsText_).value_or(0) : 0;
      const int rows = rows_->count() > 0 ? ParseGridValue(rowsText_).value_or(0) : 0;
      return RunJoin(joinPaths_, frame_, columns, rows, joinTube_, maxPixels);
    } catch (const std::bad_alloc&) {
      Complain(output + ": not saved: not enough memory for the joined picture");
      return kExitFailed;
    }
  }
  if (*sheet_) {
    const std::string& output = sheetPaths_.back();
    // Refused before any tube is decoded.
    if (files::TerminalOutput(output)) return Usage(files::kTerminalOutputRefusal);
    if (output != files::kStandardStream && paths::Extension(output) != "png")
      return Usage("the sheet is a PNG; name the output last, ending in .png (or - for standard output)");
    return RunSheet(sheetPaths_, maxPixels);
  }
  return std::nullopt;
}
