#include "subhost/module_library.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

namespace subhost {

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
    const auto installed = program.parent_path() / ".." / KRENT_PRIVATE_LIBDIR / "KrentFormats.so";
    for (const auto& candidate : {installed, program.parent_path() / "KrentFormats.so"}) {
      if (std::filesystem::exists(candidate, ignored)) return candidate.lexically_normal().string();
    }
  }
#ifdef KRENT_MODULE_BUILD_PATH
  return KRENT_MODULE_BUILD_PATH;
#else
  return "KrentFormats.so";
#endif
}

}  // namespace subhost
