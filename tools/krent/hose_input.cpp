#include "hose_input.h"

#include <cstdint>
#include <cstdio>
#include <utility>

#include "diagnostics.h"
#include "hose/gih.h"
#include "hose/hose_tube.h"
#include "os.h"
#include "paths.h"

namespace {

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
  bool overPixelCap = false;
  if (!gih::MakeTubeOfHose(bytes, options.maxPixels, options.hasColumns ? options.columns : 0,
                           options.hasRows ? options.rows : 0, options.frame, tube, reason, &overPixelCap)) {
    Complain(path + ": " + reason + (overPixelCap ? " (--max-pixels raises it)" : ""));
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
