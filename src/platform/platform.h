#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

class FileHandle;
class QvDialog;

// Every call the module makes into the operating system or window system. Windows implements it in
// platform/win with Win32; every other build takes platform/substitute, which stands in for the window
// system. Only plain types cross this interface: the module may carry its own C++ runtime and heap, so no
// side frees what the other allocated.
namespace platform {

using ModuleHandle = void*;
using WindowHandle = void*;
// A movable global-memory block (Win32: HGLOBAL).
using GlobalHandle = void*;

// The module's own instance: the source of its string table and dialog templates.
ModuleHandle ModuleInstance();

// Global memory for the module's own handles. Blocks are movable and zero-filled; null on failure.
GlobalHandle GlobalAllocate(size_t bytes);
// The block's memory while locked; null on failure.
void* GlobalLockBlock(GlobalHandle block);
void GlobalUnlockBlock(GlobalHandle block);
// The block whose locked memory begins at `memory`; null when there is none.
GlobalHandle GlobalBlockFromPointer(const void* memory);
void GlobalFreeBlock(GlobalHandle block);

// Copies string `id` of the module's string table into `buffer` (`capacity` characters, terminator
// included) and answers the number of characters copied; 0 when the table has no such string.
int LoadResourceText(ModuleHandle instance, uint32_t id, char* buffer, int capacity);

// Flag values of a message box.
inline constexpr uint32_t kMessageOk = 0x0000;
inline constexpr uint32_t kMessageIconExclamation = 0x0030;
inline constexpr uint32_t kMessageTaskModal = 0x2000;
// Shows a message box over `owner` (may be null) and returns when the user has dismissed it.
void ShowMessageBox(WindowHandle owner, const char* text, const char* caption, uint32_t flags);

// Why the module could not open a file, in a few words ("the file ends inside a block"). An image editor's
// host has no place for it (the module shows no message on open), so Windows drops it; the substitute keeps
// the last one for its host program to tell.
void NoteOpenRefusal(const char* reason);

// The full path of the running program's executable into `buffer` (`capacity` characters, terminator
// included); answers the length, 0 on failure.
int RunningExecutablePath(char* buffer, int capacity);
// The most significant word of the executable's file version (major << 16 | minor); false when the
// executable has no version resource or it cannot be read.
bool ExecutableFileVersion(const char* path, uint32_t* mostSignificant);

// Runs template `templateId` of `instance` as a modal dialog over `owner`, driven by `dialog` (its
// InitDialog on creation, its OnCommand for commands), and answers the code the dialog was ended with;
// -1 when the dialog could not be shown.
int32_t RunModalDialog(ModuleHandle instance, int32_t templateId, WindowHandle owner, QvDialog* dialog);
void SetDialogItemText(WindowHandle dialog, int32_t itemId, const char* text);
// Copies the item's text into `buffer` (`capacity` characters, terminator included; longer text is cut) and
// answers its length; 0 for an empty or missing item.
int GetDialogItemText(WindowHandle dialog, int32_t itemId, char* buffer, int capacity);
void SetWindowTitle(WindowHandle window, const char* text);
// Shows or hides a window with a show command (Win32: SW_ values).
void ShowPlatformWindow(WindowHandle window, int32_t command);
void EndModalDialog(WindowHandle dialog, int32_t code);

// The host's open file (the format record's dataFork) as a borrowed handle that is never closed here.
// Built inside the module, so the module's heap owns it.
std::unique_ptr<FileHandle> BorrowHostFile(int32_t dataFork);

}  // namespace platform
