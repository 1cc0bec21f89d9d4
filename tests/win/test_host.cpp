// A Win32 host for KrentFormats.8bi under wine: it loads the module with LoadLibrary, plays the host's part
// of the format-module interface (record, handle and descriptor suites, pixel transfers over its own
// document, the open file as a real HANDLE) and answers the module's dialog and message boxes from a thread
// timer, as a user would, recording what they showed.
// Usage: Photoshop.exe MODULE CASE [ARGS]   cases: refused, accepted, dialog, save-open DIR, refusals DIR,
// faults DIR, screenshot FILE.bmp
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/dialog_ids.h"
#include "host/host_interface.h"
#include "test_picture.h"

// The object behind the host's Handle: DisposeHandle deletes it, and the other handle procedures
// reach its bytes directly. The vector always holds one byte more than the size the handle
// reports.
struct HostHandleBlock {
  std::vector<char> bytes;
};
// A read cursor over a descriptor's integer items. next counts the keys GetKey has already handed
// out, so GetInteger reads the item at next - 1.
struct ReadDescriptorToken {
  std::vector<std::pair<DescriptorKeyID, int32_t>> items;
  size_t next = 0;
};
// Collects PutInteger calls in order until CloseWrite packs them into a new host handle.
struct WriteDescriptorToken {
  std::vector<std::pair<DescriptorKeyID, int32_t>> items;
};

