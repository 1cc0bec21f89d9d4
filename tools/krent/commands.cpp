/*
 * Carries out the save, open, info and thumbnail commands and the checks they share. RunSave,
 * RunOpen and RunThumbnail walk their jobs in order: an OutputGuard first claims each job's
 * output, then the job runs inside OneFile so that running out of memory fails only that file. A
 * failed job sets the status to kExitFailed and the loop moves on to the next job. Save and open
 * pass pictures through one ModuleSession made per run and shared by all its jobs, while info and
 * thumbnail read headers with TubeFileReader directly. Each writing run keeps one FailureTally, so
 * a write failure that repeats is reported once.
 */
#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <set>
#include <span>
#include <string_view>

#include "common/limits.h"
#include "common/tube_settings.h"
#include "files.h"
#include "hose_input.h"
#include "module_session.h"
#include "output_file.h"
#include "paths.h"
#include "picture/cells.h"
#include "picture/png_io.h"
#include "progress_bar.h"
#include "psp/qv_file.h"
#include "psp/tube_reader.h"

// Only the input paths are kept; every later Refusal compares an output against all of them.
OutputGuard::OutputGuard(const std::vector<Job>& jobs, files::Kind written, bool replace)
    : written_(written), replace_(replace) {
  for (const Job& job : jobs) inputs_.push_back(job.input);
}

// The checks run in a fixed order: standard output, then inputs, then earlier outputs, then what
// is on disk. Standard output always passes and is never recorded, so any number of jobs may write
// to it. Only an output that passes is added to taken_, so a refused output can still be claimed
// by a later job.
std::string OutputGuard::Refusal(const std::string& output) {
  if (output == files::kStandardStream) return {};
  for (const std::string& input : inputs_)
    if (output == input || SameFile(input, output))
      return output + " is an input of this command; it is not replaced";
  if (taken_.count(output) != 0) return output + " is already the output of another input";
  // Content decides before the name does, so an existing PNG file named x.tub is judged as a PNG.
  const files::Kind content = files::ContentKind(output);
  if (content == files::Kind::kNone) {
    // A new file: its name must not promise the other kind.
    const files::Kind named = files::KindOf(output);
    if (named != written_ && named != files::Kind::kOther)
      return output + " is named as " + files::KindName(named) + "; name the output " +
             (written_ == files::Kind::kPng ? "NAME.png" : "NAME.tub");
  } else if (content == files::Kind::kEmpty || content == files::Kind::kDevice) {
    // Written in place or replaced: nothing of worth stands there.
  } else if (content != written_) {
    // A file of the other kind, or of neither kind, is refused even when replace_ is set, so
    // --force never overrides this check.
    return output + " is " + files::KindName(content) + "; it is not replaced";
  } else if (!replace_) {
    return output + " already exists; --force replaces it";
  }
  // Recording the output here is what makes a second job with the same output text fail the
  // earlier check.
  taken_.insert(output);
  return {};
}

bool OutputGuard::Claim(const Job& job) {
  const std::string refusal = Refusal(job.output);
  if (refusal.empty()) return true;
  Complain(job.input + ": " + refusal);
  return false;
}

// A count of 1 gives the singular; any other count, 0 included, adds an "s".
std::string GridSide(int32_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string GridText(int32_t columns, int32_t rows) {
  return GridSide(columns, "column") + " x " + GridSide(rows, "row");
}

// The reason text is built only when limits::GridInRange rejects the grid.
std::optional<std::string> GridOutsideRange(int32_t columns, int32_t rows) {
  if (limits::GridInRange(columns, rows)) return std::nullopt;
  return "its grid of " + GridText(columns, rows) + " is outside the format's " +
         std::to_string(limits::kMinGrid) + " to " + std::to_string(limits::kMaxGrid) + " columns and rows";
}

namespace {

// A failed allocation fails the file it happened in; the batch goes on.
template <typename Work>
bool OneFile(const Job& job, Work work) {
  // Only std::bad_alloc is caught; any other exception still leaves the batch.
  try {
    return work();
  } catch (const std::bad_alloc&) {
    Complain(job.input + ": out of memory");
    return false;
  }
}

// A name from a file, safe to print: printable ASCII as it is, every other byte (and the quote and backslash
// that would make it ambiguous) as \xNN.
std::string Escaped(const std::string& text) {
  // Each byte outside the kept range becomes four characters. The five-byte buffer holds those
  // four plus snprintf's terminator.
  std::string out;
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
      out += static_cast<char>(c);
      continue;
    }
    char escaped[5];
    std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
    out += escaped;
  }
  return out;
}

