#pragma once

#include <memory>
#include <string>

#include "host/host_interface.h"

namespace subhost {

enum class TubeFormat { kStamp, kFrame };

// The module library, loaded (module_loader.h) and kept loaded until the process ends.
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

// Where the module library is: $KRENT_MODULE when set; else the module where an installed tree keeps it
// (KrentFormats.so in ../lib/krent from the running program; on Windows KrentFormats.8bi beside it) or
// beside the program; else where this build put it.
std::string FindModulePath();

}  // namespace subhost
