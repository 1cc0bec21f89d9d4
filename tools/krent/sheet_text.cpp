/*
 * Renders UTF-8 text into RGB(A) pictures with one FreeType face. Load must succeed before any
 * other member is used, because LineHeight, Ascent, Width, Fitted and Draw all dereference the
 * face it creates. Library owns the font bytes, the FreeType library and the face, and releases
 * them together. Text reaches FreeType as code points from Decode. Fitted measures candidates with
 * Width and rebuilds them with Encode, while Draw blends each rendered glyph into the pixels and
 * moves the pen by the glyph's advance.
 */
#include "sheet_text.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cstdio>
#include <vector>

#include "os.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// UTF-8 to code points; overlong forms, surrogates and stray bytes each become one U+FFFD.
std::vector<char32_t> Decode(const std::string& text) {
  std::vector<char32_t> out;
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte patterns 0xxxxxxx, 110xxxxx, 1110xxxx and 11110xxx give lengths 1 to 4. A
    // continuation byte or 0xF8-0xFF gets 0, which marks it invalid. Example: 0xC3 >> 5 is 6, so
    // its length is 2.
    int length = lead < 0x80           ? 1
                 : (lead >> 5) == 0x6  ? 2
                 : (lead >> 4) == 0xE  ? 3
                 : (lead >> 3) == 0x1E ? 4
                                       : 0;
    char32_t code = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
    bool valid = length > 0 && i + static_cast<size_t>(length) <= text.size();
    for (int k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Indexed by length, this array rejects overlong forms. For example, C0 80 builds 0, which is
    // below 0x80 and becomes U+FFFD. On failure only one byte is consumed, so the following bytes
    // are decoded again on their own.
    static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    valid = valid && code >= kSmallest[length] && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
    out.push_back(valid ? code : kReplacement);
    i += valid ? static_cast<size_t>(length) : 1;
  }
  return out;
}

// Decode only yields values up to 0x10FFFF, so the four branches cover every value it passes on.
std::string Encode(const std::vector<char32_t>& codes) {
  std::string out;
  for (char32_t c : codes) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

struct SheetText::Library {
  // The font file's bytes, which the face reads from as long as it lives: read through krent's own calls, so
  // that a font path with any characters opens on every system.
  std::vector<unsigned char> font;
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  // The face is released before the library that created it.
  ~Library() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

SheetText::SheetText() : library_(std::make_unique<Library>()) {}
SheetText::~SheetText() = default;

bool SheetText::Load(const std::string& path, int32_t pixelSize, std::string& error) {
  if (FT_Init_FreeType(&library_->library) != 0) {
    error = "the font library cannot start";
    return false;
  }
  std::FILE* file = os::OpenStream(path, "rb");
  if (!file) {
    error = "cannot load the font " + path + ": " + os::LastError();
    return false;
  }
  // The file is read in 16 KiB chunks and appended to font. The face made from it below reads
  // those bytes directly.
  unsigned char buffer[1 << 14];
  for (size_t got; (got = std::fread(buffer, 1, sizeof buffer, file)) > 0;)
    library_->font.insert(library_->font.end(), buffer, buffer + got);
  // ferror tells a read error apart from the normal end of file that stops the loop.
  const bool read = std::ferror(file) == 0;
  std::fclose(file);
  if (!read || FT_New_Memory_Face(library_->library, library_->font.data(),
                                  static_cast<FT_Long>(library_->font.size()), 0, &library_->face) != 0) {
    error = "cannot load the font " + path;
    return false;
  }
  // The Unicode charmap lets FT_Load_Char take code points. A width of 0 in FT_Set_Pixel_Sizes
  // means the same value as the height.
  if (FT_Select_Charmap(library_->face, FT_ENCODING_UNICODE) != 0 ||
      FT_Set_Pixel_Sizes(library_->face, 0, static_cast<FT_UInt>(pixelSize)) != 0) {
    error = "the font " + path + " has no Unicode characters at that size";
    return false;
  }
  return true;
}

int32_t SheetText::LineHeight() const {
  // FreeType metrics are 26.6 fixed point, and >> 6 drops the fraction. For example, 1216 becomes
  // 19.
  return static_cast<int32_t>(library_->face->size->metrics.height >> 6);
}

int32_t SheetText::Ascent() const {
  return static_cast<int32_t>(library_->face->size->metrics.ascender >> 6);
}

int32_t SheetText::Width(const std::string& text) {
  int32_t width = 0;
  for (char32_t code : Decode(text)) {
    // A glyph that fails to load adds no width, which matches Draw, where it also does not move
    // the pen.
    if (FT_Load_Char(library_->face, code, FT_LOAD_DEFAULT) != 0) continue;
    width += static_cast<int32_t>(library_->face->glyph->advance.x >> 6);
  }
  return width;
}

std::string SheetText::Fitted(const std::string& text, int32_t width) {
  if (Width(text) <= width) return text;
  const std::string ellipsis = "\u2026";
  std::vector<char32_t> codes = Decode(text);
  while (!codes.empty() && Width(Encode(codes) + ellipsis) > width) codes.pop_back();
  return Encode(codes) + ellipsis;
}

void SheetText::Draw(png_io::Picture& picture, int32_t x, int32_t baseline, const std::string& text,
                     const uint8_t colour[3]) {
  FT_Face face = library_->face;
  const auto width = static_cast<int32_t>(picture.width);
  const auto height = static_cast<int32_t>(picture.height);
  for (char32_t code : Decode(text)) {
    if (FT_Load_Char(face, code, FT_LOAD_RENDER) != 0) continue;
    const FT_Bitmap& bitmap = face->glyph->bitmap;
    const int32_t left = x + face->glyph->bitmap_left;
    const int32_t top = baseline - face->glyph->bitmap_top;
    // Only grayscale bitmaps are blended. Glyphs in any other pixel mode are not painted but still
    // advance x.
    if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
      for (int32_t row = 0; row < static_cast<int32_t>(bitmap.rows); ++row) {
        const int32_t y = top + row;
        if (y < 0 || y >= height) continue;
        for (int32_t column = 0; column < static_cast<int32_t>(bitmap.width); ++column) {
          const int32_t px = left + column;
          if (px < 0 || px >= width) continue;
          const int coverage = bitmap.buffer[row * bitmap.pitch + column];
          uint8_t* p = picture.pixels.data() + static_cast<size_t>(y) * picture.RowBytes() +
                       static_cast<size_t>(px) * static_cast<size_t>(picture.channels);
          for (int c = 0; c < 3; ++c)
            p[c] = static_cast<uint8_t>((colour[c] * coverage + p[c] * (255 - coverage) + 127) / 255);
        }
      }
    }
    x += static_cast<int32_t>(face->glyph->advance.x >> 6);
  }
}
