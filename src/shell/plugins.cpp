/*
 * Connects the page's plug-in commands to the program. install_plugins registers handlers with the
 * router; they check the JSON arguments, call the host, the app or the file scope, and answer
 * through the call's reply. Event, app, window and shell commands are added in every case, the
 * other groups only when setup registers their name. Dialogs answer later through a callback, and
 * paths picked there are admitted to the file scope that the fs commands go through. Handlers hold
 * references to the config, host, app and listeners, so those must outlive the router's use of
 * them.
 */
#include "shell/plugins.hpp"

#include <fmt/format.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <system_error>

#include "host/config.hpp"
#include "shell/updater.hpp"
#include "text/paths.hpp"

namespace nimbolane::shell {

// The replace handler turns invalid UTF-8 into U+FFFD. The library's default would throw, and one
// bad byte in a file name or message would then cost the page the whole value.
std::string to_page_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A string comes back bare, without JSON quotes, so a plain message reads as text. Other values
// are written as JSON: null becomes the text null.
std::string rejection_text(const Json& value) {
  return value.is_string() ? value.get<std::string>() : to_page_json(value);
}

// Both values are written as JSON, so quotes and backslashes in them are escaped and cannot end
// the script's argument early. Event tick with payload {"n":1} ends in dispatch("tick", {"n":1}).
// The leading test makes the script do nothing on a page where the object is not set up.
std::string event_script(const std::string& event, const Json& payload) {
  return fmt::format("window.__NIMBOLANE__ && window.__NIMBOLANE__.dispatch({}, {});", to_page_json(Json(event)),
                     to_page_json(payload));
}

// The handler number is the key within a page, so registering the same number again replaces its
// event instead of adding a second entry. Two pages may use the same number without touching each
// other.
void EventListeners::listen(const std::string& page, const std::string& event, long long handler) {
  by_page_[page][handler] = event;
}

// An unknown page or handler is ignored, so unlistening twice does no harm. The page's own entry
// stays, even when it becomes empty.
void EventListeners::unlisten(const std::string& page, long long handler) {
  auto p = by_page_.find(page);
  if (p != by_page_.end()) p->second.erase(handler);
}

// Entries are keyed by handler, not by event, so this walks the page's handlers until one carries
// the name.
bool EventListeners::listens(const std::string& page, const std::string& event) const {
  auto p = by_page_.find(page);
  if (p == by_page_.end()) return false;
  for (const auto& [handler, name] : p->second)
    if (name == event) return true;
  return false;
}

// Drops the page's registrations in one go, so handlers registered by the document that was there
// before no longer count as listening.
void EventListeners::page_loaded(const std::string& page) { by_page_.erase(page); }

size_t EventListeners::count(const std::string& page) const {
  auto p = by_page_.find(page);
  return p == by_page_.end() ? 0 : p->second.size();
}

namespace {

// The page's arguments, read the way the dispatcher reads a command's: a
// value of the wrong type is refused with a text that says so, never thrown.
Fallible<void> require_object(const PluginCall& c, std::string_view command) {
  // The library's find reports nothing found on a value that is not an object. Without this check
  // an array such as [7] would pass as a call whose arguments are all missing, and the defaults
  // would apply.
  if (c.args.is_object()) return {};
  return failure(fmt::format("invalid args for command `{}`: expected an object", command));
}

// A missing key reads as 0, but an explicit null is refused, as is a number written with a
// fraction such as 1.0, which JSON parses as floating point.
Fallible<long long> integer_arg(const PluginCall& c, std::string_view key, std::string_view command) {
  auto it = c.args.find(key);
  if (it == c.args.end()) return 0LL;
  if (!it->is_number_integer())
    return failure(fmt::format("invalid args `{}` for command `{}`: expected an integer", key, command));
  // The library stores non-negative integers as unsigned. 9223372036854775808 is one above the
  // largest long long and would turn negative in the conversion below, so it is refused here.
  if (it->is_number_unsigned() && it->get<unsigned long long>() > static_cast<unsigned long long>(LLONG_MAX))
    return failure(fmt::format("invalid args `{}` for command `{}`: expected an integer", key, command));
  return it->get<long long>();
}

// A missing key gives an empty string, while null counts as a wrong type. text_arg differs in that
// it takes null as missing too.
Fallible<std::string> string_arg(const PluginCall& c, std::string_view key, std::string_view command) {
  auto it = c.args.find(key);
  if (it == c.args.end()) return std::string();
  if (!it->is_string())
    return failure(fmt::format("invalid args `{}` for command `{}`: expected a string", key, command));
  return it->get<std::string>();
}

// Takes the object to search rather than the call, so it can read nested options as well as
// top-level arguments. Missing and null both mean false; 0 or "false" are refused, not converted.
Fallible<bool> bool_arg(const Json& obj, std::string_view key, std::string_view command) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return false;
  if (!it->is_boolean())
    return failure(fmt::format("invalid args `{}` for command `{}`: expected a boolean", key, command));
  return it->get<bool>();
}

// The caller cannot tell a missing value, a null and an empty string apart: all three come back as
// empty text.
Fallible<std::string> text_arg(const Json& obj, std::string_view key, std::string_view command) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string())
    return failure(fmt::format("invalid args `{}` for command `{}`: expected a string", key, command));
  return it->get<std::string>();
}

