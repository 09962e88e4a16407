#include "autostart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "commands/dispatch.hpp"
#include "devhost/host_support.hpp"
#include "fakes/fake_os.hpp"
#include "os/posix/emulated_registry.hpp"
#include "os/posix/posix.hpp"
#include "text/utf8.hpp"

#include <fstream>

namespace nimbolane::autostart {
namespace {

using commands::Args;
using commands::Result;
namespace reg = os::posix::emulated_registry;
namespace fs = std::filesystem;
using testing_support::read_file;

// Written without its root, which the registry helpers take separately; the reg command line
// further down spells the same key with HKCU in front.
constexpr const char* kRunPath = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";

// Registers the bodies afresh for each call, so one call can affect the next only through `os`.
// The name must belong to a synchronous command, as the lookup's result is used at once.
Result call(const char* name, Args args, os::Os& os) {
  commands::Bodies bodies;
  register_commands(bodies);
  commands::Context ctx;
  ctx.os = &os;
  return (*bodies.find_sync(name))(args, ctx);
}
Result get(os::Os& os) { return call("get_autostart", Args(), os); }
Result set(os::Os& os, bool enabled) { return call("set_autostart", Args({enabled}), os); }

// The program's logic against the schtasks and reg stand-ins over the emulated state.
class AutostartHost : public host_support::HostRootTest {
 protected:
  // The base class goes first, because the lines below build on its root folder and environment.
  void SetUp() override {
    HostRootTest::SetUp();
    env.unset("NIMBOLANE_SCHTASKS_FAULT");
    // Only the runner is real; folders, environment, accounts and the program's path still come
    // from the fake.
    fake.os.runner = &runner;
    fake.folders.temp = (root.path() / "temp").string();
    fs::create_directories(*fake.folders.temp);
    fake.folders.private_state = (root.path() / "private").string();
    // Together with the domain below this becomes DESK\tester, the user named in the task's log-on
    // trigger.
    fake.env.vars["USERNAME"] = "tester";
    fake.env.vars["USERDOMAIN"] = "DESK";
    // Blanks, quotes, markup and characters outside ASCII must reach the task intact.
    fake.self.exe = "/opt/Nimbo lane \"\xCE\xB2\xC3\xBC\" & <co>/nimbolane";
  }
  // The task's definition as the stand-in keeps it, back in UTF-8; nothing when there is none.
  std::optional<std::string> task() {
    std::string raw = read_file(fs::path(host_root()) / "tasks" / "nimbolane.xml");
    if (raw.empty()) return std::nullopt;
    EXPECT_EQ(raw.substr(0, 2), "\xFF\xFE");
    std::u16string units;
    // Starts behind the two mark bytes and joins each pair low byte first: B2 03 becomes 0x03B2.
    // Without the casts to unsigned char, a byte from 0x80 up could be sign-extended and overwrite
    // the high half. The bound i + 1 leaves out an odd last byte.
    for (size_t i = 2; i + 1 < raw.size(); i += 2)
      units.push_back(static_cast<char16_t>(static_cast<unsigned char>(raw[i]) |
                                            (static_cast<unsigned char>(raw[i + 1]) << 8)));
    return text::utf16_to_utf8(units);
  }
  std::optional<std::string> run_value() {
    auto v = reg::query_value(os::RegRoot::CurrentUser, kRunPath, "Nimbolane");
    if (!v.ok()) return std::nullopt;
    return os::reg_sz_text(v.value().data);
  }
  // Plants an entry with another path, which enabling must remove once the task exists and which
  // get() must not count. A failed ASSERT leaves only this helper, not the test that called it.
  void old_run_value() {
    ASSERT_TRUE(reg::set_value(os::RegRoot::CurrentUser, kRunPath, "Nimbolane",
                               os::RegValue{os::kRegSz, os::reg_sz_bytes("\"C:\\old\\nimbolane.exe\" --minimized")})
                    .ok());
  }
  fakes::FakeOs fake;
  // fake.os holds just a pointer to this runner, so it lives in the fixture beside the fake.
  os::posix::PosixRunner runner;
};

TEST_F(AutostartHost, AFreshAccountIsNotRegistered) {
  Result r = get(fake.os);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), commands::Json(false));
}

