#pragma once

// What the WebView2 window and its single-instance check share.

#include <windows.h>

namespace talvor::shell {

// Sent by a later start to the window of the running launcher for the same
// data folder: come to the front. Its window class is the instance's name
// (instance_name in window_core.h), which is how the later start finds it.
inline constexpr UINT SHOW_WINDOW_MESSAGE = WM_APP + 2;

}  // namespace talvor::shell
