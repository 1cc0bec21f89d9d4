#include "hose_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "diagnostics.h"
#include "hose/gih.h"
#include "hose/hose_tube.h"
#include "paths.h"

namespace {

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
