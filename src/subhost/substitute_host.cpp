#include "subhost/substitute_host.h"

namespace subhost {

// Filled in as the module lands; answers that no module is loaded meanwhile.
std::unique_ptr<ModuleLibrary> ModuleLibrary::Load(const std::string& path, std::string* error) {
  if (error) *error = "cannot load " + path;
  return nullptr;
}
ModuleLibrary::~ModuleLibrary() = default;
FormatEntryProc ModuleLibrary::Entry(TubeFormat format) const { return format == TubeFormat::kFrame ? frame_ : stamp_; }
std::string FindModulePath() { return "KrentFormats.so"; }
Document Document::Make(int32_t width, int32_t height, int16_t imageMode, int16_t planes) {
  Document d;
  d.width = width;
  d.height = height;
  d.imageMode = imageMode;
  d.planes = planes;
  d.pixels.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * static_cast<size_t>(planes), 0);
  return d;
}
SubstituteHost::SubstituteHost(const ModuleLibrary& module) : module_(module) {}
SubstituteHost::~SubstituteHost() = default;
void SubstituteHost::SetDescriptor(std::optional<Descriptor>) {}
std::optional<Descriptor> SubstituteHost::CurrentDescriptor() const { return std::nullopt; }
int16_t SubstituteHost::Call(TubeFormat, int16_t) { return -1; }
int16_t SubstituteHost::Save(TubeFormat, int) { return -1; }
int16_t SubstituteHost::Open(TubeFormat, int) { return -1; }
void SubstituteHost::ClearLog() {}
void* SubstituteHost::HandleMemory(Handle) const { return nullptr; }
size_t SubstituteHost::LiveHandles() const { return 0; }
const char* SelectorName(int16_t) { return "?"; }

}  // namespace subhost
