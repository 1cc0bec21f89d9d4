#include "subhost/substitute_host.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

// The host's handle: its memory and how often it is locked.
struct HostHandleBlock {
  std::vector<uint8_t> memory;
  int locks = 0;
};

struct ReadDescriptorToken {
  subhost::Descriptor entries;
  size_t next = 0;
};

struct WriteDescriptorToken {
  subhost::Descriptor entries;
};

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

SubstituteHost* g_active = nullptr;

constexpr int kContinueLimit = 1000;

}  // namespace

struct SubstituteHost::Impl {
  std::set<Handle> handles;
  std::set<PIReadDescriptor> readTokens;
  std::set<PIWriteDescriptor> writeTokens;
  int badCalls = 0;

  static Impl& Of() { return *g_active->impl_; }

  bool Known(Handle h) {
    if (h && handles.count(h)) return true;
    ++badCalls;
    return false;
  }

  Handle NewHandle(int32_t size) {
    if (size < 0) return nullptr;
    auto* block = new HostHandleBlock;
    block->memory.assign(static_cast<size_t>(size), 0);
    handles.insert(block);
    return block;
  }

  void DisposeHandle(Handle h) {
    if (!Known(h)) return;
    handles.erase(h);
    delete h;
  }

  Handle MakeDescriptor(const Descriptor& entries) {
    Handle h = NewHandle(static_cast<int32_t>(entries.size() * 8));
    for (size_t i = 0; i < entries.size(); ++i) {
      std::memcpy(h->memory.data() + i * 8, &entries[i].first, 4);
      std::memcpy(h->memory.data() + i * 8 + 4, &entries[i].second, 4);
    }
    return h;
  }

  static Descriptor ParseDescriptor(Handle h) {
    Descriptor entries;
    for (size_t i = 0; i + 8 <= h->memory.size(); i += 8) {
      std::pair<DescriptorKeyID, int32_t> e;
      std::memcpy(&e.first, h->memory.data() + i, 4);
      std::memcpy(&e.second, h->memory.data() + i + 4, 4);
      entries.push_back(e);
    }
    return entries;
  }

  // Record callbacks.
  static uint8_t TestAbort() { return 0; }
  static void Progress(int32_t done, int32_t total) {
    g_active->progress_.emplace_back(done, total);
    if (g_active->progressObserver_) g_active->progressObserver_(done, total);
  }
  static int16_t AdvanceState() { return g_active->Advance(); }

  static Handle HandleNew(int32_t size) { return Of().NewHandle(size); }
  static void HandleDispose(Handle h) { Of().DisposeHandle(h); }
  static int32_t HandleGetSize(Handle h) {
    return Of().Known(h) ? static_cast<int32_t>(h->memory.size()) : 0;
  }
  static int16_t HandleSetSize(Handle h, int32_t size) {
    if (!Of().Known(h) || size < 0) return host_result::kNilHandleErr;
    if (h->locks > 0) return -117;
    h->memory.resize(static_cast<size_t>(size), 0);
    return 0;
  }
  static void* HandleLock(Handle h, uint8_t /*moveHigh*/) {
    if (!Of().Known(h)) return nullptr;
    ++h->locks;
    // A zero-sized handle still locks to a valid address.
    if (h->memory.empty()) h->memory.reserve(1);
    return h->memory.data();
  }
  static void HandleUnlock(Handle h) {
    if (!Of().Known(h)) return;
    if (h->locks == 0) {
      ++Of().badCalls;
      return;
    }
    --h->locks;
  }

  static PIReadDescriptor OpenRead(Handle descriptor, const DescriptorKeyID* /*keys*/) {
    if (!descriptor) return nullptr;
    if (!Of().Known(descriptor)) return nullptr;
    auto* token = new ReadDescriptorToken;
    token->entries = ParseDescriptor(descriptor);
    Of().readTokens.insert(token);
    return token;
  }
  static int16_t CloseRead(PIReadDescriptor token) {
    if (!Of().readTokens.erase(token)) {
      ++Of().badCalls;
      return -1;
    }
    delete token;
    return 0;
  }
  static uint8_t GetKey(PIReadDescriptor token, DescriptorKeyID* key, DescType* type, int32_t* flags) {
    if (!Of().readTokens.count(token)) {
      ++Of().badCalls;
      return 0;
    }
    if (token->next >= token->entries.size()) return 0;
    *key = token->entries[token->next].first;
    *type = kTypeInteger;
    *flags = 0;
    ++token->next;
    return 1;
  }
  static int16_t GetInteger(PIReadDescriptor token, int32_t* value) {
    if (!Of().readTokens.count(token) || token->next == 0) {
      ++Of().badCalls;
      return -1;
    }
    *value = token->entries[token->next - 1].second;
    return 0;
  }
  static PIWriteDescriptor OpenWrite() {
    auto* token = new WriteDescriptorToken;
    Of().writeTokens.insert(token);
    return token;
  }
  static int16_t CloseWrite(PIWriteDescriptor token, Handle* newDescriptor) {
    if (!Of().writeTokens.erase(token)) {
      ++Of().badCalls;
      return -1;
    }
    if (newDescriptor) *newDescriptor = Of().MakeDescriptor(token->entries);
    delete token;
    return 0;
  }
  static int16_t PutInteger(PIWriteDescriptor token, DescriptorKeyID key, int32_t value) {
    if (!Of().writeTokens.count(token)) {
      ++Of().badCalls;
      return -1;
    }
    token->entries.emplace_back(key, value);
    return 0;
  }
  static void Unused() {}
};

