#include "commands/connection/kill_switch.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <map>
#include <set>

#include "commands/dispatch.hpp"
#include "devhost/host_support.hpp"
#include "fakes/fake_os.hpp"
#include "os/posix/posix.hpp"
#include "runtime/runtime.hpp"
#include "support/dispatch.hpp"

namespace nimbolane::connection {
namespace {

using commands::Args;
using commands::Result;
using host_support::read_file;
using host_support::TempDir;
using host_support::write_file;
using Argv = std::vector<std::string>;
namespace fs = std::filesystem;

// Calls the command through the dispatcher, as the front end does, and waits
// for its answer.
Result call(const char* name, os::Os& os) {
  // Held in an optional so that it can be ended by hand. As a plain local it would be destroyed
  // last, after the dispatcher and the bodies that its tasks still use.
  std::optional<runtime::Runtime> rt(std::in_place, 2, 2);
  commands::Bodies bodies;
  // Registers the bodies afresh for each call, so every call() acts like a newly started process.
  // That is why tests here can run the start-up sync several times and see it work each time,
  // although one process settles things once.
  register_kill_switch(bodies);
  commands::Context ctx;
  ctx.os = &os;
  ctx.runtime = &*rt;
  commands::Dispatcher d(ctx, std::move(bodies));
  auto [ok, value] = testing_support::dispatch_and_wait(d, name, commands::Json::object());
  // The task may still be ending after its answer: the runtime waits for it
  // while the bodies it runs are still there.
  rt.reset();
  if (ok) return Result(std::move(value));
  // A rejection normally carries a string. Anything else is dumped as JSON, so that a failed check
  // still shows what came back.
  return commands::CommandError{value.is_string() ? value.get<std::string>() : value.dump()};
}

// The netsh runs the program makes, as argument lists after "netsh".
Argv deletion(const char* suffix) {
  // The filter is the name alone, so one run removes all rules of that name: both directions of a
  // program, or the four loopback rules.
  return {"advfirewall", "firewall", "delete", "rule", std::string("name=Nimbolane_KillSwitch_") + suffix};
}
// Five runs in a fixed order, made whether or not such rules exist. They open an engage, where
// they clear out leftovers, and close a lift.
std::vector<Argv> deletions() {
  std::vector<Argv> out;
  for (const char* s : {"App", "Xray", "Singbox", "Loopback", "DHCP"}) out.push_back(deletion(s));
  return out;
}
// Two rules for one program, "in" before "out". The path is part of a single argument, so blanks
// in it need no quotes here.
std::vector<Argv> program_rules(const char* suffix, const std::string& program) {
  std::vector<Argv> out;
  for (const char* dir : {"in", "out"})
    out.push_back({"advfirewall", "firewall", "add", "rule", std::string("name=Nimbolane_KillSwitch_") + suffix,
                   std::string("dir=") + dir, "action=allow", "program=" + program, "enable=yes", "profile=any"});
  return out;
}
// The order carries meaning: the first two rules are IPv4 and required, the last two are IPv6 and
// may fail. Tests pick the optional ones as entries 2 and 3.
std::vector<Argv> loopback_rules() {
  std::vector<Argv> out;
  for (auto [dir, ip] : {std::pair{"out", "127.0.0.0/8"}, {"in", "127.0.0.0/8"}, {"out", "::1"}, {"in", "::1"}})
    out.push_back({"advfirewall", "firewall", "add", "rule", "name=Nimbolane_KillSwitch_Loopback",
                   std::string("dir=") + dir, "action=allow", std::string("remoteip=") + ip, "enable=yes",
                   "profile=any"});
  return out;
}
// Lets the DHCP client, local port 68, reach a server on port 67, so that the machine can still
// get or renew its address while other outbound traffic is blocked.
Argv dhcp_rule() {
  return {"advfirewall", "firewall", "add", "rule", "name=Nimbolane_KillSwitch_DHCP", "dir=out", "action=allow",
          "protocol=UDP", "localport=68", "remoteport=67", "enable=yes", "profile=any"};
}
// One run for each profile, in the order domain, private, public. The run numbers in the failure
// tests depend on this order.
std::vector<Argv> policies(const char* policy) {
  std::vector<Argv> out;
  for (const char* p : {"domainprofile", "privateprofile", "publicprofile"})
    out.push_back({"advfirewall", "set", p, "firewallpolicy", policy});
  return out;
}
// The queries made before engaging, so that the user's own policies can be recorded, and again
// after a lift at start-up to see whether the block came back.
std::vector<Argv> shows() {
  std::vector<Argv> out;
  for (const char* p : {"domainprofile", "privateprofile", "publicprofile"})
    out.push_back({"advfirewall", "show", p, "firewallpolicy"});
  return out;
}
// Looks for our rules by name, in the same order as the deletions. The search before a lift stops
// at the first name found, while after a lift all five are asked for because none is left.
std::vector<Argv> rule_shows() {
  std::vector<Argv> out;
  for (const char* suffix : {"App", "Xray", "Singbox", "Loopback", "DHCP"})
    out.push_back({"advfirewall", "firewall", "show", "rule", std::string("name=Nimbolane_KillSwitch_") + suffix});
  return out;
}
// The three profiles set back to `restored` (in profile order), then the deletions.
std::vector<Argv> lift(std::vector<std::string> restored = std::vector<std::string>(3, "blockinbound,allowoutbound")) {
  // A lift is eight runs: profiles first, then the five deletions. Without an argument the three
  // profiles get the default, inbound blocked and outbound allowed. The list must hold three
  // entries, since it is read by index.
  std::vector<Argv> out;
  const char* profiles[] = {"domainprofile", "privateprofile", "publicprofile"};
  for (size_t i = 0; i < 3; ++i) out.push_back({"advfirewall", "set", profiles[i], "firewallpolicy", restored[i]});
  for (auto& d : deletions()) out.push_back(d);
  return out;
}
// Takes the left list by value and appends to that copy, so sequences can be chained with + and
// the helpers' results stay as they are.
std::vector<Argv> operator+(std::vector<Argv> a, const std::vector<Argv>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What "netsh advfirewall show <profile> firewallpolicy" prints.
std::string shown_policy(const std::string& title, const std::string& policy) {
  // The policy stands in a column behind its label, below a title and a line of dashes, so the
  // reader has to pick it out of surrounding text.
  return "\r\n" + title + " Profile Settings: \r\n" + std::string(70, '-') + "\r\nFirewall Policy                       " +
         policy + "\r\nOk.\r\n\r\n";
}

// A netsh that fails the calls named by number (counted from 1) and records
// them all; `shown` answers the policy queries by profile, and `on_call` sees
// each call before it is answered.
class ScriptedNetsh : public os::ProcessRunner {
 public:
  // Holds positions in calls, counted from 1. Clearing calls therefore starts the count again, so
  // a test that sets {2} after clearing means the second run from there.
  std::set<size_t> failing;
  // Three different policies in netsh's own mixed case. A lift that mixed up the profiles, or gave
  // them all one value, would show up in the comparison.
  std::map<std::string, std::string> shown = {{"domainprofile", "BlockInbound,AllowOutbound"},
                                              {"privateprofile", "AllowInbound,AllowOutbound"},
                                              {"publicprofile", "BlockInboundAlways,AllowOutbound"}};
  // Bare names without "name=". Adding a rule does not fill this set, so a test that wants
  // leftover rules puts them in itself.
  std::set<std::string> rules_present;  // names "show rule" finds
  // Runs on the command's thread after the call is recorded and before it is answered. A test can
  // use it to hold a run open, or to change the firewall in the middle of a sequence.
  std::function<void(const Argv&)> on_call;
  std::vector<Argv> calls;
  std::vector<os::RunOptions> options;
  // Answers in a fixed order: record the call, let the hook see it, fail it if its number is
  // listed, then apply the change or answer the query. Commands it does not model get a plain
  // "Ok.".
  os::RunResult run(const std::vector<std::string>& argv, const os::RunOptions& o) override {
    EXPECT_EQ(argv.at(0), "netsh");
    calls.emplace_back(argv.begin() + 1, argv.end());
    options.push_back(o);
    if (on_call) on_call(calls.back());
    // Returns before any change is applied, so a failed "set" leaves the old policy showing and a
    // failed deletion leaves the rule. The stray blanks and line ends check that failure texts are
    // trimmed.
    if (failing.count(calls.size())) return fakes::FakeRunner::exited(1, "  boom\r\n\r\n", "detail\n");
    const Argv& a = calls.back();
    // What the program changes, the firewall then shows.
    if (a.size() == 5 && a[2] == "delete" && a[3] == "rule") rules_present.erase(a[4].substr(5));
    // Stores the policy as the program wrote it, in lower case. Profiles missing from shown are
    // not added, so they stay unreadable.
    if (a.size() == 5 && a[1] == "set" && a[3] == "firewallpolicy" && shown.count(a[2])) shown[a[2]] = a[4];
    // substr(5) cuts "name=" off the argument. An absent rule is answered with exit code 1, so for
    // this query a failing exit means "none" and not a broken tool.
    if (a.size() == 5 && a[2] == "show" && a[3] == "rule")
      return rules_present.count(a[4].substr(5)) ? fakes::FakeRunner::exited(0, "\r\nRule Name: x\r\nOk.\r\n\r\n")
                                                 : fakes::FakeRunner::exited(1, "No rules match the specified criteria.\r\n\r\n");
    // The title says "Domain" for whichever profile was asked, so the program has to go by its own
    // query and not by the heading.
    if (a.size() == 4 && a[1] == "show" && shown.count(a[2])) return fakes::FakeRunner::exited(0, shown_policy("Domain", shown[a[2]]));
    return fakes::FakeRunner::exited(0, "Ok.\r\n\r\n");
  }
};

// The policies `shown` gives, as the state records and the lift restores them.
const std::map<std::string, std::string> kFound = {{"domainprofile", "blockinbound,allowoutbound"},
                                                   {"privateprofile", "allowinbound,allowoutbound"},
                                                   {"publicprofile", "blockinboundalways,allowoutbound"}};
// The values of kFound as a list in profile order, the form that lift() takes.
const std::vector<std::string> kFoundInOrder = {"blockinbound,allowoutbound", "allowinbound,allowoutbound",
                                                "blockinboundalways,allowoutbound"};

// The text expected for a scripted failure. "  boom\r\n\r\n" and "detail\n" are trimmed and joined
// by one blank, which gives "boom detail".
std::string netsh_failure(const Argv& args) { return "netsh " + netsh_arg_list(args) + " exit 1: boom detail"; }

// The file after a lift: no paths, no "policies" key and no line end after the last brace.
const std::string kInactive = "{\n  \"active\": false,\n  \"allowed_paths\": []\n}";

// The program's logic with the fake netsh; the executable and its cores are real files.
class KillSwitchFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Puts the scripted netsh in place of the fake's own runner, so the runs show up in
    // netsh.calls and not in fake.runner.calls.
    fake.os.runner = &netsh;
    fake.folders.roaming = (tmp.path() / "Roaming").string();
    // Names the state folder without creating it. Saving has to create it, and one test puts a
    // plain file in its place to make that fail.
    fake.folders.private_state = state_dir();
    // The blank in the folder name goes through the rules and the state file in each test that
    // engages.
    install = tmp.path() / "Nimbo lane";
    exe = (install / "nimbolane.exe").string();
    write_file(exe, "");
    fake.self.exe = exe;
  }
  std::string state_dir() const { return (tmp.path() / "Private").string(); }
  std::string state_text() const { return read_file(fs::path(state_dir()) / "killswitch-state.json"); }
  // Creates an empty file at a path relative to the executable's folder and returns its full path.
  // Empty is enough, because the program looks at which names exist and the scripted netsh starts
  // nothing.
  std::string core(const std::string& relative) {
    write_file(install / relative, "");
    return (install / relative).string();
  }

