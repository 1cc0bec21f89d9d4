#pragma once

#include "psp/thread.h"

// One piece of work on a second thread while the caller goes on with its own; without a second thread the
// work is done at once on the caller's. The work must not throw, and must outlive the wait for it.
class BackgroundTask {
 public:
  BackgroundTask() = default;
  ~BackgroundTask() { Wait(); }
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Runs `work()`; work started before is waited for first.
  template <class Work>
  void Start(Work& work) {
    Wait();
    thread_ = platform::StartThread([](void* context) { (*static_cast<Work*>(context))(); }, &work);
    if (!thread_) work();
  }

  void Wait() {
    platform::JoinThread(thread_);
    thread_ = nullptr;
  }

 private:
  platform::ThreadHandle thread_ = nullptr;
};
