#include "installer/helper/cleanup.hpp"

#include <sstream>
#include <string>
#include <variant>

#include "commands/connection/kill_switch.hpp"
#include "commands/connection/system_proxy.hpp"

namespace nimbolane::installer {

void switch_proxy_off(os::Os& os) {
  connection::disable_system_proxy(os);
  // Its refresh runs on a thread of its own; this process may end before it.
  connection::notify_proxy_change(*os.registry);
}

namespace {

// netsh answers a delete that matched no rule with "No rules match" and a failure.
bool deleted_rule(os::Os& os, const std::string& name) {
  return std::holds_alternative<std::string>(
      connection::run_netsh(os, {"advfirewall", "firewall", "delete", "rule", "name=" + name}));
}

bool holds_block(os::Os& os, const char* profile) {
  auto shown = connection::run_netsh(os, {"advfirewall", "show", profile, "firewallpolicy"});
  auto* out = std::get_if<std::string>(&shown);
  if (out == nullptr) return false;
  std::istringstream words(*out);
  for (std::string word; words >> word;)
    if (auto policy = connection::firewall_policy_of(word)) return *policy == connection::kBlockPolicy;
  return false;
}

}  // namespace

bool lift_kill_switch(os::Os& os) {
  bool ours = false;
  for (const char* part : {"App", "Xray", "Singbox", "Loopback", "DHCP"})
    ours = deleted_rule(os, std::string(connection::kRulePrefix) + part) || ours;
  bool lifted = false;
  if (ours)
    for (const char* profile : connection::kFirewallProfiles)
      if (holds_block(os, profile) && !connection::set_firewall_policy(os, profile, connection::kRestoredPolicy))
        lifted = true;
  return lifted;
}

}  // namespace nimbolane::installer
