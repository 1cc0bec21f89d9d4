#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "picture/png_io.h"

// Writes lines of text into an RGB picture with a TrueType font through FreeType, at one pixel size,
// anti-aliased, left to right. Text is UTF-8; a byte that is not part of valid UTF-8 is drawn as U+FFFD.
class SheetText {
 public:
  SheetText();
  ~SheetText();
  SheetText(const SheetText&) = delete;
  SheetText& operator=(const SheetText&) = delete;

  // Loads the font file at `path`; false with a reason in `error`.
  bool Load(const std::string& path, int32_t pixelSize, std::string& error);
  // The distance from one baseline to the next and from the top of a line to its baseline.
  int32_t LineHeight() const;
  int32_t Ascent() const;
  // How many pixels `text` advances.
  int32_t Width(const std::string& text);
  // `text` as it is when it fits in `width` pixels, else cut at a character and ended with "…".
  std::string Fitted(const std::string& text, int32_t width);
  // Draws `text` with its baseline at y = `baseline`, starting at x, in `colour` (R, G, B), clipped to the
  // picture (3 or 4 channels; alpha is left as it is).
  void Draw(png_io::Picture& picture, int32_t x, int32_t baseline, const std::string& text,
            const uint8_t colour[3]);

 private:
  struct Library;
  std::unique_ptr<Library> library_;
};
