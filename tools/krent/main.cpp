// krent: converts PNG sprite sheets into picture-tube stamp and frame files and back, through the format
// module and the substitute host, exactly as an image editor would drive them.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "cells_commands.h"
#include "commands.h"
#include "common/limits.h"
#include "common/tube_formats.h"
#include "files.h"
#include "grid_value.h"
#include "hose_commands.h"
#include "output_file.h"
#include "paths.h"
#include "tube_options.h"

namespace {

// Footer of the top-level help: the exit statuses and one example for each command.
constexpr const char* kFooter = R"(Exit status:
  0  every file was converted (or described)
  1  at least one file failed; each failure is named on stderr
  2  usage error (nothing was read or written)

Examples:
  krent save --columns 4 --rows 3 sprites.png sprites.tub
  krent save --frame border.png border.rfr
  krent open sprites.tub sprites.png
  krent info sprites.tub border.rfr
  krent open --out-dir png/ *.tub
  krent open sprites.tub - | display      ("-": a PNG on standard input or output)
  krent split --trim --out-dir cells/ sprites.tub
  krent join cells/*.png joined.tub
  krent sheet *.tub *.rfr sheet.png
  krent gih sprites.tub sprites.gih
  krent save brushes.gih brushes.tub
  krent thumbnail --size 256 sprites.tub thumb.png)";

// As a CLI11 validator it returns an empty string to accept the text, or else the message to show.
std::string CheckGridValue(const std::string& text) {
  return ParseGridValue(text) ? std::string() : GridValueProblem(text);
}

// Allowing at most 18 digits keeps std::stoull below 10^18, far under its 64-bit limit, so it
// cannot overflow here or in main. "0" is refused as not positive, and so is a 19-digit number.
std::string CheckPixelCount(const std::string& text) {
  const bool digits = !text.empty() && text.size() <= 18 &&
                      std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits || std::stoull(text) == 0) return "'" + text + "' is not a positive whole number";
  return {};
}

// Levenshtein distance kept in one row. `diagonal` carries the previous row's value at j−1 before
// it is overwritten. A swap of two letters costs 2: "opne" against "open" gives 2.
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A first word that is no command is most likely a typing slip: name the nearest command.
bool SuggestCommand(const CLI::App& app, int argc, char** argv) {
  // A first word that starts with a dash is an option, so it is left for CLI11 to handle.
  if (argc < 2 || argv[1][0] == '-') return false;
  const std::string word = argv[1];
  std::string nearest;
  // Only a distance under 3 qualifies. A command that starts with the typed word sets best to 0,
  // and a later prefix match replaces it. So "sav" suggests save, and "opn" (distance 1) suggests
  // open.
  size_t best = 3;
  for (const CLI::App* command : app.get_subcommands({})) {
    // An exact command name is no slip, so parsing goes on as usual.
    if (command->get_name() == word) return false;
    const size_t distance = EditDistance(word, command->get_name());
    const bool prefix = command->get_name().rfind(word, 0) == 0;
    if (prefix || distance < best) {
      best = prefix ? 0 : distance;
      nearest = command->get_name();
    }
  }
  Usage("'" + word + "' is not a command" + (nearest.empty() ? "" : "; did you mean '" + nearest + "'?"));
  return true;
}

// The jobs of a command: IN OUT, or with --out-dir any number of inputs, each written to
// DIR/<stem>.<extension>. Two files without --out-dir are an input and its output only when the second is of
// a kind the command writes; otherwise they are most likely two inputs whose --out-dir was forgotten, and
// the second must not be overwritten.
bool MakeJobs(const std::vector<std::string>& inputs, const std::string& outDir, const std::string& extension,
              files::Kind refusedOutput, std::vector<Job>& jobs, std::string& error) {
  // Without --out-dir, exactly two paths make one job.
  if (outDir.empty()) {
    if (inputs.size() != 2) {
      error = "expected an input and an output (or several inputs with --out-dir DIR)";
      return false;
    }
    // A tube and a PNG the wrong way round: the other command was meant.
    const files::Kind written = refusedOutput == files::Kind::kPng ? files::Kind::kTube : files::Kind::kPng;
    if (inputs[1] != files::kStandardStream && files::KindOf(inputs[1]) == refusedOutput &&
        inputs[0] != files::kStandardStream && files::KindOf(inputs[0]) == written) {
      error = inputs[0] +
              (written == files::Kind::kTube ? " is a tube: did you mean 'krent open "
                                             : " is a PNG picture: did you mean 'krent save ") +
              inputs[0] + " " + inputs[1] + "'?";
      return false;
    }
    // The second file is of a kind this command only reads, but the first is not the other kind.
    // So the two are most likely two inputs, and the second must not be overwritten.
    if (inputs[1] != files::kStandardStream && files::KindOf(inputs[1]) == refusedOutput) {
      error = inputs[1] + (refusedOutput == files::Kind::kPng ? " is a PNG picture" : " is a tube file") +
              ", not an output of this command; to convert several files, name a folder with --out-dir DIR";
      return false;
    }
    jobs.push_back({inputs[0], inputs[1]});
    return true;
  }
  if (inputs.empty()) {
    error = "no input files";
    return false;
  }
  // Every input gets a job whose output is built by paths::InFolder from the folder, the input
  // path and the extension.
  for (const auto& path : inputs) jobs.push_back({path, paths::InFolder(outDir, path, extension)});
  return true;
}

// If TerminalOutput flags the output of any job, the whole run is refused before anything is read.
bool StandardOutputTakesPng(const std::vector<Job>& jobs) {
  for (const Job& job : jobs)
    if (files::TerminalOutput(job.output)) return false;
  return true;
}

// The first word of the command line that looks like an option but is none of the chosen command's: most
// often a file whose name starts with a dash.
std::string UnknownOption(const CLI::App& command, int argc, char** argv) {
  // The scan starts after the command word. It stops at "--", and a lone "-" (a standard stream)
  // is skipped because it is shorter than 2.
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    if (word == "--") break;
    if (word.size() < 2 || word[0] != '-') continue;
    // "--out-dir=x" is looked up as "--out-dir".
    const std::string name = word.substr(0, word.find('='));
    if (name == "-h" || name == "--help" || command.get_option_no_throw(name) != nullptr) continue;
    return word;
  }
  return {};
}

// CLI11's own wording ("files is required", "--out-dir: 1 required TEXT missing") put in krent's words.
std::string InOurWords(const CLI::ParseError& error, const CLI::App& app, int argc, char** argv) {
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  // Parsing failed before any command was chosen.
  if (chosen.empty()) return "name a command: save, open, info, thumbnail, split, join or sheet";
  const CLI::App& command = *chosen.front();
  const std::string name = "krent " + command.get_name();
  // A value our validators refused is already told in our words.
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) return error.what();
  const std::string unknown = UnknownOption(command, argc, argv);
  if (!unknown.empty()) {
    const std::string refusal =
        "'" + unknown + "' is not an option of " + name + " (see '" + name + " --help')";
    // A word with a dot or a slash in it is most likely a file's name.
    if (unknown.find_first_of("./") == std::string::npos) return refusal;
    return refusal + "; a file whose name starts with a dash goes after --, as in " + name + " -- " + unknown;
  }
  const std::string what = error.what();
  // CLI11 messages begin with the option or positional name before a colon, as in "--out-dir: 1
  // required TEXT missing".
  const std::string option = what.substr(0, what.find(':'));
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
    if (option.rfind("--", 0) == 0 && what.find("missing") != std::string::npos)
      return option + " needs a value";
    if (option == "files") return name + " needs more files (see '" + name + " --help')";
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr || option == "files")
    return name + " needs files to work on (see '" + name + " --help')";
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr)
    return name + " takes no more files than that (see '" + name + " --help')";
  // A --size that is no number in range.
  if (what.find("not in range") != std::string::npos)
    return option + ": not a whole number from 1 to " + std::to_string(limits::kMaxSide);
  return what;
}

}  // namespace

int main(int argc, char** argv) {
  // Installed before any output file can be pending, so an interrupt at any point is covered.
  PendingOutput::InstallSignalCleanup();

  CLI::App app{
      "krent: converts PNG sprite sheets into picture-tube stamp files (.tub) and frame files (.rfr)\n"
      "and back, through the KrentFormats module.",
      "krent"};
  app.footer(kFooter);
  // Exactly one command per run. Later code relies on this when it treats "none of the others" as
  // thumbnail.
  app.require_subcommand(1, 1);
  app.set_help_all_flag("--help-all", "Show the help of every command");
  app.set_version_flag("--version", std::string("krent ") + KRENT_VERSION);

  SaveOptions save;
  // Grid and pixel values are taken as text so that the validators above can word the refusals.
  // They are converted only after parsing. A single maxPixelsText serves every command, since only
  // one command runs.
  std::string columnsText, rowsText, maxPixelsText;
  std::vector<std::string> savePaths, openPaths, infoPaths, thumbnailPaths;
  std::string saveOutDir, openOutDir, thumbnailOutDir;
  const CLI::Validator gridValue(CheckGridValue, "1-50");
  const CLI::Validator pixelCount(CheckPixelCount, "PIXELS");
  const std::string maxPixelsHelp = "Refuse pictures of more pixels than this (default " +
                                    std::to_string(limits::kDefaultMaxPixels) + ", 16384 x 16384)";

  auto* saveCommand = app.add_subcommand(
      "save", "Save a PNG picture as a stamp file, or with --frame (or an .rfr output) as a frame file");
  saveCommand->add_flag("--frame", save.frame, "Save a frame file (always 3 x 3 cells)");
  auto* columns =
      saveCommand->add_option("--columns", columnsText, "Columns of the stamp grid (1-50)")->check(gridValue);
  auto* rows = saveCommand->add_option("--rows", rowsText, "Rows of the stamp grid (1-50)")->check(gridValue);
  TubeOptions saveTube;
  saveTube.AddTo(*saveCommand);
  saveCommand->add_flag("--add-alpha", save.addAlpha,
                        "Give a picture without transparency an opaque transparency channel first");
  saveCommand->add_option("--out-dir", saveOutDir, "Save every input as DIR/<name>.tub (or .rfr)");
  saveCommand->add_option("--max-pixels", maxPixelsText, maxPixelsHelp)->check(pixelCount);
  saveCommand
      ->add_option("files", savePaths, "IN.png OUT, or with --out-dir IN.png... (- reads standard input)")
      ->required();
  saveCommand->footer(
      "Without --columns and --rows the module's options dialog asks for the grid on a terminal; elsewhere "
      "the\n"
      "module's current grid (3 x 3 at first) is used and reported on stderr.");

  auto* openCommand = app.add_subcommand("open", "Open a stamp or frame file into an RGBA PNG");
  openCommand->add_option("--out-dir", openOutDir, "Write every input as DIR/<name>.png");
  openCommand->add_option("--max-pixels", maxPixelsText, maxPixelsHelp)->check(pixelCount);
  openCommand
      ->add_option("files", openPaths, "IN OUT.png, or with --out-dir IN... (- writes standard output)")
      ->required();

  auto* infoCommand = app.add_subcommand("info", "Describe stamp and frame files");
  infoCommand->add_option("files", infoPaths, "FILE...")->required();

  auto* thumbnailCommand = app.add_subcommand("thumbnail", "Extract the embedded thumbnail into a PNG");
  int thumbnailSide = 0;
  auto* thumbnailSize =
      thumbnailCommand
          ->add_option("--size", thumbnailSide,
                       "At most N pixels on the longer side: the embedded thumbnail up to its size, else "
                       "rendered from the picture")
          ->check(CLI::Range(1, limits::kMaxSide));
  thumbnailCommand->add_option("--out-dir", thumbnailOutDir, "Write every thumbnail as DIR/<name>.png");
  thumbnailCommand->add_option("--max-pixels", maxPixelsText, maxPixelsHelp)->check(pixelCount);
  thumbnailCommand
      ->add_option("files", thumbnailPaths, "IN OUT.png, or with --out-dir IN... (- writes standard output)")
      ->required();

  auto* gihCommand =
      app.add_subcommand("gih", "Write the cells of stamp and frame files as GIMP image hoses");
  std::vector<std::string> gihPaths;
  std::string gihOutDir;
  gihCommand->add_option("--out-dir", gihOutDir, "Write every hose as DIR/<name>.gih");
  gihCommand->add_option("--max-pixels", maxPixelsText, maxPixelsHelp)->check(pixelCount);
  gihCommand->add_option("files", gihPaths, "IN OUT.gih, or with --out-dir IN...")->required();
  gihCommand->footer(
      "One RGBA brush per cell, row by row, with the tube's grid, cell count (ncells), step, placement and\n"
      "selection as the hose's parameters. `krent save IN.gih OUT.tub` makes a tube of a hose.");

  CellCommands cellCommands(app, gridValue, pixelCount, maxPixelsHelp, maxPixelsText);

  // This runs before parse, so a misspelt command gets a suggestion instead of CLI11's message.
  if (SuggestCommand(app, argc, argv)) return kExitUsage;
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // app.exit prints the help or version and returns 0 for these requests, which maps to success.
    return app.exit(e, std::cout, std::cerr) == 0 ? kExitSuccess : kExitUsage;
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, std::cout, std::cerr) == 0 ? kExitSuccess : kExitUsage;
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, std::cout, std::cerr) == 0 ? kExitSuccess : kExitUsage;
  } catch (const CLI::ParseError& e) {
    return Usage(InOurWords(e, app, argc, argv));
  }

  // std::stoull cannot fail here: pixelCount already accepted this text as 1 to 18 digits.
  const uint64_t maxPixels = maxPixelsText.empty() ? limits::kDefaultMaxPixels : std::stoull(maxPixelsText);
  std::vector<Job> jobs;
  std::string error;

  if (*saveCommand) {
    // count() tells an option given on the command line from one left at its default.
    save.hasColumns = columns->count() > 0;
    save.hasRows = rows->count() > 0;
    if (save.hasColumns) save.columns = std::stoi(columnsText);
    if (save.hasRows) save.rows = std::stoi(rowsText);
    save.maxPixels = maxPixels;
    // This first check covers --frame given explicitly. The one after MakeJobs covers a frame
    // chosen by an .rfr output name.
    if (save.frame && (save.hasColumns || save.hasRows))
      return Usage("--columns and --rows apply to stamp files; a frame file is always 3 x 3");
    // The --out-dir extension depends on --frame, since that is the only frame signal available
    // before the jobs exist.
    if (!MakeJobs(savePaths, saveOutDir,
                  std::string(save.frame ? tube_formats::kFrameExtension : tube_formats::kStampExtension),
                  files::Kind::kPng, jobs, error))
      return Usage(error);
    // An .rfr output name selects a frame only for the single-job form. With --out-dir, the
    // extension comes from --frame.
    if (saveOutDir.empty() && paths::IsFrameName(jobs[0].output)) {
      if (save.hasColumns || save.hasRows)
        return Usage("--columns and --rows apply to stamp files; a frame file (.rfr) is always 3 x 3");
      save.frame = true;
    }
    // 0 when either side is missing, so the tube options are not checked against a grid. With 4
    // columns and 3 rows it is 12.
    const int32_t gridCells = save.hasColumns && save.hasRows ? save.columns * save.rows : 0;
    if (std::string problem = saveTube.Check(save.frame, gridCells, save.tube); !problem.empty())
      return Usage(problem);
    for (const auto& job : jobs)
      if (job.output == files::kStandardStream)
        return Usage("a tube file needs a real file to be written to, not standard output");
    // The folder is made only after every usage check has passed, so a usage error reads and
    // writes nothing.
    if (!files::PrepareFolder(saveOutDir)) return kExitFailed;
    return RunSave(jobs, save);
  }
  if (*openCommand) {
    if (!MakeJobs(openPaths, openOutDir, "png", files::Kind::kTube, jobs, error)) return Usage(error);
    if (!StandardOutputTakesPng(jobs)) return Usage(files::kTerminalOutputRefusal);
    for (const auto& job : jobs)
      if (job.input == files::kStandardStream)
        return Usage("a tube file is read from a real file, not standard input");
    if (!files::PrepareFolder(openOutDir)) return kExitFailed;
    return RunOpen(jobs, maxPixels);
  }
  // info only describes its files, so it takes the paths directly and builds no jobs.
  if (*infoCommand) return RunInfo(infoPaths);
  if (*gihCommand) {
    if (!MakeJobs(gihPaths, gihOutDir, "gih", files::Kind::kTube, jobs, error)) return Usage(error);
    for (const auto& job : jobs)
      if (job.input == files::kStandardStream || job.output == files::kStandardStream)
        return Usage("a tube is read from a real file and a hose written to one, not a standard stream");
    if (!files::PrepareFolder(gihOutDir)) return kExitFailed;
    return RunGih(jobs, maxPixels);
  }
  // Run returns a status only when split, join or sheet was the command chosen. Because exactly
  // one command is required, what falls through here is thumbnail.
  if (auto status = cellCommands.Run(maxPixels)) return *status;
  if (!MakeJobs(thumbnailPaths, thumbnailOutDir, "png", files::Kind::kTube, jobs, error)) return Usage(error);
  if (!StandardOutputTakesPng(jobs)) return Usage(files::kTerminalOutputRefusal);
  for (const auto& job : jobs)
    if (job.input == files::kStandardStream)
      return Usage("a tube file is read from a real file, not standard input");
  if (!files::PrepareFolder(thumbnailOutDir)) return kExitFailed;
  // --size given picks the sized thumbnail, which uses the pixel cap. Without it, the embedded
  // thumbnail is extracted as stored.
  return thumbnailSize->count() > 0 ? RunSizedThumbnail(jobs, thumbnailSide, maxPixels) : RunThumbnail(jobs);
}
