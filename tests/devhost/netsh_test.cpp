// The netsh stand-in's advfirewall context, run as a real process over the
// emulated firewall in the host root.
#include <gtest/gtest.h>

#include <vector>

#include "devhost/host_support.hpp"
#include "os/posix/posix.hpp"

namespace nimbolane::host_support {
namespace {

using Json = nlohmann::json;

// Runs netsh commands as separate processes and checks both their replies and the rules and
// policies they leave in firewall.json. That file carries the state from one call to the next, and
// firewall() reads it directly, without running netsh, so looking at the state does not advance
// the call count that the fault and hang switches use. Switches are set in the environment before
// the calls they should affect.
class NetshStandIn : public HostRootTest {
 protected:
  os::RunResult netsh(std::vector<std::string> args) {
    args.insert(args.begin(), "netsh");
    return runner.run(args);
  }
  // Adds an enabled inbound allow rule for all profiles. Names need not be unique: adding the same
  // name twice stores two rules, which the delete and show tests rely on.
  os::RunResult add_rule(const std::string& name, const std::string& program) {
    return netsh({"advfirewall", "firewall", "add", "rule", "name=" + name, "dir=in", "action=allow",
                  "program=" + program, "enable=yes", "profile=any"});
  }
  os::posix::PosixRunner runner;
};

TEST_F(NetshStandIn, AddedRulesKeepTheirValuesExactly) {
  // The path holds a space, double quotes, a two-byte UTF-8 character and an equals sign. The
  // argument must be split at its first "=" only, or the value would be cut at "/x".
  std::string program = "/opt/Nimbo lane \"\xCE\xB2\"/x=y/nimbolane";
  auto r = add_rule("Nimbolane_KillSwitch_App", program);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Ok.\r\n\r\n");
  auto r2 = netsh({"advfirewall", "firewall", "add", "rule", "name=Nimbolane_KillSwitch_DHCP", "dir=out",
                   "action=allow", "protocol=UDP", "localport=68", "remoteport=67", "enable=yes", "profile=any"});
  EXPECT_EQ(r2.exit_code, 0);

  Json fw = firewall();
  ASSERT_EQ(fw["rules"].size(), 2u);
  // Comparing the whole object also proves that no extra keys are stored and that values stay the
  // strings they were given, such as "yes" rather than true.
  EXPECT_EQ(fw["rules"][0], (Json{{"name", "Nimbolane_KillSwitch_App"}, {"dir", "in"}, {"action", "allow"},
                                  {"program", program}, {"enable", "yes"}, {"profile", "any"}}));
  EXPECT_EQ(fw["rules"][1]["protocol"], "UDP");
  EXPECT_EQ(fw["rules"][1]["remoteport"], "67");
}

TEST_F(NetshStandIn, DeleteByNameRemovesEveryRuleOfThatName) {
  ASSERT_EQ(add_rule("Nimbolane_KillSwitch_Xray", "/a/xray.exe").exit_code, 0);
  ASSERT_EQ(add_rule("Nimbolane_KillSwitch_Xray", "/b/xray.exe").exit_code, 0);
  // This name merely begins with the deleted one. Matching by prefix would remove three rules
  // instead of two.
  ASSERT_EQ(add_rule("Nimbolane_KillSwitch_XrayOther", "/c/xray.exe").exit_code, 0);

  auto r = netsh({"advfirewall", "firewall", "delete", "rule", "name=Nimbolane_KillSwitch_Xray"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "\r\nDeleted 2 rule(s).\r\nOk.\r\n\r\n");
  ASSERT_EQ(firewall()["rules"].size(), 1u);
  EXPECT_EQ(firewall()["rules"][0]["name"], "Nimbolane_KillSwitch_XrayOther");

  // Deleting again finds nothing, and that counts as a failure with exit code 1, not as a success
  // with zero rules deleted.
  auto none = netsh({"advfirewall", "firewall", "delete", "rule", "name=Nimbolane_KillSwitch_Xray"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "No rules match the specified criteria.\r\n\r\n");
}

TEST_F(NetshStandIn, PoliciesStartAtTheWindowsDefaultAndChangePerProfile) {
  auto r = netsh({"advfirewall", "set", "privateprofile", "firewallpolicy", "blockinbound,blockoutbound"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Ok.\r\n\r\n");
  // Setting one profile stores all three, with the untouched ones at their defaults.
  EXPECT_EQ(firewall()["policies"], (Json{{"domainprofile", "blockinbound,allowoutbound"},
                                          {"privateprofile", "blockinbound,blockoutbound"},
                                          {"publicprofile", "blockinbound,allowoutbound"}}));
}

TEST_F(NetshStandIn, RefusesMalformedCommandsAndChangesNothing) {
  // In order: an unknown profile, a policy with only one of its two halves, an unsupported
  // setting, a bad direction, a missing action, an unknown key, a repeated key, and a delete
  // without a name.
  const std::vector<std::vector<std::string>> cases = {
      {"advfirewall", "set", "otherprofile", "firewallpolicy", "blockinbound,blockoutbound"},
      {"advfirewall", "set", "publicprofile", "firewallpolicy", "blockoutbound"},
      {"advfirewall", "set", "publicprofile", "state", "on"},
      {"advfirewall", "firewall", "add", "rule", "name=X", "dir=sideways", "action=allow"},
      {"advfirewall", "firewall", "add", "rule", "name=X", "dir=in"},
      {"advfirewall", "firewall", "add", "rule", "name=X", "dir=in", "action=allow", "colour=blue"},
      {"advfirewall", "firewall", "add", "rule", "name=X", "name=Y", "dir=in", "action=allow"},
      {"advfirewall", "firewall", "delete", "rule", "program=/x"},
  };
  for (const auto& args : cases) {
    auto r = netsh(args);
    EXPECT_EQ(r.exit_code, 1) << args.back();
    EXPECT_EQ(r.out, "The syntax supplied for this command is not valid. Check help for the correct syntax.\r\n\r\n");
  }
  // An unknown first word gets a different reply, which repeats the whole command and ends with a
  // single line break.
  auto unknown = netsh({"frobnicate", "now"});
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_EQ(unknown.out, "The following command was not found: frobnicate now.\r\n");
  Json fw = firewall();
  // Refused commands need not create the state file, so a null result is accepted. If the file
  // exists, it must hold no rules and the default policy.
  if (!fw.is_null()) {
    EXPECT_TRUE(fw["rules"].empty());
    EXPECT_EQ(fw["policies"]["publicprofile"], "blockinbound,allowoutbound");
  }
}

TEST_F(NetshStandIn, FaultSwitchFailsTheNamedCallsOnly) {
  env.set("NIMBOLANE_NETSH_FAIL", "2,4");
  std::vector<int> codes;
  for (int i = 1; i <= 5; ++i) codes.push_back(add_rule("R" + std::to_string(i), "/p").exit_code);
  // Calls 2 and 4 fail without storing their rules, leaving R1, R3 and R5, so index 1 holds R3.
  EXPECT_EQ(codes, (std::vector<int>{0, 1, 0, 1, 0}));
  Json fw = firewall();
  ASSERT_EQ(fw["rules"].size(), 3u);
  EXPECT_EQ(fw["rules"][1]["name"], "R3");

  // The failing call answers like netsh does: its message on standard output.
  env.set("NIMBOLANE_NETSH_FAIL", "6");
  env.set("NIMBOLANE_NETSH_FAIL_TEXT", "The requested operation requires elevation (Run as administrator).");
  // The count carries on after the switch is changed: five adds came before, so this is call 6.
  auto r = add_rule("R6", "/p");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "The requested operation requires elevation (Run as administrator).\r\n\r\n");
  EXPECT_EQ(r.err, "");
}

// "show rule" as the netsh reference describes it: the matching rules, or
// "No rules match the specified criteria." with exit code 1.
TEST_F(NetshStandIn, ShowRuleListsTheRulesOfANameOrSaysThereAreNone) {
  ASSERT_EQ(add_rule("Nimbolane_KillSwitch_App", "/a/nimbolane").exit_code, 0);
  ASSERT_EQ(add_rule("Nimbolane_KillSwitch_App", "/b/nimbolane").exit_code, 0);
  // The lower-case name still matches, while the listing shows the name as it was stored.
  auto shown = netsh({"advfirewall", "firewall", "show", "rule", "name=nimbolane_killswitch_app"});
  EXPECT_EQ(shown.exit_code, 0);
  std::string block = "\r\nRule Name:                            Nimbolane_KillSwitch_App\r\n" + std::string(70, '-') +
                      "\r\nEnabled:                              Yes\r\n"
                      "Direction:                            In\r\n"
                      "Profiles:                             Domain,Private,Public\r\n"
                      "Grouping:                             \r\n"
                      "LocalIP:                              Any\r\n"
                      "RemoteIP:                             Any\r\n"
                      "Protocol:                             Any\r\n"
                      "Edge traversal:                       No\r\n"
                      "Action:                               Allow\r\n";
  // The two rules differ only in their program, which this listing does not print, so their blocks
  // are identical.
  EXPECT_EQ(shown.out, block + block + "Ok.\r\n\r\n");
  // No rule is called "all", so success here shows that the word selects every rule.
  EXPECT_EQ(netsh({"advfirewall", "firewall", "show", "rule", "name=all"}).exit_code, 0);
  auto none = netsh({"advfirewall", "firewall", "show", "rule", "name=Nimbolane_KillSwitch_DHCP"});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.out, "No rules match the specified criteria.\r\n\r\n");
  EXPECT_EQ(firewall()["rules"].size(), 2u);
}

TEST_F(NetshStandIn, HangSwitchHoldsTheNamedCallsUntilTheyAreEnded) {
  // Ranges include both ends, and one without an end goes on for good: calls 2, 3, 5 and later
  // hang.
  env.set("NIMBOLANE_NETSH_HANG", "2-3,5-");
  os::RunOptions quick;
  // Each hanging call costs this full timeout, four of them about two seconds in total. A normal
  // call must finish within it, or it would be counted as hung.
  quick.timeout = std::chrono::milliseconds(500);
  std::vector<bool> hung;
  for (int i = 1; i <= 6; ++i)
    hung.push_back(runner.run({"netsh", "advfirewall", "firewall", "add", "rule", "name=R" + std::to_string(i),
                               "dir=in", "action=allow"},
                              quick)
                       .status == os::RunResult::Status::TimedOut);
  EXPECT_EQ(hung, (std::vector<bool>{false, true, true, false, true, true}));
  // A hanging call stops before it stores its rule, so only R1 and R4 are present after the others
  // are ended.
  ASSERT_EQ(firewall()["rules"].size(), 2u);
  EXPECT_EQ(firewall()["rules"][1]["name"], "R4");
}

}  // namespace
}  // namespace nimbolane::host_support
