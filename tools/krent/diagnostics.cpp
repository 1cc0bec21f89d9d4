/*
 * Writes krent's messages to stderr, each with the "krent: " prefix and passed through
 * paths::Printable. It also keeps FailureTally's per-cause counts, so only the first file with a
 * cause is named.
 */
#include "diagnostics.h"

#include <cstdio>
#include <iostream>

#include "paths.h"
#include "progress_bar.h"

int Usage(const std::string& text) {
  std::cerr << "krent: " << paths::Printable(text) << "\nRun 'krent --help' for usage.\n";
  return kExitUsage;
}

void Complain(const std::string& text) {
  // Clearing the progress line and flushing stdout first keeps the message from mixing with
  // either.
  ProgressBar::ClearVisible();
  std::fflush(stdout);
  std::fprintf(stderr, "krent: %s\n", paths::Printable(text).c_str());
}

void FailureTally::Add(const std::string& file, const std::string& cause) {
  for (auto& [known, count] : causes_) {
    if (known == cause) {
      ++count;
      return;
    }
  }
  Complain(file + ": " + cause);
  causes_.emplace_back(cause, 1);
}

void FailureTally::Finish() {
  // count - 1, because the first file with each cause was already named by Add.
  for (const auto& [cause, count] : causes_)
    if (count > 1)
      Complain(std::to_string(count - 1) + " more file" + (count == 2 ? "" : "s") +
               " failed the same way: " + cause);
  causes_.clear();
}
