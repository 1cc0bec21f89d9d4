#pragma once

#include <string>

// Loading the module library, the one platform call of the substitute host: dlopen elsewhere, LoadLibrary on
// Windows. Paths are UTF-8.
namespace subhost::loader {

// The module's file name where it is installed.
extern const char* const kModuleFileName;

// The loaded library, kept loaded until the process ends; null with the reason in `error`.
void* Open(const std::string& path, std::string* error);
void* Symbol(void* library, const char* name);
// The value of an environment variable; empty when it is not set.
std::string Environment(const char* name);
// The folder of the running program's executable; empty when the system does not tell.
std::string ProgramFolder();
// Where an installed tree keeps the module, from the program's folder.
std::string InstalledModuleFolder(const std::string& programFolder);
bool Exists(const std::string& path);
// `name` in `folder`, with the system's separator.
std::string InFolder(const std::string& folder, const char* name);

}  // namespace subhost::loader