TEST_F(AutostartHost, EnableRegistersALogOnTaskWithHighestPrivilegesAndDropsTheRunValue) {
  // Planted first, so that its absence at the end proves a removal.
  old_run_value();
  Result r = set(fake.os, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value().is_null());
  auto xml = task();
  ASSERT_TRUE(xml.has_value());
  // Looks for separate pieces, so unrelated elements may change. In the path, quotes, ampersand
  // and angle brackets become entities, while blanks and non-ASCII letters stay as they are.
  for (const char* part : {
           "<Command>/opt/Nimbo lane &quot;\xCE\xB2\xC3\xBC&quot; &amp; &lt;co&gt;/nimbolane</Command>",
           "<Arguments>--minimized</Arguments>",
           "<LogonTrigger><Enabled>true</Enabled><UserId>DESK\\tester</UserId></LogonTrigger>",
           "<RunLevel>HighestAvailable</RunLevel>",
           "<LogonType>InteractiveToken</LogonType>",
           "<ExecutionTimeLimit>PT0S</ExecutionTimeLimit>",
           // the scheduler's default, 7, would start the program below normal priority
           "<Priority>5</Priority>",
       })
    EXPECT_NE(xml->find(part), std::string::npos) << part << "\n" << *xml;
  // Left beside the task, the Run value would start the program a second time at log-on.
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_EQ(get(fake.os).value(), commands::Json(true));
  // The definition was handed over through a file of the private folder that does not stay behind.
  EXPECT_TRUE(fs::is_empty(*fake.folders.private_state));
}

// What the user can plant where the definition once went (a pipe that feeds
// schtasks a task of its own) is never read: the task registered is ours.
TEST_F(AutostartHost, APipePlantedInTheTemporaryFolderIsNotWhatSchtasksReads) {
  // The same file name the program uses in its private folder, so only the folder tells the two
  // apart.
  fs::path planted = fs::path(*fake.folders.temp) / "nimbolane-logon-task.xml";
  ASSERT_EQ(::mkfifo(planted.c_str(), 0666), 0);
  Result r = set(fake.os, true);
  ASSERT_TRUE(r.ok()) << r.error();
  auto xml = task();
  ASSERT_TRUE(xml.has_value());
  EXPECT_NE(xml->find("<Arguments>--minimized</Arguments>"), std::string::npos) << *xml;
  EXPECT_NE(xml->find("/nimbolane</Command>"), std::string::npos) << *xml;
  // The pipe is still a pipe: enabling neither replaced nor deleted it.
  EXPECT_TRUE(fs::is_fifo(planted));
}

