#include "shell/ipc_router.hpp"

#include "commands/dispatch.hpp"

namespace nimbolane::shell {

void IpcRouter::add_plugin_command(const std::string& identifier, PluginCommand command) {
  plugin_commands_[identifier] = std::move(command);
}

void IpcRouter::handle(IpcRequest req, commands::Reply reply) {
  // The program runs elevated: a page that is not our own content must not
  // reach its commands, plug-in or not.
  if (req.origin != host::Origin::Local) {
    reply.reject(Json(host::refusal_text(req.cmd)));
    return;
  }
  if (req.cmd.rfind("plugin:", 0) == 0) {
    auto allowed = host::check(permissions_, req.cmd,
                               host::CallerInfo{req.window_label, req.webview_label, req.origin});
    if (!allowed) {
      reply.reject(Json(host::refusal_text(req.cmd)));
      return;
    }
    auto it = plugin_commands_.find(req.cmd);
    if (it == plugin_commands_.end()) {
      reply.reject(Json(commands::not_found_text(req.cmd)));
      return;
    }
    // A bytes payload reads as no arguments; a JSON one is handed over as
    // sent, and each command checks its shape.
    Json args = std::holds_alternative<Json>(req.payload) ? std::get<Json>(req.payload) : Json::object();
    PluginCall call{std::move(args), std::move(*allowed), req.window_label, req.page, std::move(reply)};
    // The shell calls this from its toolkit's signal handlers: a fault in a
    // command must answer the page, not unwind through the toolkit and end
    // the program.
    try {
      it->second(call);
    } catch (const std::exception& e) {
      call.reply.reject(Json(req.cmd + " failed: " + e.what()));
    }
    return;
  }
  commands::Call call{req.cmd, std::move(req.payload), std::move(reply)};
  try {
    if (!dispatch_(call)) call.reply.reject(Json(commands::not_found_text(call.name)));
  } catch (const std::exception& e) {
    call.reply.reject(Json(call.name + " failed: " + e.what()));
  }
}

}  // namespace nimbolane::shell
