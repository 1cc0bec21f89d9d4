#include <windows.h>

#include <new>

#include "psp/thread.h"

namespace {

struct Start {
  void (*work)(void*);
  void* context;
};

// The thread begins on a stack that Windows aligns to 4 bytes only; the compiler's SSE code expects 16.
__attribute__((force_align_arg_pointer)) DWORD WINAPI Run(LPVOID parameter) {
  Start start = *static_cast<Start*>(parameter);
  delete static_cast<Start*>(parameter);
  start.work(start.context);
  return 0;
}

}  // namespace

namespace platform {

ThreadHandle StartThread(void (*work)(void*), void* context) noexcept {
  auto* start = new (std::nothrow) Start{work, context};
  if (!start) return nullptr;
  HANDLE thread = CreateThread(nullptr, 0, Run, start, 0, nullptr);
  if (!thread) delete start;
  return thread;
}

void JoinThread(ThreadHandle thread) noexcept {
  if (!thread) return;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
}

}  // namespace platform
