#include "commands/connection/kill_switch.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>

#include "commands/connection/core_paths.hpp"
#include "text/paths.hpp"
#include "commands/connection/spawn.hpp"  // debug_quoted
#include "commands/dispatch.hpp"
#include "log.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"

namespace nimbolane::connection {
using text::path_text;
using text::to_path;
using text::strip_extended_prefix;
namespace {

namespace fs = std::filesystem;

using Clock = std::chrono::steady_clock;

// An engage runs up to 23 of these one after another; each normally takes a
// fraction of a second.
constexpr std::chrono::seconds kNetshTimeout{30};

// How long the start waits for netsh runs it found going (a killed earlier
// run's) before it reads the firewall back, and how often it looks.
constexpr std::chrono::seconds kStrayWait{10};
constexpr unsigned kStrayPollMs = 200;

// The bound of the command that runs on this thread now, if any: every netsh
// run of it gets what is left, and none starts once it is spent.
thread_local std::optional<Clock::time_point> t_command_deadline;

long long seconds_up(std::chrono::milliseconds d) { return (d.count() + 999) / 1000; }

std::string rule_name(std::string_view suffix) { return fmt::format("{}{}", kRulePrefix, suffix); }

const char* const kRuleSuffixes[] = {"App", "Xray", "Singbox", "Loopback", "DHCP"};

std::string os_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

}  // namespace

std::string netsh_arg_list(const std::vector<std::string>& args) {
  std::string out = "[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quoted(args[i]);
  }
  out += "]";
  return out;
}

CommandBound::CommandBound(std::chrono::milliseconds bound, bool fresh) : outer_(t_command_deadline) {
  auto deadline = Clock::now() + bound;
  t_command_deadline = fresh || !outer_ ? deadline : std::min(*outer_, deadline);
}
CommandBound::~CommandBound() { t_command_deadline = outer_; }

std::variant<std::string, NetshFailure> run_netsh(os::Os& os, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back("netsh");
  argv.insert(argv.end(), args.begin(), args.end());
  os::RunOptions options;
  options.timeout = kNetshTimeout;
  if (t_command_deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*t_command_deadline - Clock::now());
    if (left.count() <= 0)
      return NetshFailure{fmt::format("netsh {} not run: the kill switch command took longer than {} s in all",
                                      netsh_arg_list(args), kKillSwitchCommandBound.count())};
    options.timeout = std::min<std::chrono::milliseconds>(kNetshTimeout, left);
  }
  os::RunResult r = os.runner->run(argv, options);
  switch (r.status) {
    case os::RunResult::Status::NotStarted:
      return NetshFailure{fmt::format("netsh failed to start: {}", r.error)};
    case os::RunResult::Status::TimedOut:
      return NetshFailure{fmt::format("netsh {} did not finish within {} s: {} {}", netsh_arg_list(args),
                                      seconds_up(options.timeout), text::trim_unicode(text::lossy_utf8(r.out)),
                                      text::trim_unicode(text::lossy_utf8(r.err)))};
    case os::RunResult::Status::Exited:
      break;
  }
  std::string out = text::lossy_utf8(r.out);
  if (r.exit_code == 0) return out;
  std::string err = text::lossy_utf8(r.err);
  return NetshFailure{
      fmt::format("netsh {} exit {}: {} {}", netsh_arg_list(args), r.exit_code, text::trim_unicode(out), text::trim_unicode(err))};
}

namespace {

std::optional<NetshFailure> failure_of(std::variant<std::string, NetshFailure> r) {
  if (auto* f = std::get_if<NetshFailure>(&r)) return std::move(*f);
  return std::nullopt;
}

}  // namespace

std::optional<NetshFailure> set_firewall_policy(os::Os& os, std::string_view profile, std::string_view policy) {
  return failure_of(run_netsh(os, {"advfirewall", "set", std::string(profile), "firewallpolicy", std::string(policy)}));
}

