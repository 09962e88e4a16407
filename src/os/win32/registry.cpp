// Registry values through RegOpenKeyExW, RegSetValueExW, RegQueryValueExW,
// RegDeleteValueW and RegCloseKey, and WinINet's InternetSetOptionW.
#include "os/win32/registry.hpp"

#include "os/win32/win32.hpp"

#include <wininet.h>

namespace nimbolane::os::win32 {
namespace {

Failure os_error(LSTATUS status) {
  auto code = static_cast<DWORD>(status);
  return failure(code, error_text(code));
}

class Win32RegKey final : public RegKey {
 public:
  explicit Win32RegKey(HKEY key) : key_(key) {}
  ~Win32RegKey() override { ::RegCloseKey(key_); }
  Win32RegKey(const Win32RegKey&) = delete;
  Win32RegKey& operator=(const Win32RegKey&) = delete;

  Fallible<void> set_value(const std::string& name, std::uint32_t type,
                           const std::vector<std::uint8_t>& data) override {
    LSTATUS s = ::RegSetValueExW(key_, widen(name).c_str(), 0, type, data.data(), static_cast<DWORD>(data.size()));
    if (s != ERROR_SUCCESS) return os_error(s);
    return {};
  }

  Fallible<RegValue> query_value(const std::string& name) override {
    std::wstring wname = widen(name);
    RegValue value;
    DWORD type = 0;
    DWORD size = 0;
    LSTATUS s = ::RegQueryValueExW(key_, wname.c_str(), nullptr, &type, nullptr, &size);
    // The value may grow between the size query and the read; ask again then.
    for (int attempt = 0; s == ERROR_SUCCESS || s == ERROR_MORE_DATA; ++attempt) {
      value.data.resize(size);
      s = ::RegQueryValueExW(key_, wname.c_str(), nullptr, &type, value.data.empty() ? nullptr : value.data.data(),
                             &size);
      if (s == ERROR_SUCCESS) {
        value.data.resize(size);
        value.type = type;
        return value;
      }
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
  LSTATUS s = ::RegOpenKeyExW(base, widen(subkey).c_str(), 0, access == RegAccess::Read ? KEY_READ : KEY_WRITE, &key);
  if (s != ERROR_SUCCESS) return os_error(s);
  return std::unique_ptr<RegKey>(std::make_unique<Win32RegKey>(key));
}

bool Win32Registry::internet_set_option(std::uint32_t option) {
  return ::InternetSetOptionW(nullptr, option, nullptr, 0) != FALSE;
}

}  // namespace nimbolane::os::win32
