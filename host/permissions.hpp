#pragma once
// The permission set: which plug-in commands the front end may call, from
// which window and which origin, with the scopes handed to the plug-in.
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nimbolane::host {

enum class Origin { Local, Remote };

struct Grant {
  std::vector<std::string> windows;   // window-label patterns
  std::vector<std::string> webviews;  // web-view label patterns
  Origin origin = Origin::Local;
  std::optional<int> scope;  // command scope number
};

struct PermissionSet {
  std::map<std::string, std::vector<Grant>, std::less<>> grants;  // by command identifier
  std::map<int, nlohmann::json> command_scopes;                      // {"allow": [...], "deny": [...]}
  std::map<std::string, nlohmann::json, std::less<>> plugin_scopes;  // by plug-in name
};

const PermissionSet& permission_set();

struct CallerInfo {
  std::string_view window_label;
  std::string_view webview_label;
  Origin origin;
};

// What an allowed call carries to its plug-in.
struct Allowed {
  std::vector<nlohmann::json> command_scopes;
  nlohmann::json plugin_scope;
};

// Nothing when no grant matches; the caller then refuses with refusal_text().
std::optional<Allowed> check(const PermissionSet& set, std::string_view identifier, const CallerInfo& caller);

std::string refusal_text(std::string_view identifier);

}  // namespace nimbolane::host
