#pragma once

#include <memory>
#include <string>

#include "common/progress.h"
#include "png_io.h"
#include "subhost/substitute_host.h"

// The format module loaded once per run, with one substitute host whose kept data carries the module's grid
// from one file to the next, exactly as an image editor keeps it between saves.
class ModuleSession {
 public:
  ~ModuleSession();
  // Loads the module on first use; false (after naming the reason on stderr) when it cannot be had.
  bool Ready();

  struct Grid {
    bool hasColumns = false;
    bool hasRows = false;
    int columns = 0;
    int rows = 0;
  };
  enum class SaveOutcome { kSaved, kRefused, kCancelled, kFailed };
  // Saves `picture` (3 or 4 channels) into the open descriptor `fd`. A given grid reaches the module as the
  // scripting parameters of a replayed action, without the dialog; no grid asks for the module's dialog
  // when `interactive`, else leaves the module's current grid. `used` receives the grid the module recorded.
  SaveOutcome Save(subhost::TubeFormat format, png_io::Picture&& picture, const Grid& grid, bool interactive,
                   int fd, ProgressUpdateSink* progress, Grid* used);
  // Opens the tube in `fd` into an RGBA picture; false when the module refuses it.
  bool Open(subhost::TubeFormat format, int fd, ProgressUpdateSink* progress, png_io::Picture& picture);

 private:
  std::unique_ptr<subhost::ModuleLibrary> library_;
  std::unique_ptr<subhost::SubstituteHost> host_;
  bool failed_ = false;
};

// Answers the module's rows and columns dialog by asking on the terminal (prompts on stderr, answers from
// stdin); end of input cancels.
bool AnswerDialogOnTerminal(substitute_ui::DialogSession& dialog);
