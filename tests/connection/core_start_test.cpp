// The start routine. Scripted against the fake system on a virtual clock for
// every row of its failure table, its exact waits and its child runs; and for
// real: the Xray stand-in (Debian's v2ray) carrying traffic to a real
// shadowsocks or vmess peer on loopback, the sing-box stand-in making its
// tunnel adapter in the emulated state, and the failures a user would meet.
#include "commands/connection/core_start.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <cerrno>

#include "commands/connection/presence.hpp"
#include "connection/core_routine_support.hpp"
#include "os/posix/posix.hpp"
#include "service/local_server.hpp"
#include "support/curl_fetch.hpp"

namespace nimbolane::connection {
namespace {

using namespace nimbolane::testing_support;
using std::chrono::milliseconds;

// The scripted configuration, the fake listener table and the expected messages all use this
// number. The texts spell out 10808 literally, so changing it here alone would break their
// comparisons.
constexpr std::uint16_t kSocks = 10808;
constexpr std::uint32_t kXrayPid = 4100;     // the fake table's first child
constexpr std::uint32_t kSingboxPid = 4101;  // and its second

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Fixture for the scripted tests. SetUp arranges a start that succeeds in proxy mode: both
// configurations exist and the first child listens on the SOCKS port. A test then spoils one thing
// and compares the answer, where std::nullopt stands for success and a string is the text of the
// failure. The members are public because the table rows reach them from free lambdas through a
// StartScripted reference.
class StartScripted : public ScriptedCores {
 public:
  void SetUp() override {
    ScriptedCores::SetUp();
    write_xray_config(R"({"inbounds":[{"listen":"127.0.0.1","port":10808}]})");
    write_singbox_config("{}");
    // The listener is tied to the PID that the first spawn receives, not just to the port. A
    // second successful spawn in the same test would get 4101 and would not be seen listening
    // until the test adds an entry for it.
    net.listening[kXrayPid] = kSocks;
  }

  // Runs the start and hands back its answer, with the log in `out`. Google Test allows one stdout
  // capture at a time, so this must not be called inside another CaptureStdout, and nothing
  // between the two capture calls may leave early.
  std::optional<std::string> start_logged(std::string& out, bool tun = false,
                                          std::optional<std::string> name = std::nullopt) {
    ::testing::internal::CaptureStdout();
    auto r = start(tun, kSocks, std::move(name));
    out = ::testing::internal::GetCapturedStdout();
    return r;
  }

