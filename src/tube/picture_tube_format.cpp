#include <new>

#include "common/text_ids.h"
#include "host/host_check.h"
#include "host/qv_string.h"
#include "tube/entry.h"
#include "tube/handlers.h"

FormatRecord* CurrentFormatRecord = nullptr;

namespace {

using SelectorHandler = void (*)(HostContext* context);

void Nothing(HostContext* /*context*/) {}

constexpr SelectorHandler kSelectorTable[host_selector::kCount] = {
    Nothing,          // about: settled before dispatch
    Nothing,          // read prepare
    ReadStart,        //
    ReadContinue,     //
    ReadFinish,       //
    Nothing,          // options prepare
    OptionsStart,     //
    Nothing,          // options continue
    Nothing,          // options finish
    EstimatePrepare,  //
    EstimateStart,    //
    Nothing,          // estimate continue
    Nothing,          // estimate finish
    Nothing,          // write prepare
    WriteStart,       //
    Nothing,          // write continue
    WriteFinish,      //
    FilterFile,       //
};

// What a failure that escaped a handler means to the host: each flow has one failure code.
int16_t FailureOfFlow(int16_t selector) {
  using namespace host_selector;
  if (selector >= kReadPrepare && selector <= kReadFinish) return host_result::kFormatCannotRead;
  if (selector >= kOptionsPrepare && selector <= kOptionsFinish) return host_result::kUserCanceledErr;
  return host_result::kSaveFailed;
}

}  // namespace

void PSPFormatEntry(int16_t selector, FormatRecord* record, intptr_t* data, int16_t* result,
                    uint8_t borderTube) {
  if (!result || !data) return;
  try {
    if (!HostIsSupported()) {
      // The about call's record need not be a format record: its message has no owner.
      platform::WindowHandle owner = nullptr;
      if (selector != host_selector::kAbout && record && record->platformData)
        owner = record->platformData->hwnd;
      ShowModuleMessage(text_ids::kUnsupportedHost, owner);
      *result = host_result::kAlreadyReported;
      return;
    }
  } catch (...) {
    *result = host_result::kAlreadyReported;
    return;
  }
  if (selector == host_selector::kAbout) return;
  if (!record) {
    *result = host_result::kFormatBadParameters;
    return;
  }

  CurrentFormatRecord = record;
  HostContext* context =
      CreateHostContext(result, record, record->handleProcs, sizeof(HostContext), data, InitHostContext);
  if (!context) {
    *result = host_result::kMemFullErr;
    CurrentFormatRecord = nullptr;
    return;
  }
  context->BorderTube = borderTube ? 1 : 0;
  if (selector >= 1 && selector < host_selector::kCount) {
    try {
      kSelectorTable[selector](context);
    } catch (const std::bad_alloc&) {
      *result = host_result::kMemFullErr;
    } catch (...) {
      *result = FailureOfFlow(selector);
    }
  } else {
    *result = host_result::kFormatBadParameters;
  }
  if (*data != 0) UnlockHostHandle(record->handleProcs, reinterpret_cast<Handle>(*data));
  CurrentFormatRecord = nullptr;
}
