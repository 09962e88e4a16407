#pragma once
// Start at log-on: the value "Nimbolane" in the current user's Run key, read
// and written through the reg tool so that it behaves exactly as the system's
// own tool does. Its data starts the program with "--minimized", straight to
// the tray.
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

// True when a value of that name exists, whoever wrote it and whatever it holds.
commands::Result get_autostart(os::Os& os);
// Creates (or overwrites) the value, or deletes it; deleting an absent value succeeds.
commands::Result set_autostart(os::Os& os, bool enabled);
// Creates (or overwrites) the value so that the program starts with these arguments.
commands::Result enable_autostart(os::Os& os, const std::vector<std::string>& launch_args);

// "exit code: N", in hexadecimal with "0x" when the code's highest bit is set
// (the NTSTATUS codes of a crashed process).
std::string exit_status_text(int code);

void register_commands(commands::Bodies& bodies);

}  // namespace nimbolane::autostart