namespace {

using Descriptor = std::vector<std::pair<DescriptorKeyID, int32_t>>;

// Tallies of Check results; main exits with 1 when any failure was counted.
int g_pass = 0;
int g_fail = 0;

void Check(bool ok, const std::string& what) {
  (ok ? g_pass : g_fail)++;
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
}

std::string Quoted(const std::string& s) {
  return "\"" + s + "\"";
}

// ---- the host's document and suites

struct Document {
  // Pixels are interleaved: planes bytes per pixel, pixels left to right, rows top to bottom. Once
  // SetDocument or AdvanceState has sized it, pixels.size() is width * height * planes.
  int32_t width = 0;
  int32_t height = 0;
  int16_t mode = kPlugInModeRGBColor;
  int16_t planes = 4;
  std::vector<uint8_t> pixels;
};

Document g_document;
// Handles made by NewHandle minus handles disposed of. main compares it at the end with the
// handles that may legitimately remain.
int g_liveHandles = 0;
// Host handles that the module had no suite to dispose of.
int g_handlesLeftAlone = 0;
// Only SaveAndOpen resets and reads this counter.
int g_progressCalls = 0;
// The single record passed to every entry call. ResetRecord rebuilds it and the suites it points
// at; they are file-scope, so the pointers stay valid from one call to the next.
FormatRecord g_record;
PlatformData g_platformData;
HandleProcs g_handleProcs;
PIDescriptorParameters g_descriptorParameters;
ReadDescriptorProcs g_readProcs;
WriteDescriptorProcs g_writeProcs;

// A negative size gives null and leaves the count alone. The extra byte means a zero-size handle
// still locks to real storage. For example, size 16 gives 17 bytes and HandleSize 16.
Handle NewHandle(int32_t size) {
  if (size < 0) return nullptr;
  ++g_liveHandles;
  auto* block = new HostHandleBlock;
  block->bytes.resize(static_cast<size_t>(size) + 1);
  return block;
}
void DisposeHandle(Handle handle) {
  if (!handle) return;
  --g_liveHandles;
  delete handle;
}
int32_t HandleSize(Handle handle) {
  return handle ? static_cast<int32_t>(handle->bytes.size() - 1) : 0;
}
// Returns -108 for a null handle or a negative size, otherwise resizes and keeps the extra byte.
int16_t SetHandleSize(Handle handle, int32_t size) {
  if (!handle || size < 0) return -108;
  handle->bytes.resize(static_cast<size_t>(size) + 1);
  return 0;
}
// The lock flag is ignored. The pointer stays usable only until the next SetHandleSize on the same
// handle, because resize may move the storage.
void* LockHandle(Handle handle, uint8_t) {
  return handle ? handle->bytes.data() : nullptr;
}
void UnlockHandle(Handle) {}

// Each item takes 8 bytes: the key's 4 bytes, then the value's 4 bytes, in memory order. Two items
// give a 16-byte handle, which counts as a live handle like any other.
Handle DescriptorHandle(const Descriptor& items) {
  Handle handle = NewHandle(static_cast<int32_t>(items.size() * 8));
  for (size_t i = 0; i < items.size(); ++i) {
    std::memcpy(handle->bytes.data() + i * 8, &items[i].first, 4);
    std::memcpy(handle->bytes.data() + i * 8 + 4, &items[i].second, 4);
  }
  return handle;
}
// Reads back whole 8-byte records only. A null handle gives an empty list, and a trailing partial
// record is dropped: size 20 yields two items.
Descriptor DescriptorItems(Handle handle) {
  Descriptor items;
  for (int32_t at = 0; handle && at + 8 <= HandleSize(handle); at += 8) {
    std::pair<DescriptorKeyID, int32_t> item;
    std::memcpy(&item.first, handle->bytes.data() + at, 4);
    std::memcpy(&item.second, handle->bytes.data() + at + 4, 4);
    items.push_back(item);
  }
  return items;
}

// A null descriptor gives a null token, which GetKey and GetInteger treat as empty. The key array
// argument is ignored, so every stored item is offered.
PIReadDescriptor OpenRead(Handle descriptor, const DescriptorKeyID*) {
  if (!descriptor) return nullptr;
  auto* token = new ReadDescriptorToken;
  token->items = DescriptorItems(descriptor);
  return token;
}
int16_t CloseRead(PIReadDescriptor token) {
  delete token;
  return 0;
}
// Every item is reported as an integer with flags 0. Once all items have been handed out it
// answers 0 and leaves the cursor where it is.
uint8_t GetKey(PIReadDescriptor token, DescriptorKeyID* key, DescType* type, int32_t* flags) {
  if (!token || token->next >= token->items.size()) return 0;
  *key = token->items[token->next].first;
  *type = kTypeInteger;
  *flags = 0;
  ++token->next;
  return 1;
}
// Answers -1 before the first GetKey. After that it gives the value of the key last returned, so
// repeated calls give the same value.
int16_t GetInteger(PIReadDescriptor token, int32_t* value) {
  if (!token || token->next == 0) return -1;
  *value = token->items[token->next - 1].second;
  return 0;
}
PIWriteDescriptor OpenWrite() {
  return new WriteDescriptorToken;
}
// Stores a new handle in *descriptor; whatever handle the caller held there before is not disposed
// of here.
int16_t CloseWrite(PIWriteDescriptor token, Handle* descriptor) {
  *descriptor = DescriptorHandle(token->items);
  delete token;
  return 0;
}
int16_t PutInteger(PIWriteDescriptor token, DescriptorKeyID key, int32_t value) {
  token->items.emplace_back(key, value);
  return 0;
}
// Filler for the suite slots the host does not implement; ResetRecord puts it in every otherProcs
// entry.
void UnusedProc() {}

// Only counts calls; the progress values are not checked.
void Progress(int32_t, int32_t) {
  ++g_progressCalls;
}

// With width 40 and 4 planes, x 2, y 1, plane 3 lands at (1 * 40 + 2) * 4 + 3 = 171. Bounds are
// not checked here; callers keep the indices in range.
uint8_t* DocumentByte(int32_t x, int32_t y, int32_t plane) {
  return g_document.pixels.data() +
         (static_cast<size_t>(y) * static_cast<size_t>(g_document.width) + static_cast<size_t>(x)) *
             static_cast<size_t>(g_document.planes) +
         static_cast<size_t>(plane);
}

// Copies the requested block between the document and the module's buffer: out of the document while
// saving, into it while opening (the open flow has declared the image in the record before).
int16_t AdvanceState(bool opening) {
  FormatRecord& r = g_record;
  // The document is rebuilt only when the declared size or plane count differs from it. The new
  // pixels start at zero, and the mode is copied only in this case.
  if (opening && (g_document.width != r.imageSize.h || g_document.height != r.imageSize.v ||
                  g_document.planes != r.planes)) {
    g_document.width = r.imageSize.h;
    g_document.height = r.imageSize.v;
    g_document.planes = r.planes;
    g_document.mode = r.imageMode;
    g_document.pixels.assign(static_cast<size_t>(r.imageSize.h) * r.imageSize.v * r.planes, 0);
  }
  // A null buffer, a rectangle outside the document or inverted, or a plane range outside the
  // document gives -1. An empty rectangle such as left == right passes and copies nothing.
  const HostRect& rect = r.theRect;
  if (!r.data || rect.left < 0 || rect.top < 0 || rect.right > g_document.width ||
      rect.bottom > g_document.height || rect.left > rect.right || rect.top > rect.bottom || r.loPlane < 0 ||
      r.hiPlane >= g_document.planes || r.loPlane > r.hiPlane)
    return -1;
  auto* buffer = static_cast<uint8_t*>(r.data);
  for (int32_t y = rect.top; y < rect.bottom; ++y)
    for (int32_t x = rect.left; x < rect.right; ++x)
      for (int32_t p = r.loPlane; p <= r.hiPlane; ++p) {
        // Example: rowBytes 160, colBytes 4, planeBytes 1, loPlane 0, and a pixel two rows and
        // three columns into the rectangle with plane 1 give 2 * 160 + 3 * 4 + 1 = 333.
        uint8_t* at = buffer + static_cast<ptrdiff_t>(y - rect.top) * r.rowBytes +
                      static_cast<ptrdiff_t>(x - rect.left) * r.colBytes +
                      static_cast<ptrdiff_t>(p - r.loPlane) * r.planeBytes;
        // The plane map is indexed by the module's plane number, as the substitute host reads it.
        if (opening)
          *DocumentByte(x, y, r.planeMap[p]) = *at;
        else
          *at = *DocumentByte(x, y, p);
      }
  return 0;
}
// Tells the parameterless advanceState callback which way to copy. Save and Open set it before
// calling the module.
bool g_opening = false;
int16_t AdvanceStateProc() {
  return AdvanceState(g_opening);
}

// ---- the module

enum Format { kStamp = 0, kFrame = 1 };
HMODULE g_module = nullptr;
// Indexed by Format. g_data holds each entry's kept value and is passed by address on every call,
// so it persists across selectors until ResetData.
FormatEntryProc g_entries[2] = {};
intptr_t g_data[2] = {0, 0};
HWND g_hostWindow = nullptr;
HWND g_paletteWindow = nullptr;

// Zeroing the record makes every field not set below start at 0, including dataFork, theRect, data
// and planeMap. The old descriptor handle is disposed of first so it does not stay counted in
// g_liveHandles.
void ResetRecord() {
  std::memset(&g_record, 0, sizeof g_record);
  // Version 1 with 8 procedures; CaseFaults sets the version to 2 to make this suite unusable.
  g_handleProcs = {1, 8, NewHandle, DisposeHandle, HandleSize, SetHandleSize, LockHandle, UnlockHandle};
  g_readProcs.readDescriptorProcsVersion = 0;
  g_readProcs.numReadDescriptorProcs = kReadDescriptorProcCount;
  g_readProcs.openReadDescriptorProc = OpenRead;
  g_readProcs.closeReadDescriptorProc = CloseRead;
  g_readProcs.getKeyProc = GetKey;
  g_readProcs.getIntegerProc = GetInteger;
  for (auto& p : g_readProcs.otherProcs) p = UnusedProc;
  g_writeProcs.writeDescriptorProcsVersion = 0;
  g_writeProcs.numWriteDescriptorProcs = kWriteDescriptorProcCount;
  g_writeProcs.openWriteDescriptorProc = OpenWrite;
  g_writeProcs.closeWriteDescriptorProc = CloseWrite;
  g_writeProcs.putIntegerProc = PutInteger;
  for (auto& p : g_writeProcs.otherProcs) p = UnusedProc;
  if (g_descriptorParameters.descriptor) DisposeHandle(g_descriptorParameters.descriptor);
  g_descriptorParameters = {0, 0, 0, nullptr, &g_writeProcs, &g_readProcs};
  g_platformData.hwnd = g_hostWindow;
  g_record.progressProc = Progress;
  g_record.platformData = &g_platformData;
  g_record.handleProcs = &g_handleProcs;
  g_record.advanceState = AdvanceStateProc;
  g_record.descriptorParameters = &g_descriptorParameters;
  g_record.imageMode = g_document.mode;
  // The int16_t casts wrap sizes above 32767.
  g_record.imageSize = {static_cast<int16_t>(g_document.height), static_cast<int16_t>(g_document.width)};
  g_record.depth = 8;
  g_record.planes = g_document.planes;
}

// resize pads or trims the pixels to the exact size, so an empty vector gives an all-zero
// document. The record is then rebuilt to describe the new document.
void SetDocument(int32_t width, int32_t height, int16_t mode, int16_t planes, std::vector<uint8_t> pixels) {
  g_document = {width, height, mode, planes, std::move(pixels)};
  g_document.pixels.resize(static_cast<size_t>(width) * height * planes);
  ResetRecord();
}

// Cases pass kPlayInfoDisplayDialog to let the options dialog appear, or 0 to replay the stored
// grid without a dialog.
void SetDescriptor(const Descriptor* items, int16_t playInfo) {
  if (g_descriptorParameters.descriptor) DisposeHandle(g_descriptorParameters.descriptor);
  g_descriptorParameters.descriptor = items ? DescriptorHandle(*items) : nullptr;
  g_descriptorParameters.playInfo = playInfo;
}

// Forgets the module's kept data value, as a host does for a new document.
void ResetData(Format format) {
  // The kept value is disposed of as a host handle. A value the module made with its own handles
  // must be zeroed before this runs, as CaseFaults does.
  if (g_data[format]) DisposeHandle(reinterpret_cast<Handle>(g_data[format]));
  g_data[format] = 0;
}

int16_t Call(Format format, int16_t selector) {
  // The entry starts with 0x5555, so a module that never writes the result returns a value none of
  // the checks accept.
  int16_t result = 0x5555;
  g_entries[format](selector, &g_record, &g_data[format], &result);
  return result;
}

// The selectors of a save, stopping at the first failure; 0 when saved.
int16_t Save(Format format, HANDLE file) {
  // The HANDLE's value goes into the record's 32-bit field. The module works through it, but the
  // host alone closes it.
  g_record.dataFork = static_cast<int32_t>(reinterpret_cast<intptr_t>(file));
  g_opening = false;
  // Runs the consecutive selectors from kOptionsPrepare to kWriteFinish and returns the first
  // nonzero result.
  for (int16_t s = host_selector::kOptionsPrepare; s <= host_selector::kWriteFinish; ++s) {
    int16_t result = Call(format, s);
    if (result != 0) return result;
  }
  return 0;
}

int16_t Open(Format format, HANDLE file) {
  g_record.dataFork = static_cast<int32_t>(reinterpret_cast<intptr_t>(file));
  g_opening = true;
  // The filter selector runs first. The read selectors run only while each previous call answered
  // 0, so a refused file returns the filter's code.
  int16_t result = Call(format, host_selector::kFilterFile);
  for (int16_t s = host_selector::kReadPrepare; s <= host_selector::kReadFinish && result == 0; ++s)
    result = Call(format, s);
  g_opening = false;
  return result;
}

// The text buffer starts empty, so an id the module has no string for gives "".
std::string ModuleString(UINT id) {
  char text[1024] = "";
  LoadStringA(g_module, id, text, sizeof text);
  return text;
}

// ---- answering the module's windows

struct BoxSeen {
  std::string text;
  std::string caption;
  // Null when the box has no owner window.
  HWND owner;
  bool okOnly;
  bool exclamationIcon;
  // Task-modal: every other window of the thread is disabled while the box is up.
  bool threadWindowsDisabled;
  bool ownerDisabled;
};

struct DialogSeen {
  std::string title;
  std::string rowsLabel, columnsLabel, ok, cancel, rows, columns;
  // Whether the active activation context redirects comctl32.dll at the tick that first saw the
  // dialog.
  bool manifestActive;
  // Whether the dialog window has a property named "ptr".
  bool objectProperty;
};

std::vector<BoxSeen> g_boxes;
std::vector<DialogSeen> g_dialogs;
// One step per tick while the options dialog is up and no message box covers it.
std::deque<std::function<void(HWND)>> g_steps;
// The dialog last recorded. A different HWND counts as a new dialog and adds a new DialogSeen.
HWND g_lastDialog = nullptr;
// A box stays on screen after the posted OK until it handles it, so later ticks may find it again.
// This list keeps it from being recorded and answered twice; it is never cleared between cases.
std::vector<HWND> g_answeredBoxes;
// volatile because NewCase writes it on the main thread while Watchdog reads it on its own thread.
volatile DWORD g_caseStart = 0;

bool IsClass(HWND window, const char* name) {
  char cls[64] = "";
  GetClassNameA(window, cls, sizeof cls);
  return std::strcmp(cls, name) == 0;
}

std::string WindowText(HWND window) {
  char text[1024] = "";
  GetWindowTextA(window, text, sizeof text);
  return text;
}

std::string ItemText(HWND dialog, int id) {
  return WindowText(GetDlgItem(dialog, id));
}

bool HasExclamationIcon(HWND box) {
  // Compares the handle shown by each icon-style static child with the system icon LoadIconA
  // returns for this resource id. Equality works because LoadIconA with a null instance hands out
  // the shared system icon.
  HICON wanted = LoadIconA(nullptr, MAKEINTRESOURCEA(32515));
  for (HWND child = GetWindow(box, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
    if (!IsClass(child, "Static") || (GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) continue;
    if (reinterpret_cast<HICON>(SendMessageA(child, STM_GETICON, 0, 0)) == wanted) return true;
  }
  return false;
}

bool ComctlRedirected() {
  ACTCTX_SECTION_KEYED_DATA data = {};
  data.cbSize = sizeof data;
  // A null section GUID and flags 0 search the thread's active activation context; the result is
  // true when a DLL redirection entry for comctl32.dll is found.
  return FindActCtxSectionStringA(0, nullptr, ACTIVATION_CONTEXT_SECTION_DLL_REDIRECTION, "comctl32.dll",
                                  &data);
}

// Records how the box looks before answering it, because the answer closes it.
void AnswerBox(HWND box) {
  for (HWND seen : g_answeredBoxes)
    if (seen == box) return;
  g_answeredBoxes.push_back(box);
  BoxSeen b;
  b.text = ItemText(box, 0xFFFF);
  b.caption = WindowText(box);
  b.owner = GetWindow(box, GW_OWNER);
  // True only for a box with an OK button and no Cancel, Yes or No button.
  b.okOnly = GetDlgItem(box, IDOK) && !GetDlgItem(box, IDCANCEL) && !GetDlgItem(box, IDYES) &&
             !GetDlgItem(box, IDNO);
  b.exclamationIcon = HasExclamationIcon(box);
  b.threadWindowsDisabled = !IsWindowEnabled(g_hostWindow) && !IsWindowEnabled(g_paletteWindow);
  b.ownerDisabled = b.owner && !IsWindowEnabled(b.owner);
  g_boxes.push_back(b);
  // Posted rather than sent, so the box's own modal loop handles the click after Tick returns.
  PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED),
               reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
}

// Records a dialog's texts once, on the first tick that sees it, then feeds it the next scripted
// step.
void DriveDialog(HWND dialog) {
  if (dialog != g_lastDialog) {
    g_lastDialog = dialog;
    DialogSeen d;
    d.title = WindowText(dialog);
    d.rowsLabel = ItemText(dialog, dialog_ids::kRowsLabel);
    d.columnsLabel = ItemText(dialog, dialog_ids::kColumnsLabel);
    d.ok = ItemText(dialog, IDOK);
    d.cancel = ItemText(dialog, IDCANCEL);
    d.rows = ItemText(dialog, dialog_ids::kRows);
    d.columns = ItemText(dialog, dialog_ids::kColumns);
    d.manifestActive = ComctlRedirected();
    d.objectProperty = GetPropA(dialog, "ptr") != nullptr;
    g_dialogs.push_back(d);
  }
  // The dialog is disabled while a box it owns is up; the step waits for a later tick.
  if (!IsWindowEnabled(dialog)) return;
  // An exhausted script cancels the dialog, so the modal call returns instead of hanging until the
  // watchdog fires.
  if (g_steps.empty()) {
    std::printf("FAIL: the dialog's script ran out; cancelling\n");
    ++g_fail;
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    return;
  }
  auto step = g_steps.front();
  g_steps.pop_front();
  step(dialog);
}

BOOL CALLBACK FindWindows(HWND window, LPARAM found) {
  // Collects visible windows of the standard dialog class, which both the message boxes and the
  // options dialog use.
  if (IsWindowVisible(window) && IsClass(window, "#32770"))
    reinterpret_cast<std::vector<HWND>*>(found)->push_back(window);
  return TRUE;
}

// The host runs no message loop of its own, so Tick runs only while a modal loop of the module
// dispatches the thread's timer messages. Boxes are served first, so a dialog under a box never
// gets the next step.
VOID CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
  std::vector<HWND> windows;
  EnumThreadWindows(GetCurrentThreadId(), FindWindows, reinterpret_cast<LPARAM>(&windows));
  for (HWND w : windows)
    if (GetDlgItem(w, 0xFFFF)) return AnswerBox(w);
  for (HWND w : windows)
    if (GetDlgItem(w, dialog_ids::kRows)) return DriveDialog(w);
}

// A user's typing: the edit's text selected, then replaced key by key.
std::function<void(HWND)> Type(int id, std::string text) {
  // EM_SETSEL 0 to -1 selects the whole text, so the first character replaces it. Each character
  // then arrives as WM_CHAR with repeat count 1, which lets the edit's own filtering act, as the
  // "4x" script checks.
  return [id, text](HWND dialog) {
    HWND edit = GetDlgItem(dialog, id);
    SendMessageA(edit, EM_SETSEL, 0, -1);
    for (unsigned char c : text) SendMessageA(edit, WM_CHAR, c, 1);
  };
}
// The click is posted. If handling it opens a message box with its own modal loop, that happens
// after Tick has returned.
std::function<void(HWND)> Press(int id) {
  return [id](HWND dialog) {
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
  };
}

// Restarts the watchdog clock and clears what the previous case saw. Suite settings and the
// descriptor are left untouched.
void NewCase() {
  g_caseStart = GetTickCount();
  g_boxes.clear();
  g_dialogs.clear();
  g_steps.clear();
  g_lastDialog = nullptr;
}

// The unsigned subtraction keeps the elapsed time right across a GetTickCount wrap. Exit code 3
// tells a hang apart from failed checks, which exit with 1.
DWORD WINAPI Watchdog(LPVOID) {
  for (;;) {
    Sleep(500);
    if (GetTickCount() - g_caseStart > 60000) {
      std::printf("FAIL: WATCHDOG: a case ran for 60 s\n");
      std::fflush(stdout);
      ExitProcess(3);
    }
  }
}

// ---- cases

void CheckBox(const BoxSeen& box, UINT id, const std::string& what) {
  // Requiring non-empty text stops a missing string from matching an empty box.
  Check(box.text == ModuleString(id) && !box.text.empty(),
        what + ": text of string " + std::to_string(id) + " " + Quoted(box.text));
  Check(box.caption == "Zeltrane Krent!", what + ": caption " + Quoted(box.caption));
  Check(box.okOnly && box.exclamationIcon, what + ": OK button only, exclamation icon");
}

// An unsupported host: message 4805 and result 1 for every selector, nothing else.
void CaseRefused() {
  Check(ModuleString(4805) ==
            "This format module requires Photoshop 6.0 or later.  It is not compatible with other programs.",
        "string 4805 of the module's table");
  const char* names[2] = {"PictureTubeFormatEntryPoint", "BorderTubeFormatEntryPoint"};
  for (int format = kStamp; format <= kFrame; ++format) {
    for (int16_t selector = -1; selector <= 18; ++selector) {
      NewCase();
      SetDocument(40, 40, kPlugInModeRGBColor, 4, test_picture::Make(40, 40));
      ResetData(static_cast<Format>(format));
      int16_t result = Call(static_cast<Format>(format), selector);
      std::string what = std::string(names[format]) + " selector " + std::to_string(selector);
      bool one = g_boxes.size() == 1;
      Check(result == 1 && g_data[format] == 0 && one && g_dialogs.empty(),
            what + ": result " + std::to_string(result) + ", data untouched, " +
                std::to_string(g_boxes.size()) + " message box");
      if (!one) continue;
      const BoxSeen& box = g_boxes[0];
      if (selector == 0 || selector == -1 || selector == 17 || selector == 6)
        CheckBox(box, 4805, what);
      else
        Check(box.text == ModuleString(4805) && box.caption == "Zeltrane Krent!" && box.okOnly,
              what + ": message 4805");
      // The about box must be unowned and task-modal; the options box must be owned by the host
      // window and disable it.
      if (selector == host_selector::kAbout)
        Check(box.owner == nullptr && box.threadWindowsDisabled, what + ": unowned and task-modal");
      else if (selector == host_selector::kOptionsStart)
        Check(box.owner == g_hostWindow && box.ownerDisabled, what + ": owned by the host's window");
    }
  }
}

// A supported host: every file is offered, nothing is shown.
void CaseAccepted() {
  // The filter call must leave a kept value (g_data nonzero) and show no box.
  for (int format = kStamp; format <= kFrame; ++format) {
    NewCase();
    SetDocument(40, 40, kPlugInModeRGBColor, 4, test_picture::Make(40, 40));
    ResetData(static_cast<Format>(format));
    int16_t result = Call(static_cast<Format>(format), host_selector::kFilterFile);
    Check(result == 0 && g_boxes.empty() && g_data[format] != 0,
          std::string(format == kStamp ? "stamp" : "frame") +
              " format: the host is accepted, FilterFile answers 0");
  }
}

void CheckDialogTexts(const DialogSeen& d, const std::string& rows, const std::string& columns) {
  // The title must match string 4804 and the literal text, so an empty string table entry cannot
  // pass.
  Check(d.title == ModuleString(4804) && d.title == "Stamp File Options", "dialog title " + Quoted(d.title));
  Check(d.rowsLabel == ModuleString(4802) && d.columnsLabel == ModuleString(4803),
        "dialog labels " + Quoted(d.rowsLabel) + " " + Quoted(d.columnsLabel));
  Check(d.ok == ModuleString(10752) && d.cancel == ModuleString(10751),
        "dialog buttons " + Quoted(d.ok) + " " + Quoted(d.cancel));
  Check(d.rows == rows && d.columns == columns,
        "dialog opens with rows " + Quoted(d.rows) + " columns " + Quoted(d.columns));
  Check(d.manifestActive, "dialog runs inside the module manifest's activation context (common controls 6)");
  Check(d.objectProperty, "dialog window carries its object in the property \"ptr\"");
}

Descriptor RecordedDescriptor() {
  return DescriptorItems(g_descriptorParameters.descriptor);
}

// The kept stamp value is reset only once here. The second dialog opening with 5 and 12 therefore
// shows the module keeps the last grid in it.
void CaseDialog() {
  SetDocument(128, 128, kPlugInModeRGBColor, 4, test_picture::Make(128, 128));
  ResetData(kStamp);

  NewCase();
  SetDescriptor(nullptr, kPlayInfoDisplayDialog);
  // One step per tick: type 5 into rows, 12 into columns, then press OK. The dialog must open
  // showing 3 and 3.
  g_steps = {Type(dialog_ids::kRows, "5"), Type(dialog_ids::kColumns, "12"), Press(IDOK)};
  int16_t result = Call(kStamp, host_selector::kOptionsStart);
  Check(result == 0 && g_dialogs.size() == 1 && g_boxes.empty(),
        "typed 5 rows, 12 columns, OK: result " + std::to_string(result));
  if (!g_dialogs.empty()) CheckDialogTexts(g_dialogs[0], "3", "3");
  // WriteFinish needs no file here. The recorded order must be columns, then rows.
  result = Call(kStamp, host_selector::kWriteFinish);
  Descriptor recorded = RecordedDescriptor();
  Check(result == 0 && recorded == Descriptor{{kKeyColumns, 12}, {kKeyRows, 5}} &&
            g_descriptorParameters.recordInfo == 0,
        "WriteFinish records Hrzn 12 then Vrtc 5");

  NewCase();
  SetDescriptor(nullptr, kPlayInfoDisplayDialog);
  bool stillOpen = false;
  // The third step can run only after the box for 51 rows is answered and the dialog is enabled
  // again, so it sees whether the dialog survived the refusal.
  g_steps = {Type(dialog_ids::kRows, "51"), Press(IDOK),
             [&stillOpen](HWND dialog) { stillOpen = IsWindowVisible(dialog); },
             Type(dialog_ids::kRows, "50"), Press(IDOK)};
  result = Call(kStamp, host_selector::kOptionsStart);
  Check(
      g_dialogs.size() == 1 && !g_dialogs.empty() && g_dialogs[0].rows == "5" && g_dialogs[0].columns == "12",
      "the next dialog opens with the grid last chosen");
  std::string texts;
  for (const BoxSeen& box : g_boxes) {
    texts += ' ';
    texts += Quoted(box.text);
  }
  Check(g_boxes.size() == 1, "51 rows and OK: one message:" + texts);
  if (!g_boxes.empty()) {
    CheckBox(g_boxes[0], 4801, "51 rows");
    Check(g_boxes[0].owner != nullptr && g_boxes[0].owner != g_hostWindow && g_boxes[0].ownerDisabled,
          "message 4801 is owned by the dialog");
  }
  Check(stillOpen, "after message 4801 the dialog stays open");
  Check(result == 0, "then 50 rows and OK are taken: result " + std::to_string(result));
  result = Call(kStamp, host_selector::kWriteFinish);
  Check(RecordedDescriptor() == Descriptor{{kKeyColumns, 12}, {kKeyRows, 50}}, "and recorded");

  NewCase();
  SetDescriptor(nullptr, kPlayInfoDisplayDialog);
  // Cancel must answer -128 even after rows were typed.
  g_steps = {Type(dialog_ids::kRows, "7"), Press(IDCANCEL)};
  result = Call(kStamp, host_selector::kOptionsStart);
  Check(result == -128 && g_dialogs.size() == 1 && g_boxes.empty(),
        "Cancel answers -128 (" + std::to_string(result) + ")");

  NewCase();
  SetDescriptor(nullptr, kPlayInfoDisplayDialog);
  // Typing "4x" must leave only "4" in the rows edit.
  g_steps = {Type(dialog_ids::kRows, "4x"),
             [](HWND dialog) {
               Check(ItemText(dialog, dialog_ids::kRows) == "4", "the rows edit takes digits only");
             },
             Press(IDCANCEL)};
  Call(kStamp, host_selector::kOptionsStart);

  // A replayed action with dialogs off: no dialog, the grid of the descriptor.
  NewCase();
  // With playInfo 0 the options call must take the grid from the descriptor and show nothing.
  Descriptor replay = {{kKeyColumns, 7}, {kKeyRows, 4}};
  SetDescriptor(&replay, 0);
  result = Call(kStamp, host_selector::kOptionsStart);
  Check(result == 0 && g_dialogs.empty() && g_boxes.empty(), "Hrzn 7, Vrtc 4 with dialogs off: no dialog");
  Call(kStamp, host_selector::kWriteFinish);
  Check(RecordedDescriptor() == replay, "the replayed grid is recorded again");
}

// CREATE_ALWAYS truncates any existing file. The result is false when the file cannot be opened or
// fewer bytes were written; an empty vector gives an empty file.
bool WriteWholeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  HANDLE file =
      CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size();
  return CloseHandle(file) && ok;
}

