#pragma once
// The elevated program's own folder on this machine, which only
// administrators and the system can change: %ProgramData%\Nimbolane\<SID of
// the user the program runs for>. The fatal-error log lives there, out of
// reach of a process of the unelevated user.
#include <string>

#include "fallible.hpp"

namespace nimbolane::shell::win32 {

// Made on first use with an explicit, protected administrators-and-system
// access list; a folder found as a link or junction is refused.
Fallible<std::wstring> private_state_folder();

// Appends one line, with the time, to "nimbolane.log" in that folder. Best
// effort: a fatal error is reported whether or not this succeeds.
void append_private_log(const std::string& line);


}  // namespace nimbolane::shell::win32
