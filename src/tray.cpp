#include "tray.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "commands/connection/presence.hpp"
#include "commands/connection/system_proxy.hpp"
#include "commands/dispatch.hpp"
#include "host/config.hpp"
#include "log.hpp"
#include "os/os.hpp"

namespace nimbolane::tray {
namespace {

constexpr const char* kDisconnectedTooltip = "Nimbolane - Disconnected";

// What Exit may spend waiting for the cores to be gone, all of them together:
// at the end of a session Windows gives a program about five seconds.
constexpr std::chrono::milliseconds kCoreEndBudget{3'000};

bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void show_and_focus(MainWindow& window) {
  // Best effort: the window may be on its way out, and there is nobody to tell.
  window.show();
  window.set_focus();
}

// A handler that meets a poisoned lock has nothing sound to act on.
[[noreturn]] void internal_fault(const char* what) {
  log::err(fmt::format("[Nimbolane] internal fault: {}", what));
  std::abort();
}

}  // namespace

std::optional<MainWindow> get_main_window(shell::AppHandle& app) {
  if (!app.has_window(kMainWindow)) return std::nullopt;
  return MainWindow(app);
}

Fallible<void> emit_to_main(shell::AppHandle& app, const std::string& event) {
  if (!valid_event_name(event))
    return failure(
        fmt::format("invalid event name `{}`: only alphanumeric, '-', '/', ':' and '_' are permitted", event));
  app.emit(event, shell::Json(nullptr));
  return {};
}

std::string tooltip_text(bool is_connected, const std::optional<std::string>& server_name,
                         const std::string& upload_speed, const std::string& download_speed) {
  if (!is_connected) return kDisconnectedTooltip;
  return fmt::format("Nimbolane - Connected\n{}\n↑ {} ↓ {}", server_name.value_or("Unknown"), upload_speed,
                     download_speed);
}

shell::MenuEntry build_status_item(shell::AppHandle&, const std::string& text) {
  return shell::MenuEntry::item("status", text, false);
}

shell::Menu build_menu(shell::AppHandle& app, bool is_connected, const std::optional<std::string>& server_name) {
  shell::Menu menu;
  if (!is_connected)
    menu.push_back(build_status_item(app, "○ Disconnected"));
  else
    menu.push_back(build_status_item(app, server_name ? "● " + *server_name : std::string("● Connected")));
  menu.push_back(shell::MenuEntry::separator());
  menu.push_back(is_connected ? shell::MenuEntry::item("disconnect", "Disconnect")
                              : shell::MenuEntry::item("connect", "Connect"));
  menu.push_back(shell::MenuEntry::separator());
  menu.push_back(shell::MenuEntry::item("show", "Show Window"));
  menu.push_back(shell::MenuEntry::separator());
  menu.push_back(shell::MenuEntry::item("quit", "Exit"));
  return menu;
}

Fallible<shell::TrayIcon*> create_tray(shell::AppHandle& app, os::Os& os) {
  const auto& rgba = host::default_icon_rgba();
  shell::TrayIconSpec spec;
  spec.icon = shell::Icon{std::vector<std::uint8_t>(rgba.begin(), rgba.end()), 32, 32};
  spec.menu = build_menu(app, false, std::nullopt);
  spec.tooltip = kDisconnectedTooltip;
  // The menu belongs to the right button; the left one shows the window.
  spec.menu_on_left_click = false;
  os::Os* os_ptr = &os;
  spec.on_menu_event = [os_ptr](shell::AppHandle& a, const std::string& id) { handle_tray_menu_event(a, *os_ptr, id); };
  spec.on_icon_event = [](shell::AppHandle& a, const shell::TrayIconEvent& e) { handle_tray_icon_event(a, e); };
  return app.create_tray_icon(std::move(spec));
}

commands::Result rebuild_tray_menu(shell::AppHandle& app, ManagedTrayState& state, bool is_connected,
                                   const std::optional<std::string>& server_name,
                                   const std::optional<std::string>& upload_speed,
                                   const std::optional<std::string>& download_speed) {
  std::string id;
  bool rebuild = false;
  {
    auto guard = state.lock();
    if (!guard) return commands::CommandError{kPoisonedLock};
    TrayState& s = **guard;
    rebuild = is_connected != s.is_connected || server_name != s.server_name;
    s.is_connected = is_connected;
    s.server_name = server_name;
    if (upload_speed) s.upload_speed = *upload_speed;
    if (download_speed) s.download_speed = *download_speed;
    if (!s.tray_id) return commands::Result::none();
    id = *s.tray_id;
  }

  shell::TrayIcon* icon = app.tray_by_id(id);
  if (icon == nullptr) return commands::Result::none();

  std::string tooltip;
  {
    auto guard = state.lock();
    if (!guard) return commands::CommandError{kPoisonedLock};
    tooltip = tooltip_text(is_connected, server_name, (*guard)->upload_speed, (*guard)->download_speed);
  }
  if (auto set = icon->set_tooltip(tooltip); !set) return commands::CommandError{set.error()};

  // The front end calls once a second while connected; only a change of the
  // flag or the name is worth a new menu.
  if (rebuild) {
    if (auto set = icon->set_menu(build_menu(app, is_connected, server_name)); !set)
      return commands::CommandError{set.error()};
  }
  return commands::Result::none();
}

void handle_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event) {
  using K = shell::TrayIconEvent::Kind;
  using B = shell::TrayIconEvent::Button;
  if (event.button != B::Left) return;
  if (event.kind == K::Click && event.state == shell::TrayIconEvent::ButtonState::Up) {
    auto window = get_main_window(app);
    if (!window) return;
    show_and_focus(*window);
    static_cast<void>(emit_to_main(app, "window-shown"));
  } else if (event.kind == K::DoubleClick) {
    if (!get_main_window(app)) return;
    ManagedTrayState* state = app.tray_state();
    bool connected = false;
    if (state) {
      auto guard = state->lock();
      if (!guard) internal_fault("the tray state's lock is poisoned");
      connected = (*guard)->is_connected;
    }
    // The last reported flag decides, not the connection's live state.
    static_cast<void>(emit_to_main(app, connected ? "tray-disconnect" : "tray-connect"));
  }
}

void handle_tray_menu_event(shell::AppHandle& app, os::Os& os, const std::string& item_id) {
  if (item_id == "connect" || item_id == "disconnect") {
    if (get_main_window(app))
      static_cast<void>(emit_to_main(app, item_id == "connect" ? "tray-connect" : "tray-disconnect"));
  } else if (item_id == "show") {
    if (auto window = get_main_window(app)) {
      show_and_focus(*window);
      static_cast<void>(emit_to_main(app, "window-shown"));
    }
  } else if (item_id == "quit") {
    exit_app(app, os);
  }
}

void end_own_cores(os::Os& os, std::chrono::milliseconds budget) {
  auto deadline = std::chrono::steady_clock::now() + budget;
  // sing-box first: it routes the system's traffic into Xray.
  for (auto kind : {connection::CoreKind::Singbox, connection::CoreKind::Xray}) {
    for (std::uint32_t pid : connection::own_core_pids(os, kind)) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Past the budget each core is still told to end, only not waited for.
      os.processes->terminate(pid, 1, std::max(left, std::chrono::milliseconds(0)));
    }
  }
}

void exit_app(shell::AppHandle& app, os::Os& os) {
  // Only the cores this program started: a core of some other program on the
  // same machine is none of Exit's business. They go without their
  // supervisor and the kill switch stays as it is; the session file stays
  // too, and the next start's sweep finds the recorded processes gone.
  connection::disable_system_proxy(os);
  // The switch-off's own refresh runs on a thread of its own, which the end of
  // the process would cut short: browsers must hear of it before then.
  if (os.registry != nullptr) connection::notify_proxy_change(*os.registry);
  end_own_cores(os, kCoreEndBudget);
  app.exit(0);
  // Not reached: the shell's exit ends the process.
  std::_Exit(0);
}

void register_commands(commands::Bodies& bodies) {
  bodies.sync("update_tray", [](const commands::Args& args, commands::Context& ctx) -> commands::Result {
    // The shell fills in its handle before the first call can arrive.
    if (ctx.app == nullptr || ctx.tray == nullptr) return commands::Result::none();
    return rebuild_tray_menu(*ctx.app, *ctx.tray, args.boolean(0), args.opt_text(1), args.opt_text(2),
                             args.opt_text(3));
  });
}

}  // namespace nimbolane::tray
