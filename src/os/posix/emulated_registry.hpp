#pragma once
// The development host's registry: "registry.json" in the host root, shared by
// the program's os layer and the reg stand-in. Keys are full paths with their
// root ("HKEY_CURRENT_USER\Software\..."), matched without regard to case as
// Windows does; each key maps value names to a type and the raw data bytes,
// exactly as RegSetValueExW received them.
//
// A host root without the file starts with the keys a fresh Windows account
// has and the program relies on (the Run key, Internet Settings, the
// machine's Cryptography key), all without values.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fallible.hpp"
#include "os/registry.hpp"

namespace nimbolane::os::posix::emulated_registry {

// "HKCU", "HKEY_CURRENT_USER", "HKLM", "HKEY_LOCAL_MACHINE", in any case.
std::optional<RegRoot> parse_root(std::string_view name);
std::string root_name(RegRoot root);

// The type names reg prints and accepts ("REG_SZ", "REG_DWORD", ...).
std::optional<std::uint32_t> parse_type(std::string_view name);
std::string type_name(std::uint32_t type);

// Every failure is a Win32 error: a missing key or value gives
// ERROR_FILE_NOT_FOUND, a store that cannot be read ERROR_BADDB.
Fallible<void> check_key(RegRoot root, std::string_view path);
// Creates the key and every missing parent; an existing key is left as it is.
Fallible<void> create_key(RegRoot root, std::string_view path);
// Removes the key with its values and subkeys.
Fallible<void> delete_key(RegRoot root, std::string_view path);

Fallible<void> set_value(RegRoot root, std::string_view path, std::string_view name, const RegValue& value);
Fallible<RegValue> query_value(RegRoot root, std::string_view path, std::string_view name);
Fallible<void> delete_value(RegRoot root, std::string_view path, std::string_view name);
// The key's values in the order they were first written.
Fallible<std::vector<std::pair<std::string, RegValue>>> list_values(RegRoot root, std::string_view path);

// The description FormatMessageW gives for a code, with the code appended.
Failure os_error(std::uint32_t code);

}  // namespace nimbolane::os::posix::emulated_registry
