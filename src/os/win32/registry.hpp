/*
 * Opens registry keys as owning RegKey objects, lists dial-up entries and reads or writes a
 * connection's proxy settings through WinINet, with failures returned as values; Win32Registry
 * itself holds no state between calls.
 */
#pragma once
// Windows registry facility: the real hives and WinINet.
#include "os/registry.hpp"

namespace nimbolane::os::win32 {

class Win32Registry final : public Registry {
 public:
  Fallible<std::unique_ptr<RegKey>> open_key(RegRoot root, const std::string& subkey, RegAccess access) override;
  bool internet_set_option(std::uint32_t option) override;
  Fallible<std::vector<std::string>> ras_entries() override;
  Fallible<ConnectionProxy> query_connection_proxy(const std::string& connection) override;
  Fallible<void> set_connection_proxy(const std::string& connection, const ConnectionProxy& options) override;
};

}  // namespace nimbolane::os::win32
