#pragma once

#include <cstdint>

#include "host/host_interface.h"

// The record of the host call now running; null between calls.
extern FormatRecord* CurrentFormatRecord;

// The shared body of both entry points: host check, context, dispatch to the selector handlers.
extern "C" void PSPFormatEntry(int16_t selector, FormatRecord* record, intptr_t* data, int16_t* result,
                               uint8_t borderTube);
