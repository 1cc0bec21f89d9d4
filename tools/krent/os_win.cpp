/*
 * Win32 versions of the os.h calls, plus the Wide, Utf8 and ErrorText helpers that os_win.h
 * shares, which convert UTF-8 to the system's wide characters and error codes to text.
 * PrepareStandardStreams should run early: it puts the standard streams into binary mode, switches
 * a console to UTF-8 with a restore at exit, and records in g_redraws whether stderr can redraw
 * lines, which RedrawsLines later reports. Arguments rebuilds the command line from its wide form
 * and expands wildcard words through Expand. Files handed to the module travel as HANDLE values
 * cast to int, which CloseForModule and DiskFull cast back.
 */
#include <windows.h>
// After windows.h, whose types it uses.
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "os.h"
#include "os_win.h"
#include "subhost/module_loader.h"

namespace os {

namespace {

// Asks a console to act on "\033[K" (Windows 10 and later; older consoles refuse, and get no bar).
constexpr DWORD kVirtualTerminalProcessing = 0x0004;

// The saved console code page; 0 means it was never changed, so RestoreConsole does nothing.
UINT g_consoleOutputPage = 0;
bool g_redraws = false;

void RestoreConsole() {
  if (g_consoleOutputPage != 0) SetConsoleOutputCP(g_consoleOutputPage);
}

HANDLE HandleOf(std::FILE* stream) {
  // _get_osfhandle yields INVALID_HANDLE_VALUE for a stream without a handle, which every caller
  // checks.
  return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream)));
}

bool IsConsole(HANDLE handle) {
  DWORD mode = 0;
  // Requiring both a character device and a readable console mode rules out files and pipes, and
  // also character devices such as NUL that are no console.
  return handle != INVALID_HANDLE_VALUE && GetFileType(handle) == FILE_TYPE_CHAR &&
         GetConsoleMode(handle, &mode) != FALSE;
}

