// Registry values through RegOpenKeyExW, RegSetValueExW, RegQueryValueExW,
// RegDeleteValueW and RegCloseKey; WinINet's InternetSetOptionW and
// InternetQueryOptionW, per connection with INTERNET_OPTION_PER_CONNECTION_OPTION;
// the phone book's entries through RasEnumEntriesW.
#include "os/win32/registry.hpp"

#include "os/win32/win32.hpp"

#include <ras.h>
#include <raserror.h>
#include <wininet.h>

namespace nimbolane::os::win32 {
namespace {

// The registry functions return their status instead of setting the last error, so it is passed
// in; the failure keeps the number beside the text.
Failure os_error(LSTATUS status) {
  auto code = static_cast<DWORD>(status);
  return failure(code, error_text(code));
}

// Owns the open key and closes it exactly once; a copy would close the same HKEY a second time,
// hence no copying.
class Win32RegKey final : public RegKey {
 public:
  explicit Win32RegKey(HKEY key) : key_(key) {}
  ~Win32RegKey() override { ::RegCloseKey(key_); }
  Win32RegKey(const Win32RegKey&) = delete;
  Win32RegKey& operator=(const Win32RegKey&) = delete;

  Fallible<void> set_value(const std::string& name, std::uint32_t type,
                           const std::vector<std::uint8_t>& data) override {
    // The bytes go in as they are and the size counts bytes, so for string types the caller's data
    // must already hold UTF-16 text with its terminating null.
    LSTATUS s = ::RegSetValueExW(key_, widen(name).c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    if (s != ERROR_SUCCESS) return os_error(s);
    return {};
  }

  Fallible<RegValue> query_value(const std::string& name) override {
    std::wstring wname = widen(name);
    RegValue value;
    DWORD type = 0;
    DWORD size = 0;
    // Without a buffer this call yields only the size. A missing value fails here, skips the loop
    // and is returned as the error.
    LSTATUS s = ::RegQueryValueExW(key_, wname.c_str(), nullptr, &type, nullptr, &size);
    // The value may grow between the size query and the read; ask again then.
    for (int attempt = 0; s == ERROR_SUCCESS || s == ERROR_MORE_DATA; ++attempt) {
      // On ERROR_MORE_DATA the call has left the needed size in size. If 10 bytes were announced
      // and the value has since grown to 24, the first read fails, size becomes 24 and the next
      // round reads it all.
      value.data.resize(size);
      s = ::RegQueryValueExW(key_, wname.c_str(), nullptr, &type, value.data.empty() ? nullptr : value.data.data(),
                             &size);
      if (s == ERROR_SUCCESS) {
        // A value that shrank in the meantime is cut to the bytes really read.
        value.data.resize(size);
        value.type = type;
        return value;
      }
      // Ends the loop after the tenth failed read, so a value that keeps growing gives
      // ERROR_MORE_DATA rather than an endless loop.
      if (attempt > 8) break;
    }
    return os_error(s);
  }

  Fallible<void> delete_value(const std::string& name) override {
    LSTATUS s = ::RegDeleteValueW(key_, widen(name).c_str());
    if (s != ERROR_SUCCESS) return os_error(s);
    return {};
  }

 private:
  HKEY key_;
};

}  // namespace

Fallible<std::unique_ptr<RegKey>> Win32Registry::open_key(RegRoot root, const std::string& subkey, RegAccess access) {
  HKEY base = root == RegRoot::CurrentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  HKEY key = nullptr;
  // The key must exist, as nothing is created here. KEY_WRITE does not include the right to query,
  // so query_value needs a key opened with RegAccess::Read, while set_value and delete_value need
  // the other kind.
  LSTATUS s = ::RegOpenKeyExW(base, widen(subkey).c_str(), 0, access == RegAccess::Read ? KEY_READ : KEY_WRITE, &key);
  if (s != ERROR_SUCCESS) return os_error(s);
  return std::unique_ptr<RegKey>(std::make_unique<Win32RegKey>(key));
}

bool Win32Registry::internet_set_option(std::uint32_t option) {
  // No buffer is passed, so this suits only options that carry no data, such as change
  // notifications.
  return ::InternetSetOptionW(nullptr, option, nullptr, 0) != FALSE;
}

Fallible<std::vector<std::string>> Win32Registry::ras_entries() {
  // The documented way: one entry with dwSize set, then as many as the
  // answer's byte count asks for.
  std::vector<RASENTRYNAMEW> entries(1);
  for (int attempt = 0; attempt < 4; ++attempt) {
    // Repeated each round because resize adds zeroed entries, and the call checks dwSize to know
    // the structure's version.
    for (auto& e : entries) e.dwSize = sizeof(RASENTRYNAMEW);
    DWORD bytes = static_cast<DWORD>(entries.size() * sizeof(RASENTRYNAMEW));
    DWORD count = 0;
    DWORD rc = ::RasEnumEntriesW(nullptr, nullptr, entries.data(), &bytes, &count);
    if (rc == ERROR_BUFFER_TOO_SMALL) {
      // One entry more than asked for leaves room for one added before the next call: a byte count
      // for 3 entries gives 4.
      entries.resize(bytes / sizeof(RASENTRYNAMEW) + 1);
      continue;
    }
    if (rc != ERROR_SUCCESS) return failure(rc, error_text(rc));
    std::vector<std::string> names;
    for (DWORD i = 0; i < count && i < entries.size(); ++i) names.push_back(narrow(entries[i].szEntryName));
    return names;
  }
  return failure(ERROR_BUFFER_TOO_SMALL, error_text(ERROR_BUFFER_TOO_SMALL));
}

namespace {

// The texts WinINet answers are the caller's to free with GlobalFree.
std::string take_text(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = narrow(text);
  ::GlobalFree(text);
  return out;
}

// Fills the caller's options in place. An empty name becomes null, which WinINet takes as the
// default (LAN) connection. On false the caller must read GetLastError before making another call.
bool query_options(std::wstring& name, INTERNET_PER_CONN_OPTIONW* options, DWORD count) {
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof list;
  list.pszConnection = name.empty() ? nullptr : name.data();
  list.dwOptionCount = count;
  list.pOptions = options;
  DWORD size = sizeof list;
  return ::InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size) != FALSE;
}

}  // namespace

Fallible<ConnectionProxy> Win32Registry::query_connection_proxy(const std::string& connection) {
  std::wstring name = widen(connection);
  INTERNET_PER_CONN_OPTIONW options[4] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  if (!query_options(name, options, 4)) {
    DWORD code = ::GetLastError();
    return failure(code, error_text(code));
  }
  ConnectionProxy proxy;
  // Value is a union: the flags are read as a number, the other three as text, at the indexes set
  // above.
  proxy.flags = options[0].Value.dwValue;
  proxy.server = take_text(options[1].Value.pszValue);
  proxy.bypass = take_text(options[2].Value.pszValue);
  proxy.autoconfig_url = take_text(options[3].Value.pszValue);
  // Since Internet Explorer 8 the flags as the settings dialog shows them
  // are a separate option, and the documentation asks for that one first;
  // where it is unknown the plain flags stand.
  INTERNET_PER_CONN_OPTIONW ui{};
  ui.dwOption = INTERNET_PER_CONN_FLAGS_UI;
  // The second query is optional: if it fails, or its answer lacks the PROXY_TYPE_DIRECT bit (1),
  // the plain flags stay. An answer of 9 replaces them, an answer of 0 does not.
  if (query_options(name, &ui, 1) && (ui.Value.dwValue & PROXY_TYPE_DIRECT) != 0) proxy.flags = ui.Value.dwValue;
  return proxy;
}

Fallible<void> Win32Registry::set_connection_proxy(const std::string& connection, const ConnectionProxy& options) {
  // These strings must live until InternetSetOptionW returns, since the option list holds bare
  // pointers into them. An empty field is passed as an empty string, not as null.
  std::wstring name = widen(connection);
  std::wstring server = widen(options.server);
  std::wstring bypass = widen(options.bypass);
  std::wstring pac = widen(options.autoconfig_url);
  INTERNET_PER_CONN_OPTIONW list_options[4] = {};
  list_options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  list_options[0].Value.dwValue = options.flags;
  list_options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  list_options[1].Value.pszValue = server.data();
  list_options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  list_options[2].Value.pszValue = bypass.data();
  list_options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  list_options[3].Value.pszValue = pac.data();
  INTERNET_PER_CONN_OPTION_LISTW list{};
  list.dwSize = sizeof list;
  list.pszConnection = name.empty() ? nullptr : name.data();
  list.dwOptionCount = 4;
  list.pOptions = list_options;
  // All four options are written together, so a caller changing just one must fill in the others,
  // for instance from query_connection_proxy.
  if (!::InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list)) {
    DWORD code = ::GetLastError();
    return failure(code, error_text(code));
  }
  return {};
}

}  // namespace nimbolane::os::win32