// Saves the test picture through a real file handle, checks that the handle stays the host's, opens the
// file again and compares every pixel.
void SaveAndOpen(Format format, const test_picture::Size& size, const std::string& path) {
  const char* name = format == kStamp ? "stamp file" : "frame file";
  NewCase();
  std::vector<uint8_t> picture = test_picture::Make(size.width, size.height);
  SetDocument(size.width, size.height, kPlugInModeRGBColor, 4, picture);
  ResetData(static_cast<Format>(format));
  Descriptor grid = {{kKeyColumns, size.columns}, {kKeyRows, size.rows}};
  // SetDescriptor runs after SetDocument because SetDocument's ResetRecord disposes of the
  // descriptor. With playInfo 0 the save runs without a dialog.
  SetDescriptor(&grid, 0);
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  g_progressCalls = 0;
  int16_t result = Save(format, file);
  LARGE_INTEGER bytes = {};
  GetFileSizeEx(file, &bytes);
  Check(result == 0 && bytes.QuadPart > 0 && g_boxes.empty() && g_dialogs.empty(),
        std::string(name) + " saved through the host's HANDLE: result " + std::to_string(result) + ", " +
            std::to_string(bytes.QuadPart) + " bytes");
  Check(g_progressCalls > 0, std::string(name) + ": progress reported");
  DWORD flags = 0;
  // GetHandleInformation fails on a closed handle, so this confirms the module left the host's
  // handle open.
  Check(GetHandleInformation(file, &flags) != 0,
        std::string(name) + ": the host's handle is still open after the save");
  CloseHandle(file);

  NewCase();
  // A blank 1 x 1 document: the open has to make AdvanceState resize it to the file's size before
  // any pixel can match.
  SetDocument(1, 1, kPlugInModeRGBColor, 4, {});
  SetDescriptor(nullptr, 0);
  file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  result = Open(format, file);
  Check(result == 0 && g_document.width == size.width && g_document.height == size.height &&
            g_document.planes == 4 && g_document.pixels == picture,
        std::string(name) + " opened again: " + std::to_string(g_document.width) + " x " +
            std::to_string(g_document.height) + ", every pixel as saved");
  // Only the stamp entry is expected to record a grid when reading.
  if (format == kStamp) Check(RecordedDescriptor() == grid, "ReadFinish records the stamp file's grid");
  Check(GetHandleInformation(file, &flags) != 0,
        std::string(name) + ": the host's handle is still open after the open");
  CloseHandle(file);
}

