#include "os/child_environment.hpp"

#include <array>

#include "text/ascii.hpp"

namespace nimbolane::os {
namespace {

// The system's folders and the machine's description, which the C runtime,
// PowerShell and the cores' Go runtime read; the user's folders for where a
// program keeps its temporary and per-user files.
constexpr std::array<std::string_view, 33> kInherited = {
    "ALLUSERSPROFILE",  "APPDATA",         "COMPUTERNAME",       "ComSpec",
    "CommonProgramFiles", "CommonProgramFiles(x86)", "CommonProgramW6432", "HOMEDRIVE",
    "HOMEPATH",         "LOCALAPPDATA",    "NUMBER_OF_PROCESSORS", "OS",
    "PATH",             "PATHEXT",         "PROCESSOR_ARCHITECTURE", "PROCESSOR_IDENTIFIER",
    "PROCESSOR_LEVEL",  "PROCESSOR_REVISION", "ProgramData",     "ProgramFiles",
    "ProgramFiles(x86)", "ProgramW6432",   "PUBLIC",             "SystemDrive",
    "SystemRoot",       "TEMP",            "TMP",                "USERDOMAIN",
    "USERNAME",         "USERPROFILE",     "windir",
    // The development host's own: its user's home and language.
    "HOME",             "LANG",
};

}  // namespace

bool is_inherited_variable(std::string_view name) {
  for (std::string_view known : kInherited)
    if (text::ascii_iequal(name, known)) return true;
  return false;
}

}  // namespace nimbolane::os