std::optional<NetshFailure> add_program_rule(os::Os& os, std::string_view name, std::string_view program) {
  for (const char* dir : {"in", "out"}) {
    auto f = failure_of(run_netsh(os, {"advfirewall", "firewall", "add", "rule", fmt::format("name={}", name),
                                       fmt::format("dir={}", dir), "action=allow",
                                       fmt::format("program={}", program), "enable=yes", "profile=any"}));
    if (f) return f;
  }
  return std::nullopt;
}

std::optional<NetshFailure> add_loopback_rule(os::Os& os, std::string_view direction, std::string_view address,
                                              bool required) {
  auto f = failure_of(run_netsh(
      os, {"advfirewall", "firewall", "add", "rule", "name=" + rule_name("Loopback"), fmt::format("dir={}", direction),
           "action=allow", fmt::format("remoteip={}", address), "enable=yes", "profile=any"}));
  if (!f || required) return f;
  // IPv6 may simply be unavailable; the IPv4 rules carry loopback traffic then.
  log::err(fmt::format("[Nimbolane] killswitch: optional loopback rule {} {} skipped: {}", direction, address, f->text));
  return std::nullopt;
}

void delete_kill_switch_rules(os::Os& os) {
  for (const char* suffix : kRuleSuffixes)
    run_netsh(os, {"advfirewall", "firewall", "delete", "rule", "name=" + rule_name(suffix)});
}

std::optional<std::string> firewall_policy_of(std::string_view text) {
  std::string policy = text::ascii_lowered(text);
  size_t comma = policy.find(',');
  if (comma == std::string::npos) return std::nullopt;
  std::string_view in = std::string_view(policy).substr(0, comma), out = std::string_view(policy).substr(comma + 1);
  if (in != "blockinbound" && in != "blockinboundalways" && in != "allowinbound") return std::nullopt;
  if (out != "allowoutbound" && out != "blockoutbound") return std::nullopt;
  return policy;
}

std::optional<std::string> shown_firewall_policy(os::Os& os, std::string_view profile) {
  auto shown = run_netsh(os, {"advfirewall", "show", std::string(profile), "firewallpolicy"});
  auto* out = std::get_if<std::string>(&shown);
  if (out == nullptr) return std::nullopt;
  // The labels around the value are translated with Windows; the value is not.
  std::istringstream words(*out);
  for (std::string word; words >> word;)
    if (auto policy = firewall_policy_of(word)) return policy;
  return std::nullopt;
}

std::optional<std::string> read_firewall_policy(os::Os& os, std::string_view profile) {
  auto policy = shown_firewall_policy(os, profile);
  // Our own block, left by a run whose record was lost, cannot be told from
  // a policy of the user's; restoring it would keep the machine blocked for good.
  if (policy == kBlockPolicy) return std::nullopt;
  return policy;
}

bool kill_switch_rules_exist(os::Os& os) {
  for (const char* suffix : kRuleSuffixes) {
    // netsh answers "No rules match the specified criteria." with exit code 1.
    auto shown = run_netsh(os, {"advfirewall", "firewall", "show", "rule", "name=" + rule_name(suffix)});
    if (std::holds_alternative<std::string>(shown)) return true;
  }
  return false;
}

std::optional<NetshFailure> restore_firewall_policies(os::Os& os, const std::map<std::string, std::string>& policies) {
  std::optional<NetshFailure> first;
  for (const char* profile : kFirewallProfiles) {
    auto recorded = policies.find(profile);
    auto f = set_firewall_policy(os, profile, recorded == policies.end() ? kRestoredPolicy : recorded->second);
    if (f && !first) first = std::move(f);
  }
  return first;
}

