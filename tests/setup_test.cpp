/*
 * Drives the program's start, its window events and a second launch against in-memory fakes, and
 * the start once more against real processes. A start makes the tray and records its id, then
 * sweeps the cores left by an earlier run, then switches a leftover proxy off; "--minimized" hides
 * the window. A failing step returns its text and the later steps do not run, which the tests
 * prove by what is still there: the session file, the proxy value, the call log. Successful starts
 * are followed by a wait on the registry fake whose number grows by two with each start made on
 * it.
 */
#include "setup.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/connection/system_proxy.hpp"
#include "connection/core_process_support.hpp"
#include "fakes/fake_app.hpp"
#include "fakes/fake_os.hpp"
#include "os/registry.hpp"
#include "tray.hpp"

namespace nimbolane::app {
namespace {

using fakes::FakeApp;
using fakes::FakeOs;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

// The fake registry is keyed by the whole path, so the hive goes in front of the subkey.
const std::string kProxyKey = std::string("HKCU\\") + connection::kInternetSettingsKey;

// A proxy left on by an earlier run (our HTTP inbound), and a state the setup
// hook records into.
void leave_proxy_on(fakes::FakeRegistry& registry, const std::string& server = "127.0.0.1:10809") {
  registry.add_key(kProxyKey);
  // A DWORD is stored as four bytes, lowest first, so {1, 0, 0, 0} reads back as 1.
  registry.keys[kProxyKey]["ProxyEnable"] = os::RegValue{os::kRegDword, {1, 0, 0, 0}};
  registry.keys[kProxyKey]["ProxyServer"] = os::RegValue{os::kRegSz, os::reg_sz_bytes(server)};
}

// A missing value gives nullopt, which equals neither 0 nor 1, so a deleted ProxyEnable cannot
// pass for one that was switched off.
std::optional<std::uint32_t> proxy_enable(fakes::FakeRegistry& registry) {
  auto v = registry.value(kProxyKey, "ProxyEnable");
  if (!v) return std::nullopt;
  return os::reg_dword_value(v->data);
}

// Each test begins with our own proxy left on, no recorded tray id, no session file, and folders
// inside a temporary directory. Tests change just what differs from that.
struct SetupFixture : ::testing::Test {
  TempDir dir;
  FakeOs f;
  FakeApp app;
  ManagedTrayState state;

