// The Win32 platform layer on its own, under wine: the dialog procedure's routing, modal dialogs from
// template 214 inside the manifest's activation context, string resources, global memory, the executable's
// path and version, and QvFile over Windows file handles. The program carries the module's resources.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/qv_dialog.h"
#include "platform/win/win_dialog.h"
#include "platform/win/win_file.h"
#include "psp/qv_file.h"

namespace {

// Tallies of passed and failed checks; main returns 1 when any check failed.
int g_pass = 0;
int g_fail = 0;

// Every check prints its own line, passed or not, so the log lists each result in the order the
// tests ran.
void Check(bool ok, const std::string& what) {
  (ok ? g_pass : g_fail)++;
  std::printf("%s: %s\n", ok ? "ok" : "FAIL", what.c_str());
}

// The test executable's own module, which carries the dialog template 214, the string table and
// the version resource that the tests load.
HINSTANCE Self() {
  return GetModuleHandleA(nullptr);
}

// Records what reaches its handlers; ends itself with 42 on the Cancel command.
class RecordingDialog : public QvDialog {
 public:
  // initResult_ is what InitDialog answers, so a test can make the dialog fail before it is shown.
  explicit RecordingDialog(QvResult initResult) : initResult_(initResult) {}
  // Saves how many other messages had arrived when InitDialog ran; DialogRouting expects 0, which
  // shows that no message reached the object before it was initialized.
  QvResult InitDialog() override {
    initCalls++;
    messagesBeforeInit = otherMessages;
    return initResult_;
  }
  // Each handler stores its arguments as a Triple and returns its own value (5, 6, 7, 8), so a
  // test can tell whose answer the dialog procedure passed on.
  int32_t OnMouseMove(uint32_t keys, int32_t x, int32_t y) override {
    mouse = {static_cast<int32_t>(keys), x, y};
    return 5;
  }
  int32_t OnLeftButtonDown(uint32_t keys, int32_t x, int32_t y) override {
    buttonDown = {static_cast<int32_t>(keys), x, y};
    return 6;
  }
  int32_t OnSize(uint32_t kind, uint32_t width, uint32_t height) override {
    size = {static_cast<int32_t>(kind), static_cast<int32_t>(width), static_cast<int32_t>(height)};
    return 7;
  }
  int32_t OnTimer(uintptr_t id) override {
    timerId = id;
    return 8;
  }
  // Records whether the platform already reports the size-move state while this handler runs.
  int32_t OnEnterSizeMove() override {
    sizeMoveSeenInside = InSizeMove();
    return -1;
  }
  // The third field is 1 only when the control that came with the command is the dialog's own
  // child with that id; Cancel ends the modal loop with 42, the code the tests expect back.
  int32_t OnCommand(int32_t code, int32_t id, platform::WindowHandle control) override {
    commands.push_back({code, id, control == GetDlgItem(static_cast<HWND>(Window()), id) ? 1 : 0});
    if (id == IDCANCEL) platform::EndModalDialog(Window(), 42);
    return 0;
  }
  int32_t OnOtherMessage(uint32_t, uintptr_t, intptr_t) override {
    ++otherMessages;
    return -1;
  }

  // Three integers compared as a whole: keys and coordinates, the size arguments, or a command's
  // code, id and whether its control matched.
  struct Triple {
    int32_t a = 0, b = 0, c = 0;
    bool operator==(const Triple&) const = default;
  };
  int initCalls = 0;
  int otherMessages = 0;
  // Stays -1 until InitDialog runs, so a value of 0 also proves that InitDialog was called.
  int messagesBeforeInit = -1;
  Triple mouse, buttonDown, size;
  uintptr_t timerId = 0;
  bool sizeMoveSeenInside = false;
  std::vector<Triple> commands;

