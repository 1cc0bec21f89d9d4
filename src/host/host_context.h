#pragma once

#include <cstdint>

#include "common/progress.h"
#include "common/tube_settings.h"
#include "host/host_interface.h"

// The state of one operation, kept in a handle that the host holds for the module between calls.
struct HostContext {
  int16_t* result;
  FormatRecord* record;
  int32_t columns;
  int32_t rows;
  uint8_t BorderTube;
  uint8_t ShowOptionsDialog;
  // A stamp file's cell count, step, placement and selection: from the scripting parameters for a save (the
  // defaults when they are absent), from the file for an open.
  TubeSettings settings;
};

// The module's own handle, used only when the host's handle suite is unusable: the address of the data
// block and a tag, in a global-memory block of their own.
struct OwnHandle {
  void* data;
  uint32_t tag;
};
inline constexpr uint32_t kOwnHandleTag = 0x464F544F;

bool HandleSuiteUsable(const HandleProcs* procs);
Handle AllocateHostHandle(const HandleProcs* procs, int32_t size);
void FreeHostHandle(const HandleProcs* procs, Handle handle);
void* LockHostHandle(const HandleProcs* procs, Handle handle, uint8_t moveHigh);
void UnlockHostHandle(const HandleProcs* procs, Handle handle);
// The outcome of the last own-handle operation: 0, -108 (no memory) or -109 (null handle freed).
int16_t LastOwnHandleError();

using HostContextInit = void (*)(HostContext* context);
void InitHostContext(HostContext* context);
// Locks the context handle in *data, or creates, locks and initialises one and stores it in *data. Stores
// result and record in the context and sets *result to 0. Null when no context can be had.
HostContext* CreateHostContext(int16_t* result, FormatRecord* record, const HandleProcs* procs, int32_t size,
                               intptr_t* data, HostContextInit init);

bool DescriptorSuiteUsable(const PIDescriptorParameters* params);
// Closes a read descriptor, disposes of the host's descriptor handle through the host's suite (without a
// usable suite the handle is left alone) and answers the host's close result.
int16_t CloseDescriptorReader(PIDescriptorParameters* params, const HandleProcs* procs,
                              PIReadDescriptor& token);
// Closes a write descriptor into a fresh descriptor handle, replacing the old one; clears recordInfo.
int16_t CloseDescriptorWriter(PIDescriptorParameters* params, const HandleProcs* procs,
                              PIWriteDescriptor& token);
bool DialogRequestedByHost(const PIDescriptorParameters* params);

// Forwards progress to the host as done out of 1000.
class HostProgressSink : public ProgressUpdateSink {
 public:
  explicit HostProgressSink(const FormatRecord* record) : record_(record) {}
  void UpdateProgress(double fraction) override;

 private:
  const FormatRecord* record_;
};