// Falling out of the switch gives an empty text for a value outside the enum.
const char* SourceText(TubeFileReader::Source source) {
  switch (source) {
    case TubeFileReader::Source::kLayer:
      return "its one layer";
    case TubeFileReader::Source::kMerged:
      return "merged from its visible layers";
    case TubeFileReader::Source::kComposite:
      return "the file's composite";
  }
  return "";
}

// A value of the tube block by its name, or the number marked unknown.
void PrintMode(const char* label, int32_t value, std::span<const std::string_view> names) {
  // A negative or too-large value prints the raw number. The %.*s form is used because a
  // string_view need not end in a NUL.
  if (value >= 0 && static_cast<size_t>(value) < names.size())
    std::printf("  %-10s %.*s\n", label, static_cast<int>(names[value].size()), names[value].data());
  else
    std::printf("  %-10s %" PRId32 " (unknown)\n", label, value);
}

void DescribeSettings(const TubeSettings& settings, int32_t columns, int32_t rows) {
  // Both sides are widened before multiplying, so the product of two int32 values cannot overflow.
  const int64_t gridCells = int64_t{columns} * rows;
  if (tube_settings::CellsFit(settings.cells, columns, rows))
    std::printf("  cells      %" PRId32 "\n", settings.cells);
  else
    std::printf("  cells      %" PRId32 ": damaged, not 1 to %" PRId64 "; all %" PRId64 " are used\n",
                settings.cells, gridCells, gridCells);
  std::printf("  step       %" PRId32 "\n", settings.step);
  PrintMode("placement", settings.placement, tube_settings::kPlacementNames);
  PrintMode("selection", settings.selection, tube_settings::kSelectionNames);
}

// Prints every line that the file's headers give; a file that is refused gets the lines read before the
// reason. The picture and the thumbnail are never decoded, however large they claim to be.
bool DescribeTube(const std::string& path) {
  // The file's header is read with ReadInfo(false), which leaves the thumbnail pixels undecoded.
  // When the read fails partway, the lines already known are still printed.
  QvFile file;
  if (!files::OpenTube(path, file)) return false;
  TubeFileReader reader(file);
  const bool read = reader.ReadInfo(false).Ok();
  // A major version of 0 means not even the version was read, so nothing is printed except the
  // reason.
  if (reader.MajorVersion() == 0) {
    Complain(path + ": " + reader.Reason());
    return false;
  }
  std::printf("%s\n", Escaped(path).c_str());
  std::printf("  version    %d.%d\n", reader.MajorVersion(), reader.MinorVersion());
  if (reader.Width() > 0)
    std::printf("  size       %" PRId32 " x %" PRId32 "\n", reader.Width(), reader.Height());
  const auto& layers = reader.Layers();
  if (!layers.empty()) std::printf("  layers     %zu\n", layers.size());
  for (size_t i = 0; i < layers.size(); ++i) {
    const TubeFileReader::Layer& layer = layers[i];
    // Layers are numbered from 1. Names are escaped because they come from the file.
    std::printf("  layer %-4zu \"%s\", %s", i + 1, Escaped(layer.name).c_str(), layer.kind);
    if (layer.width > 0 || layer.height > 0)
      std::printf(", %" PRId64 " x %" PRId64 " at %" PRId64 ", %" PRId64, layer.width, layer.height,
                  layer.left, layer.top);
    std::printf("%s", layer.visible ? ", visible" : ", hidden");
    // Opacity 255 is treated as the usual value and left unprinted.
    if (layer.opacity != 255) std::printf(", opacity %u", static_cast<unsigned>(layer.opacity));
    std::printf("%s\n", layer.masked ? ", masked" : "");
  }
  // The picture's source is printed only after a complete read.
  if (read) {
    const auto source = reader.PictureSource();
    if (source == TubeFileReader::Source::kMerged)
      std::printf("  picture    merged from %zu layers\n", layers.size());
    else
      std::printf("  picture    %s\n", SourceText(source));
  }
  if (reader.Width() > 0) {
    int32_t columns = reader.Columns(), rows = reader.Rows();
    if (reader.HasTube()) {
      std::printf("  grid       %s\n", GridText(columns, rows).c_str());
      DescribeSettings(reader.Settings(), columns, rows);
      // The range is checked before dividing by columns and rows. The cell side is an integer
      // quotient, so 100 pixels over 3 columns gives cells 33 wide.
      if (!limits::GridInRange(columns, rows))
        std::printf(
            "  cell       none: the grid is outside the format's %d to %d columns and rows; krent will not "
            "cut by it\n",
            limits::kMinGrid, limits::kMaxGrid);
      else if (reader.Width() / columns == 0 || reader.Height() / rows == 0)
        std::printf("  cell       none: the grid has more cells than the picture has pixels\n");
      else
        std::printf("  cell       %" PRId32 " x %" PRId32 "\n", reader.Width() / columns,
                    reader.Height() / rows);
    } else {
      std::printf("  grid       none: not a tube (opens as one cell)\n");
    }
  }
  // The thumbnail line also appears after a failed read when a thumbnail size was still found.
  // ThumbnailNote()[0] tests whether the note is empty before printing the separator.
  if (read || reader.ThumbnailWidth() > 0) {
    if (reader.ThumbnailWidth() > 0)
      std::printf("  thumbnail  %" PRId32 " x %" PRId32 "\n", reader.ThumbnailWidth(),
                  reader.ThumbnailHeight());
    else
      std::printf("  thumbnail  none%s%s\n", reader.ThumbnailNote()[0] ? ": " : "", reader.ThumbnailNote());
  }
  // Stored sizes of the picture's channels (of its one layer, or of its composite), in file order.
  const auto& channels = reader.Channels();
  if (read && !channels.empty()) {
    std::printf("  channels  ");
    for (size_t i = 0; i < channels.size(); ++i)
      std::printf("%s %s %" PRIu32, i == 0 ? "" : ",", channels[i].name, channels[i].length);
    std::printf(" bytes\n");
  }
  // The failure reason comes after the lines already printed, so the user sees how far the read
  // got.
  if (!read) {
    Complain(path + ": " + reader.Reason());
    return false;
  }
  // Checking fflush makes a failed write to standard output, such as a closed pipe, count as a
  // failure for this file.
  return std::fflush(stdout) == 0;
}

