#include "hose_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <span>

#include "common/limits.h"
#include "common/tube_settings.h"
#include "files.h"
#include "hose/gih.h"
#include "hose/hose_tube.h"
#include "module_session.h"
#include "output_file.h"
#include "paths.h"
#include "picture/cells.h"

namespace {

bool WriteAll(int fd, const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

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
  if (!WriteAll(output.Descriptor(), *bytes)) {
    Complain(job.output + ": cannot write: " + std::strerror(errno));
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
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    Complain(path + ": cannot read: " + std::strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    Complain(path + ": cannot read: not a regular file");
    close(fd);
    return false;
  }
  // Every brush is at most 4 bytes a pixel of the tube it becomes, after its header and the two lines.
  const uint64_t largest =
      maxPixels * 4 + uint64_t{gih::kMaxBrushes} * (28 + gih::kMaxLine) + 2 * (gih::kMaxLine + 1);
  const auto size = static_cast<uint64_t>(status.st_size);
  if (size > largest || size > SIZE_MAX / 2) {
    Complain(path + ": a hose of " + std::to_string(size) + " bytes holds more than the limit of " +
             std::to_string(maxPixels) + " pixels (--max-pixels raises it)");
    close(fd);
    return false;
  }
  bytes.resize(static_cast<size_t>(size));
  size_t done = 0;
  errno = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const int readError = errno;
  close(fd);
  if (done != bytes.size()) {
    Complain(path +
             ": cannot read: " + (readError ? std::strerror(readError) : "the file shrank while read"));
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
