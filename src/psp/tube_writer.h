#pragma once

#include <cstdint>

#include "common/progress.h"
#include "common/qv_result.h"
#include "common/tube_settings.h"
#include "image/image.h"
#include "psp/qv_file.h"

// Delivers the picture to the writer one channel at a time: 0 red, 1 green, 2 blue, 3 transparency.
// `target` covers the canvas; the source fills every pixel and sets `result` (non-zero status: failure).
// It is always called on the writer's calling thread, while a second thread may be compressing the channel
// before.
class TubeChannelSource {
 public:
  virtual void FetchChannel(QvResult& result, int16_t channel, SingleChannelImage<unsigned char>& target) = 0;
  virtual ~TubeChannelSource() = default;
};

// Writes a complete version 5.0 tube file, strictly forward, starting at the file's current position.
// `thumbnail` is RGB (3 channels); `canvas` gives the picture's extent; `settings` go into the tube block
// (a cell count that does not fit the grid is stored as every cell).
QvResult WriteTubeFile(QvFile& file, const Image<unsigned char>& thumbnail, const Rect& canvas,
                       int32_t columns, int32_t rows, TubeChannelSource& source, ProgressUpdateSink* progress,
                       double progressStart, double progressEnd, const TubeSettings& settings = {});