// ReadTubeInfo reports its own failures. A thumbnail that is missing or has a side of 0 or less is
// reported as absent.
bool ExtractThumbnail(const Job& job, FailureTally& failures) {
  QvFile file;
  TubeFileReader reader(file);
  if (!files::ReadTubeInfo(job.input, file, reader)) return false;
  const Image<unsigned char>* thumbnail = reader.Thumbnail();
  if (!thumbnail || thumbnail->Width() <= 0 || thumbnail->Height() <= 0) {
    Complain(job.input + ": has no thumbnail");
    return false;
  }
  return files::WritePng(job.output, files::PictureOf(*thumbnail), nullptr, &failures);
}

// Why the module could not write into `fd`: the module tells its host only that it failed, so the one cause
// a user can act on, a full disk, is looked for here.
std::string WriteFailure(int fd) {
  struct statvfs space {};
  // f_bavail is the count of free blocks open to ordinary users. A negative descriptor or a failed
  // fstatvfs falls back to the general message.
  if (fd >= 0 && fstatvfs(fd, &space) == 0 && space.f_bavail == 0) return std::strerror(ENOSPC);
  return "the module could not write it";
}

// The picture comes either from a hose or from a PNG; its file name decides which. It is then
// saved through the shared module, with the progress bar split between reading and saving.
bool SaveOne(ModuleSession& module, const Job& job, const SaveOptions& options, bool interactive,
             FailureTally& failures) {
  // Reading the picture is about a fifth of a save's time; the module's compression is the rest.
  ProgressBar bar(job.input);
  ProgressStage reading(bar, 0.0, 0.2), saving(bar, 0.2, 1.0);
  png_io::Picture picture;
  // A hose brings its own grid and values; the options given still win.
  SaveOptions own = options;
  if (IsHoseName(job.input)) {
    if (!ReadHoseAsTube(job.input, own, picture)) return false;
  } else {
    if (!files::ReadPng(job.input, options.maxPixels, picture, &reading)) return false;
    // --add-alpha applies only to PNG input.
    if (options.addAlpha) png_io::AddOpaqueAlpha(picture);
  }
  const bool saved = SaveThroughModule(module, std::move(picture), job.input, job.output, own, interactive,
                                       &saving, &failures);
  // Finish is reached after a save that succeeds or fails, but not after a failed read, which
  // returns earlier.
  bar.Finish();
  return saved;
}

bool OpenOne(ModuleSession& module, const Job& job, uint64_t maxPixels, FailureTally& failures) {
  // Decoding the tube is quick; most of an open is spent compressing the PNG.
  ProgressBar bar(job.input);
  ProgressStage decoding(bar, 0.0, 0.3), writing(bar, 0.3, 1.0);
  png_io::Picture picture;
  // The && means no PNG is written when the open fails. No grid is requested.
  return OpenThroughModule(module, job.input, maxPixels, &decoding, picture, nullptr) &&
         files::WritePng(job.output, picture, &writing, &failures);
}

}  // namespace

