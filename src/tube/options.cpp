#include <cstdint>

#include "common/limits.h"
#include "common/text_ids.h"
#include "common/tube_settings.h"
#include "host/qv_string.h"
#include "platform/platform.h"
#include "tube/handlers.h"
#include "tube/stamp_options_dialog.h"
#include "tube/tube_parameters.h"

namespace {

platform::WindowHandle HostWindow(const FormatRecord* record) {
  return record && record->platformData ? record->platformData->hwnd : nullptr;
}

// Base 10: leading white space, an optional sign, digits up to the first other character; no digits is 0.
// Values beyond 32 bits saturate, so they stay out of range instead of wrapping into it.
int32_t ParseDecimal(const char* text) {
  while (*text == ' ' || (*text >= '\t' && *text <= '\r')) ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  int64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    if (value > INT32_MAX) value = int64_t{INT32_MAX} + 1;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) return INT32_MAX;
  if (value < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(value);
}

void SetItemFromString(platform::WindowHandle window, int32_t item, uint32_t id) {
  QvString text(id);
  platform::SetDialogItemText(window, item, text.Text());
}

void SetItemNumber(platform::WindowHandle window, int32_t item, int32_t value) {
  QvString text;
  text.Format("%d", value);
  platform::SetDialogItemText(window, item, text.Text());
}

int32_t ReadItemNumber(platform::WindowHandle window, int32_t item) {
  constexpr int kCapacity = 256;
  char buffer[kCapacity] = {};
  platform::GetDialogItemText(window, item, buffer, kCapacity);
  buffer[kCapacity - 1] = '\0';
  return ParseDecimal(buffer);
}

// A value out of its range is left at the default: the dialog cannot show it, and the file must stay sound.
void ReadSetting(const ReadDescriptorProcs* procs, PIReadDescriptor token, DescriptorKeyID key,
                 TubeSettings& settings) {
  int32_t value = 0;
  if (procs->getIntegerProc(token, &value) != 0) return;
  if (key == kKeyCells && value >= 1)
    settings.cells = value;
  else if (key == kKeyStep && tube_settings::StepInRange(value))
    settings.step = value;
  else if (key == kKeyPlacement && tube_settings::PlacementKnown(value))
    settings.placement = value;
  else if (key == kKeySelection && tube_settings::SelectionKnown(value))
    settings.selection = value;
}

}  // namespace

QvResult StampOptionsDialog::InitDialog() {
  QvString title(text_ids::kOptionsTitle);
  platform::SetWindowTitle(window_, title.Text());
  SetItemFromString(window_, dialog_ids::kRowsLabel, text_ids::kRows);
  SetItemFromString(window_, dialog_ids::kColumnsLabel, text_ids::kColumns);
  SetItemFromString(window_, dialog_ids::kOk, text_ids::kOk);
  SetItemFromString(window_, dialog_ids::kCancel, text_ids::kCancel);
  SetItemNumber(window_, dialog_ids::kRows, context_->rows);
  SetItemNumber(window_, dialog_ids::kColumns, context_->columns);
  return QvResult::Success();
}

int32_t StampOptionsDialog::OnCommand(int32_t /*notificationCode*/, int32_t controlId,
                                      platform::WindowHandle /*control*/) {
  if (controlId == dialog_ids::kOk) {
    context_->rows = ReadItemNumber(window_, dialog_ids::kRows);
    context_->columns = ReadItemNumber(window_, dialog_ids::kColumns);
    if (limits::GridInRange(context_->columns, context_->rows))
      platform::EndModalDialog(window_, 0);
    else
      ShowModuleMessage(text_ids::kGridRange, window_);
  } else if (controlId == dialog_ids::kCancel) {
    platform::EndModalDialog(window_, 1);
  }
  return 0;
}

int32_t RunStampOptionsDialog(HostContext* context) {
  StampOptionsDialog dialog(context);
  return platform::RunModalDialog(platform::ModuleInstance(), dialog_ids::kStampOptions,
                                  HostWindow(context->record), &dialog);
}