std::string kill_switch_state_text(const KillSwitchState& state) {
  nlohmann::ordered_json j;
  j["active"] = state.active;
  j["allowed_paths"] = state.allowed_paths;
  // Older versions read the file too; they ignore a member they do not know.
  if (!state.policies.empty()) {
    nlohmann::ordered_json policies = nlohmann::ordered_json::object();
    for (const char* profile : kFirewallProfiles)
      if (auto p = state.policies.find(profile); p != state.policies.end()) policies[profile] = p->second;
    j["policies"] = std::move(policies);
  }
  return j.dump(2);
}

std::optional<KillSwitchState> parse_kill_switch_state(std::string_view text) {
  // The JSON parser would skip a byte-order mark; the file format has none.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::nullopt;
  // The parser keeps the last of two equal keys; the format refuses them.
  bool duplicate = false;
  int seen_active = 0, seen_paths = 0;
  auto watch = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const auto& key = parsed.get_ref<const std::string&>();
      if ((key == "active" && ++seen_active > 1) || (key == "allowed_paths" && ++seen_paths > 1)) duplicate = true;
    }
    return true;
  };
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text.begin(), text.end(), watch);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (duplicate) return std::nullopt;

  const nlohmann::json* active = nullptr;
  const nlohmann::json* paths = nullptr;
  const nlohmann::json* policies = nullptr;
  if (j.is_object()) {
    auto a = j.find("active");
    auto p = j.find("allowed_paths");
    if (a == j.end() || p == j.end()) return std::nullopt;
    active = &*a;
    paths = &*p;
    if (auto r = j.find("policies"); r != j.end()) policies = &*r;
  } else if (j.is_array() && j.size() == 2) {
    active = &j[0];
    paths = &j[1];
  } else {
    return std::nullopt;
  }
  if (!active->is_boolean() || !paths->is_array()) return std::nullopt;
  KillSwitchState state;
  state.active = active->get<bool>();
  for (const auto& p : *paths) {
    if (!p.is_string()) return std::nullopt;
    state.allowed_paths.push_back(p.get<std::string>());
  }
  // The file is the user's to edit: only policies netsh would accept are
  // handed back to it, and a bad one costs its profile's record, not the
  // block's, which must still be lifted.
  if (policies != nullptr && policies->is_object()) {
    for (const char* profile : kFirewallProfiles) {
      auto p = policies->find(profile);
      if (p == policies->end() || !p->is_string()) continue;
      if (auto policy = firewall_policy_of(p->get_ref<const std::string&>())) state.policies[profile] = *policy;
    }
  }
  return state;
}

Fallible<void> save_kill_switch_state(const std::string& dir, const KillSwitchState& state) {
  fs::path folder = to_path(dir);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return failure(fmt::format("create state dir: {}", os_error_text(ec)));
  std::string text;
  try {
    text = kill_switch_state_text(state);
  } catch (const nlohmann::json::exception& e) {
    return failure(fmt::format("serialize state: {}", e.what()));
  }
  // Replaced whole, so that a crash mid-write never leaves a torn file that
  // the next start would read as "not engaged".
  if (auto written = paths::replace_file(paths::in_app_data(dir, paths::kKillSwitchStateFile), text); !written)
    return failure(fmt::format("write state: {}", written.error()));
  return {};
}

StoredKillSwitchState read_kill_switch_state(const std::string& dir) {
  // A link, a pipe or a file that cannot be read counts as unreadable: the
  // firewall's own state then decides.
  auto text = paths::read_state_file(paths::in_app_data(dir, paths::kKillSwitchStateFile));
  if (!text) return {StoredKillSwitchState::Found::Unreadable, {}};
  if (!*text) return {StoredKillSwitchState::Found::Missing, {}};
  auto state = parse_kill_switch_state(**text);
  if (!state) return {StoredKillSwitchState::Found::Unreadable, {}};
  return {StoredKillSwitchState::Found::Read, std::move(*state)};
}

KillSwitchState load_kill_switch_state(const std::string& dir) { return read_kill_switch_state(dir).state; }

bool kill_switch_active(const std::string& dir) { return load_kill_switch_state(dir).active; }

