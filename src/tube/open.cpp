#include <memory>
#include <new>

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

}  // namespace

void ReadStart(HostContext* context) {
  FormatRecord* record = context->record;
  try {
    std::unique_ptr<FileHandle> handle = platform::BorrowHostFile(record->dataFork);
    QvFile file(handle.get(), true);
    if (!context->BorderTube) ReadTubeParameters(context);
    TubeFileReader reader(file);
    if (!reader.ReadInfo().Ok() || !SizeFitsHost(reader)) {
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
    if (!reader.ReadInfo().Ok() || !SizeFitsHost(reader)) {
      RefuseHeader(context, reader);
      return;
    }
    const Rect bounds(0, 0, reader.Width(), reader.Height());
    Image<unsigned char> image(kRGBAlphaFormat, bounds, nullptr);
    image.AllocatePixels();
    HostProgressSink progress(record);
    if (!reader.ReadLayer(image, &progress, 0.0, 1.0).Ok()) {
      Refuse(context, reader.Reason());
      return;
    }
    record->data = image.Data();
    record->theRect = {0, 0, static_cast<int16_t>(bounds.bottom), static_cast<int16_t>(bounds.right)};
    record->loPlane = 0;
    record->hiPlane = 3;
    record->colBytes = 4;
    record->rowBytes = bounds.right * 4;
    record->planeBytes = 1;
    for (int16_t p = 0; p < 4; ++p) record->planeMap[p] = p;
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