// Opens a file written elsewhere (the native build) and compares its pixels with the test picture.
void OpenForeign(Format format, const test_picture::Size& size, const std::string& path) {
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // A foreign file that is not there is skipped without any check.
  if (file == INVALID_HANDLE_VALUE) return;
  NewCase();
  SetDocument(1, 1, kPlugInModeRGBColor, 4, {});
  SetDescriptor(nullptr, 0);
  int16_t result = Open(format, file);
  CloseHandle(file);
  Check(result == 0 && g_document.pixels == test_picture::Make(size.width, size.height),
        "the native build's " + path + " opens with every pixel of the picture");
}

void CaseSaveOpen(const std::string& dir) {
  SaveAndOpen(kStamp, test_picture::kStamp, dir + "\\wine.tub");
  SaveAndOpen(kFrame, test_picture::kFrame, dir + "\\wine.rfr");
  OpenForeign(kStamp, test_picture::kStamp, dir + "\\native.tub");
  OpenForeign(kFrame, test_picture::kFrame, dir + "\\native.rfr");
}

// Each refusal runs the options call on a document the module must refuse, expecting -128 and one
// box owned by the host window. Rows are fixed at 5.
void CaseRefusals(const std::string& dir) {
  struct Refusal {
    const char* what;
    Format format;
    int32_t width, height;
    int16_t mode, planes;
    int32_t columns;
    UINT message;
  };
  // The refusals are RGB with only 3 planes, greyscale with 1 plane, and 10 x 10 pixels cut into 6
  // columns.
  const Refusal refusals[] = {
      {"stamp file of an RGB image without transparency", kStamp, 20, 20, kPlugInModeRGBColor, 3, 2, 4800},
      {"frame file of a greyscale image", kFrame, 20, 20, kPlugInModeGrayScale, 1, 3, 4800},
      {"10 x 10 stamp file with 6 columns", kStamp, 10, 10, kPlugInModeRGBColor, 4, 6, 4806},
  };
  for (const Refusal& r : refusals) {
    NewCase();
    SetDocument(r.width, r.height, r.mode, r.planes,
                std::vector<uint8_t>(static_cast<size_t>(r.width) * r.height * r.planes, 9));
    ResetData(r.format);
    Descriptor grid = {{kKeyColumns, r.columns}, {kKeyRows, 5}};
    SetDescriptor(&grid, 0);
    int16_t result = Call(r.format, host_selector::kOptionsStart);
    Check(result == -128 && g_boxes.size() == 1, std::string(r.what) + ": result " + std::to_string(result));
    if (g_boxes.size() == 1) {
      CheckBox(g_boxes[0], r.message, r.what);
      Check(g_boxes[0].owner == g_hostWindow, std::string(r.what) + ": owned by the host's window");
    }
  }

  // A file that is no tube file is refused with the host's cannot-read code, and nothing is shown.
  std::string path = dir + "\\garbage.tub";
  // 300 bytes of the pattern i * 37 + 11 mod 256. The first 32 bytes are then overwritten by the
  // text and zero bytes, including the literal's terminating null.
  std::vector<uint8_t> garbage(300);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
  std::memcpy(garbage.data(), "Paint Shop Pro Image File\n\x1a\0\0\0\0", 32);
  WriteWholeFile(path, garbage);
  NewCase();
  SetDocument(1, 1, kPlugInModeRGBColor, 4, {});
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  int16_t result = Open(kStamp, file);
  CloseHandle(file);
  // -30501 with no box shown.
  Check(result == -30501 && g_boxes.empty(), "a file that is no tube file: result " + std::to_string(result));
}