namespace {

// Restores the policies the state recorded and deletes our rules; the state
// becomes inactive only when every profile was restored.
std::optional<NetshFailure> lift(os::Os& os, const std::string& dir, const KillSwitchState& state) {
  auto failure = restore_firewall_policies(os, state.policies);
  delete_kill_switch_rules(os);
  if (failure) {
    log::err(fmt::format("[Nimbolane] killswitch: lift failed, state kept: {}", failure->text));
    return failure;
  }
  // A state left engaged only makes the next start lift the block once more.
  static_cast<void>(save_kill_switch_state(dir, KillSwitchState{}));
  return std::nullopt;
}

}  // namespace

std::optional<NetshFailure> kill_switch_disable(os::Os& os, const std::string& dir) {
  CommandBound bound;
  return lift(os, dir, load_kill_switch_state(dir));
}

namespace {

// The netsh processes running now, whoever started them.
std::vector<std::uint32_t> netsh_processes(os::Os& os) {
  std::vector<std::uint32_t> out;
  auto entries = os.processes->snapshot();
  if (!entries) return out;
  for (const os::ProcessEntry& e : *entries)
    if (text::ascii_iequal(e.image_name, "netsh.exe") || text::ascii_iequal(e.image_name, "netsh"))
      out.push_back(e.pid);
  return out;
}

// Waits, up to `bound`, until none of `pids` runs netsh any more.
void wait_until_ended(os::Os& os, const std::vector<std::uint32_t>& pids, std::chrono::milliseconds bound) {
  auto started = Clock::now();
  std::chrono::milliseconds slept{0};
  for (;;) {
    auto now = netsh_processes(os);
    bool any = std::any_of(pids.begin(), pids.end(),
                           [&](std::uint32_t pid) { return std::find(now.begin(), now.end(), pid) != now.end(); });
    if (!any) return;
    // The clock's time, or the pauses' where sleeping does not move the clock.
    auto waited = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started), slept);
    if (waited >= bound) {
      log::err("[Nimbolane] killswitch: a netsh run of an earlier run is still going; lifting without waiting for it");
      return;
    }
    os.self->sleep_ms(kStrayPollMs);
    slept += std::chrono::milliseconds(kStrayPollMs);
  }
}

// What the firewall shows of a block: each profile's policy other than our
// block (a profile on our block is left out, and so set back to
// kRestoredPolicy by a lift) and how many are on our block.
struct ShownPolicies {
  std::size_t blocked = 0;
  std::map<std::string, std::string> others;
};
ShownPolicies shown_policies(os::Os& os) {
  ShownPolicies shown;
  for (const char* profile : kFirewallProfiles) {
    auto policy = shown_firewall_policy(os, profile);
    if (policy == kBlockPolicy)
      ++shown.blocked;
    else if (policy)
      shown.others[profile] = *policy;
  }
  return shown;
}

}  // namespace

