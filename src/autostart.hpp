#pragma once
// Start at log-on: a scheduled task "Nimbolane" of the current user that runs
// at log-on with the highest privileges, read and written through schtasks.
// (Windows does not start a program that needs administrator rights from the
// Run key, which earlier versions used; enabling or disabling removes such a
// value.) The task starts the program with "--minimized", straight to the tray.
#include <optional>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "os/os.hpp"

namespace nimbolane::commands {
class Bodies;
}

namespace nimbolane::autostart {

inline constexpr const char* kRunKey = "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr const char* kValueName = "Nimbolane";
inline constexpr const char* kTaskName = "Nimbolane";

// True when a task of that name exists, whoever made it and whatever it runs.
commands::Result get_autostart(os::Os& os);
// Creates (or replaces) the task, or deletes it; deleting an absent task succeeds.
commands::Result set_autostart(os::Os& os, bool enabled);
// Creates (or overwrites) the value so that the program starts with these arguments.
commands::Result enable_autostart(os::Os& os, const std::vector<std::string>& launch_args);

// The task's definition for schtasks /XML: at the log-on of `user` (any
// user's when unknown), as that user with the highest privileges, `exe`
// with "--minimized", no time limit, one instance.
std::string logon_task_xml(const std::string& exe, const std::optional<std::string>& user,
                           const std::vector<std::string>& args = {"--minimized"});

// Null when start at log-on can work for the person signed in: the program
// runs as that account. Otherwise {"signedIn", "runsAs"}: a standard user
// who elevated with an administrator's password. The log-on task then
// belongs to the administrator's account, and a task of the standard user's
// own would get a token without administrator rights, from which the program
// cannot start; the Settings page says so at the switch.
commands::Result get_autostart_account(os::Os& os);

// "exit code: N", in hexadecimal with "0x" when the code's highest bit is set
// (the NTSTATUS codes of a crashed process).
std::string exit_status_text(int code);

void register_commands(commands::Bodies& bodies);

}  // namespace nimbolane::autostart
