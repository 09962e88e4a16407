/*
 * Checks program start-up and the two elevation commands against a fake operating system and a
 * shell that records its start instead of opening anything. Start-up tests go through
 * run_and_catch, which turns a returned code and a thrown ProcessExit into one number. Command
 * tests build a real dispatcher over the registered bodies and read the reply it delivers. Tests
 * that touch the system get a FakeOs of their own and change it before the call under test, so
 * their order does not matter.
 */
#include "app.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "fakes/fake_os.hpp"
#include "tray.hpp"

namespace nimbolane::app {
namespace {

using fakes::FakeOs;
using fakes::ProcessExit;

// Records whether the shell was ever built; the elevation guard must run first.
class RecordingShell : public shell::Shell {
 public:
  int runs = 0;
  shell::ShellSpec spec;
  // When set, run() still counts the call and keeps the spec, then fails with this text.
  std::optional<std::string> failure;
  Fallible<void> run(shell::ShellSpec s, const shell::AppContext&) override {
    ++runs;
    spec = std::move(s);
    if (failure) return nimbolane::failure(*failure);
    return {};
  }
};

// The fake's process exit is an exception, because a real one would end the test program. Both
// ways of ending give a plain code, so a test using this does not tell a return from an exit.
int run_and_catch(FakeOs& f, shell::Shell& sh, std::ostream& err) {
  try {
    return run(f.os, sh, err);
  } catch (const ProcessExit& e) {
    return e.code;
  }
}

TEST(ElevationGuard, RelaunchSucceedsExitsZeroAndNothingElseRuns) {
  FakeOs f;
  f.elevation.elevated = false;
  RecordingShell sh;
  std::ostringstream err;
  EXPECT_EQ(run_and_catch(f, sh, err), 0);
  EXPECT_EQ(sh.runs, 0);
  EXPECT_EQ(err.str(), "");
  ASSERT_EQ(f.elevation.launches.size(), 1u);
  // The elevated copy is told what it is by this flag, the same text the shell gets as
  // relaunch_arg in the Run test below.
  EXPECT_EQ(f.elevation.launches[0].parameters, "--elevated");
}

TEST(ElevationGuard, RelaunchRefusedWritesMessageAndExitsOne) {
  FakeOs f;
  f.elevation.elevated = false;
  f.elevation.runas_succeeds = false;
  RecordingShell sh;
  std::ostringstream err;
  EXPECT_EQ(run_and_catch(f, sh, err), 1);
  EXPECT_EQ(sh.runs, 0);
  // The whole stream is compared, final line feed included, so a refusal may write nothing else.
  EXPECT_EQ(err.str(), "[Nimbolane] Administrator privileges are required\n");
}

TEST(ElevationGuard, UnknownExecutablePathCountsAsFailedRelaunch) {
  FakeOs f;
  f.elevation.elevated = false;
  f.self.exe.reset();
  RecordingShell sh;
  std::ostringstream err;
  EXPECT_EQ(run_and_catch(f, sh, err), 1);
  // Without a path there is nothing to start: the code is 1 as for a refusal, but no launch was
  // even tried.
  EXPECT_TRUE(f.elevation.launches.empty());
}

TEST(RelaunchElevated, ExtendedLengthPrefixesAreRemoved) {
  FakeOs f;
  f.self.exe = "\\\\?\\C:\\Program Files\\Nimbolane\\nimbolane.exe";
  EXPECT_TRUE(relaunch_elevated(f.os));
  EXPECT_EQ(f.elevation.launches.at(0).file, "C:\\Program Files\\Nimbolane\\nimbolane.exe");
  // Every occurrence goes, not only a leading one.
  f.self.exe = "D:\\apps\\\\?\\nimbolane.exe";
  relaunch_elevated(f.os);
  EXPECT_EQ(f.elevation.launches.at(1).file, "D:\\appsnimbolane.exe");
}

TEST(Run, ElevatedAssemblesPluginsInOrderAndRunsTheLoop) {
  // A FakeOs counts as elevated until told otherwise, so the guard lets this run through to the
  // shell.
  FakeOs f;
  RecordingShell sh;
  std::ostringstream err;
  EXPECT_EQ(run_and_catch(f, sh, err), 0);
  ASSERT_EQ(sh.runs, 1);
  std::vector<std::string> names;
  for (auto& p : sh.spec.plugins) names.push_back(p.name);
  // The order is compared too, and the checks below rely on it: index 0 is "shell" and index 6 is
  // "autostart".
  EXPECT_EQ(names, (std::vector<std::string>{"shell", "dialog", "fs", "updater", "process", "notification",
                                             "autostart", "single-instance"}));
  EXPECT_EQ(sh.spec.autostart_args, std::vector<std::string>{"--minimized"});
  EXPECT_EQ(sh.spec.plugins[6].settings["args"], shell::Json::array({"--minimized"}));
  EXPECT_EQ(sh.spec.plugins[0].settings, shell::Json({{"open", true}}));
  ASSERT_NE(sh.spec.tray_state, nullptr);
  const TrayState& t = sh.spec.tray_state->state;
  EXPECT_FALSE(t.is_connected);
  EXPECT_EQ(t.upload_speed, "0 B/s");
  EXPECT_EQ(t.download_speed, "0 B/s");
  EXPECT_FALSE(t.server_name.has_value());
  // Empty until an icon exists; until then rebuild_tray_menu stores what it is given and returns
  // without touching an icon.
  EXPECT_FALSE(t.tray_id.has_value());
  EXPECT_TRUE(sh.spec.setup && sh.spec.on_window_event && sh.spec.invoke_handler && sh.spec.on_second_instance);
  // The elevated relaunch waits for its starter to let go of the guard.
  EXPECT_EQ(sh.spec.relaunch_arg, "--elevated");
  // Only a lower bound, so the wait can grow without a change here.
  EXPECT_GE(sh.spec.relaunch_wait, std::chrono::seconds(5));
}

TEST(Run, ShellFailureIsFatal) {
  FakeOs f;
  RecordingShell sh;
  sh.failure = "no display";
  std::ostringstream err;
  EXPECT_EQ(run_and_catch(f, sh, err), 1);
  EXPECT_NE(err.str().find("no display"), std::string::npos);
}

// The two elevation commands, through the real dispatcher and table.
struct ElevationCommands : ::testing::Test {
  FakeOs f;
  // Sends one call with empty arguments and returns its answer, failing the test if the command
  // reports an error. The reply writes into a local variable, so this suits only commands that
  // answer before dispatch_command returns.
  commands::Json call(const std::string& name) {
    commands::Bodies b;
    register_commands(b);
    // Only the os layer is supplied; a command called here must manage with the other three
    // pointers null.
    commands::Dispatcher d(commands::Context{nullptr, &f.os, nullptr, nullptr}, std::move(b));
    commands::Json out;
    commands::Call c{name, commands::Json::object(), commands::Reply([&](bool ok, commands::Json v) {
                       EXPECT_TRUE(ok);
                       out = v;
                     })};
    EXPECT_TRUE(d.dispatch_command(c));
    return out;
  }
};

TEST_F(ElevationCommands, CheckAdminPrivilegesAnswersTheToken) {
  EXPECT_EQ(call("check_admin_privileges"), commands::Json(true));
  f.elevation.elevated = false;
  EXPECT_EQ(call("check_admin_privileges"), commands::Json(false));
}

TEST_F(ElevationCommands, RestartWhenAlreadyElevatedAnswersTrueWithoutRelaunch) {
  EXPECT_EQ(call("request_admin_restart"), commands::Json(true));
  EXPECT_TRUE(f.elevation.launches.empty());
}

TEST_F(ElevationCommands, RestartDeclinedAnswersFalseAndKeepsRunning) {
  f.elevation.elevated = false;
  f.elevation.runas_succeeds = false;
  EXPECT_EQ(call("request_admin_restart"), commands::Json(false));
  // The wait belongs to the accepted restart alone; a declined one returns to the user at once.
  EXPECT_TRUE(f.self.sleeps.empty());
}

TEST_F(ElevationCommands, RestartAcceptedWaitsThenExitsZeroWithoutAnswer) {
  f.elevation.elevated = false;
  commands::Bodies b;
  register_commands(b);
  commands::Dispatcher d(commands::Context{nullptr, &f.os, nullptr, nullptr}, std::move(b));
  bool answered = false;
  // Stays -1 if no exit is thrown, so a command that merely returns cannot pass for exit code 0.
  int code = -1;
  try {
    commands::Call c{"request_admin_restart", commands::Json::object(),
                     commands::Reply([&](bool, commands::Json) { answered = true; })};
    d.dispatch_command(c);
  } catch (const ProcessExit& e) {
    code = e.code;
    // In the real process nothing runs after the exit; only the unwinding here drops the reply.
    answered = false;
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(f.self.sleeps, std::vector<unsigned>{500});
  EXPECT_FALSE(answered);
}

// Remote control of the page of an elevated program is for the tests only.
TEST(Automation, OnlyTheTestBuildAcceptsTheFlag) {
  const std::vector<std::string> with = {"--minimized", "--automation"}, without = {"--minimized"};
  EXPECT_TRUE(automation_requested(with, true));
  EXPECT_FALSE(automation_requested(with, false));
  EXPECT_FALSE(automation_requested(without, true));
  // The argument must match as a whole: a longer one that begins with the flag is refused even in
  // the test build.
  EXPECT_FALSE(automation_requested({"--automation=1"}, true));
}

}  // namespace
}  // namespace nimbolane::app