// The dialogs' settings sit in an "options" object; none of them is required.
Fallible<Json> options_arg(const PluginCall& c, std::string_view command) {
  // Callers rely on getting an object back, if perhaps an empty one, so they can look up keys
  // without testing the shape again.
  if (auto shaped = require_object(c, command); !shaped) return shaped.failure();
  auto it = c.args.find("options");
  if (it == c.args.end() || it->is_null()) return Json::object();
  if (!it->is_object())
    return failure(fmt::format("invalid args `options` for command `{}`: expected an object", command));
  return *it;
}

// Serves both message and confirm, which differ only in the flag and in the command name used in
// refusals. The first bad argument ends the reading, so no half-filled dialog reaches the host.
Fallible<MessageDialog> message_dialog(const PluginCall& c, std::string_view command, bool confirm) {
  if (auto shaped = require_object(c, command); !shaped) return shaped.failure();
  MessageDialog d;
  d.confirm = confirm;
  // The one required argument: a missing or null message is refused, although an empty string
  // passes.
  auto message = c.args.find("message");
  if (message == c.args.end() || !message->is_string())
    return failure(fmt::format("invalid args `message` for command `{}`: expected a string", command));
  d.message = message->get<std::string>();
  auto title = text_arg(c.args, "title", command);
  if (!title) return title.failure();
  d.title = *title;
  auto kind = text_arg(c.args, "kind", command);
  if (!kind) return kind.failure();
  // An empty kind or "info" matches no assignment and keeps the default of MessageDialog. Any
  // other word is refused, and the comparison is case-sensitive, so "Warning" fails.
  if (*kind == "warning")
    d.kind = MessageDialog::Kind::Warning;
  else if (*kind == "error")
    d.kind = MessageDialog::Kind::Error;
  else if (!kind->empty() && *kind != "info")
    return failure(fmt::format("invalid args `kind` for command `{}`: expected info, warning or error", command));
  auto ok = text_arg(c.args, "okLabel", command);
  if (!ok) return ok.failure();
  d.ok_label = *ok;
  auto cancel = text_arg(c.args, "cancelLabel", command);
  if (!cancel) return cancel.failure();
  d.cancel_label = *cancel;
  return d;
}

// Serves both open and save. Unlike the message dialog, its settings come from the nested options
// object, and a call without one yields a dialog with default settings.
Fallible<FileDialog> file_dialog(const PluginCall& c, std::string_view command, bool save) {
  auto options = options_arg(c, command);
  if (!options) return options.failure();
  FileDialog d;
  d.save = save;
  auto title = text_arg(*options, "title", command);
  if (!title) return title.failure();
  d.title = *title;
  auto path = text_arg(*options, "defaultPath", command);
  if (!path) return path.failure();
  d.default_path = *path;
  // A save dialog does not look at these two settings at all, so even a wrongly typed value there
  // causes no refusal.
  if (!save) {
    auto multiple = bool_arg(*options, "multiple", command);
    if (!multiple) return multiple.failure();
    d.multiple = *multiple;
    auto directory = bool_arg(*options, "directory", command);
    if (!directory) return directory.failure();
    d.directory = *directory;
  }
  auto filters = options->find("filters");
  if (filters != options->end() && !filters->is_null()) {
    const auto bad = fmt::format(
        "invalid args `filters` for command `{}`: expected a list of {{name, extensions}} objects", command);
    if (!filters->is_array()) return failure(bad);
    for (const Json& f : *filters) {
      // The contains tests must come before the lookups: f is const, and operator[] on a const
      // JSON object requires the key to exist. A single malformed filter refuses the whole call,
      // while an empty extensions list is accepted.
      if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("extensions") ||
          !f["extensions"].is_array())
        return failure(bad);
      FileFilter filter{f["name"].get<std::string>(), {}};
      for (const Json& e : f["extensions"]) {
        if (!e.is_string()) return failure(bad);
        filter.extensions.push_back(e.get<std::string>());
      }
      d.filters.push_back(std::move(filter));
    }
  }
  return d;
}