Document Document::Make(int32_t width, int32_t height, int16_t imageMode, int16_t planes) {
  Document d;
  d.width = width;
  d.height = height;
  d.imageMode = imageMode;
  d.planes = planes;
  d.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(planes), 0);
  return d;
}

std::unique_ptr<ModuleLibrary> ModuleLibrary::Load(const std::string& path, std::string* error) {
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    if (error) *error = dlerror();
    return nullptr;
  }
  std::unique_ptr<ModuleLibrary> module(new ModuleLibrary);
  module->library_ = library;
  module->path_ = path;
  module->stamp_ = reinterpret_cast<FormatEntryProc>(dlsym(library, "PictureTubeFormatEntryPoint"));
  module->frame_ = reinterpret_cast<FormatEntryProc>(dlsym(library, "BorderTubeFormatEntryPoint"));
  module->shared_ = reinterpret_cast<SharedEntryProc>(dlsym(library, "PSPFormatEntry"));
  if (!module->stamp_ || !module->frame_ || !module->shared_) {
    if (error) *error = path + ": the module's entry points are missing";
    return nullptr;
  }
  return module;
}

// The module stays loaded until the process ends: a module's static state may outlive any one host.
ModuleLibrary::~ModuleLibrary() = default;

FormatEntryProc ModuleLibrary::Entry(TubeFormat format) const {
  return format == TubeFormat::kFrame ? frame_ : stamp_;
}

std::string FindModulePath() {
  if (const char* configured = std::getenv("KRENT_MODULE"); configured && *configured) return configured;
  std::error_code ignored;
  std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ignored);
  if (!program.empty()) {
    for (const auto& candidate : {program.parent_path() / ".." / "lib" / "KrentFormats.so",
                                  program.parent_path() / "KrentFormats.so"}) {
      if (std::filesystem::exists(candidate, ignored)) return candidate.lexically_normal().string();
    }
  }
#ifdef KRENT_MODULE_BUILD_PATH
  return KRENT_MODULE_BUILD_PATH;
#else
  return "KrentFormats.so";
#endif
}

SubstituteHost::SubstituteHost(const ModuleLibrary& module)
    : module_(module), impl_(std::make_unique<Impl>()) {
  PrepareRecord();
}

SubstituteHost::~SubstituteHost() {
  for (Handle h : impl_->handles) delete h;
  for (PIReadDescriptor t : impl_->readTokens) delete t;
  for (PIWriteDescriptor t : impl_->writeTokens) delete t;
  if (g_active == this) g_active = nullptr;
}

void SubstituteHost::PrepareRecord() {
  platformData_.hwnd = substitute_ui::MakeWindowHandle(0x4057);
  handleProcs_ = {1,
                  8,
                  Impl::HandleNew,
                  Impl::HandleDispose,
                  Impl::HandleGetSize,
                  Impl::HandleSetSize,
                  Impl::HandleLock,
                  Impl::HandleUnlock};
  readProcs_.readDescriptorProcsVersion = 0;
  readProcs_.numReadDescriptorProcs = kReadDescriptorProcCount;
  readProcs_.openReadDescriptorProc = Impl::OpenRead;
  readProcs_.closeReadDescriptorProc = Impl::CloseRead;
  readProcs_.getKeyProc = Impl::GetKey;
  readProcs_.getIntegerProc = Impl::GetInteger;
  for (HostGenericProc& p : readProcs_.otherProcs) p = Impl::Unused;
  writeProcs_.writeDescriptorProcsVersion = 0;
  writeProcs_.numWriteDescriptorProcs = kWriteDescriptorProcCount;
  writeProcs_.openWriteDescriptorProc = Impl::OpenWrite;
  writeProcs_.closeWriteDescriptorProc = Impl::CloseWrite;
  writeProcs_.putIntegerProc = Impl::PutInteger;
  for (HostGenericProc& p : writeProcs_.otherProcs) p = Impl::Unused;
  descriptorParameters_.descriptorParametersVersion = 0;
  descriptorParameters_.readDescriptorProcs = &readProcs_;
  descriptorParameters_.writeDescriptorProcs = &writeProcs_;

  record_.abortProc = Impl::TestAbort;
  record_.progressProc = Impl::Progress;
  record_.advanceState = Impl::AdvanceState;
  record_.platformData = &platformData_;
  record_.handleProcs = &handleProcs_;
  record_.descriptorParameters = &descriptorParameters_;
  record_.dataFork = -1;
  for (int16_t p = 0; p < 16; ++p) record_.planeMap[p] = p;
}

