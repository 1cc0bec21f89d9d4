/*
 * Implements the module loader with Win32 calls, which take UTF-16 strings. The unnamed helpers
 * convert between UTF-8 and UTF-16, and every path and name passes through them on the way in and
 * out. A loaded module is also attached to the substitute window system before it is returned.
 */
#include <windows.h>

#include <string>

#include "platform/substitute/substitute_ui_win.h"
#include "subhost/module_loader.h"

namespace subhost::loader {

namespace {

std::wstring Wide(const std::string& text) {
  // Called twice: first with no buffer to learn the length in wide characters, then to fill a
  // string of exactly that size; with an explicit input size no terminator is written or counted.
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string text(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr,
                      nullptr);
  return text;
}

}  // namespace

const char* const kModuleFileName = "KrentFormats.8bi";

// The module is the real KrentFormats.8bi, whose window-system calls go to Win32: once loaded, they are
// pointed at the substitute window system, so that this program answers its dialogs and messages.
void* Open(const std::string& path, std::string* error) {
  HMODULE library = LoadLibraryW(Wide(path).c_str());
  if (!library) {
    if (error)
      *error = path + ": cannot load the module (Windows error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  std::string reason;
  if (!substitute_ui::AttachModule(library, &reason)) {
    if (error) *error = path + ": " + reason;
    return nullptr;
  }
  return library;
}

void* Symbol(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

std::string Environment(const char* name) {
  const std::wstring wideName = Wide(name);
  // With no buffer the call returns the size needed, terminator included; 0 means the variable is
  // not set.
  const DWORD length = GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (length == 0) return {};
  std::wstring value(length, L'\0');
  const DWORD written = GetEnvironmentVariableW(wideName.c_str(), value.data(), length);
  // On success the second call returns the characters written without the terminator, so written
  // is below length; otherwise the value is dropped and an empty string returned.
  value.resize(written < length ? written : 0);
  return Utf8(value);
}

std::string ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    // A result equal to the buffer size means the path was cut short, so the buffer doubles and
    // the call repeats.
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? std::string() : Utf8(path.substr(0, slash));
}

// The Windows download keeps the module beside the program.
std::string InstalledModuleFolder(const std::string& programFolder) {
  return programFolder;
}

std::string InFolder(const std::string& folder, const char* name) {
  return folder + "\\" + name;
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace subhost::loader
