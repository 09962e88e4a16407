#include "shell/plugins.hpp"

#include <fmt/format.h>

#include <regex>

#include "host/config.hpp"

namespace nimbolane::shell {

std::string to_page_json(const Json& value) { return value.dump(); }

std::string rejection_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : to_page_json(value);
}

std::string event_script(const std::string& event, const Json& payload) {
  return fmt::format("window.__NIMBOLANE__ && window.__NIMBOLANE__.dispatch({}, {});", to_page_json(Json(event)),
                     to_page_json(payload));
}

void EventListeners::listen(const std::string& page, const std::string& event, long long handler) {
  by_page_[page][handler] = event;
}

void EventListeners::unlisten(const std::string& page, long long handler) {
  auto p = by_page_.find(page);
  if (p != by_page_.end()) p->second.erase(handler);
}

bool EventListeners::listens(const std::string& page, const std::string& event) const {
  auto p = by_page_.find(page);
  if (p == by_page_.end()) return false;
  for (const auto& [handler, name] : p->second)
    if (name == event) return true;
  return false;
}

size_t EventListeners::count(const std::string& page) const {
  auto p = by_page_.find(page);
  return p == by_page_.end() ? 0 : p->second.size();
}

void install_plugins(IpcRouter& r, const host::AppConfig& cfg, PluginHost& host, AppHandle& app,
                     EventListeners& listeners) {
  r.add_plugin_command("plugin:event|listen", [&listeners](PluginCall& c) {
    if (!c.args.contains("event") || !c.args["event"].is_string()) {
      c.reply.reject(Json("invalid args `event` for command `listen`: missing event name"));
      return;
    }
    long long id = c.args.value("handler", 0LL);
    listeners.listen(c.page, c.args["event"].get<std::string>(), id);
    c.reply.resolve(Json(id));
  });
  r.add_plugin_command("plugin:event|unlisten", [&listeners](PluginCall& c) {
    listeners.unlisten(c.page, c.args.value("eventId", 0LL));
    c.reply.resolve(Json(nullptr));
  });
  r.add_plugin_command("plugin:event|emit", [&app](PluginCall& c) {
    if (!c.args.contains("event") || !c.args["event"].is_string()) {
      c.reply.reject(Json("invalid args `event` for command `emit`: missing event name"));
      return;
    }
    app.emit(c.args["event"].get<std::string>(), c.args.value("payload", Json(nullptr)));
    c.reply.resolve(Json(nullptr));
  });
  r.add_plugin_command("plugin:app|version", [&cfg](PluginCall& c) { c.reply.resolve(Json(cfg.version)); });
  r.add_plugin_command("plugin:app|name", [&cfg](PluginCall& c) { c.reply.resolve(Json(cfg.product_name)); });
  r.add_plugin_command("plugin:app|identifier", [&cfg](PluginCall& c) { c.reply.resolve(Json(cfg.identifier)); });

  r.add_plugin_command("plugin:window|is_maximized",
                       [&host](PluginCall& c) { c.reply.resolve(Json(host.is_maximized(c.window_label))); });
  r.add_plugin_command("plugin:window|minimize", [&host](PluginCall& c) {
    host.minimize(c.window_label);
    c.reply.resolve(Json(nullptr));
  });
  r.add_plugin_command("plugin:window|toggle_maximize", [&host](PluginCall& c) {
    host.toggle_maximize(c.window_label);
    c.reply.resolve(Json(nullptr));
  });
  r.add_plugin_command("plugin:window|close", [&host](PluginCall& c) {
    // Answer first: closing may destroy the page that waits for the answer.
    c.reply.resolve(Json(nullptr));
    host.request_close(c.window_label);
  });

  bool open_enabled = cfg.plugins.contains("shell") && cfg.plugins["shell"].value("open", false);
  r.add_plugin_command("plugin:shell|open", [open_enabled, &host](PluginCall& c) {
    static const std::regex pattern(std::string(host::kOpenPattern));
    std::string path = c.args.value("path", std::string());
    if (!open_enabled || !std::regex_search(path, pattern)) {
      c.reply.reject(Json(fmt::format("scoped command argument at position 0 was found, but failed regex validation {}",
                                      host::kOpenPattern)));
      return;
    }
    auto opened = host.open_in_browser(path);
    if (!opened) {
      c.reply.reject(Json(fmt::format("failed to open: {}", opened.error())));
      return;
    }
    c.reply.resolve(Json(nullptr));
  });
}

}  // namespace nimbolane::shell
