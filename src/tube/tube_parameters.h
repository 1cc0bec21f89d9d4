#pragma once

#include <cstdint>

#include "host/host_context.h"

// The stamp format's scripting parameters: columns under 'Hrzn', rows under 'Vrtc'.
// Reads them into the context; answers whether the host asks for the options dialog.
bool ReadTubeParameters(HostContext* context);
int16_t RecordTubeParameters(HostContext* context);
