#pragma once

#include <cstdint>

#include "common/qv_result.h"
#include "host/host_interface.h"
#include "image/image.h"
#include "image/rect.h"
#include "tube/thumbnail_rule.h"

// One colour channel of a pixel composited over the background.
uint8_t CompositeChannel(uint8_t source, uint8_t alpha, uint8_t background);
// Fills the RGB thumbnail from the pixels the host delivers through `record`; `cells` as the rule takes it.
QvResult BuildThumbnail(const Rect& image, int32_t columns, int32_t rows, int32_t cells, FormatRecord* record,
                        Image<unsigned char>& thumbnail);
