// Windows implementation of the os layer's process-wide facilities: the
// token's elevation and the "runas" relaunch, the executable's path, the
// environment and the per-user folders.
#include "os/win32/win32.hpp"

#include <shellapi.h>
#include <shlobj.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <cstdio>
#include <vector>

#include "os/os.hpp"
#include "os/private_files.hpp"
#include "os/win32/http_winhttp.hpp"
#include "os/win32/net.hpp"
#include "os/win32/process.hpp"
#include "os/win32/registry.hpp"

namespace nimbolane::os {
namespace {

using win32::narrow;
using win32::UniqueHandle;
using win32::widen;

// The elevation guard calls ShellExecuteExW with the structure's full x64 size.
static_assert(sizeof(SHELLEXECUTEINFOW) == 112, "SHELLEXECUTEINFOW has its x64 layout");

class Win32Elevation final : public Elevation {
 public:
  std::optional<std::string> session_account() override {
    auto text = [](WTS_INFO_CLASS what) -> std::optional<std::wstring> {
      LPWSTR value = nullptr;
      DWORD bytes = 0;
      if (!::WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, what, &value, &bytes))
        return std::nullopt;
      std::wstring out = value != nullptr ? value : L"";
      ::WTSFreeMemory(value);
      return out;
    };
    auto name = text(WTSUserName);
    if (!name || name->empty()) return std::nullopt;
    auto domain = text(WTSDomainName);
    return win32::narrow(domain && !domain->empty() ? *domain + L"\\" + *name : *name);
  }

  std::optional<std::string> process_account() override {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return std::nullopt;
    UniqueHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return std::nullopt;
    PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    wchar_t name[256], domain[256];
    DWORD name_size = 256, domain_size = 256;
    SID_NAME_USE use{};
    if (!::LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) return std::nullopt;
    std::wstring account = domain_size > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name);
    return win32::narrow(account);
  }

  bool is_elevated() override {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    UniqueHandle token(raw);
    TOKEN_ELEVATION elevation{};
    DWORD got = 0;
    if (!::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &got)) return false;
    return elevation.TokenIsElevated != 0;
  }

  bool shell_execute_runas(const std::string& file, const std::string& parameters) override {
    std::wstring wfile = widen(file);
    std::wstring wparams = widen(parameters);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    info.lpFile = wfile.c_str();
    info.lpParameters = wparams.c_str();
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOWNORMAL;
    if (!::ShellExecuteExW(&info)) return false;
    if (info.hProcess == nullptr) return false;
    // The new instance is on its own; we only needed to know that it started.
    ::CloseHandle(info.hProcess);
    return true;
  }
};

class Win32Self final : public Self {
 public:
  std::optional<std::string> executable_path() override {
    // GetModuleFileNameW truncates silently when the buffer is short, so grow
    // it until the answer fits (paths may reach 32,767 units).
    std::wstring buf(MAX_PATH, L'\0');
    while (true) {
      DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
      if (n == 0) return std::nullopt;
      if (n < buf.size()) {
        buf.resize(n);
        return narrow(buf);
      }
      if (buf.size() >= 32768) return std::nullopt;
      buf.resize(buf.size() * 2);
    }
  }
  [[noreturn]] void exit_process(int code) override {
    std::fflush(stdout);
    std::fflush(stderr);
    ::ExitProcess(static_cast<UINT>(code));
  }
  void sleep_ms(unsigned ms) override { ::Sleep(ms); }
};

std::optional<std::wstring> env_value(const std::wstring& name) {
  DWORD n = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(name.c_str(), value.data(), n);
  if (n == 0 || n >= value.size()) return std::nullopt;
  value.resize(n);
  return value;
}

class Win32Environment final : public Environment {
 public:
  // An empty value counts as unset, as on the development host.
  std::optional<std::string> get(const std::string& name) override {
    auto v = env_value(widen(name));
    if (!v || v->empty()) return std::nullopt;
    return narrow(*v);
  }
  void set(const std::string& name, const std::string& value) override {
    // The process's environment block is what children inherit and what
    // GetEnvironmentVariableW reads; the C runtime's copy is not used anywhere.
    ::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
  }
};

std::optional<std::string> known_folder(REFKNOWNFOLDERID id) {
  wchar_t* path = nullptr;
  HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
  std::optional<std::string> out;
  if (SUCCEEDED(hr) && path != nullptr) out = narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

class Win32KnownFolders final : public KnownFolders {
 public:
  std::optional<std::string> roaming_app_data() override { return known_folder(FOLDERID_RoamingAppData); }
  std::optional<std::string> local_app_data() override { return known_folder(FOLDERID_LocalAppData); }
  std::optional<std::string> temp_dir() override {
    wchar_t buf[MAX_PATH + 2];
    DWORD n = ::GetTempPathW(MAX_PATH + 2, buf);
    if (n == 0 || n > MAX_PATH + 1) return std::nullopt;
    std::wstring path(buf, n);
    // The answer ends in a separator; the folder is the same without it, and
    // callers join names onto it. A drive root keeps its separator.
    if (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    return narrow(path);
  }
  std::optional<std::string> system_dir() override {
    wchar_t buf[MAX_PATH + 1];
    UINT n = ::GetSystemDirectoryW(buf, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return std::nullopt;
    return narrow(std::wstring(buf, n));
  }
  Fallible<std::string> private_state_dir() override {
    auto base = known_folder(FOLDERID_ProgramData);
    if (!base) return failure("the program-data folder is not known");
    auto sid = user_sid();
    if (!sid) return failure("the user's SID is not known");
    return open_private_state_folder(*base, *sid);
  }

 private:
  // The SID of the token's user: the same account as the unelevated side,
  // which is what the folder is kept apart for.
  static std::optional<std::string> user_sid() {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return std::nullopt;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    std::optional<std::string> out;
    if (size != 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      wchar_t* text = nullptr;
      if (::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
        out = narrow(text);
        ::LocalFree(text);
      }
    }
    ::CloseHandle(token);
    return out;
  }
};

}  // namespace

Os& system() {
  static Win32Elevation elevation;
  static Win32Self self;
  static Win32Environment env;
  static Win32KnownFolders folders;
  static win32::Win32Runner runner;
  static win32::Win32Processes processes;
  static win32::Win32Registry registry;
  static win32::Win32Net net;
  static win32::WinHttpClient http;
  static Os os = [] {
    Os o;
    o.elevation = &elevation;
    o.self = &self;
    o.env = &env;
    o.folders = &folders;
    o.runner = &runner;
    o.processes = &processes;
    o.registry = &registry;
    o.net = &net;
    o.http = &http;
    return o;
  }();
  return os;
}

// Windows gives every process its user environment already.
void prepare_environment(Os&) {}

}  // namespace nimbolane::os
