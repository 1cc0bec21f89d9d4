#include "paths.h"

#include <cctype>

#include "common/tube_formats.h"
#include "os.h"

namespace paths {

std::string FileName(const std::string& path) {
  for (size_t i = path.size(); i > 0; --i)
    if (os::IsSeparator(path[i - 1])) return path.substr(i);
  return path;
}

std::string Extension(const std::string& path) {
  const std::string name = FileName(path);
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension;
}

std::string Stem(const std::string& path) {
  std::string name = FileName(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

bool IsFrameName(const std::string& path) {
  return Extension(path) == tube_formats::kFrameExtension;
}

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

std::string FolderPrefix(const std::string& folder) {
  return folder.empty() || os::IsSeparator(folder.back()) ? folder : folder + os::kSeparator;
}

std::string InFolder(const std::string& folder, const std::string& path, const std::string& extension) {
  return FolderPrefix(folder) + Stem(path) + "." + extension;
}

}  // namespace paths