void SubstituteHost::SetDescriptor(std::optional<Descriptor> descriptor) {
  SubstituteHost* previous = g_active;
  g_active = this;
  if (descriptorParameters_.descriptor) impl_->DisposeHandle(descriptorParameters_.descriptor);
  descriptorParameters_.descriptor = descriptor ? impl_->MakeDescriptor(*descriptor) : nullptr;
  g_active = previous;
}

std::optional<Descriptor> SubstituteHost::CurrentDescriptor() const {
  Handle h = descriptorParameters_.descriptor;
  if (!h || !impl_->handles.count(h)) return std::nullopt;
  return Impl::ParseDescriptor(h);
}

void* SubstituteHost::HandleMemory(Handle handle) const {
  if (!handle || !impl_->handles.count(handle)) return nullptr;
  return handle->memory.data();
}

size_t SubstituteHost::LiveHandles() const {
  return impl_->handles.size();
}

size_t SubstituteHost::LockedHandles() const {
  size_t locked = 0;
  for (Handle h : impl_->handles) locked += h->locks > 0 ? 1 : 0;
  return locked;
}

int SubstituteHost::BadCalls() const {
  return impl_->badCalls;
}

int SubstituteHost::OpenDescriptorTokens() const {
  return static_cast<int>(impl_->readTokens.size() + impl_->writeTokens.size());
}

void SubstituteHost::ClearLog() {
  calls_.clear();
  progress_.clear();
  transfers_.clear();
}

int16_t SubstituteHost::Advance() {
  const FormatRecord& r = record_;
  Transfer t{r.theRect, r.loPlane, r.hiPlane, r.colBytes, r.rowBytes, r.planeBytes, true};
  transfers_.push_back(t);
  Transfer& logged = transfers_.back();
  if (faults_.refuseTransfer > 0 && static_cast<int>(transfers_.size()) == faults_.refuseTransfer) return -1;

  const HostRect& rect = r.theRect;
  const int32_t planeCount = r.hiPlane - r.loPlane + 1;
  // One plane needs no plane stride; several must interleave within one column step.
  const int64_t planeStride = planeCount > 1 ? r.planeBytes : 0;
  const bool fits = r.data && rect.left >= 0 && rect.top >= 0 && rect.left < rect.right &&
                    rect.top < rect.bottom && rect.right <= document_.width &&
                    rect.bottom <= document_.height && r.loPlane >= 0 && planeCount >= 1 && r.colBytes >= 1 &&
                    planeStride >= 0 && (planeCount - 1) * planeStride < r.colBytes &&
                    int64_t{r.rowBytes} >= int64_t{rect.right - rect.left} * r.colBytes;
  if (!fits) return -1;
  int16_t map[16];
  for (int32_t k = 0; k < planeCount; ++k) {
    const int32_t index = r.loPlane + k;
    if (index >= 16) return -1;
    map[k] = r.planeMap[index];
    if (map[k] < 0 || map[k] >= document_.planes) return -1;
  }
  auto* buffer = static_cast<uint8_t*>(r.data);
  const int32_t width = rect.right - rect.left;
  bool identity =
      planeCount == document_.planes && r.colBytes == planeCount && (planeCount == 1 || planeStride == 1);
  for (int32_t k = 0; identity && k < planeCount; ++k) identity = map[k] == k;
  // The transfers of a save and an open move whole interleaved rows or one plane; they take the short ways.
  if (identity) {
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(planeCount);
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
      uint8_t* row = buffer + static_cast<ptrdiff_t>(y - rect.top) * r.rowBytes;
      uint8_t* pixels = document_.PixelAt(rect.left, y);
      if (opening_)
        std::memcpy(pixels, row, bytes);
      else
        std::memcpy(row, pixels, bytes);
    }
    logged.refused = false;
    return 0;
  }
  if (planeCount == 1 && r.colBytes == 1 && !opening_) {
    const int32_t step = document_.planes;
    for (int32_t y = rect.top; y < rect.bottom; ++y) {
      uint8_t* row = buffer + static_cast<ptrdiff_t>(y - rect.top) * r.rowBytes;
      const uint8_t* pixels = document_.PixelAt(rect.left, y) + map[0];
      for (int32_t x = 0; x < width; ++x) row[x] = pixels[static_cast<ptrdiff_t>(x) * step];
    }
    logged.refused = false;
    return 0;
  }
  for (int32_t y = rect.top; y < rect.bottom; ++y) {
    uint8_t* row = buffer + static_cast<ptrdiff_t>(y - rect.top) * r.rowBytes;
    for (int32_t x = rect.left; x < rect.right; ++x) {
      uint8_t* column = row + static_cast<ptrdiff_t>(x - rect.left) * r.colBytes;
      uint8_t* pixel = document_.PixelAt(x, y);
      for (int32_t k = 0; k < planeCount; ++k) {
        if (opening_)
          pixel[map[k]] = column[k * planeStride];
        else
          column[k * planeStride] = pixel[map[k]];
      }
    }
  }
  logged.refused = false;
  return 0;
}

