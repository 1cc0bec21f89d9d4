/*
 * Plays the host's part for the module. One format record is filled once, and its callbacks reach
 * the host through a global active-host pointer that Call sets, together with the active handle
 * suites, for each entry-point call. Save and Open run whole selector sequences through RunPhase,
 * logging calls, progress and transfers since the last ClearLog, while Advance moves pixels
 * whenever the module asks.
 */
#include "subhost/substitute_host.h"

#ifdef __SANITIZE_ADDRESS__
// The module carries its own C++ runtime, so its thread-local storage lives in a library loaded at run time,
// which this toolchain's leak checker crashes on when it scans it. Without that scan, memory held only
// through thread-local storage would be reported as leaked, never hidden.
extern "C" const char* __lsan_default_options() {
  return "use_tls=0";
}
#endif

namespace subhost {

namespace {

// The host whose call of the module is running: the record's callbacks reach it through this.
SubstituteHost* g_active = nullptr;

constexpr int kContinueLimit = 1000;

class ActiveHost {
 public:
  // Keeps the previous host and restores it on exit, so nested calls leave the outer host active.
  explicit ActiveHost(SubstituteHost* host) : previous_(g_active) { g_active = host; }
  ~ActiveHost() { g_active = previous_; }
  ActiveHost(const ActiveHost&) = delete;
  ActiveHost& operator=(const ActiveHost&) = delete;

