// The output rule on Windows: the bytes go to a temporary file in the target's folder, are flushed to the
// disk, and MoveFileExW puts the file in place in one step; until then the target is untouched, and any
// failure deletes the temporary file.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cwchar>
#include <string>
#include <vector>

#include "os.h"
#include "os_win.h"
#include "output_file.h"

namespace {

// Paths the console's Ctrl-C handler deletes; fixed storage, so that the handler touches no allocator.
constexpr int kSlots = 8;
constexpr size_t kPathMax = 4096;
wchar_t g_pending[kSlots][kPathMax];
volatile LONG g_used[kSlots];

int Register(const std::wstring& path) {
  if (path.size() >= kPathMax) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (!g_used[i]) {
      std::wmemcpy(g_pending[i], path.c_str(), path.size() + 1);
      g_used[i] = 1;
      return i;
    }
  }
  return -1;
}

void Unregister(int slot) {
  if (slot >= 0) g_used[slot] = 0;
}

// Ctrl-C, Ctrl-Break, a closed console, a logoff or a shutdown: the temporary files go (each is open with
// FILE_SHARE_DELETE, so it goes when the ending process closes it), then the system ends the process.
BOOL WINAPI OnConsoleEvent(DWORD) {
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i]) DeleteFileW(g_pending[i]);
  }
  return FALSE;
}

HANDLE AsHandle(int fd) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
}

int AsDescriptor(HANDLE handle) {
  return handle == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(reinterpret_cast<intptr_t>(handle));
}

// The path up to and with its last separator: the folder a name in it is written beside; empty for the
// current folder.
std::string FolderPrefix(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i)
    if (os::IsSeparator(path[i - 1])) return path.substr(0, i);
  return {};
}

// The file a symbolic link (or any chain of them) ends at; the path itself when it is no link.
bool FollowLinks(const std::string& path, std::string& target, std::string& error) {
  const std::wstring wide = os::Wide(path);
  const DWORD attributes = GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    target = path;
    return true;
  }
  const HANDLE file = CreateFileW(wide.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    error = "is a symbolic link whose target cannot be reached: " + os::LastError();
    return false;
  }
  std::wstring final(32768, L'\0');
  const DWORD length = GetFinalPathNameByHandleW(file, final.data(), static_cast<DWORD>(final.size()), 0);
  const DWORD failure = GetLastError();
  CloseHandle(file);
  if (length == 0 || length >= final.size()) {
    error = os::ErrorText(failure);
    return false;
  }
  final.resize(length);
  target = os::Utf8(final);
  return true;
}

// A new file of our own, open for writing and reading; INVALID_HANDLE_VALUE with the error set when none can
// be made.
HANDLE CreateNew(const std::wstring& path, DWORD flags) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                     flags, nullptr);
}

// A name no file has yet, in the folder of `prefix`, and the new file under it.
HANDLE CreateTemporary(const std::string& prefix, DWORD flags, std::wstring& path) {
  static unsigned counter = 0;
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned seed = GetTickCount() ^ (GetCurrentProcessId() << 8) ^ (++counter * 2654435761u);
    std::string name = ".krent-";
    for (int i = 0; i < 8; ++i, seed /= 36) name += kLetters[seed % 36];
    path = os::Wide(prefix + name + ".tmp");
    const HANDLE file = CreateNew(path, flags);
    if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return INVALID_HANDLE_VALUE;
}

bool CopyAll(HANDLE from, HANDLE to) {
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(from, start, nullptr, FILE_BEGIN)) return false;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(from, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return false;
    if (got == 0) return true;
    for (DWORD done = 0; done < got;) {
      DWORD put = 0;
      if (!WriteFile(to, buffer.data() + done, got - done, &put, nullptr) || put == 0) return false;
      done += put;
    }
  }
}

}  // namespace

PendingOutput::~PendingOutput() {
  Discard();
}

