#pragma once
// The emulated network adapters, "adapters.json" in the host root, shared by
// the stand-ins that list or change them (netsh, the tunnel core and the
// adapter scripts):
//   {"adapters": [{"index": 12, "name": "Ethernet", "type": "dedicated",
//                  "enabled": true, "connected": true, "metric": 25, "mtu": 1500,
//                  "dhcp": true, "addresses": [{"address": "192.168.1.10", "prefix": 24}],
//                  "gateway": "192.168.1.1"}, ...]}
// "type" is "loopback" for the loopback pseudo-interface and "dedicated" for
// every other adapter; "gateway" may be null. Adapters keep the order they
// were added in; keys not named here are kept as they are. A host root without
// the file has what a fresh Windows machine has: the loopback
// pseudo-interface and one connected wired adapter.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "os/posix/host_document.hpp"

namespace devhost::adapters {

inline nlohmann::json default_adapters() {
  using J = nlohmann::json;
  return J::array({
      J{{"index", 1},
        {"name", "Loopback Pseudo-Interface 1"},
        {"type", "loopback"},
        {"enabled", true},
        {"connected", true},
        {"metric", 75},
        {"mtu", 4294967295u},
        {"dhcp", false},
        {"addresses", J::array({J{{"address", "127.0.0.1"}, {"prefix", 8}}})},
        {"gateway", nullptr}},
      J{{"index", 12},
        {"name", "Ethernet"},
        {"type", "dedicated"},
        {"enabled", true},
        {"connected", true},
        {"metric", 25},
        {"mtu", 1500},
        {"dhcp", true},
        {"addresses", J::array({J{{"address", "192.168.1.10"}, {"prefix", 24}}})},
        {"gateway", "192.168.1.1"}},
  });
}

inline const nimbolane::os::posix::HostDocument& document() {
  static const nimbolane::os::posix::HostDocument doc("adapters.json");
  return doc;
}

// The adapter list (an array), or the error text when the document cannot be
// read or does not hold one.
inline std::variant<nlohmann::json, std::string> read() {
  auto doc = document().read();
  if (!doc) return doc.error();
  auto& state = *doc;
  if (state.is_null()) return default_adapters();
  if (!state.is_object() || !state.contains("adapters") || !state["adapters"].is_array())
    return document().path() + ": no \"adapters\" list";
  return state["adapters"];
}

// Runs `change` on the adapter list under the document's lock; writes when
// it answers true. The error text when the state cannot be read or written.
inline std::optional<std::string> update(const std::function<bool(nlohmann::json&)>& change) {
  std::optional<std::string> shape_error;
  auto stored = document().update([&](nlohmann::json& state) {
    bool fresh = state.is_null();
    if (fresh) state = nlohmann::json{{"adapters", default_adapters()}};
    if (!state.is_object() || !state.contains("adapters") || !state["adapters"].is_array()) {
      shape_error = document().path() + ": no \"adapters\" list";
      return false;
    }
    return change(state["adapters"]) || fresh;
  });
  return stored ? shape_error : stored.error();
}

}  // namespace devhost::adapters
