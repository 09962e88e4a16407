#pragma once
// The firewall kill switch: when a connection fails, Windows Firewall blocks
// everything on all three profiles except the program, its cores, loopback
// and DHCP, so that nothing leaves the machine outside the tunnel. All of it
// goes through netsh. Whether it is engaged is kept in "killswitch-state.json"
// so that the next run can lift a block that a crash left behind.
#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "commands/command.hpp"
#include "fallible.hpp"
#include "os/os.hpp"

namespace nimbolane::commands {
class Bodies;
}

namespace nimbolane::connection {

inline constexpr std::string_view kRulePrefix = "Nimbolane_KillSwitch_";
inline constexpr const char* kBlockPolicy = "blockinbound,blockoutbound";
// What a profile is set back to when its policy before engaging is unknown.
inline constexpr const char* kRestoredPolicy = "blockinbound,allowoutbound";
inline constexpr std::array<const char*, 3> kFirewallProfiles = {"domainprofile", "privateprofile", "publicprofile"};

struct KillSwitchState {
  bool active = false;
  std::vector<std::string> allowed_paths;  // the program first, then the cores, as the rules were added
  // Each profile's policy as found before engaging, in lower case; a profile
  // without one is restored to kRestoredPolicy. Files of older versions have none.
  std::map<std::string, std::string> policies;
  bool operator==(const KillSwitchState&) const = default;
};

// How long one kill-switch command may take in all: an engage runs up to 23
// netsh processes, a lift 8, each of them bounded too.
inline constexpr std::chrono::seconds kKillSwitchCommandBound{60};

// While it lives, the netsh runs of this thread share one bound: each gets
// what is left of it, and none starts once it is spent. Inside another bound
// it ends no later than that one, unless it is `fresh`.
class CommandBound {
 public:
  explicit CommandBound(std::chrono::milliseconds bound = kKillSwitchCommandBound, bool fresh = false);
  ~CommandBound();
  CommandBound(const CommandBound&) = delete;
  CommandBound& operator=(const CommandBound&) = delete;

 private:
  std::optional<std::chrono::steady_clock::time_point> outer_;
};

// The failure text of a netsh run.
struct NetshFailure {
  std::string text;
};

// Runs netsh hidden with exactly `args`; its standard output (invalid UTF-8
// replaced, untrimmed) when it exits with 0.
std::variant<std::string, NetshFailure> run_netsh(os::Os& os, const std::vector<std::string>& args);
// `args` as the failure texts quote them: ["a", "b\\c"].
std::string netsh_arg_list(const std::vector<std::string>& args);

std::optional<NetshFailure> set_firewall_policy(os::Os& os, std::string_view profile, std::string_view policy);
// The "in" rule, then the "out" rule; the first failure ends it.
std::optional<NetshFailure> add_program_rule(os::Os& os, std::string_view name, std::string_view program);
// An optional rule that fails is logged and counts as success.
std::optional<NetshFailure> add_loopback_rule(os::Os& os, std::string_view direction, std::string_view address,
                                              bool required);
// Every rule of ours, by name; failures (a name without rules) are ignored.
void delete_kill_switch_rules(os::Os& os);
// `text` as a firewall policy "<inbound>,<outbound>" in lower case, or nothing
// when it is not one netsh accepts.
std::optional<std::string> firewall_policy_of(std::string_view text);
// The profile's current policy as netsh shows it; nothing when netsh fails or
// shows none.
std::optional<std::string> shown_firewall_policy(os::Os& os, std::string_view profile);
// The same, and nothing for our own block too (see the definition).
std::optional<std::string> read_firewall_policy(os::Os& os, std::string_view profile);
// Whether the firewall holds any rule of ours, by name.
bool kill_switch_rules_exist(os::Os& os);
// Every profile back to its recorded policy, or kRestoredPolicy without one.
// All three are tried; the first failure is answered.
std::optional<NetshFailure> restore_firewall_policies(os::Os& os, const std::map<std::string, std::string>& policies);

// The state file's text: two-space indented, "active" first, "policies" last
// and only when there are any, no final line break.
std::string kill_switch_state_text(const KillSwitchState& state);
// The object form (members in any order, unknown ones ignored, "policies"
// optional) or the array form [active, allowed_paths]; nothing for anything
// else. A recorded policy that is not a valid one is dropped, not the state.
std::optional<KillSwitchState> parse_kill_switch_state(std::string_view text);

// `dir` is the application-data folder, as UTF-8.
Fallible<void> save_kill_switch_state(const std::string& dir, const KillSwitchState& state);
// The state file as found: missing, there but not an accepted form, or read.
struct StoredKillSwitchState {
  enum class Found { Missing, Unreadable, Read } found = Found::Missing;
  KillSwitchState state;  // when read
};
StoredKillSwitchState read_kill_switch_state(const std::string& dir);
// The state, or the inactive one when there is none to read.
KillSwitchState load_kill_switch_state(const std::string& dir);
bool kill_switch_active(const std::string& dir);
// Lifts the block whether or not it was engaged. The state is cleared only
// when every profile was restored; otherwise it is left as it was (an engaged
// one stays engaged, so the next start tries again) and the first failure is
// answered.
std::optional<NetshFailure> kill_switch_disable(os::Os& os, const std::string& dir);
// At start-up: lifts a block an earlier run left, as the state file says or,
// whatever it says, as the firewall shows (our rules; our block on every
// profile beside a damaged file). netsh runs found going (a killed earlier
// run's) are waited for, boundedly, and the firewall is read back after the
// lift: a rule or block that came back is lifted again. The first failure is
// answered.
std::optional<NetshFailure> kill_switch_sync_on_startup(os::Os& os, const std::string& dir);
// Engages the block, or answers at once when the state says it is engaged.
// A state that cannot be recorded fails the engage with the write error,
// before anything is blocked.
commands::Result enable_kill_switch(os::Os& os, const std::string& dir);

void register_kill_switch(commands::Bodies& bodies);

}  // namespace nimbolane::connection
