/*
 * Decides whether a front-end call to a plug-in command is allowed, and with which scopes. The
 * static command list is expanded once by build() into a map from identifiers such as
 * "plugin:fs|mkdir" to grants, which permission_set() then shares read-only. For a call, check()
 * looks up the identifier, keeps the grants that fit the caller's origin, window and web view, and
 * gathers their scopes. A command with no entry, or with no fitting grant, yields nothing.
 */
#include "host/permissions.hpp"

#include <fmt/format.h>

#include <initializer_list>

namespace nimbolane::host {
namespace {

using Json = nlohmann::json;

struct PluginCommands {
  const char* plugin;
  std::initializer_list<const char*> commands;
};

// An allow list: a command left out here gets no grant, so "plugin:fs|remove", for example, is
// refused. Names must match the caller's identifier exactly.
const PluginCommands kGranted[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
      "version", "shell_version"}},
    {"autostart", {"disable", "enable", "is_enabled"}},
    {"dialog", {"confirm", "message", "open", "save"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"fs",
     {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next", "write_text_file"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new", "popup", "prepend",
      "remove", "remove_at", "set_accelerator", "set_as_app_menu", "set_as_help_menu_for_nsapp",
      "set_as_window_menu", "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon", "set_text",
      "text"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active", "get_pending",
      "is_permission_granted", "list_channels", "notify", "permission_state", "register_action_types",
      "register_listener", "remove_active", "request_permission", "show"}},
    {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"process", {"exit", "restart"}},
    {"resources", {"close"}},
    {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"updater", {"check", "download", "download_and_install", "install"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",     "available_monitors",
      "close",             "current_monitor",
      "cursor_position",   "get_all_windows",
      "hide",              "inner_position",
      "inner_size",        "internal_toggle_maximize",
      "is_always_on_top",  "is_closable",
      "is_decorated",      "is_enabled",
      "is_focused",        "is_fullscreen",
      "is_maximizable",    "is_maximized",
      "is_minimizable",    "is_minimized",
      "is_resizable",      "is_visible",
      "maximize",          "minimize",
      "monitor_from_point", "outer_position",
      "outer_size",        "primary_monitor",
      "scale_factor",      "scene_identifier",
      "set_focus",         "show",
      "theme",             "title",
      "toggle_maximize"}},
};

// The empty second list places no limit on the web view inside the window. Without a scope number
// the grant allows the command but adds nothing to command_scopes.
Grant main_window_grant(std::optional<int> scope = std::nullopt) {
  return Grant{{"main"}, {}, Origin::Local, scope};
}

PermissionSet build() {
  PermissionSet set;
  for (const auto& pc : kGranted)
    for (const char* cmd : pc.commands)
      set.grants[fmt::format("plugin:{}|{}", pc.plugin, cmd)].push_back(main_window_grant());
  // The side-car cores may be spawned by name with any arguments; the unscoped grant stays beside it.
  set.grants["plugin:shell|spawn"].push_back(main_window_grant(1));
  // The key must equal the number given to the spawn grant above, since check() looks it up with
  // at(), which throws when it is missing.
  set.command_scopes[1] = Json{{"allow",
                                Json::array({Json{{"args", true}, {"name", "xray"}, {"sidecar", true}},
                                             Json{{"args", true}, {"name", "sing-box"}, {"sidecar", true}}})},
                               {"deny", Json::array()}};
  // Keyed by the bare plug-in name, as check() cuts it out of the identifier.
  set.plugin_scopes["fs"] = Json{{"allow", Json::array()}, {"deny", Json::array()}};
  return set;
}

// Labels are compared whole, with no wildcards. An empty list matches nothing, so a grant that
// names no window never applies.
bool matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns)
    if (p == label) return true;
  return false;
}

}  // namespace

// Built on the first call; the language makes that initialisation happen once even when threads
// race to it.
const PermissionSet& permission_set() {
  static const PermissionSet set = build();
  return set;
}

std::optional<Allowed> check(const PermissionSet& set, std::string_view identifier, const CallerInfo& caller) {
  auto it = set.grants.find(identifier);
  if (it == set.grants.end()) return std::nullopt;
  std::optional<Allowed> allowed;
  // All grants are tried rather than stopping at the first fit, because a later one may add a
  // scope. A spawn from the main window fits two: the first allows it, the second contributes the
  // side-car scope.
  for (const Grant& g : it->second) {
    if (g.origin != caller.origin) continue;
    // A grant names windows here; a web-view pattern, when present, must match too.
    if (!matches(g.windows, caller.window_label)) continue;
    if (!g.webviews.empty() && !matches(g.webviews, caller.webview_label)) continue;
    // The plug-in scope depends on the identifier alone, so it is filled in once, at the first
    // grant that fits.
    if (!allowed) {
      allowed.emplace();
      // Seven is the length of "plugin:". In "plugin:fs|mkdir" the bar is at 9, so two characters
      // are taken, giving "fs". Keys added to the grants must keep this shape.
      auto plugin = identifier.substr(7, identifier.find('|') - 7);
      auto ps = set.plugin_scopes.find(plugin);
      // A plug-in without an entry gets JSON null, which stays distinct from the empty allow and
      // deny lists stored for "fs".
      allowed->plugin_scope = ps == set.plugin_scopes.end() ? Json(nullptr) : ps->second;
    }
    if (g.scope) allowed->command_scopes.push_back(set.command_scopes.at(*g.scope));
  }
  // Still empty if no grant fitted. An allowed call may also carry an empty command_scopes, so
  // callers must test the optional and not the list.
  return allowed;
}

std::string refusal_text(std::string_view identifier) { return fmt::format("Command {} not allowed by ACL", identifier); }

}  // namespace nimbolane::host
