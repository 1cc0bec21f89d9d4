#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands.h"

// `krent gih`: each tube's cells written as a GIMP image hose, one brush a cell (hose_input.h has the other
// way, a hose as the input of `krent save`).
int RunGih(const std::vector<Job>& jobs, uint64_t maxPixels);
