#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/progress.h"
#include "common/qv_result.h"
#include "image/image.h"
#include "psp/qv_file.h"

// Reads PSP files of major version 3 and later as picture tubes: ReadInfo checks the file and takes out its
// size, grid (1 x 1 when it has no tube block), thumbnail (when it has one) and the plan of its one raster
// layer; ReadLayer then decodes that layer into an RGBA image the caller prepared. Every file that does not
// fit is answered with QvResult::NotTubeFile(), and Reason() says why.
// Receives a layer's decoded planes, each width x height bytes in rows: 0 red, 1 green, 2 blue, 3
// transparency. False stops the read.
class LayerPlaneSink {
 public:
  virtual bool Plane(int channel, const unsigned char* plane) = 0;
  // Every byte of the plane is `value`.
  virtual bool Fill(int channel, unsigned char value) = 0;
  virtual ~LayerPlaneSink() = default;
};

class TubeFileReader {
 public:
  struct BlockEntry {
    uint64_t dataPosition = 0;
    uint16_t id = 0;
    uint32_t initialLength = 0;
    uint32_t totalLength = 0;
  };

  // Why a file was refused; each has its text in Reason().
  enum class Refusal {
    kNone,
    kNotPsp,             // the file does not start with a PSP signature
    kTooOld,             // a major version before 3
    kTruncated,          // the file ends inside a block
    kMissingBlock,       // a block that every picture needs is not there
    kDamaged,            // a block whose contents make no sense
    kUnsupportedCoding,  // a channel coding other than none, RLE and LZ77
    kUnsupportedDepth,   // a bit depth other than 8 (greyscale or palette) and 24
    kUnsupportedSize,    // a picture or layer larger than a host takes
    kShortChannel,       // a channel's stored bytes cannot possibly fill its layer
    kNotRaster,          // the one layer holds no pixels (vector, group, mask, adjustment ...)
    kNoLayer,
    kSeveralLayers,
    kUnreadable,  // the system refused a read or a move
    kOutOfMemory,
  };

  // One channel block of the layer, in file order, and the length of its stored data.
  struct Channel {
    const char* name;  // red, green, blue, grey, index, transparency or other
    uint32_t length;
  };

  explicit TubeFileReader(QvFile& file);
  ~TubeFileReader();
  TubeFileReader(const TubeFileReader&) = delete;
  TubeFileReader& operator=(const TubeFileReader&) = delete;

  QvResult ReadInfo();
  // `image` has 4 interleaved channels (R, G, B, A) over bounds normally {0, 0, width, height}.
  QvResult ReadLayer(Image<unsigned char>& image, ProgressUpdateSink* progress, double progressStart,
                     double progressEnd);

  // Whether the layer is stored as colour and transparency planes that cover the canvas exactly (every
  // file this module writes), so that ReadLayerPlanes can hand them over without an interleaved image.
  bool PlanesCoverCanvas() const;
  // Decodes the layer plane by plane into `sink`, in the order the file stores them; a plane no channel
  // supplies is filled. Only when PlanesCoverCanvas(); a sink that refuses a plane fails the read.
  QvResult ReadLayerPlanes(LayerPlaneSink& sink, ProgressUpdateSink* progress, double progressStart,
                           double progressEnd);

  int MajorVersion() const;
  int MinorVersion() const;
  int32_t Width() const;
  int32_t Height() const;
  // The tube's grid; 1 x 1 for a file without a tube block.
  int32_t Columns() const;
  int32_t Rows() const;
  bool HasTube() const;
  // The decoded thumbnail (RGB), or null when the file has none.
  const Image<unsigned char>* Thumbnail() const;
  const std::vector<BlockEntry>& Directory() const;
  const std::vector<Channel>& Channels() const;
  // Compressed lengths of the layer's channels, in file order.
  const std::vector<uint32_t>& ChannelLengths() const;

  // Why the last ReadInfo or ReadLayer failed, in a few words ("holds 4 layers; a picture tube has one");
  // empty after a success.
  Refusal RefusalKind() const;
  const char* Reason() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
