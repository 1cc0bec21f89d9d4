/*
 * Implements the never-throwing module string. Every copy goes through Assign, which falls back to
 * the shared OUT OF MEMORY sentinel when allocation fails, and Release frees only text that came
 * from new[]. Format and resource loading fill stack buffers and hand them to Assign. The message
 * helpers load or take strings and pass their text to the platform message box.
 */
#include "host/qv_string.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

const char QvString::kOutOfMemory[] = "OUT OF MEMORY!";

QvString::QvString(uint32_t resourceId) {
  LoadResourceString(*this, resourceId);
}

void QvString::Release() {
  // The sentinel is static storage shared by every string, so it must never reach delete[].
  if (text_ && text_ != kOutOfMemory) delete[] text_;
  text_ = nullptr;
}

void QvString::Assign(const char* text) {
  // Assigning a string its own pointer does nothing; without this check the text would be freed
  // before it is copied.
  if (text == text_) return;
  if (!text) {
    Release();
    return;
  }
  if (text == kOutOfMemory) {
    Release();
    text_ = const_cast<char*>(kOutOfMemory);
    return;
  }
  Assign(text, std::strlen(text));
}

// Copies exactly `length` bytes and adds the terminator itself, so the source need not be
// terminated. A failed new leaves the sentinel in place of the text instead of throwing.
void QvString::Assign(const char* text, size_t length) {
  char* fresh = nullptr;
  bool sentinel = text == kOutOfMemory;
  if (text && !sentinel) {
    try {
      fresh = new char[length + 1];
      std::memcpy(fresh, text, length);
      fresh[length] = '\0';
    } catch (const std::bad_alloc&) {
      sentinel = true;
    }
  }
  // The source may be our own text: free it only after copying.
  Release();
  if (sentinel)
    text_ = const_cast<char*>(kOutOfMemory);
  else
    text_ = fresh;
}

void QvString::Format(const char* format, ...) {
  if (!format || format == kOutOfMemory) return;
  char buffer[kFormatBufferBytes];
  va_list arguments;
  va_start(arguments, format);
  // vsnprintf truncates to the buffer: for example, 900 formatted characters keep the first 803
  // plus the terminator.
  int written = std::vsnprintf(buffer, sizeof buffer, format, arguments);
  va_end(arguments);
  // A negative count means vsnprintf failed. The string then becomes an empty copy rather than
  // null.
  if (written < 0) buffer[0] = '\0';
  Assign(buffer);
}

void QvString::UpperCase() {
  if (!text_ || text_ == kOutOfMemory) return;
  for (char* c = text_; *c; ++c)
    if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
}

bool LoadResourceString(QvString& string, uint32_t id) {
  constexpr int kCapacity = 799;
  char buffer[kCapacity];
  int count = platform::LoadResourceText(platform::ModuleInstance(), id, buffer, kCapacity);
  // A count of zero or less is treated as a missing string.
  if (count < 1) {
    string = "LOST STRING!";
    return false;
  }
  string.Assign(buffer, static_cast<size_t>(count));
  return true;
}

void ShowMessage(const QvString& text, const QvString& caption, const platform::WindowHandle* owner) {
  // A null `owner` pointer is passed on as a null handle.
  ShowMessage(text, caption, owner ? *owner : nullptr);
}

void ShowMessage(const QvString& text, const QvString& caption, platform::WindowHandle owner) {
  platform::ShowMessageBox(owner, text.Text(), caption.Text(), kMessageFlags);
}

void ShowModuleMessage(uint32_t id, platform::WindowHandle owner) {
  QvString text(id);
  QvString caption(kMessageCaption);
  ShowMessage(text, caption, owner);
}