bool PendingOutput::Create(const std::string& path, std::string& error) {
  Discard();
  if (!FollowLinks(path, target_, error)) return false;
  const os::Status status = os::StatusOf(target_);
  switch (status.type) {
    case os::Type::kMissing:
      inPlace_ = false;
      return CreateBeside(target_, error);
    case os::Type::kFolder:
      error = "is a folder";
      return false;
    case os::Type::kOther: {
      // A device (NUL, a console, a pipe) is written in place; opened now, so that one that cannot be written
      // is found before any work is done.
      const HANDLE device =
          CreateFileW(os::Wide(target_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, 0, nullptr);
      if (device == INVALID_HANDLE_VALUE) {
        error = os::LastError();
        return false;
      }
      CloseHandle(device);
      inPlace_ = true;
      return CreateForCopy(error);
    }
    case os::Type::kRegular:
      break;
  }
  // The read-only attribute is the owner's word that the file stays as it is.
  const DWORD attributes = GetFileAttributesW(os::Wide(target_).c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
    error = "is write-protected; not replaced";
    return false;
  }
  const HANDLE existing =
      CreateFileW(os::Wide(target_).c_str(), GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (existing == INVALID_HANDLE_VALUE) {
    error = os::LastError();
    return false;
  }
  CloseHandle(existing);
  inPlace_ = false;
  return CreateBeside(target_, error);
}

bool PendingOutput::CreateBeside(const std::string& target, std::string& error) {
  std::wstring path;
  const HANDLE file = CreateTemporary(FolderPrefix(target), FILE_ATTRIBUTE_NORMAL, path);
  if (file == INVALID_HANDLE_VALUE) {
    error = os::LastError();
    return false;
  }
  fd_ = AsDescriptor(file);
  tempPath_ = os::Utf8(path);
  slot_ = Register(path);
  return true;
}

bool PendingOutput::CreateForCopy(std::string& error) {
  std::wstring folder(MAX_PATH + 1, L'\0');
  const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
  if (length == 0 || length > folder.size()) {
    error = os::LastError();
    return false;
  }
  folder.resize(length);
  std::wstring path;
  // The system deletes it when it is closed: its bytes live only as long as the handle.
  const HANDLE file =
      CreateTemporary(os::Utf8(folder), FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, path);
  if (file == INVALID_HANDLE_VALUE) {
    error = os::LastError();
    return false;
  }
  fd_ = AsDescriptor(file);
  return true;
}

std::FILE* PendingOutput::Stream(std::string& error) {
  if (!stream_ && fd_ != -1) {
    const int crt = _open_osfhandle(static_cast<intptr_t>(fd_), _O_BINARY | (inPlace_ ? _O_RDWR : _O_WRONLY));
    stream_ = crt == -1 ? nullptr : _fdopen(crt, inPlace_ ? "w+b" : "wb");
    if (!stream_) {
      error = "cannot make a stream over the temporary file";
      if (crt != -1) {
        // The descriptor owns the handle now: closing it closes the handle.
        _close(crt);
        fd_ = -1;
      }
    }
  }
  return stream_;
}

bool PendingOutput::CloseTemporary(std::string& error) {
  bool ok = true;
  if (stream_) {
    if (std::fflush(stream_) != 0) {
      error = os::LastError();
      ok = false;
    }
  }
  if (ok && inPlace_ && !CopyInPlace(error)) ok = false;
  // The bytes reach the disk before the name does.
  if (ok && !inPlace_ && !FlushFileBuffers(AsHandle(fd_))) {
    error = os::LastError();
    ok = false;
  }
  bool closed = true;
  if (stream_)
    closed = std::fclose(stream_) == 0;
  else if (fd_ != -1)
    closed = CloseHandle(AsHandle(fd_)) != FALSE;
  if (ok && !closed) {
    error = os::LastError();
    ok = false;
  }
  stream_ = nullptr;
  fd_ = -1;
  return ok;
}

bool PendingOutput::CopyInPlace(std::string& error) {
  const HANDLE out = CreateFileW(os::Wide(target_).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    error = os::LastError();
    return false;
  }
  bool ok = CopyAll(AsHandle(fd_), out);
  if (!ok) error = os::LastError();
  CloseHandle(out);
  return ok;
}

bool PendingOutput::Commit(std::string& error) {
  bool ok = CloseTemporary(error);
  if (ok && !inPlace_ &&
      !MoveFileExW(os::Wide(tempPath_).c_str(), os::Wide(target_).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    error = os::LastError();
    ok = false;
  }
  if (!ok) {
    Discard();
    return false;
  }
  Unregister(slot_);
  slot_ = -1;
  tempPath_.clear();
  return true;
}

void PendingOutput::Discard() {
  if (stream_)
    std::fclose(stream_);
  else if (fd_ != -1)
    CloseHandle(AsHandle(fd_));
  stream_ = nullptr;
  fd_ = -1;
  if (!tempPath_.empty()) DeleteFileW(os::Wide(tempPath_).c_str());
  tempPath_.clear();
  Unregister(slot_);
  slot_ = -1;
}

void PendingOutput::InstallSignalCleanup() {
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

bool SameFile(const std::string& a, const std::string& b) {
  auto identify = [](const std::string& path, BY_HANDLE_FILE_INFORMATION& information) {
    const HANDLE file =
        CreateFileW(os::Wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(file, &information) != FALSE;
    CloseHandle(file);
    return known;
  };
  BY_HANDLE_FILE_INFORMATION first{}, second{};
  return identify(a, first) && identify(b, second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh && first.nFileIndexLow == second.nFileIndexLow;
}
