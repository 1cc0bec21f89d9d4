/*
 * Turns each tube job into a GIMP image hose file. RunGih keeps one ModuleSession for every job,
 * claims each output through OutputGuard, then calls TubeToHose. TubeToHose reads the tube's
 * picture and grid through the module, checks that the grid fits the picture, and collects a
 * pointer to the first pixel of each cell. It fills the hose parameters from the tube's settings
 * and writes the bytes through a PendingOutput, which is committed only after every byte has gone
 * out. A failed job is named and sets the exit status, and later jobs still run.
 */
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

// write may take fewer bytes than asked, so it loops from `done` until all are written. A call
// interrupted by a signal is retried. A return of 0 counts as failure, so the loop cannot spin
// forever.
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
  // This check must come before CellBox, so that every cell start computed below lies inside
  // `picture.pixels`.
  if (!cells::GridFits(width, height, cellGrid)) {
    Complain(job.input + ": its grid of " + GridText(grid.columns, grid.rows) + " does not fit its picture");
    return false;
  }
  const TubeSettings& settings = grid.settings;
  // The tube may use fewer cells than the grid holds, so the hose's cell count comes from the
  // settings and not from columns × rows.
  const int32_t used = settings.CellsOf(cellGrid.columns, cellGrid.rows);
  // Every cell, as GIMP writes a hose of a grid; the pipe uses the first `used`.
  std::vector<const uint8_t*> cellStarts;
  for (int32_t k = 0; k < cellGrid.columns * cellGrid.rows; ++k) {
    const cells::Box box = cells::CellBox(width, height, cellGrid, k);
    // The offset counts 4 bytes per pixel. For a 128-wide picture and a cell box at x=32, y=16, it
    // is (16·128+32)·4 = 8320.
    cellStarts.push_back(picture.pixels.data() + (static_cast<size_t>(box.y) * picture.width + box.x) * 4);
  }
  gih::HoseParameters parameters;
  parameters.name = paths::Stem(job.input);
  parameters.cellsInUse = used;
  // Integer division: a 130-wide picture with 4 columns gives 32-pixel cells.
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
  // Every early return below happens before Commit, so a failed job leaves the output uncommitted.
  PendingOutput output;
  std::string error;
  if (!output.Create(job.output, error)) {
    Complain(job.output + ": cannot write: " + error);
    return false;
  }
  if (!WriteAll(output.Descriptor(), *bytes)) {
    // errno still holds the error from the write that failed inside WriteAll.
    Complain(job.output + ": cannot write: " + std::strerror(errno));
    return false;
  }
  if (!output.Commit(error)) {
    Complain(job.output + ": cannot write: " + error);
    return false;
  }
  return true;
}

}  // namespace

// One module session serves every job. The status becomes failed on the first failure and never
// goes back to success.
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
