#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/progress.h"
#include "common/qv_result.h"
#include "common/tube_settings.h"
#include "image/image.h"
#include "psp/qv_file.h"

// Receives a layer's decoded planes, each width x height bytes in rows: 0 red, 1 green, 2 blue, 3
// transparency. False stops the read.
class LayerPlaneSink {
 public:
  virtual bool Plane(int channel, const unsigned char* plane) = 0;
  // Every byte of the plane is `value`.
  virtual bool Fill(int channel, unsigned char value) = 0;
  virtual ~LayerPlaneSink() = default;
};

// Reads PSP files of major version 3 and later as the editor shows them: ReadInfo checks the file and takes
// out its size, grid (1 x 1 when it has no tube block), thumbnail (when it has one), its layers and where its
// picture comes from: its one layer, a merge of its raster layers, or the file's own full-size composite;
// ReadLayer then decodes that picture into an RGBA image the caller prepared. Every file that does not fit is
// answered with QvResult::NotTubeFile(), and Reason() says why.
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
    kNotRaster,          // a layer that cannot be merged, and no composite of the picture to take instead
    kNoLayer,
    kUnreadable,  // the system refused a read or a move
    kOutOfMemory,
  };

  // One channel block of the layer, in file order, and the length of its stored data.
  struct Channel {
    const char* name;  // red, green, blue, grey, index, transparency or other
    uint32_t length;
  };

  // Where the picture comes from.
  enum class Source {
    kLayer,      // the file's one layer
    kMerged,     // its visible raster layers, merged
    kComposite,  // the file's own full-size composite of the picture
  };

  // One layer as the file describes it. The name is the file's bytes, untrusted: escape before printing.
  struct Layer {
    std::string name;
    const char* kind;  // raster, floating raster, vector, adjustment, group, mask, art media, undefined
    // Its stored pixels' rectangle on the canvas, which may lie partly or wholly outside it.
    int64_t left = 0;
    int64_t top = 0;
    int64_t width = 0;
    int64_t height = 0;
    bool visible = true;
    uint8_t opacity = 255;
    bool masked = false;  // a user mask applies to it
  };

  explicit TubeFileReader(QvFile& file);
  ~TubeFileReader();
  TubeFileReader(const TubeFileReader&) = delete;
  TubeFileReader& operator=(const TubeFileReader&) = delete;

  // With `thumbnailPixels` false, the thumbnail's size is taken from its headers and its pixels are not
  // decoded (Thumbnail() is then null).
  QvResult ReadInfo(bool thumbnailPixels = true);
  // `image` has 4 interleaved channels (R, G, B, A) over bounds normally {0, 0, width, height}: the picture's
  // pixels within those bounds are decoded, and only the stored rows down to the last one within them, so a
  // smaller rectangle costs less.
  QvResult ReadLayer(Image<unsigned char>& image, ProgressUpdateSink* progress, double progressStart,
                     double progressEnd);
  // The stored pixels of layer `index` (a raster layer) as they are, without its opacity or mask, into an
  // RGBA image normally of the layer's width and height: the layer's top-left pixel lands on the top-left of
  // the image's bounds.
  QvResult ReadLayerPixels(size_t index, Image<unsigned char>& image);

  // Whether the picture is one layer, of opacity 255 without a mask, stored as colour and transparency planes
  // that cover the canvas exactly (every file this module writes), so that ReadLayerPlanes can hand them over
  // without an interleaved image.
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
  // The tube block's cell count, step, placement and selection as stored, unchecked; a file without a tube
  // block gives the defaults with a cell count of 0.
  const TubeSettings& Settings() const;
  bool HasTube() const;
  // The decoded thumbnail (RGB), or null when the file has none, it could not be decoded or its pixels were
  // not asked for.
  const Image<unsigned char>* Thumbnail() const;
  // The thumbnail's size from its headers; 0 x 0 when the file has none.
  int32_t ThumbnailWidth() const;
  int32_t ThumbnailHeight() const;
  // Why a thumbnail the file holds was passed over ("its JPEG stream is damaged"); empty otherwise.
  const char* ThumbnailNote() const;
  const std::vector<Layer>& Layers() const;
  Source PictureSource() const;
  const std::vector<BlockEntry>& Directory() const;
  // The channels of the one layer (of the composite, when the picture comes from it; none for a merge).
  const std::vector<Channel>& Channels() const;
  // Compressed lengths of those channels, in file order.
  const std::vector<uint32_t>& ChannelLengths() const;

  // Why the last ReadInfo or ReadLayer failed, in a few words ("unsupported bit depth 16 (8 and 24 are
  // read)"); empty after a success.
  Refusal RefusalKind() const;
  const char* Reason() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};
