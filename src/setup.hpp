#pragma once
// The three places where the shell hands control to the program at run time:
// the setup hook (once, when the loop starts), window events, and a second launch.
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"

namespace nimbolane::app {

std::optional<std::string> setup_app(shell::AppHandle& app);
void handle_window_event(shell::AppHandle& app, shell::WindowEvent& event);
void on_second_instance(shell::AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace nimbolane::app
