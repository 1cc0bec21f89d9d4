#pragma once

#include <windows.h>

// The one dialog procedure of every QvDialog: the window property "ptr" leads from the window to its object,
// whose handlers receive the messages.
INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM first, LPARAM second);

// The name of the window property that holds a window's object.
inline constexpr const char* kWindowObjectProperty = "ptr";
