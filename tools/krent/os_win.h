#pragma once

#include <string>

// What krent's Windows calls share (os_win.cpp, output_file_win.cpp): UTF-8 to the system's wide characters
// and back, and the system's reason for an error code.
namespace os {

std::wstring Wide(const std::string& text);
std::string Utf8(const std::wstring& wide);
std::string ErrorText(unsigned long code);

}  // namespace os
