#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "files.h"
#include "module_session.h"
#include "picture/png_io.h"
#include "tube_options.h"

// One conversion: an input and, for the commands that write, the output it becomes.
struct Job {
  std::string input;
  std::string output;
};

struct SaveOptions {
  bool frame = false;
  bool hasColumns = false;
  bool hasRows = false;
  int columns = 0;
  int rows = 0;
  bool addAlpha = false;
  TubeOptions::Values tube;
  // Pictures of more pixels are refused from their header, before anything that large is allocated.
  uint64_t maxPixels = 0;
};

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

// The outputs of one command: none may replace an input of the command, a file of the kind the command
// reads, or the output of an earlier job.
class OutputGuard {
 public:
  OutputGuard(const std::vector<Job>& jobs, files::Kind protectedKind);
  // Takes `job`'s output for this job; false, after saying why, when it must not be written.
  bool Claim(const Job& job);

 private:
  std::vector<std::string> inputs_;
  files::Kind protected_;
  std::set<std::string> taken_;
};

// "4 columns x 3 rows".
std::string GridText(int32_t columns, int32_t rows);
// Saves `picture` into the file at `path` through the module, as `save` does; `name` stands for the picture
// in messages.
bool SaveThroughModule(ModuleSession& module, png_io::Picture&& picture, const std::string& name,
                       const std::string& path, const SaveOptions& options, bool interactive,
                       ProgressUpdateSink* progress);
// Opens a stamp file (a frame file when the name ends in .rfr) through the module, as `open` does, after
// checking its declared size against `maxPixels`; `grid`, when given, receives its grid.
bool OpenThroughModule(ModuleSession& module, const std::string& path, uint64_t maxPixels,
                       ProgressUpdateSink* progress, png_io::Picture& picture, ModuleSession::Grid* grid);
// The size a tube's header declares, checked against the cap before anything that large is made.
bool TubeSizeFits(const std::string& path, uint64_t maxPixels);
