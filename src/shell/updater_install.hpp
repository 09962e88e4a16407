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

#ifndef _WIN32
// `program_file` is the running executable; the package must hold a file of
// the same name at its top level, or nothing is changed. (On Windows the
// package is the signed installer, which the Windows shell runs.)
Fallible<void> replace_program_folder(os::ProcessRunner& runner, const std::string& program_file,
                                      const std::string& package);
#endif

}  // namespace nimbolane::shell::updater
