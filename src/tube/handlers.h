#pragma once

#include "host/host_context.h"

// The selector handlers the dispatch table calls. Each reports only through the host's result.
void OptionsStart(HostContext* context);
void EstimatePrepare(HostContext* context);
void EstimateStart(HostContext* context);
void WriteStart(HostContext* context);
void WriteFinish(HostContext* context);
void ReadStart(HostContext* context);
void ReadContinue(HostContext* context);
void ReadFinish(HostContext* context);
void FilterFile(HostContext* context);