int16_t SubstituteHost::Call(TubeFormat format, int16_t selector) {
  SubstituteHost* previous = g_active;
  g_active = this;
  opening_ = selector >= host_selector::kReadPrepare && selector <= host_selector::kReadFinish;
  if (!opening_ && selector != host_selector::kFilterFile) {
    record_.imageMode = document_.imageMode;
    record_.imageSize = {static_cast<int16_t>(document_.height), static_cast<int16_t>(document_.width)};
    record_.depth = 8;
    record_.planes = document_.planes;
  }
  handleProcs_.handleProcsVersion = faults_.unusableHandleSuite ? 2 : 1;
  readProcs_.numReadDescriptorProcs = static_cast<int16_t>(
      faults_.unusableDescriptorSuite ? kReadDescriptorProcCount - 1 : kReadDescriptorProcCount);
  int16_t result = 0;
  module_.Entry(format)(selector, &record_, &DataValue(format), &result);
  calls_.push_back({selector, result});
  // The host makes the document the module described once it has started reading.
  if (selector == host_selector::kReadStart && result == 0) {
    if (record_.imageMode == kPlugInModeRGBColor && record_.depth == 8 && record_.planes == 4 &&
        record_.imageSize.h > 0 && record_.imageSize.v > 0)
      document_ = Document::Make(record_.imageSize.h, record_.imageSize.v, kPlugInModeRGBColor, 4);
    else
      result = host_result::kFormatCannotRead;
  }
  g_active = previous;
  return result;
}

int16_t SubstituteHost::RunPhase(TubeFormat format, int16_t prepare) {
  if (int16_t r = Call(format, prepare)) return r;
  record_.data = nullptr;
  if (int16_t r = Call(format, static_cast<int16_t>(prepare + 1))) return r;
  // Continue at least once, then for as long as the module leaves data set, as the host does.
  int rounds = 0;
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
  if (::lseek(fd, 0, SEEK_SET) < 0) return host_result::kFormatCannotRead;
  if (int16_t r = Call(format, host_selector::kFilterFile)) return r;
  if (::lseek(fd, 0, SEEK_SET) < 0) return host_result::kFormatCannotRead;
  return RunPhase(format, host_selector::kReadPrepare);
}

bool ScriptedAnswerer::Answer(substitute_ui::DialogSession& dialog) {
  seen_.push_back({dialog.Title(), dialog.ItemText(kRowsEdit), dialog.ItemText(kColumnsEdit)});
  if (next_ >= rounds_.size()) return false;
  const DialogRound& round = rounds_[next_++];
  if (round.rows) dialog.TypeText(kRowsEdit, *round.rows);
  if (round.columns) dialog.TypeText(kColumnsEdit, *round.columns);
  dialog.Press(round.press);
  return true;
}

const char* SelectorName(int16_t selector) {
  static const char* const kNames[host_selector::kCount] = {
      "About",          "ReadPrepare",      "ReadStart",       "ReadContinue",  "ReadFinish",
      "OptionsPrepare", "OptionsStart",     "OptionsContinue", "OptionsFinish", "EstimatePrepare",
      "EstimateStart",  "EstimateContinue", "EstimateFinish",  "WritePrepare",  "WriteStart",
      "WriteContinue",  "WriteFinish",      "FilterFile"};
  if (selector < 0 || selector >= host_selector::kCount) return "Unknown";
  return kNames[selector];
}

}  // namespace subhost
