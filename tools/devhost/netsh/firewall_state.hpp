#pragma once
// The emulated Windows Firewall, "firewall.json" in the host root:
//   {"policies": {"domainprofile": "blockinbound,allowoutbound", ...},
//    "rules": [{"name": ..., "dir": ..., "action": ..., <other key=value>...}]}
// Rules keep the order they were added in, with their keys in lower case and
// their values exactly as given. A fresh host root has the Windows default
// policy on all three profiles and no rules.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace netsh {

inline constexpr const char* kProfiles[] = {"domainprofile", "privateprofile", "publicprofile"};
inline constexpr const char* kDefaultPolicy = "blockinbound,allowoutbound";

// Runs `change` on the state under the document's lock; writes when it answers
// true. The error text when the state cannot be read or written.
std::optional<std::string> update_firewall(const std::function<bool(nlohmann::json&)>& change);

}  // namespace netsh
