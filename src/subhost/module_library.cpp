/*
 * Loads the module library, resolves its three entry points and finds the path to load it from.
 * Load returns an instance only when every entry point resolved; Entry then picks the frame or
 * stamp point for a format, and SharedEntry hands out the shared point unchanged.
 */
#include "subhost/module_library.h"

#include "subhost/module_loader.h"

namespace subhost {

std::unique_ptr<ModuleLibrary> ModuleLibrary::Load(const std::string& path, std::string* error) {
  void* library = loader::Open(path, error);
  if (!library) return nullptr;
  std::unique_ptr<ModuleLibrary> module(new ModuleLibrary);
  module->library_ = library;
  module->path_ = path;
  module->stamp_ = reinterpret_cast<FormatEntryProc>(loader::Symbol(library, "PictureTubeFormatEntryPoint"));
  module->frame_ = reinterpret_cast<FormatEntryProc>(loader::Symbol(library, "BorderTubeFormatEntryPoint"));
  module->shared_ = reinterpret_cast<SharedEntryProc>(loader::Symbol(library, "PSPFormatEntry"));
  // All three must resolve: one missing symbol makes Load return null with no instance.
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
  // A set, non-empty KRENT_MODULE wins outright, even when no file exists at that path.
  if (std::string configured = loader::Environment("KRENT_MODULE"); !configured.empty()) return configured;
  const std::string program = loader::ProgramFolder();
  if (!program.empty()) {
    for (const auto& folder : {loader::InstalledModuleFolder(program), program}) {
      const std::string candidate = loader::InFolder(folder, loader::kModuleFileName);
      if (loader::Exists(candidate)) return candidate;
    }
  }
#ifdef KRENT_MODULE_BUILD_PATH
  return KRENT_MODULE_BUILD_PATH;
#else
  return loader::kModuleFileName;
#endif
}

}  // namespace subhost
