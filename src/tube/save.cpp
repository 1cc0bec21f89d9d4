#include <memory>
#include <new>

#include "common/limits.h"
#include "platform/platform.h"
#include "psp/qv_file.h"
#include "psp/tube_writer.h"
#include "tube/handlers.h"
#include "tube/host_transfer.h"
#include "tube/thumbnail.h"

namespace {

// The writer's plane source: each plane straight from the host, one transfer per plane.
class HostChannelSource : public TubeChannelSource {
 public:
  explicit HostChannelSource(FormatRecord* record) : record_(record) {}

  void FetchChannel(QvResult& result, int16_t channel, SingleChannelImage<unsigned char>& target) override {
    record_->data = target.Data();
    SetTransferRect(record_, target.Bounds());
    record_->loPlane = channel;
    record_->hiPlane = channel;
    record_->colBytes = 1;
    record_->rowBytes = target.Width();
    result = AdvanceState(record_) == 0 ? QvResult::Success() : QvResult::Failure();
  }

 private:
  FormatRecord* record_;
};

// The record's data pointer names the module's buffers only during a transfer: whatever way a save ends,
// the host must not be left holding a pointer to memory that is freed.
class ClearTransferBuffer {
 public:
  explicit ClearTransferBuffer(FormatRecord* record) : record_(record) {}
  ~ClearTransferBuffer() { record_->data = nullptr; }
  ClearTransferBuffer(const ClearTransferBuffer&) = delete;
  ClearTransferBuffer& operator=(const ClearTransferBuffer&) = delete;

 private:
  FormatRecord* record_;
};

}  // namespace

void WriteStart(HostContext* context) {
  FormatRecord* record = context->record;
  const Rect image(0, 0, record->imageSize.h, record->imageSize.v);
  // The options step refuses these; a host that saves without asking it must not reach a division by zero.
  if (image.IsEmpty() || !limits::GridInRange(context->columns, context->rows) ||
      image.Width() < context->columns || image.Height() < context->rows) {
    *context->result = host_result::kSaveFailed;
    return;
  }
  // A frame file keeps the tube block's fixed values; a stamp file takes those its parameters set.
  const TubeSettings settings = context->BorderTube ? TubeSettings{} : context->settings;
  const ThumbnailRects rects =
      ComputeThumbnailRects(image, context->columns, context->rows, kThumbnailSide, settings.cells);
  ClearTransferBuffer clear(record);
  try {
    Image<unsigned char> thumbnail(kRGBFormat, rects.thumbnail, nullptr);
    thumbnail.AllocatePixels();
    if (!BuildThumbnail(image, context->columns, context->rows, settings.cells, record, thumbnail).Ok()) {
      *context->result = host_result::kSaveFailed;
      return;
    }
    std::unique_ptr<FileHandle> handle = platform::BorrowHostFile(record->dataFork);
    QvFile file(handle.get(), true);
    HostProgressSink progress(record);
    HostChannelSource channels(record);
    QvResult written = WriteTubeFile(file, thumbnail, image, context->columns, context->rows, channels,
                                     &progress, 0.0, 1.0, settings);
    if (!written.Ok()) {
      *context->result = host_result::kSaveFailed;
      return;
    }
  } catch (const std::bad_alloc&) {
    *context->result = host_result::kSaveFailed;
  }
}
