#include "setup.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <variant>

#include "commands/connection/system_proxy.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "session.hpp"
#include "tray.hpp"

namespace nimbolane::app {

Fallible<void> setup_app(shell::AppHandle& app, os::Os& os) {
  auto created = tray::create_tray(app, os);
  if (!created) return created.failure();
  shell::TrayIcon* icon = *created;

  if (ManagedTrayState* state = app.tray_state()) {
    // A poisoned state only loses the id: the tray then keeps its start-up look.
    if (auto guard = state->lock()) (*guard)->tray_id = icon->id();
  }

  paths::take_over_legacy_files(os);
  // A core that an earlier run left behind and that will not stop would
  // fight the next connect for its ports: better not to start at all.
  if (auto swept = session::sweep_leftover_cores(os); !swept) return swept.failure();

  // The proxy may still point at a core that died with the earlier run: that
  // leftover of ours is undone (the user's own options back); a proxy of the
  // user's own is left exactly as it is.
  connection::disable_system_proxy(os);

  for (const std::string& arg : app.args()) {
    if (arg == "--minimized") {
      if (auto window = tray::get_main_window(app)) window->hide();
      break;
    }
  }
  return {};
}

void handle_window_event(shell::AppHandle& app, shell::WindowEvent& event) {
  if (event.kind != shell::WindowEvent::Kind::CloseRequested) return;
  // Closing only hides: the program lives on in the tray.
  if (!app.hide_window(event.label)) {
    log::err(fmt::format("[Nimbolane] internal fault: the window \"{}\" could not be hidden", event.label));
    std::abort();
  }
  event.prevent_close = true;
}

void on_second_instance(shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
  // The second launch's arguments, "--minimized" included, mean nothing here.
  auto window = tray::get_main_window(app);
  if (!window) return;
  window->show();
  window->set_focus();
  static_cast<void>(tray::emit_to_main(app, "window-shown"));
}

}  // namespace nimbolane::app
