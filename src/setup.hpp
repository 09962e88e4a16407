#pragma once
// The three places where the shell hands control to the program at run time:
// the setup hook (once, when the loop starts), window events, and a second launch.
#include <optional>
#include <string>
#include <vector>

#include "fallible.hpp"
#include "os/os.hpp"
#include "shell/shell.hpp"

namespace nimbolane::app {

// Builds the tray and records its id, recovers from an earlier run that ended
// without cleaning up (leftover cores, a system proxy left on) and hides the
// window for a start at log-on. A failure makes the start fail.
Fallible<void> setup_app(shell::AppHandle& app, os::Os& os);
void handle_window_event(shell::AppHandle& app, shell::WindowEvent& event);
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace nimbolane::app
