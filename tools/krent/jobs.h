#pragma once

#include <cstdint>
#include <string>

#include "tube_options.h"

// One conversion: an input and, for the commands that write, the output it becomes.
struct Job {
  std::string input;
  std::string output;
};

struct SaveOptions {
  bool frame = false;
  bool hasColumns = false;
  bool hasRows = false;
  int columns = 0;
  int rows = 0;
  bool addAlpha = false;
  TubeOptions::Values tube;
  // Pictures of more pixels are refused from their header, before anything that large is allocated.
  uint64_t maxPixels = 0;
};
