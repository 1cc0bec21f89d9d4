// The substitute window system on Windows. There the module is the real KrentFormats.8bi, which makes its
// window-system calls through Win32 itself. The host program attaches the loaded module (AttachModule),
// which points the module's imports of those calls, and of the calls that tell it which program hosts it,
// at the functions here: what the host scripts (dialog answers, the host's identity) is then what the
// module's calls meet, as with the shared substitute library elsewhere. Calls about real windows and other
// files pass on to Win32; nothing outside the module is changed.
#include "platform/substitute/substitute_ui_win.h"

#include <windows.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/substitute/substitute_ui.h"

namespace {

struct FakeDialog;

struct State {
  substitute_ui::DialogAnswerer* answerer = nullptr;
  substitute_ui::MessageObserver* observer = nullptr;
  std::vector<substitute_ui::MessageBoxRecord> messages;
  int dialogsRun = 0;
  std::string hostPath = substitute_ui::kDefaultHostPath;
  std::optional<uint32_t> hostVersion = substitute_ui::kDefaultHostVersion;
  std::vector<FakeDialog*> dialogs;
  uintptr_t nextWindow = 0x10000;
};

State& Global() {
  static State state;
  return state;
}

struct FakeDialog : substitute_ui::DialogSession {
  int32_t templateId = 0;
  HWND window = nullptr;
  DLGPROC procedure = nullptr;
  std::string title;
  std::map<int32_t, std::string> items;
  std::map<std::string, HANDLE> properties;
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
  // A button's command reaches the dialog procedure as the platform sends it: notification 0, the id.
  void Press(int32_t itemId) override {
    if (!ended) procedure(window, WM_COMMAND, MAKEWPARAM(itemId, 0), 0);
  }
  bool Ended() const override { return ended; }
};

FakeDialog* FindDialog(HWND window) {
  for (FakeDialog* d : Global().dialogs)
    if (d->window == window) return d;
  return nullptr;
}

// A property's name is a string or an atom's number.
std::string PropertyKey(LPCSTR name) {
  if (!IS_INTRESOURCE(name)) return name;
  std::string key(1, '#');
  key += std::to_string(reinterpret_cast<uintptr_t>(name));
  return key;
}

void CopyText(const std::string& text, LPSTR buffer, int capacity) {
  const size_t copied = text.size() < static_cast<size_t>(capacity - 1) ? text.size() : capacity - 1;
  std::memcpy(buffer, text.data(), copied);
  buffer[copied] = '\0';
}

int WINAPI SubstituteMessageBoxA(HWND owner, LPCSTR text, LPCSTR caption, UINT flags) {
  State& s = Global();
  s.messages.push_back({text ? text : "", caption ? caption : "", owner, flags});
  if (s.observer) s.observer->Shown(s.messages.back());
  return IDOK;
}

INT_PTR WINAPI SubstituteDialogBoxParamA(HINSTANCE, LPCSTR templateName, HWND, DLGPROC procedure,
                                         LPARAM parameter) {
  State& s = Global();
  if (!s.answerer || !procedure) return -1;
  ++s.dialogsRun;
  FakeDialog fake;
  fake.templateId =
      IS_INTRESOURCE(templateName) ? static_cast<int32_t>(reinterpret_cast<uintptr_t>(templateName)) : 0;
  fake.window = reinterpret_cast<HWND>(s.nextWindow++);
  fake.procedure = procedure;
  s.dialogs.push_back(&fake);
  procedure(fake.window, WM_INITDIALOG, 0, parameter);
  // A dialog that its answerer keeps open forever is closed after this many rounds.
  constexpr int kMaxRounds = 1000;
  for (int round = 0; !fake.ended && round < kMaxRounds; ++round) {
    if (!s.answerer->Answer(fake) && !fake.ended) fake.Press(IDCANCEL);
  }
  if (!fake.ended) fake.Press(IDCANCEL);
  if (!fake.ended) {
    fake.ended = true;
    fake.code = IDCANCEL;
  }
  procedure(fake.window, WM_DESTROY, 0, 0);
  std::erase(s.dialogs, &fake);
  return fake.code;
}

BOOL WINAPI SubstituteEndDialog(HWND window, INT_PTR code) {
  FakeDialog* d = FindDialog(window);
  if (!d) return EndDialog(window, code);
  d->ended = true;
  d->code = static_cast<int32_t>(code);
  return TRUE;
}

UINT WINAPI SubstituteGetDlgItemTextA(HWND window, int itemId, LPSTR buffer, int capacity) {
  FakeDialog* d = FindDialog(window);
  if (!d) return GetDlgItemTextA(window, itemId, buffer, capacity);
  if (!buffer || capacity < 1) return 0;
  CopyText(d->ItemText(itemId), buffer, capacity);
  return static_cast<UINT>(std::strlen(buffer));
}

BOOL WINAPI SubstituteSetDlgItemTextA(HWND window, int itemId, LPCSTR text) {
  FakeDialog* d = FindDialog(window);
  if (!d) return SetDlgItemTextA(window, itemId, text);
  d->items[itemId] = text ? text : "";
  return TRUE;
}

BOOL WINAPI SubstituteSetWindowTextA(HWND window, LPCSTR text) {
  FakeDialog* d = FindDialog(window);
  if (!d) return SetWindowTextA(window, text);
  d->title = text ? text : "";
  return TRUE;
}

BOOL WINAPI SubstituteShowWindow(HWND window, int command) {
  return FindDialog(window) ? TRUE : ShowWindow(window, command);
}

BOOL WINAPI SubstituteIsWindow(HWND window) {
  return FindDialog(window) ? TRUE : IsWindow(window);
}

HANDLE WINAPI SubstituteGetPropA(HWND window, LPCSTR name) {
  FakeDialog* d = FindDialog(window);
  if (!d) return GetPropA(window, name);
  auto it = d->properties.find(PropertyKey(name));
  return it == d->properties.end() ? nullptr : it->second;
}

BOOL WINAPI SubstituteSetPropA(HWND window, LPCSTR name, HANDLE value) {
  FakeDialog* d = FindDialog(window);
  if (!d) return SetPropA(window, name, value);
  d->properties[PropertyKey(name)] = value;
  return TRUE;
}

HANDLE WINAPI SubstituteRemovePropA(HWND window, LPCSTR name) {
  FakeDialog* d = FindDialog(window);
  if (!d) return RemovePropA(window, name);
  HANDLE value = SubstituteGetPropA(window, name);
  d->properties.erase(PropertyKey(name));
  return value;
}

// The running program, as the module asks for it, is the host the program declared.
DWORD WINAPI SubstituteGetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD capacity) {
  if (module && module != GetModuleHandleW(nullptr)) return GetModuleFileNameA(module, buffer, capacity);
  const std::string& path = Global().hostPath;
  if (!buffer || capacity == 0) return 0;
  CopyText(path, buffer, static_cast<int>(capacity));
  // As the platform does: a path that does not fit is cut, and the answer is the buffer's size.
  if (path.size() >= capacity) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return capacity;
  }
  return static_cast<DWORD>(path.size());
}