  TempDir tmp;
  fs::path install;
  std::string exe;
  fakes::FakeOs fake;
  ScriptedNetsh netsh;
};

// Pins the whole sequence: old rules away, policies read, allow rules added, and the blocking
// policies last. With that order the permitted programs and addresses already have their rules
// when the block takes hold.
TEST_F(KillSwitchFake, EngageWithBothCoresBesideTheExecutable) {
  std::string xray = core("xray.exe"), singbox = core("sing-box.exe");
  ::testing::internal::CaptureStderr();
  Result r = call("enable_kill_switch", fake.os);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().is_null());
  EXPECT_EQ(netsh.calls, deletions() + shows() + program_rules("App", exe) + program_rules("Xray", xray) +
                             program_rules("Singbox", singbox) + loopback_rules() + std::vector<Argv>{dhcp_rule()} +
                             policies("blockinbound,blockoutbound"));
  // The record lists the executable first and then the cores in rule order. The policies are the
  // ones found before the block, turned to lower case.
  EXPECT_EQ(load_kill_switch_state(state_dir()), (KillSwitchState{true, {exe, xray, singbox}, kFound}));
  EXPECT_EQ(call("get_kill_switch_status", fake.os).value(), commands::Json(true));
  // Checks that the runs are limited in time, since a command waits for each of them.
  for (auto& o : netsh.options) EXPECT_LE(o.timeout, std::chrono::seconds(60));
}

// The count is 5 deletions, 3 queries, 5 programs with 2 rules each, 4 loopback rules, 1 DHCP rule
// and 3 policies: 5 + 3 + 10 + 4 + 1 + 3 = 26.
TEST_F(KillSwitchFake, AllFourCoreFilesGiveTwentySixRuns) {
  std::vector<std::string> cores;
  for (const char* n : {"xray.exe", "xray-x86_64-pc-windows-msvc.exe", "sing-box.exe", "sing-box-x86_64-pc-windows-msvc.exe"})
    cores.push_back(core(n));
  ASSERT_TRUE(call("enable_kill_switch", fake.os).ok());
  EXPECT_EQ(netsh.calls.size(), 26u);
  // Counted from 0, the App rules are 8 and 9 and the first xray file has 10 and 11, so the second
  // xray file starts at 12. The second sing-box file follows the same way at 16.
  EXPECT_EQ(netsh.calls[12], program_rules("Xray", cores[1])[0]);
  EXPECT_EQ(netsh.calls[16], program_rules("Singbox", cores[3])[0]);
  EXPECT_EQ(load_kill_switch_state(state_dir()).allowed_paths,
            (std::vector<std::string>{exe, cores[0], cores[1], cores[2], cores[3]}));
}

TEST_F(KillSwitchFake, ACoreOnlyInBinariesUnderItsLongNameIsFoundThere) {
  std::string singbox = core("binaries/sing-box-x86_64-pc-windows-msvc.exe");
  // The short name beside the executable wins over the subfolder.
  std::string xray = core("xray.exe");
  // The returned path is left unused on purpose: this copy must turn up in no rule, because the
  // file beside the executable is taken instead.
  core("binaries/xray.exe");
  ASSERT_TRUE(call("enable_kill_switch", fake.os).ok());
  EXPECT_EQ(netsh.calls, deletions() + shows() + program_rules("App", exe) + program_rules("Xray", xray) +
                             program_rules("Singbox", singbox) + loopback_rules() + std::vector<Argv>{dhcp_rule()} +
                             policies("blockinbound,blockoutbound"));
}

// An active record makes the second call succeed at once. Running the sequence again would delete
// the allow rules under a block in force, and would read our own block as the policy to restore.
TEST_F(KillSwitchFake, EngagingTwiceRunsNoNetsh) {
  ASSERT_TRUE(call("enable_kill_switch", fake.os).ok());
  netsh.calls.clear();
  Result again = call("enable_kill_switch", fake.os);
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again.value().is_null());
  EXPECT_TRUE(netsh.calls.empty());
}

TEST_F(KillSwitchFake, OptionalIpv6LoopbackFailuresAreLoggedAndSkipped) {
  // Without cores: 5 deletions, 3 policy queries, 2 program rules, then the loopback rules 11 to 14.
  netsh.failing = {13, 14};
  ::testing::internal::CaptureStderr();
  Result r = call("enable_kill_switch", fake.os);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  auto loops = loopback_rules();
  EXPECT_EQ(err, "[Nimbolane] killswitch: optional loopback rule out ::1 skipped: " + netsh_failure(loops[2]) +
                     "\n[Nimbolane] killswitch: optional loopback rule in ::1 skipped: " + netsh_failure(loops[3]) +
                     "\n");
  // The two failed runs are counted as well: 5 + 3 + 2 + 4 + 1 + 3 = 18. The sequence went on to
  // the DHCP rule and the policies, and the record stays active.
  EXPECT_EQ(netsh.calls.size(), 18u);
  EXPECT_TRUE(load_kill_switch_state(state_dir()).active);
}

struct StepFailure {
  const char* name;
  // Counted from 1, the same way as ScriptedNetsh::failing.
  size_t call;  // with xray.exe beside the executable: 5 deletions, policy queries 6-8, App 9-10,
                // Xray 11-12, loopback 13-16, DHCP 17, policies 18-20
};

