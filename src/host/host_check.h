#pragma once

#include <cstdint>
#include <optional>

// Whether the program that loaded the module is a host this module serves: its executable's file name
// begins with PHOTOSHOP or PHOTOSHP (any case) and its file version is 6.0 or later.
bool HostIsSupported();
// The decision alone, from the executable's full path and the most significant word of its file version
// (none: no version resource).
bool IsSupportedHost(const char* executablePath, std::optional<uint32_t> fileVersion);
