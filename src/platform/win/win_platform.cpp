/*
 * These are the Windows bodies of the platform interface. They cover the module instance recorded
 * at load, movable global memory, string resources, message boxes, the running program's path and
 * file version, dialog items and windows, and the host's borrowed file. Most functions guard
 * against null or empty arguments and then pass on to one Win32 call.
 */
#include <windows.h>

#include <memory>
#include <new>

#include "platform/platform.h"
#include "platform/win/module_instance.h"
#include "platform/win/win_file.h"

namespace {

// It is set when the process attaches the library, and it is null before then.
HINSTANCE g_moduleInstance = nullptr;

}  // namespace

namespace platform_win {

void SetModuleInstance(void* instance) {
  g_moduleInstance = static_cast<HINSTANCE>(instance);
}

}  // namespace platform_win

namespace platform {

ModuleHandle ModuleInstance() {
  return g_moduleInstance;
}

GlobalHandle GlobalAllocate(size_t bytes) {
  // A movable block of zero bytes comes back discarded and cannot be locked.
  return GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, bytes == 0 ? 1 : bytes);
}

void* GlobalLockBlock(GlobalHandle block) {
  return block ? GlobalLock(block) : nullptr;
}

void GlobalUnlockBlock(GlobalHandle block) {
  if (block) GlobalUnlock(block);
}

// The Win32 call, not this interface's type of the same name.
GlobalHandle GlobalBlockFromPointer(const void* memory) {
  // A null pointer gives a null handle without asking Win32.
  return memory ? ::GlobalHandle(memory) : nullptr;
}

void GlobalFreeBlock(GlobalHandle block) {
  if (block) GlobalFree(block);
}

int LoadResourceText(ModuleHandle instance, uint32_t id, char* buffer, int capacity) {
  if (!buffer || capacity < 1) return 0;
  // LoadStringA returns the number of characters copied, without the terminator, and 0 for a
  // missing string. Clearing the buffer then leaves the caller an empty string.
  int count = LoadStringA(static_cast<HINSTANCE>(instance), id, buffer, capacity);
  if (count <= 0) buffer[0] = '\0';
  return count < 0 ? 0 : count;
}

void ShowMessageBox(WindowHandle owner, const char* text, const char* caption, uint32_t flags) {
  MessageBoxA(static_cast<HWND>(owner), text, caption, flags);
}

void NoteOpenRefusal(const char* /*reason*/) {}

int RunningExecutablePath(char* buffer, int capacity) {
  if (!buffer || capacity < 1) return 0;
  // A null name gives the executable, not this library.
  HMODULE program = GetModuleHandleA(nullptr);
  if (!program) return 0;
  DWORD length = GetModuleFileNameA(program, buffer, static_cast<DWORD>(capacity));
  // A path cut to the buffer names some other file; it is no answer.
  if (length == 0 || length >= static_cast<DWORD>(capacity)) {
    buffer[0] = '\0';
    return 0;
  }
  return static_cast<int>(length);
}

bool ExecutableFileVersion(const char* path, uint32_t* mostSignificant) {
  if (!path || !mostSignificant) return false;
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  if (size == 0) return false;
  // Allocating with nothrow turns an allocation that fails into false instead of an exception.
  std::unique_ptr<unsigned char[]> info(new (std::nothrow) unsigned char[size]);
  if (!info || !GetFileVersionInfoA(path, 0, size, info.get())) return false;
  void* root = nullptr;
  UINT rootBytes = 0;
  char rootName[] = "\\";
  if (!VerQueryValueA(info.get(), rootName, &root, &rootBytes) || !root ||
      rootBytes < sizeof(VS_FIXEDFILEINFO))
    return false;
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(root);
  *mostSignificant = fixed->dwFileVersionMS;
  return true;
}

void SetDialogItemText(WindowHandle dialog, int32_t itemId, const char* text) {
  SetDlgItemTextA(static_cast<HWND>(dialog), itemId, text);
}

int GetDialogItemText(WindowHandle dialog, int32_t itemId, char* buffer, int capacity) {
  if (!buffer || capacity < 1) return 0;
  // The buffer is cleared first, so a call that fails still leaves an empty string.
  buffer[0] = '\0';
  return static_cast<int>(GetDlgItemTextA(static_cast<HWND>(dialog), itemId, buffer, capacity));
}

void SetWindowTitle(WindowHandle window, const char* text) {
  SetWindowTextA(static_cast<HWND>(window), text);
}

void ShowPlatformWindow(WindowHandle window, int32_t command) {
  ShowWindow(static_cast<HWND>(window), command);
}

void EndModalDialog(WindowHandle dialog, int32_t code) {
  EndDialog(static_cast<HWND>(dialog), code);
}

std::unique_ptr<FileHandle> BorrowHostFile(int32_t dataFork) {
  // The host's data fork is its HANDLE of the open file, which stays the host's.
  return std::make_unique<WinFileHandle>(reinterpret_cast<void*>(static_cast<intptr_t>(dataFork)), false);
}

}  // namespace platform