 private:
  SubstituteHost* previous_;
};

// Always answers no, so the module is never asked to stop.
uint8_t TestAbort() {
  return 0;
}

}  // namespace

// The record's progress and transfer callbacks, which reach the active host's private state.
struct SubstituteHostCallbacks {
  static void Progress(int32_t done, int32_t total) {
    g_active->progress_.emplace_back(done, total);
    if (g_active->progressObserver_) g_active->progressObserver_(done, total);
  }
  static int16_t AdvanceState() { return g_active->Advance(); }
};

SubstituteHost::SubstituteHost(const ModuleLibrary& module) : module_(module) {
  PrepareRecord();
}

SubstituteHost::~SubstituteHost() {
  // Clears the global if it still names this host, so nothing reaches a destroyed host through it.
  if (g_active == this) g_active = nullptr;
}

void SubstituteHost::PrepareRecord() {
  platformData_.hwnd = substitute_ui::MakeWindowHandle(0x4057);
  HostSuites::FillProcs(handleProcs_, readProcs_, writeProcs_);
  descriptorParameters_.descriptorParametersVersion = 0;
  descriptorParameters_.readDescriptorProcs = &readProcs_;
  descriptorParameters_.writeDescriptorProcs = &writeProcs_;

  record_.abortProc = TestAbort;
  record_.progressProc = SubstituteHostCallbacks::Progress;
  record_.advanceState = SubstituteHostCallbacks::AdvanceState;
  record_.platformData = &platformData_;
  record_.handleProcs = &handleProcs_;
  record_.descriptorParameters = &descriptorParameters_;
  // -1 until Save or Open puts the open file in dataFork.
  record_.dataFork = -1;
  for (int16_t p = 0; p < 16; ++p) record_.planeMap[p] = p;
}

void SubstituteHost::SetDescriptor(std::optional<Descriptor> descriptor) {
  HostSuites::Activation active(suites_);
  // The old descriptor handle is disposed of before a new one is made, so replacing it leaves the
  // live-handle count unchanged.
  if (descriptorParameters_.descriptor) suites_.DisposeHandle(descriptorParameters_.descriptor);
  descriptorParameters_.descriptor = descriptor ? suites_.MakeDescriptor(*descriptor) : nullptr;
}

std::optional<Descriptor> SubstituteHost::CurrentDescriptor() const {
  Handle h = descriptorParameters_.descriptor;
  // A null handle or one not from these suites gives none instead of being parsed.
  if (!suites_.Owns(h)) return std::nullopt;
  return HostSuites::ParseDescriptor(h);
}

void* SubstituteHost::HandleMemory(Handle handle) const {
  return suites_.Memory(handle);
}

size_t SubstituteHost::LiveHandles() const {
  return suites_.LiveHandles();
}

size_t SubstituteHost::LockedHandles() const {
  return suites_.LockedHandles();
}

int SubstituteHost::BadCalls() const {
  return suites_.BadCalls();
}

int SubstituteHost::OpenDescriptorTokens() const {
  return suites_.OpenTokens();
}

void SubstituteHost::ClearLog() {
  calls_.clear();
  progress_.clear();
  transfers_.clear();
}

int16_t SubstituteHost::Advance() {
  const FormatRecord& r = record_;
  // Each request is logged as refused first and marked accepted only once the pixels have moved.
  transfers_.push_back({r.theRect, r.loPlane, r.hiPlane, r.colBytes, r.rowBytes, r.planeBytes, true});
  // With refuseTransfer 2, the second request since ClearLog is logged and answered -1 without
  // moving pixels.
  if (faults_.refuseTransfer > 0 && static_cast<int>(transfers_.size()) == faults_.refuseTransfer) return -1;
  // During an open, pixels come from the module into the document; otherwise they go from the
  // document to the module.
  const auto direction = opening_ ? TransferDirection::kFromModule : TransferDirection::kToModule;
  if (!TransferPixels(document_, record_, direction)) return -1;
  transfers_.back().refused = false;
  return 0;
}

int16_t SubstituteHost::Call(TubeFormat format, int16_t selector) {
  ActiveHost activeHost(this);
  HostSuites::Activation activeSuites(suites_);
  opening_ = selector >= host_selector::kReadPrepare && selector <= host_selector::kReadFinish;
  // A save's calls see the document's mode, size, 8-bit depth and plane count; reads and the file
  // filter leave the record as the module or an earlier call set it.
  if (!opening_ && selector != host_selector::kFilterFile) {
    record_.imageMode = document_.imageMode;
    record_.imageSize = {static_cast<int16_t>(document_.height), static_cast<int16_t>(document_.width)};
    record_.depth = 8;
    record_.planes = document_.planes;
  }
  // A wrong handle-suite version, or one descriptor read routine fewer, is offered on every call
  // while the fault is set.
  handleProcs_.handleProcsVersion = faults_.unusableHandleSuite ? 2 : 1;
  readProcs_.numReadDescriptorProcs = static_cast<int16_t>(
      faults_.unusableDescriptorSuite ? kReadDescriptorProcCount - 1 : kReadDescriptorProcCount);
  int16_t result = 0;
  // The format's kept data value is passed by address, so what the module stores there survives to
  // its next call.
  module_.Entry(format)(selector, &record_, &DataValue(format), &result);
  calls_.push_back({selector, result});
  // The host makes the document the module described once it has started reading.
  if (selector == host_selector::kReadStart && result == 0) {
    // Only an 8-bit, 4-plane RGB image of positive size becomes the document; anything else turns
    // a successful start into cannot-read.
    if (record_.imageMode == kPlugInModeRGBColor && record_.depth == 8 && record_.planes == 4 &&
        record_.imageSize.h > 0 && record_.imageSize.v > 0)
      document_ = Document::Make(record_.imageSize.h, record_.imageSize.v, kPlugInModeRGBColor, 4);
    else
      result = host_result::kFormatCannotRead;
  }
  return result;
}

int16_t SubstituteHost::RunPhase(TubeFormat format, int16_t prepare) {
  if (int16_t r = Call(format, prepare)) return r;
  // Cleared before start so a pointer left from an earlier phase does not count as more to
  // continue.
  record_.data = nullptr;
  if (int16_t r = Call(format, static_cast<int16_t>(prepare + 1))) return r;
  // Continue at least once, then for as long as the module leaves data set, as the host does.
  int rounds = 0;
  // Start, continue and finish follow prepare at offsets 1, 2 and 3. rounds counts continue calls
  // that left data set, so at most kContinueLimit continue calls run; if data is still set after
  // the last, the phase fails with bad parameters and finish is never called.
  do {
    if (int16_t r = Call(format, static_cast<int16_t>(prepare + 2))) return r;
  } while (record_.data && ++rounds < kContinueLimit);
  if (record_.data) return host_result::kFormatBadParameters;
  return Call(format, static_cast<int16_t>(prepare + 3));
}

int16_t SubstituteHost::Save(TubeFormat format, int fd) {
  ClearLog();
  record_.dataFork = fd;
  for (int16_t p = 0; p < 16; ++p) record_.planeMap[p] = p;
  for (int16_t phase :
       {host_selector::kOptionsPrepare, host_selector::kEstimatePrepare, host_selector::kWritePrepare})
    if (int16_t r = RunPhase(format, phase)) return r;
  return 0;
}

int16_t SubstituteHost::Open(TubeFormat format, int fd) {
  ClearLog();
  record_.dataFork = fd;
  for (int16_t p = 0; p < 16; ++p) record_.planeMap[p] = p;
  // Rewound before the file filter and again after it, so filtering and reading both start at the
  // file's beginning.
  if (!substitute_ui::RewindHostFile(fd)) return host_result::kFormatCannotRead;
  if (int16_t r = Call(format, host_selector::kFilterFile)) return r;
  if (!substitute_ui::RewindHostFile(fd)) return host_result::kFormatCannotRead;
  return RunPhase(format, host_selector::kReadPrepare);
}

const char* SelectorName(int16_t selector) {
  static const char* const kNames[host_selector::kCount] = {
      "About",          "ReadPrepare",      "ReadStart",       "ReadContinue",  "ReadFinish",
      "OptionsPrepare", "OptionsStart",     "OptionsContinue", "OptionsFinish", "EstimatePrepare",
      "EstimateStart",  "EstimateContinue", "EstimateFinish",  "WritePrepare",  "WriteStart",
      "WriteContinue",  "WriteFinish",      "FilterFile"};
  // Names are indexed by selector value; anything outside 0 to kCount-1 gives Unknown.
  if (selector < 0 || selector >= host_selector::kCount) return "Unknown";
  return kNames[selector];
}

}  // namespace subhost