// Writes the window as it is on the screen into a 24-bit BMP file.
bool SaveWindowImage(HWND window, const std::string& path) {
  RECT r;
  GetWindowRect(window, &r);
  int width = r.right - r.left, height = r.bottom - r.top;
  // GetWindowDC covers the whole window, frame included, matching the GetWindowRect size.
  HDC screen = GetWindowDC(window);
  HDC memory = CreateCompatibleDC(screen);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  // A positive height gives bottom-up rows, the order a BMP file stores.
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(memory, bitmap);
  bool copied = BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY) != 0;
  // Flushes so the blit has finished before the section's bits are read.
  GdiFlush();
  // Rows are padded to 4 bytes: width 101 gives 303 bytes, padded to 304.
  DWORD rowBytes = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
  DWORD imageBytes = rowBytes * static_cast<DWORD>(height);
  BITMAPFILEHEADER header = {};
  header.bfType = 0x4D42;
  // A 24-bit bitmap has no palette, so the pixels follow the two headers directly.
  header.bfOffBits = sizeof header + sizeof info.bmiHeader;
  header.bfSize = header.bfOffBits + imageBytes;
  std::vector<uint8_t> file(header.bfSize);
  std::memcpy(file.data(), &header, sizeof header);
  std::memcpy(file.data() + sizeof header, &info.bmiHeader, sizeof info.bmiHeader);
  if (bits) std::memcpy(file.data() + header.bfOffBits, bits, imageBytes);
  SelectObject(memory, old);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(window, screen);
  // A failed CreateDIBSection leaves bits null and the function answers false.
  return copied && bits && WriteWholeFile(path, file);
}

