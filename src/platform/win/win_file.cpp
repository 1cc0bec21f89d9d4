/*
 * WinFileHandle wraps a Win32 handle. Its reads and writes loop until the whole size has moved,
 * the data ends, or a call fails, and they report the count moved in every case. Seek and Size use
 * the 64-bit calls. OpenFileForReading converts a UTF-8 path to UTF-16 and opens an existing file
 * for reading, with the handle owned.
 */
#include "platform/win/win_file.h"

#include <windows.h>

#include <string>

WinFileHandle::~WinFileHandle() {
  // Both failure values of Win32 handles are excluded here.
  if (owned_ && handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr) CloseHandle(handle_);
}

bool WinFileHandle::Read(void* buffer, uint32_t size, uint32_t* moved) {
  auto* out = static_cast<unsigned char*>(buffer);
  uint32_t done = 0;
  // One logical read: a pipe or a network file may deliver a large request in pieces; 0 bytes is the end.
  while (done < size) {
    DWORD got = 0;
    if (!ReadFile(handle_, out + done, size - done, &got, nullptr)) {
      *moved = done;
      return false;
    }
    // A read of 0 bytes stops the loop and still succeeds. For example, with 100 bytes asked and
    // 60 left, moved is 60 and the result is true, so callers must compare moved with size.
    if (got == 0) break;
    done += got;
  }
  *moved = done;
  return true;
}

bool WinFileHandle::Write(const void* buffer, uint32_t size, uint32_t* moved) {
  auto* in = static_cast<const unsigned char*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    DWORD put = 0;
    if (!WriteFile(handle_, in + done, size - done, &put, nullptr)) {
      *moved = done;
      return false;
    }
    // A write that moves nothing stops here rather than looping forever.
    if (put == 0) break;
    done += put;
  }
  *moved = done;
  return true;
}

bool WinFileHandle::Seek(int64_t offset, Origin origin, uint64_t* position) {
  DWORD method = origin == Origin::kBegin ? FILE_BEGIN : origin == Origin::kCurrent ? FILE_CURRENT : FILE_END;
  LARGE_INTEGER distance;
  distance.QuadPart = offset;
  LARGE_INTEGER at;
  if (!SetFilePointerEx(handle_, distance, &at, method)) return false;
  *position = static_cast<uint64_t>(at.QuadPart);
  return true;
}

bool WinFileHandle::Size(uint64_t* size) {
  LARGE_INTEGER bytes;
  if (!GetFileSizeEx(handle_, &bytes)) return false;
  *size = static_cast<uint64_t>(bytes.QuadPart);
  return true;
}

// The path is UTF-8 and reaches the system through its wide-character call, so that any file name opens.
std::unique_ptr<FileHandle> OpenFileForReading(const char* path) {
  if (!path) return nullptr;
  // The length -1 counts the terminator too, so "a.psd" needs 6 wide characters. Bytes that are
  // not valid UTF-8 make the count 0 and the open fail.
  const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
  if (length <= 0) return nullptr;
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide.data(), length);
  HANDLE handle =
      CreateFileW(wide.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<WinFileHandle>(handle, true);
}
