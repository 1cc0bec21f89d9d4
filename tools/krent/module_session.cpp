/*
 * Drives the loaded format module through one substitute host to save and open tube files, and
 * answers the module's grid dialog on the terminal. Ready loads the library and creates the host
 * once; Save and Open need it to have returned true. Each call wires an optional progress sink to
 * the host through a scoped ProgressFeed, hands the host a document and a scripting descriptor,
 * runs the module, then empties the document. After a save or a stamp-file open, RecordedGrid
 * reads back the grid the module wrote into the host's descriptor. Module messages reach stderr
 * through one shared observer, and the terminal answerer is installed only while an asked save
 * runs.
 */
#include "module_session.h"

#include <cstdio>
#include <iostream>

#include "common/dialog_ids.h"
#include "common/limits.h"
#include "diagnostics.h"
#include "grid_value.h"
#include "paths.h"

namespace {

class MessagesToStderr : public substitute_ui::MessageObserver {
 public:
  // Passes the message text to Complain; Ready registers the single instance below.
  void Shown(const substitute_ui::MessageBoxRecord& message) override { Complain(message.text); }
};

// Passes the host's progress reports (done out of total) to a sink for the length of one operation.
class ProgressFeed {
 public:
  // The observer is installed only when a sink is given, and a report with total 0 is dropped so
  // the division never runs on zero; done 3 of total 12 reports 0.25.
  ProgressFeed(subhost::SubstituteHost& host, ProgressUpdateSink* sink) : host_(host) {
    if (sink)
      host_.SetProgressObserver([sink](int32_t done, int32_t total) {
        if (total > 0) sink->UpdateProgress(static_cast<double>(done) / total);
      });
  }
  // Clearing the observer on scope exit means the lambda holding `sink` never runs after the
  // operation returns, including on an early return.
  ~ProgressFeed() { host_.SetProgressObserver({}); }
  ProgressFeed(const ProgressFeed&) = delete;
  ProgressFeed& operator=(const ProgressFeed&) = delete;

 private:
  subhost::SubstituteHost& host_;
};

// One observer for the whole run: Ready registers its address and the session's destructor removes
// it.
MessagesToStderr g_messages;

}  // namespace

// Prompts until the trimmed line parses as a grid value; a blank line accepts `current` when it is
// offered and otherwise asks again. Returns false only at end of input, after marking the answerer
// ended.
bool TerminalAnswerer::Ask(const std::string& label, const std::string& current, std::string& answer) {
  // A value the module holds that is no valid answer is not offered as one.
  const bool offer = ParseGridValue(current).has_value();
  for (;;) {
    if (offer)
      std::fprintf(stderr, "%s [%s] ", label.c_str(), current.c_str());
    else
      std::fprintf(stderr, "%s ", label.c_str());
    std::fflush(stderr);
    // A newline follows the unanswered prompt so later stderr output starts on its own line;
    // ended_ makes every later Answer return false at once.
    if (!std::getline(std::cin, answer)) {
      std::fprintf(stderr, "\n");
      ended_ = true;
      return false;
    }
    const size_t first = answer.find_first_not_of(" \t\r");
    if (first == std::string::npos) {
      if (offer) {
        answer = current;
        return true;
      }
      continue;
    }
    // Spaces, tabs and carriage returns are cut from both ends; the last such index cannot be npos
    // once `first` was found. For " 7 ", first and last are both 1, giving "7".
    answer = answer.substr(first, answer.find_last_not_of(" \t\r") - first + 1);
    if (ParseGridValue(answer)) return true;
    // An invalid answer is explained and the loop prompts again.
    std::fprintf(stderr, "%s\n", GridValueProblem(answer).c_str());
  }
}

// Rows are asked before columns; if input ends at either, nothing is typed and OK is not pressed,
// so the dialog stays unanswered. Labels fall back to "Rows:" and "Columns:" when the dialog's
// label items are empty.
bool TerminalAnswerer::Answer(substitute_ui::DialogSession& dialog) {
  if (ended_) return false;
  std::string rows, columns;
  const std::string rowsLabel = dialog.ItemText(dialog_ids::kRowsLabel),
                    columnsLabel = dialog.ItemText(dialog_ids::kColumnsLabel);
  std::fprintf(stderr, "%s%s\n", dialog.Title().c_str(),
               file_.empty() ? "" : (": " + paths::Printable(file_)).c_str());
  if (!Ask(rowsLabel.empty() ? "Rows:" : rowsLabel, dialog.ItemText(dialog_ids::kRows), rows) ||
      !Ask(columnsLabel.empty() ? "Columns:" : columnsLabel, dialog.ItemText(dialog_ids::kColumns), columns))
    return false;
  dialog.TypeText(dialog_ids::kRows, rows);
  dialog.TypeText(dialog_ids::kColumns, columns);
  dialog.Press(dialog_ids::kOk);
  return true;
}

// Both global hooks are cleared so the UI layer holds no pointer to this session's answerer after
// it is gone.
ModuleSession::~ModuleSession() {
  substitute_ui::SetDialogAnswerer(nullptr);
  substitute_ui::SetMessageObserver(nullptr);
}

// Loading is tried at most once: failed_ makes later calls return false without reloading or
// repeating the complaint.
bool ModuleSession::Ready() {
  if (host_) return true;
  if (failed_) return false;
  std::string error;
  library_ = subhost::ModuleLibrary::Load(subhost::FindModulePath(), &error);
  if (!library_) {
    failed_ = true;
    Complain("cannot load the format module: " + error + " (set KRENT_MODULE to its path)");
    return false;
  }
  host_ = std::make_unique<subhost::SubstituteHost>(*library_);
  substitute_ui::SetMessageObserver(&g_messages);
  return true;
}