  // The three adapter scripts, told apart by what they call.
  void powershell(os::RunResult diag, os::RunResult cleanup) {
    // The script text is the fifth argument, so a PowerShell call with fewer arguments makes at()
    // throw. The stop's own adapter removal matches neither marker and falls through to exit code
    // 0, so only the snapshot and the clean-up are steered by the caller. Both results are
    // captured by copy, as the handler runs after this function has returned.
    runner.handlers["powershell.exe"] = [diag, cleanup](auto& argv, auto&) {
      const std::string& script = argv.at(4);
      if (has(script, "tun-diag-")) return diag;
      if (has(script, "still present after 10s")) return cleanup;
      return ran(0);
    };
  }
  // netsh lists `name` once sing-box runs; the address list never shows the tunnel.
  void tunnel_appears_as(const std::string& name) {
    runner.handlers["netsh"] = [this, name](auto& argv, auto&) {
      // Looked up on each call, so one handler serves both sides of the launch: before PID 4101
      // exists the listing holds just Ethernet, afterwards it holds the tunnel too.
      bool singbox = f.processes.image_path(kSingboxPid).has_value();
      // Two netsh commands arrive here. "interface show interface" has "show" at index 2 and gets
      // the listing. "interface ipv4 show addresses" has "ipv4" there and falls to the address
      // reply, so a tunnel with the wrong name cannot be accepted by its address.
      if (argv.at(1) == "interface" && argv.at(2) == "show")
        return ran(0, singbox ? "Enabled  Connected  Dedicated  Ethernet\r\nEnabled  Connected  Dedicated  " + name + "\r\n"
                              : std::string("Enabled  Connected  Dedicated  Ethernet\r\n"));
      return ran(0, "IP Address: 192.168.1.10\r\n");
    };
  }
  std::string assets() const { return (app_dir() / "binaries").string(); }
  std::string config() const { return (app_dir() / "xray-config.json").string(); }
  std::string singbox_config_path() const { return (app_dir() / "singbox-config.json").string(); }
  bool xray_spawned() const { return !f.processes.spawns.empty(); }
};

// Covers the successful proxy start from end to end: what ran, with which arguments, folder and
// environment, what was spawned, how long it waited and what it logged. The configuration test and
// the real launch must agree on program, file and asset folder, or the test would say nothing
// about the launch.
TEST_F(StartScripted, ProxyModeTestsSpawnsAndAwaitsTheNewProcessOnTheSocksPort) {
  std::string out;
  EXPECT_EQ(start_logged(out), std::nullopt) << out;

  // Only the stop's adapter removal and the configuration test ran; nothing of the tunnel.
  auto calls = runner.calls();
  // ASSERT rather than EXPECT, because the next lines index the calls and their options by
  // position: 0 is the stop's PowerShell run, 1 the configuration test. The launched core is not
  // in this list; it goes through f.processes.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(file_name(calls[0][0]), "powershell.exe");
  EXPECT_EQ(calls[1], (std::vector<std::string>{xray_path(), "-test", "-config", config()}));
  auto test_options = runner.options()[1];
  EXPECT_EQ(test_options.working_dir, assets());
  EXPECT_EQ(test_options.extra_env, (std::vector<std::pair<std::string, std::string>>{{"XRAY_LOCATION_ASSET", assets()}}));
  EXPECT_LE(test_options.timeout, std::chrono::seconds(120)) << "the test run is bounded";

  ASSERT_EQ(f.processes.spawns.size(), 1u);
  const auto& spawn = f.processes.spawns[0].request;
  EXPECT_EQ(spawn.program, xray_path());
  EXPECT_EQ(spawn.args, (std::vector<std::string>{"-config", config()}));
  EXPECT_EQ(spawn.extra_env, (std::vector<std::pair<std::string, std::string>>{{"XRAY_LOCATION_ASSET", assets()}}));
  EXPECT_TRUE(fs::exists(app_dir() / "binaries" / "geoip.dat")) << "the geo data was staged first";

  // The stop's release wait and the drain wait; readiness came at the first look.
  EXPECT_EQ(clock.elapsed(), kReleaseWait + kAdapterDrainWait);
  EXPECT_FALSE(has(out, "singbox")) << "the sing-box configuration is not looked at outside tunnel mode";
  // The searched text is the opening of the file SetUp wrote, so echoing that file as it stands
  // into the log would be caught.
  EXPECT_FALSE(has(out, "{\"inbounds\"")) << "the configuration's content never reaches the log";
  for (const char* line : {"[Nimbolane] ========== START_CORE BEGIN ==========\n",
                           "[Nimbolane] tun_mode: false, socks_port: 10808\n",
                           "[Nimbolane] Initial state - xray running: false, sing-box running: false\n",
                           "[Nimbolane] Calling stop_core...\n", "[Nimbolane] stop_core completed\n",
                           "[Nimbolane] Waiting 500ms for kernel wintun object drain...\n",
                           "[Nimbolane] xray -test exit code: Some(0)\n", "[Nimbolane] Stage xray port readiness: 0 ms\n",
                           "[Nimbolane] Xray SOCKS port 10808 is ready\n"})
    EXPECT_TRUE(has(out, line)) << line;
}

// PID 500 is recorded as a running core and is told to survive both the forced kill in the runner
// and the termination in the process table, so the stop that opens the start cannot succeed. Its
// message must come through with no prefix, and neither the configuration test nor a launch may
// follow.
TEST_F(StartScripted, AFailedStopIsTheAnswerUnchanged) {
  recorded("xray", 500, "xray.exe");
  runner.survives_forced.insert(500);
  f.processes.table[500].survives_termination = true;
  std::string out;
  EXPECT_EQ(start_logged(out), "Failed to stop VPN core PID 500 (xray.exe)");
  EXPECT_TRUE(runner.calls_of("xray.exe").empty());
  EXPECT_FALSE(xray_spawned());
}

// One row of the failures that end a start before a core runs. The answer is a function and not a
// string because the table is built before a fixture exists, while some texts contain the folder
// that the running test was given.
struct EarlyFailure {
  const char* name;
  std::function<void(StartScripted&)> arrange;
  std::function<std::string(StartScripted&)> answer;
  bool tested;  // whether the configuration test ran
};

// The configuration test refused by the system with `code`, in the words of
// a Windows refusal of access.
std::function<void(StartScripted&)> test_refused_with(int code) {
  return [code](StartScripted& t) {
    // The words stay the same for all codes passed in, so the rows built from this differ in the
    // code alone. EACCES and EPERM must lead to the antivirus text, and ENOENT with the very same
    // words to the plain one.
    t.runner.handlers["xray.exe"] = [code](auto&, auto&) {
      return fakes::FakeRunner::not_started("Access is denied. (os error 5)", code);
    };
  };
}

// The three escaped bytes are the UTF-8 form of a right arrow, written out so that the text does
// not depend on the encoding of the source. Both the scripted rows and the real refusal compare
// with this one sentence, with the path of the core filled in.
std::string access_denied_answer(const std::string& xray) {
  return fmt::format(
      "Cannot launch xray.exe (access denied). This is usually antivirus/Windows Defender blocking the VPN core. "
      "Open Windows Security \xE2\x86\x92 Protection history, restore xray.exe, and add the install folder to "
      "exclusions, then retry. (path: {})",
      xray);
}

// The rows follow the order of the routine's checks. Folder, executable path, configuration and
// asset folder come before the configuration test, so they carry false. The port check and the
// launch come after it, so PortTaken and SpawnRefused carry true although nothing is wrong with
// the configuration.
const std::vector<EarlyFailure> kEarlyFailures = {
    {"NoPrivateFolder", [](StartScripted& t) { t.f.folders.private_state = std::nullopt; },
     [](StartScripted&) {
       return std::string("The program's private folder cannot be used: no private folder in this test");
     },
     false},
    {"NoExecutablePath", [](StartScripted& t) { t.f.self.exe = std::nullopt; },
     [](StartScripted&) { return std::string("resource_dir: the path of the running executable is unknown"); }, false},
    {"NoConfiguration", [](StartScripted& t) { fs::remove(t.app_dir() / "xray-config.json"); },
     [](StartScripted&) { return std::string("Xray config file not found. Write config first."); }, false},
    {"AssetFolderBlocked", [](StartScripted& t) { write_file(t.app_dir() / "binaries", "a file"); },
     [](StartScripted& t) { return fmt::format("Failed to create xray asset dir {}: Not a directory", t.assets()); },
     false},
    {"TestRefused",
     [](StartScripted& t) {
       t.runner.handlers["xray.exe"] = [](auto&, auto&) {
         return ran(23, "Xray 1.8 started\n", "Failed to start: main: failed to load config files > unknown protocol\n");
       };
     },
     [](StartScripted&) {
       // The answer is the prefix, the standard output, a newline and the standard error. As the
       // output already ends in a newline, "Xray 1.8 started" is followed by an empty line before
       // the complaint.
       return std::string(
           "Xray config validation failed: Xray 1.8 started\n\nFailed to start: main: failed to load config files > "
           "unknown protocol\n");
     },
     true},
    {"TestNotStartable",
     [](StartScripted& t) {
       t.runner.handlers["xray.exe"] = [](auto&, auto&) {
         return fakes::FakeRunner::not_started("The system cannot find the file specified. (os error 2)");
       };
     },
     [](StartScripted&) {
       return std::string("Failed to test xray config: The system cannot find the file specified. (os error 2)");
     },
     true},
    // The refusal is known by the system's code (this host's: EACCES or EPERM);
    // the words alone decide nothing: a message is localised, the code is not.
    {"TestAccessDenied", test_refused_with(EACCES), [](StartScripted& t) { return access_denied_answer(t.xray_path()); },
     true},
    {"TestOperationNotPermitted", test_refused_with(EPERM),
     [](StartScripted& t) { return access_denied_answer(t.xray_path()); }, true},
    {"TestRefusedInWordsOnly", test_refused_with(ENOENT),
     [](StartScripted&) { return std::string("Failed to test xray config: Access is denied. (os error 5)"); }, true},
    {"TestHangs",
     [](StartScripted& t) {
       t.runner.handlers["xray.exe"] = [](auto&, auto&) {
         // The result comes back at once with the status of a run that was cut off, so no time
         // passes on the virtual clock. The start must take the text from `error`, since there is
         // no exit code or output to quote.
         os::RunResult r;
         r.status = os::RunResult::Status::TimedOut;
         r.error = "timed out";
         return r;
       };
     },
     [](StartScripted&) { return std::string("Failed to test xray config: timed out"); }, true},
    {"PortTaken", [](StartScripted& t) { t.net.fixed = {{os::kIpv4Loopback, kSocks, 777}}; },
     [](StartScripted&) {
       // The PID comes from the listener table that the row filled in, which shows that the answer
       // names the actual owner of the port.
       return std::string(
           "SOCKS port 10808 is already occupied by PID 777. Close the application using that port, then reconnect.");
     },
     true},
    {"SpawnRefused", [](StartScripted& t) { t.f.processes.spawn_error = "Access is denied. (os error 5)"; },
     [](StartScripted& t) { return fmt::format("Failed to spawn {}: Access is denied. (os error 5)", t.xray_path()); },
     true},
};

class StartEarlyFailure : public StartScripted, public ::testing::WithParamInterface<EarlyFailure> {};

TEST_P(StartEarlyFailure, LeavesNothingStarted) {
  // The arrangement comes after SetUp and before the start, so it can overwrite what SetUp
  // prepared.
  GetParam().arrange(*this);
  std::string out;
  // C++ does not fix which of the two arguments is evaluated first. The answer functions therefore
  // may use paths and constants, but nothing that the start itself changes.
  EXPECT_EQ(start_logged(out), GetParam().answer(*this));
  // Launches do not pass through the runner, so this counts runs of "-test" alone: one if the
  // routine got that far, none if it ended sooner.
  EXPECT_EQ(runner.calls_of("xray.exe").size(), GetParam().tested ? 1u : 0u);
  EXPECT_TRUE(spawned_pids().empty()) << "no core was started";
  EXPECT_TRUE(runner.calls_of("sing-box.exe").empty());
}

// The name of each row becomes part of the test name. Google Test needs these names to be unique
// and made of letters, digits and underscores, which a new row must keep to.
INSTANTIATE_TEST_SUITE_P(Rows, StartEarlyFailure, ::testing::ValuesIn(kEarlyFailures),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(StartScripted, ACoreThatNeverListensOnThePortIsGivenEightSecondsThenStopped) {
  net.listening.clear();
  // The child lives and listens, but on 20000. The routine must keep looking for 10808 until its
  // time is up; a running process with some open port is not enough.
  net.listening[kXrayPid] = 20000;  // its configuration names another port
  write_file(logs() / "xray.log", "core: listening on 127.0.0.1:20000\n");
  std::string out;
  auto r = start_logged(out);
  // The first line says whether the process was still alive when the wait ended, and the end of
  // xray.log follows it. The log is written before the start, since the fake core writes nothing
  // itself.
  EXPECT_EQ(r, "Xray failed to start - SOCKS port 10808 not listening (process running: true)\n"
               "core: listening on 127.0.0.1:20000\n");
  auto sleeps = clock.sleeps();
  // 160 sleeps fill the eight seconds, so one poll is 8000 / 160 = 50 ms. Changing either constant
  // changes this count.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), kSocksReadyPoll), 160);
  // The release wait appears twice: once in the stop that opens the start and once in the stop
  // that clears away the core that failed. In all 1000 + 500 + 8000 + 1000 = 10500 ms.
  EXPECT_EQ(clock.elapsed(), kReleaseWait + kAdapterDrainWait + kSocksReadyLimit + kReleaseWait);
  EXPECT_FALSE(f.processes.image_path(kXrayPid)) << "the stop routine ended it before the answer";
  EXPECT_EQ(f.processes.interrupts, std::vector<std::uint32_t>{kXrayPid}) << "asked politely, and it went";
  EXPECT_TRUE(runner.calls_of("taskkill").empty());
  EXPECT_TRUE(has(out, "[Nimbolane] Xray SOCKS port not listening after 8s\n"));
  EXPECT_TRUE(has(out, "[Nimbolane] xray.exe running: true\n"));
}

TEST_F(StartScripted, APortTakenByAnotherProcessAfterTheCheckIsNotReadiness) {
  net.listening.clear();
  // Free at the check; then another program's listener comes up before our core's does.
  net.on_query = [&](int) {
    // The hook runs at each look at the listener table. During the check before the launch
    // `spawns` is still empty and the port looks free; from the first look after the launch it
    // belongs to PID 999. Readiness must compare the owner with the spawned PID, or this start
    // would pass as a success.
    if (!f.processes.spawns.empty()) net.fixed = {{os::kIpv4Loopback, kSocks, 999}};
  };
  std::string out;
  auto r = start_logged(out);
  ASSERT_TRUE(r);
  // rfind with position 0 can match only at the start of the text, so this tests a prefix. What
  // follows it is the end of the log, which this test leaves open.
  EXPECT_EQ(r->rfind("Xray failed to start - SOCKS port 10808 not listening (process running: true)\n", 0), 0u) << *r;
  EXPECT_EQ(clock.elapsed(), kReleaseWait + kAdapterDrainWait + kSocksReadyLimit + kReleaseWait);
}

// Each local inbound of the configuration is checked before the core starts,
// the SOCKS one first; the one another program holds is named in the answer.
TEST_F(StartScripted, AnotherLocalPortHeldByAnotherProgramIsNamedBeforeTheCoreStarts) {
  // Four inbounds that separate the cases: SOCKS on 10808, HTTP on 10809, another protocol on
  // 10818, and HTTP on the IPv6 loopback at 10820. The protocol decides the wording, "HTTP port"
  // for http and "Local port" for dokodemo-door.
  const char* config =
      R"({"inbounds":[{"listen":"127.0.0.1","port":10808,"protocol":"socks"},)"
      R"({"listen":"127.0.0.1","port":10809,"protocol":"http"},)"
      R"({"listen":"127.0.0.1","port":10818,"protocol":"dokodemo-door","tag":"api-in"},)"
      R"({"listen":"::1","port":10820,"protocol":"http"}]})";
  struct Case {
    std::uint16_t port;
    std::string answer;
  };
  // An empty answer marks the case that must succeed: the foreign listener holds 10820 on the IPv4
  // loopback, while the inbound uses that number on the IPv6 one. It is the single case that
  // spawns a core, so the core gets PID 4100, the one SetUp lists as listening. A second
  // successful case would need its own listener entry.
  for (const Case& c : {Case{10809, "HTTP port 10809 is already occupied by PID 777. Close the application using that "
                                    "port, then reconnect."},
                        Case{10818, "Local port 10818 is already occupied by PID 777. Close the application using "
                                    "that port, then reconnect."},
                        Case{10820, ""}}) {
    SCOPED_TRACE(c.port);
    write_xray_config(config);
    net.fixed = {{os::kIpv4Loopback, c.port, 777}};
    // The list of spawns grows across the rounds, so a refused start is judged by its size staying
    // the same and not by being empty.
    size_t spawned = f.processes.spawns.size();
    std::string out;
    auto r = start_logged(out);
    if (c.answer.empty()) {
      EXPECT_EQ(r, std::nullopt) << "an inbound on ::1 is not a local IPv4 port";
      // The successful start leaves its core alive. Ending it here means the next start does not
      // open by stopping a core left over from this round; the image_path check skips children
      // that have already gone.
      for (auto pid : spawned_pids())
        if (f.processes.image_path(pid)) f.processes.end_child(pid, 0);
      continue;
    }
    EXPECT_EQ(r, c.answer);
    EXPECT_EQ(f.processes.spawns.size(), spawned) << "no core was started";
  }
  // With the SOCKS port taken as well, the SOCKS port is named, as before.
  net.fixed = {{os::kIpv4Loopback, 10809, 777}, {os::kIpv4Loopback, 10808, 778}};
  std::string out;
  EXPECT_EQ(start_logged(out), "SOCKS port 10808 is already occupied by PID 778. Close the application using that port, "
                               "then reconnect.");
}

TEST_F(StartScripted, AnHttpPortTakenAfterTheCheckIsNamedBeforeTheSocksWait) {
  write_xray_config(R"({"inbounds":[{"listen":"127.0.0.1","port":10808,"protocol":"socks"},)"
                    R"({"listen":"127.0.0.1","port":10809,"protocol":"http"}]})");
  net.listening.clear();
  write_file(logs() / "xray.log", "Failed to start: listen tcp 127.0.0.1:10809: bind: address already in use\n");
  // The HTTP port is free when it is checked and taken once a child exists, so the check before
  // the launch passes. With `listening` emptied as well, the SOCKS port never comes up, as with a
  // core that could not open one of its inbounds.
  net.on_query = [&](int) {
    if (!f.processes.spawns.empty()) net.fixed = {{os::kIpv4Loopback, 10809, 999}};
  };
  std::string out;
  auto r = start_logged(out);
  // Three parts in this order: the port that is taken, the usual line about the SOCKS port, and
  // the end of the log. The process counts as running because nothing in this test ends the fake
  // child.
  EXPECT_EQ(r, "HTTP port 10809 is already occupied by PID 999. Close the application using that port, then "
               "reconnect.\nXray failed to start - SOCKS port 10808 not listening (process running: true)\n"
               "Failed to start: listen tcp 127.0.0.1:10809: bind: address already in use\n");
}

TEST_F(StartScripted, ACoreThatExitsEndsTheWaitAtTheNextPoll) {
  net.listening.clear();
  write_file(logs() / "xray.log", "Failed to start: address already in use\n");
  // The core dies as the routine first looks at the port.
  net.on_query = [&](int) {
    if (f.processes.image_path(kXrayPid)) {
      f.processes.end_child(kXrayPid, 23);
      ASSERT_TRUE(app.wait_for(1));
    }
  };
  std::string out;
  auto r = start_logged(out);
  EXPECT_EQ(r, "Xray failed to start - SOCKS port 10808 not listening (process running: false)\n"
               "Failed to start: address already in use\n");
  // One poll instead of 160: the first look finds no listener, the routine sleeps 50 ms, then sees
  // that the process has gone. That gives 1000 + 500 + 50 + 1000 = 2550 ms, with the closing stop
  // still taking its release wait.
  EXPECT_EQ(clock.elapsed(), kReleaseWait + kAdapterDrainWait + kSocksReadyPoll + kReleaseWait);
}

// The successful tunnel start. Stale adapters must be cleared before Xray is even tested, and
// sing-box is looked at after Xray's configuration test, so the order of the external runs is
// compared as a whole.
TEST_F(StartScripted, TunnelModeCleansBeforeAnyCoreAndWaitsForTheInterface) {
  powershell(ran(0, "Diagnostic saved: C:\\Temp\\Nimbolane\\diagnostics\\tun-diag-1.txt\r\n"),
             ran(0, "NetAdapter removed: tunold\r\n"));
  tunnel_appears_as("tunab1");
  std::string out;
  EXPECT_EQ(start_logged(out, true, "tunab1"), std::nullopt) << out;

  std::vector<std::string> programs;
  // Each call is cut down to the program and its first argument. The three PowerShell runs look
  // alike in this form; the log lines checked further down show that the snapshot and the clean-up
  // were among them.
  for (auto& c : runner.calls()) programs.push_back(file_name(c[0]) + (c.size() > 1 ? " " + c[1] : ""));
  std::vector<std::string> expected = {
      "powershell.exe -NoProfile",       // the stop's removal
      "powershell.exe -NoProfile",       // the diagnostic snapshot
      "powershell.exe -NoProfile",       // the clean-up
      "netsh interface",             // the current interfaces
      "xray.exe -test",              //
      "sing-box.exe version",        //
      "sing-box.exe check",          //
      "netsh interface",             // the tunnel found by name
      "netsh interface",             // the listing after it
  };
  EXPECT_EQ(programs, expected);
  EXPECT_EQ(runner.calls_of("sing-box.exe")[0], (std::vector<std::string>{singbox_path(), "version", "--disable-color"}));
  EXPECT_EQ(runner.calls_of("sing-box.exe")[1],
            (std::vector<std::string>{singbox_path(), "check", "-c", singbox_config_path(), "--disable-color"}));
  // Options are kept in the order of the calls. Counting from 0, there are three PowerShell runs,
  // netsh at 3, "xray.exe -test" at 4, and so the sing-box version run at 5. Adding or removing an
  // earlier run moves this index.
  EXPECT_EQ(runner.options()[5].working_dir, binaries().string());
  ASSERT_EQ(f.processes.spawns.size(), 2u);
  EXPECT_EQ(f.processes.spawns[1].request.program, singbox_path());
  EXPECT_EQ(f.processes.spawns[1].request.args,
            (std::vector<std::string>{"run", "-c", singbox_config_path(), "--disable-color"}));
  EXPECT_TRUE(f.processes.spawns[1].request.extra_env.empty()) << "sing-box gets no asset folder";
  // The tunnel adds the settling wait after the launch of sing-box. No tunnel poll appears in the
  // sum, since the first look at the interfaces already finds the name.
  EXPECT_EQ(clock.elapsed(), kReleaseWait + kAdapterDrainWait + kSingboxSettleWait);
  for (const char* line : {
           "[Nimbolane] Diagnostic saved: C:\\Temp\\Nimbolane\\diagnostics\\tun-diag-1.txt\n",
           "[Nimbolane] Stale TUN cleanup success: true, stdout: NetAdapter removed: tunold, stderr: \n",
           "[Nimbolane] sing-box version check: Ok(\"sing-box version 1.12.4\\n\")\n",
           "[Nimbolane] sing-box config check status: true\n",
           "[Nimbolane] TUN interface exists: true\n",
           "[Nimbolane] sing-box still running: true\n",
           "[Nimbolane] ========== START_CORE SUCCESS ==========\n",
       })
    EXPECT_TRUE(has(out, line)) << line << out;
}

TEST_F(StartScripted, WithoutAnInterfaceNameTheTunnelIsLookedForAsTun) {
  // The fake lists an interface called "tun" and nothing else besides Ethernet, so the start can
  // complete only if a missing name is replaced by that word.
  tunnel_appears_as("tun");
  std::string out;
  EXPECT_EQ(start_logged(out, true, std::nullopt), std::nullopt) << out;
  auto netsh = runner.calls_of("netsh");
  // Entry 0 is the listing made before the cores start; entry 1 is the first look for the tunnel.
  // The size is asserted first because of the index that follows.
  ASSERT_GE(netsh.size(), 2u);
  EXPECT_EQ(netsh[1], (std::vector<std::string>{"netsh", "interface", "show", "interface"}));
}

os::RunResult timed_out_run() {
  os::RunResult r;
  r.status = os::RunResult::Status::TimedOut;
  r.error = "timed out";
  return r;
}

// `diag` is what the snapshot script returns and `cleanup` what the removal script returns. The
// answers contain no paths, so plain strings are enough here.
struct CleanupFailure {
  const char* name;
  os::RunResult diag, cleanup;
  const char* answer;
};

// The first three rows fix which text explains a failed clean-up: standard error if anything is
// left after trimming, else standard output, else the exit status. With "partial" on one stream
// and just blanks and a line end on the other, the answer is "partial". In the last row both
// scripts fail to start and the answer speaks of the clean-up alone, as a failed snapshot does not
// end a start.
const std::vector<CleanupFailure> kCleanupFailures = {
    {"SurvivorNamedOnStderr", ran(0),
     ran(1, "NetAdapter removed: tun0\r\n", "TUN adapter still present after 10s: tun0 (status:Up)\r\n"),
     "Failed to clean stale TUN interface: TUN adapter still present after 10s: tun0 (status:Up)"},
    {"StdoutWhenStderrIsEmpty", ran(0), ran(3, "partial\r\n", "  \r\n"), "Failed to clean stale TUN interface: partial"},
    {"TheStatusWhenBothAreEmpty", ran(0), ran(1),
     "Failed to clean stale TUN interface: PowerShell exited with status exit code: 1"},
    {"Hung", ran(0), timed_out_run(), "Failed to clean stale TUN interface: PowerShell timed out"},
    {"NotStartable", fakes::FakeRunner::not_started("no powershell"), fakes::FakeRunner::not_started("no powershell"),
     "Failed to run stale TUN cleanup: no powershell"},
};

class StartCleanupFailure : public StartScripted, public ::testing::WithParamInterface<CleanupFailure> {};

TEST_P(StartCleanupFailure, EndsTheStartWithItsWordsBeforeAnyCore) {
  powershell(GetParam().diag, GetParam().cleanup);
  std::string out;
  EXPECT_EQ(start_logged(out, true, "tun0"), GetParam().answer);
  EXPECT_TRUE(runner.calls_of("xray.exe").empty());
  EXPECT_TRUE(spawned_pids().empty());
  // 1000 ms in total: the release wait of the opening stop and nothing more. No core has run, so
  // no second stop with its own release wait follows.
  EXPECT_EQ(clock.elapsed(), kReleaseWait) << "no drain wait after a failed clean-up";
}

INSTANTIATE_TEST_SUITE_P(Rows, StartCleanupFailure, ::testing::ValuesIn(kCleanupFailures),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct SnapshotCase {
  const char* name;
  os::RunResult diag;
  const char* line;  // what the snapshot logs, or nothing
};

// A blank output and a failed exit give the same log line, and the "error" on standard error is
// not part of it. The last row has a null line: the test then demands that the start succeeds and
// makes no claim about what was logged.
const std::vector<SnapshotCase> kSnapshots = {
    {"Blank", ran(0, "  \r\n"), "[Nimbolane] diagnostic PS returned no output\n"},
    {"FailedExit", ran(1, "", "error"), "[Nimbolane] diagnostic PS returned no output\n"},
    {"NotStartable", fakes::FakeRunner::not_started("gone"), nullptr},
};

class StartSnapshot : public StartScripted, public ::testing::WithParamInterface<SnapshotCase> {};

TEST_P(StartSnapshot, FailuresAreNeverReported) {
  // The clean-up succeeds in each case, so a start that fails here can only have tripped over the
  // snapshot.
  powershell(GetParam().diag, ran(0));
  tunnel_appears_as("tun0");
  std::string out;
  EXPECT_EQ(start_logged(out, true, "tun0"), std::nullopt);
  if (GetParam().line) {
    EXPECT_TRUE(has(out, GetParam().line)) << out;
  }
  // This line belongs to the clean-up stage, so finding it shows that the routine went on after
  // the snapshot had failed.
  EXPECT_TRUE(has(out, "[Nimbolane] Attempting to remove old TUN adapter...\n"));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartSnapshot, ::testing::ValuesIn(kSnapshots),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// One row of the failures on the sing-box side of a tunnel start. As in the earlier table, the
// answer is computed from the fixture because one text contains the path of the configuration.
struct SingboxFailure {
  const char* name;
  std::function<void(StartScripted&)> arrange;
  std::function<std::string(StartScripted&)> answer;
};

const std::vector<SingboxFailure> kSingboxFailures = {
    {"NoConfiguration", [](StartScripted& t) { fs::remove(t.app_dir() / "singbox-config.json"); },
     [](StartScripted& t) {
       return fmt::format("Sing-box config file not found at {}. Write config first.", t.singbox_config_path());
     }},
    {"ConfigurationRefused",
     [](StartScripted& t) {
       t.runner.handlers["sing-box.exe"] = [](auto& argv, auto&) {
         // A core that colours its log whatever it is told: the answer carries the words only.
         return argv.at(1) == "check"
                    ? ran(1, "", "\x1b[31mFATAL\x1b[0m[0000] decode config: inbounds[0].address: missing\n")
                    : ran(0);
       };
     },
     [](StartScripted&) {
       // The check wrote nothing to standard output, so the newline that joins the two streams
       // follows the prefix directly. The colour sequences around FATAL are gone from the quoted
       // text.
       return std::string("Sing-box config validation failed: \nFATAL[0000] decode config: inbounds[0].address: missing\n");
     }},
    // sing-box 1.11 refuses the 1.12 configuration format at "check"; the
    // start says so in one sentence instead, before the check.
    {"CoreOlderThanTheConfigurationFormat",
     [](StartScripted& t) {
       t.runner.handlers["sing-box.exe"] = [](auto& argv, auto&) {
         // Should the routine ever reach the check, this handler refuses the configuration with
         // other words, and the row fails. It passes only if the version alone, 1.11.4 against the
         // required 1.12.0, ends the start.
         return argv.at(1) == "version" ? ran(0, "sing-box version 1.11.4\n\nEnvironment: go1.23.6 windows/amd64\n"
                                                 "Tags: with_gvisor,with_quic,with_dhcp,with_wireguard,with_utls\n"
                                                 "CGO: disabled\n")
                                        : ran(1, "", "FATAL[0000] decode config: dns.servers[0]: unknown field type\n");
       };
     },
     [](StartScripted&) {
       return std::string("The sing-box core beside the program is version 1.11.4, but tunnel mode needs sing-box "
                          "1.12.0 or later.");
     }},
    {"InterfaceNeverAppears", [](StartScripted& t) { t.tunnel_appears_as("tunother"); },
     [](StartScripted&) { return std::string("Sing-box did not create TUN interface 'tunab1':\nFATAL[0000] tun: device lost\n"); }},
    {"CrashDuringInitialisation",
     [](StartScripted& t) {
       // Dies just as the interface shows up.
       t.runner.handlers["netsh"] = [&t](auto& argv, auto&) {
         // Reached at the first listing made while sing-box is alive. The child is ended and its
         // exit event awaited before the listing with the tunnel is returned, so the routine sees
         // the interface present and the process gone. EXPECT is used for the event because Google
         // Test's ASSERT cannot be used in a lambda that returns a value.
         if (argv.at(2) == "show" && t.f.processes.image_path(kSingboxPid)) {
           t.f.processes.end_child(kSingboxPid, -11);
           EXPECT_TRUE(t.app.wait_for(1));
           return ran(0, "Enabled  Connected  Dedicated  tunab1\r\n");
         }
         return ran(0, "Ethernet\r\n");
       };
     },
     [](StartScripted&) { return std::string("Sing-box crashed during TUN initialization - run as admin"); }},
};

class StartSingboxFailure : public StartScripted, public ::testing::WithParamInterface<SingboxFailure> {};

TEST_P(StartSingboxFailure, StopsTheCoresBeforeTheAnswer) {
  // The log carries colour codes, while the row that quotes it expects plain "FATAL[0000]". This
  // shows that the log is stripped of them as well as the output of the check.
  write_file(logs() / "sing-box.log", "\x1b[31mFATAL\x1b[0m[0000] tun: device lost\n");
  // The default tunnel goes in before the row's arrangement, since a row may replace the netsh
  // handler: one lists another name, another lets the process die during the listing. In the
  // opposite order these rows would be overwritten and find their tunnel.
  tunnel_appears_as("tunab1");
  GetParam().arrange(*this);
  std::string out;
  EXPECT_EQ(start_logged(out, true, "tunab1"), GetParam().answer(*this));
  EXPECT_FALSE(f.processes.image_path(kXrayPid)) << "Xray was stopped before the answer";
  // A PID that was never given out has no image path either, so the same check serves the rows
  // that end before sing-box is launched.
  EXPECT_FALSE(f.processes.image_path(kSingboxPid));
}

INSTANTIATE_TEST_SUITE_P(Rows, StartSingboxFailure, ::testing::ValuesIn(kSingboxFailures),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(StartScripted, TheTunnelWaitGivesUpAfterTwentySecondsWithoutALog) {
  tunnel_appears_as("tunother");
  std::string out;
  // No sing-box.log is written in this test, unlike in the table above, so the answer must say
  // that there was no output instead of ending after the colon.
  EXPECT_EQ(start_logged(out, true, "tunab1"), "Sing-box did not create TUN interface 'tunab1':\nNo sing-box output was captured");
  auto sleeps = clock.sleeps();
  // 100 sleeps fill the twenty seconds, which makes one tunnel poll 20000 / 100 = 200 ms.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), kTunReadyPoll), 100);
  EXPECT_TRUE(has(out, "[Nimbolane] Stage TUN readiness: 20000 ms\n"));
  // Each look asked for the name, then for the tunnel's address.
  auto netsh = runner.calls_of("netsh");
  EXPECT_EQ(netsh.back(), (std::vector<std::string>{"netsh", "interface", "ipv4", "show", "addresses"}));
}

TEST(SingboxVersion, ReadFromTheFirstLineAndComparedAsReleases) {
  struct Case {
    const char* output;
    std::optional<std::string> version;  // as printed; nothing: not understood
    bool older;                           // than 1.12.0
  };
  // The numbers are compared as numbers: 1.9.10 is older than 1.12.0 because 9 is less than 12,
  // although a comparison of the text would say otherwise. A pre-release comes before its own
  // release, so 1.12.0-beta.3 is too old, yet 1.13.0-alpha.1 is new enough. Two numbers alone, or
  // a version on the second line, are not understood.
  const std::vector<Case> cases = {
      {"sing-box version 1.12.4\n\nEnvironment: go1.24.6 windows/amd64\nCGO: disabled\n", "1.12.4", false},
      {"sing-box version 1.11.4\r\n", "1.11.4", true},
      {"sing-box version 1.12.0", "1.12.0", false},
      {"sing-box version 1.12.0-beta.3\n", "1.12.0-beta.3", true},
      {"sing-box version 1.13.0-alpha.1\n", "1.13.0-alpha.1", false},
      {"sing-box version 2.0.0+build.7\n", "2.0.0+build.7", false},
      {"sing-box version v1.12.1\n", "v1.12.1", false},
      {"sing-box version 1.9.10\n", "1.9.10", true},
      {"sing-box version 1.12\n", std::nullopt, false},
      {"sing-box version unknown\n", std::nullopt, false},
      {"Xray 1.8.24 (Xray, Penetrates Everything.)\n", std::nullopt, false},
      {"\nsing-box version 1.11.4\n", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto v = parse_singbox_version(c.output);
    // Must be an ASSERT: the lines below read c.version, which holds a value only if both sides
    // agree. For outputs that are not understood the `older` column is not used.
    ASSERT_EQ(v.has_value(), c.version.has_value()) << c.output;
    if (!v) continue;
    // The text is kept as printed, with a leading "v" or a suffix such as "+build.7", even though
    // neither changes the comparison here.
    EXPECT_EQ(v->text, *c.version);
    EXPECT_EQ(older_version(*v, kMinSingboxVersion), c.older) << c.output;
  }
}

TEST_F(StartScripted, TheSingboxVersionIsReadOnceForEachStateOfTheFile) {
  // Counts runs of sing-box.exe for any purpose. It serves as a count of version queries because
  // this test never starts the cores.
  auto versions = [&] { return runner.calls_of("sing-box.exe").size(); };
  os::RunOptions options;
  auto first = singbox_version(f.os, singbox_path(), options);
  auto again = singbox_version(f.os, singbox_path(), options);
  EXPECT_EQ(first.shown, "Ok(\"sing-box version 1.12.4\\n\")");
  EXPECT_EQ(again.shown, first.shown);
  ASSERT_TRUE(again.number);
  EXPECT_EQ(again.number->text, "1.12.4");
  // Two queries, one run: the second was answered from what the first had read, including the
  // parsed number.
  EXPECT_EQ(versions(), 1u);
  EXPECT_EQ(runner.calls_of("sing-box.exe")[0], (std::vector<std::string>{singbox_path(), "version", "--disable-color"}));
  // An update put another file in its place.
  write_file(binaries() / "sing-box.exe", "a newer core");
  singbox_version(f.os, singbox_path(), options);
  EXPECT_EQ(versions(), 2u);
  // What could not be read is asked again next time.
  runner.handlers["sing-box.exe"] = [](auto&, auto&) { return ran(0, "no version here\n"); };
  // A new file is needed here. Version and path are remembered together with the state of the
  // file, so without this write the number read from "a newer core" would be returned and the new
  // handler would never run.
  write_file(binaries() / "sing-box.exe", "another core");
  EXPECT_FALSE(singbox_version(f.os, singbox_path(), options).number);
  EXPECT_FALSE(singbox_version(f.os, singbox_path(), options).number);
  // Two runs from before plus two for the unreadable output, so 2 + 2 = 4. Had the failed reading
  // been kept, the count would stop at 3.
  EXPECT_EQ(versions(), 4u);
}

TEST_F(StartScripted, ASingboxCheckThatCannotRunLetsTheLaunchDecide) {
  tunnel_appears_as("tunab1");
  // The handler stops the version run and the check, which use the runner. The launch goes through
  // f.processes and still works, so both failures end up in the log and the start succeeds with
  // two spawned cores.
  runner.handlers["sing-box.exe"] = [](auto&, auto&) { return fakes::FakeRunner::not_started("cannot run"); };
  std::string out;
  EXPECT_EQ(start_logged(out, true, "tunab1"), std::nullopt);
  EXPECT_TRUE(has(out, "[Nimbolane] sing-box version check: Err(cannot run)\n"));
  EXPECT_TRUE(has(out, "[Nimbolane] Failed to run sing-box check: cannot run\n"));
  EXPECT_EQ(f.processes.spawns.size(), 2u);
}

// ------------------------------------------------------------------ real

class StartReal : public Installation {
 protected:
  // Ports are picked for each test and not fixed, because these tests open real sockets on the
  // machine. Nothing reserves them between the choice and the launch of the core.
  std::uint16_t socks = free_port(), http = free_port(), api = free_port();
  // Runs curl for the tests. It is separate from whatever the installation uses to run the cores.
  os::posix::PosixRunner runner;

  // The tests read the result as the number of bytes received, with -1 for a fetch that failed.
  // Comparing with the exact size of the body therefore also catches a transfer that was cut
  // short.
  long fetch(const std::vector<std::string>& proxy, const std::string& url, int max_seconds = 15) {
    return curl_fetch(runner, proxy, url, max_seconds);
  }
  long via_socks(const std::string& url, int max_seconds = 15) {
    // With --socks5-hostname curl passes the host name on and lets the proxy resolve it. That is
    // what allows routing rules on domains to apply to "localhost"; with the name resolved by
    // curl, the core would see nothing but an address.
    return fetch({"--socks5-hostname", fmt::format("127.0.0.1:{}", socks)}, url, max_seconds);
  }
  long via_http(const std::string& url) { return fetch({"--proxy", fmt::format("http://127.0.0.1:{}", http)}, url); }

  // The start's answer with its standard output.
  Answer start_logged(std::string& out, bool tun, Json name = nullptr) {
    ::testing::internal::CaptureStdout();
    Answer a = start_core(tun, socks, std::move(name));
    out = ::testing::internal::GetCapturedStdout();
    return a;
  }

  static constexpr long kBody = 200000;
  // The server helper below repeats this value as a literal, since it is a free function and
  // cannot reach a protected member. The two must stay equal, or the fetches that should succeed
  // will fail.
  static constexpr const char* kPassword = "h5-correct-horse";
};

std::unique_ptr<ChildProgram> shadowsocks_server(std::uint16_t port, const fs::path& log) {
  auto server = std::make_unique<ChildProgram>(
      "ss-server",
      std::vector<std::string>{"-s", "127.0.0.1", "-p", std::to_string(port), "-k", "h5-correct-horse", "-m",
                               "chacha20-ietf-poly1305"},
      std::vector<std::pair<std::string, std::string>>{}, log.string());
  // Waits until the new process itself owns the port, so the core does not meet a server that is
  // still starting. The failure is an EXPECT because a function that returns a value cannot use
  // ASSERT; the test then continues and fails at its fetch.
  EXPECT_TRUE(owned_by(port, server->pid())) << "ss-server never listened";
  return server;
}

TEST_F(StartReal, AConnectThroughShadowsocksCarriesTrafficAndTheStopFreesThePort) {
  testing::LocalServer origin;
  origin.routes({testing::route({{"path", "/blob"}}, {{"repeat", {{"byte", "s"}, {"count", kBody}}}})});
  std::uint16_t ss = free_port();
  auto server = shadowsocks_server(ss, dir.path() / "ss.log");

  ::testing::internal::CaptureStdout();
  Answer written = write_config(xray_client_config(socks, http, api, shadowsocks_outbound(ss, kPassword)));
  auto t0 = std::chrono::steady_clock::now();
  Answer started = start_core(false, socks);
  auto took = std::chrono::steady_clock::now() - t0;
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(written.ok) << written.value;
  ASSERT_TRUE(started.ok) << started.value << "\n" << out;
  EXPECT_TRUE(started.value.is_null());
  // The fixed waits (1 s of release, 0.5 s of drain) and little more.
  EXPECT_GE(took, milliseconds(1500));
  // The bound leaves 4.5 s beyond the fixed waits and lies below the eight seconds allowed for the
  // SOCKS port, so a start that succeeded only near the end of that wait fails here.
  EXPECT_LT(took, milliseconds(6000));

  auto xray = running("xray");
  ASSERT_EQ(xray.size(), 1u);
  EXPECT_EQ(find_port_owner(os, socks), xray[0]) << "the recorded core itself owns the SOCKS port";
  // The body has a known length and comes from a server on loopback. Together with the test of the
  // wrong password this shows that the bytes passed through the shadowsocks server.
  EXPECT_EQ(via_socks(origin.url("/blob")), kBody);
  EXPECT_EQ(via_http(origin.url("/blob")), kBody);
  // The geo files were copied; the configuration test passing shows the core loaded them.
  EXPECT_TRUE(has(out, "[Nimbolane] Copied geoip.dat from "));
  EXPECT_TRUE(has(out, "[Nimbolane] Copied geosite.dat from "));

  ::testing::internal::CaptureStdout();
  Answer stopped = stop_core();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(stopped.ok) << stopped.value;
  // The exit of the core is reported separately from the answer of the stop, so the event is
  // awaited before it is read by index.
  ASSERT_TRUE(app.wait_for(1));
  Event exit = app.events()[0];
  EXPECT_EQ(exit.name, "core-exited");
  EXPECT_EQ(exit.payload["core"], "xray");
  // The event carries false even though stop_core ended the process, so a listener cannot use this
  // field to tell this stop from a crash.
  EXPECT_EQ(exit.payload["expected"], false);
  EXPECT_TRUE(running("xray").empty());
  EXPECT_EQ(find_port_owner(os, socks), std::nullopt);
  // A second, independent look: the table says that nobody owns the port, and an actual connection
  // attempt within 300 ms is not accepted either.
  EXPECT_FALSE(local_port_accepts(os, socks, milliseconds(300)));
}

TEST_F(StartReal, AWrongShadowsocksPasswordStartsButCarriesNothing) {
  // The negative control: a fetch that succeeds above cannot have gone direct.
  testing::LocalServer origin;
  origin.routes({testing::route({{"path", "/blob"}}, {{"repeat", {{"byte", "s"}, {"count", kBody}}}})});
  std::uint16_t ss = free_port();
  auto server = shadowsocks_server(ss, dir.path() / "ss.log");
  ::testing::internal::CaptureStdout();
  write_config(xray_client_config(socks, http, api, shadowsocks_outbound(ss, "wrong-password")));
  Answer started = start_core(false, socks);
  ::testing::internal::GetCapturedStdout();
  // The start succeeds, because readiness is about the local port. A wrong password shows up only
  // when traffic is sent.
  ASSERT_TRUE(started.ok) << started.value;
  // A shorter limit than the usual 15 s, as this fetch is meant to fail and might otherwise wait
  // for the whole of it.
  EXPECT_EQ(via_socks(origin.url("/blob"), 4), -1);
  // The staged geosite list sends "localhost" direct, past the broken proxy.
  EXPECT_EQ(via_socks(fmt::format("http://localhost:{}/blob", origin.port())), kBody);
}

// An installation without geosite.dat, and no network to fetch it: the core
// would refuse the whole configuration for its one geosite rule. That rule
// is left out, the log says which, the warning is true, and the connection
// carries traffic with the rest.
TEST_F(StartReal, AGeoFileThatCannotBeHadCostsOnlyTheRulesThatNeedIt) {
  fs::remove(binaries() / "geosite.dat");
  testing::LocalServer origin;
  origin.routes({testing::route({{"path", "/blob"}}, {{"repeat", {{"byte", "g"}, {"count", kBody}}}})});
  std::uint16_t ss = free_port();
  auto server = shadowsocks_server(ss, dir.path() / "ss.log");
  Json config = xray_client_config(socks, http, api, shadowsocks_outbound(ss, kPassword));
  // This fourth rule mixes an entry that needs geosite.dat with one that does not. The rule must
  // survive with its second entry, while rule 2, which has nothing but a geosite entry, goes
  // completely.
  config["routing"]["rules"].push_back(
      Json{{"type", "field"}, {"domain", {"geosite:test", "full:kept.example"}}, {"outboundTag", "block"}});

  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Writing and starting share one capture of both streams: the warning goes to standard error,
  // the list of what was left out to standard output.
  write_config(config);
  Answer started = start_core(false, socks);
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started.ok) << started.value << "\n" << out << err;
  EXPECT_TRUE(has(err, "[Nimbolane] WARNING: geosite.dat unavailable; geoip/geosite routing rules will be skipped\n"));
  EXPECT_TRUE(has(out, "[Nimbolane] geosite.dat unavailable: left out of the running configuration: routing rule 2 "
                       "(direct) (geosite:test)\n"))
      << out;
  EXPECT_TRUE(has(out, "[Nimbolane] geosite.dat unavailable: left out of the running configuration: part of routing "
                       "rule 4 (block) (geosite:test)\n"))
      << out;
  // Read back from disk after the start, since this is the file the core was run with.
  Json running = Json::parse(read_file(app_dir() / "xray-config.json"));
  // Four rules went in and three remain. The numbers in the log, 2 and 4, count positions in the
  // original list, so the geoip rule that was third is second here.
  EXPECT_EQ(running["routing"]["rules"],
            (Json{{{"type", "field"}, {"inboundTag", {"api-in"}}, {"outboundTag", "api"}},
                  {{"type", "field"}, {"ip", {"geoip:test"}}, {"outboundTag", "block"}},
                  {{"type", "field"}, {"domain", {"full:kept.example"}}, {"outboundTag", "block"}}}));
  // The rest holds: loopback goes through the proxy, now that nothing sends it direct.
  EXPECT_EQ(via_socks(fmt::format("http://localhost:{}/blob", origin.port())), kBody);
}

TEST_F(StartReal, AConnectThroughAVmessPeerCarriesTraffic) {
  testing::LocalServer origin;
  origin.routes({testing::route({{"path", "/blob"}}, {{"repeat", {{"byte", "v"}, {"count", kBody}}}})});
  std::uint16_t peer = free_port();
  const std::string id = "6c0e8f0e-6d3b-4b8e-9a55-0d4c1f8c5a11";
  // The peer is the same kind of program in the server's role: it accepts one vmess user on
  // loopback and sends what arrives straight on to its destination.
  Json server_config = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds",
       {{{"port", peer}, {"listen", "127.0.0.1"}, {"protocol", "vmess"},
         {"settings", {{"clients", {{{"id", id}, {"alterId", 0}}}}}}}}},
      {"outbounds", {{{"protocol", "freedom"}, {"settings", Json::object()}}}},
  };
  write_file(dir.path() / "peer.json", server_config.dump());
  ChildProgram server("v2ray", {"-config", (dir.path() / "peer.json").string()}, {}, (dir.path() / "peer.log").string());
  ASSERT_TRUE(owned_by(peer, server.pid())) << read_file(dir.path() / "peer.log");

  // Builds the client's outbound for a given user. The two starts below differ in this id alone,
  // so the failure of the second fetch can be put down to the user being unknown.
  auto vmess = [&](const std::string& user) {
    return Json{{"tag", "proxy"},
                {"protocol", "vmess"},
                {"settings",
                 {{"vnext",
                   {{{"address", "127.0.0.1"}, {"port", peer}, {"users", {{{"id", user}, {"alterId", 0}, {"security", "auto"}}}}}}}}}};
  };
  ::testing::internal::CaptureStdout();
  write_config(xray_client_config(socks, http, api, vmess(id)));
  Answer started = start_core(false, socks);
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(started.ok) << started.value << out;
  EXPECT_EQ(via_socks(origin.url("/blob")), kBody);

  // And with a user the peer does not know, nothing arrives.
  ::testing::internal::CaptureStdout();
  write_config(xray_client_config(socks, http, api, vmess("00000000-0000-4000-8000-000000000000")));
  // No stop_core comes in between. The start has to end the running core itself, or the ports of
  // the first one would still be taken.
  started = start_core(false, socks);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(started.ok) << started.value;
  EXPECT_EQ(via_socks(origin.url("/blob"), 4), -1);
  EXPECT_EQ(running("xray").size(), 1u) << "the second start ended the first core";
}

TEST_F(StartReal, MissingConfigurationIsRefusedBeforeAnything) {
  std::string out;
  Answer a = start_logged(out, false);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, "Xray config file not found. Write config first.");
  // Records are written for launched cores, so an empty list shows that the refusal came before a
  // launch.
  EXPECT_TRUE(records().empty());
}

TEST_F(StartReal, ARefusedConfigurationQuotesTheCoreAndStartsNothing) {
  Json config = xray_client_config(socks, http, api, shadowsocks_outbound(free_port(), kPassword));
  // A value the core refuses; an unknown protocol would not reach it at all.
  config["outbounds"][0]["settings"]["servers"][0]["method"] = "no-such-method";
  ::testing::internal::CaptureStdout();
  // The result is not checked here. The point is that the cipher passes the program's own writing
  // of the file and is refused by the core at its configuration test.
  write_config(config);
  ::testing::internal::GetCapturedStdout();
  std::string out;
  Answer a = start_logged(out, false);
  ASSERT_FALSE(a.ok);
  std::string text = a.value.get<std::string>();
  EXPECT_EQ(text.rfind("Xray config validation failed: ", 0), 0u) << text;
  EXPECT_TRUE(has(text, "unknown cipher method: no-such-method")) << "the core's own complaint is quoted: " << text;
  EXPECT_TRUE(records().empty()) << "nothing was started";
}

// The local address a listener on `port` is bound to, from the kernel's own
// table ("0100007F" is 127.0.0.1); empty when nothing listens there.
std::string listening_address(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  // The first line of the table holds the column titles and is dropped.
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A marks a listening socket. The port is the last four hexadecimal digits of the local
    // field, so a field ending in ":2A38" is port 10808. The length check keeps the substr calls
    // within the string if a line is malformed. Connections that merely use the port have another
    // state and are passed over.
    if (state == "0A" && local.size() > 5 && std::stoul(local.substr(local.size() - 4), nullptr, 16) == port)
      return local.substr(0, local.size() - 5);
  }
  return {};
}

// A provider's complete configuration asking for a log file of its choice and
// a proxy open to the network, run by the real core: the core accepts what is
// written, creates no such file, and listens on loopback only.
TEST_F(StartReal, AProvidersLogFileAndOpenInboundNeverReachTheRunningCore) {
  std::uint16_t open = free_port();
  fs::path planted = dir.path() / "planted" / "access.log";
  // The folder must exist, because a core asked to log there could not create the file in a
  // missing folder, and its absence would then prove nothing.
  fs::create_directories(planted.parent_path());
  Json config = xray_client_config(socks, http, api, shadowsocks_outbound(free_port(), kPassword));
  config["log"] = {{"loglevel", "info"}, {"access", planted.string()}, {"error", planted.string()}};
  config["inbounds"].push_back({{"tag", "open"}, {"port", open}, {"listen", "0.0.0.0"}, {"protocol", "socks"},
                                {"settings", {{"auth", "noauth"}}}});
  config["api"]["services"] = {"HandlerService", "StatsService"};
  ::testing::internal::CaptureStdout();
  Answer written = write_config(config);
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(written.ok) << written.value;

  std::string out;
  Answer started = start_logged(out, false);
  ASSERT_TRUE(started.ok) << started.value << "\n" << out;
  EXPECT_TRUE(has(out, "[Nimbolane] xray -test exit code: Some(0)")) << out;
  // The configuration asked for all interfaces, which the table would show as eight zeros.
  // Loopback here means that the inbound was kept but its address replaced.
  EXPECT_EQ(listening_address(open), "0100007F");
  EXPECT_EQ(listening_address(socks), "0100007F");
  // Traffic went through the core while it ran, and still nothing was logged there.
  via_socks("http://127.0.0.1:9/", 3);
  EXPECT_FALSE(fs::exists(planted));

  ::testing::internal::CaptureStdout();
  Answer stopped = stop_core();
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(stopped.ok) << stopped.value;
  // Checked again after the stop, so that anything written while the core closes down is covered
  // too.
  EXPECT_FALSE(fs::exists(planted));
}

TEST_F(StartReal, ASocksPortHeldByAnotherProgramIsNamedBeforeXrayStarts) {
  // The test process holds the port itself, which is why the expected answer names getpid(). The
  // object must stay alive across the start, as the port is taken only as long as it is.
  Listener foreign(INADDR_LOOPBACK, socks);
  ::testing::internal::CaptureStdout();
  write_config(xray_client_config(socks, http, api, shadowsocks_outbound(free_port(), kPassword)));
  ::testing::internal::GetCapturedStdout();
  std::string out;
  Answer a = start_logged(out, false);
  EXPECT_EQ(a.value, fmt::format("SOCKS port {} is already occupied by PID {}. Close the application using that port, "
                                 "then reconnect.",
                                 socks, ::getpid()));
  EXPECT_TRUE(has(out, "[Nimbolane] xray -test exit code: Some(0)")) << "the configuration was tested first";
  EXPECT_TRUE(records().empty());
}

TEST_F(StartReal, ACoreListeningElsewhereFailsAfterEightSecondsAndAStopWaitsForTheWholeStart) {
  // The configuration's SOCKS inbound is on another port than the one asked for.
  std::uint16_t elsewhere = free_port();
  ::testing::internal::CaptureStdout();
  write_config(xray_client_config(elsewhere, http, api, shadowsocks_outbound(free_port(), kPassword)));
  auto t0 = std::chrono::steady_clock::now();
  // The command is called by name with its JSON arguments and runs beside the test, which allows a
  // stop to be sent while the start is still waiting.
  auto start = call_async("start_core", Json{{"tunMode", false}, {"socksPort", socks}, {"tunInterfaceName", nullptr}});
  // Gives the start time to take the core lock first. The start needs at least 9.5 s, so 200 ms
  // leaves the stop arriving well within it.
  std::this_thread::sleep_for(milliseconds(200));
  auto stop = call_async("stop_core");
  ASSERT_EQ(start.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto start_done = std::chrono::steady_clock::now();
  // Looked at immediately after the start has finished. The stop still has its own release wait of
  // one second ahead of it, so it cannot be ready yet if it truly waited for the start.
  EXPECT_NE(stop.wait_for(milliseconds(0)), std::future_status::ready) << "the stop waited for the core lock";
  ASSERT_EQ(stop.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  ::testing::internal::GetCapturedStdout();

  Answer a = start.get();
  // The two fixed waits of 1500 ms plus the whole eight seconds for the port give 9500 ms as the
  // least possible time. The stop inside the start comes on top of that.
  EXPECT_GE(start_done - t0, milliseconds(1500 + 8000));
  ASSERT_FALSE(a.ok);
  std::string text = a.value.get<std::string>();
  EXPECT_EQ(text.rfind(fmt::format("Xray failed to start - SOCKS port {} not listening (process running: true)\n", socks), 0),
            0u)
      << text;
  EXPECT_TRUE(stop.get().ok);
  EXPECT_TRUE(running("xray").empty()) << "nothing is left running";
  // One core was launched, and its record is still there after it has been stopped, so the number
  // of records does not tell how many cores are running.
  EXPECT_EQ(records().size(), 1u);
}

// Xray gives up at once when its HTTP inbound's port is taken, and then the
// SOCKS port is merely not listening: the port that is taken is named, before
// the core is started.
TEST_F(StartReal, AnHttpPortHeldByAnotherProgramIsNamedBeforeXrayStarts) {
  // Held by the test process until the test ends. The SOCKS port stays free, so the HTTP inbound
  // is the only reason for the refusal.
  Listener taken(INADDR_LOOPBACK, http);
  ::testing::internal::CaptureStdout();
  write_config(xray_client_config(socks, http, api, shadowsocks_outbound(free_port(), kPassword)));
  ::testing::internal::GetCapturedStdout();
  std::string out;
  Answer a = start_logged(out, false);
  EXPECT_EQ(a.value, fmt::format("HTTP port {} is already occupied by PID {}. Close the application using that port, "
                                 "then reconnect.",
                                 http, ::getpid()));
  EXPECT_TRUE(records().empty()) << "no core was started";
  EXPECT_TRUE(running("xray").empty());
}

TEST_F(StartReal, ACoreTheSystemRefusesToRunGivesTheAccessDeniedText) {
  fs::remove(binaries() / "xray.exe");
  write_file(binaries() / "xray.exe", "quarantined");
  // Without an execute permission the system refuses to run the file with EACCES, whatever it
  // contains, and whoever asks. This gives the scripted row for that code a real counterpart.
  fs::permissions(binaries() / "xray.exe", fs::perms::owner_read | fs::perms::owner_write);
  ::testing::internal::CaptureStdout();
  write_config(xray_client_config(socks, http, api, shadowsocks_outbound(free_port(), kPassword)));
  ::testing::internal::GetCapturedStdout();
  std::string out;
  Answer a = start_logged(out, false);
  EXPECT_EQ(a.value, access_denied_answer((binaries() / "xray.exe").string()));
  EXPECT_TRUE(records().empty());
}

// ------------------------------------------------------------- tunnel mode

class TunnelReal : public StartReal {
 protected:
  void write_both(const std::string& interface_name) {
    ::testing::internal::CaptureStdout();
    write_config(xray_client_config(socks, http, api, shadowsocks_outbound(free_port(), kPassword)));
    // sing-box is given the same SOCKS port that Xray listens on, which joins the two: the tunnel
    // hands its traffic to that port. The two files must therefore be written with one value.
    write_config(singbox_config(interface_name, socks), "singbox");
    ::testing::internal::GetCapturedStdout();
  }
  Answer stop_quietly() {
    ::testing::internal::CaptureStdout();
    Answer a = stop_core();
    ::testing::internal::GetCapturedStdout();
    return a;
  }
};

TEST_F(TunnelReal, TheInterfaceFoundByNameCompletesTheStartAndTheStopRemovesIt) {
  // A tunnel adapter that an earlier, killed sing-box left behind.
  add_adapter({{"index", 30},
               {"name", "tunold1"},
               {"pnp_instance", "SWD\\Wintun\\{0D9E8F7A-6B5C-4D3E-8F21-0A1B2C3D4E5F}"},
               {"addresses", {{{"address", "172.19.0.1"}, {"prefix", 30}}}}});
  // Other VPN programs' adapters, which are not ours to remove.
  for (const char* theirs : {"tun0", "Tunold1", "tunnel", "tunold12"})
    add_adapter({{"index", 50}, {"name", theirs}, {"hidden", true}});
  write_both("tunab01");
  std::string out;
  Answer a = start_logged(out, true, "tunab01");
  ASSERT_TRUE(a.ok) << a.value << "\n" << out;
  EXPECT_FALSE(adapter_named("tunold1")) << "the stale adapter was cleared first";
  // The stop routine that opens every start already takes it away.
  EXPECT_TRUE(has(out, "[Nimbolane] TUN adapter removal on disconnect: Removed TUN adapter: tunold1\n")) << out;
  // The clean-up finds nothing left and has empty output, because the opening stop had already
  // removed tunold1. Success with nothing to do must count as success.
  EXPECT_TRUE(has(out, "[Nimbolane] Stale TUN cleanup success: true, stdout: , stderr: \n")) << out;
  EXPECT_TRUE(adapter_named("tunab01"));
  EXPECT_EQ(running("xray").size(), 1u);
  EXPECT_EQ(running("sing-box").size(), 1u);
  EXPECT_TRUE(has(out, "[Nimbolane] TUN interface exists: true\n"));
  // The snapshot went to the diagnostics folder of the private one, not the user's temporary folder.
  auto diag = app_dir() / "Nimbolane" / "diagnostics";
  ASSERT_TRUE(fs::exists(diag));
  EXPECT_FALSE(fs::is_empty(diag));
  EXPECT_FALSE(fs::exists(temp() / "Nimbolane" / "diagnostics"));

  Answer stopped = stop_quietly();
  EXPECT_TRUE(stopped.ok) << stopped.value;
  EXPECT_TRUE(running("xray").empty());
  EXPECT_TRUE(running("sing-box").empty());
  EXPECT_FALSE(adapter_named("tunab01"));
  // These names come close to "tunold1": one differs in case, one has a character more, the others
  // are shorter. They must outlast both the start and the stop, so removal may not go by the
  // prefix "tun" or ignore case.
  for (const char* theirs : {"tun0", "Tunold1", "tunnel", "tunold12"}) EXPECT_TRUE(adapter_named(theirs)) << theirs;
}

TEST_F(TunnelReal, TheInterfaceFoundOnlyByItsAddressCompletesTheStart) {
  // Makes the sing-box used here show its tunnel address without an adapter of the requested name.
  // The start accepts either sign, so the log says that the interface does not exist and the start
  // still succeeds.
  env.set("NIMBOLANE_SINGBOX_FAULT", "address-only");
  write_both("tunab02");
  std::string out;
  Answer a = start_logged(out, true, "tunab02");
  ASSERT_TRUE(a.ok) << a.value << "\n" << out;
  EXPECT_FALSE(adapter_named("tunab02"));
  EXPECT_TRUE(has(out, "[Nimbolane] TUN interface exists: false\n"));
  EXPECT_TRUE(has(out, "[Nimbolane] Sing-box TUN mode ready\n"));
}

TEST_F(TunnelReal, AnInterfaceThatNeverAppearsFailsAfterTwentySeconds) {
  env.set("NIMBOLANE_SINGBOX_FAULT", "no-adapter");
  write_both("tunab03");
  auto t0 = std::chrono::steady_clock::now();
  std::string out;
  Answer a = start_logged(out, true, "tunab03");
  // Only a lower bound: the fixed waits, the runs of the tools and the closing stop are added to
  // the twenty seconds by an amount that depends on the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(20000));
  ASSERT_FALSE(a.ok);
  std::string text = a.value.get<std::string>();
  EXPECT_EQ(text.rfind("Sing-box did not create TUN interface 'tunab03':\n", 0), 0u) << text;
  EXPECT_TRUE(has(text, "INFO[0000] network: updated default interface")) << "sing-box.log's tail: " << text;
  EXPECT_TRUE(running("xray").empty());
  EXPECT_TRUE(running("sing-box").empty());
}

TEST_F(TunnelReal, SingboxThatExitsDuringStartUpIsAnsweredWithItsLog) {
  env.set("NIMBOLANE_SINGBOX_FAULT", "exit-at-once");
  write_both("tunab04");
  std::string out;
  Answer a = start_logged(out, true, "tunab04");
  ASSERT_FALSE(a.ok);
  std::string text = a.value.get<std::string>();
  // This wording belongs to an exit noticed in the settling wait right after the launch. The next
  // test lets the process live longer and gets a different sentence, so the text tells the stage
  // at which sing-box died.
  EXPECT_EQ(text.rfind("Sing-box exited during startup:\n", 0), 0u) << text;
  EXPECT_TRUE(has(text, "FATAL[0000] start service")) << text;
  EXPECT_TRUE(running("xray").empty()) << "Xray was stopped too";
}

TEST_F(TunnelReal, SingboxThatExitsBeforeTheInterfaceIsReadyIsAnsweredWithItsLog) {
  // An exit after 1500 ms falls behind the settling wait and into the wait for the interface. No
  // adapter is made either, since otherwise the start could complete before the exit.
  env.set("NIMBOLANE_SINGBOX_FAULT", "no-adapter exit-after-ms=1500");
  write_both("tunab05");
  std::string out;
  Answer a = start_logged(out, true, "tunab05");
  ASSERT_FALSE(a.ok);
  std::string text = a.value.get<std::string>();
  EXPECT_EQ(text.rfind("Sing-box exited before TUN was ready:\n", 0), 0u) << text;
  EXPECT_TRUE(has(text, "FATAL[0001] tun: device lost")) << text;
  EXPECT_TRUE(running("xray").empty());
}

TEST_F(TunnelReal, ARefusedSingboxConfigurationQuotesItAndStopsXray) {
  write_both("tunab06");
  ::testing::internal::CaptureStdout();
  // Both files are valid at first, then the sing-box one is written again with a final route to an
  // outbound that does not exist. Xray's side stays correct, so the refusal can come from sing-box
  // alone.
  Json broken = singbox_config("tunab06", socks);
  broken["route"]["final"] = "nowhere";
  write_config(broken, "singbox");
  ::testing::internal::GetCapturedStdout();
  std::string out;
  Answer a = start_logged(out, true, "tunab06");
  ASSERT_FALSE(a.ok);
  std::string text = a.value.get<std::string>();
  EXPECT_EQ(text.rfind("Sing-box config validation failed: \nFATAL[0000] ", 0), 0u) << text;
  EXPECT_TRUE(has(text, "route.final: outbound not found")) << text;
  EXPECT_TRUE(running("xray").empty());
  EXPECT_TRUE(running("sing-box").empty());
}

TEST_F(TunnelReal, SingboxThatCannotBeLaunchedLeavesXrayRunningUntilTheNextStop) {
  fs::remove(binaries() / "sing-box.exe");
  write_file(binaries() / "sing-box.exe", "quarantined");
  // With no execute permission neither the check nor the launch can work. A check that cannot run
  // is logged and passed over, so the failure that ends this start is the launch itself, and the
  // answer begins with "Failed to spawn".
  fs::permissions(binaries() / "sing-box.exe", fs::perms::owner_read | fs::perms::owner_write);
  write_both("tunab07");
  std::string out;
  Answer a = start_logged(out, true, "tunab07");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(a.value, fmt::format("Failed to spawn {}: Permission denied", (binaries() / "sing-box.exe").string()));
  EXPECT_TRUE(has(out, "[Nimbolane] Failed to run sing-box check: ")) << out;
  auto xray = running("xray");
  ASSERT_EQ(xray.size(), 1u) << "the exception: Xray keeps running";
  // Xray is not merely alive but still serves the SOCKS port. The next stop has to find it through
  // its record, which the lines below confirm.
  EXPECT_EQ(find_port_owner(os, socks), xray[0]);

  EXPECT_TRUE(stop_quietly().ok);
  EXPECT_TRUE(running("xray").empty());
}

TEST_F(TunnelReal, AStaleAdapterThatWillNotGoEndsTheStartBeforeAnyCore) {
  // This adapter refuses to be removed. The stop that opens the start cannot clear it either, but
  // that does not end the start; the clean-up that follows does.
  add_adapter({{"index", 31},
               {"name", "tunst01"},
               {"stuck", true},
               {"hidden", true},
               {"pnp_instance", "SWD\\Wintun\\{6B1A2C3D-4E5F-4061-8273-94A5B6C7D8E9}"}});
  write_both("tunab08");
  auto t0 = std::chrono::steady_clock::now();
  std::string out;
  Answer a = start_logged(out, true, "tunab08");
  // The clean-up script gives the adapter ten seconds to disappear before it reports the survivor,
  // and the start waits for it in real time.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, milliseconds(10000));
  EXPECT_EQ(a.value, "Failed to clean stale TUN interface: TUN adapter still present after 10s: tunst01 (status:Up)");
  EXPECT_TRUE(records().empty()) << "no core was started";
  // The log line of Xray's configuration test is missing, so the start ended before it looked at a
  // core at all, not just before it launched one.
  EXPECT_FALSE(has(out, "Testing xray config"));
}

}  // namespace
}  // namespace nimbolane::connection
