/*
 * Implements the module loader with dlopen and the standard filesystem library, finding the
 * running program through /proc/self/exe.
 */
#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "subhost/module_loader.h"

namespace subhost::loader {

const char* const kModuleFileName = "KrentFormats.so";

void* Open(const std::string& path, std::string* error) {
  // RTLD_NOW resolves every undefined symbol at load, so an unresolvable one fails here rather
  // than at a later call; RTLD_LOCAL keeps the module's symbols from serving libraries loaded
  // later.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library && error) *error = dlerror();
  return library;
}

void* Symbol(void* library, const char* name) {
  return dlsym(library, name);
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string ProgramFolder() {
  std::error_code ignored;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ignored);
  return program.empty() ? std::string() : program.parent_path().string();
}

std::string InstalledModuleFolder(const std::string& programFolder) {
  // lexically_normal folds the ".." away without touching the disk, so /a/bin gives /a/ followed
  // by the private library folder.
  return (std::filesystem::path(programFolder) / ".." / KRENT_PRIVATE_LIBDIR).lexically_normal().string();
}

std::string InFolder(const std::string& folder, const char* name) {
  return folder + "/" + name;
}

bool Exists(const std::string& path) {
  std::error_code ignored;
  return std::filesystem::exists(path, ignored);
}

}  // namespace subhost::loader
