#pragma once

#include <cstdint>

#include "host/host_interface.h"
#include "image/rect.h"

// One pixel transfer with the host: the rectangle goes into the record in the host's 16-bit order.
inline void SetTransferRect(FormatRecord* record, const Rect& rect) {
  record->theRect.top = static_cast<int16_t>(rect.top);
  record->theRect.left = static_cast<int16_t>(rect.left);
  record->theRect.bottom = static_cast<int16_t>(rect.bottom);
  record->theRect.right = static_cast<int16_t>(rect.right);
}

// A host without the callback cannot transfer anything.
inline int16_t AdvanceState(FormatRecord* record) {
  return record->advanceState ? record->advanceState() : -1;
}
