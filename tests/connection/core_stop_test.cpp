// The stop routine: scripted against the fake system on a virtual clock for
// its order, waits and texts, and against real processes (the test core
// under the cores' names, the taskkill stand-in) for the polite and forced ends.
#include "commands/connection/core_stop.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "commands/connection/adapter_scripts.hpp"
#include "connection/core_routine_support.hpp"

namespace nimbolane::connection {
namespace {

using namespace nimbolane::testing_support;
using std::chrono::milliseconds;

// Each test fills the process table through recorded(), runs the stop once or several times, and
// reads the outcome back from the fakes: runner for the requests to end a process, f.processes for
// terminations and interrupts, clock for the waits, net for the port queries.
class StopScripted : public ScriptedCores {
 protected:
  // Hands the outcome back through the parameter and the log as the return value, because tests
  // need both from the same run. GoogleTest allows one stdout capture at a time, so the capture is
  // closed here before the caller asserts anything.
  std::string stop_logged(std::optional<std::string>& result) {
    ::testing::internal::CaptureStdout();
    // The parameter is overwritten, so a test that loops over cases can pass a fresh optional each
    // round and never sees an older outcome.
    result = stop();
    return ::testing::internal::GetCapturedStdout();
  }
  // The pids asked to stop, in order: politely (the interrupt), or with
  // "F" for the forced taskkill.
  std::vector<std::string> taskkills() { return runner.stops(); }
};

// The kind in the record decides whether and when a process is ended; the image name only confirms
// that the pid still belongs to a core. So 503 stays although it runs xray.exe, 504 counts with
// its longer platform name, and 505 counts in capitals.
TEST_F(StopScripted, EndsSingboxFirstThenXrayInFileOrderAndNeverACoreRecord) {
  recorded("xray", 501, "xray.exe");
  recorded("sing-box", 502, "sing-box.exe");
  recorded("core", 503, "xray.exe");
  recorded("xray", 504, "xray-x86_64-pc-windows-msvc.exe");
  recorded("sing-box", 505, "SING-BOX.EXE");

  std::optional<std::string> result;
  stop_logged(result);
  EXPECT_EQ(result, std::nullopt);
  // The records were made as 501, 502, 503, 504, 505. The two sing-box pids come first in their
  // recorded order, then the two xray pids in theirs, and 503 does not appear.
  EXPECT_EQ(taskkills(), (std::vector<std::string>{"502", "505", "501", "504"}));
  EXPECT_TRUE(f.processes.image_path(503)) << "a \"core\" record is never ended";
  EXPECT_EQ(f.processes.terminations, std::vector<std::uint32_t>{}) << "all of them closed politely";
}

// Two cores of the same kind, so the difference in treatment can only come from how they react:
// 601 closes on the interrupt, 602 ignores it and has to be forced.
TEST_F(StopScripted, PoliteStopHonouredIsNotForcedAndIgnoredOneIsForcedAfterTwoSeconds) {
  recorded("xray", 601, "xray.exe");
  recorded("xray", 602, "xray.exe");
  runner.ignores_polite.insert(602);

  std::optional<std::string> result;
  stop_logged(result);
  EXPECT_EQ(result, std::nullopt);
  // A plain number is a polite request and the F prefix a forced one. There is no F601, since a
  // core that has gone by itself must not be forced afterwards.
  EXPECT_EQ(taskkills(), (std::vector<std::string>{"601", "602", "F602"}));
  EXPECT_EQ(f.processes.terminations, std::vector<std::uint32_t>{602});
  EXPECT_FALSE(f.processes.image_path(602));
  // 602 was polled for 2,000 ms in 100 ms steps, then the release wait.
  EXPECT_EQ(clock.elapsed(), kGracefulStopWait + kReleaseWait);
  // The fake clock records each sleep by its length, which lets the polling be counted apart from
  // the release wait.
  auto sleeps = clock.sleeps();
  // 2,000 ms divided by 100 ms gives 20 polls, all of them spent on 602. A poll for 601, which
  // closed at once, would make it 21.
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), kStopPoll), 20);
  // The polite stop is the interrupt, never a taskkill without /F, which
  // cannot close a console program without a window.
  auto all = runner.calls_of("taskkill");
  // One taskkill for two cores: the forced end is used for 602 alone. The check is an ASSERT
  // because back() on an empty list would be undefined.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.back(), (std::vector<std::string>{"taskkill", "/F", "/T", "/PID", "602"}));
  // Both pids got the interrupt, including the one that was forced later, so the polite attempt
  // comes before force for either of them.
  EXPECT_EQ(f.processes.interrupts, (std::vector<std::uint32_t>{601, 602}));
}