bool ReadTubeParameters(HostContext* context) {
  FormatRecord* record = context->record;
  PIDescriptorParameters* params = record->descriptorParameters;
  // Unlike the grid, these do not carry over from an earlier save: without parameters a tube is made as ever.
  context->settings = TubeSettings{};
  if (!DescriptorSuiteUsable(params)) return true;
  const ReadDescriptorProcs* procs = params->readDescriptorProcs;
  static constexpr DescriptorKeyID kNoKeys[] = {0};
  PIReadDescriptor token = procs->openReadDescriptorProc(params->descriptor, kNoKeys);
  if (token) {
    DescriptorKeyID key = 0;
    DescType type = 0;
    int32_t flags = 0;
    while (procs->getKeyProc(token, &key, &type, &flags)) {
      if (key == kKeyColumns)
        procs->getIntegerProc(token, &context->columns);
      else if (key == kKeyRows)
        procs->getIntegerProc(token, &context->rows);
      else if (key == kKeyCells || key == kKeyStep || key == kKeyPlacement || key == kKeySelection)
        ReadSetting(procs, token, key, context->settings);
    }
    int16_t closed = CloseDescriptorReader(params, record->handleProcs, token);
    if (closed != 0 && closed != host_result::kMissingParameter) *context->result = closed;
  }
  return DialogRequestedByHost(params);
}

int16_t RecordTubeParameters(HostContext* context) {
  FormatRecord* record = context->record;
  PIDescriptorParameters* params = record->descriptorParameters;
  if (!DescriptorSuiteUsable(params)) return 0;
  const WriteDescriptorProcs* procs = params->writeDescriptorProcs;
  if (!procs->openWriteDescriptorProc || !procs->putIntegerProc || !procs->closeWriteDescriptorProc) return 0;
  PIWriteDescriptor token = procs->openWriteDescriptorProc();
  if (!token) return 0;
  procs->putIntegerProc(token, kKeyColumns, context->columns);
  procs->putIntegerProc(token, kKeyRows, context->rows);
  // Only values that differ from the fixed ones are recorded, so an action of a plain tube stays as it was.
  const TubeSettings& settings = context->settings;
  const int32_t cells = settings.CellsOf(context->columns, context->rows);
  if (cells != context->columns * context->rows) procs->putIntegerProc(token, kKeyCells, cells);
  if (settings.step != tube_settings::kDefaultStep) procs->putIntegerProc(token, kKeyStep, settings.step);
  if (settings.placement != tube_settings::kDefaultPlacement)
    procs->putIntegerProc(token, kKeyPlacement, settings.placement);
  if (settings.selection != tube_settings::kDefaultSelection)
    procs->putIntegerProc(token, kKeySelection, settings.selection);
  return CloseDescriptorWriter(params, record->handleProcs, token);
}

void OptionsStart(HostContext* context) {
  FormatRecord* record = context->record;
  if (record->imageMode != kPlugInModeRGBColor || record->planes != 4) {
    ShowModuleMessage(text_ids::kNotRgbAlpha, HostWindow(record));
    *context->result = host_result::kUserCanceledErr;
    return;
  }
  if (context->BorderTube) {
    // Three cells a side need at least a pixel each; the save would otherwise cut empty cells.
    if (record->imageSize.h < limits::kFrameGrid || record->imageSize.v < limits::kFrameGrid) {
      ShowModuleMessage(text_ids::kFrameTooSmall, HostWindow(record));
      *context->result = host_result::kUserCanceledErr;
    }
    return;
  }
  context->ShowOptionsDialog = ReadTubeParameters(context) ? 1 : 0;
  if (context->ShowOptionsDialog && RunStampOptionsDialog(context) != 0) {
    *context->result = host_result::kUserCanceledErr;
    return;
  }
  // A grid from a replayed action or left by a cancelled dialog may be anything; the save divides by it
  // and stores it, so it is refused here as the dialog refuses it.
  if (!limits::GridInRange(context->columns, context->rows)) {
    ShowModuleMessage(text_ids::kGridRange, HostWindow(record));
    *context->result = host_result::kUserCanceledErr;
    return;
  }
  if (record->imageSize.h < limits::kMinCellSide * context->columns ||
      record->imageSize.v < limits::kMinCellSide * context->rows) {
    ShowModuleMessage(text_ids::kImageTooSmall, HostWindow(record));
    *context->result = host_result::kUserCanceledErr;
  }
}

void WriteFinish(HostContext* context) {
  if (!context->BorderTube) RecordTubeParameters(context);
}

void ReadFinish(HostContext* context) {
  if (!context->BorderTube) RecordTubeParameters(context);
}