// The names a word with * or ? matches in its folder, in byte order, each with the word's folder part; the
// word itself when nothing matches. Windows leaves this to the program, where a POSIX shell does it first; as
// there, names starting with a dot match only a pattern that starts with one.
std::vector<std::string> Expand(const std::string& word) {
  // nameStart walks back to just after the last separator: "pics\*.png" gives the pattern "*.png"
  // and the folder part "pics\". A word starting with '-' is an option and is never expanded.
  size_t nameStart = word.size();
  while (nameStart > 0 && !IsSeparator(word[nameStart - 1])) --nameStart;
  const std::string pattern = word.substr(nameStart);
  if (pattern.find_first_of("*?") == std::string::npos || word.front() == '-') return {word};
  std::vector<std::string> names;
  WIN32_FIND_DATAW found{};
  const HANDLE search = FindFirstFileW(Wide(word).c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::string name = Utf8(found.cFileName);
      if (name == "." || name == ".." || (name.front() == '.' && pattern.front() != '.')) continue;
      names.push_back(word.substr(0, nameStart) + name);
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  if (names.empty()) return {word};
  // std::string compares bytes, so "B.png" sorts before "a.png".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

std::wstring Wide(const std::string& text) {
  // Two passes: the first asks for the needed length, the second fills the buffer; empty text
  // returns early, since a zero length would make the call fail.
  if (text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::string Utf8(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                         nullptr, nullptr);
  std::string text(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr,
                      nullptr);
  return text;
}

std::string ErrorText(unsigned long code) {
  wchar_t* message = nullptr;
  // The system allocates the buffer, which LocalFree releases. "Access is denied.\r\n" comes back
  // as "Access is denied"; with no system text the result is "Windows error 5".
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
  std::wstring text = length > 0 && message ? std::wstring(message, length) : std::wstring();
  if (message) LocalFree(message);
  // The system's sentences end in a full stop and a line break; krent's reasons end in neither.
  while (!text.empty() &&
         (text.back() == L'\n' || text.back() == L'\r' || text.back() == L'.' || text.back() == L' '))
    text.pop_back();
  return text.empty() ? "Windows error " + std::to_string(code) : Utf8(text);
}

const char kSeparator = '\\';

bool IsSeparator(char c) {
  // ':' counts so that "C:x.png" splits into "C:" and "x.png".
  return c == '\\' || c == '/' || c == ':';
}

// Read from the wide command line so that any file name survives; argv is used only when the
// system cannot split it, and word 0, the program name, is never expanded.
Arguments::Arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide) {
    for (int i = 0; i < count; ++i) {
      const std::string word = Utf8(wide[i]);
      if (i == 0) {
        words_.push_back(word);
        continue;
      }
      for (std::string& name : Expand(word)) words_.push_back(std::move(name));
    }
    LocalFree(wide);
  } else {
    words_.assign(argv, argv + argc);
  }
  for (std::string& word : words_) pointers_.push_back(word.data());
  pointers_.push_back(nullptr);
}

void PrepareStandardStreams() {
  // PNGs pass through standard input and output byte for byte, and a text's "\n" stays one byte.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  const HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
  // The code page is switched when either stderr or stdout is a console.
  if (IsConsole(error) || IsConsole(GetStdHandle(STD_OUTPUT_HANDLE))) {
    // The console is the user's after krent ends: its code page goes back as it was.
    g_consoleOutputPage = GetConsoleOutputCP();
    SetConsoleOutputCP(CP_UTF8);
    std::atexit(RestoreConsole);
  }
  DWORD mode = 0;
  // g_redraws is true when terminal processing was already on or enabling it succeeded; it stays
  // false when stderr is not a console.
  if (IsConsole(error) && GetConsoleMode(error, &mode))
    g_redraws = (mode & kVirtualTerminalProcessing) != 0 ||
                SetConsoleMode(error, mode | kVirtualTerminalProcessing) != FALSE;
}

std::string LastError() {
  return ErrorText(GetLastError());
}

Status StatusOf(const std::string& path) {
  Status result;
  // Opened without access to its contents: a folder, a file in use and a link's target all answer.
  const HANDLE file =
      CreateFileW(Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    result.error = LastError();
    return result;
  }
  BY_HANDLE_FILE_INFORMATION information{};
  // Only a disk file gets a size; a pipe or a character device is kOther.
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information)) {
    result.type = Type::kOther;
  } else if (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
    result.type = Type::kFolder;
  } else {
    result.type = Type::kRegular;
    // The two 32-bit halves joined: high 1 with low 0 gives 4294967296.
    result.size = (uint64_t{information.nFileSizeHigh} << 32) | information.nFileSizeLow;
  }
  CloseHandle(file);
  return result;
}

std::FILE* OpenStream(const std::string& path, const char* mode) {
  // The mode is converted too, because _wfopen takes a wide mode.
  return _wfopen(Wide(path).c_str(), Wide(mode).c_str());
}

bool RegularFileSize(std::FILE* stream, uint64_t& size) {
  const HANDLE file = HandleOf(stream);
  LARGE_INTEGER bytes{};
  if (file == INVALID_HANDLE_VALUE || GetFileType(file) != FILE_TYPE_DISK || !GetFileSizeEx(file, &bytes))
    return false;
  size = static_cast<uint64_t>(bytes.QuadPart);
  return true;
}

