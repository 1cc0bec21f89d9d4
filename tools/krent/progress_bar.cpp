#include "progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

ProgressBar::ProgressBar(std::string label, bool wanted)
    : label_(label.substr(label.rfind('/') + 1)), active_(wanted && isatty(STDERR_FILENO) == 1) {
  // The bar must fit one line of a narrow terminal.
  if (label_.size() > 32) label_ = "..." + label_.substr(label_.size() - 29);
}

ProgressBar::~ProgressBar() {
  Finish();
}

void ProgressBar::UpdateProgress(double value) {
  if (!active_) return;
  int percent = static_cast<int>(std::clamp(value, 0.0, 1.0) * 100.0);
  auto now = std::chrono::steady_clock::now();
  if (percent == lastPercent_ ||
      (drawn_ && percent < 100 && now - lastDraw_ < std::chrono::milliseconds(100)))
    return;
  lastPercent_ = percent;
  lastDraw_ = now;
  Draw(value);
}

void ProgressBar::Draw(double value) {
  constexpr int kWidth = 30;
  int filled = static_cast<int>(std::clamp(value, 0.0, 1.0) * kWidth);
  char bar[kWidth + 1];
  for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
  bar[kWidth] = '\0';
  std::fprintf(stderr, "\r%s [%s] %3d%%", label_.c_str(), bar, lastPercent_);
  std::fflush(stderr);
  drawn_ = true;
}

void ProgressBar::Finish() {
  if (drawn_) {
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
  }
}