// GoogleTest finds this overload by itself and uses it in messages. Without it a failing case
// would be shown as the raw bytes of the struct.
void PrintTo(const StepFailure& s, std::ostream* out) { *out << s.name << " (netsh call " << s.call << ")"; }

// KillSwitchFake is already a test fixture, so the parameter comes in through WithParamInterface
// instead of TestWithParam.
class KillSwitchRollback : public KillSwitchFake, public ::testing::WithParamInterface<StepFailure> {};

// Fails one required step at a time. The caller gets that step's text, and the rollback is a
// complete lift even when the failure came before a profile was changed: with n = 9 no policy has
// been set, yet all three are put back.
TEST_P(KillSwitchRollback, RollsBackFullyAndRejectsWithThatStepsText) {
  core("xray.exe");
  // An inactive record with an old path in it. After the rollback the file must be in the plain
  // inactive form, so "stale" may not survive.
  KillSwitchState before{false, {"stale"}, {}};
  ASSERT_TRUE(save_kill_switch_state(state_dir(), before).ok());
  size_t n = GetParam().call;
  netsh.failing = {n};
  ::testing::internal::CaptureStderr();
  Result r = call("enable_kill_switch", fake.os);
  std::string err = ::testing::internal::GetCapturedStderr();

  ASSERT_FALSE(r.ok());
  // n counts from 1 and the vector from 0. With n = 17 this is entry 16, the DHCP rule, and the
  // rollback fills entries 17 to 24.
  Argv failed = netsh.calls.at(n - 1);
  EXPECT_EQ(r.error(), netsh_failure(failed));
  EXPECT_EQ(err, "[Nimbolane] killswitch: enable failed, rolling back: " + netsh_failure(failed) + "\n");
  // Nothing more was attempted: the rollback's eight runs follow at once.
  ASSERT_EQ(netsh.calls.size(), n + 8);
  // The policies found before engaging are put back, not a fixed one.
  EXPECT_EQ(std::vector<Argv>(netsh.calls.begin() + static_cast<long>(n), netsh.calls.end()), lift(kFoundInOrder));
  EXPECT_EQ(state_text(), kInactive);
}

// Calls 15 and 16 are left out because they add the ::1 rules, whose failure is skipped and not
// rolled back. The last argument makes the test names, which GoogleTest wants free of blanks and
// unique.
INSTANTIATE_TEST_SUITE_P(Table, KillSwitchRollback,
                         ::testing::Values(StepFailure{"app_rule_in", 9}, StepFailure{"app_rule_out", 10},
                                           StepFailure{"core_rule_in", 11}, StepFailure{"core_rule_out", 12},
                                           StepFailure{"ipv4_loopback_out", 13}, StepFailure{"ipv4_loopback_in", 14},
                                           StepFailure{"dhcp", 17}, StepFailure{"policy_domain", 18},
                                           StepFailure{"policy_public", 20}),
                         [](const auto& test) { return std::string(test.param.name); });

// The executable's path is asked for after the old rules are deleted and before the policies are
// read. At that point nothing needs undoing, so there is no rollback, no message on stderr and no
// state file.
TEST_F(KillSwitchFake, UnknownExecutablePathRejectsAfterTheDeletionsWithoutRollback) {
  fake.self.exe.reset();
  ::testing::internal::CaptureStderr();
  Result r = call("enable_kill_switch", fake.os);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("current_exe: ", 0), 0u) << r.error();
  EXPECT_EQ(netsh.calls, deletions());
  EXPECT_FALSE(fs::exists(fs::path(state_dir()) / "killswitch-state.json"));
}

// A block the record does not know of would be a block the page calls off
// and no start lifts: it is not set up at all.
TEST_F(KillSwitchFake, AnEngageWhoseStateCannotBeRecordedFailsWithTheWriteErrorAndBlocksNothing) {
  // A file where the folder should be: the folder cannot be created.
  write_file(state_dir(), "in the way");
  ::testing::internal::CaptureStderr();
  Result r = call("enable_kill_switch", fake.os);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("create state dir: ", 0), 0u) << r.error();
  EXPECT_EQ(err, "[Nimbolane] killswitch: enable failed, rolling back: " + r.error() + "\n");
  // The policies are read before the record is written, because they are part of it. When the
  // write fails no profile has been touched, so this rollback makes the five deletions and sets no
  // policy.
  EXPECT_EQ(netsh.calls, deletions() + shows() + deletions()) << "no rule added, no profile changed";
  // The folder's path still holds a plain file, so no record can be read, and that counts as not
  // engaged.
  EXPECT_EQ(call("get_kill_switch_status", fake.os).value(), commands::Json(false));
}

// Without a record there are no policies to put back, so the three profiles get the default. The
// runs are made all the same, which lets the user clear a block that the record knows nothing of.
TEST_F(KillSwitchFake, LiftingRunsItsEightCommandsWhetherOrNotEngaged) {
  Result r = call("disable_kill_switch", fake.os);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.value().is_null());
  EXPECT_EQ(netsh.calls, lift());
  EXPECT_EQ(state_text(), kInactive);

  // Failed deletions are the normal case (a name without rules); they change nothing.
  netsh.calls.clear();
  // In a lift, runs 1 to 3 set the profiles and 4 to 8 delete the rules, so these five are the
  // deletions. A failure among runs 1 to 3 would count, as the next test shows.
  netsh.failing = {4, 5, 6, 7, 8};
  EXPECT_TRUE(call("disable_kill_switch", fake.os).ok());
  EXPECT_EQ(netsh.calls, lift());
}

// A lift that could not restore a profile is reported, and the record stays
// engaged, so that the next start lifts it again.
TEST_F(KillSwitchFake, AFailedRestoreIsReportedAndKeepsTheStateEngaged) {
  for (const char* command : {"disable_kill_switch", "sync_kill_switch_on_startup"}) {
    SCOPED_TRACE(command);
    // The record says engaged while the fake firewall shows the user's policies. The read-back
    // after the lift therefore finds no block, and the start makes no second lift although one run
    // failed.
    KillSwitchState engaged{true, {exe}, kFound};
    ASSERT_TRUE(save_kill_switch_state(state_dir(), engaged).ok());
    netsh.calls.clear();
    netsh.failing = {2};  // "privateprofile"
    ::testing::internal::CaptureStderr();
    Result r = call(command, fake.os);
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    // Entry 1 of the lift is the private profile, run number 2. Its text is the command's error,
    // even though the runs after it succeeded.
    EXPECT_EQ(r.error(), netsh_failure(lift(kFoundInOrder)[1]));
    EXPECT_EQ(err, "[Nimbolane] killswitch: lift failed, state kept: " + r.error() + "\n");
    // The other profiles and the rules were still dealt with; the start reads
    // the firewall back after its lift.
    EXPECT_EQ(netsh.calls, std::string(command) == "disable_kill_switch" ? lift(kFoundInOrder)
                                                                          : lift(kFoundInOrder) + rule_shows() + shows());
    // The whole record must survive, policies included. Without them the next lift could only set
    // the default and the user's own settings would be lost.
    EXPECT_EQ(load_kill_switch_state(state_dir()), engaged);
    EXPECT_EQ(call("get_kill_switch_status", fake.os).value(), commands::Json(true));

    // The next start tries again and, succeeding, clears the record.
    netsh.calls.clear();
    netsh.failing.clear();
    ASSERT_TRUE(call("sync_kill_switch_on_startup", fake.os).ok());
    EXPECT_EQ(netsh.calls, lift(kFoundInOrder) + rule_shows() + shows());
    EXPECT_EQ(state_text(), kInactive);
  }
}

TEST_F(KillSwitchFake, ARollbackThatCannotRestoreKeepsTheStateEngaged) {
  core("xray.exe");
  // The sequence stops at run 17, so the rollback begins at 18 with the domain profile and reaches
  // the private one at 19.
  netsh.failing = {17, 19};  // the DHCP rule, then "privateprofile" in the rollback
  ::testing::internal::CaptureStderr();
  Result r = call("enable_kill_switch", fake.os);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r.ok());
  // The caller is told why engaging failed, not what went wrong later in the rollback. The kept
  // record is what lets a later lift finish the work.
  EXPECT_EQ(r.error(), netsh_failure(dhcp_rule()));
  EXPECT_TRUE(load_kill_switch_state(state_dir()).active);
  EXPECT_EQ(load_kill_switch_state(state_dir()).policies, kFound);
}