// A pid in a record may since have been given to another program. The stop therefore looks up the
// image behind the pid first, and a name that does not belong to a core means hands off.
TEST_F(StopScripted, RecycledAndVanishedIdsAreLeftAlone) {
  recorded("xray", 701, "notepad.exe");
  recorded("sing-box", 702, "gone.exe");
  // The record of 702 stays while its process leaves the table, which is the state after a core
  // has ended by itself.
  f.processes.table.erase(702);
  // A longer name that merely ends in a core name is not a core.
  recorded("xray", 703, "myxray.exe");

  std::optional<std::string> result;
  std::string out = stop_logged(result);
  EXPECT_EQ(result, std::nullopt);
  // Neither a polite nor a forced request went out for 701, 702 or 703.
  EXPECT_EQ(taskkills(), std::vector<std::string>{});
  EXPECT_NE(out.find("[Nimbolane] stop_core: PID 701 recycled as notepad.exe; skipping\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[Nimbolane] stop_core: PID 703 recycled as myxray.exe; skipping\n"), std::string::npos);
  EXPECT_EQ(out.find("PID 702"), std::string::npos) << "a vanished process is passed over silently";
  EXPECT_TRUE(f.processes.image_path(701));
}

// The stop gives up at the first core it cannot end. 801 is a sing-box and so comes before the
// xray 802, which is why 802 is still running when the error is returned.
TEST_F(StopScripted, ACoreThatSurvivesEverythingFailsTheStopAndLeavesTheRestUntouched) {
  recorded("sing-box", 801, "sing-box.exe");
  recorded("xray", 802, "xray.exe");
  runner.survives_forced.insert(801);
  // The forced end can take effect through the runner or through the process table, so 801 is made
  // to outlast both; with one of the two settings absent it could still disappear.
  f.processes.table[801].survives_termination = true;
  // A port that would qualify for the check is configured on purpose. Without it, zero queries
  // below would prove nothing, as there would have been no port to ask about.
  write_xray_config(R"({"inbounds":[{"port":10808,"listen":"127.0.0.1"}]})");

  std::optional<std::string> result;
  std::string out = stop_logged(result);
  EXPECT_EQ(result, "Failed to stop VPN core PID 801 (sing-box.exe)");
  EXPECT_TRUE(f.processes.image_path(802)) << "later cores are not touched";
  EXPECT_EQ(taskkills(), (std::vector<std::string>{"801", "F801"}));
  // The time is the full polite grace plus the full wait after the forced end. An added release
  // wait would show up here as extra time on the virtual clock.
  EXPECT_EQ(clock.elapsed(), kGracefulStopWait + kForcedStopWait) << "no release wait after the failure";
  EXPECT_EQ(net.queries, 0) << "no port check";
  EXPECT_TRUE(runner.calls_of("powershell.exe").empty()) << "no adapter removal";
  EXPECT_EQ(out.find("STOP_CORE END"), std::string::npos);
}

