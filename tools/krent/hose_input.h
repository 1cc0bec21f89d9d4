#pragma once

#include <string>

#include "jobs.h"
#include "picture/png_io.h"

// Whether `save` takes `path` as a hose (by its .gih name).
bool IsHoseName(const std::string& path);
// Reads the hose at `path` into the picture of a tube: its brushes joined row by row in cells of the largest
// (a grid the options give, else the hose's own when it holds every brush and fits 1-50 a side, else the
// join rule), with the grid and the tube's values in `options` (those the options give are kept): the cells
// in use are the hose's ncells, or every brush. False,
// after naming the reason, when the hose is damaged, hostile or larger than `options.maxPixels`.
bool ReadHoseAsTube(const std::string& path, SaveOptions& options, png_io::Picture& picture);
