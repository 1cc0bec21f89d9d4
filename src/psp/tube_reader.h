#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/progress.h"
#include "common/qv_result.h"
#include "image/image.h"
#include "psp/qv_file.h"

// Reads tube files of major versions 5 and 3: ReadInfo checks the file and takes out its size, grid and
// (version 5) thumbnail; ReadLayer then decodes the first layer into an RGBA image the caller prepared.
// Every file that does not fit is answered with QvResult::NotTubeFile().
class TubeFileReader {
 public:
  struct BlockEntry {
    uint64_t dataPosition = 0;
    uint16_t id = 0;
    uint32_t initialLength = 0;
    uint32_t totalLength = 0;
  };

  explicit TubeFileReader(QvFile& file);
  ~TubeFileReader();
  TubeFileReader(const TubeFileReader&) = delete;
  TubeFileReader& operator=(const TubeFileReader&) = delete;

  QvResult ReadInfo();
  // `image` has 4 interleaved channels (R, G, B, A) over bounds normally {0, 0, width, height}.
  QvResult ReadLayer(Image<unsigned char>& image, ProgressUpdateSink* progress, double progressStart,
                     double progressEnd);

  int MajorVersion() const;
  int32_t Width() const;
  int32_t Height() const;
  int32_t Columns() const;
  int32_t Rows() const;
  // The decoded thumbnail of a version 5 file (RGB), or null.
  const Image<unsigned char>* Thumbnail() const;
  const std::vector<BlockEntry>& Directory() const;
  // Compressed lengths of the channels that ReadLayer read, in file order.
  const std::vector<uint32_t>& ChannelLengths() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
