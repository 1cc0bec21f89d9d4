#include "psp/thread.h"

// The page's core runs on its worker's one thread: WebAssembly threads need the cross-origin isolation that a
// plain static host does not give. Without a second thread the work is done on the caller's.
namespace platform {

ThreadHandle StartThread(void (*)(void*), void*) noexcept {
  return nullptr;
}

void JoinThread(ThreadHandle) noexcept {}

}  // namespace platform