// A tube that cannot be opened returns false after OpenTube has complained. A header that cannot
// be read returns true.
bool TubeSizeFits(const std::string& path, uint64_t maxPixels) {
  QvFile file;
  if (!files::OpenTube(path, file)) return false;
  TubeFileReader reader(file);
  // What the header cannot say is left for the module to refuse in its own words.
  if (!reader.ReadInfo(false).Ok()) return true;
  return SizeFits(path, reader, maxPixels);
}

bool SizeFits(const std::string& path, const TubeFileReader& reader, uint64_t maxPixels) {
  // The product is taken in 64 bits; for example, 5000 x 4000 gives 20000000 pixels to compare
  // with maxPixels.
  const uint64_t pixels = uint64_t(reader.Width()) * uint64_t(reader.Height());
  if (pixels <= maxPixels) return true;
  Complain(path + ": picture too large: " + std::to_string(reader.Width()) + " x " +
           std::to_string(reader.Height()) + " pixels is more than the limit of " +
           std::to_string(maxPixels) + " pixels (--max-pixels raises it)");
  return false;
}

bool SaveThroughModule(ModuleSession& module, png_io::Picture&& picture, const std::string& name,
                       const std::string& path, const SaveOptions& options, bool interactive,
                       ProgressUpdateSink* progress, FailureTally* failures) {
  // A write failure goes to the tally when one is given, so that repeated causes are grouped.
  auto cannotWrite = [&](const std::string& cause) {
    if (failures)
      failures->Add(path, cause);
    else
      Complain(path + ": " + cause);
  };
  if (!module.Ready()) return false;

  // The output is created before the module runs, and it is committed only after kSaved.
  PendingOutput output;
  std::string error;
  if (!output.Create(path, error)) {
    cannotWrite("cannot write: " + error);
    return false;
  }
  // used receives the grid the module actually saved with; it is read only by the message after
  // Commit.
  ModuleSession::Grid grid{options.hasColumns, options.hasRows, options.columns, options.rows, {}}, used;
  const uint32_t width = picture.width, height = picture.height;
  // One side given: the other is the one that makes the squarest cells, and the user is told which.
  if (!options.frame && options.hasColumns != options.hasRows) {
    // For example, a 400 x 300 picture with 4 columns given: if SquarestGrid returns 3 rows, the
    // message reads "4 columns x 3 rows, the squarest cells (100 x 100) with 4 columns".
    const cells::Grid chosen =
        cells::SquarestGrid(static_cast<int32_t>(width), static_cast<int32_t>(height),
                            options.hasColumns ? options.columns : 0, options.hasRows ? options.rows : 0);
    grid.hasColumns = grid.hasRows = true;
    grid.columns = chosen.columns;
    grid.rows = chosen.rows;
    Complain(name + ": " + GridText(chosen.columns, chosen.rows) + ", the squarest cells (" +
             std::to_string(width / static_cast<uint32_t>(chosen.columns)) + " x " +
             std::to_string(height / static_cast<uint32_t>(chosen.rows)) + ") with " +
             (options.hasColumns ? GridSide(chosen.columns, "column") : GridSide(chosen.rows, "row")));
  }
  // The dialog asks, on a terminal, whenever the grid is not wholly given; a frame's grid is fixed.
  const bool ask = interactive && !options.frame && !(options.hasColumns && options.hasRows);
  // Taken before the picture is moved into the module, as the refusal message needs it later.
  const bool transparent = picture.channels == 4;
  auto format = options.frame ? subhost::TubeFormat::kFrame : subhost::TubeFormat::kStamp;
  module.SetFile(name);
  auto outcome =
      module.Save(format, std::move(picture), grid, options.frame ? TubeOptions::Values{} : options.tube, ask,
                  output.Descriptor(), progress, &used);
  switch (outcome) {
    case ModuleSession::SaveOutcome::kSaved:
      break;
    case ModuleSession::SaveOutcome::kRefused:
      // The module's message names the rule; say what to do about it.
      if (!transparent)
        Complain(name + ": has no transparency; --add-alpha gives it an opaque transparency channel");
      else if (!options.frame &&
               (width < uint32_t{limits::kMinCellSide} || height < uint32_t{limits::kMinCellSide}))
        Complain(name + ": a " + std::to_string(width) + " x " + std::to_string(height) +
                 " picture is too small for any tube: even one cell needs at least " +
                 std::to_string(limits::kMinCellSide) + " x " + std::to_string(limits::kMinCellSide) +
                 " pixels");
      else if (!options.frame)
        Complain(name + ": each cell needs at least " + std::to_string(limits::kMinCellSide) + " x " +
                 std::to_string(limits::kMinCellSide) + " pixels; a " + std::to_string(width) + " x " +
                 std::to_string(height) + " picture takes at most " +
                 GridText(cells::LargestGridSide(width), cells::LargestGridSide(height)));
      Complain(name + ": not saved");
      return false;
    case ModuleSession::SaveOutcome::kCancelled:
      Complain(name + ": not saved: cancelled");
      return false;
    // Only kFailed is treated as a write failure and goes to the tally; a refusal or a cancel is
    // always complained of directly.
    case ModuleSession::SaveOutcome::kFailed:
      cannotWrite("not saved: " + WriteFailure(output.Descriptor()));
      return false;
  }
  if (!output.Commit(error)) {
    cannotWrite("cannot write: " + error);
    return false;
  }
  // Without a grid and without a terminal the module used the grid it kept; say which.
  if (!options.frame && !grid.hasColumns && !grid.hasRows && !ask && used.hasColumns && used.hasRows)
    Complain(path + ": saved with the module's current grid of " + GridText(used.columns, used.rows));
  return true;
}