// An empty set of records is no shortcut: the release wait, the final state line and the adapter
// removal happen just as they do after a real end.
TEST_F(StopScripted, WithNoRecordsItLogsWaitsChecksAndRemovesAdapters) {
  std::optional<std::string> result;
  std::string out = stop_logged(result);
  EXPECT_EQ(result, std::nullopt);
  EXPECT_EQ(clock.elapsed(), kReleaseWait);
  // Keeps the lines with the program's own prefix, so the comparison below fixes their exact text,
  // number and order.
  auto lines = lines_starting(out, "[Nimbolane]");
  std::vector<std::string> expected = {
      "[Nimbolane] ========== STOP_CORE BEGIN ==========",
      "[Nimbolane] xray running: false, sing-box running: false",
      "[Nimbolane] Waiting 1000ms for wintun release...",
      "[Nimbolane] Final state - xray running: false, sing-box running: false",
      "[Nimbolane] Removing stale TUN adapters on disconnect...",
      "[Nimbolane] TUN adapter removal on disconnect: no tun* adapters found",
      "[Nimbolane] ========== STOP_CORE END ==========",
  };
  EXPECT_EQ(lines, expected);
  auto ps = runner.calls_of("powershell.exe");
  ASSERT_EQ(ps.size(), 1u);
  // Element 0 is the program, elements 1 to 3 are the switches and element 4 is the script. The
  // size check above covers the number of calls, not the number of arguments.
  EXPECT_EQ(std::vector<std::string>(ps[0].begin() + 1, ps[0].begin() + 4),
            (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command"}));
  EXPECT_EQ(ps[0][4], adapter_script_text(AdapterScript::RemoveOnDisconnect));
}

// Whatever the removal script does, the stop still reports success. The text logged comes from the
// script's output, and an empty output reads as nothing found: exit status 1 with "boom" on the
// error stream gives the same line as a clean run without adapters.
TEST_F(StopScripted, AdapterRemovalOutcomesAreOnlyLogged) {
  struct Case {
    const char* name;
    os::RunResult result;
    const char* line;
  };
  os::RunResult not_started = fakes::FakeRunner::not_started("The system cannot find the file specified. (os error 2)");
  std::vector<Case> cases = {
      {"removed", ran(0, "Removed TUN adapter: tun0\r\n"), "[Nimbolane] TUN adapter removal on disconnect: Removed TUN adapter: tun0"},
      {"failed exit ignored", ran(1, "", "boom"), "[Nimbolane] TUN adapter removal on disconnect: no tun* adapters found"},
      {"not started", not_started,
       "[Nimbolane] TUN adapter removal on disconnect failed: The system cannot find the file specified. (os error 2)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the handler of the previous round. It holds c by reference, which is valid because
    // the stop runs within the same round of the loop.
    runner.handlers["powershell.exe"] = [&](auto&, auto&) { return c.result; };
    std::optional<std::string> result;
    std::string out = stop_logged(result);
    EXPECT_EQ(result, std::nullopt);
    // The added line break makes the match reach the end of the log line, so trailing text such as
    // an uncut "\r" from the script would fail it.
    EXPECT_NE(out.find(std::string(c.line) + "\n"), std::string::npos) << out;
  }
}

TEST(ConfiguredLocalPorts, OnlyNumericPortsOnLoopbackOrAnyAddressAreChecked) {
  struct Case {
    const char* inbound;
    bool checked;
  };
  std::vector<Case> cases = {
      {R"({"listen":"127.0.0.1","port":10808})", true},
      {R"({"listen":"0.0.0.0","port":1})", true},
      {R"({"listen":"0.0.0.0","port":65535})", true},
      {R"({"listen":"::1","port":10808})", false},
      {R"({"port":10808})", false},
      {R"({"listen":"127.0.0.2","port":10808})", false},
      {R"({"listen":"localhost","port":10808})", false},
      {R"({"listen":"127.0.0.1","port":0})", false},
      {R"({"listen":"127.0.0.1","port":70000})", false},
      {R"({"listen":"127.0.0.1","port":-1})", false},
      {R"({"listen":"127.0.0.1","port":"10808"})", false},
      {R"({"listen":"127.0.0.1","port":10808.5})", false},
      {R"({"listen":["127.0.0.1"],"port":10808})", false},
      {R"("not an object")", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.inbound);
    // Doubled braces are literal ones to fmt, so each case becomes a configuration of the form
    // {"inbounds":[...]} with that single inbound in it.
    auto ports = configured_local_ports(fmt::format(R"({{"inbounds":[{}]}})", c.inbound));
    // An unusable inbound, even one that is a plain string, is skipped without spoiling the whole
    // list: the result is an empty list and not nullopt.
    ASSERT_TRUE(ports);
    EXPECT_EQ(!ports->empty(), c.checked);
  }
  auto order = configured_local_ports(
      R"({"inbounds":[{"listen":"127.0.0.1","port":3},{"listen":"::1","port":4},{"listen":"0.0.0.0","port":2}]})");
  // Ports keep the order of the file and are not sorted: 3 stays before 2, and 4 drops out with
  // its IPv6 address.
  EXPECT_EQ(order, (std::vector<std::uint16_t>{3, 2}));
  EXPECT_EQ(configured_local_ports(R"({"inbounds":{}})"), std::vector<std::uint16_t>{});
  EXPECT_EQ(configured_local_ports(R"({"outbounds":[]})"), std::vector<std::uint16_t>{});
  // Text that cannot be parsed gives nullopt, while readable JSON without a usable inbounds array
  // gives an empty list, as in the two checks above.
  EXPECT_EQ(configured_local_ports("{not json"), std::nullopt);
}

// Ownership of a configured port decides the outcome: a recorded pid makes the stop fail, an
// unrelated pid is logged and the check moves on to the next port.
TEST_F(StopScripted, APortHeldByOurRecordFailsAndAForeignOwnerIsOnlyLogged) {
  write_xray_config(R"({"inbounds":[{"listen":"127.0.0.1","port":10808},{"listen":"0.0.0.0","port":10809},
                                     {"listen":"::1","port":10810}]})");
  // 900 is one of ours (a "core" record counts too); 901 is another program.
  recorded("core", 900, "helper.exe");
  // Port 10808 belongs to the stranger 901 and comes first, so the stop has to go past it to reach
  // 10809, held by 900. The entry for 10810 belongs to 900 too, but that port is configured on ::1
  // alone.
  net.fixed = {{os::kIpv4Loopback, 10808, 901}, {{0, 0, 0, 0}, 10809, 900}, {os::kIpv4Loopback, 10810, 900}};

  std::optional<std::string> result;
  std::string out = stop_logged(result);
  EXPECT_EQ(result, "VPN port 10809 is still owned by our recorded core PID 900");
  EXPECT_NE(out.find("[Nimbolane] Port 10808 remains occupied by unrelated PID 901; leaving it untouched\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(runner.calls_of("powershell.exe").empty()) << "no adapter removal after the failure";

  // With the listener on 10809 gone, 900 still holds 10810 on the IPv4 loopback. The second stop
  // succeeds because no checked inbound names that port.
  net.fixed = {{os::kIpv4Loopback, 10808, 901}, {os::kIpv4Loopback, 10810, 900}};
  EXPECT_EQ(stop(), std::nullopt) << "an IPv6-only inbound is not checked";
}

TEST_F(StopScripted, TheConfigurationIsReadFromThePrivateFolderAndSkippedWhenUnusable) {
  // The image name is not a core's, so the stop leaves 950 running and its listener is still there
  // when the ports are checked.
  recorded("xray", 950, "other.exe");  // a record, so that an owner 950 would count as ours
  net.fixed = {{os::kIpv4Loopback, 10808, 950}};
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool checked;
  };
  // The cases run in this order on one fixture and build on each other: "missing" deletes the file
  // that "readable" wrote, and the last one takes the private folder away without giving it back,
  // so a new case belongs before it.
  std::vector<Case> cases = {
      {"readable", [&] { write_xray_config(R"({"inbounds":[{"listen":"127.0.0.1","port":10808}]})"); }, true},
      {"missing", [&] { fs::remove(app_dir() / "xray-config.json"); }, false},
      {"not json", [&] { write_xray_config("{\"inbounds\": ["); }, false},
      {"not UTF-8", [&] { write_xray_config("{\"inbounds\":[{\"listen\":\"127.0.0.1\",\"port\":10808,\"x\":\"\xff\"}]}"); },
       false},
      {"no private folder",
       [&] {
         // The file itself is good here, so the skipped check can only come from the unknown
         // folder.
         write_xray_config(R"({"inbounds":[{"listen":"127.0.0.1","port":10808}]})");
         f.folders.private_state.reset();
       },
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // The query counter runs on across the cases, so each round compares it with its own starting
    // value.
    int queries = net.queries;
    std::optional<std::string> result;
    stop_logged(result);
    EXPECT_EQ(net.queries - queries, c.checked ? 1 : 0) << "the listener table is asked only for checked ports";
    // 950 owns the port in every round, so a check that takes place must fail the stop and a
    // skipped one must let it succeed.
    EXPECT_EQ(result.has_value(), c.checked) << result.value_or("");
  }
}

TEST_F(StopScripted, AConfigurationWhoseReadFailsIsSkippedNotFatal) {
  // A folder where the file should be: opening works, every read fails.
  recorded("xray", 950, "other.exe");
  net.fixed = {{os::kIpv4Loopback, 10808, 950}};
  // Clears the name in case a file already has it; removing a path that does not exist is not an
  // error.
  fs::remove(app_dir() / "xray-config.json");
  fs::create_directories(app_dir() / "xray-config.json");
  int queries = net.queries;
  std::optional<std::string> result;
  stop_logged(result);
  // No query means that the failed read was treated like an absent configuration, although 950
  // would have failed the check.
  EXPECT_EQ(net.queries, queries);
  EXPECT_EQ(result, std::nullopt);
}

// ------------------------------------------------------------ real processes

class StopReal : public Installation {
 protected:
  // The test core as a recorded core of `kind`, running under `name`.
  std::uint32_t start_test_core(const std::string& kind, const std::string& name, std::vector<std::string> args) {
    fs::path exe = install_core(binaries() / "cores", name);
    // The app object is passed along so that the exits of the spawned cores reach the test as
    // events.
    auto spawned = spawn_hidden(os, exe.string(), args, std::nullopt, &app);
    if (auto* e = std::get_if<commands::CommandError>(&spawned)) {
      ADD_FAILURE() << e->text;
      // ADD_FAILURE marks the test as failed but lets it run on, so the caller still needs a
      // value; 0 stands for no process.
      return 0;
    }
    // The kind is derived from the executable's name and not passed to the spawn. This catches a
    // test that asks for a kind which its chosen name does not give.
    EXPECT_EQ(core_kind(core_log_name(exe.string())), kind);
    return std::get<SpawnedCore>(spawned).pid;
  }
};

TEST_F(StopReal, PoliteStopEndsCoresAtOnceAndAStubbornOneIsKilledAfterTwoSeconds) {
  // Each says "ready" once it has read its options, the handling of the stop
  // among them: a stop that came before (a sanitizer's start-up is slow) would
  // meet the system's default and test nothing of ours.
  std::uint32_t polite = start_test_core("sing-box", "sing-box.exe", {"--lifetime-ms", "60000", "--out", "ready"});
  // The lifetime of 60 seconds is far longer than the stop takes, so an exit seen below is the
  // work of the stop and not of the core's own timer.
  std::uint32_t stubborn =
      start_test_core("xray", "xray.exe", {"--ignore-term", "--lifetime-ms", "60000", "--out", "ready"});
  ASSERT_TRUE(eventually([&] { return running("xray").size() == 1 && running("sing-box").size() == 1; }));
  ASSERT_TRUE(eventually([&] {
    return read_file(logs() / "sing-box.log").find("ready") != std::string::npos &&
           read_file(logs() / "xray.log").find("ready") != std::string::npos;
  }));

  ::testing::internal::CaptureStdout();
  auto t0 = std::chrono::steady_clock::now();
  Answer a = stop_core();
  auto took = std::chrono::steady_clock::now() - t0;
  std::string out = ::testing::internal::GetCapturedStdout();

  EXPECT_TRUE(a.ok) << a.value;
  EXPECT_TRUE(running("xray").empty());
  EXPECT_TRUE(running("sing-box").empty());
  // 2 s of grace for the stubborn one, 1 s of release.
  EXPECT_GE(took, milliseconds(3000));
  // Exits are reported apart from the stop's own answer, so both events must have arrived before
  // the list is read.
  ASSERT_TRUE(app.wait_for(2));
  // The polite one is not kept waiting for the other's grace: it has ended
  // before the forced end comes. (An order, not a time: it holds on a machine
  // however loaded.)
  EXPECT_EQ(app.events().front().payload["core"], "sing-box");
  std::map<std::uint32_t, Json> exits;
  for (auto& e : app.events()) {
    EXPECT_EQ(e.name, "core-exited");
    EXPECT_EQ(e.payload["expected"], false) << "records stay until the next program start";
    // Events carry the core's kind, which is turned back into the pid so that the exit codes below
    // can be looked up per process.
    exits[e.payload["core"] == "sing-box" ? polite : stubborn] = e.payload;
  }
  EXPECT_EQ(exits[polite]["exit_code"], 0) << "the polite stop lets it exit on its own";
  EXPECT_EQ(exits[stubborn]["exit_code"], -9) << "the forced end kills it";
  EXPECT_LT(out.find("STOP_CORE BEGIN"), out.find("STOP_CORE END"));
}

TEST_F(StopReal, ARecordedProcessStillListeningOnAConfiguredPortFailsTheStop) {
  // A recorded "core" is never ended, so it still holds its port afterwards.
  std::uint16_t port = free_port();
  // The name helper.exe gives the kind "core", the one kind that the stop leaves running.
  std::uint32_t pid = start_test_core("core", "helper.exe", {"--listen", std::to_string(port), "--lifetime-ms", "60000"});
  // The port must already be held by this pid, otherwise the stop could look before the listener
  // is open and find nothing to object to.
  ASSERT_TRUE(owned_by(port, pid));
  write_file(app_dir() / "xray-config.json",
             Json{{"inbounds", {{{"listen", "127.0.0.1"}, {"port", port}}, {{"listen", "::1"}, {"port", port}}}}}.dump());

  ::testing::internal::CaptureStdout();
  Answer a = stop_core();
  ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.value, fmt::format("VPN port {} is still owned by our recorded core PID {}", port, pid));
  // The stop leaves this process alone by design, so the test has to end it itself or it would
  // linger for the rest of its 60 seconds.
  os.processes->terminate(pid, 1, milliseconds(3000));
}

// The listener lives in the test process, for which no record exists. That is why the log is
// expected to name getpid() as the unrelated owner.
TEST_F(StopReal, AForeignListenerOnTheSocksPortIsLeftRunning) {
  Listener foreign;
  write_file(app_dir() / "xray-config.json",
             Json{{"inbounds", {{{"listen", "127.0.0.1"}, {"port", foreign.port()}}}}}.dump());
  ::testing::internal::CaptureStdout();
  Answer a = stop_core();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(a.ok) << a.value;
  EXPECT_NE(out.find(fmt::format("[Nimbolane] Port {} remains occupied by unrelated PID {}; leaving it untouched",
                                 foreign.port(), ::getpid())),
            std::string::npos)
      << out;
}

}  // namespace
}  // namespace nimbolane::connection
