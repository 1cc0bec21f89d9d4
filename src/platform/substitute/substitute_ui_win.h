#pragma once

#include <string>

// The substitute window system on Windows, where the module is the real KrentFormats.8bi.
namespace substitute_ui {

// Points the loaded module's imports of the window-system calls, and of the calls that name and version the
// hosting program, at the substitute window system, so that the module's dialogs and messages reach the
// answerer and the observer and the host declared here is the one it checks. False, with the reason in
// `error`, when the module's import table cannot be read or written.
bool AttachModule(void* module, std::string* error);

}  // namespace substitute_ui