bool OpenThroughModule(ModuleSession& module, const std::string& path, uint64_t maxPixels,
                       ProgressUpdateSink* progress, png_io::Picture& picture, ModuleSession::Grid* grid) {
  // The declared size is checked before any descriptor is opened.
  if (!TubeSizeFits(path, maxPixels)) return false;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat status {};
  // If open succeeded but fstat failed, the descriptor is closed before returning.
  if (fd < 0 || fstat(fd, &status) != 0) {
    Complain(path + ": cannot read: " + std::strerror(errno));
    if (fd >= 0) close(fd);
    return false;
  }
  bool ok = module.Ready();
  if (ok) {
    // The name alone chooses frame or stamp format.
    auto format = paths::IsFrameName(path) ? subhost::TubeFormat::kFrame : subhost::TubeFormat::kStamp;
    ok = module.Open(format, fd, progress, picture, grid);
    if (!ok) Complain(path + ": " + (module.OpenRefusal().empty() ? "not opened" : module.OpenRefusal()));
  }
  // The descriptor is closed whether the module opened the file or not.
  close(fd);
  return ok;
}

int RunInfo(const std::vector<std::string>& files) {
  int status = kExitSuccess;
  for (const auto& path : files)
    if (!DescribeTube(path)) status = kExitFailed;
  return status;
}

int RunThumbnail(const std::vector<Job>& jobs) {
  int status = kExitSuccess;
  FailureTally failures;
  // replace defaults to true here, so an existing PNG is overwritten.
  OutputGuard outputs(jobs, files::Kind::kPng);
  for (const auto& job : jobs)
    if (!outputs.Claim(job) || !OneFile(job, [&] { return ExtractThumbnail(job, failures); }))
      status = kExitFailed;
  return status;
}

int RunSave(const std::vector<Job>& jobs, const SaveOptions& options) {
  ModuleSession module;
  int status = kExitSuccess;
  FailureTally failures;
  OutputGuard outputs(jobs, files::Kind::kTube);
  // A dialog is possible only when both standard input and standard error are terminals.
  bool interactive = isatty(STDIN_FILENO) == 1 && isatty(STDERR_FILENO) == 1;
  for (size_t i = 0; i < jobs.size(); ++i) {
    const Job& job = jobs[i];
    // Ending the input at the dialog ends the batch: nothing more is asked or saved.
    if (module.InputEnded()) {
      Complain("input ended: " + std::to_string(jobs.size() - i) + " more file(s) not saved");
      return kExitFailed;
    }
    if (!outputs.Claim(job) ||
        !OneFile(job, [&] { return SaveOne(module, job, options, interactive, failures); }))
      status = kExitFailed;
  }
  return status;
}

int RunOpen(const std::vector<Job>& jobs, uint64_t maxPixels) {
  ModuleSession module;
  int status = kExitSuccess;
  FailureTally failures;
  OutputGuard outputs(jobs, files::Kind::kPng);
  for (const auto& job : jobs)
    if (!outputs.Claim(job) || !OneFile(job, [&] { return OpenOne(module, job, maxPixels, failures); }))
      status = kExitFailed;
  return status;
}
