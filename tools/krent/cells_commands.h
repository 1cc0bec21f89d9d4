#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "tube_options.h"

namespace CLI {
class App;
class Option;
class Validator;
}  // namespace CLI

// krent's cell commands: split a tube into one PNG per cell, join PNGs into a tube, draw a contact sheet of
// tubes, and render a thumbnail of any size for a file manager.
class CellCommands {
 public:
  // Adds split, join and sheet to `app`. Their grid values and --max-pixels are checked and kept as the
  // other commands' are: by `gridValue` and `pixelCount`, --max-pixels into `maxPixelsText`.
  CellCommands(CLI::App& app, const CLI::Validator& gridValue, const CLI::Validator& pixelCount,
               const std::string& maxPixelsHelp, std::string& maxPixelsText);
  // The chosen command's exit status, or nothing when none of these commands was chosen. Pictures of more
  // than `maxPixels` pixels are refused before they are decoded.
  std::optional<int> Run(uint64_t maxPixels) const;

 private:
  CLI::App* split_ = nullptr;
  CLI::App* join_ = nullptr;
  CLI::App* sheet_ = nullptr;
  bool trim_ = false;
  bool force_ = false;
  std::string outDir_;
  std::vector<std::string> splitPaths_;
  bool frame_ = false;
  CLI::Option* columns_ = nullptr;
  CLI::Option* rows_ = nullptr;
  std::string columnsText_;
  std::string rowsText_;
  TubeOptions joinTube_;
  std::vector<std::string> joinPaths_;
  std::vector<std::string> sheetPaths_;
};

// A thumbnail of `side` pixels on its longer side for each job: the embedded one when `side` is at most its
// size, else rendered from the picture by the module's thumbnail rule, never larger than what it shows.
int RunSizedThumbnail(const std::vector<Job>& jobs, int side, uint64_t maxPixels);
