#pragma once
// What the installer and the uninstaller must leave behind the way the
// program itself would: the system proxy switched off (the user's own values
// put back), and a kill switch left engaged lifted, decided from the
// firewall's own state rather than from one user's state file.
#include "os/os.hpp"

namespace nimbolane::installer {

// The program's own switch-off, with WinINet told before this returns.
void switch_proxy_off(os::Os& os);

// The kill switch's rules removed; when one of them was there, every profile
// that holds the kill switch's block gets Windows' default policy back.
// Answers whether a block was lifted.
bool lift_kill_switch(os::Os& os);

}  // namespace nimbolane::installer
