#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "diagnostics.h"
#include "files.h"
#include "jobs.h"
#include "module_session.h"
#include "picture/png_io.h"
#include "tube_options.h"

// Two roads to the format, each chosen for what the command must promise:
// - save and open go through the module in the substitute host, with the selector sequences an image editor
//   runs, so that a converted picture is exactly what the editor would save or show; so do the cell commands
//   split, join and sheet (cells_commands.h);
// - info and thumbnail read the file straight with the tube reader, because what they report (the format
//   version, the channel sizes, the embedded thumbnail) is never handed to a host; so does thumbnail --size.
//
// Each command runs its jobs in order, goes on past a failed one after naming it on stderr, and answers
// kExitSuccess only when every job succeeded.
int RunSave(const std::vector<Job>& jobs, const SaveOptions& options);
int RunOpen(const std::vector<Job>& jobs, uint64_t maxPixels);
int RunInfo(const std::vector<std::string>& files);
int RunThumbnail(const std::vector<Job>& jobs);

// The one rule every command that writes follows for its outputs. An output may be standard output, a new
// file, a device or pipe, or an existing file of the kind the command writes, judged by its content (an empty
// file counts as any kind); never an input of the command, the output of an earlier job, or an existing file
// of any other kind, whatever its name says and wherever a symbolic link leads. Without `replace`, no
// existing file is replaced at all.
class OutputGuard {
 public:
  OutputGuard(const std::vector<Job>& jobs, files::Kind written, bool replace = true);
  // Why `output` must not be written, or an empty text when it may; the output is then taken.
  std::string Refusal(const std::string& output);
  // Takes `job`'s output for this job; false, after saying why, when it must not be written.
  bool Claim(const Job& job);

 private:
  std::vector<std::string> inputs_;
  files::Kind written_;
  bool replace_;
  std::set<std::string> taken_;
};

// "4 columns x 3 rows"; GridSide(1, "row") is "1 row".
std::string GridText(int32_t columns, int32_t rows);
std::string GridSide(int32_t count, const char* noun);
// "its grid of 4096 columns x 4096 rows is outside the format's 1 to 50 columns and rows" for a grid read
// from a file that no command cuts by; nothing for a grid in range.
std::optional<std::string> GridOutsideRange(int32_t columns, int32_t rows);
// Saves `picture` into the file at `path` through the module, as `save` does; `name` stands for the picture
// in messages. A failure to write is told through `failures` when given.
bool SaveThroughModule(ModuleSession& module, png_io::Picture&& picture, const std::string& name,
                       const std::string& path, const SaveOptions& options, bool interactive,
                       ProgressUpdateSink* progress, FailureTally* failures = nullptr);
// Opens a stamp file (a frame file when the name ends in .rfr) through the module, as `open` does, after
// checking its declared size against `maxPixels`; `grid`, when given, receives its grid.
bool OpenThroughModule(ModuleSession& module, const std::string& path, uint64_t maxPixels,
                       ProgressUpdateSink* progress, png_io::Picture& picture, ModuleSession::Grid* grid);
// The size a tube's header declares, checked against the cap before anything that large is made.
bool TubeSizeFits(const std::string& path, uint64_t maxPixels);
// The same for a tube whose headers `reader` has read.
bool SizeFits(const std::string& path, const TubeFileReader& reader, uint64_t maxPixels);
