#include <windows.h>

#include "platform/win/module_instance.h"

// The library's load routine: it keeps the module's instance and always lets the library load.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) platform_win::SetModuleInstance(instance);
  return TRUE;
}