  void SetUp() override {
    f.env.vars["APPDATA"] = (dir.path() / "appdata").string();
    f.folders.private_state = (dir.path() / "private").string();
    app.state = &state;
    leave_proxy_on(f.registry);
  }
  // Must stay in step with the private_state folder set in SetUp, since the sweep looks for its
  // records there.
  fs::path session_file() const { return dir.path() / "private" / "session.pids"; }
  bool hidden() const {
    for (const auto& c : app.calls)
      if (c == "hide main") return true;
    return false;
  }
  // The result is turned round: nullopt means the start succeeded, and text is its error. Stdout
  // is captured to keep the start's log lines out of the test output, and the capture is closed
  // before returning because gtest allows one at a time.
  std::optional<std::string> run_setup() {
    ::testing::internal::CaptureStdout();
    auto r = setup_app(app, f.os);
    ::testing::internal::GetCapturedStdout();
    if (r) return std::nullopt;
    return r.error();
  }
};

TEST_F(SetupFixture, BuildsTheTrayRecordsItsIdAndSwitchesTheProxyOff) {
  EXPECT_EQ(run_setup(), std::nullopt);
  ASSERT_EQ(app.trays.size(), 1u);
  EXPECT_EQ(app.tray().spec.tooltip, "Nimbolane - Disconnected");
  // The id has to be that of the tray just made, as later updates find the tray through it.
  EXPECT_EQ(state.state.tray_id, app.tray().id());
  // Our leftover is off; the address stays.
  EXPECT_EQ(proxy_enable(f.registry), 0u);
  EXPECT_TRUE(f.registry.value(kProxyKey, "ProxyServer").has_value());
  // Without "--minimized" the window stays as the shell made it.
  EXPECT_FALSE(hidden());
  // It starts no core and leaves the firewall alone.
  EXPECT_TRUE(f.processes.spawns.empty());
  EXPECT_TRUE(f.runner.calls.empty());
  f.registry.wait_options(2);
}

TEST_F(SetupFixture, ReplacesAnEarlierTrayId) {
  state.state.tray_id = "stale";
  EXPECT_EQ(run_setup(), std::nullopt);
  EXPECT_EQ(state.state.tray_id, app.tray().id());
  f.registry.wait_options(2);
}

struct ArgsCase {
  const char* name;
  Strings argv;
  bool hidden;
};
// gtest finds this by argument-dependent lookup. Without it a failing case would be shown as raw
// bytes instead of its name.
void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.name; }

class MinimizedStart : public SetupFixture, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(MinimizedStart, HidesOnlyForTheWholeFlag) {
  app.argv = GetParam().argv;
  EXPECT_EQ(run_setup(), std::nullopt);
  EXPECT_EQ(hidden(), GetParam().hidden);
  // The tray is there either way.
  EXPECT_EQ(app.trays.size(), 1u);
  f.registry.wait_options(2);
}

// The flag is compared whole and with its letter case, at any position. The first argument is not
// skipped, so {"--minimized"} alone hides the window, while "--minimized=1" does not. The last
// lambda turns the names into test names, so they must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, MinimizedStart,
    ::testing::Values(ArgsCase{"NoArguments", {"/opt/n/nimbolane"}, false},
                      ArgsCase{"Minimized", {"/opt/n/nimbolane", "--minimized"}, true},
                      ArgsCase{"MinimizedAfterOthers", {"/opt/n/nimbolane", "--elevated", "x", "--minimized"}, true},
                      ArgsCase{"TheProgramPathCounts", {"--minimized"}, true},
                      ArgsCase{"NotAPrefix", {"/opt/n/nimbolane", "--minimized=1"}, false},
                      ArgsCase{"CaseMatters", {"/opt/n/nimbolane", "--Minimized"}, false},
                      ArgsCase{"ElevatedOnly", {"/opt/n/nimbolane", "--elevated"}, false}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(SetupFixture, MinimizedWithoutAWindowStillStarts) {
  // With no window to hide the flag has no effect, and that is not an error.
  app.windows.clear();
  app.argv = {"/opt/n/nimbolane", "--minimized"};
  EXPECT_EQ(run_setup(), std::nullopt);
  EXPECT_FALSE(hidden());
  f.registry.wait_options(2);
}

TEST_F(SetupFixture, AProxyOfTheUsersOwnIsLeftExactlyAsItIs) {
  leave_proxy_on(f.registry, "corp.example:8080");
  EXPECT_EQ(run_setup(), std::nullopt);
  EXPECT_EQ(proxy_enable(f.registry), 1u);
  EXPECT_EQ(os::reg_sz_text(f.registry.value(kProxyKey, "ProxyServer")->data), "corp.example:8080");
  f.registry.wait_options(2);
}

TEST_F(SetupFixture, ATrayFailureFailsTheStartBeforeAnyRecovery) {
  app.tray_error = "failed to create the tray icon: no room";
  write_file(session_file(), "xray:77\n");  // a record the sweep would deal with
  app.argv = {"/opt/n/nimbolane", "--minimized"};
  // The tray's error text comes back as it is, with nothing put in front.
  EXPECT_EQ(run_setup(), "failed to create the tray icon: no room");
  EXPECT_FALSE(state.state.tray_id.has_value());
  // The record is untouched, which shows that the sweep had not begun when the tray failed.
  EXPECT_EQ(read_file(session_file()), "xray:77\n");
  EXPECT_EQ(proxy_enable(f.registry), 1u);
  EXPECT_FALSE(hidden());
}

TEST_F(SetupFixture, ACoreThatCannotBeStoppedFailsTheStartAndKeepsTheFile) {
  write_file(session_file(), "xray:302\n");
  // PID 302 is alive under an image called xray.exe, so it matches the record and the sweep has to
  // stop it rather than drop the record as out of date.
  f.processes.table[302] = {"C:\\Program Files\\Nimbolane\\xray.exe", true};
  app.argv = {"/opt/n/nimbolane", "--minimized"};
  EXPECT_EQ(run_setup(), "Could not stop previous xray process PID 302");
  // The record stays, so the PID of the core still running is not lost to the next start.
  EXPECT_EQ(read_file(session_file()), "xray:302\n");
  // The steps after the sweep did not run.
  EXPECT_EQ(proxy_enable(f.registry), 1u);
  // The fixture's own writes go straight into the keys and do not show up in the journal, so an
  // empty one means the start changed nothing.
  EXPECT_TRUE(f.registry.journal().empty());
  EXPECT_FALSE(hidden());
  // The tray was made before, and its id is recorded.
  EXPECT_EQ(state.state.tray_id, app.tray().id());
}

TEST_F(SetupFixture, AMissingOrPoisonedStateOnlyLosesTheId) {
  app.state = nullptr;
  EXPECT_EQ(run_setup(), std::nullopt);
  f.registry.wait_options(2);

  app.state = &state;
  // The guard is destroyed while the exception is unwinding, and that is what marks the state as
  // poisoned.
  try {
    auto guard = state.lock();
    throw std::runtime_error("fault while holding the lock");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(run_setup(), std::nullopt);
  // A tray was made, but its id could not be stored; the start goes on without it.
  EXPECT_FALSE(state.state.tray_id.has_value());
  EXPECT_EQ(proxy_enable(f.registry), 0u);
  // The count covers both starts of this test, two for each.
  f.registry.wait_options(4);
}

// A start after a run that left real cores behind: the recorded ones are
// ended through the real process facilities and the taskkill stand-in, and
// the session file goes. A session file in the earlier version's place (a
// folder the user's unelevated side owns) is removed unread: the process it
// names, though its image is called like a core, runs on.
TEST(SetupRealProcesses, EndsTheLeftoverCoresAndRemovesTheSessionFile) {
  using namespace testing_support;
  devhost_first_on_path();
  TempDir dir;
  RealOs r(dir.path() / "appdata", dir.path() / "temp");
  fakes::FakeRegistry registry;
  leave_proxy_on(registry);
  // Processes and files are real here, but the registry stays a fake, so the proxy can be checked
  // without a real one.
  r.os.registry = &registry;

  auto start = [&](const fs::path& folder, const std::string& name) {
    os::SpawnRequest req;
    req.program = install_core(folder, name);
    // These processes ignore the polite stop, so ending them takes the forced one; hence the -9
    // expected below.
    req.args = {"--ignore-term"};
    auto s = r.os.processes->spawn_hidden(req);
    EXPECT_TRUE(s.ok());
    return std::move(s.value());
  };
  auto xray = start(dir.path() / "bin", "xray.exe");
  auto singbox = start(dir.path() / "bin", "sing-box.exe");
  // The image name is the same as the first core's but the folder differs, so a match by name
  // alone would take it for one of ours.
  auto unrelated = start(dir.path() / "someone else's", "xray.exe");
  fs::path file = dir.path() / "Private" / "session.pids";
  fs::create_directories(file.parent_path());
  write_file(file, fmt::format("xray:{}\nsing-box:{}\n", xray->pid(), singbox->pid()));
  fs::path planted = dir.path() / "appdata" / "com.nimbolane.client" / "session.pids";
  // Were this file read, its record would lead the sweep to the unrelated process.
  write_file(planted, fmt::format("xray:{}\n", unrelated->pid()));

  FakeApp app;
  ManagedTrayState state;
  app.state = &state;
  ::testing::internal::CaptureStdout();
  auto result = setup_app(app, r.os);
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(result.ok()) << result.error() << out;
  EXPECT_EQ(xray->wait(), -9);
  EXPECT_EQ(singbox->wait(), -9);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_TRUE(r.os.processes->image_path(unrelated->pid()).has_value()) << out;
  EXPECT_NE(out.find("[Nimbolane] session: removed an earlier version's session file without acting on its records"),
            std::string::npos)
      << out;
  // The start leaves this one running, so the test has to end it, or it would outlive the test.
  r.os.processes->terminate(unrelated->pid(), 1, std::chrono::milliseconds(3000));
  EXPECT_EQ(proxy_enable(registry), 0u);
  registry.wait_options(2);
}

// ---- window events

TEST(WindowEvents, ACloseRequestHidesTheWindowAndKeepsIt) {
  FakeApp app;
  shell::WindowEvent ev{shell::WindowEvent::Kind::CloseRequested, "main"};
  // The handler answers through the event itself: setting prevent_close is what keeps the shell
  // from destroying the window.
  handle_window_event(app, ev);
  EXPECT_TRUE(ev.prevent_close);
  EXPECT_EQ(app.calls, Strings{"hide main"});
}

TEST(WindowEvents, OtherEventsAreLeftAlone) {
  FakeApp app;
  for (auto kind : {shell::WindowEvent::Kind::Destroyed, shell::WindowEvent::Kind::Focused,
                    shell::WindowEvent::Kind::Resized}) {
    shell::WindowEvent ev{kind, "main"};
    handle_window_event(app, ev);
    EXPECT_FALSE(ev.prevent_close);
  }
  EXPECT_EQ(app.calls, Strings{});
}

TEST(WindowEventsDeathTest, AWindowThatWillNotHideEndsTheProcess) {
  // The "threadsafe" style runs the test program anew for the dying part instead of continuing
  // from a bare fork, which is unreliable once other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeApp app;
  app.failing_hides = {"main"};
  shell::WindowEvent ev{shell::WindowEvent::Kind::CloseRequested, "main"};
  // The second argument is a pattern looked for in what the dying process writes to stderr.
  EXPECT_DEATH(handle_window_event(app, ev), "could not be hidden");
}

// ---- second launch

TEST(SecondInstance, ShowsFocusesAndTellsTheFrontEnd) {
  FakeApp app;
  on_second_instance(app, {"/opt/n/nimbolane", "--minimized"}, "/home/someone");
  // The second launch's "--minimized" does not hide anything here.
  EXPECT_EQ(app.calls, (Strings{"show main", "focus main", "emit window-shown"}));
  ASSERT_EQ(app.payloads.size(), 1u);
  // The page is told that the window was shown and nothing else; the second launch's arguments are
  // not handed on.
  EXPECT_TRUE(app.payloads[0].is_null());
}

TEST(SecondInstance, WithoutAWindowNothingHappens) {
  FakeApp app;
  app.windows.clear();
  on_second_instance(app, {}, "");
  EXPECT_EQ(app.calls, Strings{});
}

}  // namespace
}  // namespace nimbolane::app
