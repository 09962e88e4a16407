#pragma once
// The fatal-error log of the Windows program, kept in the os layer's private
// folder (%ProgramData%\Nimbolane\<SID>), out of reach of a process of the
// unelevated user.
#include <string>

namespace nimbolane::shell::win32 {

// Appends one line, with the time, to "nimbolane.log" in that folder. Best
// effort: a fatal error is reported whether or not this succeeds.
void append_private_log(const std::string& line);

}  // namespace nimbolane::shell::win32