TEST_F(AutostartHost, EnablingAgainReplacesWithTheCurrentPath) {
  ASSERT_TRUE(set(fake.os, true).ok());
  // The path is read at each enabling, so switching on again repairs a task that points to a
  // former location.
  fake.self.exe = "/opt/elsewhere/nimbolane";
  Result r = set(fake.os, true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(task()->find("<Command>/opt/elsewhere/nimbolane</Command>"), std::string::npos);
}

TEST_F(AutostartHost, DisableDeletesTaskAndRunValueAndSucceedsWhenAbsent) {
  // Neither entry exists yet, so both tools have nothing to delete, and the switch must still
  // report success.
  Result absent = set(fake.os, false);
  ASSERT_TRUE(absent.ok()) << absent.error();
  EXPECT_TRUE(absent.value().is_null());

  ASSERT_TRUE(set(fake.os, true).ok());
  // Added after enabling, which would have removed it, so that disabling meets both entries at
  // once.
  old_run_value();
  ASSERT_TRUE(set(fake.os, false).ok());
  EXPECT_EQ(task(), std::nullopt);
  EXPECT_EQ(run_value(), std::nullopt);
  EXPECT_EQ(get(fake.os).value(), commands::Json(false));
}

TEST_F(AutostartHost, AnyTaskOfThatNameCountsButARunValueAloneDoesNot) {
  old_run_value();
  EXPECT_EQ(get(fake.os).value(), commands::Json(false));
  fs::create_directories(fs::path(host_root()) / "tasks");
  // Nothing but the byte order mark, no XML at all: the query asks whether the task exists, not
  // what it holds.
  std::ofstream(fs::path(host_root()) / "tasks" / "nimbolane.xml") << "\xFF\xFE";
  EXPECT_EQ(get(fake.os).value(), commands::Json(true));
}

TEST_F(AutostartHost, AFailingSchtasksIsReportedWithItsExitStatusAndStandardErrorAndKeepsTheRunValue) {
  old_run_value();
  env.set("NIMBOLANE_SCHTASKS_FAULT", "denied");
  Result r = set(fake.os, true);
  ASSERT_FALSE(r.ok());
  // "exit" stands twice because "schtasks create exit" is joined to exit_status_text(1), which is
  // "exit code: 1". Standard error follows with its line end kept.
  EXPECT_EQ(r.error(), "schtasks create exit exit code: 1: ERROR: Access is denied.\r\n");
  // Until a task exists the old value is the only entry there is.
  EXPECT_TRUE(run_value().has_value());
  // Deleting and querying swallow a schtasks that ran and failed.
  EXPECT_TRUE(set(fake.os, false).ok());
  EXPECT_EQ(get(fake.os).value(), commands::Json(false));
}

TEST(ExitStatusText, DecimalUnlessTheHighestBitIsSet) {
  EXPECT_EQ(exit_status_text(0), "exit code: 0");
  EXPECT_EQ(exit_status_text(1), "exit code: 1");
  // This is 0x7FFFFFFF, the largest value with the highest bit clear and so the last one shown in
  // decimal.
  EXPECT_EQ(exit_status_text(2147483647), "exit code: 2147483647");
  // As a signed int this is -1073741819; the text shows the unsigned bits in lower-case
  // hexadecimal, the usual form for Windows status codes.
  EXPECT_EQ(exit_status_text(static_cast<int>(0xC0000005u)), "exit code: 0xc0000005");
  EXPECT_EQ(exit_status_text(-1), "exit code: 0xffffffff");
}

// Exact argument vectors and the texts for a tool that cannot be started.
class AutostartFake : public ::testing::Test {
 protected:
  void SetUp() override {
    fake.folders.temp = (dir.path() / "temp").string();
    // The program's private folder is the test folder itself, so task_file() can name the exact
    // path expected after /XML. The temporary folder differs, and a definition written there would
    // show in the arguments.
    fake.folders.private_state = dir.path().string();
    // The rule names just the tool, so any schtasks call succeeds whatever its arguments.
    fake.runner.on({"schtasks"}, fakes::FakeRunner::exited(0));
    fake.runner.on({"reg"}, fakes::FakeRunner::exited(0));
  }
  std::string task_file() const { return (dir.path() / "nimbolane-logon-task.xml").string(); }
  testing_support::TempDir dir;
  fakes::FakeOs fake;
};

TEST_F(AutostartFake, ArgumentsAreTheToolsOwn) {
  ASSERT_TRUE(get(fake.os).ok());
  ASSERT_TRUE(set(fake.os, true).ok());
  ASSERT_TRUE(set(fake.os, false).ok());
  const std::string run = "HKCU\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
  using V = std::vector<std::string>;
  // One query, then two calls for enabling and two for disabling. The task comes before the Run
  // value both times, which is what lets a failed create keep the old value.
  ASSERT_EQ(fake.runner.calls.size(), 5u);
  EXPECT_EQ(fake.runner.calls[0], (V{"schtasks", "/Query", "/TN", "Nimbolane"}));
  // /F makes schtasks overwrite an existing task without asking; there is no console at which a
  // user could answer.
  EXPECT_EQ(fake.runner.calls[1], (V{"schtasks", "/Create", "/TN", "Nimbolane", "/XML", task_file(), "/F"}));
  EXPECT_EQ(fake.runner.calls[2], (V{"reg", "delete", run, "/v", "Nimbolane", "/f"}));
  EXPECT_EQ(fake.runner.calls[3], (V{"schtasks", "/Delete", "/TN", "Nimbolane", "/F"}));
  EXPECT_EQ(fake.runner.calls[4], (V{"reg", "delete", run, "/v", "Nimbolane", "/f"}));
  for (auto& o : fake.runner.options) EXPECT_LE(o.timeout, std::chrono::seconds(60));
}

TEST(AutostartTask, TheExtendedLengthPathIsWrittenUnchangedAndAnUnknownUserMeansAnyUser) {
  std::string xml = logon_task_xml("\\\\?\\C:\\Long\\nimbolane.exe", std::nullopt);
  // The prefix stays here, whereas relaunch_elevated strips it from the path it launches.
  EXPECT_NE(xml.find("<Command>\\\\?\\C:\\Long\\nimbolane.exe</Command>"), std::string::npos);
  // For an unknown user the element is left out altogether, not written empty.
  EXPECT_EQ(xml.find("<UserId>"), std::string::npos);
  EXPECT_NE(xml.find("<LogonTrigger><Enabled>true</Enabled></LogonTrigger>"), std::string::npos);
}

TEST_F(AutostartFake, FailuresToStartOrToFinish) {
  struct Case {
    const char* name;
    os::RunResult result;
    std::string get, enable, disable;  // "" means success
  };
  os::RunResult timed_out;
  timed_out.status = os::RunResult::Status::TimedOut;
  // A code is set although the tool never finished. The expected message speaks of the time limit,
  // so the status must be looked at before the code; otherwise the text would end in 0xfffffff7.
  timed_out.exit_code = -9;
  // Creating reports all three failures. Querying and deleting report only a tool that could not
  // start; one that timed out or failed reads as "not registered" or as success. In the last case
  // the byte FF turns into the replacement character EF BF BD, and standard output stays out of
  // the message.
  const std::vector<Case> cases = {
      {"not started", fakes::FakeRunner::not_started("No such file or directory"),
       "schtasks query failed: No such file or directory", "schtasks create failed: No such file or directory",
       "schtasks delete failed: No such file or directory"},
      {"timed out", timed_out, "", "schtasks create failed: schtasks did not finish within 30 s", ""},
      // Standard error is decoded leniently and kept untrimmed.
      {"failed", fakes::FakeRunner::exited(5, "ignored", " bad \xFF\n"), "",
       "schtasks create exit exit code: 5:  bad \xEF\xBF\xBD\n", ""},
  };
  for (const Case& c : cases) {
    fakes::FakeOs f;
    f.folders.private_state = dir.path().string();
    f.runner.on({"schtasks"}, c.result);
    // reg works in all cases, so whatever error appears comes from schtasks.
    f.runner.on({"reg"}, fakes::FakeRunner::exited(0));
    // The three are initialised from left to right, which fixes the recorded order: query at index
    // 0, create at 1, and disabling's first call at 2.
    Result g = get(f.os), e = set(f.os, true), d = set(f.os, false);
    EXPECT_EQ(g.ok() ? "" : g.error(), c.get) << c.name;
    if (g.ok()) {
      EXPECT_EQ(g.value(), commands::Json(false)) << c.name;
    }
    EXPECT_EQ(e.ok() ? "" : e.error(), c.enable) << c.name;
    EXPECT_EQ(d.ok() ? "" : d.error(), c.disable) << c.name;
    // A task that was not made leaves the old Run value alone.
    if (!e.ok()) {
      // After the query and the failed create comes the delete, not the Run value's removal.
      ASSERT_GE(f.runner.calls.size(), 3u) << c.name;
      // The capital letter matters: a reg call would have "delete" in this place, so the match
      // shows that schtasks was called.
      EXPECT_EQ(f.runner.calls[2][1], "/Delete") << c.name;
    }
  }
}

TEST(AutostartFakeOs, UnknownExecutablePathRunsNoTool) {
  fakes::FakeOs fake;
  fake.self.exe.reset();
  Result r = set(fake.os, true);
  ASSERT_FALSE(r.ok());
  // rfind from position 0 tests for a prefix; the reason after it is left open.
  EXPECT_EQ(r.error().rfind("current_exe failed: ", 0), 0u);
  // The path is settled before any tool starts, so a failure here leaves the existing entries as
  // they were.
  EXPECT_TRUE(fake.runner.calls.empty());
}

}  // namespace
}  // namespace nimbolane::autostart

