/*
 * Decides whether the loading program is a host served here, from its executable's file name and
 * its version resource; the resource is read only after the name has passed.
 */
#include "host/host_check.h"

#include <cstring>
#include <new>

#include "host/qv_string.h"
#include "platform/platform.h"

bool IsSupportedHost(const char* executablePath, std::optional<uint32_t> fileVersion) {
  if (!executablePath || !*executablePath) return false;
  // The file name is whatever follows the last backslash, or the whole path when there is none, so
  // C:\Apps\x.exe gives x.exe.
  const char* name = std::strrchr(executablePath, '\\');
  name = name ? name + 1 : executablePath;
  QvString upper(name);
  upper.UpperCase();
  if (std::strncmp(upper.Text(), "PHOTOSHOP", 9) != 0 && std::strncmp(upper.Text(), "PHOTOSHP", 8) != 0)
    return false;
  return fileVersion && *fileVersion >= 0x00060000u;
}

bool HostIsSupported() {
  constexpr int kPathCapacity = 512;
  char path[kPathCapacity];
  if (platform::RunningExecutablePath(path, kPathCapacity) == 0) return false;
  // The name decides before the version resource is read.
  if (!IsSupportedHost(path, 0x00060000u)) return false;
  uint32_t version = 0;
  if (!platform::ExecutableFileVersion(path, &version)) return false;
  return IsSupportedHost(path, version);
}
