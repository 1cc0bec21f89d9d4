#pragma once

#include <cstdint>

#include "common/qv_result.h"
#include "platform/platform.h"

// A window of the module with its handlers as virtual operations. The platform's window procedure routes
// messages to them; these defaults are what a window that does not care answers.
class QvWindow {
 public:
  QvWindow() = default;
  QvWindow(const QvWindow&) = delete;
  QvWindow& operator=(const QvWindow&) = delete;
  virtual ~QvWindow() = default;

  virtual void Show(int32_t command) { platform::ShowPlatformWindow(window_, command); }
  virtual int32_t OnCreate() { return 0; }
  virtual int32_t OnLeftButtonDown(uint32_t /*keys*/, int32_t /*x*/, int32_t /*y*/) { return -1; }
  virtual int32_t OnLeftButtonUp(uint32_t /*keys*/, int32_t /*x*/, int32_t /*y*/) { return -1; }
  virtual int32_t OnLeftButtonDoubleClick(uint32_t /*keys*/, int32_t /*x*/, int32_t /*y*/) { return -1; }
  virtual int32_t OnEraseBackground(void* /*deviceContext*/) { return 0; }
  virtual int32_t OnMouseMove(uint32_t /*keys*/, int32_t /*x*/, int32_t /*y*/) { return -1; }
  virtual int32_t OnPaint(void* /*paintRecord*/) { return -1; }
  virtual int32_t OnSize(uint32_t /*kind*/, uint32_t /*width*/, uint32_t /*height*/) { return -1; }
  virtual int32_t OnSizing(uint32_t /*edge*/, void* /*rectangle*/) { return 0; }
  virtual int32_t OnMoving(uint32_t /*edge*/, void* /*rectangle*/) { return 0; }
  virtual int32_t OnTimer(uintptr_t /*timerId*/) { return -1; }
  virtual int32_t OnSetFocus() {
    hasFocus_ = 1;
    return 1;
  }
  virtual int32_t OnKillFocus() {
    hasFocus_ = 0;
    return 1;
  }
  virtual int32_t OnEnterSizeMove() { return -1; }
  virtual int32_t OnExitSizeMove() { return -1; }
  virtual int32_t OnDrawItem(uintptr_t /*controlId*/, void* /*drawRecord*/) { return 0; }
  virtual int32_t OnCommand(int32_t /*notificationCode*/, int32_t /*controlId*/,
                            platform::WindowHandle /*control*/) {
    return 0;
  }
  virtual int32_t OnNotify(void* /*notificationRecord*/) { return 0; }
  virtual int32_t OnOtherMessage(uint32_t /*message*/, uintptr_t /*first*/, intptr_t /*second*/) {
    return -1;
  }
  // Routing for child windows of the filter framework; dialogs never use it.
  virtual bool RouteMessage(uint32_t /*message*/, uintptr_t /*first*/, intptr_t /*second*/,
                            intptr_t* /*result*/) {
    return false;
  }

  platform::WindowHandle Window() const { return window_; }
  void AttachWindow(platform::WindowHandle window) { window_ = window; }
  bool HasFocus() const { return hasFocus_ != 0; }
  bool InSizeMove() const { return inSizeMove_ != 0; }
  void SetInSizeMove(bool moving) { inSizeMove_ = moving ? 1 : 0; }

 protected:
  platform::WindowHandle window_ = nullptr;
  uint8_t hasFocus_ = 0;
  uint8_t inSizeMove_ = 0;
};

// A modal dialog run from a template of the module's resources (platform::RunModalDialog). The platform
// calls InitDialog when the dialog is created (a non-zero status ends it at once with that status) and the
// window handlers for its messages; handlers end it with platform::EndModalDialog. Handlers must not throw:
// they run inside the platform's modal loop.
class QvDialog : public QvWindow {
 public:
  virtual QvResult InitDialog() = 0;
  virtual QvResult CleanUp() { return QvResult::Success(); }

 protected:
  int32_t longValue_ = 0;
  int16_t shortValue_ = 0;
};
