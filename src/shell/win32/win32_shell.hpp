#pragma once
#include <memory>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace nimbolane::shell {

struct Win32ShellOptions {
  std::vector<std::string> argv;  // without the program path
};

// The Windows shell: an undecorated Win32 window around WebView2, the tray in
// the notification area, the single-instance guard.
std::unique_ptr<Shell> make_win32_shell(Win32ShellOptions options);

// What the shell's windows are known by, for the second launch and for tests.
inline constexpr const wchar_t* kMainWindowClass = L"Nimbolane.Main";
inline constexpr const wchar_t* kInstanceWindowClass = L"Nimbolane.Instance";
// The tray's callback message to the main window, and the first command id
// of the tray menu's items (in menu order).
inline constexpr unsigned kTrayCallbackMessage = 0x8000 + 1;  // WM_APP + 1
inline constexpr unsigned kTrayMenuFirstId = 1000;
// The tag of a second launch's WM_COPYDATA.
inline constexpr unsigned long kSecondLaunchTag = 0x4E4C5331;  // "NLS1"

}  // namespace nimbolane::shell