 private:
  QvResult initResult_;
};

// Whatever the running test wants done with the dialog once it is up.
std::function<void(HWND)> g_onDialog;
// How many distinct dialogs FindDialog has found, and the last one, so the same window is never
// handed to g_onDialog twice.
int g_dialogsSeen = 0;
HWND g_seen = nullptr;

// Skips the window already seen, hidden windows and any whose class is not "#32770"; for the first
// new dialog it runs the test's action and returns FALSE to stop the enumeration.
BOOL CALLBACK FindDialog(HWND window, LPARAM) {
  char cls[16] = "";
  GetClassNameA(window, cls, sizeof cls);
  if (window == g_seen || !IsWindowVisible(window) || std::strcmp(cls, "#32770") != 0) return TRUE;
  g_seen = window;
  ++g_dialogsSeen;
  if (g_onDialog) g_onDialog(window);
  return FALSE;
}

// Runs every 20 ms from main's thread timer, so while RunModalDialog blocks the thread, the
// running test can still act on its dialog.
VOID CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
  EnumThreadWindows(GetCurrentThreadId(), FindDialog, 0);
}

// Ends the process with code 3 after 120 s, so a dialog that nobody closes cannot hang the run.
DWORD WINAPI Watchdog(LPVOID) {
  Sleep(120000);
  std::printf("FAIL: WATCHDOG: the platform tests ran for 120 s\n");
  std::fflush(stdout);
  ExitProcess(3);
}

// Direct DialogProc calls check what the procedure answers; SendMessage calls drive the handlers,
// whose records are checked only after the dialog has ended.
void DialogRouting() {
  RecordingDialog dialog(QvResult::Success());
  HWND window = nullptr;
  bool propertySet = false;
  g_onDialog = [&](HWND w) {
    window = w;
    propertySet = GetPropA(w, "ptr") == static_cast<QvWindow*>(&dialog);
    // What the procedure answers; a dialog's SendMessage would answer its message result instead.
    Check(DialogProc(w, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(-5, 7)) == 5,
          "WM_MOUSEMOVE answers the handler's value");
    // MAKELPARAM stores y = -3 as 0xFFFD in the high word; expecting -3 later proves the platform
    // sign-extends coordinates.
    SendMessageA(w, WM_LBUTTONDOWN, MK_LBUTTON | MK_SHIFT, MAKELPARAM(12, -3));
    // 40000 does not fit a signed 16-bit value, so OnSize must see the width unsigned: 40000, not
    // -25536.
    Check(DialogProc(w, WM_SIZE, SIZE_RESTORED, MAKELPARAM(40000, 3)) == 7,
          "WM_SIZE answers the handler's value");
    Check(DialogProc(w, WM_COMMAND, MAKEWPARAM(1000, 0), 0) == 0 && DialogProc(w, WM_ENTERIDLE, 0, 0) == 0,
          "WM_COMMAND and other messages answer 0");
    SendMessageA(w, WM_TIMER, 77, 0);
    SendMessageA(w, WM_ENTERSIZEMOVE, 0, 0);
    // OK comes with the real button's window, so its record gets 1 in the third field; OnCommand
    // does not end the dialog for it.
    SendMessageA(w, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(w, IDOK)));
    // Cancel is sent last because OnCommand ends the dialog with 42 when it arrives.
    SendMessageA(w, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(w, IDCANCEL)));
  };
  // Blocks until the dialog ends; in the meantime Tick finds the dialog and runs g_onDialog on it.
  int32_t code = platform::RunModalDialog(Self(), 214, nullptr, &dialog);
  Check(code == 42,
        "RunModalDialog answers the code the dialog was ended with (" + std::to_string(code) + ")");
  Check(dialog.initCalls == 1 && dialog.messagesBeforeInit == 0,
        "InitDialog runs once, before any message reaches the object");
  Check(propertySet && dialog.Window() == window,
        "the window's \"ptr\" property and the object's window link the two");
  // The window is destroyed by now, yet Window() still returns the handle it had.
  Check(window && !IsWindow(window) && dialog.Window() == window,
        "after the dialog ends the object keeps its window value");
  Check(dialog.mouse == RecordingDialog::Triple{MK_LBUTTON, -5, 7},
        "a mouse message at x = -5 reaches OnMouseMove as -5");
  Check(dialog.buttonDown == RecordingDialog::Triple{MK_LBUTTON | MK_SHIFT, 12, -3},
        "OnLeftButtonDown: keys, x, y = -3");
  Check(dialog.size == RecordingDialog::Triple{SIZE_RESTORED, 40000, 3},
        "WM_SIZE with width 40000 reaches OnSize as 40000");
  Check(dialog.timerId == 77, "WM_TIMER reaches OnTimer with its id");
  Check(dialog.sizeMoveSeenInside, "InSizeMove is set before OnEnterSizeMove runs");
  // Other commands were recorded too, so the OK record is searched for rather than taken from a
  // fixed position.
  bool okSeen = false;
  for (const auto& command : dialog.commands)
    okSeen = okSeen || command == RecordingDialog::Triple{0, IDOK, 1};
  Check(okSeen, "WM_COMMAND for OK reaches OnCommand as (0, 1, the button's window)");
  Check(dialog.otherMessages > 0, "other messages reach OnOtherMessage");
}

