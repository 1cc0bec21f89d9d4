/*
 * Answers one dialog from the script, recording what it found first.
 */
#include "subhost/scripted_dialog.h"

namespace subhost {

bool ScriptedAnswerer::Answer(substitute_ui::DialogSession& dialog) {
  seen_.push_back({dialog.Title(), dialog.ItemText(kRowsEdit), dialog.ItemText(kColumnsEdit)});
  // Recorded even when the script is spent; false then leaves the dialog to be closed.
  if (next_ >= rounds_.size()) return false;
  const DialogRound& round = rounds_[next_++];
  if (round.rows) dialog.TypeText(kRowsEdit, *round.rows);
  if (round.columns) dialog.TypeText(kColumnsEdit, *round.columns);
  dialog.Press(round.press);
  return true;
}

}  // namespace subhost
