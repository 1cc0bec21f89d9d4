/*
 * Backs the platform interface without a window system, reading and writing one State reached
 * through Global. Message boxes are only recorded and passed to an observer. Dialogs run through a
 * scripted DialogAnswerer that types text and presses buttons until the dialog ends. Global-memory
 * blocks are calloc'd with a header that carries a magic check and a lock count. The substitute_ui
 * functions let the host program script this state and read back what the module did.
 */
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/qv_dialog.h"
#include "platform/substitute/substitute_ui.h"

// The substitute window system. Shared by the host program and the module, so it holds the one copy of
// this state. Calls arrive from the module's code with plain types only; nothing allocated on one side is
// freed on the other.
namespace {

struct StringEntry {
  uint32_t id;
  const char* text;
};

// The string table, one entry per KRENT_STRING line of strings.inc; LoadResourceText scans it in
// order and takes the first matching id.
constexpr StringEntry kStrings[] = {
#define KRENT_STRING(id, text) {id, text},
#include "strings.inc"
#undef KRENT_STRING
};

// A global-memory block: this header, then the caller's bytes.
struct GlobalBlock {
  size_t bytes;
  int lockCount;
  // Set by GlobalAllocate and cleared by GlobalFreeBlock; BlockOf refuses any handle whose header
  // lacks it.
  uint32_t magic;
};
constexpr uint32_t kGlobalMagic = 0x47424C4B;
// The caller's bytes begin this fixed distance after the block's start, whatever the header's own
// size; the assertion keeps the header within it.
constexpr size_t kGlobalHeader = 32;
static_assert(sizeof(GlobalBlock) <= kGlobalHeader);

struct FakeDialog;

struct State {
  substitute_ui::DialogAnswerer* answerer = nullptr;
  substitute_ui::MessageObserver* observer = nullptr;
  std::vector<substitute_ui::MessageBoxRecord> messages;
  int dialogsRun = 0;
  std::string openRefusal;
  std::string hostPath = substitute_ui::kDefaultHostPath;
  std::optional<uint32_t> hostVersion = substitute_ui::kDefaultHostVersion;
  size_t liveBlocks = 0;
  bool failGlobal = false;
  // The dialogs now running, each a FakeDialog on RunModalDialog's stack; handlers find theirs by
  // window handle.
  std::vector<FakeDialog*> dialogs;
  // Each dialog run takes the next value as its handle, so no two runs share one.
  uintptr_t nextWindow = 0x10000;
};

State& Global() {
  static State state;
  return state;
}

struct FakeDialog : substitute_ui::DialogSession {
  int32_t templateId = 0;
  platform::WindowHandle window = nullptr;
  QvDialog* object = nullptr;
  std::string title;
  std::map<int32_t, std::string> items;
  bool ended = false;
  int32_t code = 0;

  int32_t TemplateId() const override { return templateId; }
  platform::WindowHandle Window() const override { return window; }
  std::string Title() const override { return title; }
  std::string ItemText(int32_t itemId) const override {
    auto it = items.find(itemId);
    return it == items.end() ? std::string() : it->second;
  }
  void TypeText(int32_t itemId, const std::string& text) override { items[itemId] = text; }
  void Press(int32_t itemId) override {
    // Presses after the dialog has ended are ignored, so a closed dialog sees no further commands.
    if (!ended) object->OnCommand(0, itemId, nullptr);
  }
  bool Ended() const override { return ended; }
};

FakeDialog* FindDialog(platform::WindowHandle window) {
  for (FakeDialog* d : Global().dialogs)
    if (d->window == window) return d;
  return nullptr;
}

GlobalBlock* BlockOf(platform::GlobalHandle handle) {
  auto* block = static_cast<GlobalBlock*>(handle);
  if (!block || block->magic != kGlobalMagic) return nullptr;
  return block;
}

}  // namespace

