#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/host_interface.h"
#include "platform/substitute/substitute_ui.h"
#include "subhost/document.h"
#include "subhost/host_suites.h"
#include "subhost/module_library.h"
#include "subhost/scripted_dialog.h"

// A host for the module on any platform: it owns an 8-bit document (document.h), answers every callback of
// the format record as the real host does (the handle and descriptor suites in host_suites.h), and drives
// the selector sequences of a save and an open of a loaded module (module_library.h). Dialog answers and
// message boxes go through the substitute window system (substitute_ui.h; scripted answers in
// scripted_dialog.h).
namespace subhost {

struct SelectorCall {
  int16_t selector;
  int16_t result;
};

// One advanceState request as the module made it.
struct Transfer {
  HostRect rect;
  int16_t loPlane;
  int16_t hiPlane;
  int16_t colBytes;
  int32_t rowBytes;
  int32_t planeBytes;
  bool refused;
};

struct Faults {
  // Refuse the Nth advanceState counted from the last ClearLog (Save and Open clear it; 1: the first); 0:
  // none.
  int refuseTransfer = 0;
  // Offer a handle suite the module must not use (wrong version).
  bool unusableHandleSuite = false;
  // Offer a descriptor suite the module must not use (a read count of 17).
  bool unusableDescriptorSuite = false;
};

class SubstituteHost {
 public:
  explicit SubstituteHost(const ModuleLibrary& module);
  ~SubstituteHost();
  SubstituteHost(const SubstituteHost&) = delete;
  SubstituteHost& operator=(const SubstituteHost&) = delete;

  Document& GetDocument() { return document_; }
  void SetDocument(Document document) { document_ = std::move(document); }

  // The descriptor handed to the next call (none: a null descriptor handle); playInfo 1 asks for dialogs.
  void SetDescriptor(std::optional<Descriptor> descriptor);
  // The descriptor the record holds now (after a call: what the module recorded).
  std::optional<Descriptor> CurrentDescriptor() const;
  void SetPlayInfo(int16_t playInfo) { descriptorParameters_.playInfo = playInfo; }
  void SetRecordInfo(int16_t recordInfo) { descriptorParameters_.recordInfo = recordInfo; }
  int16_t RecordInfo() const { return descriptorParameters_.recordInfo; }

  Faults& GetFaults() { return faults_; }

  // One call of an entry point with the host's record and the format's kept data value.
  int16_t Call(TubeFormat format, int16_t selector);

  // `fd` is the open file as the record's dataFork carries it: a descriptor, on Windows a HANDLE's value.
  // A save of the document into the open file `fd`: options, estimate and write, each as prepare,
  // start, continue and finish, stopping at the first non-zero result, which is answered (0: saved).
  int16_t Save(TubeFormat format, int fd);
  // An open of `fd`: filter file, then read prepare, start, continue and finish; on success the document
  // holds the image read.
  int16_t Open(TubeFormat format, int fd);

  // What happened since the last ClearLog: the calls made, progress reported (done, total), transfers.
  const std::vector<SelectorCall>& Calls() const { return calls_; }
  const std::vector<std::pair<int32_t, int32_t>>& Progress() const { return progress_; }
  // Told of every progress report as it arrives (done out of total), for a live display; empty: none.
  void SetProgressObserver(std::function<void(int32_t done, int32_t total)> observer) {
    progressObserver_ = std::move(observer);
  }
  const std::vector<Transfer>& Transfers() const { return transfers_; }
  void ClearLog();

  FormatRecord& Record() { return record_; }
  // The value the host keeps for the module between calls, one per format.
  intptr_t& DataValue(TubeFormat format) { return data_[format == TubeFormat::kFrame ? 1 : 0]; }
  // The memory of a handle of this host's suite (tests look into the module's context with it).
  void* HandleMemory(Handle handle) const;
  // Handles of this host's suite now allocated and not disposed of; of those, the ones locked now.
  size_t LiveHandles() const;
  size_t LockedHandles() const;
  // Calls of the handle and descriptor suites with a handle or token this host never gave or already took
  // back, and descriptor tokens opened and not closed.
  int BadCalls() const;
  int OpenDescriptorTokens() const;
  platform::WindowHandle HostWindow() const { return platformData_.hwnd; }

 private:
  void PrepareRecord();
  int16_t RunPhase(TubeFormat format, int16_t prepare);
  int16_t Advance();

  const ModuleLibrary& module_;
  Document document_;
  Faults faults_;
  FormatRecord record_{};
  PlatformData platformData_{};
  HandleProcs handleProcs_{};
  PIDescriptorParameters descriptorParameters_{};
  ReadDescriptorProcs readProcs_{};
  WriteDescriptorProcs writeProcs_{};
  intptr_t data_[2] = {0, 0};
  std::vector<SelectorCall> calls_;
  std::vector<std::pair<int32_t, int32_t>> progress_;
  std::function<void(int32_t, int32_t)> progressObserver_;
  std::vector<Transfer> transfers_;
  bool opening_ = false;
  HostSuites suites_;

  friend struct SubstituteHostCallbacks;
};

const char* SelectorName(int16_t selector);

}  // namespace subhost
