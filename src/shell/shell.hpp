#pragma once
// The shell the program sits on: one window with a web view, the custom scheme,
// the IPC bridge, plug-ins, the event loop. shell/gtk implements it today.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "shell/updater.hpp"
#include "commands/command.hpp"
#include "fallible.hpp"

namespace nimbolane::host {
struct AppConfig;
struct PermissionSet;
class AssetTable;
}  // namespace nimbolane::host

namespace nimbolane {
struct ManagedTrayState;
}

namespace nimbolane::shell {

using Json = nlohmann::json;

class AppHandle;

// One entry of the tray's context menu: an item with an id and a text, or a separator.
struct MenuEntry {
  enum class Kind { Item, Separator };
  Kind kind = Kind::Item;
  std::string id;
  std::string text;
  bool enabled = true;

  static MenuEntry item(std::string id, std::string text, bool enabled = true) {
    return MenuEntry{Kind::Item, std::move(id), std::move(text), enabled};
  }
  static MenuEntry separator() { return MenuEntry{Kind::Separator, {}, {}, true}; }
  bool operator==(const MenuEntry&) const = default;
};
using Menu = std::vector<MenuEntry>;

// What happened to the tray icon itself, in the terms of the Windows
// notification area: a click is reported on press (Down) and on release (Up),
// and a double click once more on its own.
struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class ButtonState { Up, Down };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  ButtonState state = ButtonState::Up;
};

using TrayMenuHandler = std::function<void(AppHandle&, const std::string& item_id)>;
using TrayIconHandler = std::function<void(AppHandle&, const TrayIconEvent&)>;

// An image as straight RGBA rows, top row first.
struct Icon {
  std::vector<std::uint8_t> rgba;
  int width = 0;
  int height = 0;
};

struct TrayIconSpec {
  Icon icon;
  Menu menu;
  std::string tooltip;
  bool menu_on_left_click = true;
  TrayMenuHandler on_menu_event;
  TrayIconHandler on_icon_event;
};

// A tray icon the shell made. It lives as long as the process; the shell owns it.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // The id the shell assigned when it made the icon.
  virtual std::string id() const = 0;
  virtual Fallible<void> set_tooltip(const std::string& text) = 0;
  virtual Fallible<void> set_menu(const Menu& menu) = 0;
};

// What the program's own code may ask of the running shell. Everything here is
// best effort unless its result says otherwise, and callable from any thread.
class AppHandle {
 public:
  virtual ~AppHandle() = default;
  virtual void emit(const std::string& event, const Json& payload) = 0;
  virtual bool show_window(const std::string& label) = 0;
  virtual bool hide_window(const std::string& label) = 0;
  virtual bool focus_window(const std::string& label) = 0;
  virtual bool unminimize_window(const std::string& label) = 0;
  [[noreturn]] virtual void exit(int code) = 0;

  // Whether a window with this label exists (shown or hidden).
  virtual bool has_window(const std::string& /*label*/) { return false; }
  // The process's command-line arguments in order, the program path first.
  virtual std::vector<std::string> args() const { return {}; }
  // The managed tray state handed to the shell before its loop started, if any.
  virtual ManagedTrayState* tray_state() { return nullptr; }
  // The tray: makes an icon and finds one by id.
  virtual Fallible<TrayIcon*> create_tray_icon(TrayIconSpec /*spec*/) { return failure("this shell has no tray"); }
  virtual TrayIcon* tray_by_id(const std::string& /*id*/) { return nullptr; }
};

struct WindowEvent {
  enum class Kind { CloseRequested, Destroyed, Focused, Resized };
  Kind kind;
  std::string label;
  // For CloseRequested: set by the hook to keep the window.
  bool prevent_close = false;
};

// A plug-in as the program registers it; the shell supplies its behaviour.
struct PluginRegistration {
  std::string name;
  Json settings = Json::object();
};

// The context the shell is built from: configuration, permissions, assets.
struct AppContext {
  const host::AppConfig* config;
  const host::PermissionSet* permissions;
  const host::AssetTable* assets;
};

// A failure it reports makes the start fail.
using SetupHook = std::function<Fallible<void>(AppHandle&)>;
using WindowEventHook = std::function<void(AppHandle&, WindowEvent&)>;
using SecondInstanceHook =
    std::function<void(AppHandle&, const std::vector<std::string>& argv, const std::string& cwd)>;
using CommandHandler = std::function<bool(commands::Call&)>;
// The end of the user's session as the system announces it (log-off,
// shutdown, a restart for an update; SIGTERM on the development host). Called
// once, from whichever thread the system tells the shell on; it ends the
// process itself, within the time the system gives.
using SessionEndHook = std::function<void(AppHandle&)>;

// The start-at-log-on entry. The program keeps it in the registry's Run key;
// the shell only hands the plug-in's calls over.
struct AutostartEntry {
  std::function<Fallible<bool>()> is_enabled;
  std::function<Fallible<void>(const std::vector<std::string>& args)> enable;
  std::function<Fallible<void>()> disable;
};

// Everything `run` hands to the shell before its event loop starts.
struct ShellSpec {
  std::vector<PluginRegistration> plugins;  // in registration order
  std::vector<std::string> autostart_args;
  AutostartEntry autostart;
  SecondInstanceHook on_second_instance;
  ManagedTrayState* tray_state = nullptr;
  SetupHook setup;
  WindowEventHook on_window_event;
  SessionEndHook on_session_end;
  CommandHandler invoke_handler;
  // The command context's shell pointer, filled in by the shell once it exists.
  AppHandle** app_slot = nullptr;
  // A launch whose arguments hold `relaunch_arg` is the elevated relaunch of
  // an instance that ends right after starting it: it waits up to
  // `relaunch_wait` for that instance to let go of the single-instance guard
  // instead of handing over to it (and leaving nothing running).
  std::string relaunch_arg;
  std::chrono::milliseconds relaunch_wait{0};
  // What the signed-package updater downloads with and installs through.
  updater::UpdaterSetup updater;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Builds the application and runs its event loop. Returns only when building
  // failed or the loop ended (success).
  virtual Fallible<void> run(ShellSpec spec, const AppContext& ctx) = 0;
};

}  // namespace nimbolane::shell
