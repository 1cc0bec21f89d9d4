#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// The module's text. Never throws: when memory runs out the string holds the shared sentinel text
// "OUT OF MEMORY!", which is never freed.
class QvString {
 public:
  static const char kOutOfMemory[];
  // Format output is cut to this many bytes, the terminator included.
  static constexpr size_t kFormatBufferBytes = 804;

  QvString() = default;
  QvString(const char* text) { Assign(text); }  // NOLINT(google-explicit-constructor)
  QvString(const char* text, size_t length) { Assign(text, length); }
  explicit QvString(uint32_t resourceId);
  QvString(const QvString& other) { Assign(other.text_); }
  QvString& operator=(const QvString& other) {
    if (this != &other) Assign(other.text_);
    return *this;
  }
  QvString& operator=(const char* text) {
    Assign(text);
    return *this;
  }
  ~QvString() { Release(); }

  void Assign(const char* text);
  void Assign(const char* text, size_t length);
  // printf-style; a null or sentinel format leaves the string as it is.
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void UpperCase();

  // Never null: an empty string answers "".
  const char* Text() const { return text_ ? text_ : ""; }
  bool IsEmpty() const { return !text_ || !*text_; }
  bool IsOutOfMemory() const { return text_ == kOutOfMemory; }

 private:
  void Release();
  char* text_ = nullptr;
};

// Loads string `id` of the module's string table; a missing string gives "LOST STRING!" and false.
bool LoadResourceString(QvString& string, uint32_t id);

inline constexpr const char* kMessageCaption = "Zeltrane Krent!";
// Task-modal, exclamation icon, an OK button.
inline constexpr uint32_t kMessageFlags =
    platform::kMessageTaskModal | platform::kMessageIconExclamation | platform::kMessageOk;
static_assert(kMessageFlags == 0x2030);

void ShowMessage(const QvString& text, const QvString& caption, const platform::WindowHandle* owner);
void ShowMessage(const QvString& text, const QvString& caption, platform::WindowHandle owner);
// Shows string `id` of the string table under the module's caption.
void ShowModuleMessage(uint32_t id, platform::WindowHandle owner);
