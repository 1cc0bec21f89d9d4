#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>

#include "files.h"
#include "module_session.h"
#include "output_file.h"
#include "paths.h"
#include "png_io.h"
#include "progress_bar.h"
#include "psp/qv_file.h"
#include "psp/tube_reader.h"

namespace {

// Refuses a job whose output is its own input or the output of an earlier job of the same call.
bool OutputIsFree(const Job& job, std::set<std::string>& taken) {
  if (job.output == files::kStandardStream) return true;
  if (job.output == job.input || SameFile(job.input, job.output)) {
    Complain(job.input + ": the output would replace the input");
    return false;
  }
  if (!taken.insert(job.output).second) {
    Complain(job.input + ": " + job.output + " is already the output of another input");
    return false;
  }
  return true;
}

std::string GridText(int32_t columns, int32_t rows) {
  return std::to_string(columns) + (columns == 1 ? " column x " : " columns x ") + std::to_string(rows) +
         (rows == 1 ? " row" : " rows");
}

bool DescribeTube(const std::string& path) {
  QvFile file;
  if (!files::OpenTube(path, file)) return false;
  TubeFileReader reader(file);
  if (!reader.ReadInfo().Ok()) {
    Complain(path + ": not a tube file");
    return false;
  }
  Image<unsigned char> layer(kRGBAlphaFormat, Rect(0, 0, reader.Width(), reader.Height()), nullptr, 0);
  try {
    layer.AllocatePixels();
  } catch (const std::bad_alloc&) {
    Complain(path + ": not enough memory for its " + std::to_string(reader.Width()) + " x " +
             std::to_string(reader.Height()) + " picture");
    return false;
  }
  if (!reader.ReadLayer(layer, nullptr, 0.0, 1.0).Ok()) {
    Complain(path + ": not a tube file (its picture cannot be decoded)");
    return false;
  }
  int32_t columns = reader.Columns(), rows = reader.Rows();
  std::printf("%s\n", path.c_str());
  std::printf("  version    %d\n", reader.MajorVersion());
  std::printf("  size       %" PRId32 " x %" PRId32 "\n", reader.Width(), reader.Height());
  std::printf("  grid       %s\n", GridText(columns, rows).c_str());
  if (columns > 0 && rows > 0)
    std::printf("  cell       %" PRId32 " x %" PRId32 "\n", reader.Width() / columns, reader.Height() / rows);
  if (const Image<unsigned char>* thumbnail = reader.Thumbnail())
    std::printf("  thumbnail  %" PRId32 " x %" PRId32 "\n", thumbnail->Width(), thumbnail->Height());
  else
    std::printf("  thumbnail  none\n");
  // Compressed sizes of the layer's channels, in file order: red, green, blue, transparency.
  static const char* const kChannelNames[] = {"red", "green", "blue", "transparency"};
  const auto& lengths = reader.ChannelLengths();
  std::printf("  channels  ");
  for (size_t i = 0; i < lengths.size(); ++i)
    std::printf("%s %s %" PRIu32, i == 0 ? "" : ",", i < 4 ? kChannelNames[i] : "extra", lengths[i]);
  std::printf(" bytes\n");
  return std::fflush(stdout) == 0;
}

bool ExtractThumbnail(const Job& job) {
  QvFile file;
  if (!files::OpenTube(job.input, file)) return false;
  TubeFileReader reader(file);
  if (!reader.ReadInfo().Ok()) {
    Complain(job.input + ": not a tube file");
    return false;
  }
  const Image<unsigned char>* thumbnail = reader.Thumbnail();
  if (!thumbnail || thumbnail->Width() <= 0 || thumbnail->Height() <= 0) {
    Complain(job.input + ": has no thumbnail");
    return false;
  }
  return files::WritePng(job.output, files::PictureOf(*thumbnail));
}

bool SaveOne(ModuleSession& module, const Job& job, const SaveOptions& options, bool interactive) {
  png_io::Picture picture;
  if (!files::ReadPng(job.input, picture)) return false;
  if (options.addAlpha) png_io::AddOpaqueAlpha(picture);
  if (!module.Ready()) return false;

  PendingOutput output;
  std::string error;
  if (!output.Create(job.output, error)) {
    Complain(job.output + ": cannot write: " + error);
    return false;
  }
  ModuleSession::Grid grid{options.hasColumns, options.hasRows, options.columns, options.rows}, used;
  ProgressBar bar(job.input, double(picture.width) * picture.height >= ProgressBar::kLargePixels);
  auto format = options.frame ? subhost::TubeFormat::kFrame : subhost::TubeFormat::kStamp;
  auto outcome = module.Save(format, std::move(picture), grid, interactive && !options.frame,
                             output.Descriptor(), &bar, &used);
  bar.Finish();
  switch (outcome) {
    case ModuleSession::SaveOutcome::kSaved:
      break;
    case ModuleSession::SaveOutcome::kRefused:
      Complain(job.input + ": not saved");
      return false;
    case ModuleSession::SaveOutcome::kCancelled:
      Complain(job.input + ": not saved: cancelled");
      return false;
    case ModuleSession::SaveOutcome::kFailed:
      Complain(job.input + ": not saved: the module failed to write " + job.output);
      return false;
  }
  if (!output.Commit(error)) {
    Complain(job.output + ": cannot write: " + error);
    return false;
  }
  // Without a grid and without a terminal the module used the grid it kept; say which.
  if (!options.frame && !grid.hasColumns && !grid.hasRows && !interactive && used.hasColumns && used.hasRows)
    Complain(job.output + ": saved with the module's current grid of " + GridText(used.columns, used.rows));
  return true;
}

bool OpenOne(ModuleSession& module, const Job& job) {
  if (!files::CheckReadable(job.input)) return false;
  int fd = open(job.input.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  if (fd < 0 || fstat(fd, &status) != 0) {
    Complain(job.input + ": cannot read: " + std::strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  png_io::Picture picture;
  bool ok = module.Ready();
  if (ok) {
    ProgressBar bar(job.input, static_cast<double>(status.st_size) >= ProgressBar::kLargePixels / 4);
    auto format = paths::IsFrameName(job.input) ? subhost::TubeFormat::kFrame : subhost::TubeFormat::kStamp;
    ok = module.Open(format, fd, &bar, picture);
    bar.Finish();
    if (!ok)
      Complain(job.input + (format == subhost::TubeFormat::kFrame ? ": not a frame file (a 3 x 3 tube file)"
                                                                  : ": not a tube file"));
  }
  close(fd);
  return ok && files::WritePng(job.output, picture);
}

}  // namespace

void Complain(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "krent: %s\n", text.c_str());
}

int RunInfo(const std::vector<std::string>& files) {
  int status = kExitSuccess;
  for (const auto& path : files)
    if (!DescribeTube(path)) status = kExitFailed;
  return status;
}

int RunThumbnail(const std::vector<Job>& jobs) {
  int status = kExitSuccess;
  std::set<std::string> taken;
  for (const auto& job : jobs)
    if (!OutputIsFree(job, taken) || !ExtractThumbnail(job)) status = kExitFailed;
  return status;
}

int RunSave(const std::vector<Job>& jobs, const SaveOptions& options) {
  ModuleSession module;
  int status = kExitSuccess;
  std::set<std::string> taken;
  bool interactive = isatty(STDIN_FILENO) == 1 && isatty(STDERR_FILENO) == 1;
  for (const auto& job : jobs)
    if (!OutputIsFree(job, taken) || !SaveOne(module, job, options, interactive)) status = kExitFailed;
  return status;
}

int RunOpen(const std::vector<Job>& jobs) {
  ModuleSession module;
  int status = kExitSuccess;
  std::set<std::string> taken;
  for (const auto& job : jobs)
    if (!OutputIsFree(job, taken) || !OpenOne(module, job)) status = kExitFailed;
  return status;
}
