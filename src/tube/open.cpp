#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "common/limits.h"
#include "platform/platform.h"
#include "psp/qv_file.h"
#include "psp/tube_reader.h"
#include "tube/handlers.h"
#include "tube/tube_parameters.h"

namespace {

bool SizeFitsHost(const TubeFileReader& reader) {
  return reader.Width() >= 1 && reader.Width() <= limits::kMaxSide && reader.Height() >= 1 &&
         reader.Height() <= limits::kMaxSide;
}

// The host learns only that the file cannot be read; the reason goes where the platform keeps it.
void Refuse(HostContext* context, const char* reason) {
  platform::NoteOpenRefusal(reason);
  *context->result = host_result::kFormatCannotRead;
}

// The header's refusal: the reader's reason, or the size no host takes.
void RefuseHeader(HostContext* context, const TubeFileReader& reader) {
  Refuse(context, reader.Reason()[0] != 0 ? reader.Reason() : "the picture is larger than a host takes");
}

// The layer's refusal: the reader's reason, or else the host's refusal of the pixels.
void RefuseLayer(HostContext* context, const TubeFileReader& reader) {
  Refuse(context, reader.Reason()[0] != 0 ? reader.Reason() : "the host did not take the pixels");
}

// What the file holds, as a save would take it: values out of their ranges stand for the defaults.
TubeSettings SettingsOf(const TubeFileReader& reader) {
  const TubeSettings& stored = reader.Settings();
  TubeSettings settings;
  if (tube_settings::CellsFit(stored.cells, reader.Columns(), reader.Rows())) settings.cells = stored.cells;
  if (tube_settings::StepInRange(stored.step)) settings.step = stored.step;
  if (tube_settings::PlacementKnown(stored.placement)) settings.placement = stored.placement;
  if (tube_settings::SelectionKnown(stored.selection)) settings.selection = stored.selection;
  return settings;
}

// Hands each decoded plane straight to the host's document, so that the module never holds the picture
// interleaved as well.
class HostPlaneSink : public LayerPlaneSink {
 public:
  HostPlaneSink(FormatRecord* record, int32_t width, int32_t height)
      : record_(record), width_(width), height_(height) {}

  bool Plane(int channel, const unsigned char* plane) override { return Send(channel, plane, 0, height_); }

  // A constant plane goes over in bands of rows from one small buffer.
  bool Fill(int channel, unsigned char value) override {
    const int32_t band = std::max<int32_t>(1, std::min<int32_t>(height_, kFillBytes / width_));
    std::vector<unsigned char> rows(static_cast<size_t>(band) * static_cast<size_t>(width_), value);
    for (int32_t top = 0; top < height_; top += band)
      if (!Send(channel, rows.data(), top, std::min(height_, top + band))) return false;
    return true;
  }

 private:
  static constexpr int32_t kFillBytes = 1 << 20;

  bool Send(int channel, const unsigned char* rows, int32_t top, int32_t bottom) {
    // The host only reads the buffer when pixels go to it.
    record_->data = const_cast<unsigned char*>(rows);
    record_->theRect = {static_cast<int16_t>(top), 0, static_cast<int16_t>(bottom),
                        static_cast<int16_t>(width_)};
    record_->loPlane = static_cast<int16_t>(channel);
    record_->hiPlane = static_cast<int16_t>(channel);
    record_->colBytes = 1;
    record_->rowBytes = width_;
    record_->planeBytes = 0;
    record_->transparencyPlane = 3;
    const int16_t moved = record_->advanceState ? record_->advanceState() : -1;
    record_->data = nullptr;
    return moved == 0;
  }

  FormatRecord* record_;
  int32_t width_;
  int32_t height_;
};

}  // namespace

void ReadStart(HostContext* context) {
  FormatRecord* record = context->record;
  try {
    std::unique_ptr<FileHandle> handle = platform::BorrowHostFile(record->dataFork);
    QvFile file(handle.get(), true);
    if (!context->BorderTube) ReadTubeParameters(context);
    TubeFileReader reader(file);
    // The host is given the picture only: the thumbnail's pixels are not decoded.
    if (!reader.ReadInfo(false).Ok() || !SizeFitsHost(reader)) {
      RefuseHeader(context, reader);
      return;
    }
    if (context->BorderTube &&
        (reader.Columns() != limits::kFrameGrid || reader.Rows() != limits::kFrameGrid)) {
      Refuse(context, "not a frame file (a 3 x 3 tube file)");
      return;
    }
    record->imageMode = kPlugInModeRGBColor;
    record->imageSize.v = static_cast<int16_t>(reader.Height());
    record->imageSize.h = static_cast<int16_t>(reader.Width());
    record->depth = 8;
    record->planes = 4;
    context->columns = reader.Columns();
    context->rows = reader.Rows();
    context->settings = SettingsOf(reader);
    *context->result = host_result::kNoErr;
  } catch (const std::bad_alloc&) {
    Refuse(context, "not enough memory to read its headers");
  } catch (const QvFile::FileError&) {
    Refuse(context, "the file could not be read");
  }
}

void ReadContinue(HostContext* context) {
  FormatRecord* record = context->record;
  try {
    std::unique_ptr<FileHandle> handle = platform::BorrowHostFile(record->dataFork);
    QvFile file(handle.get(), true);
    TubeFileReader reader(file);
    if (!reader.ReadInfo(false).Ok() || !SizeFitsHost(reader)) {
      RefuseHeader(context, reader);
      return;
    }
    HostProgressSink progress(record);
    for (int16_t p = 0; p < 4; ++p) record->planeMap[p] = p;
    if (reader.PlanesCoverCanvas()) {
      HostPlaneSink planes(record, reader.Width(), reader.Height());
      // The host that refuses the pixels has not opened the file.
      if (reader.ReadLayerPlanes(planes, &progress, 0.0, 1.0).Ok())
        *context->result = host_result::kNoErr;
      else
        RefuseLayer(context, reader);
      return;
    }
    const Rect bounds(0, 0, reader.Width(), reader.Height());
    Image<unsigned char> image(kRGBAlphaFormat, bounds, nullptr);
    image.AllocatePixels();
    if (!reader.ReadLayer(image, &progress, 0.0, 1.0).Ok()) {
      RefuseLayer(context, reader);
      return;
    }
    record->data = image.Data();
    record->theRect = {0, 0, static_cast<int16_t>(bounds.bottom), static_cast<int16_t>(bounds.right)};
    record->loPlane = 0;
    record->hiPlane = 3;
    record->colBytes = 4;
    record->rowBytes = bounds.right * 4;
    record->planeBytes = 1;
    record->transparencyPlane = 3;
    const int16_t moved = record->advanceState ? record->advanceState() : -1;
    record->data = nullptr;
    // The host that refuses the pixels has not opened the file.
    if (moved == 0)
      *context->result = host_result::kNoErr;
    else
      Refuse(context, "the host did not take the pixels");
  } catch (const std::bad_alloc&) {
    Refuse(context, "not enough memory for its pixels");
  } catch (const QvFile::FileError&) {
    Refuse(context, "the file could not be read");
  }
}
