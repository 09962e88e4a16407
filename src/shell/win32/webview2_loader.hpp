#pragma once
// Finding and starting the installed WebView2 runtime the way the SDK's loader
// does: the runtime's updater registers the folder of each installed runtime
// under its client id, and the client DLL in that folder creates the
// environment. No loader DLL ships with the program.
#include <string>

#include "fallible.hpp"
#include "shell/win32/webview2_abi.hpp"

namespace nimbolane::webview2 {

// The client DLL of the installed runtime: the registration of the machine
// (32-bit registry view, where the updater writes) first, then the user's.
Fallible<std::wstring> find_runtime_client();

// Loads `client_dll` and asks it for an environment whose user data lives in
// `data_folder`; `handler` is called on this thread's message loop. The module
// stays loaded for the life of the process.
Fallible<void> create_environment(const std::wstring& client_dll, const std::wstring& data_folder,
                                  IUnknown* options,
                                  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

}  // namespace nimbolane::webview2
