#include "shell/plugins.hpp"

#include <fmt/format.h>

#include <climits>
#include <regex>

#include "host/config.hpp"

namespace nimbolane::shell {

std::string to_page_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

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

void EventListeners::page_loaded(const std::string& page) { by_page_.erase(page); }

size_t EventListeners::count(const std::string& page) const {
  auto p = by_page_.find(page);
  return p == by_page_.end() ? 0 : p->second.size();
}

namespace {

// The page's arguments, read the way the dispatcher reads a command's: a
// value of the wrong type is refused with a text that says so, never thrown.
Fallible<void> require_object(const PluginCall& c, std::string_view command) {
  if (c.args.is_object()) return {};
  return failure(fmt::format("invalid args for command `{}`: expected an object", command));
}

Fallible<long long> integer_arg(const PluginCall& c, std::string_view key, std::string_view command) {
  auto it = c.args.find(key);
  if (it == c.args.end()) return 0LL;
  if (!it->is_number_integer()) return failure(fmt::format("invalid args `{}` for command `{}`: expected an integer", key, command));
  if (it->is_number_unsigned() && it->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))
    return failure(fmt::format("invalid args `{}` for command `{}`: expected an integer", key, command));
  return it->get<long long>();
}

Fallible<std::string> string_arg(const PluginCall& c, std::string_view key, std::string_view command) {
  auto it = c.args.find(key);
  if (it == c.args.end()) return std::string();
  if (!it->is_string()) return failure(fmt::format("invalid args `{}` for command `{}`: expected a string", key, command));
  return it->get<std::string>();
}

}  // namespace

void install_plugins(IpcRouter& r, const host::AppConfig& cfg, PluginHost& host, AppHandle& app,
                     EventListeners& listeners) {
  r.add_plugin_command("plugin:event|listen", [&listeners](PluginCall& c) {
    if (auto shaped = require_object(c, "listen"); !shaped) return c.reply.reject(Json(shaped.error()));
    if (!c.args.contains("event") || !c.args["event"].is_string()) {
      c.reply.reject(Json("invalid args `event` for command `listen`: missing event name"));
      return;
    }
    auto id = integer_arg(c, "handler", "listen");
    if (!id) return c.reply.reject(Json(id.error()));
    listeners.listen(c.page, c.args["event"].get<std::string>(), *id);
    c.reply.resolve(Json(*id));
  });
  r.add_plugin_command("plugin:event|unlisten", [&listeners](PluginCall& c) {
    if (auto shaped = require_object(c, "unlisten"); !shaped) return c.reply.reject(Json(shaped.error()));
    auto id = integer_arg(c, "eventId", "unlisten");
    if (!id) return c.reply.reject(Json(id.error()));
    listeners.unlisten(c.page, *id);
    c.reply.resolve(Json(nullptr));
  });
  r.add_plugin_command("plugin:event|emit", [&app](PluginCall& c) {
    if (auto shaped = require_object(c, "emit"); !shaped) return c.reply.reject(Json(shaped.error()));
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
    if (auto shaped = require_object(c, "open"); !shaped) return c.reply.reject(Json(shaped.error()));
    auto given = string_arg(c, "path", "open");
    if (!given) return c.reply.reject(Json(given.error()));
    const std::string& path = *given;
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
