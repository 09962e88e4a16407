#pragma once
// Which of our environment variables a child process inherits. We run
// elevated and the environment is the user's: a variable a program reads for
// its configuration (XRAY_LOCATION_CONFDIR makes the core merge every file of
// a folder the user names; PSModulePath picks PowerShell's modules) would
// hand our rights to whoever set it. A child gets the system's own variables
// that programs need to run at all, and what the caller sets for it.
#include <string_view>

namespace nimbolane::os {

// Whether the parent's variable `name` passes to a child (names compared
// without regard to case, as Windows compares them).
bool is_inherited_variable(std::string_view name);

}  // namespace nimbolane::os
