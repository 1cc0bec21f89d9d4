#include "hose_commands.h"

#include <cstdio>
#include <cstring>
#include <new>
#include <span>

#include "common/limits.h"
#include "common/tube_settings.h"
#include "files.h"
#include "hose/gih.h"
#include "hose/hose_tube.h"
#include "module_session.h"
#include "os.h"
#include "output_file.h"
#include "paths.h"
#include "picture/cells.h"

namespace {

bool TubeToHose(ModuleSession& module, const Job& job, uint64_t maxPixels) {
  png_io::Picture picture;
  ModuleSession::Grid grid;
  if (!OpenThroughModule(module, job.input, maxPixels, nullptr, picture, &grid)) return false;
  const cells::Grid cellGrid{grid.columns, grid.rows};
  const auto width = static_cast<int32_t>(picture.width), height = static_cast<int32_t>(picture.height);
  if (!cells::GridFits(width, height, cellGrid)) {
    Complain(job.input + ": its grid of " + GridText(grid.columns, grid.rows) + " does not fit its picture");
    return false;
  }
  const TubeSettings& settings = grid.settings;
  const int32_t used = settings.CellsOf(cellGrid.columns, cellGrid.rows);
  // Every cell, as GIMP writes a hose of a grid; the pipe uses the first `used`.
  std::vector<const uint8_t*> cellStarts;
  for (int32_t k = 0; k < cellGrid.columns * cellGrid.rows; ++k) {
    const cells::Box box = cells::CellBox(width, height, cellGrid, k);
    cellStarts.push_back(picture.pixels.data() + (static_cast<size_t>(box.y) * picture.width + box.x) * 4);
  }
  gih::HoseParameters parameters;
  parameters.name = paths::Stem(job.input);
  parameters.cellsInUse = used;
  parameters.cellWidth = width / cellGrid.columns;
  parameters.cellHeight = height / cellGrid.rows;
  parameters.cols = cellGrid.columns;
  parameters.rows = cellGrid.rows;
  parameters.step = settings.step;
  // The module records only values in range, so each names itself.
  parameters.placement = tube_settings::kPlacementNames[settings.placement];
  parameters.selection = tube_settings::kSelectionNames[settings.selection];
  const auto bytes = gih::WriteHose(parameters, cellStarts, picture.RowBytes());
  if (!bytes) {
    Complain(job.input + ": too large for a hose in this machine's memory");
    return false;
  }
  PendingOutput output;
  std::string error;
  if (!output.Create(job.output, error)) {
    Complain(job.output + ": cannot write: " + error);
    return false;
  }
  std::FILE* stream = output.Stream(error);
  if (!stream) {
    Complain(job.output + ": cannot write: " + error);
    return false;
  }
  if (std::fwrite(bytes->data(), 1, bytes->size(), stream) != bytes->size()) {
    Complain(job.output + ": cannot write: " + os::LastError());
    return false;
  }
  if (!output.Commit(error)) {
    Complain(job.output + ": cannot write: " + error);
    return false;
  }
  return true;
}

// The whole file, when its size can belong to a hose whose brushes fit `maxPixels`: a hose larger than that
// is refused before it is read.
bool ReadWhole(const std::string& path, uint64_t maxPixels, std::vector<uint8_t>& bytes) {
  std::FILE* file = os::OpenStream(path, "rb");
  if (!file) {
    Complain(path + ": cannot read: " + os::LastError());
    return false;
  }
  uint64_t size = 0;
  if (!os::RegularFileSize(file, size)) {
    Complain(path + ": cannot read: not a regular file");
    std::fclose(file);
    return false;
  }
  // Every brush is at most 4 bytes a pixel of the tube it becomes, after its header and the two lines.
  const uint64_t largest =
      maxPixels * 4 + uint64_t{gih::kMaxBrushes} * (28 + gih::kMaxLine) + 2 * (gih::kMaxLine + 1);
  if (size > largest || size > SIZE_MAX / 2) {
    Complain(path + ": a hose of " + std::to_string(size) + " bytes holds more than the limit of " +
             std::to_string(maxPixels) + " pixels (--max-pixels raises it)");
    std::fclose(file);
    return false;
  }
  bytes.resize(static_cast<size_t>(size));
  const size_t done = std::fread(bytes.data(), 1, bytes.size(), file);
  const std::string reason = std::ferror(file) ? os::LastError() : "the file shrank while read";
  std::fclose(file);
  if (done != bytes.size()) {
    Complain(path + ": cannot read: " + reason);
    return false;
  }
  return true;
}

}  // namespace

bool IsHoseName(const std::string& path) {
  return paths::Extension(path) == "gih";
}

bool ReadHoseAsTube(const std::string& path, SaveOptions& options, png_io::Picture& picture) {
  std::vector<uint8_t> bytes;
  if (!ReadWhole(path, options.maxPixels, bytes)) return false;
  gih::HoseTube tube;
  std::string reason;
  if (!gih::MakeTubeOfHose(bytes, options.maxPixels, options.hasColumns ? options.columns : 0,
                           options.hasRows ? options.rows : 0, options.frame, tube, reason)) {
    Complain(path + ": " + reason +
             (reason.find("the limit of") != std::string::npos ? " (--max-pixels raises it)" : ""));
    return false;
  }
  picture = std::move(tube.picture);
  if (options.frame) return true;
  options.hasColumns = options.hasRows = true;
  options.columns = tube.grid.columns;
  options.rows = tube.grid.rows;
  // The hose's values, unless the options say otherwise.
  TubeOptions::Values& values = options.tube;
  if (!values.cells) values.cells = tube.cells;
  if (!values.step) values.step = tube.step;
  if (!values.placement) values.placement = tube.placement;
  if (!values.selection) values.selection = tube.selection;
  return true;
}

int RunGih(const std::vector<Job>& jobs, uint64_t maxPixels) {
  ModuleSession module;
  int status = kExitSuccess;
  OutputGuard outputs(jobs, files::Kind::kTube);
  for (const auto& job : jobs) {
    try {
      if (!outputs.Claim(job) || !TubeToHose(module, job, maxPixels)) status = kExitFailed;
    } catch (const std::bad_alloc&) {
      Complain(job.input + ": out of memory");
      status = kExitFailed;
    }
  }
  return status;
}