// The record exists before anything blocks: a crash at any engage step leaves
// a file that makes the next start lift the block.
TEST_F(KillSwitchFake, TheStateIsRecordedBeforeTheFirstChange) {
  std::string xray = core("xray.exe");
  std::vector<std::string> seen;
  // Skips the queries and deletions, which come before the record exists, and notes the file's
  // content at each run that adds a rule or sets a profile.
  netsh.on_call = [&](const Argv& a) {
    if (a[1] == "show" || a[2] == "delete") return;
    seen.push_back(fs::exists(fs::path(state_dir()) / "killswitch-state.json") ? state_text() : "(none)");
  };
  ASSERT_TRUE(call("enable_kill_switch", fake.os).ok());
  ASSERT_EQ(seen.size(), 12u);  // 4 program rules, 4 loopback, DHCP, 3 policies
  // The text is the same at all twelve runs, so the record is written once and complete. A run
  // that stopped after the first rule would leave the same paths and policies as one that stopped
  // at the last.
  for (const std::string& text : seen) EXPECT_EQ(text, kill_switch_state_text(KillSwitchState{true, {exe, xray}, kFound}));
}

TEST_F(KillSwitchFake, PoliciesThatCannotBeReadAreRestoredToTheDefault) {
  netsh.shown = {{"domainprofile", "AllowInbound,AllowOutbound"},
                 {"publicprofile", "BlockInbound,BlockOutbound"}};  // our own block: never restored
  netsh.failing = {7};                                              // the "privateprofile" query
  ASSERT_TRUE(call("enable_kill_switch", fake.os).ok());
  // One profile of three is recorded: the private query failed and the public profile showed our
  // own block. Recording that block would make a later lift put it back and leave the machine cut
  // off.
  EXPECT_EQ(load_kill_switch_state(state_dir()).policies,
            (std::map<std::string, std::string>{{"domainprofile", "allowinbound,allowoutbound"}}));
  netsh.calls.clear();
  netsh.failing.clear();
  ASSERT_TRUE(call("disable_kill_switch", fake.os).ok());
  // The recorded domain policy comes back as found, and the two profiles missing from the record
  // get the default.
  EXPECT_EQ(netsh.calls, lift({"allowinbound,allowoutbound", "blockinbound,allowoutbound", "blockinbound,allowoutbound"}));
}

// A record without the "policies" key is valid and active. The lift uses the default for the three
// profiles and then rewrites the file in its inactive form.
TEST_F(KillSwitchFake, AnOlderStateFileWithoutPoliciesIsStillLifted) {
  write_file(fs::path(state_dir()) / "killswitch-state.json",
             "{\n  \"active\": true,\n  \"allowed_paths\": [\n    \"C:\\\\N\\\\nimbolane.exe\"\n  ]\n}");
  EXPECT_EQ(call("get_kill_switch_status", fake.os).value(), commands::Json(true));
  ASSERT_TRUE(call("sync_kill_switch_on_startup", fake.os).ok());
  EXPECT_EQ(netsh.calls, lift() + rule_shows() + shows());
  EXPECT_EQ(state_text(), kInactive);
}

// The policy is recognised by its own words and not by the label, so translated output works. Our
// own block, a value that is no policy pair, and a failed run all give no value. The failed case
// prints a good policy, so it is the exit code that rules it out.
TEST(FirewallPolicy, ReadFromWhatNetshShows) {
  struct Case {
    const char* name;
    os::RunResult result;
    std::optional<std::string> policy;
  };
  const std::vector<Case> cases = {
      {"english", fakes::FakeRunner::exited(0, shown_policy("Private", "AllowInbound,AllowOutbound")),
       "allowinbound,allowoutbound"},
      {"translated labels",
       fakes::FakeRunner::exited(0, "\r\nEinstellungen f\xC3\xBCr das private Profil:\r\n----\r\n"
                                    "Firewallrichtlinie                    BlockInboundAlways,BlockOutbound\r\nOK.\r\n"),
       "blockinboundalways,blockoutbound"},
      {"our own block", fakes::FakeRunner::exited(0, shown_policy("Public", "BlockInbound,BlockOutbound")), std::nullopt},
      {"group policy", fakes::FakeRunner::exited(0, shown_policy("Public", "NotConfigured")), std::nullopt},
      {"no policy shown", fakes::FakeRunner::exited(0, "Ok.\r\n"), std::nullopt},
      {"failed", fakes::FakeRunner::exited(1, shown_policy("Public", "AllowInbound,AllowOutbound")), std::nullopt},
      {"not started", fakes::FakeRunner::not_started(), std::nullopt},
  };
  for (const Case& c : cases) {
    fakes::FakeOs fake;
    fake.runner.on({"netsh"}, c.result);
    EXPECT_EQ(read_firewall_policy(fake.os, "privateprofile"), c.policy) << c.name;
    EXPECT_EQ(fake.runner.calls.at(0), (Argv{"netsh", "advfirewall", "show", "privateprofile", "firewallpolicy"}));
  }
  // Accepts exactly two words, inbound before outbound, joined by one comma, and returns them in
  // lower case. The refused forms differ from a valid one in one respect each, down to a blank
  // after the comma.
  EXPECT_EQ(firewall_policy_of("BlockInbound,AllowOutbound"), "blockinbound,allowoutbound");
  for (const char* bad : {"", "blockinbound", "allowoutbound,blockinbound", "blockinbound,allowoutbound,x",
                          "blockinbound;allowoutbound", "blockinbound, allowoutbound"})
    EXPECT_EQ(firewall_policy_of(bad), std::nullopt) << bad;
}

TEST_F(KillSwitchFake, StartupSyncLiftsOnlyAnActiveState) {
  // No record and none of our rules: nothing is changed.
  Result idle = call("sync_kill_switch_on_startup", fake.os);
  ASSERT_TRUE(idle.ok());
  EXPECT_TRUE(idle.value().is_null());
  EXPECT_EQ(netsh.calls, rule_shows());

  // An active record without policies, so the defaults go back. After its lift the start asks for
  // the rules and the profiles once more, to see that nothing of the block is left.
  ASSERT_TRUE(save_kill_switch_state(state_dir(), KillSwitchState{true, {exe}, {}}).ok());
  netsh.calls.clear();
  ASSERT_TRUE(call("sync_kill_switch_on_startup", fake.os).ok());
  EXPECT_EQ(netsh.calls, lift() + rule_shows() + shows());
  EXPECT_EQ(state_text(), kInactive);
  EXPECT_EQ(call("get_kill_switch_status", fake.os).value(), commands::Json(false));

  // A record that says inactive is not the last word: the firewall is asked
  // for our rules, and without any nothing is changed.
  netsh.calls.clear();
  ASSERT_TRUE(call("sync_kill_switch_on_startup", fake.os).ok());
  EXPECT_EQ(netsh.calls, rule_shows());
}