std::optional<NetshFailure> kill_switch_sync_on_startup(os::Os& os, const std::string& dir) {
  CommandBound bound;
  // netsh runs that a killed earlier run started go on without it and may
  // still add a rule or block a profile. Ours have not begun yet.
  std::vector<std::uint32_t> strays = netsh_processes(os);

  StoredKillSwitchState stored = read_kill_switch_state(dir);
  std::optional<NetshFailure> failure;
  bool lifted = false;
  if (stored.found == StoredKillSwitchState::Found::Read && stored.state.active) {
    failure = lift(os, dir, stored.state);
    lifted = true;
  } else {
    // The record is not the last word: an engage whose record was never
    // written (a full disk), was cut short or is gone leaves its block all
    // the same. Our rules exist only while engaged; a blocking policy on
    // every profile counts only beside a damaged record, since without one it
    // may be the user's own.
    bool rules = kill_switch_rules_exist(os);
    bool damaged = stored.found == StoredKillSwitchState::Found::Unreadable;
    if (rules || damaged) {
      ShownPolicies shown = shown_policies(os);
      if (rules || shown.blocked == kFirewallProfiles.size()) {
        const char* record = stored.found == StoredKillSwitchState::Found::Missing ? "missing"
                             : damaged                                             ? "unreadable"
                                                                                   : "inactive";
        log::err(fmt::format("[Nimbolane] killswitch: the state file is {}, but the firewall shows {}; lifting it",
                             record, rules ? "our rules" : "our block on every profile"));
        failure = lift(os, dir, KillSwitchState{false, {}, shown.others});
        lifted = true;
      }
    }
  }
  if (!lifted && strays.empty()) return failure;

  // Once those runs and our own have settled, the firewall is read back: what
  // a late run put back is lifted again.
  if (!strays.empty()) wait_until_ended(os, strays, kStrayWait);
  bool rules = kill_switch_rules_exist(os);
  ShownPolicies after = shown_policies(os);
  if (!rules && !(lifted && after.blocked > 0)) return failure;
  log::err(fmt::format("[Nimbolane] killswitch: after the lift the firewall shows {}; lifting it again",
                       rules ? "our rules" : "our block"));
  // A profile blocked again goes back to what the record kept of it, if anything.
  KillSwitchState again{false, {}, after.others};
  for (const auto& [profile, policy] : stored.state.policies) again.policies.emplace(profile, policy);
  return lift(os, dir, again);
}

namespace {

// The programs that get allow rules, the program first: `exe` and the core
// files found beside it, each with its rule's name.
std::vector<std::pair<std::string, std::string>> allowed_programs(const std::string& exe_path, const std::string& exe) {
  std::vector<std::pair<std::string, std::string>> out = {{rule_name("App"), exe}};
  fs::path exe_dir = folder_of(exe_path);
  for (std::string_view name : kCoreFileNames) {
    auto found = find_core_file(exe_dir, name);
    if (!found) continue;
    std::string program = child_path_text(*found);
    out.emplace_back(program.find("sing-box") != std::string::npos ? rule_name("Singbox") : rule_name("Xray"), program);
  }
  return out;
}

// Steps that add rules and switch the policies; the first failure stops them.
std::optional<NetshFailure> engage(os::Os& os, const std::vector<std::pair<std::string, std::string>>& programs) {
  for (const auto& [name, program] : programs)
    if (auto f = add_program_rule(os, name, program)) return f;

  struct Loopback {
    const char* dir;
    const char* address;
    bool required;
  };
  for (const Loopback& l : {Loopback{"out", "127.0.0.0/8", true}, Loopback{"in", "127.0.0.0/8", true},
                            Loopback{"out", "::1", false}, Loopback{"in", "::1", false}}) {
    if (auto f = add_loopback_rule(os, l.dir, l.address, l.required)) return f;
  }

  if (auto f = failure_of(run_netsh(os, {"advfirewall", "firewall", "add", "rule", "name=" + rule_name("DHCP"),
                                         "dir=out", "action=allow", "protocol=UDP", "localport=68", "remoteport=67",
                                         "enable=yes", "profile=any"})))
    return f;

  // The block comes last, once every allow rule exists.
  for (const char* profile : kFirewallProfiles)
    if (auto f = set_firewall_policy(os, profile, kBlockPolicy)) return f;
  return std::nullopt;
}

}  // namespace

