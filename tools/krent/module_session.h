#pragma once

#include <memory>
#include <string>

#include "common/progress.h"
#include "picture/png_io.h"
#include "subhost/substitute_host.h"
#include "tube_options.h"

// Answers the module's rows and columns dialog on the terminal: it names the file, asks on stderr and reads
// the answers from stdin, asking again until a value is a whole number from 1 to 50. End of input (Ctrl-D)
// cancels the dialog and, through InputEnded, the rest of the batch.
class TerminalAnswerer : public substitute_ui::DialogAnswerer {
 public:
  void SetFile(std::string file) { file_ = std::move(file); }
  bool InputEnded() const { return ended_; }
  bool Answer(substitute_ui::DialogSession& dialog) override;

 private:
  bool Ask(const std::string& label, const std::string& current, std::string& answer);

  std::string file_;
  bool ended_ = false;
};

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
    // The tube block's further values as the module recorded them; the defaults where it recorded none.
    TubeSettings settings;
  };
  enum class SaveOutcome { kSaved, kRefused, kCancelled, kFailed };
  // Saves `picture` (3 or 4 channels) into the open descriptor `fd`. A given grid and the given tube values
  // reach the module as the scripting parameters of a replayed action; with `ask` the module's dialog asks on
  // the terminal, starting from the given grid, or from the module's current grid when none is given.
  // `used` receives the grid the module recorded.
  SaveOutcome Save(subhost::TubeFormat format, png_io::Picture&& picture, const Grid& grid,
                   const TubeOptions::Values& tube, bool ask, int fd, ProgressUpdateSink* progress,
                   Grid* used);
  // The file the dialog names when it asks.
  void SetFile(const std::string& file) { terminal_.SetFile(file); }
  // True once the user ended the input at the dialog: the batch stops.
  bool InputEnded() const { return terminal_.InputEnded(); }
  // Opens the tube in `fd` into an RGBA picture; false when the module refuses it. `grid`, when given,
  // receives the file's grid and further values.
  bool Open(subhost::TubeFormat format, int fd, ProgressUpdateSink* progress, png_io::Picture& picture,
            Grid* grid = nullptr);
  // Why the module refused the last file Open failed on, from the decode that failed; empty when it gave
  // no reason.
  const std::string& OpenRefusal() const { return refusal_; }

 private:
  // The grid in the host's scripting descriptor, as the module last recorded it.
  Grid RecordedGrid() const;

  std::unique_ptr<subhost::ModuleLibrary> library_;
  std::unique_ptr<subhost::SubstituteHost> host_;
  bool failed_ = false;
  std::string refusal_;
  TerminalAnswerer terminal_;
};