ModuleSession::SaveOutcome ModuleSession::Save(subhost::TubeFormat format, png_io::Picture&& picture,
                                               const Grid& grid, const TubeOptions::Values& tube, bool ask,
                                               int fd, ProgressUpdateSink* progress, Grid* used) {
  // host_ is dereferenced unchecked, so Ready must have returned true first.
  ProgressFeed feed(*host_, progress);
  subhost::Document document;
  // The picture's pixels move into the host's document, so the caller's picture is consumed; the
  // mode stays RGB colour while planes carries 3 or 4.
  document.width = static_cast<int32_t>(picture.width);
  document.height = static_cast<int32_t>(picture.height);
  document.imageMode = kPlugInModeRGBColor;
  document.planes = static_cast<int16_t>(picture.channels);
  document.pixels = std::move(picture.pixels);
  host_->SetDocument(std::move(document));

  // Only given values become entries; an empty set goes to the host as nullopt, so the module
  // receives no scripting parameters and falls back on its own kept grid.
  subhost::Descriptor parameters;
  if (grid.hasColumns) parameters.emplace_back(kKeyColumns, grid.columns);
  if (grid.hasRows) parameters.emplace_back(kKeyRows, grid.rows);
  if (tube.cells) parameters.emplace_back(kKeyCells, *tube.cells);
  if (tube.step) parameters.emplace_back(kKeyStep, *tube.step);
  if (tube.placement) parameters.emplace_back(kKeyPlacement, *tube.placement);
  if (tube.selection) parameters.emplace_back(kKeySelection, *tube.selection);
  host_->SetDescriptor(parameters.empty() ? std::nullopt : std::optional<subhost::Descriptor>(parameters));
  // Play info is 1 only when asking, and only then is the terminal answerer installed.
  host_->SetPlayInfo(ask ? 1 : 0);
  substitute_ui::SetDialogAnswerer(ask ? &terminal_ : nullptr);

  // Comparing the message count before and after the call is what tells a refusal (a message was
  // shown) from a plain cancel when both return -128.
  size_t messagesBefore = substitute_ui::Messages().size();
  int16_t result = host_->Save(format, fd);
  // The answerer is removed right after the call so no later Open can reach the terminal.
  substitute_ui::SetDialogAnswerer(nullptr);
  bool messageShown = substitute_ui::Messages().size() > messagesBefore;
  substitute_ui::ClearMessages();
  // The document's pixels are not needed any more; give the memory back before the next file.
  host_->SetDocument({});

  if (result != 0) {
    // -128 is the host's user-cancelled code: the options step refused (with a message) or was cancelled.
    if (result == -128) return messageShown ? SaveOutcome::kRefused : SaveOutcome::kCancelled;
    return SaveOutcome::kFailed;
  }
  // `used` is filled only on success, from what the module recorded during this save.
  if (used) *used = RecordedGrid();
  return SaveOutcome::kSaved;
}

// Starts from defaults, so a key the module did not record leaves hasColumns or hasRows false and
// the settings at their defaults; unknown keys are ignored, and a repeated key keeps its last
// value.
ModuleSession::Grid ModuleSession::RecordedGrid() const {
  Grid grid;
  if (auto recorded = host_->CurrentDescriptor()) {
    for (const auto& [key, value] : *recorded) {
      if (key == kKeyColumns) {
        grid.hasColumns = true;
        grid.columns = value;
      } else if (key == kKeyRows) {
        grid.hasRows = true;
        grid.rows = value;
      } else if (key == kKeyCells) {
        grid.settings.cells = value;
      } else if (key == kKeyStep) {
        grid.settings.step = value;
      } else if (key == kKeyPlacement) {
        grid.settings.placement = value;
      } else if (key == kKeySelection) {
        grid.settings.selection = value;
      }
    }
  }
  return grid;
}

bool ModuleSession::Open(subhost::TubeFormat format, int fd, ProgressUpdateSink* progress,
                         png_io::Picture& picture, Grid* grid) {
  ProgressFeed feed(*host_, progress);
  // The descriptor is cleared and play info set to 0 so the decode runs without a dialog and
  // without parameters left by an earlier save.
  host_->SetDescriptor(std::nullopt);
  host_->SetPlayInfo(0);
  // Taking the refusal before the call drops any stale one, so the one taken on failure belongs to
  // this decode.
  substitute_ui::TakeOpenRefusal();
  int16_t result = host_->Open(format, fd);
  substitute_ui::ClearMessages();
  subhost::Document& document = host_->GetDocument();
  // Only a 4-plane document whose buffer holds exactly width times height times 4 bytes is
  // accepted; 10 by 5 needs 200. The product is formed in size_t after both sizes are known
  // positive.
  if (result != 0 || document.planes != 4 || document.width <= 0 || document.height <= 0 ||
      document.pixels.size() !=
          static_cast<size_t>(document.width) * static_cast<size_t>(document.height) * 4) {
    // On failure the document is emptied and refusal_ is replaced, possibly with an empty reason.
    host_->SetDocument({});
    refusal_ = substitute_ui::TakeOpenRefusal();
    return false;
  }
  picture.width = static_cast<uint32_t>(document.width);
  picture.height = static_cast<uint32_t>(document.height);
  picture.channels = 4;
  picture.pixels = std::move(document.pixels);
  host_->SetDocument({});
  if (grid) {
    // A stamp file's grid is recorded by the module as it would be for a replayed action; a frame's is fixed.
    *grid = format == subhost::TubeFormat::kFrame
                ? Grid{true, true, limits::kFrameGrid, limits::kFrameGrid, {}}
                : RecordedGrid();
    // A stamp whose recorded grid lacks rows or columns yields false even though `picture` has
    // already been filled.
    if (!grid->hasColumns || !grid->hasRows) return false;
  }
  return true;
}
