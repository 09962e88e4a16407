#pragma once
// Routes each IPC call: plug-in commands through the permission set to the
// shell's plug-ins, everything else to the program's dispatcher.
#include <functional>
#include <map>
#include <string>

#include "commands/command.hpp"
#include "host/permissions.hpp"

namespace nimbolane::shell {

using Json = nlohmann::json;

struct PluginCall {
  Json args;
  host::Allowed scopes;
  std::string window_label;
  std::string page;  // the sending web view, as the shell names it
  commands::Reply reply;
};

using PluginCommand = std::function<void(PluginCall&)>;

struct IpcRequest {
  std::string cmd;
  commands::Payload payload;
  std::string window_label;
  std::string webview_label;
  host::Origin origin;
  // Which web view sent it: several may share a window label (a view made for
  // automation), and each keeps its own event listeners.
  std::string page;
};

class IpcRouter {
 public:
  IpcRouter(const host::PermissionSet& permissions, std::function<bool(commands::Call&)> dispatch)
      : permissions_(permissions), dispatch_(std::move(dispatch)) {}

  // `identifier` is the full "plugin:<name>|<command>" form.
  void add_plugin_command(const std::string& identifier, PluginCommand command);

  void handle(IpcRequest req, commands::Reply reply);

 private:
  const host::PermissionSet& permissions_;
  std::function<bool(commands::Call&)> dispatch_;
  std::map<std::string, PluginCommand, std::less<>> plugin_commands_;
};

}  // namespace nimbolane::shell
