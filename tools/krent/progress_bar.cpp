/*
 * Draws a one-line progress bar on stderr for a job and erases it again. UpdateProgress filters
 * the updates it gets: it ignores repeats of the same percent, anything in the first 300 ms, and
 * redraws less than 100 ms apart. Draw then fits the label and the bar to the terminal width and
 * records the bar in g_visible. Finish, which the destructor also calls, erases the line and
 * clears g_visible only if it points at this bar. ClearVisible lets other code wipe whichever bar
 * is showing before it prints.
 */
#include "progress_bar.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "paths.h"

namespace {

// A job that ends sooner never shows a bar.
constexpr auto kQuietStart = std::chrono::milliseconds(300);
constexpr auto kRedrawEvery = std::chrono::milliseconds(100);
constexpr int kWidestBar = 30;
constexpr int kNarrowestBar = 5;

// The bar on the screen now, if any: one job runs at a time.
ProgressBar* g_visible = nullptr;

int TerminalColumns() {
  winsize size{};
  // If the ioctl fails or reports 0 columns, the width falls back to 80.
  if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace

// rfind returns npos when there is no '/', and npos + 1 wraps to 0, so such a label is kept whole.
ProgressBar::ProgressBar(std::string label)
    : label_(paths::Printable(label.substr(label.rfind('/') + 1))),
      active_(isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()) {}

ProgressBar::~ProgressBar() {
  Finish();
}

void ProgressBar::UpdateProgress(double value) {
  if (!active_) return;
  const int percent = static_cast<int>(std::clamp(value, 0.0, 1.0) * 100.0);
  const auto now = std::chrono::steady_clock::now();
  // lastPercent_ changes only when a draw happens, so an unchanged percent never redraws. 100
  // skips the rate limit so that the bar always shows its end.
  if (percent == lastPercent_ || now - start_ < kQuietStart ||
      (drawn_ && percent < 100 && now - lastDraw_ < kRedrawEvery))
    return;
  lastPercent_ = percent;
  lastDraw_ = now;
  Draw(value);
}

void ProgressBar::Draw(double value) {
  // "label [bar] 100%" must fit one line, or the terminal wraps it and the next redraw leaves a stale line.
  const int columns = TerminalColumns() - 1;
  // The 8 columns are the space, "[", "]", another space and the 4 characters of "100%".
  const int fixed = 8;
  int barWidth = std::clamp(columns - fixed - static_cast<int>(label_.size()), 0, kWidestBar);
  std::string label = label_;
  // Example with 80 columns (79 usable): a 60-character label leaves 79-8-60 = 11 for the bar. A
  // 70-character label leaves 1, so the bar drops to 5, room is 66, and the label becomes "..."
  // plus its last 63 characters.
  if (barWidth < kNarrowestBar) {
    barWidth = std::clamp(columns - fixed, 0, kNarrowestBar);
    const int room = std::max(0, columns - fixed - barWidth);
    if (static_cast<int>(label.size()) > room)
      label = room > 3 ? "..." + label.substr(label.size() - static_cast<size_t>(room - 3)) : "";
  }
  const int filled = static_cast<int>(std::clamp(value, 0.0, 1.0) * barWidth);
  std::string bar(static_cast<size_t>(barWidth), '.');
  std::fill_n(bar.begin(), filled, '#');
  // "\r" returns to column 0 and ESC[K erases what is left of a longer earlier draw.
  std::fprintf(stderr, "\r%s [%s] %3d%%\033[K", label.c_str(), bar.c_str(), lastPercent_);
  std::fflush(stderr);
  drawn_ = true;
  g_visible = this;
}

void ProgressBar::Finish() {
  if (drawn_) {
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    drawn_ = false;
  }
  if (g_visible == this) g_visible = nullptr;
}

void ProgressBar::ClearVisible() {
  if (g_visible) g_visible->Finish();
}