void DialogFailures() {
  // InitDialog answers status 7; g_dialogsSeen staying unchanged shows that FindDialog never found
  // a window.
  RecordingDialog failing(QvResult{static_cast<QvResultCode>(7), 0});
  int seen = g_dialogsSeen;
  // With no action set, a dialog that did appear would never be closed, and the watchdog would end
  // the run.
  g_onDialog = nullptr;
  int32_t code = platform::RunModalDialog(Self(), 214, nullptr, &failing);
  Check(code == 7 && g_dialogsSeen == seen,
        "InitDialog status 7: RunModalDialog answers 7 and shows nothing");

  // A module without the manifest gives no activation context: no dialog, -1.
  RecordingDialog unused(QvResult::Success());
  code = platform::RunModalDialog(GetModuleHandleA("kernel32.dll"), 214, nullptr, &unused);
  Check(code == -1 && unused.initCalls == 0, "no activation context: -1 and no dialog");

  // An owner that is no window must not pass for OK (the platform answers 0 for it).
  RecordingDialog cancelled(QvResult::Success());
  // Posted rather than sent, so the modal loop handles Cancel after FindDialog has returned;
  // lParam 0 carries no control.
  g_onDialog = [](HWND w) { PostMessageA(w, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0); };
  // 0x4321 is used as a handle value that names no window.
  code = platform::RunModalDialog(Self(), 214, reinterpret_cast<HWND>(0x4321), &cancelled);
  Check(code == 42 && cancelled.initCalls == 1,
        "an owner that is no window: the dialog is shown all the same");
}

void Texts() {
  char text[800];
  // The answer is the number of characters copied, without the terminator.
  int n = platform::LoadResourceText(Self(), 4802, text, sizeof text);
  Check(n == 5 && std::string(text) == "Rows:", "LoadResourceText 4802 \"" + std::string(text) + "\"");
  n = platform::LoadResourceText(Self(), 4799, text, sizeof text);
  Check(n == 0 && text[0] == '\0', "a string the table lacks: 0 characters");
  // A buffer of 10 holds 9 characters and the terminator, and string 4805 is longer than that.
  n = platform::LoadResourceText(Self(), 4805, text, 10);
  Check(n == 9 && std::strlen(text) == 9, "a small buffer takes the text cut, terminated");
}

void GlobalMemory() {
  // 64 bytes are requested; GlobalSize may report more, hence the >= check.
  platform::GlobalHandle block = platform::GlobalAllocate(64);
  auto* memory = static_cast<unsigned char*>(platform::GlobalLockBlock(block));
  bool zero = memory != nullptr;
  for (int i = 0; zero && i < 64; ++i) zero = memory[i] == 0;
  Check(zero && GlobalSize(block) >= 64, "global blocks are movable, zero-filled and lockable");
  // After one lock the lock count is 1, and the pointer leads back to the same handle.
  Check((GlobalFlags(block) & GMEM_LOCKCOUNT) == 1 && platform::GlobalBlockFromPointer(memory) == block,
        "the locked memory leads back to its block");
  platform::GlobalUnlockBlock(block);
  platform::GlobalFreeBlock(block);
  // A zero-byte block must still give a pointer other than null when it is locked.
  platform::GlobalHandle empty = platform::GlobalAllocate(0);
  Check(platform::GlobalLockBlock(empty) != nullptr, "a block of zero bytes can be locked");
  platform::GlobalUnlockBlock(empty);
  platform::GlobalFreeBlock(empty);
}