// Names are compared exactly, and a name registered twice still counts once, so the caller
// installs that group a single time.
bool registered(const PluginSetup& setup, std::string_view name) {
  for (const auto& r : setup.registrations)
    if (r.name == name) return true;
  return false;
}

// The replies of the dialogs arrive later, from the shell's loop.
using SharedReply = std::shared_ptr<commands::Reply>;

// Each outer lambda is a small factory that fixes one flag and returns the handler, so a pair of
// commands shares one body and differs only in that flag.
void install_dialog(IpcRouter& r, PluginHost& host, FsScope& fs) {
  auto message = [&host](bool confirm) {
    return [&host, confirm](PluginCall& c) {
      auto d = message_dialog(c, confirm ? "confirm" : "message", confirm);
      if (!d) return c.reply.reject(Json(d.error()));
      // The call lives only as long as the router's handling of it, while the dialog may answer
      // after that, so the reply is moved out. It sits behind a shared pointer because
      // std::function needs a callback that can be copied.
      auto reply = std::make_shared<commands::Reply>(std::move(c.reply));
      host.show_message(c.window_label, *d, [reply](bool accepted) { reply->resolve(Json(accepted)); });
    };
  };
  r.add_plugin_command("plugin:dialog|message", message(false));
  r.add_plugin_command("plugin:dialog|confirm", message(true));
  auto files = [&host, &fs](bool save) {
    return [&host, &fs, save](PluginCall& c) {
      auto d = file_dialog(c, save ? "save" : "open", save);
      if (!d) return c.reply.reject(Json(d.error()));
      auto reply = std::make_shared<commands::Reply>(std::move(c.reply));
      bool multiple = d->multiple;
      host.show_file_dialog(c.window_label, *d, [reply, &fs, multiple](std::optional<std::vector<std::string>> picked) {
        // Closing the dialog without a choice is no error: the page gets null, and nothing is
        // admitted to the scope.
        if (!picked || picked->empty()) return reply->resolve(Json(nullptr));
        // What the user picked is theirs to have the page read or write.
        for (const auto& p : *picked) fs.admit(p);
        // The shape follows what was asked for, not how many files were picked: with multiple set,
        // one file still arrives as a list of one.
        if (multiple) return reply->resolve(Json(*picked));
        reply->resolve(Json(picked->front()));
      });
    };
  };
  r.add_plugin_command("plugin:dialog|open", files(false));
  r.add_plugin_command("plugin:dialog|save", files(true));
}

// Both arguments are required and must be strings, though empty contents are allowed. Whether the
// path may be written is left to FsScope, whose error text goes to the page unchanged.
void install_fs(IpcRouter& r, FsScope& fs) {
  r.add_plugin_command("plugin:fs|write_text_file", [&fs](PluginCall& c) {
    if (auto shaped = require_object(c, "write_text_file"); !shaped) return c.reply.reject(Json(shaped.error()));
    auto path = c.args.find("path");
    if (path == c.args.end() || !path->is_string())
      return c.reply.reject(Json("invalid args `path` for command `write_text_file`: expected a string"));
    auto contents = c.args.find("contents");
    if (contents == c.args.end() || !contents->is_string())
      return c.reply.reject(Json("invalid args `contents` for command `write_text_file`: expected a string"));
    const std::string& target = path->get_ref<const std::string&>();
    auto written = fs.write(target, contents->get_ref<const std::string&>());
    if (!written) return c.reply.reject(Json(written.error()));
    c.reply.resolve(Json(nullptr));
  });
}

// Reading a file the user picked in an open dialog: the imports (a file of
// links, a QR image) read it here rather than through the web view's own
// file input, whose picker an elevated window may never show. The bounds are
// far above any list of links or picture of a code.
inline constexpr std::size_t kPickedTextLimit = 32u << 20;
// Lower than the text limit because these bytes travel as decimal numbers. A byte can take four
// characters, as in "255,", so 16 MiB of file may grow to about 64 MiB of JSON.
inline constexpr std::size_t kPickedBytesLimit = 16u << 20;

