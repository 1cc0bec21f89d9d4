#pragma once

#include <optional>
#include <string>
#include <vector>

#include "commands.h"

namespace CLI {
class App;
}

// krent's cell commands: split a tube into one PNG per cell, join PNGs into a tube, draw a contact sheet of
// tubes, and render a thumbnail of any size for a file manager.
class CellCommands {
 public:
  // Adds split, join and sheet to `app`.
  explicit CellCommands(CLI::App& app);
  // The chosen command's exit status, or nothing when none of these commands was chosen.
  std::optional<int> Run() const;

 private:
  CLI::App* split_ = nullptr;
  CLI::App* join_ = nullptr;
  CLI::App* sheet_ = nullptr;
  bool trim_ = false;
  std::string outDir_;
  std::vector<std::string> splitPaths_;
  bool frame_ = false;
  int columns_ = 0;
  int rows_ = 0;
  std::vector<std::string> joinPaths_;
  std::vector<std::string> sheetPaths_;
};

// A thumbnail of `side` pixels on its longer side for each job: the embedded one when `side` is at most its
// size, else rendered from the picture by the module's thumbnail rule, never larger than what it shows.
int RunSizedThumbnail(const std::vector<Job>& jobs, int side);
