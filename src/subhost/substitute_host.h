#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/dialog_ids.h"
#include "host/host_interface.h"
#include "platform/substitute/substitute_ui.h"

// A host for the module on any platform: it loads the module library, owns an 8-bit document, answers every
// callback of the format record as the real host does, and drives the selector sequences of a save and an
// open. Dialog answers and message boxes go through the substitute window system (substitute_ui.h).
namespace subhost {

enum class TubeFormat { kStamp, kFrame };

// An 8-bit document, planes interleaved per pixel: greyscale (imageMode 1, 1 plane), RGB (3, 3 planes) or
// RGB with transparency (3, 4 planes; plane 3 is the transparency).
struct Document {
  int32_t width = 0;
  int32_t height = 0;
  int16_t imageMode = kPlugInModeRGBColor;
  int16_t planes = 4;
  std::vector<uint8_t> pixels;

  static Document Make(int32_t width, int32_t height, int16_t imageMode, int16_t planes);
  uint8_t* PixelAt(int32_t x, int32_t y) {
    return pixels.data() + (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) *
                               static_cast<size_t>(planes);
  }
  friend bool operator==(const Document&, const Document&) = default;
};

// The module library, loaded with dlopen and kept loaded for the life of this object.
class ModuleLibrary {
 public:
  using SharedEntryProc = void (*)(int16_t selector, FormatRecord* record, intptr_t* data, int16_t* result,
                                   uint8_t borderTube);

  // Null and a reason in `error` when the library or one of its entry points cannot be had.
  static std::unique_ptr<ModuleLibrary> Load(const std::string& path, std::string* error);
  ~ModuleLibrary();
  ModuleLibrary(const ModuleLibrary&) = delete;
  ModuleLibrary& operator=(const ModuleLibrary&) = delete;

  FormatEntryProc Entry(TubeFormat format) const;
  SharedEntryProc SharedEntry() const { return shared_; }
  const std::string& Path() const { return path_; }

 private:
  ModuleLibrary() = default;
  void* library_ = nullptr;
  FormatEntryProc stamp_ = nullptr;
  FormatEntryProc frame_ = nullptr;
  SharedEntryProc shared_ = nullptr;
  std::string path_;
};

// Where the module library is: $KRENT_MODULE when set; else KrentFormats.so in ../lib beside the running
// program (an installed tree) or beside it; else where this build put it.
std::string FindModulePath();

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

// The scripting parameters of one descriptor, in order.
using Descriptor = std::vector<std::pair<DescriptorKeyID, int32_t>>;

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

  // A save of the document into the open descriptor `fd`: options, estimate and write, each as prepare,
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

  // The callbacks of the record reach the host through this.
  struct Impl;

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
  std::unique_ptr<Impl> impl_;
};

// Item ids of the stamp options dialog.
inline constexpr int32_t kOkButton = dialog_ids::kOk;
inline constexpr int32_t kCancelButton = dialog_ids::kCancel;
inline constexpr int32_t kRowsEdit = dialog_ids::kRows;
inline constexpr int32_t kColumnsEdit = dialog_ids::kColumns;

// One round of answers to the options dialog: the texts typed (none: left as shown), then a button.
struct DialogRound {
  std::optional<std::string> rows;
  std::optional<std::string> columns;
  int32_t press = kOkButton;
};

// Answers dialogs from a fixed script; when the script runs out, the dialog is closed (Cancel). Records
// what each round found in the dialog.
class ScriptedAnswerer : public substitute_ui::DialogAnswerer {
 public:
  struct Seen {
    std::string title;
    std::string rows;
    std::string columns;
  };
  explicit ScriptedAnswerer(std::vector<DialogRound> rounds) : rounds_(std::move(rounds)) {}
  bool Answer(substitute_ui::DialogSession& dialog) override;
  const std::vector<Seen>& SeenRounds() const { return seen_; }

 private:
  std::vector<DialogRound> rounds_;
  size_t next_ = 0;
  std::vector<Seen> seen_;
};

// Installs an answerer for the life of the object and restores none afterwards.
class ScopedAnswerer {
 public:
  explicit ScopedAnswerer(substitute_ui::DialogAnswerer* answerer) {
    substitute_ui::SetDialogAnswerer(answerer);
  }
  ~ScopedAnswerer() { substitute_ui::SetDialogAnswerer(nullptr); }
  ScopedAnswerer(const ScopedAnswerer&) = delete;
  ScopedAnswerer& operator=(const ScopedAnswerer&) = delete;
};

const char* SelectorName(int16_t selector);

}  // namespace subhost