// Opens the options dialog on a real screen and saves its picture, to look at by eye.
void CaseScreenshot(const std::string& path) {
  SetDocument(128, 128, kPlugInModeRGBColor, 4, test_picture::Make(128, 128));
  NewCase();
  SetDescriptor(nullptr, kPlayInfoDisplayDialog);
  // Ten do-nothing steps give about 200 ms at the 20 ms tick for the dialog to paint before the
  // capture. path is the DIR argument.
  std::function<void(HWND)> wait = [](HWND) {};
  g_steps = {
      wait,
      wait,
      wait,
      wait,
      wait,
      wait,
      wait,
      wait,
      wait,
      wait,
      [&path](HWND dialog) { Check(SaveWindowImage(dialog, path), "dialog picture saved to " + path); },
      Press(IDCANCEL)};
  Call(kStamp, host_selector::kOptionsStart);
}

// Failures of the host's file and suites: the module reports them and goes on working where it can.
void CaseFaults(const std::string& dir) {
  const test_picture::Size size = test_picture::kStamp;
  std::vector<uint8_t> picture = test_picture::Make(size.width, size.height);
  Descriptor grid = {{kKeyColumns, size.columns}, {kKeyRows, size.rows}};
  std::string path = dir + "\\faults.tub";
  // Creates the file empty so the read-only and write-only opens with OPEN_EXISTING below succeed.
  WriteWholeFile(path, {});

  // A handle the module may not write to: the save fails with -1.
  NewCase();
  SetDocument(size.width, size.height, kPlugInModeRGBColor, 4, picture);
  ResetData(kStamp);
  SetDescriptor(&grid, 0);
  HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  int16_t result = Save(kStamp, file);
  CloseHandle(file);
  Check(result == -1 && g_boxes.empty(), "a save into a read-only handle: result " + std::to_string(result));

  // The host's handle suite unusable: the context lives in the module's own global-memory handle.
  NewCase();
  SetDocument(size.width, size.height, kPlugInModeRGBColor, 4, picture);
  ResetData(kStamp);
  // Version 2 makes the host's handle suite unusable to the module.
  g_handleProcs.handleProcsVersion = 2;
  SetDescriptor(&grid, 0);
  file = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
  int handlesBefore = g_liveHandles;
  result = Save(kStamp, file);
  Check(result == 0 && g_data[kStamp] != 0 && g_liveHandles <= handlesBefore + 1,
        "without a usable handle suite the save runs on the module's own handles: result " +
            std::to_string(result));
  // The own handle is not the host's to dispose of; the host's descriptor handle, which the module could only
  // have freed through the suite, it rightly left alone.
  g_data[kStamp] = 0;
  g_handlesLeftAlone = 1;
  g_handleProcs.handleProcsVersion = 1;

  // A handle the module may not read: the open fails with the cannot-read code.
  CloseHandle(file);
  NewCase();
  SetDocument(1, 1, kPlugInModeRGBColor, 4, {});
  // The write-only handle opens the stamp file the previous save wrote.
  file = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  result = Open(kStamp, file);
  CloseHandle(file);
  Check(result == -30501 && g_boxes.empty(),
        "an open from a write-only handle: result " + std::to_string(result));

  // The host's descriptor suite unusable: the dialog is always shown and nothing is recorded.
  NewCase();
  SetDocument(size.width, size.height, kPlugInModeRGBColor, 4, picture);
  ResetData(kStamp);
  SetDescriptor(&grid, 0);
  // A read suite of 17 procedures is unusable to the module.
  g_readProcs.numReadDescriptorProcs = 17;
  g_steps = {Press(IDOK)};
  result = Call(kStamp, host_selector::kOptionsStart);
  Call(kStamp, host_selector::kWriteFinish);
  // The grid being unchanged after WriteFinish shows nothing was recorded over it.
  Check(result == 0 && g_dialogs.size() == 1 && RecordedDescriptor() == grid,
        "a read suite of 17 procedures: the dialog is shown, the descriptor is left alone");
  // Restored here, since later calls in this case do not pass through ResetRecord.
  g_readProcs.numReadDescriptorProcs = kReadDescriptorProcCount;
}

