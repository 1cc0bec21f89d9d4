#pragma once

#include <string>

// What krent reads from file names: the extension decides a file's kind, the stem names outputs.
namespace paths {

// The last extension of the file name, in lower case; empty when the name has none.
std::string Extension(const std::string& path);
// The file name without its folder and its last extension.
std::string Stem(const std::string& path);
bool IsFrameName(const std::string& path);
// Text with its control characters escaped as \xNN (\x0A, \x1B), as info prints names, so that a file name
// holding a newline or a terminal's escape sequence prints as one harmless line; other bytes (UTF-8) stay.
std::string Printable(const std::string& text);
// DIR/<stem of path>.<extension>
std::string InFolder(const std::string& folder, const std::string& path, const std::string& extension);

}  // namespace paths
