#pragma once
// Registry values of the current user and the machine (RegOpenKeyExW,
// RegSetValueExW, RegQueryValueExW, RegDeleteValueW, RegCloseKey), and WinINet's
// announcement that the per-user proxy settings changed (InternetSetOptionW).
// The two live together because the proxy settings are registry values that
// WinINet only re-reads when told to.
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