std::FILE* ReadingStream(std::vector<unsigned char>& bytes) {
  // The name is built from the process id and a counter; CREATE_NEW refuses an existing name, and
  // only ERROR_FILE_EXISTS moves on to the next of up to 100 names. Share mode 0 keeps other
  // processes out.
  std::wstring folder(MAX_PATH + 1, L'\0');
  const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
  if (length == 0 || length > folder.size()) return nullptr;
  folder.resize(length);
  static unsigned counter = 0;
  HANDLE file = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    const std::wstring path = folder + L".krent-in-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(++counter) + L".tmp";
    // The system deletes it when the stream is closed, or when the process ends however it ends.
    file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return nullptr;
  }
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  for (size_t done = 0; done < bytes.size();) {
    DWORD put = 0;
    // Written in pieces of at most 1 MiB so each length fits a DWORD; 2.5 MiB goes as 1, 1 and
    // 0.5.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 20));
    if (!WriteFile(file, bytes.data() + done, want, &put, nullptr) || put == 0) {
      CloseHandle(file);
      return nullptr;
    }
    done += put;
  }
  LARGE_INTEGER start{};
  // The file is rewound so reading starts at the first byte; once _open_osfhandle succeeds the CRT
  // descriptor owns the handle, which is why a failed _fdopen is undone with _close and not
  // CloseHandle.
  const int crt = SetFilePointerEx(file, start, nullptr, FILE_BEGIN)
                      ? _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_BINARY | _O_RDONLY)
                      : -1;
  if (crt == -1) {
    CloseHandle(file);
    return nullptr;
  }
  std::FILE* stream = _fdopen(crt, "rb");
  if (!stream) _close(crt);
  return stream;
}

std::string DanglingLinkTarget(const std::string& path) {
  const std::wstring wide = Wide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  // A reparse point that cannot be opened through counts as dangling; "a missing target" stands in
  // when read_symlink cannot say where it leads.
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return {};
  const HANDLE target = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (target != INVALID_HANDLE_VALUE) {
    CloseHandle(target);
    return {};
  }
  std::error_code ignored;
  const std::filesystem::path leads = std::filesystem::read_symlink(std::filesystem::path(wide), ignored);
  return leads.empty() ? std::string("a missing target") : Utf8(leads.wstring());
}

int OpenForModule(const std::string& path, std::string& error) {
  // FILE_SHARE_READ only: others may read the file while the module does, but not write or delete
  // it.
  const HANDLE file = CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = LastError();
    return -1;
  }
  return static_cast<int>(reinterpret_cast<intptr_t>(file));
}

void CloseForModule(int file) {
  if (file != -1) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(file)));
}

bool DiskFull(int file) {
  if (file == -1) return false;
  std::wstring path(MAX_PATH, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(reinterpret_cast<HANDLE>(static_cast<intptr_t>(file)),
                                                 path.data(), static_cast<DWORD>(path.size()), 0);
  // A result at or above the buffer size means the path did not fit, which counts as not full; the
  // path is then cut after its last backslash to name the folder whose free space is asked.
  if (length == 0 || length >= path.size()) return false;
  path.resize(length);
  const size_t slash = path.rfind(L'\\');
  if (slash == std::wstring::npos) return false;
  path.resize(slash + 1);
  ULARGE_INTEGER available{};
  return GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr) && available.QuadPart == 0;
}

bool IsTerminal(std::FILE* stream) {
  return IsConsole(HandleOf(stream));
}

bool RedrawsLines() {
  return g_redraws;
}

int TerminalColumns() {
  CONSOLE_SCREEN_BUFFER_INFO screen{};
  if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &screen)) {
    // The visible window's width, not the buffer's: Left 0 and Right 119 give 120.
    const int columns = screen.srWindow.Right - screen.srWindow.Left + 1;
    if (columns > 0) return columns;
  }
  return 80;
}

bool MakeFolders(const std::string& folder, std::string& error) {
  // A wide path so that any folder name reaches the system intact.
  const std::filesystem::path path(Wide(folder));
  std::error_code failure;
  std::filesystem::create_directories(path, failure);
  if (!failure && std::filesystem::is_directory(path, failure)) return true;
  error = failure ? failure.message() : std::string("not a folder");
  return false;
}

std::string DefaultFontPath() {
  // The font is looked for in the folder holding the program.
  return subhost::loader::InFolder(subhost::loader::ProgramFolder(), "DejaVuSans.ttf");
}

std::string Environment(const char* name) {
  return subhost::loader::Environment(name);
}

}  // namespace os
