#include "diagnostics.h"

#include <cstdio>
#include <iostream>

#include "progress_bar.h"

int Usage(const std::string& text) {
  std::cerr << "krent: " << text << "\nRun 'krent --help' for usage.\n";
  return kExitUsage;
}

void Complain(const std::string& text) {
  ProgressBar::ClearVisible();
  std::fflush(stdout);
  std::fprintf(stderr, "krent: %s\n", text.c_str());
}