// The declared host's version information: a marker, then the fixed part that the version query returns.
struct DeclaredVersion {
  char marker[16];
  VS_FIXEDFILEINFO fixed;
};
constexpr char kVersionMarker[16] = "krent host info";

bool IsDeclaredHost(LPCSTR path) {
  return path && Global().hostPath == path;
}

DWORD WINAPI SubstituteGetFileVersionInfoSizeA(LPCSTR path, LPDWORD handle) {
  if (!IsDeclaredHost(path)) return GetFileVersionInfoSizeA(path, handle);
  if (handle) *handle = 0;
  if (!Global().hostVersion) {
    SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
    return 0;
  }
  return sizeof(DeclaredVersion);
}

BOOL WINAPI SubstituteGetFileVersionInfoA(LPCSTR path, DWORD handle, DWORD bytes, LPVOID data) {
  if (!IsDeclaredHost(path)) return GetFileVersionInfoA(path, handle, bytes, data);
  if (!Global().hostVersion || !data || bytes < sizeof(DeclaredVersion)) return FALSE;
  DeclaredVersion version = {};
  std::memcpy(version.marker, kVersionMarker, sizeof version.marker);
  version.fixed.dwSignature = 0xFEEF04BD;
  version.fixed.dwStrucVersion = 0x00010000;
  version.fixed.dwFileVersionMS = *Global().hostVersion;
  version.fixed.dwProductVersionMS = *Global().hostVersion;
  std::memcpy(data, &version, sizeof version);
  return TRUE;
}