// Text and bytes share one handler: the flag picks the command name for refusals, the size limit
// and the form of the answer.
void install_fs_read(IpcRouter& r, FsScope& fs) {
  auto read = [&fs](bool text) {
    return [&fs, text](PluginCall& c) {
      const char* command = text ? "read_text_file" : "read_file";
      if (auto shaped = require_object(c, command); !shaped) return c.reply.reject(Json(shaped.error()));
      auto path = c.args.find("path");
      if (path == c.args.end() || !path->is_string())
        return c.reply.reject(Json(fmt::format("invalid args `path` for command `{}`: expected a string", command)));
      auto bytes = fs.read(path->get<std::string>(), text ? kPickedTextLimit : kPickedBytesLimit);
      if (!bytes) return c.reply.reject(Json(bytes.error()));
      if (text) return c.reply.resolve(Json(*bytes));
      // The bytes as numbers, the form the page's file reads take over JSON.
      Json out = Json::array();
      // char may be signed, so byte 0x89 would otherwise go out as -119 instead of 137.
      for (char b : *bytes) out.push_back(static_cast<unsigned char>(b));
      c.reply.resolve(out);
    };
  };
  r.add_plugin_command("plugin:fs|read_text_file", read(true));
  r.add_plugin_command("plugin:fs|read_file", read(false));
}

// Neither handler resolves its reply on success, since the program is told to exit; the page hears
// back only when something was refused or failed.
void install_process(IpcRouter& r, PluginHost& host, AppHandle& app) {
  r.add_plugin_command("plugin:process|exit", [&app](PluginCall& c) {
    if (auto shaped = require_object(c, "exit"); !shaped) return c.reply.reject(Json(shaped.error()));
    // A call without a code ends with 0, the default integer_arg gives for a missing key.
    auto code = integer_arg(c, "code", "exit");
    if (!code) return c.reply.reject(Json(code.error()));
    // Checked before the cast to int, which would otherwise change the value: 4294967296 would
    // commonly narrow to 0 and look like success.
    if (*code < INT_MIN || *code > INT_MAX)
      return c.reply.reject(Json("invalid args `code` for command `exit`: expected an integer"));
    app.exit(static_cast<int>(*code));
  });
  r.add_plugin_command("plugin:process|restart", [&host, &app](PluginCall& c) {
    // The new process is started before this one is told to exit. If that fails, the program keeps
    // running and the page gets the reason.
    auto started = host.relaunch();
    if (!started) return c.reply.reject(Json(fmt::format("failed to restart: {}", started.error())));
    app.exit(0);
  });
}

void install_notification(IpcRouter& r, PluginHost& host) {
  // Desktop toasts need no permission: the page is always allowed.
  r.add_plugin_command("plugin:notification|is_permission_granted", [](PluginCall& c) { c.reply.resolve(Json(true)); });
  r.add_plugin_command("plugin:notification|request_permission",
                       [](PluginCall& c) { c.reply.resolve(Json("granted")); });
  r.add_plugin_command("plugin:notification|permission_state", [](PluginCall& c) { c.reply.resolve(Json("granted")); });
  r.add_plugin_command("plugin:notification|notify", [&host](PluginCall& c) {
    auto options = options_arg(c, "notify");
    if (!options) return c.reply.reject(Json(options.error()));
    // Only the title is required. A missing or null body becomes empty text.
    auto title = options->find("title");
    if (title == options->end() || !title->is_string())
      return c.reply.reject(Json("invalid args `title` for command `notify`: expected a string"));
    auto body = text_arg(*options, "body", "notify");
    if (!body) return c.reply.reject(Json(body.error()));
    auto shown = host.notify(Notification{title->get<std::string>(), *body});
    if (!shown) return c.reply.reject(Json(fmt::format("failed to show the notification: {}", shown.error())));
    c.reply.resolve(Json(nullptr));
  });
}

// The launch arguments come from the program's own registration and are read once, here. The page
// can turn the entry on or off but has no say in what it runs with.
void install_autostart(IpcRouter& r, const PluginSetup& setup) {
  std::vector<std::string> args;
  for (const auto& reg : setup.registrations)
    if (reg.name == "autostart" && reg.settings.contains("args") && reg.settings["args"].is_array())
      for (const Json& a : reg.settings["args"])
        if (a.is_string()) args.push_back(a.get<std::string>());
  // Copied so that the handlers own what they use: setup need not live on after installation,
  // unlike the host and app references.
  AutostartEntry entry = setup.autostart;
  const auto unavailable = Json("the start-at-log-on entry is not available");
  r.add_plugin_command("plugin:autostart|is_enabled", [entry, unavailable](PluginCall& c) {
    // Each operation is tested on its own, so a platform may supply some and leave others unset. A
    // call to an unset one is rejected with the fixed text instead of invoking an empty function.
    if (!entry.is_enabled) return c.reply.reject(unavailable);
    auto on = entry.is_enabled();
    if (!on) return c.reply.reject(Json(on.error()));
    c.reply.resolve(Json(*on));
  });
  r.add_plugin_command("plugin:autostart|enable", [entry, args, unavailable](PluginCall& c) {
    if (!entry.enable) return c.reply.reject(unavailable);
    auto done = entry.enable(args);
    if (!done) return c.reply.reject(Json(done.error()));
    c.reply.resolve(Json(nullptr));
  });
  r.add_plugin_command("plugin:autostart|disable", [entry, unavailable](PluginCall& c) {
    if (!entry.disable) return c.reply.reject(unavailable);
    auto done = entry.disable();
    if (!done) return c.reply.reject(Json(done.error()));
    c.reply.resolve(Json(nullptr));
  });
}

}  // namespace

