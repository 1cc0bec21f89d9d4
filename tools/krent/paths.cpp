/*
 * Pure string helpers for paths that use '/' as the only separator: finding an extension or stem,
 * testing for a frame file, escaping control bytes for display, and building an output name in a
 * folder.
 */
#include "paths.h"

#include <cctype>

#include "common/tube_formats.h"

namespace paths {

// Empty when there is no dot or the last dot lies in a folder name, so "dir.x/file" gives "";
// "a/B.TXT" gives "txt".
std::string Extension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string extension = path.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

// A leading dot belongs to the name, so ".hidden" stays whole, while "a/b.tar.gz" gives "b.tar".
std::string Stem(const std::string& path) {
  std::string name = path.substr(path.rfind('/') + 1);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool IsFrameName(const std::string& path) {
  return Extension(path) == tube_formats::kFrameExtension;
}

// Bytes below 0x20 and 0x7F become \xHH, so a tab shows as "\x09"; bytes from 0x80 up pass
// unchanged, which keeps UTF-8 text readable.
std::string Printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte != 0x7F) {
      out += c;
      continue;
    }
    static const char kHex[] = "0123456789ABCDEF";
    out += "\\x";
    out += kHex[byte >> 4];
    out += kHex[byte & 0xF];
  }
  return out;
}

// "out", "x/clip.avi" and "png" give "out/clip.png".
std::string InFolder(const std::string& folder, const std::string& path, const std::string& extension) {
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  return prefix + Stem(path) + "." + extension;
}

}  // namespace paths