namespace nimbolane::autostart {
namespace {

// A standard user who elevated with an administrator's password: the switch
// is told both names; otherwise it is told nothing.
TEST(AutostartAccount, NamesBothAccountsOnlyWhenTheProgramRunsAsAnotherOne) {
  struct Case {
    std::optional<std::string> session, process;
    commands::Json expected;
  };
  // Names that differ only in letter case mean one account, as on Windows, and give null. If
  // either name is unknown, no difference can be shown, so the answer is null as well.
  const std::vector<Case> cases = {
      {"DESKTOP\\Мария", "DESKTOP\\Мария", nullptr},
      {"DESKTOP\\maria", "desktop\\MARIA", nullptr},
      {"DESKTOP\\Мария", "DESKTOP\\Admin", {{"signedIn", "DESKTOP\\Мария"}, {"runsAs", "DESKTOP\\Admin"}}},
      {std::nullopt, "DESKTOP\\Admin", nullptr},
      {"DESKTOP\\Мария", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    fakes::FakeOs fake;
    fake.elevation.session = c.session;
    fake.elevation.process = c.process;
    commands::Result r = get_autostart_account(fake.os);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), c.expected) << c.session.value_or("-") << " / " << c.process.value_or("-");
  }
}

// The development host: the user who asked sudo or pkexec for the elevation.
TEST(AutostartAccount, TheDevelopmentHostsSessionIsTheUserWhoAskedForTheElevation) {
  testing_support::ScopedEnv env;
  // Cleared so that only SUDO_UID, set below, can name the user.
  env.unset("PKEXEC_UID");
  // With the test's own user id the two accounts must come out equal, whatever that user is
  // called.
  env.set("SUDO_UID", std::to_string(::geteuid()));
  auto& elevation = *os::system().elevation;
  // Checked first, because two missing names would also compare equal.
  ASSERT_TRUE(elevation.process_account().has_value());
  EXPECT_EQ(elevation.session_account(), elevation.process_account());
  env.set("SUDO_UID", "not a number");
  // An unreadable id gives no name at all; it does not fall back to the process's account.
  EXPECT_EQ(elevation.session_account(), std::nullopt);
}

}  // namespace
}  // namespace nimbolane::autostart
