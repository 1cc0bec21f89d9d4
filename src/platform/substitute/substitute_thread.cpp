/*
 * Runs work on a std::thread kept behind the opaque handle. A failed allocation or thread start
 * answers null, and JoinThread waits for the thread, then deletes it.
 */
#include <new>
#include <system_error>
#include <thread>

#include "psp/thread.h"

namespace platform {

ThreadHandle StartThread(void (*work)(void*), void* context) noexcept {
  try {
    return new std::thread(work, context);
  } catch (const std::bad_alloc&) {
    return nullptr;
  } catch (const std::system_error&) {
    return nullptr;
  }
}

void JoinThread(ThreadHandle thread) noexcept {
  if (!thread) return;
  auto* t = static_cast<std::thread*>(thread);
  t->join();
  delete t;
}

}  // namespace platform