// A full disk kept the engage from being recorded (an older version blocked
// all the same), then a crash: the record says inactive, the firewall says
// otherwise, and the firewall is believed.
TEST_F(KillSwitchFake, StartupSyncLiftsOurRulesWhateverTheRecordSays) {
  const std::string kBlocked = "BlockInbound,BlockOutbound";
  ASSERT_TRUE(save_kill_switch_state(state_dir(), KillSwitchState{}).ok());
  // Xray is second in the search order, so the search ends after two queries and Loopback is not
  // asked for, although its rule is there too.
  netsh.rules_present = {"Nimbolane_KillSwitch_Xray", "Nimbolane_KillSwitch_Loopback"};
  netsh.shown = {{"domainprofile", kBlocked}, {"privateprofile", kBlocked}, {"publicprofile", kBlocked}};
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(call("sync_kill_switch_on_startup", fake.os).ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  std::vector<Argv> all_shows = rule_shows();
  std::vector<Argv> looked(all_shows.begin(), all_shows.begin() + 2);
  // Two rule queries, the profiles, the lift, then the read-back. The profiles show our own block,
  // which is not something to restore, so the lift uses the defaults.
  EXPECT_EQ(netsh.calls, looked + shows() + lift() + rule_shows() + shows());
  EXPECT_EQ(err,
            "[Nimbolane] killswitch: the state file is inactive, but the firewall shows our rules; lifting it\n");
  EXPECT_TRUE(netsh.rules_present.empty());
  for (auto& [profile, policy] : netsh.shown) EXPECT_EQ(policy, "blockinbound,allowoutbound") << profile;
}

// A netsh run that a killed run started goes on without it: the start waits
// for it to end, reads the firewall back after its own lift, and lifts again
// what came back.
TEST_F(KillSwitchFake, StartupSyncLiftsAgainWhatALateRunOfAnEarlierRunPutBack) {
  // The recorded policies matter in this test: both lifts must use them, because by the time of
  // the second one the public profile shows the block and no longer the user's choice.
  ASSERT_TRUE(save_kill_switch_state(state_dir(), KillSwitchState{true, {exe}, kFound}).ok());
  fake.processes.table[777] = {"C:\\Windows\\System32\\netsh.exe"};
  // Lets the stray change land once. Without this flag the hook would fire again in the second
  // lift and block the profile once more.
  bool blocked_late = false;
  netsh.on_call = [&](const Argv& a) {
    // The stray's change lands right after the start's own lift.
    if (!blocked_late && a[1] == "firewall" && a[2] == "delete" && a[4] == "name=Nimbolane_KillSwitch_DHCP") {
      blocked_late = true;
      netsh.shown["publicprofile"] = "blockinbound,blockoutbound";
      fake.processes.table.erase(777);
    }
  };
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(call("sync_kill_switch_on_startup", fake.os).ok());
  std::string err = ::testing::internal::GetCapturedStderr();
  // The rules are gone but one profile shows the block, and that alone brings on a complete second
  // lift. The expected list ends there, without another read-back.
  EXPECT_EQ(netsh.calls, lift(kFoundInOrder) + rule_shows() + shows() + lift(kFoundInOrder));
  EXPECT_NE(err.find("[Nimbolane] killswitch: after the lift the firewall shows our block; lifting it again"),
            std::string::npos)
      << err;
  EXPECT_EQ(netsh.shown["publicprofile"], "blockinboundalways,allowoutbound") << "back to the user's own policy";
  EXPECT_EQ(state_text(), kInactive);

  // A stray that never ends is waited for no longer than the bound.
  ASSERT_TRUE(save_kill_switch_state(state_dir(), KillSwitchState{true, {exe}, kFound}).ok());
  // This process has a bare name without a path or ".exe" and still counts as a netsh run. Nothing
  // takes it out of the table, so the wait has to end by its own limit.
  fake.processes.table[778] = {"netsh"};
  netsh.on_call = nullptr;
  netsh.calls.clear();
  fake.self.sleeps.clear();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(call("sync_kill_switch_on_startup", fake.os).ok());
  err = ::testing::internal::GetCapturedStderr();
  // Adds up the pauses that the program asked the fake for, in milliseconds. The limits allow for
  // a wait of about ten seconds in steps that need not fit exactly.
  unsigned slept = 0;
  for (unsigned ms : fake.self.sleeps) slept += ms;
  EXPECT_GE(slept, 9000u);
  EXPECT_LE(slept, 11000u);
  EXPECT_NE(err.find("still going"), std::string::npos) << err;
  // Once the wait is over the lift goes ahead even though the stray is still listed, so a stuck
  // process cannot keep the machine blocked.
  EXPECT_EQ(netsh.calls, lift(kFoundInOrder) + rule_shows() + shows());
}

// A page loaded again (its web view crashed) asks too: only the first call
// of the process settles anything.
TEST_F(KillSwitchFake, OnlyTheProcesssFirstStartupSyncLiftsAnything) {
  // Keeps one dispatcher for all three calls instead of using call(), because what remembers the
  // first sync lives with the registered bodies and would start anew.
  std::optional<runtime::Runtime> rt(std::in_place, 2, 2);
  commands::Bodies bodies;
  register_kill_switch(bodies);
  commands::Context ctx;
  ctx.os = &fake.os;
  ctx.runtime = &*rt;
  commands::Dispatcher d(ctx, std::move(bodies));
  ASSERT_TRUE(testing_support::dispatch_and_wait(d, "sync_kill_switch_on_startup", commands::Json::object()).first);
  ASSERT_TRUE(testing_support::dispatch_and_wait(d, "enable_kill_switch", commands::Json::object()).first);
  netsh.calls.clear();
  // The block was engaged by the user in this same process. If the sync acted on the active record
  // here, loading the page again would quietly lift the protection.
  auto again = testing_support::dispatch_and_wait(d, "sync_kill_switch_on_startup", commands::Json::object());
  rt.reset();
  EXPECT_TRUE(again.first);
  EXPECT_TRUE(netsh.calls.empty());
  EXPECT_TRUE(load_kill_switch_state(state_dir()).active);
}

// A record a crash cut short, or one that is gone: the firewall itself shows
// what an earlier run left, and that is lifted; what it did not change stays.
TEST_F(KillSwitchFake, StartupSyncWithoutARecordGoesByTheFirewall) {
  // Mixed case as netsh prints it. The program has to recognise its block in this form too,
  // although it writes it in lower case.
  const std::string kBlocked = "BlockInbound,BlockOutbound";
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::set<std::string> rules;
    std::map<std::string, std::string> shown;
    std::optional<std::vector<std::string>> restored;  // none: nothing lifted
  };
  const std::map<std::string, std::string> user = {{"domainprofile", "BlockInbound,AllowOutbound"},
                                                   {"privateprofile", "AllowInbound,AllowOutbound"},
                                                   {"publicprofile", "BlockInboundAlways,AllowOutbound"}};
  const std::map<std::string, std::string> blocked = {
      {"domainprofile", kBlocked}, {"privateprofile", kBlocked}, {"publicprofile", kBlocked}};
  // Valid JSON up to the middle of a path, where it stops. "active" can be seen in the text, yet a
  // file that does not parse is not taken as an engaged record.
  const std::string cut = "{\n  \"active\": true,\n  \"allowed_paths\": [\n    \"C:\\\\Nimbo";
  const std::vector<std::string> all_default(3, "blockinbound,allowoutbound");
  // With a file cut short, one of our rules or the block on all three profiles is enough for a
  // lift; two blocked profiles out of three are not. With no file at all a rule is required, since
  // the same policies may be the user's own. In the case with rules left and no file, the private
  // profile keeps the policy the firewall shows and the blocked ones get the default.
  const Case cases[] = {
      {"cut short while engaged", cut, {"Nimbolane_KillSwitch_App", "Nimbolane_KillSwitch_DHCP"}, blocked, all_default},
      {"cut short, only the block left", cut, {}, blocked, all_default},
      {"cut short, one profile the user's", cut, {}, {{"domainprofile", kBlocked}, {"privateprofile", kBlocked},
                                                      {"publicprofile", "AllowInbound,AllowOutbound"}},
       std::nullopt},
      {"cut short, nothing of ours", cut, {}, user, std::nullopt},
      {"gone, rules left", std::nullopt, {"Nimbolane_KillSwitch_Loopback"},
       {{"domainprofile", kBlocked}, {"privateprofile", "AllowInbound,AllowOutbound"}, {"publicprofile", kBlocked}},
       std::vector<std::string>{"blockinbound,allowoutbound", "allowinbound,allowoutbound", "blockinbound,allowoutbound"}},
      {"gone, a blocking policy of the user's only", std::nullopt, {}, blocked, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind: a lift writes an inactive record, which would
    // otherwise stand in for a missing file.
    fs::remove(fs::path(state_dir()) / "killswitch-state.json");
    if (c.file) write_file(fs::path(state_dir()) / "killswitch-state.json", *c.file);
    netsh.calls.clear();
    netsh.rules_present = c.rules;
    netsh.shown = c.shown;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(call("sync_kill_switch_on_startup", fake.os).ok());
    std::string err = ::testing::internal::GetCapturedStderr();
    // The rules are looked for by name until one is found.
    std::vector<Argv> expected;
    for (const Argv& show : rule_shows()) {
      expected.push_back(show);
      if (c.rules.count(show[4].substr(5))) break;
    }
    // The profiles are read when a damaged file exists or a rule was found. With neither, the rule
    // queries are the whole run.
    if (c.file || !c.rules.empty()) expected = expected + shows();
    if (c.restored) {
      // The deletions emptied rules_present, so the search after the lift goes through all five
      // names.
      expected = expected + lift(*c.restored) + rule_shows() + shows();
      EXPECT_EQ(state_text(), kInactive);
      EXPECT_NE(err.find("[Nimbolane] killswitch: the state file is "), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    EXPECT_EQ(netsh.calls, expected);
  }
}

// A netsh that hangs until the run's own time-out, as a stuck firewall
// service makes it.
class HangingNetsh : public os::ProcessRunner {
 public:
  std::vector<Argv> calls;
  // The time limit that each run was given, which shows how much of the command's bound was left
  // when it started.
  std::vector<std::chrono::milliseconds> timeouts;
  os::RunResult run(const std::vector<std::string>& argv, const os::RunOptions& o) override {
    calls.emplace_back(argv.begin() + 1, argv.end());
    timeouts.push_back(o.timeout);
    // Really sleeps, so that the command's clock runs down. The cap of five seconds keeps the test
    // short if a run ever came with a much longer limit.
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(timeouts.back(), std::chrono::seconds(5)));
    os::RunResult r;
    r.status = os::RunResult::Status::TimedOut;
    return r;
  }
};

// Each command is bounded as a whole: the runs share what is left of the
// bound, none starts once it is spent, and a failed lift says so and keeps
// the record that the block is engaged.
TEST_F(KillSwitchFake, AHungNetshEndsTheWholeCommandWithinItsBound) {
  HangingNetsh hung;
  fake.os.runner = &hung;
  ASSERT_TRUE(save_kill_switch_state(state_dir(), KillSwitchState{true, {exe}, {}}).ok());
  std::optional<NetshFailure> failure;
  ::testing::internal::CaptureStderr();
  {
    // Limits the runs made while it is in scope. kill_switch_disable is called directly here,
    // without the dispatcher, so the test can choose 700 ms instead of the command's usual bound.
    CommandBound bound(std::chrono::milliseconds(700));
    failure = kill_switch_disable(fake.os, state_dir());
  }
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(failure);
  // The first run gets what is left of 700 ms, and the message gives that in whole seconds rounded
  // up: "1 s", not "0 s".
  EXPECT_EQ(failure->text.rfind("netsh [\"advfirewall\", \"set\", \"domainprofile\", \"firewallpolicy\", "
                                "\"blockinbound,allowoutbound\"] did not finish within 1 s", 0),
            0u)
      << failure->text;
  // The first run took the whole bound; the other seven never started.
  EXPECT_EQ(hung.calls.size(), 1u);
  // The limit handed to the run is the remainder of the bound, so it can be a little under 700 ms
  // but not over it.
  EXPECT_LE(hung.timeouts.at(0), std::chrono::milliseconds(700));
  EXPECT_NE(err.find("[Nimbolane] killswitch: lift failed, state kept: "), std::string::npos) << err;
  EXPECT_TRUE(load_kill_switch_state(state_dir()).active);

  // Every run of a command is bounded by what is left of the command's bound.
  hung.calls.clear();
  hung.timeouts.clear();
  fake.os.runner = &netsh;
  Result ok = call("disable_kill_switch", fake.os);
  ASSERT_TRUE(ok.ok()) << ok.error();
  // The scripted netsh had no earlier runs in this test, so these eight are the whole lift. The
  // record was kept active above, and this second lift clears it.
  ASSERT_EQ(netsh.options.size(), 8u);
  for (const os::RunOptions& o : netsh.options) EXPECT_LE(o.timeout, std::chrono::seconds(30));
}

// The commands run off the thread that dispatches them, one at a time, in the
// order they were called.
TEST_F(KillSwitchFake, CommandsRunOffTheDispatchingThreadInTheirOrder) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, inside = false;
  // Holds the first netsh run until the test sets open. The flag stays true afterwards, so later
  // runs pass straight through.
  netsh.on_call = [&](const Argv&) {
    std::unique_lock lk(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  };
  std::optional<runtime::Runtime> rt(std::in_place, 4, 4);
  commands::Bodies bodies;
  register_kill_switch(bodies);
  commands::Context ctx;
  ctx.os = &fake.os;
  ctx.runtime = &*rt;
  commands::Dispatcher d(ctx, std::move(bodies));
  std::vector<std::future<testing_support::CommandReply>> replies;
  // The loop can only finish if dispatching returns while the first command is held. A command
  // running on this thread would stop here, since open is set further down.
  for (const char* name : {"enable_kill_switch", "disable_kill_switch", "enable_kill_switch"})
    replies.push_back(testing_support::dispatch_async(d, name, commands::Json::object()));
  {
    // Every call was dispatched while the first one's netsh is still running.
    std::unique_lock lk(mu);
    // Waits until the first command is inside netsh, so the check that it has not answered yet is
    // made while it is known to be held.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside; }));
    EXPECT_NE(replies[0].wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    open = true;
    cv.notify_all();
  }
  std::vector<commands::Json> answers;
  for (auto& r : replies) {
    ASSERT_EQ(r.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto [ok, value] = r.get();
    EXPECT_TRUE(ok) << value;
    answers.push_back(value);
  }
  rt.reset();
  EXPECT_EQ(answers, (std::vector<commands::Json>{nullptr, nullptr, nullptr}));
  // The engage's runs, then the lift's, then the engage's again: never interleaved.
  std::vector<Argv> engage = deletions() + shows() + program_rules("App", exe) + loopback_rules() +
                             std::vector<Argv>{dhcp_rule()} + policies("blockinbound,blockoutbound");
  // The second engage repeats the first run for run, because the lift in between left the record
  // inactive. An engage that overtook the lift would have found an active record and run nothing.
  EXPECT_EQ(netsh.calls, engage + lift(kFoundInOrder) + engage);
}

// A status read never waits behind an engage whose netsh hangs: it answers
// from the record, which the engage wrote before its first change.
TEST_F(KillSwitchFake, TheStatusAnswersFromTheRecordAtOnceWhileAnEngageHangs) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false, inside = false;
  // Stops the engage at its first policy change. The rules have been added by then and the record
  // is written, but no profile is blocked yet.
  netsh.on_call = [&](const Argv& a) {
    if (a[1] != "set") return;  // the first profile's block
    std::unique_lock lk(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lk, [&] { return open; });
  };
  std::optional<runtime::Runtime> rt(std::in_place, 4, 4);
  commands::Bodies bodies;
  register_kill_switch(bodies);
  commands::Context ctx;
  ctx.os = &fake.os;
  ctx.runtime = &*rt;
  commands::Dispatcher d(ctx, std::move(bodies));
  auto engage = testing_support::dispatch_async(d, "enable_kill_switch", commands::Json::object());
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return inside; }));
  }
  // The engage cannot finish before open is set, so an answer here shows that the status does not
  // queue behind it. It is true already, because the record says active from before the first
  // rule.
  auto status = testing_support::dispatch_async(d, "get_kill_switch_status", commands::Json::object());
  ASSERT_EQ(status.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto [ok, value] = status.get();
  EXPECT_TRUE(ok);
  EXPECT_EQ(value, commands::Json(true));
  EXPECT_NE(engage.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  ASSERT_EQ(engage.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(engage.get().first);
  rt.reset();
}

// Without a private folder there is nowhere to keep the record. Each command fails before its
// first netsh run, so no block is made that could not be recorded.
TEST_F(KillSwitchFake, NoPrivateFolderRejectsEveryCommandAndDoesNothing) {
  fake.folders.private_state.reset();
  for (const char* name : {"enable_kill_switch", "disable_kill_switch", "get_kill_switch_status",
                           "sync_kill_switch_on_startup"}) {
    Result r = call(name, fake.os);
    EXPECT_FALSE(r.ok()) << name;
    if (!r.ok()) {
      EXPECT_FALSE(r.error().empty()) << name;
    }
  }
  EXPECT_TRUE(netsh.calls.empty());
}

TEST(NetshText, ArgumentListIsQuotedAndEscaped) {
  EXPECT_EQ(netsh_arg_list({}), "[]");
  EXPECT_EQ(netsh_arg_list({"advfirewall", "set"}), "[\"advfirewall\", \"set\"]");
  EXPECT_EQ(netsh_arg_list({"program=C:\\Program Files\\a \"b\"\\x.exe"}),
            "[\"program=C:\\\\Program Files\\\\a \\\"b\\\"\\\\x.exe\"]");
  EXPECT_EQ(netsh_arg_list({"tab\there\nnewline\x01", "\xCE\xB2"}), "[\"tab\\there\\nnewline\\u{1}\", \"\xCE\xB2\"]");
}

TEST(NetshText, RunResultsBecomeOutputOrFailureTexts) {
  struct Case {
    const char* name;
    os::RunResult result;
    std::variant<std::string, NetshFailure> expected;
  };
  // Carries an exit code as well as the time-out status. The expected text mentions the time-out
  // alone, so the status is looked at before the code.
  os::RunResult timed_out = fakes::FakeRunner::exited(-9, "partial\n");
  timed_out.status = os::RunResult::Status::TimedOut;
  // A failure joins the two trimmed streams with one blank, even when one is empty. That is why
  // two blanks follow the colon for empty streams and one follows "partial". On success the
  // standard error text is dropped.
  const std::vector<Case> cases = {
      // Standard output comes back untrimmed, invalid UTF-8 replaced.
      {"ok", fakes::FakeRunner::exited(0, "Ok.\r\n\xFF\r\n", "ignored"), std::string("Ok.\r\n\xEF\xBF\xBD\r\n")},
      {"exit", fakes::FakeRunner::exited(1, " \r\n out text \r\n", "\t err\xFF \n"),
       NetshFailure{"netsh [\"x\", \"y z\"] exit 1: out text err\xEF\xBF\xBD"}},
      {"empty streams", fakes::FakeRunner::exited(-1073741819), NetshFailure{"netsh [\"x\", \"y z\"] exit -1073741819:  "}},
      {"not started", fakes::FakeRunner::not_started("No such file or directory"),
       NetshFailure{"netsh failed to start: No such file or directory"}},
      {"timed out", timed_out, NetshFailure{"netsh [\"x\", \"y z\"] did not finish within 30 s: partial "}},
  };
  for (const Case& c : cases) {
    fakes::FakeOs fake;
    fake.runner.on({"netsh"}, c.result);
    auto got = run_netsh(fake.os, {"x", "y z"});
    EXPECT_EQ(fake.runner.calls.at(0), (Argv{"netsh", "x", "y z"})) << c.name;
    // Compares which kind of result came back first, and stops on a mismatch, since std::get on
    // the wrong kind would throw.
    ASSERT_EQ(got.index(), c.expected.index()) << c.name;
    if (auto* s = std::get_if<std::string>(&got)) {
      EXPECT_EQ(*s, std::get<std::string>(c.expected)) << c.name;
    }
    if (auto* f = std::get_if<NetshFailure>(&got)) {
      EXPECT_EQ(f->text, std::get<NetshFailure>(c.expected).text) << c.name;
    }
  }
}

// Compares the whole text, so indentation, key order and the missing last line end are all part of
// the format. An empty list is written as "[]" on one line.
TEST(KillSwitchStateFile, WrittenFormByteForByte) {
  EXPECT_EQ(kill_switch_state_text(KillSwitchState{}), kInactive);
  EXPECT_EQ(kill_switch_state_text(KillSwitchState{true, {"C:\\Program Files\\N\\nimbolane.exe", "C:\\N\\xray.exe"}, {}}),
            "{\n"
            "  \"active\": true,\n"
            "  \"allowed_paths\": [\n"
            "    \"C:\\\\Program Files\\\\N\\\\nimbolane.exe\",\n"
            "    \"C:\\\\N\\\\xray.exe\"\n"
            "  ]\n"
            "}");
  TempDir dir;
  // Two levels that do not exist yet: saving has to create the whole path.
  std::string nested = (dir.path() / "a" / "b").string();
  KillSwitchState state{true, {"/x \"q\"/\xCE\xB2"}, {}};
  ASSERT_TRUE(save_kill_switch_state(nested, state).ok());
  EXPECT_EQ(read_file(fs::path(nested) / "killswitch-state.json"), kill_switch_state_text(state));
  EXPECT_EQ(load_kill_switch_state(nested), state);
  // Saving again replaces the file and leaves nothing else behind.
  ASSERT_TRUE(save_kill_switch_state(nested, KillSwitchState{}).ok());
  EXPECT_EQ(read_file(fs::path(nested) / "killswitch-state.json"), kInactive);
  // One entry in the folder means that no temporary file from either save stayed behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(nested), fs::directory_iterator()), 1);
}

// The "policies" key appears only when there is something in it, which keeps the other forms as
// they were. Its entries come out sorted by profile name, the order of the map.
TEST(KillSwitchStateFile, RecordedPoliciesAreWrittenLastAndReadBack) {
  KillSwitchState state{true, {"C:\\N\\nimbolane.exe"}, kFound};
  const std::string text = kill_switch_state_text(state);
  EXPECT_EQ(text,
            "{\n"
            "  \"active\": true,\n"
            "  \"allowed_paths\": [\n"
            "    \"C:\\\\N\\\\nimbolane.exe\"\n"
            "  ],\n"
            "  \"policies\": {\n"
            "    \"domainprofile\": \"blockinbound,allowoutbound\",\n"
            "    \"privateprofile\": \"allowinbound,allowoutbound\",\n"
            "    \"publicprofile\": \"blockinboundalways,allowoutbound\"\n"
            "  }\n"
            "}");
  EXPECT_EQ(parse_kill_switch_state(text), state);

  // The file is the user's to edit: what netsh would not accept is dropped, the state is kept.
  auto edited = parse_kill_switch_state(
      "{\"active\": true, \"allowed_paths\": [], \"policies\": {\"domainprofile\": \"AllowInbound,AllowOutbound\", "
      "\"privateprofile\": \"allowinbound,allowoutbound & calc\", \"publicprofile\": 3, \"otherprofile\": "
      "\"allowinbound,allowoutbound\"}}");
  ASSERT_TRUE(edited.has_value());
  EXPECT_TRUE(edited->active);
  // One entry of four is left. It is turned to lower case; a policy with text after it, a number
  // and an unknown profile name are dropped. A restored policy becomes a netsh argument, so only
  // known values may come through.
  EXPECT_EQ(edited->policies, (std::map<std::string, std::string>{{"domainprofile", "allowinbound,allowoutbound"}}));
  // A "policies" value of the wrong type is treated as absent. Refusing the file for it would lose
  // the fact that the block is engaged.
  auto odd = parse_kill_switch_state("{\"active\": true, \"allowed_paths\": [], \"policies\": [1]}");
  ASSERT_TRUE(odd.has_value());
  EXPECT_TRUE(odd->active);
  EXPECT_TRUE(odd->policies.empty());
}

TEST(KillSwitchStateFile, ReadForms) {
  struct Case {
    const char* text;
    std::optional<KillSwitchState> state;
  };
  const KillSwitchState on{true, {"a", "b"}, {}};
  // Both fields are required with their exact types, either as an object or as an array of exactly
  // two in that order. Unknown keys are skipped, even one that holds an "active" of its own. A
  // repeated key, a byte order mark, a form feed or text after the end makes the file invalid.
  const std::vector<Case> cases = {
      {"{\n  \"active\": true,\n  \"allowed_paths\": [\n    \"a\",\n    \"b\"\n  ]\n}", on},
      {" \t\r\n{\"allowed_paths\":[\"a\",\"b\"],\"extra\":{\"active\":false},\"active\":true}\r\n\t ", on},
      {"[true, [\"a\", \"b\"]]", on},
      {"[false, []]", KillSwitchState{}},
      {"{}", std::nullopt},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {"{\"active\": true}", std::nullopt},
      {"{\"active\": 1, \"allowed_paths\": []}", std::nullopt},
      {"{\"active\": true, \"allowed_paths\": [1]}", std::nullopt},
      {"{\"active\": true, \"allowed_paths\": null}", std::nullopt},
      {"{\"active\": true, \"active\": false, \"allowed_paths\": []}", std::nullopt},
      {"{\"active\": true, \"allowed_paths\": []} x", std::nullopt},
      {"{\"active\": true, \"allowed_paths\": []}\f", std::nullopt},
      {"\xEF\xBB\xBF{\"active\": true, \"allowed_paths\": []}", std::nullopt},
      {"[true]", std::nullopt},
      {"[true, [], 1]", std::nullopt},
      {"[[], true]", std::nullopt},
      {"true", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_kill_switch_state(c.text), c.state) << c.text;

  TempDir dir;
  EXPECT_EQ(load_kill_switch_state(dir.str()), KillSwitchState{});  // no file
  // Valid JSON without the two fields. Asking for the status of such a file gives "not active" and
  // no error.
  write_file(dir.path() / "killswitch-state.json", "{}");
  EXPECT_FALSE(kill_switch_active(dir.str()));
  fs::remove(dir.path() / "killswitch-state.json");
  fs::create_directories(dir.path() / "killswitch-state.json");  // unreadable as a file
  EXPECT_FALSE(kill_switch_active(dir.str()));
}

// The same sequences against the netsh stand-in and its emulated firewall.
class KillSwitchHost : public host_support::HostRootTest {
 protected:
  void SetUp() override {
    // The base has to be set up first, since the folders below are placed under its root.
    HostRootTest::SetUp();
    fake.os.runner = &runner;
    fake.folders.roaming = (root.path() / "Roaming").string();
    fake.folders.private_state = state_dir();
    // Blanks, quotes and characters outside ASCII must reach netsh intact.
    install = root.path() / "Nimbo lane \"\xCE\xB2\"";
    exe = (install / "nimbolane.exe").string();
    write_file(exe, "");
    fake.self.exe = exe;
  }
  std::string state_dir() const { return (root.path() / "Private").string(); }
  std::string core(const std::string& relative) {
    write_file(install / relative, "");
    return (install / relative).string();
  }
  // The rules as (name, dir, program or remote address) triples.
  std::vector<std::vector<std::string>> rules() {
    std::vector<std::vector<std::string>> out;
    nlohmann::json fw = firewall();
    // No stored firewall state reads as null and counts as having no rules.
    if (fw.is_null()) return out;
    // Takes the first of program, remoteip and remoteport that the rule has, so a DHCP rule shows
    // as "67". A rule with none of them gives an empty third entry.
    for (auto& r : fw["rules"])
      out.push_back({r["name"].get<std::string>(), r["dir"].get<std::string>(),
                     r.value("program", r.value("remoteip", r.value("remoteport", std::string())))});
    return out;
  }
  std::vector<std::string> profile_policies() {
    nlohmann::json fw = firewall();
    std::vector<std::string> out;
    for (const char* p : {"domainprofile", "privateprofile", "publicprofile"})
      out.push_back(fw["policies"][p].get<std::string>());
    return out;
  }

  fs::path install;
  std::string exe;
  fakes::FakeOs fake;
  os::posix::PosixRunner runner;
};

TEST_F(KillSwitchHost, EngageAndLift) {
  std::string xray = core("xray.exe"), singbox = core("binaries/sing-box-x86_64-pc-windows-msvc.exe");
  Result r = call("enable_kill_switch", fake.os);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string p = "Nimbolane_KillSwitch_";
  // The rules come back in the order they were added, so this checks the sequence as well as the
  // content. The path with blanks, quotes and a letter outside ASCII must match unchanged.
  EXPECT_EQ(rules(), (std::vector<std::vector<std::string>>{
                         {p + "App", "in", exe},           {p + "App", "out", exe},
                         {p + "Xray", "in", xray},         {p + "Xray", "out", xray},
                         {p + "Singbox", "in", singbox},   {p + "Singbox", "out", singbox},
                         {p + "Loopback", "out", "127.0.0.0/8"}, {p + "Loopback", "in", "127.0.0.0/8"},
                         {p + "Loopback", "out", "::1"},   {p + "Loopback", "in", "::1"},
                         {p + "DHCP", "out", "67"}}));
  EXPECT_EQ(profile_policies(), std::vector<std::string>(3, "blockinbound,blockoutbound"));
  EXPECT_EQ(read_file(fs::path(state_dir()) / "killswitch-state.json"),
            kill_switch_state_text(KillSwitchState{
                true, {exe, xray, singbox}, {{"domainprofile", "blockinbound,allowoutbound"},
                                             {"privateprofile", "blockinbound,allowoutbound"},
                                             {"publicprofile", "blockinbound,allowoutbound"}}}));

  // Lifts through the start-up path this time. The record is active, as it would be after a run
  // that ended while engaged.
  ASSERT_TRUE(call("sync_kill_switch_on_startup", fake.os).ok());
  EXPECT_TRUE(rules().empty());
  EXPECT_EQ(profile_policies(), std::vector<std::string>(3, "blockinbound,allowoutbound"));
  EXPECT_EQ(read_file(fs::path(state_dir()) / "killswitch-state.json"), kInactive);
}

TEST_F(KillSwitchHost, StaleRulesOfAnEarlierRunAreReplaced) {
  // Run by hand to plant an old rule under our name. No core file is created in this test, so any
  // Xray rule found later could only be this one.
  runner.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=Nimbolane_KillSwitch_Xray", "dir=in",
              "action=allow", "program=/old/xray.exe"});
  runner.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=Someone_Else", "dir=in", "action=allow"});
  ASSERT_TRUE(call("enable_kill_switch", fake.os).ok());
  auto now = rules();
  // The foreign rule was planted second and is now first, so the old Xray rule is gone. Deleting
  // by our names leaves other programs' rules alone.
  EXPECT_EQ(now.front(), (std::vector<std::string>{"Someone_Else", "in", ""}));
  EXPECT_EQ(now.size(), 1u + 2u + 4u + 1u);  // theirs, the program's two, loopback, DHCP
  for (auto& r : now) EXPECT_NE(r[2], "/old/xray.exe");
}

TEST_F(KillSwitchHost, Ipv6UnavailableStillEngages) {
  core("xray.exe");
  core("sing-box.exe");
  // With two cores the runs are 5 deletions, 3 queries and 6 program rules, so the loopback rules
  // are 15 to 18 and the ::1 pair is the last two.
  env.set("NIMBOLANE_NETSH_FAIL", "17,18");  // the two optional loopback rules
  ::testing::internal::CaptureStderr();
  Result r = call("enable_kill_switch", fake.os);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(err.find("[Nimbolane] killswitch: optional loopback rule out ::1 skipped: netsh "), std::string::npos) << err;
  EXPECT_NE(err.find("[Nimbolane] killswitch: optional loopback rule in ::1 skipped: netsh "), std::string::npos) << err;
  // Six program rules, two for IPv4 loopback and one for DHCP.
  EXPECT_EQ(rules().size(), 9u);
  EXPECT_EQ(profile_policies(), std::vector<std::string>(3, "blockinbound,blockoutbound"));
}

TEST_F(KillSwitchHost, APublicProfileFailureRestoresAllThreeProfiles) {
  core("xray.exe");
  core("sing-box.exe");
  // The DHCP rule is run 19 and the profiles are 20, 21 and 22, so the fault hits the last step of
  // the engage.
  env.set("NIMBOLANE_NETSH_FAIL", "22");  // "publicprofile", after domain and private were switched
  Result r = call("enable_kill_switch", fake.os);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "netsh [\"advfirewall\", \"set\", \"publicprofile\", \"firewallpolicy\", \"blockinbound,blockoutbound\"] "
            "exit 1: An injected fault ended netsh call 22. ");
  EXPECT_TRUE(rules().empty());
  EXPECT_EQ(profile_policies(), std::vector<std::string>(3, "blockinbound,allowoutbound"));
  EXPECT_EQ(read_file(fs::path(state_dir()) / "killswitch-state.json"), kInactive);
}

