#pragma once
// The development host's emulated Windows state (registry hives, firewall,
// network adapters, machine identity) lives in one folder, shared by the
// program's posix os layer and the stand-ins in tools/devhost.
#include <string>

namespace nimbolane::os::posix {

// NIMBOLANE_HOST_ROOT, or a folder under the user's data folder. Created on first use.
std::string host_root();

}  // namespace nimbolane::os::posix
