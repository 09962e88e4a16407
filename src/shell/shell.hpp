#pragma once
// The shell the program sits on: one window with a web view, the custom scheme,
// the IPC bridge, plug-ins, the event loop. shell/gtk implements it today.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.hpp"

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

using SetupHook = std::function<std::optional<std::string>(AppHandle&)>;
using WindowEventHook = std::function<void(AppHandle&, WindowEvent&)>;
using SecondInstanceHook = std::function<void(AppHandle&, const std::vector<std::string>& argv, const std::string& cwd)>;
using CommandHandler = std::function<bool(commands::Call&)>;

// Everything `run` hands to the shell before its event loop starts.
struct ShellSpec {
  std::vector<PluginRegistration> plugins;  // in registration order
  std::vector<std::string> autostart_args;
  SecondInstanceHook on_second_instance;
  ManagedTrayState* tray_state = nullptr;
  SetupHook setup;
  WindowEventHook on_window_event;
  CommandHandler invoke_handler;
  // The command context's shell pointer, filled in by the shell once it exists.
  AppHandle** app_slot = nullptr;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Builds the application and runs its event loop. Returns only when building
  // failed (the error text) or the loop ended (nothing).
  virtual std::optional<std::string> run(ShellSpec spec, const AppContext& ctx) = 0;
};

}  // namespace nimbolane::shell