TEST_F(KillSwitchHost, TheUsersPoliciesComeBackAndAFailedLiftIsTriedAgain) {
  // Call 1: a user who allows inbound traffic on private networks.
  runner.run({"netsh", "advfirewall", "set", "privateprofile", "firewallpolicy", "allowinbound,allowoutbound"});
  ASSERT_TRUE(call("enable_kill_switch", fake.os).ok());  // calls 2 to 19
  EXPECT_EQ(profile_policies(), std::vector<std::string>(3, "blockinbound,blockoutbound"));

  env.set("NIMBOLANE_NETSH_FAIL", "21");  // the lift's "privateprofile"
  ::testing::internal::CaptureStderr();
  Result failed = call("disable_kill_switch", fake.os);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(),
            "netsh [\"advfirewall\", \"set\", \"privateprofile\", \"firewallpolicy\", \"allowinbound,allowoutbound\"] "
            "exit 1: An injected fault ended netsh call 21. ");
  // The lift went on past the failure: the other two profiles are restored and the rules are gone,
  // while the private profile is still blocked. This is the state that the kept record has to
  // repair.
  EXPECT_EQ(profile_policies(), (std::vector<std::string>{"blockinbound,allowoutbound", "blockinbound,blockoutbound",
                                                          "blockinbound,allowoutbound"}));
  EXPECT_TRUE(rules().empty());
  EXPECT_EQ(call("get_kill_switch_status", fake.os).value(), commands::Json(true));

  env.unset("NIMBOLANE_NETSH_FAIL");
  ASSERT_TRUE(call("sync_kill_switch_on_startup", fake.os).ok());
  // The private policy returns as the user set it, which shows that the record's policies outlived
  // the failed lift.
  EXPECT_EQ(profile_policies(), (std::vector<std::string>{"blockinbound,allowoutbound", "allowinbound,allowoutbound",
                                                          "blockinbound,allowoutbound"}));
  EXPECT_EQ(read_file(fs::path(state_dir()) / "killswitch-state.json"), kInactive);
}

TEST_F(KillSwitchHost, LiftingWhenNothingWasEngaged) {
  ASSERT_TRUE(call("disable_kill_switch", fake.os).ok());
  auto counter = nlohmann::json::parse(read_file(fs::path(host_root()) / "netsh-calls.json"));
  EXPECT_EQ(counter["calls"], 8);
  EXPECT_EQ(profile_policies(), std::vector<std::string>(3, "blockinbound,allowoutbound"));
  EXPECT_TRUE(rules().empty());
}

}  // namespace
}  // namespace nimbolane::connection
