#pragma once
// Installing a verified update on the development host: the package (a
// gzip'd tar of the program's folder) is unpacked into a new folder beside
// the program's, which then takes the old one's place in one rename, so the
// program is never seen half replaced. The old folder is removed afterwards.
#include <chrono>
#include <string>

#include "fallible.hpp"

namespace nimbolane::os {
class ProcessRunner;
struct Os;
}

namespace nimbolane::shell::updater {

inline constexpr std::chrono::milliseconds kUnpackTimeout{120000};

// `program_file` is the running executable; the package must hold a file of
// the same name at its top level, or nothing is changed.
Fallible<void> replace_program_folder(os::ProcessRunner& runner, const std::string& program_file,
                                      const std::string& package);

struct VerifiedPackage;

// Windows: runs the signed installer `package.path` (a file of the private
// folder, written from the checked bytes, named by the signed file name)
// silently. It must be started from that path as it is, never from a copy
// in a folder the user can change.
Fallible<void> run_signed_installer(os::Os& os, const VerifiedPackage& package);

}  // namespace nimbolane::shell::updater