namespace platform {

ModuleHandle ModuleInstance() {
  static int instance;
  return &instance;
}

GlobalHandle GlobalAllocate(size_t bytes) {
  State& s = Global();
  // Refuses when failures are switched on, or when adding the header would overflow size_t.
  if (s.failGlobal || bytes > SIZE_MAX - kGlobalHeader) return nullptr;
  void* memory = std::calloc(1, kGlobalHeader + bytes);
  if (!memory) return nullptr;
  auto* block = static_cast<GlobalBlock*>(memory);
  block->bytes = bytes;
  block->lockCount = 0;
  block->magic = kGlobalMagic;
  ++s.liveBlocks;
  return block;
}

void* GlobalLockBlock(GlobalHandle handle) {
  GlobalBlock* block = BlockOf(handle);
  if (!block) return nullptr;
  // Each lock adds one; GlobalUnlockBlock never takes the count below zero.
  ++block->lockCount;
  return reinterpret_cast<unsigned char*>(block) + kGlobalHeader;
}

void GlobalUnlockBlock(GlobalHandle handle) {
  GlobalBlock* block = BlockOf(handle);
  if (block && block->lockCount > 0) --block->lockCount;
}

GlobalHandle GlobalBlockFromPointer(const void* memory) {
  if (!memory) return nullptr;
  // Steps back over the fixed header to reach the block the pointer came from.
  auto* block = reinterpret_cast<GlobalBlock*>(
      const_cast<unsigned char*>(static_cast<const unsigned char*>(memory)) - kGlobalHeader);
  return BlockOf(block);
}

void GlobalFreeBlock(GlobalHandle handle) {
  GlobalBlock* block = BlockOf(handle);
  if (!block) return;
  block->magic = 0;
  --Global().liveBlocks;
  std::free(block);
}

int LoadResourceText(ModuleHandle /*instance*/, uint32_t id, char* buffer, int capacity) {
  if (!buffer || capacity < 1) return 0;
  for (const StringEntry& e : kStrings) {
    if (e.id != id) continue;
    size_t length = std::strlen(e.text);
    // Keeps room for the terminator: a 10-character string copied into capacity 4 gives 3
    // characters and answers 3.
    size_t copied = length < static_cast<size_t>(capacity - 1) ? length : static_cast<size_t>(capacity - 1);
    std::memcpy(buffer, e.text, copied);
    buffer[copied] = '\0';
    return static_cast<int>(copied);
  }
  // An unknown id leaves an empty string and answers 0.
  buffer[0] = '\0';
  return 0;
}

void ShowMessageBox(WindowHandle owner, const char* text, const char* caption, uint32_t flags) {
  State& s = Global();
  // The message is recorded at once and the call returns without waiting; a null text or caption
  // is kept as empty.
  s.messages.push_back({text ? text : "", caption ? caption : "", owner, flags});
  if (s.observer) s.observer->Shown(s.messages.back());
}

void NoteOpenRefusal(const char* reason) {
  Global().openRefusal = reason ? reason : "";
}

int RunningExecutablePath(char* buffer, int capacity) {
  const std::string& path = Global().hostPath;
  if (!buffer || capacity < 1 || path.empty()) return 0;
  // As the platform does: a path that does not fit is cut to the buffer.
  size_t copied =
      path.size() < static_cast<size_t>(capacity - 1) ? path.size() : static_cast<size_t>(capacity - 1);
  std::memcpy(buffer, path.data(), copied);
  buffer[copied] = '\0';
  return static_cast<int>(copied);
}

bool ExecutableFileVersion(const char* path, uint32_t* mostSignificant) {
  State& s = Global();
  // Only the exact declared path has a version; any other path, or a host declared without one,
  // answers false.
  if (!path || !mostSignificant || s.hostPath != path || !s.hostVersion) return false;
  *mostSignificant = *s.hostVersion;
  return true;
}

int32_t RunModalDialog(ModuleHandle /*instance*/, int32_t templateId, WindowHandle /*owner*/,
                       QvDialog* dialog) {
  State& s = Global();
  if (!s.answerer || !dialog) return -1;
  ++s.dialogsRun;
  FakeDialog fake;
  fake.templateId = templateId;
  fake.window = reinterpret_cast<WindowHandle>(s.nextWindow++);
  fake.object = dialog;
  // Registered before InitDialog, so that handlers calling SetDialogItemText or EndModalDialog on
  // this window find it.
  s.dialogs.push_back(&fake);
  // Creation: the dialog procedure attaches the object and initialises it.
  dialog->AttachWindow(fake.window);
  QvResult init = dialog->InitDialog();
  // A failed InitDialog ends the dialog with its status, and the answer loop is skipped.
  if (!init.Ok()) {
    fake.ended = true;
    fake.code = init.status;
  }
  // A dialog that its answerer keeps open forever is closed after this many rounds.
  constexpr int kMaxRounds = 1000;
  for (int round = 0; !fake.ended && round < kMaxRounds; ++round) {
    // When the answerer declines, Cancel (id 2) is pressed for it, unless the dialog ended while
    // it was answering.
    if (!s.answerer->Answer(fake) && !fake.ended) fake.Press(2);
  }
  if (!fake.ended) fake.Press(2);
  // A dialog that ignores Cancel is ended here with code 2, so the call always returns.
  if (!fake.ended) {
    fake.ended = true;
    fake.code = 2;
  }
  // Removed before returning, since `fake` dies with this frame.
  std::erase(s.dialogs, &fake);
  return fake.code;
}

void SetDialogItemText(WindowHandle dialog, int32_t itemId, const char* text) {
  if (FakeDialog* d = FindDialog(dialog)) d->items[itemId] = text ? text : "";
}

int GetDialogItemText(WindowHandle dialog, int32_t itemId, char* buffer, int capacity) {
  if (!buffer || capacity < 1) return 0;
  // Cleared first, so an unknown window or item reads as empty.
  buffer[0] = '\0';
  FakeDialog* d = FindDialog(dialog);
  if (!d) return 0;
  std::string text = d->ItemText(itemId);
  size_t copied =
      text.size() < static_cast<size_t>(capacity - 1) ? text.size() : static_cast<size_t>(capacity - 1);
  std::memcpy(buffer, text.data(), copied);
  buffer[copied] = '\0';
  return static_cast<int>(copied);
}

void SetWindowTitle(WindowHandle window, const char* text) {
  if (FakeDialog* d = FindDialog(window)) d->title = text ? text : "";
}

void ShowPlatformWindow(WindowHandle /*window*/, int32_t /*command*/) {}

void EndModalDialog(WindowHandle dialog, int32_t code) {
  FakeDialog* d = FindDialog(dialog);
  // The first end wins: later codes for the same dialog are ignored.
  if (!d || d->ended) return;
  d->ended = true;
  d->code = code;
}

}  // namespace platform