BOOL WINAPI SubstituteVerQueryValueA(LPCVOID block, LPCSTR subBlock, LPVOID* value, PUINT bytes) {
  const auto* version = static_cast<const DeclaredVersion*>(block);
  if (!version || std::memcmp(version->marker, kVersionMarker, sizeof version->marker) != 0)
    return VerQueryValueA(block, subBlock, value, bytes);
  if (!subBlock || std::strcmp(subBlock, "\\") != 0 || !value || !bytes) return FALSE;
  *value = const_cast<VS_FIXEDFILEINFO*>(&version->fixed);
  *bytes = sizeof version->fixed;
  return TRUE;
}

struct Replacement {
  const char* name;
  void* function;
};

template <typename F>
void* Address(F* function) {
  return reinterpret_cast<void*>(function);
}

const Replacement kReplacements[] = {
    {"MessageBoxA", Address(SubstituteMessageBoxA)},
    {"DialogBoxParamA", Address(SubstituteDialogBoxParamA)},
    {"EndDialog", Address(SubstituteEndDialog)},
    {"GetDlgItemTextA", Address(SubstituteGetDlgItemTextA)},
    {"SetDlgItemTextA", Address(SubstituteSetDlgItemTextA)},
    {"SetWindowTextA", Address(SubstituteSetWindowTextA)},
    {"ShowWindow", Address(SubstituteShowWindow)},
    {"IsWindow", Address(SubstituteIsWindow)},
    {"GetPropA", Address(SubstituteGetPropA)},
    {"SetPropA", Address(SubstituteSetPropA)},
    {"RemovePropA", Address(SubstituteRemovePropA)},
    {"GetModuleFileNameA", Address(SubstituteGetModuleFileNameA)},
    {"GetFileVersionInfoSizeA", Address(SubstituteGetFileVersionInfoSizeA)},
    {"GetFileVersionInfoA", Address(SubstituteGetFileVersionInfoA)},
    {"VerQueryValueA", Address(SubstituteVerQueryValueA)},
};

void* ReplacementFor(const char* name) {
  for (const Replacement& r : kReplacements)
    if (std::strcmp(r.name, name) == 0) return r.function;
  return nullptr;
}

}  // namespace

namespace substitute_ui {

bool AttachModule(void* module, std::string* error) {
  auto* base = static_cast<unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  if (!base || dos->e_magic != IMAGE_DOS_SIGNATURE) {
    if (error) *error = "not a loaded Windows library";
    return false;
  }
  const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  int replaced = 0;
  for (auto* library = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       imports.VirtualAddress != 0 && library->Name != 0; ++library) {
    // The names of the imports stay in the lookup table; the address table beside it holds what was bound.
    if (library->OriginalFirstThunk == 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + library->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      void* replacement = ReplacementFor(reinterpret_cast<const char*>(byName->Name));
      if (!replacement) continue;
      DWORD previous = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &previous)) {
        if (error) *error = "the module's import table cannot be written";
        return false;
      }
      slots->u1.Function = reinterpret_cast<uintptr_t>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, previous, &previous);
      ++replaced;
    }
  }
  if (replaced == 0) {
    if (error) *error = "the module makes none of the window-system calls a host stands in for";
    return false;
  }
  return true;
}

bool RewindHostFile(int32_t dataFork) {
  LARGE_INTEGER start = {};
  return SetFilePointerEx(reinterpret_cast<HANDLE>(static_cast<intptr_t>(dataFork)), start, nullptr,
                          FILE_BEGIN) != FALSE;
}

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
  Global().dialogsRun = 0;
}
int DialogsRun() {
  return Global().dialogsRun;
}
// The real module's platform drops the reason of a refused open on Windows: there is none to take.
std::string TakeOpenRefusal() {
  return {};
}

void DeclareHostExecutable(const std::string& path, std::optional<uint32_t> fileVersion) {
  Global().hostPath = path;
  Global().hostVersion = fileVersion;
}

// The real module allocates its global memory from Win32, which keeps the count.
size_t LiveGlobalBlocks() {
  return 0;
}
void FailGlobalAllocations(bool) {}

platform::WindowHandle MakeWindowHandle(uintptr_t id) {
  return reinterpret_cast<platform::WindowHandle>(id);
}

}  // namespace substitute_ui
