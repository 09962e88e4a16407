#pragma once
// What the installer and the uninstaller must leave behind the way the
// program itself would: the system proxy switched off (the user's own values
// put back), and a kill switch left engaged lifted, decided from the
// firewall's own state rather than from one user's state file.
#include <string>

#include "fallible.hpp"
#include "os/os.hpp"

namespace nimbolane::installer {

// The program's own switch-off, with WinINet told before this returns.
void switch_proxy_off(os::Os& os);

// The kill switch's rules removed; when one of them was there, every profile
// that holds the kill switch's block gets Windows' default policy back.
// Answers whether a block was lifted.
bool lift_kill_switch(os::Os& os);

// `base`\Nimbolane, the machine's folder of the program's private state, as
// the program makes it: owned by the administrators, rights for them and the
// system only. Any user may create folders in the program-data folder, so one
// found there that is not that (made by someone else, a link, a file) is
// moved aside under a new name, left as it was for its maker, and a new one
// is made; failing that it is taken over (owner and rights replaced). The
// path, or why neither worked.
Fallible<std::string> prepare_program_data_folder(const std::string& base);

// Removes a folder of the user's (the web view's profile, the cores' logs)
// with everything in it. The uninstaller runs elevated and the folder is the
// user's: a link or junction in it is removed as itself, never followed.
// Answers whether nothing is left; a file still held by a process stays.
bool remove_user_folder(const std::string& path);

}  // namespace nimbolane::installer
