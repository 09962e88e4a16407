#include "shell/win32/webview2_loader.hpp"

#include <fmt/format.h>

#include <vector>

#include "os/win32/win32.hpp"

namespace nimbolane::webview2 {
namespace {

// The runtime kind the client DLL expects for an installed (evergreen) runtime.
constexpr int kInstalledRuntime = 0;

std::wstring registered_folder(HKEY root, REGSAM view) {
  std::wstring key = std::wstring(kClientStateKey) + kRuntimeClientGuid;
  DWORD bytes = 0;
  DWORD flags = RRF_RT_REG_SZ | (view == KEY_WOW64_32KEY ? RRF_SUBKEY_WOW6432KEY : 0);
  if (::RegGetValueW(root, key.c_str(), L"EBWebView", flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS || bytes == 0)
    return {};
  std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
  if (::RegGetValueW(root, key.c_str(), L"EBWebView", flags, nullptr, buf.data(), &bytes) != ERROR_SUCCESS) return {};
  return std::wstring(buf.data());
}

}  // namespace

Fallible<std::wstring> find_runtime_client() {
  struct Place {
    HKEY root;
    REGSAM view;
  };
  const Place places[] = {{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY}, {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
                          {HKEY_CURRENT_USER, KEY_WOW64_64KEY}};
  for (const Place& p : places) {
    std::wstring folder = registered_folder(p.root, p.view);
    if (folder.empty()) continue;
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    std::wstring dll = folder + L"\\x64\\" + kClientDll;
    if (::GetFileAttributesW(dll.c_str()) != INVALID_FILE_ATTRIBUTES) return dll;
  }
  return failure("the WebView2 runtime is not installed");
}

Fallible<void> create_environment(const std::wstring& client_dll, const std::wstring& data_folder,
                                  IUnknown* options,
                                  ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  // The full path only: the runtime's DLL is never searched for.
  HMODULE module = ::LoadLibraryExW(client_dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr)
    return failure(fmt::format("failed to load the WebView2 runtime: {}", os::win32::last_error_text()));
  auto entry = reinterpret_cast<CreateEnvironmentInternal>(reinterpret_cast<void*>(::GetProcAddress(module, kClientEntry)));
  if (entry == nullptr) return failure("the WebView2 runtime has no environment entry point");
  HRESULT hr = entry(true, kInstalledRuntime, data_folder.c_str(), options, handler);
  if (FAILED(hr))
    return failure(fmt::format("failed to create the WebView2 environment: {}",
                               os::win32::error_text(static_cast<DWORD>(hr))));
  return {};
}

}  // namespace nimbolane::webview2
