#pragma once
// Registry values of the current user and the machine (RegOpenKeyExW,
// RegSetValueExW, RegQueryValueExW, RegDeleteValueW, RegCloseKey), and WinINet's
// per-user proxy settings: per connection (InternetQueryOptionW and
// InternetSetOptionW with INTERNET_OPTION_PER_CONNECTION_OPTION, the LAN and
// every phone-book entry that RasEnumEntriesW lists) and the announcement that
// they changed. The two live together because WinINet keeps the LAN's
// settings as values of the Internet Settings key, beside our saved copy.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fallible.hpp"
#include "text/utf8.hpp"

namespace nimbolane::os {

// A failure of the registry is a Win32 error: its code (`Fallible::code()`)
// and its description, as FormatMessageW words it.
inline Failure os_error(std::uint32_t code, std::string message) { return failure(code, std::move(message)); }

enum class RegRoot { CurrentUser, LocalMachine };  // HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE
enum class RegAccess { Read, Write };              // KEY_READ, KEY_WRITE

// Value types, numbered as in winnt.h.
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// Win32 error codes the program and the emulation give meaning to.
inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorBadDb = 1009;
inline constexpr std::uint32_t kErrorKeyDeleted = 1018;

// WinINet options of InternetSetOptionW.
inline constexpr std::uint32_t kInternetOptionRefresh = 37;
inline constexpr std::uint32_t kInternetOptionSettingsChanged = 39;

// The proxy options of one connection (INTERNET_PER_CONN_FLAGS and the three
// texts of INTERNET_PER_CONN_OPTION_LISTW). Flags are PROXY_TYPE_* bits.
inline constexpr std::uint32_t kProxyTypeDirect = 0x1;
inline constexpr std::uint32_t kProxyTypeProxy = 0x2;
inline constexpr std::uint32_t kProxyTypeAutoProxyUrl = 0x4;  // a configuration script (PAC)
inline constexpr std::uint32_t kProxyTypeAutoDetect = 0x8;    // WPAD
struct ConnectionProxy {
  std::uint32_t flags = kProxyTypeDirect;
  std::string server;          // INTERNET_PER_CONN_PROXY_SERVER
  std::string bypass;          // INTERNET_PER_CONN_PROXY_BYPASS
  std::string autoconfig_url;  // INTERNET_PER_CONN_AUTOCONFIG_URL
  bool operator==(const ConnectionProxy&) const = default;
};

struct RegValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;  // exactly the bytes RegSetValueExW was given
};

// An open key. Destroying it closes it (RegCloseKey).
class RegKey {
 public:
  virtual ~RegKey() = default;
  virtual Fallible<void> set_value(const std::string& name, std::uint32_t type,
                                   const std::vector<std::uint8_t>& data) = 0;
  virtual Fallible<RegValue> query_value(const std::string& name) = 0;
  virtual Fallible<void> delete_value(const std::string& name) = 0;
};

class Registry {
 public:
  virtual ~Registry() = default;
  // Opens an existing key; never creates one (RegOpenKeyExW with options 0).
  virtual Fallible<std::unique_ptr<RegKey>> open_key(RegRoot root, const std::string& subkey, RegAccess access) = 0;
  // InternetSetOptionW(NULL, option, NULL, 0); true when the call succeeded.
  virtual bool internet_set_option(std::uint32_t option) = 0;

  // The names of the dial-up and VPN entries of every phone book the user
  // sees (RasEnumEntriesW with no phone book named).
  virtual Fallible<std::vector<std::string>> ras_entries() = 0;
  // One connection's options; `connection` is an entry's name, or empty for
  // the LAN. A query asks for the flags as the settings dialog shows them
  // (INTERNET_PER_CONN_FLAGS_UI) where the system knows that option.
  virtual Fallible<ConnectionProxy> query_connection_proxy(const std::string& connection) = 0;
  virtual Fallible<void> set_connection_proxy(const std::string& connection, const ConnectionProxy& options) = 0;
};

// The data forms of RegSetValueExW, plain code shared by every flavour.

// REG_SZ: UTF-16LE with one terminating zero character. Invalid UTF-8 becomes U+FFFD.
inline std::vector<std::uint8_t> reg_sz_bytes(std::string_view utf8) {
  std::vector<std::uint8_t> out;
  for (char16_t u : text::utf8_to_utf16(utf8)) {
    out.push_back(static_cast<std::uint8_t>(u & 0xFF));
    out.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  out.push_back(0);
  out.push_back(0);
  return out;
}

// REG_DWORD: four bytes, little-endian.
inline std::vector<std::uint8_t> reg_dword_bytes(std::uint32_t value) {
  return {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
          static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)};
}

// Reads REG_SZ data back as UTF-8: stops at the first zero character (a value
// written without a terminator is read whole; an odd last byte is dropped).
inline std::string reg_sz_text(const std::vector<std::uint8_t>& data) {
  std::u16string units;
  for (size_t i = 0; i + 1 < data.size(); i += 2) {
    auto u = static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    if (u == 0) break;
    units.push_back(u);
  }
  return text::utf16_to_utf8(units);
}

// Reads REG_DWORD data back; nothing when it is not four bytes.
inline std::optional<std::uint32_t> reg_dword_value(const std::vector<std::uint8_t>& data) {
  if (data.size() != 4) return std::nullopt;
  return static_cast<std::uint32_t>(data[0]) | (static_cast<std::uint32_t>(data[1]) << 8) |
         (static_cast<std::uint32_t>(data[2]) << 16) | (static_cast<std::uint32_t>(data[3]) << 24);
}

}  // namespace nimbolane::os
