// krent: converts PNG sprite sheets into picture-tube stamp and frame files and back, through the format
// module and the substitute host, exactly as an image editor would drive them.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "common/tube_formats.h"
#include "output_file.h"
#include "paths.h"

namespace {

constexpr const char* kFooter = R"(Exit status:
  0  every file was converted (or described)
  1  at least one file failed; each failure is named on stderr
  2  usage error

Examples:
  krent save --columns 4 --rows 3 sprites.png sprites.tub
  krent save --frame border.png border.rfr
  krent open sprites.tub sprites.png
  krent info sprites.tub border.rfr
  krent open --out-dir png/ *.tub
  krent open sprites.tub - | display      ("-": a PNG on standard input or output))";

// Either IN OUT, or with --out-dir any number of inputs, each written to DIR/<stem>.<extension>.
bool MakeJobs(const std::vector<std::string>& inputs, const std::string& outDir, const std::string& extension,
              std::vector<Job>& jobs, std::string& error) {
  if (outDir.empty()) {
    if (inputs.size() != 2) {
      error = "expected an input and an output (or several inputs with --out-dir)";
      return false;
    }
    jobs.push_back({inputs[0], inputs[1]});
    return true;
  }
  if (inputs.empty()) {
    error = "no input files";
    return false;
  }
  for (const auto& path : inputs) jobs.push_back({path, paths::InFolder(outDir, path, extension)});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  PendingOutput::InstallSignalCleanup();

  CLI::App app{
      "krent: converts PNG sprite sheets into picture-tube stamp files (.tub) and frame files (.rfr)\n"
      "and back, through the KrentFormats module.",
      "krent"};
  app.footer(kFooter);
  app.require_subcommand(1, 1);
  app.set_help_all_flag("--help-all", "Show the help of every command");

  SaveOptions save;
  std::vector<std::string> savePaths, openPaths, infoPaths, thumbnailPaths;
  std::string saveOutDir, openOutDir, thumbnailOutDir;

  auto* saveCommand = app.add_subcommand(
      "save", "Save a PNG picture as a stamp file, or with --frame (or an .rfr output) as a frame file");
  saveCommand->add_flag("--frame", save.frame, "Save a frame file (always 3 x 3 cells)");
  auto* columns = saveCommand->add_option("--columns", save.columns, "Columns of the stamp grid (1-50)");
  auto* rows = saveCommand->add_option("--rows", save.rows, "Rows of the stamp grid (1-50)");
  saveCommand->add_flag("--add-alpha", save.addAlpha,
                        "Give a picture without transparency an opaque transparency channel first");
  saveCommand->add_option("--out-dir", saveOutDir, "Save every input as DIR/<name>.tub (or .rfr)");
  saveCommand
      ->add_option("files", savePaths, "IN.png OUT, or with --out-dir IN.png... (- reads standard input)")
      ->required();
  saveCommand->footer(
      "Without --columns and --rows the module's options dialog asks for the grid on a terminal; elsewhere "
      "the\n"
      "module's current grid (3 x 3 at first) is used and reported on stderr.");

  auto* openCommand = app.add_subcommand("open", "Open a stamp or frame file into an RGBA PNG");
  openCommand->add_option("--out-dir", openOutDir, "Write every input as DIR/<name>.png");
  openCommand
      ->add_option("files", openPaths, "IN OUT.png, or with --out-dir IN... (- writes standard output)")
      ->required();

  auto* infoCommand = app.add_subcommand("info", "Describe stamp and frame files");
  infoCommand->add_option("files", infoPaths, "FILE...")->required();

  auto* thumbnailCommand = app.add_subcommand("thumbnail", "Extract the embedded thumbnail into a PNG");
  thumbnailCommand->add_option("--out-dir", thumbnailOutDir, "Write every thumbnail as DIR/<name>.png");
  thumbnailCommand
      ->add_option("files", thumbnailPaths, "IN OUT.png, or with --out-dir IN... (- writes standard output)")
      ->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, std::cout, std::cerr) == 0 ? kExitSuccess : kExitUsage;
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, std::cout, std::cerr) == 0 ? kExitSuccess : kExitUsage;
  } catch (const CLI::ParseError& e) {
    std::cerr << "krent: " << e.what() << "\nRun 'krent --help' for usage.\n";
    return kExitUsage;
  }

  std::vector<Job> jobs;
  std::string error;
  auto usage = [](const std::string& text) {
    std::cerr << "krent: " << text << "\nRun 'krent --help' for usage.\n";
    return kExitUsage;
  };

  if (*saveCommand) {
    save.hasColumns = columns->count() > 0;
    save.hasRows = rows->count() > 0;
    if (save.frame && (save.hasColumns || save.hasRows))
      return usage("--columns and --rows apply to stamp files; a frame file is always 3 x 3");
    if (!MakeJobs(savePaths, saveOutDir,
                  std::string(save.frame ? tube_formats::kFrameExtension : tube_formats::kStampExtension),
                  jobs, error))
      return usage(error);
    if (saveOutDir.empty() && paths::IsFrameName(jobs[0].output)) {
      if (save.hasColumns || save.hasRows)
        return usage("--columns and --rows apply to stamp files; a frame file (.rfr) is always 3 x 3");
      save.frame = true;
    }
    for (const auto& job : jobs)
      if (job.output == "-")
        return usage("a tube file needs a real file to be written to, not standard output");
    return RunSave(jobs, save);
  }
  if (*openCommand) {
    if (!MakeJobs(openPaths, openOutDir, "png", jobs, error)) return usage(error);
    for (const auto& job : jobs)
      if (job.input == "-") return usage("a tube file is read from a real file, not standard input");
    return RunOpen(jobs);
  }
  if (*infoCommand) return RunInfo(infoPaths);
  if (!MakeJobs(thumbnailPaths, thumbnailOutDir, "png", jobs, error)) return usage(error);
  for (const auto& job : jobs)
    if (job.input == "-") return usage("a tube file is read from a real file, not standard input");
  return RunThumbnail(jobs);
}