commands::Result enable_kill_switch(os::Os& os, const std::string& dir) {
  CommandBound bound;
  // An engaged switch is not applied again, even if someone removed its rules.
  if (load_kill_switch_state(dir).active) return commands::Result::none();

  delete_kill_switch_rules(os);

  auto exe_path = os.self->executable_path();
  if (!exe_path) return commands::CommandError{"current_exe: the path of the running executable is unknown"};
  std::string exe = strip_extended_prefix(*exe_path);

  auto programs = allowed_programs(*exe_path, exe);
  KillSwitchState state{true, {}, {}};
  for (const auto& [name, program] : programs) state.allowed_paths.push_back(program);
  for (const char* profile : kFirewallProfiles)
    if (auto policy = read_firewall_policy(os, profile)) state.policies[profile] = *policy;

  // Recorded before the first change: a crash anywhere past this point leaves
  // a file that tells the next start to lift the block and what to restore.
  // A block that cannot be recorded is not set up at all: the page would say
  // the kill switch is off while the machine is blocked, and a start would
  // have nothing to go by but the firewall.
  if (auto saved = save_kill_switch_state(dir, state); !saved) {
    log::err(fmt::format("[Nimbolane] killswitch: enable failed, rolling back: {}", saved.error()));
    CommandBound rollback(kKillSwitchCommandBound, /*fresh=*/true);
    delete_kill_switch_rules(os);
    return commands::CommandError{saved.error()};
  }

  if (auto failure = engage(os, programs)) {
    log::err(fmt::format("[Nimbolane] killswitch: enable failed, rolling back: {}", failure->text));
    // The rollback has a bound of its own: an engage that used up its time
    // must still be undone.
    CommandBound rollback(kKillSwitchCommandBound, /*fresh=*/true);
    lift(os, dir, state);
    return commands::CommandError{failure->text};
  }

  return commands::Result::none();
}

namespace {

// A command's body on the blocking pool, once the folder of the state file is
// known; without it nothing happens. The body is held by the coroutine itself.
template <typename Body>
asio::awaitable<commands::Result> in_state_folder(Body body, commands::Context& ctx) {
  auto dir = paths::app_data_dir(*ctx.os);
  if (auto* e = std::get_if<commands::CommandError>(&dir)) co_return *e;
  os::Os& os = *ctx.os;
  std::string folder = std::get<std::string>(dir);
  co_return co_await ctx.runtime->run_blocking([&]() -> commands::Result { return body(os, folder); });
}

}  // namespace

void register_kill_switch(commands::Bodies& bodies) {
  // Each command runs off the event loop, on the blocking pool: netsh may hang
  // for as long as the command's bound. They are ordered tasks: one at a time,
  // each to its end, in the order they were called, so that a lift never
  // overtakes the engage before it.
  auto with_dir = [](auto body) {
    return [body](commands::Args, commands::Context& ctx) { return in_state_folder(body, ctx); };
  };
  bodies.ordered_task("enable_kill_switch",
                      with_dir([](os::Os& os, const std::string& dir) { return enable_kill_switch(os, dir); }));
  bodies.ordered_task("disable_kill_switch", with_dir([](os::Os& os, const std::string& dir) -> commands::Result {
                        if (auto f = kill_switch_disable(os, dir)) return commands::CommandError{f->text};
                        return commands::Result::none();
                      }));
  // The status is the record's, read at once: it never waits behind an engage
  // or a lift whose netsh hangs. An engage records itself before it begins.
  bodies.task("get_kill_switch_status", [](commands::Args, commands::Context& ctx) -> asio::awaitable<commands::Result> {
    auto dir = paths::app_data_dir(*ctx.os);
    if (auto* e = std::get_if<commands::CommandError>(&dir)) co_return *e;
    co_return commands::Json(kill_switch_active(std::get<std::string>(dir)));
  });
  // The start's settling is the process's: a page loaded again (its web view
  // crashed) asks too, and must not lift a block this run engaged.
  auto settled = std::make_shared<std::atomic<bool>>(false);
  bodies.ordered_task("sync_kill_switch_on_startup",
                      with_dir([settled](os::Os& os, const std::string& dir) -> commands::Result {
                        if (settled->load()) return commands::Result::none();
                        if (auto f = kill_switch_sync_on_startup(os, dir)) return commands::CommandError{f->text};
                        settled->store(true);
                        return commands::Result::none();
                      }));
}

}  // namespace nimbolane::connection
