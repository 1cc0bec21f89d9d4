#include "tube/entry.h"

// The entry points that the property lists name; the shared body PSPFormatEntry is exported beside them.
extern "C" {

void PictureTubeFormatEntryPoint(int16_t selector, FormatRecord* record, intptr_t* data, int16_t* result) {
  PSPFormatEntry(selector, record, data, result, 0);
}

void BorderTubeFormatEntryPoint(int16_t selector, FormatRecord* record, intptr_t* data, int16_t* result) {
  PSPFormatEntry(selector, record, data, result, 1);
}
}
