#pragma once
// The development host's registry facility: the emulated registry in the host
// root, and WinINet's announcements recorded in "wininet.log" there, one line
// per InternetSetOptionW call ("InternetSetOptionW 39").
#include "os/registry.hpp"

namespace nimbolane::os::posix {

class PosixRegistry final : public Registry {
 public:
  Fallible<std::unique_ptr<RegKey>> open_key(RegRoot root, const std::string& subkey, RegAccess access) override;
  bool internet_set_option(std::uint32_t option) override;
};

// The file the announcements are recorded in.
std::string wininet_log_path();

}  // namespace nimbolane::os::posix
