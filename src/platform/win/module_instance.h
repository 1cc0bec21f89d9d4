#pragma once

namespace platform_win {

// Stored by the library's load routine: the instance whose string table and dialog templates the module uses.
void SetModuleInstance(void* instance);

}  // namespace platform_win
