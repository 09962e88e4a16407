/*
 * Finds the machine-wide WebView2 client DLL through the registry, refuses one known to be too
 * old, and starts a browser environment from it. find_runtime_client turns a registered folder
 * into a DLL path and a version, and the caller passes that path on to create_environment. Nothing
 * is kept between calls, so each search reads the registry again. Failures come back as text meant
 * for the user.
 */
#include "shell/win32/webview2_loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cwchar>
#include <optional>
#include <vector>

#include "os/win32/win32.hpp"

namespace nimbolane::webview2 {
namespace {

// The runtime kind the client DLL expects for an installed (evergreen) runtime.
constexpr int kInstalledRuntime = 0;

std::wstring registered_folder(REGSAM view) {
  std::wstring key = std::wstring(kClientStateKey) + kRuntimeClientGuid;
  DWORD bytes = 0;
  DWORD flags = RRF_RT_REG_SZ | (view == KEY_WOW64_32KEY ? RRF_SUBKEY_WOW6432KEY : RRF_SUBKEY_WOW6464KEY);
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EBWebView", flags, nullptr, nullptr, &bytes) != ERROR_SUCCESS ||
      bytes == 0)
    return {};
  // The first call only asked for the size in bytes. The extra element stays zero, so the text is
  // terminated whatever was stored: 10 bytes give 5 + 1 characters.
  std::vector<wchar_t> buf(bytes / sizeof(wchar_t) + 1, L'\0');
  if (::RegGetValueW(HKEY_LOCAL_MACHINE, key.c_str(), L"EBWebView", flags, nullptr, buf.data(), &bytes) !=
      ERROR_SUCCESS)
    return {};
  return std::wstring(buf.data());
}

// Only to say why the runtime is missing: an unelevated runtime install has
// been per-user since 2021, and that registration (the documented "pv" under
// the user's own Clients key) is never used, only named.
bool registered_for_user_only() {
  std::wstring key = L"Software\\Microsoft\\EdgeUpdate\\Clients\\" + std::wstring(kRuntimeClientGuid);
  // A value longer than 63 characters makes the read fail, which counts as not registered.
  wchar_t version[64] = {};
  DWORD bytes = sizeof version;
  if (::RegGetValueW(HKEY_CURRENT_USER, key.c_str(), L"pv", RRF_RT_REG_SZ | RRF_SUBKEY_WOW6432KEY, nullptr, version,
                     &bytes) != ERROR_SUCCESS)
    return false;
  return version[0] != L'\0' && std::wstring(version) != L"0.0.0.0";
}

std::optional<std::vector<unsigned long>> version_parts(const std::wstring& v) {
  std::vector<unsigned long> parts;
  size_t i = 0;
  // The bound includes the end so that a trailing dot is refused: "110." comes round with i = 4
  // and finds an empty part. An empty string fails the same way.
  while (i <= v.size()) {
    size_t dot = v.find(L'.', i);
    std::wstring part = v.substr(i, dot == std::wstring::npos ? std::wstring::npos : dot - i);
    // Nine digits at most keep each part below the 32-bit limit, so wcstoul cannot overflow.
    if (part.empty() || part.size() > 9 || part.find_first_not_of(L"0123456789") != std::wstring::npos)
      return std::nullopt;
    parts.push_back(std::wcstoul(part.c_str(), nullptr, 10));
    if (dot == std::wstring::npos) break;
    i = dot + 1;
  }
  return parts;
}

}  // namespace

std::optional<int> compare_runtime_versions(const std::wstring& a, const std::wstring& b) {
  auto pa = version_parts(a), pb = version_parts(b);
  if (!pa || !pb) return std::nullopt;
  for (size_t i = 0; i < std::max(pa->size(), pb->size()); ++i) {
    unsigned long x = i < pa->size() ? (*pa)[i] : 0, y = i < pb->size() ? (*pb)[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Fallible<RuntimeClient> find_runtime_client() {
  std::wstring too_old;
  for (REGSAM view : {static_cast<REGSAM>(KEY_WOW64_32KEY), static_cast<REGSAM>(KEY_WOW64_64KEY)}) {
    std::wstring folder = registered_folder(view);
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    if (folder.empty()) continue;
    RuntimeClient client;
    client.dll = folder + L"\\" + kClientDllInVersionFolder;
    size_t slash = folder.find_last_of(L"\\/");
    client.version = slash == std::wstring::npos ? folder : folder.substr(slash + 1);
    if (::GetFileAttributesW(client.dll.c_str()) == INVALID_FILE_ATTRIBUTES) continue;
    // A folder name that is not a dotted version gives no order and is accepted. An old one is
    // only remembered, since the other view may hold a newer runtime.
    if (auto order = compare_runtime_versions(client.version, kMinimumRuntime); order && *order < 0) {
      too_old = client.version;
      continue;
    }
    return client;
  }
  if (!too_old.empty())
    return failure(fmt::format("the WebView2 runtime {} is older than {}, the oldest this program runs on",
                               os::win32::narrow(too_old), os::win32::narrow(kMinimumRuntime)));
  // Win32Shell::fatal chooses its installation advice by searching for "for this user only" and
  // "WebView2 runtime", so keep those words in these messages.
  if (registered_for_user_only())
    return failure(
        "the WebView2 runtime is installed for this user only; this program runs as administrator and uses only "
        "the runtime installed for all users");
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
  // Success means only that creation has begun; the environment, or a later failure, reaches the
  // handler.
  HRESULT hr = entry(true, kInstalledRuntime, data_folder.c_str(), options, handler);
  if (FAILED(hr))
    return failure(fmt::format("failed to create the WebView2 environment: {}",
                               os::win32::error_text(static_cast<DWORD>(hr))));
  return {};
}

}  // namespace nimbolane::webview2
