#pragma once
// The emulated network adapters and Plug and Play network devices, as the
// adapter scripts and the tunnel core see them. Both live in "adapters.json"
// in the host root, which netsh lists from:
//   {"adapters": [...], "pnp_devices": [{"instance_id": "SWD\\Wintun\\{...}",
//     "friendly_name": "tun0", "description": "Wintun Userspace Tunnel",
//     "class": "Net", "status": "OK"}, ...]}
// Besides the keys netsh reads, an adapter may carry "description", "mac",
// "hidden" (shown only with -IncludeHidden), "stuck" (the removal cmdlets
// leave it in place: a driver that will not let go) and "owner_pid" (the
// tunnel core that made it). A state without "pnp_devices" has the wired
// adapter's device only.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "devhost/adapters.hpp"

namespace devhost::net {

using Json = nlohmann::json;

inline Json default_devices() {
  return Json::array({Json{{"instance_id", "PCI\\VEN_8086&DEV_15BC&SUBSYS_00008086&REV_10\\3&11583659&0&FE"},
                           {"friendly_name", "Intel(R) Ethernet Connection (7) I219-V"},
                           {"description", "Intel(R) Ethernet Connection (7) I219-V"},
                           {"class", "Net"},
                           {"status", "OK"}}});
}

// The adapters and devices, or the error text when the state cannot be read.
struct State {
  Json adapters = Json::array();
  Json devices = Json::array();
};

inline std::variant<State, std::string> read() {
  auto doc = devhost::adapters::document().read();
  if (!doc) return doc.error();
  const Json& state = *doc;
  State out;
  if (state.is_null()) {
    out.adapters = devhost::adapters::default_adapters();
    out.devices = default_devices();
    return out;
  }
  if (!state.is_object() || !state.contains("adapters") || !state["adapters"].is_array())
    return devhost::adapters::document().path() + ": no \"adapters\" list";
  out.adapters = state["adapters"];
  out.devices = state.contains("pnp_devices") && state["pnp_devices"].is_array() ? state["pnp_devices"] : default_devices();
  return out;
}

// Runs `change` on both lists under the document's lock and writes them back
// when it answers true. The error text when the state cannot be read or written.
inline std::optional<std::string> update(const std::function<bool(Json& adapters, Json& devices)>& change) {
  std::optional<std::string> shape_error;
  auto stored = devhost::adapters::document().update([&](Json& state) {
    bool fresh = state.is_null();
    if (fresh) state = Json{{"adapters", devhost::adapters::default_adapters()}};
    if (!state.is_object() || !state.contains("adapters") || !state["adapters"].is_array()) {
      shape_error = devhost::adapters::document().path() + ": no \"adapters\" list";
      return false;
    }
    bool no_devices = !state.contains("pnp_devices") || !state["pnp_devices"].is_array();
    if (no_devices) state["pnp_devices"] = default_devices();
    return change(state["adapters"], state["pnp_devices"]) || fresh || no_devices;
  });
  return stored ? shape_error : stored.error();
}

inline char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string text_of(const Json& object, const char* key, std::string fallback = "") {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string()) return fallback;
  return object[key].get<std::string>();
}

// Get-NetAdapter's Status: "Up", "Disconnected" or "Disabled".
inline std::string adapter_status(const Json& adapter) {
  if (!adapter.value("enabled", true)) return "Disabled";
  return adapter.value("connected", true) ? "Up" : "Disconnected";
}

}  // namespace devhost::net
