#pragma once

#include "common/dialog_ids.h"
#include "host/host_context.h"
#include "platform/qv_dialog.h"

// The rows and columns of a stamp file. OK stores what was typed in the context at once and ends the
// dialog only when both lie within 1 to 50.
class StampOptionsDialog : public QvDialog {
 public:
  explicit StampOptionsDialog(HostContext* context) : context_(context) {}
  QvResult InitDialog() override;
  int32_t OnCommand(int32_t notificationCode, int32_t controlId, platform::WindowHandle control) override;

 private:
  HostContext* context_;
};

// 0 for OK, 1 for Cancel, -1 when the dialog could not be shown.
int32_t RunStampOptionsDialog(HostContext* context);
