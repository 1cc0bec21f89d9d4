/*
 * Keeps one operation's state in a handle the host holds, and gives handle, descriptor and
 * progress calls that go through the host's suites when these pass their usability checks. Without
 * the handle suite, handles fall back to OwnHandle: a tagged record in a locked global block that
 * points at a locked data block, with each allocation's or release's outcome kept for
 * LastOwnHandleError. CreateHostContext reuses the handle stored in *data on later calls, or
 * allocates and initialises one. Descriptor handles are only ever disposed of through the host's
 * suite.
 */
#include "host/host_context.h"

#include <cmath>
#include <cstring>

#include "common/limits.h"
#include "platform/platform.h"

namespace {

// Set by AllocateHostHandle and FreeHostHandle on the own-handle path only; locking and unlocking
// leave it as it was.
int16_t g_lastOwnHandleError = 0;

// Memory counts as an own handle only when it is non-null and its tag word equals kOwnHandleTag.
OwnHandle* AsOwnHandle(Handle handle) {
  auto* own = reinterpret_cast<OwnHandle*>(handle);
  if (!own || own->tag != kOwnHandleTag) return nullptr;
  return own;
}

// Finds the global block behind a locked pointer, then unlocks and frees it; a pointer with no
// block is ignored.
void FreeGlobalMemory(void* locked) {
  platform::GlobalHandle block = platform::GlobalBlockFromPointer(locked);
  if (!block) return;
  platform::GlobalUnlockBlock(block);
  platform::GlobalFreeBlock(block);
}

// The block is locked at once and stays locked until it is freed. A block that cannot be locked is
// freed again, so null means nothing is held.
void* AllocateLockedGlobal(size_t bytes) {
  platform::GlobalHandle block = platform::GlobalAllocate(bytes);
  if (!block) return nullptr;
  void* memory = platform::GlobalLockBlock(block);
  if (!memory) platform::GlobalFreeBlock(block);
  return memory;
}

}  // namespace

// The host's suite needs version 1, at least 8 procs and the four core procs. Lock and unlock are
// optional and are checked at each call.
bool HandleSuiteUsable(const HandleProcs* procs) {
  return procs && procs->handleProcsVersion == 1 && procs->numHandleProcs >= 8 && procs->newProc &&
         procs->disposeProc && procs->getSizeProc && procs->setSizeProc;
}

Handle AllocateHostHandle(const HandleProcs* procs, int32_t size) {
  if (HandleSuiteUsable(procs)) return procs->newProc(size);
  // A negative size is refused before the size_t conversion further on would turn it huge, for
  // example -1 into SIZE_MAX.
  if (size < 0) {
    g_lastOwnHandleError = host_result::kMemFullErr;
    return nullptr;
  }
  auto* own = static_cast<OwnHandle*>(AllocateLockedGlobal(sizeof(OwnHandle)));
  if (!own) {
    g_lastOwnHandleError = host_result::kMemFullErr;
    return nullptr;
  }
  void* data = AllocateLockedGlobal(static_cast<size_t>(size));
  if (!data) {
    // The record block is released again, so a failed data allocation holds nothing.
    FreeGlobalMemory(own);
    g_lastOwnHandleError = host_result::kMemFullErr;
    return nullptr;
  }
  own->data = data;
  own->tag = kOwnHandleTag;
  g_lastOwnHandleError = 0;
  return reinterpret_cast<Handle>(own);
}

void FreeHostHandle(const HandleProcs* procs, Handle handle) {
  if (HandleSuiteUsable(procs)) {
    procs->disposeProc(handle);
    return;
  }
  // A null handle records kNilHandleErr (-109).
  if (!handle) {
    g_lastOwnHandleError = host_result::kNilHandleErr;
    return;
  }
  OwnHandle* own = AsOwnHandle(handle);
  // A handle that is not one of ours was not allocated here and is not ours to free.
  if (!own) return;
  if (own->data) FreeGlobalMemory(own->data);
  own->tag = 0;
  FreeGlobalMemory(own);
  g_lastOwnHandleError = 0;
}

// moveHigh reaches only the host's lock proc; own handles ignore it.
void* LockHostHandle(const HandleProcs* procs, Handle handle, uint8_t moveHigh) {
  if (HandleSuiteUsable(procs)) return procs->lockProc ? procs->lockProc(handle, moveHigh) : nullptr;
  // Own handles stay locked from their allocation to their release: locking answers their data.
  OwnHandle* own = AsOwnHandle(handle);
  return own ? own->data : nullptr;
}

// Own handles have nothing to unlock, since they stay locked until FreeHostHandle.
void UnlockHostHandle(const HandleProcs* procs, Handle handle) {
  if (HandleSuiteUsable(procs)) {
    if (procs->unlockProc) procs->unlockProc(handle);
  }
}

