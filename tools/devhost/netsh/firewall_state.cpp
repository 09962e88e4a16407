/*
 * Completes the stored state with defaults before the caller's change sees it, so callers can use
 * "policies" and "rules" without checking for them.
 */
#include "firewall_state.hpp"

#include "os/posix/host_document.hpp"

namespace netsh {

std::optional<std::string> update_firewall(const std::function<bool(nlohmann::json&)>& change) {
  static const nimbolane::os::posix::HostDocument doc("firewall.json");
  auto stored = doc.update([&](nlohmann::json& state) {
    bool fresh = !state.is_object();
    if (fresh) state = nlohmann::json::object();
    if (!state.contains("policies")) {
      for (const char* p : kProfiles) state["policies"][p] = kDefaultPolicy;
    }
    if (!state.contains("rules")) state["rules"] = nlohmann::json::array();
    // `change` stands first because || would otherwise skip it for a fresh state.
    return change(state) || fresh;
  });
  if (!stored) return stored.error();
  return std::nullopt;
}

}  // namespace netsh
