#include "setup.hpp"

namespace nimbolane::app {

// The tray, the leftover-core sweep, the proxy reset and the hidden start
// plug in here as they are built; until then the hooks leave the shell's
// defaults alone.
std::optional<std::string> setup_app(shell::AppHandle&) { return std::nullopt; }

void handle_window_event(shell::AppHandle&, shell::WindowEvent&) {}

void on_second_instance(shell::AppHandle&, const std::vector<std::string>&, const std::string&) {}

}  // namespace nimbolane::app
