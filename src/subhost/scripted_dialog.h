#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/dialog_ids.h"
#include "platform/substitute/substitute_ui.h"

namespace subhost {

// Item ids of the stamp options dialog.
inline constexpr int32_t kOkButton = dialog_ids::kOk;
inline constexpr int32_t kCancelButton = dialog_ids::kCancel;
inline constexpr int32_t kRowsEdit = dialog_ids::kRows;
inline constexpr int32_t kColumnsEdit = dialog_ids::kColumns;

// One round of answers to the options dialog: the texts typed (none: left as shown), then a button.
struct DialogRound {
  std::optional<std::string> rows;
  std::optional<std::string> columns;
  int32_t press = kOkButton;
};

// Answers dialogs from a fixed script; when the script runs out, the dialog is closed (Cancel). Records
// what each round found in the dialog.
class ScriptedAnswerer : public substitute_ui::DialogAnswerer {
 public:
  struct Seen {
    std::string title;
    std::string rows;
    std::string columns;
  };
  explicit ScriptedAnswerer(std::vector<DialogRound> rounds) : rounds_(std::move(rounds)) {}
  bool Answer(substitute_ui::DialogSession& dialog) override;
  const std::vector<Seen>& SeenRounds() const { return seen_; }

 private:
  std::vector<DialogRound> rounds_;
  size_t next_ = 0;
  std::vector<Seen> seen_;
};

// Installs an answerer for the life of the object and restores none afterwards.
class ScopedAnswerer {
 public:
  explicit ScopedAnswerer(substitute_ui::DialogAnswerer* answerer) {
    substitute_ui::SetDialogAnswerer(answerer);
  }
  ~ScopedAnswerer() { substitute_ui::SetDialogAnswerer(nullptr); }
  ScopedAnswerer(const ScopedAnswerer&) = delete;
  ScopedAnswerer& operator=(const ScopedAnswerer&) = delete;
};

}  // namespace subhost
