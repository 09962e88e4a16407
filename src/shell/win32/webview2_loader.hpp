#pragma once
// Finding and starting the installed WebView2 runtime the way the SDK's loader
// does: the runtime's updater registers the folder of the installed version
// under its client id, and the client DLL in that folder creates the
// environment. No loader DLL ships with the program.
#include <string>
#include <optional>

#include "fallible.hpp"
#include "shell/win32/webview2_abi.hpp"

namespace nimbolane::webview2 {

// The oldest runtime that has everything the shell asks of it: custom scheme
// registration through the environment options came with 110.0.1587.40.
inline constexpr const wchar_t* kMinimumRuntime = L"110.0.1587.40";

struct RuntimeClient {
  std::wstring dll;      // <version folder>\EBWebView\x64\EmbeddedBrowserWebView.dll
  std::wstring version;  // the version folder's name
};

// The client DLL of the machine-wide runtime (the updater writes to the
// 32-bit registry view; the 64-bit view is read as well). The current user's
// registration is never read: the user can write it without elevation, and
// this program runs elevated.
Fallible<RuntimeClient> find_runtime_client();

// Dotted version numbers compared part by part: <0, 0 or >0; nothing when
// either is not such a version.
std::optional<int> compare_runtime_versions(const std::wstring& a, const std::wstring& b);

// Loads `client_dll` and asks it for an environment whose user data lives in
// `data_folder`; `handler` is called on this thread's message loop. The module
// stays loaded for the life of the process.
Fallible<void> create_environment(const std::wstring& client_dll, const std::wstring& data_folder,
                                  IUnknown* options,
                                  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace nimbolane::webview2
