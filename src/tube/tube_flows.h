#pragma once

#include <cstdint>

#include "common/limits.h"
#include "common/qv_result.h"
#include "host/host_context.h"
#include "host/host_interface.h"
#include "image/image.h"
#include "image/rect.h"

// The record of the host call now running; null between calls.
extern FormatRecord* CurrentFormatRecord;

// The shared body of both entry points: host check, context, dispatch.
extern "C" void PSPFormatEntry(int16_t selector, FormatRecord* record, intptr_t* data, int16_t* result,
                               uint8_t borderTube);

// Selector handlers.
void OptionsStart(HostContext* context);
void EstimatePrepare(HostContext* context);
void EstimateStart(HostContext* context);
void WriteStart(HostContext* context);
void WriteFinish(HostContext* context);
void ReadStart(HostContext* context);
void ReadContinue(HostContext* context);
void ReadFinish(HostContext* context);
void FilterFile(HostContext* context);

// Scripting parameters of the stamp format: columns under 'Hrzn', rows under 'Vrtc'.
bool ReadTubeParameters(HostContext* context);
int16_t RecordTubeParameters(HostContext* context);
// 0 for OK, 1 for Cancel, -1 when the dialog could not be shown.
int32_t RunStampOptionsDialog(HostContext* context);

inline constexpr int32_t kThumbnailSide = 80;
struct ThumbnailRects {
  Rect source;
  Rect thumbnail;
};
// What the thumbnail shows (the top-left cell, or the whole image when a cell is under 80 pixels on a side)
// and its size (80 on the longer side, at least 1 on the other). The grid must be valid.
ThumbnailRects ComputeThumbnailRects(const Rect& image, int32_t columns, int32_t rows);
// One colour channel of a pixel composited over the background.
uint8_t CompositeChannel(uint8_t source, uint8_t alpha, uint8_t background);
// Fills the RGB thumbnail from the host's pixels.
QvResult BuildThumbnail(const Rect& image, int32_t columns, int32_t rows, HostContext* context,
                        Image<unsigned char>& thumbnail);
// Pulls one plane of the image being saved from the host (through CurrentFormatRecord).
QvResult FetchChannel(int16_t plane, SingleChannelImage<unsigned char>& target);

// The host's estimate of a save of an image of that size: {minimum, maximum} bytes, saturated at the
// largest 32-bit value.
struct SizeEstimate {
  int32_t minimum;
  int32_t maximum;
};
SizeEstimate EstimateSaveSize(int32_t height, int32_t width, int32_t planes);
