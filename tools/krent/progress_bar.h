#pragma once

#include <chrono>
#include <string>

#include "common/progress.h"

// A one-line bar on stderr for one file's whole job, redrawn in place at most ten times a second and never
// wider than the terminal. It draws only when stderr is a terminal, and only once the job has run long
// enough to be worth watching; quick jobs never show it.
class ProgressBar : public ProgressUpdateSink {
 public:
  explicit ProgressBar(std::string label);
  ~ProgressBar() override;
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  void UpdateProgress(double value) override;
  // Clears the line so that the next message starts on a clean one.
  void Finish();
  // Clears whichever bar is on the screen, before a message is printed.
  static void ClearVisible();

 private:
  void Draw(double value);

  std::string label_;
  bool active_;
  bool drawn_ = false;
  int lastPercent_ = -1;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point lastDraw_;
};

// One step of a job: its own progress from 0 to 1 becomes the share [from, to] of the whole.
class ProgressStage : public ProgressUpdateSink {
 public:
  ProgressStage(ProgressUpdateSink& whole, double from, double to) : whole_(whole), from_(from), to_(to) {}
  void UpdateProgress(double value) override { whole_.UpdateProgress(from_ + (to_ - from_) * value); }

 private:
  ProgressUpdateSink& whole_;
  double from_;
  double to_;
};
