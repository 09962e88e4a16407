#pragma once
// The development host's registry facility: the emulated registry in the host
// root, and WinINet's announcements recorded in "wininet.log" there, one line
// per InternetSetOptionW call ("InternetSetOptionW 39").
//
// WinINet's per-connection proxy options follow Microsoft's documentation of
// INTERNET_OPTION_PER_CONNECTION_OPTION and RasEnumEntriesW: the LAN's live
// in the Internet Settings values that WinINet keeps for it (ProxyEnable,
// ProxyServer, ProxyOverride, AutoConfigURL; os/lan_proxy_values.hpp), its
// automatic detection, the phone book's entries and each entry's options in
// "wininet.json" in the host root:
//   {"lan_auto_detect": bool, "ras_entries": ["Corp VPN", ...],
//    "connections": {"Corp VPN": {"flags": 3, "server": "...", "bypass": "...",
//                                 "autoconfig_url": "..."}}}
// An entry whose options were never set answers the default, a direct
// connection, as a new entry has.
#include "os/registry.hpp"

namespace nimbolane::os::posix {

class PosixRegistry final : public Registry {
 public:
  Fallible<std::unique_ptr<RegKey>> open_key(RegRoot root, const std::string& subkey, RegAccess access) override;
  bool internet_set_option(std::uint32_t option) override;
  Fallible<std::vector<std::string>> ras_entries() override;
  Fallible<ConnectionProxy> query_connection_proxy(const std::string& connection) override;
  Fallible<void> set_connection_proxy(const std::string& connection, const ConnectionProxy& options) override;
};

// The emulated connections' document (name relative to the host root).
inline constexpr const char* kWininetDocument = "wininet.json";

// The file the announcements are recorded in.
std::string wininet_log_path();

}  // namespace nimbolane::os::posix
