#include <memory>

#include "platform/platform.h"
#include "platform/substitute/posix_file.h"

namespace platform {

// The substitute host hands its open file as a POSIX descriptor.
std::unique_ptr<FileHandle> BorrowHostFile(int32_t dataFork) {
  return std::make_unique<PosixFileHandle>(dataFork, false);
}

}  // namespace platform
