#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

// The substitute window system: the side of platform/substitute that a host program (the substitute host,
// the command-line tool, tests) sees. It lives in one shared library that the module and the host both
// load, so what the host scripts here is what the module's platform calls meet.
namespace substitute_ui {

struct MessageBoxRecord {
  std::string text;
  std::string caption;
  platform::WindowHandle owner = nullptr;
  uint32_t flags = 0;
};

// A modal dialog while it runs, as its answerer sees it.
class DialogSession {
 public:
  virtual ~DialogSession() = default;
  virtual int32_t TemplateId() const = 0;
  virtual platform::WindowHandle Window() const = 0;
  virtual std::string Title() const = 0;
  virtual std::string ItemText(int32_t itemId) const = 0;
  // Replaces the text of an edit, as typing would.
  virtual void TypeText(int32_t itemId, const std::string& text) = 0;
  // Presses a button: the dialog receives its command (notification 0, the button's id).
  virtual void Press(int32_t itemId) = 0;
  virtual bool Ended() const = 0;
};

// Answers the module's dialogs. Answer is called, once per round, until the dialog has ended; answering
// false closes the dialog as its close box does (the Cancel command).
class DialogAnswerer {
 public:
  virtual ~DialogAnswerer() = default;
  virtual bool Answer(DialogSession& dialog) = 0;
};

// Told of every message box as it is shown (after it has been recorded).
class MessageObserver {
 public:
  virtual ~MessageObserver() = default;
  virtual void Shown(const MessageBoxRecord& message) = 0;
};

// With no answerer, a dialog cannot be shown and RunModalDialog answers -1.
void SetDialogAnswerer(DialogAnswerer* answerer);
void SetMessageObserver(MessageObserver* observer);
// Every message box shown since the last ClearMessages, in order.
const std::vector<MessageBoxRecord>& Messages();
void ClearMessages();
// How many dialogs were run since the last ClearMessages.
int DialogsRun();
// Why the module last refused to open a file (empty when it has not), and forgets it.
std::string TakeOpenRefusal();

// What the running program says of itself when the module asks: its executable's full path and its file
// version (most significant word; none: no version resource). Default: a supported host.
void DeclareHostExecutable(const std::string& path, std::optional<uint32_t> fileVersion);
inline constexpr const char* kDefaultHostPath = "C:\\Program Files\\Adobe\\Photoshop 7.0\\Photoshop.exe";
inline constexpr uint32_t kDefaultHostVersion = 0x00070000;

// Global-memory blocks now allocated; with `fail`, every further allocation fails.
size_t LiveGlobalBlocks();
void FailGlobalAllocations(bool fail);

// Moves the host's open file (the record's dataFork: a descriptor, on Windows a HANDLE) back to its start;
// false when the system refuses.
bool RewindHostFile(int32_t dataFork);

// A window handle that stands for a host window; any distinct non-null value.
platform::WindowHandle MakeWindowHandle(uintptr_t id);

}  // namespace substitute_ui