namespace substitute_ui {

void SetDialogAnswerer(DialogAnswerer* answerer) {
  Global().answerer = answerer;
}
void SetMessageObserver(MessageObserver* observer) {
  Global().observer = observer;
}
const std::vector<MessageBoxRecord>& Messages() {
  return Global().messages;
}
void ClearMessages() {
  Global().messages.clear();
  // Resets the dialog count along with the messages.
  Global().dialogsRun = 0;
}
int DialogsRun() {
  return Global().dialogsRun;
}

std::string TakeOpenRefusal() {
  std::string reason;
  // Swapping hands the reason over and leaves it empty, so each refusal is told once.
  reason.swap(Global().openRefusal);
  return reason;
}

void DeclareHostExecutable(const std::string& path, std::optional<uint32_t> fileVersion) {
  Global().hostPath = path;
  Global().hostVersion = fileVersion;
}

size_t LiveGlobalBlocks() {
  return Global().liveBlocks;
}
void FailGlobalAllocations(bool fail) {
  Global().failGlobal = fail;
}

bool RewindHostFile(int32_t dataFork) {
  // lseek answers the new offset, so success is exactly an offset of 0.
  return ::lseek(dataFork, 0, SEEK_SET) == 0;
}

platform::WindowHandle MakeWindowHandle(uintptr_t id) {
  return reinterpret_cast<platform::WindowHandle>(id);
}

}  // namespace substitute_ui