// To be called while the program is being set up, before the page sends commands. Adding a command
// under a name already in the router replaces the earlier one, so the order matters if two groups
// ever share a name.
void install_plugins(IpcRouter& r, const host::AppConfig& cfg, PluginHost& host, AppHandle& app,
                     EventListeners& listeners, const PluginSetup& setup) {
  r.add_plugin_command("plugin:event|listen", [&listeners](PluginCall& c) {
    if (auto shaped = require_object(c, "listen"); !shaped) return c.reply.reject(Json(shaped.error()));
    if (!c.args.contains("event") || !c.args["event"].is_string()) {
      c.reply.reject(Json("invalid args `event` for command `listen`: missing event name"));
      return;
    }
    auto id = integer_arg(c, "handler", "listen");
    if (!id) return c.reply.reject(Json(id.error()));
    // Registered under the page rather than the window label, because several web views may share
    // one label and each keeps its own handlers.
    listeners.listen(c.page, c.args["event"].get<std::string>(), *id);
    // The handler number doubles as the event id: the page passes this same value back as eventId
    // to unlisten.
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
    // The payload may be of whatever JSON type the page sends, and a missing one is passed on as
    // null.
    app.emit(c.args["event"].get<std::string>(), c.args.value("payload", Json(nullptr)));
    c.reply.resolve(Json(nullptr));
  });
  r.add_plugin_command("plugin:app|version", [&cfg](PluginCall& c) { c.reply.resolve(Json(cfg.version)); });
  r.add_plugin_command("plugin:app|name", [&cfg](PluginCall& c) { c.reply.resolve(Json(cfg.product_name)); });
  r.add_plugin_command("plugin:app|identifier", [&cfg](PluginCall& c) { c.reply.resolve(Json(cfg.identifier)); });

  // Window commands act on the label recorded with the call, not on an argument, so a page
  // addresses only the window it was sent from.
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

  // Opening is off unless the config turns it on. The flag is read once at installation, so later
  // changes to the config have no effect on it.
  bool open_enabled = cfg.plugins.contains("shell") && cfg.plugins["shell"].value("open", false);
  r.add_plugin_command("plugin:shell|open", [open_enabled, &host](PluginCall& c) {
    // Compiled on the first call and kept, since building a regex costs far more than matching
    // one.
    static const std::regex pattern(std::string(host::kOpenPattern));
    if (auto shaped = require_object(c, "open"); !shaped) return c.reply.reject(Json(shaped.error()));
    auto given = string_arg(c, "path", "open");
    if (!given) return c.reply.reject(Json(given.error()));
    const std::string& path = *given;
    // regex_search accepts a match anywhere in the text, so anchoring has to come from the pattern
    // itself. A missing path is tested as an empty string, and a disabled command gives the same
    // refusal as a path that does not match.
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

  // The plug-ins the program registered, each with what it was given.
  if (registered(setup, "dialog")) install_dialog(r, host, host.fs_scope());
  // One registration named fs brings in both the write and the read commands, and both share the
  // scope that the dialogs add picked paths to.
  if (registered(setup, "fs")) install_fs(r, host.fs_scope());
  if (registered(setup, "fs")) install_fs_read(r, host.fs_scope());
  if (registered(setup, "process")) install_process(r, host, app);
  if (registered(setup, "notification")) install_notification(r, host);
  if (registered(setup, "autostart")) install_autostart(r, setup);
  // The updater gets the settings of its own registration, so this loops over the entries instead
  // of only asking whether the name is present.
  for (const auto& reg : setup.registrations)
    if (reg.name == "updater") updater::install(r, reg.settings, cfg.version, app, setup.updater);
}

}  // namespace nimbolane::shell