void Executable() {
  char path[512];
  int n = platform::RunningExecutablePath(path, sizeof path);
  Check(n > 0 && std::string(path).ends_with("platform_tests.exe"),
        std::string("the executable's path ") + path);
  char tiny[8];
  // An 8-byte buffer cannot hold the path, and a truncated path must come back as 0, not as a
  // shorter string.
  Check(platform::RunningExecutablePath(tiny, sizeof tiny) == 0, "a path cut to the buffer is no answer");
  uint32_t version = 0;
  // 0x00010000 is the file version's high word pair, which the resource check also expects for the
  // module.
  Check(platform::ExecutableFileVersion(path, &version) && version == 0x00010000,
        "the version resource's file version");
  char temp[MAX_PATH], file[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  // GetTempFileNameA creates an empty file, which carries no version resource.
  GetTempFileNameA(temp, "krv", 0, file);
  Check(!platform::ExecutableFileVersion(file, &version), "a file without a version resource: false");
  DeleteFileA(file);
}

void Files() {
  char temp[MAX_PATH], path[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  GetTempFileNameA(temp, "krf", 0, path);
  HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  {
    // BorrowHostFile wraps the handle without owning it; the check after the block shows it is
    // still open.
    QvFile file(platform::BorrowHostFile(static_cast<int32_t>(reinterpret_cast<intptr_t>(handle))));
    Check(file.Size() == 0, "Size of an empty file");
    // Six bytes; after Seek(2), reading 4 returns bytes 2 to 5, leaving the position at the end.
    const uint8_t written[6] = {0, 0, 0x52, 0x40, 0xAA, 0xBB};
    file.WriteBytes(written, 6);
    Check(file.Size() == 6 && file.Seek(2).Ok(), "Size after a write, and Seek");
    uint8_t bytes[4];
    file.ReadBytes(bytes, 4);
    Check(std::memcmp(bytes, written + 2, 4) == 0, "ReadBytes after Seek(2) reads what was written there");
    bool shortRead = false;
    // The position is at offset 6 and the file holds 6 bytes, so a one-byte read must throw
    // FileError.
    try {
      file.ReadBytes(bytes, 1);
    } catch (const QvFile::FileError&) {
      shortRead = true;
    }
    Check(shortRead, "a read past the end of the file fails");
    Check(!file.Seek(-1).Ok(), "a negative position is refused");
  }
  DWORD flags = 0;
  // GetHandleInformation succeeds only on a handle that is still open.
  Check(GetHandleInformation(handle, &flags) != 0, "a borrowed handle stays open when its QvFile ends");
  CloseHandle(handle);
  bool opened = false;
  {
    QvFile file;
    opened = file.Open(path).Ok();
    // Even with read and write sharing allowed, this second open must fail while the QvFile holds
    // the file unshared.
    HANDLE again = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                               0, nullptr);
    Check(opened && again == INVALID_HANDLE_VALUE, "Open reads an existing file without sharing it");
    if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
  }
  // The delete can succeed only once the QvFile has closed the handle it owned.
  Check(DeleteFileA(path) != 0, "an owned handle is closed when its QvFile ends");
  QvFile missing;
  Check(!missing.Open(path).Ok() && !missing.IsOpen(),
        "opening a missing file fails and leaves the file closed");
}

}  // namespace

int main() {
  // Unbuffered, so every line is already written if the watchdog calls ExitProcess.
  setvbuf(stdout, nullptr, _IONBF, 0);
  // The thread's handle is closed at once; the thread itself keeps running.
  CloseHandle(CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr));
  // A thread timer with no window, set before any dialog runs, so that Tick can reach every dialog
  // the tests open.
  SetTimer(nullptr, 0, 20, Tick);
  DialogRouting();
  DialogFailures();
  Texts();
  GlobalMemory();
  Executable();
  Files();
  std::printf("platform: %d passed, %d failed\n", g_pass, g_fail);
  return g_fail ? 1 : 0;
}
