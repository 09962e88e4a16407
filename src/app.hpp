#pragma once
#include <chrono>
#include <iosfwd>
#include <string>
#include <vector>

#include "commands/dispatch.hpp"
#include "os/os.hpp"
#include "shell/shell.hpp"

namespace nimbolane::app {

// The one argument of the elevated relaunch.
inline constexpr const char* kElevatedArg = "--elevated";
// How long the relaunched instance waits for its starter to end.
inline constexpr std::chrono::milliseconds kRelaunchGuardWait{10000};

bool is_elevated(os::Os& os);
bool relaunch_elevated(os::Os& os);

// The elevation guard, the shell assembly and the event loop. Answers the
// process's exit code; the shell normally ends the process itself.
int run(os::Os& os, shell::Shell& shell, std::ostream& err);

// Whether the command line turns on remote control of the web view
// ("--automation", for WebDriver). Only the test build accepts it: in the
// product it would hand the elevated program's page to any local process.
inline constexpr bool kTestBuild = NIMBOLANE_IS_TEST_BUILD != 0;
bool automation_requested(const std::vector<std::string>& args, bool test_build = kTestBuild);

// The executable's entry hands over here and to nothing else.
int process_main(int argc, char** argv);

// The shell assembly of `run`, exposed so that its order can be checked.
shell::ShellSpec assemble(commands::Dispatcher& dispatcher, ManagedTrayState& tray);

void register_commands(commands::Bodies& bodies);

}  // namespace nimbolane::app
