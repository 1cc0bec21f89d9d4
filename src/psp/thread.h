#pragma once

// A second thread for the module's own work, beside the thread the host calls it on. Declared here, where the
// format layers need it, and implemented by each platform layer: Windows starts it with Win32 (this
// compiler's std::thread needs POSIX threads there), the substitute platform takes std::thread, the page does
// without.
namespace platform {

using ThreadHandle = void*;

// Runs `work(context)` on a new thread; null when no thread could be started, and the work was not begun.
// The work must not throw.
ThreadHandle StartThread(void (*work)(void*), void* context) noexcept;
// Waits until the thread's work has returned and releases the thread. Null is ignored.
void JoinThread(ThreadHandle thread) noexcept;

}  // namespace platform