int16_t LastOwnHandleError() {
  return g_lastOwnHandleError;
}

void InitHostContext(HostContext* context) {
  context->columns = limits::kDefaultGrid;
  context->rows = limits::kDefaultGrid;
  context->ShowOptionsDialog = 1;
  context->settings = TubeSettings{};
}

HostContext* CreateHostContext(int16_t* result, FormatRecord* record, const HandleProcs* procs, int32_t size,
                               intptr_t* data, HostContextInit init) {
  // A nonzero *data is the handle stored by an earlier call. It is locked again and given the
  // current result and record, without init. When the lock fails, null is returned and *result is
  // left untouched.
  if (*data != 0) {
    auto* context = static_cast<HostContext*>(LockHostHandle(procs, reinterpret_cast<Handle>(*data), 1));
    if (context) {
      context->result = result;
      context->record = record;
      *result = host_result::kNoErr;
    }
    return context;
  }
  Handle handle = AllocateHostHandle(procs, size);
  if (!handle) return nullptr;
  auto* context = static_cast<HostContext*>(LockHostHandle(procs, handle, 1));
  // The unlockable handle is freed, and *data stays 0, so nothing half-made is kept.
  if (!context) {
    FreeHostHandle(procs, handle);
    return nullptr;
  }
  context->result = result;
  context->record = record;
  *result = host_result::kNoErr;
  // init runs before the handle is stored in *data, so a later call only ever finds an initialised
  // context.
  init(context);
  *data = reinterpret_cast<intptr_t>(handle);
  return context;
}

bool DescriptorSuiteUsable(const PIDescriptorParameters* params) {
  // Both suites must be version 0 and offer at least their proc counts. The four read procs that
  // are called, and every other read slot, must be non-null.
  if (!params || params->descriptorParametersVersion != 0) return false;
  const ReadDescriptorProcs* read = params->readDescriptorProcs;
  const WriteDescriptorProcs* write = params->writeDescriptorProcs;
  if (!read || !write) return false;
  if (read->readDescriptorProcsVersion != 0 || read->numReadDescriptorProcs < kReadDescriptorProcCount)
    return false;
  if (write->writeDescriptorProcsVersion != 0 || write->numWriteDescriptorProcs < kWriteDescriptorProcCount)
    return false;
  if (!read->openReadDescriptorProc || !read->closeReadDescriptorProc || !read->getKeyProc ||
      !read->getIntegerProc)
    return false;
  for (HostGenericProc proc : read->otherProcs)
    if (!proc) return false;
  return true;
}

namespace {

// Descriptor handles always come from the host. Without its handle suite the module has no way to dispose
// of one, and must not take it for one of its own handles: it is left to the host.
void DisposeHostOwnedHandle(const HandleProcs* procs, Handle handle) {
  if (handle && HandleSuiteUsable(procs)) procs->disposeProc(handle);
}

}  // namespace

int16_t CloseDescriptorReader(PIDescriptorParameters* params, const HandleProcs* procs,
                              PIReadDescriptor& token) {
  // The reader is closed before its descriptor handle is disposed of. Both are then cleared, so
  // neither can be reached again.
  int16_t closed = params->readDescriptorProcs->closeReadDescriptorProc(token);
  DisposeHostOwnedHandle(procs, params->descriptor);
  params->descriptor = nullptr;
  token = nullptr;
  return closed;
}

int16_t CloseDescriptorWriter(PIDescriptorParameters* params, const HandleProcs* procs,
                              PIWriteDescriptor& token) {
  // The old descriptor goes first, because closing the writer hands back the fresh handle that
  // replaces it in params.
  DisposeHostOwnedHandle(procs, params->descriptor);
  Handle fresh = nullptr;
  params->writeDescriptorProcs->closeWriteDescriptorProc(token, &fresh);
  params->descriptor = fresh;
  params->recordInfo = 0;
  token = nullptr;
  return 0;
}

bool DialogRequestedByHost(const PIDescriptorParameters* params) {
  return params->playInfo == kPlayInfoDisplayDialog;
}

void HostProgressSink::UpdateProgress(double fraction) {
  if (!record_ || !record_->progressProc) return;
  // The fraction is scaled to thousandths, and the added 0.5 rounds positive values: 0.4567
  // becomes 457.2, which becomes 457.
  double scaled = fraction * 1000.0 + 0.5;
  // Outside the range of the host's integer nothing sensible can be told.
  if (!(scaled > -2147483648.0 && scaled < 2147483648.0)) return;
  record_->progressProc(static_cast<int32_t>(scaled), 1000);
}
