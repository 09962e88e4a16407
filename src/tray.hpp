#pragma once
// The tray: the icon with its tooltip and menu, the state that mirrors the
// connection for it, the front end's `update_tray`, the click and menu
// handlers, and Exit. The tray never connects by itself: it asks the front
// end through events, and the front end reports back through `update_tray`.
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "commands/command.hpp"
#include "shell/shell.hpp"

namespace nimbolane::os {
struct Os;
}
namespace nimbolane::commands {
class Bodies;
}

namespace nimbolane {

// What the tray shows. One instance lives in the shell for the whole run,
// guarded by its mutex; that mutex is never held together with another lock.
struct TrayState {
  bool is_connected = false;
  std::optional<std::string> server_name;
  std::string upload_speed = "0 B/s";
  std::string download_speed = "0 B/s";
  std::optional<std::string> tray_id;
};

struct ManagedTrayState {
  std::mutex mutex;
  TrayState state;
  // Set when a fault unwound through a holder of the lock: the state may be
  // half-written, so nobody reads it again. Guarded by `mutex`.
  bool poisoned = false;

  // The state under the lock. Marks the state poisoned when an exception
  // leaves the holder's scope.
  class Guard {
   public:
    explicit Guard(ManagedTrayState& owner)
        : owner_(&owner), lock_(owner.mutex), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned = true;
    }
    TrayState* operator->() { return &owner_->state; }
    TrayState& operator*() { return owner_->state; }

   private:
    ManagedTrayState* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // Nothing when the lock is found poisoned.
  std::optional<Guard> lock() {
    Guard g(*this);
    if (poisoned) return std::nullopt;
    return std::optional<Guard>(std::move(g));
  }
};

namespace tray {

inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr const char* kMainWindow = "main";

// The web-view window labelled "main", as the tray and the hooks reach it.
class MainWindow {
 public:
  explicit MainWindow(shell::AppHandle& app) : app_(&app) {}
  bool show() { return app_->show_window(kMainWindow); }
  bool hide() { return app_->hide_window(kMainWindow); }
  bool set_focus() { return app_->focus_window(kMainWindow); }

 private:
  shell::AppHandle* app_;
};

// Nothing when there is no main window; callers then do nothing further.
std::optional<MainWindow> get_main_window(shell::AppHandle& app);

// Emits `event` with no payload (JSON null) to every front-end listener.
// Fails, emitting nothing, when the name is not a valid event name; the
// program's own names always are.
Fallible<void> emit_to_main(shell::AppHandle& app, const std::string& event);

std::string tooltip_text(bool is_connected, const std::optional<std::string>& server_name,
                         const std::string& upload_speed, const std::string& download_speed);

// The disabled "status" line.
shell::MenuEntry build_status_item(shell::AppHandle& app, const std::string& text);
// The whole menu for a connection flag and an optional server name.
shell::Menu build_menu(shell::AppHandle& app, bool is_connected, const std::optional<std::string>& server_name);

// Builds the disconnected menu and the tray icon with its handlers; Exit
// reaches the os layer through `os`, which must outlive the process's loop.
Fallible<shell::TrayIcon*> create_tray(shell::AppHandle& app, os::Os& os);

// The body of `update_tray`: stores the values, then refreshes the tooltip
// every time and the menu only when the flag or the server name changed.
commands::Result rebuild_tray_menu(shell::AppHandle& app, ManagedTrayState& state, bool is_connected,
                                   const std::optional<std::string>& server_name,
                                   const std::optional<std::string>& upload_speed,
                                   const std::optional<std::string>& download_speed);

void handle_tray_icon_event(shell::AppHandle& app, const shell::TrayIconEvent& event);
void handle_tray_menu_event(shell::AppHandle& app, os::Os& os, const std::string& item_id);

// Exit: the proxy off, this program's own cores ended, the process gone with
// code 0. The end of the user's session (log-off, shutdown) comes here too.
// Callable from any thread.
[[noreturn]] void exit_app(shell::AppHandle& app, os::Os& os);

// Ends the cores this program recorded and that still run (sing-box first),
// waiting for them no longer than `budget` in all.
void end_own_cores(os::Os& os, std::chrono::milliseconds budget);

void register_commands(commands::Bodies& bodies);

}  // namespace tray
}  // namespace nimbolane