// Default handling only; neither window is ever shown.
LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM first, LPARAM second) {
  return DefWindowProcA(window, message, first, second);
}

}  // namespace

int main(int argc, char** argv) {
  // Unbuffered output keeps every line printed before the watchdog's ExitProcess.
  setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 3) {
    std::printf("usage: %s MODULE CASE [DIR]\n", argv[0]);
    return 2;
  }
  std::string testCase = argv[2];
  // The third argument defaults to "." and serves the screenshot case as the file path.
  std::string dir = argc > 3 ? argv[3] : ".";

  WNDCLASSA windowClass = {};
  windowClass.lpfnWndProc = HostWindowProc;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "KrentTestHost";
  RegisterClassA(&windowClass);
  // The host's main window (the owner in the record's platform data) and another window of the same thread,
  // which a task-modal message box disables too.
  g_hostWindow = CreateWindowA("KrentTestHost", "Test host", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr,
                               nullptr, windowClass.hInstance, nullptr);
  // A second window of the same thread, used to tell a task-modal box, which disables it too, from
  // an owned one.
  g_paletteWindow = CreateWindowA("KrentTestHost", "Palette", WS_OVERLAPPEDWINDOW, 0, 0, 100, 100, nullptr,
                                  nullptr, windowClass.hInstance, nullptr);

  g_caseStart = GetTickCount();
  // The thread handle is closed at once; the watchdog thread keeps running until the process ends.
  CloseHandle(CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr));
  // With a null window and a callback, the timer fires through DispatchMessage in whatever loop
  // runs on this thread, every 20 ms.
  SetTimer(nullptr, 0, 20, Tick);

  g_module = LoadLibraryA(argv[1]);
  if (!g_module) {
    std::printf("FAIL: LoadLibrary(%s): error %lu\n", argv[1], GetLastError());
    return 1;
  }
  // The cast goes through void* to turn the FARPROC into the entry type.
  g_entries[kStamp] = reinterpret_cast<FormatEntryProc>(
      reinterpret_cast<void*>(GetProcAddress(g_module, "PictureTubeFormatEntryPoint")));
  g_entries[kFrame] = reinterpret_cast<FormatEntryProc>(
      reinterpret_cast<void*>(GetProcAddress(g_module, "BorderTubeFormatEntryPoint")));
  // The third export is only checked to exist.
  Check(g_entries[kStamp] && g_entries[kFrame] && GetProcAddress(g_module, "PSPFormatEntry"),
        "the three entry points resolve by name");
  if (!g_entries[kStamp] || !g_entries[kFrame]) return 1;

  if (testCase == "refused")
    CaseRefused();
  else if (testCase == "accepted")
    CaseAccepted();
  else if (testCase == "dialog")
    CaseDialog();
  else if (testCase == "save-open")
    CaseSaveOpen(dir);
  else if (testCase == "refusals")
    CaseRefusals(dir);
  else if (testCase == "faults")
    CaseFaults(dir);
  else if (testCase == "screenshot")
    CaseScreenshot(dir);
  else
    Check(false, "unknown case " + testCase);

  // Subtracts the handles that may stay alive: the descriptor, each nonzero kept value, and those
  // counted as left alone. Any other leak or extra dispose makes the count nonzero.
  int handlesLeft = g_liveHandles - (g_descriptorParameters.descriptor ? 1 : 0) - (g_data[kStamp] ? 1 : 0) -
                    (g_data[kFrame] ? 1 : 0) - g_handlesLeftAlone;
  Check(handlesLeft == 0, "every host handle but the contexts and the descriptor disposed of (" +
                              std::to_string(handlesLeft) + " left)");
  FreeLibrary(g_module);
  std::printf("%s: %d passed, %d failed\n", testCase.c_str(), g_pass, g_fail);
  return g_fail ? 1 : 0;
}
