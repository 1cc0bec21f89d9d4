#pragma once

#include <chrono>
#include <string>

#include "common/progress.h"

// A one-line bar on stderr, redrawn at most ten times a second. It draws only when stderr is a terminal and
// the caller found the work large enough to be worth watching; otherwise it swallows the updates.
class ProgressBar : public ProgressUpdateSink {
 public:
  ProgressBar(std::string label, bool wanted);
  ~ProgressBar() override;
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void UpdateProgress(double value) override;
  // Clears the line so that the next message starts on a clean one.
  void Finish();

  // Pictures of at least this many pixels show a bar.
  static constexpr double kLargePixels = 4.0e6;

 private:
  void Draw(double value);

  std::string label_;
  bool active_;
  bool drawn_ = false;
  int lastPercent_ = -1;
  std::chrono::steady_clock::time_point lastDraw_;
};
