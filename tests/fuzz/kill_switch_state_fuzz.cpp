// The kill switch's state file, read at start to lift a block a crash left.
#include <nlohmann/json.hpp>

#include "commands/connection/kill_switch.hpp"
#include "fuzz_support.hpp"

using namespace nimbolane;

// Feeds arbitrary bytes to the state parser and accepts a refusal, so the properties bind only
// states that parsed. Each kept policy must already equal its own normalised form and sit under a
// listed profile. The state is then written out and parsed again, and must compare equal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto state = connection::parse_kill_switch_state(fuzz::as_text(data, size));
  if (!state) return 0;
  for (const auto& [profile, policy] : state->policies) {
    fuzz::check(connection::firewall_policy_of(policy) == policy, "a kept policy is one netsh accepts, in lower case");
    bool known = false;
    for (const char* p : connection::kFirewallProfiles) known = known || profile == p;
    fuzz::check(known, "a kept policy belongs to a firewall profile");
  }
  std::string text = connection::kill_switch_state_text(*state);
  fuzz::check(nlohmann::json::accept(text), "the written state is JSON");
  // Searching backwards from position 0 makes this a prefix test, so indentation and member order
  // both count.
  fuzz::check(text.rfind("{\n  \"active\"", 0) == 0, "the written state has \"active\" first");
  auto again = connection::parse_kill_switch_state(text);
  fuzz::check(again.has_value() && *again == *state, "the state survives being written and read again");
  return 0;
}
